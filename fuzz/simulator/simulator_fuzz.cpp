// libFuzzer target for the order-overlay simulator. Decodes the input into a
// recorded stream (adds, cancels, modifies, fills, trades, clears and snapshots
// over a few ids and prices, with odd records mixed in) and into own actions sent
// between its rows (limits of every time in force, market orders, cancels,
// modifies, each with a latency). Two simulators replay the same stream, one with
// our orders and one without, stopping at fills, top changes and times; after
// every stop:
// - the self-check of the simulator with orders holds;
// - both market books are the same (hash and depth): our orders never move it;
// - every passive fill comes from a row that can fill (a fill, trade, add or
//   modify) and says which, at our order's price, and no row fills more than its
//   size; no crossing fill comes from an order that still rests locking or
//   crossing the recorded book when its event ends, and none from an order
//   beyond what it has not yet given us (what a recorded order gave us stays
//   given through its moves and new sizes, as the rows leave its size);
// - every aggressive fill is within its order's limit;
// - our remaining sizes and position follow from the fills.
//
// Input: byte 0 picks the options, then every 5 bytes are one step [op, a, b, c, d].
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "overlay_simulator.hpp"

namespace {

using namespace mbo::sim;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "simulator_fuzz: %s\n", what.c_str());
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

struct Stream {
    std::vector<std::int64_t> ts, ts_event;
    std::vector<std::uint8_t> action, side, flags;
    std::vector<std::int64_t> price, order_id;
    std::vector<std::int32_t> size;
    EventColumns columns() const {
        return {ts.data(), action.data(), side.data(), price.data(), size.data(), order_id.data(), flags.data(),
                ts_event.data(), static_cast<std::int64_t>(ts.size())};
    }
};

struct OwnAction {
    std::size_t before_row;  // sent once this many rows are applied
    std::uint8_t kind, a, b, c, d;
};

struct Sent {  // what we know of an own order from the outside
    std::uint8_t side = 0;
    bool market = false;
    std::vector<std::int64_t> prices;  // its limit, then every price a modify sent it to
    std::int64_t most = 0;             // the most it can fill: its size plus every modify's
    std::int64_t filled = 0;
    bool at(std::int64_t price) const { return std::find(prices.begin(), prices.end(), price) != prices.end(); }
    bool within(std::int64_t price) const {  // a fill as aggressor at or better than some limit it had
        for (const std::int64_t limit : prices)
            if (side == kBid ? price <= limit : price >= limit) return true;
        return false;
    }
};

class Fuzzer {
public:
    Fuzzer(const std::uint8_t* data, std::size_t size) {
        const std::uint8_t options = data[0];
        config_.self_trade = (options & 1) ? SelfTrade::kCancelIncoming : SelfTrade::kCancelResting;
        config_.size_increase_loses_priority = (options & 2) == 0;
        config_.trades_fill = (options & 4) != 0;
        window_ = (options & 8) ? 64 : 512;  // small: the self-check walks the whole window
        spacing_ = (options & 16) ? 1000 : 1;
        config_.clock = (options & 32) ? Clock::kReceive : Clock::kExchange;
        decode(data + 1, size - 1);
        find_locked_crossings();
    }

