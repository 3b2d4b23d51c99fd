/*
 * Replays a column-oriented market-by-order stream into a recorded book of price levels, each with
 * a FIFO queue of recorded orders, and lays the strategy's own orders over that book; own orders
 * never change a level's aggregate. run walks the rows in receive-time order: before each row it
 * applies the own actions (place, cancel, modify) from the pending queue whose effect time comes
 * first, then apply_row changes the book, and when a row ends its event end_event settles the
 * crossings noted during it. Each resting own order keeps a seq and a count of recorded size
 * ahead, which recorded cancels, reductions and moves update, so fills, trades and crossings fill
 * own orders in queue order. Own taking orders use a level's `taken` counter, which any change to
 * the aggregate resets, while `spent` holds back volume promised to own resting orders until their
 * event ends.
 */
#include "overlay_simulator.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace mbo::sim {

namespace {

// Any side value other than kBid yields kBid, so a side that is neither bid nor ask maps to the
// bid side.
constexpr std::uint8_t opposite(std::uint8_t side) noexcept { return side == kBid ? kAsk : kBid; }

// For resting orders on `side`: is price a reached before price b by an aggressor?
constexpr bool better(std::uint8_t side, std::int64_t a, std::int64_t b) noexcept {
    // Bids are reached from the highest price down and asks from the lowest up: for kBid, 101 is
    // better than 100; for any other side, 100 is better than 101.
    return side == kBid ? a > b : a < b;
}

// A limit on `side` at `limit` reaches a resting price `price` of the other side.
constexpr bool reaches(std::uint8_t side, std::int64_t limit, std::int64_t price) noexcept {
    // Equal prices count as reaching, so a locking order is included: a buy limit at 100 reaches
    // asks at 100 or below, a sell limit at 100 reaches bids at 100 or above.
    return side == kBid ? price <= limit : price >= limit;
}

}  // namespace

// Scans every row once without changing anything. For each problem kind it keeps the first row
// that shows it, and it works out price_step as the greatest common divisor of the positive prices
// of adds and modifies.
StreamSurvey survey_stream(const EventColumns& events) noexcept {
    StreamSurvey survey;
    // Rows are visited in ascending order, and a first_row entry below zero counts as not yet set,
    // so only the earliest row of each problem is kept.
    auto note = [&](StreamProblem problem, std::int64_t row) {
        std::int64_t& first = survey.first_row[static_cast<int>(problem)];
        if (first < 0) first = row;
    };
    // The running gcd; 0 means no qualifying price seen yet, and gcd(0, p) is p, so the first
    // price becomes the step.
    std::uint64_t step = 0;
    for (std::int64_t row = 0; row < events.count; ++row) {
        const std::uint8_t action = events.action[row];
        const std::uint8_t side = events.side[row];
        const std::int32_t size = events.size[row];
        const bool two_sided = side == kBid || side == kAsk;
        switch (action) {
            case kAdd:
            case kCancel:
            case kModify:
                if (!two_sided) note(StreamProblem::kSideNotBidAsk, row);
                // A modify may carry size 0 (a modify to nothing), but adds and cancels need at
                // least 1: an add of size 0 is noted, a modify of size 0 is not.
                if (size < (action == kModify ? 0 : 1)) note(StreamProblem::kSizeNotPositive, row);
                // Cancel prices take no part in the step.
                if (action != kCancel) {
                    const std::int64_t price = events.price_ticks[row];
                    // Prices at or below zero and the largest int64 value are left out. A price
                    // that is already a multiple of the step cannot lower the gcd and is skipped;
                    // the step == 0 test also keeps the modulo from dividing by zero. Example:
                    // prices 250, 500, 125 give step 250, skip 500, then gcd(250, 125) = 125.
                    if (price > 0 && price != std::numeric_limits<std::int64_t>::max() &&
                        (step == 0 || static_cast<std::uint64_t>(price) % step != 0))
                        step = std::gcd(step, static_cast<std::uint64_t>(price));
                }
                break;
            case kTrade:
            case kFill:
                // Executions may carry side 'N' without a problem; any other non-bid, non-ask side
                // is noted.
                if (!two_sided && side != 'N') note(StreamProblem::kExecutionSide, row);
                if (size < 1) note(StreamProblem::kSizeNotPositive, row);
                // Set once any kFill row is seen and not cleared afterwards; kTrade rows leave it
                // unchanged.
                survey.has_fills = survey.has_fills || action == kFill;
                break;
            // Clear rows are checked only for the timestamp order below.
            case kClear:
                break;
            default:
                // An unknown action is also checked for a positive size, the same as executions.
                note(StreamProblem::kUnknownAction, row);
                if (size < 1) note(StreamProblem::kSizeNotPositive, row);
        }
        // Each row's receive time is compared with the row before it; equal times are allowed,
        // only a decrease is noted.
        if (row > 0 && events.ts_ns[row] < events.ts_ns[row - 1]) note(StreamProblem::kBackwards, row);
    }
    // Stays 0 when no add or modify carried a qualifying price.
    survey.price_step = static_cast<std::int64_t>(step);
    return survey;
}

// Both ladders get the same window. The columns are read through events_ for the simulator's whole
// life.
OverlaySimulator::OverlaySimulator(EventColumns events, SimConfig config, std::uint32_t ladder_window)
    : events_(events), config_(config), bids_(ladder_window), asks_(ladder_window) {
    // Without an event-time column the venue clock reads the receive times, so both clocks
    // coincide.
    if (events_.ts_event == nullptr) events_.ts_event = events_.ts_ns;  // one clock
    // marks_events_ is set only when some row carries kFlagLast; then ends_event lets only flagged
    // rows end an event, otherwise an event ends wherever the timestamp changes.
    if (events_.flags != nullptr)
        marks_events_ = std::any_of(events_.flags, events_.flags + events_.count,
                                    [](std::uint8_t f) { return (f & kFlagLast) != 0; });
}

// ---- market book ----------------------------------------------------------

OverlaySimulator::Level* OverlaySimulator::level_at(std::uint8_t side, std::int64_t price) noexcept {
    // May return null when no level exists at the price, which apply_cancel and queue_at check
    // for.
    return side == kBid ? bids_.find(price) : asks_.find(price);
}

const OverlaySimulator::Level* OverlaySimulator::level_at(std::uint8_t side, std::int64_t price) const noexcept {
    return side == kBid ? bids_.find(price) : asks_.find(price);
}

// Returns a reference rather than a pointer, for callers that place an order or size at the price.
OverlaySimulator::Level& OverlaySimulator::level_for(std::uint8_t side, std::int64_t price) {
    return side == kBid ? bids_.get(price) : asks_.get(price);
}

// A level's contribution to the book hash: the price with the side in its top byte is mixed, then
// mixed again with the aggregate. The book hash is the wrapping sum of these over non-empty
// levels, so it does not depend on the order levels were changed.
std::uint64_t OverlaySimulator::level_hash(std::uint8_t side, std::int64_t price, std::int64_t aggregate) noexcept {
    return mix(mix(static_cast<std::uint64_t>(price) ^ (std::uint64_t{side} << 56)) ^ static_cast<std::uint64_t>(aggregate));
}

void OverlaySimulator::hash_level(std::uint8_t side, std::int64_t price, std::int64_t aggregate, bool add) noexcept {
    const std::uint64_t h = level_hash(side, price, aggregate);
    // Unsigned wrap-around lets the subtraction exactly undo an earlier addition of the same level
    // hash.
    book_hash_ = add ? book_hash_ + h : book_hash_ - h;
}

