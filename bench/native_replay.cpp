// Native replay of a column file with the engine and the reference engine: the
// cost of an event without Python, heap allocations per event once the book has
// reached its size, memory per resting order, and the cost of cancelling an order
// at the front, middle and back of a deep level. Checks that both engines end in
// the same book before printing a figure.
//
//   native_replay COLUMNS_FILE
//
// The column file is what bench/replay_bench.py writes: the 8 bytes "MBOCOLS1",
// the row count as little-endian uint64, then the six columns back to back
// (ts_ns int64, action uint8, side uint8, price_ticks int64, size int32, order_id int64).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "matching_engine.hpp"
#include "reference/matching_engine.hpp"

namespace {

std::uint64_t g_allocations = 0;  // operator new calls, counted below
const bool kPrefetch = std::getenv("NO_PREFETCH") == nullptr;

}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Columns {
    std::vector<std::int64_t> ts_ns;
    std::vector<std::uint8_t> action;
    std::vector<std::uint8_t> side;
    std::vector<std::int64_t> price_ticks;
    std::vector<std::int32_t> size;
    std::vector<std::int64_t> order_id;
    std::size_t rows() const { return ts_ns.size(); }
};

template <class T>
void read_column(std::ifstream& in, std::vector<T>& column, std::uint64_t rows) {
    column.resize(rows);
    in.read(reinterpret_cast<char*>(column.data()), static_cast<std::streamsize>(rows * sizeof(T)));
}

Columns load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    std::uint64_t rows = 0;
    in.read(magic, 8);
    in.read(reinterpret_cast<char*>(&rows), 8);
    if (!in || std::memcmp(magic, "MBOCOLS1", 8) != 0) {
        std::fprintf(stderr, "native_replay: %s is not a column file\n", path);
        std::exit(2);
    }
    Columns c;
    read_column(in, c.ts_ns, rows);
    read_column(in, c.action, rows);
    read_column(in, c.side, rows);
    read_column(in, c.price_ticks, rows);
    read_column(in, c.size, rows);
    read_column(in, c.order_id, rows);
    if (!in) {
        std::fprintf(stderr, "native_replay: %s is truncated\n", path);
        std::exit(2);
    }
    return c;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Engine>
void replay(Engine& engine, const Columns& c, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if constexpr (requires { engine.prefetch(std::int64_t{0}, 0); }) {
            if (i + 16 < to && kPrefetch) engine.prefetch(c.order_id[i + 16], 0);
            if (i + 8 < to && kPrefetch) engine.prefetch(c.order_id[i + 8], 1);
            if (i + 4 < to && kPrefetch) engine.prefetch(c.order_id[i + 4], 2);
        }
        engine.apply_event_code_logged(c.ts_ns[i], static_cast<char>(c.action[i]), static_cast<char>(c.side[i]),
                                       c.price_ticks[i], c.size[i], c.order_id[i]);
    }
}

// The same replay reading the best bid and ask after every row, as a marked batch
// does, into a buffer made once; returns the marks' checksum.
std::int64_t replay_with_tops(mbo::MatchingEngineCpp& engine, const Columns& c, std::vector<std::int64_t>& sums) {
    std::int64_t check = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < c.rows(); ++i) {
        if (i + 16 < c.rows()) engine.prefetch(c.order_id[i + 16], 0);
        if (i + 8 < c.rows()) engine.prefetch(c.order_id[i + 8], 1);
        if (i + 4 < c.rows()) engine.prefetch(c.order_id[i + 4], 2);
        engine.apply_event_code_logged(c.ts_ns[i], static_cast<char>(c.action[i]), static_cast<char>(c.side[i]),
                                       c.price_ticks[i], c.size[i], c.order_id[i]);
        const mbo::BookTop top = engine.book_top();
        if (top.best_bid >= 0 && top.best_ask >= 0) sums[k++] = top.best_bid + top.best_ask;
    }
    for (std::size_t i = 0; i < k; ++i) check += sums[i];
    return check;
}

// Best of `repeat` replays of the whole stream into a fresh engine, in ns/event.
template <class Engine>
double replay_ns(const Columns& c, int repeat) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        Engine engine;
        const auto start = std::chrono::steady_clock::now();
        replay(engine, c, 0, c.rows());
        best = std::min(best, seconds_since(start));
    }
    return best / static_cast<double>(c.rows()) * 1e9;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "CHECK FAILED: %s\n", what);
        std::exit(1);
    }
}

