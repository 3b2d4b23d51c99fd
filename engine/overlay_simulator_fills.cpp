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
    // The book just before the event that filled it: for a recorded row, where the
    // book was last whole; ours that took met the book as it is.
    fill.market_bid = row >= 0 ? whole_bid_ : best_bid();
    fill.market_ask = row >= 0 ? whole_ask_ : best_ask();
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
    // An order we never saw rest counts where its level holds size from before
    // the recording, or where the event then takes the filled size off it (a
    // cancel or modify of it follows): it is one of the orders from before the
    // recording, ahead of ours. Otherwise it is the aggressor's own order, which
    // some venues also report.
    std::uint64_t filled_seq = 0;  // our orders at the price reached first: those with a smaller seq
    if (hidden) {
        filled_seq = std::numeric_limits<std::uint64_t>::max();
    } else if (const std::uint32_t node = market_by_id_.find(order_id); node != kNil) {
        const MarketOrder& filled = market_nodes_[node];
        if (filled.side != side || filled.price_ticks != price) return;
        filled_seq = filled.seq;
    } else if (const Level* level = level_at(side, price);
               (level == nullptr || (level->unknown() == 0 && level->snapshot == 0)) &&
               !removed_later_in_event(order_id, row)) {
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

std::int64_t OverlaySimulator::cross_resting(std::uint8_t side, std::int64_t price, std::int64_t volume,
                                             std::int64_t row) {
    collect_resting(side, price, scratch_);
    std::int64_t used = 0;
    for (const std::int64_t id : scratch_) {
        if (used == volume) break;
        const auto fill = static_cast<std::int32_t>(std::min<std::int64_t>(volume - used, own(id).size));
        used += fill;
        fill_resting(id, fill, row, FillKind::kCrossing, events_.ts_ns[row], row_venue_ns_);
    }
    return used;
}

bool OverlaySimulator::removed_later_in_event(std::int64_t order_id, std::int64_t row) const noexcept {
    for (std::int64_t at = row; !ends_event(at);) {
        ++at;
        const std::uint8_t action = events_.action[at];
        const std::uint8_t side = events_.side[at];
        if ((action == kCancel || action == kModify) && (side == kBid || side == kAsk) &&
            events_.order_id[at] == order_id)
            return true;
    }
    return false;
}

// ---- crossings -----------------------------------------------------------------

void OverlaySimulator::cross(std::uint32_t node, std::int64_t volume, std::int64_t row) {
    const MarketOrder order = market_nodes_[node];
    const bool locked = locks_recorded_book(order.side, order.price_ticks);
    const bool withheld = withheld_at_event_end(order.order_id, row, locked);
    crossings_.push_back(Crossing{order.order_id, row, locked, withheld, false});
    // What it gave us before stays given: only the rest of its size is there.
    const std::int64_t give = std::min<std::int64_t>(volume, order.size - order.spent);
    if (withheld || give <= 0) return;
    const std::int64_t used = cross_resting(opposite(order.side), order.price_ticks, give, row);
    market_nodes_[node].spent += static_cast<std::int32_t>(used);
    level_at(order.side, order.price_ticks)->spent += used;
}

bool OverlaySimulator::withheld_at_event_end(std::int64_t order_id, std::int64_t row, bool locked_at_row) {
    // The outlook of the event is worked out at its first crossing; later ones in
    // the same event read the same end.
    if (outlook_end_ < 0 || row < outlook_from_ || row > outlook_end_) build_outlook(row);
    if (outlook_last_clear_ > row) return true;  // gone with the book
    const OutlookOrder& order = outlook_order(order_id);
    if (order.size <= 0) return locked_at_row;  // gone by then: judged by the book it met
    // Does the other side hold size at or through its price at the end? Levels the
    // rest of the event touches are in the outlook; the others are as they are now
    // (unless a clear emptied them).
    const std::uint8_t other = opposite(order.side);
    const auto through = [&](std::int64_t price) { return other == kBid ? price >= order.price : price <= order.price; };
    for (const auto& [key, level] : outlook_levels_)
        if (key.first == other && level.aggregate > 0 && through(key.second)) return true;
    if (outlook_last_clear_ >= 0) return false;
    const bool bid = other == kBid;
    std::int64_t price = 0;
    bool more = bid ? bids_.has_active() : asks_.has_active();
    if (more) price = bid ? bids_.best() : asks_.best();
    for (; more && through(price); more = bid ? bids_.behind(price, price) : asks_.behind(price, price))
        if (!outlook_levels_.count({other, price})) return true;
    return false;
}

OverlaySimulator::OutlookOrder& OverlaySimulator::outlook_order(std::int64_t order_id) {
    auto [it, added] = outlook_orders_.try_emplace(order_id);
    if (added && outlook_last_clear_ < 0) {
        if (const std::uint32_t node = market_by_id_.find(order_id); node != kNil) {
            const MarketOrder& order = market_nodes_[node];
            it->second = OutlookOrder{order.side, order.price_ticks, order.size, order.snapshot, 0};
        }
    }
    return it->second;
}

OverlaySimulator::OutlookLevel& OverlaySimulator::outlook_level(std::uint8_t side, std::int64_t price) {
    auto [it, added] = outlook_levels_.try_emplace({side, price});
    if (added && outlook_last_clear_ < 0) {
        if (const Level* level = level_at(side, price); level != nullptr)
            it->second = OutlookLevel{level->aggregate, level->known, level->snapshot};
    }
    return it->second;
}

void OverlaySimulator::outlook_reduce(OutlookOrder& order, std::int64_t by) {
    OutlookLevel& level = outlook_level(order.side, order.price);
    order.size -= by;
    level.known -= by;
    if (order.snapshot) level.snapshot -= by;
    level.aggregate = std::max<std::int64_t>(level.aggregate - by, 0);
}

void OverlaySimulator::outlook_remove(std::int64_t, OutlookOrder& order) {
    if (order.size > 0) outlook_reduce(order, order.size);
    order.size = 0;
    order.moved_back = 0;
}

void OverlaySimulator::outlook_add(std::int64_t order_id, std::uint8_t side, std::int64_t price, std::int64_t size,
                                   bool snapshot) {
    OutlookOrder& order = outlook_order(order_id);
    outlook_remove(order_id, order);  // a repeated live id replaces the earlier order
    if (size <= 0) return;
    order = OutlookOrder{side, price, size, snapshot, ++outlook_moves_};
    OutlookLevel& level = outlook_level(side, price);
    level.known += size;
    if (snapshot) level.snapshot += size;
    level.aggregate += size;
}

void OverlaySimulator::outlook_cancel_unseen(std::uint8_t side, std::int64_t price, std::int64_t size) {
    // As apply_cancel: size from before the recording first, then the orders of
    // the starting snapshot, front first; never an order seen arriving.
    OutlookLevel& level = outlook_level(side, price);
    if (level.aggregate == 0) return;
    const std::int64_t from_unknown = std::min(size, std::max<std::int64_t>(level.aggregate - level.known, 0));
    std::int64_t from_snapshot = std::min(size - from_unknown, level.snapshot);
    if (from_snapshot > 0) {
        // The snapshot orders in queue order: those still where the book had them,
        // then those sent to the back since, in the order they went.
        std::vector<std::pair<std::uint64_t, std::int64_t>> queue;  // (place, id)
        if (outlook_last_clear_ < 0) {
            if (const Level* real = level_at(side, price); real != nullptr) {
                for (std::uint32_t node = real->market.head; node != kNil; node = market_nodes_.next(node))
                    if (market_nodes_[node].snapshot) queue.emplace_back(0, market_nodes_[node].order_id);
            }
        }
        for (const auto& [id, order] : outlook_orders_)
            if (order.moved_back > 0 && order.snapshot && order.size > 0 && order.side == side && order.price == price)
                queue.emplace_back(order.moved_back, id);
        std::stable_sort(queue.begin(), queue.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [place, id] : queue) {
            if (from_snapshot == 0) break;
            OutlookOrder& order = outlook_order(id);
            if (order.size <= 0 || !order.snapshot || order.side != side || order.price != price ||
                order.moved_back != place)
                continue;
            const std::int64_t part = std::min(from_snapshot, order.size);
            from_snapshot -= part;
            outlook_reduce(order, part);
        }
    }
    level.aggregate = std::max<std::int64_t>(level.aggregate - from_unknown, 0);
}

void OverlaySimulator::build_outlook(std::int64_t row) {
    outlook_orders_.clear();
    outlook_levels_.clear();
    outlook_last_clear_ = -1;
    outlook_moves_ = 0;
    outlook_from_ = row;
    std::int64_t at = row;
    for (; !ends_event(at);) {
        ++at;
        const std::uint8_t action = events_.action[at];
        const std::uint8_t side = events_.side[at];
        const std::int64_t price = events_.price_ticks[at];
        const std::int64_t size = events_.size[at];
        const std::int64_t id = events_.order_id[at];
        const bool snapshot = events_.flags != nullptr && (events_.flags[at] & kFlagSnapshot) != 0;
        const bool snapshot_before = events_.flags != nullptr && (events_.flags[at - 1] & kFlagSnapshot) != 0;
        if (action == kClear || (snapshot && !snapshot_before)) {
            // The book is replaced: every order and level is gone.
            outlook_last_clear_ = at;
            outlook_orders_.clear();
            outlook_levels_.clear();
            if (action == kClear) continue;
        }
        if (side != kBid && side != kAsk) continue;
        if (action == kAdd) {
            outlook_add(id, side, price, size, snapshot);
        } else if (action == kCancel) {
            if (size <= 0) continue;
            OutlookOrder& order = outlook_order(id);
            if (order.size > 0) {
                if (size >= order.size) outlook_remove(id, order);
                else outlook_reduce(order, size);
            } else {
                outlook_cancel_unseen(side, price, size);
            }
        } else if (action == kModify) {
            OutlookOrder& order = outlook_order(id);
            if (order.size <= 0 || order.side != side || order.price != price || size <= 0) {
                outlook_add(id, side, price, size, snapshot);
            } else if (size < order.size) {
                outlook_reduce(order, order.size - size);
            } else if (size > order.size) {
                const std::int64_t more = size - order.size;
                OutlookLevel& level = outlook_level(side, price);
                order.size = size;
                level.known += more;
                if (order.snapshot) level.snapshot += more;
                level.aggregate += more;
                if (config_.size_increase_loses_priority) order.moved_back = ++outlook_moves_;
            }
        }
    }
    outlook_end_ = at;
}

void OverlaySimulator::check_crossings() {
    // What was decided at each crossing's row must be what the end of its event
    // shows: the same rule, read from the book as it now is.
    for (const Crossing& crossing : crossings_) {
        bool withheld = crossing.cleared;
        if (!withheld) {
            const std::uint32_t node = market_by_id_.find(crossing.order_id);
            withheld = node != kNil ? locks_recorded_book(market_nodes_[node].side, market_nodes_[node].price_ticks)
                                    : crossing.locked_at_row;
        }
        if (withheld != crossing.withheld && crossing_problem_.empty())
            crossing_problem_ = "the crossing at row " + std::to_string(crossing.row) + " was judged " +
                                (crossing.withheld ? "not matchable" : "matchable") +
                                ", but its event's end says otherwise";
    }
    crossings_.clear();
}

}  // namespace mbo::sim
