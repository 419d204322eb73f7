#include "core/memory/MemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

using quarnel::core::memory::MemoryPool;

TEST(MemoryPoolConcurrencyTest, ThreadsAllocateWriteAndReleaseWithoutSharingASlot)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    MemoryPool pool(8, 6);  // fewer blocks than threads times two: allocations fail at times
    std::atomic<int> corrupted{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &corrupted, t] {
            for (int round = 0; round < kRounds; ++round) {
                MemoryPool::BlockPtr a = pool.allocate(8);
                MemoryPool::BlockPtr b = pool.allocate(8);
                for (MemoryPool::BlockPtr* block : {&a, &b}) {
                    if (*block)
                        (*block)->data[0] = static_cast<quint8>(t);
                }
                // Another thread writing the same slot would show up here.
                for (MemoryPool::BlockPtr* block : {&a, &b}) {
                    if (*block && (*block)->data[0] != static_cast<quint8>(t))
                        corrupted.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(pool.inUseBlocks(), 0u);
}

TEST(MemoryPoolConcurrencyTest, LastDropOnAnotherThreadReturnsTheBlock)
{
    MemoryPool pool(8, 4);
    std::vector<MemoryPool::BlockPtr> blocks;
    for (int i = 0; i < 4; ++i)
        blocks.push_back(pool.allocate(8));

    // Each block is shared by two threads; whichever drops last returns it.
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
        std::vector<MemoryPool::BlockPtr> copies = blocks;
        threads.emplace_back([copies = std::move(copies)]() mutable { copies.clear(); });
    }
    blocks.clear();
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(pool.inUseBlocks(), 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(pool.allocate(8)) << i;
}

// The pool object may end while other threads still drop its last blocks: whichever comes last
// frees the shared state, exactly once (the address sanitiser reports a second free, a use after
// the free or a state never freed; the thread sanitiser a race between them).
TEST(MemoryPoolConcurrencyTest, PoolEndingWhileThreadsDropTheLastBlocksFreesItsStateOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        auto pool = std::make_unique<MemoryPool>(16, kThreads * 2);
        std::vector<MemoryPool::BlockPtr> blocks;
        for (int i = 0; i < kThreads * 2; ++i)
            blocks.push_back(pool->allocate(16));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&go, a = std::move(blocks[2 * t]), b = std::move(blocks[2 * t + 1])]() mutable {
                while (!go.load())
                    std::this_thread::yield();
                a.reset();
                b.reset();
            });
        }
        go = true;
        pool.reset();
        for (std::thread& thread : threads)
            thread.join();
    }
}
