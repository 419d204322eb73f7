/*
 * Single-threaded checks of LockFreeQueue. A ring of capacity n accepts exactly n pushes, and a
 * refused push leaves the caller's argument untouched. Pops come out in first-in-first-out order
 * even after the ring's positions are reused, and a failed pop leaves its output as it was. With
 * RawBusMessage items, MemoryPool's in-use count shows that the ring holds a block only while its
 * message is queued, and that destroying the ring gives back the blocks of messages still in it.
 */
#include "core/memory/LockFreeQueue.h"
#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"

#include <gtest/gtest.h>

#include <memory>

using quarnel::core::memory::LockFreeQueue;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;

TEST(LockFreeQueueTest, HoldsCapacityItemsInOrderAndRefusesMore)
{
    LockFreeQueue<std::unique_ptr<int>> ring(3);
    EXPECT_EQ(ring.capacity(), 3u);

    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(ring.push(std::make_unique<int>(i))) << i;
    auto refused = std::make_unique<int>(4);
    EXPECT_FALSE(ring.push(std::move(refused)));
    ASSERT_TRUE(refused);  // still with the caller
    EXPECT_EQ(*refused, 4);

    for (int i = 1; i <= 3; ++i) {
        std::unique_ptr<int> out;
        ASSERT_TRUE(ring.pop(out));
        EXPECT_EQ(*out, i);
    }
    auto untouched = std::make_unique<int>(99);
    EXPECT_FALSE(ring.pop(untouched));
    ASSERT_TRUE(untouched);
    EXPECT_EQ(*untouched, 99);
}

TEST(LockFreeQueueTest, CapacityZeroRefusesEveryPush)
{
    // Capacity zero is accepted and gives a ring that is full and empty at once.
    LockFreeQueue<int> ring(0);
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_FALSE(ring.push(1));
    int out = -1;
    EXPECT_FALSE(ring.pop(out));
    EXPECT_EQ(out, -1);
}

TEST(LockFreeQueueTest, KeepsOrderAcrossIndexWrap)
{
    LockFreeQueue<int> ring(3);
    // Ten pushes through three slots reuse each slot several times; each pop returns the value
    // pushed one step earlier. For example, after 4 is pushed, the pop yields 3.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(ring.push(int(i)));
        if (i >= 1) {  // keep two items in flight so head and tail wrap at different moments
            int out = -1;
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, i - 1);
        }
    }
    int last = -1;
    ASSERT_TRUE(ring.pop(last));
    EXPECT_EQ(last, 9);
    EXPECT_FALSE(ring.pop(last));
}

TEST(LockFreeQueueTest, RingHoldsPoolBlocksOnlyForQueuedMessages)
{
    MemoryPool pool(8, 4);
    // The ring lives on the heap so that reset can destroy it while the pool still exists.
    auto ring = std::make_unique<LockFreeQueue<RawBusMessage>>(4);
    for (int i = 0; i < 3; ++i) {
        RawBusMessage message;
        message.payload = PayloadRef{pool.allocate(8), 0, 8};
        ASSERT_TRUE(ring->push(std::move(message)));
        EXPECT_FALSE(message.payload.block);  // NOLINT(bugprone-use-after-move)
    }
    EXPECT_EQ(pool.inUseBlocks(), 3u);

    {
        RawBusMessage out;
        ASSERT_TRUE(ring->pop(out));
        EXPECT_TRUE(out.payload.valid());
    }
    // The popped slot keeps an emptied message, not a second hold on the block.
    EXPECT_EQ(pool.inUseBlocks(), 2u);

    ring.reset();  // messages still queued give their blocks back with the ring
    EXPECT_EQ(pool.inUseBlocks(), 0u);
}
