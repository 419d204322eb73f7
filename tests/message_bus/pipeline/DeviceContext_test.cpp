#include "message_bus/pipeline/DeviceContext.h"

#include <gtest/gtest.h>

namespace {

using quarnel::core::models::DOMMessage;
using quarnel::core::models::RawBusMessage;
using quarnel::devices::DeviceInfo;
using quarnel::message_bus::pipeline::applyDeviceContext;
using quarnel::message_bus::pipeline::DeviceContext;

DeviceInfo device(const QString& endpoint, const QString& protocol)
{
    DeviceInfo info;
    info.id = 0;
    info.endpoint = endpoint;
    info.protocol = protocol;
    return info;
}

DeviceTreeNodeLabels node(const QString& id, const QString& assetId, const QString& treeRole)
{
    return DeviceTreeNodeLabels{id, assetId, treeRole};
}

TEST(DeviceContextTest, AttributesFollowWhatIsKnownAboutTheFrame)
{
    using Attrs = QHash<QString, QJsonValue>;
    struct Case {
        const char* name;
        qint32 deviceId;
        quint32 endpointHash;
        DeviceContext context;
        Attrs expected;
    };
    const Case cases[] = {
        {"serial frame without device id", -1, 7, {}, Attrs{{"endpointHash", 7}}},
        {"top bit of the hash stays positive", -1, 0xFFFFFFFFu, {},
         Attrs{{"endpointHash", QJsonValue(qint64(4294967295LL))}}},
        {"device id 0 is an id, unknown to the bus", 0, 1, {},
         Attrs{{"endpointHash", 1}, {"runtimeDeviceId", 0}}},
        {"device found, empty protocol, no node", 3, 1, {device("", ""), std::nullopt},
         Attrs{{"endpointHash", 1}, {"runtimeDeviceId", 3}, {"deviceEndpoint", ""}}},
        {"device and node without asset id", 3, 1,
         {device("/dev/ttyUSB0", "modbus_rtu"), node("n1", "", "pump")},
         Attrs{{"endpointHash", 1},
               {"runtimeDeviceId", 3},
               {"deviceEndpoint", "/dev/ttyUSB0"},
               {"deviceProtocol", "modbus_rtu"},
               {"deviceNodeId", "n1"},
               {"treeRole", "pump"}}},
        {"node without labels", 3, 1,
         {device("/dev/ttyUSB0", "modbus_rtu"), node("n1", "", "")},
         Attrs{{"endpointHash", 1},
               {"runtimeDeviceId", 3},
               {"deviceEndpoint", "/dev/ttyUSB0"},
               {"deviceProtocol", "modbus_rtu"},
               {"deviceNodeId", "n1"}}},
        {"asset id string", 3, 1, {device("e", "p"), node("n2", "A-7", "")},
         Attrs{{"endpointHash", 1},
               {"runtimeDeviceId", 3},
               {"deviceEndpoint", "e"},
               {"deviceProtocol", "p"},
               {"deviceNodeId", "n2"},
               {"assetId", "A-7"}}},
    };
    for (const Case& c : cases) {
        RawBusMessage frame;
        frame.deviceId = c.deviceId;
        frame.endpointHash = c.endpointHash;
        std::vector<DOMMessage> messages(1);
        applyDeviceContext(frame, c.context, messages);
        EXPECT_EQ(messages[0].attributes, c.expected) << c.name;
        EXPECT_GT(messages[0].attributes.value("endpointHash").toDouble(), 0) << c.name;
    }
}

TEST(DeviceContextTest, PointAndMetadataIdsComeFromEachMessage)
{
    RawBusMessage frame;
    frame.deviceId = -1;
    frame.endpointHash = 9;
    std::vector<DOMMessage> messages(3);
    messages[0].pointId = "plant/p1";
    messages[0].attributes.insert("pointId", "from mapper");
    messages[1].attributes.insert("pointId", "from mapper");
    messages[1].metadataId = "m.temp";
    applyDeviceContext(frame, {}, messages);

    EXPECT_EQ(messages[0].attributes.value("pointId").toString(), "plant/p1"); // own field wins
    EXPECT_FALSE(messages[0].attributes.contains("metadataId"));
    EXPECT_EQ(messages[1].attributes.value("pointId").toString(), "from mapper"); // empty field keeps it
    EXPECT_EQ(messages[1].attributes.value("metadataId").toString(), "m.temp");
    EXPECT_EQ(messages[2].attributes, (QHash<QString, QJsonValue>{{"endpointHash", 9}}));
}

} // namespace
