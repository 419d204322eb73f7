/*
 * Tests MutexQueue across threads. The first test checks that a consumer blocked in popWaitFor
 * returns as soon as an item is pushed rather than at its timeout. The second test runs three
 * producers and three consumers on one queue and checks that every item is delivered exactly once.
 * Items are ints that index a counter array, so a count of zero marks a lost item and a count
 * above one marks a duplicate.
 */
#include "core/threading/MutexQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using quarnel::core::threading::MutexQueue;
using namespace std::chrono_literals;

TEST(MutexQueueConcurrencyTest, PushWakesAWaitingConsumerBeforeItsTimeOut)
{
    MutexQueue<int> queue(0);
    // Stays true throughout, so only the push or the timeout can end the wait.
    const std::atomic<bool> running{true};
    std::atomic<bool> waiting{false};
    int out = 0;
    bool got = false;
    std::chrono::steady_clock::duration waited{};

    std::thread consumer([&] {
        const auto start = std::chrono::steady_clock::now();
        waiting.store(true);
        // The 30 s timeout is far longer than the test, so returning in under 10 s shows the push
        // woke the consumer.
        got = queue.popWaitFor(out, running, 30s);
        waited = std::chrono::steady_clock::now() - start;
    });
    while (!waiting.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // let the consumer reach its wait
    queue.push(7);
    consumer.join();

    EXPECT_TRUE(got);
    EXPECT_EQ(out, 7);
    EXPECT_LT(waited, 10s);
}

TEST(MutexQueueConcurrencyTest, ProducersAndConsumersHandOverEveryItemOnce)
{
    constexpr int kProducers = 3;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 3000;
    // tryPush can refuse items here, so producers retry after yielding until each one is accepted.
    MutexQueue<int> queue(64);
    std::atomic<bool> running{true};
    // One counter for each of the 9000 items, starting at zero; producer p writes items p*3000
    // through p*3000+2999.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            int item = 0;
            // After the stop, keep taking what is still queued until a call finds it empty.
            for (;;) {
                if (queue.popWaitFor(item, running, 5ms))
                    seen[item].fetch_add(1);
                else if (!running.load())
                    return;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const int item = p * kPerProducer + i;
                while (!queue.tryPush(int(item)))
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    // Set only after every producer has joined, so all items are already queued; the consumers
    // drain them before stopping.
    running.store(false, std::memory_order_release);
    for (std::thread& consumer : consumers)
        consumer.join();

    int missing = 0;
    int duplicated = 0;
    for (const std::atomic<int>& count : seen) {
        // A true comparison adds one.
        missing += count.load() == 0;
        duplicated += count.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
}
