// libFuzzer target for level-2 data: the level-2 view derived from an MBO stream,
// the MBP records derived from it, and the level-2 venue replaying it with our
// orders. Decodes the input into a recorded stream (adds, cancels, modifies,
// fills followed by their cancels, trades, clears, snapshot orders) over a few
// ids and prices, a window depth, and our actions sent between its rows. Checks:
// - the level rows of derive_l2, applied one by one, rebuild the order-overlay
//   simulator's top levels at every event end;
// - the level updates that the MBP records of derive_mbp stand for are derive_l2's,
//   row for row (but for ts_event);
// - the level-2 venue keeps its self-check after every stop, its position is the
//   sum of its fills, and every passive fill comes from a print at or through its
//   price or from an event end (a crossing), at its order's price.
//
// Input: byte 0 picks the options, then every 5 bytes are one step [op, a, b, c, d].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "l2_feed.hpp"
#include "l2_simulator.hpp"
#include "overlay_simulator.hpp"

namespace {

using namespace mbo::sim;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Writes the message to stderr and aborts, so that libFuzzer reports the current input as a crash.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "level2_fuzz: %s\n", what.c_str());
    std::abort();
}

// One column per field, appended row by row. The pointers that columns() hands out stay valid only
// while no row is pushed after the call.
struct Stream {
    std::vector<std::int64_t> ts, ts_event, price, order_id;
    std::vector<std::uint8_t> action, side, flags;
    std::vector<std::int32_t> size;
    EventColumns columns() const {
        return {ts.data(), action.data(), side.data(), price.data(), size.data(), order_id.data(), flags.data(),
                ts_event.data(), static_cast<std::int64_t>(ts.size())};
    }
    // Appends one row to every column at once, so all columns keep one length; ts_event is set
    // equal to ts in every row.
    void push(std::int64_t t, std::uint8_t act, std::uint8_t sd, std::int64_t px, std::int32_t sz, std::int64_t id,
              std::uint8_t fl) {
        ts.push_back(t);
        ts_event.push_back(t);
        action.push_back(act);
        side.push_back(sd);
        price.push_back(px);
        size.push_back(sz);
        order_id.push_back(id);
        flags.push_back(fl);
    }
};

// One of our actions. before_row is the number of stream rows decoded before it, and kind is op &
// 7, so 0 to 7.
struct Own {
    std::size_t before_row;
    std::uint8_t kind, a, b, c;
};

struct Decoded {
    Stream stream;
    std::vector<Own> actions;
    std::int32_t levels = 1;
    Clock clock = Clock::kExchange;
};

