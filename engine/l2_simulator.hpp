// A level-2 venue: our orders against a recorded market-by-price stream, their
// places in the queues estimated by a queue model (queue_models.hpp).
//
// The market book is the recording: levels change only by the stream's level
// updates and clears; our orders never change it (no market impact). The stream
// is judged as the simulator judges an MBO stream, by whole events (Flag.LAST,
// and every row received in the same nanosecond): trade prints act as they come,
// level changes are judged when their event ends. A resting order of ours is
// filled:
// - by a trade print at its price, for what the print has beyond the size
//   estimated ahead of it (a fractional estimate counted as the nearest whole
//   size) and ahead of our earlier orders there;
// - by a trade print at a price worse than its own for the aggressor (the
//   aggressor went through our price), up to the print's size;
// - by size that appears on the other side at or through its price when an event
//   ends with the recorded book neither locked nor crossed (the new size would
//   have traded with us), up to that size;
// each print's size (or new size) is shared by our orders best price first, then
// in time order, and never fills more than it had. When its level's size changes
// at an event end the estimate ahead of an order follows the queue model.
// Outside a feed's window (a full window of `levels` levels whose worst price is
// better than ours) the level is not seen: the estimate waits, and when the level
// is seen again it is kept within it (an order that joined out of sight takes the
// whole level as ahead of it then). Our aggressive orders take displayed size,
// best price first; what they take at a level is gone for our next order until
// the recording changes that level. Actions take effect `latency_ns` after they
// are sent, sequenced by the venue's clock (ts_event) or by the receive clock,
// exactly as in the order-overlay simulator; so are self-trade prevention,
// post-only, IOC, FOK and modifies.
//
// Not thread-safe. The columns are borrowed: they must outlive the simulator.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "l2_feed.hpp"
#include "overlay_simulator.hpp"
#include "price_ladder.hpp"
#include "queue_models.hpp"

namespace mbo::sim {

// The recorded L2 stream, borrowed (the columns of mbosim's L2Events).
struct L2Columns {
    const std::int64_t* ts_ns = nullptr;
    const std::int64_t* ts_event = nullptr;  // nullptr: one clock
    const std::uint8_t* action = nullptr;    // 'U' level update, 'T' trade, 'R' clear
    const std::uint8_t* side = nullptr;
    const std::int64_t* price_ticks = nullptr;
    const std::int64_t* size = nullptr;
    const std::uint8_t* flags = nullptr;
    std::int64_t count = 0;
    std::int32_t levels = 0;  // the levels per side the feed shows; 0: all
};

struct L2Config {
    SelfTrade self_trade = SelfTrade::kCancelResting;
    Clock clock = Clock::kExchange;
    QueueModel model;
};

class L2Simulator {
public:
    static constexpr std::int64_t kNoPrice = -1;

    L2Simulator(L2Columns rows, L2Config config, std::uint32_t ladder_window = 1u << 15);

    // As OverlaySimulator::run.
    StopReason run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top,
                   std::int64_t end_row = std::numeric_limits<std::int64_t>::max(),
                   EventStops event_stops = EventStops::kNone);

    // ---- watching, as OverlaySimulator's (the backtest loop stops only where
    // something a strategy listens to changed)
    void watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept;
    bool book_changed() const noexcept { return book_changed_; }
    void clear_book_changed() noexcept { book_changed_ = false; }
    void watch_queues(bool on) noexcept { watch_queues_ = on; }
    std::span<const std::int64_t> queue_changes() const noexcept { return queue_dirty_; }
    void clear_queue_changes() noexcept;
    void mark_queues() noexcept { ++queue_epoch_; }
    std::int64_t level_size(std::uint8_t side, std::int64_t price_ticks) const noexcept;
    // One resting order's row: the estimate ahead (rounded; -1 while its level is
    // not seen), orders ahead -1, its level's size and the estimate's falls since
    // mark_queues().
    OwnOrderRow own_order_row(std::int64_t order_id) const;
    bool is_resting(std::int64_t order_id) const noexcept {
        return has_order(order_id) && own(order_id).state == OrderState::kResting;
    }
    std::size_t depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept;
    std::int64_t nth_price(std::uint8_t side, std::size_t count) const noexcept;

