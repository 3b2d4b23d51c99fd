// Self-check of the engine's state; used by tests and the fuzz targets.
#include <sstream>

#include "matching_engine.hpp"

namespace mbo::reference {

std::string MatchingEngineCpp::check_invariants(bool consistent_stream) const {
    std::ostringstream problem;
    // How many entries of the given kind and id stand in the queue at the order's level.
    auto entries_at_level = [this](bool is_own, const Order& order) {
        std::size_t entries = 0;
        auto queue_it = level_queues.find(LevelKey{order.side, order.price_ticks});
        if (queue_it != level_queues.end()) {
            for (const QueueEntry& entry : queue_it->second)
                entries += entry.is_own == is_own && entry.order_id == order.order_id;
        }
        return entries;
    };
    // Levels are erased as soon as their aggregate reaches 0 or below (add_to_book,
    // remove_from_book, match_active_order), so a stored aggregate must be positive.
    for (const LevelMap* levels : {&bid_levels, &ask_levels}) {
        for (const auto& [price, aggregate] : *levels) {
            if (aggregate <= 0) {
                problem << "level " << price << " holds aggregate " << aggregate;
                return problem.str();
            }
        }
    }
    for (const auto& [key, queue] : level_queues) {
        // remove_from_queue and consume_level erase a queue when they empty it, so an empty queue
        // must never remain.
        if (queue.empty()) {
            problem << "empty queue at side " << int(key.first) << " price " << key.second;
            return problem.str();
        }
        // Every own entry (and, for a consistent stream, every market entry) stands
        // in the queue of its record's side and price. Own entries never go stale.
        for (const QueueEntry& entry : queue) {
            // Market entries are skipped when the stream may be inconsistent: a repeated add
            // overwrites the record but leaves the earlier entry in its queue, possibly at another
            // level.
            if (!entry.is_own && !consistent_stream) continue;
            const auto& orders = entry.is_own ? own_orders_by_id : market_orders_by_id;
            auto it = orders.find(entry.order_id);
            if (it == orders.end() || it->second.side != key.first ||
                it->second.price_ticks != key.second) {
                problem << (entry.is_own ? "own" : "market") << " queue entry " << entry.order_id
                        << " at side " << int(key.first) << " price " << key.second
                        << " has no record there";
                return problem.str();
            }
        }
    }
    for (const auto& [id, order] : own_orders_by_id) {
        // Own ids run from kFirstOwnId up to, but not including, next_own_id; the map key must
        // also match the id in the record.
        if (id != order.order_id || id < kFirstOwnId || id >= next_own_id) {
            problem << "own order " << id << " has a bad id";
            return problem.str();
        }
        // place_limit rests only sizes of 1 or more and with a normalised side, and an own order
        // is erased once its size reaches 0.
        if (order.size < 1 || (order.side != kBid && order.side != kAsk)) {
            problem << "own order " << id << " has size " << order.size << " side "
                    << int(order.side);
            return problem.str();
        }
        if (const std::size_t entries = entries_at_level(true, order); entries != 1) {
            problem << "own order " << id << " has " << entries << " queue entries";
            return problem.str();
        }
    }
    // The remaining checks depend on market records and aggregates agreeing with the queues.
    // Cancels for unseen orders change only the aggregate, so the checks need a consistent stream.
    if (!consistent_stream) return {};

    for (const auto& [id, order] : market_orders_by_id) {
        // A repeated add at the same level would leave two entries for one record.
        if (const std::size_t entries = entries_at_level(false, order); entries != 1) {
            problem << "market order " << id << " has " << entries << " queue entries";
            return problem.str();
        }
    }

    // Sum what the queues hold per (level map, price) and compare with the aggregates.
    std::map<std::int64_t, std::int64_t> queued_bids;
    std::map<std::int64_t, std::int64_t> queued_asks;
    for (const auto& [key, queue] : level_queues) {
        auto& queued = is_bid(key.first) ? queued_bids : queued_asks;
        std::int64_t& total = queued[key.second];
        for (const QueueEntry& entry : queue) {
            const auto& orders = entry.is_own ? own_orders_by_id : market_orders_by_id;
            total += orders.at(entry.order_id).size;  // every entry was matched to its record above
        }
    }
    const std::pair<const LevelMap*, const std::map<std::int64_t, std::int64_t>*> sides[] = {
        {&bid_levels, &queued_bids}, {&ask_levels, &queued_asks}};
    for (const auto& [levels, queued] : sides) {
        // A missing level counts as 0. An order moved by a modify to size 0 leaves a size-0 entry
        // with no level, and 0 equals 0.
        for (const auto& [price, total] : *queued) {
            auto level = levels->find(price);
            const std::int64_t aggregate = level == levels->end() ? 0 : level->second;
            if (aggregate != total) {
                problem << "level " << price << " shows " << aggregate << " but queues hold "
                        << total;
                return problem.str();
            }
        }
        // This is the reverse direction: a level with no queue at its price is an error even
        // though its aggregate is positive.
        for (const auto& [price, aggregate] : *levels) {
            if (queued->find(price) == queued->end()) {
                problem << "level " << price << " shows " << aggregate << " with no queue";
                return problem.str();
            }
        }
    }
    return {};
}

}  // namespace mbo::reference
