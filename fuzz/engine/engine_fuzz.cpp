// libFuzzer target: decodes the input into a mixed stream of market-by-order
// events, own orders, own cancels, clock moves and queries on one engine, over a
// few prices and ids so that queues interact, and checks the engine after every
// step: its own self-check, the fill log, the position, the clock, the resting
// own orders and the depth, each against what the step may have changed.
//
// Every call also goes to the reference engine, and the two must agree exactly:
// the call's result (fills field by field, ids, booleans, depth) or its exception
// (type and message), then after every step the whole depth, the own orders with
// the size ahead of each, the position, the clock and the number of own fills.
//
// Input layout: byte 0 picks the mode: bit 0 the stream (0: consistent, 1:
// anything goes), bits 1-2 the engine's ladder window (so that small windows put
// prices outside it and move it about), bits 3-4 the spacing of the eight book
// prices. Then every 4 bytes are one step: [op, a, b, c].
//   op & 15  what to do (see Fuzzer::step), op >> 4  clock offset of the step
//   a        side and price,  b  order id,  c  size
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <exception>
#include <type_traits>
#include <typeinfo>

#include "matching_engine.hpp"
#include "reference/matching_engine.hpp"

namespace mbo {
// Rows compare by everything but size_ahead, which other orders move.
inline bool operator==(const OwnOrderRow& x, const OwnOrderRow& y) {
    return x.order_id == y.order_id && x.side == y.side && x.price_ticks == y.price_ticks && x.size == y.size;
}
inline bool operator==(const FillRow& x, const FillRow& y) {
    return x.order_id == y.order_id && x.side == y.side && x.price_ticks == y.price_ticks && x.size == y.size &&
           x.ts_ns == y.ts_ns;
}
inline bool operator==(const DepthLevel& x, const DepthLevel& y) {
    return x.price_ticks == y.price_ticks && x.size == y.size;
}
inline bool operator==(const BookDepth& x, const BookDepth& y) { return x.bids == y.bids && x.asks == y.asks; }
inline bool operator==(const PlaceLimitResult& x, const PlaceLimitResult& y) {
    return x.order_id == y.order_id && x.fills == y.fills;
}
}  // namespace mbo

