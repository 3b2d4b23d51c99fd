// Level-2 streams from MBO streams and from MBP records: the window of N levels per
// side, judged at event ends, and the trade prints.

#include "l2_feed.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <limits>

namespace mbo::sim {

void L2Rows::push(std::int64_t ts, std::int64_t ts_ev, std::uint8_t act, std::uint8_t sd, std::int64_t price,
                  std::int64_t sz, std::int32_t lvl, std::int32_t cnt) {
    ts_ns.push_back(ts);
    ts_event.push_back(ts_ev);
    action.push_back(act);
    side.push_back(sd);
    price_ticks.push_back(price);
    size.push_back(sz);
    level.push_back(lvl);
    count.push_back(cnt);
    flags.push_back(0);
}

namespace {

constexpr std::int64_t kNoPriceValue = std::numeric_limits<std::int64_t>::max();

struct WindowLevel {
    std::int64_t price = 0;
    std::int64_t size = 0;
    std::int32_t count = 0;
};
using Window = std::vector<WindowLevel>;

// For `side`: does price a come before price b in its window (better)?
bool before_in(std::uint8_t side, std::int64_t a, std::int64_t b) noexcept { return side == kBid ? a > b : a < b; }

// The top `levels` levels of `side` with the orders the recording shows at each
// (-1 for a level whose size the recording never explained order by order).
void window_of(const OverlaySimulator& sim, std::uint8_t side, std::int32_t levels, Window& out) {
    out.clear();
    for (const DepthLevel& level : sim.depth(side, static_cast<std::size_t>(levels))) {
        const auto orders = static_cast<std::int32_t>(sim.queue_at(side, level.price_ticks).size());
        out.push_back({level.price_ticks, level.size, orders > 0 ? orders : -1});
    }
}

std::int32_t index_in(const Window& window, std::int64_t price) noexcept {
    for (std::size_t i = 0; i < window.size(); ++i)
        if (window[i].price == price) return static_cast<std::int32_t>(i);
    return -1;
}

bool same(const Window& a, const Window& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].price != b[i].price || a[i].size != b[i].size || a[i].count != b[i].count) return false;
    return true;
}

// The rows that take a consumer from window `was` to window `now` of `side`:
// `removed` gives each level that left (size 0), `changed` each new or changed
// level, best first. Callers give the levels that left on both sides before any
// new one, so that a consumer applying rows one by one never sees a book that the
// event did not leave crossed.
void removed(std::uint8_t side, const Window& was, const Window& now, std::int64_t ts, std::int64_t ts_event,
             L2Rows& out) {
    std::size_t i = 0, j = 0;
    while (i < was.size()) {  // both lists run best first: a merge finds the levels that left
        if (j < now.size() && now[j].price == was[i].price) {
            ++i, ++j;
        } else if (j < now.size() && before_in(side, now[j].price, was[i].price)) {
            ++j;
        } else {
            out.push(ts, ts_event, kLevelUpdate, side, was[i].price, 0, -1, 0);
            ++i;
        }
    }
}

void changed(std::uint8_t side, const Window& was, const Window& now, std::int64_t ts, std::int64_t ts_event,
             L2Rows& out) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < now.size(); ++k) {
        const WindowLevel& level = now[k];
        while (i < was.size() && before_in(side, was[i].price, level.price)) ++i;
        const bool unchanged = i < was.size() && was[i].price == level.price && was[i].size == level.size &&
                               was[i].count == level.count;
        if (!unchanged)
            out.push(ts, ts_event, kLevelUpdate, side, level.price, level.size, static_cast<std::int32_t>(k),
                     level.count);
    }
}

// Which rows are the stream's trade prints: its trades with a side, or, in a
// stream that has none, its fills (at the other side) and its trades without one.
bool trades_with_side(const EventColumns& events) noexcept {
    for (std::int64_t row = 0; row < events.count; ++row)
        if (events.action[row] == kTrade && (events.side[row] == kBid || events.side[row] == kAsk)) return true;
    return false;
}