// The single place where a level's aggregate changes: it clamps to zero, keeps the incremental
// hash while tracing, flips the ladder's active flag when the level crosses zero, and resets what
// own taking orders took there.
void OverlaySimulator::set_aggregate(std::uint8_t side, std::int64_t price, Level& level, std::int64_t aggregate) {
    // A reduction larger than the level clamps: aggregate 5 reduced by 8 becomes 0, not -3.
    aggregate = std::max<std::int64_t>(aggregate, 0);
    // An unchanged aggregate returns before `taken` is reset, so what own orders took stays taken.
    if (aggregate == level.aggregate) return;
    if (trace_on_) {  // kept up to date only while tracing; book_hash() works it out otherwise
        if (level.aggregate > 0) hash_level(side, price, level.aggregate, false);
        if (aggregate > 0) hash_level(side, price, aggregate, true);
    }
    // A level is active exactly while its aggregate is above zero; only a change across zero
    // touches the ladder's active set.
    if ((level.aggregate > 0) != (aggregate > 0)) {
        if (side == kBid) bids_.set_active(price, aggregate > 0);
        else asks_.set_active(price, aggregate > 0);
    }
    level.aggregate = aggregate;
    // Example: a level of 10 from which we took 4 gets a recorded cancel of 2; the aggregate
    // becomes 8 and available_at shows 8 less spent again, not 4.
    level.taken = 0;  // the recording changed the level: what we took is back
}

// Called after any removal so the ladder can drop the level at this price if the removal left it
// unused.
void OverlaySimulator::tidy(std::uint8_t side, std::int64_t price) {
    if (side == kBid) bids_.release(price);
    else asks_.release(price);
}

// Adjusts the queue counts of own orders behind a recorded order with sequence `seq`: only own
// orders with a larger seq stand behind it. Removals pass negative size and -1 orders. Costs one
// step per own order at the level.
void OverlaySimulator::shift_ahead(Level& level, std::uint64_t seq, std::int64_t size, std::int64_t orders) {
    for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node)) {
        OwnOrder& order = own(own_nodes_[node]);
        // Own orders queued before the recorded one keep their counts, since nothing changed ahead
        // of them.
        if (order.seq > seq) {
            order.known_ahead += size;
            order.orders_ahead += orders;
        }
    }
}

// Adds a recorded order at the back of its level. `spent` carries volume an order that moved had
// already given our orders. A live id that is added again replaces the earlier order wherever it
// stood.
void OverlaySimulator::market_add(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                  std::int32_t spent, bool snapshot, std::int64_t row) {
    market_by_id_.reserve_one();  // nothing after the new entry can fail
    if (size <= 0) {
        // An add of nothing: a repeated live id still replaces (removes) the earlier order.
        if (const std::uint32_t earlier = market_by_id_.find(order_id); earlier != kNil) {
            const MarketOrder gone = market_nodes_[earlier];
            market_remove(earlier);
            tidy(gone.side, gone.price_ticks);
        }
        return;
    }
    Level& level = level_for(side, price);
    // Spent cannot exceed the order: size 5 with spent 7 is recorded as 5 spent.
    spent = std::clamp(spent, 0, size);
    // The new order gets the next seq, so every own order already resting here has a smaller seq
    // and stays ahead of it; that is why no shift_ahead call is needed for an add.
    const std::uint32_t node = market_nodes_.push_back(
        level.market, MarketOrder{order_id, price, next_seq_++, size, spent, side, snapshot});
    // claim returns the id's slot; kNil there means the id was not live, and the reservation above
    // lets this step succeed without reallocating.
    if (std::uint32_t& indexed = market_by_id_.claim(order_id); indexed == kNil) {
        indexed = node;
    } else {
        // A repeated live id replaces the earlier order.
        const std::uint32_t earlier = indexed;
        indexed = node;
        const MarketOrder gone = market_nodes_[earlier];
        market_unlink(earlier);
        // When the earlier order was at the same side and price the level now holds the new order,
        // so it is not tidied.
        if (gone.side != side || gone.price_ticks != price) tidy(gone.side, gone.price_ticks);
    }
    // Looked up after the replacement, so the sums are added to the level as it stands once any
    // earlier order at this price has been unlinked and its size taken off.
    Level& here = level_for(side, price);
    here.known += size;
    here.spent += spent;
    if (snapshot) here.snapshot += size;
    set_aggregate(side, price, here, here.aggregate + size);
    // A new order at or through our price would have traded with us. Orders of a
    // snapshot were there before: they cross nothing.
    if (!snapshot && spent < size && own_reaches(opposite(side), price)) note_crossing(node, size - spent, row);
}

// Records a crossing for settlement and holds its volume back from our taking orders. The
// crossing's seq is next_seq_, already past the crossing order's own seq, so every own order
// resting at this moment is old enough to be filled by it in cross_resting.
void OverlaySimulator::note_crossing(std::uint32_t node, std::int64_t volume, std::int64_t row) {
    MarketOrder& order = market_nodes_[node];
    crossings_.push_back(Crossing{order.order_id, order.price_ticks, volume, row, events_.ts_ns[row], row_venue_ns_,
                                  next_seq_, order.side, locks_recorded_book(order.side, order.price_ticks)});
    // Until the event ends, what it may give our resting orders is not there for
    // our taking orders.
    const auto held = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.size - order.spent));
    order.spent += held;
    level_at(order.side, order.price_ticks)->spent += held;
}

// Gives held-back volume to our taking orders again, capped at what the order has spent. An order
// no longer live is ignored, because unlinking it already took its spent off the level.
void OverlaySimulator::release_spent(std::int64_t order_id, std::int64_t volume) {
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node == kNil || volume <= 0) return;
    MarketOrder& order = market_nodes_[node];
    const auto back = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.spent));
    order.spent -= back;
    level_at(order.side, order.price_ticks)->spent -= back;
}

// A linear scan of this event's trade aggressors, which end_event clears.
bool OverlaySimulator::aggressor_in_event(std::int64_t order_id) const noexcept {
    return std::find(aggressors_.begin(), aggressors_.end(), order_id) != aggressors_.end();
}

// The last row always ends an event. A flagged row still does not end one when the next row has
// the same receive time: a flagged row at t=5 followed by another row at t=5 does not.
bool OverlaySimulator::ends_event(std::int64_t row) const noexcept {
    if (row + 1 >= events_.count) return true;
    if (marks_events_ && (events_.flags[row] & kFlagLast) == 0) return false;
    return events_.ts_ns[row + 1] != events_.ts_ns[row];
}

// Crossings are settled first, against the book as the event ends; then the time since the
// previous event end is counted.
void OverlaySimulator::end_event(std::int64_t row) {
    if (!crossings_.empty()) settle_crossings();
    aggressors_.clear();
    const std::int64_t at = events_.ts_ns[row];
    // The interval from the previous event end to this one counts as trading time when trading had
    // been seen by that earlier end, and as crossed time when the book was crossed or locked at
    // it. Example: ends at 100 and 160 with a crossed book at 100 add 60 to both.
    if (measuring_) {
        trading_ns_ += at - last_end_ns_;
        if (last_end_crossed_) crossed_ns_ += at - last_end_ns_;
    }
    measuring_ = trading_;
    last_end_ns_ = at;
    const std::int64_t bid = best_bid();
    const std::int64_t ask = best_ask();
    // A locked book (bid equal to ask) counts as crossed.
    last_end_crossed_ = bid != kNoPrice && ask != kNoPrice && bid >= ask;
}

void OverlaySimulator::settle_crossings() {
    // An order that still rests locking or crossing the recorded book as its event
    // ends shows that the venue is not matching (a pre-open, an auction), or it
    // would have traded at once: it fills nothing. One that is gone by then is
    // judged by the book it met when it came. Otherwise it gives what it had, and
    // one order's crossings in one event never give more than the largest of them.
    // What it held back and did not give is there again for our taking orders.
    given_.clear();
    // An order still live is judged by where it rests now; one that is gone uses the locked flag
    // taken when the crossing was noted.
    for (const Crossing& crossing : crossings_) {
        const std::uint32_t node = market_by_id_.find(crossing.order_id);
        const bool locked = node != kNil ? locks_recorded_book(market_nodes_[node].side, market_nodes_[node].price_ticks)
                                         : crossing.locked_at_row;
        // given_ holds, per order id, what its earlier crossings in this event already gave; it is
        // a short vector searched linearly.
        auto given = std::find_if(given_.begin(), given_.end(),
                                  [&](const auto& entry) { return entry.first == crossing.order_id; });
        if (given == given_.end()) given = given_.insert(given_.end(), {crossing.order_id, 0});
        // Example of the largest-crossing rule: an order crossing with 5 and then, grown, with 8
        // gives 5 and then only 8 - 5 = 3, 8 in all.
        const std::int64_t volume = crossing.volume - given->second;
        std::int64_t used = 0;
        if (!locked && volume > 0 && own_reaches(opposite(crossing.side), crossing.price_ticks))
            used = cross_resting(crossing, volume);
        given->second += used;
        // What the crossing held but did not give is released: a crossing of 5 that filled 2
        // returns up to 3 of the order's spent.
        release_spent(crossing.order_id, crossing.volume - used);
    }
    crossings_.clear();
}

