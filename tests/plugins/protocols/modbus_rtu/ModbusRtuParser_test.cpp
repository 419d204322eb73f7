/*
 * Tests the Modbus RTU parser session, which turns one raw frame into a ModbusRtuPdu inside a
 * ProtocolEnvelope and returns whether it succeeded. A table of frames and bus directions checks
 * what a success writes. On failure it checks whether the caller's envelope was left alone or
 * cleared to None. A second test checks the plug-in's id and protocol type, and that it yields a
 * session.
 */
#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "plugins/protocols/modbus_rtu/parser/ModbusRtuProtocolPlugin.h"

#include <gtest/gtest.h>

namespace {

using namespace quarnel::message_bus::pipeline::protocol;
using namespace quarnel::tests::modbus_rtu;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::createModbusRtuProtocolPluginRaw;
using quarnel::core::plugin_system::IProtocolPlugin;
using quarnel::core::plugin_system::makeModbusRtuProtocolPlugin;

TEST(ModbusRtuParser, HandsEveryDecodableFrameOnAndLeavesOthersAlone)
{
    struct Case {
        const char* behaviour;
        const char* frame; // nullptr: no payload at all
        BusDirection dir;
        bool ok;
        const char* expected; // describe() of the PDU; "untouched" or "none" when parse fails
    };
    // The write-single-coil frame decodes as a response upstream but as a request downstream or
    // when direction is unknown. A function-3 frame with a wrong CRC is still accepted, as
    // ModbusRtuUnsupportedPdu.
    const Case cases[] = {
        {"no payload", nullptr, BusDirection::Upstream, false, "untouched"},
        {"three bytes", "010300", BusDirection::Upstream, false, "untouched"},
        {"four-byte exception", "01830200", BusDirection::Upstream, false, "none"},
        {"exception with a bad CRC", "018302C0F2", BusDirection::Upstream, false, "none"},
        {"read holding response", "010304000100022A32", BusDirection::Upstream, true,
         "ReadHoldingRegistersResponse unitId=1 registers=1,2"},
        {"function 3 with a wrong CRC", "010304000100022A33", BusDirection::Upstream, true,
         "ModbusRtuUnsupportedPdu unitId=1 functionCode=3"},
        {"write single coil upstream", "0105000AFF00AC38", BusDirection::Upstream, true,
         "WriteSingleCoilResponse unitId=1 address=10 value=1"},
        {"write single coil downstream", "0105000AFF00AC38", BusDirection::Downstream, true,
         "WriteSingleCoilRequest unitId=1 address=10 value=1"},
        {"write single coil, direction unknown", "0105000AFF00AC38", BusDirection::Unknown, true,
         "WriteSingleCoilRequest unitId=1 address=10 value=1"},
        {"exception record is handed on", "018302C0F1", BusDirection::Upstream, true,
         "ModbusExceptionPdu unitId=1 function=131 exceptionCode=2"},
    };
    // One session parses every case in turn, so a refused frame must not affect the next.
    MemoryPool pool(256, 4);
    auto plugin = makeModbusRtuProtocolPlugin();
    auto session = plugin->createSession();
    ASSERT_TRUE(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        RawBusMessage frame;
        if (c.frame != nullptr)
            frame = chunkOf(pool, hex(c.frame), c.dir);
        // Set here as well, so the no-payload case also carries its direction.
        frame.direction = c.dir;
        // A caller's envelope that must survive a refused frame unchanged.
        ProtocolEnvelope envelope{ProtocolFamily::CanOpen, CanOpenPduPlaceholder{}};
        EXPECT_EQ(session->parse(frame, envelope), c.ok);
        if (c.ok) {
            EXPECT_EQ(envelope.family, ProtocolFamily::ModbusRtu);
            // Index 1 is the ModbusRtuPdu alternative of the envelope's variant; the failure
            // branches treat index 0 as empty and index 2 as CanOpenPduPlaceholder.
            ASSERT_EQ(envelope.pdu.index(), 1u);
            EXPECT_EQ(describe(std::get<ModbusRtuPdu>(envelope.pdu)), QString::fromLatin1(c.expected));
        } else if (QByteArray(c.expected) == "none") {
            EXPECT_EQ(envelope.family, ProtocolFamily::None);
            EXPECT_EQ(envelope.pdu.index(), 0u);
        } else {
            EXPECT_EQ(envelope.family, ProtocolFamily::CanOpen);
            EXPECT_EQ(envelope.pdu.index(), 2u);
        }
    }

    // A payload whose offset and length reach past its block is not read.
    RawBusMessage overreaching = chunkOf(pool, hex("010304000100022A32"));
    // From offset 250, the 9-byte payload would run to byte 259.
    overreaching.payload.offset = 250;
    ProtocolEnvelope envelope;
    EXPECT_FALSE(session->parse(overreaching, envelope));
}

TEST(ModbusRtuParser, IdentifiesItself)
{
    // The raw factory's result is owned by unique_ptr; createSession() must return a non-null
    // session.
    std::unique_ptr<IProtocolPlugin> plugin(createModbusRtuProtocolPluginRaw());
    EXPECT_EQ(plugin->pluginId(), QStringLiteral("modbus_rtu"));
    EXPECT_EQ(plugin->protocolType(), ProtocolType::MODBUS_RTU);
    EXPECT_TRUE(plugin->createSession());
}

} // namespace
