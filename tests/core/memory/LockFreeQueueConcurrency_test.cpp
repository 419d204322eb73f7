/*
 * A producer thread takes a pool block for each of 20000 numbered messages, writes the number into
 * it and pushes it into an eight-slot ring, while the main thread pops and checks each one. Both
 * sides yield and retry when the pool is exhausted, the ring is full or the ring is empty. The
 * loop ends only once every message has been popped, so afterwards no block may still be in use.
 */
#include "core/memory/LockFreeQueue.h"
#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using quarnel::core::memory::LockFreeQueue;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;

// One producer fills pool blocks and queues them, one consumer reads them back: every message
// arrives once, in order, with the bytes the producer wrote before it pushed.
TEST(LockFreeQueueConcurrencyTest, ConsumerSeesEveryMessageInOrderWithItsBytes)
{
    constexpr quint32 kMessages = 20000;
    MemoryPool pool(sizeof(quint32), 32);
    LockFreeQueue<RawBusMessage> ring(8);

    std::thread producer([&] {
        for (quint32 n = 0; n < kMessages; ++n) {
            RawBusMessage message;
            message.logicalAddress = n;
            // allocate returns an empty handle when no block is free, so the producer yields until
            // the consumer drops a popped message.
            while (!(message.payload.block = pool.allocate(sizeof n)))
                std::this_thread::yield();
            std::memcpy(message.payload.block->data, &n, sizeof n);
            message.payload.length = sizeof n;
            while (!ring.push(std::move(message)))
                std::this_thread::yield();
        }
    });

    quint32 expected = 0;
    quint32 wrongBytes = 0;
    while (expected < kMessages) {
        RawBusMessage message;
        if (!ring.pop(message)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(message.logicalAddress, expected);
        quint32 stored = 0;
        // The bytes are read while message still holds the block; the handle is dropped when
        // message goes out of scope at the end of the pass.
        std::memcpy(&stored, message.payload.bytes(), sizeof stored);
        if (stored != expected)
            ++wrongBytes;
        ++expected;
    }
    producer.join();

    EXPECT_EQ(wrongBytes, 0u);
    EXPECT_EQ(pool.inUseBlocks(), 0u);
}
