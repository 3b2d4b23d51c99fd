// FIFO queues whose entries are nodes of one shared pool, linked by index in both
// directions: append at the back, take from the front, and unlink any entry from
// the middle in constant time given its node. A queue is just its two ends, so a
// caller can keep one inside another record (a price level, say). Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "index_pool.hpp"

namespace mbo {

// The two ends of one queue; kNil when it is empty.
struct QueueEnds {
    std::uint32_t head = kNil;
    std::uint32_t tail = kNil;
    bool empty() const noexcept { return head == kNil; }
};

template <class Payload>
class QueuePool {
public:
    // Appends a new node holding `payload` at the back of `queue`; returns the node.
    std::uint32_t push_back(QueueEnds& queue, const Payload& payload) {
        Node fresh;
        fresh.payload = payload;
        const std::uint32_t node = nodes_.allocate(fresh);
        link_back(queue, node);
        return node;
    }

    // Unlinks `node` from `queue` (which must hold it) and frees it.
    void remove(QueueEnds& queue, std::uint32_t node) {
        unlink(queue, node);
        nodes_.release(node);
    }

    // Takes `node` out of `queue` (which must hold it) but keeps it, payload and
    // index unchanged, for attach_back: how an entry moves to another queue.
    void detach(QueueEnds& queue, std::uint32_t node) noexcept { unlink(queue, node); }
    void attach_back(QueueEnds& queue, std::uint32_t node) noexcept { link_back(queue, node); }

    Payload& operator[](std::uint32_t node) noexcept { return nodes_[node].payload; }
    const Payload& operator[](std::uint32_t node) const noexcept { return nodes_[node].payload; }
    std::uint32_t next(std::uint32_t node) const noexcept { return nodes_[node].next; }
    std::uint32_t prev(std::uint32_t node) const noexcept { return nodes_[node].prev; }

    // Starts loading `node` (both cache lines, where it spans two).
    void prefetch(std::uint32_t node) const noexcept {
        const char* first = reinterpret_cast<const char*>(&nodes_[node]);
        __builtin_prefetch(first);
        if constexpr (sizeof(Node) < 64 && 64 % sizeof(Node) != 0) __builtin_prefetch(first + sizeof(Node) - 1);
    }
    // Starts loading the nodes before and after `node` (which should be loaded).
    void prefetch_neighbours(std::uint32_t node) const noexcept {
        const Node& n = nodes_[node];
        if (n.prev != kNil) prefetch(n.prev);
        if (n.next != kNil) prefetch(n.next);
    }

    std::size_t live() const noexcept { return nodes_.live(); }
    std::size_t bytes_reserved() const noexcept { return nodes_.bytes_reserved(); }

private:
    void link_back(QueueEnds& queue, std::uint32_t node) noexcept {
        Node& n = nodes_[node];
        n.prev = queue.tail;
        n.next = kNil;
        if (queue.tail == kNil) queue.head = node;
        else nodes_[queue.tail].next = node;
        queue.tail = node;
    }

    void unlink(QueueEnds& queue, std::uint32_t node) noexcept {
        const Node& n = nodes_[node];
        if (n.prev == kNil) queue.head = n.next;
        else nodes_[n.prev].next = n.next;
        if (n.next == kNil) queue.tail = n.prev;
        else nodes_[n.next].prev = n.prev;
    }

    struct Links {
        std::uint32_t prev = kNil;
        std::uint32_t next = kNil;
        Payload payload{};
    };
    // A node whose size is a power of two up to a cache line is aligned to it, so
    // that reading one never touches two lines.
    static constexpr std::size_t kAlign =
        sizeof(Links) <= 64 && std::has_single_bit(sizeof(Links)) ? sizeof(Links) : alignof(Links);
    struct alignas(kAlign) Node : Links {};

    IndexPool<Node> nodes_;
};

}  // namespace mbo
