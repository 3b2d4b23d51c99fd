// Our actions: sent with latency, in turn with the rows; taking, resting, cancels and modifies.

#include "overlay_simulator.hpp"
#include "overlay_simulator_internal.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <vector>

namespace mbo::sim {

namespace {

// For resting orders on `side`: is price a reached before price b by an aggressor?
constexpr bool better(std::uint8_t side, std::int64_t a, std::int64_t b) noexcept {
    // For resting orders a higher bid and a lower ask come first, so on the bid side 101 is better
    // than 100 and on the ask side 100 is better than 101.
    return side == kBid ? a > b : a < b;
}

// A limit on `side` at `limit` reaches a resting price `price` of the other side.
constexpr bool reaches(std::uint8_t side, std::int64_t limit, std::int64_t price) noexcept {
    // A buy at limit 100 reaches asks at 100 or below; a sell at limit 100 reaches bids at 100 or
    // above.
    return side == kBid ? price <= limit : price >= limit;
}

}  // namespace

// ---- own orders -------------------------------------------------------------------

std::int64_t OverlaySimulator::send(Action action, std::int64_t latency_ns) {
    // Numbers every action in the order it was sent, before it is applied or queued.
    action.sent = next_sent_++;
    // A negative latency counts as zero, and the sum goes through saturating_add rather than plain
    // addition.
    action.effect_ns = saturating_add(now_ns_, std::max<std::int64_t>(latency_ns, 0));
    // With no latency it takes effect at once, unless the venue has rows before
    // it that we have not received yet.
    if (latency_ns <= 0 && action.effect_ns <= next_row_time()) {
        // Actions still waiting that are due no later than this one go first: a
        // run may have stopped at a row before giving them their turn.
        while (!pending_.empty() && pending_.top().effect_ns <= action.effect_ns) apply_first_pending();
        // Venue time only moves forward: an action due earlier than the current venue time does
        // not pull it back.
        venue_ns_ = std::max(venue_ns_, action.effect_ns);
        apply_action(action);
    } else {
        // Waits in pending_ until apply_first_pending takes it at its turn.
        pending_.push(action);
    }
    // For a place this is the new order's id; for a cancel or modify it is the id of the order
    // acted on.
    return action.order_id;
}

// Past the last row this gives kMaxTime, so a zero-latency action sent after the recording ends
// applies at once.
std::int64_t OverlaySimulator::next_row_time() const noexcept {
    if (cursor_ >= events_.count) return kMaxTime;
    // On the receive clock the next row's time is its receive stamp; otherwise it is its event
    // stamp, never earlier than row_venue_ns_.
    if (config_.clock == Clock::kReceive) return events_.ts_ns[cursor_];
    return std::max(row_venue_ns_, events_.ts_event[cursor_]);
}

std::int64_t OverlaySimulator::send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size,
                                          TimeInForce tif, std::int64_t latency_ns) {
    OwnOrder order;
    order.price_ticks = price_ticks;
    order.size = size;
    order.side = side;
    order.tif = tif;
    own_orders_.push_back(order);
    // Ids are positions in own_orders_ counted from one: the first order sent gets id 1.
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    // The order is logged before send, because send may activate it at once and activation writes
    // to its log entry.
    log_sent(id, order);
    // The first two fields of the Action are left at zero for send to fill in.
    return send(Action{0, 0, id, price_ticks, size, ActionKind::kPlace}, latency_ns);
}

std::int64_t OverlaySimulator::send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns) {
    OwnOrder order;
    order.size = size;
    order.side = side;
    order.tif = TimeInForce::kIoc;
    order.market = true;
    own_orders_.push_back(order);
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    log_sent(id, order);
    // The price of 0 is never used as a limit: activate treats a market order as having no limit.
    return send(Action{0, 0, id, 0, size, ActionKind::kPlace}, latency_ns);
}

