// A flat open-addressing hash table from int64 ids to 32-bit indices (kNil is
// never stored). Linear probing over a power-of-two array of 16-byte slots, kept
// at most half full; erasing shifts the probe run back instead of leaving
// tombstones, so a table whose size holds steady never rehashes or allocates.
// It can prefetch the slot of an id ahead of its lookup, which lets a replay
// overlap the memory latency of upcoming events. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "index_pool.hpp"

namespace mbo {

class IdIndex {
public:
    IdIndex() : slots_(kMinCapacity), mask_(kMinCapacity - 1) {}

    // The index stored for `id`, or kNil.
    std::uint32_t find(std::int64_t id) const noexcept {
        for (std::size_t at = home(id);; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.value == kNil) return kNil;
            if (slot.id == id) return slot.value;
        }
    }

    // Makes room for one more id, so that the next set() cannot allocate.
    void reserve_one() {
        if ((size_ + 1) * 2 > slots_.size()) grow();
    }

    // Stores `value` for `id`, replacing any value it had.
    void set(std::int64_t id, std::uint32_t value) {
        reserve_one();
        std::size_t at = home(id);
        for (;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.value == kNil) {
                ++size_;
                break;
            }
            if (slot.id == id) break;
        }
        slots_[at] = Slot{id, value};
    }

    // The stored value of `id`, to read and then overwrite in place: kNil when
    // the id is new, and then the caller must store a value before anything else
    // touches the table. Call reserve_one() first, so that this cannot allocate.
    std::uint32_t& claim(std::int64_t id) noexcept {
        for (std::size_t at = home(id);; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (slot.value == kNil) {
                slot.id = id;
                ++size_;
                return slot.value;
            }
            if (slot.id == id) return slot.value;
        }
    }

    // Forgets `id`; nothing happens when it is absent.
    void erase(std::int64_t id) noexcept {
        std::size_t at = home(id);
        for (;; at = (at + 1) & mask_) {
            if (slots_[at].value == kNil) return;
            if (slots_[at].id == id) break;
        }
        // Shift later members of the probe run back over the hole, so that every
        // id stays reachable from its home slot without a tombstone.
        for (std::size_t next = (at + 1) & mask_;; next = (next + 1) & mask_) {
            const Slot& slot = slots_[next];
            if (slot.value == kNil) break;
            const std::size_t wanted = home(slot.id);
            // Move it unless its home lies cyclically in (at, next].
            if (((next - wanted) & mask_) >= ((next - at) & mask_)) {
                slots_[at] = slot;
                at = next;
            }
        }
        slots_[at].value = kNil;
        --size_;
    }

    // Starts loading the slot where `id` would be found.
    void prefetch(std::int64_t id) const noexcept { __builtin_prefetch(&slots_[home(id)]); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return slots_.size(); }
    std::size_t bytes_reserved() const noexcept { return slots_.capacity() * sizeof(Slot); }

    // Calls fn(id, value) for every entry, in no particular order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Slot& slot : slots_)
            if (slot.value != kNil) fn(slot.id, slot.value);
    }

private:
    static constexpr std::size_t kMinCapacity = 64;

    struct Slot {
        std::int64_t id = 0;
        std::uint32_t value = kNil;
    };

    // Fibonacci hashing: the top bits of id times 2^64/phi, well spread even for
    // consecutive ids.
    std::size_t home(std::int64_t id) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        --shift_;
        size_ = 0;
        for (const Slot& slot : old)
            if (slot.value != kNil) set(slot.id, slot.value);
    }

    std::vector<Slot> slots_;
    std::size_t mask_;
    unsigned shift_ = 64 - 6;  // log2(kMinCapacity) bits of hash
    std::size_t size_ = 0;
};

}  // namespace mbo
