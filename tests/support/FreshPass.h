#pragma once

// For tests where one thread changes shared state while reader threads check every state they meet:
// the writer waits, between its changes, for a reader pass that began after the last change. Without
// it, on a busy machine the writer can finish before a reader thread first runs, and the readers
// check nothing, or only the last state.

#include <atomic>
#include <chrono>
#include <thread>

namespace quarnel::test {

// Waits until a pass that started after this call has ended, counting the passes of `readers`
// threads in `passes` (each may have had one under way when the call began); false after 30 s.
template <typename Counter>
bool waitForFreshPass(const std::atomic<Counter>& passes, int readers)
{
    const Counter wanted = passes.load() + Counter(readers);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (passes.load() <= wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace quarnel::test
