// The backtest loop: drives a venue (the order-overlay simulator on MBO data, or
// the level-2 simulator; see venue.hpp) through a recording, stops where a
// strategy must hear of something, and keeps the accounts.
//
// A strategy is called only where the recorded book is whole (after the end of an
// event); a stop inside one is carried to its end. It hears of a change of the
// best bid or ask `feed_ns` after it happened, seeing the book as it was then; of
// our fills and of our orders' state changes `response_ns` after the venue made
// them (never before the row that made them was received); of its timers when
// they come. Calls come in time order; at one time state changes, then fills,
// then book changes, then timers. Fills, fees, markouts and the equity curve are
// booked here, so a call costs nothing when nothing happens.
//
// One driver serves both kinds of strategy: `next()` returns the next call, and
// the caller (Python, or `run_compiled` for compiled callbacks) makes it and
// comes back. Actions and queries in between go through the methods below, which
// refuse bad arguments without changing anything. Not thread-safe.
#pragma once

#include <cstdint>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "overlay_simulator.hpp"
#include "strategy_abi.h"
#include "venue.hpp"

namespace mbo::sim {

struct FeeSchedule {
    double maker_per_unit = 0;
    double taker_per_unit = 0;
    double maker_bps = 0;  // of the fill's value: price x size x tick value
    double taker_bps = 0;
};

struct BacktestConfig {
    std::int64_t entry_ns = 0;                  // from sending an action to its effect
    std::vector<std::int64_t> entry_samples_ns; // when given, each action's entry latency is drawn from them
    std::uint64_t seed = 0;                     // of those draws
    std::int64_t feed_ns = 0;                   // from a book change to the strategy hearing of it
    std::int64_t response_ns = 0;               // from a fill or state change at the venue to the strategy
    FeeSchedule fees;
    double tick_value = 1;                      // currency of one tick for one unit
    std::int64_t equity_interval_ns = 1'000'000'000;
    std::vector<std::int64_t> horizons_ns;      // markouts
    std::uint32_t listen = MBO_LISTEN_TOUCH_PRICE;  // what on_book and on_queue hear (MBO_LISTEN_*)
    bool listen_fill = true;                    // the strategy is called on fills
    std::int32_t view_levels = 10;              // with a feed delay, levels per side it sees; MBO_LISTEN_DEPTH's levels
    std::int32_t max_actions_per_call = 10'000;
};

enum class CallKind : std::uint8_t { kStart = 0, kBook = 1, kFill = 2, kTimer = 3, kEnd = 4, kQueue = 5, kDone = 6 };
inline constexpr int kCallbackKinds = 6;

// The equity curve: a sample at the start, at each tick of the clock where
// something changed since the last sample, and at the end. Fixed layout.
struct EquitySample {
    std::int64_t ts_ns = 0;
    std::int64_t bid = -1;       // the recorded best prices (-1: empty) and sizes there
    std::int64_t ask = -1;
    std::int64_t bid_size = 0;
    std::int64_t ask_size = 0;
    std::int64_t own_bid = -1;   // our best resting prices (-1: none)
    std::int64_t own_ask = -1;
    std::int64_t position = 0;
    std::int64_t cash_ticks = 0; // sells minus buys, ticks x units
    double fees = 0;             // currency
};
static_assert(sizeof(EquitySample) == 80);

class BacktestDriver {
public:
    BacktestDriver(Venue& sim, BacktestConfig config, double tick_size, double multiplier,
                   std::int64_t price_step);

    // Advances to the next strategy call and returns its kind; kDone after on_end.
    CallKind next();
    // The time of the current call (receive clock).
    std::int64_t call_ns() const noexcept { return call_ns_; }
    // In an on_fill call: the fill being told, an index into the simulator's fills.
    std::size_t told_fill() const noexcept { return told_fill_; }
    // The kind of the current (or last) call.
    CallKind call_kind() const noexcept { return call_kind_; }
    // In on_book: MBO_LISTEN_* bits of what changed since the strategy last heard of the book.
    std::uint32_t call_changed() const noexcept { return call_changed_; }
    // In on_timer: the timer's id and tag.
    std::int64_t call_timer_id() const noexcept { return call_timer_id_; }
    std::int64_t call_timer_tag() const noexcept { return call_timer_tag_; }

