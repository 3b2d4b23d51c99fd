/*
 * Wraps the Python buffer exports of the six batch columns in held views and checks each one, so
 * the engine can later read raw typed pointers. BufferView owns one acquired Py_buffer and
 * releases it when destroyed or assigned over, and a move hands the held flag to the new owner so
 * the release happens once. checked_buffer acquires a view, checks its dimensions, format, item
 * size, stride and length, and returns it with a typed pointer. read_batch_buffers runs
 * checked_buffer over the columns in order, takes the row count from ts_ns, and moves every view
 * into the batch so the pointers stay valid while the batch lives.
 */
#include "batch_columns.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace py = pybind11;

namespace mbo::bindings {

BufferView::BufferView(py::handle exporter) {
    // Read-only request, so bytes and other immutable exporters qualify; no
    // contiguity is demanded here, the strides are judged by the caller.
    if (PyObject_GetBuffer(exporter.ptr(), &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0)
        throw py::error_already_set();
    // Set only once the request has succeeded, because release() calls PyBuffer_Release only when
    // this flag is true.
    held_ = true;
}

// The moved-from object keeps a copy of the Py_buffer struct, but with its flag cleared its
// destructor releases nothing.
BufferView::BufferView(BufferView&& other) noexcept : view_(other.view_), held_(other.held_) {
    other.held_ = false;
}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
    if (this != &other) {
        // The view held so far is released first, or its exporter would stay pinned; the
        // self-check stops an object from releasing the view it is about to copy.
        release();
        view_ = other.view_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void BufferView::release() noexcept {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

template <typename T>
ColumnView<T> checked_buffer(const py::buffer& column, const char* format, const char* name,
                             std::optional<Py_ssize_t> rows) {
    // The view is owned by the result from the start, so if a later check throws, the unwinding
    // result releases it.
    ColumnView<T> result{BufferView(column), nullptr};
    const Py_buffer& view = result.buffer.get();
    if (view.ndim != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    // A missing format means unsigned bytes by the buffer protocol's rules.
    const char* reported = view.format != nullptr ? view.format : "B";
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || std::strcmp(reported, format) != 0)
        throw py::value_error(std::string(name) + " has the wrong dtype");
    // A null strides array means the exporter is contiguous, so a step of one item is assumed.
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    if (stride != view.itemsize) throw py::value_error(std::string(name) + " must be contiguous");
    // The first column is checked with no row count; each later column must then match it exactly.
    if (rows && view.shape[0] != *rows)
        throw py::value_error("batch columns must have equal length");
    result.data = static_cast<const T*>(view.buf);
    return result;
}

template ColumnView<std::uint8_t> checked_buffer(const py::buffer&, const char*, const char*,
                                                 std::optional<Py_ssize_t>);
template ColumnView<std::int32_t> checked_buffer(const py::buffer&, const char*, const char*,
                                                 std::optional<Py_ssize_t>);
template ColumnView<std::int64_t> checked_buffer(const py::buffer&, const char*, const char*,
                                                 std::optional<Py_ssize_t>);

BatchColumns read_batch_buffers(const py::buffer& ts_ns, const py::buffer& action,
                                const py::buffer& side, const py::buffer& price_ticks,
                                const py::buffer& size, const py::buffer& order_id) {
    BatchColumns batch;
    // ts_ns fixes the batch length: with 1000 timestamps and a 999-row size column, the size check
    // throws "batch columns must have equal length".
    auto ts = checked_buffer<std::int64_t>(ts_ns, "q", "ts_ns", std::nullopt);
    const Py_ssize_t rows = ts.buffer.get().shape[0];
    batch.count = rows;
    batch.ts_ns = ts.data;
    // Moving the view keeps it held after ts leaves scope, and the data pointer stays valid
    // because the Py_buffer memory does not move with it. If a later column throws, destroying
    // batch releases the views already moved in.
    batch.views[0] = std::move(ts.buffer);

    auto act = checked_buffer<std::uint8_t>(action, "B", "action", rows);
    batch.action = act.data;
    batch.views[1] = std::move(act.buffer);

    auto sd = checked_buffer<std::uint8_t>(side, "B", "side", rows);
    batch.side = sd.data;
    batch.views[2] = std::move(sd.buffer);

    auto px = checked_buffer<std::int64_t>(price_ticks, "q", "price_ticks", rows);
    batch.price_ticks = px.data;
    batch.views[3] = std::move(px.buffer);

    auto sz = checked_buffer<std::int32_t>(size, "i", "size", rows);
    batch.size = sz.data;
    batch.views[4] = std::move(sz.buffer);

    auto id = checked_buffer<std::int64_t>(order_id, "q", "order_id", rows);
    batch.order_id = id.data;
    batch.views[5] = std::move(id.buffer);
    return batch;
}

}  // namespace mbo::bindings
