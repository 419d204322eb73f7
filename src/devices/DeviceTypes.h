#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace quarnel::devices {

enum class DeviceKind : std::int32_t {
    Unknown = 0,
    Serial = 1,
    Can = 2,
    Tcp = 3,
    Udp = 4,
    Network = 5,
    Virtual = 6,
    Distributed = 7,
};

// Values outside the enumeration (a kind read from a number) also give "unknown".
inline QString deviceKindToString(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Serial: return QStringLiteral("serial");
    case DeviceKind::Can: return QStringLiteral("can");
    case DeviceKind::Tcp: return QStringLiteral("tcp");
    case DeviceKind::Udp: return QStringLiteral("udp");
    case DeviceKind::Network: return QStringLiteral("network");
    case DeviceKind::Virtual: return QStringLiteral("virtual");
    case DeviceKind::Distributed: return QStringLiteral("distributed");
    case DeviceKind::Unknown: break;
    }
    return QStringLiteral("unknown");
}

// Kind named by a configured type word (trimmed, case-insensitive); Unknown for words it does not know,
// tcp and udp included.
DeviceKind kindFromType(const QString& typeStr);

// Kind guessed from the beginning of a trimmed endpoint text; the prefixes compare case-sensitively.
DeviceKind inferDeviceKindFromEndpoint(const QString& endpoint);

// Key of the driver that serves a kind; "unknown" for Unknown and values outside the enumeration.
QString driverKeyFor(DeviceKind kind);

// One device as the registry stores it and the HTTP API lists it.
struct DeviceInfo {
    std::int32_t id = 0;
    QString endpoint;
    QString name;
    QString type;
    DeviceKind kind = DeviceKind::Unknown;
    std::int32_t address = 0;
    QString protocol;
    QString protocolDetail;
    QJsonObject properties;
    QString status = QStringLiteral("online");
    bool isActive = true;
    QDateTime lastSeen; // invalid until the device has been seen

    QJsonObject toJsonObject() const
    {
        QJsonObject o;
        o.insert(QStringLiteral("id"), id);
        o.insert(QStringLiteral("endpoint"), endpoint);
        o.insert(QStringLiteral("name"), name);
        o.insert(QStringLiteral("type"), type);
        o.insert(QStringLiteral("kind"), static_cast<int>(kind));
        o.insert(QStringLiteral("kindName"), deviceKindToString(kind));
        o.insert(QStringLiteral("address"), address);
        o.insert(QStringLiteral("protocol"), protocol);
        o.insert(QStringLiteral("protocol_detail"), protocolDetail);
        o.insert(QStringLiteral("properties"), properties);
        o.insert(QStringLiteral("status"), status);
        o.insert(QStringLiteral("isActive"), isActive);
        if (lastSeen.isValid())
            o.insert(QStringLiteral("lastSeen"), lastSeen.toString(Qt::ISODate));
        return o;
    }
};

} // namespace quarnel::devices
