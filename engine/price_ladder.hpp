// One side of a book: a level record per int64 price, with constant-time access
// near the touch and the best "active" price found through a bitmap.
//
// Levels live in a window of consecutive prices (a vector indexed by the offset
// from a base price) with one bit per price marking the active ones, and a summary
// bit per 64-bit word of that bitmap, so the next active price is a couple of
// bit scans away. Prices outside the window (far from the touch, wild, or near the
// int64 limits) live in an ordered map instead. When a level is needed outside
// the window close to the best active price (the market has drifted) the window
// is moved to centre on the touch; levels that fall out of it go to the map and
// map levels that fall into it come in. Any int64 price works.
//
// What "active" means is the owner's business (a positive aggregate, say): the
// ladder only keeps the set. Level must be default-constructible, movable and
// say whether it holds anything through `bool empty() const`. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace mbo {

enum class BestIs { Highest, Lowest };  // bids: the highest price; asks: the lowest

template <class Level, BestIs kBest>
class PriceLadder {
public:
    static constexpr std::uint32_t kDefaultWindow = 1u << 15;

    // `window`: prices held in the vector; a power of two, at least 64.
    explicit PriceLadder(std::uint32_t window = kDefaultWindow)
        : window_(window),
          base_(-static_cast<std::int64_t>(window / 2)),
          slots_(window),
          words_(window / 64),
          summary_((window / 64 + 63) / 64) {
        if (window < 64 || !std::has_single_bit(window))
            throw std::invalid_argument("price ladder window must be a power of two of at least 64");
    }

    // The level at `price`, or nullptr where nothing is kept. Inside the window a
    // level is returned even when it is empty.
    Level* find(std::int64_t price) noexcept {
        const std::uint64_t at = offset(price);
        if (at < window_) return &slots_[at];
        const auto it = far_.find(price);
        return it == far_.end() ? nullptr : &it->second.level;
    }
    const Level* find(std::int64_t price) const noexcept {
        return const_cast<PriceLadder*>(this)->find(price);
    }

    // The level at `price`, made empty when there is none. May move the window,
    // which invalidates every pointer and reference to a level.
    Level& get(std::int64_t price) {
        std::uint64_t at = offset(price);
        if (at < window_) return slots_[at];
        if (!has_active()) {
            recentre(price);
        } else if (const std::int64_t touch = best(); distance(price, touch) < window_ / 4) {
            recentre(touch);
        } else {
            return far_[price].level;
        }
        at = offset(price);
        if (at < window_) return slots_[at];
        return far_[price].level;  // the window is pinned at an int64 limit
    }

