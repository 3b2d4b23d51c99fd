// The level-2 venue: the recorded levels, trade prints and level changes at event
// ends with the queue model's estimates, and our actions.

#include "l2_simulator.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <cmath>

namespace mbo::sim {

namespace {

// Any value other than kBid maps to kBid, so callers pass only kBid or kAsk; apply_trade is
// reached only for sided prints.
constexpr std::uint8_t opposite_side(std::uint8_t side) noexcept { return side == kBid ? kAsk : kBid; }

// For resting orders on `side`: is price a reached before price b by an aggressor?
constexpr bool better(std::uint8_t side, std::int64_t a, std::int64_t b) noexcept {
    // Bids rank higher prices first and asks lower prices first; equal prices are never better.
    // Example: better(kBid, 101, 100) is true, better(kAsk, 101, 100) is false.
    return side == kBid ? a > b : a < b;
}

// A limit on `side` at `limit` reaches a resting price `price` of the other side.
constexpr bool reaches(std::uint8_t side, std::int64_t limit, std::int64_t price) noexcept {
    // Inclusive on both sides: a buy limit at 100 reaches asks at 100 or below, and a sell limit
    // at 100 reaches bids at 100 or above.
    return side == kBid ? price <= limit : price >= limit;
}

}  // namespace

L2Simulator::L2Simulator(L2Columns rows, L2Config config, std::uint32_t ladder_window)
    : rows_(rows), config_(config), bids_(ladder_window), asks_(ladder_window) {
    // Without a venue-time column, venue times are read from the receive-time column, so
    // row_venue_ns_ and next_row_time still have a column to read.
    if (rows_.ts_event == nullptr) rows_.ts_event = rows_.ts_ns;
    // Flags decide event ends only if at least one row carries kFlagLast. A flags column with no
    // such row leaves ends_event splitting events by a change of ts_ns alone, instead of never
    // ending an event before the last row.
    if (rows_.flags != nullptr)
        marks_events_ = std::any_of(rows_.flags, rows_.flags + rows_.count,
                                    [](std::uint8_t f) { return (f & kFlagLast) != 0; });
}

// ---- the book ----------------------------------------------------------------------

L2Simulator::Level* L2Simulator::level_at(std::uint8_t side, std::int64_t price) noexcept {
    // Lookup only; callers treat a null result as "no level at this price".
    return side == kBid ? bids_.find(price) : asks_.find(price);
}
const L2Simulator::Level* L2Simulator::level_at(std::uint8_t side, std::int64_t price) const noexcept {
    return side == kBid ? bids_.find(price) : asks_.find(price);
}
L2Simulator::Level& L2Simulator::level_for(std::uint8_t side, std::int64_t price) {
    // Used where a level must exist to be written (set_size, rest), unlike level_at, which callers
    // null-check.
    return side == kBid ? bids_.get(price) : asks_.get(price);
}
bool L2Simulator::has_side(std::uint8_t side) const noexcept {
    // A side has a best price only while some level on it is marked active, which set_size keeps
    // equal to size > 0.
    return side == kBid ? bids_.has_active() : asks_.has_active();
}
std::int64_t L2Simulator::best_of(std::uint8_t side) const noexcept {
    // kNoPrice when the side is empty, so the ladder's best() is asked only of a non-empty side.
    if (!has_side(side)) return kNoPrice;
    return side == kBid ? bids_.best() : asks_.best();
}
bool L2Simulator::next_behind(std::uint8_t side, std::int64_t price, std::int64_t& out) const noexcept {
    // Moves out to the next price behind `price` on that side and reports whether there was one;
    // every walk from the best price here uses it as the for-loop update, so the walk ends at the
    // side's last level.
    return side == kBid ? bids_.behind(price, out) : asks_.behind(price, out);
}
std::int64_t L2Simulator::best_bid() const noexcept { return best_of(kBid); }
std::int64_t L2Simulator::best_ask() const noexcept { return best_of(kAsk); }

std::int64_t L2Simulator::best_size(std::uint8_t side) const noexcept {
    const std::int64_t best = best_of(side);
    // An empty side has size 0, not an error.
    return best == kNoPrice ? 0 : level_at(side, best)->size;
}

std::vector<DepthLevel> L2Simulator::depth(std::uint8_t side, std::size_t levels) const {
    std::vector<DepthLevel> out;
    std::int64_t price = best_of(side);
    // Stops at `levels` entries or at the side's end, whichever is first; a side with 2 levels
    // asked for 5 gives 2.
    for (bool more = price != kNoPrice; more && out.size() < levels; more = next_behind(side, price, price))
        out.push_back({price, level_at(side, price)->size});
    return out;
}

void L2Simulator::set_size(std::uint8_t side, std::int64_t price, std::int64_t size) {
    Level& level = level_for(side, price);
    // before < 0 marks a level untouched in this event. Only its first change stores the size it
    // had at the event's start and queues it in changed_, so a level going 10, 7, 12 in one event
    // keeps before = 10 and appears in changed_ once.
    if (level.before < 0) {
        level.before = level.size;
        changed_.emplace_back(side, price);
    }
    // Negative recorded sizes count as 0.
    level.size = std::max<std::int64_t>(size, 0);
    level.taken = 0;  // the recording changed the level: what our orders took is back
    // Only changes at or better than the watched prices (bids at or above watch_bid_from_, asks at
    // or below watch_ask_to_) set book_changed_, which lets run stop at the event's end.
    if (watch_book_ && (side == kBid ? price >= watch_bid_from_ : price <= watch_ask_to_)) book_changed_ = true;
    // Active exactly when size > 0; check_invariants tests this pairing.
    if (side == kBid) bids_.set_active(price, level.size > 0);
    else asks_.set_active(price, level.size > 0);
}

void L2Simulator::tidy(std::uint8_t side, std::int64_t price) {
    const Level* level = level_at(side, price);
    // Nothing happens for an unknown price or a level that does not report empty().
    if (level == nullptr || !level->empty()) return;
    if (side == kBid) bids_.release(price);
    else asks_.release(price);
}

bool L2Simulator::out_of_view(std::uint8_t side, std::int64_t price) const noexcept {
    // levels <= 0 means the feed shows every level, so no price is ever hidden.
    if (rows_.levels <= 0) return false;
    std::int64_t at = best_of(side);
    if (at == kNoPrice || !better(side, at, price)) return false;  // at or better than the best: in view
    // Walks to the window's last shown level. Example with levels = 2 and bids 101, 100, 99: `at`
    // goes from 101 to 100; 99 is worse than 100, so it is out of view, while 100 is in view.
    for (std::int32_t seen = 1; seen < rows_.levels; ++seen)
        if (!next_behind(side, at, at)) return false;  // the window is not full: all of the side is seen
    return better(side, at, price);  // the window's worst level is better than the price
}

// ---- replay -------------------------------------------------------------------------

void L2Simulator::apply_row(std::int64_t row) {
    const std::uint8_t action = rows_.action[row];
    const std::uint8_t side = rows_.side[row];
    // Rows whose side is neither kBid nor kAsk never change a level or fill an order.
    const bool sided = side == kBid || side == kAsk;
    switch (action) {
        case kLevelUpdate:
            if (sided) set_size(side, rows_.price_ticks[row], rows_.size[row]);
            break;
        case kTrade:
            // A sided print sets trading_; unsided prints leave it as it is. end_event reads it to
            // start counting trading time.
            trading_ = trading_ || sided;
            // Zero-size prints fill nothing.
            if (sided && rows_.size[row] > 0) apply_trade(side, rows_.price_ticks[row], rows_.size[row], row);
            break;
        case kClear:
            apply_clear();
            break;
        // Any other action code is skipped.
        default:
            break;
    }
}

void L2Simulator::apply_clear() {
    // Prices are collected first because set_size(…, 0) deactivates each level, which would break
    // a next_behind walk done at the same time.
    std::vector<std::pair<std::uint8_t, std::int64_t>> levels;
    for (const std::uint8_t side : {kBid, kAsk}) {
        std::int64_t price = best_of(side);
        for (bool more = price != kNoPrice; more; more = next_behind(side, price, price)) levels.emplace_back(side, price);
    }
    for (const auto& [side, price] : levels) set_size(side, price, 0);
    // Every resting order is flagged to rejoin, so update_estimates places it at the back of
    // whatever level the recording rebuilds.
    for (const std::int64_t id : resting_ids_) own(id).rejoin = true;
    // cleared_ lets update_estimates also rejoin orders whose level got no new size in this event;
    // end_event resets it.
    cleared_ = true;
}

StopReason L2Simulator::run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row,
                            EventStops event_stops) {
    const std::size_t fills_before = fills_.size();
    // Counts only fills made during this call to run.
    const auto filled = [&] { return stop_on_fill && fills_.size() != fills_before; };
    for (;;) {
        // kMaxTime once rows are exhausted, so only pending actions up to until_ns can still
        // apply.
        const std::int64_t next_ts = cursor_ < rows_.count ? rows_.ts_ns[cursor_] : kMaxTime;
        const std::int64_t next_due = next_row_time();
        // Our actions due at or before the next row, and not after until_ns, apply first; an
        // action whose effect time equals the row's time goes before that row.
        while (!pending_.empty() && pending_.top().effect_ns <= std::min(next_due, until_ns)) {
            // The clock never goes back, even if an action's effect time is earlier than the last
            // row's.
            now_ns_ = std::max(now_ns_, pending_.top().effect_ns);
            apply_first_pending();
            if (filled()) return StopReason::kFill;
        }
        // kEnd is checked before kRows, and both before kTime.
        if (cursor_ >= rows_.count) return StopReason::kEnd;
        if (cursor_ >= end_row) return StopReason::kRows;
        if (next_ts > until_ns) {
            // The clock moves forward to until_ns, so a call with until_ns = 500 and the next row
            // at 700 leaves now_ns_ at 500.
            now_ns_ = std::max(now_ns_, until_ns);
            return StopReason::kTime;
        }
        // The best prices are taken before the row only when a change of them should stop the run.
        const std::int64_t bid = stop_on_top ? best_bid() : 0;
        const std::int64_t ask = stop_on_top ? best_ask() : 0;
        now_ns_ = std::max(now_ns_, next_ts);
        // Venue time is the running maximum of ts_event, so an out-of-order ts_event never moves
        // venue_ns_ back.
        row_venue_ns_ = std::max(row_venue_ns_, rows_.ts_event[cursor_]);
        venue_ns_ = std::max(venue_ns_, row_venue_ns_);
        apply_row(cursor_);
        // The event end is judged on the current row before the cursor moves past it.
        const bool ended = ends_event(cursor_);
        if (ended) end_event(cursor_);
        ++cursor_;
        if (filled()) return StopReason::kFill;
        // Only the best prices are compared; a change of size at the best leaves the run going.
        if (stop_on_top && (bid != best_bid() || ask != best_ask())) return StopReason::kTop;
        // kEvery stops at each event end; any other mode stops only if a watched part of the book
        // changed or some queue estimate was listed.
        if (ended && event_stops != EventStops::kNone &&
            (event_stops == EventStops::kEvery || book_changed_ || !queue_dirty_.empty()))
            return StopReason::kEvent;
    }
}

