// The backtest loop: its agenda and stops, fills and order states heard, the accounts, equity and markouts.

#include "backtest_driver.hpp"
#include "backtest_driver_internal.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mbo::sim {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// ---- the loop ---------------------------------------------------------------------------

CallKind BacktestDriver::next() {
    if (in_call_) end_call();
    for (;;) {
        if (phase_ == Phase::kStart) {
            start();
            return begin_call(CallKind::kStart);
        }
        if (phase_ == Phase::kDone) return CallKind::kDone;
        const bool finishing = phase_ == Phase::kFinish;
        while (!agenda_.empty() && (finishing || agenda_.top().at_ns <= now_)) {
            const Entry entry = agenda_.top();
            agenda_.pop();
            switch (entry.item) {
                case Item::kCapture:
                    if (!finishing) capture(entry.at_ns);
                    continue;
                case Item::kState:
                    learn(static_cast<std::size_t>(entry.payload));
                    continue;
                case Item::kFill:
                    if (!live_view_) set_view(entry.at_ns);
                    tell_fill(static_cast<std::size_t>(entry.payload));
                    if (!config_.listen_fill) continue;
                    told_fill_ = static_cast<std::size_t>(entry.payload);
                    return begin_call(CallKind::kFill);
                case Item::kBook:
                case Item::kQueue:
                    if (finishing) continue;  // after the data: only fills are still told
                    if (!live_view_) set_view(entry.at_ns);
                    call_changed_ = static_cast<std::uint32_t>(entry.payload);
                    return begin_call(entry.item == Item::kBook ? CallKind::kBook : CallKind::kQueue);
                case Item::kTimer:
                    if (finishing || !timer_due(entry)) continue;
                    if (!live_view_) set_view(entry.at_ns);
                    call_timer_id_ = entry.payload;
                    call_timer_tag_ = entry.tag;
                    return begin_call(CallKind::kTimer);
            }
        }
        if (phase_ == Phase::kFinish) {
            // The last samples, up to now; markouts that fall later stay unknown.
            if (next_sample_ <= now_) record_samples(now_ + 1);
            if (samples_.back().ts_ns < now_) store_sample(now_, true);
            mark_heap_ = {};
            if (!live_view_) set_view(saturating_add(now_, config_.feed_ns));
            ended_ = true;
            phase_ = Phase::kEnd;
            return begin_call(CallKind::kEnd);
        }
        if (phase_ == Phase::kEnd) {
            phase_ = Phase::kDone;
            return CallKind::kDone;
        }
        step();
    }
}

void BacktestDriver::start() {
    end_ts_ = sim_.row_ts(sim_.row_count() - 1);
    // The first rows of one time (a starting snapshot, say) come before on_start.
    sim_.run(sim_.row_ts(0), false, false);
    settle();
    now_ = sim_.now_ns();
    next_sample_ = now_;
    store_sample(now_, true);  // the curve starts here, then follows the clock
    next_sample_ = (floor_div(now_, config_.equity_interval_ns) + 1) * config_.equity_interval_ns;
    seen_bid_ = sim_.best_bid();
    seen_ask_ = sim_.best_ask();
    seen_bid_size_ = sim_.best_size(kBid);
    seen_ask_size_ = sim_.best_size(kAsk);
    const std::uint32_t listen = config_.listen;
    if (listen & MBO_LISTEN_DEPTH) {
        const auto levels = static_cast<std::size_t>(std::max(config_.view_levels, 1));
        seen_depth_.assign(2 * levels, DepthLevel{});
        depth_scratch_.assign(2 * levels, DepthLevel{});
        sim_.depth_into(kBid, seen_depth_.data(), levels);
        sim_.depth_into(kAsk, seen_depth_.data() + levels, levels);
    }
    sim_.watch_queues((listen & MBO_LISTEN_QUEUE) != 0);
    heard_cursor_ = sim_.cursor();
    const bool book = (listen & (MBO_LISTEN_TOUCH_PRICE | MBO_LISTEN_TOUCH_SIZE | MBO_LISTEN_DEPTH |
                                 MBO_LISTEN_EVERY_EVENT)) != 0;
    if (config_.feed_ns > 0) {
        live_view_ = false;
        captures_.push_back(Capture{now_ - config_.feed_ns, kEmpty, kEmpty, 0, 0, {}, {}});
        view_capture_ = 0;
        capture(now_);
        if (book) push(saturating_add(now_, config_.feed_ns), Item::kBook);
    }
    phase_ = Phase::kLoop;
}