bool OverlaySimulator::send_cancel(std::int64_t order_id, std::int64_t latency_ns) {
    // An unknown id sends nothing and returns false; a known order in any state is accepted.
    if (!has_order(order_id)) return false;
    OrderRecord& record = log_entry(order_id);
    // Keeps the time of the first cancel only; every further cancel just adds to the count.
    if (record.cancel_sent_ns < 0) record.cancel_sent_ns = now_ns_;
    ++record.cancels;
    // The order may have filled or gone by the time this takes effect; apply_action then notes
    // kCancelTooLate instead.
    send(Action{0, 0, order_id, 0, 0, ActionKind::kCancel}, latency_ns);
    return true;
}

bool OverlaySimulator::send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size,
                                   std::int64_t latency_ns) {
    if (!has_order(order_id)) return false;
    ++log_entry(order_id).modifies;
    send(Action{0, 0, order_id, price_ticks, size, ActionKind::kModify}, latency_ns);
    return true;
}

void OverlaySimulator::rest(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    Level& level = level_for(order.side, order.price_ticks);
    // Our order joins the back of the own list at its level, behind our orders already resting
    // there.
    order.node = own_nodes_.push_back(level.own, order_id);
    order.seq = next_seq_++;
    // Every known market order already at the level is ahead of it, so known_ahead starts at the
    // level's whole known size.
    order.known_ahead = level.known;
    order.orders_ahead = 0;
    // Counts each market order at the level, walking the whole list.
    for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node)) ++order.orders_ahead;
    order.state = OrderState::kResting;
    order.ahead_seen = size_ahead(order);  // a new place: nothing taken from ahead of it yet
    order.taken_ahead = 0;
    // Starts this order's taken count in the current queue epoch, so queue_looked_at does not
    // reset it.
    order.taken_epoch = queue_epoch_;
    queue_looked_at(order_id, order, level);
    // Counts our resting orders per price on each side; unrest erases a price when its count drops
    // to zero, so begin() and rbegin() always give a price we rest at.
    ++(order.side == kBid ? own_bid_prices_ : own_ask_prices_)[order.price_ticks];
    resting_ids_.insert(order_id);
    OrderRecord& record = log_entry(order_id);
    // Activation figures are written once: a modify that rests the order again keeps the first
    // ones.
    if (!record.rested) {
        record.rested = 1;
        record.rested_ns = now_ns_;
        record.ahead_at_activation = size_ahead(order);
        record.orders_ahead_at_activation = order.orders_ahead;
        record.level_size_at_activation = level.aggregate;
        const std::int64_t bid = best_bid();
        const std::int64_t ask = best_ask();
        // A spread is written only with both sides present and the ask above the bid; for bid 100
        // and ask 103 it is 3, and any gap above 255 is written as 255.
        if (bid != kNoPrice && ask != kNoPrice && ask > bid) {
            // In unsigned arithmetic: prices anywhere in int64 never overflow the difference.
            const std::uint64_t gap = static_cast<std::uint64_t>(ask) - static_cast<std::uint64_t>(bid);
            record.spread_at_activation = static_cast<std::uint8_t>(std::min<std::uint64_t>(gap, 255));
        }
    }
}

void OverlaySimulator::unrest(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    // The level must exist here, since rest created it and our order is still on it.
    Level& level = *level_at(order.side, order.price_ticks);
    own_nodes_.remove(level.own, order.node);
    order.node = kNil;
    auto& prices = order.side == kBid ? own_bid_prices_ : own_ask_prices_;
    if (const auto it = prices.find(order.price_ticks); --it->second == 0) prices.erase(it);
    resting_ids_.erase(order_id);
    // tidy hands the price back to its side's release, now that our order has left it.
    tidy(order.side, order.price_ticks);
}

std::int64_t OverlaySimulator::available_at(const Level& level) const noexcept {
    // What is left to trade at a level after what was spent on our orders and what we took; for
    // aggregate 10, spent 3 and taken 4 this is 3, never below zero.
    return std::max<std::int64_t>(level.aggregate - level.spent - level.taken, 0);
}

bool OverlaySimulator::own_opposite_within(std::uint8_t side, std::int64_t limit, bool is_limit) const {
    // For a buy this looks at our lowest ask, for a sell at our highest bid; with is_limit false,
    // as for a market order, any of our orders on the other side counts.
    if (side == kBid) return !own_ask_prices_.empty() && (!is_limit || own_ask_prices_.begin()->first <= limit);
    return !own_bid_prices_.empty() && (!is_limit || own_bid_prices_.rbegin()->first >= limit);
}