bool L2Simulator::ends_event(std::int64_t row) const noexcept {
    // The last row always ends an event.
    if (row + 1 >= rows_.count) return true;
    if (marks_events_ && (rows_.flags[row] & kFlagLast) == 0) return false;
    // Even a flagged row does not end the event if the next row has the same receive time.
    // Example: times 5, 5, 6 with no flags: row 0 does not end, row 1 does.
    return rows_.ts_ns[row + 1] != rows_.ts_ns[row];
}

void L2Simulator::end_event(std::int64_t row) {
    const std::int64_t bid = best_bid();
    const std::int64_t ask = best_ask();
    // The recorded book is crossed when the best bid is at or above the best ask.
    const bool crossed = bid != kNoPrice && ask != kNoPrice && bid >= ask;
    if (!changed_.empty()) {
        // Crossings settle only in an uncrossed book with resting orders of ours, and before
        // estimates update, so fills use the estimates from before this event.
        if (!crossed && !resting_ids_.empty()) settle_crossings(row);
        update_estimates();
        for (const auto& [side, price] : changed_) {
            // before goes back to -1 so the next event's first set_size records the level's start
            // size again.
            if (Level* level = level_at(side, price)) level->before = -1;
            tidy(side, price);
        }
        changed_.clear();
    }
    cleared_ = false;
    const std::int64_t at = rows_.ts_ns[row];
    if (measuring_) {
        // The span since the previous event end counts as trading time once trading was seen by
        // that end, and as crossed time if the book was crossed then. Example: previous end at
        // 100, crossed, this end at 150: both totals grow by 50.
        trading_ns_ += at - last_end_ns_;
        if (last_end_crossed_) crossed_ns_ += at - last_end_ns_;
    }
    measuring_ = trading_;
    last_end_ns_ = at;
    last_end_crossed_ = crossed;
}

