/*
 * Copies each whole chunk's payload into a new pool block and emits it as one frame that carries
 * the chunk's routing, header, time and trace fields. The framer holds only the pool handle, so
 * one instance serves every caller.
 */
#include "message_bus/pipeline/stages/1_framers/PassthroughFramer.h"

#include <cstring>
#include <utility>

namespace quarnel::message_bus::pipeline::stages::framers {

using core::models::PayloadRef;
using core::models::RawBusMessage;

PassthroughFramer::PassthroughFramer(std::shared_ptr<core::memory::MemoryPool> pool)
    : m_pool(std::move(pool))
{
}

void PassthroughFramer::feed(RawBusMessage& chunkIn, std::vector<RawBusMessage>& completeFramesOut)
{
    if (!m_pool || !chunkIn.payload.valid())
        return;
    const std::size_t n = chunkIn.payload.length;
    if (n == 0)
        return;
    core::memory::BlockPtr block = m_pool->allocate(n);
    // Every failure returns before the chunk is touched, so the chunk keeps its payload and
    // nothing is appended.
    if (!block || block->data == nullptr || block->capacity < n)
        return;
    const quint8* src = chunkIn.payload.bytes();
    if (src == nullptr)
        return;
    std::memcpy(block->data, src, n);
    block->size = n;

    RawBusMessage frame;
    frame.deviceId = chunkIn.deviceId;
    frame.endpointHash = chunkIn.endpointHash;
    frame.protocol = chunkIn.protocol;
    frame.logicalAddress = chunkIn.logicalAddress;
    frame.routingKey = chunkIn.routingKey;
    frame.header = chunkIn.header;
    frame.timestampMs = chunkIn.timestampMs;
    frame.traceId = chunkIn.traceId;
    frame.direction = chunkIn.direction;
    // Offset 0 and length n cover exactly the bytes copied into the new block.
    frame.payload = PayloadRef{std::move(block), 0, n};
    completeFramesOut.push_back(std::move(frame));
    // The chunk's block goes back to the pool once its last holder lets go.
    chunkIn.payload = PayloadRef{};
}

} // namespace quarnel::message_bus::pipeline::stages::framers
