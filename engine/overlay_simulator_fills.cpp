// Fills of our resting orders: executions that reach them, crossing orders settled at event ends.

#include "overlay_simulator.hpp"
#include "overlay_simulator_internal.hpp"

#include <algorithm>
#include <limits>

namespace mbo::sim {

// ---- fills of resting own orders ---------------------------------------------

bool OverlaySimulator::own_reaches(std::uint8_t side, std::int64_t price) const noexcept {
    if (side == kBid) return !own_bid_prices_.empty() && own_bid_prices_.rbegin()->first >= price;
    return !own_ask_prices_.empty() && own_ask_prices_.begin()->first <= price;
}

void OverlaySimulator::collect_resting(std::uint8_t side, std::int64_t worst, std::vector<std::int64_t>& ids) const {
    ids.clear();
    auto add_level = [&](std::int64_t price) {
        const Level& level = *level_at(side, price);
        for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node))
            ids.push_back(own_nodes_[node]);
    };
    if (side == kBid) {
        for (auto it = own_bid_prices_.rbegin(); it != own_bid_prices_.rend() && it->first >= worst; ++it)
            add_level(it->first);
    } else {
        for (auto it = own_ask_prices_.begin(); it != own_ask_prices_.end() && it->first <= worst; ++it)
            add_level(it->first);
    }
}

void OverlaySimulator::fill_resting(std::int64_t order_id, std::int32_t size, std::int64_t row, FillKind kind,
                                    std::int64_t ts_ns, std::int64_t ts_event_ns) {
    OwnOrder& order = own(order_id);
    record_fill(order_id, order.price_ticks, size, row, kind, ts_ns, ts_event_ns);
    order.size -= size;
    if (order.size == 0) {
        unrest(order_id);
        finish(order_id, OrderState::kFilled, EventReason::kFilled, ts_ns, ts_event_ns);
    }
}

void OverlaySimulator::record_fill(std::int64_t order_id, std::int64_t price, std::int32_t size, std::int64_t row,
                                   FillKind kind, std::int64_t ts_ns, std::int64_t ts_event_ns) {
    const OwnOrder& order = own(order_id);
    SimFill fill;
    fill.order_id = order_id;
    fill.ts_ns = ts_ns;
    fill.ts_event_ns = ts_event_ns;
    fill.price_ticks = price;
    fill.row = row;
    fill.size_ahead = kind == FillKind::kTaking ? -1 : size_ahead(order);
    fill.market_bid = best_bid();
    fill.market_ask = best_ask();
    fill.size = size;
    fill.side = order.side;
    fill.maker = kind == FillKind::kTaking ? 0 : 1;
    fill.kind = static_cast<std::uint8_t>(kind);
    fills_.push_back(fill);
    position_ += order.side == kBid ? size : -static_cast<std::int64_t>(size);
    OrderRecord& record = log_entry(order_id);
    record.filled += size;
    ++record.fills;
    if (record.first_fill_ns < 0) record.first_fill_ns = ts_ns;
    record.last_fill_ns = ts_ns;
}

std::int64_t OverlaySimulator::size_ahead(const OwnOrder& order) const {
    // Never more than the level shows, even where the stream cancelled orders it
    // never added at a level without size from before the recording.
    const Level& level = *level_at(order.side, order.price_ticks);
    return std::min(order.known_ahead + level.unknown(), level.aggregate);
}

void OverlaySimulator::apply_fill(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                  bool hidden, std::int64_t row) {
    if (size <= 0 || !own_reaches(side, price)) return;
    // Which of our orders the aggressor reaches before the filled order: every one
    // at a better price, and at the fill's price ours queued ahead of the filled
    // order (it arrived later). A hidden order stands behind every displayed one.
    // An order we never saw rest counts only where its level holds size from
    // before the recording (it is one of those orders, ahead of ours); otherwise
    // it is the aggressor's own order, which some venues also report.
    std::uint64_t filled_seq = 0;  // our orders at the price reached first: those with a smaller seq
    if (hidden) {
        filled_seq = std::numeric_limits<std::uint64_t>::max();
    } else if (const std::uint32_t node = market_by_id_.find(order_id); node != kNil) {
        const MarketOrder& filled = market_nodes_[node];
        if (filled.side != side || filled.price_ticks != price) return;
        filled_seq = filled.seq;
    } else if (const Level* level = level_at(side, price);
               level == nullptr || (level->unknown() == 0 && level->snapshot == 0)) {
        return;
    }
    collect_resting(side, price, scratch_);
    std::int64_t volume = size;
    for (const std::int64_t id : scratch_) {
        if (volume == 0) break;
        const OwnOrder& order = own(id);
        if (order.price_ticks == price && order.seq > filled_seq) continue;
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.size));
        volume -= fill;
        fill_resting(id, fill, row, order.price_ticks == price ? FillKind::kBehind : FillKind::kThrough,
                     events_.ts_ns[row], row_venue_ns_);
    }
}

