/*
 * Binds the shipped MatchingEngineCpp to Python through named helper functions rather than
 * lambdas. Each helper turns an engine result struct into pairs, vectors or tuples, which
 * pybind11's STL casters pass on as Python tuples and lists. The batch methods come from
 * batch_drivers.hpp, and the remaining methods are bound straight to engine members.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_drivers.hpp"
#include "matching_engine.hpp"
#include "register.hpp"

namespace py = pybind11;

namespace mbo::bindings {

namespace {

using Engine = MatchingEngineCpp;
using PriceSize = std::pair<std::int64_t, std::int64_t>;
using OwnOrderTuple = std::tuple<std::int64_t, char, std::int64_t, std::int32_t, std::int64_t>;

// Returns the new order's id with any immediate fills; the fills are moved out of the result.
std::pair<std::int64_t, std::vector<FillRow>> place_limit(Engine& engine, char side,
                                                          std::int64_t price_ticks,
                                                          std::int32_t size,
                                                          const std::string& time_in_force) {
    PlaceLimitResult result = engine.place_limit(side, price_ticks, size, time_in_force);
    return {result.order_id, std::move(result.fills)};
}

// An empty side is passed on as the engine's negative sentinel, not as None.
std::pair<std::int64_t, std::int64_t> book_top(const Engine& engine) {
    const BookTop top = engine.book_top();
    return {top.best_bid, top.best_ask};
}

// One (price_ticks, size) pair per level, kept in the engine's level order.
std::vector<PriceSize> as_pairs(const std::vector<DepthLevel>& levels) {
    std::vector<PriceSize> pairs;
    pairs.reserve(levels.size());
    for (const DepthLevel& level : levels) pairs.emplace_back(level.price_ticks, level.size);
    return pairs;
}

// Returns (bids, asks) with whatever levels the engine gives for n.
std::pair<std::vector<PriceSize>, std::vector<PriceSize>> book_depth(const Engine& engine,
                                                                     std::int32_t n) {
    const BookDepth depth = engine.book_depth(n);
    return {as_pairs(depth.bids), as_pairs(depth.asks)};
}

// Flattens each own order into (order_id, side, price_ticks, size, size_ahead).
std::vector<OwnOrderTuple> own_orders(const Engine& engine) {
    std::vector<OwnOrderTuple> rows;
    for (const OwnOrderRow& row : engine.own_orders())
        rows.emplace_back(row.order_id, row.side, row.price_ticks, row.size, row.size_ahead);
    return rows;
}

}  // namespace

// Registered without module_local, so this class type is visible across modules and can be
// registered only once per process.
void register_matching_engine(py::module_& module) {
    // Parameters stay unnamed: every argument is positional.
    py::class_<Engine>(module, "MatchingEngineCpp")
        .def(py::init<>())
        .def("apply_event",
             [](Engine& engine, std::int64_t ts_ns, const std::string& action, char side,
                std::int64_t price_ticks, std::int32_t size, std::int64_t order_id) {
                 return engine.apply_event(ts_ns, action, side, price_ticks, size, order_id);
             })
        .def("apply_events_batch", &apply_events_batch)
        .def("apply_events_batch_with_marks", &apply_events_batch_with_marks)
        .def("apply_events_until_fill", &apply_events_until_fill)
        .def("place_limit", &place_limit)
        .def("place_market", &Engine::place_market)
        .def("cancel", &Engine::cancel)
        .def("book_top", &book_top)
        .def("book_depth", &book_depth)
        .def("position", &Engine::position)
        .def("advance_time", &Engine::advance_time)
        .def("own_orders", &own_orders);
}

}  // namespace mbo::bindings
