/*
 * Exposes the engine's fill records to Python as a class with five read-only attributes and no
 * constructor, so Python cannot create or change a fill.
 */
#include "records.hpp"
#include "register.hpp"

namespace py = pybind11;

namespace mbo::bindings {

void register_fill_row(py::module_& module, bool module_local) {
    // No constructor: only the engine makes fills.
    py::class_<FillRow>(module, "FillRow", py::module_local(module_local))
        .def_readonly("order_id", &FillRow::order_id)
        .def_readonly("side", &FillRow::side)
        .def_readonly("price_ticks", &FillRow::price_ticks)
        .def_readonly("size", &FillRow::size)
        .def_readonly("ts_ns", &FillRow::ts_ns);
}

}  // namespace mbo::bindings