void OverlaySimulator::apply_trade(std::uint8_t aggressor_side, std::int64_t price, std::int32_t size,
                                   std::int64_t row) {
    if (!config_.trades_fill || size <= 0) return;
    if (aggressor_side != kBid && aggressor_side != kAsk) return;  // no side: nothing to say whom it hit
    const std::uint8_t side = opposite(aggressor_side);
    if (!own_reaches(side, price)) return;
    collect_resting(side, price, scratch_);
    std::int64_t volume = size;
    std::int64_t own_ahead = 0;  // at the trade's price: our orders' size already in front
    for (const std::int64_t id : scratch_) {
        if (volume <= 0) break;
        const OwnOrder& order = own(id);
        std::int64_t reach = volume;
        if (order.price_ticks == price) {
            // The trade takes from the front: the size ahead of us goes first.
            reach = volume - size_ahead(order) - own_ahead;
            own_ahead += order.size;
            if (reach <= 0) continue;
        }
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(reach, order.size));
        volume -= fill;
        const bool at_price = order.price_ticks == price;
        if (at_price) own_ahead -= fill;
        fill_resting(id, fill, row, at_price ? FillKind::kFront : FillKind::kThrough, events_.ts_ns[row],
                     row_venue_ns_);
    }
}

std::int64_t OverlaySimulator::cross_resting(const Crossing& crossing, std::int64_t volume) {
    collect_resting(opposite(crossing.side), crossing.price_ticks, scratch_);
    std::int64_t used = 0;
    for (const std::int64_t id : scratch_) {
        if (used == volume) break;
        const OwnOrder& order = own(id);
        if (order.seq > crossing.seq) continue;  // it came after the recorded order
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume - used, order.size));
        used += fill;
        fill_resting(id, fill, crossing.row, FillKind::kCrossing, crossing.ts_ns, crossing.ts_event_ns);
    }
    return used;
}

// ---- crossings -----------------------------------------------------------------

void OverlaySimulator::note_crossing(std::uint32_t node, std::int64_t volume, std::int64_t row) {
    MarketOrder& order = market_nodes_[node];
    crossings_.push_back(Crossing{order.order_id, order.price_ticks, volume, row, events_.ts_ns[row], row_venue_ns_,
                                  next_seq_, order.side, locks_recorded_book(order.side, order.price_ticks)});
    // Until the event ends, what it may give our resting orders is not there for
    // our taking orders.
    const auto held = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.size - order.spent));
    order.spent += held;
    level_at(order.side, order.price_ticks)->spent += held;
}

void OverlaySimulator::release_spent(std::int64_t order_id, std::int64_t volume) {
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node == kNil || volume <= 0) return;
    MarketOrder& order = market_nodes_[node];
    const auto back = static_cast<std::int32_t>(std::min<std::int64_t>(volume, order.spent));
    order.spent -= back;
    level_at(order.side, order.price_ticks)->spent -= back;
}

bool OverlaySimulator::aggressor_in_event(std::int64_t order_id) const noexcept {
    return std::find(aggressors_.begin(), aggressors_.end(), order_id) != aggressors_.end();
}

void OverlaySimulator::settle_crossings() {
    // An order that still rests locking or crossing the recorded book as its event
    // ends shows that the venue is not matching (a pre-open, an auction), or it
    // would have traded at once: it fills nothing. One that is gone by then is
    // judged by the book it met when it came. Otherwise it gives what it had, and
    // one order's crossings in one event never give more than the largest of them.
    // What it held back and did not give is there again for our taking orders.
    given_.clear();
    for (const Crossing& crossing : crossings_) {
        const std::uint32_t node = market_by_id_.find(crossing.order_id);
        const bool locked = node != kNil ? locks_recorded_book(market_nodes_[node].side, market_nodes_[node].price_ticks)
                                         : crossing.locked_at_row;
        auto given = std::find_if(given_.begin(), given_.end(),
                                  [&](const auto& entry) { return entry.first == crossing.order_id; });
        if (given == given_.end()) given = given_.insert(given_.end(), {crossing.order_id, 0});
        const std::int64_t volume = crossing.volume - given->second;
        std::int64_t used = 0;
        if (!locked && volume > 0 && own_reaches(opposite(crossing.side), crossing.price_ticks))
            used = cross_resting(crossing, volume);
        given->second += used;
        release_spent(crossing.order_id, crossing.volume - used);
    }
    crossings_.clear();
}

}  // namespace mbo::sim
