/*
 * Tests the Modbus RTU mapper session: a Rig builds one session over a hand-filled lookup table
 * and a recording discovery sink, then feeds it PDUs in order. A holding-register read request
 * only records a pairing for its unit. A later response of that unit with the same register count
 * turns each register into a data point when its key has a rule. A register with no rule becomes a
 * discovery record, plus a message while sniffing is on. The cases cover pairing, scaling, shared
 * attributes, discovery, key layout and which PDUs are ignored.
 */
#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "plugins/protocols/modbus_rtu/mapper/ModbusRtuProtocolMapperPlugin.h"

#include <QHash>

#include <gtest/gtest.h>

namespace {

using namespace quarnel::message_bus::pipeline::protocol;
using namespace quarnel::tests::modbus_rtu;
using quarnel::core::models::DataQuality;
using quarnel::core::models::DOMMessage;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::DiscoveryRecord;
using quarnel::core::plugin_system::IDiscoverySink;
using quarnel::core::plugin_system::IMappingLookup;
using quarnel::core::plugin_system::IProtocolMapperPlugin;
using quarnel::core::plugin_system::IProtocolMapperSession;
using quarnel::core::plugin_system::MapperSessionContext;
using quarnel::core::plugin_system::MappingLookupResult;
namespace rtu = quarnel::message_bus::pipeline::protocol::modbusrtu;

// Mapping table the session queries by composite key; the frame argument is ignored, so only the
// key decides whether a register is mapped.
struct Lookup : IMappingLookup {
    std::optional<MappingLookupResult> find(const RawBusMessage&, std::uint64_t key) const override
    {
        const auto it = rules.constFind(key);
        if (it == rules.constEnd())
            return std::nullopt;
        return *it;
    }
    QHash<std::uint64_t, MappingLookupResult> rules;
};

// Keeps every unmapped-register report so tests can read back addresses, keys and raw values.
struct Sink : IDiscoverySink {
    void reportUnmapped(const DiscoveryRecord& r) override { records.push_back(r); }
    std::vector<DiscoveryRecord> records;
};

// The register key written out by hand: endpoint hash, protocol, slave id, address.
std::uint64_t keyOf(std::uint32_t endpoint, std::uint8_t slave, std::uint16_t address)
{
    // Worked example: keyOf(0x01020304, 17, 258) packs to 0x0102030401110102, with the endpoint in
    // the top 32 bits, protocol value 1 at bit 24, slave 0x11 at bit 16 and address 0x0102 in the
    // low 16 bits.
    return (std::uint64_t(endpoint) << 32) | (std::uint64_t(1) << 24) | (std::uint64_t(slave) << 16) | address;
}

ProtocolEnvelope envelopeOf(ModbusRtuPdu pdu)
{
    return ProtocolEnvelope{ProtocolFamily::ModbusRtu, std::move(pdu)};
}

// Members are declared so that plugin exists before the constructor body creates the session, and
// session is destroyed first, before the lookup and sink it points at. The context holds &lookup,
// &sink and a lambda capturing this, so a Rig must stay where it was built.
struct Rig {
    Rig()
    {
        frame.endpointHash = 0x01020304u;
        frame.protocol = ProtocolType::MODBUS_RTU;
        frame.timestampMs = 1234;
        MapperSessionContext ctx;
        ctx.mappingLookup = &lookup;
        ctx.discoverySink = &sink;
        // The lambda reads the member when called, so setting rig.sniffing after construction, as
        // the tests do, still takes effect.
        ctx.sniffingEnabled = [this] { return sniffing; };
        session = plugin->createMapperSession(ctx);
    }

    // Every call maps against the same frame, so its endpointHash and timestampMs (1234) show up
    // in each message and record; tests change rig.frame to vary them.
    std::vector<DOMMessage> map(ModbusRtuPdu pdu) { return session->map(frame, envelopeOf(std::move(pdu))); }

    // The register addresses a response yields, from discovery records (every register unmapped).
    std::vector<int> addressesOf(ModbusRtuPdu response)
    {
        // Cleared first so only this response's records count; with no rules in lookup every
        // paired register is reported, in address order.
        sink.records.clear();
        map(std::move(response));
        std::vector<int> addresses;
        for (const auto& r : sink.records)
            addresses.push_back(r.registerAddress);
        return addresses;
    }

