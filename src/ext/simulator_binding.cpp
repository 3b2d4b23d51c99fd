// Registration of mbosim._simcore.SimCore: the order-overlay simulator. The
// Python class mbosim.Simulator checks every argument before it reaches it; this
// layer only converts.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "bound_simulator.hpp"

namespace mbosim_ext {

// Adds survey_stream, the record-size constants and the SimCore class to the module.
void register_simulator(py::module_& module) {
    module.def("survey_stream",
               [](Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                  Column<std::int64_t> price_ticks, Column<std::int32_t> size) {
                   // Only five columns are taken here, and all must match ts_ns in length, or
                   // ValueError is raised.
                   const py::ssize_t n = ts_ns.size();
                   for (const py::ssize_t length : {action.size(), side.size(), price_ticks.size(), size.size()})
                       if (length != n) throw py::value_error("event columns must have equal length");
                   // Only ts_ns, action, side, price_ticks, size and count are set. The remaining
                   // EventColumns fields keep their default values.
                   mbo::sim::EventColumns columns;
                   columns.ts_ns = ts_ns.data();
                   columns.action = action.data();
                   columns.side = side.data();
                   columns.price_ticks = price_ticks.data();
                   columns.size = size.data();
                   columns.count = static_cast<std::int64_t>(n);
                   // The survey runs without the GIL, and its results are turned into Python
                   // objects after the GIL is held again.
                   mbo::sim::StreamSurvey survey;
                   {
                       py::gil_scoped_release released;
                       survey = mbo::sim::survey_stream(columns);
                   }
                   // Returns (list of first_row values, has_fills, price_step).
                   py::list first;
                   for (const std::int64_t row : survey.first_row) first.append(row);
                   return py::make_tuple(first, survey.has_fills, survey.price_step);
               });

    // Record sizes as compiled, matching the bytes that fills, order_events and order_log return.
    module.attr("FILL_RECORD_BYTES") = sizeof(mbo::sim::SimFill);
    module.attr("ORDER_EVENT_BYTES") = sizeof(mbo::sim::OrderEvent);
    module.attr("ORDER_RECORD_BYTES") = sizeof(mbo::sim::OrderRecord);

    // The constructor types mirror BoundSimulator's constructor argument by argument, and the
    // shared venue methods are added at the end.
    auto bound = py::class_<BoundSimulator>(module, "SimCore")
        .def(py::init<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
                      Column<std::int32_t>, Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>, int,
                      bool, bool, int, std::uint32_t>())
        .def("queue_at",
             [](const BoundSimulator& s, std::uint8_t side, std::int64_t price) {
                 // One (order_id, size, own) tuple per row of the queue at that side and price.
                 std::vector<std::tuple<std::int64_t, std::int32_t, bool>> out;
                 for (const auto& row : s.sim().queue_at(side, price)) out.emplace_back(row.order_id, row.size, row.own);
                 return out;
             })
        .def("book_hash", [](const BoundSimulator& s) { return s.sim().book_hash(); })
        .def("set_trace", [](BoundSimulator& s, bool on) { s.sim().set_trace(on); })
        .def("take_trace",
             [](BoundSimulator& s) {
                 // The trace is returned as raw bytes, 8 bytes per std::uint64_t entry.
                 const std::vector<std::uint64_t> trace = s.sim().take_trace();
                 return py::bytes(reinterpret_cast<const char*>(trace.data()), trace.size() * sizeof(std::uint64_t));
             });
    def_venue_methods(bound);
}

}  // namespace mbosim_ext
