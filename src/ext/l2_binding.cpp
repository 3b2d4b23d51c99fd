// Registration of the level-2 functions of mbosim._simcore: L2 streams derived
// from MBO columns and from MBP records. mbosim.data checks the columns' types;
// this layer only converts and hands the results over as NumPy arrays.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "bound_l2.hpp"
#include "l2_feed.hpp"
#include "placements.hpp"

namespace mbosim_ext {

namespace {

// A vector handed to NumPy without a copy: the array owns it.
template <class T>
py::array_t<T> owned(std::vector<T>&& values) {
    // The vector is moved to the heap so its buffer outlives this function. Nothing resizes it
    // afterwards, so data() stays valid for the array.
    auto* kept = new std::vector<T>(std::move(values));
    // The capsule's destructor frees the vector when NumPy releases the array.
    py::capsule free_it(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // A one-dimensional array of size() elements with a stride of sizeof(T), viewing the vector's
    // buffer directly.
    return py::array_t<T>({static_cast<py::ssize_t>(kept->size())}, {static_cast<py::ssize_t>(sizeof(T))},
                          kept->data(), free_it);
}

// Views the flat vector as a row-major matrix with the given number of columns. For 12 values and
// 4 columns: 3 rows, with strides of 4 * sizeof(T) and sizeof(T). Zero columns gives zero rows,
// and a remainder that does not fill a whole row is left out of the shape.
template <class T>
py::array_t<T> owned_matrix(std::vector<T>&& values, py::ssize_t columns) {
    const py::ssize_t rows = columns > 0 ? static_cast<py::ssize_t>(values.size()) / columns : 0;
    auto* kept = new std::vector<T>(std::move(values));
    py::capsule free_it(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>({rows, columns},
                          {static_cast<py::ssize_t>(sizeof(T)) * columns, static_cast<py::ssize_t>(sizeof(T))},
                          kept->data(), free_it);
}

// Hands each of the nine L2Rows vectors to its own NumPy array without copying. The vectors in
// rows are moved-from afterwards.
py::dict l2_dict(mbo::sim::L2Rows&& rows) {
    py::dict out;
    out["ts_ns"] = owned(std::move(rows.ts_ns));
    out["ts_event"] = owned(std::move(rows.ts_event));
    out["action"] = owned(std::move(rows.action));
    out["side"] = owned(std::move(rows.side));
    out["price_ticks"] = owned(std::move(rows.price_ticks));
    out["size"] = owned(std::move(rows.size));
    out["level"] = owned(std::move(rows.level));
    out["count"] = owned(std::move(rows.count));
    out["flags"] = owned(std::move(rows.flags));
    return out;
}

// All eight columns must match ts_ns in length, or ValueError is raised. The result holds pointers
// into the arrays, so it is valid only while the caller still holds them.
mbo::sim::EventColumns mbo_columns(const Column<std::int64_t>& ts_ns, const Column<std::uint8_t>& action,
                                   const Column<std::uint8_t>& side, const Column<std::int64_t>& price_ticks,
                                   const Column<std::int32_t>& size, const Column<std::int64_t>& order_id,
                                   const Column<std::uint8_t>& flags, const Column<std::int64_t>& ts_event) {
    const py::ssize_t n = ts_ns.size();
    for (const py::ssize_t length : {action.size(), side.size(), price_ticks.size(), size.size(), order_id.size(),
                                     flags.size(), ts_event.size()})
        if (length != n) throw py::value_error("event columns must have equal length");
    return {ts_ns.data(), action.data(), side.data(), price_ticks.data(), size.data(), order_id.data(),
            flags.data(), ts_event.data(), static_cast<std::int64_t>(n)};
}

// Accepts 1 to 255 inclusive; anything else raises ValueError.
void check_levels(std::int32_t levels) {
    if (levels < 1 || levels > 255) throw py::value_error("levels must be from 1 to 255");
}

}  // namespace

void register_l2(py::module_& module) {
    // Each replay_placements sample is this many bytes, as compiled here.
    module.attr("AHEAD_SAMPLE_BYTES") = sizeof(mbo::sim::AheadSample);
    // The constructor types mirror BoundL2Simulator's constructor argument by argument.
    // estimate_ahead is the only method L2Core has beyond the shared ones.
    auto bound = py::class_<BoundL2Simulator>(module, "L2Core")
        .def(py::init<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
                      Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>, std::int32_t, int, int, int,
                      double, std::uint32_t>())
        .def("estimate_ahead", [](const BoundL2Simulator& s, std::int64_t id) { return s.sim().estimate_ahead(id); });
    // Adds the run, order and query methods shared with SimCore.
    def_venue_methods(bound);

    // simulator may be either a SimCore or an L2Core; venue_of decides which.
    module.def("replay_placements",
               [](py::object simulator, Column<std::int64_t> sent_ns, Column<std::int64_t> cancel_ns,
                  Column<std::int64_t> price_ticks, Column<std::int32_t> size, Column<std::uint8_t> side,
                  Column<std::uint8_t> tif, Column<std::uint8_t> market, std::int64_t latency_ns) {
                   // All seven placement columns must match sent_ns in length, or ValueError is
                   // raised.
                   const py::ssize_t n = sent_ns.size();
                   for (const py::ssize_t length : {cancel_ns.size(), price_ticks.size(), size.size(), side.size(),
                                                    tif.size(), market.size()})
                       if (length != n) throw py::value_error("placement columns must have equal length");
                   // One Placement per row. at() is the checked accessor of py::array_t, and the
                   // last member of each Placement is set to 0.
                   std::vector<mbo::sim::Placement> placements(static_cast<std::size_t>(n));
                   for (py::ssize_t i = 0; i < n; ++i) {
                       placements[i] = {sent_ns.at(i), cancel_ns.at(i), price_ticks.at(i), size.at(i),
                                        side.at(i), tif.at(i), market.at(i), 0};
                   }
                   // venue_of uses isinstance and cast, so it must run while the GIL is still
                   // held. The GIL is released only around the replay itself.
                   const auto venue = venue_of(simulator);
                   std::vector<mbo::sim::AheadSample> samples;
                   {
                       py::gil_scoped_release released;
                       samples = mbo::sim::replay_placements(*venue, placements, latency_ns);
                   }
                   // The samples are returned as raw bytes, AHEAD_SAMPLE_BYTES per sample.
                   return py::bytes(reinterpret_cast<const char*>(samples.data()),
                                    samples.size() * sizeof(mbo::sim::AheadSample));
               });

    module.def("derive_l2",
               [](Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                  Column<std::int64_t> price_ticks, Column<std::int32_t> size, Column<std::int64_t> order_id,
                  Column<std::uint8_t> flags, Column<std::int64_t> ts_event, std::int32_t levels) {
                   // levels is checked before the columns are read.
                   check_levels(levels);
                   const auto events = mbo_columns(ts_ns, action, side, price_ticks, size, order_id, flags, ts_event);
                   // The rows are derived without the GIL and turned into NumPy arrays only after
                   // the scope below ends and the GIL is held again.
                   mbo::sim::L2Rows rows;
                   {
                       py::gil_scoped_release released;
                       rows = mbo::sim::derive_l2(events, levels);
                   }
                   return l2_dict(std::move(rows));
               });
    module.def("derive_mbp",
               [](Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                  Column<std::int64_t> price_ticks, Column<std::int32_t> size, Column<std::int64_t> order_id,
                  Column<std::uint8_t> flags, Column<std::int64_t> ts_event, std::int32_t levels) {
                   // check_levels guarantees levels is at least 1, so owned_matrix below always
                   // divides by a nonzero column count.
                   check_levels(levels);
                   const auto events = mbo_columns(ts_ns, action, side, price_ticks, size, order_id, flags, ts_event);
                   mbo::sim::MbpRows rows;
                   {
                       py::gil_scoped_release released;
                       rows = mbo::sim::derive_mbp(events, levels);
                   }
                   py::dict out;
                   out["ts_ns"] = owned(std::move(rows.ts_ns));
                   out["ts_event"] = owned(std::move(rows.ts_event));
                   out["action"] = owned(std::move(rows.action));
                   out["side"] = owned(std::move(rows.side));
                   out["depth"] = owned(std::move(rows.depth));
                   out["price_ticks"] = owned(std::move(rows.price_ticks));
                   out["size"] = owned(std::move(rows.size));
                   out["flags"] = owned(std::move(rows.flags));
                   // Each per-level vector becomes a records x levels matrix. For 3 records at 10
                   // levels, 30 values give shape (3, 10).
                   out["bid_px"] = owned_matrix(std::move(rows.bid_px), levels);
                   out["ask_px"] = owned_matrix(std::move(rows.ask_px), levels);
                   out["bid_sz"] = owned_matrix(std::move(rows.bid_sz), levels);
                   out["ask_sz"] = owned_matrix(std::move(rows.ask_sz), levels);
                   out["bid_ct"] = owned_matrix(std::move(rows.bid_ct), levels);
                   out["ask_ct"] = owned_matrix(std::move(rows.ask_ct), levels);
                   return out;
               });
    module.def("mbp_to_l2",
               [](Column<std::int64_t> ts_ns, Column<std::int64_t> ts_event, Column<std::uint8_t> action,
                  Column<std::uint8_t> side, Column<std::int64_t> price_ticks, Column<std::int64_t> size,
                  Column<std::uint8_t> flags, Column<std::int64_t> bid_px, Column<std::int64_t> ask_px,
                  Column<std::int64_t> bid_sz, Column<std::int64_t> ask_sz, Column<std::int32_t> bid_ct,
                  Column<std::int32_t> ask_ct) {
                   // Only the six per-record columns are checked here; the level matrices are
                   // checked below.
                   const py::ssize_t n = ts_ns.size();
                   for (const py::ssize_t length : {ts_event.size(), action.size(), side.size(), price_ticks.size(),
                                                    size.size(), flags.size()})
                       if (length != n) throw py::value_error("record columns must have equal length");
                   // The second dimension of bid_px sets the level count, and every other level
                   // matrix must match it and have n rows.
                   if (bid_px.ndim() != 2) throw py::value_error("level columns must be two-dimensional");
                   const py::ssize_t levels = bid_px.shape(1);
                   for (const auto* matrix : {&ask_px, &bid_sz, &ask_sz})
                       if (matrix->ndim() != 2 || matrix->shape(0) != n || matrix->shape(1) != levels)
                           throw py::value_error("level columns must be records x levels");
                   for (const auto* matrix : {&bid_ct, &ask_ct})
                       if (matrix->ndim() != 2 || matrix->shape(0) != n || matrix->shape(1) != levels)
                           throw py::value_error("level columns must be records x levels");
                   // The row count of bid_px is checked last; its dimension count was already
                   // checked above.
                   if (bid_px.shape(0) != n) throw py::value_error("level columns must be records x levels");
                   // The view points into the argument arrays, which stay alive as the lambda's
                   // parameters until it returns.
                   mbo::sim::MbpView view;
                   view.count = static_cast<std::int64_t>(n);
                   view.levels = static_cast<std::int32_t>(levels);
                   view.ts_ns = ts_ns.data();
                   view.ts_event = ts_event.data();
                   view.action = action.data();
                   view.side = side.data();
                   view.price_ticks = price_ticks.data();
                   view.size = size.data();
                   view.flags = flags.data();
                   view.bid_px = bid_px.data();
                   view.ask_px = ask_px.data();
                   view.bid_sz = bid_sz.data();
                   view.ask_sz = ask_sz.data();
                   view.bid_ct = bid_ct.data();
                   view.ask_ct = ask_ct.data();
                   mbo::sim::L2Rows rows;
                   {
                       py::gil_scoped_release released;
                       rows = mbo::sim::mbp_to_l2(view);
                   }
                   return l2_dict(std::move(rows));
               });
}

}  // namespace mbosim_ext
