/*
 * Replays a recording through a simulator and stops wherever a strategy call is due, keeping both
 * the true accounts and the accounts the strategy has been told of. `next()` drains a time-ordered
 * agenda of captures, order-state news, fills, book changes and timers, and calls `step()` to run
 * the simulator until the next sample tick, agenda entry or markout when nothing is due. Fills and
 * order events are booked as soon as the simulator records them, then told to the strategy later
 * through the agenda. With `feed_ns > 0` the strategy sees captured books from `feed_ns` earlier
 * rather than the live book. Compiled strategies get a C view whose function pointers lead back
 * here through the `abi_*` functions, and `run_compiled` loops over `next()` and makes the calls.
 */
#include "backtest_driver.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace mbo::sim {

namespace {

// The simulator's marker for a side with no price; `mid_of` and the feed-delay sentinel capture
// both use it.
constexpr std::int64_t kEmpty = OverlaySimulator::kNoPrice;

// Integer division rounded toward negative infinity, where C++ rounds toward zero: floor_div(-7,
// 2) gives q = -3 with remainder -1 and operands of opposite sign, so it returns -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The mid is NaN when either side is empty; callers keep their last finite mid instead of storing
// it.
double mid_of(std::int64_t bid, std::int64_t ask) noexcept {
    return bid != kEmpty && ask != kEmpty ? (static_cast<double>(bid) + static_cast<double>(ask)) / 2
                                          : std::numeric_limits<double>::quiet_NaN();
}

// The view's functions: plain C entry points that find the driver in their first argument.
BacktestDriver& of(void* driver) { return *static_cast<BacktestDriver*>(driver); }

extern "C" {
// C entry points for compiled strategies: each recovers the driver from the view's `driver`
// pointer, and the bool-returning actions map true/false to 0/-1.
std::int64_t abi_place(void* d, std::int32_t side, std::int64_t price, std::int32_t size, std::int32_t tif) {
    return of(d).place(side, price, size, tif);
}
std::int64_t abi_market(void* d, std::int32_t side, std::int32_t size) { return of(d).market(side, size); }
std::int32_t abi_cancel(void* d, std::int64_t id) { return of(d).cancel(id) ? 0 : -1; }
std::int32_t abi_modify(void* d, std::int64_t id, std::int64_t price, std::int32_t size) {
    return of(d).modify(id, price, size) ? 0 : -1;
}
std::int32_t abi_set_timer(void* d, std::int64_t at) { return of(d).set_timer(at) ? 0 : -1; }
std::int32_t abi_order_state(void* d, std::int64_t id) { return of(d).known_state(id); }
// Only declared here, so the constructor can store them; they are defined after `ViewQueries`,
// which reaches the driver's private buffers as a friend.
std::int32_t abi_depth(void* d, std::int32_t side, std::int32_t count);
std::int32_t abi_own_orders(void* d);
}

}  // namespace

// Query buffers live in the driver; these two fill them and point the view at them.
struct ViewQueries {
    // A bad side or negative count returns -1 before the buffer or view is touched.
    static std::int32_t depth(BacktestDriver& driver, std::int32_t side, std::int32_t count) {
        if ((side != kBid && side != kAsk) || count < 0) return -1;
        const auto levels = driver.view_depth(static_cast<std::uint8_t>(side), static_cast<std::size_t>(count));
        // The buffer keeps at least one element so `data()` stays a real pointer when no levels
        // come back; `view_.levels` is reset after the resize because resizing may reallocate.
        driver.level_buffer_.resize(std::max<std::size_t>(levels.size(), 1));
        for (std::size_t i = 0; i < levels.size(); ++i)
            driver.level_buffer_[i] = MboLevel{levels[i].price_ticks, levels[i].size};
        driver.view_.levels = driver.level_buffer_.data();
        return static_cast<std::int32_t>(levels.size());
    }
    // Same pattern as `depth`: copy the simulator's rows into the driver-owned buffer, then
    // repoint `view_.orders` at it.
    static std::int32_t own_orders(BacktestDriver& driver) {
        const auto rows = driver.sim_.own_orders();
        driver.order_buffer_.resize(std::max<std::size_t>(rows.size(), 1));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const OwnOrderRow& row = rows[i];
            driver.order_buffer_[i] =
                MboOwnOrder{row.order_id, row.price_ticks, row.size_ahead, row.orders_ahead, row.size, row.side, {}};
        }
        driver.view_.orders = driver.order_buffer_.data();
        // The count handed to C is capped at the int32 maximum.
        return static_cast<std::int32_t>(std::min<std::size_t>(rows.size(), std::numeric_limits<std::int32_t>::max()));
    }
};

