// Registration of an engine class under the name MatchingEngineCpp: the same
// Python face for the shipped engine and for the reference engine of the tests.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_drivers.hpp"
#include "records.hpp"

namespace mbo::bindings {

// Binds any engine type that has these members. With module_local set, the type is registered only
// in this module, so two modules can each expose a class named MatchingEngineCpp.
template <class Engine>
void register_matching_engine(pybind11::module_& module, bool module_local = false) {
    using PriceSize = std::pair<std::int64_t, std::int64_t>;
    using OwnOrderTuple = std::tuple<std::int64_t, char, std::int64_t, std::int32_t, std::int64_t>;
    // Turns depth levels into (price, size) pairs, which pybind11's STL casters return as a list
    // of tuples. It is captured by value in the book_depth binding.
    auto as_pairs = [](const std::vector<DepthLevel>& levels) {
        std::vector<PriceSize> pairs;
        pairs.reserve(levels.size());
        for (const DepthLevel& level : levels) pairs.emplace_back(level.price_ticks, level.size);
        return pairs;
    };
    // Parameters stay unnamed: every argument is positional.
    pybind11::class_<Engine>(module, "MatchingEngineCpp", pybind11::module_local(module_local))
        .def(pybind11::init<>())
        .def("apply_event",
             [](Engine& engine, std::int64_t ts_ns, const std::string& action, char side,
                std::int64_t price_ticks, std::int32_t size, std::int64_t order_id) {
                 // This single-event path takes the action as a string, while the batch methods
                 // take one byte per row.
                 return engine.apply_event(ts_ns, action, side, price_ticks, size, order_id);
             })
        .def("apply_events_batch", &apply_events_batch<Engine>)
        .def("apply_events_batch_with_marks", &apply_events_batch_with_marks<Engine>)
        .def("apply_events_until_fill", &apply_events_until_fill<Engine>)
        .def("place_limit",
             [](Engine& engine, char side, std::int64_t price_ticks, std::int32_t size,
                const std::string& time_in_force) {
                 // Returned as (order_id, fills); the fills vector is moved out of the result
                 // rather than copied.
                 PlaceLimitResult result = engine.place_limit(side, price_ticks, size, time_in_force);
                 return std::pair<std::int64_t, std::vector<FillRow>>(result.order_id, std::move(result.fills));
             })
        .def("place_market", &Engine::place_market)
        .def("cancel", &Engine::cancel)
        .def("book_top",
             [](const Engine& engine) {
                 const BookTop top = engine.book_top();
                 // Returned as a plain (bid, ask) tuple. An empty side keeps the engine's negative
                 // sentinel, which the marks path tests with >= 0.
                 return std::pair<std::int64_t, std::int64_t>(top.best_bid, top.best_ask);
             })
        .def("book_depth",
             [as_pairs](const Engine& engine, std::int32_t n) {
                 // n is passed to the engine unchanged, and each side is converted separately.
                 const BookDepth depth = engine.book_depth(n);
                 return std::make_pair(as_pairs(depth.bids), as_pairs(depth.asks));
             })
        .def("position", &Engine::position)
        .def("advance_time", &Engine::advance_time)
        .def("own_orders", [](const Engine& engine) {
            // Each own order becomes a 5-tuple (order_id, side, price_ticks, size, size_ahead), in
            // the order own_orders() yields them.
            std::vector<OwnOrderTuple> rows;
            for (const OwnOrderRow& row : engine.own_orders())
                rows.emplace_back(row.order_id, row.side, row.price_ticks, row.size, row.size_ahead);
            return rows;
        });
}

}  // namespace mbo::bindings
