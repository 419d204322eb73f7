#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quarnel::core::threading {

// A moment of busy waiting before a consumer goes to sleep: on a fast stream the next item
// usually arrives within microseconds, and a consumer still awake spares the producer the system
// call that wakes it and itself the wake-up delay. On a slow stream the spin finds nothing and only
// takes a core from other threads, so its length adapts: it doubles after a spin that found work,
// and after a sleep so short that a longer spin would have found the work, and halves after a spin
// that found nothing, down to none. The pause instruction keeps the spinning core's sibling and
// the memory bus free meanwhile.
class AdaptiveSpin {
public:
    static constexpr int kMaxRounds = 2000; // about 20 to 40 microseconds
    static constexpr std::chrono::microseconds kShortSleep{50};

    // True when `ready()` held within the spin.
    template <typename Ready>
    bool spinUntil(Ready ready)
    {
        const int rounds = m_rounds.load(std::memory_order_relaxed);
        for (int i = 0; i < rounds; ++i) {
            if (ready()) {
                m_rounds.store(std::min(kMaxRounds, 2 * rounds + 16), std::memory_order_relaxed);
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (ready()) {
            m_rounds.store(std::min(kMaxRounds, 2 * rounds + 16), std::memory_order_relaxed);
            return true;
        }
        m_rounds.store(rounds / 2, std::memory_order_relaxed);
        return false;
    }

    // After a sleep that followed a spin which found nothing: one ended by work this soon (a wake-up
    // costs the producer a system call) asks for a longer spin next time.
    void sleptFor(std::chrono::steady_clock::duration slept)
    {
        if (slept < kShortSleep) {
            const int rounds = m_rounds.load(std::memory_order_relaxed);
            m_rounds.store(std::min(kMaxRounds, 2 * rounds + 16), std::memory_order_relaxed);
        }
    }

private:
    // Atomic only so that several consumers may share it; a lost update just spins differently.
    std::atomic<int> m_rounds{kMaxRounds / 4};
};

} // namespace quarnel::core::threading