void BacktestDriver::step() {
    const std::int64_t rows = sim_.row_count();
    // Nothing has changed since the last stop's calls: samples up to the next change.
    // An action due already waits for a row the venue processed first: it changes
    // nothing before that row.
    std::int64_t limit = sim_.cursor() < rows ? sim_.row_ts(sim_.cursor()) : saturating_add(end_ts_, 1);
    if (sim_.next_action_ns() > now_) limit = std::min(limit, sim_.next_action_ns());
    if (!agenda_.empty()) limit = std::min(limit, agenda_.top().at_ns);
    if (next_sample_ < limit) record_samples(limit);

    std::int64_t until = std::min(next_sample_, end_ts_);
    if (!agenda_.empty()) until = std::min(until, agenda_.top().at_ns);
    if (!mark_heap_.empty()) until = std::min(until, mark_heap_.top().due_ns);
    // A delayed view needs the book at every change of the touch, heard of or not:
    // a fill or the end is told with the book as it was feed_ns earlier.
    const std::uint32_t listen = config_.listen;
    const bool watch_top = (listen & MBO_LISTEN_TOUCH_PRICE) || !live_view_;
    EventStops event_stops = EventStops::kNone;
    if (listen & MBO_LISTEN_EVERY_EVENT) {
        event_stops = EventStops::kEvery;
    } else if (listen & (MBO_LISTEN_TOUCH_SIZE | MBO_LISTEN_DEPTH | MBO_LISTEN_QUEUE)) {
        event_stops = EventStops::kWatched;
        if (bounds_stale_ && (listen & (MBO_LISTEN_TOUCH_SIZE | MBO_LISTEN_DEPTH))) watch_book_bounds();
    }
    const StopReason reason = sim_.run(until, true, watch_top, std::numeric_limits<std::int64_t>::max(), event_stops);
    settle();
    ++stops_;
    now_ = sim_.now_ns();
    take_fills();
    take_order_events();
    hear_changes();
    if (!mark_heap_.empty() && mark_heap_.top().due_ns <= now_) take_marks();
    if (reason == StopReason::kEnd && sim_.cursor() >= rows) phase_ = Phase::kFinish;
}

void BacktestDriver::watch_book_bounds() {
    // The simulator flags a change of any level the strategy hears of: the best
    // (its price and size), or the best view_levels; a change behind them changes neither.
    const auto levels = (config_.listen & MBO_LISTEN_DEPTH) ? static_cast<std::size_t>(std::max(config_.view_levels, 1))
                                                            : std::size_t{1};
    const std::int64_t bid = sim_.nth_price(kBid, levels);
    const std::int64_t ask = sim_.nth_price(kAsk, levels);
    sim_.watch_book(bid == kEmpty ? OverlaySimulator::kMinPrice : bid,
                    ask == kEmpty ? OverlaySimulator::kMaxPrice : ask);
    sim_.clear_book_changed();
    bounds_stale_ = false;
}

