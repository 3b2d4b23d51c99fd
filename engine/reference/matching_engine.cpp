/*
 * Replays a market-by-order stream together with our own orders over a single book. Three
 * structures are kept in step: per-side level maps from price to shown aggregate size; per (side,
 * price) queues of entries in time priority; and two id-to-Order maps that hold the sizes. Market
 * events go through apply_event to apply_add, apply_cancel, apply_modify or consume_level. Own
 * orders go through place_limit or place_market to match_active_order, which takes from opposite
 * levels before any remainder rests. Own fills are appended to fill_log and counted in
 * net_position; each event call returns only the rows it appended.
 */
#include "matching_engine.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace mbo::reference {

namespace {

constexpr std::string_view kGoodTillCancel = "GTC";
// Caps how far a negative cancel size can grow a market order, so that the order size stays a
// valid int32.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

// Builds the result of an event call: the fill_log rows appended since `from`.
std::vector<FillRow> rows_since(const std::vector<FillRow>& log, std::size_t from) {
    if (log.size() == from) return {};
    return std::vector<FillRow>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
}

}  // namespace

// ---- levels -------------------------------------------------------------

void MatchingEngineCpp::add_to_book(char side, std::int64_t price_ticks, std::int64_t size) {
    // try_emplace creates a level at 0 for a new price, so a negative size creates a level and
    // erases it again at once: for example, -5 at an unseen price gives -5, which is erased.
    LevelMap& levels = levels_for(side);
    auto it = levels.try_emplace(price_ticks, 0).first;
    it->second += size;
    if (it->second <= 0) levels.erase(it);
}

void MatchingEngineCpp::remove_from_book(char side, std::int64_t price_ticks, std::int64_t size) {
    LevelMap& levels = levels_for(side);
    auto it = levels.find(price_ticks);
    // A removal at an unknown price is ignored. A removal larger than the aggregate erases the
    // level rather than leaving it negative: aggregate 3, remove 5, gives -2, which is erased.
    if (it == levels.end()) return;
    it->second -= size;
    if (it->second <= 0) levels.erase(it);
}

BookTop MatchingEngineCpp::book_top() const noexcept {
    BookTop top;
    // Keys are ascending, so the best bid is the last key and the best ask the first; a side with
    // no levels keeps kNone.
    if (!bid_levels.empty()) top.best_bid = bid_levels.rbegin()->first;
    if (!ask_levels.empty()) top.best_ask = ask_levels.begin()->first;
    return top;
}

BookDepth MatchingEngineCpp::book_depth(std::int32_t n) const {
    // Same error std::vector::reserve gives for a negative count turned huge.
    if (n < 0) throw std::length_error("vector::reserve");
    const auto limit = static_cast<std::size_t>(n);
    BookDepth depth;
    // Room only for levels that exist, so a huge n allocates nothing large.
    depth.bids.reserve(std::min(limit, bid_levels.size()));
    depth.asks.reserve(std::min(limit, ask_levels.size()));
    // n limits each side separately; n = 0 returns two empty lists.
    for (auto it = bid_levels.rbegin(); it != bid_levels.rend() && depth.bids.size() < limit; ++it)
        depth.bids.push_back({it->first, it->second});
    for (auto it = ask_levels.begin(); it != ask_levels.end() && depth.asks.size() < limit; ++it)
        depth.asks.push_back({it->first, it->second});
    return depth;
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
    // Only this call guards against going backwards; apply_event_code sets now_ns directly.
    if (ts_ns < now_ns) throw std::runtime_error("cannot move engine time backwards");
    now_ns = ts_ns;
}

// ---- queues -------------------------------------------------------------

void MatchingEngineCpp::append_to_queue(char side, std::int64_t price_ticks, QueueEntry entry) {
    // operator[] creates the queue on first use. The key uses the side character as given, not
    // normalised.
    level_queues[LevelKey{side, price_ticks}].push_back(entry);
}

