// Fixed placements replayed at a venue: orders sent and cancelled at given times,
// never reacting to what happens, with the size queued ahead of each sampled
// whenever it changes. The same placements at the MBO venue (exact queues) and at
// the level-2 venue (estimated) isolate what a queue model gets wrong.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "venue.hpp"

namespace mbo::sim {

struct Placement {
    std::int64_t sent_ns = 0;     // receive clock, as OrderRecord.sent_ns
    std::int64_t cancel_ns = -1;  // when its cancel is sent; -1: never
    std::int64_t price_ticks = 0;
    std::int32_t size = 0;
    std::uint8_t side = 0;
    std::uint8_t tif = 0;         // TimeInForce
    std::uint8_t market = 0;
    std::uint8_t reserved = 0;
};

// The size queued ahead of one resting order from `ts_ns` on (until the next
// sample of the order, or its end). Fixed layout: Python reads these as records.
struct AheadSample {
    std::int64_t order_id = 0;
    std::int64_t ts_ns = 0;
    double ahead = 0;  // a queue model's estimate need not be whole; -1: not known
};
static_assert(sizeof(AheadSample) == 24);

// Sends `placements` (sorted by sent_ns; order i gets id i + 1 at a fresh venue)
// and their cancels at their times, each with `latency_ns`, stopping where the
// backtest loop would have called the strategy: after whole events. At one time
// cancels of orders already sent go first, then new orders (a requote). Samples the size ahead of every
// resting order after each event and each batch of actions, where it changed.
// Replays until no order rests and none is pending, or the data ends.
std::vector<AheadSample> replay_placements(Venue& venue, std::span<const Placement> placements,
                                           std::int64_t latency_ns);

}  // namespace mbo::sim
