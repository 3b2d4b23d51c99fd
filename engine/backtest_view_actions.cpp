// What a strategy sees and does: the view and its C entry points, actions and their latency, compiled calls.

#include "backtest_driver.hpp"
#include "backtest_driver_internal.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace mbo::sim {

namespace {

// The view's functions: plain C entry points that find the driver in their first argument.
BacktestDriver& of(void* driver) { return *static_cast<BacktestDriver*>(driver); }

extern "C" {
// Each entry point casts its first argument back to the driver and forwards the call. A refused
// action returns -1, and its reason stays in the driver until take_error() is called.
// Order-placing calls return the new order id.
std::int64_t abi_place(void* d, std::int64_t side, std::int64_t price, std::int64_t size, std::int64_t tif) {
    return of(d).place(side, price, size, tif);
}
std::int64_t abi_market(void* d, std::int64_t side, std::int64_t size) { return of(d).market(side, size); }
// The driver's bool becomes 0 on success and -1 on refusal, so every action entry point signals
// failure with a negative number.
std::int32_t abi_cancel(void* d, std::int64_t id) { return of(d).cancel(id) ? 0 : -1; }
std::int32_t abi_modify(void* d, std::int64_t id, std::int64_t price, std::int64_t size) {
    return of(d).modify(id, price, size) ? 0 : -1;
}
// Returns the new timer's id (1 or more), or -1 when refused.
std::int64_t abi_set_timer(void* d, std::int64_t at, std::int64_t tag, std::int64_t every) {
    return of(d).set_timer(at, tag, every);
}
// Passes cancel_timer's three outcomes straight through: 1 cancelled, 0 already fired or
// cancelled, -1 unknown id or a call that has already failed.
std::int32_t abi_cancel_timer(void* d, std::int64_t id) { return of(d).cancel_timer(id); }
// Always returns -1, so a caller can record the refusal and return its result in one step.
std::int32_t abi_refuse_argument(void* d, std::int32_t what, double value) {
    of(d).refuse_argument(what, value);
    return -1;
}
std::int32_t abi_order_state(void* d, std::int64_t id) { return of(d).known_state(id); }
// Declared here so the view can be wired up; defined after ViewQueries, which they forward to.
std::int32_t abi_depth(void* d, std::int64_t side, std::int64_t count);
std::int32_t abi_own_orders(void* d);
}

}  // namespace

namespace {

// Sizes are later narrowed to std::int32_t for the simulator. Capping them at this value keeps
// that cast exact.
constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();

bool valid_side(std::int64_t side) { return side == kBid || side == kAsk; }
// The message names both the letter and its character code, because side arrives as an integer
// code.
std::string side_refusal(const std::string& side) { return "side must be 'B' (66) or 'A' (65), not " + side; }
// Numeric sides and sides already rendered as text (from refuse_argument) share one message.
std::string side_refusal(std::int64_t side) { return side_refusal(std::to_string(side)); }
// The words of mbosim.simulation.arguments, which the interpreted route refuses with.
std::string price_refusal(std::int64_t price) {
    // The upper bound is written out from std::numeric_limits, so the message always matches the
    // int64 range actually accepted.
    return "price_ticks must be between 1 and " + std::to_string(std::numeric_limits<std::int64_t>::max()) +
           ", not " + std::to_string(price);
}
std::string size_refusal(std::int64_t size) {
    return "size must be between 1 and " + std::to_string(kMaxSize) + ", not " + std::to_string(size);
}

// A double as Python's repr shows it: the shortest digits that read back the
// same, positional from 1e-4 to below 1e16, else with an exponent.
std::string python_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // std::to_chars with only a format and no precision gives the shortest digits that round-trip.
    // Scientific form puts the first digit before the point, so the exponent is the position of
    // the leading digit.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // If to_chars fails, std::to_string is used instead, so the function never returns an empty
    // string.
    if (ec != std::errc()) return std::to_string(value);
    const std::string text(buffer, end);  // d[.ddd]e[+-]XX
    const std::size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    // For example, 1234.5 becomes "1.2345e+03": the digits are "12345" and the exponent is 3.
    const int exponent = std::stoi(text.substr(e + 1));
    std::string sign;
    if (digits[0] == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    // Dropping the point leaves only the significant digits. Where the point goes back is decided
    // by the exponent alone.
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // Exponent form pads its power to two digits: 1e-5 is written "1e-05", and 1e16 is written
    // "1e+16".
    if (exponent < -4 || exponent >= 16) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) mantissa += "." + digits.substr(1);
        const std::string power = std::to_string(std::abs(exponent));
        return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + (power.size() < 2 ? "0" : "") + power;
    }
    // Small values get exponent-1 zeros after "0.": 1.5e-4 has exponent -4, so it is written
    // "0.00015".
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    // whole is the count of digits before the point. 1234.5 has whole 4, so it is written
    // "1234.5".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // With too few digits, zeros and ".0" are added: 1e2 has digits "1" and whole 3, so it is
    // written "100.0".
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

