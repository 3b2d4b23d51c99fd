// Order-overlay simulator: the recorded book stays exactly the recording, and our
// own orders are an overlay that waits its turn in the recorded FIFO queues.
//
// The market book is changed only by recorded adds, cancels, modifies and clears.
// Own orders never remove or reduce recorded orders (no market impact). A resting
// own order knows its place in its level's queue: it stands behind every recorded
// order that was there when it became active and ahead of every later one, and
// size from before the recording began (a level's aggregate beyond the orders we
// saw arrive) counts as ahead of it. It is filled:
// - by a recorded fill of an order queued behind it at its price, or of any order
//   at a price worse than its own for the aggressor (we would have been hit first);
// - by a recorded trade that names no order (streams without fills), after the
//   size ahead of it is used up;
// - by a recorded add or move on the other side at or through its price, at that
//   row, unless that order still rests locking or crossing the recorded book when
//   its event ends (the venue is not matching): the rows up to the event's end
//   are looked at when it comes. Inside an event the book can be locked for a
//   moment (self-match prevention, an aggressor's remainder shown before the
//   cancel of the order it filled) and such an order does fill us, before
//   anything later in the event;
// each execution's volume (or crossing order's size) is shared by our orders in
// price-then-time priority and never fills more than it had. What a recorded
// order gave us stays given for its life: a move, an aggressive one too, or a
// new size gives only what it has beyond that.
// Our aggressive orders take displayed size, best price first; what they take at
// a level is not available to the next one until the recording changes that
// level. Actions take effect `latency_ns` after they are sent, sequenced against
// the recorded rows by the venue's clock (ts_event) or by the receive clock.
//
// Not thread-safe. The event columns are borrowed: they must outlive the simulator.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "id_index.hpp"
#include "price_ladder.hpp"
#include "queue_pool.hpp"

