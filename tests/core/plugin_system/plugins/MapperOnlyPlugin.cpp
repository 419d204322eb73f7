// No version function (counts as version 1) and a mapper factory only.
#include "TestPluginObjects.h"

using namespace quarnel::tests::plugins;

extern "C" IProtocolMapperPlugin* quarnel_create_mapper_plugin()
{
    return new TestMapper(QStringLiteral("shared_mapper"), ProtocolType::CAN_OPEN);
}
