#pragma once

#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"
#include "message_bus/pipeline/protocol/ProtocolEnvelope.h"

#include <QString>

#include <memory>

namespace quarnel::core::plugin_system {

// Decodes frames of one stream. Calls into one session never overlap.
class IProtocolSession {
public:
    virtual ~IProtocolSession() = default;

    // Decodes one complete frame into `envelope` (passed in value-initialised). On false the
    // caller discards the envelope.
    virtual bool parse(const core::models::RawBusMessage& frame,
                       message_bus::pipeline::protocol::ProtocolEnvelope& envelope) = 0;
    virtual void reset() = 0;
};

// Parser plug-in. Shared by all pipeline threads, so whatever it stores must be safe under
// concurrent calls. pluginId() and protocolType() never change during the object's life: the
// plug-in manager files it under both.
class IProtocolPlugin {
public:
    virtual ~IProtocolPlugin() = default;

    virtual QString pluginId() const = 0;
    virtual core::models::ProtocolType protocolType() const = 0;
    // An empty pointer means no session could be made; the caller asks again later.
    virtual std::unique_ptr<IProtocolSession> createSession() = 0;
};

} // namespace quarnel::core::plugin_system

// The engine and the plug-in libraries need all three kinds together; this header brings them.
#include "core/plugin_system/IProtocolFramerPlugin.h"
#include "core/plugin_system/IProtocolMapperPlugin.h"
