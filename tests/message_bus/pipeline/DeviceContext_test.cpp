/*
 * Checks applyDeviceContext, which adds attributes to each DOMMessage from its frame (endpoint
 * hash, device id) and from a DeviceContext (an optional device and an optional tree node). It
 * also copies each message's pointId and metadataId into its attributes. A table of cases compares
 * the whole attribute hash, so both missing and extra keys fail. The last test feeds messages
 * whose attributes share one QHash, as the mapper hands them out, and requires the result to equal
 * what a detached private copy gets, step after step, in any order. It also requires that the
 * shared input is never changed.
 */
#include "message_bus/pipeline/DeviceContext.h"

#include <gtest/gtest.h>

namespace {

using quarnel::core::models::DOMMessage;
using quarnel::core::models::RawBusMessage;
using quarnel::devices::DeviceInfo;
using quarnel::message_bus::pipeline::applyDeviceContext;
using quarnel::message_bus::pipeline::DeviceContext;

// The device id is always 0 here; the cases show runtimeDeviceId comes from the frame (3), not
// from this id.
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
    // endpointHash is always set. runtimeDeviceId appears when the frame's id is 0 or more.
    // deviceEndpoint appears whenever a device is known, even when empty. deviceProtocol, assetId
    // and treeRole appear only when not empty, and deviceNodeId whenever there is a node.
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
    // Each case starts from an empty message, so the expected hash is everything the context adds.
    for (const Case& c : cases) {
        RawBusMessage frame;
        frame.deviceId = c.deviceId;
        frame.endpointHash = c.endpointHash;
        std::vector<DOMMessage> messages(1);
        applyDeviceContext(frame, c.context, messages);
        EXPECT_EQ(messages[0].attributes, c.expected) << c.name;
        // Holds for the all-ones hash too: 0xFFFFFFFF comes out as 4294967295, not -1.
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
    // A message with neither id set gets neither key, only endpointHash.
    EXPECT_EQ(messages[2].attributes, (QHash<QString, QJsonValue>{{"endpointHash", 9}}));
}

// Messages of one register arrive sharing their attributes, and what the context makes of them is
// remembered per thread: each message must still get exactly what a private copy would, whatever
// frame, device or ids come with it, in any order.
TEST(DeviceContextTest, SharedAttributesGetWhatEachFrameAndMessageAdd)
{
    using Attrs = QHash<QString, QJsonValue>;
    // The two bases differ only in compositeKey, standing for two registers.
    const Attrs shared{{"compositeKey", "42"}, {"slaveId", 1}};
    const Attrs other{{"compositeKey", "43"}, {"slaveId", 1}};
    struct Step {
        const char* name;
        const Attrs* base;
        qint32 deviceId;
        quint32 endpointHash;
        DeviceContext context;
        QString pointId;
        QString metadataId;
    };
    // Each step changes one input from the step before, so a result remembered for an earlier
    // frame, device, node or id would show up as a mismatch; the last step returns to the first
    // base after another register has been seen.
    const Step steps[] = {
        {"first sight", &shared, -1, 7, {}, "p1", "m1"},
        {"the same again", &shared, -1, 7, {}, "p1", "m1"},
        {"another point id", &shared, -1, 7, {}, "p2", "m1"},
        {"no metadata id", &shared, -1, 7, {}, "p1", ""},
        {"another endpoint", &shared, -1, 8, {}, "p1", "m1"},
        {"a device id", &shared, 3, 7, {}, "p1", "m1"},
        {"a device", &shared, 3, 7, {device("/dev/ttyUSB0", "modbus_rtu"), std::nullopt}, "p1", "m1"},
        {"another device endpoint", &shared, 3, 7, {device("/dev/ttyUSB1", "modbus_rtu"), std::nullopt}, "p1", "m1"},
        {"a node", &shared, 3, 7, {device("/dev/ttyUSB1", "modbus_rtu"), node("n1", "A", "pump")}, "p1", "m1"},
        {"another register", &other, -1, 7, {}, "p1", "m1"},
        {"back to the first", &shared, -1, 7, {}, "p1", "m1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        RawBusMessage frame;
        frame.deviceId = step.deviceId;
        frame.endpointHash = step.endpointHash;

        // Both messages end up sharing the same data as the base and each other until something
        // writes to them.
        std::vector<DOMMessage> messages(2);
        for (DOMMessage& m : messages) {
            m.attributes = *step.base; // shared, as the mapper hands them out
            m.pointId = step.pointId;
            m.metadataId = step.metadataId;
        }
        std::vector<DOMMessage> reference(1);
        reference[0].attributes = *step.base;
        reference[0].attributes.detach(); // a private copy takes the plain path
        reference[0].pointId = step.pointId;
        reference[0].metadataId = step.metadataId;

        applyDeviceContext(frame, step.context, messages);
        applyDeviceContext(frame, step.context, reference);
        EXPECT_EQ(messages[0].attributes, reference[0].attributes);
        EXPECT_EQ(messages[1].attributes, reference[0].attributes);
        // Both bases must still hold their original two keys after every step.
        EXPECT_EQ(shared.size(), 2); // the shared input itself is never changed
        EXPECT_EQ(other.size(), 2);
    }
}

} // namespace
