// The recorded rows and the market book: stream survey, levels, adds, cancels, modifies, clears, hash.

#include "overlay_simulator.hpp"
#include "overlay_simulator_internal.hpp"

#include "time_math.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace mbo::sim {

// Reads every row once, keeping the first row of each kind of problem, whether any kFill row
// appears, and the largest step that divides every positive price of the adds and modifies.
StreamSurvey survey_stream(const EventColumns& events) noexcept {
    StreamSurvey survey;
    auto note = [&](StreamProblem problem, std::int64_t row) {
        std::int64_t& first = survey.first_row[static_cast<int>(problem)];
        // Only the earliest row of a problem is kept; later rows of the same problem are ignored.
        if (first < 0) first = row;
    };
    std::uint64_t step = 0;
    for (std::int64_t row = 0; row < events.count; ++row) {
        const std::uint8_t action = events.action[row];
        const std::uint8_t side = events.side[row];
        const std::int32_t size = events.size[row];
        const bool two_sided = side == kBid || side == kAsk;
        switch (action) {
            case kAdd:
            case kCancel:
            case kModify:
                if (!two_sided) note(StreamProblem::kSideNotBidAsk, row);
                // A modify may have size zero, which takes the order out; an add or a cancel needs
                // at least one.
                if (size < (action == kModify ? 0 : 1)) note(StreamProblem::kSizeNotPositive, row);
                // Cancels take no part in the price step.
                if (action != kCancel) {
                    const std::int64_t price = events.price_ticks[row];
                    // A price the step already divides leaves it as it is; otherwise the step
                    // becomes the gcd of the two. For prices 250, 500 and 150 the step goes 250,
                    // stays 250, then becomes 50.
                    if (price > 0 && price != std::numeric_limits<std::int64_t>::max() &&
                        (step == 0 || static_cast<std::uint64_t>(price) % step != 0))
                        step = std::gcd(step, static_cast<std::uint64_t>(price));
                }
                break;
            case kTrade:
            case kFill:
                // An execution row may also carry side 'N'.
                if (!two_sided && side != 'N') note(StreamProblem::kExecutionSide, row);
                if (size < 1) note(StreamProblem::kSizeNotPositive, row);
                // Only kFill rows set has_fills; kTrade rows do not.
                survey.has_fills = survey.has_fills || action == kFill;
                break;
            // A clear is not checked for side or size.
            case kClear:
                break;
            default:
                note(StreamProblem::kUnknownAction, row);
                if (size < 1) note(StreamProblem::kSizeNotPositive, row);
        }
        // Times are compared between neighbouring rows of every action, clears included.
        if (row > 0 && events.ts_ns[row] < events.ts_ns[row - 1]) note(StreamProblem::kBackwards, row);
    }
    // Stays zero when no row had a price that counts.
    survey.price_step = static_cast<std::int64_t>(step);
    return survey;
}

// ---- market book ----------------------------------------------------------

OverlaySimulator::Level* OverlaySimulator::level_at(std::uint8_t side, std::int64_t price) noexcept {
    // Null when the side has no level at that price; level_for below gets one instead.
    return side == kBid ? bids_.find(price) : asks_.find(price);
}

const OverlaySimulator::Level* OverlaySimulator::level_at(std::uint8_t side, std::int64_t price) const noexcept {
    return side == kBid ? bids_.find(price) : asks_.find(price);
}

OverlaySimulator::Level& OverlaySimulator::level_for(std::uint8_t side, std::int64_t price) {
    return side == kBid ? bids_.get(price) : asks_.get(price);
}

std::uint64_t OverlaySimulator::level_hash(std::uint8_t side, std::int64_t price, std::int64_t aggregate) noexcept {
    // The side goes into the top byte, so a bid and an ask at the same price and size hash
    // differently.
    return mix(mix(static_cast<std::uint64_t>(price) ^ (std::uint64_t{side} << 56)) ^ static_cast<std::uint64_t>(aggregate));
}

void OverlaySimulator::hash_level(std::uint8_t side, std::int64_t price, std::int64_t aggregate, bool add) noexcept {
    const std::uint64_t h = level_hash(side, price, aggregate);
    // The book's hash is a plain wrapping sum of level hashes, so a level is taken out by
    // subtracting what it added, and book_hash gets the same sum by adding the levels up from
    // scratch.
    book_hash_ = add ? book_hash_ + h : book_hash_ - h;
}