    Lookup lookup;
    Sink sink;
    bool sniffing = false;
    RawBusMessage frame;
    std::shared_ptr<IProtocolMapperPlugin> plugin = rtu::makeModbusRtuProtocolMapperPlugin();
    std::unique_ptr<IProtocolMapperSession> session;
};

TEST(ModbusRtuMapper, PairsAResponseWithTheRequestOfItsUnitAndQuantity)
{
    using Step = ModbusRtuPdu;
    struct Case {
        const char* behaviour;
        std::vector<Step> before;
        ReadHoldingRegistersResponse response;
        std::vector<int> addresses;
    };
    // Each case lists the PDUs mapped first, the unit-1 response with three or two registers, and
    // the addresses it must yield. In the wrap case, 65535 + 1 overflows the 16-bit address to 0.
    const Case cases[] = {
        {"request then response", {ReadHoldingRegistersRequest{1, 100, 3}}, {1, {7, 8, 9}}, {100, 101, 102}},
        {"the latest request counts", {ReadHoldingRegistersRequest{1, 100, 3}, ReadHoldingRegistersRequest{1, 200, 3}},
         {1, {7, 8, 9}}, {200, 201, 202}},
        {"addresses wrap at 16 bits", {ReadHoldingRegistersRequest{1, 65535, 2}}, {1, {7, 8}}, {65535, 0}},
        // Without a request of its unit a response has no addresses: it yields nothing at all.
        {"no request yet", {}, {1, {7, 8, 9}}, {}},
        {"a request of another unit", {ReadHoldingRegistersRequest{2, 100, 3}}, {1, {7, 8, 9}}, {}},
        {"a register count other than the request's quantity", {ReadHoldingRegistersRequest{1, 100, 4}},
         {1, {7, 8, 9}}, {}},
        {"a later request of another quantity replaces the pairing",
         {ReadHoldingRegistersRequest{1, 100, 3}, ReadHoldingRegistersRequest{1, 300, 2}}, {1, {7, 8, 9}}, {}},
        {"other requests do not pair", {ReadInputRegistersRequest{1, 100, 3}}, {1, {7, 8, 9}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Rig rig;
        rig.sniffing = true;
        for (const Step& s : c.before)
            EXPECT_TRUE(rig.map(s).empty());
        EXPECT_EQ(rig.addressesOf(c.response), c.addresses);
        rig.sink.records.clear();
        // Mapping the same response a second time still pairs, so a response does not use up its
        // request; with sniffing on, each unmapped register also gives one message.
        EXPECT_EQ(rig.map(c.response).size(), c.addresses.size());
    }
}

TEST(ModbusRtuMapper, MappedRegistersBecomeScaledDataPoints)
{
    Rig rig;
    MappingLookupResult withUnit{QStringLiteral("plant/boiler/temp"), 0.1, -5.0, QStringLiteral("degC"),
                                 QStringLiteral("meta.temp"), QStringLiteral("point.temp"),
                                 QStringLiteral("mapping")};
    MappingLookupResult bare{QStringLiteral("plant/boiler/state"), 1.0, 0.0, {}, {}, {}, QStringLiteral("profile")};
    // Two consecutive registers, 258 and 259, both covered by the request {17, 258, 2} below.
    rig.lookup.rules.insert(keyOf(0x01020304u, 17, 258), withUnit);
    rig.lookup.rules.insert(keyOf(0x01020304u, 17, 259), bare);

    rig.map(ReadHoldingRegistersRequest{17, 258, 2});
    // Worked: register 258 gives 1000 × 0.1 + (−5.0) = 95.0; register 259, with scale 1 and offset
    // 0, stays 3. The empty sink shows that mapped registers are not reported.
    const auto messages = rig.map(ReadHoldingRegistersResponse{17, {1000, 3}});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(rig.sink.records.empty());

    const DOMMessage& m = messages[0];
    EXPECT_EQ(m.messageId, QStringLiteral("plant/boiler/temp"));
    EXPECT_EQ(m.pointId, QStringLiteral("point.temp"));
    EXPECT_EQ(m.metadataId, QStringLiteral("meta.temp"));
    EXPECT_EQ(m.metaRef, nullptr);
    EXPECT_EQ(m.timestamp, 1234);
    EXPECT_DOUBLE_EQ(std::get<double>(m.value), 95.0);
    EXPECT_EQ(m.quality, DataQuality::GOOD);
    EXPECT_TRUE(m.traceLog.isEmpty());
    const std::uint64_t key = keyOf(0x01020304u, 17, 258);
    // 16909060 is 0x01020304 in decimal; endpoint and key are written as decimal strings, while
    // slaveId and registerAddress are numbers.
    EXPECT_EQ(m.attributes.value(QStringLiteral("sourceEndpoint")), QJsonValue(QStringLiteral("16909060")));
    EXPECT_EQ(m.attributes.value(QStringLiteral("compositeKey")), QJsonValue(QString::number(key)));
    EXPECT_EQ(m.attributes.value(QStringLiteral("slaveId")), QJsonValue(17));
    EXPECT_EQ(m.attributes.value(QStringLiteral("registerAddress")), QJsonValue(258));
    EXPECT_EQ(m.attributes.value(QStringLiteral("mappingSource")), QJsonValue(QStringLiteral("mapping")));
    EXPECT_EQ(m.attributes.value(QStringLiteral("unit")), QJsonValue(QStringLiteral("degC")));
    EXPECT_FALSE(m.attributes.contains(QStringLiteral("unmapped")));

    const DOMMessage& b = messages[1];
    // The rule's pointId is empty, so pointId falls back to messageId, and its empty unit leaves
    // the attribute out.
    EXPECT_EQ(b.pointId, b.messageId);
    EXPECT_FALSE(b.attributes.contains(QStringLiteral("unit")));
    EXPECT_EQ(b.attributes.value(QStringLiteral("mappingSource")), QJsonValue(QStringLiteral("profile")));
}

// A register's attributes are built once and shared by its messages; a changed rule must still
// show in the next message, and messages already handed out keep what they had.
TEST(ModbusRtuMapper, SharedRegisterAttributesFollowTheirRule)
{
    Rig rig;
    const std::uint64_t key = keyOf(0x01020304u, 17, 258);
    rig.lookup.rules.insert(key, MappingLookupResult{QStringLiteral("p/t"), 1.0, 0.0, QStringLiteral("degC"), {}, {},
                                                     QStringLiteral("mapping")});
    rig.map(ReadHoldingRegistersRequest{17, 258, 1});
    const auto first = rig.map(ReadHoldingRegistersResponse{17, {1}});
    const auto again = rig.map(ReadHoldingRegistersResponse{17, {2}});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    // A second response of the same register yields identical attributes.
    EXPECT_EQ(again[0].attributes, first[0].attributes);

    struct Change {
        const char* behaviour;
        QString unit;
        QString sourceTag;
    };
    const Change changes[] = {
        {"another unit", QStringLiteral("degF"), QStringLiteral("mapping")},
        {"no unit", QString(), QStringLiteral("mapping")},
        {"another source", QStringLiteral("degF"), QStringLiteral("profile")},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.behaviour);
        // rules[key] edits the stored entry in place, so the next lookup returns the changed rule
        // without reinsertion.
        rig.lookup.rules[key].unit = c.unit;
        rig.lookup.rules[key].sourceTag = c.sourceTag;
        const auto messages = rig.map(ReadHoldingRegistersResponse{17, {3}});
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].attributes.contains(QStringLiteral("unit")), !c.unit.isEmpty());
        if (!c.unit.isEmpty()) {
            EXPECT_EQ(messages[0].attributes.value(QStringLiteral("unit")).toString(), c.unit);
        }
        EXPECT_EQ(messages[0].attributes.value(QStringLiteral("mappingSource")).toString(), c.sourceTag);
        // compositeKey does not change with the rule, since it depends only on endpoint, slave and
        // address.
        EXPECT_EQ(messages[0].attributes.value(QStringLiteral("compositeKey")).toString(), QString::number(key));
    }
    // The message handed out before the changes still reads degC.
    EXPECT_EQ(first[0].attributes.value(QStringLiteral("unit")).toString(), QStringLiteral("degC"));

