// Fixed placements replayed at a venue, with the size ahead of each order sampled.

#include "placements.hpp"

#include <algorithm>
#include <limits>

#include "time_math.hpp"

namespace mbo::sim {

namespace {

struct Step {
    std::int64_t at_ns = 0;
    bool place = false;       // false: a cancel
    std::size_t index = 0;    // into the placements: order index + 1 is its id at a fresh venue
};

}  // namespace

// Flattens placements into time-ordered steps, one send each and one cancel where cancel_ns is not
// negative. It then walks the venue event by event, acting at step times and sampling after each
// event and batch.
std::vector<AheadSample> replay_placements(Venue& venue, std::span<const Placement> placements,
                                           std::int64_t latency_ns) {
    std::vector<Step> steps;
    steps.reserve(placements.size() * 2);
    for (std::size_t i = 0; i < placements.size(); ++i) {
        steps.push_back({placements[i].sent_ns, true, i});
        if (placements[i].cancel_ns >= 0) steps.push_back({placements[i].cancel_ns, false, i});
    }
    // The sort is stable, so at equal times steps keep their input order. A placement's send stays
    // before its own cancel.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at_ns < b.at_ns; });
    // Ids continue from the venue's log. E.g. with 3 orders already logged, placement 0 gets id 4.
    const std::int64_t first_id = static_cast<std::int64_t>(venue.order_log().size()) + 1;
    // Starting from NaN, which equals nothing, makes each order's first sample always recorded.
    std::vector<double> last(placements.size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<AheadSample> samples;
    const auto sample = [&](std::int64_t at_ns) {
        for (const OwnOrderRow& row : venue.own_orders()) {
            // An id below first_id wraps to a huge index and is skipped by the bound check, as is
            // any id past the placements.
            const auto index = static_cast<std::size_t>(row.order_id - first_id);
            const double ahead = venue.size_ahead(row);
            if (index >= last.size() || last[index] == ahead) continue;
            last[index] = ahead;
            samples.push_back({row.order_id, at_ns, ahead});
        }
    };
    const std::int64_t rows = venue.row_count();
    const auto settle = [&] {  // a stop inside an event is carried to its end, as the loop does
        const std::int64_t cursor = venue.cursor();
        // There is nothing to finish at the start, at the data's end, or when the last row read
        // ended an event.
        if (cursor == 0 || cursor >= rows || venue.ends_event(cursor - 1)) return;
        std::int64_t end = cursor;
        while (!venue.ends_event(end)) ++end;
        venue.run(venue.row_ts(end), false, false);
    };
    std::size_t next = 0;
    while (venue.cursor() < rows) {
        const std::int64_t due = next < steps.size() ? steps[next].at_ns : kMaxTime;
        std::int64_t end = venue.cursor();
        while (!venue.ends_event(end)) ++end;
        // When the current event ends no later than the next step, it is replayed whole (end_row
        // is end + 1) and sampled at its last row's time.
        if (venue.row_ts(end) <= due) {
            // Stops early once no steps remain and nothing rests or is pending.
            if (next >= steps.size() && venue.own_orders().empty() && venue.pending_actions() == 0) break;
            venue.run(kMaxTime, false, false, end + 1);
            sample(venue.row_ts(end));
            continue;
        }
        // Otherwise the venue runs to the step's time, and any event cut short is finished before
        // acting.
        venue.run(due, false, false);
        settle();
        std::size_t batch_end = next;
        while (batch_end < steps.size() && steps[batch_end].at_ns == due) ++batch_end;
        // Cancels of orders already sent, then new orders, then cancels of those.
        const std::int64_t sent_before = static_cast<std::int64_t>(venue.order_log().size());
        const auto cancel = [&](const Step& step, bool new_ones) {
            const std::int64_t id = first_id + static_cast<std::int64_t>(step.index);
            // The first pass cancels only ids sent before this batch. The second cancels those
            // sent within it. E.g. with sent_before 5, a placement sent and cancelled in this
            // batch has an id above 5, so its cancel follows its send.
            if ((id <= sent_before) != new_ones && venue.has_order(id)) venue.send_cancel(id, latency_ns);
        };
        for (std::size_t k = next; k < batch_end; ++k)
            if (!steps[k].place) cancel(steps[k], false);
        for (std::size_t k = next; k < batch_end; ++k) {
            if (!steps[k].place) continue;
            const Placement& order = placements[steps[k].index];
            if (order.market) {
                venue.send_market(order.side, order.size, latency_ns);
            } else {
                venue.send_limit(order.side, order.price_ticks, order.size, static_cast<TimeInForce>(order.tif),
                                 latency_ns);
            }
        }
        for (std::size_t k = next; k < batch_end; ++k)
            if (!steps[k].place) cancel(steps[k], true);
        next = batch_end;
        // Samples after the batch at the venue's clock, recording only orders whose size ahead
        // changed.
        sample(venue.now_ns());
    }
    return samples;
}

}  // namespace mbo::sim
