// Objects in one growable array, addressed by 32-bit index. Released indices are
// handed out again first, so once the pool has grown to the peak number of live
// objects it never allocates again. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace mbo {

// The "no index" value of every index-addressed container.
inline constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();

template <class T>
class IndexPool {
public:
    // A new object equal to `value`; its index stays valid until released.
    // References into the pool do not survive a call that grows it.
    std::uint32_t allocate(const T& value = T{}) {
        if (!free_.empty()) {
            const std::uint32_t index = free_.back();
            free_.pop_back();
            items_[index] = value;
            return index;
        }
        if (items_.size() >= kNil) throw std::length_error("index pool is full");
        items_.push_back(value);
        return static_cast<std::uint32_t>(items_.size() - 1);
    }

    // Gives an index back; the caller no longer uses it.
    void release(std::uint32_t index) { free_.push_back(index); }

    T& operator[](std::uint32_t index) noexcept { return items_[index]; }
    const T& operator[](std::uint32_t index) const noexcept { return items_[index]; }

    std::size_t live() const noexcept { return items_.size() - free_.size(); }
    // Indices ever handed out: every live index is below this.
    std::size_t extent() const noexcept { return items_.size(); }
    std::size_t bytes_reserved() const noexcept {
        return items_.capacity() * sizeof(T) + free_.capacity() * sizeof(std::uint32_t);
    }

private:
    std::vector<T> items_;
    std::vector<std::uint32_t> free_;  // released indices, reused last-in first-out
};

}  // namespace mbo
