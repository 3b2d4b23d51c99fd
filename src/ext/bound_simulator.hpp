// The simulator bound for Python with the event columns it borrows, shared by the
// module's registration files.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "overlay_simulator.hpp"

namespace mbosim_ext {

namespace py = pybind11;
using mbo::sim::OverlaySimulator;

// The c_style flag makes pybind11 pass a C-contiguous array, converting the input into a new one
// when needed. A plain data() pointer can then index rows as data()[i].
template <class T>
using Column = py::array_t<T, py::array::c_style>;

// The simulator with the event columns it borrows, kept alive as long as it lives.
class BoundSimulator {
public:
    // columns_ is stored before sim_ is built from events(). The int settings are cast to
    // SelfTrade and Clock with no range check here, and ladder_window is passed on unchanged.
    BoundSimulator(Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                   Column<std::int64_t> price_ticks, Column<std::int32_t> size, Column<std::int64_t> order_id,
                   Column<std::uint8_t> flags, Column<std::int64_t> ts_event, int self_trade,
                   bool size_increase_loses_priority, bool trades_fill, int clock, std::uint32_t ladder_window)
        : columns_{ts_ns, action, side, price_ticks, size, order_id, flags, ts_event},
          sim_(events(ts_ns, action, side, price_ticks, size, order_id, flags, ts_event),
               mbo::sim::SimConfig{static_cast<mbo::sim::SelfTrade>(self_trade), size_increase_loses_priority,
                                   trades_fill, static_cast<mbo::sim::Clock>(clock)},
               ladder_window) {}

    OverlaySimulator& sim() { return sim_; }
    const OverlaySimulator& sim() const { return sim_; }

private:
    // All eight columns must match ts_ns in length, or ValueError is raised. Here size is int32,
    // whereas the level-2 simulator takes int64 sizes.
    static mbo::sim::EventColumns events(const Column<std::int64_t>& ts_ns, const Column<std::uint8_t>& action,
                                         const Column<std::uint8_t>& side, const Column<std::int64_t>& price_ticks,
                                         const Column<std::int32_t>& size, const Column<std::int64_t>& order_id,
                                         const Column<std::uint8_t>& flags, const Column<std::int64_t>& ts_event) {
        const py::ssize_t n = ts_ns.size();
        for (const py::ssize_t length : {action.size(), side.size(), price_ticks.size(), size.size(),
                                         order_id.size(), flags.size(), ts_event.size()})
            if (length != n) throw py::value_error("event columns must have equal length");
        return {ts_ns.data(), action.data(), side.data(), price_ticks.data(), size.data(), order_id.data(),
                flags.data(), ts_event.data(), static_cast<std::int64_t>(n)};
    }

