/*
 * Checks the device description helpers: the JSON form of a DeviceInfo, the kind guessed from a
 * type word or from an endpoint, and the name and driver key of each kind. Every check is a table
 * or key lookup with no shared state, so the tests run in any order. Each table-driven loop
 * streams its input after the assertion, so a failure names the case that broke.
 */
#include "devices/DeviceTypes.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quarnel::devices;

TEST(DeviceTypes, DefaultDeviceInfoJsonHasTwelveKeysAndNoLastSeen)
{
    // A default DeviceInfo carries no lastSeen, so the key is left out rather than written as
    // null, giving 12 keys.
    const QJsonObject o = DeviceInfo{}.toJsonObject();
    EXPECT_EQ(o.size(), 12);
    EXPECT_FALSE(o.contains(QStringLiteral("lastSeen")));
    EXPECT_EQ(o.value(QStringLiteral("id")), QJsonValue(0));
    EXPECT_EQ(o.value(QStringLiteral("kind")), QJsonValue(0));
    EXPECT_EQ(o.value(QStringLiteral("kindName")), QJsonValue(QStringLiteral("unknown")));
    EXPECT_EQ(o.value(QStringLiteral("address")), QJsonValue(0));
    EXPECT_EQ(o.value(QStringLiteral("status")), QJsonValue(QStringLiteral("online")));
    EXPECT_EQ(o.value(QStringLiteral("isActive")), QJsonValue(true));
    EXPECT_EQ(o.value(QStringLiteral("properties")), QJsonValue(QJsonObject()));
    // Empty text fields are still written as empty strings, not dropped. protocolDetail goes out
    // under the snake-case key protocol_detail.
    for (const char* key : {"endpoint", "name", "type", "protocol", "protocol_detail"})
        EXPECT_EQ(o.value(QLatin1String(key)), QJsonValue(QString())) << key;
}

TEST(DeviceTypes, DeviceInfoJsonCarriesFieldsAndLastSeenToTheSecond)
{
    DeviceInfo info;
    info.id = 4;
    info.endpoint = QStringLiteral("/dev/ttyUSB0");
    info.kind = DeviceKind::Serial;
    info.protocolDetail = QStringLiteral("rtu 9600");
    // UTC given as Qt::UTC (not as a QTimeZone object), which every Qt 6 release renders with "Z".
    info.lastSeen = QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.678Z"), Qt::ISODateWithMs);

    const QJsonObject o = info.toJsonObject();
    // Setting lastSeen adds exactly one key: 12 + 1 = 13.
    EXPECT_EQ(o.size(), 13);
    EXPECT_EQ(o.value(QStringLiteral("id")), QJsonValue(4));
    EXPECT_EQ(o.value(QStringLiteral("endpoint")), QJsonValue(QStringLiteral("/dev/ttyUSB0")));
    // The kind is written as its integer value (Serial is 1) beside its readable kindName.
    EXPECT_EQ(o.value(QStringLiteral("kind")), QJsonValue(1));
    EXPECT_EQ(o.value(QStringLiteral("kindName")), QJsonValue(QStringLiteral("serial")));
    EXPECT_EQ(o.value(QStringLiteral("protocol_detail")), QJsonValue(QStringLiteral("rtu 9600")));
    // The milliseconds (.678) are cut off, and UTC is written with a trailing Z.
    EXPECT_EQ(o.value(QStringLiteral("lastSeen")).toString().toStdString(), "2026-01-02T03:04:05Z");
}

TEST(DeviceTypes, KindFromTypeTrimsAndIgnoresCase)
{
    struct Case {
        const char* type;
        DeviceKind expected;
    };
    // The type word is trimmed and compared without case, but it must match whole: "serial port"
    // is Unknown. Two words, "ethernet" and "network", both give Network.
    const Case cases[] = {
        {"  Serial \t", DeviceKind::Serial},
        {"SERIAL", DeviceKind::Serial},
        {"can", DeviceKind::Can},
        {"Ethernet", DeviceKind::Network},
        {"network", DeviceKind::Network},
        {"virtual", DeviceKind::Virtual},
        {"Distributed", DeviceKind::Distributed},
        {"tcp", DeviceKind::Unknown},  // no type word names tcp or udp
        {"udp", DeviceKind::Unknown},
        {"unknown", DeviceKind::Unknown},
        {"", DeviceKind::Unknown},
        {"serial port", DeviceKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kindFromType(QString::fromUtf8(c.type)), c.expected) << c.type;
}

TEST(DeviceTypes, EndpointPrefixesCompareWithCase)
{
    struct Case {
        const char* endpoint;
        DeviceKind expected;
    };
    const Case cases[] = {
        {"  /dev/ttyUSB0  ", DeviceKind::Serial},
        {"/dev/ttyS1", DeviceKind::Serial},
        {"can0", DeviceKind::Can},
        {"candle", DeviceKind::Can},  // any text that begins with "can"
        {"CAN0", DeviceKind::Unknown},
        {"tcp://10.0.0.1:502", DeviceKind::Tcp},
        {"TCP://10.0.0.1:502", DeviceKind::Unknown},
        {"udp://10.0.0.1:9000", DeviceKind::Udp},
        {"/dev/serial/by-id/usb-adapter", DeviceKind::Unknown},
        {"", DeviceKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inferDeviceKindFromEndpoint(QString::fromUtf8(c.endpoint)), c.expected) << c.endpoint;
}

TEST(DeviceTypes, KindNamesAndDriverKeysFallBackToUnknown)
{
    struct Case {
        int kind;
        const char* name;
        const char* driverKey;
    };
    const Case cases[] = {
        {0, "unknown", "unknown"},     {1, "serial", "serial_qt"},        {2, "can", "can_socketcan"},
        {3, "tcp", "tcp_qt"},          {4, "udp", "udp_qt"},              {5, "network", "network_qt"},
        {6, "virtual", "virtual_device"}, {7, "distributed", "distributed_node"},
        {8, "unknown", "unknown"},     {-1, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        // Values outside the enum (8 and -1) are cast in on purpose, so both the name and the
        // driver key must fall back to "unknown".
        const auto kind = static_cast<DeviceKind>(c.kind);
        EXPECT_EQ(deviceKindToString(kind), QLatin1String(c.name)) << c.kind;
        EXPECT_EQ(driverKeyFor(kind), QLatin1String(c.driverKey)) << c.kind;
    }
}
