// mbosim._simcore: the order-overlay simulator of the engine library and the
// backtest loop that drives it, bound for the mbosim package.
#include "bound_simulator.hpp"

PYBIND11_MODULE(_simcore, module) {
    mbosim_ext::register_simulator(module);
    mbosim_ext::register_backtest(module);
    mbosim_ext::register_l2(module);
}
