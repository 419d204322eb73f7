/*
 * Tests the shared value types and key helpers. It covers the text forms of the enumerations and
 * their fallbacks, parsing a protocol hint, and building the 64-bit routing and composite keys. It
 * also checks the seed-fixed endpoint hash and the protocol header's overlapping views. Exact
 * numbers are asserted because these keys are stored and compared across runs.
 */
#include "core/models/Types.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstddef>

using namespace quarnel::core::models;

TEST(TypesTest, TextFormsOfEnumerations)
{
    EXPECT_EQ(protocolTypeName(ProtocolType::MODBUS_RTU), "MODBUS_RTU");
    EXPECT_EQ(protocolTypeName(ProtocolType::UDP_CUSTOM), "UDP_CUSTOM");
    EXPECT_EQ(protocolTypeName(ProtocolType::UNKNOWN), "UNKNOWN");
    // Out-of-range protocols and domains fall back to the text "UNKNOWN", while out-of-range data
    // types and endianness give an empty string.
    EXPECT_EQ(protocolTypeName(static_cast<ProtocolType>(7)), "UNKNOWN");

    EXPECT_EQ(dataDomainToString(DataDomain::PROCESS_PARAM), "PROCESS_PARAM");
    EXPECT_EQ(dataDomainToString(DataDomain::MANAGE_DATA), "MANAGE_DATA");
    EXPECT_EQ(dataDomainToString(static_cast<DataDomain>(4)), "UNKNOWN");
    EXPECT_EQ(dataDomainToString(DataDomain::UNKNOWN), "UNKNOWN");

    EXPECT_EQ(dataTypeName(DataType::BOOL), "BOOL");
    EXPECT_EQ(dataTypeName(DataType::BYTE_ARRAY), "BYTE_ARRAY");
    EXPECT_TRUE(dataTypeName(static_cast<DataType>(8)).isEmpty());

    EXPECT_EQ(endiannessName(Endianness::BigEndian), "BIG_ENDIAN");
    EXPECT_EQ(endiannessName(Endianness::BigEndianByteSwap), "BIG_ENDIAN_BYTE_SWAP");
    EXPECT_TRUE(endiannessName(static_cast<Endianness>(3)).isEmpty());
}