// Byte 0 sets the options: for example 6 gives levels 1 + (6 & 3) = 3 and the receive clock, since
// 6 & 4 is set.
Decoded decode(const std::uint8_t* data, std::size_t size) {
    Decoded out;
    out.levels = 1 + (data[0] & 3);
    out.clock = (data[0] & 4) ? Clock::kReceive : Clock::kExchange;
    struct Live {
        std::uint8_t side;
        std::int64_t price;
        std::int32_t size;
    };
    // Mirrors each order still resting in the stream, keyed by id. The ordered map makes pick
    // choose the same order for the same byte.
    std::map<std::int64_t, Live> live;
    std::int64_t ts = 1, next_id = 1;
    // Picks the (b mod count)-th smallest live id. For example, with 3 live orders and b = 7 it
    // picks the second. The caller must check that live is not empty.
    const auto pick = [&](std::uint8_t b) {
        auto it = live.begin();
        std::advance(it, b % live.size());
        return it->first;
    };
    Stream& s = out.stream;
    // Whole 5-byte steps from byte 1 onward; a trailing partial step is dropped. For example, 13
    // bytes give steps at 1 and 6, and bytes 11 and 12 are ignored.
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        const std::uint8_t op = data[i], a = data[i + 1], b = data[i + 2], c = data[i + 3], d = data[i + 4];
        // A set high bit marks our action. It adds no row and does not move ts.
        if (op & 0x80) {
            out.actions.push_back({s.ts.size(), static_cast<std::uint8_t>(op & 7), a, b, c});
            continue;
        }
        // ts grows by 0 to 3 per stream step, so several steps can share one timestamp.
        ts += (op >> 4) & 3;
        const std::uint8_t side = (a & 1) ? kBid : kAsk;
        // Bids below asks mostly, so that the book is a book: bids 96-103, asks 100-107.
        const std::int64_t price = (side == kBid ? 96 : 100) + ((a >> 1) & 7);
        // Sizes run from 1 to 16.
        const std::int32_t quantity = 1 + (c & 15);
        // Low nibble: 0-5 add, 6-8 cancel, 9-10 modify, 11-12 execution, 13 clear, 14-15 snapshot
        // add.
        switch (op & 15) {
            case 0: case 1: case 2: case 3: case 4: case 5: {
                const std::int64_t id = next_id++;
                s.push(ts, kAdd, side, price, quantity, id, 0x80);
                live[id] = {side, price, quantity};
                break;
            }
            case 6: case 7: case 8:
                if (live.empty()) break;
                {
                    const std::int64_t id = pick(b);
                    Live& order = live[id];
                    // The cut runs from 1 to the remaining size, so size never goes negative. For
                    // example, size 5 with c = 7 cuts 1 + 2 = 3. The order is erased at exactly
                    // zero.
                    const std::int32_t cut = 1 + (c % order.size);
                    s.push(ts, kCancel, order.side, order.price, cut, id, 0x80);
                    if ((order.size -= cut) <= 0) live.erase(id);
                }
                break;
            case 9: case 10:
                if (live.empty()) break;
                {
                    const std::int64_t id = pick(b);
                    Live& order = live[id];
                    // Odd d moves the order within its own side's price band; otherwise it keeps
                    // its price. Either way its size becomes quantity.
                    if (d & 1) order.price = (order.side == kBid ? 96 : 100) + ((d >> 1) & 7);
                    order.size = quantity;
                    s.push(ts, kModify, order.side, order.price, quantity, id, 0x80);
                }
                break;
            case 11: case 12:  // an execution: the aggressor's trade, the fill, the cancel
                if (live.empty()) break;
                {
                    const std::int64_t id = pick(b);
                    Live& order = live[id];
                    const std::int32_t cut = 1 + (c % order.size);
                    const std::uint8_t aggressor = order.side == kBid ? kAsk : kBid;
                    // The trade row carries id 0 and flags 0. Its side is 'N' when d bit 3 is set,
                    // else the side opposite the resting order. Of the three rows, only the cancel
                    // carries flag 0x80.
                    s.push(ts, kTrade, (d & 8) ? 'N' : aggressor, order.price, cut, 0, 0);
                    s.push(ts, kFill, order.side, order.price, cut, id, 0);
                    s.push(ts, kCancel, order.side, order.price, cut, id, 0x80);
                    if ((order.size -= cut) <= 0) live.erase(id);
                }
                break;
            case 13:
                // After a clear nothing is live, so cancels, modifies and executions are skipped
                // until new adds arrive.
                s.push(ts, kClear, 'N', 0, 0, 0, 0x80);
                live.clear();
                break;
            default: {  // an order of a snapshot
                const std::int64_t id = next_id++;
                s.push(ts, kAdd, side, price, quantity, id, 0x80 | kFlagSnapshot);
                live[id] = {side, price, quantity};
                break;
            }
        }
    }
    return out;
}