    // Marks the level at `price`, which must exist (get()), as active or not.
    void set_active(std::int64_t price, bool active) {
        const std::uint64_t at = offset(price);
        if (at < window_) {
            std::uint64_t& word = words_[at >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (at & 63);
            if (((word & bit) != 0) == active) return;
            if (active) {
                word |= bit;
                summary_[at >> 12] |= std::uint64_t{1} << ((at >> 6) & 63);
            } else {
                word &= ~bit;
                if (word == 0) summary_[at >> 12] &= ~(std::uint64_t{1} << ((at >> 6) & 63));
            }
            note_change(price, active);
            if (active) ++window_active_;
            else --window_active_;
            return;
        }
        Far& far = far_.at(price);
        if (far.active == active) return;
        far.active = active;
        note_change(price, active);
        if (active) far_active_.insert(price);
        else far_active_.erase(price);
    }

    bool is_active(std::int64_t price) const noexcept {
        const std::uint64_t at = offset(price);
        if (at < window_) return (words_[at >> 6] >> (at & 63)) & 1;
        return far_active_.count(price) != 0;
    }

    // Forgets the level at `price` when it is empty and inactive. Only map levels
    // are really dropped; pointers to them die with them.
    void release(std::int64_t price) {
        if (offset(price) < window_) return;
        const auto it = far_.find(price);
        if (it != far_.end() && !it->second.active && it->second.level.empty()) far_.erase(it);
    }

    bool has_active() const noexcept { return window_active_ != 0 || !far_active_.empty(); }
    std::size_t active_count() const noexcept { return window_active_ + far_active_.size(); }

    // The best active price; only when has_active().
    std::int64_t best() const noexcept {
        if (!best_known_) {
            at_or_behind(best_, best_);
            best_known_ = true;
        }
        return best_;
    }

    // The best active price at `price` or worse (lower for bids, higher for asks).
    bool at_or_behind(std::int64_t price, std::int64_t& out) const noexcept {
        bool found = false;
        std::uint64_t at = 0;
        if constexpr (kBest == BestIs::Highest) {
            if (price >= base_) {
                const std::uint64_t from = std::min<std::uint64_t>(offset(price), window_ - 1);
                if (window_active_ != 0 && window_at_or_below(from, at)) {
                    out = price_at(at);
                    found = true;
                }
            }
            if (!far_active_.empty()) {
                auto it = far_active_.upper_bound(price);
                if (it != far_active_.begin() && (!found || *std::prev(it) > out)) {
                    out = *std::prev(it);
                    found = true;
                }
            }
        } else {
            if (offset(price) < window_ || price < base_) {
                const std::uint64_t from = price < base_ ? 0 : offset(price);
                if (window_active_ != 0 && window_at_or_above(from, at)) {
                    out = price_at(at);
                    found = true;
                }
            }
            if (!far_active_.empty()) {
                auto it = far_active_.lower_bound(price);
                if (it != far_active_.end() && (!found || *it < out)) {
                    out = *it;
                    found = true;
                }
            }
        }
        return found;
    }

    // The best active price strictly worse than `price`.
    bool behind(std::int64_t price, std::int64_t& out) const noexcept {
        if constexpr (kBest == BestIs::Highest) {
            return price != kMin && at_or_behind(price - 1, out);
        } else {
            return price != kMax && at_or_behind(price + 1, out);
        }
    }

    // Calls fn(price, level, active) for every non-empty or active level, in no order.
    template <class Fn>
    void for_each_level(Fn&& fn) const {
        for (std::uint32_t at = 0; at < window_; ++at) {
            const bool active = (words_[at >> 6] >> (at & 63)) & 1;
            if (active || !slots_[at].empty()) fn(price_at(at), slots_[at], active);
        }
        for (const auto& [price, far] : far_) fn(price, far.level, far.active);
    }

    // Self-check of the bitmap, its summary and the map; empty string when sound.
    const char* check() const {
        std::size_t active = 0;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            active += static_cast<std::size_t>(std::popcount(words_[w]));
            if (((summary_[w >> 6] >> (w & 63)) & 1) != (words_[w] != 0)) return "ladder summary bit out of step";
        }
        if (active != window_active_) return "ladder active count out of step";
        std::size_t far_active = 0;
        for (const auto& [price, far] : far_) {
            if (offset(price) < window_) return "ladder map holds a price inside the window";
            if (!far.active && far.level.empty()) return "ladder map keeps an empty level";
            far_active += far.active;
            if (far.active != (far_active_.count(price) != 0)) return "ladder map active set out of step";
        }
        if (far_active != far_active_.size()) return "ladder map active set out of step";
        if (std::int64_t truth = 0; at_or_behind(kBest == BestIs::Highest ? kMax : kMin, truth)) {
            if (kBest == BestIs::Highest ? truth > best_ : truth < best_) return "ladder's best price bound is passed";
            if (best_known_ && truth != best_) return "ladder caches a best price that is not the best";
        }
        return "";
    }

    std::int64_t window_base() const noexcept { return base_; }
    std::size_t far_levels() const noexcept { return far_.size(); }
    std::size_t bytes_reserved() const noexcept {
        return slots_.capacity() * sizeof(Level) + (words_.capacity() + summary_.capacity()) * 8 +
               far_.size() * (sizeof(typename FarMap::value_type) + 32) + far_active_.size() * 40;
    }

private:
    static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

    struct Far {
        Level level{};
        bool active = false;
    };
    using FarMap = std::map<std::int64_t, Far>;

