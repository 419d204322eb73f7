#pragma once

namespace quarnel::core::threading {

// A few microseconds of busy waiting before a consumer goes to sleep: on a stream of frames the
// next item usually arrives within that time, and a consumer that is still awake spares the
// producer the system call that wakes it and itself the wake-up delay. The pause instruction
// keeps the spinning core's sibling and the memory bus free meanwhile.
inline constexpr int kSpinRounds = 2000; // about 20 to 40 microseconds

template <typename Ready>
bool spinUntil(Ready ready, int rounds = kSpinRounds)
{
    for (int i = 0; i < rounds; ++i) {
        if (ready())
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return ready();
}

} // namespace quarnel::core::threading
