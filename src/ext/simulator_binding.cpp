// Registration of mbosim._simcore.SimCore: the order-overlay simulator. The
// Python class mbosim.Simulator checks every argument before it reaches it; this
// layer only converts.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "bound_simulator.hpp"

namespace mbosim_ext {

void register_simulator(py::module_& module) {
    module.def("survey_stream",
               [](Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                  Column<std::int64_t> price_ticks, Column<std::int32_t> size) {
                   const py::ssize_t n = ts_ns.size();
                   for (const py::ssize_t length : {action.size(), side.size(), price_ticks.size(), size.size()})
                       if (length != n) throw py::value_error("event columns must have equal length");
                   mbo::sim::EventColumns columns;
                   columns.ts_ns = ts_ns.data();
                   columns.action = action.data();
                   columns.side = side.data();
                   columns.price_ticks = price_ticks.data();
                   columns.size = size.data();
                   columns.count = static_cast<std::int64_t>(n);
                   mbo::sim::StreamSurvey survey;
                   {
                       py::gil_scoped_release released;
                       survey = mbo::sim::survey_stream(columns);
                   }
                   py::list first;
                   for (const std::int64_t row : survey.first_row) first.append(row);
                   return py::make_tuple(first, survey.has_fills, survey.price_step);
               });

    module.attr("FILL_RECORD_BYTES") = sizeof(mbo::sim::SimFill);
    module.attr("ORDER_EVENT_BYTES") = sizeof(mbo::sim::OrderEvent);
    module.attr("ORDER_RECORD_BYTES") = sizeof(mbo::sim::OrderRecord);

    py::class_<BoundSimulator>(module, "SimCore")
        .def(py::init<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
                      Column<std::int32_t>, Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>, int,
                      bool, bool, int, std::uint32_t>())
        .def("run",
             [](BoundSimulator& s, std::int64_t until_ns, bool stop_on_fill, bool stop_on_top, std::int64_t end_row) {
                 s.sim().mark_queues();  // own_orders()' taken_ahead: during this run
                 return static_cast<int>(s.sim().run(until_ns, stop_on_fill, stop_on_top, end_row));
             })
        .def("send_limit",
             [](BoundSimulator& s, std::uint8_t side, std::int64_t price, std::int32_t size, int tif,
                std::int64_t latency_ns) {
                 return s.sim().send_limit(side, price, size, static_cast<mbo::sim::TimeInForce>(tif), latency_ns);
             })
        .def("send_market", [](BoundSimulator& s, std::uint8_t side, std::int32_t size,
                               std::int64_t latency_ns) { return s.sim().send_market(side, size, latency_ns); })
        .def("send_cancel", [](BoundSimulator& s, std::int64_t order_id,
                               std::int64_t latency_ns) { return s.sim().send_cancel(order_id, latency_ns); })
        .def("send_modify",
             [](BoundSimulator& s, std::int64_t order_id, std::int64_t price, std::int32_t size,
                std::int64_t latency_ns) { return s.sim().send_modify(order_id, price, size, latency_ns); })
        .def("fills", [](const BoundSimulator& s, std::size_t from) { return packed(s.sim().fills(), from); })
        .def("fill_count", [](const BoundSimulator& s) { return s.sim().fills().size(); })
        .def("order_events",
             [](const BoundSimulator& s, std::size_t from) { return packed(s.sim().order_events(), from); })
        .def("order_log", [](const BoundSimulator& s) { return packed(s.sim().order_log(), 0); })
        .def("venue_ns", [](const BoundSimulator& s) { return s.sim().venue_ns(); })
        .def("trading_ns", [](const BoundSimulator& s) { return s.sim().trading_ns(); })
        .def("crossed_ns", [](const BoundSimulator& s) { return s.sim().crossed_ns(); })
        .def("best_bid", [](const BoundSimulator& s) { return s.sim().best_bid(); })
        .def("best_ask", [](const BoundSimulator& s) { return s.sim().best_ask(); })
        .def("depth",
             [](const BoundSimulator& s, std::uint8_t side, std::size_t levels) {
                 std::vector<std::pair<std::int64_t, std::int64_t>> out;
                 for (const auto& level : s.sim().depth(side, levels)) out.emplace_back(level.price_ticks, level.size);
                 return out;
             })
        .def("own_orders",
             [](const BoundSimulator& s) {
                 std::vector<std::tuple<std::int64_t, std::uint8_t, std::int64_t, std::int32_t, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t>>
                     out;
                 for (const auto& row : s.sim().own_orders())
                     out.emplace_back(row.order_id, row.side, row.price_ticks, row.size, row.size_ahead,
                                      row.orders_ahead, row.level_size, row.taken_ahead);
                 return out;
             })
        .def("queue_at",
             [](const BoundSimulator& s, std::uint8_t side, std::int64_t price) {
                 std::vector<std::tuple<std::int64_t, std::int32_t, bool>> out;
                 for (const auto& row : s.sim().queue_at(side, price)) out.emplace_back(row.order_id, row.size, row.own);
                 return out;
             })
        .def("has_order", [](const BoundSimulator& s, std::int64_t id) { return s.sim().has_order(id); })
        .def("order_state",
             [](const BoundSimulator& s, std::int64_t id) { return static_cast<int>(s.sim().order_state(id)); })
        .def("order_remaining", [](const BoundSimulator& s, std::int64_t id) { return s.sim().order_remaining(id); })
        .def("position", [](const BoundSimulator& s) { return s.sim().position(); })
        .def("now_ns", [](const BoundSimulator& s) { return s.sim().now_ns(); })
        .def("cursor", [](const BoundSimulator& s) { return s.sim().cursor(); })
        .def("row_count", [](const BoundSimulator& s) { return s.sim().row_count(); })
        .def("pending_actions", [](const BoundSimulator& s) { return s.sim().pending_actions(); })
        .def("book_hash", [](const BoundSimulator& s) { return s.sim().book_hash(); })
        .def("set_trace", [](BoundSimulator& s, bool on) { s.sim().set_trace(on); })
        .def("take_trace",
             [](BoundSimulator& s) {
                 const std::vector<std::uint64_t> trace = s.sim().take_trace();
                 return py::bytes(reinterpret_cast<const char*>(trace.data()), trace.size() * sizeof(std::uint64_t));
             })
        .def("check_invariants", [](const BoundSimulator& s) { return s.sim().check_invariants(); });
}

}  // namespace mbosim_ext
