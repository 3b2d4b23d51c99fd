// The extension module: declares it and registers its two classes in order.
#include "engine_class.hpp"
#include "matching_engine.hpp"
#include "register.hpp"

PYBIND11_MODULE(_matching_engine_cpp, module) {
    mbo::bindings::register_fill_row(module);
    mbo::bindings::register_matching_engine<mbo::MatchingEngineCpp>(module);
}
