// Queue-aware order book for one instrument.
//
// Replays a market-by-order stream into price levels with a FIFO queue behind
// every level, and matches, rests and cancels the strategy's own orders against
// that book. Not thread-safe: one caller at a time.
//
// Layout, chosen so that an event costs a few constant-time steps:
// - each side is a PriceLadder of levels; a level holds its aggregate size and
//   the queue of orders that arrived with that side's own character ('B' or 'A');
//   queues of any other side character (they count as asks) sit in a small map;
// - queue entries are nodes of one QueuePool and carry their order's record, so
//   an entry leaves from anywhere in constant time and a walk reads sizes in place;
// - orders are found by id in flat hash tables that map an id to its entry.
// An add that repeats a live id (only an inconsistent stream does that) leaves the
// earlier entry queued without a record of its own: such entries find the id's
// current record through the id, and a side table lists them per id.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "id_index.hpp"
#include "price_ladder.hpp"
#include "queue_pool.hpp"
#include "records.hpp"

namespace mbo {

class MatchingEngineCpp {
public:
    static constexpr std::uint32_t kDefaultLadderWindow = 1u << 15;

    // `ladder_window`: prices per side kept in each ladder's vector (a power of
    // two, at least 64); behaviour is the same for any size, only speed differs.
    explicit MatchingEngineCpp(std::uint32_t ladder_window = kDefaultLadderWindow);

    // Applies one event given by its action word; unknown words throw
    // "unknown MBO action" before anything changes. Returns the own fills it made.
    std::vector<FillRow> apply_event(std::int64_t ts_ns, std::string_view action, char side,
                                     std::int64_t price_ticks, std::int32_t size,
                                     std::int64_t order_id);

    // Applies one event given by its action code ('A', 'C', 'M', 'T'). Sets the
    // clock first; an unknown code throws after that. Returns the own fills it made.
    std::vector<FillRow> apply_event_code(std::int64_t ts_ns, char action, char side,
                                          std::int64_t price_ticks, std::int32_t size,
                                          std::int64_t order_id);

    // Same as apply_event_code, leaving the fills in the log only (see fills_since):
    // batch drivers collect them without a vector per event.
    void apply_event_code_logged(std::int64_t ts_ns, char action, char side,
                                 std::int64_t price_ticks, std::int32_t size,
                                 std::int64_t order_id);

    // Places an own limit order: matches at once, then rests the remainder at the
    // back of its level's queue when time_in_force is exactly "GTC".
    PlaceLimitResult place_limit(char side, std::int64_t price_ticks, std::int32_t size,
                                 std::string_view time_in_force);

    // Places an own market order; any remainder is dropped.
    std::vector<FillRow> place_market(char side, std::int32_t size);

    // Withdraws a resting own order; false when no resting own order has that id.
    bool cancel(std::int64_t order_id);

    // Resting own orders in id order, each with the size queued ahead of it.
    std::vector<OwnOrderRow> own_orders() const;

    // Best bid and best ask, kNone for an empty side.
    BookTop book_top() const noexcept;

    // Up to n levels per side, best first. n < 0 throws std::length_error.
    BookDepth book_depth(std::int32_t n) const;

    std::int64_t position() const noexcept { return net_position; }
    std::int64_t clock_ns() const noexcept { return now_ns; }

    // Moves the clock forward; an earlier time throws and leaves it unchanged.
    void advance_time(std::int64_t ts_ns);

    // Hints that an event naming market id `order_id` comes soon. A replay calls
    // it some rows ahead so that the memory an event touches is on its way when
    // the event arrives: stage 0 loads the id's hash slot, stage 1 (a few rows
    // later, once the slot is in cache) the id's queue entry, stage 2 the entries
    // beside it in its queue. Changes nothing.
    void prefetch(std::int64_t order_id, int stage) const noexcept {
        if (stage == 0) {
            market_orders_by_id.prefetch(order_id);
        } else if (const std::uint32_t node = market_orders_by_id.find(order_id); node != kNil) {
            if (stage == 1) queue_entries.prefetch(node);
            else queue_entries.prefetch_neighbours(node);
        }
    }

    // Number of own fills logged so far; it never shrinks.
    std::size_t fill_count() const noexcept { return fill_log.size(); }