void L2Simulator::settle_crossings(std::int64_t row) {
    // New size on one side at or through our price on the other would have traded
    // with us: it fills our orders it reaches, best price first, up to its size.
    for (const auto& [side, price] : changed_) {
        const Level* level = level_at(side, price);
        // Only levels that grew in this event can have traded with us.
        if (level == nullptr || level->size <= level->before) continue;
        const std::uint8_t ours = opposite_side(side);
        // Skipped unless our best order on the other side is at or through this price.
        if (!own_reaches(ours, price)) continue;
        // Only the growth is filled against: before 3, size 10 gives a volume of 7.
        std::int64_t volume = level->size - std::max<std::int64_t>(level->before, 0);
        collect_resting(ours, price, scratch_);
        // The loop walks its own copy of the ids, so nothing it calls can change the list it
        // walks.
        const std::vector<std::int64_t> ids = scratch_;
        for (const std::int64_t id : ids) {
            if (volume <= 0) break;
            // Each order takes the smaller of the volume left and its remaining size.
            const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume, own(id).size));
            volume -= fill;
            // Time-stamped at the row's receive time and the running venue time.
            fill_resting(id, fill, row, FillKind::kCrossing, rows_.ts_ns[row], row_venue_ns_);
        }
    }
}

void L2Simulator::update_estimates() {
    for (const auto& [side, price] : changed_) {
        const Level* level = level_at(side, price);
        if (level == nullptr || level->own.empty()) continue;
        // Computed once per level, since every order at it shares the answer.
        const bool hidden = out_of_view(side, price);
        const double now = static_cast<double>(level->size);
        for (const std::int64_t id : level->own) {
            OwnOrder& order = own(id);
            if (order.rejoin) {  // the book was cleared: it waits behind the rebuilt level
                order.rejoin = false;
                join_back(order);
            } else if (hidden) {
                // A hidden order keeps its last estimate until its level is seen again.
                order.in_view = false;
            } else if (!order.in_view) {  // seen again: kept within the level (the whole level if never seen)
                // Example: a seen order with 8 ahead and a level now showing 5 gets 5; an order
                // never seen gets 5 as well.
                order.ahead = order.seen ? std::min(order.ahead, now) : now;
                order.in_view = order.seen = true;
                order.traded = 0;
            } else {
                // The queue model turns the size before the event, the size now and the prints at
                // this price since the last update into a new estimate; traded then restarts from
                // zero.
                order.ahead = config_.model.after_change(order.ahead, static_cast<double>(level->before), now,
                                                         order.traded);
                order.traded = 0;
            }
            // Every order whose estimate may have moved goes through queue_looked_at, which tracks
            // how much of the queue ahead of it was taken.
            queue_looked_at(id);
        }
    }
    if (cleared_) {  // orders at levels the rebuilt book does not show wait behind nothing
        for (const std::int64_t id : resting_ids_) {
            OwnOrder& order = own(id);
            if (order.rejoin) {
                order.rejoin = false;
                join_back(order);
                queue_looked_at(id);
            }
        }
    }
}