// own_bid_prices_ and own_ask_prices_ count resting own orders per price in price order, so their
// ends give our best bid and best ask.
bool OverlaySimulator::own_reaches(std::uint8_t side, std::int64_t price) const noexcept {
    if (side == kBid) return !own_bid_prices_.empty() && own_bid_prices_.rbegin()->first >= price;
    return !own_ask_prices_.empty() && own_ask_prices_.begin()->first <= price;
}

// Whether a recorded order on `side` at `price` would meet the opposite recorded best: a bid at
// 100 locks or crosses when the best ask is 100 or below.
bool OverlaySimulator::locks_recorded_book(std::uint8_t side, std::int64_t price) const noexcept {
    if (side == kBid) return asks_.has_active() && asks_.best() <= price;
    return bids_.has_active() && bids_.best() >= price;
}

// Shrinks a recorded order in place, keeping its queue position. The caller passes less than the
// order's size and tidies the level. Own orders behind it lose `by` from their size ahead but keep
// their order count.
void OverlaySimulator::market_reduce(std::uint32_t node, std::int64_t by) {
    MarketOrder& order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    order.size -= static_cast<std::int32_t>(by);
    // Spent is capped to the new size, and the level's spent drops by the same amount so its sum
    // stays the total of its orders.
    if (order.spent > order.size) {
        level.spent -= order.spent - order.size;
        order.spent = order.size;
    }
    level.known -= by;
    if (order.snapshot) level.snapshot -= by;
    shift_ahead(level, order.seq, -by, 0);
    set_aggregate(order.side, order.price_ticks, level, level.aggregate - by);
}

// Erases the id and then unlinks; the order's fields are read before the node is removed.
void OverlaySimulator::market_remove(std::uint32_t node) {
    market_by_id_.erase(market_nodes_[node].order_id);
    market_unlink(node);
}

// Unlinks without touching the id index, which lets market_add replace an id whose slot already
// points at the new entry. Works from a copy since the node is freed.
void OverlaySimulator::market_unlink(std::uint32_t node) {
    const MarketOrder order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    level.known -= order.size;
    level.spent -= order.spent;
    if (order.snapshot) level.snapshot -= order.size;
    // Own orders behind the leaving order lose its size and one order ahead.
    shift_ahead(level, order.seq, -order.size, -1);
    market_nodes_.remove(level.market, node);
    set_aggregate(order.side, order.price_ticks, level, level.aggregate - order.size);
}

// The order keeps its size and level sums but gets a fresh seq behind every own order; the own
// orders that were behind it stop counting it ahead.
void OverlaySimulator::market_move_to_back(std::uint32_t node) {
    MarketOrder& order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    shift_ahead(level, order.seq, -order.size, -1);  // it is now behind all our orders
    market_nodes_.detach(level.market, node);
    market_nodes_.attach_back(level.market, node);
    order.seq = next_seq_++;
}

// Cancels with size at or below zero are ignored. A known id is cancelled at its recorded side and
// price, whatever the row says.
void OverlaySimulator::apply_cancel(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id) {
    if (size <= 0) return;
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node != kNil) {
        const MarketOrder order = market_nodes_[node];
        if (size >= order.size) market_remove(node);
        else market_reduce(node, size);
        tidy(order.side, order.price_ticks);
        return;
    }
    // An order we never saw arrive rested before the recording began: it is part
    // of the level's size from before the recording, and then of the orders of
    // the starting snapshot, front first (a snapshot made of one order per level
    // stands for many). The level loses the size in any case.
    Level* level = level_at(side, price);
    // Nothing is known at an absent or empty level, so the cancel changes nothing.
    if (level == nullptr || level->aggregate == 0) return;
    // Only the part of the cancel that unknown() cannot cover comes from snapshot orders. Example:
    // with unknown() at 4, a cancel of 7 takes 3 from snapshot orders and 4 from the level
    // directly.
    std::int64_t from_snapshot = size - std::min<std::int64_t>(size, level->unknown());
    std::int64_t taken = 0;  // from snapshot orders, which takes it off the level too
    // Walks the queue front first and stops once enough is taken or the level has no snapshot size
    // left; `next` is read first because removing `at` frees its node.
    for (std::uint32_t at = level->market.head; at != kNil && taken < from_snapshot && level->snapshot > 0;) {
        const std::uint32_t next = market_nodes_.next(at);
        const MarketOrder& order = market_nodes_[at];
        if (order.snapshot) {
            const std::int64_t part = std::min<std::int64_t>(from_snapshot - taken, order.size);
            taken += part;
            if (part == order.size) market_remove(at);
            else market_reduce(at, part);
        }
        at = next;
    }
    // market_reduce and market_remove already lowered the aggregate by `taken`; only the rest
    // comes off here, clamped at zero by set_aggregate.
    set_aggregate(side, price, *level, level->aggregate - (size - taken));
    tidy(side, price);
}

// Modifies a recorded order, treating an unknown id as a new add with nothing spent.
void OverlaySimulator::apply_modify(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                    bool snapshot, std::int64_t row) {
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node == kNil) {
        market_add(side, price, size, order_id, 0, snapshot, row);
        return;
    }
    const MarketOrder order = market_nodes_[node];
    if (order.side != side || order.price_ticks != price || size <= 0) {
        // A move (or a modify to nothing) loses its place; what it already gave
        // our orders stays given, except for the aggressor of an execution of this
        // event: its remainder is volume it still had.
        market_remove(node);
        tidy(order.side, order.price_ticks);
        // An order that moved keeps its spent (what it already gave) unless it was a trade
        // aggressor in this event, in which case it re-enters with nothing spent.
        market_add(side, price, size, order_id, aggressor_in_event(order_id) ? 0 : order.spent, snapshot, row);
        return;
    }
    // A reduction at the same price keeps the order's place.
    if (size < order.size) {
        market_reduce(node, order.size - size);
        return;
    }
    if (size == order.size) return;
    const std::int64_t more = size - order.size;
    // With the move to back the order's new seq is behind every own order, so the shift below
    // reaches none of them; without it, own orders behind the order get the added size ahead.
    if (config_.size_increase_loses_priority) market_move_to_back(node);
    Level& level = *level_at(side, price);
    MarketOrder& grown = market_nodes_[node];
    shift_ahead(level, grown.seq, more, 0);
    grown.size = size;
    level.known += more;
    if (grown.snapshot) level.snapshot += more;
    set_aggregate(side, price, level, level.aggregate + more);
    // The added size is new liquidity at this price and may reach our orders.
    if (!snapshot && own_reaches(opposite(side), price)) note_crossing(node, more, row);
}

// Removes every recorded order and then all remaining level size, leaving both ladders without
// active levels. Nodes are collected first because removal erases entries from the index being
// walked.
void OverlaySimulator::apply_clear() {
    std::vector<std::uint32_t> nodes;
    nodes.reserve(market_by_id_.size());
    market_by_id_.for_each([&](std::int64_t, std::uint32_t node) { nodes.push_back(node); });
    for (const std::uint32_t node : nodes) {
        const MarketOrder order = market_nodes_[node];
        market_remove(node);
        tidy(order.side, order.price_ticks);
    }
    // Size from before the recording goes too.
    for (const std::uint8_t side : {kBid, kAsk}) {
        while (side == kBid ? bids_.has_active() : asks_.has_active()) {
            const std::int64_t price = side == kBid ? bids_.best() : asks_.best();
            set_aggregate(side, price, *level_at(side, price), 0);
            tidy(side, price);
        }
    }
    // Our resting orders go behind the book that is rebuilt, once it is; what
    // crossed them before the clear is gone with the book.
    rebuilding_ = !resting_ids_.empty();
    crossings_.clear();
}

