#pragma once
// Small arithmetic shared by the simulator and the backtest loop: nanosecond times
// that saturate instead of overflowing, and the splitmix64 mixer.

#include <cstdint>
#include <limits>

namespace mbo::sim {

inline constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// a + b, or kMaxTime where that would overflow (a time "never").
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kMaxTime : sum;
}

// splitmix64's output for the state x (before its increment).
inline std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The next number of the splitmix64 sequence of `state`.
inline std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    const std::uint64_t x = mix(state);
    state += 0x9E3779B97F4A7C15ULL;
    return x;
}

}  // namespace mbo::sim