    void run() {
        OverlaySimulator with(stream_.columns(), config_, window_);
        OverlaySimulator without(stream_.columns(), config_, window_);
        with.watch_queues(true);
        const auto rows = static_cast<std::int64_t>(stream_.ts.size());
        std::size_t next_action = 0;
        for (std::size_t step = 0;; ++step) {
            while (next_action < actions_.size() &&
                   actions_[next_action].before_row <= static_cast<std::size_t>(with.cursor()))
                send(with, actions_[next_action++]);
            // Up to the next row's time (or a step before it, or no limit), with
            // the stops the step picks.
            std::int64_t until = kI64Max;
            if (with.cursor() < rows && step % 3 != 2)
                until = stream_.ts[static_cast<std::size_t>(with.cursor())] - static_cast<std::int64_t>(step % 3);
            // Never past the row before which the next action is sent.
            const std::int64_t end_row = next_action < actions_.size()
                                             ? static_cast<std::int64_t>(actions_[next_action].before_row)
                                             : kI64Max;
            // The backtest loop's watching: the best two levels, and the stops at event ends.
            const std::int64_t bid = with.nth_price('B', 2), ask = with.nth_price('A', 2);
            with.watch_book(bid < 0 ? OverlaySimulator::kMinPrice : bid, ask < 0 ? OverlaySimulator::kMaxPrice : ask);
            const EventStops stops = (step & 16) ? EventStops::kWatched : (step & 32) ? EventStops::kEvery
                                                                                      : EventStops::kNone;
            const StopReason reason = with.run(until, (step & 4) != 0, (step & 8) != 0, end_row, stops);
            if (reason == StopReason::kEvent)
                require(stops != EventStops::kNone && with.cursor() > 0 && with.ends_event(with.cursor() - 1),
                        "a stop at an event end that is none");
            without.run(kI64Max, false, false, with.cursor());  // the same rows
            check(with, without);
            check_queues(with);
            with.clear_book_changed();
            if (step & 1) with.mark_queues();
            if (reason == StopReason::kEnd && next_action == actions_.size() && with.pending_actions() == 0) break;
        }
    }

private:
    // Rows are mostly consistent, so that books build up and our orders queue
    // behind recorded ones: the decoder keeps its own idea of the live orders and
    // names them in cancels, modifies and fills; now and then it names an unknown
    // id, repeats a live one, or writes a side, size or price no stream should.
    void decode(const std::uint8_t* data, std::size_t size) {
        std::int64_t ts = 1;
        std::int64_t next_id = 1;
        for (std::size_t i = 0; i + 5 <= size; i += 5) {
            const std::uint8_t op = data[i], a = data[i + 1], b = data[i + 2], c = data[i + 3], d = data[i + 4];
            if (op & 0x80) {
                actions_.push_back({stream_.ts.size(), static_cast<std::uint8_t>(op & 7), a, b, c, d});
                continue;
            }
            ts += (op >> 4) & 3;  // same time often: several rows of one event
            std::uint8_t side = (a & 1) ? 'B' : 'A';
            std::int64_t price = 100 + static_cast<std::int64_t>((a >> 1) & 7) * spacing_;
            std::int32_t quantity = 1 + (c & 15);
            std::int64_t id = next_id;
            std::uint8_t flags = 0x80;
            const bool odd = (d & 0xE0) == 0xE0;
            std::uint8_t action = 'A';
            switch (op & 15) {
                case 0: case 1: case 2: case 3: case 4:
                    action = 'A';
                    id = (d & 0x1F) == 0 && !live_.empty() ? pick_live(b) : next_id++;
                    break;
                case 5: case 6: case 7:
                    action = 'C';
                    break;
                case 8: case 9:
                    action = 'M';
                    break;
                case 10: case 11:
                    action = 'F';
                    break;
                case 12:
                    action = 'T';
                    side = (a & 0x10) ? 'N' : side;
                    break;
                case 13:
                    action = (b & 7) == 0 ? 'R' : 'F';
                    flags |= (b & 7) == 1 ? kFlagHidden : 0;
                    break;
                default:
                    action = 'A';  // a snapshot order (rested before the recording)
                    id = -static_cast<std::int64_t>(next_id++);
                    flags |= kFlagSnapshot;
                    break;
            }
            if ((action == 'C' || action == 'M' || action == 'F') && !live_.empty() && (d & 0x1F) != 0) {
                id = pick_live(b);
                const Live& order = live_.at(id);
                if (action != 'M' || (c & 0x40)) {  // a modify may move the order
                    side = order.side;
                    price = order.price;
                }
                if (action == 'F') quantity = 1 + (c & 15) % order.size;
            } else if (action == 'C' || action == 'M' || action == 'F') {
                id = 1000 + (d & 7);  // never added
            }
            if (odd) {
                static constexpr std::uint8_t kSides[4] = {'N', 'Z', 0, 0xFF};
                if (d & 1) side = kSides[(d >> 1) & 3];
                if (d & 2) quantity = (c & 1) ? 0 : -static_cast<std::int32_t>(c & 7);
                if (d & 4) price = (b & 1) ? kI64Max - (b & 6) : kI64Min + (b & 6);
            }
            // The venue's time: a little before ours, now and then after it (clock
            // skew) or before an earlier row's.
            const std::int64_t venue = ts + 1 - static_cast<std::int64_t>((a ^ c) % 5);
            push_row(ts, venue, action, side, price, quantity, id, flags);
            track(action, side, price, quantity, id);
            // Like a venue, follow a fill of a live order with its cancel.
            if (action == 'F' && live_.count(id) && (op & 0x40)) {
                push_row(ts, venue, 'C', side, price, quantity, id, 0x80);
                track('C', side, price, quantity, id);
            }
        }
    }