// Gives every resting own order a fresh seq behind all recorded orders now at its level, keeping
// the own orders' relative order: sorting by old seq matters because resting_ids_ is not walked in
// queue order.
void OverlaySimulator::requeue_after_clear() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> order;  // (old seq, id)
    for (const std::int64_t id : resting_ids_) order.emplace_back(own(id).seq, id);
    std::sort(order.begin(), order.end());
    for (const auto& [seq, id] : order) {
        OwnOrder& o = own(id);
        const Level& level = *level_at(o.side, o.price_ticks);
        o.seq = next_seq_++;
        // Every recorded order at the level is ahead, so known_ahead is the level's whole known
        // size and orders_ahead counts the whole recorded queue.
        o.known_ahead = level.known;
        o.orders_ahead = 0;
        for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node)) ++o.orders_ahead;
    }
}

// ---- fills of resting own orders ---------------------------------------------

void OverlaySimulator::collect_resting(std::uint8_t side, std::int64_t worst, std::vector<std::int64_t>& ids) const {
    // Fills `ids` with our resting orders on `side` from the best price down to `worst` inclusive,
    // each level's own queue front first. Callers fill from a copy because filling can unrest
    // orders and change the queues.
    ids.clear();
    auto add_level = [&](std::int64_t price) {
        const Level& level = *level_at(side, price);
        for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node))
            ids.push_back(own_nodes_[node]);
    };
    if (side == kBid) {
        for (auto it = own_bid_prices_.rbegin(); it != own_bid_prices_.rend() && it->first >= worst; ++it)
            add_level(it->first);
    } else {
        for (auto it = own_ask_prices_.begin(); it != own_ask_prices_.end() && it->first <= worst; ++it)
            add_level(it->first);
    }
}

// The fill is recorded before the size is reduced, while the order still rests, so size_ahead can
// be read. A fully filled order leaves its level and finishes with the fill's own timestamps.
void OverlaySimulator::fill_resting(std::int64_t order_id, std::int32_t size, std::int64_t row, FillKind kind,
                                    std::int64_t ts_ns, std::int64_t ts_event_ns) {
    OwnOrder& order = own(order_id);
    record_fill(order_id, order.price_ticks, size, row, kind, ts_ns, ts_event_ns);
    order.size -= size;
    if (order.size == 0) {
        unrest(order_id);
        finish(order_id, OrderState::kFilled, EventReason::kFilled, ts_ns, ts_event_ns);
    }
}

// Handles a reported fill of a recorded resting order. Our orders the aggressor reached first fill
// from the same volume, in the order collect_resting returns them.
void OverlaySimulator::apply_fill(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                  bool hidden, std::int64_t row) {
    // Nothing is done when our orders on the filled side do not reach the price.
    if (size <= 0 || !own_reaches(side, price)) return;
    // Which of our orders the aggressor reaches before the filled order: every one
    // at a better price, and at the fill's price ours queued ahead of the filled
    // order (it arrived later). A hidden order stands behind every displayed one.
    // An order we never saw rest counts only where its level holds size from
    // before the recording (it is one of those orders, ahead of ours); otherwise
    // it is the aggressor's own order, which some venues also report.
    std::uint64_t filled_seq = 0;  // our orders at the price reached first: those with a smaller seq
    if (hidden) {
        // A hidden fill stands behind all displayed orders, so every own order at the price counts
        // as reached first.
        filled_seq = std::numeric_limits<std::uint64_t>::max();
    } else if (const std::uint32_t node = market_by_id_.find(order_id); node != kNil) {
        const MarketOrder& filled = market_nodes_[node];
        // A fill reported at a side or price other than where the order rests is ignored.
        if (filled.side != side || filled.price_ticks != price) return;
        filled_seq = filled.seq;
    } else if (const Level* level = level_at(side, price);
               level == nullptr || (level->unknown() == 0 && level->snapshot == 0)) {
        return;
    }
    collect_resting(side, price, scratch_);
    std::int64_t volume = size;
    // Example: a fill of 10 at 100 with our bid of 4 at 101 and our bid of 8 at 100 ahead of the
    // filled order: the first fills 4 through, the second 6.
    for (const std::int64_t id : scratch_) {
        if (volume == 0) break;
        const OwnOrder& order = own(id);
        if (order.price_ticks == price && order.seq > filled_seq) continue;
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.size));
        volume -= fill;
        fill_resting(id, fill, row, order.price_ticks == price ? FillKind::kBehind : FillKind::kThrough,
                     events_.ts_ns[row], row_venue_ns_);
    }
}

void OverlaySimulator::apply_trade(std::uint8_t aggressor_side, std::int64_t price, std::int32_t size,
                                   std::int64_t row) {
    // Trades fill our orders only when the configuration says so.
    if (!config_.trades_fill || size <= 0) return;
    if (aggressor_side != kBid && aggressor_side != kAsk) return;  // no side: nothing to say whom it hit
    // The resting side hit by a trade is the one opposite the aggressor.
    const std::uint8_t side = opposite(aggressor_side);
    if (!own_reaches(side, price)) return;
    collect_resting(side, price, scratch_);
    std::int64_t volume = size;
    std::int64_t own_ahead = 0;  // at the trade's price: our orders' size already in front
    // Example: a trade of 10 at 100 with our orders of 3 and 5 there, each with 6 recorded ahead:
    // the first reaches 10 - 6 = 4 and fills 3; the second reaches 7 - 6 - 0 = 1 and fills 1.
    for (const std::int64_t id : scratch_) {
        if (volume <= 0) break;
        const OwnOrder& order = own(id);
        std::int64_t reach = volume;
        if (order.price_ticks == price) {
            // The trade takes from the front: the size ahead of us goes first.
            reach = volume - size_ahead(order) - own_ahead;
            // own_ahead grows by the order's size and then shrinks by its fill, so only the
            // unfilled part of our earlier orders stays in front of the later ones.
            own_ahead += order.size;
            if (reach <= 0) continue;
        }
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(reach, order.size));
        volume -= fill;
        const bool at_price = order.price_ticks == price;
        if (at_price) own_ahead -= fill;
        fill_resting(id, fill, row, at_price ? FillKind::kFront : FillKind::kThrough, events_.ts_ns[row],
                     row_venue_ns_);
    }
}

// Fills our resting orders on the other side, from the best price to the crossing's price, from
// the crossing's volume, and returns how much was used.
std::int64_t OverlaySimulator::cross_resting(const Crossing& crossing, std::int64_t volume) {
    collect_resting(opposite(crossing.side), crossing.price_ticks, scratch_);
    std::int64_t used = 0;
    for (const std::int64_t id : scratch_) {
        if (used == volume) break;
        const OwnOrder& order = own(id);
        // An order with a larger seq rested after the crossing was noted and cannot be filled by
        // it.
        if (order.seq > crossing.seq) continue;  // it came after the recorded order
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume - used, order.size));
        used += fill;
        fill_resting(id, fill, crossing.row, FillKind::kCrossing, crossing.ts_ns, crossing.ts_event_ns);
    }
    return used;
}

// ---- own orders -------------------------------------------------------------------

