#pragma once
// Helpers the backtest loop's source files share; not part of its interface.

#include <cstdint>
#include <limits>

#include "overlay_simulator.hpp"

namespace mbo::sim {

inline constexpr std::int64_t kEmpty = OverlaySimulator::kNoPrice;

inline double mid_of(std::int64_t bid, std::int64_t ask) noexcept {
    return bid != kEmpty && ask != kEmpty ? (static_cast<double>(bid) + static_cast<double>(ask)) / 2
                                          : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace mbo::sim