    std::int64_t send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size, TimeInForce tif,
                            std::int64_t latency_ns);
    std::int64_t send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns);
    bool send_cancel(std::int64_t order_id, std::int64_t latency_ns);
    bool send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size, std::int64_t latency_ns);

    std::int64_t best_bid() const noexcept;
    std::int64_t best_ask() const noexcept;
    std::int64_t best_size(std::uint8_t side) const noexcept;
    std::int64_t best_own(std::uint8_t side) const noexcept;
    std::vector<DepthLevel> depth(std::uint8_t side, std::size_t levels) const;
    // Resting own orders in id order; size_ahead is the estimate (rounded), and
    // orders_ahead -1: level-2 data does not say.
    std::vector<OwnOrderRow> own_orders() const;
    // The estimate ahead of a resting order, unrounded (-1 when it is not resting
    // or its level was never seen).
    double estimate_ahead(std::int64_t order_id) const noexcept;
    OrderState order_state(std::int64_t order_id) const;
    std::int32_t order_remaining(std::int64_t order_id) const;
    bool has_order(std::int64_t order_id) const noexcept;

    std::span<const SimFill> fills() const noexcept { return fills_; }
    std::span<const OrderEvent> order_events() const noexcept { return order_events_; }
    std::span<const OrderRecord> order_log() const noexcept { return log_; }
    std::int64_t position() const noexcept { return position_; }
    std::int64_t now_ns() const noexcept { return now_ns_; }
    std::int64_t venue_ns() const noexcept { return venue_ns_; }
    bool ends_event(std::int64_t row) const noexcept;
    std::int64_t trading_ns() const noexcept { return trading_ns_; }
    std::int64_t crossed_ns() const noexcept { return crossed_ns_; }
    std::int64_t cursor() const noexcept { return cursor_; }
    std::int64_t row_count() const noexcept { return rows_.count; }
    std::int64_t row_ts(std::int64_t row) const noexcept { return rows_.ts_ns[row]; }
    std::size_t pending_actions() const noexcept { return pending_.size(); }
    std::int64_t next_action_ns() const noexcept {
        return pending_.empty() ? std::numeric_limits<std::int64_t>::max() : pending_.top().effect_ns;
    }
    const QueueModel& model() const noexcept { return config_.model; }

    std::string check_invariants() const;

