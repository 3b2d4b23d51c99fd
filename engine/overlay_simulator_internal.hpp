#pragma once
// Helpers the simulator's source files share; not part of its interface.

#include <cstdint>

#include "overlay_simulator.hpp"

namespace mbo::sim {

constexpr std::uint8_t opposite(std::uint8_t side) noexcept { return side == kBid ? kAsk : kBid; }

}  // namespace mbo::sim