    // A stage that adds to one message's attributes changes no other message.
    auto edited = again;
    edited[0].attributes.insert(QStringLiteral("domain"), QStringLiteral("PROCESS_PARAM"));
    EXPECT_FALSE(first[0].attributes.contains(QStringLiteral("domain")));
    // Neither the earlier message nor a freshly mapped one sees the key inserted into the copy.
    EXPECT_FALSE(rig.map(ReadHoldingRegistersResponse{17, {4}})[0].attributes.contains(QStringLiteral("domain")));
}

TEST(ModbusRtuMapper, UnmappedRegistersAreReportedAndShownOnlyWhileDiscoveryIsOn)
{
    // Runs once with discovery off and once on; the same record is expected both times.
    for (bool sniffing : {false, true}) {
        SCOPED_TRACE(sniffing);
        Rig rig;
        rig.sniffing = sniffing;
        rig.map(ReadHoldingRegistersRequest{5, 40, 1});
        const auto messages = rig.map(ReadHoldingRegistersResponse{5, {4321}});
        const std::uint64_t key = keyOf(0x01020304u, 5, 40);
        ASSERT_EQ(rig.sink.records.size(), 1u);
        const DiscoveryRecord& r = rig.sink.records.front();
        EXPECT_EQ(r.compositeKey, key);
        EXPECT_EQ(r.endpointHash, 0x01020304u);
        EXPECT_EQ(r.protocol, ProtocolType::MODBUS_RTU);
        EXPECT_EQ(r.slaveId, 5);
        EXPECT_EQ(r.registerAddress, 40);
        EXPECT_DOUBLE_EQ(r.rawValue, 4321.0);
        EXPECT_EQ(r.lastSeenMs, 1234);
        // With sniffing off, the unmapped register is reported but no message is returned.
        if (!sniffing) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        const DOMMessage& m = messages.front();
        // arg(key) writes the 64-bit key in decimal; an empty pointId and no mappingSource
        // distinguish this from a mapped message.
        EXPECT_EQ(m.messageId, QStringLiteral("modbus.unmapped:%1").arg(key));
        EXPECT_TRUE(m.pointId.isEmpty());
        EXPECT_DOUBLE_EQ(std::get<double>(m.value), 4321.0);
        EXPECT_EQ(m.quality, DataQuality::GOOD);
        EXPECT_EQ(m.attributes.value(QStringLiteral("unmapped")), QJsonValue(true));
        EXPECT_EQ(m.attributes.value(QStringLiteral("compositeKey")), QJsonValue(QString::number(key)));
        EXPECT_FALSE(m.attributes.contains(QStringLiteral("mappingSource")));
    }
}