    // ---- actions, during a call: the new id / true, or -1 / false with error() set.
    // Whole numbers come as int64: one out of its range is refused, never cut.
    std::int64_t place(std::int64_t side, std::int64_t price_ticks, std::int64_t size, std::int64_t tif);
    std::int64_t market(std::int64_t side, std::int64_t size);
    bool cancel(std::int64_t order_id);
    bool modify(std::int64_t order_id, std::int64_t price_ticks, std::int64_t size);
    // A timer's id (from 1), or -1; every_ns > 0 makes it repeat (see next()).
    std::int64_t set_timer(std::int64_t at_ns, std::int64_t tag = 0, std::int64_t every_ns = 0);
    // 1: it was due and never fires now; 0: it had fired or was cancelled; -1: no such timer.
    std::int32_t cancel_timer(std::int64_t timer_id);
    // Refuses a helper's argument of the wrong type (MBO_ARGUMENT_*), naming its value.
    void refuse_argument(std::int32_t what, double value);
    // A compiled callback raised: the run stops when it returns (run_compiled gives -3).
    void note_raised() noexcept { raised_ = true; }
    // Why the last action was refused ("" if none was); a refusal sticks until taken.
    const std::string& error() const noexcept { return error_; }
    std::string take_error();

    // ---- what the strategy sees
    std::int64_t view_bid() const noexcept;
    std::int64_t view_ask() const noexcept;
    std::int64_t view_bid_size() const noexcept;
    std::int64_t view_ask_size() const noexcept;
    // Up to `count` levels per side as the strategy sees them (with a feed delay at
    // most view_levels).
    std::vector<DepthLevel> view_depth(std::uint8_t side, std::size_t count) const;
    std::int64_t known_position() const noexcept { return known_position_; }
    std::int64_t known_cash_ticks() const noexcept { return known_cash_ticks_; }
    double known_fees() const noexcept { return known_fees_; }
    double last_view_mid() const noexcept { return last_view_mid_; }
    // The state of our order as the strategy knows it; -1 for an id never sent.
    std::int32_t known_state(std::int64_t order_id) const noexcept;
    bool ended() const noexcept { return ended_; }

    // ---- compiled strategies
    // Calls `callbacks` (by CallKind: start, book, fill, timer, end, queue; nullptr:
    // not listening) until the end, or until the replay has gone `row_budget` rows
    // further (to report progress). Returns 1 when done, 0 when the budget ran
    // out, -1 when an action was refused, -2 when a callback returned an error (see
    // error()) and -3 when one raised (note_raised()).
    int run_compiled(const MboCallback callbacks[kCallbackKinds], void* state, std::int64_t row_budget);
    StrategyView& view() noexcept { return view_; }

    const Venue& simulator() const noexcept { return sim_; }

    // ---- results
    std::span<const double> fill_fees() const noexcept { return fees_; }
    std::span<const std::int64_t> fill_told_ns() const noexcept { return told_ns_; }
    std::span<const double> marks() const noexcept { return marks_; }  // fills x horizons, ticks (NaN: unknown)
    std::span<const EquitySample> samples() const noexcept { return samples_; }
    std::int64_t orders() const noexcept { return orders_; }
    std::int64_t cancels() const noexcept { return cancels_; }
    std::int64_t modifies() const noexcept { return modifies_; }
    std::int64_t callbacks() const noexcept { return callbacks_; }
    std::int64_t stops() const noexcept { return stops_; }

private:
    friend struct ViewQueries;
    enum class Phase : std::uint8_t { kStart, kLoop, kFinish, kEnd, kDone };
    // Agenda items at one time go in this order.
    enum class Item : std::uint8_t { kCapture = 0, kState = 1, kFill = 2, kBook = 3, kQueue = 4, kTimer = 5 };
    struct Entry {
        std::int64_t at_ns = 0;
        Item item = Item::kTimer;
        std::uint64_t seq = 0;
        std::int64_t payload = 0;  // fill index, order event index, what changed, timer id
        std::int64_t tag = 0;      // a timer's tag
        bool operator>(const Entry& other) const noexcept {
            if (at_ns != other.at_ns) return at_ns > other.at_ns;
            if (item != other.item) return item > other.item;
            return seq > other.seq;
        }
    };
    struct Capture {  // the book as the strategy may see it later
        std::int64_t tag_ns = 0;
        std::int64_t bid = -1, ask = -1, bid_size = 0, ask_size = 0;
        std::vector<DepthLevel> bids, asks;
    };
    struct Mark {
        std::int64_t due_ns = 0;
        std::size_t fill = 0;
        std::size_t horizon = 0;
        bool operator>(const Mark& other) const noexcept {
            return due_ns != other.due_ns ? due_ns > other.due_ns
                   : fill != other.fill  ? fill > other.fill
                                          : horizon > other.horizon;
        }
    };

