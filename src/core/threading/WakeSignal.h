#pragma once

#include "core/threading/SpinWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarnel::core::threading {

// Lets the consumer of a lock-free ring sleep while the ring is empty and wakes it when a producer
// pushes, instead of having it look at the ring at a fixed interval: a consumer that naps for a
// millisecond adds up to that millisecond to every frame that arrives while it naps.
//
// The producer pays one fence and one load per push while the consumer is awake; the mutex and
// the condition variable are touched only when it sleeps.
class WakeSignal {
public:
    // Producer, after each push onto the ring.
    void notify()
    {
        // Pairs with the fence in wait: either the consumer's last look at the ring sees this
        // push, or this load sees that the consumer is going to sleep.
        fullFence();
        if (!m_sleeping.load(std::memory_order_relaxed))
            return;
        if (m_sleeping.exchange(false, std::memory_order_acq_rel)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_one();
        }
    }

    // Consumer: spins a moment (see AdaptiveSpin), then sleeps until notified or until `timeout`
    // has passed, unless `ready()` (a look at the ring, made after the consumer has announced its
    // sleep) finds work at once.
    template <typename Ready>
    void wait(Ready ready, std::chrono::milliseconds timeout)
    {
        if (m_spin.spinUntil(ready))
            return;
        m_sleeping.store(true, std::memory_order_relaxed);
        fullFence();
        if (ready()) {
            m_sleeping.store(false, std::memory_order_relaxed);
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, timeout, [this] { return !m_sleeping.load(std::memory_order_acquire); });
        m_sleeping.store(false, std::memory_order_relaxed);
    }

    // Wakes a sleeping consumer whatever the ring holds (to stop it).
    void wake()
    {
        m_sleeping.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }

private:
    void fullFence()
    {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not model fences; read-modify-writes of one atomic are ordered the
        // same way (each synchronises with the one before it) and it sees those.
        m_fence.fetch_add(0, std::memory_order_seq_cst);
#else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }

    AdaptiveSpin m_spin;                 // the consumer's
    std::atomic<bool> m_sleeping{false}; // atomic; set by the consumer, cleared by whoever wakes it
    std::mutex m_mutex;                  // guards nothing but the sleep itself (for m_cv)
    std::condition_variable m_cv;
#if defined(__SANITIZE_THREAD__)
    std::atomic<unsigned> m_fence{0}; // atomic; stands in for the fences under ThreadSanitizer
#endif
};

} // namespace quarnel::core::threading
