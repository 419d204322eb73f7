#include "core/logging/LineBudget.h"

#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::core::logging::LineBudget;

// The lines of a kind come from several threads at once (the serial lines' workers, the main
// thread): the burst is taken once in all, and the count names every line left out.
TEST(LineBudgetConcurrency, ThreadsShareOneBudget)
{
    std::atomic<qint64> now{0};
    LineBudget budget(QStringLiteral("shared kind"), 50, 5, [&now] { return now.load(); });
    quarnel::test::LogRecorder log;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kLinesEach; ++i)
                taken += budget.take() ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(taken.load(), 50);
    now = 1000;
    budget.writeCountIfDue();
    EXPECT_EQ(log.count(QStringLiteral("log lines left out: %1 of \"shared kind\"").arg(kThreads * kLinesEach - 50)), 1);
}

} // namespace