void BacktestDriver::hear_changes() {
    // At a whole book: what changed since the strategy last heard of it.
    const std::uint32_t listen = config_.listen;
    std::uint32_t changed = 0;
    const std::int64_t bid = sim_.best_bid();
    const std::int64_t ask = sim_.best_ask();
    if (bid != seen_bid_ || ask != seen_ask_) {
        changed |= MBO_LISTEN_TOUCH_PRICE;
        seen_bid_ = bid;
        seen_ask_ = ask;
    }
    if ((listen & (MBO_LISTEN_TOUCH_SIZE | MBO_LISTEN_DEPTH)) && sim_.book_changed()) {
        const std::int64_t bid_size = sim_.best_size(kBid);
        const std::int64_t ask_size = sim_.best_size(kAsk);
        if ((changed & MBO_LISTEN_TOUCH_PRICE) || bid_size != seen_bid_size_ || ask_size != seen_ask_size_) {
            changed |= MBO_LISTEN_TOUCH_SIZE;
            seen_bid_size_ = bid_size;
            seen_ask_size_ = ask_size;
        }
        if (listen & MBO_LISTEN_DEPTH) {
            const std::size_t levels = seen_depth_.size() / 2;
            std::fill(depth_scratch_.begin(), depth_scratch_.end(), DepthLevel{});
            sim_.depth_into(kBid, depth_scratch_.data(), levels);
            sim_.depth_into(kAsk, depth_scratch_.data() + levels, levels);
            for (std::size_t i = 0; i < depth_scratch_.size(); ++i) {
                if (depth_scratch_[i].price_ticks != seen_depth_[i].price_ticks ||
                    depth_scratch_[i].size != seen_depth_[i].size) {
                    changed |= MBO_LISTEN_DEPTH;
                    seen_depth_.swap(depth_scratch_);
                    break;
                }
            }
        }
        bounds_stale_ = true;
    }
    bool every = false;
    if ((listen & MBO_LISTEN_EVERY_EVENT) && sim_.cursor() != heard_cursor_) {
        every = true;
        heard_cursor_ = sim_.cursor();
    }
    const bool heard = (changed & listen) != 0 || every;
    if (live_view_) {
        if (heard) push(now_, Item::kBook, changed);
    } else if (heard || (changed & MBO_LISTEN_TOUCH_PRICE)) {
        capture(now_);
        if (heard) push(saturating_add(now_, config_.feed_ns), Item::kBook, changed);
    }
    // Our queues are the venue's state, as own_orders() is: heard at once.
    if ((listen & MBO_LISTEN_QUEUE) && !sim_.queue_changes().empty() && hear_queues()) push(now_, Item::kQueue);
}

bool BacktestDriver::hear_queues() {
    bool changed = false;
    for (const std::int64_t id : sim_.queue_changes()) {
        if (!sim_.is_resting(id)) continue;
        const OwnOrderRow row = sim_.own_order_row(id);
        const auto index = static_cast<std::size_t>(id - 1);
        if (heard_queue_.size() <= index) heard_queue_.resize(std::max(index + 1, 2 * heard_queue_.size()));
        HeardQueue& heard = heard_queue_[index];
        if (heard.size_ahead != row.size_ahead || heard.orders_ahead != row.orders_ahead ||
            heard.level_size != row.level_size) {
            heard = {row.size_ahead, row.orders_ahead, row.level_size};
            changed = true;
        }
    }
    sim_.clear_queue_changes();
    return changed;
}

void BacktestDriver::settle() {
    // A stop inside an event (or inside rows of one nanosecond) is carried to its end.
    const std::int64_t cursor = sim_.cursor();
    if (cursor == 0 || sim_.ends_event(cursor - 1)) return;
    std::int64_t end = cursor;
    while (!sim_.ends_event(end)) ++end;
    sim_.run(sim_.row_ts(end), false, false);
}

CallKind BacktestDriver::begin_call(CallKind kind) {
    in_call_ = true;
    if (kind != CallKind::kBook) call_changed_ = 0;
    if (kind != CallKind::kTimer) call_timer_id_ = call_timer_tag_ = 0;
    call_kind_ = kind;
    call_ns_ = now_;
    actions_this_call_ = 0;
    ++callbacks_;
    if (live_view_) {
        const double mid = mid_of(sim_.best_bid(), sim_.best_ask());
        if (!std::isnan(mid)) last_view_mid_ = mid;
    }
    return kind;
}

