#pragma once

#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace quarnel::core::plugin_system {

// Cuts the byte stream of one endpoint into frames.
class IProtocolFramerSession {
public:
    virtual ~IProtocolFramerSession() = default;

    // Appends, in stream order, every frame that `chunk` completes, each in a block of the bound
    // pool. Bytes of an incomplete frame stay in the session for the next chunk.
    virtual void feedChunk(core::models::RawBusMessage& chunk,
                           std::vector<core::models::RawBusMessage>& frames) = 0;
    // Drops the bytes the session holds.
    virtual void reset() = 0;
    // Ends the stream; the session holds no bytes afterwards.
    virtual void shutdown() = 0;
};

// Framer plug-in. Any framing thread calls bindMemoryPool before it asks for a session, without
// an engine lock, so an implementation keeps its pool handle safe against concurrent replacement
// and reads.
class IProtocolFramerPlugin {
public:
    virtual ~IProtocolFramerPlugin() = default;

    virtual QString pluginId() const = 0;
    virtual core::models::ProtocolType protocolType() const = 0;
    // A later call replaces the earlier pool.
    virtual void bindMemoryPool(std::shared_ptr<core::memory::MemoryPool> pool) = 0;
    // The parameter keys are the plug-in's own. An empty pointer means no session could be made
    // (for instance while no pool is bound).
    virtual std::unique_ptr<IProtocolFramerSession> createFramerSession(std::uint32_t endpointHash,
                                                                        const QJsonObject& params) = 0;
};

} // namespace quarnel::core::plugin_system