// The print a row makes: true with the aggressor's side, or false.
bool print_of(const EventColumns& events, std::int64_t row, bool sided_trades, std::uint8_t& aggressor) noexcept {
    const std::uint8_t action = events.action[row];
    const std::uint8_t side = events.side[row];
    if (events.size[row] <= 0) return false;
    if (action == kTrade) {  // a trade without a side (an auction's, a cross) prints with no aggressor
        aggressor = (side == kBid || side == kAsk) ? side : kNoSide;
        return true;
    }
    if (action == kFill && !sided_trades) {
        aggressor = side == kBid ? kAsk : side == kAsk ? kBid : kNoSide;
        return true;
    }
    return false;
}

// A clear of the recorded book at `row`: a clear record, or a snapshot that
// starts while the book holds something (the simulator replaces the book then).
// Asked of the simulator before it applies the row.
bool clears(const EventColumns& events, std::int64_t row, const OverlaySimulator& sim) noexcept {
    if (events.action[row] == kClear) return true;
    if (events.flags == nullptr || (events.flags[row] & kFlagSnapshot) == 0) return false;
    const bool starts = row == 0 || (events.flags[row - 1] & kFlagSnapshot) == 0;
    return starts && (sim.best_bid() != OverlaySimulator::kNoPrice || sim.best_ask() != OverlaySimulator::kNoPrice);
}

constexpr std::uint8_t kSides[2] = {kBid, kAsk};

}  // namespace

L2Rows derive_l2(const EventColumns& events, std::int32_t levels) {
    OverlaySimulator sim(events, SimConfig{});
    const bool sided_trades = trades_with_side(events);
    L2Rows out;
    Window published[2], now_of[2];
    std::size_t group = 0;  // the first row pushed since the last event end
    for (std::int64_t row = 0; row < events.count; ++row) {
        const std::int64_t ts = events.ts_ns[row];
        const std::int64_t ts_event = events.ts_event != nullptr ? events.ts_event[row] : ts;
        if (clears(events, row, sim)) {
            out.push(ts, ts_event, kClear, kNoSide, kNoPriceValue, 0, -1, -1);
            published[0].clear();
            published[1].clear();
        }
        sim.run(kMaxTime, false, false, row + 1);
        std::uint8_t aggressor = kNoSide;
        if (print_of(events, row, sided_trades, aggressor))
            out.push(ts, ts_event, kTrade, aggressor, events.price_ticks[row], events.size[row], -1, -1);
        if (!sim.ends_event(row)) continue;
        window_of(sim, kBid, levels, now_of[0]);
        window_of(sim, kAsk, levels, now_of[1]);
        for (int s = 0; s < 2; ++s) removed(kSides[s], published[s], now_of[s], ts, ts_event, out);
        for (int s = 0; s < 2; ++s) {
            changed(kSides[s], published[s], now_of[s], ts, ts_event, out);
            published[s].swap(now_of[s]);
        }
        if (out.size_rows() > group) out.flags.back() |= kFlagLast;
        group = out.size_rows();
    }
    return out;
}