// Query buffers live in the driver; these two fill them and point the view at them.
struct ViewQueries {
    static std::int32_t depth(BacktestDriver& driver, std::int64_t side, std::int64_t count) {
        // The comma expression records the refusal, then yields -1 as the count.
        if (side != kBid && side != kAsk) return driver.refuse(side_refusal(side)), -1;
        if (count < 0) return driver.refuse("levels must be a non-negative integer, not " + std::to_string(count)), -1;
        // The count is clamped so the number of levels returned always fits the int32 result.
        count = std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max());
        const auto levels = driver.view_depth(static_cast<std::uint8_t>(side), static_cast<std::size_t>(count));
        // The buffer keeps at least one element, so view_.levels points at storage even when the
        // book side is empty.
        driver.level_buffer_.resize(std::max<std::size_t>(levels.size(), 1));
        for (std::size_t i = 0; i < levels.size(); ++i)
            driver.level_buffer_[i] = MboLevel{levels[i].price_ticks, levels[i].size};
        // The pointer is reset after every query because resize can move the storage. A strategy
        // must read the levels before its next depth query.
        driver.view_.levels = driver.level_buffer_.data();
        return static_cast<std::int32_t>(levels.size());
    }
    static std::int32_t own_orders(BacktestDriver& driver) {
        const auto rows = driver.sim_.own_orders();
        // As in depth, at least one element is kept so view_.orders points at storage even with no
        // orders.
        driver.order_buffer_.resize(std::max<std::size_t>(rows.size(), 1));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const OwnOrderRow& row = rows[i];
            driver.order_buffer_[i] = MboOwnOrder{row.order_id,   row.price_ticks, row.size_ahead, row.orders_ahead,
                                                  row.level_size, row.taken_ahead, row.size,       row.side,
                                                  {}};
        }
        // Each call rewrites the buffer, so earlier results are overwritten.
        driver.view_.orders = driver.order_buffer_.data();
        // The return value is clamped to the int32 range. The buffer itself still holds every row.
        return static_cast<std::int32_t>(std::min<std::size_t>(rows.size(), std::numeric_limits<std::int32_t>::max()));
    }
};

namespace {
extern "C" {
std::int32_t abi_depth(void* d, std::int64_t side, std::int64_t count) { return ViewQueries::depth(of(d), side, count); }
std::int32_t abi_own_orders(void* d) { return ViewQueries::own_orders(of(d)); }
}
}  // namespace

// view_ is built once here. view_.driver holds this object's address, which every entry point
// casts back through of(). Only the per-call fields are refreshed later, by fill_view.
BacktestDriver::BacktestDriver(Venue& sim, BacktestConfig config, double tick_size, double multiplier,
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
    view_.cancel_timer = abi_cancel_timer;
    view_.refuse_argument = abi_refuse_argument;
    view_.order_state = abi_order_state;
    view_.depth = abi_depth;
    view_.own_orders = abi_own_orders;
    // Both buffers start with one element, so the view's pointers are valid before any query is
    // made.
    level_buffer_.resize(1);
    order_buffer_.resize(1);
    view_.levels = level_buffer_.data();
    view_.orders = order_buffer_.data();
    // A latency is drawn up front so the first accepted action has one ready. Each later draw
    // happens in sent().
    draw_latency();
}