std::int64_t OverlaySimulator::send(Action action, std::int64_t latency_ns) {
    // `sent` numbers actions in the order they were sent.
    action.sent = next_sent_++;
    // A negative latency counts as zero, and the addition saturates instead of overflowing.
    action.effect_ns = saturating_add(now_ns_, std::max<std::int64_t>(latency_ns, 0));
    // With no latency it takes effect at once, unless the venue has rows before
    // it that we have not received yet.
    if (latency_ns <= 0 && action.effect_ns <= next_row_time()) {
        // Actions still waiting that are due no later than this one go first: a
        // run may have stopped at a row before giving them their turn.
        while (!pending_.empty() && pending_.top().effect_ns <= action.effect_ns) apply_first_pending();
        // The venue clock only moves forward.
        venue_ns_ = std::max(venue_ns_, action.effect_ns);
        apply_action(action);
    } else {
        // pending_ is read with top() as the earliest effect time; run and later sends apply
        // these.
        pending_.push(action);
    }
    // The order id comes back for places; cancel and modify callers ignore it.
    return action.order_id;
}

// kMaxTime once every row is read lets every pending action become due. On the venue clock the
// time is the larger of the running venue time and the next row's event time, so it does not go
// back.
std::int64_t OverlaySimulator::next_row_time() const noexcept {
    if (cursor_ >= events_.count) return kMaxTime;
    if (config_.clock == Clock::kReceive) return events_.ts_ns[cursor_];
    return std::max(row_venue_ns_, events_.ts_event[cursor_]);
}

// Market orders are logged with price -1; every order starts pending with no reason.
void OverlaySimulator::log_sent(std::int64_t order_id, const OwnOrder& order) {
    OrderRecord record;
    record.order_id = order_id;
    record.price_ticks = order.market ? -1 : order.price_ticks;
    record.size = order.size;
    record.sent_ns = now_ns_;
    record.side = order.side;
    record.market = order.market ? 1 : 0;
    record.tif = static_cast<std::uint8_t>(order.tif);
    record.state = static_cast<std::uint8_t>(OrderState::kPending);
    record.reason = kNoReason;
    log_.push_back(record);
}

std::int64_t OverlaySimulator::send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size,
                                          TimeInForce tif, std::int64_t latency_ns) {
    OwnOrder order;
    order.price_ticks = price_ticks;
    order.size = size;
    order.side = side;
    order.tif = tif;
    own_orders_.push_back(order);
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    log_sent(id, order);
    // The first two fields, `sent` and the effect time, are filled in by send.
    return send(Action{0, 0, id, price_ticks, size, ActionKind::kPlace}, latency_ns);
}

std::int64_t OverlaySimulator::send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns) {
    OwnOrder order;
    order.size = size;
    order.side = side;
    // Market orders are immediate-or-cancel: activate cancels whatever they cannot take at once.
    order.tif = TimeInForce::kIoc;
    order.market = true;
    own_orders_.push_back(order);
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    log_sent(id, order);
    return send(Action{0, 0, id, 0, size, ActionKind::kPlace}, latency_ns);
}

bool OverlaySimulator::send_cancel(std::int64_t order_id, std::int64_t latency_ns) {
    // Only the id is checked here; whether the order still rests is decided when the action takes
    // effect, which reports kCancelTooLate if it does not.
    if (!has_order(order_id)) return false;
    OrderRecord& record = log_entry(order_id);
    // The first cancel's send time is kept; later cancels only raise the count.
    if (record.cancel_sent_ns < 0) record.cancel_sent_ns = now_ns_;
    ++record.cancels;
    send(Action{0, 0, order_id, 0, 0, ActionKind::kCancel}, latency_ns);
    return true;
}

bool OverlaySimulator::send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size,
                                   std::int64_t latency_ns) {
    // Like send_cancel, the order's state is checked only when the action applies.
    if (!has_order(order_id)) return false;
    ++log_entry(order_id).modifies;
    send(Action{0, 0, order_id, price_ticks, size, ActionKind::kModify}, latency_ns);
    return true;
}

bool OverlaySimulator::has_order(std::int64_t order_id) const noexcept {
    // Valid ids are 1 through the number of orders sent, since ids are never reused.
    return order_id >= 1 && static_cast<std::uint64_t>(order_id) <= own_orders_.size();
}

OrderState OverlaySimulator::order_state(std::int64_t order_id) const { return own(order_id).state; }
std::int32_t OverlaySimulator::order_remaining(std::int64_t order_id) const { return own(order_id).size; }

// Stamps the event with the current receive and venue clocks.
void OverlaySimulator::note_event(std::int64_t order_id, OrderState state, EventReason reason) {
    note_event(order_id, state, reason, now_ns_, venue_ns_);
}

void OverlaySimulator::note_event(std::int64_t order_id, OrderState state, EventReason reason, std::int64_t ts_ns,
                                  std::int64_t ts_event_ns) {
    OrderEvent event;
    event.order_id = order_id;
    event.ts_ns = ts_ns;
    event.ts_event_ns = ts_event_ns;
    event.state = static_cast<std::uint8_t>(state);
    event.reason = static_cast<std::uint8_t>(reason);
    order_events_.push_back(event);
    OrderRecord& record = log_entry(order_id);
    // A late cancel or modify is logged as an event but leaves the record's state and reason as
    // they were.
    if (reason == EventReason::kCancelTooLate) return;  // the order's own state did not change
    record.state = event.state;
    record.reason = event.reason;
}

void OverlaySimulator::finish(std::int64_t order_id, OrderState state, EventReason reason) {
    finish(order_id, state, reason, now_ns_, venue_ns_);
}

// Sets the order's final state, logs the event and stamps the record's end times with the given
// clocks.
void OverlaySimulator::finish(std::int64_t order_id, OrderState state, EventReason reason, std::int64_t ts_ns,
                              std::int64_t ts_event_ns) {
    own(order_id).state = state;
    note_event(order_id, state, reason, ts_ns, ts_event_ns);
    OrderRecord& record = log_entry(order_id);
    record.end_ns = ts_ns;
    record.end_event_ns = ts_event_ns;
}

// Logs a fill, updates the net position and the order's record. The market top is read at the
// moment of the fill.
void OverlaySimulator::record_fill(std::int64_t order_id, std::int64_t price, std::int32_t size, std::int64_t row,
                                   FillKind kind, std::int64_t ts_ns, std::int64_t ts_event_ns) {
    const OwnOrder& order = own(order_id);
    SimFill fill;
    fill.order_id = order_id;
    fill.ts_ns = ts_ns;
    fill.ts_event_ns = ts_event_ns;
    fill.price_ticks = price;
    fill.row = row;
    // Taking fills have no queue position, marked by -1.
    fill.size_ahead = kind == FillKind::kTaking ? -1 : size_ahead(order);
    fill.market_bid = best_bid();
    fill.market_ask = best_ask();
    fill.size = size;
    fill.side = order.side;
    fill.maker = kind == FillKind::kTaking ? 0 : 1;
    fill.kind = static_cast<std::uint8_t>(kind);
    fills_.push_back(fill);
    // Buys add to the position and sells subtract: a sell of 3 from 5 leaves 2.
    position_ += order.side == kBid ? size : -static_cast<std::int64_t>(size);
    OrderRecord& record = log_entry(order_id);
    record.filled += size;
    ++record.fills;
    if (record.first_fill_ns < 0) record.first_fill_ns = ts_ns;
    record.last_fill_ns = ts_ns;
}

// Recorded size ahead of an own order: known_ahead plus the level's unknown() size, capped at the
// aggregate.
std::int64_t OverlaySimulator::size_ahead(const OwnOrder& order) const {
    // Never more than the level shows, even where the stream cancelled orders it
    // never added at a level without size from before the recording.
    const Level& level = *level_at(order.side, order.price_ticks);
    // Example: known_ahead 7 with unknown() 3 on a level of 8 gives 8, not 10.
    return std::min(order.known_ahead + level.unknown(), level.aggregate);
}

