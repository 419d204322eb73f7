#pragma once

#include "core/plugin_system/IProtocolMapperPlugin.h"

#include <memory>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

// Mapper plug-in: read holding registers responses, paired with the request of their unit id, become
// data-point messages through the session context's mapping lookup; unmapped registers go to its
// discovery sink. Every other record yields nothing.
std::shared_ptr<core::plugin_system::IProtocolMapperPlugin> makeModbusRtuProtocolMapperPlugin();

// A new plug-in owned by the caller.
core::plugin_system::IProtocolMapperPlugin* createModbusRtuProtocolMapperPluginRaw();

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
