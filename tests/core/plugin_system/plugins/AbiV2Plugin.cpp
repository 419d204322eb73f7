// Built for a plug-in ABI the host does not speak. Its factories leave a trace in the environment,
// which outlives the library, so a test can tell whether any was called.
#include "TestPluginObjects.h"

#include <cstdlib>

using namespace quarnel::tests::plugins;

namespace {
void noteFactoryCall()
{
    ::setenv("QUARNEL_TEST_ABI_V2_FACTORY_CALLED", "1", 1);
}
} // namespace

extern "C" int quarnel_plugin_abi_version() { return 2; }
extern "C" IProtocolPlugin* quarnel_create_protocol_plugin()
{
    noteFactoryCall();
    return new TestParser(QStringLiteral("v2_parser"), ProtocolType::MODBUS_RTU);
}
extern "C" IProtocolFramerPlugin* quarnel_create_framer_plugin()
{
    noteFactoryCall();
    return new TestFramer(QStringLiteral("v2_framer"), ProtocolType::MODBUS_RTU);
}
extern "C" IProtocolMapperPlugin* quarnel_create_mapper_plugin()
{
    noteFactoryCall();
    return new TestMapper(QStringLiteral("v2_mapper"), ProtocolType::MODBUS_RTU);
}
