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
                case Item::kTimer:
                    if (finishing) continue;  // after the data: only fills are still told
                    if (!live_view_) set_view(entry.at_ns);
                    return begin_call(entry.item == Item::kBook ? CallKind::kBook : CallKind::kTimer);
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
    if (config_.feed_ns > 0) {
        live_view_ = false;
        captures_.push_back(Capture{now_ - config_.feed_ns, kEmpty, kEmpty, 0, 0, {}, {}});
        view_capture_ = 0;
        capture(now_);
        if (config_.listen_book) push(saturating_add(now_, config_.feed_ns), Item::kBook);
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
    const bool watch_top = config_.listen_book || !live_view_;
    const StopReason reason = sim_.run(until, true, watch_top);
    settle();
    ++stops_;
    now_ = sim_.now_ns();
    take_fills();
    take_order_events();
    if (watch_top) {
        const std::int64_t bid = sim_.best_bid();
        const std::int64_t ask = sim_.best_ask();
        if (bid != seen_bid_ || ask != seen_ask_) {
            seen_bid_ = bid;
            seen_ask_ = ask;
            if (live_view_) {
                push(now_, Item::kBook);
            } else {
                capture(now_);
                if (config_.listen_book) push(saturating_add(now_, config_.feed_ns), Item::kBook);
            }
        }
    }
    if (!mark_heap_.empty() && mark_heap_.top().due_ns <= now_) take_marks();
    if (reason == StopReason::kEnd && sim_.cursor() >= rows) phase_ = Phase::kFinish;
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
    take_fills();
    take_order_events();
}

void BacktestDriver::push(std::int64_t at_ns, Item item, std::int64_t payload) {
    agenda_.push(Entry{at_ns, item, agenda_seq_++, payload});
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
