#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <optional>

namespace quarnel::core::models {

enum class ProtocolType : quint16 {
    UNKNOWN = 0,
    MODBUS_RTU = 1,
    MODBUS_ASCII = 2,
    MODBUS_TCP = 3,
    CAN_RAW = 4,
    CAN_OPEN = 5,
    UDP_CUSTOM = 6,
};

enum class BusDirection : qint32 {
    Unknown = 0,
    Upstream = 1,
    Downstream = 2,
};

// UNKNOWN is 255, not 4: stored catalogues carry the number.
enum class DataDomain : quint8 {
    PROCESS_PARAM = 0,
    CONTROL_CMD = 1,
    MONITOR_DATA = 2,
    MANAGE_DATA = 3,
    UNKNOWN = 255,
};

enum class DataQuality : quint8 {
    GOOD = 0,
    BAD = 1,
    UNCERTAIN = 2,
    STALE = 3,
};

enum class DataType : quint8 {
    BOOL = 0,
    INT32 = 1,
    UINT32 = 2,
    INT64 = 3,
    FLOAT32 = 4,
    FLOAT64 = 5,
    STRING = 6,
    BYTE_ARRAY = 7,
};

enum class Endianness : quint8 {
    BigEndian = 0,
    LittleEndian = 1,
    BigEndianByteSwap = 2,
};

// The enumerator's name; any value outside the enumeration reads "UNKNOWN".
inline QString protocolTypeName(ProtocolType protocol)
{
    switch (protocol) {
    case ProtocolType::MODBUS_RTU: return QStringLiteral("MODBUS_RTU");
    case ProtocolType::MODBUS_ASCII: return QStringLiteral("MODBUS_ASCII");
    case ProtocolType::MODBUS_TCP: return QStringLiteral("MODBUS_TCP");
    case ProtocolType::CAN_RAW: return QStringLiteral("CAN_RAW");
    case ProtocolType::CAN_OPEN: return QStringLiteral("CAN_OPEN");
    case ProtocolType::UDP_CUSTOM: return QStringLiteral("UDP_CUSTOM");
    case ProtocolType::UNKNOWN: break;
    }
    return QStringLiteral("UNKNOWN");
}

struct ProtocolHint {
    const char* text;
    ProtocolType protocol;
};

// The names a protocol is given by, in files and requests, in the order they are listed to a client.
inline constexpr ProtocolHint kProtocolHints[] = {
    {"modbus_rtu", ProtocolType::MODBUS_RTU}, {"modbus_ascii", ProtocolType::MODBUS_ASCII},
    {"modbus_tcp", ProtocolType::MODBUS_TCP}, {"can_raw", ProtocolType::CAN_RAW},
    {"can_open", ProtocolType::CAN_OPEN},     {"udp_custom", ProtocolType::UDP_CUSTOM},
};

// Exact, case-insensitive match without trimming: " modbus_rtu" is not a hint for Modbus RTU.
inline ProtocolType protocolTypeFromHint(const QString& hint)
{
    for (const ProtocolHint& entry : kProtocolHints) {
        if (hint.compare(QLatin1String(entry.text), Qt::CaseInsensitive) == 0)
            return entry.protocol;
    }
    return ProtocolType::UNKNOWN;
}

inline QString dataDomainToString(DataDomain domain)
{
    switch (domain) {
    case DataDomain::PROCESS_PARAM: return QStringLiteral("PROCESS_PARAM");
    case DataDomain::CONTROL_CMD: return QStringLiteral("CONTROL_CMD");
    case DataDomain::MONITOR_DATA: return QStringLiteral("MONITOR_DATA");
    case DataDomain::MANAGE_DATA: return QStringLiteral("MANAGE_DATA");
    case DataDomain::UNKNOWN: break;
    }
    return QStringLiteral("UNKNOWN");
}

// The enumerator's name, or empty text for a value outside the enumeration: the two catalogues
// that write data types fall back to different names, so the fallback is the caller's.
inline QString dataTypeName(DataType type)
{
    switch (type) {
    case DataType::BOOL: return QStringLiteral("BOOL");
    case DataType::INT32: return QStringLiteral("INT32");
    case DataType::UINT32: return QStringLiteral("UINT32");
    case DataType::INT64: return QStringLiteral("INT64");
    case DataType::FLOAT32: return QStringLiteral("FLOAT32");
    case DataType::FLOAT64: return QStringLiteral("FLOAT64");
    case DataType::STRING: return QStringLiteral("STRING");
    case DataType::BYTE_ARRAY: return QStringLiteral("BYTE_ARRAY");
    }
    return QString();
}

// The data type whose name the text is, blanks around it and letter case aside; empty for any
// other text, since the two catalogues fall back to different types.
inline std::optional<DataType> dataTypeFromName(const QString& text)
{
    static constexpr DataType types[] = {DataType::BOOL,    DataType::INT32,   DataType::UINT32,
                                         DataType::INT64,   DataType::FLOAT32, DataType::FLOAT64,
                                         DataType::STRING,  DataType::BYTE_ARRAY};
    const QString name = text.trimmed().toUpper();
    for (DataType type : types) {
        if (name == dataTypeName(type))
            return type;
    }
    return std::nullopt;
}

// "BIG_ENDIAN", "LITTLE_ENDIAN", "BIG_ENDIAN_BYTE_SWAP", or empty text for a value outside the
// enumeration.
inline QString endiannessName(Endianness order)
{
    switch (order) {
    case Endianness::BigEndian: return QStringLiteral("BIG_ENDIAN");
    case Endianness::LittleEndian: return QStringLiteral("LITTLE_ENDIAN");
    case Endianness::BigEndianByteSwap: return QStringLiteral("BIG_ENDIAN_BYTE_SWAP");
    }
    return QString();
}

// Protocol addressing of one message: exactly 8 bytes, zeroed through alignmentPadding. Each view
// is padded to the full 8 bytes so that no view leaves bytes of another uncovered.
union ProtocolHeader {
    struct Can {
        quint32 cobId;
        bool isExtended;
        bool isRtr;
        quint8 padding[2];
    } can;
    struct Modbus {
        quint8 slaveId;
        quint8 functionCode;
        quint8 padding[6];
    } modbus;
    struct Net {
        quint32 srcIp;
        quint16 srcPort;
        quint16 padding;
    } net;
    quint64 alignmentPadding;

