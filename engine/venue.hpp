// A venue our orders trade at: what the backtest loop and the placement replay
// need of a simulator, whichever data it replays. The order-overlay simulator
// (MBO, exact queues) and the level-2 simulator (MBP, estimated queues) are both
// venues through `VenueOf`, which forwards to them without their knowing: the
// replay of rows stays inside each simulator's own run(), so a virtual call is
// paid per stop and per query, never per row.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "overlay_simulator.hpp"

namespace mbo::sim {

// Lets the backtest loop and the placement replay drive either simulator through one interface.
// All members except the destructor and size_ahead are pure virtual, so every operation must be
// forwarded by a subclass such as VenueOf.
class Venue {
public:
    // Virtual, so deleting a VenueOf through a Venue pointer runs the derived destructor. Since
    // VenueOf holds only a reference, that leaves the simulator itself alive.
    virtual ~Venue() = default;

    // The default arguments belong to this declaration and bind by static type. A call through
    // Venue& gets end_row = INT64_MAX and EventStops::kNone; a call through VenueOf<Sim>& must
    // pass all five, because the override declares no defaults.
    virtual StopReason run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top,
                           std::int64_t end_row = std::numeric_limits<std::int64_t>::max(),
                           EventStops event_stops = EventStops::kNone) = 0;
    // The send_ calls pass side, price, size, time in force and latency through unchanged. What
    // the returned id or bool means is decided by Sim.
    virtual std::int64_t send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size, TimeInForce tif,
                                    std::int64_t latency_ns) = 0;
    virtual std::int64_t send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns) = 0;
    virtual bool send_cancel(std::int64_t order_id, std::int64_t latency_ns) = 0;
    virtual bool send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size,
                             std::int64_t latency_ns) = 0;

    // These queries are noexcept, so a Sim accessor that throws here terminates the program
    // instead of reaching the caller.
    virtual std::int64_t best_bid() const noexcept = 0;
    virtual std::int64_t best_ask() const noexcept = 0;
    virtual std::int64_t best_size(std::uint8_t side) const noexcept = 0;
    virtual std::int64_t best_own(std::uint8_t side) const noexcept = 0;
    // Returns a fresh vector on each call. depth_into below fills a caller's buffer instead,
    // returning how many levels it wrote.
    virtual std::vector<DepthLevel> depth(std::uint8_t side, std::size_t levels) const = 0;
    virtual std::vector<OwnOrderRow> own_orders() const = 0;
    // The size ahead of a resting order as precisely as the venue knows it (a
    // queue model's estimate is not whole); negative when it does not know.
    virtual double size_ahead(const OwnOrderRow& row) const { return static_cast<double>(row.size_ahead); }
    // has_order and order_state are the queries the caller can use to tell whether an id is known
    // and what state it is in.
    virtual bool has_order(std::int64_t order_id) const noexcept = 0;
    virtual OrderState order_state(std::int64_t order_id) const = 0;

    // VenueOf adds no storage, so these spans view whatever the simulator's own accessors return.
    // They stay readable only as long as that storage does.
    virtual std::span<const SimFill> fills() const noexcept = 0;
    virtual std::span<const OrderEvent> order_events() const noexcept = 0;
    virtual std::span<const OrderRecord> order_log() const noexcept = 0;
    virtual std::int64_t now_ns() const noexcept = 0;
    virtual std::int64_t cursor() const noexcept = 0;
    virtual std::int64_t row_count() const noexcept = 0;
    virtual std::int64_t row_ts(std::int64_t row) const noexcept = 0;  // receive time of a row
    // cursor, row_count, row_ts and ends_event expose the replay position by row index, so a
    // caller can look ahead at row times between run calls.
    virtual bool ends_event(std::int64_t row) const noexcept = 0;
    virtual std::int64_t next_action_ns() const noexcept = 0;
    virtual std::size_t pending_actions() const noexcept = 0;
    virtual std::int64_t trading_ns() const noexcept = 0;
    virtual std::int64_t crossed_ns() const noexcept = 0;

    // Watching, for a caller that stops only where something it watches changed.
    virtual void watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept = 0;
    // book_changed stays set until clear_book_changed. A caller tests it after run and clears it
    // before the next one.
    virtual bool book_changed() const noexcept = 0;
    virtual void clear_book_changed() noexcept = 0;
    virtual void watch_queues(bool on) noexcept = 0;
    // queue_changes is likewise cleared only by clear_queue_changes. It is reported only while
    // watch_queues is on, if the simulator keeps to that.
    virtual std::span<const std::int64_t> queue_changes() const noexcept = 0;
    virtual void clear_queue_changes() noexcept = 0;
    virtual void mark_queues() noexcept = 0;
    virtual OwnOrderRow own_order_row(std::int64_t order_id) const = 0;
    virtual bool is_resting(std::int64_t order_id) const noexcept = 0;
    virtual std::size_t depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept = 0;
    virtual std::int64_t nth_price(std::uint8_t side, std::size_t count) const noexcept = 0;
};

// Receive time of a row, for simulators that borrow event columns.
inline std::int64_t row_ts_of(const OverlaySimulator& sim, std::int64_t row) noexcept { return sim.events().ts_ns[row]; }
// For an OverlaySimulator the non-template overload above wins, because overload resolution
// prefers a non-template on an equal match. Every other Sim must provide its own row_ts(row).
template <class Sim>
std::int64_t row_ts_of(const Sim& sim, std::int64_t row) noexcept {
    return sim.row_ts(row);
}

