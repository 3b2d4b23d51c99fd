#include "batch_drivers.hpp"

#include <bit>
#include <cstring>

namespace py = pybind11;

namespace mbo::bindings::detail {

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

}  // namespace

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

PackedInt64s::PackedInt64s(std::int64_t count) {
    const auto bytes = static_cast<Py_ssize_t>(count) * static_cast<Py_ssize_t>(sizeof(std::int64_t));
    bytes_ = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, bytes));
    if (!bytes_) throw py::error_already_set();
    data_ = reinterpret_cast<std::int64_t*>(PyBytes_AS_STRING(bytes_.ptr()));
}

py::bytes PackedInt64s::finish() {
    // The object is new and only ours, so it may still be resized in place.
    PyObject* raw = bytes_.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size_ * sizeof(std::int64_t))) != 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

}  // namespace mbo::bindings::detail
