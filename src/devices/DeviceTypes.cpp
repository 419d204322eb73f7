/*
 * Maps device descriptions to kinds and kinds to driver keys. kindFromType looks a configured type
 * word up in a fixed table, inferDeviceKindFromEndpoint guesses a kind from an endpoint's leading
 * text, and driverKeyFor names the driver for a kind. No function calls another, so a caller may
 * feed either guess into driverKeyFor.
 */
#include "devices/DeviceTypes.h"

#include <QHash>

#include <array>

namespace quarnel::devices {

DeviceKind kindFromType(const QString& typeStr)
{
    // Built once, thread-safely, at first use; only read afterwards, so any thread may call this.
    static const QHash<QString, DeviceKind> typeMap = {
        {QStringLiteral("serial"), DeviceKind::Serial},
        {QStringLiteral("can"), DeviceKind::Can},
        {QStringLiteral("ethernet"), DeviceKind::Network},
        {QStringLiteral("network"), DeviceKind::Network},
        {QStringLiteral("virtual"), DeviceKind::Virtual},
        {QStringLiteral("distributed"), DeviceKind::Distributed},
    };
    // Example: " Ethernet " trims and lowers to "ethernet" and gives Network, the same result as
    // "network".
    return typeMap.value(typeStr.trimmed().toLower(), DeviceKind::Unknown);
}

DeviceKind inferDeviceKindFromEndpoint(const QString& endpoint)
{
    // Each rule pairs a prefix with the kind it implies; the table is built once at first use and
    // only read afterwards.
    struct Rule {
        QString prefix;
        DeviceKind kind = DeviceKind::Unknown;
    };
    // Order matters: the first matching prefix wins.
    static const std::array<Rule, 4> rules = {{
        {QStringLiteral("/dev/tty"), DeviceKind::Serial},
        {QStringLiteral("can"), DeviceKind::Can},
        {QStringLiteral("tcp://"), DeviceKind::Tcp},
        {QStringLiteral("udp://"), DeviceKind::Udp},
    }};
    const QString trimmed = endpoint.trimmed();
    // Example: "/dev/ttyUSB0" matches the first rule and gives Serial, and "can0" gives Can.
    // "CAN0" matches no rule because the comparison keeps case, so it gives Unknown.
    for (const Rule& rule : rules) {
        if (trimmed.startsWith(rule.prefix, Qt::CaseSensitive))
            return rule.kind;
    }
    return DeviceKind::Unknown;
}

QString driverKeyFor(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::Serial: return QStringLiteral("serial_qt");
    case DeviceKind::Can: return QStringLiteral("can_socketcan");
    case DeviceKind::Tcp: return QStringLiteral("tcp_qt");
    case DeviceKind::Udp: return QStringLiteral("udp_qt");
    case DeviceKind::Network: return QStringLiteral("network_qt");
    case DeviceKind::Virtual: return QStringLiteral("virtual_device");
    case DeviceKind::Distributed: return QStringLiteral("distributed_node");
    case DeviceKind::Unknown: break;
    }
    return QStringLiteral("unknown");
}

} // namespace quarnel::devices
