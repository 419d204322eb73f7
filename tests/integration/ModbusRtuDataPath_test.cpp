// What the stages make of one frame pair of the real plug-in before range check and enrichment:
// the attributes of the mapper and of the device context, which the log lines do not show.

#include "integration/DataPathRig.h"

#include <gtest/gtest.h>

namespace quarnel::message_bus::pipeline {

// Lives in the engine's namespace and only forwards to stage2Parser, so the test can hand single
// frames to that stage on its own thread without starting the engine.
struct PipelineEngineTestAccess {
    static std::vector<core::models::DOMMessage> stage2Parser(PipelineEngine& engine, const core::models::RawBusMessage& frame)
    {
        return engine.stage2Parser(frame);
    }
};

} // namespace quarnel::message_bus::pipeline

namespace {

using namespace quarnel::tests::integration;
using quarnel::core::models::DOMMessage;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::PipelineEngineTestAccess;

// Builds an upstream Modbus RTU frame as a line would deliver it: device id and endpoint hash from
// the line, and a routing key made from both, so a line without a device id (-1) still gets a key
// of its own.
RawBusMessage frameOf(quarnel::core::memory::MemoryPool& pool, const Line& line, const Bytes& bytes)
{
    RawBusMessage frame;
    frame.deviceId = line.deviceId;
    frame.endpointHash = line.hash();
    frame.routingKey = quarnel::core::models::makeRoutingKey(frame.endpointHash, frame.deviceId);
    frame.protocol = ProtocolType::MODBUS_RTU;
    frame.direction = quarnel::core::models::BusDirection::Upstream;
    frame.timestampMs = 1700000000000;
    // The bytes are copied into a pool block; if the pool hands out no block, the frame is
    // returned with an empty payload rather than failing here.
    frame.payload.block = pool.allocate(bytes.size());
    if (frame.payload.block) {
        std::memcpy(frame.payload.block->data, bytes.data(), bytes.size());
        frame.payload.block->size = bytes.size();
        frame.payload.length = bytes.size();
    }
    return frame;
}

// Linear search where the first frame of that name wins; the pointer points into the vector and is
// valid only while the fixture vector lives unchanged, and it is nullptr when no frame has the
// name.
const FixtureFrame* fixtureNamed(const std::vector<FixtureFrame>& fixture, const char* name)
{
    for (const FixtureFrame& f : fixture) {
        if (f.name == QLatin1String(name))
            return &f;
    }
    return nullptr;
}

TEST(ModbusRtuDataPathAttributes, MapperAndDeviceContextAttributesOfMappedRegisters)
{
    const DataPathConfig& config = dataPathConfig();
    ASSERT_TRUE(config.ok) << config.error.toStdString();
    const std::vector<FixtureFrame> fixture = quarnel::tests::modbus_rtu::loadFixtureFrames();
    DataPathRig rig;
    ASSERT_TRUE(rig.loaded()) << rig.loadError().toStdString();
    // The engine uses the rig's pool and plug-in manager, so its parser and mapper sessions come
    // from the same loaded plug-in and configuration as the rig's own runs.
    PipelineEngine engine(64);
    engine.setMemoryPool(rig.pool());
    engine.setPluginManager(rig.manager());

    struct Case {
        const char* what;
        std::size_t line;
        const char* request;
        const char* response;
        quint8 unit;
        quint16 firstAddress;
    };
    const Case cases[] = {
        {"runtime mapping on a line without device id", 0, "read_holding_request_u1", "read_holding_response_u1", 1, 100},
        {"runtime mapping on the line of device 5", 3, "read_holding_request_u1", "read_holding_response_u1", 1, 100},
        {"device 5's own profile", 3, "read_holding_request_u2", "read_holding_response_u2", 2, 200},
        {"the profile for any device", 2, "read_holding_request_u2", "read_holding_response_u2", 2, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Line& line = lines()[c.line];
        const FixtureFrame* request = fixtureNamed(fixture, c.request);
        const FixtureFrame* response = fixtureNamed(fixture, c.response);
        ASSERT_TRUE(request && response);
        // A Modbus RTU response carries no register address, so the request must go through the
        // same engine on the same line first; on its own it yields no messages.
        EXPECT_TRUE(PipelineEngineTestAccess::stage2Parser(engine, frameOf(*rig.pool(), line, request->bytes)).empty());
        const std::vector<DOMMessage> messages =
            PipelineEngineTestAccess::stage2Parser(engine, frameOf(*rig.pool(), line, response->bytes));
        // One message per register read, in address order: for unit 1, registers 100 to 109.
        ASSERT_EQ(messages.size(), 10u);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const DOMMessage& m = messages[i];
            // For example, the fourth message (i = 3) of the unit 2 cases is register 203.
            const auto addr = static_cast<quint16>(c.firstAddress + i);
            // expectedMapping gives what the rig's configuration says this line, unit and register
            // map to, including where the mapping came from.
            const ExpectedPoint expected = *expectedMapping(c.line, c.unit, addr);
            // The key combines line hash, protocol, unit and register, and the attribute carries
            // it as decimal text.
            const quint64 key = quarnel::core::models::makeCompositeKey(line.hash(), ProtocolType::MODBUS_RTU, c.unit, addr);
            EXPECT_EQ(m.messageId, expected.domPath);
            EXPECT_EQ(m.pointId, expected.pointId);
            EXPECT_EQ(m.metadataId, expected.metadataId);
            // The endpoint hash is a number, never negative, whatever its top bit.
            EXPECT_TRUE(m.attributes.value("endpointHash").isDouble());
            EXPECT_EQ(m.attributes.value("endpointHash").toDouble(), static_cast<double>(line.hash()));
            // The same hash appears twice: as a JSON number in endpointHash and as decimal text in
            // sourceEndpoint.
            EXPECT_EQ(m.attributes.value("sourceEndpoint").toString(), QString::number(line.hash()));
            EXPECT_EQ(m.attributes.value("compositeKey").toString(), QString::number(key));
            EXPECT_EQ(m.attributes.value("slaveId").toInt(), c.unit);
            EXPECT_EQ(m.attributes.value("registerAddress").toInt(), addr);
            EXPECT_EQ(m.attributes.value("mappingSource").toString(), expected.source);
            // The unit attribute is present only when the mapping gives a unit, so an empty string
            // on both sides cannot hide a stray key.
            EXPECT_EQ(m.attributes.contains("unit"), !expected.unit.isEmpty());
            EXPECT_EQ(m.attributes.value("unit").toString(), expected.unit);
            EXPECT_EQ(m.attributes.value("pointId").toString(), expected.pointId);
            EXPECT_EQ(m.attributes.value("metadataId").toString(), expected.metadataId);
            // runtimeDeviceId appears only on lines with a device id of 0 or more; toInt(-1)
            // yields -1 when it is absent, which matches the line's -1.
            EXPECT_EQ(m.attributes.contains("runtimeDeviceId"), line.deviceId >= 0);
            EXPECT_EQ(m.attributes.value("runtimeDeviceId").toInt(-1), line.deviceId);
            // The device bus knows no device here: nothing of a device or its tree node.
            EXPECT_FALSE(m.attributes.contains("deviceEndpoint"));
            EXPECT_FALSE(m.attributes.contains("deviceNodeId"));
        }
    }
}

} // namespace