void OverlaySimulator::set_aggregate(std::uint8_t side, std::int64_t price, Level& level, std::int64_t aggregate) {
    // An aggregate never goes below zero.
    aggregate = std::max<std::int64_t>(aggregate, 0);
    // No change, no effect: taken is kept and our queues are not looked at.
    if (aggregate == level.aggregate) return;
    if (trace_on_) {  // kept up to date only while tracing; book_hash() works it out otherwise
        if (level.aggregate > 0) hash_level(side, price, level.aggregate, false);
        if (aggregate > 0) hash_level(side, price, aggregate, true);
    }
    // A level is active exactly while its aggregate is above zero.
    if ((level.aggregate > 0) != (aggregate > 0)) {
        if (side == kBid) bids_.set_active(price, aggregate > 0);
        else asks_.set_active(price, aggregate > 0);
    }
    level.aggregate = aggregate;
    level.taken = 0;  // the recording changed the level: what we took is back
    // Only bids at or above watch_bid_from_ and asks at or below watch_ask_to_ mark the book as
    // changed.
    if (watch_book_ && (side == kBid ? price >= watch_bid_from_ : price <= watch_ask_to_)) book_changed_ = true;
    // Our resting orders at this level see their queue again after every change of its size.
    if (level.own.head != kNil) queues_changed(level);
}

void OverlaySimulator::queues_changed(Level& level) {
    // Each of our orders on the level is looked at again in list order.
    if (rebuilding_) return;  // our orders wait for the rebuilt book; requeue_after_clear looks at them
    for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node)) {
        const std::int64_t id = own_nodes_[node];
        queue_looked_at(id, own(id), level);
    }
}

void OverlaySimulator::queue_looked_at(std::int64_t order_id, OwnOrder& order, const Level& level) {
    // The size ahead of our order is its known part plus the level's unknown part, never more than
    // the whole level.
    const std::int64_t ahead = std::min(order.known_ahead + level.unknown(), level.aggregate);
    // A shrinking queue ahead counts as taken from ahead: with ahead_seen 10 and now 7,
    // taken_ahead grows by 3.
    if (ahead < order.ahead_seen) {
        // A new queue epoch starts the count from zero.
        if (order.taken_epoch != queue_epoch_) {
            order.taken_ahead = 0;
            order.taken_epoch = queue_epoch_;
        }
        order.taken_ahead += order.ahead_seen - ahead;
    }
    order.ahead_seen = ahead;
    // Each order is listed once until clear_queue_changes clears the list.
    if (watch_queues_ && !order.queue_listed) {
        order.queue_listed = true;
        queue_dirty_.push_back(order_id);
    }
}

void OverlaySimulator::clear_queue_changes() noexcept {
    for (const std::int64_t id : queue_dirty_) own(id).queue_listed = false;
    queue_dirty_.clear();
}

void OverlaySimulator::watch_book(std::int64_t bid_from, std::int64_t ask_to) noexcept {
    watch_bid_from_ = bid_from;
    watch_ask_to_ = ask_to;
    // Watching stays off only when the range is left at kMaxPrice for bids and kMinPrice for asks.
    watch_book_ = bid_from != kMaxPrice || ask_to != kMinPrice;
}

void OverlaySimulator::tidy(std::uint8_t side, std::int64_t price) {
    if (side == kBid) bids_.release(price);
    else asks_.release(price);
}

void OverlaySimulator::shift_ahead(Level& level, std::uint64_t seq, std::int64_t size, std::int64_t orders) {
    for (std::uint32_t node = level.own.head; node != kNil; node = own_nodes_.next(node)) {
        OwnOrder& order = own(own_nodes_[node]);
        // Only our orders with a higher seq, those that came after this market order, have it
        // ahead of them. Removing an order of 5 gives them -5 in size and -1 in orders.
        if (order.seq > seq) {
            order.known_ahead += size;
            order.orders_ahead += orders;
        }
    }
}

