// The replay loop and its bookkeeping: rows, event ends, stops, our orders' log and queries, self-check.

#include "overlay_simulator.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace mbo::sim {

OverlaySimulator::OverlaySimulator(EventColumns events, SimConfig config, std::uint32_t ladder_window)
    : events_(events), config_(config), bids_(ladder_window), asks_(ladder_window) {
    // Without a venue clock column, venue times are read from the receive clock, so both names
    // point at one column from here on.
    if (events_.ts_event == nullptr) events_.ts_event = events_.ts_ns;  // one clock
    // marks_events_ is set only when at least one row carries kFlagLast. Only then does ends_event
    // require that flag; without it, a change of receive time alone ends an event.
    if (events_.flags != nullptr)
        marks_events_ = std::any_of(events_.flags, events_.flags + events_.count,
                                    [](std::uint8_t f) { return (f & kFlagLast) != 0; });
}

// ---- replay ---------------------------------------------------------------------

void OverlaySimulator::apply_row(std::int64_t row) {
    // With no flags column, every row is plain: not a snapshot, not hidden, not marked last.
    const std::uint8_t flags = events_.flags != nullptr ? events_.flags[row] : 0;
    const bool snapshot = (flags & kFlagSnapshot) != 0;
    // A snapshot rebuilds the whole book: one that starts while the book is not
    // empty replaces it (as reading two days' files one after the other does).
    if (snapshot && !in_snapshot_) {
        // This runs only on the first row of a run of snapshot rows, not on each one. Crossings
        // are marked cleared before the old book is dropped.
        clear_crossings();
        // apply_clear runs only when something rests, so a snapshot that opens on an empty book
        // skips the clearing.
        if (bids_.has_active() || asks_.has_active() || market_by_id_.size() != 0) apply_clear();
    }
    in_snapshot_ = snapshot;
    // While rebuilding_ is set, the first row past the snapshot calls requeue_after_clear. The
    // requeue therefore sees the whole rebuilt book, not part of it.
    if (rebuilding_ && !snapshot) {
        requeue_after_clear();
        rebuilding_ = false;
    }
    const std::uint8_t action = events_.action[row];
    const std::uint8_t side = events_.side[row];
    const std::int64_t price = events_.price_ticks[row];
    const std::int32_t size = events_.size[row];
    const std::int64_t order_id = events_.order_id[row];
    // Add, cancel, modify and fill rows without a bid or ask side are ignored. A trade row still
    // goes to apply_trade with its side as given.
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
            // trading_ becomes true on the first sided fill or trade and stays true here.
            // end_event copies it into measuring_, so time is counted only from the next event end
            // on.
            trading_ = trading_ || sided;
            if (sided) apply_fill(side, price, size, order_id, (flags & kFlagHidden) != 0, row);
            break;
        case kTrade:
            trading_ = trading_ || sided;
            apply_trade(side, price, size, row);
            break;
        case kClear:
            clear_crossings();
            apply_clear();
            break;
        default:
            break;  // nothing else changes the book
    }
}