void L2Simulator::queue_looked_at(std::int64_t id) {
    OwnOrder& order = own(id);
    // Only orders with a known queue track it. A fall in the rounded estimate adds to taken_ahead,
    // which restarts from zero whenever queue_epoch_ has changed since the order last counted; a
    // rise adds nothing. Example: 10 seen before, rounded(order.ahead) now 6: taken_ahead grows by
    // 4.
    if (order.seen) {
        const std::int64_t ahead = rounded(order.ahead);
        if (ahead < order.ahead_seen) {
            if (order.taken_epoch != queue_epoch_) {
                order.taken_ahead = 0;
                order.taken_epoch = queue_epoch_;
            }
            order.taken_ahead += order.ahead_seen - ahead;
        }
        order.ahead_seen = ahead;
    }
    // queue_listed keeps each order listed once in queue_dirty_ until clear_queue_changes.
    if (watch_queues_ && !order.queue_listed) {
        order.queue_listed = true;
        queue_dirty_.push_back(id);
    }
}

void L2Simulator::clear_queue_changes() noexcept {
    // Clearing the marks lets each order be listed again on its next change.
    for (const std::int64_t id : queue_dirty_) own(id).queue_listed = false;
    queue_dirty_.clear();
}

void L2Simulator::watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept {
    watch_bid_from_ = bid_from;
    watch_ask_to_ = ask_to;
    // The pair (int64 max, int64 min) turns watching off; any other pair turns it on.
    watch_book_ = bid_from != std::numeric_limits<std::int64_t>::max() ||
                  ask_to != std::numeric_limits<std::int64_t>::min();
}

std::int64_t L2Simulator::level_size(std::uint8_t side, std::int64_t price_ticks) const noexcept {
    const Level* level = level_at(side, price_ticks);
    // Unknown prices have size 0.
    return level != nullptr ? level->size : 0;
}

std::size_t L2Simulator::depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept {
    std::size_t found = 0;
    std::int64_t price = best_of(side);
    // Writes at most `count` entries into the caller's buffer and returns how many it wrote.
    for (bool more = price != kNoPrice; more && found < count; more = next_behind(side, price, price))
        out[found++] = {price, level_at(side, price)->size};
    return found;
}

std::int64_t L2Simulator::nth_price(std::uint8_t side, std::size_t count) const noexcept {
    std::size_t found = 0;
    std::int64_t price = best_of(side);
    // count is 1-based: 1 gives the best price, 3 the third; count 0 also gives the best, and a
    // side with fewer levels gives kNoPrice.
    for (bool more = price != kNoPrice; more; more = next_behind(side, price, price))
        if (++found >= count) return price;
    return kNoPrice;
}

void L2Simulator::join_back(OwnOrder& order) {
    const Level* level = level_at(order.side, order.price_ticks);
    // An order at a visible level joins behind its whole recorded size (12 ahead at a level of
    // 12); out of view it has no estimate: ahead 0 and seen false.
    order.in_view = !out_of_view(order.side, order.price_ticks);
    order.seen = order.in_view;
    order.ahead = order.in_view && level != nullptr ? static_cast<double>(level->size) : 0.0;
    order.traded = 0;
}

// ---- fills of resting orders -----------------------------------------------------------

bool L2Simulator::own_reaches(std::uint8_t side, std::int64_t price) const noexcept {
    // own_bid_prices_ and own_ask_prices_ count resting orders per price in price order, so the
    // highest bid and the lowest ask are our best prices.
    if (side == kBid) return !own_bid_prices_.empty() && own_bid_prices_.rbegin()->first >= price;
    return !own_ask_prices_.empty() && own_ask_prices_.begin()->first <= price;
}

void L2Simulator::collect_resting(std::uint8_t side, std::int64_t worst, std::vector<std::int64_t>& ids) const {
    ids.clear();
    const auto add_level = [&](std::int64_t price) {
        // Within a level, ids come in the order they rested.
        for (const std::int64_t id : level_at(side, price)->own) ids.push_back(id);
    };
    if (side == kBid) {
        // Walks our prices from the best back to `worst`, inclusive.
        for (auto it = own_bid_prices_.rbegin(); it != own_bid_prices_.rend() && it->first >= worst; ++it)
            add_level(it->first);
    } else {
        for (auto it = own_ask_prices_.begin(); it != own_ask_prices_.end() && it->first <= worst; ++it)
            add_level(it->first);
    }
}