    // The logged fills from index `from` on.
    std::span<const FillRow> fills_since(std::size_t from) const noexcept {
        return std::span<const FillRow>(fill_log).subspan(from);
    }

    // Entries in all level queues: the resting orders of a consistent stream.
    std::size_t queued_orders() const noexcept { return queue_entries.live(); }

    // Bytes the containers have reserved (capacity, not only what is in use).
    std::size_t bytes_reserved() const noexcept;

    // Self-check for tests and fuzzing, not for the hot path. Returns a description
    // of the first broken promise, or an empty string. With `consistent_stream` it
    // also checks that every level aggregate equals the sizes queued there, which
    // holds only for streams that never cancel an unknown id, repeat a live id,
    // carry a negative size or use a side other than 'A' and 'B'.
    std::string check_invariants(bool consistent_stream) const;

private:
    // What a queue entry holds.
    enum class Entry : std::uint8_t {
        kOwn,           // a resting own order; the entry is its record
        kMarketRecord,  // a live market order; the entry is its record
        kMarketOther,   // an earlier entry of a repeated market id, or one whose order is gone
    };

    // A queue entry and, for kOwn and kMarketRecord, the order's record.
    struct QueuedOrder {
        std::int64_t order_id = 0;
        std::int64_t price_ticks = 0;   // the queue's price
        std::int32_t size = 0;          // remaining size (records only)
        char side = 0;                  // the queue's side character
        Entry kind = Entry::kOwn;
        bool may_have_others = false;   // kMarketRecord: other_entries may list its id
    };

    struct Level {
        std::int64_t aggregate = 0;     // 0: no level (a level at or below zero is erased)
        QueueEnds queue;                // entries that arrived with this ladder's side character
        bool empty() const noexcept { return aggregate == 0 && queue.empty(); }
    };

    using BidLadder = PriceLadder<Level, BestIs::Highest>;
    using AskLadder = PriceLadder<Level, BestIs::Lowest>;
    using OddQueues = std::map<std::pair<char, std::int64_t>, QueueEnds>;

    void add_to_book(char side, std::int64_t price_ticks, std::int64_t size);
    void remove_from_book(char side, std::int64_t price_ticks, std::int64_t size);
    Level* level_at(char side, std::int64_t price_ticks) noexcept;
    void set_aggregate(char side, std::int64_t price_ticks, Level& level, std::int64_t aggregate);
    QueueEnds* queue_at(char side, std::int64_t price_ticks) noexcept;
    QueueEnds& queue_for(char side, std::int64_t price_ticks);
    // Drops whatever the operation left empty at (side, price).
    void tidy(char side, std::int64_t price_ticks);

    void apply_add(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t order_id);
    void apply_cancel(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t order_id);
    void apply_modify(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t order_id);

    // Ends the record of the live market order in `node`: the entry stays queued
    // as one whose order is gone, until something removes it.
    void end_market_record(std::uint32_t node);
    // Removes a kMarketOther entry from its queue and from other_entries.
    void remove_other_entry(QueueEnds& queue, std::uint32_t node);
    // Removes the other entries of `order_id` that stand in the queue at (side, price).
    void remove_other_entries(std::int64_t order_id, char side, std::int64_t price_ticks);

    // Takes up to `size` from the front of the queue at (side, price), filling
    // resting orders in time priority and logging every own fill stamped ts_ns.
    void consume_level(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t ts_ns);

    MatchResult match_active_order(std::int64_t order_id, char side, std::int32_t size,
                                   std::int64_t price_ticks, bool is_limit);

    BidLadder bid_levels;
    AskLadder ask_levels;
    OddQueues odd_queues;               // queues of side characters other than 'B' and 'A'
    QueuePool<QueuedOrder> queue_entries;
    IdIndex market_orders_by_id;        // id -> the entry of a live market order
    IdIndex own_orders_by_id;           // id -> the entry of a resting own order
    // id -> its kMarketOther entries. Empty unless the stream repeated a live id.
    std::map<std::int64_t, std::vector<std::uint32_t>> other_entries;
    std::vector<FillRow> fill_log;      // every fill of a resting own order; only grows
    std::int64_t next_own_id = kFirstOwnId;
    std::int64_t now_ns = 0;
    std::int64_t net_position = 0;
};

}  // namespace mbo