// Interleaves rows and our pending actions in time order until one stop holds, and returns which
// one. fills_before is taken on entry, so stop_on_fill reacts only to fills made during this call.
StopReason OverlaySimulator::run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row,
                                 EventStops event_stops) {
    const std::size_t fills_before = fills_.size();
    const auto filled = [&] { return stop_on_fill && fills_.size() != fills_before; };
    for (;;) {
        // Past the last row this is kMaxTime. The kEnd check returns before it is compared with
        // until_ns.
        const std::int64_t next_ts = cursor_ < events_.count ? events_.ts_ns[cursor_] : kMaxTime;
        // The eight columns are read in order, but the hardware's own prefetching
        // falls behind on that many streams beside the book's random accesses:
        // ask for them some cache lines ahead.
        if ((cursor_ & 7) == 0 && cursor_ + kColumnsAhead < events_.count) {
            const std::int64_t ahead = cursor_ + kColumnsAhead;
            __builtin_prefetch(&events_.ts_ns[ahead]);
            __builtin_prefetch(&events_.ts_event[ahead]);
            __builtin_prefetch(&events_.price_ticks[ahead]);
            // order_id is loaded a further kPrefetchSlot rows ahead, because the hash prefetch
            // below reads order_id at cursor_ + kPrefetchSlot.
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
        // prefetch_entry looks the id up in the hash map, which is why the slot stage runs further
        // ahead than this one.
        if (cursor_ + kPrefetchEntry < events_.count) prefetch_entry(events_.order_id[cursor_ + kPrefetchEntry], false);
        if (cursor_ + kPrefetchNeighbours < events_.count)
            prefetch_entry(events_.order_id[cursor_ + kPrefetchNeighbours], true);
        // Our actions whose time comes before the next row (and not after until_ns).
        const std::int64_t next_due = next_row_time();
        // Actions due no later than both the next row and until_ns are applied first. One due at
        // exactly the next row's time goes before that row. now_ns_ never moves backwards, and a
        // fill can stop the call before any row is read.
        while (!pending_.empty() && pending_.top().effect_ns <= std::min(next_due, until_ns)) {
            now_ns_ = std::max(now_ns_, pending_.top().effect_ns);
            apply_first_pending();
            if (filled()) return StopReason::kFill;
        }
        // The end of data is reported ahead of end_row and the time limit. A caller therefore sees
        // kEnd once rows run out, even when until_ns was also reached.
        if (cursor_ >= events_.count) return StopReason::kEnd;
        if (cursor_ >= end_row) return StopReason::kRows;
        // A row later than until_ns is left unread, and the clock stands at until_ns on return.
        if (next_ts > until_ns) {
            now_ns_ = std::max(now_ns_, until_ns);
            return StopReason::kTime;
        }
        // The touch is read before the row only when stop_on_top asks for it. Otherwise both
        // values stay 0 and are never compared.
        const std::int64_t bid = stop_on_top ? best_bid() : 0;
        const std::int64_t ask = stop_on_top ? best_ask() : 0;
        now_ns_ = std::max(now_ns_, next_ts);
        // row_venue_ns_ keeps the highest venue time seen, so a row with an earlier ts_event
        // cannot move venue time backwards.
        row_venue_ns_ = std::max(row_venue_ns_, events_.ts_event[cursor_]);
        venue_ns_ = std::max(venue_ns_, row_venue_ns_);
        apply_row(cursor_);
        // This must be asked before the cursor moves. end_event then checks the event's crossings
        // and adds up its time.
        const bool ended = ends_event(cursor_);
        if (ended) end_event(cursor_);
        ++cursor_;
        if (trace_on_) trace_.push_back(book_hash_);
        if (filled()) return StopReason::kFill;
        // A touch change stops at the row that caused it, even inside an event. An event stop
        // waits for the event's end. Any mode but kEvery stops there only if book_changed_ is set
        // or some queue is marked dirty.
        if (stop_on_top && (bid != best_bid() || ask != best_ask())) return StopReason::kTop;
        if (ended && event_stops != EventStops::kNone &&
            (event_stops == EventStops::kEvery || book_changed_ || !queue_dirty_.empty()))
            return StopReason::kEvent;
    }
}

// Ids not found in the book, such as a new add's, are skipped. Otherwise it loads either the entry
// itself or its neighbours.
void OverlaySimulator::prefetch_entry(std::int64_t order_id, bool neighbours) const noexcept {
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node == kNil) return;
    if (neighbours) market_nodes_.prefetch_neighbours(node);
    else market_nodes_.prefetch(node);
}

// The last row always ends an event. Otherwise the next row's receive time must differ, and when
// the data marks events the row must also be flagged last. E.g. times 5, 5, 7 with the first row
// flagged: it still does not end an event, since the next row shares its time.
bool OverlaySimulator::ends_event(std::int64_t row) const noexcept {
    if (row + 1 >= events_.count) return true;
    if (marks_events_ && (events_.flags[row] & kFlagLast) == 0) return false;
    return events_.ts_ns[row + 1] != events_.ts_ns[row];
}

// The span since the previous event end counts as trading time only if measuring_ was set at that
// end. It counts as crossed time only if the book was crossed there. E.g. a crossed end at 100,
// then an end at 130: both totals grow by 30.
void OverlaySimulator::end_event(std::int64_t row) {
    if (!crossings_.empty()) check_crossings();
    const std::int64_t at = events_.ts_ns[row];
    if (measuring_) {
        trading_ns_ += at - last_end_ns_;
        if (last_end_crossed_) crossed_ns_ += at - last_end_ns_;
    }
    measuring_ = trading_;
    last_end_ns_ = at;
    const std::int64_t bid = best_bid();
    const std::int64_t ask = best_ask();
    // A missing side never counts as crossed; equal prices do.
    last_end_crossed_ = bid != kNoPrice && ask != kNoPrice && bid >= ask;
    whole_bid_ = bid;
    whole_ask_ = ask;
}

void OverlaySimulator::clear_crossings() noexcept {
    // What crossed our orders earlier in the event is gone with the book.
    for (Crossing& crossing : crossings_) crossing.cleared = true;
}

// ---- our orders' records and queries --------------------------------------------

void OverlaySimulator::log_sent(std::int64_t order_id, const OwnOrder& order) {
    // Appends one record per order sent, in sending order, stamped with the receive clock. It
    // starts as pending with no reason.
    OrderRecord record;
    record.order_id = order_id;
    // A market order is logged with price -1.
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

// Ids are dense and 1-based: every id from 1 to the count of our orders is known, finished ones
// included. 0 and negative ids are not.
bool OverlaySimulator::has_order(std::int64_t order_id) const noexcept {
    return order_id >= 1 && static_cast<std::uint64_t>(order_id) <= own_orders_.size();
}

OrderState OverlaySimulator::order_state(std::int64_t order_id) const { return own(order_id).state; }
std::int32_t OverlaySimulator::order_remaining(std::int64_t order_id) const { return own(order_id).size; }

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
    // A too-late cancel is still logged as an event, but it leaves the record's state and reason
    // as they were.
    if (reason == EventReason::kCancelTooLate) return;  // the order's own state did not change
    record.state = event.state;
    record.reason = event.reason;
}