TEST(TypesTest, ProtocolHintsMatchWholeTextIgnoringCase)
{
    struct Case {
        const char* hint;
        ProtocolType expected;
    };
    // Unlike the profile registry, which trims and lower-cases protocols, the hint must equal a
    // name apart from case.
    const Case cases[] = {
        {"modbus_rtu", ProtocolType::MODBUS_RTU},
        {"MODBUS_RTU", ProtocolType::MODBUS_RTU},
        {"Modbus_Rtu", ProtocolType::MODBUS_RTU},
        {"modbus_ascii", ProtocolType::MODBUS_ASCII},
        {"modbus_tcp", ProtocolType::MODBUS_TCP},
        {"can_raw", ProtocolType::CAN_RAW},
        {"can_open", ProtocolType::CAN_OPEN},
        {"udp_custom", ProtocolType::UDP_CUSTOM},
        {" modbus_rtu", ProtocolType::UNKNOWN},  // no trimming
        {"modbus_rtu ", ProtocolType::UNKNOWN},
        {"modbus-rtu", ProtocolType::UNKNOWN},
        {"modbus", ProtocolType::UNKNOWN},
        {"", ProtocolType::UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protocolTypeFromHint(QString::fromUtf8(c.hint)), c.expected) << '"' << c.hint << '"';
}

TEST(TypesTest, RoutingKeyAndItsStableKey)
{
    struct Case {
        quint32 endpointHash;
        qint32 deviceId;
        quint64 key;
        const char* stableKey;
    };
    // The key is the endpoint hash in the high 32 bits and the device id's 32-bit pattern in the
    // low ones. For example, (1 << 32) | 0xFFFFFFFF = 2^33 − 1 = 8589934591. The stable key is the
    // key's unsigned decimal text.
    const Case cases[] = {
        {1, -1, (quint64(1) << 33) - 1, "8589934591"},  // device id -1 fills the low word
        {0, 7, 7, "7"},
        {0, 0, 0, ""},  // key 0 means "no routing" and has no stable key
        {0xFFFFFFFFu, -1, 0xFFFFFFFFFFFFFFFFull, "18446744073709551615"},
        {2, 0, quint64(2) << 32, "8589934592"},
    };
    for (const Case& c : cases) {
        const quint64 key = makeRoutingKey(c.endpointHash, c.deviceId);
        EXPECT_EQ(key, c.key) << c.endpointHash << '/' << c.deviceId;
        EXPECT_EQ(routingKeyToStableKey(key), QString::fromLatin1(c.stableKey));
    }
}

TEST(TypesTest, CompositeKeyLayoutAndJsonRoundTrip)
{
    const quint64 key = makeCompositeKey(1, ProtocolType::MODBUS_RTU, 17, 258);
    // Layout: endpoint hash in bits 32–63, protocol in 24–31, the third argument in 16–23 and the
    // fourth in 0–15. Here 4294967296 + 16777216 + 17 × 65536 + 258 = 4312858882.
    EXPECT_EQ(key, (quint64(1) << 32) + (quint64(1) << 24) + 17ull * (1ull << 16) + 258ull);

    // Each part keeps to its own bits, even with every bit of its neighbours set.
    EXPECT_EQ(makeCompositeKey(0xFFFFFFFFu, ProtocolType::UNKNOWN, 0, 0), 0xFFFFFFFF00000000ull);
    EXPECT_EQ(makeCompositeKey(0, ProtocolType::UNKNOWN, 0xFF, 0), 0x0000000000FF0000ull);
    EXPECT_EQ(makeCompositeKey(0, ProtocolType::UNKNOWN, 0, 0xFFFF), 0x000000000000FFFFull);
    // 0x1FF keeps only its low 8 bits, 0xFF, so it cannot spill into the hash's bits.
    EXPECT_EQ(makeCompositeKey(0, static_cast<ProtocolType>(0x1FF), 0, 0), 0x00000000FF000000ull);

    // JSON carries the key as unsigned decimal text; a JSON number would lose the low bits.
    QJsonObject object;
    object.insert("key", QString::number(key));
    const QJsonObject back = QJsonDocument::fromJson(QJsonDocument(object).toJson()).object();
    // This is the key traced above, carried as text.
    EXPECT_EQ(back.value("key").toString(), "4312858882");
    bool ok = false;
    EXPECT_EQ(back.value("key").toString().toULongLong(&ok), key);
    EXPECT_TRUE(ok);
}

TEST(TypesTest, EndpointHashIsQtSeedZeroHashCutToThirtyTwoBits)
{
    const QString endpoint = QStringLiteral("/dev/ttyUSB0");
    // The helper equals qHash with seed 0 masked to 32 bits, and equal strings give equal hashes.
    EXPECT_EQ(makeEndpointHash(endpoint), quint32(qHash(endpoint, std::size_t{0}) & 0xFFFFFFFFu));
    EXPECT_EQ(makeEndpointHash(endpoint), makeEndpointHash(QString(endpoint)));

    // Stored runtime mappings, rule scopes and discovery keys carry this number, so it must not
    // change between runs: seed 0 makes Qt's hash independent of the process. A different value
    // here means keys stored by an earlier build no longer match.
    EXPECT_EQ(makeEndpointHash(endpoint), 630731848u);
    EXPECT_EQ(makeEndpointHash(QStringLiteral("/dev/ttyS0")), 92233836u);
    // The empty string hashes to 0.
    EXPECT_EQ(makeEndpointHash(QString()), 0u);

    // No normalisation: case and blanks count.
    EXPECT_NE(makeEndpointHash(endpoint), makeEndpointHash(QStringLiteral("/DEV/TTYUSB0")));
    EXPECT_NE(makeEndpointHash(endpoint), makeEndpointHash(QStringLiteral("/dev/ttyUSB0 ")));
}

// ProtocolHeader's views overlay one another. alignmentPadding spans all eight bytes, so writing
// Modbus fields shows in it and zeroing it clears every view.
TEST(TypesTest, ProtocolHeaderViewsShareEightZeroedBytes)
{
    ProtocolHeader header;
    EXPECT_EQ(header.alignmentPadding, 0u);

    header.modbus.slaveId = 0x11;
    header.modbus.functionCode = 0x03;
    // A copy carries all eight bytes across.
    ProtocolHeader copy = header;
    EXPECT_EQ(copy.modbus.slaveId, 0x11);
    EXPECT_EQ(copy.modbus.functionCode, 0x03);
    EXPECT_NE(copy.alignmentPadding, 0u);

    copy.alignmentPadding = 0;
    EXPECT_EQ(copy.modbus.slaveId, 0);
    EXPECT_EQ(copy.net.srcIp, 0u);
    EXPECT_EQ(copy.can.cobId, 0u);
}