// ---- actions --------------------------------------------------------------------------------

bool BacktestDriver::refuse(std::string why) {
    // Only the first reason in a call is kept. Later refusals still return false but leave the
    // message unchanged.
    if (error_.empty()) error_ = std::move(why);
    return false;
}

// Swapping returns the message and leaves error_ empty, which lets can_act() allow actions again.
std::string BacktestDriver::take_error() {
    std::string out;
    out.swap(error_);
    return out;
}

bool BacktestDriver::can_act() {
    // This check comes first, so an action after a failure neither adds a second message nor
    // counts toward the limit.
    if (!error_.empty()) return false;  // the call already failed: nothing more happens in it
    if (ended_) return refuse("the recording has ended; on_end cannot send orders or set timers");
    if (!in_call_) return refuse("actions can be sent only during a strategy call");
    // The counter is incremented before the comparison. With a limit of 3, the fourth action in a
    // call is refused.
    if (++actions_this_call_ > config_.max_actions_per_call)
        return refuse("more than " + std::to_string(config_.max_actions_per_call) + " actions in one call");
    return true;
}


void BacktestDriver::draw_latency() {
    // With no samples, every action uses the fixed entry_ns.
    if (config_.entry_samples_ns.empty()) {
        drawn_latency_ = config_.entry_ns;
        return;
    }
    // Lemire's unbiased bounded draw.
    const std::uint64_t n = config_.entry_samples_ns.size();
    // The high 64 bits of x*n fall in [0, n). A draw is rejected only when its low 64 bits are
    // below 2^64 mod n, and -n % n computes that in unsigned arithmetic. For n = 3 that bound is
    // 1.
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

// Returns the value drawn ahead, so an action refused before it is sent leaves the next draw
// unchanged.
std::int64_t BacktestDriver::next_latency() const { return drawn_latency_; }

void BacktestDriver::sent(std::int64_t orders, std::int64_t cancels, std::int64_t modifies) {
    // known_state_ and known_event_ get one entry per accepted place or market. This lines entry
    // id-1 up with order id, as learn() and known_state() index them.
    if (orders > 0) {  // a new order: pending until we hear otherwise
        known_state_.push_back(static_cast<std::int8_t>(OrderState::kPending));
        known_event_.push_back(-1);
    }
    orders_ += orders;
    cancels_ += cancels;
    modifies_ += modifies;
    draw_latency();  // a refused action uses no draw
    // With no latency the simulator may already hold the new order's events. Any whose told time
    // is not after now are learned at once.
    take_order_events();
}

std::int64_t BacktestDriver::place(std::int64_t side, std::int64_t price_ticks, std::int64_t size, std::int64_t tif) {
    if (!can_act()) return -1;
    if (!valid_side(side)) return refuse(side_refusal(side)), -1;
    if (price_ticks < 1) return refuse(price_refusal(price_ticks)), -1;
    if (size < 1 || size > kMaxSize) return refuse(size_refusal(size)), -1;
    // The accepted range 0 to 3 matches the four TimeInForce values named in the message. The cast
    // below relies on it.
    if (tif < 0 || tif > 3)
        return refuse("tif must be 0 (GTC), 1 (IOC), 2 (FOK) or 3 (POST_ONLY), not " + std::to_string(tif)), -1;
    // The checks above keep the side, price and size casts exact.
    const std::int64_t id = sim_.send_limit(static_cast<std::uint8_t>(side), price_ticks, static_cast<std::int32_t>(size),
                                            static_cast<TimeInForce>(tif), next_latency());
    sent(1, 0, 0);
    return id;
}

std::int64_t BacktestDriver::market(std::int64_t side, std::int64_t size) {
    if (!can_act()) return -1;
    if (!valid_side(side)) return refuse(side_refusal(side)), -1;
    if (size < 1 || size > kMaxSize) return refuse(size_refusal(size)), -1;
    const std::int64_t id = sim_.send_market(static_cast<std::uint8_t>(side), static_cast<std::int32_t>(size),
                                             next_latency());
    sent(1, 0, 0);
    return id;
}

bool BacktestDriver::cancel(std::int64_t order_id) {
    if (!can_act()) return false;
    // The id is checked against the simulator before anything is sent, so an unknown id costs no
    // latency draw.
    if (!sim_.has_order(order_id)) return refuse("no order of ours has id " + std::to_string(order_id));
    sim_.send_cancel(order_id, next_latency());
    sent(0, 1, 0);
    return true;
}

bool BacktestDriver::modify(std::int64_t order_id, std::int64_t price_ticks, std::int64_t size) {
    if (!can_act()) return false;
    if (!sim_.has_order(order_id)) return refuse("no order of ours has id " + std::to_string(order_id));
    if (price_ticks < 1) return refuse(price_refusal(price_ticks));
    if (size < 1 || size > kMaxSize) return refuse(size_refusal(size));
    sim_.send_modify(order_id, price_ticks, static_cast<std::int32_t>(size), next_latency());
    sent(0, 0, 1);
    return true;
}

std::int64_t BacktestDriver::set_timer(std::int64_t at_ns, std::int64_t tag, std::int64_t every_ns) {
    if (!can_act()) return -1;
    // The time is compared with the call's own time, so a timer for the present instant is
    // refused.
    if (at_ns <= call_ns_)
        return refuse("timer time " + std::to_string(at_ns) + " must be after now (" + std::to_string(call_ns_) + ")"),
               -1;
    if (every_ns < 0) return refuse("every_ns must be 0 (once) or more, not " + std::to_string(every_ns)), -1;
    // Timer ids are 1-based positions in timer_live_ and are never reused, so a cancelled id stays
    // known and returns 0.
    timer_live_.push_back(1);
    const auto id = static_cast<std::int64_t>(timer_live_.size());
    // rows_at_call starts at -1, which no cursor equals. This makes the first tick of a repeating
    // timer always call.
    if (every_ns > 0) repeats_.emplace(id, Repeat{every_ns, -1});
    schedule_timer(id, at_ns, tag);
    return id;
}

std::int32_t BacktestDriver::cancel_timer(std::int64_t timer_id) {
    // cancel_timer does not go through can_act(), so it works outside a call and after the end. It
    // stops only once the call has already failed.
    if (!error_.empty()) return -1;
    if (timer_id < 1 || static_cast<std::uint64_t>(timer_id) > timer_live_.size())
        return refuse("no timer of ours has id " + std::to_string(timer_id)), -1;
    std::uint8_t& live = timer_live_[static_cast<std::size_t>(timer_id - 1)];
    if (!live) return 0;
    live = 0;  // its entry stays in the agenda and is passed over
    repeats_.erase(timer_id);
    return 1;
}

void BacktestDriver::refuse_argument(std::int32_t what, double value) {
    // With the flag bit set, the value is shown as Python's True or False. Otherwise it is shown
    // as Python's repr of the float.
    const bool flag = (what & MBO_ARGUMENT_BOOL) != 0;
    const std::string shown = flag ? (value != 0 ? "True" : "False") : python_float(value);
    // The flag bit is masked off so the remaining bits pick the message.
    switch (what & ~MBO_ARGUMENT_BOOL) {
        case MBO_ARGUMENT_SIDE: refuse(side_refusal(shown)); return;
        case MBO_ARGUMENT_PRICE: refuse("price_ticks must be an integer, not " + shown); return;
        case MBO_ARGUMENT_SIZE: refuse("size must be an integer, not " + shown); return;
        case MBO_ARGUMENT_TIF: refuse("tif must be 0 (GTC), 1 (IOC), 2 (FOK) or 3 (POST_ONLY), not " + shown); return;
        case MBO_ARGUMENT_ORDER_ID: refuse("no order of ours has id " + shown); return;
        case MBO_ARGUMENT_TIMER_AT: refuse("timer time must be an integer number of ns, not " + shown); return;
        case MBO_ARGUMENT_TIMER_TAG: refuse("timer tag must be an integer, not " + shown); return;
        case MBO_ARGUMENT_TIMER_EVERY: refuse("every_ns must be an integer, not " + shown); return;
        case MBO_ARGUMENT_TIMER_ID: refuse("no timer of ours has id " + shown); return;
        case MBO_ARGUMENT_LEVELS: refuse("levels must be a non-negative integer, not " + shown); return;
        default: refuse("an argument of the wrong type: " + shown); return;
    }
}

// ---- the view ---------------------------------------------------------------------------------

void BacktestDriver::capture(std::int64_t tag_ns) {
    // A negative view_levels captures no depth.
    const std::size_t levels = static_cast<std::size_t>(std::max(config_.view_levels, 0));
    Capture snap{tag_ns, sim_.best_bid(), sim_.best_ask(), sim_.best_size(kBid), sim_.best_size(kAsk),
                 sim_.depth(kBid, levels), sim_.depth(kAsk, levels)};
    captures_.push_back(std::move(snap));
    // The heap is keyed by the capture's tag time. set_view() pops from it to find the newest
    // capture old enough to be seen.
    capture_heap_.emplace(tag_ns, captures_.size() - 1);
}

// For example, with feed 5 ms and at_ns 100 ms the horizon is 95 ms. Captures tagged 90 and 94 ms
// are passed, one tagged 97 ms waits, and the view shows the 94 ms book.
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
    // A capture with an empty side leaves last_view_mid_ at the last two-sided mid.
    if (!std::isnan(mid)) last_view_mid_ = mid;
}

