// Level-2 (market-by-price) streams: what a depth feed of N levels shows of a
// recorded MBO stream, and the level changes a vendor's MBP snapshots stand for.
//
// Two forms come out of an MBO stream, both judged on the recorded book as the
// order-overlay simulator keeps it (the recording, with no orders of ours):
//
// - level updates (`derive_l2`): at the end of every event, each level of the
//   top-N window that changed (its new total size and its index on its side),
//   each level that left the window (size 0; those of both sides first), and before them the event's trade
//   prints (price, size, the aggressor's side);
// - MBP records (`derive_mbp`), shaped as Databento's MBP-1 / MBP-10: one record
//   per recorded add, cancel or modify at a level inside the top-N window (before
//   or after it), per trade print and per clear, each with the top N levels of
//   both sides (price, total size, order count) after it.
//
// `mbp_to_l2` turns MBP records (a vendor's file) into level updates: at every
// record that ends an event, the levels that differ from the previous such
// record's window. Level updates derived from an MBO stream and from the MBP
// records derived from it are equal row for row.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "overlay_simulator.hpp"

namespace mbo::sim {

inline constexpr std::uint8_t kLevelUpdate = 'U';  // an L2 row: a level's new total size
inline constexpr std::uint8_t kNoSide = 'N';

// Level updates and trade prints, one row each, in time order.
struct L2Rows {
    std::vector<std::int64_t> ts_ns;
    std::vector<std::int64_t> ts_event;
    std::vector<std::uint8_t> action;   // kLevelUpdate, kTrade or kClear
    std::vector<std::uint8_t> side;     // the level's side; a trade's aggressor side (kNoSide: unknown)
    std::vector<std::int64_t> price_ticks;
    std::vector<std::int64_t> size;     // a level's new total (0: it left the window); a trade's size
    std::vector<std::int32_t> level;    // a level's index on its side (0: best); -1 when it left, and for trades
    std::vector<std::int32_t> count;    // orders at the level (-1: not known); -1 for trades
    std::vector<std::uint8_t> flags;    // kFlagLast on the last row of each event

    void push(std::int64_t ts, std::int64_t ts_ev, std::uint8_t act, std::uint8_t sd, std::int64_t price,
              std::int64_t sz, std::int32_t lvl, std::int32_t cnt);
    std::size_t size_rows() const noexcept { return ts_ns.size(); }
};

// MBP records: the record's own fields, then `levels` levels per side, row-major
// (record r, level i at r * levels + i). An empty level has price kEmptyLevel.
struct MbpRows {
    static constexpr std::int64_t kEmptyLevel = std::numeric_limits<std::int64_t>::max();
    std::int32_t levels = 0;
    std::vector<std::int64_t> ts_ns;
    std::vector<std::int64_t> ts_event;
    std::vector<std::uint8_t> action;   // A, C, M, T or R
    std::vector<std::uint8_t> side;
    std::vector<std::uint8_t> depth;    // the level's index the record touched
    std::vector<std::int64_t> price_ticks;
    std::vector<std::int64_t> size;     // the recorded order quantity (a trade's size)
    std::vector<std::uint8_t> flags;    // kFlagLast on the last record of an event; kFlagSnapshot kept
    std::vector<std::int64_t> bid_px, ask_px, bid_sz, ask_sz;
    std::vector<std::int32_t> bid_ct, ask_ct;
    std::size_t size_rows() const noexcept { return ts_ns.size(); }
};

// MBP records as borrowed columns (a file read into NumPy).
struct MbpView {
    std::int64_t count = 0;
    std::int32_t levels = 0;
    const std::int64_t* ts_ns = nullptr;
    const std::int64_t* ts_event = nullptr;
    const std::uint8_t* action = nullptr;
    const std::uint8_t* side = nullptr;
    const std::int64_t* price_ticks = nullptr;
    const std::int64_t* size = nullptr;
    const std::uint8_t* flags = nullptr;
    const std::int64_t* bid_px = nullptr;  // count x levels
    const std::int64_t* ask_px = nullptr;
    const std::int64_t* bid_sz = nullptr;
    const std::int64_t* ask_sz = nullptr;
    const std::int32_t* bid_ct = nullptr;
    const std::int32_t* ask_ct = nullptr;
};

// `levels` >= 1. The stream's prints are its trades with a side (DBN), or, in a
// stream that has none, its fills at the opposite side (LOBSTER executions, hidden
// ones too) and its trades without a side.
L2Rows derive_l2(const EventColumns& events, std::int32_t levels);
MbpRows derive_mbp(const EventColumns& events, std::int32_t levels);
L2Rows mbp_to_l2(const MbpView& records);

}  // namespace mbo::sim