bool same_depth(const mbo::BookDepth& a, const mbo::BookDepth& b) {
    auto same = [](const std::vector<mbo::DepthLevel>& x, const std::vector<mbo::DepthLevel>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].price_ticks != y[i].price_ticks || x[i].size != y[i].size) return false;
        return true;
    };
    return same(a.bids, b.bids) && same(a.asks, b.asks);
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Cancels `k` orders at one place in a level of `depth` market orders, then puts
// `k` new ones at the back so the depth holds; returns ns per cancel.
template <class Engine>
double cancel_ns(std::size_t depth, const char* where, std::size_t k, int rounds) {
    Engine engine;
    std::vector<std::int64_t> queue;  // ids in queue order
    std::int64_t next_id = 1;
    std::int64_t ts = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        engine.apply_event_code_logged(ts++, 'A', 'B', 1000, 5, next_id);
        queue.push_back(next_id++);
    }
    double total = 0;
    for (int round = 0; round < rounds; ++round) {
        std::size_t first = 0;
        if (std::strcmp(where, "middle") == 0) first = queue.size() / 2 - k / 2;
        else if (std::strcmp(where, "back") == 0) first = queue.size() - k;
        std::vector<std::int64_t> gone(queue.begin() + static_cast<std::ptrdiff_t>(first),
                                       queue.begin() + static_cast<std::ptrdiff_t>(first + k));
        // Back: cancel from the last one inwards, so each stands at the back when it goes.
        if (std::strcmp(where, "back") == 0) std::reverse(gone.begin(), gone.end());
        const auto start = std::chrono::steady_clock::now();
        for (const std::int64_t id : gone) engine.apply_event_code_logged(ts++, 'C', 'B', 1000, 5, id);
        total += seconds_since(start);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.begin() + static_cast<std::ptrdiff_t>(first + k));
        for (std::size_t i = 0; i < k; ++i) {
            engine.apply_event_code_logged(ts++, 'A', 'B', 1000, 5, next_id);
            queue.push_back(next_id++);
        }
    }
    const auto top = engine.book_depth(1);
    check(top.bids.size() == 1 && top.bids[0].size == static_cast<std::int64_t>(depth) * 5, "cancel benchmark depth");
    return total / static_cast<double>(k * static_cast<std::size_t>(rounds)) * 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: native_replay COLUMNS_FILE\n");
        return 2;
    }
    const Columns c = load(argv[1]);
    const std::size_t n = c.rows();
    std::printf("native replay of %zu events (no Python)\n", n);

    // Same final book from both engines before any figure counts.
    mbo::MatchingEngineCpp engine;
    mbo::reference::MatchingEngineCpp reference;
    replay(engine, c, 0, n / 2);
    const std::uint64_t before = g_allocations;
    replay(engine, c, n / 2, n);
    const std::uint64_t steady_allocations = g_allocations - before;
    replay(reference, c, 0, n);
    check(same_depth(engine.book_depth(1 << 30), reference.book_depth(1 << 30)), "final books differ");
    check(engine.check_invariants(true).empty(), "engine self-check");

    const double fast = replay_ns<mbo::MatchingEngineCpp>(c, 5);
    const double slow = replay_ns<mbo::reference::MatchingEngineCpp>(c, 2);
    std::printf("%-52s%10.1f ns/event\n", "engine, apply_event_code_logged per row", fast);
    std::printf("%-52s%10.1f ns/event\n", "reference engine, same loop", slow);
    {
        std::vector<std::int64_t> sums(n);
        double best = 1e300;
        for (int r = 0; r < 5; ++r) {
            mbo::MatchingEngineCpp marked;
            const auto start = std::chrono::steady_clock::now();
            replay_with_tops(marked, c, sums);
            best = std::min(best, seconds_since(start));
        }
        std::printf("%-52s%10.1f ns/event\n", "engine, same loop reading the top after every row",
                    best / static_cast<double>(n) * 1e9);
    }
    std::printf("%-52s%10.1fx\n", "speed-up", slow / fast);
    std::printf("%-52s%10.3f per event (%llu in the second half)\n", "heap allocations once the book is built",
                static_cast<double>(steady_allocations) / static_cast<double>(n - n / 2),
                static_cast<unsigned long long>(steady_allocations));
    std::printf("%-52s%10.1f MiB reserved, %zu orders resting, %.0f bytes per order\n",
                "engine containers after the replay", static_cast<double>(engine.bytes_reserved()) / (1 << 20),
                engine.queued_orders(),
                static_cast<double>(engine.bytes_reserved()) / static_cast<double>(engine.queued_orders()));

    std::printf("\ncancel of one order in a level of 10,000 (best of rounds, 1,000 cancels each):\n");
    std::printf("%-10s%16s%16s\n", "position", "engine ns", "reference ns");
    for (const char* where : {"front", "middle", "back"}) {
        const double ours = cancel_ns<mbo::MatchingEngineCpp>(10'000, where, 1'000, 20);
        const double theirs = cancel_ns<mbo::reference::MatchingEngineCpp>(10'000, where, 1'000, 3);
        std::printf("%-10s%16.1f%16.1f\n", where, ours, theirs);
    }
    std::printf("\npeak RSS of this process: %.1f MiB\n", static_cast<double>(peak_rss_kb()) / 1024);
    return 0;
}
