// The library's entry points: the only symbols it exports.

#include "core/plugin_system/PluginEntryPoints.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFramerPlugin.h"
#include "plugins/protocols/modbus_rtu/mapper/ModbusRtuProtocolMapperPlugin.h"
#include "plugins/protocols/modbus_rtu/parser/ModbusRtuProtocolPlugin.h"

namespace modbusrtu = quarnel::message_bus::pipeline::protocol::modbusrtu;
namespace plugin_system = quarnel::core::plugin_system;

extern "C" {

int quarnel_plugin_abi_version()
{
    return plugin_system::kPluginAbiVersion;
}

plugin_system::IProtocolPlugin* quarnel_create_protocol_plugin()
{
    return plugin_system::createModbusRtuProtocolPluginRaw();
}

// Without a pool: the pipeline binds its own before every framing call.
plugin_system::IProtocolFramerPlugin* quarnel_create_framer_plugin()
{
    return modbusrtu::createModbusRtuFramerPluginRaw();
}

plugin_system::IProtocolMapperPlugin* quarnel_create_mapper_plugin()
{
    return modbusrtu::createModbusRtuProtocolMapperPluginRaw();
}

} // extern "C"