MbpRows derive_mbp(const EventColumns& events, std::int32_t levels) {
    OverlaySimulator sim(events, SimConfig{});
    const bool sided_trades = trades_with_side(events);
    MbpRows out;
    out.levels = levels;
    Window window[2], before[2];
    const auto emit = [&](std::int64_t row, std::uint8_t action, std::uint8_t side, std::int32_t depth,
                          std::int64_t price, std::int64_t size, std::uint8_t flags, const Window (&levels_now)[2]) {
        out.ts_ns.push_back(events.ts_ns[row]);
        out.ts_event.push_back(events.ts_event != nullptr ? events.ts_event[row] : events.ts_ns[row]);
        out.action.push_back(action);
        out.side.push_back(side);
        out.depth.push_back(static_cast<std::uint8_t>(std::clamp(depth, 0, 255)));
        out.price_ticks.push_back(price);
        out.size.push_back(size);
        out.flags.push_back(flags);
        for (int s = 0; s < 2; ++s) {
            auto& px = s == 0 ? out.bid_px : out.ask_px;
            auto& sz = s == 0 ? out.bid_sz : out.ask_sz;
            auto& ct = s == 0 ? out.bid_ct : out.ask_ct;
            for (std::int32_t i = 0; i < levels; ++i) {
                const bool there = static_cast<std::size_t>(i) < levels_now[s].size();
                px.push_back(there ? levels_now[s][i].price : MbpRows::kEmptyLevel);
                sz.push_back(there ? levels_now[s][i].size : 0);
                ct.push_back(there ? std::max(levels_now[s][i].count, 0) : 0);
            }
        }
    };
    std::size_t group = 0;
    for (std::int64_t row = 0; row < events.count; ++row) {
        const std::uint8_t action = events.action[row];
        const std::uint8_t side = events.side[row];
        const std::uint8_t snapshot = events.flags != nullptr ? (events.flags[row] & kFlagSnapshot) : 0;
        if (clears(events, row, sim)) {
            window[0].clear();
            window[1].clear();
            emit(row, kClear, kNoSide, 0, kNoPriceValue, 0, snapshot, window);
        }
        before[0] = window[0];
        before[1] = window[1];
        sim.run(kMaxTime, false, false, row + 1);
        const bool book = (action == kAdd || action == kCancel || action == kModify) && (side == kBid || side == kAsk);
        if (book) {
            window_of(sim, kBid, levels, window[0]);
            window_of(sim, kAsk, levels, window[1]);
            const int s = side == kBid ? 0 : 1;
            const std::int64_t price = events.price_ticks[row];
            std::int32_t depth = index_in(window[s], price);
            if (depth < 0) depth = index_in(before[s], price);
            const bool changed = !same(before[0], window[0]) || !same(before[1], window[1]);
            if (depth >= 0 || changed)
                emit(row, action, side, std::max(depth, 0), price, events.size[row], snapshot, window);
        }
        std::uint8_t aggressor = kNoSide;
        if (print_of(events, row, sided_trades, aggressor)) {
            const std::int32_t depth =
                aggressor == kNoSide ? 0 : index_in(window[aggressor == kBid ? 1 : 0], events.price_ticks[row]);
            emit(row, kTrade, aggressor, std::max(depth, 0), events.price_ticks[row], events.size[row], 0, window);
        }
        if (sim.ends_event(row)) {
            if (out.size_rows() > group) out.flags.back() |= kFlagLast;
            group = out.size_rows();
        }
    }
    return out;
}

L2Rows mbp_to_l2(const MbpView& records) {
    L2Rows out;
    const std::int64_t n = records.count;
    const std::int32_t levels = records.levels;
    bool marks_events = false;
    for (std::int64_t r = 0; r < n && !marks_events; ++r) marks_events = (records.flags[r] & kFlagLast) != 0;
    Window published[2], now_of[2];
    std::size_t group = 0;
    for (std::int64_t r = 0; r < n; ++r) {
        const std::uint8_t action = records.action[r];
        const std::int64_t ts = records.ts_ns[r];
        const std::int64_t ts_event = records.ts_event[r];
        if (action == kClear) {
            out.push(ts, ts_event, kClear, kNoSide, kNoPriceValue, 0, -1, -1);
            published[0].clear();
            published[1].clear();
        } else if (action == kTrade) {
            const std::uint8_t side = records.side[r];
            out.push(ts, ts_event, kTrade, side == kBid || side == kAsk ? side : kNoSide, records.price_ticks[r],
                     records.size[r], -1, -1);
        }
        const bool ends = r + 1 >= n ||
                          (marks_events ? (records.flags[r] & kFlagLast) != 0 : records.ts_ns[r + 1] != ts);
        if (!ends) continue;
        for (int s = 0; s < 2; ++s) {
            const std::int64_t* px = (s == 0 ? records.bid_px : records.ask_px) + r * levels;
            const std::int64_t* sz = (s == 0 ? records.bid_sz : records.ask_sz) + r * levels;
            const std::int32_t* ct = (s == 0 ? records.bid_ct : records.ask_ct) + r * levels;
            now_of[s].clear();
            for (std::int32_t i = 0; i < levels; ++i) {
                if (px[i] == MbpRows::kEmptyLevel || sz[i] <= 0) break;  // a window ends at its first empty level
                now_of[s].push_back({px[i], sz[i], ct[i] > 0 ? ct[i] : -1});
            }
        }
        for (int s = 0; s < 2; ++s) removed(kSides[s], published[s], now_of[s], ts, ts_event, out);
        for (int s = 0; s < 2; ++s) {
            changed(kSides[s], published[s], now_of[s], ts, ts_event, out);
            published[s].swap(now_of[s]);
        }
        if (out.size_rows() > group) out.flags.back() |= kFlagLast;
        group = out.size_rows();
    }
    return out;
}

}  // namespace mbo::sim
