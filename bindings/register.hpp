// Registration of the module's classes, one function per class.
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::bindings {

void register_fill_row(pybind11::module_& module);
void register_matching_engine(pybind11::module_& module);

}  // namespace mbo::bindings
