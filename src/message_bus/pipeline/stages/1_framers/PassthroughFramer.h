#pragma once

#include "core/memory/MemoryPool.h"
#include "message_bus/pipeline/stages/1_framers/IFramer.h"

#include <memory>

namespace quarnel::message_bus::pipeline::stages::framers {

// Makes one frame of each whole chunk, in a pool block of its own. Shared by every framing
// thread: it keeps no state but the pool handle, and the pool locks itself.
class PassthroughFramer : public IFramer {
public:
    explicit PassthroughFramer(std::shared_ptr<core::memory::MemoryPool> pool);

    // Appends at most one frame. When it does, the chunk gives up its payload; when it cannot
    // (no pool, invalid or empty payload, pool exhausted) it appends nothing and the chunk keeps it.
    void feed(core::models::RawBusMessage& chunkIn,
              std::vector<core::models::RawBusMessage>& completeFramesOut) override;

private:
    // Set at construction, read-only after.
    std::shared_ptr<core::memory::MemoryPool> m_pool;
};

} // namespace quarnel::message_bus::pipeline::stages::framers
