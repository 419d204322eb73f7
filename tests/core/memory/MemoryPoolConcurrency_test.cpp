#include "core/memory/MemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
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
