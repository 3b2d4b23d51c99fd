// What a strategy sees and does: the view and its C entry points, actions and their latency, compiled calls.

#include "backtest_driver.hpp"
#include "backtest_driver_internal.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace mbo::sim {

namespace {

// The view's functions: plain C entry points that find the driver in their first argument.
BacktestDriver& of(void* driver) { return *static_cast<BacktestDriver*>(driver); }

extern "C" {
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
std::int32_t abi_depth(void* d, std::int32_t side, std::int32_t count);
std::int32_t abi_own_orders(void* d);
}

}  // namespace

// Query buffers live in the driver; these two fill them and point the view at them.
struct ViewQueries {
    static std::int32_t depth(BacktestDriver& driver, std::int32_t side, std::int32_t count) {
        if ((side != kBid && side != kAsk) || count < 0) return -1;
        const auto levels = driver.view_depth(static_cast<std::uint8_t>(side), static_cast<std::size_t>(count));
        driver.level_buffer_.resize(std::max<std::size_t>(levels.size(), 1));
        for (std::size_t i = 0; i < levels.size(); ++i)
            driver.level_buffer_[i] = MboLevel{levels[i].price_ticks, levels[i].size};
        driver.view_.levels = driver.level_buffer_.data();
        return static_cast<std::int32_t>(levels.size());
    }
    static std::int32_t own_orders(BacktestDriver& driver) {
        const auto rows = driver.sim_.own_orders();
        driver.order_buffer_.resize(std::max<std::size_t>(rows.size(), 1));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const OwnOrderRow& row = rows[i];
            driver.order_buffer_[i] =
                MboOwnOrder{row.order_id, row.price_ticks, row.size_ahead, row.orders_ahead, row.size, row.side, {}};
        }
        driver.view_.orders = driver.order_buffer_.data();
        return static_cast<std::int32_t>(std::min<std::size_t>(rows.size(), std::numeric_limits<std::int32_t>::max()));
    }
};

namespace {
extern "C" {
std::int32_t abi_depth(void* d, std::int32_t side, std::int32_t count) { return ViewQueries::depth(of(d), side, count); }
std::int32_t abi_own_orders(void* d) { return ViewQueries::own_orders(of(d)); }
}
}  // namespace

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
    view_.order_state = abi_order_state;
    view_.depth = abi_depth;
    view_.own_orders = abi_own_orders;
    level_buffer_.resize(1);
    order_buffer_.resize(1);
    view_.levels = level_buffer_.data();
    view_.orders = order_buffer_.data();
    draw_latency();
}

// ---- actions --------------------------------------------------------------------------------

bool BacktestDriver::refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
}

std::string BacktestDriver::take_error() {
    std::string out;
    out.swap(error_);
    return out;
}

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

std::int64_t BacktestDriver::next_latency() const { return drawn_latency_; }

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
    if (at_ns <= call_ns_)
        return refuse("timer time " + std::to_string(at_ns) + " must be after now (" + std::to_string(call_ns_) + ")");
    // With a feed delay the timer's call sees the book as it was feed_ns before.
    if (!live_view_ && at_ns - config_.feed_ns > call_ns_) push(at_ns - config_.feed_ns, Item::kCapture);
    push(at_ns, Item::kTimer);
    return true;
}

// ---- the view ---------------------------------------------------------------------------------

void BacktestDriver::capture(std::int64_t tag_ns) {
    const std::size_t levels = static_cast<std::size_t>(std::max(config_.view_levels, 0));
    Capture snap{tag_ns, sim_.best_bid(), sim_.best_ask(), sim_.best_size(kBid), sim_.best_size(kAsk),
                 sim_.depth(kBid, levels), sim_.depth(kAsk, levels)};
    captures_.push_back(std::move(snap));
    capture_heap_.emplace(tag_ns, captures_.size() - 1);
}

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
    return {levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(std::min(count, levels.size()))};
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
    const std::int64_t stop_row = saturating_add(sim_.cursor(), std::max<std::int64_t>(row_budget, 1));
    for (;;) {
        if (!in_call_ && sim_.cursor() >= stop_row && phase_ == Phase::kLoop) return 0;
        const CallKind kind = next();
        if (kind == CallKind::kDone) return 1;
        const MboCallback callback = callbacks[static_cast<int>(kind)];
        if (callback == nullptr) continue;
        fill_view(kind);
        const std::int32_t status = callback(&view_, state);
        if (!error_.empty()) return -1;
        if (status < 0) {
            error_ = "returned " + std::to_string(status);
            return -2;
        }
        if (sim_.cursor() >= stop_row && phase_ == Phase::kLoop) {
            end_call();
            return 0;
        }
    }
}

}  // namespace mbo::sim