void MatchingEngineCpp::remove_from_queue(char side, std::int64_t price_ticks, bool is_own,
                                          std::int64_t order_id) {
    auto it = level_queues.find(LevelKey{side, price_ticks});
    if (it == level_queues.end()) return;
    LevelQueue& queue = it->second;
    // Removes every matching entry, duplicates included, then erases the queue if it is now empty.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const QueueEntry& e) {
                                   return e.is_own == is_own && e.order_id == order_id;
                               }),
                queue.end());
    if (queue.empty()) level_queues.erase(it);
}

void MatchingEngineCpp::consume_level(char side, std::int64_t price_ticks, std::int32_t size,
                                      std::int64_t ts_ns) {
    auto queue_it = level_queues.find(LevelKey{side, price_ticks});
    if (queue_it == level_queues.end()) return;
    LevelQueue& queue = queue_it->second;
    // Fill rows carry the normalised side, while the queue lookup uses the raw side.
    const char fill_side = normalised_side(side);

    // Walks from the front. With queue [market 3, own 4] and size 5, the market order fills 3 and
    // is erased, then the own order fills 2 and keeps 2 at the front. If the queue is on the bid
    // side, one row of 2 is logged and net_position rises by 2.
    std::int32_t remaining = size;
    while (remaining > 0 && !queue.empty()) {
        const QueueEntry front = queue.front();
        auto& orders = front.is_own ? own_orders_by_id : market_orders_by_id;
        auto order_it = orders.find(front.order_id);
        if (order_it == orders.end()) {  // stale: its order is gone
            queue.pop_front();
            continue;
        }
        Order& order = order_it->second;
        if (order.size <= 0) {
            // An order left at size zero (or below) by the stream has nothing to
            // give: it leaves without using any of the trade.
            orders.erase(order_it);
            queue.pop_front();
            continue;
        }
        const std::int32_t fill = std::min(remaining, order.size);
        order.size -= fill;
        // The aggregate falls with each fill, so the level map keeps pace with the queue.
        remove_from_book(side, price_ticks, fill);
        if (front.is_own) {
            fill_log.push_back(FillRow{front.order_id, fill_side, price_ticks, fill, ts_ns});
            net_position += is_bid(side) ? fill : -static_cast<std::int64_t>(fill);
        }
        // A partly filled order stays at the front and keeps its priority.
        if (order.size == 0) {
            orders.erase(order_it);
            queue.pop_front();
        }
        remaining -= fill;
    }
    // Trade size left over once the queue runs out is not taken from the aggregate here.
    if (queue.empty()) level_queues.erase(queue_it);
}

// ---- market-by-order events -----------------------------------------------

std::vector<FillRow> MatchingEngineCpp::apply_event(std::int64_t ts_ns, std::string_view action,
                                                     char side, std::int64_t price_ticks,
                                                     std::int32_t size, std::int64_t order_id) {
    const char code = action_code(action);
    // An unknown word throws before any state changes.
    if (code == 0) throw std::runtime_error("unknown MBO action");
    return apply_event_code(ts_ns, code, side, price_ticks, size, order_id);
}

std::vector<FillRow> MatchingEngineCpp::apply_event_code(std::int64_t ts_ns, char action,
                                                          char side, std::int64_t price_ticks,
                                                          std::int32_t size,
                                                          std::int64_t order_id) {
    now_ns = ts_ns;
    // Records the log length so that the return holds only this event's fills.
    const std::size_t fills_before = fill_log.size();
    switch (action) {
        case kActionAdd: apply_add(side, price_ticks, size, order_id); break;
        case kActionCancel: apply_cancel(side, price_ticks, size, order_id); break;
        case kActionModify: apply_modify(side, price_ticks, size, order_id); break;
        case kActionTrade: consume_level(side, price_ticks, size, ts_ns); break;
        default: throw std::runtime_error("unknown MBO action");
    }
    return rows_since(fill_log, fills_before);
}

void MatchingEngineCpp::apply_add(char side, std::int64_t price_ticks, std::int32_t size,
                                  std::int64_t order_id) {
    // A repeated id overwrites the record; the earlier entry and its size stay
    // where they were, as the stream dictates.
    market_orders_by_id[order_id] = Order{order_id, side, price_ticks, size};
    // A new entry goes to the back, behind everything already at the level.
    append_to_queue(side, price_ticks, QueueEntry{false, order_id});
    add_to_book(side, price_ticks, size);
}

