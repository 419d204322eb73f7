#pragma once

#include "core/models/DOMMessage.h"
#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"
#include "core/plugin_system/IMapperDependencies.h"
#include "message_bus/pipeline/protocol/ProtocolEnvelope.h"

#include <QString>

#include <memory>
#include <vector>

namespace quarnel::core::plugin_system {

// Turns parsed frames into data-point messages. Calls into one session never overlap.
class IProtocolMapperSession {
public:
    virtual ~IProtocolMapperSession() = default;

    // The frame supplies endpoint hash, device id, protocol and time stamp of the data.
    virtual std::vector<core::models::DOMMessage>
    map(const core::models::RawBusMessage& frame,
        const message_bus::pipeline::protocol::ProtocolEnvelope& envelope) = 0;
    virtual void reset() = 0;
};

// Mapper plug-in, shared by all pipeline threads like the other kinds.
class IProtocolMapperPlugin {
public:
    virtual ~IProtocolMapperPlugin() = default;

    virtual QString pluginId() const = 0;
    virtual core::models::ProtocolType protocolType() const = 0;
    // A session without services.
    virtual std::unique_ptr<IProtocolMapperSession> createMapperSession() = 0;
    // The form the pipeline uses. A mapper that wants the lookup, the discovery sink, the
    // discovery predicate or the parameters overrides it; by default the context is ignored.
    virtual std::unique_ptr<IProtocolMapperSession> createMapperSession(const MapperSessionContext& context)
    {
        (void)context;
        return createMapperSession();
    }
};

} // namespace quarnel::core::plugin_system