    // Provided rather than defaulted so that const messages can be default-constructed.
    constexpr ProtocolHeader() noexcept
        : alignmentPadding(0)
    {
    }
};
static_assert(sizeof(ProtocolHeader) == 8, "the protocol header is eight bytes");
static_assert(sizeof(ProtocolHeader::Can) == 8 && sizeof(ProtocolHeader::Modbus) == 8
                  && sizeof(ProtocolHeader::Net) == 8,
              "every header view covers all eight bytes");

// Stored files and the discovery pool hold these hashes, so seed 0 is essential: with it Qt's
// string hash is the same in every process. The endpoint is hashed unchanged (no case folding,
// no trimming).
inline quint32 makeEndpointHash(const QString& endpoint)
{
    return static_cast<quint32>(qHash(endpoint, std::size_t{0}));
}

// Endpoint hash in bits 63-32, the two's-complement pattern of the device id in bits 31-0.
inline quint64 makeRoutingKey(quint32 endpointHash, qint32 deviceId)
{
    return (static_cast<quint64>(endpointHash) << 32) | static_cast<quint64>(static_cast<quint32>(deviceId));
}

// Empty for 0 (no routing), otherwise the unsigned decimal text that rule scopes match against.
inline QString routingKeyToStableKey(quint64 routingKey)
{
    if (routingKey == 0)
        return QString();
    return QString::number(routingKey);
}

// Key of one device register: endpoint hash in bits 63-32, protocol in 31-24, slave id in 23-16,
// register address in 15-0. The protocol is cut to its 8 bits so that it can never spill into the
// endpoint hash.
inline quint64 makeCompositeKey(quint32 endpointHash, ProtocolType protocol, quint8 slaveId,
                                quint16 registerAddress)
{
    return (static_cast<quint64>(endpointHash) << 32)
        | (static_cast<quint64>(static_cast<quint16>(protocol) & 0xFFu) << 24)
        | (static_cast<quint64>(slaveId) << 16) | static_cast<quint64>(registerAddress);
}

} // namespace quarnel::core::models