void MatchingEngineCpp::apply_cancel(char side, std::int64_t price_ticks, std::int32_t size,
                                     std::int64_t order_id) {
    auto it = market_orders_by_id.find(order_id);
    if (it == market_orders_by_id.end()) {
        // Order never seen (e.g. resting from before the recording began): only
        // the level aggregate knows about it.
        remove_from_book(side, price_ticks, size);
        return;
    }
    Order& order = it->second;
    // Takes at most the order's size: with size 10, a cancel of 4 leaves 6, and a cancel of 15
    // takes 10 and removes the order. For size 2147483645 and a cancel of -10, the floor
    // order.size - kMaxSize = -2 limits taken to -2, so the size becomes kMaxSize and the
    // aggregate grows by 2.
    std::int64_t taken = std::min<std::int64_t>(size, order.size);
    // A negative cancel size grows the order; keep it inside the 32-bit range.
    taken = std::max<std::int64_t>(taken, order.size - kMaxSize);
    order.size = static_cast<std::int32_t>(order.size - taken);
    // The side and price are copied before the erase can invalidate the record. They come from the
    // record, not from the event.
    const char order_side = order.side;
    const std::int64_t order_price = order.price_ticks;
    remove_from_book(order_side, order_price, taken);
    if (order.size == 0) {
        market_orders_by_id.erase(it);
        remove_from_queue(order_side, order_price, false, order_id);
    }
}

void MatchingEngineCpp::apply_modify(char side, std::int64_t price_ticks, std::int32_t size,
                                     std::int64_t order_id) {
    auto it = market_orders_by_id.find(order_id);
    if (it == market_orders_by_id.end()) {
        // A modify of an unknown id is handled as an add.
        apply_add(side, price_ticks, size, order_id);
        return;
    }
    Order& order = it->second;
    if (order.side == side && order.price_ticks == price_ticks) {
        // Same level: the order keeps its place whether it grows or shrinks.
        const std::int64_t change = static_cast<std::int64_t>(size) - order.size;
        if (change > 0) add_to_book(side, price_ticks, change);
        else if (change < 0) remove_from_book(side, price_ticks, -change);
        order.size = size;
        if (size == 0) {
            market_orders_by_id.erase(it);
            remove_from_queue(side, price_ticks, false, order_id);
        }
        return;
    }
    // A move loses time priority. The record stays even at size 0; a later walk
    // or event clears it.
    remove_from_book(order.side, order.price_ticks, order.size);
    remove_from_queue(order.side, order.price_ticks, false, order_id);
    order.side = side;
    order.price_ticks = price_ticks;
    order.size = size;
    append_to_queue(side, price_ticks, QueueEntry{false, order_id});
    add_to_book(side, price_ticks, size);
}

// ---- own orders -----------------------------------------------------------

MatchResult MatchingEngineCpp::match_active_order(std::int64_t order_id, char side,
                                                  std::int32_t size, std::int64_t price_ticks,
                                                  bool is_limit) {
    const bool buying = is_bid(side);
    const char opposite = buying ? kAsk : kBid;
    // A buy takes from asks, lowest first; a sell takes from bids, highest first. A market order
    // (is_limit false) takes every level.
    LevelMap& levels = buying ? ask_levels : bid_levels;

    // Snapshot of the eligible prices, best first, before anything is consumed.
    std::vector<std::int64_t> prices;
    if (buying) {
        for (auto it = levels.begin(); it != levels.end(); ++it) {
            if (is_limit && it->first > price_ticks) break;
            prices.push_back(it->first);
        }
    } else {
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            if (is_limit && it->first < price_ticks) break;
            prices.push_back(it->first);
        }
    }

    MatchResult result;
    result.remaining = size;
    for (const std::int64_t price : prices) {
        if (result.remaining == 0) break;
        const auto level_before = levels.find(price);
        if (level_before == levels.end()) continue;  // only the level being matched can go
        const std::int64_t aggregate_before = level_before->second;
        // Matching is sized by the shown aggregate, not by the queue. With aggregate 10 but a
        // queue holding only 6, the fill is 10; consume_level takes 6 and leaves 4, and the level
        // is then set to 0 and erased.
        const auto fill = static_cast<std::int32_t>(
            std::min<std::int64_t>(aggregate_before, result.remaining));
        consume_level(opposite, price, fill, now_ns);
        // The incoming order is credited the full fill, so the level loses it in
        // full even where its queue held less: shown size never fills twice.
        auto level = levels.find(price);
        if (level != levels.end()) {
            level->second = aggregate_before - fill;
            if (level->second <= 0) levels.erase(level);
        }
        // Rows for the incoming order carry its side as passed, not normalised.
        result.fills.push_back(FillRow{order_id, side, price, fill, now_ns});
        result.remaining -= fill;
        net_position += buying ? fill : -static_cast<std::int64_t>(fill);
    }
    return result;
}

