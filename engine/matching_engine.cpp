/*
 * Replays a market-by-order stream into a two-sided book of price levels, each holding an
 * aggregate size and a FIFO queue of entries, and lets our own limit and market orders match
 * against that book and rest in those queues. Stream rows enter through apply_event or
 * apply_event_code, which send adds, cancels and modifies to the level and queue bookkeeping and
 * trades to consume_level; our orders enter through place_limit and place_market, which match
 * through match_active_order. Queue entries come in three kinds: our orders, the current record of
 * a stream id, and earlier entries of an id that was added again. These are indexed by
 * own_orders_by_id, market_orders_by_id and other_entries. A level's aggregate is kept apart from
 * its queue, and stream trades record their fills in fill_log and net_position.
 */
#include "matching_engine.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace mbo {

namespace {

// Only a limit order with this time in force keeps its unmatched remainder; any other string drops
// it after matching.
constexpr std::string_view kGoodTillCancel = "GTC";
// Bound used by apply_cancel so that a negative cancel size cannot grow an order past the 32-bit
// size field.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Both ladders get the same window size; what the window means is left to PriceLadder.
MatchingEngineCpp::MatchingEngineCpp(std::uint32_t ladder_window)
    : bid_levels(ladder_window), ask_levels(ladder_window) {}

// ---- levels -------------------------------------------------------------

MatchingEngineCpp::Level* MatchingEngineCpp::level_at(char side, std::int64_t price_ticks) noexcept {
    // Looks up without creating a level; callers treat nullptr as no level. Any side for which
    // is_bid is false is looked up in the ask ladder.
    return is_bid(side) ? bid_levels.find(price_ticks) : ask_levels.find(price_ticks);
}

void MatchingEngineCpp::set_aggregate(char side, std::int64_t price_ticks, Level& level,
                                      std::int64_t aggregate) {
    // Keeps the ladder's active flag in step with the aggregate. A result of zero or less clamps
    // to 0 and deactivates, so an aggregate of 5 reduced by 7 ends at 0, not -2.
    if (aggregate <= 0) {
        level.aggregate = 0;
        if (is_bid(side)) bid_levels.set_active(price_ticks, false);
        else ask_levels.set_active(price_ticks, false);
        return;
    }
    // The level is switched active only on the move from 0 to a positive size.
    if (level.aggregate == 0) {
        if (is_bid(side)) bid_levels.set_active(price_ticks, true);
        else ask_levels.set_active(price_ticks, true);
    }
    level.aggregate = aggregate;
}

// A positive size creates the level if needed. A zero or negative size only adjusts a level that
// already holds size.
void MatchingEngineCpp::add_to_book(char side, std::int64_t price_ticks, std::int64_t size) {
    if (size > 0) {
        Level& level = is_bid(side) ? bid_levels.get(price_ticks) : ask_levels.get(price_ticks);
        set_aggregate(side, price_ticks, level, level.aggregate + size);
        return;
    }
    // A size of zero or less never leaves a new level behind.
    Level* level = level_at(side, price_ticks);
    if (level != nullptr && level->aggregate != 0)
        set_aggregate(side, price_ticks, *level, level->aggregate + size);
}

// Shares add_to_book's guard: a missing or empty level is left alone, and removing more than it
// holds clamps it to zero.
void MatchingEngineCpp::remove_from_book(char side, std::int64_t price_ticks, std::int64_t size) {
    Level* level = level_at(side, price_ticks);
    if (level != nullptr && level->aggregate != 0)
        set_aggregate(side, price_ticks, *level, level->aggregate - size);
}

// A side's best price is filled in only while that ladder has an active level; otherwise BookTop
// keeps its defaults.
BookTop MatchingEngineCpp::book_top() const noexcept {
    BookTop top;
    if (bid_levels.has_active()) top.best_bid = bid_levels.best();
    if (ask_levels.has_active()) top.best_ask = ask_levels.best();
    return top;
}

// Returns up to n levels per side, best first, each with its aggregate.
BookDepth MatchingEngineCpp::book_depth(std::int32_t n) const {
    // Same error std::vector::reserve gives for a negative count turned huge.
    if (n < 0) throw std::length_error("vector::reserve");
    const auto limit = static_cast<std::size_t>(n);
    BookDepth depth;
    // Room only for levels that exist, so a huge n allocates nothing large.
    depth.bids.reserve(std::min(limit, bid_levels.active_count()));
    depth.asks.reserve(std::min(limit, ask_levels.active_count()));
    std::int64_t price = 0;
    // The walk starts from the highest possible price, so at_or_behind lands on the best bid;
    // behind then steps to the next active level until n levels are collected.
    for (bool more = bid_levels.has_active() && limit > 0 && bid_levels.at_or_behind(std::numeric_limits<std::int64_t>::max(), price);
         more && depth.bids.size() < limit; more = bid_levels.behind(price, price))
        depth.bids.push_back({price, bid_levels.find(price)->aggregate});
    // The ask walk mirrors the bid walk, starting from the lowest possible price.
    for (bool more = ask_levels.has_active() && limit > 0 && ask_levels.at_or_behind(std::numeric_limits<std::int64_t>::min(), price);
         more && depth.asks.size() < limit; more = ask_levels.behind(price, price))
        depth.asks.push_back({price, ask_levels.find(price)->aggregate});
    return depth;
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
    // Engine time may only move forward here. apply_event_code_logged sets now_ns directly and
    // does not make this check.
    if (ts_ns < now_ns) throw std::runtime_error("cannot move engine time backwards");
    now_ns = ts_ns;
}

// ---- queues -------------------------------------------------------------

QueueEnds* MatchingEngineCpp::queue_at(char side, std::int64_t price_ticks) noexcept {
    // Bid and ask queues live inside the ladder level. Any other side keeps its queue in
    // odd_queues, keyed by side and price. Nothing is created.
    if (side == kBid) {
        Level* level = bid_levels.find(price_ticks);
        return level == nullptr ? nullptr : &level->queue;
    }
    if (side == kAsk) {
        Level* level = ask_levels.find(price_ticks);
        return level == nullptr ? nullptr : &level->queue;
    }
    const auto it = odd_queues.find({side, price_ticks});
    return it == odd_queues.end() ? nullptr : &it->second;
}

// The creating form of queue_at. For bid and ask this may allocate a ladder level.
QueueEnds& MatchingEngineCpp::queue_for(char side, std::int64_t price_ticks) {
    if (side == kBid) return bid_levels.get(price_ticks).queue;
    if (side == kAsk) return ask_levels.get(price_ticks).queue;
    return odd_queues[{side, price_ticks}];
}

// An odd-side queue is erased once it is empty. Release of the ladder slot at the price is then
// left to the ladder, for every side.
void MatchingEngineCpp::tidy(char side, std::int64_t price_ticks) {
    if (side != kBid && side != kAsk) {
        const auto it = odd_queues.find({side, price_ticks});
        if (it != odd_queues.end() && it->second.empty()) odd_queues.erase(it);
    }
    if (is_bid(side)) bid_levels.release(price_ticks);
    else ask_levels.release(price_ticks);
}

// Turns a record whose size is used up into an earlier-entry node and files it under its id in
// other_entries. The node stays in its queue until a trade walk or a cancel removes it.
void MatchingEngineCpp::end_market_record(std::uint32_t node) {
    QueuedOrder& entry = queue_entries[node];
    market_orders_by_id.erase(entry.order_id);
    entry.kind = Entry::kMarketOther;
    other_entries[entry.order_id].push_back(node);
}

// Expects the node's id to be in other_entries with this node listed, because the find result is
// dereferenced unchecked.
void MatchingEngineCpp::remove_other_entry(QueueEnds& queue, std::uint32_t node) {
    const auto it = other_entries.find(queue_entries[node].order_id);
    std::vector<std::uint32_t>& nodes = it->second;
    nodes.erase(std::find(nodes.begin(), nodes.end(), node));
    if (nodes.empty()) other_entries.erase(it);
    queue_entries.remove(queue, node);
}

// Removes only the id's other entries at this side and price; entries the id left at other levels
// stay.
void MatchingEngineCpp::remove_other_entries(std::int64_t order_id, char side, std::int64_t price_ticks) {
    const auto it = other_entries.find(order_id);
    if (it == other_entries.end()) return;
    QueueEnds* queue = queue_at(side, price_ticks);
    std::vector<std::uint32_t>& nodes = it->second;
    std::erase_if(nodes, [&](std::uint32_t node) {
        const QueuedOrder& entry = queue_entries[node];
        if (entry.side != side || entry.price_ticks != price_ticks) return false;
        queue_entries.remove(*queue, node);
        return true;
    });
    if (nodes.empty()) other_entries.erase(it);
}

// Fills up to `size` from the queue head backwards; size left when the queue runs out is dropped.
// For example, a trade of 10 against [own 3, record 4, record 5] fills our order 3, removes the
// record of 4, and leaves the last record at 2.
void MatchingEngineCpp::consume_level(char side, std::int64_t price_ticks, std::int32_t size,
                                      std::int64_t ts_ns) {
    QueueEnds* queue = queue_at(side, price_ticks);
    if (queue == nullptr || queue->empty()) return;
    // Our fills are logged with the normalised side, the same form place_limit uses when it rests
    // an order.
    const char fill_side = normalised_side(side);

    std::int32_t remaining = size;
    while (remaining > 0 && !queue->empty()) {
        const std::uint32_t node = queue->head;
        QueuedOrder& entry = queue_entries[node];
        std::int32_t fill = 0;
        if (entry.kind == Entry::kOwn) {
            fill = std::min(remaining, entry.size);
            entry.size -= fill;
            // Our resting size was added to the aggregate when it rested, so the fill takes it
            // back out.
            remove_from_book(side, price_ticks, fill);
            fill_log.push_back(FillRow{entry.order_id, fill_side, price_ticks, fill, ts_ns});
            // Bid fills raise net_position and fills on any other side lower it.
            net_position += is_bid(side) ? fill : -static_cast<std::int64_t>(fill);
            if (entry.size == 0) {
                own_orders_by_id.erase(entry.order_id);
                queue_entries.remove(*queue, node);
            }
        } else if (entry.kind == Entry::kMarketRecord) {
            if (entry.size <= 0) {
                // An order left at size zero (or below) by the stream has nothing to
                // give: it leaves without using any of the trade.
                market_orders_by_id.erase(entry.order_id);
                queue_entries.remove(*queue, node);
                // The continue skips `remaining -= fill`, so none of the trade is spent on the
                // empty record.
                continue;
            }
            fill = std::min(remaining, entry.size);
            entry.size -= fill;
            remove_from_book(side, price_ticks, fill);
            if (entry.size == 0) {
                market_orders_by_id.erase(entry.order_id);
                queue_entries.remove(*queue, node);
            }
        } else {
            // An earlier entry of a repeated id takes from the id's current record,
            // wherever that stands; with no record it is stale and just leaves.
            const std::uint32_t holder = market_orders_by_id.find(entry.order_id);
            // Size comes from the id's current record, but the aggregate is reduced at this
            // queue's side and price.
            if (holder != kNil) {
                QueuedOrder& order = queue_entries[holder];
                if (order.size > 0) {
                    fill = std::min(remaining, order.size);
                    order.size -= fill;
                    remove_from_book(side, price_ticks, fill);
                }
                if (order.size <= 0) end_market_record(holder);
            }
            // This entry leaves when the id has no record or its record was just demoted.
            // Otherwise fill already used up `remaining`, so the loop ends with the entry still in
            // place.
            if (holder == kNil || queue_entries[holder].kind == Entry::kMarketOther) remove_other_entry(*queue, node);
        }
        remaining -= fill;
    }
    // Runs after the walk because removals may have emptied the level.
    tidy(side, price_ticks);
}

// ---- market-by-order events -----------------------------------------------

std::vector<FillRow> MatchingEngineCpp::apply_event(std::int64_t ts_ns, std::string_view action,
                                                     char side, std::int64_t price_ticks,
                                                     std::int32_t size, std::int64_t order_id) {
    const char code = action_code(action);
    // action_code returns 0 for an action string it does not know.
    if (code == 0) throw std::runtime_error("unknown MBO action");
    return apply_event_code(ts_ns, code, side, price_ticks, size, order_id);
}

std::vector<FillRow> MatchingEngineCpp::apply_event_code(std::int64_t ts_ns, char action,
                                                          char side, std::int64_t price_ticks,
                                                          std::int32_t size,
                                                          std::int64_t order_id) {
    // fill_log keeps growing across events, so only the rows appended by this event are copied
    // out.
    const std::size_t fills_before = fill_log.size();
    apply_event_code_logged(ts_ns, action, side, price_ticks, size, order_id);
    // An event without fills returns an empty vector and skips the copy.
    if (fill_log.size() == fills_before) return {};
    const auto fills = fills_since(fills_before);
    return std::vector<FillRow>(fills.begin(), fills.end());
}

void MatchingEngineCpp::apply_event_code_logged(std::int64_t ts_ns, char action, char side,
                                                std::int64_t price_ticks, std::int32_t size,
                                                std::int64_t order_id) {
    // Engine time follows the event stamp, even if it is earlier than the current time.
    now_ns = ts_ns;
    switch (action) {
        case kActionAdd: apply_add(side, price_ticks, size, order_id); break;
        case kActionCancel: apply_cancel(side, price_ticks, size, order_id); break;
        case kActionModify: apply_modify(side, price_ticks, size, order_id); break;
        // A trade consumes the queue on the recorded side at the recorded price.
        case kActionTrade: consume_level(side, price_ticks, size, ts_ns); break;
        default: throw std::runtime_error("unknown MBO action");
    }
}

void MatchingEngineCpp::apply_add(char side, std::int64_t price_ticks, std::int32_t size,
                                  std::int64_t order_id) {
    market_orders_by_id.reserve_one();  // nothing after the new entry can fail
    Level* level = nullptr;  // the aggregate's level, when the queue lives in it too
    QueueEnds* queue = nullptr;
    // For bid and ask the queue and the aggregate share one level. Other sides get their queue
    // from odd_queues.
    if (side == kBid || side == kAsk) {
        level = &(side == kBid ? bid_levels.get(price_ticks) : ask_levels.get(price_ticks));
        queue = &level->queue;
    } else {
        queue = &queue_for(side, price_ticks);
    }
    const std::uint32_t node = queue_entries.push_back(
        *queue, QueuedOrder{order_id, price_ticks, size, side, Entry::kMarketRecord, false});
    // claim returns the id's index slot; kNil in it means the id has no live record.
    std::uint32_t& indexed = market_orders_by_id.claim(order_id);
    if (indexed != kNil) {
        // A repeated live id takes over the record; the earlier entry and its size
        // stay where they were, as the stream dictates.
        queue_entries[indexed].kind = Entry::kMarketOther;
        other_entries[order_id].push_back(indexed);
    }
    indexed = node;
    // The flag lets cancel and modify skip the other_entries search when the id was never
    // repeated.
    if (!other_entries.empty() && other_entries.count(order_id) != 0) queue_entries[node].may_have_others = true;
    // Odd sides have no level of their own here, so their aggregate goes through add_to_book.
    if (level == nullptr) {
        add_to_book(side, price_ticks, size);
    } else if (size > 0 || level->aggregate != 0) {
        set_aggregate(side, price_ticks, *level, level->aggregate + size);  // add_to_book's rule
    }
    if (size <= 0) tidy(side, price_ticks);  // it may have taken a level to zero
}

void MatchingEngineCpp::apply_cancel(char side, std::int64_t price_ticks, std::int32_t size,
                                     std::int64_t order_id) {
    const std::uint32_t node = market_orders_by_id.find(order_id);
    if (node == kNil) {
        // Order never seen (e.g. resting from before the recording began): only
        // the level aggregate knows about it.
        remove_from_book(side, price_ticks, size);
        tidy(side, price_ticks);
        return;
    }
    QueuedOrder& order = queue_entries[node];
    // Removes at most the order's size. Cancelling 8 from an order of 5 takes 5 and leaves it
    // gone; a cancel of -3 takes -3 and grows it to 8.
    std::int64_t taken = std::min<std::int64_t>(size, order.size);
    // A negative cancel size grows the order; keep it inside the 32-bit range.
    taken = std::max<std::int64_t>(taken, order.size - kMaxSize);
    order.size = static_cast<std::int32_t>(order.size - taken);
    const char order_side = order.side;
    const std::int64_t order_price = order.price_ticks;
    const bool gone = order.size == 0;
    const bool others = gone && order.may_have_others;
    if (order_side == kBid || order_side == kAsk) {
        // The usual case: the queue and the aggregate share one level.
        Level& level = *level_at(order_side, order_price);
        // Like remove_from_book, a level whose aggregate is already zero is left unadjusted. The
        // level is dereferenced unchecked because the order's queue lives in it.
        if (level.aggregate != 0) set_aggregate(order_side, order_price, level, level.aggregate - taken);
        if (gone) {
            market_orders_by_id.erase(order_id);
            queue_entries.remove(level.queue, node);
            if (others) remove_other_entries(order_id, order_side, order_price);
        }
        // The level is tidied only when it reports itself empty.
        if (level.empty()) tidy(order_side, order_price);
        return;
    }
    remove_from_book(order_side, order_price, taken);
    if (gone) {
        market_orders_by_id.erase(order_id);
        queue_entries.remove(*queue_at(order_side, order_price), node);
        if (others) remove_other_entries(order_id, order_side, order_price);
    }
    tidy(order_side, order_price);
}

void MatchingEngineCpp::apply_modify(char side, std::int64_t price_ticks, std::int32_t size,
                                     std::int64_t order_id) {
    const std::uint32_t node = market_orders_by_id.find(order_id);
    // A modify for an unknown id is treated as an add at the new price.
    if (node == kNil) {
        apply_add(side, price_ticks, size, order_id);
        return;
    }
    QueuedOrder& order = queue_entries[node];
    const bool others = order.may_have_others;
    if (order.side == side && order.price_ticks == price_ticks) {
        // Same level: the order keeps its place whether it grows or shrinks.
        const std::int64_t change = static_cast<std::int64_t>(size) - order.size;
        order.size = size;
        if (change > 0) add_to_book(side, price_ticks, change);
        else if (change < 0) remove_from_book(side, price_ticks, -change);
        // At size zero the record and any earlier entries of its id at this level leave. Other
        // sizes keep the entry in place.
        if (size == 0) {
            market_orders_by_id.erase(order_id);
            queue_entries.remove(*queue_at(side, price_ticks), node);
            if (others) remove_other_entries(order_id, side, price_ticks);
        }
        tidy(side, price_ticks);
        return;
    }
    // A move loses time priority: the record's entry goes to the back of its new
    // queue, and earlier entries of the id at the old level leave with it. The
    // record stays even at size 0; a later walk or event clears it.
    const char old_side = order.side;
    const std::int64_t old_price = order.price_ticks;
    // The old size comes off the old aggregate before the entry moves.
    remove_from_book(old_side, old_price, order.size);
    if (others) remove_other_entries(order_id, old_side, old_price);
    queue_entries.detach(*queue_at(old_side, old_price), node);
    QueueEnds& queue = queue_for(side, price_ticks);  // may move ladder windows: after the detach
    QueuedOrder& moved = queue_entries[node];
    moved.side = side;
    moved.price_ticks = price_ticks;
    moved.size = size;
    queue_entries.attach_back(queue, node);
    // A positive new size is added to the new level's aggregate; a size of zero or less adds
    // nothing there.
    add_to_book(side, price_ticks, size);
    tidy(old_side, old_price);
    // A move to size zero or less may have created a level with nothing in it, so it is tidied.
    if (size <= 0) tidy(side, price_ticks);
}

// ---- own orders -----------------------------------------------------------

MatchResult MatchingEngineCpp::match_active_order(std::int64_t order_id, char side,
                                                  std::int32_t size, std::int64_t price_ticks,
                                                  bool is_limit) {
    const bool buying = is_bid(side);
    const char opposite = buying ? kAsk : kBid;
    // Eligible prices best first. Only the level being matched changes while
    // matching, so stepping to the next active level after each one visits the
    // same prices as a list taken before anything is consumed.
    std::int64_t price = 0;
    // With no active opposite level, the loop never runs and the whole size comes back as
    // remaining.
    bool more = buying ? ask_levels.has_active() : bid_levels.has_active();
    if (more) price = buying ? ask_levels.best() : bid_levels.best();

    MatchResult result;
    result.remaining = size;
    for (; more; more = buying ? ask_levels.behind(price, price) : bid_levels.behind(price, price)) {
        // A buy limit stops at the first ask above its price; a sell limit stops at the first bid
        // below its price.
        if (is_limit && (buying ? price > price_ticks : price < price_ticks)) break;
        if (result.remaining == 0) break;
        // The level exists because the walk visits only active levels.
        const std::int64_t aggregate_before = level_at(opposite, price)->aggregate;
        // For example, with 7 shown and 10 wanted the fill is 7, and the remaining 3 goes on to
        // the next level.
        const auto fill = static_cast<std::int32_t>(
            std::min<std::int64_t>(aggregate_before, result.remaining));
        // The queue is consumed head first, including any of our own resting orders on that side,
        // which get their own fill rows.
        consume_level(opposite, price, fill, now_ns);
        // The incoming order is credited the full fill, so the level loses it in
        // full even where its queue held less: shown size never fills twice.
        if (Level* level = level_at(opposite, price); level != nullptr && level->aggregate != 0) {
            set_aggregate(opposite, price, *level, aggregate_before - fill);
            tidy(opposite, price);
        }
        // Fills of the incoming order go only into the result, not into fill_log.
        result.fills.push_back(FillRow{order_id, side, price, fill, now_ns});
        result.remaining -= fill;
        net_position += buying ? fill : -static_cast<std::int64_t>(fill);
    }
    return result;
}

PlaceLimitResult MatchingEngineCpp::place_limit(char side, std::int64_t price_ticks,
                                                std::int32_t size,
                                                std::string_view time_in_force) {
    // Bad input throws before an id is taken, so rejected orders use up no ids.
    if (size < 1) throw std::runtime_error("size must be positive");
    if (price_ticks < 1) throw std::runtime_error("price must be positive");
    // The id is used up even when nothing ends up resting.
    const std::int64_t order_id = next_own_id++;
    MatchResult match = match_active_order(order_id, side, size, price_ticks, true);

    PlaceLimitResult result;
    result.fills = std::move(match.fills);
    // Only a GTC remainder rests. With any other time in force the remainder is dropped after the
    // fills.
    if (match.remaining > 0 && time_in_force == kGoodTillCancel) {
        const char rest_side = normalised_side(side);
        // Index room is reserved before the queue entry is pushed, the same order of steps
        // apply_add uses.
        own_orders_by_id.reserve_one();
        const std::uint32_t node = queue_entries.push_back(
            queue_for(rest_side, price_ticks),
            QueuedOrder{order_id, price_ticks, match.remaining, rest_side, Entry::kOwn, false});
        own_orders_by_id.set(order_id, node);
        // The resting size joins the aggregate, so stream trades at this price reach our order
        // through consume_level.
        add_to_book(rest_side, price_ticks, match.remaining);
        // order_id is set only when something rests; a fully filled or dropped order leaves the
        // result's default.
        result.order_id = order_id;
    }
    return result;
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
    if (size < 1) throw std::runtime_error("size must be positive");
    const std::int64_t order_id = next_own_id++;
    // Without a limit, every active opposite level may be taken; any unfilled rest is dropped, and
    // the price argument is ignored.
    return match_active_order(order_id, side, size, 0, false).fills;
}

bool MatchingEngineCpp::cancel(std::int64_t order_id) {
    // Only our resting orders can be cancelled; an unknown or already filled id returns false.
    const std::uint32_t node = own_orders_by_id.find(order_id);
    if (node == kNil) return false;
    own_orders_by_id.erase(order_id);
    // A copy is taken so that its side and price stay usable after the node is removed.
    const QueuedOrder order = queue_entries[node];
    remove_from_book(order.side, order.price_ticks, order.size);
    queue_entries.remove(*queue_at(order.side, order.price_ticks), node);
    tidy(order.side, order.price_ticks);
    return true;
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() const {
    std::vector<std::pair<std::int64_t, std::uint32_t>> ids;
    ids.reserve(own_orders_by_id.size());
    own_orders_by_id.for_each([&](std::int64_t id, std::uint32_t node) { ids.emplace_back(id, node); });
    // Rows come out in id order.
    std::sort(ids.begin(), ids.end());

    auto& self = const_cast<MatchingEngineCpp&>(*this);  // queue_at only looks
    std::vector<OwnOrderRow> rows;
    rows.reserve(ids.size());
    for (const auto& [id, own_node] : ids) {
        const QueuedOrder& order = queue_entries[own_node];
        const QueueEnds* queue = self.queue_at(order.side, order.price_ticks);
        if (queue == nullptr || queue->empty()) throw std::runtime_error("own order not found in queue");
        std::int64_t size_ahead = 0;
        std::uint32_t node = queue->head;
        // Size ahead counts our entries and stream records at their own size. An earlier entry of
        // a repeated id counts its id's current record size, or 0 when that id has no record.
        for (; node != kNil && node != own_node; node = queue_entries.next(node)) {
            const QueuedOrder& entry = queue_entries[node];
            if (entry.kind != Entry::kMarketOther) {
                size_ahead += entry.size;
            } else if (const std::uint32_t holder = market_orders_by_id.find(entry.order_id); holder != kNil) {
                size_ahead += queue_entries[holder].size;
            }
        }
        // Reaching the end of the queue without meeting the order means the indexes and the queues
        // disagree, which throws.
        if (node == kNil) throw std::runtime_error("own order not found in queue");
        rows.push_back(OwnOrderRow{id, order.side, order.price_ticks, order.size, size_ahead});
    }
    return rows;
}

std::size_t MatchingEngineCpp::bytes_reserved() const noexcept {
    // An estimate: the two maps are counted at a flat 64 bytes per entry, and the fill log at its
    // capacity.
    return bid_levels.bytes_reserved() + ask_levels.bytes_reserved() + queue_entries.bytes_reserved() +
           market_orders_by_id.bytes_reserved() + own_orders_by_id.bytes_reserved() +
           odd_queues.size() * 64 + other_entries.size() * 64 + fill_log.capacity() * sizeof(FillRow);
}

}  // namespace mbo
