// Registration of mbosim._simcore.BacktestCore: the backtest loop over a SimCore.
// mbosim.backtest checks the settings and the interpreted strategy's arguments
// before they reach it; the loop checks them again for compiled strategies.
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "backtest_driver.hpp"
#include "bound_l2.hpp"

namespace mbosim_ext {

namespace {

using mbo::sim::BacktestConfig;
using mbo::sim::BacktestDriver;

// The driver with the simulator object it drives (MBO or level-2), kept alive as long as it lives.
class BoundBacktest {
public:
    // Members are built in declaration order: simulator_ is stored first, then venue_of reads that
    // stored handle, then the driver is built on the venue. Reordering the three field
    // declarations would hand venue_of a moved-from object or give the driver an unbuilt venue.
    // Any object that is not a SimCore or an L2Core makes venue_of throw TypeError before the
    // driver exists.
    BoundBacktest(py::object simulator, BacktestConfig config, double tick_size, double multiplier,
                  std::int64_t price_step)
        : simulator_(std::move(simulator)),
          venue_(venue_of(simulator_)),
          driver_(*venue_, std::move(config), tick_size, multiplier, price_step) {}

    BacktestDriver& driver() { return driver_; }

private:
    // Holding the Python object keeps the bound simulator, and so the simulator the venue was made
    // from, alive for as long as this backtest.
    py::object simulator_;
    // Held by pointer because venue_of picks the concrete VenueOf type at run time. By reverse
    // declaration order, driver_ is destroyed first, then venue_, then simulator_.
    std::unique_ptr<mbo::sim::Venue> venue_;
    BacktestDriver driver_;
};

// Builds (bids, asks), each a list of (price_ticks, size) tuples from the driver's view_depth for
// that side, holding at most what view_depth returns for the given level count.
py::tuple depth_pair(const BacktestDriver& driver, std::size_t levels) {
    // Captures driver and levels by reference, so both sides are read from the same driver with
    // the same level count.
    auto side = [&](std::uint8_t code) {
        py::list out;
        for (const auto& level : driver.view_depth(code, levels)) out.append(py::make_tuple(level.price_ticks, level.size));
        return out;
    };
    return py::make_tuple(side(mbo::sim::kBid), side(mbo::sim::kAsk));
}

// Gives Python the byte offset of each StrategyView field by name. A field added to StrategyView
// appears here only once it gets its own MBO_FIELD line.
py::dict view_layout() {
    py::dict fields;
// #name turns the argument into a string, so each key is the field's own spelling:
// MBO_FIELD(now_ns) sets fields["now_ns"] to offsetof(StrategyView, now_ns).
#define MBO_FIELD(name) fields[#name] = offsetof(StrategyView, name)
    MBO_FIELD(abi_version);
    MBO_FIELD(size);
    MBO_FIELD(now_ns);
    MBO_FIELD(best_bid);
    MBO_FIELD(best_ask);
    MBO_FIELD(best_bid_size);
    MBO_FIELD(best_ask_size);
    MBO_FIELD(position);
    MBO_FIELD(cash_ticks);
    MBO_FIELD(fees);
    MBO_FIELD(last_mid);
    MBO_FIELD(tick_size);
    MBO_FIELD(multiplier);
    MBO_FIELD(tick_value);
    MBO_FIELD(price_step);
    MBO_FIELD(fill_order_id);
    MBO_FIELD(fill_ts_ns);
    MBO_FIELD(fill_price_ticks);
    MBO_FIELD(fill_fee);
    MBO_FIELD(fill_size);
    MBO_FIELD(fill_side);
    MBO_FIELD(fill_maker);
    MBO_FIELD(timer_id);
    MBO_FIELD(timer_tag);
    MBO_FIELD(changed);
    MBO_FIELD(levels);
    MBO_FIELD(orders);
    MBO_FIELD(driver);
    MBO_FIELD(place);
    MBO_FIELD(market);
    MBO_FIELD(cancel);
    MBO_FIELD(modify);
    MBO_FIELD(set_timer);
    MBO_FIELD(cancel_timer);
    MBO_FIELD(refuse_argument);
    MBO_FIELD(order_state);
    MBO_FIELD(depth);
    MBO_FIELD(own_orders);
#undef MBO_FIELD
    return fields;
}

}  // namespace

// Sets the strategy interface constants on the module, then the BacktestCore class, whose methods
// all go through BoundBacktest::driver().
void register_backtest(py::module_& module) {
    // The byte counts below are sizeof the structs as this extension was compiled, so they match
    // the layout the driver actually reads and writes.
    module.attr("STRATEGY_ABI_VERSION") = MBO_STRATEGY_ABI_VERSION;
    module.attr("STRATEGY_VIEW_BYTES") = sizeof(StrategyView);
    module.attr("STRATEGY_VIEW_FIELDS") = view_layout();
    module.attr("LEVEL_VIEW_BYTES") = sizeof(MboLevel);
    module.attr("OWN_ORDER_VIEW_BYTES") = sizeof(MboOwnOrder);
    module.attr("EQUITY_SAMPLE_BYTES") = sizeof(mbo::sim::EquitySample);
    // BacktestCore's listen argument is a std::uint32_t. This dict gives Python the MBO_LISTEN_*
    // values under short names.
    py::dict listen;
    listen["TOUCH_PRICE"] = MBO_LISTEN_TOUCH_PRICE;
    listen["TOUCH_SIZE"] = MBO_LISTEN_TOUCH_SIZE;
    listen["DEPTH"] = MBO_LISTEN_DEPTH;
    listen["EVERY_EVENT"] = MBO_LISTEN_EVERY_EVENT;
    listen["QUEUE"] = MBO_LISTEN_QUEUE;
    module.attr("LISTEN_FLAGS") = listen;
    // Keys are the argument names Python uses, and values are the MBO_ARGUMENT_* codes. Several
    // names differ from the code names, for example at_ns maps to MBO_ARGUMENT_TIMER_AT and
    // price_ticks maps to MBO_ARGUMENT_PRICE.
    py::dict arguments;
    arguments["side"] = MBO_ARGUMENT_SIDE;
    arguments["price_ticks"] = MBO_ARGUMENT_PRICE;
    arguments["size"] = MBO_ARGUMENT_SIZE;
    arguments["tif"] = MBO_ARGUMENT_TIF;
    arguments["order_id"] = MBO_ARGUMENT_ORDER_ID;
    arguments["at_ns"] = MBO_ARGUMENT_TIMER_AT;
    arguments["tag"] = MBO_ARGUMENT_TIMER_TAG;
    arguments["every_ns"] = MBO_ARGUMENT_TIMER_EVERY;
    arguments["timer_id"] = MBO_ARGUMENT_TIMER_ID;
    arguments["levels"] = MBO_ARGUMENT_LEVELS;
    arguments["bool"] = MBO_ARGUMENT_BOOL;
    module.attr("ARGUMENT_CODES") = arguments;

    // BacktestCore wraps a BoundBacktest. Every method after the constructor forwards to its
    // driver, casting enum results to int where needed.
    py::class_<BoundBacktest>(module, "BacktestCore")
        .def(py::init([](py::object simulator, std::int64_t entry_ns, std::vector<std::int64_t> entry_samples_ns,
                         std::uint64_t seed, std::int64_t feed_ns, std::int64_t response_ns,
                         std::array<double, 4> fees, double tick_value, std::int64_t equity_interval_ns,
                         std::vector<std::int64_t> horizons_ns, std::uint32_t listen, bool listen_fill,
                         std::int32_t view_levels, std::int32_t max_actions_per_call, double tick_size,
                         double multiplier, std::int64_t price_step) {
                 // Each setting except tick_size, multiplier and price_step is copied into
                 // BacktestConfig. Those three go straight to the driver constructor instead.
                 BacktestConfig config;
                 config.entry_ns = entry_ns;
                 config.entry_samples_ns = std::move(entry_samples_ns);
                 config.seed = seed;
                 config.feed_ns = feed_ns;
                 config.response_ns = response_ns;
                 // fees arrives as std::array<double, 4>, so pybind11 rejects a sequence of any
                 // other length before this body runs. The four values are copied in order.
                 config.fees = {fees[0], fees[1], fees[2], fees[3]};
                 config.tick_value = tick_value;
                 config.equity_interval_ns = equity_interval_ns;
                 config.horizons_ns = std::move(horizons_ns);
                 config.listen = listen;
                 config.listen_fill = listen_fill;
                 config.view_levels = view_levels;
                 config.max_actions_per_call = max_actions_per_call;
                 // A py::init factory may return a raw pointer; pybind11 then owns the new
                 // BoundBacktest.
                 return new BoundBacktest(std::move(simulator), std::move(config), tick_size, multiplier, price_step);
             }))
        .def("next", [](BoundBacktest& b) { return static_cast<int>(b.driver().next()); })
        .def("call_ns", [](BoundBacktest& b) { return b.driver().call_ns(); })
        .def("told_fill", [](BoundBacktest& b) { return b.driver().told_fill(); })
        .def("call_kind", [](BoundBacktest& b) { return static_cast<int>(b.driver().call_kind()); })
        .def("call_changed", [](BoundBacktest& b) { return b.driver().call_changed(); })
        .def("call_timer", [](BoundBacktest& b) {
            // Returns the current call's timer id and tag, converted to a Python (id, tag) tuple.
            return std::make_pair(b.driver().call_timer_id(), b.driver().call_timer_tag());
        })
        .def("fill_at",
             [](BoundBacktest& b, std::size_t index) {
                 // An index equal to or past the number of fills raises IndexError. The same index
                 // selects the fill's fee from the driver's fill_fees().
                 const auto fills = b.driver().simulator().fills();
                 if (index >= fills.size()) throw py::index_error("no such fill");
                 const mbo::sim::SimFill& f = fills[index];
                 // Tuple order is order_id, ts_ns, side, price_ticks, size, maker, fee.
                 return py::make_tuple(f.order_id, f.ts_ns, f.side, f.price_ticks, f.size, f.maker,
                                       b.driver().fill_fees()[index]);
             })
        .def("place",
             [](BoundBacktest& b, std::int64_t side, std::int64_t price, std::int64_t size, std::int64_t tif) {
                 // All four values are forwarded as int64 to the driver, which returns its own
                 // result.
                 return b.driver().place(side, price, size, tif);
             })
        .def("market", [](BoundBacktest& b, std::int64_t side, std::int64_t size) { return b.driver().market(side, size); })
        .def("cancel", [](BoundBacktest& b, std::int64_t id) { return b.driver().cancel(id); })
        .def("modify", [](BoundBacktest& b, std::int64_t id, std::int64_t price,
                          std::int64_t size) { return b.driver().modify(id, price, size); })
        .def("set_timer", [](BoundBacktest& b, std::int64_t at, std::int64_t tag, std::int64_t every) {
            // at, tag and every are forwarded unchanged, and the driver's return value goes back
            // to Python.
            return b.driver().set_timer(at, tag, every);
        })
        .def("cancel_timer", [](BoundBacktest& b, std::int64_t id) { return b.driver().cancel_timer(id); })
        .def("note_raised", [](BoundBacktest& b) { b.driver().note_raised(); })
        .def("take_error", [](BoundBacktest& b) { return b.driver().take_error(); })
        .def("view_top", [](BoundBacktest& b) { return std::make_pair(b.driver().view_bid(), b.driver().view_ask()); })
        .def("view_depth", [](BoundBacktest& b, std::size_t levels) { return depth_pair(b.driver(), levels); })
        .def("known_position", [](BoundBacktest& b) { return b.driver().known_position(); })
        .def("known_cash_ticks", [](BoundBacktest& b) { return b.driver().known_cash_ticks(); })
        .def("known_fees", [](BoundBacktest& b) { return b.driver().known_fees(); })
        .def("last_view_mid", [](BoundBacktest& b) { return b.driver().last_view_mid(); })
        .def("known_state", [](BoundBacktest& b, std::int64_t id) { return b.driver().known_state(id); })
        .def("ended", [](BoundBacktest& b) { return b.driver().ended(); })
        .def("run_compiled",
             [](BoundBacktest& b, std::array<std::uintptr_t, mbo::sim::kCallbackKinds> callbacks, std::uintptr_t state,
                std::int64_t row_budget) {
                 // The callback addresses arrive as integers in an array of exactly kCallbackKinds
                 // entries, so a sequence of another length fails to convert. Each address is
                 // turned back into an MboCallback in the same slot.
                 MboCallback table[mbo::sim::kCallbackKinds];
                 for (std::size_t i = 0; i < callbacks.size(); ++i) table[i] = reinterpret_cast<MboCallback>(callbacks[i]);
                 // The whole compiled run happens without the GIL. Nothing the driver or the
                 // callbacks do during it may use the Python API without taking the GIL back
                 // first.
                 py::gil_scoped_release released;
                 // state is passed to the driver as an opaque pointer, and row_budget is forwarded
                 // unchanged.
                 return b.driver().run_compiled(table, reinterpret_cast<void*>(state), row_budget);
             })
        .def("fill_fees", [](BoundBacktest& b) { return packed(b.driver().fill_fees()); })
        .def("fill_told_ns", [](BoundBacktest& b) { return packed(b.driver().fill_told_ns()); })
        .def("marks", [](BoundBacktest& b) { return packed(b.driver().marks()); })
        .def("samples", [](BoundBacktest& b) { return packed(b.driver().samples()); })
        .def("counts",
             [](BoundBacktest& b) {
                 // Collects the driver's five counters into a dict keyed orders, cancels,
                 // modifies, callbacks and stops.
                 const BacktestDriver& d = b.driver();
                 py::dict counts;
                 counts["orders"] = d.orders();
                 counts["cancels"] = d.cancels();
                 counts["modifies"] = d.modifies();
                 counts["callbacks"] = d.callbacks();
                 counts["stops"] = d.stops();
                 return counts;
             });
}

}  // namespace mbosim_ext