namespace {

using mbo::FillRow;
using mbo::MatchingEngineCpp;
using mbo::OwnOrderRow;
using ReferenceEngine = mbo::reference::MatchingEngineCpp;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

constexpr std::int64_t kBasePrice = 100;  // prices 100, 100 + spacing, ... carry the book
constexpr int kPriceCount = 8;
constexpr std::uint32_t kWindows[4] = {64, 128, MatchingEngineCpp::kDefaultLadderWindow, 64};
constexpr std::int64_t kSpacings[4] = {1, 7, 37, 100'000};
constexpr int kIdCount = 16;  // market ids 1..16
// Consistent-mode cancels name this price: nothing ever rests there, so a cancel
// whose id has no record (it may have traded away) changes nothing.
constexpr std::int64_t kEmptyPrice = 1;

// Set ENGINE_FUZZ_TRACE=1 to print every call and the book after it.
const bool kTrace = std::getenv("ENGINE_FUZZ_TRACE") != nullptr;

template <class... Args>
void trace(const char* format, Args... args) {
    if (kTrace) std::fprintf(stderr, format, args...);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "engine_fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Runs `call`; true when it threw E with exactly `message`. Any other exception
// leaves the target (and crashes the run); a wrong message fails at once.
template <class E, class F>
bool raised(F&& call, std::string_view message) {
    try {
        call();
    } catch (const E& error) {
        if (message != error.what())
            fail(std::string("unexpected message: ") + error.what());
        return true;
    }
    return false;
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t signed_fill(char side, std::int64_t size) { return side == 'B' ? size : -size; }

// Levels as seen through book_depth: (is bid, price) -> aggregate.
using Depth = std::map<std::pair<bool, std::int64_t>, std::int64_t>;
// Resting own orders as seen through own_orders: id -> row.
using OwnBook = std::map<std::int64_t, OwnOrderRow>;

struct Reader {
    const std::uint8_t* data;
    std::size_t left;
    std::uint8_t next() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
};

// The outcome of one call on one engine: its result, or the exception it threw.
template <class R>
struct Outcome {
    R value{};
    std::exception_ptr error;
    std::string error_type;
    std::string error_message;
};

template <class Call, class Engine>
auto run_on(Call& call, Engine& engine) {
    using R = decltype(call(engine));
    if constexpr (std::is_void_v<R>) {
        Outcome<bool> outcome;
        try {
            call(engine);
        } catch (const std::exception& error) {
            outcome = {false, std::current_exception(), typeid(error).name(), error.what()};
        }
        return outcome;
    } else {
        Outcome<R> outcome;
        try {
            outcome.value = call(engine);
        } catch (const std::exception& error) {
            outcome.error = std::current_exception();
            outcome.error_type = typeid(error).name();
            outcome.error_message = error.what();
        }
        return outcome;
    }
}

class Fuzzer {
public:
    explicit Fuzzer(std::uint8_t mode)
        : engine_(kWindows[(mode >> 1) & 3]), consistent_((mode & 1) == 0), spacing_(kSpacings[(mode >> 3) & 3]) {}

    void run(Reader in) {
        while (in.left > 0) {
            const std::uint8_t op = in.next();
            const std::uint8_t a = in.next();
            const std::uint8_t b = in.next();
            const std::uint8_t c = in.next();
            step(op, a, b, c);
            verify();
            compare_with_reference();
            if (kTrace) print_book();
        }
    }

private:
    // Runs `call` on the engine and on the reference engine; both must return the
    // same or throw the same. Returns the engine's result or rethrows its exception.
    template <class Call>
    auto both(Call&& call) {
        auto mine = run_on(call, engine_);
        const auto theirs = run_on(call, reference_);
        if (mine.error_type != theirs.error_type || mine.error_message != theirs.error_message)
            fail("engines differ in what they throw: '" + mine.error_message + "' (" + mine.error_type +
                 ") against '" + theirs.error_message + "' (" + theirs.error_type + ")");
        if (mine.error) std::rethrow_exception(mine.error);
        if (!(mine.value == theirs.value)) fail("engines return different results");
        if constexpr (!std::is_same_v<decltype(call(engine_)), void>) return mine.value;
    }

    // ---- decoding ---------------------------------------------------------

    char side_of(std::uint8_t a) const {
        static constexpr char kOdd[8] = {'A', 'B', 'A', 'B', 'X', 'b', 0, static_cast<char>(0xFF)};
        return consistent_ ? ((a & 1) ? 'B' : 'A') : kOdd[a & 7];
    }

    std::int64_t price_of(std::uint8_t a) const {
        static constexpr std::int64_t kExtreme[8] = {kI64Min, kI64Min + 1, -1, 0, 1, kI64Max - 1, kI64Max, 99};
        if (consistent_) return kBasePrice + ((a >> 1) % kPriceCount) * spacing_;
        const int v = a >> 3;
        return v < 24 ? kBasePrice + (v % kPriceCount) * spacing_ : kExtreme[v - 24];
    }

    std::int64_t market_id_of(std::uint8_t b) const {
        static constexpr std::int64_t kExtreme[4] = {0, -1, kI64Min, kI64Max};
        if (consistent_ || (b >> 4) < 14) return 1 + (b % kIdCount);
        if ((b >> 4) == 14) return kExtreme[b & 3];
        return mbo::kFirstOwnId + (b & 15);  // collides with own ids on purpose
    }

    std::int32_t size_of(std::uint8_t c) const {
        static constexpr std::int32_t kExtreme[8] = {kI32Min, kI32Min + 1, -1, 0, kI32Max, kI32Max - 1, -100, 1 << 30};
        if (consistent_) return c < 240 ? c % 16 : (1 << (c - 230));  // 0..15, or 2^10..2^25
        return c >= 224 ? kExtreme[c & 7] : (c % 24) - 4;
    }

    std::int64_t time_of(std::uint8_t op, std::uint8_t b) const {
        const int offset = op >> 4;
        if (!consistent_ && offset == 15) return (b & 1) ? kI64Max : kI64Min;
        return wrapping_add(clock_, offset - 3);  // mostly forward, sometimes back
    }

    // ---- steps ------------------------------------------------------------

    void step(std::uint8_t op, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        switch (op & 15) {
            case 0:
            case 1: market_event(op, 'A', a, b, c); break;
            case 2: market_event(op, 'C', a, b, c); break;
            case 3: market_event(op, 'M', a, b, c); break;
            case 4:
            case 5: market_event(op, 'T', a, b, c); break;
            case 6:
            case 7: place_limit(a, c, "GTC"); break;
            case 8: {
                static constexpr std::string_view kOther[4] = {"IOC", "gtc", "", "GTC "};
                place_limit(a, c, kOther[b & 3]);
                break;
            }
            case 9: place_market(a, c); break;
            case 10: cancel_own(b); break;
            case 11: advance_time(time_of(op, b)); break;
            case 12: depth_query(c); break;
            case 13: unknown_action(time_of(op, b), a); break;
            case 14: event_by_word(op, a, b, c); break;
            default: market_event(op, 'T', a, b, c); break;
        }
    }

    // Applies one event by its code, or by `word` when one is given.
    void market_event(std::uint8_t op, char action, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::string_view word = {}) {
        const std::int64_t ts = time_of(op, b);
        char side = side_of(a);
        std::int64_t price = price_of(a);
        std::int64_t id = market_id_of(b);
        std::int32_t size = size_of(c);
        if (consistent_ && action != 'T') keep_consistent(action, price, id, size);
        trace("apply_event_code(%lld, '%c', %d, %lld, %d, %lld)\n", (long long)ts, action, int(side),
              (long long)price, size, (long long)id);
        const Depth before = depth_;
        const std::vector<FillRow> fills =
            word.empty() || action != mbo::action_code(word)
                ? both([&](auto& e) { return e.apply_event_code(ts, action, side, price, size, id); })
                : both([&](auto& e) { return e.apply_event(ts, word, side, price, size, id); });
        clock_ = ts;
        after_market_event(action, side, price, size, ts, fills, before);
    }

    // Bends a consistent-mode event so that the stream never adds a live id and
    // never cancels with a side and price that an unknown id could hit. The harness
    // cannot see market records, so it tracks for every id whether it may be live
    // and an upper bound of its size.
    void keep_consistent(char& action, std::int64_t& price, std::int64_t id, std::int32_t& size) {
        const auto slot = static_cast<std::size_t>(id - 1);
        if (action == 'A' && may_live_[slot]) {
            action = 'C';
            size = size_bound_[slot];  // takes all that is left
        }
        if (action == 'C') {
            price = kEmptyPrice;
            if (!may_live_[slot]) return;
            if (size >= size_bound_[slot]) may_live_[slot] = false;
            else size_bound_[slot] -= size;
            return;
        }
        // Add of a dead id, or modify: afterwards the id may live with at most `size`.
        may_live_[slot] = true;
        size_bound_[slot] = size;
    }

    void after_market_event(char action, char side, std::int64_t price, std::int32_t size,
                            std::int64_t ts, const std::vector<FillRow>& fills,
                            const Depth& before) {
        refresh();
        if (action != 'T') {
            require(fills.empty(), "an add, cancel or modify returned fills");
            require(own_now_ == own_, "an add, cancel or modify changed own orders");
            // An add joins the back of its queue; with a repeated id (not in a
            // consistent stream) an entry ahead may take the new size.
            if (action == 'A' && consistent_)
                require_ahead_kept([](const OwnOrderRow&) { return true; }, "an add moved a queue");
        } else {
            OwnBook expected = own_;
            std::int64_t total = 0;
            for (const FillRow& fill : fills) {
                require(fill.size >= 1, "trade fill below 1");
                require(fill.price_ticks == price && fill.ts_ns == ts, "trade fill price or time");
                require(fill.side == (side == 'B' ? 'B' : 'A'), "trade fill side");
                require(side == 'A' || side == 'B', "trade at an odd side filled an own order");
                auto it = expected.find(fill.order_id);
                require(it != expected.end(), "trade filled an order that was not resting");
                require(it->second.side == side && it->second.price_ticks == price,
                        "trade filled an own order at another level");
                require(fill.size <= it->second.size, "trade filled more than an own order held");
                it->second.size -= fill.size;
                if (it->second.size == 0) expected.erase(it);
                position_ += signed_fill(fill.side, fill.size);
                total += fill.size;
            }
            require(total <= std::max<std::int64_t>(size, 0), "trade filled more than it traded");
            require(own_now_.size() == expected.size(), "trade removed an own order it did not fill");
            if (consistent_) {
                for (const auto& [id, row] : own_now_)
                    require(row.size_ahead <= own_.at(id).size_ahead, "a trade lengthened a queue");
            }
            for (const auto& [id, row] : own_now_) {
                auto it = expected.find(id);
                require(it != expected.end() && it->second.size == row.size,
                        "own order size after a trade");
            }
        }
        fills_seen_ += fills.size();
        require(engine_.fill_count() == fills_seen_, "fill log grew by other than the returned rows");

        if (!consistent_) return;
        // With the stream and the records in step, an add grows its level by its size
        // and a trade takes what it can of its level; nothing else moves.
        Depth expected = before;
        const auto key = std::make_pair(side == 'B', price);
        if (action == 'A') {
            expected[key] += size;
            if (expected[key] <= 0) expected.erase(key);
        } else if (action == 'T') {
            auto it = expected.find(key);
            if (it != expected.end() && size > 0) {
                it->second -= std::min<std::int64_t>(size, it->second);
                if (it->second == 0) expected.erase(it);
            }
        } else {
            return;  // cancel and modify move sizes the harness does not know
        }
        require(depth_ == expected, "depth after an add or trade");
    }

    // Predicts the incoming order's fills from the depth before it: every eligible
    // level, best first, gives min(aggregate, what is left) and loses exactly that.
    std::vector<std::pair<std::int64_t, std::int64_t>> predict_match(char side, std::int64_t size,
                                                                       std::int64_t limit,
                                                                       bool is_limit, Depth& depth) {
        const bool buying = side == 'B';
        std::vector<std::pair<std::int64_t, std::int64_t>> fills;
        std::vector<std::pair<std::int64_t, std::int64_t>> eligible;
        for (const auto& [key, aggregate] : depth) {
            if (key.first == buying) continue;
            if (is_limit && (buying ? key.second > limit : key.second < limit)) continue;
            eligible.emplace_back(key.second, aggregate);
        }
        if (!buying) std::reverse(eligible.begin(), eligible.end());
        for (const auto& [price, aggregate] : eligible) {
            if (size == 0) break;
            const std::int64_t fill = std::min(aggregate, size);
            fills.emplace_back(price, fill);
            size -= fill;
            const auto key = std::make_pair(!buying, price);
            depth[key] -= fill;
            if (depth[key] <= 0) depth.erase(key);
        }
        return fills;
    }

    void place_limit(std::uint8_t a, std::uint8_t c, std::string_view tif) {
        const char side = place_side(a);
        const std::int64_t price = price_of(a);
        const std::int32_t size = size_of(c);
        const std::string_view refusal = size < 1    ? "size must be positive"
                                         : price < 1 ? "price must be positive"
                                                     : "";
        trace("place_limit(%d, %lld, %d, \"%.*s\")\n", int(side), (long long)price, size, int(tif.size()),
              tif.data());
        mbo::PlaceLimitResult result;
        const bool refused = raised<std::runtime_error>(
            [&] { result = both([&](auto& e) { return e.place_limit(side, price, size, tif); }); }, refusal);
        require(refused == !refusal.empty(), "place_limit refusal");
        if (refused) {
            refresh();
            require(own_now_ == own_ && depth_ == last_depth_, "a refused order changed the book");
            return;
        }
        Depth expected = depth_;
        const auto predicted = predict_match(side, size, price, true, expected);
        std::int64_t filled = check_incoming_fills(result.fills, side, predicted);
        const bool rests = filled < size && tif == "GTC";
        require(result.order_id == (rests ? next_own_id_ : mbo::kNone), "place_limit returned id");
        OwnOrderRow rested{};
        if (rests) {
            const char rest_side = side == 'B' ? 'B' : 'A';
            rested = OwnOrderRow{next_own_id_, rest_side, price, static_cast<std::int32_t>(size - filled), 0};
            expected[{rest_side == 'B', price}] += size - filled;
        }
        after_own_order(side, expected, rests ? &rested : nullptr);
    }

    void place_market(std::uint8_t a, std::uint8_t c) {
        const char side = place_side(a);
        const std::int32_t size = size_of(c);
        trace("place_market(%d, %d)\n", int(side), size);
        std::vector<FillRow> fills;
        const bool refused = raised<std::runtime_error>(
            [&] { fills = both([&](auto& e) { return e.place_market(side, size); }); },
            size < 1 ? "size must be positive" : "");
        require(refused == (size < 1), "place_market refusal");
        if (refused) {
            refresh();
            require(own_now_ == own_ && depth_ == last_depth_, "a refused order changed the book");
            return;
        }
        Depth expected = depth_;
        const auto predicted = predict_match(side, size, 0, false, expected);
        check_incoming_fills(fills, side, predicted);
        after_own_order(side, expected, nullptr);
    }

    char place_side(std::uint8_t a) const {
        static constexpr char kSides[4] = {'S', 'b', 'X', static_cast<char>(0x80)};
        return (a & 0x30) == 0x30 ? kSides[(a >> 6) & 3] : side_of(a);
    }

    std::int64_t check_incoming_fills(const std::vector<FillRow>& fills, char side,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& predicted) {
        require(fills.size() == predicted.size(), "number of incoming fills");
        std::int64_t filled = 0;
        for (std::size_t i = 0; i < fills.size(); ++i) {
            const FillRow& fill = fills[i];
            require(fill.order_id == next_own_id_, "incoming fill id");
            require(fill.side == side && fill.ts_ns == clock_, "incoming fill side or time");
            require(fill.price_ticks == predicted[i].first && fill.size == predicted[i].second,
                    "incoming fill price or size");
            position_ += signed_fill(side, fill.size);
            filled += fill.size;
        }
        return filled;
    }

    // After an accepted own order: resting own orders on its own side are untouched,
    // those on the other side only shrink, and every unit they lost is a fill of a
    // resting own order (fill log and position).
    void after_own_order(char side, const Depth& expected_depth, const OwnOrderRow* rested) {
        issue(next_own_id_);
        ++next_own_id_;
        refresh();
        require(depth_ == expected_depth, "depth after an own order");
        const char opposite = side == 'B' ? 'A' : 'B';
        std::size_t kept = 0;
        for (const auto& [id, row] : own_) {
            auto now = own_now_.find(id);
            if (row.side != opposite) {
                require(now != own_now_.end() && now->second.size == row.size,
                        "own order changed on the side of an incoming order");
            }
            const std::int32_t left = now == own_now_.end() ? 0 : now->second.size;
            require(left <= row.size, "own order grew");
            position_ += signed_fill(row.side, row.size - left);
            kept += now != own_now_.end();
        }
        require(own_now_.size() == kept + (rested != nullptr), "own orders appeared");
        // Market records are shared by every entry of their id, and in an inconsistent
        // stream one id can stand in queues on both sides.
        if (consistent_) {
            require_ahead_kept([&](const OwnOrderRow& row) { return row.side != opposite; },
                               "an own order moved a queue on its own side");
        }
        if (rested) {
            auto now = own_now_.find(rested->order_id);
            require(now != own_now_.end(), "rested order not listed");
            require(now->second.side == rested->side && now->second.price_ticks == rested->price_ticks &&
                        now->second.size == rested->size,
                    "rested order row");
        }
        require(engine_.fill_count() >= fills_seen_, "fill log shrank");
        fills_seen_ = engine_.fill_count();
    }

    void cancel_own(std::uint8_t b) {
        std::int64_t id;
        const std::size_t back = b & 15;
        if (back < issued_.size()) {
            id = issued_[issued_.size() - 1 - back];
        } else {
            static constexpr std::int64_t kOther[4] = {mbo::kNone, 0, 1, mbo::kFirstOwnId - 1};
            id = (b & 16) ? next_own_id_ + (b & 1) : kOther[(b >> 5) & 3];
        }
        trace("cancel(%lld)\n", (long long)id);
        const bool cancelled = both([&](auto& e) { return e.cancel(id); });
        auto it = own_.find(id);
        require(cancelled == (it != own_.end()), "cancel result");
        Depth expected = depth_;
        OwnOrderRow gone{};
        if (cancelled) {
            gone = it->second;
            const auto key = std::make_pair(it->second.side == 'B', it->second.price_ticks);
            auto level = expected.find(key);
            if (level != expected.end()) {
                level->second -= it->second.size;
                if (level->second <= 0) expected.erase(level);
            }
            own_.erase(it);
        }
        refresh();
        require(own_now_ == own_, "cancel changed other own orders");
        // Orders behind the cancelled one move up by its size; all others stay.
        for (auto& [id, row] : own_) {
            if (cancelled && id > gone.order_id && row.side == gone.side && row.price_ticks == gone.price_ticks)
                row.size_ahead -= gone.size;
        }
        require_ahead_kept([](const OwnOrderRow&) { return true; }, "cancel moved a queue wrongly");
        require(depth_ == expected, "depth after cancel");
    }

    void advance_time(std::int64_t ts) {
        trace("advance_time(%lld)\n", (long long)ts);
        const bool backwards = raised<std::runtime_error>(
            [&] { both([&](auto& e) { e.advance_time(ts); }); }, "cannot move engine time backwards");
        require(backwards == (ts < clock_), "advance_time refusal");
        if (!backwards) clock_ = ts;
        unchanged_book();
    }

    void depth_query(std::uint8_t c) {
        static constexpr std::int32_t kCounts[8] = {-1, kI32Min, 0, 1, 2, 3, 9, kI32Max};
        const std::int32_t n = kCounts[c & 7];
        mbo::BookDepth depth;
        const bool refused = raised<std::length_error>([&] { depth = both([&](auto& e) { return e.book_depth(n); }); }, "vector::reserve");
        require(refused == (n < 0), "book_depth refusal");
        if (!refused) {
            std::size_t bids = 0;
            std::size_t asks = 0;
            for (const auto& [key, aggregate] : depth_) (key.first ? bids : asks) += 1;
            const auto limit = static_cast<std::size_t>(n);
            require(depth.bids.size() == std::min(limit, bids) && depth.asks.size() == std::min(limit, asks),
                    "book_depth length");
        }
        unchanged_book();
    }

    void unknown_action(std::int64_t ts, std::uint8_t a) {
        static constexpr char kCodes[4] = {'X', 'a', 0, 'c'};
        const bool refused = raised<std::runtime_error>(
            [&] { both([&](auto& e) { return e.apply_event_code(ts, kCodes[a & 3], side_of(a), price_of(a), 1, 1); }); },
            "unknown MBO action");
        require(refused, "unknown action code accepted");
        clock_ = ts;  // the clock moves before the code is looked at
        unchanged_book();
    }

    void event_by_word(std::uint8_t op, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        static constexpr std::string_view kWords[8] = {"add", "cancel", "modify", "trade", "Add", "", "delete", "trade "};
        const std::string_view word = kWords[(c >> 5) & 7];
        const char code = mbo::action_code(word);
        if (code != 0) {
            // The same step as by code, so the consistency bookkeeping stays shared.
            market_event(op, code, a, b, c, word);
            return;
        }
        const bool refused = raised<std::runtime_error>(
            [&] {
                both([&](auto& e) {
                    return e.apply_event(time_of(op, b), word, side_of(a), price_of(a), size_of(c), market_id_of(b));
                });
            },
            "unknown MBO action");
        require(refused, "unknown action word accepted");
        unchanged_book();  // a refused word leaves even the clock alone
    }

    void print_book() const {
        for (const auto& [key, aggregate] : depth_)
            std::fprintf(stderr, "    level %c %lld: %lld\n", key.first ? 'B' : 'A', (long long)key.second,
                         (long long)aggregate);
        for (const auto& [id, row] : own_now_)
            std::fprintf(stderr, "    own %lld %c %lld size %d ahead %lld\n", (long long)id, row.side,
                         (long long)row.price_ticks, row.size, (long long)row.size_ahead);
    }

    // ---- checks -----------------------------------------------------------

    void compare_with_reference() {
        require(engine_.book_depth(kI32Max) == reference_.book_depth(kI32Max), "depth differs from the reference");
        const mbo::BookTop top = engine_.book_top();
        const mbo::BookTop ref_top = reference_.book_top();
        require(top.best_bid == ref_top.best_bid && top.best_ask == ref_top.best_ask, "top differs from the reference");
        const std::vector<OwnOrderRow> mine = engine_.own_orders();
        const std::vector<OwnOrderRow> theirs = reference_.own_orders();
        require(mine.size() == theirs.size(), "own orders differ from the reference");
        for (std::size_t i = 0; i < mine.size(); ++i)
            require(mine[i] == theirs[i] && mine[i].size_ahead == theirs[i].size_ahead,
                    "own orders or their size ahead differ from the reference");
        require(engine_.position() == reference_.position(), "position differs from the reference");
        require(engine_.clock_ns() == reference_.clock_ns(), "clock differs from the reference");
        require(engine_.fill_count() == reference_.fill_count(), "fill count differs from the reference");
        const std::string reference_problem = reference_.check_invariants(consistent_);
        if (!reference_problem.empty()) fail("reference: " + reference_problem);
    }

    // The queue ahead of every listed own order that `keep` selects is as it was.
    template <class Keep>
    void require_ahead_kept(Keep keep, const char* what) const {
        for (const auto& [id, row] : own_) {
            auto now = own_now_.find(id);
            if (now != own_now_.end() && keep(row)) require(now->second.size_ahead == row.size_ahead, what);
        }
    }

    void issue(std::int64_t id) {
        issued_.push_back(id);
        if (issued_.size() > 16) issued_.erase(issued_.begin());
    }

    void unchanged_book() {
        refresh();
        require(own_now_ == own_ && depth_ == last_depth_, "a query or clock step changed the book");
        require_ahead_kept([](const OwnOrderRow&) { return true; }, "a query or clock step moved a queue");
    }

    // Reads depth and own orders into depth_ / own_now_ and checks what must hold of
    // them at any time.
    void refresh() {
        last_depth_ = depth_;
        const mbo::BookDepth depth = engine_.book_depth(kI32Max);
        depth_.clear();
        for (std::size_t i = 0; i < depth.bids.size(); ++i) {
            require(depth.bids[i].size > 0, "bid level at or below zero");
            require(i == 0 || depth.bids[i].price_ticks < depth.bids[i - 1].price_ticks, "bids out of order");
            depth_[{true, depth.bids[i].price_ticks}] = depth.bids[i].size;
        }
        for (std::size_t i = 0; i < depth.asks.size(); ++i) {
            require(depth.asks[i].size > 0, "ask level at or below zero");
            require(i == 0 || depth.asks[i].price_ticks > depth.asks[i - 1].price_ticks, "asks out of order");
            depth_[{false, depth.asks[i].price_ticks}] = depth.asks[i].size;
        }
        const mbo::BookTop top = engine_.book_top();
        require(top.best_bid == (depth.bids.empty() ? mbo::kNone : depth.bids.front().price_ticks), "best bid");
        require(top.best_ask == (depth.asks.empty() ? mbo::kNone : depth.asks.front().price_ticks), "best ask");

        const std::vector<OwnOrderRow> rows = engine_.own_orders();  // must not throw
        own_now_.clear();
        std::map<std::pair<bool, std::int64_t>, std::int64_t> own_at_level;
        for (const OwnOrderRow& row : rows) {
            require(own_now_.empty() || row.order_id > own_now_.rbegin()->first, "own orders out of id order");
            require(row.order_id >= mbo::kFirstOwnId && row.order_id < next_own_id_, "own order id");
            require(row.side == 'A' || row.side == 'B', "own order side");
            require(row.size >= 1, "own order size");
            own_now_[row.order_id] = row;
            if (!consistent_) continue;
            const auto key = std::make_pair(row.side == 'B', row.price_ticks);
            auto level = depth_.find(key);
            require(level != depth_.end(), "own order rests at a level the book does not show");
            require(row.size_ahead >= 0, "negative size ahead");
            require(row.size_ahead + row.size <= level->second, "own order and the size ahead exceed its level");
            // Own orders at one level queue in id order, and nothing between them is negative.
            require(row.size_ahead >= own_at_level[key], "size ahead misses own orders ahead");
            own_at_level[key] += row.size;
            require(own_at_level[key] <= level->second, "own orders exceed their level");
        }
    }

    void verify() {
        const std::string problem = engine_.check_invariants(consistent_);
        if (!problem.empty()) fail(problem);
        require(engine_.fill_count() >= fills_seen_, "fill log shrank");
        fills_seen_ = engine_.fill_count();
        require(engine_.position() == position_, "position");
        require(engine_.clock_ns() == clock_, "clock");
        own_ = own_now_;
    }

    MatchingEngineCpp engine_;
    ReferenceEngine reference_;
    const bool consistent_;
    const std::int64_t spacing_;
    std::int64_t clock_ = 0;
    std::int64_t position_ = 0;
    std::size_t fills_seen_ = 0;
    std::int64_t next_own_id_ = mbo::kFirstOwnId;
    std::vector<std::int64_t> issued_;  // the last own ids handed out, oldest first
    Depth depth_;
    Depth last_depth_;
    OwnBook own_;      // own orders after the previous step
    OwnBook own_now_;  // own orders after the current step
    bool may_live_[kIdCount] = {};
    std::int32_t size_bound_[kIdCount] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Fuzzer fuzzer(data[0]);
    fuzzer.run(Reader{data + 1, size - 1});
    return 0;
}
