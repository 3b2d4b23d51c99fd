// Self-check of the engine's state; used by tests and the fuzz targets.
#include <set>
#include <sstream>
#include <vector>

#include "matching_engine.hpp"

namespace mbo {

// Returns an empty string when the state is sound, or else text naming the first problem found.
// The stages run in order: ladders, queues, the market id index, own orders, and then level
// totals. Each stage stops at its first failure. Level totals are checked only when
// consistent_stream is true.
std::string MatchingEngineCpp::check_invariants(bool consistent_stream) const {
    std::ostringstream problem;
    if (const std::string_view ladder = bid_levels.check(); !ladder.empty()) return std::string(ladder);
    if (const std::string_view ladder = ask_levels.check(); !ladder.empty()) return std::string(ladder);

    // Every queue: sound links, entries labelled with the queue they stand in.
    // Collects the queued market entries for the check of the id index below.
    std::set<std::uint32_t> market_entries;
    // Counted across every queue. The running count catches a cycle as soon as it passes the live
    // node count, and the final comparison catches live nodes that no queue reaches.
    std::size_t entries_seen = 0;
    auto check_queue = [&](char side, std::int64_t price, const QueueEnds& queue) -> bool {
        std::uint32_t prev = kNil;
        for (std::uint32_t node = queue.head; node != kNil; node = queue_entries.next(node)) {
            // Incrementing before the comparison means a queue whose links loop fails after at
            // most live()+1 steps instead of spinning forever.
            if (++entries_seen > queue_entries.live()) {
                problem << "queue at side " << int(side) << " price " << price << " loops";
                return false;
            }
            const QueuedOrder& entry = queue_entries[node];
            // prev starts at kNil, so a head whose back link is set fails here. Every later node
            // must point back to the node walked just before it.
            if (queue_entries.prev(node) != prev || entry.side != side || entry.price_ticks != price) {
                problem << "queue entry " << node << " at side " << int(side) << " price " << price
                        << " is linked or labelled wrongly";
                return false;
            }
            prev = node;
            // Own entries must be found through own_orders_by_id at this very node. They are kept
            // out of market_entries, so the market accounting below never counts them.
            if (entry.kind == Entry::kOwn) {
                if (own_orders_by_id.find(entry.order_id) != node) {
                    problem << "own queue entry at side " << int(side) << " price " << price
                            << " has no record there";
                    return false;
                }
                continue;
            }
            market_entries.insert(node);
            // When the stream is not consistent, market entries without a record (kMarketOther)
            // are accepted here and accounted for below.
            if (consistent_stream && entry.kind != Entry::kMarketRecord) {
                problem << "market queue entry " << entry.order_id << " at side " << int(side) << " price "
                        << price << " has no record there";
                return false;
            }
        }
        if (queue.tail != prev) {
            problem << "queue at side " << int(side) << " price " << price << " has a wrong tail";
            return false;
        }
        return true;
    };

    bool sound = true;
    auto check_ladder = [&](char side, const auto& ladder) {
        ladder.for_each_level([&](std::int64_t price, const Level& level, bool active) {
            if (!sound) return;
            // A level must be active exactly when its aggregate is positive, and a negative
            // aggregate always fails. For example, aggregate 0 on an active level fails, and so
            // does aggregate 5 on an inactive one.
            if (level.aggregate < 0 || active != (level.aggregate > 0)) {
                problem << "level " << price << " holds aggregate " << level.aggregate
                        << (active ? " and is active" : " and is inactive");
                sound = false;
                return;
            }
            // Once this is false, the remaining levels return at the guard above, and the ask
            // ladder and the odd-side queues are skipped.
            sound = check_queue(side, price, level.queue);
        });
    };
    check_ladder(kBid, bid_levels);
    if (sound) check_ladder(kAsk, ask_levels);
    for (const auto& [key, queue] : odd_queues) {
        if (!sound) break;
        // odd_queues keys are (side, price). Only non-empty queues for sides other than bid and
        // ask belong there.
        if (queue.empty() || key.first == kBid || key.first == kAsk) {
            problem << "odd-side queue at side " << int(key.first) << " price " << key.second
                    << " is empty or misfiled";
            return problem.str();
        }
        sound = check_queue(key.first, key.second, queue);
    }
    if (!sound) return problem.str();
    if (entries_seen != queue_entries.live()) {
        problem << entries_seen << " entries queued but " << queue_entries.live() << " nodes live";
        return problem.str();
    }

    // Market ids: the index holds exactly the live records, and other_entries
    // lists exactly the entries without one, each under its id: between them they
    // name every queued market entry once.
    std::string failure;
    auto account = [&](std::uint32_t node, std::int64_t id, Entry kind) {
        const QueuedOrder& entry = queue_entries[node];
        // erase returns 1 only the first time a node is accounted for. A node named twice, whether
        // by the index and a list or by two lists, therefore fails.
        if (entry.kind != kind || entry.order_id != id || market_entries.erase(node) != 1)
            failure = "market order " + std::to_string(id) + " is indexed or listed wrongly";
    };
    market_orders_by_id.for_each([&](std::int64_t id, std::uint32_t node) {
        if (failure.empty()) account(node, id, Entry::kMarketRecord);
    });
    for (const auto& [id, nodes] : other_entries) {
        if (!failure.empty()) break;
        const std::uint32_t holder = market_orders_by_id.find(id);
        // An empty list fails. An id that also has a record needs that record to allow other
        // entries.
        if (nodes.empty() || (holder != kNil && !queue_entries[holder].may_have_others))
            failure = "market order " + std::to_string(id) + " has its other entries listed wrongly";
        for (const std::uint32_t node : nodes)
            if (failure.empty()) account(node, id, Entry::kMarketOther);
    }
    if (!failure.empty()) return failure;
    // Whatever remains was found in a queue but was named neither by the index nor by
    // other_entries.
    if (!market_entries.empty()) {
        problem << "market queue entry " << queue_entries[*market_entries.begin()].order_id
                << " is neither indexed nor listed";
        return problem.str();
    }
    if (consistent_stream && !other_entries.empty()) return "a consistent stream left entries without a record";

    std::vector<std::pair<std::int64_t, std::uint32_t>> owns;
    own_orders_by_id.for_each([&](std::int64_t id, std::uint32_t node) { owns.emplace_back(id, node); });
    for (const auto& [id, node] : owns) {
        const QueuedOrder& order = queue_entries[node];
        // Own ids must lie in [kFirstOwnId, next_own_id). With next_own_id at 10, id 10 fails. The
        // node must also carry the same id and the kOwn kind.
        if (id < kFirstOwnId || id >= next_own_id || order.order_id != id || order.kind != Entry::kOwn) {
            problem << "own order " << id << " has a bad id";
            return problem.str();
        }
        if (order.size < 1 || (order.side != kBid && order.side != kAsk)) {
            problem << "own order " << id << " has size " << order.size << " side " << int(order.side);
            return problem.str();
        }
    }
    // An inconsistent stream can leave aggregates that the queues do not explain, so the totals
    // below are skipped.
    if (!consistent_stream) return {};

    // With the stream and the records in step, every aggregate is what its queue holds.
    auto check_totals = [&](const auto& ladder) {
        ladder.for_each_level([&](std::int64_t price, const Level& level, bool) {
            if (!failure.empty()) return;
            std::int64_t total = 0;
            // An empty queue sums to 0, so any nonzero aggregate on it is reported with the "no
            // queue" wording.
            for (std::uint32_t node = level.queue.head; node != kNil; node = queue_entries.next(node))
                total += queue_entries[node].size;
            if (total != level.aggregate) {
                std::ostringstream text;
                if (level.queue.empty())
                    text << "level " << price << " shows " << level.aggregate << " with no queue";
                else
                    text << "level " << price << " shows " << level.aggregate << " but queues hold " << total;
                failure = text.str();
            }
        });
    };
    check_totals(bid_levels);
    check_totals(ask_levels);
    return failure;
}

}  // namespace mbo
