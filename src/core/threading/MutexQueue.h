#pragma once

#include "core/threading/SpinWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace quarnel::core::threading {

// First-in first-out queue for any number of producers and consumers, optionally bounded.
// Consumers wait with a time-out and stop waiting when the caller's running flag drops; items
// still queued after that are handed out without waiting, so queued work drains after a stop.
template <typename T>
class MutexQueue {
public:
    // maxDepth 0: unbounded for tryPush too.
    explicit MutexQueue(std::size_t maxDepth)
        : m_maxDepth(maxDepth)
    {
    }

    MutexQueue(const MutexQueue&) = delete;
    MutexQueue& operator=(const MutexQueue&) = delete;

    // False when the queue already holds maxDepth items; the item is then dropped with the call.
    bool tryPush(T item)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_maxDepth != 0 && m_queue.size() >= m_maxDepth)
                return false;
            m_queue.push_back(std::move(item));
            m_size.store(m_queue.size(), std::memory_order_release);
        }
        // Outside the lock, so that a woken consumer does not at once block on it again.
        m_cv.notify_all();
        return true;
    }

    // Always appends, past the maximum depth if need be.
    void push(T item)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(item));
            m_size.store(m_queue.size(), std::memory_order_release);
        }
        m_cv.notify_all();
    }

    // Waits at most `timeout` for an item or for `running` to drop, then takes the front item if
    // there is one. Dropping the flag wakes nobody: a waiter notices it at its next wake-up.
    bool popWaitFor(T& out, const std::atomic<bool>& running, std::chrono::milliseconds timeout)
    {
        // A moment of spinning before the wait (see AdaptiveSpin); none when no wait is asked for.
        if (timeout.count() > 0) {
            m_spin.spinUntil([&] {
                return m_size.load(std::memory_order_acquire) != 0 || !running.load(std::memory_order_acquire);
            });
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ready = m_cv.wait_for(lock, timeout, [&] {
            return !m_queue.empty() || !running.load(std::memory_order_acquire);
        });
        if (!ready || m_queue.empty())
            return false;
        out = std::move(m_queue.front());
        m_queue.pop_front();
        m_size.store(m_queue.size(), std::memory_order_release);
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;  // waited on with m_mutex; signalled on every append
    std::deque<T> m_queue;         // guarded by m_mutex
    // m_queue's size, written under m_mutex; atomic, read without it by spinning consumers.
    std::atomic<std::size_t> m_size{0};
    AdaptiveSpin m_spin; // shared by the consumers
    const std::size_t m_maxDepth;  // set at construction, read-only after
};

} // namespace quarnel::core::threading