namespace mbo::sim {

// Event actions and the flags the simulator reads.
inline constexpr std::uint8_t kAdd = 'A';
inline constexpr std::uint8_t kCancel = 'C';
inline constexpr std::uint8_t kModify = 'M';
inline constexpr std::uint8_t kTrade = 'T';
inline constexpr std::uint8_t kFill = 'F';
inline constexpr std::uint8_t kClear = 'R';
inline constexpr std::uint8_t kBid = 'B';
inline constexpr std::uint8_t kAsk = 'A';
inline constexpr std::uint8_t kFlagLast = 0x80;      // last record of an event
inline constexpr std::uint8_t kFlagSnapshot = 0x20;  // part of a book snapshot
inline constexpr std::uint8_t kFlagHidden = 0x01;    // a fill of an order that was not displayed

// The recorded stream, one row per record, borrowed from the caller.
struct EventColumns {
    const std::int64_t* ts_ns = nullptr;
    const std::uint8_t* action = nullptr;
    const std::uint8_t* side = nullptr;
    const std::int64_t* price_ticks = nullptr;
    const std::int32_t* size = nullptr;
    const std::int64_t* order_id = nullptr;
    const std::uint8_t* flags = nullptr;
    const std::int64_t* ts_event = nullptr;  // the venue's clock; nullptr: one clock (ts_ns)
    std::int64_t count = 0;
};

enum class TimeInForce : std::uint8_t {
    kGtc = 0,       // rests until filled or cancelled
    kIoc = 1,       // takes what it can at once; the rest is cancelled
    kFok = 2,       // fills completely at once, or not at all
    kPostOnly = 3,  // rests; rejected if it would take liquidity
};

// Self-trade prevention: what happens when our incoming order would trade with
// one of our resting orders.
enum class SelfTrade : std::uint8_t {
    kCancelResting = 0,   // our resting order is cancelled, the incoming one goes on
    kCancelIncoming = 1,  // the incoming order's remainder is cancelled
};

// Which clock sequences our actions against the recorded rows.
enum class Clock : std::uint8_t {
    kExchange = 0,  // an action in effect at t goes before the first row the venue
                    // processed at t or later (ts_event, as a running maximum)
    kReceive = 1,   // ... before the first row received at t or later (ts_ns)
};

struct SimConfig {
    SelfTrade self_trade = SelfTrade::kCancelResting;
    // A recorded modify that raises an order's size at the same price sends it to
    // the back of its queue (CME and Nasdaq); false keeps its place.
    bool size_increase_loses_priority = true;
    // The stream names no executed orders (no fill records): recorded trades fill
    // our orders from the front of the queue. Otherwise trades are ignored and
    // fills are used.
    bool trades_fill = false;
    Clock clock = Clock::kExchange;
};

enum class StopReason : std::uint8_t {
    kEnd = 0,   // no rows left
    kFill = 1,  // an own order was filled (the row or action that filled it is done)
    kTop = 2,   // the market's best bid or ask changed
    kTime = 3,  // the next row is later than the time asked for
    kRows = 4,  // the row asked to stop before is next
    kEvent = 5, // an event ended (every one, or one where something watched changed; see run())
};

// Which event ends run() stops at.
enum class EventStops : std::uint8_t {
    kNone = 0,
    kWatched = 1,  // those where a watched level or one of our queues changed (see watch_book, watch_queues)
    kEvery = 2,    // every one
};

// What reached a resting order of ours, or that ours took.
enum class FillKind : std::uint8_t {
    kBehind = 0,    // an execution of a recorded order queued behind ours at our price
    kThrough = 1,   // an execution at a price worse than ours for the aggressor
    kCrossing = 2,  // a recorded order added, moved or grown at or through our price
    kFront = 3,     // a recorded trade (no named orders) after the size ahead of us
    kTaking = 4,    // our order took displayed liquidity
};

// One fill of an own order. Fixed layout: Python reads these as a record array.
struct SimFill {
    std::int64_t order_id = 0;
    std::int64_t ts_ns = 0;        // receive clock
    std::int64_t ts_event_ns = 0;  // venue clock
    std::int64_t price_ticks = 0;
    std::int64_t row = -1;         // the recorded row that filled it; -1 for our own aggressive orders
    std::int64_t size_ahead = -1;  // recorded size queued ahead of ours just before; -1 when ours took
    std::int64_t market_bid = -1;  // the recorded best bid and ask just before the event that filled
    std::int64_t market_ask = -1;  // it (where the book was last whole; for ours that took, the book
                                   // it met); -1: an empty side
    std::int32_t size = 0;
    std::uint8_t side = 0;         // 'B' or 'A': the side of our order
    std::uint8_t maker = 0;        // 1: our order rested (passive), 0: it took liquidity
    std::uint8_t kind = 0;         // FillKind
    std::uint8_t reserved = 0;
};
static_assert(sizeof(SimFill) == 72);

enum class OrderState : std::uint8_t {
    kPending = 0,    // sent, not yet in effect
    kResting = 1,    // in the book
    kFilled = 2,     // completely filled
    kCancelled = 3,  // cancelled: by us, as IOC/FOK remainder, or by self-trade prevention
    kRejected = 4,   // refused on arrival (post-only that would take, FOK that cannot fill)
};

// A change of an own order's state (or a refused cancel or modify), in the order
// they happened. Fixed layout, read from Python as a record array.
struct OrderEvent {
    std::int64_t order_id = 0;
    std::int64_t ts_ns = 0;        // receive clock
    std::int64_t ts_event_ns = 0;  // venue clock
    std::uint8_t state = 0;        // OrderState after the change
    std::uint8_t reason = 0;       // EventReason
    std::uint8_t reserved[6] = {};
};
static_assert(sizeof(OrderEvent) == 32);

enum class EventReason : std::uint8_t {
    kAccepted = 0,          // a limit order took effect and rests
    kFilled = 1,            // nothing left
    kCancelledByUs = 2,
    kUnfilledRemainder = 3, // IOC or market remainder; FOK that could not fill
    kSelfTrade = 4,         // self-trade prevention
    kWouldTake = 5,         // post-only that would have taken liquidity
    kCancelTooLate = 6,     // a cancel or modify that found the order no longer resting
    kModified = 7,          // a modify took effect
    kFokUnfillable = 8,     // a FOK order that could not fill completely
};

// The whole life of one own order. Fixed layout, read from Python as a record
// array; -1 in a time or size field: it did not happen.
struct OrderRecord {
    std::int64_t order_id = 0;
    std::int64_t price_ticks = -1;              // -1 for a market order
    std::int64_t size = 0;                      // as sent, as is price_ticks: a modify changes neither
    std::int64_t sent_ns = -1;                  // receive clock, as every *_ns but *_event_ns
    std::int64_t active_ns = -1;                // first in effect at the venue
    std::int64_t active_event_ns = -1;
    std::int64_t rested_ns = -1;                // first stood in a queue
    std::int64_t ahead_at_activation = -1;      // then: recorded size queued ahead of it,
    std::int64_t orders_ahead_at_activation = -1;  // recorded orders ahead of it,
    std::int64_t level_size_at_activation = -1;    // the level's recorded size
    std::int64_t cancel_sent_ns = -1;           // first cancel we sent
    std::int64_t cancelled_ns = -1;             // a cancel of ours took effect
    std::int64_t cancelled_event_ns = -1;
    std::int64_t ahead_at_cancel = -1;
    std::int64_t end_ns = -1;                   // no longer live: filled, cancelled or rejected
    std::int64_t end_event_ns = -1;
    std::int64_t filled = 0;                    // units
    std::int64_t first_fill_ns = -1;
    std::int64_t last_fill_ns = -1;
    std::int32_t fills = 0;
    std::int32_t modifies = 0;                  // sent
    std::int32_t cancels = 0;                   // sent
    std::uint8_t side = 0;
    std::uint8_t market = 0;                    // 1: a market order
    std::uint8_t tif = 0;                       // TimeInForce
    std::uint8_t state = 0;                     // OrderState now
    std::uint8_t reason = 0;                    // EventReason of the last change
    std::uint8_t rested = 0;
    std::uint8_t spread_at_activation = 0;      // the recorded spread when it first rested, in ticks (255: that
                                                // or wider); 0: a side empty, or the book locked or crossed
    std::uint8_t reserved[5] = {};
};
static_assert(sizeof(OrderRecord) == 176);

// A resting own order as reported by own_orders().
struct OwnOrderRow {
    std::int64_t order_id = 0;
    std::uint8_t side = 0;
    std::int64_t price_ticks = 0;
    std::int32_t size = 0;           // remaining
    std::int64_t size_ahead = 0;     // recorded size queued ahead of it
    std::int64_t orders_ahead = 0;   // recorded orders queued ahead of it (seen arriving)
    std::int64_t level_size = 0;     // the recorded size of its level
    std::int64_t taken_ahead = 0;    // recorded size that left the queue ahead of it since mark_queues()
};

// One entry of a level's queue as reported by queue_at().
struct QueueRow {
    std::int64_t order_id = 0;
    std::int32_t size = 0;
    bool own = false;
};

struct DepthLevel {
    std::int64_t price_ticks = 0;
    std::int64_t size = 0;
};

// What a recorded stream holds that the simulator cares about before replaying it.
enum class StreamProblem : std::uint8_t {
    kNone = 0,
    kUnknownAction = 1,     // an action other than A, C, M, T, F, R
    kSideNotBidAsk = 2,     // an add, cancel or modify with a side other than B or A
    kExecutionSide = 3,     // a trade or fill with a side other than B, A or N
    kSizeNotPositive = 4,   // a size below 1 (a modify's below 0; a clear's any)
    kBackwards = 5,         // a receive time earlier than the row before
};

struct StreamSurvey {
    // Per problem (by StreamProblem), the first row that has it; -1 for none.
    std::int64_t first_row[6] = {-1, -1, -1, -1, -1, -1};
    bool has_fills = false;          // some row is a fill (F): the stream names executed orders
    std::int64_t price_step = 0;     // the largest step dividing every add's and modify's positive price
};

// One pass over the columns.
StreamSurvey survey_stream(const EventColumns& events) noexcept;

class OverlaySimulator {
public:
    static constexpr std::int64_t kNoPrice = -1;  // best price of an empty side