// What an incoming order on `side` could take, best price first, up to `want`:
// stops where self-trade prevention would cancel the incoming order.
std::int64_t OverlaySimulator::available_through(std::uint8_t side, std::int64_t limit, bool is_limit,
                                                 std::int64_t want) const {
    const std::uint8_t other = opposite(side);
    std::int64_t total = 0;
    std::int64_t price = 0;
    bool more = other == kBid ? bids_.has_active() : asks_.has_active();
    if (more) price = other == kBid ? bids_.best() : asks_.best();
    // behind(price, price) moves price to the next active level and tells whether there was one,
    // so the loop walks levels best first.
    for (; more && total < want; more = other == kBid ? bids_.behind(price, price) : asks_.behind(price, price)) {
        if (is_limit && !reaches(side, limit, price)) break;
        // Passing the level's price as the limit asks whether one of our own orders would be met
        // by the time the walk reaches this level.
        if (config_.self_trade == SelfTrade::kCancelIncoming && own_opposite_within(side, price, true)) break;
        // Adds a level's whole available size, so the total can pass want: with want 5 and levels
        // of 3 and 4 it returns 7.
        total += available_at(*level_at(other, price));
    }
    return total;
}

OverlaySimulator::Taken OverlaySimulator::take_liquidity(std::int64_t order_id, std::int64_t limit,
                                                         bool is_limit, std::int32_t size) {
    const std::uint8_t side = own(order_id).side;
    const std::uint8_t other = opposite(side);
    std::int32_t taken = 0;
    while (taken < size) {
        // The next price the order reaches: a recorded level or one of our own
        // resting orders on the other side, whichever comes first.
        bool have_level = other == kBid ? bids_.has_active() : asks_.has_active();
        // Starts from the best recorded level on the other side.
        std::int64_t level_price = have_level ? (other == kBid ? bids_.best() : asks_.best()) : 0;
        // Skip recorded levels with nothing left to take.
        while (have_level && available_at(*level_at(other, level_price)) == 0)
            have_level = other == kBid ? bids_.behind(level_price, level_price) : asks_.behind(level_price, level_price);
        const auto& own_prices = other == kBid ? own_bid_prices_ : own_ask_prices_;
        const bool have_own = !own_prices.empty();
        // Our best own price on the other side: the highest of our bids or the lowest of our asks.
        const std::int64_t own_price = !have_own ? 0 : other == kBid ? own_prices.rbegin()->first : own_prices.begin()->first;
        // At an equal price our own order comes first, since better() is false when the two prices
        // are the same.
        if (have_own && (!have_level || !better(other, level_price, own_price)) &&
            (!is_limit || reaches(side, limit, own_price))) {
            // Our own order would be next: self-trade prevention.
            if (config_.self_trade == SelfTrade::kCancelIncoming) return {taken, true};
            std::vector<std::int64_t> ids;
            collect_resting(other, own_price, ids);
            for (const std::int64_t id : ids) {
                // Only the ids still resting at exactly this price are cancelled.
                if (own(id).price_ticks != own_price) continue;
                unrest(id);
                finish(id, OrderState::kCancelled, EventReason::kSelfTrade);
            }
            // The loop starts over with those orders gone, to find the next price afresh.
            continue;
        }
        if (!have_level || (is_limit && !reaches(side, limit, level_price))) break;
        Level& level = *level_at(other, level_price);
        // Positive, because the skip loop above stopped only at a level with something available.
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(size - taken, available_at(level)));
        // What we took stays off the level until set_aggregate resets it, when the recording next
        // changes that level.
        level.taken += take;
        record_fill(order_id, level_price, take, -1, FillKind::kTaking, now_ns_, venue_ns_);
        taken += take;
    }
    return {taken, false};
}