    struct Live {
        std::uint8_t side;
        std::int64_t price;
        std::int32_t size;
    };

    std::int64_t pick_live(std::uint8_t b) const {
        auto it = live_.begin();
        std::advance(it, b % live_.size());
        return it->first;
    }

    void push_row(std::int64_t ts, std::int64_t venue, std::uint8_t action, std::uint8_t side, std::int64_t price,
                  std::int32_t size, std::int64_t id, std::uint8_t flags) {
        stream_.ts.push_back(ts);
        stream_.ts_event.push_back(venue);
        stream_.action.push_back(action);
        stream_.side.push_back(side);
        stream_.price.push_back(price);
        stream_.size.push_back(size);
        stream_.order_id.push_back(id);
        stream_.flags.push_back(flags);
    }

    // Rows of adds and modifies whose order still rests locking or crossing the
    // recorded book when their event ends: replayed alone, row by row, looking the
    // order up in its level's queue at the end of each event.
    void find_locked_crossings() {
        OverlaySimulator alone(stream_.columns(), config_, window_);
        const auto rows = static_cast<std::int64_t>(stream_.ts.size());
        locked_at_end_.assign(stream_.ts.size(), false);
        std::int64_t start = 0;
        for (std::int64_t row = 0; row < rows; ++row) {
            alone.run(kI64Max, false, false, row + 1);
            if (!alone.ends_event(row)) continue;
            std::map<std::int64_t, std::int64_t> last;  // order id -> its last add or modify in the event
            for (std::int64_t r = start; r <= row; ++r) {
                const auto i = static_cast<std::size_t>(r);
                if (stream_.action[i] == kAdd || stream_.action[i] == kModify) last[stream_.order_id[i]] = r;
            }
            for (const auto& [id, r] : last) {
                const auto i = static_cast<std::size_t>(r);
                const std::uint8_t side = stream_.side[i];
                const std::int64_t price = stream_.price[i];
                if (side != kBid && side != kAsk) continue;
                bool rests = false;
                for (const QueueRow& entry : alone.queue_at(side, price)) rests = rests || (!entry.own && entry.order_id == id);
                const std::int64_t other = side == kBid ? alone.best_ask() : alone.best_bid();
                const bool locks = other != OverlaySimulator::kNoPrice && (side == kBid ? other <= price : other >= price);
                if (!rests || !locks) continue;
                for (std::int64_t k = start; k <= row; ++k)
                    if (stream_.order_id[static_cast<std::size_t>(k)] == id) locked_at_end_[static_cast<std::size_t>(k)] = true;
            }
            start = row + 1;
        }
    }

    // The decoder's idea of the live orders (approximate where rows are odd).
    void track(std::uint8_t action, std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t id) {
        if (action == 'R') {
            live_.clear();
        } else if (action == 'A' || (action == 'M' && !live_.count(id))) {
            if (size > 0 && (side == 'A' || side == 'B')) live_[id] = Live{side, price, size};
        } else if (action == 'M') {
            if (size > 0 && (side == 'A' || side == 'B')) live_[id] = Live{side, price, size};
            else live_.erase(id);
        } else if (action == 'C') {
            auto it = live_.find(id);
            if (it != live_.end() && size > 0 && (it->second.size -= size) <= 0) live_.erase(it);
        }
    }