    void start();
    void step();
    CallKind begin_call(CallKind kind);
    void end_call();
    bool can_act();
    bool refuse(std::string why);
    std::int64_t next_latency() const;
    void sent(std::int64_t orders, std::int64_t cancels, std::int64_t modifies);
    void push(std::int64_t at_ns, Item item, std::int64_t payload = 0, std::int64_t tag = 0);
    void hear_changes();
    void watch_book_bounds();
    bool hear_queues();
    // Schedules timer `id`'s call at `at_ns` (with its capture under a feed delay).
    void schedule_timer(std::int64_t id, std::int64_t at_ns, std::int64_t tag);
    // A timer's entry came: false when it does not call (cancelled, or a repeat with nothing new).
    bool timer_due(const Entry& entry);
    void take_fills();
    void take_order_events();
    void learn(std::size_t order_event);
    void tell_fill(std::size_t index);
    void settle();
    void capture(std::int64_t tag_ns);
    void set_view(std::int64_t at_ns);
    void record_samples(std::int64_t limit_ns);
    void store_sample(std::int64_t at_ns, bool always);
    void take_marks();
    void fill_view(CallKind kind);

    Venue& sim_;
    BacktestConfig config_;
    Phase phase_ = Phase::kStart;
    std::int64_t now_ = 0;
    std::int64_t call_ns_ = 0;
    std::int64_t end_ts_ = 0;
    std::size_t told_fill_ = 0;
    CallKind call_kind_ = CallKind::kStart;
    bool in_call_ = false;
    bool ended_ = false;
    bool raised_ = false;
    std::uint32_t call_changed_ = 0;
    std::int64_t call_timer_id_ = 0;
    std::int64_t call_timer_tag_ = 0;
    std::string error_;
    std::int32_t actions_this_call_ = 0;

    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> agenda_;
    std::uint64_t agenda_seq_ = 0;

    // Latency draws: splitmix64 over the seed, so runs are the same everywhere.
    std::uint64_t rng_state_ = 0;
    std::int64_t drawn_latency_ = 0;
    void draw_latency();

    // The view with a feed delay: captures in tag order, the one in use.
    std::vector<Capture> captures_;
    std::priority_queue<std::pair<std::int64_t, std::size_t>, std::vector<std::pair<std::int64_t, std::size_t>>,
                        std::greater<>>
        capture_heap_;
    std::size_t view_capture_ = 0;
    bool live_view_ = true;
    std::int64_t seen_bid_ = -1;
    std::int64_t seen_ask_ = -1;
    // What the strategy last heard, for what it listens to beyond the touch's prices.
    std::int64_t seen_bid_size_ = 0;
    std::int64_t seen_ask_size_ = 0;
    std::vector<DepthLevel> seen_depth_;    // view_levels bids, then asks (MBO_LISTEN_DEPTH)
    std::vector<DepthLevel> depth_scratch_;
    bool bounds_stale_ = true;              // the simulator's watched levels are to be set again
    std::int64_t heard_cursor_ = -1;        // the row after the last event end told (MBO_LISTEN_EVERY_EVENT)
    struct HeardQueue {
        std::int64_t size_ahead = -1, orders_ahead = -1, level_size = -1;
    };
    std::vector<HeardQueue> heard_queue_;   // by order id - 1 (MBO_LISTEN_QUEUE)

    // Timers: by id - 1, whether each is still due; repeating ones with their period.
    std::vector<std::uint8_t> timer_live_;
    struct Repeat {
        std::int64_t every_ns = 0;
        std::int64_t rows_at_call = -1;  // the replay's cursor when it last called
    };
    std::unordered_map<std::int64_t, Repeat> repeats_;
    double last_view_mid_;

    // Accounts: every fill, and what the strategy has been told of.
    std::size_t fills_taken_ = 0;
    std::size_t order_events_taken_ = 0;
    std::vector<double> fees_;
    std::vector<std::int64_t> told_ns_;
    std::int64_t position_ = 0;
    std::int64_t cash_ticks_ = 0;
    double fees_total_ = 0;
    std::int64_t known_position_ = 0;
    std::int64_t known_cash_ticks_ = 0;
    double known_fees_ = 0;
    std::vector<std::int8_t> known_state_;    // by order id - 1
    std::vector<std::int64_t> known_event_;   // the order event it comes from (-1: none yet)

    std::priority_queue<Mark, std::vector<Mark>, std::greater<Mark>> mark_heap_;
    std::vector<double> marks_;

    std::int64_t next_sample_ = 0;
    std::vector<EquitySample> samples_;

    std::int64_t orders_ = 0, cancels_ = 0, modifies_ = 0, callbacks_ = 0, stops_ = 0;

    StrategyView view_{};
    std::vector<MboLevel> level_buffer_;
    std::vector<MboOwnOrder> order_buffer_;
};

}  // namespace mbo::sim
