// Registration of the module's classes, one function per class.
#pragma once

#include <pybind11/pybind11.h>

namespace mbo::bindings {

// `module_local`: keep the registration private to the module (for a second
// module that exposes the same C++ record beside the shipped one).
void register_fill_row(pybind11::module_& module, bool module_local = false);

}  // namespace mbo::bindings
