// The first engine, kept unchanged in behaviour as the oracle that tests, the fuzz
// target and the benchmark compare the engine in the parent folder with. Not built
// into the shipped module.
//
// Queue-aware order book for one instrument. Replays a market-by-order stream into price levels with a FIFO queue behind
// every level, and matches, rests and cancels the strategy's own orders against
// that book. Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../records.hpp"

namespace mbo::reference {

class MatchingEngineCpp {
public:
    // Price level map: price -> aggregate size. Aggregates are 64-bit so that
    // many large orders at one price can never wrap.
    using LevelMap = std::map<std::int64_t, std::int64_t>;
    using LevelKey = std::pair<char, std::int64_t>;  // (side as it arrived, price)
    using LevelQueue = std::deque<QueueEntry>;

    MatchingEngineCpp() = default;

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

    // Same as apply_event_code, leaving the fills in the log only (see fills_since).
    void apply_event_code_logged(std::int64_t ts_ns, char action, char side,
                                 std::int64_t price_ticks, std::int32_t size,
                                 std::int64_t order_id) {
        apply_event_code(ts_ns, action, side, price_ticks, size, order_id);
    }

    // Number of own fills logged so far; it never shrinks.
    std::size_t fill_count() const noexcept { return fill_log.size(); }

    // The logged fills from index `from` on.
    std::span<const FillRow> fills_since(std::size_t from) const noexcept {
        return std::span<const FillRow>(fill_log).subspan(from);
    }

    // Self-check for tests and fuzzing, not for the hot path. Returns a description
    // of the first broken promise, or an empty string. With `consistent_stream` it
    // also checks that every level aggregate equals the sizes queued there, which
    // holds only for streams that never cancel an unknown id, repeat a live id,
    // carry a negative size or use a side other than 'A' and 'B'.
    std::string check_invariants(bool consistent_stream) const;

private:
    LevelMap& levels_for(char side) noexcept { return is_bid(side) ? bid_levels : ask_levels; }

    void add_to_book(char side, std::int64_t price_ticks, std::int64_t size);
    void remove_from_book(char side, std::int64_t price_ticks, std::int64_t size);
    void append_to_queue(char side, std::int64_t price_ticks, QueueEntry entry);

    void apply_add(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t order_id);
    void apply_cancel(char side, std::int64_t price_ticks, std::int32_t size,
                      std::int64_t order_id);
    void apply_modify(char side, std::int64_t price_ticks, std::int32_t size,
                      std::int64_t order_id);

    // Takes up to `size` from the front of the queue at (side, price), filling
    // resting orders in time priority and logging every own fill stamped ts_ns.
    void consume_level(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t ts_ns);
    // Removes every entry of the given kind and id from the queue at (side, price).
    void remove_from_queue(char side, std::int64_t price_ticks, bool is_own,
                           std::int64_t order_id);

    MatchResult match_active_order(std::int64_t order_id, char side, std::int32_t size,
                                   std::int64_t price_ticks, bool is_limit);

    LevelMap bid_levels;
    LevelMap ask_levels;
    std::unordered_map<std::int64_t, Order> market_orders_by_id;
    std::unordered_map<std::int64_t, Order> own_orders_by_id;
    std::map<LevelKey, LevelQueue> level_queues;
    std::vector<FillRow> fill_log;  // every fill of a resting own order; only grows
    std::int64_t next_own_id = kFirstOwnId;
    std::int64_t now_ns = 0;
    std::int64_t net_position = 0;
};

}  // namespace mbo::reference
