// The reference engine with the same Python face, for tests and benchmarks that
// compare the shipped engine with it. Built on request only; never shipped.
#include "engine_class.hpp"
#include "reference/matching_engine.hpp"
#include "register.hpp"

PYBIND11_MODULE(_reference_engine_cpp, module) {
    mbo::bindings::register_fill_row(module, true);
    mbo::bindings::register_matching_engine<mbo::reference::MatchingEngineCpp>(module, true);
}