void L2Simulator::apply_trade(std::uint8_t aggressor, std::int64_t price, std::int64_t size, std::int64_t row) {
    const std::uint8_t side = opposite_side(aggressor);
    // Prints fill only the side opposite the aggressor, and only if our best order there is at or
    // through the print's price.
    if (!own_reaches(side, price)) return;
    collect_resting(side, price, scratch_);
    const std::vector<std::int64_t> ids = scratch_;
    std::int64_t volume = size;
    std::int64_t own_ahead = 0;  // at the print's price: our orders' size in front
    for (const std::int64_t id : ids) {
        const OwnOrder& order = own(id);
        if (order.price_ticks != price) {  // the aggressor went through our price
            // Once the print's volume is spent, orders through its price are skipped, not filled.
            if (volume <= 0) continue;
            const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.size));
            volume -= fill;
            fill_resting(id, fill, row, FillKind::kThrough, rows_.ts_ns[row], row_venue_ns_);
            continue;
        }
        // At our price the print takes from the front: the size estimated ahead
        // first, a fractional estimate counted as the nearest whole size. Of an
        // order whose level was never seen nothing is known.
        const std::int64_t ahead = order.seen ? static_cast<std::int64_t>(std::llround(order.ahead)) : size;
        // The volume left after the estimated queue ahead and our own earlier orders at this
        // price. Example: print 10, ahead 6, our orders of 3 then 5: the first fills 3 (reach 4),
        // the second fills 1 (reach 7 - 6 - 0). An order never seen has the print's size as ahead,
        // so it is never filled at its own price.
        const std::int64_t reach = volume - ahead - own_ahead;
        own_ahead += order.size;
        if (reach <= 0) continue;
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(reach, order.size));
        volume -= fill;
        own_ahead -= fill;
        fill_resting(id, fill, row, FillKind::kFront, rows_.ts_ns[row], row_venue_ns_);
    }
    if (const Level* level = level_at(side, price)) {
        for (const std::int64_t id : level->own) {
            OwnOrder& order = own(id);
            // The whole print moves every order still at the level forward, down to 0, and adds to
            // traded, which after_change uses at the event's end.
            order.ahead = std::max(order.ahead - static_cast<double>(size), 0.0);
            order.traded += static_cast<double>(size);
            queue_looked_at(id);
        }
    }
}

void L2Simulator::fill_resting(std::int64_t id, std::int32_t size, std::int64_t row, FillKind kind,
                               std::int64_t ts_ns, std::int64_t ts_event_ns) {
    OwnOrder& order = own(id);
    record_fill(id, order.price_ticks, size, row, kind, ts_ns, ts_event_ns);
    order.size -= size;
    // A partial fill leaves the order resting with its place; a full fill takes it off the book
    // before it is marked filled.
    if (order.size == 0) {
        unrest(id);
        finish(id, OrderState::kFilled, EventReason::kFilled, ts_ns, ts_event_ns);
    }
}

void L2Simulator::record_fill(std::int64_t id, std::int64_t price, std::int32_t size, std::int64_t row,
                              FillKind kind, std::int64_t ts_ns, std::int64_t ts_event_ns) {
    const OwnOrder& order = own(id);
    SimFill fill;
    fill.order_id = id;
    fill.ts_ns = ts_ns;
    fill.ts_event_ns = ts_event_ns;
    fill.price_ticks = price;
    fill.row = row;
    // A taking fill has no queue position: size_ahead is -1 and maker 0.
    fill.size_ahead = kind == FillKind::kTaking ? -1 : rounded(order.ahead);
    fill.market_bid = best_bid();
    fill.market_ask = best_ask();
    fill.size = size;
    fill.side = order.side;
    fill.maker = kind == FillKind::kTaking ? 0 : 1;
    fill.kind = static_cast<std::uint8_t>(kind);
    fills_.push_back(fill);
    // Buys add to the position and sells subtract; check_invariants recomputes it from the fills.
    position_ += order.side == kBid ? size : -static_cast<std::int64_t>(size);
    OrderRecord& record = log_entry(id);
    record.filled += size;
    ++record.fills;
    // A negative first_fill_ns means no fill yet, so only the first fill sets it.
    if (record.first_fill_ns < 0) record.first_fill_ns = ts_ns;
    record.last_fill_ns = ts_ns;
}

// ---- our actions ------------------------------------------------------------------------

std::int64_t L2Simulator::send(Action action, std::int64_t latency_ns) {
    action.sent = next_sent_++;
    // Negative latencies count as 0, and the effect time saturates instead of overflowing.
    action.effect_ns = saturating_add(now_ns_, std::max<std::int64_t>(latency_ns, 0));
    // An action with no latency, due no later than the next row, applies at once after any earlier
    // pending ones, keeping their order; anything else waits in pending_ for run.
    if (latency_ns <= 0 && action.effect_ns <= next_row_time()) {
        while (!pending_.empty() && pending_.top().effect_ns <= action.effect_ns) apply_first_pending();
        venue_ns_ = std::max(venue_ns_, action.effect_ns);
        apply_action(action);
    } else {
        pending_.push(action);
    }
    return action.order_id;
}

std::int64_t L2Simulator::next_row_time() const noexcept {
    if (cursor_ >= rows_.count) return kMaxTime;
    // With the receive clock, rows are due at ts_ns; otherwise at their venue time, never before
    // the running venue time.
    if (config_.clock == Clock::kReceive) return rows_.ts_ns[cursor_];
    return std::max(row_venue_ns_, rows_.ts_event[cursor_]);
}

void L2Simulator::log_sent(std::int64_t id, const OwnOrder& order) {
    OrderRecord record;
    record.order_id = id;
    // Market orders log price -1.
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

std::int64_t L2Simulator::send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size, TimeInForce tif,
                                     std::int64_t latency_ns) {
    OwnOrder order;
    order.price_ticks = price_ticks;
    order.size = size;
    order.side = side;
    order.tif = tif;
    own_orders_.push_back(order);
    // Ids are 1-based positions in own_orders_: the first order sent is 1, matching has_order.
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    log_sent(id, order);
    return send(Action{0, 0, id, price_ticks, size, ActionKind::kPlace}, latency_ns);
}

std::int64_t L2Simulator::send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns) {
    OwnOrder order;
    order.size = size;
    order.side = side;
    // Market orders are always IOC, so an unfilled remainder never rests.
    order.tif = TimeInForce::kIoc;
    order.market = true;
    own_orders_.push_back(order);
    const auto id = static_cast<std::int64_t>(own_orders_.size());
    log_sent(id, order);
    return send(Action{0, 0, id, 0, size, ActionKind::kPlace}, latency_ns);
}

