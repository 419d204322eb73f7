#pragma once

#include "core/threading/SpinWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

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
            // Where it sleeps was stored before it announced the sleep, which the exchange read.
            if (m_inLoop.load(std::memory_order_relaxed) && callWakeUp())
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_one();
        }
    }

    // For a consumer that sleeps in an event loop (waitIn): how to end that sleep from any thread.
    // The consumer sets it before it first sleeps there, and clears it (an empty function) before
    // what it calls goes away; a wake-up in progress finishes first.
    void setWakeUp(std::function<void()> wakeUp)
    {
        std::lock_guard<std::mutex> lock(m_wakeUpMutex);
        m_wakeUp = std::move(wakeUp);
    }

    // Consumer: spins a moment (see AdaptiveSpin), then sleeps until notified or until `timeout`
    // has passed, unless `ready()` (a look at the ring, made after the consumer has announced its
    // sleep) finds work at once.
    template <typename Ready>
    void wait(Ready ready, std::chrono::milliseconds timeout)
    {
        m_inLoop.store(false, std::memory_order_relaxed);
        if (!announceSleep(ready))
            return;
        const auto asleep = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, timeout, [this] { return !m_sleeping.load(std::memory_order_acquire); });
        m_sleeping.store(false, std::memory_order_relaxed);
        m_spin.sleptFor(std::chrono::steady_clock::now() - asleep);
    }

    // Consumer: as above without a time-out; only notify or wake ends the sleep, so a consumer
    // with nothing to do never wakes.
    template <typename Ready>
    void wait(Ready ready)
    {
        m_inLoop.store(false, std::memory_order_relaxed);
        if (!announceSleep(ready))
            return;
        const auto asleep = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_sleeping.load(std::memory_order_acquire); });
        m_sleeping.store(false, std::memory_order_relaxed);
        m_spin.sleptFor(std::chrono::steady_clock::now() - asleep);
    }

    // Consumer: as above, but the sleep is `block()`, an event loop's wait for more events, which
    // the function given to setWakeUp ends. The block may also end for events of its own, with
    // nothing on the ring: the caller looks again. A consumer may sleep one way or the other from
    // one sleep to the next; a notify wakes it where it sleeps.
    template <typename Ready, typename Block>
    void waitIn(Ready ready, Block block)
    {
        m_inLoop.store(true, std::memory_order_relaxed);
        if (!announceSleep(ready))
            return;
        const auto asleep = std::chrono::steady_clock::now();
        block();
        m_sleeping.store(false, std::memory_order_relaxed);
        m_spin.sleptFor(std::chrono::steady_clock::now() - asleep);
    }

    // Wakes a sleeping consumer whatever the ring holds (to stop it, or to have it sleep elsewhere
    // next time), wherever it sleeps.
    void wake()
    {
        m_sleeping.store(false, std::memory_order_release);
        callWakeUp();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }

private:
    // Only on the way to a sleeper, never per push: the lock keeps the function (and what it
    // calls) alive while it runs.
    bool callWakeUp()
    {
        std::lock_guard<std::mutex> lock(m_wakeUpMutex);
        if (!m_wakeUp)
            return false;
        m_wakeUp();
        return true;
    }

    // False when `ready()` found work, during the spin or after the sleep was announced.
    template <typename Ready>
    bool announceSleep(Ready& ready)
    {
        if (m_spin.spinUntil(ready))
            return false;
        // Release: a notifier that reads the announcement also reads where the sleep is (m_inLoop).
        m_sleeping.store(true, std::memory_order_release);
        fullFence();
        if (ready()) {
            m_sleeping.store(false, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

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

    std::mutex m_wakeUpMutex;            // guards m_wakeUp and each call of it
    std::function<void()> m_wakeUp;      // guarded by m_wakeUpMutex
    AdaptiveSpin m_spin;                 // the consumer's
    std::atomic<bool> m_sleeping{false}; // atomic; set by the consumer, cleared by whoever wakes it
    std::atomic<bool> m_inLoop{false};   // atomic; the consumer's: its sleep is waitIn's block
    std::mutex m_mutex;                  // guards nothing but the sleep itself (for m_cv)
    std::condition_variable m_cv;
#if defined(__SANITIZE_THREAD__)
    std::atomic<unsigned> m_fence{0}; // atomic; stands in for the fences under ThreadSanitizer
#endif
};

} // namespace quarnel::core::threading