void BacktestDriver::end_call() {
    in_call_ = false;
    sim_.mark_queues();  // what leaves ahead of our orders from here on is told at the next call
    take_fills();
    take_order_events();
    // An order that came to rest at once (no latency) is heard of in its queue now.
    if ((config_.listen & MBO_LISTEN_QUEUE) && !sim_.queue_changes().empty() && hear_queues() && !ended_)
        push(now_, Item::kQueue);
}

void BacktestDriver::push(std::int64_t at_ns, Item item, std::int64_t payload, std::int64_t tag) {
    agenda_.push(Entry{at_ns, item, agenda_seq_++, payload, tag});
}

// ---- timers ------------------------------------------------------------------------------

void BacktestDriver::schedule_timer(std::int64_t id, std::int64_t at_ns, std::int64_t tag) {
    // With a feed delay the timer's call sees the book as it was feed_ns before.
    if (!live_view_ && at_ns - config_.feed_ns > now_) push(at_ns - config_.feed_ns, Item::kCapture);
    push(at_ns, Item::kTimer, id, tag);
}

bool BacktestDriver::timer_due(const Entry& entry) {
    const std::int64_t id = entry.payload;
    const auto index = static_cast<std::size_t>(id - 1);
    if (!timer_live_[index]) return false;  // cancelled
    const auto repeat = repeats_.find(id);
    if (repeat == repeats_.end()) {
        timer_live_[index] = 0;
        return true;
    }
    // A repeating timer calls at most once between two recorded rows: a tick with
    // no new row since its last call is skipped, to the first tick after the next
    // row (a closed market costs no calls).
    Repeat& timer = repeat->second;
    const std::int64_t cursor = sim_.cursor();
    if (timer.rows_at_call != cursor) {
        timer.rows_at_call = cursor;
        schedule_timer(id, saturating_add(entry.at_ns, timer.every_ns), entry.tag);
        return true;
    }
    if (cursor >= sim_.row_count()) {  // no rows left: it never calls again
        timer_live_[index] = 0;
        repeats_.erase(repeat);
        return false;
    }
    const std::int64_t target = std::max(sim_.row_ts(cursor), saturating_add(now_, 1));
    std::int64_t step = 0;
    const std::int64_t ticks = target > entry.at_ns ? (target - entry.at_ns - 1) / timer.every_ns + 1 : 1;
    const bool overflow = __builtin_mul_overflow(ticks, timer.every_ns, &step);
    schedule_timer(id, overflow ? kMaxTime : saturating_add(entry.at_ns, step), entry.tag);
    return false;
}

// ---- fills and our orders' states --------------------------------------------------------

void BacktestDriver::take_fills() {
    const std::span<const SimFill> fills = sim_.fills();
    const FeeSchedule& fees = config_.fees;
    const std::size_t horizons = config_.horizons_ns.size();
    for (; fills_taken_ < fills.size(); ++fills_taken_) {
        const SimFill& fill = fills[fills_taken_];
        const double units = fill.size;
        const double value = static_cast<double>(fill.price_ticks) * units * config_.tick_value;
        const double fee = fill.maker ? fees.maker_per_unit * units + fees.maker_bps * 1e-4 * value
                                      : fees.taker_per_unit * units + fees.taker_bps * 1e-4 * value;
        const std::int64_t signed_size = fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
        position_ += signed_size;
        cash_ticks_ -= signed_size * fill.price_ticks;
        fees_total_ += fee;
        fees_.push_back(fee);
        marks_.resize(marks_.size() + horizons, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t k = 0; k < horizons; ++k)
            mark_heap_.push(Mark{saturating_add(fill.ts_ns, config_.horizons_ns[k]), fills_taken_, k});
        // The strategy hears of it a response later at the venue's clock, and never
        // before the row that made it was received.
        const std::int64_t told = std::max({saturating_add(fill.ts_event_ns, config_.response_ns), fill.ts_ns});
        told_ns_.push_back(told);
        push(told, Item::kFill, static_cast<std::int64_t>(fills_taken_));
    }
}