bool L2Simulator::send_cancel(std::int64_t id, std::int64_t latency_ns) {
    // Only the id is checked here; an order that is no longer resting when the cancel arrives gets
    // kCancelTooLate.
    if (!has_order(id)) return false;
    OrderRecord& record = log_entry(id);
    // cancel_sent_ns keeps the first cancel's time; cancels counts every one.
    if (record.cancel_sent_ns < 0) record.cancel_sent_ns = now_ns_;
    ++record.cancels;
    send(Action{0, 0, id, 0, 0, ActionKind::kCancel}, latency_ns);
    return true;
}

bool L2Simulator::send_modify(std::int64_t id, std::int64_t price_ticks, std::int32_t size, std::int64_t latency_ns) {
    if (!has_order(id)) return false;
    ++log_entry(id).modifies;
    send(Action{0, 0, id, price_ticks, size, ActionKind::kModify}, latency_ns);
    return true;
}

void L2Simulator::rest(std::int64_t id) {
    OwnOrder& order = own(id);
    Level& level = level_for(order.side, order.price_ticks);
    // Appending keeps our orders at a price in time order, and seq rises with each rest;
    // check_invariants demands both.
    level.own.push_back(id);
    order.seq = next_seq_++;
    order.state = OrderState::kResting;
    order.rejoin = false;
    join_back(order);
    order.ahead_seen = order.seen ? rounded(order.ahead) : 0;  // a new place: nothing taken from ahead of it yet
    order.taken_ahead = 0;
    order.taken_epoch = queue_epoch_;
    // Counts of our orders per price; unrest removes a price when its count reaches 0.
    ++(order.side == kBid ? own_bid_prices_ : own_ask_prices_)[order.price_ticks];
    resting_ids_.insert(id);
    queue_looked_at(id);
    OrderRecord& record = log_entry(id);
    if (!record.rested) {
        record.rested = 1;
        record.rested_ns = now_ns_;
        // -1 when the level is out of view and nothing is known.
        record.ahead_at_activation = order.seen ? rounded(order.ahead) : -1;
        record.orders_ahead_at_activation = -1;
        record.level_size_at_activation = order.seen ? level_at(order.side, order.price_ticks)->size : -1;
    }
}

void L2Simulator::unrest(std::int64_t id) {
    OwnOrder& order = own(id);
    // Requires the order to be resting: its level, its id in level.own and its price count must
    // all exist.
    Level& level = *level_at(order.side, order.price_ticks);
    level.own.erase(std::find(level.own.begin(), level.own.end(), id));
    auto& prices = order.side == kBid ? own_bid_prices_ : own_ask_prices_;
    if (const auto it = prices.find(order.price_ticks); --it->second == 0) prices.erase(it);
    resting_ids_.erase(id);
    tidy(order.side, order.price_ticks);
}

std::int64_t L2Simulator::available_at(const Level& level) const noexcept {
    // The recorded size minus what our taking orders took since the recording last set this level;
    // never negative.
    return std::max<std::int64_t>(level.size - level.taken, 0);
}

bool L2Simulator::own_opposite_within(std::uint8_t side, std::int64_t limit, bool is_limit) const {
    // Whether we have resting orders on the other side, and for a limit, at or within it; market
    // orders ignore the limit.
    if (side == kBid) return !own_ask_prices_.empty() && (!is_limit || own_ask_prices_.begin()->first <= limit);
    return !own_bid_prices_.empty() && (!is_limit || own_bid_prices_.rbegin()->first >= limit);
}

std::int64_t L2Simulator::available_through(std::uint8_t side, std::int64_t limit, bool is_limit,
                                            std::int64_t want) const {
    const std::uint8_t other = opposite_side(side);
    std::int64_t total = 0;
    std::int64_t price = best_of(other);
    // Sums what can be taken from the best opposite level back, stopping once `want` is reached,
    // past the limit, or, under kCancelIncoming, at a level where our own order would be met
    // first. Used for the FOK check.
    for (bool more = price != kNoPrice; more && total < want; more = next_behind(other, price, price)) {
        if (is_limit && !reaches(side, limit, price)) break;
        if (config_.self_trade == SelfTrade::kCancelIncoming && own_opposite_within(side, price, true)) break;
        total += available_at(*level_at(other, price));
    }
    return total;
}

