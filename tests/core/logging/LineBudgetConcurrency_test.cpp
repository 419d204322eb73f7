#include "core/logging/LineBudget.h"

#include "support/LogRecorder.h"
#include "support/PtyPair.h"

#include <QRegularExpression>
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

// Lines left out on other threads arm the count's timer on the main thread, which writes the count.
TEST(LineBudgetConcurrency, LinesLeftOutOnOtherThreadsAreCountedOnTheMainThread)
{
    static LineBudget budget(QStringLiteral("kind of the workers"), 1, 1);
    quarnel::test::LogRecorder log; // full again
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&taken] {
            for (int i = 0; i < 100; ++i)
                taken += budget.take() ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const QRegularExpression count(QStringLiteral(R"(log lines left out: (\d+) of "kind of the workers")"));
    const auto counted = [&] {
        int sum = 0;
        for (const QString& line : log.matching(QStringLiteral("log lines left out: "))) {
            const QRegularExpressionMatch match = count.match(line);
            sum += match.hasMatch() ? match.captured(1).toInt() : 0;
        }
        return sum;
    };
    EXPECT_TRUE(quarnel::test::serveEventsUntil([&] { return counted() + taken == 400; }, 20000))
        << counted() << " counted and " << taken << " written of 400 within 20 s";
}

} // namespace