// Puts an own order at the back of its level's own queue with a fresh seq, so every recorded order
// there is ahead of it. Activation figures go in the record only on the first rest; a modify that
// re-rests does not overwrite them.
void OverlaySimulator::rest(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    Level& level = level_for(order.side, order.price_ticks);
    order.node = own_nodes_.push_back(level.own, order_id);
    order.seq = next_seq_++;
    order.known_ahead = level.known;
    order.orders_ahead = 0;
    // Walks the recorded queue to count orders ahead, one step per order at the level.
    for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node)) ++order.orders_ahead;
    order.state = OrderState::kResting;
    ++(order.side == kBid ? own_bid_prices_ : own_ask_prices_)[order.price_ticks];
    resting_ids_.insert(order_id);
    OrderRecord& record = log_entry(order_id);
    if (!record.rested) {
        record.rested = 1;
        record.rested_ns = now_ns_;
        record.ahead_at_activation = size_ahead(order);
        record.orders_ahead_at_activation = order.orders_ahead;
        record.level_size_at_activation = level.aggregate;
    }
}

// Takes an own order out of its level; a price whose count drops to zero is erased so the maps'
// ends stay the best live own prices.
void OverlaySimulator::unrest(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    Level& level = *level_at(order.side, order.price_ticks);
    own_nodes_.remove(level.own, order.node);
    order.node = kNil;
    auto& prices = order.side == kBid ? own_bid_prices_ : own_ask_prices_;
    if (const auto it = prices.find(order.price_ticks); --it->second == 0) prices.erase(it);
    resting_ids_.erase(order_id);
    tidy(order.side, order.price_ticks);
}

// What our taking orders may still take: the aggregate less volume held for our resting orders and
// what we already took, never below zero. Example: 10 - 3 - 4 = 3.
std::int64_t OverlaySimulator::available_at(const Level& level) const noexcept {
    return std::max<std::int64_t>(level.aggregate - level.spent - level.taken, 0);
}

// Whether our resting orders on the other side stand within `limit`; for a market order any such
// order counts.
bool OverlaySimulator::own_opposite_within(std::uint8_t side, std::int64_t limit, bool is_limit) const {
    if (side == kBid) return !own_ask_prices_.empty() && (!is_limit || own_ask_prices_.begin()->first <= limit);
    return !own_bid_prices_.empty() && (!is_limit || own_bid_prices_.rbegin()->first >= limit);
}

// What an incoming order on `side` could take, best price first, up to `want`:
// stops where self-trade prevention would cancel the incoming order.
std::int64_t OverlaySimulator::available_through(std::uint8_t side, std::int64_t limit, bool is_limit,
                                                 std::int64_t want) const {
    // Walks the other side's active levels best first; behind(price, price) moves `price` to the
    // next level and reports whether one exists.
    const std::uint8_t other = opposite(side);
    std::int64_t total = 0;
    std::int64_t price = 0;
    bool more = other == kBid ? bids_.has_active() : asks_.has_active();
    if (more) price = other == kBid ? bids_.best() : asks_.best();
    for (; more && total < want; more = other == kBid ? bids_.behind(price, price) : asks_.behind(price, price)) {
        // The walk stops at the first price the limit does not reach.
        if (is_limit && !reaches(side, limit, price)) break;
        // With cancel-incoming prevention, reaching a price at or past our own opposite order
        // would cancel the order, so volume beyond it is not counted. Only recorded volume is
        // summed.
        if (config_.self_trade == SelfTrade::kCancelIncoming && own_opposite_within(side, price, true)) break;
        total += available_at(*level_at(other, price));
    }
    return total;
}

// Takes recorded liquidity for an own order at the prices it reaches, best first, handling our own
// resting orders on the other side by self-trade prevention. Returns how much it took and whether
// prevention cancelled the incoming order.
OverlaySimulator::Taken OverlaySimulator::take_liquidity(std::int64_t order_id, std::int64_t limit,
                                                         bool is_limit, std::int32_t size) {
    const std::uint8_t side = own(order_id).side;
    const std::uint8_t other = opposite(side);
    std::int32_t taken = 0;
    while (taken < size) {
        // The next price the order reaches: a recorded level or one of our own
        // resting orders on the other side, whichever comes first.
        bool have_level = other == kBid ? bids_.has_active() : asks_.has_active();
        std::int64_t level_price = have_level ? (other == kBid ? bids_.best() : asks_.best()) : 0;
        // Skip recorded levels with nothing left to take.
        while (have_level && available_at(*level_at(other, level_price)) == 0)
            have_level = other == kBid ? bids_.behind(level_price, level_price) : asks_.behind(level_price, level_price);
        const auto& own_prices = other == kBid ? own_bid_prices_ : own_ask_prices_;
        const bool have_own = !own_prices.empty();
        const std::int64_t own_price = !have_own ? 0 : other == kBid ? own_prices.rbegin()->first : own_prices.begin()->first;
        // On equal prices our own order counts as next, since the level's price must be strictly
        // better to go first.
        if (have_own && (!have_level || !better(other, level_price, own_price)) &&
            (!is_limit || reaches(side, limit, own_price))) {
            // Our own order would be next: self-trade prevention.
            if (config_.self_trade == SelfTrade::kCancelIncoming) return {taken, true};
            // Otherwise our resting orders at that price are cancelled and the loop looks for the
            // next price; a fresh vector is used because unrest changes the queues being collected
            // from.
            std::vector<std::int64_t> ids;
            collect_resting(other, own_price, ids);
            for (const std::int64_t id : ids) {
                if (own(id).price_ticks != own_price) continue;
                unrest(id);
                finish(id, OrderState::kCancelled, EventReason::kSelfTrade);
            }
            continue;
        }
        // Stops when no recorded level is left or the next one is beyond the limit.
        if (!have_level || (is_limit && !reaches(side, limit, level_price))) break;
        Level& level = *level_at(other, level_price);
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(size - taken, available_at(level)));
        // The recorded aggregate is not touched; `taken` marks the volume as used until
        // set_aggregate next changes the level.
        level.taken += take;
        record_fill(order_id, level_price, take, -1, FillKind::kTaking, now_ns_, venue_ns_);
        taken += take;
    }
    return {taken, false};
}

void OverlaySimulator::activate(std::int64_t order_id) {
    OwnOrder& order = own(order_id);
    if (OrderRecord& record = log_entry(order_id); record.active_ns < 0) {
        record.active_ns = now_ns_;
        record.active_event_ns = venue_ns_;
    }
    const std::uint8_t side = order.side;
    const bool is_limit = !order.market;
    const std::int64_t limit = order.price_ticks;
    // Post-only orders are rejected if they would reach the recorded best opposite price or one of
    // our own opposite orders; otherwise they rest without taking.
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
    // Fill-or-kill needs enough recorded volume within the limit before anything is taken; own
    // opposite orders add nothing to that count.
    if (order.tif == TimeInForce::kFok && available_through(side, limit, is_limit, order.size) < order.size) {
        finish(order_id, OrderState::kCancelled, EventReason::kFokUnfillable);
        return;
    }
    const Taken taken = take_liquidity(order_id, limit, is_limit, order.size);
    OwnOrder& after = own(order_id);
    // The outcome checks run in order: fully filled, then cancelled by self-trade prevention, then
    // a GTC limit remainder rests, and anything else (IOC, market) is cancelled.
    after.size -= taken.size;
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
    // The action is copied and popped before it is applied, since applying it can push no new
    // action but reads pending_ no more.
    const Action action = pending_.top();
    pending_.pop();
    // The venue clock moves up to the action's effect time, never back.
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
            // A cancel of an order that no longer rests is logged with its current state.
            if (order.state != OrderState::kResting) {
                note_event(action.order_id, order.state, EventReason::kCancelTooLate);
                return;
            }
            {
                // The queue figures are read before unrest takes the order out of its level, which
                // size_ahead needs.
                OrderRecord& record = log_entry(action.order_id);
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
            // Same price and no growth keeps the order's place and its counts; any other change
            // re-enters it as a new GTC order that may take liquidity and rests behind everything.
            if (action.price_ticks == order.price_ticks && action.size <= order.size) {
                // Smaller at the same price: it keeps its place.
                order.size = action.size;
                note_event(action.order_id, OrderState::kResting, EventReason::kModified);
                return;
            }
            unrest(action.order_id);
            order.price_ticks = action.price_ticks;
            order.size = action.size;
            order.tif = TimeInForce::kGtc;
            // The event is logged as pending before activation, which logs its own outcome.
            note_event(action.order_id, OrderState::kPending, EventReason::kModified);
            activate(action.order_id);
            return;
    }
}

