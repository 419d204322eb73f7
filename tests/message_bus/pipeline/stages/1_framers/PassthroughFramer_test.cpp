/*
 * Checks that the passthrough framer turns a whole chunk into one frame copied into a fresh block
 * from its own pool, carrying over every origin field. It also checks that chunks it cannot frame
 * produce nothing. On success the chunk's payload is released; on failure the chunk's block,
 * offset and length stay as they were. Pool in-use counts show which blocks are still held.
 */
#include "message_bus/pipeline/stages/1_framers/PassthroughFramer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using quarnel::core::memory::BlockPtr;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::message_bus::pipeline::stages::framers::PassthroughFramer;

// Fills every origin field with a distinct value so a field left at its default in the frame shows
// up; the test calls it again to get the expected values.
RawBusMessage chunkWithOrigin()
{
    RawBusMessage chunk;
    chunk.deviceId = 7;
    chunk.endpointHash = 0xCAFEF00Du;
    chunk.protocol = ProtocolType::MODBUS_RTU;
    chunk.logicalAddress = 3;
    chunk.routingKey = 0x1122334455667788ull;
    chunk.header.modbus.slaveId = 17;
    chunk.header.modbus.functionCode = 3;
    chunk.timestampMs = 1700000000123;
    chunk.traceId = QStringLiteral("serial:/dev/ttyUSB0:1700000000123");
    chunk.direction = BusDirection::Upstream;
    return chunk;
}

TEST(PassthroughFramer, WholeChunkBecomesOneFrameInABlockOfItsOwn)
{
    auto pool = std::make_shared<MemoryPool>(16, 4);
    PassthroughFramer framer(pool);

    RawBusMessage chunk = chunkWithOrigin();
    BlockPtr chunkBlock = pool->allocate(16);
    for (std::size_t i = 0; i < 16; ++i)
        chunkBlock->data[i] = static_cast<quint8>(0xA0 + i);
    // The payload views bytes 4 to 11 of the 16, i.e. 0xA4 to 0xAB, so the frame must start at the
    // chunk's offset, not at the block's start.
    chunk.payload = PayloadRef{chunkBlock, 4, 8};
    // Dropping the local handle leaves the chunk as the only owner, so the pool counts one block
    // in use here.
    chunkBlock.reset();
    ASSERT_EQ(pool->inUseBlocks(), 1u);

    std::vector<RawBusMessage> frames;
    framer.feed(chunk, frames);

    ASSERT_EQ(frames.size(), 1u);
    const RawBusMessage& frame = frames.front();
    ASSERT_TRUE(frame.payload.valid());
    EXPECT_EQ(frame.payload.offset, 0u);
    EXPECT_EQ(frame.payload.length, 8u);
    // The frame's block is sized to the payload, 8 bytes, and the frame views it from offset 0.
    EXPECT_EQ(frame.payload.block->size, 8u);
    const quint8 expected[8] = {0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    EXPECT_EQ(std::memcmp(frame.payload.bytes(), expected, 8), 0);

    const RawBusMessage origin = chunkWithOrigin();
    EXPECT_EQ(frame.deviceId, origin.deviceId);
    EXPECT_EQ(frame.endpointHash, origin.endpointHash);
    EXPECT_EQ(frame.protocol, origin.protocol);
    EXPECT_EQ(frame.logicalAddress, origin.logicalAddress);
    EXPECT_EQ(frame.routingKey, origin.routingKey);
    EXPECT_EQ(frame.header.alignmentPadding, origin.header.alignmentPadding);
    EXPECT_EQ(frame.timestampMs, origin.timestampMs);
    EXPECT_EQ(frame.traceId, origin.traceId);
    EXPECT_EQ(frame.direction, origin.direction);

    // The chunk let go of its block, which went back to the pool; only the frame's is in use.
    EXPECT_FALSE(chunk.payload.block);
    EXPECT_EQ(chunk.payload.length, 0u);
    EXPECT_EQ(pool->inUseBlocks(), 1u);
}

TEST(PassthroughFramer, ChunksThatCannotBeFramedYieldNothingAndKeepTheirPayload)
{
    struct Case {
        const char* name;
        bool withPool;
        std::size_t offset;
        std::size_t length;
        bool exhaustPool;
    };
    // Each case fails for a different reason: there is nothing to copy, the view runs past the
    // 16-byte block (10 + 8 = 18), the one-block frame pool has no free block, or there is no pool
    // at all.
    const Case cases[] = {
        {"empty payload", true, 0, 0, false},
        {"offset plus length past the block's capacity", true, 10, 8, false},
        {"pool exhausted", true, 0, 8, true},
        {"no pool", false, 0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Separate pools keep the chunk's block out of the frame pool's count, so inUseBlocks
        // there shows only the hog or a frame block left behind.
        auto chunkPool = std::make_shared<MemoryPool>(16, 1);
        auto framePool = std::make_shared<MemoryPool>(16, 1);
        BlockPtr hog;
        if (c.exhaustPool)
            hog = framePool->allocate(16);
        PassthroughFramer framer(c.withPool ? framePool : nullptr);

        RawBusMessage chunk = chunkWithOrigin();
        BlockPtr block = chunkPool->allocate(16);
        chunk.payload = PayloadRef{block, c.offset, c.length};

        std::vector<RawBusMessage> frames;
        framer.feed(chunk, frames);

        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(chunk.payload.block, block);
        EXPECT_EQ(chunk.payload.offset, c.offset);
        EXPECT_EQ(chunk.payload.length, c.length);
        EXPECT_EQ(framePool->inUseBlocks(), c.exhaustPool ? 1u : 0u);
    }

    // A chunk without any block at all.
    PassthroughFramer framer(std::make_shared<MemoryPool>(16, 1));
    RawBusMessage chunk = chunkWithOrigin();
    std::vector<RawBusMessage> frames;
    framer.feed(chunk, frames);
    EXPECT_TRUE(frames.empty());
}

} // namespace
