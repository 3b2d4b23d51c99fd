// Whole-batch replay of market-by-order columns: one Python call per batch.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "matching_engine.hpp"

namespace mbo::bindings {

// Applies every row; returns all own fills of the batch.
std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action,
                                        const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks,
                                        const pybind11::buffer& size,
                                        const pybind11::buffer& order_id);

// Applies every row; returns (fills, mark_ts_ns, mark_bid_plus_ask), the marks as
// packed little-endian int64 bytes, one per row that leaves both sides non-empty.
pybind11::tuple apply_events_batch_with_marks(
    MatchingEngineCpp& engine, const pybind11::buffer& ts_ns, const pybind11::buffer& action,
    const pybind11::buffer& side, const pybind11::buffer& price_ticks,
    const pybind11::buffer& size, const pybind11::buffer& order_id);

// Applies rows up to and including the first one that fills an own order;
// returns (rows_applied, that row's fills).
pybind11::tuple apply_events_until_fill(
    MatchingEngineCpp& engine, const pybind11::buffer& ts_ns, const pybind11::buffer& action,
    const pybind11::buffer& side, const pybind11::buffer& price_ticks,
    const pybind11::buffer& size, const pybind11::buffer& order_id);

}  // namespace mbo::bindings
