// The simulator bound for Python with the event columns it borrows, shared by the
// module's registration files.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <tuple>

#include "overlay_simulator.hpp"

namespace mbosim_ext {

namespace py = pybind11;
using mbo::sim::OverlaySimulator;

template <class T>
using Column = py::array_t<T, py::array::c_style>;

// The simulator with the event columns it borrows, kept alive as long as it lives.
class BoundSimulator {
public:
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

    std::tuple<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
               Column<std::int32_t>, Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>>
        columns_;
    OverlaySimulator sim_;
};

template <class Record>
py::bytes packed(std::span<const Record> records, std::size_t from = 0) {
    if (from > records.size()) from = records.size();
    return py::bytes(reinterpret_cast<const char*>(records.data() + from), (records.size() - from) * sizeof(Record));
}

void register_simulator(py::module_& module);
void register_backtest(py::module_& module);
void register_l2(py::module_& module);

}  // namespace mbosim_ext