    // Offset from the base, wrapping: a price below the base gives a huge offset.
    std::uint64_t offset(std::int64_t price) const noexcept {
        return static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_);
    }
    std::int64_t price_at(std::uint64_t at) const noexcept {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(base_) + at);
    }
    // Keeps best_ a bound no active price is better than, and marks whether it is
    // itself active (exact); called before the count moves. After the best level
    // goes, the next search starts from there, not from the end of the side.
    void note_change(std::int64_t price, bool active) noexcept {
        if (active) {
            if (!has_active() || (kBest == BestIs::Highest ? price >= best_ : price <= best_)) {
                best_ = price;
                best_known_ = true;
            }
        } else if (price == best_) {
            best_known_ = false;
        }
    }

    static std::uint64_t distance(std::int64_t a, std::int64_t b) noexcept {
        return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                     : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    }

    // Highest active offset at or below `at`.
    bool window_at_or_below(std::uint64_t at, std::uint64_t& found) const noexcept {
        std::uint64_t w = at >> 6;
        const std::uint64_t bits = words_[w] & (~std::uint64_t{0} >> (63 - (at & 63)));
        if (bits != 0) {
            found = (w << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(bits));
            return true;
        }
        std::uint64_t s = w >> 6;
        std::uint64_t summary = summary_[s] & ((std::uint64_t{1} << (w & 63)) - 1);
        for (;;) {
            if (summary != 0) {
                w = (s << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(summary));
                found = (w << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(words_[w]));
                return true;
            }
            if (s == 0) return false;
            summary = summary_[--s];
        }
    }

    // Lowest active offset at or above `at`.
    bool window_at_or_above(std::uint64_t at, std::uint64_t& found) const noexcept {
        std::uint64_t w = at >> 6;
        const std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (at & 63));
        if (bits != 0) {
            found = (w << 6) + static_cast<std::uint64_t>(std::countr_zero(bits));
            return true;
        }
        std::uint64_t s = w >> 6;
        std::uint64_t summary = (w & 63) == 63 ? 0 : summary_[s] & (~std::uint64_t{0} << ((w & 63) + 1));
        for (;;) {
            if (summary != 0) {
                w = (s << 6) + static_cast<std::uint64_t>(std::countr_zero(summary));
                found = (w << 6) + static_cast<std::uint64_t>(std::countr_zero(words_[w]));
                return true;
            }
            if (++s == summary_.size()) return false;
            summary = summary_[s];
        }
    }

    // Moves the window so that it centres on `centre` (or as near as the int64
    // range allows). Rare: costs a pass over the window.
    void recentre(std::int64_t centre) {
        const std::int64_t half = window_ / 2;
        std::int64_t base = centre < kMin + half ? kMin : centre - half;
        if (base > kMax - static_cast<std::int64_t>(window_ - 1)) base = kMax - static_cast<std::int64_t>(window_ - 1);
        if (base == base_) return;
        const auto new_offset = [base](std::int64_t price) {
            return static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base);
        };
        std::vector<Level> slots(window_);
        std::vector<std::uint64_t> words(words_.size());
        std::vector<std::uint64_t> summary(summary_.size());
        std::size_t window_active = 0;
        const auto place = [&](std::int64_t price, Level&& level, bool active) {
            const std::uint64_t at = new_offset(price);
            if (at < window_) {
                slots[at] = std::move(level);
                if (active) {
                    words[at >> 6] |= std::uint64_t{1} << (at & 63);
                    summary[at >> 12] |= std::uint64_t{1} << ((at >> 6) & 63);
                    ++window_active;
                }
            } else {
                far_[price] = Far{std::move(level), active};
                if (active) far_active_.insert(price);
            }
        };
        for (std::uint32_t at = 0; at < window_; ++at) {
            const bool active = (words_[at >> 6] >> (at & 63)) & 1;
            if (active || !slots_[at].empty()) place(price_at(at), std::move(slots_[at]), active);
        }
        const std::int64_t last = base + static_cast<std::int64_t>(window_ - 1);
        for (auto it = far_.lower_bound(base); it != far_.end() && it->first <= last;) {
            const std::int64_t price = it->first;
            const bool active = it->second.active;
            Level level = std::move(it->second.level);
            it = far_.erase(it);
            if (active) far_active_.erase(price);
            place(price, std::move(level), active);
        }
        slots_.swap(slots);
        words_.swap(words);
        summary_.swap(summary);
        window_active_ = window_active;
        base_ = base;
    }

    std::uint32_t window_;
    std::int64_t base_;
    std::vector<Level> slots_;
    std::vector<std::uint64_t> words_;    // one bit per slot: active
    std::vector<std::uint64_t> summary_;  // one bit per word of words_: any bit set
    std::size_t window_active_ = 0;
    FarMap far_;                          // levels outside the window
    std::set<std::int64_t> far_active_;   // the active prices among them
    mutable std::int64_t best_ = 0;       // no active price is better; the best while best_known_
    mutable bool best_known_ = false;
};

}  // namespace mbo