L2Simulator::Taken L2Simulator::take_liquidity(std::int64_t id, std::int64_t limit, bool is_limit,
                                               std::int32_t size) {
    const std::uint8_t side = own(id).side;
    const std::uint8_t other = opposite_side(side);
    std::int32_t taken = 0;
    // Each pass takes from one level or clears our own orders at one price, until the size is done
    // or nothing within the limit is left.
    while (taken < size) {
        std::int64_t level_price = best_of(other);
        bool have_level = level_price != kNoPrice;
        // Levels already emptied by our earlier taking are skipped.
        while (have_level && available_at(*level_at(other, level_price)) == 0)
            have_level = next_behind(other, level_price, level_price);
        const auto& own_prices = other == kBid ? own_bid_prices_ : own_ask_prices_;
        const bool have_own = !own_prices.empty();
        const std::int64_t own_price =
            !have_own ? 0 : other == kBid ? own_prices.rbegin()->first : own_prices.begin()->first;
        // Our own order at or better than the best recorded level, within the limit, is met first;
        // ties go to our own.
        if (have_own && (!have_level || !better(other, level_price, own_price)) &&
            (!is_limit || reaches(side, limit, own_price))) {
            // kCancelIncoming stops here and reports the self-trade; otherwise our resting orders
            // at that price are cancelled and the pass repeats.
            if (config_.self_trade == SelfTrade::kCancelIncoming) return {taken, true};
            std::vector<std::int64_t> ids;
            collect_resting(other, own_price, ids);
            for (const std::int64_t resting : ids) {
                if (own(resting).price_ticks != own_price) continue;
                unrest(resting);
                finish(resting, OrderState::kCancelled, EventReason::kSelfTrade);
            }
            continue;
        }
        // Example: a buy limit at 101 for 5 against asks 100 x 3 and 101 x 4 takes 3 at 100, then
        // 2 at 101, then stops.
        if (!have_level || (is_limit && !reaches(side, limit, level_price))) break;
        Level& level = *level_at(other, level_price);
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(size - taken, available_at(level)));
        // taken holds the liquidity we used until the recording next sets this level, so later
        // takers see less.
        level.taken += take;
        // Taking fills have no row (-1) and use the current clocks.
        record_fill(id, level_price, take, -1, FillKind::kTaking, now_ns_, venue_ns_);
        taken += take;
    }
    return {taken, false};
}

void L2Simulator::activate(std::int64_t id) {
    OwnOrder& order = own(id);
    // Only the first activation is stored; a modify that reactivates keeps it.
    if (OrderRecord& record = log_entry(id); record.active_ns < 0) {
        record.active_ns = now_ns_;
        record.active_event_ns = venue_ns_;
    }
    const std::uint8_t side = order.side;
    const bool is_limit = !order.market;
    const std::int64_t limit = order.price_ticks;
    if (order.tif == TimeInForce::kPostOnly) {
        const std::int64_t other_best = best_of(opposite_side(side));
        // Post-only is rejected if it would reach the best recorded opposite price or one of our
        // own opposite orders; otherwise it rests without taking.
        const bool takes = (other_best != kNoPrice && reaches(side, limit, other_best)) ||
                           own_opposite_within(side, limit, true);
        if (takes) {
            finish(id, OrderState::kRejected, EventReason::kWouldTake);
        } else {
            rest(id);
            note_event(id, OrderState::kResting, EventReason::kAccepted);
        }
        return;
    }
    // FOK is judged before taking anything, so it either proceeds or cancels untouched.
    if (order.tif == TimeInForce::kFok && available_through(side, limit, is_limit, order.size) < order.size) {
        finish(id, OrderState::kCancelled, EventReason::kFokUnfillable);
        return;
    }
    const Taken taken = take_liquidity(id, limit, is_limit, order.size);
    OwnOrder& after = own(id);
    after.size -= taken.size;
    // Filled in full, stopped by a self-trade, rested as a GTC limit, or else (IOC, FOK, market)
    // its remainder is cancelled.
    if (after.size == 0) {
        finish(id, OrderState::kFilled, EventReason::kFilled);
    } else if (taken.self_trade) {
        finish(id, OrderState::kCancelled, EventReason::kSelfTrade);
    } else if (after.tif == TimeInForce::kGtc && is_limit) {
        rest(id);
        note_event(id, OrderState::kResting, EventReason::kAccepted);
    } else {
        finish(id, OrderState::kCancelled, EventReason::kUnfilledRemainder);
    }
}

void L2Simulator::apply_first_pending() {
    const Action action = pending_.top();
    pending_.pop();
    // Venue time moves to the action's effect time, never back.
    venue_ns_ = std::max(venue_ns_, action.effect_ns);
    apply_action(action);
}