    OverlaySimulator(EventColumns events, SimConfig config, std::uint32_t ladder_window = 1u << 15);

    // Applies rows from the cursor on until a stop: the end, a fill of an own order
    // (when stop_on_fill), a change of the market's best bid or ask (when
    // stop_on_top), the next row being later than until_ns, or the cursor reaching
    // end_row. Actions whose time comes first are applied in between. Returns why
    // it stopped.
    // With event_stops it also stops after the last row of an event (see EventStops).
    StopReason run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top,
                   std::int64_t end_row = std::numeric_limits<std::int64_t>::max(),
                   EventStops event_stops = EventStops::kNone);

    // ---- watching, for a caller that stops only where something it watches changed
    // A change of a bid level at bid_from or higher, or of an ask level at ask_to or
    // lower, sets book_changed() (bid_from = kMinPrice: every bid level).
    static constexpr std::int64_t kMinPrice = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t kMaxPrice = std::numeric_limits<std::int64_t>::max();
    void watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept;
    bool book_changed() const noexcept { return book_changed_; }
    void clear_book_changed() noexcept { book_changed_ = false; }
    // With queues watched, every resting own order whose size ahead, orders ahead or
    // level size may have changed is listed once in queue_changes() until cleared.
    void watch_queues(bool on) noexcept { watch_queues_ = on; }
    std::span<const std::int64_t> queue_changes() const noexcept { return queue_dirty_; }
    void clear_queue_changes() noexcept;
    // Starts a new period for OwnOrderRow::taken_ahead.
    void mark_queues() noexcept { ++queue_epoch_; }
    // The recorded size of a level (0: none) and one own order's row (it must rest).
    std::int64_t level_size(std::uint8_t side, std::int64_t price_ticks) const noexcept;
    OwnOrderRow own_order_row(std::int64_t order_id) const;
    bool is_resting(std::int64_t order_id) const noexcept {
        return has_order(order_id) && own(order_id).state == OrderState::kResting;
    }
    // Up to `count` levels of `side` into `out`, best first, without allocating; returns how many.
    std::size_t depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept;
    // The price of the count-th best level of `side` (kNoPrice when it has fewer levels).
    std::int64_t nth_price(std::uint8_t side, std::size_t count) const noexcept;

