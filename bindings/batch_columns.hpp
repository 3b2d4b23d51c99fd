// Zero-copy reader for the six event columns of a batch call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace mbo::bindings {

// One acquired buffer view, released exactly once when the owner goes away.
class BufferView {
public:
    BufferView() noexcept = default;
    explicit BufferView(pybind11::handle exporter);  // read-only request with format and strides
    BufferView(BufferView&& other) noexcept;
    BufferView& operator=(BufferView&& other) noexcept;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    const Py_buffer& get() const noexcept { return view_; }

private:
    void release() noexcept;

    Py_buffer view_{};
    bool held_ = false;
};

// A validated column: the held view and a typed pointer to its first element.
template <typename T>
struct ColumnView {
    BufferView buffer;
    const T* data = nullptr;
};

// Validates one column: one dimension, exact format and item size, contiguous,
// and (when `rows` is given) exactly that many elements. Throws value_error
// naming the column at the first check that fails.
template <typename T>
ColumnView<T> checked_buffer(const pybind11::buffer& column, const char* format,
                             const char* name, std::optional<Py_ssize_t> rows);

// The validated batch. Views stay held, pinning the caller's memory, until this
// is destroyed; it moves but never copies.
struct BatchColumns {
    std::int64_t count = 0;
    const std::int64_t* ts_ns = nullptr;
    const std::uint8_t* action = nullptr;
    const std::uint8_t* side = nullptr;
    const std::int64_t* price_ticks = nullptr;
    const std::int32_t* size = nullptr;
    const std::int64_t* order_id = nullptr;
    BufferView views[6];
};

// Checks the columns in argument order and returns views into them. Throws
// before anything is read if any column has the wrong shape, type or length.
BatchColumns read_batch_buffers(const pybind11::buffer& ts_ns, const pybind11::buffer& action,
                                const pybind11::buffer& side,
                                const pybind11::buffer& price_ticks,
                                const pybind11::buffer& size, const pybind11::buffer& order_id);

}  // namespace mbo::bindings