namespace {
extern "C" {
std::int32_t abi_depth(void* d, std::int32_t side, std::int32_t count) { return ViewQueries::depth(of(d), side, count); }
std::int32_t abi_own_orders(void* d) { return ViewQueries::own_orders(of(d)); }
}
}  // namespace

// `view_.driver = this` is how the `abi_*` functions find this object. Both buffers start with one
// element so the view's pointers are valid before any query, and the first latency is drawn here
// so the first action has one ready.
BacktestDriver::BacktestDriver(OverlaySimulator& sim, BacktestConfig config, double tick_size, double multiplier,
                               std::int64_t price_step)
    : sim_(sim), config_(std::move(config)), rng_state_(config_.seed),
      last_view_mid_(std::numeric_limits<double>::quiet_NaN()) {
    view_.abi_version = MBO_STRATEGY_ABI_VERSION;
    view_.size = sizeof(StrategyView);
    view_.tick_size = tick_size;
    view_.multiplier = multiplier;
    view_.tick_value = config_.tick_value;
    view_.price_step = price_step;
    view_.driver = this;
    view_.place = abi_place;
    view_.market = abi_market;
    view_.cancel = abi_cancel;
    view_.modify = abi_modify;
    view_.set_timer = abi_set_timer;
    view_.order_state = abi_order_state;
    view_.depth = abi_depth;
    view_.own_orders = abi_own_orders;
    level_buffer_.resize(1);
    order_buffer_.resize(1);
    view_.levels = level_buffer_.data();
    view_.orders = order_buffer_.data();
    draw_latency();
}

// ---- the loop ---------------------------------------------------------------------------