// ---- replay ---------------------------------------------------------------------

void OverlaySimulator::apply_row(std::int64_t row) {
    // Applies one row to the book and to our resting orders. Rows without a bid or ask side change
    // nothing, except that a clear always applies and a trade still reaches apply_trade, which
    // ignores it.
    const std::uint8_t flags = events_.flags != nullptr ? events_.flags[row] : 0;
    const bool snapshot = (flags & kFlagSnapshot) != 0;
    // A snapshot rebuilds the whole book: one that starts while the book is not
    // empty replaces it (as reading two days' files one after the other does).
    if (snapshot && !in_snapshot_ && (bids_.has_active() || asks_.has_active() || market_by_id_.size() != 0))
        apply_clear();
    // in_snapshot_ remembers that the previous row belonged to a snapshot, so only the first row
    // of a snapshot can clear the book.
    in_snapshot_ = snapshot;
    // Our orders are requeued at the first row that is not part of a snapshot, once the rebuilt
    // book is complete.
    if (rebuilding_ && !snapshot) {
        requeue_after_clear();
        rebuilding_ = false;
    }
    const std::uint8_t action = events_.action[row];
    const std::uint8_t side = events_.side[row];
    const std::int64_t price = events_.price_ticks[row];
    const std::int32_t size = events_.size[row];
    const std::int64_t order_id = events_.order_id[row];
    const bool sided = side == kBid || side == kAsk;
    switch (action) {
        case kAdd:
            if (sided) market_add(side, price, size, order_id, 0, snapshot, row);
            break;
        case kCancel:
            if (sided) apply_cancel(side, price, size, order_id);
            break;
        case kModify:
            if (sided) apply_modify(side, price, size, order_id, snapshot, row);
            break;
        case kFill:
            // trading_ becomes set when a fill or trade with a side is seen; end_event uses it to
            // count trading time.
            trading_ = trading_ || sided;
            if (sided) apply_fill(side, price, size, order_id, (flags & kFlagHidden) != 0, row);
            break;
        case kTrade:
            trading_ = trading_ || sided;
            // Aggressor ids of this event let apply_modify tell a moved aggressor from a resting
            // order that gave volume.
            if (sided) aggressors_.push_back(order_id);
            apply_trade(side, price, size, row);
            break;
        case kClear:
            apply_clear();
            break;
        default:
            break;  // nothing else changes the book
    }
}

// Advances the replay until a limit is hit: a fill when stop_on_fill, a change of top of book when
// stop_on_top, row end_row, time until_ns, or the end of the data. Own actions due before each row
// apply first, so a run can stop inside the pending queue as well as between rows.
StopReason OverlaySimulator::run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row) {
    const std::size_t fills_before = fills_.size();
    // Only fills made during this call count toward stop_on_fill.
    const auto filled = [&] { return stop_on_fill && fills_.size() != fills_before; };
    for (;;) {
        // Rows are gated by receive time even when pending actions use the venue clock.
        const std::int64_t next_ts = cursor_ < events_.count ? events_.ts_ns[cursor_] : kMaxTime;
        // The eight columns are read in order, but the hardware's own prefetching
        // falls behind on that many streams beside the book's random accesses:
        // ask for them some cache lines ahead.
        if ((cursor_ & 7) == 0 && cursor_ + kColumnsAhead < events_.count) {
            const std::int64_t ahead = cursor_ + kColumnsAhead;
            __builtin_prefetch(&events_.ts_ns[ahead]);
            __builtin_prefetch(&events_.ts_event[ahead]);
            __builtin_prefetch(&events_.price_ticks[ahead]);
            __builtin_prefetch(&events_.order_id[ahead + kPrefetchSlot]);  // past the end is harmless
            __builtin_prefetch(&events_.size[ahead]);
            if ((cursor_ & 63) == 0) {  // the byte columns: one line holds 64 rows
                __builtin_prefetch(&events_.action[ahead]);
                __builtin_prefetch(&events_.side[ahead]);
                __builtin_prefetch(&events_.flags[ahead]);
            }
        }
        // Start loading what the rows a little ahead will touch: an order id's hash
        // slot first, then its queue entry, then that entry's neighbours.
        if (cursor_ + kPrefetchSlot < events_.count) market_by_id_.prefetch(events_.order_id[cursor_ + kPrefetchSlot]);
        if (cursor_ + kPrefetchEntry < events_.count) prefetch_entry(events_.order_id[cursor_ + kPrefetchEntry], false);
        if (cursor_ + kPrefetchNeighbours < events_.count)
            prefetch_entry(events_.order_id[cursor_ + kPrefetchNeighbours], true);
        // Our actions whose time comes before the next row (and not after until_ns).
        const std::int64_t next_due = next_row_time();
        // Actions due no later than both the next row and until_ns apply in effect-time order; the
        // receive clock moves up to each.
        while (!pending_.empty() && pending_.top().effect_ns <= std::min(next_due, until_ns)) {
            now_ns_ = std::max(now_ns_, pending_.top().effect_ns);
            apply_first_pending();
            if (filled()) return StopReason::kFill;
        }
        // These checks come after the pending actions so that actions due before the end or the
        // row limit still apply.
        if (cursor_ >= events_.count) return StopReason::kEnd;
        if (cursor_ >= end_row) return StopReason::kRows;
        if (next_ts > until_ns) {
            // Rows after until_ns wait for a later call; the receive clock still moves up to
            // until_ns.
            now_ns_ = std::max(now_ns_, until_ns);
            return StopReason::kTime;
        }
        // The top is remembered before the row so a change made by it can stop the run.
        const std::int64_t bid = stop_on_top ? best_bid() : 0;
        const std::int64_t ask = stop_on_top ? best_ask() : 0;
        now_ns_ = std::max(now_ns_, next_ts);
        // The row's venue time is kept as a running maximum, so an out-of-order event time does
        // not move it back.
        row_venue_ns_ = std::max(row_venue_ns_, events_.ts_event[cursor_]);
        venue_ns_ = std::max(venue_ns_, row_venue_ns_);
        apply_row(cursor_);
        // The event is closed after its last row is applied, which settles crossings before the
        // next row.
        if (ends_event(cursor_)) end_event(cursor_);
        ++cursor_;
        // One hash per applied row while tracing.
        if (trace_on_) trace_.push_back(book_hash_);
        if (filled()) return StopReason::kFill;
        if (stop_on_top && (bid != best_bid() || ask != best_ask())) return StopReason::kTop;
    }
}

// Loads an id's recorded queue entry, or its neighbours, ahead of need; an unknown id loads
// nothing.
void OverlaySimulator::prefetch_entry(std::int64_t order_id, bool neighbours) const noexcept {
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node == kNil) return;
    if (neighbours) market_nodes_.prefetch_neighbours(node);
    else market_nodes_.prefetch(node);
}

void OverlaySimulator::set_trace(bool on) {
    // Turning tracing on starts the incremental hash from the current book, summed over every
    // active level of both sides.
    if (on && !trace_on_) {
        // Tracing keeps the hash up to date from here on: start from the book as it is.
        book_hash_ = 0;
        for (const std::uint8_t side : {kBid, kAsk}) {
            for (const DepthLevel& level : depth(side, std::numeric_limits<std::size_t>::max()))
                hash_level(side, level.price_ticks, level.size, true);
        }
    }
    trace_on_ = on;
}

// Gives the same sum of level hashes whether tracing keeps it up to date or it is summed here from
// the depth.
std::uint64_t OverlaySimulator::book_hash() const {
    if (trace_on_) return book_hash_;
    std::uint64_t hash = 0;
    for (const std::uint8_t side : {kBid, kAsk})
        for (const DepthLevel& level : depth(side, std::numeric_limits<std::size_t>::max()))
            hash += level_hash(side, level.price_ticks, level.size);
    return hash;
}

