#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarnel::core::memory {

// Bounded ring for exactly one producer thread and one consumer thread, without a lock and
// without allocation after construction. Several producers (or consumers) must serialise their
// calls with a lock of their own.
template <typename T>
class LockFreeQueue {
public:
    explicit LockFreeQueue(std::size_t capacity)
        : m_capacity(capacity + 1)
        , m_data(m_capacity)
    {
    }

    LockFreeQueue(const LockFreeQueue&) = delete;
    LockFreeQueue& operator=(const LockFreeQueue&) = delete;

    // Producer only. On false (ring full) the item stays untouched with the caller.
    bool push(T&& item)
    {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        const std::size_t next = increment(head);
        if (next == m_tail.load(std::memory_order_acquire))
            return false;
        m_data[head] = std::move(item);
        // Publishes the written slot to the consumer's acquire load of m_head.
        m_head.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. On false (ring empty) the target is left unchanged. The slot keeps a
    // moved-from item, so items already taken out hold no resources in the ring.
    bool pop(T& out)
    {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire))
            return false;
        out = std::move(m_data[tail]);
        // Hands the emptied slot back to the producer's acquire load of m_tail.
        m_tail.store(increment(tail), std::memory_order_release);
        return true;
    }

    // Whether a pop would fail now. Any thread; on another than the consumer's, a look that the
    // two sides may change at once.
    bool empty() const
    {
        return m_tail.load(std::memory_order_relaxed) == m_head.load(std::memory_order_acquire);
    }

    // Any thread.
    std::size_t capacity() const { return m_capacity - 1; }

private:
    std::size_t increment(std::size_t index) const { return (index + 1) % m_capacity; }

    // One slot stays empty to tell a full ring from an empty one.
    const std::size_t m_capacity;
    // Slots: a slot belongs to the producer from head up to tail - 1 and to the consumer from
    // tail up to head - 1; ownership passes only through the two indices below.
    std::vector<T> m_data;
    // Written by the producer only, atomic; on a cache line of its own.
    alignas(64) std::atomic<std::size_t> m_head{0};
    // Written by the consumer only, atomic; on a cache line of its own.
    alignas(64) std::atomic<std::size_t> m_tail{0};
};

} // namespace quarnel::core::memory
