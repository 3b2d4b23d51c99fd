// Whole-batch replay of market-by-order columns: one Python call per batch.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "batch_columns.hpp"
#include "records.hpp"

namespace mbo::bindings {

namespace detail {

// True when every action byte is one of the four known codes.
bool all_known_actions(const std::uint8_t* action, std::int64_t count) noexcept;

// Prices are unchecked stream values; two near the int64 limit wrap instead of overflowing.
inline std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// A bytes object of room for `count` int64 values, written in place through
// data() and cut to the values written by finish(): one pass over the memory.
class PackedInt64s {
public:
    explicit PackedInt64s(std::int64_t count);
    void push_back(std::int64_t value) noexcept { data_[size_++] = value; }
    pybind11::bytes finish();

private:
    pybind11::object bytes_;
    std::int64_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Refuses the whole batch before any row runs, so an unknown action can never
// leave it half applied with its fills lost.
inline BatchColumns read_checked_batch(const pybind11::buffer& ts_ns, const pybind11::buffer& action,
                                       const pybind11::buffer& side, const pybind11::buffer& price_ticks,
                                       const pybind11::buffer& size, const pybind11::buffer& order_id) {
    BatchColumns batch = read_batch_buffers(ts_ns, action, side, price_ticks, size, order_id);
    if (!all_known_actions(batch.action, batch.count)) throw std::runtime_error("unknown MBO action");
    return batch;
}

// Rows ahead whose order ids the engine is asked to start loading: the id's hash
// slot at the far distance, its queue entry nearer, its queue neighbours nearest.
inline constexpr std::int64_t kPrefetchSlot = 16;
inline constexpr std::int64_t kPrefetchEntry = 8;
inline constexpr std::int64_t kPrefetchNeighbours = 4;

// Applies row i; its own fills are left in the engine's fill log.
template <class Engine>
void apply_row(Engine& engine, const BatchColumns& batch, std::int64_t i) {
    if constexpr (requires { engine.prefetch(std::int64_t{0}, 0); }) {
        if (i + kPrefetchSlot < batch.count) engine.prefetch(batch.order_id[i + kPrefetchSlot], 0);
        if (i + kPrefetchEntry < batch.count) engine.prefetch(batch.order_id[i + kPrefetchEntry], 1);
        if (i + kPrefetchNeighbours < batch.count) engine.prefetch(batch.order_id[i + kPrefetchNeighbours], 2);
    }
    engine.apply_event_code_logged(batch.ts_ns[i], static_cast<char>(batch.action[i]),
                                   static_cast<char>(batch.side[i]), batch.price_ticks[i],
                                   batch.size[i], batch.order_id[i]);
}

// The engine's fills from `from` on, as a new Python list.
template <class Engine>
pybind11::list fills_list(const Engine& engine, std::size_t from) {
    const auto fills = engine.fills_since(from);
    pybind11::list list(fills.size());
    for (std::size_t i = 0; i < fills.size(); ++i) list[i] = pybind11::cast(fills[i]);
    return list;
}

}  // namespace detail

// Applies every row; returns all own fills of the batch.
template <class Engine>
pybind11::list apply_events_batch(Engine& engine, const pybind11::buffer& ts_ns,
                                  const pybind11::buffer& action, const pybind11::buffer& side,
                                  const pybind11::buffer& price_ticks, const pybind11::buffer& size,
                                  const pybind11::buffer& order_id) {
    const BatchColumns batch = detail::read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    const std::size_t first_fill = engine.fill_count();
    for (std::int64_t i = 0; i < batch.count; ++i) detail::apply_row(engine, batch, i);
    return detail::fills_list(engine, first_fill);
}

// Applies every row; returns (fills, mark_ts_ns, mark_bid_plus_ask), the marks as
// packed little-endian int64 bytes, one per row that leaves both sides non-empty.
template <class Engine>
pybind11::tuple apply_events_batch_with_marks(Engine& engine, const pybind11::buffer& ts_ns,
                                              const pybind11::buffer& action, const pybind11::buffer& side,
                                              const pybind11::buffer& price_ticks,
                                              const pybind11::buffer& size, const pybind11::buffer& order_id) {
    const BatchColumns batch = detail::read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    const std::size_t first_fill = engine.fill_count();
    detail::PackedInt64s mark_ts_ns(batch.count);
    detail::PackedInt64s mark_bid_plus_ask(batch.count);
    for (std::int64_t i = 0; i < batch.count; ++i) {
        detail::apply_row(engine, batch, i);
        const BookTop top = engine.book_top();
        // A price of 0 is a real price; only the empty-side sentinel (or below) is skipped.
        if (top.best_bid >= 0 && top.best_ask >= 0) {
            mark_ts_ns.push_back(batch.ts_ns[i]);
            mark_bid_plus_ask.push_back(detail::wrapping_sum(top.best_bid, top.best_ask));
        }
    }
    return pybind11::make_tuple(detail::fills_list(engine, first_fill), mark_ts_ns.finish(),
                                mark_bid_plus_ask.finish());
}

// Applies rows up to and including the first one that fills an own order;
// returns (rows_applied, that row's fills).
template <class Engine>
pybind11::tuple apply_events_until_fill(Engine& engine, const pybind11::buffer& ts_ns,
                                        const pybind11::buffer& action, const pybind11::buffer& side,
                                        const pybind11::buffer& price_ticks, const pybind11::buffer& size,
                                        const pybind11::buffer& order_id) {
    const BatchColumns batch = detail::read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    for (std::int64_t i = 0; i < batch.count; ++i) {
        const std::size_t before = engine.fill_count();
        detail::apply_row(engine, batch, i);
        if (engine.fill_count() != before)
            return pybind11::make_tuple(i + 1, detail::fills_list(engine, before));
    }
    return pybind11::make_tuple(batch.count, pybind11::list());
}

}  // namespace mbo::bindings