    // Holds the same arrays whose pointers events() handed to the simulator, so those pointers
    // stay valid while this object lives.
    std::tuple<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
               Column<std::int32_t>, Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>>
        columns_;
    // Declared after columns_, so it is destroyed before the arrays it reads.
    OverlaySimulator sim_;
};

// Copies the records from index from to the end into one bytes object of raw struct bytes. A from
// past the end is clamped, giving empty bytes. With 5 records: from 2 gives 3 * sizeof(Record)
// bytes, and from 7 becomes 5 and gives 0 bytes.
template <class Record>
py::bytes packed(std::span<const Record> records, std::size_t from = 0) {
    if (from > records.size()) from = records.size();
    return py::bytes(reinterpret_cast<const char*>(records.data() + from), (records.size() - from) * sizeof(Record));
}

// The methods both bound simulators (MBO and level 2) offer Python, whose
// simulators take the same calls: the replay's stops, our actions, and what
// became of our orders.
template <class Bound>
void def_venue_methods(py::class_<Bound>& bound) {
    // Adds the same Python methods to SimCore and L2Core. Each lambda goes through Bound::sim(),
    // so both simulator types must offer these calls with these signatures.
    bound
        .def("run",
             [](Bound& s, std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row) {
                 s.sim().mark_queues();  // own_orders()' taken_ahead: during this run
                 // The run's stop reason is returned as its integer value.
                 return static_cast<int>(s.sim().run(until_ns, stop_on_fill, stop_on_top, end_row));
             })
        .def("send_limit",
             [](Bound& s, std::uint8_t side, std::int64_t price, std::int32_t size, int tif, std::int64_t latency_ns) {
                 // tif is cast to TimeInForce with no range check here.
                 return s.sim().send_limit(side, price, size, static_cast<mbo::sim::TimeInForce>(tif), latency_ns);
             })
        .def("send_market", [](Bound& s, std::uint8_t side, std::int32_t size,
                               std::int64_t latency_ns) { return s.sim().send_market(side, size, latency_ns); })
        .def("send_cancel", [](Bound& s, std::int64_t order_id,
                               std::int64_t latency_ns) { return s.sim().send_cancel(order_id, latency_ns); })
        .def("send_modify",
             [](Bound& s, std::int64_t order_id, std::int64_t price, std::int32_t size, std::int64_t latency_ns) {
                 return s.sim().send_modify(order_id, price, size, latency_ns);
             })
        .def("fills", [](const Bound& s, std::size_t from) { return packed(s.sim().fills(), from); })
        .def("fill_count", [](const Bound& s) { return s.sim().fills().size(); })
        .def("order_events", [](const Bound& s, std::size_t from) { return packed(s.sim().order_events(), from); })
        .def("order_log", [](const Bound& s) { return packed(s.sim().order_log(), 0); })
        .def("venue_ns", [](const Bound& s) { return s.sim().venue_ns(); })
        .def("trading_ns", [](const Bound& s) { return s.sim().trading_ns(); })
        .def("crossed_ns", [](const Bound& s) { return s.sim().crossed_ns(); })
        .def("best_bid", [](const Bound& s) { return s.sim().best_bid(); })
        .def("best_ask", [](const Bound& s) { return s.sim().best_ask(); })
        .def("depth",
             [](const Bound& s, std::uint8_t side, std::size_t levels) {
                 // Copied into (price_ticks, size) pairs, which pybind11/stl turns into a list of
                 // tuples.
                 std::vector<std::pair<std::int64_t, std::int64_t>> out;
                 for (const auto& level : s.sim().depth(side, levels)) out.emplace_back(level.price_ticks, level.size);
                 return out;
             })
        .def("own_orders",
             [](const Bound& s) {
                 // Tuple order is order_id, side, price_ticks, size, size_ahead, orders_ahead,
                 // level_size, taken_ahead.
                 std::vector<std::tuple<std::int64_t, std::uint8_t, std::int64_t, std::int32_t, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t>>
                     out;
                 for (const auto& row : s.sim().own_orders())
                     out.emplace_back(row.order_id, row.side, row.price_ticks, row.size, row.size_ahead,
                                      row.orders_ahead, row.level_size, row.taken_ahead);
                 return out;
             })
        .def("has_order", [](const Bound& s, std::int64_t id) { return s.sim().has_order(id); })
        .def("order_state", [](const Bound& s, std::int64_t id) { return static_cast<int>(s.sim().order_state(id)); })
        .def("order_remaining", [](const Bound& s, std::int64_t id) { return s.sim().order_remaining(id); })
        .def("position", [](const Bound& s) { return s.sim().position(); })
        .def("now_ns", [](const Bound& s) { return s.sim().now_ns(); })
        .def("cursor", [](const Bound& s) { return s.sim().cursor(); })
        .def("row_count", [](const Bound& s) { return s.sim().row_count(); })
        .def("pending_actions", [](const Bound& s) { return s.sim().pending_actions(); })
        .def("check_invariants", [](const Bound& s) { return s.sim().check_invariants(); });
}

// Each of these is defined in its own registration file and attaches its part to the one module.
void register_simulator(py::module_& module);
void register_backtest(py::module_& module);
void register_l2(py::module_& module);

}  // namespace mbosim_ext