    void send(OverlaySimulator& sim, const OwnAction& action) {
        const std::uint8_t side = (action.a & 1) ? 'B' : 'A';
        const std::int64_t price = std::max<std::int64_t>(1, 100 + static_cast<std::int64_t>((action.a >> 1) & 7) * spacing_ - spacing_);
        const std::int32_t size = 1 + (action.c & 15);
        const std::int64_t latency = (action.d & 3) == 0 ? 0 : (action.d & 7);
        switch (action.kind) {
            case 0:
            case 1:
            case 2: {
                const auto tif = static_cast<TimeInForce>(action.b & 3);
                const std::int64_t id = sim.send_limit(side, price, size, tif, latency);
                sent_[id] = Sent{side, false, {price}, size, 0};
                break;
            }
            case 3: {
                const std::int64_t id = sim.send_market(side, size, latency);
                sent_[id] = Sent{side, true, {}, size, 0};
                break;
            }
            case 4:
            case 5:
                if (!sent_.empty()) sim.send_cancel(pick(action.b), latency);
                else require(!sim.send_cancel(1 + action.b, latency), "cancel of an unknown id accepted");
                break;
            default:
                if (!sent_.empty()) {
                    const std::int64_t id = pick(action.b);
                    if (sim.send_modify(id, price, size, latency)) {
                        Sent& order = sent_.at(id);
                        order.prices.push_back(price);
                        order.most += size;  // a modify may give it new size to fill
                    }
                }
                break;
        }
    }

    // Recorded orders' sizes as the rows leave them, and what their crossings gave
    // us: a reduction takes first from what they have not given.
    struct Recorded {
        std::int64_t size = 0;
        std::int64_t given = 0;
    };

    void track_recorded_through(std::size_t row) {
        for (; rows_tracked_ <= row; ++rows_tracked_) {
            const std::size_t i = rows_tracked_;
            const bool snapshot = (stream_.flags[i] & kFlagSnapshot) != 0;
            if (stream_.action[i] == kClear || (snapshot && !previous_snapshot_)) recorded_.clear();
            previous_snapshot_ = snapshot;
            const std::uint8_t action = stream_.action[i];
            const std::uint8_t side = stream_.side[i];
            if ((side != kBid && side != kAsk) || (action != kAdd && action != kCancel && action != kModify)) continue;
            const std::int64_t id = stream_.order_id[i];
            const std::int64_t size = stream_.size[i];
            const auto it = recorded_.find(id);
            const bool live = it != recorded_.end();
            if (action == kCancel) {
                if (!live || size <= 0) continue;
                it->second.size -= std::min(size, it->second.size);
                if (it->second.size == 0) recorded_.erase(it);
                else it->second.given = std::min(it->second.given, it->second.size);
            } else if (size <= 0) {
                if (live) recorded_.erase(it);
            } else {
                recorded_[id] = Recorded{size, live ? std::min(it->second.given, size) : 0};
            }
        }
    }

    std::int64_t pick(std::uint8_t b) const {
        auto it = sent_.begin();
        std::advance(it, b % sent_.size());
        return it->first;
    }

    // What the loop hears of our queues agrees with the book.
    void check_queues(OverlaySimulator& with) {
        for (const std::int64_t id : with.queue_changes()) require(with.has_order(id), "a queue change of no order");
        for (const OwnOrderRow& row : with.own_orders()) {
            require(row.size_ahead >= 0 && row.size_ahead <= row.level_size && row.taken_ahead >= 0,
                    "an own order's queue figures");
            require(row.level_size == with.level_size(row.side, row.price_ticks), "an own order's level size");
        }
        DepthLevel levels[3];
        const std::size_t found = with.depth_into('B', levels, 3);
        const auto depth = with.depth('B', 3);
        require(found == depth.size(), "depth_into finds other levels");
        for (std::size_t i = 0; i < found; ++i)
            require(levels[i].price_ticks == depth[i].price_ticks && levels[i].size == depth[i].size, "depth_into");
        require(with.nth_price('B', 2) == (depth.size() >= 2 ? depth[1].price_ticks : OverlaySimulator::kNoPrice),
                "nth_price");
        with.clear_queue_changes();
    }