// live_view_ is false only when a feed delay was set in start(). Delayed reads come from the
// current capture.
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
    // A delayed view has at most view_levels levels per side, as stored by capture(). A larger
    // count returns fewer.
    return {levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(std::min(count, levels.size()))};
}

// ---- compiled strategies ------------------------------------------------------------------------

void BacktestDriver::fill_view(CallKind kind) {
    view_.now_ns = call_ns_;
    view_.best_bid = view_bid();
    view_.best_ask = view_ask();
    view_.best_bid_size = view_bid_size();
    view_.best_ask_size = view_ask_size();
    // The strategy sees the known_ accounts, which change only when a fill is told. The
    // simulator's own position may be ahead.
    view_.position = known_position_;
    view_.cash_ticks = known_cash_ticks_;
    view_.fees = known_fees_;
    view_.last_mid = last_view_mid_;
    view_.changed = call_changed_;
    view_.timer_id = call_timer_id_;
    view_.timer_tag = call_timer_tag_;
    // The fill fields are written only on fill calls. Other calls see the last fill's values.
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

// Returns 0 when row_budget rows have been passed, 1 when done, -1 on a refused action, -2 on a
// negative callback status and -3 when raised_ is set. For example, a cursor of 1000 with a budget
// of 500 stops at row 1500. A budget below 1 counts as 1.
int BacktestDriver::run_compiled(const MboCallback callbacks[kCallbackKinds], void* state, std::int64_t row_budget) {
    const std::int64_t stop_row = saturating_add(sim_.cursor(), std::max<std::int64_t>(row_budget, 1));
    for (;;) {
        // The function returns only between calls and in the loop phase, so start, finish and end
        // always run to completion.
        if (!in_call_ && sim_.cursor() >= stop_row && phase_ == Phase::kLoop) return 0;
        const CallKind kind = next();
        if (kind == CallKind::kDone) return 1;
        const MboCallback callback = callbacks[static_cast<int>(kind)];
        // A kind with no callback is skipped. The next next() closes that call as it would any
        // other.
        if (callback == nullptr) continue;
        fill_view(kind);
        const std::int64_t status = callback(&view_, state);
        if (raised_) return -3;
        if (!error_.empty()) return -1;
        if (status < 0) {
            error_ = "returned " + std::to_string(status);
            return -2;
        }
        // end_call() here takes the fills and events caused by this callback's actions and clears
        // in_call_. That lets the next run_compiled pass its first check, and stops next() from
        // ending the same call twice.
        if (sim_.cursor() >= stop_row && phase_ == Phase::kLoop) {
            end_call();
            return 0;
        }
    }
}

}  // namespace mbo::sim