    // Own actions, sent now, in effect latency_ns later (0: at once). place_* return
    // the new order's id (ids start at 1). Arguments must be valid: side 'B' or 'A',
    // size >= 1, price >= 1 for limits, latency >= 0 (the binding checks them).
    std::int64_t send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size,
                            TimeInForce tif, std::int64_t latency_ns);
    std::int64_t send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns);
    // False when no order of ours has that id.
    bool send_cancel(std::int64_t order_id, std::int64_t latency_ns);
    // New price and total remaining size; a lower size at the same price keeps the
    // order's place, anything else sends it to the back (and may make it take).
    bool send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size,
                     std::int64_t latency_ns);

    // Market book (the recording): best prices (kNoPrice for an empty side), depth.
    std::int64_t best_bid() const noexcept;
    std::int64_t best_ask() const noexcept;
    std::vector<DepthLevel> depth(std::uint8_t side, std::size_t levels) const;
    // Resting own orders in id order.
    std::vector<OwnOrderRow> own_orders() const;
    // The recorded queue at one level, front first, with our resting orders in their places.
    std::vector<QueueRow> queue_at(std::uint8_t side, std::int64_t price_ticks) const;
    // State of an own order (kPending for an id not yet in effect). The id must exist.
    OrderState order_state(std::int64_t order_id) const;
    std::int32_t order_remaining(std::int64_t order_id) const;
    bool has_order(std::int64_t order_id) const noexcept;

    std::span<const SimFill> fills() const noexcept { return fills_; }
    std::span<const OrderEvent> order_events() const noexcept { return order_events_; }
    // Every own order ever sent, by id - 1.
    std::span<const OrderRecord> order_log() const noexcept { return log_; }
    std::int64_t position() const noexcept { return position_; }
    // The receive clock: the time of the last row or action applied.
    std::int64_t now_ns() const noexcept { return now_ns_; }
    // The venue's clock: the latest ts_event of the rows applied, or action time.
    std::int64_t venue_ns() const noexcept { return venue_ns_; }
    // After `row` the recorded book is whole: it ends an event (Flag.LAST, or every
    // row of a stream that marks none) and no row of the same ts_ns follows, or it
    // is the last row.
    bool ends_event(std::int64_t row) const noexcept;
    // Continuous trading (from the first recorded execution with a side on) in ns,
    // and the part of it with the recorded book locked or crossed, measured from
    // event end to event end.
    std::int64_t trading_ns() const noexcept { return trading_ns_; }
    std::int64_t crossed_ns() const noexcept { return crossed_ns_; }
    std::int64_t cursor() const noexcept { return cursor_; }
    const EventColumns& events() const noexcept { return events_; }
    std::int64_t row_count() const noexcept { return events_.count; }
    std::size_t pending_actions() const noexcept { return pending_.size(); }
    // When our next pending action takes effect (max int64 when none is pending).
    std::int64_t next_action_ns() const noexcept {
        return pending_.empty() ? std::numeric_limits<std::int64_t>::max() : pending_.top().effect_ns;
    }
    // The recorded size at the best price of `side` (0 for an empty side).
    std::int64_t best_size(std::uint8_t side) const noexcept;
    // Our best resting price on `side` (kNoPrice when none rests).
    std::int64_t best_own(std::uint8_t side) const noexcept;

    // A hash of the market book (every level's side, price and size): two books
    // with the same levels hash alike. With tracing on it is kept up to date as
    // levels change and run() records it after every row, for exact comparisons
    // of whole replays; take_trace() hands the records over.
    std::uint64_t book_hash() const;
    void set_trace(bool on);
    std::vector<std::uint64_t> take_trace();

    // Self-check for tests and fuzzing; the first broken promise, or "".
    std::string check_invariants() const;