void OverlaySimulator::market_add(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                  std::int32_t spent, bool snapshot, std::int64_t row) {
    // Space is reserved first, so the claim further down cannot fail after the node is already in
    // the level.
    market_by_id_.reserve_one();  // nothing after the new entry can fail
    // An add of zero or negative size never enters the book.
    if (size <= 0) {
        // An add of nothing: a repeated live id still replaces (removes) the earlier order.
        if (const std::uint32_t earlier = market_by_id_.find(order_id); earlier != kNil) {
            const MarketOrder gone = market_nodes_[earlier];
            market_remove(earlier);
            tidy(gone.side, gone.price_ticks);
        }
        return;
    }
    // A repeated live id replaces the earlier order, and keeps what it gave us.
    if (const std::uint32_t earlier = market_by_id_.find(order_id); earlier != kNil)
        spent = std::max(spent, market_nodes_[earlier].spent);
    Level& level = level_for(side, price);
    // Spent is held between zero and the order's size.
    spent = std::clamp(spent, 0, size);
    const std::uint32_t node = market_nodes_.push_back(
        level.market, MarketOrder{order_id, price, next_seq_++, size, spent, side, snapshot});
    if (std::uint32_t& indexed = market_by_id_.claim(order_id); indexed == kNil) {
        indexed = node;
    } else {
        // A repeated live id replaces the earlier order.
        const std::uint32_t earlier = indexed;
        // The index already points at the new node, so the earlier one is only unlinked, not
        // erased by id.
        indexed = node;
        const MarketOrder gone = market_nodes_[earlier];
        market_unlink(earlier);
        // The earlier level is handed to tidy only when it is not the level just added to.
        if (gone.side != side || gone.price_ticks != price) tidy(gone.side, gone.price_ticks);
    }
    // The level is looked up again after the earlier order was unlinked.
    Level& here = level_for(side, price);
    here.known += size;
    here.spent += spent;
    if (snapshot) here.snapshot += size;
    set_aggregate(side, price, here, here.aggregate + size);
    // A new order at or through our price would have traded with us. Orders of a
    // snapshot were there before: they cross nothing.
    if (!snapshot && spent < size && own_reaches(opposite(side), price)) cross(node, size - spent, row);
}

bool OverlaySimulator::locks_recorded_book(std::uint8_t side, std::int64_t price) const noexcept {
    // A bid at this price meets the recorded book when the best ask is at or below it; an ask when
    // the best bid is at or above it.
    if (side == kBid) return asks_.has_active() && asks_.best() <= price;
    return bids_.has_active() && bids_.best() >= price;
}

void OverlaySimulator::market_reduce(std::uint32_t node, std::int64_t by) {
    MarketOrder& order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    order.size -= static_cast<std::int32_t>(by);
    // What was spent can never exceed what is left: with size 10 and spent 8, reducing by 5 gives
    // size 5 and spent 5, and the level's spent drops by 3.
    if (order.spent > order.size) {
        level.spent -= order.spent - order.size;
        order.spent = order.size;
    }
    level.known -= by;
    if (order.snapshot) level.snapshot -= by;
    // Our orders behind it lose the reduced size from ahead, but the order still counts as one
    // order ahead.
    shift_ahead(level, order.seq, -by, 0);
    set_aggregate(order.side, order.price_ticks, level, level.aggregate - by);
}

void OverlaySimulator::market_remove(std::uint32_t node) {
    // The id leaves the index first; market_unlink then takes the node off its level.
    market_by_id_.erase(market_nodes_[node].order_id);
    market_unlink(node);
}

void OverlaySimulator::market_unlink(std::uint32_t node) {
    // Copied, because the node is removed from the list below.
    const MarketOrder order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    level.known -= order.size;
    level.spent -= order.spent;
    if (order.snapshot) level.snapshot -= order.size;
    shift_ahead(level, order.seq, -order.size, -1);
    market_nodes_.remove(level.market, node);
    set_aggregate(order.side, order.price_ticks, level, level.aggregate - order.size);
}

void OverlaySimulator::market_move_to_back(std::uint32_t node) {
    MarketOrder& order = market_nodes_[node];
    Level& level = *level_at(order.side, order.price_ticks);
    // Our orders behind it no longer have it ahead, as if it had left.
    shift_ahead(level, order.seq, -order.size, -1);  // it is now behind all our orders
    market_nodes_.detach(level.market, node);
    market_nodes_.attach_back(level.market, node);
    // A fresh seq puts it behind every order now at the level, our orders included.
    order.seq = next_seq_++;
    // The level's size is the same, so set_aggregate would not look at our queues; this does it
    // instead.
    if (level.own.head != kNil) queues_changed(level);
}

