/*
 * Tests the raw bus message and its payload reference into a pooled memory block. It covers the
 * empty default and how a payload's offset and length are checked against the block's capacity. It
 * shows how copying shares and moving hands over the block, as the pool's in-use count reveals. It
 * also checks registering both types with Qt's meta-type system under qualified names.
 */
#include "core/models/RawBusMessage.h"

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <utility>

using namespace quarnel::core::models;
using quarnel::core::memory::MemoryPool;

TEST(RawBusMessageTest, DefaultMessageHasNoOriginAndNoPayload)
{
    const RawBusMessage message;
    EXPECT_EQ(message.deviceId, -1);
    EXPECT_EQ(message.endpointHash, 0u);
    EXPECT_EQ(message.protocol, ProtocolType::UNKNOWN);
    EXPECT_EQ(message.logicalAddress, 0u);
    EXPECT_EQ(message.routingKey, 0u);
    EXPECT_EQ(message.header.alignmentPadding, 0u);
    EXPECT_EQ(message.timestampMs, 0);
    EXPECT_TRUE(message.traceId.isEmpty());
    EXPECT_FALSE(message.payload.block);
    EXPECT_FALSE(message.payload.valid());
    EXPECT_EQ(message.payload.bytes(), nullptr);
    EXPECT_EQ(message.direction, BusDirection::Unknown);
}

// valid() requires offset + length to fit within the capacity, checked so that an overflowing sum
// still fails. bytes() gives block->data + offset whenever the offset lies within the capacity,
// even when the length does not.
TEST(RawBusMessageTest, PayloadIsCheckedAgainstBlockCapacity)
{
    MemoryPool pool(16, 1);
    const MemoryPool::BlockPtr block = pool.allocate(4);  // size 4, capacity 16
    ASSERT_TRUE(block);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

    struct Case {
        std::size_t offset;
        std::size_t length;
        bool valid;
        bool hasBytes;
    };
    // {16, 0} is valid and points one past the end. In {2, kMax}, 2 + kMax wraps to 1, which a
    // plain comparison of the sum would accept.
    const Case cases[] = {
        {0, 16, true, true},  // past the recorded size, within the capacity
        {1, 16, false, true},
        {16, 0, true, true},
        {17, 0, false, false},
        {0, 17, false, true},
        // offset + length wraps round to a small number: still not valid
        {2, kMax, false, true},
        {kMax, 2, false, false},
    };
    for (const Case& c : cases) {
        const PayloadRef payload{block, c.offset, c.length};
        EXPECT_EQ(payload.valid(), c.valid) << c.offset << '+' << c.length;
        if (c.hasBytes)
            EXPECT_EQ(payload.bytes(), block->data + c.offset) << c.offset;
        else
            EXPECT_EQ(payload.bytes(), nullptr) << c.offset;
    }
}

TEST(RawBusMessageTest, CopySharesTheBlockAndMoveTakesIt)
{
    MemoryPool pool(8, 2);
    RawBusMessage original;
    original.payload = PayloadRef{pool.allocate(3), 0, 3};
    original.header.modbus.slaveId = 9;
    original.traceId = QStringLiteral("serial:/dev/ttyS0:1");
    ASSERT_TRUE(original.payload.valid());

    {
        const RawBusMessage copy = original;
        EXPECT_EQ(copy.payload.bytes(), original.payload.bytes());  // the bytes are not copied
        EXPECT_EQ(copy.header.modbus.slaveId, 9);
        // The copy takes no second block from the pool.
        EXPECT_EQ(pool.inUseBlocks(), 1u);
    }
    EXPECT_EQ(pool.inUseBlocks(), 1u);  // the original still holds it

    RawBusMessage moved = std::move(original);
    // After the move only moved holds the block.
    EXPECT_FALSE(original.payload.block);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(moved.payload.valid());
    EXPECT_EQ(moved.header.modbus.slaveId, 9);
    EXPECT_EQ(moved.traceId, "serial:/dev/ttyS0:1");

    // Replacing the last holder's payload returns the block, so the pool has none in use.
    moved = RawBusMessage();
    EXPECT_EQ(pool.inUseBlocks(), 0u);
}

TEST(RawBusMessageTest, MetaTypesAreRegisteredUnderTheirQualifiedNames)
{
    registerRawBusMessageMetaTypes();
    registerRawBusMessageMetaTypes();  // repeated start-up calls are harmless

    // Name lookup needs the namespace-qualified text. A QVariant made from the value carries the
    // same meta type and gives the value back.
    const QMetaType messageType = QMetaType::fromName("quarnel::core::models::RawBusMessage");
    ASSERT_TRUE(messageType.isValid());
    EXPECT_EQ(messageType, QMetaType::fromType<RawBusMessage>());

    const QMetaType payloadType = QMetaType::fromName("quarnel::core::models::PayloadRef");
    ASSERT_TRUE(payloadType.isValid());
    EXPECT_EQ(payloadType, QMetaType::fromType<PayloadRef>());

    RawBusMessage message;
    message.deviceId = 12;
    const QVariant variant = QVariant::fromValue(message);
    EXPECT_EQ(variant.metaType(), messageType);
    EXPECT_EQ(variant.value<RawBusMessage>().deviceId, 12);
}
