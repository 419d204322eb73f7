#pragma once

#include "core/plugin_system/IProtocolPlugin.h"

#include <QString>

#include <memory>

namespace quarnel::core::plugin_system {

// Parser plug-in: one framed Modbus RTU ADU becomes a protocol envelope holding its PDU record.
// Stateless, like its sessions, so any thread may use either at any time.
class ModbusRtuProtocolPlugin : public IProtocolPlugin {
public:
    ~ModbusRtuProtocolPlugin() override;

    QString pluginId() const override;
    core::models::ProtocolType protocolType() const override;
    std::unique_ptr<IProtocolSession> createSession() override;
};

std::shared_ptr<IProtocolPlugin> makeModbusRtuProtocolPlugin();

// A new plug-in owned by the caller.
IProtocolPlugin* createModbusRtuProtocolPluginRaw();

} // namespace quarnel::core::plugin_system