// Hands over the collected hashes and leaves the trace empty for the next rows.
std::vector<std::uint64_t> OverlaySimulator::take_trace() {
    std::vector<std::uint64_t> out;
    out.swap(trace_);
    return out;
}

// ---- queries ----------------------------------------------------------------------

std::int64_t OverlaySimulator::best_bid() const noexcept { return bids_.has_active() ? bids_.best() : kNoPrice; }
// kNoPrice stands for an empty side, as in best_bid.
std::int64_t OverlaySimulator::best_ask() const noexcept { return asks_.has_active() ? asks_.best() : kNoPrice; }

// Aggregate at the best level, 0 for an empty side.
std::int64_t OverlaySimulator::best_size(std::uint8_t side) const noexcept {
    if (side == kBid) return bids_.has_active() ? bids_.find(bids_.best())->aggregate : 0;
    return asks_.has_active() ? asks_.find(asks_.best())->aggregate : 0;
}

// Our best resting price on a side, from the ends of the price-count maps.
std::int64_t OverlaySimulator::best_own(std::uint8_t side) const noexcept {
    if (side == kBid) return own_bid_prices_.empty() ? kNoPrice : own_bid_prices_.rbegin()->first;
    return own_ask_prices_.empty() ? kNoPrice : own_ask_prices_.begin()->first;
}

// Up to `levels` active levels of a side, best first, each with its aggregate.
std::vector<DepthLevel> OverlaySimulator::depth(std::uint8_t side, std::size_t levels) const {
    std::vector<DepthLevel> out;
    const bool bid = side == kBid;
    const std::size_t count = bid ? bids_.active_count() : asks_.active_count();
    out.reserve(std::min(levels, count));
    std::int64_t price = 0;
    bool more = bid ? bids_.has_active() : asks_.has_active();
    if (more) price = bid ? bids_.best() : asks_.best();
    for (; more && out.size() < levels; more = bid ? bids_.behind(price, price) : asks_.behind(price, price))
        out.push_back({price, level_at(side, price)->aggregate});
    return out;
}

// Rows follow resting_ids_ order, each with recorded size ahead and recorded orders ahead.
std::vector<OwnOrderRow> OverlaySimulator::own_orders() const {
    std::vector<OwnOrderRow> rows;
    rows.reserve(resting_ids_.size());
    for (const std::int64_t id : resting_ids_) {
        const OwnOrder& order = own(id);
        rows.push_back({id, order.side, order.price_ticks, order.size, size_ahead(order), order.orders_ahead});
    }
    return rows;
}

// Merges the recorded and own queues of one level by seq into one time-ordered list; an absent
// level gives an empty list.
std::vector<QueueRow> OverlaySimulator::queue_at(std::uint8_t side, std::int64_t price_ticks) const {
    std::vector<QueueRow> rows;
    const Level* level = level_at(side, price_ticks);
    if (level == nullptr) return rows;
    std::uint32_t market = level->market.head;
    std::uint32_t mine = level->own.head;
    while (market != kNil || mine != kNil) {
        // Seqs come from the one counter next_seq_, so no own and recorded entry tie.
        const bool take_own = mine != kNil && (market == kNil || own(own_nodes_[mine]).seq < market_nodes_[market].seq);
        if (take_own) {
            const std::int64_t id = own_nodes_[mine];
            rows.push_back({id, own(id).size, true});
            mine = own_nodes_.next(mine);
        } else {
            const MarketOrder& order = market_nodes_[market];
            rows.push_back({order.order_id, order.size, false});
            market = market_nodes_.next(market);
        }
    }
    return rows;
}

// ---- self-check --------------------------------------------------------------------

std::string OverlaySimulator::check_invariants() const {
    // The ladders' own checks come first; their messages are returned unchanged.
    if (const std::string_view problem = bids_.check(); !problem.empty()) return std::string(problem);
    if (const std::string_view problem = asks_.check(); !problem.empty()) return std::string(problem);
    std::string failure;
    std::size_t market_seen = 0;
    std::size_t own_seen = 0;
    // Checks one level and stops at the first failure, which later calls then skip.
    auto check_level = [&](std::uint8_t side, std::int64_t price, const Level& level, bool active) {
        if (!failure.empty()) return;
        // A level is active exactly while its aggregate is positive.
        if (level.aggregate < 0 || active != (level.aggregate > 0)) {
            failure = "level " + std::to_string(price) + " is active out of step with its size";
            return;
        }
        std::int64_t known = 0;
        std::int64_t spent = 0;
        std::uint64_t seq = 0;
        for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node)) {
            const MarketOrder& order = market_nodes_[node];
            ++market_seen;
            // Each recorded order must sit at its level's side and price, have positive size and
            // spent within it, increase in seq along the queue and be the entry its id maps to.
            if (order.side != side || order.price_ticks != price || order.size <= 0 || order.spent < 0 ||
                order.spent > order.size || order.seq <= seq || market_by_id_.find(order.order_id) != node) {
                failure = "recorded order " + std::to_string(order.order_id) + " at " + std::to_string(price) +
                          " is out of place";
                return;
            }
            seq = order.seq;
            known += order.size;
            spent += order.spent;
        }
        std::int64_t snapshot = 0;
        for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node))
            if (market_nodes_[node].snapshot) snapshot += market_nodes_[node].size;
        // The level's known, spent and snapshot sums must equal what its orders hold, and taken
        // must lie between 0 and the aggregate.
        if (known != level.known || spent != level.spent || snapshot != level.snapshot || level.taken < 0 ||
            level.taken > level.aggregate) {
            failure = "level " + std::to_string(price) + " keeps wrong sums";
            return;
        }
        seq = 0;
        for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node)) {
            const std::int64_t id = own_nodes_[node];
            const OwnOrder& order = own(id);
            ++own_seen;
            std::int64_t ahead = 0;
            std::int64_t count = 0;
            // Recounts the recorded size and orders ahead of each own order, being those with a
            // smaller seq.
            for (std::uint32_t m = level.market.head; m != kNil && market_nodes_[m].seq < order.seq;
                 m = market_nodes_.next(m)) {
                ahead += market_nodes_[m].size;
                ++count;
            }
            if (order.state != OrderState::kResting || order.node != node || order.side != side ||
                order.price_ticks != price || order.size < 1 || order.seq <= seq || !resting_ids_.count(id)) {
                failure = "own order " + std::to_string(id) + " is out of place";
                return;
            }
            // While rebuilding after a clear the counts are stale until requeue_after_clear, so
            // they are not compared.
            if (!rebuilding_ && (order.known_ahead != ahead || order.orders_ahead != count)) {
                failure = "own order " + std::to_string(id) + " counts the queue ahead wrongly";
                return;
            }
            seq = order.seq;
        }
    };
    bids_.for_each_level([&](std::int64_t price, const Level& level, bool active) { check_level(kBid, price, level, active); });
    asks_.for_each_level([&](std::int64_t price, const Level& level, bool active) { check_level(kAsk, price, level, active); });
    if (!failure.empty()) return failure;
    // Every recorded order found in the queues must account for every id in the index and every
    // live node.
    if (market_seen != market_by_id_.size() || market_seen != market_nodes_.live()) return "recorded orders are lost";
    if (own_seen != resting_ids_.size() || own_seen != own_nodes_.live()) return "own orders are lost";
    std::size_t priced = 0;
    for (const auto* prices : {&own_bid_prices_, &own_ask_prices_})
        for (const auto& [price, count] : *prices) priced += static_cast<std::size_t>(count);
    // The per-price counts must add up to the own orders found in the queues.
    if (priced != own_seen) return "own order prices out of step";
    // Our bids stay below our asks.
    if (!own_bid_prices_.empty() && !own_ask_prices_.empty() &&
        own_bid_prices_.rbegin()->first >= own_ask_prices_.begin()->first)
        return "own orders cross each other";
    std::int64_t position = 0;
    // The position is recomputed from every fill, buys adding and sells subtracting, and must
    // match the running total.
    for (const SimFill& fill : fills_) position += fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
    if (position != position_) return "position differs from the fills";
    return "";
}

}  // namespace mbo::sim
