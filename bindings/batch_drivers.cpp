#include "batch_drivers.hpp"

#include <pybind11/stl.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include "batch_columns.hpp"

namespace py = pybind11;

namespace mbo::bindings {

namespace {

static_assert(std::endian::native == std::endian::little,
              "marks are handed out as the native int64 memory, which must be little-endian");

constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7fULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// High bit of each byte of `word` that equals `code`, exactly (no carries between bytes).
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t code) noexcept {
    const std::uint64_t x = word ^ (0x0101010101010101ULL * code);
    return ~(((x & kLowBits) + kLowBits) | x) & kHighBits;
}

// Checks eight bytes per step: the scan runs over every row of every call,
// including rows that an early stop never applies, so it must stay cheap.
bool all_known_actions(const std::uint8_t* action, std::int64_t count) noexcept {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, action + i, sizeof word);
        const std::uint64_t known = bytes_equal(word, kActionAdd) | bytes_equal(word, kActionCancel) |
                                    bytes_equal(word, kActionModify) | bytes_equal(word, kActionTrade);
        if (known != kHighBits) return false;
    }
    for (; i < count; ++i) {
        if (!is_known_action(static_cast<char>(action[i]))) return false;
    }
    return true;
}

// Refuses the whole batch before any row runs, so an unknown action can never
// leave it half applied with its fills lost.
BatchColumns read_checked_batch(const py::buffer& ts_ns, const py::buffer& action,
                                const py::buffer& side, const py::buffer& price_ticks,
                                const py::buffer& size, const py::buffer& order_id) {
    BatchColumns batch = read_batch_buffers(ts_ns, action, side, price_ticks, size, order_id);
    if (!all_known_actions(batch.action, batch.count)) throw std::runtime_error("unknown MBO action");
    return batch;
}

std::vector<FillRow> apply_row(MatchingEngineCpp& engine, const BatchColumns& batch,
                               std::int64_t i) {
    return engine.apply_event_code(batch.ts_ns[i], static_cast<char>(batch.action[i]),
                                   static_cast<char>(batch.side[i]), batch.price_ticks[i],
                                   batch.size[i], batch.order_id[i]);
}

void append(std::vector<FillRow>& into, std::vector<FillRow>&& rows) {
    if (!rows.empty()) into.insert(into.end(), rows.begin(), rows.end());
}

// Prices are unchecked stream values; two near the int64 limit wrap instead of overflowing.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

py::bytes packed(const std::vector<std::int64_t>& values) {
    return py::bytes(reinterpret_cast<const char*>(values.data()),
                     values.size() * sizeof(std::int64_t));
}

}  // namespace

std::vector<FillRow> apply_events_batch(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
    const BatchColumns batch = read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    std::vector<FillRow> fills;
    for (std::int64_t i = 0; i < batch.count; ++i) append(fills, apply_row(engine, batch, i));
    return fills;
}

py::tuple apply_events_batch_with_marks(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                        const py::buffer& action, const py::buffer& side,
                                        const py::buffer& price_ticks, const py::buffer& size,
                                        const py::buffer& order_id) {
    const BatchColumns batch = read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    std::vector<FillRow> fills;
    std::vector<std::int64_t> mark_ts_ns;
    std::vector<std::int64_t> mark_bid_plus_ask;
    for (std::int64_t i = 0; i < batch.count; ++i) {
        append(fills, apply_row(engine, batch, i));
        const BookTop top = engine.book_top();
        // A price of 0 is a real price; only the empty-side sentinel (or below) is skipped.
        if (top.best_bid >= 0 && top.best_ask >= 0) {
            mark_ts_ns.push_back(batch.ts_ns[i]);
            mark_bid_plus_ask.push_back(wrapping_sum(top.best_bid, top.best_ask));
        }
    }
    return py::make_tuple(py::cast(std::move(fills)), packed(mark_ts_ns),
                          packed(mark_bid_plus_ask));
}

py::tuple apply_events_until_fill(MatchingEngineCpp& engine, const py::buffer& ts_ns,
                                  const py::buffer& action, const py::buffer& side,
                                  const py::buffer& price_ticks, const py::buffer& size,
                                  const py::buffer& order_id) {
    const BatchColumns batch = read_checked_batch(ts_ns, action, side, price_ticks, size, order_id);
    for (std::int64_t i = 0; i < batch.count; ++i) {
        std::vector<FillRow> fills = apply_row(engine, batch, i);
        if (!fills.empty()) return py::make_tuple(i + 1, py::cast(std::move(fills)));
    }
    return py::make_tuple(batch.count, py::list());
}

}  // namespace mbo::bindings
