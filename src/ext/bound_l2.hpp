// The level-2 simulator bound for Python with the columns it borrows, and the
// venue behind either bound simulator.
#pragma once

#include <memory>
#include <tuple>

#include "bound_simulator.hpp"
#include "l2_simulator.hpp"
#include "venue.hpp"

namespace mbosim_ext {

using mbo::sim::L2Simulator;

// Holds the seven level-2 columns next to the L2Simulator built from their data pointers.
class BoundL2Simulator {
public:
    // columns_ is declared before sim_, so the arrays are stored before rows() passes their
    // pointers to the simulator. The stored arrays share the caller's buffers, which keeps those
    // buffers valid for the simulator's lifetime.
    BoundL2Simulator(Column<std::int64_t> ts_ns, Column<std::uint8_t> action, Column<std::uint8_t> side,
                     Column<std::int64_t> price_ticks, Column<std::int64_t> size, Column<std::uint8_t> flags,
                     Column<std::int64_t> ts_event, std::int32_t levels, int self_trade, int clock, int model,
                     double param, std::uint32_t ladder_window)
        : columns_{ts_ns, action, side, price_ticks, size, flags, ts_event},
          sim_(rows(ts_ns, action, side, price_ticks, size, flags, ts_event, levels),
               config(self_trade, clock, model, param), ladder_window) {}

    L2Simulator& sim() { return sim_; }
    const L2Simulator& sim() const { return sim_; }

private:
    // All seven columns must match ts_ns in length, or ValueError is raised. The pointers go into
    // L2Columns in its own field order (ts_ns, ts_event, action, …), which differs from the
    // argument order, followed by the row count and levels.
    static mbo::sim::L2Columns rows(const Column<std::int64_t>& ts_ns, const Column<std::uint8_t>& action,
                                    const Column<std::uint8_t>& side, const Column<std::int64_t>& price_ticks,
                                    const Column<std::int64_t>& size, const Column<std::uint8_t>& flags,
                                    const Column<std::int64_t>& ts_event, std::int32_t levels) {
        const py::ssize_t n = ts_ns.size();
        for (const py::ssize_t length : {action.size(), side.size(), price_ticks.size(), size.size(), flags.size(),
                                         ts_event.size()})
            if (length != n) throw py::value_error("level-2 columns must have equal length");
        return {ts_ns.data(), ts_event.data(), action.data(), side.data(), price_ticks.data(), size.data(),
                flags.data(), static_cast<std::int64_t>(n), levels};
    }
    // The integers are cast straight to the enums with no range check here. model and param
    // together form the queue model.
    static mbo::sim::L2Config config(int self_trade, int clock, int model, double param) {
        mbo::sim::L2Config config;
        config.self_trade = static_cast<mbo::sim::SelfTrade>(self_trade);
        config.clock = static_cast<mbo::sim::Clock>(clock);
        config.model = {static_cast<mbo::sim::QueueModelKind>(model), param};
        return config;
    }

    // Only keeps the arrays alive; the simulator reads through the pointers taken in rows().
    std::tuple<Column<std::int64_t>, Column<std::uint8_t>, Column<std::uint8_t>, Column<std::int64_t>,
               Column<std::int64_t>, Column<std::uint8_t>, Column<std::int64_t>>
        columns_;
    // Declared after columns_, so it is built after them and destroyed before them.
    L2Simulator sim_;
};

// The venue of a bound simulator of either kind (it must outlive the venue).
inline std::unique_ptr<mbo::sim::Venue> venue_of(py::handle simulator) {
    // A SimCore is checked first, then an L2Core. The returned venue is built on that object's
    // sim(), so the object must stay referenced, as BoundBacktest does through simulator_.
    if (py::isinstance<BoundSimulator>(simulator))
        return std::make_unique<mbo::sim::VenueOf<OverlaySimulator>>(simulator.cast<BoundSimulator&>().sim());
    if (py::isinstance<BoundL2Simulator>(simulator))
        return std::make_unique<mbo::sim::VenueOf<L2Simulator>>(simulator.cast<BoundL2Simulator&>().sim());
    throw py::type_error("expected a SimCore or an L2Core");
}

}  // namespace mbosim_ext