private:
    struct MarketOrder {
        std::int64_t order_id = 0;
        std::int64_t price_ticks = 0;
        std::uint64_t seq = 0;           // arrival order: smaller is ahead
        std::int32_t size = 0;
        std::int32_t spent = 0;          // of its size, what it gave our orders (kept for its life)
        std::uint8_t side = 0;
        bool snapshot = false;           // from the starting snapshot: it rested before the recording
    };

    struct OwnOrder {
        std::int64_t price_ticks = 0;
        std::int64_t known_ahead = 0;    // sizes of recorded orders queued ahead (resting only)
        std::int64_t orders_ahead = 0;   // and their number
        std::uint64_t seq = 0;
        std::int32_t size = 0;           // remaining
        std::uint32_t node = kNil;       // its entry in the level's own queue (resting only)
        std::int64_t ahead_seen = 0;     // size ahead when last looked at (taken_ahead counts decreases)
        std::int64_t taken_ahead = 0;    // recorded size that left ahead of it in period taken_epoch
        std::uint64_t taken_epoch = 0;
        bool queue_listed = false;       // in queue_dirty_
        std::uint8_t side = 0;
        OrderState state = OrderState::kPending;
        TimeInForce tif = TimeInForce::kGtc;
        bool market = false;             // a market order: no limit price
    };

    struct Level {
        std::int64_t aggregate = 0;      // recorded size (0: no level)
        std::int64_t known = 0;          // sizes of the recorded orders queued here
        std::int64_t spent = 0;          // of those, what they gave our orders
        std::int64_t snapshot = 0;       // of those, the sizes of orders from the starting snapshot
        std::int64_t taken = 0;          // what our orders took here since the recording last changed it
        QueueEnds market;                // recorded orders in time priority
        QueueEnds own;                   // our resting orders in time priority
        bool empty() const noexcept { return aggregate == 0 && market.empty() && own.empty(); }
        // Size from before the recording (or never explained by it): ahead of everything.
        std::int64_t unknown() const noexcept { return aggregate > known ? aggregate - known : 0; }
    };

    using BidLadder = PriceLadder<Level, BestIs::Highest>;
    using AskLadder = PriceLadder<Level, BestIs::Lowest>;

    enum class ActionKind : std::uint8_t { kPlace, kCancel, kModify };
    struct Action {
        std::int64_t effect_ns = 0;
        std::uint64_t sent = 0;          // send order, for ties
        std::int64_t order_id = 0;
        std::int64_t price_ticks = 0;
        std::int32_t size = 0;
        ActionKind kind = ActionKind::kPlace;
        bool operator>(const Action& other) const noexcept {
            return effect_ns != other.effect_ns ? effect_ns > other.effect_ns : sent > other.sent;
        }
    };

    // A recorded order that reached our resting orders in the event under way, and
    // what was decided at its row; checked again when the event ends.
    struct Crossing {
        std::int64_t order_id = 0;
        std::int64_t row = 0;
        bool locked_at_row = false;      // it locked or crossed the recorded book when it came
        bool withheld = false;           // judged not matchable: it gave nothing
        bool cleared = false;            // a clear followed it in the event
    };

    // The recorded orders and levels as the rows after `from` leave them at the end
    // of its event, worked out once per event from the book as it stood then.
    struct OutlookOrder {
        std::uint8_t side = 0;
        std::int64_t price = 0;
        std::int64_t size = 0;           // 0: gone
        bool snapshot = false;
        std::uint64_t moved_back = 0;    // > 0: sent to the back of its level, in this order
    };
    struct OutlookLevel {
        std::int64_t aggregate = 0;
        std::int64_t known = 0;
        std::int64_t snapshot = 0;
    };

    // ---- market book
    Level* level_at(std::uint8_t side, std::int64_t price) noexcept;
    const Level* level_at(std::uint8_t side, std::int64_t price) const noexcept;
    Level& level_for(std::uint8_t side, std::int64_t price);
    void set_aggregate(std::uint8_t side, std::int64_t price, Level& level, std::int64_t aggregate);
    void tidy(std::uint8_t side, std::int64_t price);
    void market_add(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                    std::int32_t spent, bool snapshot, std::int64_t row);
    // Some resting own order on `side` stands at `price` or better for an aggressor.
    bool own_reaches(std::uint8_t side, std::int64_t price) const noexcept;
    // A recorded order on `side` at `price` meets the other side of the recorded book.
    bool locks_recorded_book(std::uint8_t side, std::int64_t price) const noexcept;
    void market_reduce(std::uint32_t node, std::int64_t by);
    void market_remove(std::uint32_t node);
    // market_remove but for the id index, which the caller sees to.
    void market_unlink(std::uint32_t node);
    void market_move_to_back(std::uint32_t node);
    void apply_cancel(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id);
    void apply_modify(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                      bool snapshot, std::int64_t row);
    void apply_clear();
    void requeue_after_clear();
    // Recorded order `node`, changed at `row`, has `volume` of new size at or
    // through the price of our resting orders: unless it is not matchable (see
    // withheld_at_event_end) it fills them at once.
    void cross(std::uint32_t node, std::int64_t volume, std::int64_t row);
    // Whether recorded order `order_id`, which reached our orders at `row`, still
    // rests locking or crossing the recorded book when the event ends (or is gone
    // by then having met a book it locked, or a clear follows in the event).
    bool withheld_at_event_end(std::int64_t order_id, std::int64_t row, bool locked_at_row);
    void build_outlook(std::int64_t row);
    OutlookOrder& outlook_order(std::int64_t order_id);
    OutlookLevel& outlook_level(std::uint8_t side, std::int64_t price);
    void outlook_remove(std::int64_t order_id, OutlookOrder& order);
    void outlook_reduce(OutlookOrder& order, std::int64_t by);
    void outlook_add(std::int64_t order_id, std::uint8_t side, std::int64_t price, std::int64_t size, bool snapshot);
    void outlook_cancel_unseen(std::uint8_t side, std::int64_t price, std::int64_t size);
    // A cancel or modify of `order_id` follows `row` in its event.
    bool removed_later_in_event(std::int64_t order_id, std::int64_t row) const noexcept;
    // The event that `row` ends is over: what was decided in it is checked.
    void end_event(std::int64_t row);
    void check_crossings();
    // A clear: the crossings of the event so far are gone with the book.
    void clear_crossings() noexcept;
    // Own orders behind recorded order `seq` at `level` see `size` more size and
    // `orders` more orders ahead.
    void shift_ahead(Level& level, std::uint64_t seq, std::int64_t size, std::int64_t orders);

    // ---- fills of resting own orders
    void apply_fill(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                    bool hidden, std::int64_t row);
    void apply_trade(std::uint8_t aggressor_side, std::int64_t price, std::int32_t size, std::int64_t row);
    // Fills resting own orders on `side` at `price` or better with up to `volume`
    // of a recorded crossing order; returns the volume used.
    std::int64_t cross_resting(std::uint8_t side, std::int64_t price, std::int64_t volume, std::int64_t row);
    // Resting own orders on `side` from the best price down to `worst` (inclusive),
    // price then time, each with its level price.
    void collect_resting(std::uint8_t side, std::int64_t worst, std::vector<std::int64_t>& ids) const;
    void fill_resting(std::int64_t order_id, std::int32_t size, std::int64_t row, FillKind kind,
                      std::int64_t ts_ns, std::int64_t ts_event_ns);

    // ---- own orders
    OwnOrder& own(std::int64_t order_id) noexcept { return own_orders_[static_cast<std::size_t>(order_id - 1)]; }
    OrderRecord& log_entry(std::int64_t order_id) noexcept { return log_[static_cast<std::size_t>(order_id - 1)]; }
    const OwnOrder& own(std::int64_t order_id) const noexcept {
        return own_orders_[static_cast<std::size_t>(order_id - 1)];
    }
    std::int64_t send(Action action, std::int64_t latency_ns);
    // The time, on the clock that sequences our actions, of the next row.
    std::int64_t next_row_time() const noexcept;
    static constexpr std::uint8_t kNoReason = 0xFF;  // OrderRecord.reason before any change
    void log_sent(std::int64_t order_id, const OwnOrder& order);
    void apply_first_pending();  // the waiting action due first
    void apply_action(const Action& action);
    void activate(std::int64_t order_id);
    struct Taken {
        std::int32_t size = 0;
        bool self_trade = false;  // stopped by self-trade prevention (cancel incoming)
    };
    // Takes displayed size for own order `order_id` up to its limit.
    Taken take_liquidity(std::int64_t order_id, std::int64_t limit, bool is_limit, std::int32_t size);
    std::int64_t available_at(const Level& level) const noexcept;
    std::int64_t available_through(std::uint8_t buy_side, std::int64_t limit, bool is_limit, std::int64_t want) const;
    bool own_opposite_within(std::uint8_t side, std::int64_t limit, bool is_limit) const;
    void rest(std::int64_t order_id);
    void unrest(std::int64_t order_id);
    void finish(std::int64_t order_id, OrderState state, EventReason reason);
    void finish(std::int64_t order_id, OrderState state, EventReason reason, std::int64_t ts_ns,
                std::int64_t ts_event_ns);
    void note_event(std::int64_t order_id, OrderState state, EventReason reason);
    void note_event(std::int64_t order_id, OrderState state, EventReason reason, std::int64_t ts_ns,
                    std::int64_t ts_event_ns);
    void record_fill(std::int64_t order_id, std::int64_t price, std::int32_t size, std::int64_t row, FillKind kind,
                     std::int64_t ts_ns, std::int64_t ts_event_ns);
    std::int64_t size_ahead(const OwnOrder& order) const;
    // A level holding our resting orders changed: their size ahead is looked at again.
    void queues_changed(Level& level);
    void queue_looked_at(std::int64_t order_id, OwnOrder& order, const Level& level);

    void apply_row(std::int64_t row);
    void prefetch_entry(std::int64_t order_id, bool neighbours) const noexcept;
    static std::uint64_t level_hash(std::uint8_t side, std::int64_t price, std::int64_t aggregate) noexcept;
    void hash_level(std::uint8_t side, std::int64_t price, std::int64_t aggregate, bool add) noexcept;

    // Rows ahead whose order ids the replay starts loading (slot, entry, neighbours).
    static constexpr std::int64_t kPrefetchSlot = 16;
    static constexpr std::int64_t kPrefetchEntry = 8;
    static constexpr std::int64_t kPrefetchNeighbours = 4;
    static constexpr std::int64_t kColumnsAhead = 128;  // rows ahead whose columns run() asks for

    EventColumns events_;
    SimConfig config_;
    BidLadder bids_;
    AskLadder asks_;
    QueuePool<MarketOrder> market_nodes_;
    QueuePool<std::int64_t> own_nodes_;       // own order ids, in their levels' own queues
    IdIndex market_by_id_;
    std::vector<OwnOrder> own_orders_;        // every own order ever sent; id = index + 1
    std::vector<OrderRecord> log_;            // their lives, by the same index
    std::priority_queue<Action, std::vector<Action>, std::greater<Action>> pending_;
    std::vector<SimFill> fills_;
    std::vector<OrderEvent> order_events_;
    std::vector<std::uint64_t> trace_;
    std::map<std::int64_t, std::int32_t> own_bid_prices_;  // resting own orders per price
    std::map<std::int64_t, std::int32_t> own_ask_prices_;
    std::set<std::int64_t> resting_ids_;
    std::vector<std::int64_t> scratch_;       // candidate orders of one execution
    std::vector<Crossing> crossings_;         // of the event under way
    std::int64_t outlook_from_ = -1;          // the outlook covers the rows after this one to its event's end
    std::int64_t outlook_end_ = -1;           // (-1: none)
    std::int64_t outlook_last_clear_ = -1;    // the last row in it that clears the book
    std::uint64_t outlook_moves_ = 0;
    std::unordered_map<std::int64_t, OutlookOrder> outlook_orders_;
    std::map<std::pair<std::uint8_t, std::int64_t>, OutlookLevel> outlook_levels_;
    std::string crossing_problem_;            // a decision the event's end did not bear out
    std::int64_t whole_bid_ = kNoPrice;       // the recorded best prices where the book was last whole
    std::int64_t whole_ask_ = kNoPrice;
    std::int64_t cursor_ = 0;
    std::int64_t now_ns_ = 0;
    std::int64_t venue_ns_ = 0;
    std::int64_t row_venue_ns_ = std::numeric_limits<std::int64_t>::min();  // running max of applied ts_event
    std::int64_t trading_ns_ = 0;
    std::int64_t crossed_ns_ = 0;
    std::int64_t last_end_ns_ = 0;            // time of the last event end
    bool last_end_crossed_ = false;           // the book was locked or crossed there
    bool trading_ = false;                    // a recorded execution with a side was seen
    bool measuring_ = false;                  // an event ended since then
    bool marks_events_ = false;               // the stream flags event ends (Flag.LAST)
    std::int64_t position_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t next_sent_ = 0;
    std::uint64_t book_hash_ = 0;
    bool rebuilding_ = false;                 // after a clear, while snapshot rows come
    bool in_snapshot_ = false;                // the last row was part of a snapshot
    bool trace_on_ = false;
    // Watching (see watch_book, watch_queues).
    bool watch_book_ = false;
    bool book_changed_ = false;
    bool watch_queues_ = false;
    std::int64_t watch_bid_from_ = kMaxPrice;
    std::int64_t watch_ask_to_ = kMinPrice;
    std::vector<std::int64_t> queue_dirty_;
    std::uint64_t queue_epoch_ = 1;
};

}  // namespace mbo::sim