private:
    struct Level {
        std::int64_t size = 0;     // recorded total
        std::int64_t taken = 0;    // what our orders took since the recording last changed it
        std::int64_t before = -1;  // its size when the event under way began changing it; -1: unchanged
        std::vector<std::int64_t> own;  // our resting orders, in time priority
        bool empty() const noexcept { return size == 0 && taken == 0 && before < 0 && own.empty(); }
    };
    using BidLadder = PriceLadder<Level, BestIs::Highest>;
    using AskLadder = PriceLadder<Level, BestIs::Lowest>;

    struct OwnOrder {
        std::int64_t price_ticks = 0;
        double ahead = 0;           // the estimate
        double traded = 0;          // printed at its price since the level last changed
        std::uint64_t seq = 0;
        std::int32_t size = 0;      // remaining
        std::uint8_t side = 0;
        OrderState state = OrderState::kPending;
        TimeInForce tif = TimeInForce::kGtc;
        bool market = false;
        bool in_view = false;       // its level is inside the feed's window
        bool seen = false;          // its level has been seen since it joined
        bool rejoin = false;        // the book was cleared: it joins the rebuilt level's back
        std::int64_t ahead_seen = 0;    // the rounded estimate when last looked at
        std::int64_t taken_ahead = 0;   // its falls in period taken_epoch
        std::uint64_t taken_epoch = 0;
        bool queue_listed = false;      // in queue_dirty_
    };

    enum class ActionKind : std::uint8_t { kPlace, kCancel, kModify };
    struct Action {
        std::int64_t effect_ns = 0;
        std::uint64_t sent = 0;
        std::int64_t order_id = 0;
        std::int64_t price_ticks = 0;
        std::int32_t size = 0;
        ActionKind kind = ActionKind::kPlace;
        bool operator>(const Action& other) const noexcept {
            return effect_ns != other.effect_ns ? effect_ns > other.effect_ns : sent > other.sent;
        }
    };

    // ---- the book
    Level* level_at(std::uint8_t side, std::int64_t price) noexcept;
    const Level* level_at(std::uint8_t side, std::int64_t price) const noexcept;
    Level& level_for(std::uint8_t side, std::int64_t price);
    void set_size(std::uint8_t side, std::int64_t price, std::int64_t size);
    void tidy(std::uint8_t side, std::int64_t price);
    bool has_side(std::uint8_t side) const noexcept;
    std::int64_t best_of(std::uint8_t side) const noexcept;
    bool next_behind(std::uint8_t side, std::int64_t price, std::int64_t& out) const noexcept;
    // The level at `price` is beyond a full window of the feed.
    bool out_of_view(std::uint8_t side, std::int64_t price) const noexcept;
    void apply_row(std::int64_t row);
    void apply_trade(std::uint8_t aggressor, std::int64_t price, std::int64_t size, std::int64_t row);
    void apply_clear();
    void end_event(std::int64_t row);
    void settle_crossings(std::int64_t row);
    void update_estimates();

    // ---- our orders
    OwnOrder& own(std::int64_t id) noexcept { return own_orders_[static_cast<std::size_t>(id - 1)]; }
    const OwnOrder& own(std::int64_t id) const noexcept { return own_orders_[static_cast<std::size_t>(id - 1)]; }
    OrderRecord& log_entry(std::int64_t id) noexcept { return log_[static_cast<std::size_t>(id - 1)]; }
    bool own_reaches(std::uint8_t side, std::int64_t price) const noexcept;
    void collect_resting(std::uint8_t side, std::int64_t worst, std::vector<std::int64_t>& ids) const;
    void fill_resting(std::int64_t id, std::int32_t size, std::int64_t row, FillKind kind, std::int64_t ts_ns,
                      std::int64_t ts_event_ns);
    void record_fill(std::int64_t id, std::int64_t price, std::int32_t size, std::int64_t row, FillKind kind,
                     std::int64_t ts_ns, std::int64_t ts_event_ns);
    std::int64_t send(Action action, std::int64_t latency_ns);
    std::int64_t next_row_time() const noexcept;
    void log_sent(std::int64_t id, const OwnOrder& order);
    void apply_first_pending();
    void apply_action(const Action& action);
    void activate(std::int64_t id);
    struct Taken {
        std::int32_t size = 0;
        bool self_trade = false;
    };
    Taken take_liquidity(std::int64_t id, std::int64_t limit, bool is_limit, std::int32_t size);
    std::int64_t available_at(const Level& level) const noexcept;
    std::int64_t available_through(std::uint8_t side, std::int64_t limit, bool is_limit, std::int64_t want) const;
    bool own_opposite_within(std::uint8_t side, std::int64_t limit, bool is_limit) const;
    void rest(std::int64_t id);
    void unrest(std::int64_t id);
    void join_back(OwnOrder& order);
    void finish(std::int64_t id, OrderState state, EventReason reason);
    void finish(std::int64_t id, OrderState state, EventReason reason, std::int64_t ts_ns, std::int64_t ts_event_ns);
    void note_event(std::int64_t id, OrderState state, EventReason reason);
    void note_event(std::int64_t id, OrderState state, EventReason reason, std::int64_t ts_ns,
                    std::int64_t ts_event_ns);
    static std::int64_t rounded(double size) noexcept { return static_cast<std::int64_t>(std::llround(size)); }
    // The estimate (or the level) of a resting order may have changed: its fall is
    // counted and it is listed for a strategy that hears its queues.
    void queue_looked_at(std::int64_t id);

    static constexpr std::uint8_t kNoReason = 0xFF;

    L2Columns rows_;
    L2Config config_;
    BidLadder bids_;
    AskLadder asks_;
    std::vector<OwnOrder> own_orders_;
    std::vector<OrderRecord> log_;
    std::priority_queue<Action, std::vector<Action>, std::greater<Action>> pending_;
    std::vector<SimFill> fills_;
    std::vector<OrderEvent> order_events_;
    std::map<std::int64_t, std::int32_t> own_bid_prices_;
    std::map<std::int64_t, std::int32_t> own_ask_prices_;
    std::set<std::int64_t> resting_ids_;
    std::vector<std::int64_t> scratch_;
    std::vector<std::pair<std::uint8_t, std::int64_t>> changed_;  // levels the event under way changed
    std::int64_t cursor_ = 0;
    std::int64_t now_ns_ = 0;
    std::int64_t venue_ns_ = 0;
    std::int64_t row_venue_ns_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t trading_ns_ = 0;
    std::int64_t crossed_ns_ = 0;
    std::int64_t last_end_ns_ = 0;
    bool last_end_crossed_ = false;
    bool trading_ = false;
    bool measuring_ = false;
    bool marks_events_ = false;
    bool cleared_ = false;  // the event under way cleared the book
    bool watch_book_ = false;
    bool book_changed_ = false;
    bool watch_queues_ = false;
    std::int64_t watch_bid_from_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t watch_ask_to_ = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> queue_dirty_;
    std::uint64_t queue_epoch_ = 1;
    std::int64_t position_ = 0;
    std::uint64_t next_seq_ = 1;
    std::uint64_t next_sent_ = 0;
};

}  // namespace mbo::sim