    void check(const OverlaySimulator& with, const OverlaySimulator& without) {
        require(without.cursor() == with.cursor(), "the simulators are out of step");
        const std::string problem = with.check_invariants();
        if (!problem.empty()) fail(problem);
        const std::string other = without.check_invariants();
        if (!other.empty()) fail("without own orders: " + other);
        // Both have applied the same rows: the same market book.
        {
            require(with.book_hash() == without.book_hash(), "our orders changed the market book (hash)");
            require(with.best_bid() == without.best_bid() && with.best_ask() == without.best_ask(),
                    "our orders changed the market top");
            const auto a = with.depth('B', 1000), b = without.depth('B', 1000);
            const auto c = with.depth('A', 1000), e = without.depth('A', 1000);
            require(a.size() == b.size() && c.size() == e.size(), "our orders changed the depth");
            for (std::size_t i = 0; i < a.size(); ++i)
                require(a[i].price_ticks == b[i].price_ticks && a[i].size == b[i].size, "bid depth differs");
            for (std::size_t i = 0; i < c.size(); ++i)
                require(c[i].price_ticks == e[i].price_ticks && c[i].size == e[i].size, "ask depth differs");
        }
        require(without.fills().empty(), "a simulator without orders filled something");
        const auto fills = with.fills();
        for (; fills_seen_ < fills.size(); ++fills_seen_) {
            const SimFill& fill = fills[fills_seen_];
            auto it = sent_.find(fill.order_id);
            require(it != sent_.end(), "a fill of an order never sent");
            Sent& order = it->second;
            require(fill.size >= 1 && fill.side == order.side, "fill size or side");
            order.filled += fill.size;
            if (fill.maker) {
                require(fill.row >= 0 && fill.row < static_cast<std::int64_t>(stream_.ts.size()), "passive fill row");
                const auto r = static_cast<std::size_t>(fill.row);
                const std::uint8_t action = stream_.action[r];
                const auto kind = static_cast<FillKind>(fill.kind);
                require(action == kFill || action == kTrade || action == kAdd || action == kModify,
                        "a passive fill from a row that cannot fill");
                require(kind == FillKind::kCrossing ? (action == kAdd || action == kModify)
                                                    : (action == kFill || action == kTrade) && kind != FillKind::kTaking,
                        "a passive fill of the wrong kind for its row");
                require(kind != FillKind::kCrossing || !locked_at_end_[r],
                        "a crossing fill from an order resting locked or crossed when its event ended");
                track_recorded_through(r);
                if (kind == FillKind::kCrossing) {
                    Recorded& crossing = recorded_[stream_.order_id[r]];
                    crossing.given += fill.size;
                    require(crossing.given <= crossing.size, "a recorded order gave us more than it had to give");
                }
                require(fill.size_ahead >= 0, "a passive fill without the size ahead of it");
                require(fill.ts_ns == stream_.ts[r], "a passive fill's time is not its row's");
                filled_by_row_[r] += fill.size;
                require(filled_by_row_[r] <= stream_.size[r], "a row filled more than its size");
                require(order.at(fill.price_ticks), "a passive fill away from our price");
                // The execution's price reached ours: a fill or trade at or through it.
                if (action == kFill || action == kTrade) {
                    const std::int64_t p = stream_.price[r];
                    require(fill.side == kBid ? p <= fill.price_ticks : p >= fill.price_ticks,
                            "a passive fill from an execution that did not reach our price");
                }
            } else {
                require(fill.row == -1 && static_cast<FillKind>(fill.kind) == FillKind::kTaking && fill.size_ahead == -1,
                        "aggressive fill with a row, a size ahead or another kind");
                require(order.market || order.within(fill.price_ticks), "an aggressive fill beyond its limit");
            }
            require(order.filled <= order.most, "an order filled more than its size");
        }
    }

    SimConfig config_;
    std::uint32_t window_ = 1u << 15;
    std::int64_t spacing_ = 1;
    Stream stream_;
    std::vector<OwnAction> actions_;
    std::map<std::int64_t, Sent> sent_;
    std::map<std::size_t, std::int64_t> filled_by_row_;
    std::map<std::int64_t, Live> live_;
    std::vector<bool> locked_at_end_;
    std::map<std::int64_t, Recorded> recorded_;
    std::size_t rows_tracked_ = 0;
    bool previous_snapshot_ = false;
    std::size_t fills_seen_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Fuzzer fuzzer(data, size);
    fuzzer.run();
    return 0;
}
