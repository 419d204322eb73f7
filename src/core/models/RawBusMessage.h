#pragma once

#include "core/memory/MemoryPool.h"
#include "core/models/Types.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <cstddef>

namespace quarnel::core::models {

// A view of bytes in one pool block. Copies share the block; the block returns to its pool when
// the last holder lets go.
struct PayloadRef {
    memory::BlockPtr block;
    std::size_t offset = 0;
    std::size_t length = 0;

    // Null without a block, without data, or with an offset past the block's capacity.
    const quint8* bytes() const
    {
        if (!block || block->data == nullptr || offset > block->capacity)
            return nullptr;
        return block->data + offset;
    }

    // Checked against the block's capacity, not its recorded size. Written so that a huge offset
    // or length cannot wrap around and pass.
    bool valid() const
    {
        return block && block->data != nullptr && offset <= block->capacity
            && length <= block->capacity - offset;
    }
};

// One chunk of bytes as received from a device, or one frame cut from such chunks. Moved, not
// copied, through the rings and queues; a copy shares the payload block and never the bytes.
struct RawBusMessage {
    qint32 deviceId = -1;            // -1: the device has no id
    quint32 endpointHash = 0;        // 0: no endpoint
    ProtocolType protocol = ProtocolType::UNKNOWN;
    quint32 logicalAddress = 0;
    quint64 routingKey = 0;
    ProtocolHeader header;
    qint64 timestampMs = 0;          // milliseconds since the Unix epoch
    QString traceId;
    PayloadRef payload;
    BusDirection direction = BusDirection::Unknown;
};

} // namespace quarnel::core::models

Q_DECLARE_METATYPE(quarnel::core::models::PayloadRef)
Q_DECLARE_METATYPE(quarnel::core::models::RawBusMessage)

namespace quarnel::core::models {

// Called once by the daemon core at start-up; repeating it is harmless.
inline void registerRawBusMessageMetaTypes()
{
    qRegisterMetaType<RawBusMessage>("quarnel::core::models::RawBusMessage");
    qRegisterMetaType<PayloadRef>("quarnel::core::models::PayloadRef");
}

} // namespace quarnel::core::models