void check_views(const Decoded& in) {
    const EventColumns events = in.stream.columns();
    const L2Rows l2 = derive_l2(events, in.levels);
    // Rebuild the top levels from the rows, and compare at every event end.
    OverlaySimulator sim(events, SimConfig{}, 512);
    // book[0] holds bids and book[1] asks, as price to size, rebuilt only from derive_l2 rows.
    std::map<std::int64_t, std::int64_t> book[2];
    // Index of the next level row not yet applied. Rows are applied in order, up to the timestamp
    // of the current event end.
    std::size_t used = 0;
    for (std::int64_t row = 0; row < events.count; ++row) {
        // Steps the simulator forward one stream row per pass; the comparison below happens only
        // where that row ends an event.
        sim.run(kI64Max, false, false, row + 1);
        if (!sim.ends_event(row)) continue;
        while (used < l2.size_rows() && l2.ts_ns[used] <= events.ts_ns[row]) {
            if (l2.action[used] == kClear) {
                book[0].clear();
                book[1].clear();
            } else if (l2.action[used] == kLevelUpdate) {
                auto& side = book[l2.side[used] == kBid ? 0 : 1];
                // A positive size sets the level; zero or less removes it.
                if (l2.size[used] > 0) side[l2.price_ticks[used]] = l2.size[used];
                else side.erase(l2.price_ticks[used]);
            }
            ++used;
        }
        for (int s = 0; s < 2; ++s) {
            const auto depth = sim.depth(s == 0 ? kBid : kAsk, static_cast<std::size_t>(in.levels));
            // Equal sizes also keep every depth[k] read by compare in range.
            if (book[s].size() != depth.size()) fail("the level rows rebuild a window of another size");
            std::size_t k = 0;
            const auto compare = [&](std::int64_t price, std::int64_t size) {
                if (depth[k].price_ticks != price || depth[k].size != size) fail("the level rows rebuild another book");
                ++k;
            };
            // Bids are walked from the highest price and asks from the lowest, so that k follows
            // depth from the best level outward.
            if (s == 0) for (auto it = book[0].rbegin(); it != book[0].rend(); ++it) compare(it->first, it->second);
            else for (const auto& [price, size] : book[1]) compare(price, size);
        }
    }
    // MBP records stand for the same updates.
    const MbpRows mbp = derive_mbp(events, in.levels);
    // The view only points into mbp's vectors, so mbp must outlive the mbp_to_l2 call.
    MbpView view;
    view.count = static_cast<std::int64_t>(mbp.size_rows());
    view.levels = mbp.levels;
    view.ts_ns = mbp.ts_ns.data();
    view.ts_event = mbp.ts_event.data();
    view.action = mbp.action.data();
    view.side = mbp.side.data();
    view.price_ticks = mbp.price_ticks.data();
    view.size = mbp.size.data();
    view.flags = mbp.flags.data();
    view.bid_px = mbp.bid_px.data();
    view.ask_px = mbp.ask_px.data();
    view.bid_sz = mbp.bid_sz.data();
    view.ask_sz = mbp.ask_sz.data();
    view.bid_ct = mbp.bid_ct.data();
    view.ask_ct = mbp.ask_ct.data();
    // Decoding the records back must give every column of l2 except ts_event.
    const L2Rows again = mbp_to_l2(view);
    if (again.ts_ns != l2.ts_ns || again.action != l2.action || again.side != l2.side ||
        again.price_ticks != l2.price_ticks || again.size != l2.size || again.level != l2.level ||
        again.count != l2.count || again.flags != l2.flags)
        fail("the MBP records stand for other level updates");
}