void OverlaySimulator::apply_cancel(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id) {
    // An empty cancel changes nothing.
    if (size <= 0) return;
    const std::uint32_t node = market_by_id_.find(order_id);
    if (node != kNil) {
        const MarketOrder order = market_nodes_[node];
        // A cancel of at least the order's size removes it; a smaller one only reduces it.
        if (size >= order.size) market_remove(node);
        else market_reduce(node, size);
        tidy(order.side, order.price_ticks);
        return;
    }
    // An order we never saw arrive rested before the recording began: it is part
    // of the level's size from before the recording, and then of the orders of
    // the starting snapshot, front first (a snapshot made of one order per level
    // stands for many). It is never one of the orders we saw arrive: what is not
    // in the book (no size from before the recording, as in a message file
    // without its starting book) the book does not lose.
    Level* level = level_at(side, price);
    if (level == nullptr || level->aggregate == 0) return;
    // The unknown part goes first, then snapshot orders: with 4 unknown and 6 from the snapshot, a
    // cancel of 7 takes 4 and then 3; any size beyond both is dropped.
    const std::int64_t from_unknown = std::min<std::int64_t>(size, level->unknown());
    const std::int64_t from_snapshot = std::min<std::int64_t>(size - from_unknown, level->snapshot);
    std::int64_t taken = 0;  // from snapshot orders, which takes it off the level too
    for (std::uint32_t at = level->market.head; at != kNil && taken < from_snapshot;) {
        // The next node is read first, since removing this one unlinks it.
        const std::uint32_t next = market_nodes_.next(at);
        const MarketOrder& order = market_nodes_[at];
        if (order.snapshot) {
            const std::int64_t part = std::min<std::int64_t>(from_snapshot - taken, order.size);
            taken += part;
            if (part == order.size) market_remove(at);
            else market_reduce(at, part);
        }
        at = next;
    }
    // Only the unknown part is taken off here; market_remove and market_reduce already took the
    // snapshot part off the aggregate.
    set_aggregate(side, price, *level, level->aggregate - from_unknown);
    tidy(side, price);
}

void OverlaySimulator::apply_modify(std::uint8_t side, std::int64_t price, std::int32_t size, std::int64_t order_id,
                                    bool snapshot, std::int64_t row) {
    const std::uint32_t node = market_by_id_.find(order_id);
    // A modify for an id never seen is taken as an add with nothing spent.
    if (node == kNil) {
        market_add(side, price, size, order_id, 0, snapshot, row);
        return;
    }
    const MarketOrder order = market_nodes_[node];
    if (order.side != side || order.price_ticks != price || size <= 0) {
        // A move (or a modify to nothing) loses its place; what it already gave
        // our orders stays given, an aggressor's remainder's too.
        market_remove(node);
        tidy(order.side, order.price_ticks);
        // With size zero or below, the add that follows enters nothing, and the id stays gone.
        market_add(side, price, size, order_id, order.spent, snapshot, row);
        return;
    }
    if (size < order.size) {
        // A smaller size keeps the order's place.
        market_reduce(node, order.size - size);
        return;
    }
    if (size == order.size) return;
    const std::int64_t more = size - order.size;
    // When the venue takes a larger size as losing priority, the order goes to the back first.
    if (config_.size_increase_loses_priority) market_move_to_back(node);
    Level& level = *level_at(side, price);
    MarketOrder& grown = market_nodes_[node];
    // Our orders behind it gain the extra size ahead; after a move to the back none are behind it.
    shift_ahead(level, grown.seq, more, 0);
    grown.size = size;
    level.known += more;
    if (grown.snapshot) level.snapshot += more;
    set_aggregate(side, price, level, level.aggregate + more);
    // The added size is new liquidity at this price and may reach our orders.
    if (!snapshot && own_reaches(opposite(side), price)) cross(node, more, row);
}

void OverlaySimulator::apply_clear() {
    std::vector<std::uint32_t> nodes;
    nodes.reserve(market_by_id_.size());
    // Nodes are gathered first, since removing them changes the index being walked.
    market_by_id_.for_each([&](std::int64_t, std::uint32_t node) { nodes.push_back(node); });
    for (const std::uint32_t node : nodes) {
        const MarketOrder order = market_nodes_[node];
        market_remove(node);
        tidy(order.side, order.price_ticks);
    }
    // Size from before the recording goes too.
    for (const std::uint8_t side : {kBid, kAsk}) {
        // Each call sets the best level's aggregate to zero, which makes it inactive, so the loop
        // ends once the side is empty.
        while (side == kBid ? bids_.has_active() : asks_.has_active()) {
            const std::int64_t price = side == kBid ? bids_.best() : asks_.best();
            set_aggregate(side, price, *level_at(side, price), 0);
            tidy(side, price);
        }
    }
    // Our resting orders go behind the book that is rebuilt, once it is.
    rebuilding_ = !resting_ids_.empty();
}