// Marked final, so calls made on a VenueOf<Sim> object of known type can be devirtualised. One
// instantiation exists per simulator type.
template <class Sim>
class VenueOf final : public Venue {
public:
    // Explicit, so a Sim& never turns into a VenueOf implicitly. The simulator must outlive this
    // object, since only a reference is kept.
    explicit VenueOf(Sim& sim) : sim_(sim) {}
    // Gives back the concrete simulator for calls that the interface does not carry.
    Sim& sim() noexcept { return sim_; }
    const Sim& sim() const noexcept { return sim_; }

    StopReason run(std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row,
                   EventStops event_stops) override {
        return sim_.run(until_ns, stop_on_fill, stop_on_top, end_row, event_stops);
    }
    std::int64_t send_limit(std::uint8_t side, std::int64_t price_ticks, std::int32_t size, TimeInForce tif,
                            std::int64_t latency_ns) override {
        return sim_.send_limit(side, price_ticks, size, tif, latency_ns);
    }
    std::int64_t send_market(std::uint8_t side, std::int32_t size, std::int64_t latency_ns) override {
        return sim_.send_market(side, size, latency_ns);
    }
    bool send_cancel(std::int64_t order_id, std::int64_t latency_ns) override {
        return sim_.send_cancel(order_id, latency_ns);
    }
    bool send_modify(std::int64_t order_id, std::int64_t price_ticks, std::int32_t size,
                     std::int64_t latency_ns) override {
        return sim_.send_modify(order_id, price_ticks, size, latency_ns);
    }
    std::int64_t best_bid() const noexcept override { return sim_.best_bid(); }
    std::int64_t best_ask() const noexcept override { return sim_.best_ask(); }
    std::int64_t best_size(std::uint8_t side) const noexcept override { return sim_.best_size(side); }
    std::int64_t best_own(std::uint8_t side) const noexcept override { return sim_.best_own(side); }
    std::vector<DepthLevel> depth(std::uint8_t side, std::size_t levels) const override {
        return sim_.depth(side, levels);
    }
    std::vector<OwnOrderRow> own_orders() const override { return sim_.own_orders(); }
    double size_ahead(const OwnOrderRow& row) const override {
        // Chosen at compile time. When Sim has estimate_ahead(order_id), the row's whole
        // size_ahead is ignored and the estimate is returned. Otherwise, for example, size_ahead
        // 12 becomes 12.0.
        if constexpr (requires { sim_.estimate_ahead(row.order_id); }) return sim_.estimate_ahead(row.order_id);
        else return static_cast<double>(row.size_ahead);
    }
    bool has_order(std::int64_t order_id) const noexcept override { return sim_.has_order(order_id); }
    OrderState order_state(std::int64_t order_id) const override { return sim_.order_state(order_id); }
    std::span<const SimFill> fills() const noexcept override { return sim_.fills(); }
    std::span<const OrderEvent> order_events() const noexcept override { return sim_.order_events(); }
    std::span<const OrderRecord> order_log() const noexcept override { return sim_.order_log(); }
    std::int64_t now_ns() const noexcept override { return sim_.now_ns(); }
    std::int64_t cursor() const noexcept override { return sim_.cursor(); }
    std::int64_t row_count() const noexcept override { return sim_.row_count(); }
    // Goes through row_ts_of, so OverlaySimulator needs no row_ts member: its time is read from
    // events().ts_ns[row].
    std::int64_t row_ts(std::int64_t row) const noexcept override { return row_ts_of(sim_, row); }
    bool ends_event(std::int64_t row) const noexcept override { return sim_.ends_event(row); }
    std::int64_t next_action_ns() const noexcept override { return sim_.next_action_ns(); }
    std::size_t pending_actions() const noexcept override { return sim_.pending_actions(); }
    std::int64_t trading_ns() const noexcept override { return sim_.trading_ns(); }
    std::int64_t crossed_ns() const noexcept override { return sim_.crossed_ns(); }
    // The price bounds are forwarded as given. What counts as a change is up to the simulator.
    void watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept override { sim_.watch_book(bid_from, ask_to); }
    bool book_changed() const noexcept override { return sim_.book_changed(); }
    void clear_book_changed() noexcept override { sim_.clear_book_changed(); }
    void watch_queues(bool on) noexcept override { sim_.watch_queues(on); }
    std::span<const std::int64_t> queue_changes() const noexcept override { return sim_.queue_changes(); }
    void clear_queue_changes() noexcept override { sim_.clear_queue_changes(); }
    void mark_queues() noexcept override { sim_.mark_queues(); }
    OwnOrderRow own_order_row(std::int64_t order_id) const override { return sim_.own_order_row(order_id); }
    bool is_resting(std::int64_t order_id) const noexcept override { return sim_.is_resting(order_id); }
    std::size_t depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept override {
        return sim_.depth_into(side, out, count);
    }
    std::int64_t nth_price(std::uint8_t side, std::size_t count) const noexcept override {
        return sim_.nth_price(side, count);
    }

private:
    // A reference member makes VenueOf non-assignable. It cannot be reseated to another simulator
    // after construction.
    Sim& sim_;
};

}  // namespace mbo::sim