void BacktestDriver::take_order_events() {
    const std::span<const OrderEvent> events = sim_.order_events();
    for (; order_events_taken_ < events.size(); ++order_events_taken_) {
        const OrderEvent& event = events[order_events_taken_];
        const std::int64_t told = std::max(saturating_add(event.ts_event_ns, config_.response_ns), event.ts_ns);
        if (told <= now_) learn(order_events_taken_);
        else push(told, Item::kState, static_cast<std::int64_t>(order_events_taken_));
    }
}

void BacktestDriver::learn(std::size_t index) {
    // News of a later change can arrive first (its row was timed earlier by the
    // venue, or a stop was carried past the earlier news): it is not undone.
    const OrderEvent& event = sim_.order_events()[index];
    const auto order = static_cast<std::size_t>(event.order_id - 1);
    if (known_event_[order] >= static_cast<std::int64_t>(index)) return;
    known_event_[order] = static_cast<std::int64_t>(index);
    known_state_[order] = static_cast<std::int8_t>(event.state);
}

void BacktestDriver::tell_fill(std::size_t index) {
    const SimFill& fill = sim_.fills()[index];
    const std::int64_t signed_size = fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
    known_position_ += signed_size;
    known_cash_ticks_ -= signed_size * fill.price_ticks;
    known_fees_ += fees_[index];
}

std::int32_t BacktestDriver::known_state(std::int64_t order_id) const noexcept {
    if (order_id < 1 || static_cast<std::uint64_t>(order_id) > known_state_.size()) return -1;
    return known_state_[static_cast<std::size_t>(order_id - 1)];
}

// ---- equity curve and markouts ------------------------------------------------------------------

void BacktestDriver::store_sample(std::int64_t at_ns, bool always) {
    EquitySample sample;
    sample.ts_ns = at_ns;
    sample.bid = sim_.best_bid();
    sample.ask = sim_.best_ask();
    sample.bid_size = sim_.best_size(kBid);
    sample.ask_size = sim_.best_size(kAsk);
    sample.own_bid = sim_.best_own(kBid);
    sample.own_ask = sim_.best_own(kAsk);
    sample.position = position_;
    sample.cash_ticks = cash_ticks_;
    sample.fees = fees_total_;
    if (!always && !samples_.empty()) {
        const EquitySample& last = samples_.back();
        if (last.bid == sample.bid && last.ask == sample.ask && last.bid_size == sample.bid_size &&
            last.ask_size == sample.ask_size && last.own_bid == sample.own_bid && last.own_ask == sample.own_ask &&
            last.position == sample.position && last.cash_ticks == sample.cash_ticks && last.fees == sample.fees)
            return;  // a run of identical samples keeps only its first
    }
    samples_.push_back(sample);
}

void BacktestDriver::record_samples(std::int64_t limit_ns) {
    // Every clock tick in [next_sample_, limit_ns) sees the present state: the
    // first of them is stored if that state is new, the rest are the same.
    store_sample(next_sample_, false);
    const std::int64_t interval = config_.equity_interval_ns;
    const std::int64_t ticks = floor_div(limit_ns - 1 - next_sample_, interval) + 1;
    std::int64_t step = 0;
    if (__builtin_mul_overflow(ticks, interval, &step)) {
        next_sample_ = kMaxTime;
        return;
    }
    next_sample_ = saturating_add(next_sample_, step);
}

void BacktestDriver::take_marks() {
    const double mid = mid_of(sim_.best_bid(), sim_.best_ask());
    const std::size_t horizons = config_.horizons_ns.size();
    while (!mark_heap_.empty() && mark_heap_.top().due_ns <= now_) {
        const Mark mark = mark_heap_.top();
        mark_heap_.pop();
        marks_[mark.fill * horizons + mark.horizon] = mid;
    }
}

}  // namespace mbo::sim