CallKind BacktestDriver::next() {
    // Returning from a call books the fills and order events its actions produced before looking
    // for the next call.
    if (in_call_) end_call();
    for (;;) {
        if (phase_ == Phase::kStart) {
            start();
            return begin_call(CallKind::kStart);
        }
        if (phase_ == Phase::kDone) return CallKind::kDone;
        const bool finishing = phase_ == Phase::kFinish;
        // Entries pop in (time, item kind, push order); in the finish phase every remaining entry
        // is drained regardless of its time.
        while (!agenda_.empty() && (finishing || agenda_.top().at_ns <= now_)) {
            const Entry entry = agenda_.top();
            agenda_.pop();
            switch (entry.item) {
                case Item::kCapture:
                    // After the data no new captures are taken; fills still told then use the
                    // captures already made.
                    if (!finishing) capture(entry.at_ns);
                    continue;
                case Item::kState:
                    learn(static_cast<std::size_t>(entry.payload));
                    continue;
                case Item::kFill:
                    // With a feed delay the fill is told against the book as it was at the entry's
                    // time minus `feed_ns`.
                    if (!live_view_) set_view(entry.at_ns);
                    // The known accounts are updated even when the strategy does not listen to
                    // fills, so later calls still see the new position.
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
        // Reached once `step` saw the simulator end with every row consumed.
        if (phase_ == Phase::kFinish) {
            // The last samples, up to now; markouts that fall later stay unknown.
            if (next_sample_ <= now_) record_samples(now_ + 1);
            // `samples_` is never empty here, since `start` stored the first sample; the closing
            // sample is forced unless one already exists at `now_`.
            if (samples_.back().ts_ns < now_) store_sample(now_, true);
            // Markouts not due by the end are dropped and stay NaN in `marks_`.
            mark_heap_ = {};
            // At `now_ + feed_ns` the view's horizon is `now_`, so on_end sees the newest capture.
            if (!live_view_) set_view(saturating_add(now_, config_.feed_ns));
            // From here `can_act` refuses every action, so on_end can only observe.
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

// Reads the last row's time, so the recording must hold at least one row.
void BacktestDriver::start() {
    const EventColumns& events = sim_.events();
    end_ts_ = events.ts_ns[events.count - 1];
    // The first rows of one time (a starting snapshot, say) come before on_start.
    sim_.run(events.ts_ns[0], false, false);
    settle();
    now_ = sim_.now_ns();
    next_sample_ = now_;
    store_sample(now_, true);  // the curve starts here, then follows the clock
    // The first grid point strictly after `now_`: with now_ = 2.5e9 and an interval of 1e9,
    // floor_div gives 2, so sampling resumes at 3e9.
    next_sample_ = (floor_div(now_, config_.equity_interval_ns) + 1) * config_.equity_interval_ns;
    seen_bid_ = sim_.best_bid();
    seen_ask_ = sim_.best_ask();
    // The sentinel capture (empty book, tagged `now_ - feed_ns`) sits at index 0 and is never put
    // on the heap, so the view is empty until the real capture at `now_` becomes visible at `now_
    // + feed_ns`.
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
    const EventColumns& events = sim_.events();
    const std::int64_t rows = events.count;
    // Nothing has changed since the last stop's calls: samples up to the next change.
    // An action due already waits for a row the venue processed first: it changes
    // nothing before that row.
    std::int64_t limit = sim_.cursor() < rows ? events.ts_ns[sim_.cursor()] : saturating_add(end_ts_, 1);
    if (sim_.next_action_ns() > now_) limit = std::min(limit, sim_.next_action_ns());
    if (!agenda_.empty()) limit = std::min(limit, agenda_.top().at_ns);
    // Every grid tick before `limit` sees the state as it is now.
    if (next_sample_ < limit) record_samples(limit);

    // The simulator may run no further than the next sample tick, the end of the data, the next
    // agenda entry or the next markout.
    std::int64_t until = std::min(next_sample_, end_ts_);
    if (!agenda_.empty()) until = std::min(until, agenda_.top().at_ns);
    if (!mark_heap_.empty()) until = std::min(until, mark_heap_.top().due_ns);
    // A delayed view needs the book at every change of the touch, heard of or not:
    // a fill or the end is told with the book as it was feed_ns earlier.
    const bool watch_top = config_.listen_book || !live_view_;
    // The third argument asks the simulator to stop at a change of the touch; it is set only when
    // someone needs to see that change.
    const StopReason reason = sim_.run(until, true, watch_top);
    // Carries any stop that landed inside an event to that event's end.
    settle();
    ++stops_;
    now_ = sim_.now_ns();
    take_fills();
    take_order_events();
    if (watch_top) {
        const std::int64_t bid = sim_.best_bid();
        const std::int64_t ask = sim_.best_ask();
        // With a live view `watch_top` is true only when `listen_book` is set, so the immediate
        // book entry is pushed only for a listener. With a delayed view the change is always
        // captured, and told `feed_ns` later.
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
    // The finish phase starts only when the simulator reports the end and no rows remain.
    if (reason == StopReason::kEnd && sim_.cursor() >= rows) phase_ = Phase::kFinish;
}

// Example: the cursor is 6 and row 5 does not end its event, but row 7 does; the simulator is then
// run to row 7's time so no call sees a half-applied event.
void BacktestDriver::settle() {
    // A stop inside an event (or inside rows of one nanosecond) is carried to its end.
    const std::int64_t cursor = sim_.cursor();
    if (cursor == 0 || sim_.ends_event(cursor - 1)) return;
    std::int64_t end = cursor;
    while (!sim_.ends_event(end)) ++end;
    sim_.run(sim_.events().ts_ns[end], false, false);
}

// Records the call's time, which `set_timer` checks against, and resets the per-call action count.
// A live view takes its last mid here, while a delayed view updates it in `set_view`.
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

// `agenda_seq_` only increases, so entries with the same time and item kind pop in the order they
// were pushed.
void BacktestDriver::push(std::int64_t at_ns, Item item, std::int64_t payload) {
    agenda_.push(Entry{at_ns, item, agenda_seq_++, payload});
}

// ---- fills and our orders' states --------------------------------------------------------

void BacktestDriver::take_fills() {
    // `fills_taken_` marks how far the simulator's fills have been booked, so each fill is booked
    // exactly once, even across calls.
    const std::span<const SimFill> fills = sim_.fills();
    const FeeSchedule& fees = config_.fees;
    const std::size_t horizons = config_.horizons_ns.size();
    for (; fills_taken_ < fills.size(); ++fills_taken_) {
        const SimFill& fill = fills[fills_taken_];
        const double units = fill.size;
        const double value = static_cast<double>(fill.price_ticks) * units * config_.tick_value;
        // Example: a maker fill of 3 units at 100 ticks with tick_value 0.5 has value 150; with
        // maker_per_unit 0.1 and maker_bps 2 the fee is 0.3 + 0.03 = 0.33.
        const double fee = fill.maker ? fees.maker_per_unit * units + fees.maker_bps * 1e-4 * value
                                      : fees.taker_per_unit * units + fees.taker_bps * 1e-4 * value;
        // Bids add to the position; `cash_ticks_` falls by signed size times price, so a sell adds
        // cash.
        const std::int64_t signed_size = fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
        position_ += signed_size;
        cash_ticks_ -= signed_size * fill.price_ticks;
        fees_total_ += fee;
        fees_.push_back(fee);
        // Each fill reserves one NaN slot per horizon; `marks_[fill * horizons + k]` is filled in
        // when that markout falls due.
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

// News already due by `now_` is learned at once; later news waits on the agenda.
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
    // Order ids start at 1 and index `known_*` by id - 1; `sent` adds one slot per new order.
    const auto order = static_cast<std::size_t>(event.order_id - 1);
    // Example: after event 9 has been applied, the news of event 7 for the same order is ignored.
    if (known_event_[order] >= static_cast<std::int64_t>(index)) return;
    known_event_[order] = static_cast<std::int64_t>(index);
    known_state_[order] = static_cast<std::int8_t>(event.state);
}

// The same arithmetic as `take_fills`, applied to the known accounts and reusing the fee stored
// for that fill.
void BacktestDriver::tell_fill(std::size_t index) {
    const SimFill& fill = sim_.fills()[index];
    const std::int64_t signed_size = fill.side == kBid ? fill.size : -static_cast<std::int64_t>(fill.size);
    known_position_ += signed_size;
    known_cash_ticks_ -= signed_size * fill.price_ticks;
    known_fees_ += fees_[index];
}

std::int32_t BacktestDriver::known_state(std::int64_t order_id) const noexcept {
    // Ids outside 1 to the number of orders sent give -1.
    if (order_id < 1 || static_cast<std::uint64_t>(order_id) > known_state_.size()) return -1;
    return known_state_[static_cast<std::size_t>(order_id - 1)];
}

// ---- actions --------------------------------------------------------------------------------

bool BacktestDriver::refuse(std::string why) {
    // Only the first reason is kept; returning false lets callers refuse and fail in one
    // statement.
    if (error_.empty()) error_ = std::move(why);
    return false;
}

std::string BacktestDriver::take_error() {
    std::string out;
    out.swap(error_);
    return out;
}

// The checks run in a fixed order: an earlier refusal in the call, the end of the data, being
// outside a call, then the action count. The count rises before argument checks, so an action
// later refused for its arguments still counts.
bool BacktestDriver::can_act() {
    if (!error_.empty()) return false;  // the call already failed: nothing more happens in it
    if (ended_) return refuse("the recording has ended; on_end cannot send orders or set timers");
    if (!in_call_) return refuse("actions can be sent only during a strategy call");
    if (++actions_this_call_ > config_.max_actions_per_call)
        return refuse("more than " + std::to_string(config_.max_actions_per_call) + " actions in one call");
    return true;
}

namespace {
std::string side_refusal(std::int32_t side) {
    return "side must be 'B' (66) or 'A' (65), not " + std::to_string(side);
}
bool valid_side(std::int32_t side) { return side == kBid || side == kAsk; }
}  // namespace

// Without samples every action uses the fixed `entry_ns`.
void BacktestDriver::draw_latency() {
    if (config_.entry_samples_ns.empty()) {
        drawn_latency_ = config_.entry_ns;
        return;
    }
    // Lemire's unbiased bounded draw.
    const std::uint64_t n = config_.entry_samples_ns.size();
    std::uint64_t x = splitmix64(rng_state_);
    unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
        const std::uint64_t threshold = -n % n;
        while (low < threshold) {
            x = splitmix64(rng_state_);
            m = static_cast<unsigned __int128>(x) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    drawn_latency_ = config_.entry_samples_ns[static_cast<std::size_t>(m >> 64)];
}

// Returns the draw made after the last accepted action, so refused actions never consume one.
std::int64_t BacktestDriver::next_latency() const { return drawn_latency_; }

// Called only after an action is accepted. It adds a pending state slot for a new order, draws the
// next latency, and books any order events the simulator has already recorded.
void BacktestDriver::sent(std::int64_t orders, std::int64_t cancels, std::int64_t modifies) {
    if (orders > 0) {  // a new order: pending until we hear otherwise
        known_state_.push_back(static_cast<std::int8_t>(OrderState::kPending));
        known_event_.push_back(-1);
    }
    orders_ += orders;
    cancels_ += cancels;
    modifies_ += modifies;
    draw_latency();  // a refused action uses no draw
    take_order_events();
}

std::int64_t BacktestDriver::place(std::int32_t side, std::int64_t price_ticks, std::int32_t size, std::int32_t tif) {
    if (!can_act()) return -1;
    if (!valid_side(side)) return refuse(side_refusal(side)), -1;
    if (price_ticks < 1) return refuse("price_ticks must be at least 1, not " + std::to_string(price_ticks)), -1;
    if (size < 1) return refuse("size must be at least 1, not " + std::to_string(size)), -1;
    // 0 to 3 are the only time-in-force codes accepted.
    if (tif < 0 || tif > 3)
        return refuse("tif must be 0 (GTC), 1 (IOC), 2 (FOK) or 3 (POST_ONLY), not " + std::to_string(tif)), -1;
    const std::int64_t id = sim_.send_limit(static_cast<std::uint8_t>(side), price_ticks, size,
                                            static_cast<TimeInForce>(tif), next_latency());
    sent(1, 0, 0);
    return id;
}

std::int64_t BacktestDriver::market(std::int32_t side, std::int32_t size) {
    if (!can_act()) return -1;
    if (!valid_side(side)) return refuse(side_refusal(side)), -1;
    if (size < 1) return refuse("size must be at least 1, not " + std::to_string(size)), -1;
    const std::int64_t id = sim_.send_market(static_cast<std::uint8_t>(side), size, next_latency());
    sent(1, 0, 0);
    return id;
}

bool BacktestDriver::cancel(std::int64_t order_id) {
    if (!can_act()) return false;
    // Only ids the simulator holds as ours can be cancelled or modified.
    if (!sim_.has_order(order_id)) return refuse("no order of ours has id " + std::to_string(order_id));
    sim_.send_cancel(order_id, next_latency());
    sent(0, 1, 0);
    return true;
}

bool BacktestDriver::modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size) {
    if (!can_act()) return false;
    if (!sim_.has_order(order_id)) return refuse("no order of ours has id " + std::to_string(order_id));
    if (price_ticks < 1) return refuse("price_ticks must be at least 1, not " + std::to_string(price_ticks));
    if (size < 1) return refuse("size must be at least 1, not " + std::to_string(size));
    sim_.send_modify(order_id, price_ticks, size, next_latency());
    sent(0, 0, 1);
    return true;
}

bool BacktestDriver::set_timer(std::int64_t at_ns) {
    if (!can_act()) return false;
    // The timer must be strictly after the current call's time.
    if (at_ns <= call_ns_)
        return refuse("timer time " + std::to_string(at_ns) + " must be after now (" + std::to_string(call_ns_) + ")");
    // With a feed delay the timer's call sees the book as it was feed_ns before.
    if (!live_view_ && at_ns - config_.feed_ns > call_ns_) push(at_ns - config_.feed_ns, Item::kCapture);
    push(at_ns, Item::kTimer);
    return true;
}

// ---- the view ---------------------------------------------------------------------------------

void BacktestDriver::capture(std::int64_t tag_ns) {
    // A negative `view_levels` is treated as zero levels of depth.
    const std::size_t levels = static_cast<std::size_t>(std::max(config_.view_levels, 0));
    Capture snap{tag_ns, sim_.best_bid(), sim_.best_ask(), sim_.best_size(kBid), sim_.best_size(kAsk),
                 sim_.depth(kBid, levels), sim_.depth(kAsk, levels)};
    captures_.push_back(std::move(snap));
    capture_heap_.emplace(tag_ns, captures_.size() - 1);
}

// Captures come off the heap in tag order, and each one the view leaves has its depth freed.
void BacktestDriver::set_view(std::int64_t at_ns) {
    // The newest capture not later than at_ns - feed.
    const std::int64_t horizon = at_ns - config_.feed_ns;
    while (!capture_heap_.empty() && capture_heap_.top().first <= horizon) {
        const std::size_t index = capture_heap_.top().second;
        capture_heap_.pop();
        if (view_capture_ != index) {
            // The capture the view leaves is never read again.
            captures_[view_capture_].bids = {};
            captures_[view_capture_].asks = {};
        }
        view_capture_ = index;
    }
    const Capture& view = captures_[view_capture_];
    const double mid = mid_of(view.bid, view.ask);
    if (!std::isnan(mid)) last_view_mid_ = mid;
}

std::int64_t BacktestDriver::view_bid() const noexcept {
    return live_view_ ? sim_.best_bid() : captures_[view_capture_].bid;
}
std::int64_t BacktestDriver::view_ask() const noexcept {
    return live_view_ ? sim_.best_ask() : captures_[view_capture_].ask;
}
std::int64_t BacktestDriver::view_bid_size() const noexcept {
    return live_view_ ? sim_.best_size(kBid) : captures_[view_capture_].bid_size;
}
std::int64_t BacktestDriver::view_ask_size() const noexcept {
    return live_view_ ? sim_.best_size(kAsk) : captures_[view_capture_].ask_size;
}

std::vector<DepthLevel> BacktestDriver::view_depth(std::uint8_t side, std::size_t count) const {
    if (live_view_) return sim_.depth(side, count);
    const auto& levels = side == kBid ? captures_[view_capture_].bids : captures_[view_capture_].asks;
    // A delayed view returns at most the levels captured, so `count` beyond `view_levels` yields
    // no more.
    return {levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(std::min(count, levels.size()))};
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
    // Unless forced, a sample equal to the previous one in every field except time is dropped.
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
    // Example: next_sample_ = 3e9, interval 1e9, limit 5.5e9 gives floor((2.5e9 - 1) / 1e9) + 1 =
    // 3 ticks (3, 4 and 5e9), so `next_sample_` becomes 6e9. On overflow, sampling stops by moving
    // to `kMaxTime`.
    const std::int64_t ticks = floor_div(limit_ns - 1 - next_sample_, interval) + 1;
    std::int64_t step = 0;
    if (__builtin_mul_overflow(ticks, interval, &step)) {
        next_sample_ = kMaxTime;
        return;
    }
    next_sample_ = saturating_add(next_sample_, step);
}

void BacktestDriver::take_marks() {
    // Every markout due by now takes the current mid, which is NaN if either side is empty.
    const double mid = mid_of(sim_.best_bid(), sim_.best_ask());
    const std::size_t horizons = config_.horizons_ns.size();
    while (!mark_heap_.empty() && mark_heap_.top().due_ns <= now_) {
        const Mark mark = mark_heap_.top();
        mark_heap_.pop();
        marks_[mark.fill * horizons + mark.horizon] = mid;
    }
}

// ---- compiled strategies ------------------------------------------------------------------------

void BacktestDriver::fill_view(CallKind kind) {
    view_.now_ns = call_ns_;
    view_.best_bid = view_bid();
    view_.best_ask = view_ask();
    view_.best_bid_size = view_bid_size();
    view_.best_ask_size = view_ask_size();
    view_.position = known_position_;
    view_.cash_ticks = known_cash_ticks_;
    view_.fees = known_fees_;
    view_.last_mid = last_view_mid_;
    if (kind == CallKind::kFill) {
        const SimFill& fill = sim_.fills()[told_fill_];
        view_.fill_order_id = fill.order_id;
        view_.fill_ts_ns = fill.ts_ns;
        view_.fill_price_ticks = fill.price_ticks;
        view_.fill_fee = fees_[told_fill_];
        view_.fill_size = fill.size;
        view_.fill_side = fill.side;
        view_.fill_maker = fill.maker;
    }
}

int BacktestDriver::run_compiled(const MboCallback callbacks[5], void* state, std::int64_t row_budget) {
    // The budget counts rows from the current cursor and is at least 1.
    const std::int64_t stop_row = saturating_add(sim_.cursor(), std::max<std::int64_t>(row_budget, 1));
    for (;;) {
        // The budget can end the run only between calls in the loop phase, so start, finish and
        // end calls always complete.
        if (!in_call_ && sim_.cursor() >= stop_row && phase_ == Phase::kLoop) return 0;
        const CallKind kind = next();
        if (kind == CallKind::kDone) return 1;
        const MboCallback callback = callbacks[static_cast<int>(kind)];
        // A kind with no callback is skipped; the next `next()` closes the call that was begun.
        if (callback == nullptr) continue;
        fill_view(kind);
        const std::int32_t status = callback(&view_, state);
        // A refusal takes precedence over the callback's returned status.
        if (!error_.empty()) return -1;
        if (status < 0) {
            error_ = "returned " + std::to_string(status);
            return -2;
        }
        // When the budget is reached right after a call, `end_call` books that call's actions, so
        // a resumed run starts outside a call.
        if (sim_.cursor() >= stop_row && phase_ == Phase::kLoop) {
            end_call();
            return 0;
        }
    }
}

}  // namespace mbo::sim
