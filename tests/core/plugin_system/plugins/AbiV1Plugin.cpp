// All three kinds, with an explicit version function.
#include "TestPluginObjects.h"

using namespace quarnel::tests::plugins;

extern "C" int quarnel_plugin_abi_version() { return 1; }
extern "C" IProtocolPlugin* quarnel_create_protocol_plugin()
{
    return new TestParser(QStringLiteral("test_parser"), ProtocolType::MODBUS_RTU);
}
extern "C" IProtocolFramerPlugin* quarnel_create_framer_plugin()
{
    return new TestFramer(QStringLiteral("test_framer"), ProtocolType::MODBUS_RTU);
}
// Shares its id with the mapper-only library's mapper, which serves another protocol.
extern "C" IProtocolMapperPlugin* quarnel_create_mapper_plugin()
{
    return new TestMapper(QStringLiteral("shared_mapper"), ProtocolType::MODBUS_RTU);
}