void L2Simulator::apply_action(const Action& action) {
    OwnOrder& order = own(action.order_id);
    switch (action.kind) {
        case ActionKind::kPlace:
            activate(action.order_id);
            return;
        case ActionKind::kCancel:
            // A cancel for an order that is pending or already finished is logged as
            // kCancelTooLate; note_event keeps that out of the order's record.
            if (order.state != OrderState::kResting) {
                note_event(action.order_id, order.state, EventReason::kCancelTooLate);
                return;
            }
            {
                OrderRecord& record = log_entry(action.order_id);
                // -1 when the order's level was never seen.
                record.ahead_at_cancel = order.seen ? rounded(order.ahead) : -1;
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
            if (action.price_ticks == order.price_ticks && action.size <= order.size) {
                // Same price with equal or smaller size keeps the queue place; anything else
                // re-enters as a new GTC order that may take liquidity and joins at the back.
                order.size = action.size;  // smaller at the same price: it keeps its place
                note_event(action.order_id, OrderState::kResting, EventReason::kModified);
                return;
            }
            unrest(action.order_id);
            order.price_ticks = action.price_ticks;
            order.size = action.size;
            order.tif = TimeInForce::kGtc;
            note_event(action.order_id, OrderState::kPending, EventReason::kModified);
            activate(action.order_id);
            return;
    }
}

// ---- records and queries ----------------------------------------------------------------

bool L2Simulator::has_order(std::int64_t id) const noexcept {
    // Valid ids run from 1 to the number of orders sent.
    return id >= 1 && static_cast<std::uint64_t>(id) <= own_orders_.size();
}
OrderState L2Simulator::order_state(std::int64_t id) const { return own(id).state; }
std::int32_t L2Simulator::order_remaining(std::int64_t id) const { return own(id).size; }

double L2Simulator::estimate_ahead(std::int64_t id) const noexcept {
    if (!has_order(id)) return -1;
    const OwnOrder& order = own(id);
    // -1 for an unknown id, an order not resting, or one whose level was never seen.
    return order.state == OrderState::kResting && order.seen ? order.ahead : -1;
}

void L2Simulator::note_event(std::int64_t id, OrderState state, EventReason reason) {
    // Uses the current receive and venue clocks.
    note_event(id, state, reason, now_ns_, venue_ns_);
}

void L2Simulator::note_event(std::int64_t id, OrderState state, EventReason reason, std::int64_t ts_ns,
                             std::int64_t ts_event_ns) {
    OrderEvent event;
    event.order_id = id;
    event.ts_ns = ts_ns;
    event.ts_event_ns = ts_event_ns;
    event.state = static_cast<std::uint8_t>(state);
    event.reason = static_cast<std::uint8_t>(reason);
    order_events_.push_back(event);
    // Every event is listed, but a too-late cancel leaves the record's state and reason unchanged.
    if (reason == EventReason::kCancelTooLate) return;
    OrderRecord& record = log_entry(id);
    record.state = event.state;
    record.reason = event.reason;
}

void L2Simulator::finish(std::int64_t id, OrderState state, EventReason reason) {
    finish(id, state, reason, now_ns_, venue_ns_);
}

void L2Simulator::finish(std::int64_t id, OrderState state, EventReason reason, std::int64_t ts_ns,
                         std::int64_t ts_event_ns) {
    // The state is set before the event is logged, so the record shows the final state.
    own(id).state = state;
    note_event(id, state, reason, ts_ns, ts_event_ns);
    OrderRecord& record = log_entry(id);
    record.end_ns = ts_ns;
    record.end_event_ns = ts_event_ns;
}

std::int64_t L2Simulator::best_own(std::uint8_t side) const noexcept {
    // kNoPrice when we have no resting order on that side.
    if (side == kBid) return own_bid_prices_.empty() ? kNoPrice : own_bid_prices_.rbegin()->first;
    return own_ask_prices_.empty() ? kNoPrice : own_ask_prices_.begin()->first;
}

std::vector<OwnOrderRow> L2Simulator::own_orders() const {
    std::vector<OwnOrderRow> out;
    out.reserve(resting_ids_.size());
    // Only resting orders, in resting_ids_ order.
    for (const std::int64_t id : resting_ids_) out.push_back(own_order_row(id));
    return out;
}

OwnOrderRow L2Simulator::own_order_row(std::int64_t id) const {
    const OwnOrder& order = own(id);
    // taken_ahead counts only if stored in the current queue epoch; otherwise 0. The second -1 is
    // the number of orders ahead, which a level feed does not show.
    const std::int64_t taken = order.taken_epoch == queue_epoch_ ? order.taken_ahead : 0;
    return {id, order.side, order.price_ticks, order.size, order.seen ? rounded(order.ahead) : -1, -1,
            level_size(order.side, order.price_ticks), taken};
}

std::string L2Simulator::check_invariants() const {
    if (const std::string_view problem = bids_.check(); !problem.empty()) return std::string(problem);
    if (const std::string_view problem = asks_.check(); !problem.empty()) return std::string(problem);
    std::string failure;
    std::size_t seen = 0;
    const auto check_level = [&](std::uint8_t side, std::int64_t price, const Level& level, bool active) {
        if (!failure.empty()) return;
        // A level's size is never negative, is active exactly when positive, and our taking never
        // exceeds it.
        if (level.size < 0 || active != (level.size > 0) || level.taken < 0 || level.taken > level.size) {
            failure = "level " + std::to_string(price) + " keeps a wrong size";
            return;
        }
        std::uint64_t seq = 0;
        for (const std::int64_t id : level.own) {
            const OwnOrder& order = own(id);
            ++seen;
            // Our orders at a level must be resting there with size >= 1 and rising seq; an
            // in-view estimate may exceed the level's size only while the level is mid-event or
            // the order is waiting to rejoin, with a 1e-9 tolerance.
            if (order.state != OrderState::kResting || order.side != side || order.price_ticks != price ||
                order.size < 1 || order.seq <= seq || !resting_ids_.count(id) || order.ahead < 0 ||
                (order.in_view && !order.rejoin && order.ahead > static_cast<double>(level.size) + 1e-9 &&
                 level.before < 0)) {
                failure = "own order " + std::to_string(id) + " is out of place";
                return;
            }
            seq = order.seq;
        }
    };
    bids_.for_each_level([&](std::int64_t p, const Level& l, bool a) { check_level(kBid, p, l, a); });
    asks_.for_each_level([&](std::int64_t p, const Level& l, bool a) { check_level(kAsk, p, l, a); });
    if (!failure.empty()) return failure;
    // Every resting id must be found at exactly one level walk.
    if (seen != resting_ids_.size()) return "own orders are lost";
    // Our own bids must stay below our own asks, which take_liquidity's self-trade handling keeps.
    if (!own_bid_prices_.empty() && !own_ask_prices_.empty() &&
        own_bid_prices_.rbegin()->first >= own_ask_prices_.begin()->first)
        return "own orders cross each other";
    std::int64_t position = 0;
    // The position must equal the signed sum of all fills.
    for (const SimFill& fill : fills_) position += fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
    if (position != position_) return "position differs from the fills";
    return "";
}

}  // namespace mbo::sim