void OverlaySimulator::activate(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    // Activation times are written once; a modify that activates the order again keeps them.
    if (OrderRecord& record = log_entry(order_id); record.active_ns < 0) {
        record.active_ns = now_ns_;
        record.active_event_ns = venue_ns_;
    }
    const std::uint8_t side = order.side;
    const bool is_limit = !order.market;
    const std::int64_t limit = order.price_ticks;
    // Post-only is rejected if it would meet the best recorded level on the other side or any of
    // our own orders there; otherwise it rests untouched.
    if (order.tif == TimeInForce::kPostOnly) {
        const std::uint8_t other = opposite(side);
        const bool has_other = other == kBid ? bids_.has_active() : asks_.has_active();
        const bool takes = (has_other && reaches(side, limit, other == kBid ? bids_.best() : asks_.best())) ||
                           own_opposite_within(side, limit, true);
        if (takes) {
            finish(order_id, OrderState::kRejected, EventReason::kWouldTake);
        } else {
            rest(order_id);
            note_event(order_id, OrderState::kResting, EventReason::kAccepted);
        }
        return;
    }
    // Fill-or-kill is checked before any taking, so an unfillable order takes nothing.
    if (order.tif == TimeInForce::kFok && available_through(side, limit, is_limit, order.size) < order.size) {
        finish(order_id, OrderState::kCancelled, EventReason::kFokUnfillable);
        return;
    }
    const Taken taken = take_liquidity(order_id, limit, is_limit, order.size);
    OwnOrder& after = own(order_id);
    after.size -= taken.size;
    // A full fill comes first; a remainder is cancelled after a self-trade, rests only for a GTC
    // limit order, and is cancelled as unfilled in every other case.
    if (after.size == 0) {
        finish(order_id, OrderState::kFilled, EventReason::kFilled);
    } else if (taken.self_trade) {
        finish(order_id, OrderState::kCancelled, EventReason::kSelfTrade);
    } else if (after.tif == TimeInForce::kGtc && is_limit) {
        rest(order_id);
        note_event(order_id, OrderState::kResting, EventReason::kAccepted);
    } else {
        finish(order_id, OrderState::kCancelled, EventReason::kUnfilledRemainder);
    }
}

void OverlaySimulator::apply_first_pending() {
    // Copied before pop, because pop removes the entry the reference points at.
    const Action action = pending_.top();
    pending_.pop();
    venue_ns_ = std::max(venue_ns_, action.effect_ns);
    apply_action(action);
}

void OverlaySimulator::apply_action(const Action& action) {
    OwnOrder& order = own(action.order_id);
    switch (action.kind) {
        case ActionKind::kPlace:
            activate(action.order_id);
            return;
        case ActionKind::kCancel:
            // A cancel for an order no longer resting notes kCancelTooLate with the order's
            // current state and changes nothing.
            if (order.state != OrderState::kResting) {
                note_event(action.order_id, order.state, EventReason::kCancelTooLate);
                return;
            }
            {
                OrderRecord& record = log_entry(action.order_id);
                // The queue ahead is measured before unrest takes the order off its level.
                record.ahead_at_cancel = size_ahead(order);
                record.cancelled_ns = now_ns_;
                record.cancelled_event_ns = venue_ns_;
            }
            unrest(action.order_id);
            finish(action.order_id, OrderState::kCancelled, EventReason::kCancelledByUs);
            return;
        case ActionKind::kModify:
            if (order.state != OrderState::kResting) {
                note_event(action.order_id, order.state, EventReason::kCancelTooLate);
                return;
            }
            // Same price and no larger size: the order keeps its place, even at an equal size.
            if (action.price_ticks == order.price_ticks && action.size <= order.size) {
                // Smaller at the same price: it keeps its place.
                order.size = action.size;
                note_event(action.order_id, OrderState::kResting, EventReason::kModified);
                return;
            }
            // Any other modify loses the order's place: it leaves its level, takes the new price
            // and size, and goes through activate again, so it can take liquidity at the new
            // price.
            unrest(action.order_id);
            order.price_ticks = action.price_ticks;
            order.size = action.size;
            // The remainder of a re-placed order rests as GTC whatever its earlier time in force,
            // post-only included.
            order.tif = TimeInForce::kGtc;
            note_event(action.order_id, OrderState::kPending, EventReason::kModified);
            activate(action.order_id);
            return;
    }
}

}  // namespace mbo::sim