void OverlaySimulator::finish(std::int64_t order_id, OrderState state, EventReason reason) {
    finish(order_id, state, reason, now_ns_, venue_ns_);
}

void OverlaySimulator::finish(std::int64_t order_id, OrderState state, EventReason reason, std::int64_t ts_ns,
                              std::int64_t ts_event_ns) {
    // The order's own state is set before the event is noted. The record also gets the end times
    // on both clocks.
    own(order_id).state = state;
    note_event(order_id, state, reason, ts_ns, ts_event_ns);
    OrderRecord& record = log_entry(order_id);
    record.end_ns = ts_ns;
    record.end_event_ns = ts_event_ns;
}

std::int64_t OverlaySimulator::best_own(std::uint8_t side) const noexcept {
    // Our best bid is the highest key in the price map, and our best ask the lowest.
    if (side == kBid) return own_bid_prices_.empty() ? kNoPrice : own_bid_prices_.rbegin()->first;
    return own_ask_prices_.empty() ? kNoPrice : own_ask_prices_.begin()->first;
}

std::vector<OwnOrderRow> OverlaySimulator::own_orders() const {
    std::vector<OwnOrderRow> rows;
    rows.reserve(resting_ids_.size());
    for (const std::int64_t id : resting_ids_) rows.push_back(own_order_row(id));
    return rows;
}

OwnOrderRow OverlaySimulator::own_order_row(std::int64_t order_id) const {
    const OwnOrder& order = own(order_id);
    // The order must be resting, since its level is dereferenced without a null check.
    const Level& level = *level_at(order.side, order.price_ticks);
    // taken_ahead counts only when stamped with the current queue_epoch_. One from an older epoch
    // reads as 0.
    const std::int64_t taken = order.taken_epoch == queue_epoch_ ? order.taken_ahead : 0;
    return {order_id, order.side, order.price_ticks, order.size, size_ahead(order), order.orders_ahead,
            level.aggregate, taken};
}

// Merges the level's market list and our list, both in seq order, into one queue in time priority.
// On equal seq the market order goes first. Returns empty where no level is kept.
std::vector<QueueRow> OverlaySimulator::queue_at(std::uint8_t side, std::int64_t price_ticks) const {
    std::vector<QueueRow> rows;
    const Level* level = level_at(side, price_ticks);
    if (level == nullptr) return rows;
    std::uint32_t market = level->market.head;
    std::uint32_t mine = level->own.head;
    while (market != kNil || mine != kNil) {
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
    // The ladders' own bitmap checks come first, and the first problem found is returned.
    if (const std::string_view problem = bids_.check(); !problem.empty()) return std::string(problem);
    if (const std::string_view problem = asks_.check(); !problem.empty()) return std::string(problem);
    std::string failure;
    std::size_t market_seen = 0;
    std::size_t own_seen = 0;
    auto check_level = [&](std::uint8_t side, std::int64_t price, const Level& level, bool active) {
        if (!failure.empty()) return;
        // A level must be active exactly when its aggregate is positive, and the aggregate may
        // never be negative.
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
            // Each market entry must match its level's side and price and have a positive size.
            // Its spent must lie within 0..size, its seq must rise strictly along the list, and
            // the id map must lead back to this node.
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
        // The level's known, spent and snapshot sums must equal those rebuilt from its list. taken
        // must lie within 0..aggregate. The aggregate may exceed what is known but never fall
        // short of it.
        if (known != level.known || spent != level.spent || snapshot != level.snapshot || level.taken < 0 ||
            level.taken > level.aggregate || level.aggregate < level.known) {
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
            // The queue ahead is rebuilt from market orders with a smaller seq. E.g. market seqs 3
            // (size 5), 7 (size 2) and 12, with our seq 9: ahead 7, count 2.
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
            // While rebuilding_ is set, the counts ahead are not compared.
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
    if (!crossing_problem_.empty()) return crossing_problem_;
    // The orders reached through levels must equal both the id map's size and the node pool's live
    // count. Any gap means an entry left unlinked from its level.
    if (market_seen != market_by_id_.size() || market_seen != market_nodes_.live()) return "recorded orders are lost";
    if (own_seen != resting_ids_.size() || own_seen != own_nodes_.live()) return "own orders are lost";
    std::size_t priced = 0;
    // Each price map holds a count of our resting orders per price, and the counts must add up to
    // the orders found in levels.
    for (const auto* prices : {&own_bid_prices_, &own_ask_prices_})
        for (const auto& [price, count] : *prices) priced += static_cast<std::size_t>(count);
    if (priced != own_seen) return "own order prices out of step";
    // Our bids stay below our asks.
    if (!own_bid_prices_.empty() && !own_ask_prices_.empty() &&
        own_bid_prices_.rbegin()->first >= own_ask_prices_.begin()->first)
        return "own orders cross each other";
    // Bid fills add to the position and ask fills subtract. E.g. buy 3, then sell 1: 2.
    std::int64_t position = 0;
    for (const SimFill& fill : fills_) position += fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
    if (position != position_) return "position differs from the fills";
    return "";
}

}  // namespace mbo::sim
