#include "core/memory/MemoryPool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

using quarnel::core::memory::MemoryPool;

// Every operator new of this test program, counted per thread: a block handle must not cost one.
namespace {
thread_local std::size_t t_heapAllocations = 0;
}

void* operator new(std::size_t size)
{
    ++t_heapAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(MemoryPoolTest, HandlesCostNoHeapAllocation)
{
    MemoryPool pool(16, 4);
    const std::size_t before = t_heapAllocations;
    for (int round = 0; round < 3; ++round) {
        MemoryPool::BlockPtr a = pool.allocate(8);
        MemoryPool::BlockPtr b = pool.allocate(16);
        ASSERT_TRUE(a && b);
        MemoryPool::BlockPtr copy = a; // a copy shares the handle
        a.reset();
        EXPECT_EQ(pool.inUseBlocks(), 2u);
    }
    EXPECT_EQ(t_heapAllocations, before);
    EXPECT_EQ(pool.inUseBlocks(), 0u);
}

// The handle lives in its slot: a weak pointer, which keeps the handle's shared count alive, keeps
// the slot out of the pool until it goes too, so the slot is never handed out under it.
TEST(MemoryPoolTest, WeakPointerKeepsTheSlotUntilItGoes)
{
    MemoryPool pool(8, 1);
    MemoryPool::BlockPtr block = pool.allocate(8);
    ASSERT_TRUE(block);
    std::weak_ptr<MemoryPool::PoolBlock> weak = block;
    block.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(pool.inUseBlocks(), 1u);
    EXPECT_FALSE(pool.allocate(1));
    weak.reset();
    EXPECT_EQ(pool.inUseBlocks(), 0u);
    EXPECT_TRUE(pool.allocate(1));
}

TEST(MemoryPoolTest, HandsOutSlotsInFirstInFirstOutOrder)
{
    MemoryPool pool(4, 2);
    EXPECT_FALSE(pool.allocate(5));  // larger than a block

    MemoryPool::BlockPtr full = pool.allocate(4);
    MemoryPool::BlockPtr empty = pool.allocate(0);
    ASSERT_TRUE(full);
    ASSERT_TRUE(empty);
    EXPECT_EQ(full->slotIndex, 0u);
    EXPECT_EQ(full->capacity, 4u);
    EXPECT_EQ(full->size, 4u);
    EXPECT_EQ(empty->slotIndex, 1u);
    EXPECT_EQ(empty->capacity, 4u);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->data, full->data + 4);
    EXPECT_FALSE(pool.allocate(1));  // exhausted
    EXPECT_EQ(pool.inUseBlocks(), 2u);

    // Given back slot 1 first, then slot 0: handed out again in that order.
    empty.reset();
    full.reset();
    EXPECT_EQ(pool.inUseBlocks(), 0u);
    MemoryPool::BlockPtr first = pool.allocate(1);
    MemoryPool::BlockPtr second = pool.allocate(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->slotIndex, 1u);
    EXPECT_EQ(second->slotIndex, 0u);
}

TEST(MemoryPoolTest, BlockStaysInUseUntilItsLastCopyIsDropped)
{
    MemoryPool pool(8, 1);
    MemoryPool::BlockPtr block = pool.allocate(8);
    MemoryPool::BlockPtr copy = block;
    block.reset();
    EXPECT_EQ(pool.inUseBlocks(), 1u);
    EXPECT_FALSE(pool.allocate(1));
    copy.reset();
    EXPECT_EQ(pool.inUseBlocks(), 0u);
    EXPECT_TRUE(pool.allocate(1));
}

TEST(MemoryPoolTest, StrayReleasesChangeNothing)
{
    MemoryPool pool(8, 2);
    MemoryPool::BlockPtr held = pool.allocate(1);  // slot 0
    ASSERT_TRUE(held);
    // Nor does the release of a block whose handle still holds it: the handle gives it back.
    pool.release(*held);
    EXPECT_EQ(pool.inUseBlocks(), 1u);

    MemoryPool::PoolBlock alreadyFree;
    alreadyFree.slotIndex = 1;
    MemoryPool::PoolBlock outOfRange;
    outOfRange.slotIndex = 2;
    pool.release(alreadyFree);
    pool.release(outOfRange);
    pool.release(alreadyFree);

    // Slot 1 was not queued a second time: one more block, then none.
    EXPECT_EQ(pool.inUseBlocks(), 1u);
    MemoryPool::BlockPtr next = pool.allocate(1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->slotIndex, 1u);
    EXPECT_FALSE(pool.allocate(1));
}

TEST(MemoryPoolTest, ArenaStartsZeroAndReusedBlocksKeepTheirBytes)
{
    MemoryPool pool(4, 1);
    {
        MemoryPool::BlockPtr block = pool.allocate(4);
        ASSERT_TRUE(block);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(block->data[i], 0) << i;
        std::memcpy(block->data, "\x01\x02\x03\x04", 4);
    }
    MemoryPool::BlockPtr again = pool.allocate(2);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again->data, "\x01\x02\x03\x04", 4), 0);
}

TEST(MemoryPoolTest, BlockOutlivingItsPoolStaysReadableAndReleasesSafely)
{
    auto pool = std::make_unique<MemoryPool>(16, 2);
    MemoryPool::BlockPtr block = pool->allocate(3);
    ASSERT_TRUE(block);
    std::memcpy(block->data, "abc", 3);

    pool.reset();
    // Under the address sanitiser a freed arena or pool would fault on either line.
    EXPECT_EQ(std::memcmp(block->data, "abc", 3), 0);
    block.reset();
}

TEST(MemoryPoolTest, ArenaSizeThatOverflowsGivesAnEmptyPool)
{
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
    MemoryPool pool(huge, 4);
    EXPECT_EQ(pool.totalBlocks(), 0u);
    EXPECT_FALSE(pool.allocate(1));
}