void check_venue(const Decoded& in) {
    const EventColumns events = in.stream.columns();
    const L2Rows l2 = derive_l2(events, in.levels);
    // With no level rows the venue has nothing to replay.
    if (l2.size_rows() == 0) return;
    const L2Columns rows{l2.ts_ns.data(), l2.ts_event.data(), l2.action.data(), l2.side.data(),
                         l2.price_ticks.data(), l2.size.data(), l2.flags.data(),
                         static_cast<std::int64_t>(l2.size_rows()), in.levels};
    // Each queue model replays the same rows and actions. The cancel-curve model gets parameter
    // -0.5; the other two get 2.0.
    for (const auto kind : {QueueModelKind::kRiskAverse, QueueModelKind::kPower3, QueueModelKind::kCancelCurve}) {
        L2Config config;
        config.clock = in.clock;
        config.model = {kind, kind == QueueModelKind::kCancelCurve ? -0.5 : 2.0};
        L2Simulator sim(rows, config, 64);
        std::size_t next = 0;
        // Our actions go in after every few rows, at the times they come.
        for (std::size_t step = 0;; ++step) {
            // Row targets are spaced evenly. For example, 20 rows and 3 actions give 20 / 4 = 5,
            // so targets 5, 10, 15, 20, 25 and so on. The max keeps the stride at 1 when there are
            // fewer rows than actions + 1.
            const std::size_t target = (step + 1) * std::max<std::size_t>(1, l2.size_rows() / (in.actions.size() + 1));
            // Bits 0 and 1 of step cycle the two flags through all four combinations.
            const StopReason reason =
                sim.run(kI64Max, (step & 1) != 0, (step & 2) != 0, static_cast<std::int64_t>(target));
            // One action is sent after each stop until all have gone.
            if (next < in.actions.size()) {
                const Own& own = in.actions[next++];
                const std::uint8_t side = (own.a & 1) ? kBid : kAsk;
                // Same price bands as the stream: bids 96-103, asks 100-107.
                const std::int64_t price = (side == kBid ? 96 : 100) + ((own.a >> 1) & 7);
                const std::int64_t latency = own.c & 3;
                switch (own.kind) {
                    case 0: case 1: case 2:
                        // Size 1 to 4. The top two bits of b give a time-in-force value from 0 to
                        // 3.
                        sim.send_limit(side, price, 1 + (own.b & 3), static_cast<TimeInForce>(own.b >> 6), latency);
                        break;
                    case 3:
                        sim.send_market(side, 1 + (own.b & 3), latency);
                        break;
                    case 4: case 5:
                        // Targets ids 1 to 16, and only an order the venue still has.
                        if (sim.has_order(1 + own.b % 16)) sim.send_cancel(1 + own.b % 16, latency);
                        break;
                    default:
                        if (sim.has_order(1 + own.b % 16))
                            sim.send_modify(1 + own.b % 16, price, 1 + (own.c >> 4), latency);
                        break;
                }
            }
            const std::string problem = sim.check_invariants();
            if (!problem.empty()) fail("level-2 venue: " + problem);
            // Stops only when the rows are exhausted, every action has been sent and none is still
            // in flight; otherwise it keeps running past the last target.
            if (reason == StopReason::kEnd && next >= in.actions.size() && sim.pending_actions() == 0) break;
        }
        // Only passive (maker) fills are checked against the row that caused them.
        for (const SimFill& fill : sim.fills()) {
            if (!fill.maker) continue;
            const auto row = static_cast<std::size_t>(fill.row);
            if (fill.row < 0 || row >= l2.size_rows()) fail("a passive fill names no row");
            const auto kind = static_cast<FillKind>(fill.kind);
            const bool print = l2.action[row] == kTrade;
            if ((kind == FillKind::kFront || kind == FillKind::kThrough) && !print)
                fail("a fill by a print names a row that is no print");
            if (kind == FillKind::kFront && l2.price_ticks[row] != fill.price_ticks)
                fail("a print at our price was at another");
            // A through-fill needs a print strictly beyond our price. For example, our bid at 100
            // passes on a print at 99 but fails on one at 100.
            if (kind == FillKind::kThrough &&
                (fill.side == kBid ? l2.price_ticks[row] >= fill.price_ticks : l2.price_ticks[row] <= fill.price_ticks))
                fail("a print through our price was not beyond it");
            // A crossing fill must sit on a row that ends an event.
            if (kind == FillKind::kCrossing && !sim.ends_event(fill.row)) fail("a crossing fill inside an event");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Needs byte 0 and at least one whole step.
    if (size < 6) return 0;
    const Decoded decoded = decode(data, size);
    // Input that decodes only to our actions has no stream to check.
    if (decoded.stream.ts.empty()) return 0;
    check_views(decoded);
    check_venue(decoded);
    return 0;
}
