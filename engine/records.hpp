// Plain records shared by the engine and its callers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mbo {

// Sentinel for an empty side in book_top() and for "nothing rests" in place_limit().
inline constexpr std::int64_t kNone = -1;

// First id handed to an own order; own ids grow by one from here and are never reused.
inline constexpr std::int64_t kFirstOwnId = 1000000000;

// Side characters. Exactly 'B' is the bid side; every other character counts as ask
// for the level maps, while level queues keep the character as it arrived.
inline constexpr char kBid = 'B';
inline constexpr char kAsk = 'A';

constexpr bool is_bid(char side) noexcept { return side == kBid; }
constexpr char normalised_side(char side) noexcept { return is_bid(side) ? kBid : kAsk; }

// Action codes of the market-by-order stream.
inline constexpr char kActionAdd = 'A';
inline constexpr char kActionCancel = 'C';
inline constexpr char kActionModify = 'M';
inline constexpr char kActionTrade = 'T';

constexpr bool is_known_action(char code) noexcept {
    return code == kActionAdd || code == kActionCancel || code == kActionModify ||
           code == kActionTrade;
}

// Maps "add", "cancel", "modify", "trade" to their codes; 0 for any other word.
constexpr char action_code(std::string_view word) noexcept {
    if (word == "add") return kActionAdd;
    if (word == "cancel") return kActionCancel;
    if (word == "modify") return kActionModify;
    if (word == "trade") return kActionTrade;
    return 0;
}

// A resting order, from the market-data stream or one of our own.
struct Order {
    std::int64_t order_id = 0;
    char side = 0;
    std::int64_t price_ticks = 0;
    std::int32_t size = 0;  // remaining size
};

// One slot of a level queue. The size lives in the order record, looked up by id.
struct QueueEntry {
    bool is_own = false;
    std::int64_t order_id = 0;
};

// One fill of an own order.
struct FillRow {
    std::int64_t order_id = 0;
    char side = 0;
    std::int64_t price_ticks = 0;
    std::int32_t size = 0;
    std::int64_t ts_ns = 0;
};

// Outcome of matching an incoming own order against the opposite side.
struct MatchResult {
    std::vector<FillRow> fills;
    std::int32_t remaining = 0;
};

// One price level as reported by book_depth(): price and aggregate size.
struct DepthLevel {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
};

struct BookTop {
    std::int64_t best_bid = kNone;
    std::int64_t best_ask = kNone;
};

struct BookDepth {
    std::vector<DepthLevel> bids;  // best (highest) price first
    std::vector<DepthLevel> asks;  // best (lowest) price first
};

// A resting own order as reported by own_orders().
struct OwnOrderRow {
    std::int64_t order_id = 0;
    char side = 0;
    std::int64_t price_ticks = 0;
    std::int32_t size = 0;
    std::int64_t size_ahead = 0;  // current size queued ahead of it at its level
};

struct PlaceLimitResult {
    std::int64_t order_id = kNone;  // kNone when nothing rests
    std::vector<FillRow> fills;
};

}  // namespace mbo
