/*
 * Checks MutexQueue as these tests observe it. tryPush refuses once the queue holds its depth,
 * while push ignores the depth. popWaitFor hands items out first in, first out. A depth of 0 sets
 * no limit. When running is false, popWaitFor drains what is left without waiting.
 */
#include "core/threading/MutexQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using quarnel::core::threading::MutexQueue;
using namespace std::chrono_literals;

TEST(MutexQueueTest, TryPushRespectsDepthAndPushDoesNot)
{
    MutexQueue<int> bounded(2);
    EXPECT_TRUE(bounded.tryPush(1));
    EXPECT_TRUE(bounded.tryPush(2));
    // Depth 2 already holds 1 and 2, so a third tryPush is refused.
    EXPECT_FALSE(bounded.tryPush(3));
    // Three items are now queued, so tryPush still fails for 5.
    bounded.push(4);  // past the depth
    EXPECT_FALSE(bounded.tryPush(5));

    const std::atomic<bool> running{true};
    int out = 0;
    for (int expected : {1, 2, 4}) {
        ASSERT_TRUE(bounded.popWaitFor(out, running, 0ms));
        EXPECT_EQ(out, expected);
    }

    MutexQueue<int> unbounded(0);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(unbounded.tryPush(int(i))) << i;
}

TEST(MutexQueueTest, EmptyQueueWaitsForTheTimeOutWhileRunning)
{
    MutexQueue<int> queue(0);
    const std::atomic<bool> running{true};
    int out = 42;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.popWaitFor(out, running, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A pop that fails leaves out unchanged.
    EXPECT_EQ(out, 42);
}

TEST(MutexQueueTest, StoppedQueueDrainsWithoutWaiting)
{
    MutexQueue<int> queue(0);
    queue.push(1);
    queue.push(2);
    const std::atomic<bool> running{false};

    // A wait of the full time-out would fail the bound by far.
    const auto start = std::chrono::steady_clock::now();
    int out = 0;
    ASSERT_TRUE(queue.popWaitFor(out, running, 10s));
    EXPECT_EQ(out, 1);
    ASSERT_TRUE(queue.popWaitFor(out, running, 10s));
    EXPECT_EQ(out, 2);
    // Empty and stopped, popWaitFor returns false at once and leaves out at 2.
    EXPECT_FALSE(queue.popWaitFor(out, running, 10s));
    EXPECT_EQ(out, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