PlaceLimitResult MatchingEngineCpp::place_limit(char side, std::int64_t price_ticks,
                                                std::int32_t size,
                                                std::string_view time_in_force) {
    // Both checks run before an id is taken, so a rejected call uses no id.
    if (size < 1) throw std::runtime_error("size must be positive");
    if (price_ticks < 1) throw std::runtime_error("price must be positive");
    // Ids are consumed even when nothing rests.
    const std::int64_t order_id = next_own_id++;
    MatchResult match = match_active_order(order_id, side, size, price_ticks, true);

    PlaceLimitResult result;
    result.fills = std::move(match.fills);
    // Only "GTC" rests the remainder, at the normalised side; any other time in force drops it.
    if (match.remaining > 0 && time_in_force == kGoodTillCancel) {
        const char rest_side = normalised_side(side);
        own_orders_by_id.emplace(order_id,
                                 Order{order_id, rest_side, price_ticks, match.remaining});
        append_to_queue(rest_side, price_ticks, QueueEntry{true, order_id});
        add_to_book(rest_side, price_ticks, match.remaining);
        result.order_id = order_id;
    }
    return result;
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
    if (size < 1) throw std::runtime_error("size must be positive");
    const std::int64_t order_id = next_own_id++;
    // The price 0 is ignored because is_limit is false; whatever stays unfilled is dropped.
    return match_active_order(order_id, side, size, 0, false).fills;
}

bool MatchingEngineCpp::cancel(std::int64_t order_id) {
    auto it = own_orders_by_id.find(order_id);
    // Returns false for an id that was never rested, or that has already filled or been cancelled.
    if (it == own_orders_by_id.end()) return false;
    // The order is copied because the erase invalidates the reference.
    const Order order = it->second;
    own_orders_by_id.erase(it);
    remove_from_book(order.side, order.price_ticks, order.size);
    remove_from_queue(order.side, order.price_ticks, true, order_id);
    return true;
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() const {
    std::vector<std::int64_t> ids;
    ids.reserve(own_orders_by_id.size());
    for (const auto& entry : own_orders_by_id) ids.push_back(entry.first);
    // Sorted so that rows come out by ascending id.
    std::sort(ids.begin(), ids.end());

    std::vector<OwnOrderRow> rows;
    rows.reserve(ids.size());
    for (const std::int64_t id : ids) {
        const Order& order = own_orders_by_id.at(id);
        auto queue_it = level_queues.find(LevelKey{order.side, order.price_ticks});
        if (queue_it == level_queues.end())
            throw std::runtime_error("own order not found in queue");
        // Sums the sizes of entries ahead of ours that still have records, skipping stale ones:
        // for [market 5, stale, ours], the result is 5.
        std::int64_t size_ahead = 0;
        bool found = false;
        for (const QueueEntry& entry : queue_it->second) {
            if (entry.is_own && entry.order_id == id) {
                found = true;
                break;
            }
            const auto& orders = entry.is_own ? own_orders_by_id : market_orders_by_id;
            auto ahead = orders.find(entry.order_id);
            if (ahead != orders.end()) size_ahead += ahead->second.size;
        }
        if (!found) throw std::runtime_error("own order not found in queue");
        rows.push_back(OwnOrderRow{id, order.side, order.price_ticks, order.size, size_ahead});
    }
    return rows;
}

}  // namespace mbo::reference
