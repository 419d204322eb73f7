// A parser whose id is empty: it can be reached only through its protocol.
#include "TestPluginObjects.h"

using namespace quarnel::tests::plugins;

extern "C" IProtocolPlugin* quarnel_create_protocol_plugin()
{
    return new TestParser(QString(), ProtocolType::MODBUS_TCP);
}