void OverlaySimulator::requeue_after_clear() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> order;  // (old seq, id)
    // Pairs of old seq and id: sorting by old seq keeps our orders in the order they had.
    for (const std::int64_t id : resting_ids_) order.emplace_back(own(id).seq, id);
    std::sort(order.begin(), order.end());
    for (const auto& [seq, id] : order) {
        OwnOrder& o = own(id);
        const Level& level = *level_at(o.side, o.price_ticks);
        // Each of our orders goes behind every market order now at its level, with a new seq in
        // its old order.
        o.seq = next_seq_++;
        o.known_ahead = level.known;
        o.orders_ahead = 0;
        for (std::uint32_t node = level.market.head; node != kNil; node = market_nodes_.next(node)) ++o.orders_ahead;
        o.ahead_seen = size_ahead(o);  // a new queue: nothing was taken from ahead of it
        queue_looked_at(id, o, level);
    }
}

// ---- the book's hash ------------------------------------------------------------

void OverlaySimulator::set_trace(bool on) {
    if (on && !trace_on_) {
        // Tracing keeps the hash up to date from here on: start from the book as it is.
        book_hash_ = 0;
        for (const std::uint8_t side : {kBid, kAsk}) {
            for (const DepthLevel& level : depth(side, std::numeric_limits<std::size_t>::max()))
                hash_level(side, level.price_ticks, level.size, true);
        }
    }
    trace_on_ = on;
}

std::uint64_t OverlaySimulator::book_hash() const {
    // Gives the same sum whether tracing is on or off.
    if (trace_on_) return book_hash_;
    std::uint64_t hash = 0;
    for (const std::uint8_t side : {kBid, kAsk})
        for (const DepthLevel& level : depth(side, std::numeric_limits<std::size_t>::max()))
            hash += level_hash(side, level.price_ticks, level.size);
    return hash;
}

std::vector<std::uint64_t> OverlaySimulator::take_trace() {
    std::vector<std::uint64_t> out;
    // Hands back everything traced and leaves trace_ empty.
    out.swap(trace_);
    return out;
}

// ---- queries ----------------------------------------------------------------------

std::int64_t OverlaySimulator::best_bid() const noexcept { return bids_.has_active() ? bids_.best() : kNoPrice; }
std::int64_t OverlaySimulator::best_ask() const noexcept { return asks_.has_active() ? asks_.best() : kNoPrice; }

std::int64_t OverlaySimulator::best_size(std::uint8_t side) const noexcept {
    // The size at the best price, or zero when the side is empty.
    if (side == kBid) return bids_.has_active() ? bids_.find(bids_.best())->aggregate : 0;
    return asks_.has_active() ? asks_.find(asks_.best())->aggregate : 0;
}

std::int64_t OverlaySimulator::level_size(std::uint8_t side, std::int64_t price_ticks) const noexcept {
    const Level* level = level_at(side, price_ticks);
    // Zero for a price with no level.
    return level != nullptr ? level->aggregate : 0;
}

std::size_t OverlaySimulator::depth_into(std::uint8_t side, DepthLevel* out, std::size_t count) const noexcept {
    const bool bid = side == kBid;
    std::size_t found = 0;
    std::int64_t price = 0;
    bool more = bid ? bids_.has_active() : asks_.has_active();
    if (more) price = bid ? bids_.best() : asks_.best();
    // Writes at most count levels, best first, and returns how many it wrote; out must have room
    // for count.
    for (; more && found < count; more = bid ? bids_.behind(price, price) : asks_.behind(price, price))
        out[found++] = {price, level_at(side, price)->aggregate};
    return found;
}

std::int64_t OverlaySimulator::nth_price(std::uint8_t side, std::size_t count) const noexcept {
    const bool bid = side == kBid;
    std::size_t found = 0;
    std::int64_t price = 0;
    bool more = bid ? bids_.has_active() : asks_.has_active();
    if (more) price = bid ? bids_.best() : asks_.best();
    for (; more; more = bid ? bids_.behind(price, price) : asks_.behind(price, price))
        if (++found >= count) return price;
    return kNoPrice;
}

std::vector<DepthLevel> OverlaySimulator::depth(std::uint8_t side, std::size_t levels) const {
    std::vector<DepthLevel> out;
    const bool bid = side == kBid;
    const std::size_t count = bid ? bids_.active_count() : asks_.active_count();
    // Reserves no more than the side has active levels.
    out.reserve(std::min(levels, count));
    std::int64_t price = 0;
    bool more = bid ? bids_.has_active() : asks_.has_active();
    if (more) price = bid ? bids_.best() : asks_.best();
    for (; more && out.size() < levels; more = bid ? bids_.behind(price, price) : asks_.behind(price, price))
        out.push_back({price, level_at(side, price)->aggregate});
    return out;
}

}  // namespace mbo::sim