TEST(ModbusRtuMapper, KeysSeparateEndpointsAndUnits)
{
    // No rules and sniffing off, so each paired register gives only a record.
    Rig rig;
    rig.map(ReadHoldingRegistersRequest{1, 7, 1});
    rig.map(ReadHoldingRegistersRequest{2, 7, 1});
    rig.map(ReadHoldingRegistersResponse{1, {0}});
    rig.map(ReadHoldingRegistersResponse{2, {0}});
    // The endpoint changes after both requests were mapped. The unit-1 response still pairs with
    // its earlier request, while its key takes the new endpoint.
    rig.frame.endpointHash = 0xFFFFFFFFu;
    rig.map(ReadHoldingRegistersResponse{1, {0}});
    ASSERT_EQ(rig.sink.records.size(), 3u);
    EXPECT_EQ(rig.sink.records[0].compositeKey, keyOf(0x01020304u, 1, 7));
    EXPECT_EQ(rig.sink.records[1].compositeKey, keyOf(0x01020304u, 2, 7));
    EXPECT_EQ(rig.sink.records[2].compositeKey, keyOf(0xFFFFFFFFu, 1, 7));
}

TEST(ModbusRtuMapper, OnlyHoldingRegisterReadsYieldMessages)
{
    Rig rig;
    rig.sniffing = true;
    // Pairing for unit 1, start 0, two registers; none of the PDUs below disturbs it, as the final
    // check shows.
    rig.map(ReadHoldingRegistersRequest{1, 0, 2});
    const ModbusRtuPdu others[] = {
        ReadInputRegistersResponse{1, {1, 2}}, WriteSingleRegisterResponse{1, 0, 5},
        WriteMultipleRegistersRequest{1, 0, 2, {1, 2}}, ModbusExceptionPdu{1, 0x83, 2},
        ModbusRtuUnsupportedPdu{1, 22}, ReadCoilsResponse{1, {1, 2}},
    };
    for (const ModbusRtuPdu& pdu : others)
        EXPECT_TRUE(rig.map(pdu).empty()) << describe(pdu).toStdString();
    // A default ProtocolEnvelope carries no PDU and maps to nothing.
    EXPECT_TRUE(rig.session->map(rig.frame, ProtocolEnvelope{}).empty());
    EXPECT_TRUE(rig.sink.records.empty());

    // A session without services maps nothing and reports nothing.
    std::unique_ptr<IProtocolMapperPlugin> raw(rtu::createModbusRtuProtocolMapperPluginRaw());
    EXPECT_EQ(raw->pluginId(), QStringLiteral("modbus_rtu_mapper"));
    EXPECT_EQ(raw->protocolType(), ProtocolType::MODBUS_RTU);
    auto bare = raw->createMapperSession();
    // The request goes first so the response below would pair if this session mapped at all.
    EXPECT_TRUE(bare->map(rig.frame, envelopeOf(ReadHoldingRegistersRequest{1, 0, 2})).empty());
    EXPECT_TRUE(bare->map(rig.frame, envelopeOf(ReadHoldingRegistersResponse{1, {1, 2}})).empty());

    // reset keeps the pairing.
    rig.session->reset();
    rig.sink.records.clear();
    // Two messages: the unit-1 pairing survived the other PDUs and the reset, sniffing is on, and
    // neither register has a rule.
    EXPECT_EQ(rig.map(ReadHoldingRegistersResponse{1, {1, 2}}).size(), 2u);
}

} // namespace
