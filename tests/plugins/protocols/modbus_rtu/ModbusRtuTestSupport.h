/*
 * Helpers for the Modbus RTU tests: hex text to and from byte vectors, pooled RawBusMessage chunks
 * with fixed metadata that stand in for serial reads, a one-line text form of any decoded
 * ModbusRtuPdu alternative, and a loader for the frames.txt fixtures. A fixture's bytes can be
 * passed through chunkOf, and the describe() text of the record they decode to can be compared
 * with the fixture's expected field.
 */
#pragma once

// Helpers shared by the Modbus RTU plug-in tests: hex vectors, the frame fixtures written by
// tests/fixtures/modbus_rtu/make_fixtures.py, and one text form of a decoded record to compare with.

#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "plugins/protocols/modbus_rtu/types/ModbusRtuPdu.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

// PrintTo sits in Qt's namespace so that argument-dependent lookup for a QString finds it and
// failure output shows the text in quotes.
QT_BEGIN_NAMESPACE
// Readable failure messages for QString values.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace quarnel::tests::modbus_rtu {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const char* text)
{
    // QByteArray::fromHex skips characters that are not hex digits, so spaced text works: hex("01
    // 03") and hex("0103") both give {0x01, 0x03}.
    const QByteArray raw = QByteArray::fromHex(QByteArray(text));
    return Bytes(raw.begin(), raw.end());
}

inline QString toHex(const std::uint8_t* p, std::size_t n)
{
    // The result is uppercase and has no separators, so {0x01, 0xAB} gives "01AB".
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)).toHex().toUpper());
}

inline QString toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}

inline QString frameHex(const core::models::RawBusMessage& frame)
{
    // Only the first payload.length bytes of the pooled block are shown, not the whole allocation.
    return toHex(frame.payload.bytes(), frame.payload.length);
}

// A chunk as a serial device hands it over: its bytes in a fresh block of `pool`.
inline core::models::RawBusMessage chunkOf(core::memory::MemoryPool& pool, const std::uint8_t* p,
                                           std::size_t n,
                                           core::models::BusDirection dir = core::models::BusDirection::Upstream)
{
    core::models::RawBusMessage chunk;
    // The fixed device id, endpoint hash, timestamp and trace id make every chunk carry the same
    // metadata, so a test can predict what a record inherits from its chunk.
    chunk.deviceId = 7;
    chunk.endpointHash = 0xABCD1234u;
    // The routing key is derived from the two fields above, so it must be computed after they are
    // set.
    chunk.routingKey = core::models::makeRoutingKey(chunk.endpointHash, chunk.deviceId);
    chunk.timestampMs = 1700000000000;
    chunk.traceId = QStringLiteral("serial:/dev/ttyTEST:1700000000000");
    chunk.direction = dir;
    // When the pool returns no block, the copy and the length assignment are both skipped, and the
    // caller gets a chunk without payload bytes.
    chunk.payload.block = pool.allocate(n);
    if (chunk.payload.block) {
        // This copies n bytes into the block that was allocated for exactly n bytes.
        std::memcpy(chunk.payload.block->data, p, n);
        chunk.payload.length = n;
    }
    return chunk;
}

inline core::models::RawBusMessage chunkOf(core::memory::MemoryPool& pool, const Bytes& b,
                                           core::models::BusDirection dir = core::models::BusDirection::Upstream)
{
    return chunkOf(pool, b.data(), b.size(), dir);
}

inline QString joined(const QVector<std::uint8_t>& v)
{
    QStringList parts;
    // Each value is written in decimal and joined with commas, without spaces. {1, 0, 1} gives
    // "1,0,1", and an empty vector gives an empty string.
    for (auto x : v)
        parts << QString::number(x);
    return parts.join(QLatin1Char(','));
}

inline QString joined(const QVector<std::uint16_t>& v)
{
    QStringList parts;
    for (auto x : v)
        parts << QString::number(x);
    return parts.join(QLatin1Char(','));
}

// "<Record> field=value ...", fields in declaration order, lists comma-separated.
inline QString describe(const message_bus::pipeline::protocol::ModbusRtuPdu& pdu)
{
    using namespace message_bus::pipeline::protocol;
    // std::visit calls the lambda with the active alternative, and the if-constexpr chain picks
    // one branch per type at compile time.
    return std::visit(
        [](const auto& r) -> QString {
            using T = std::decay_t<decltype(r)>;
            // Every alternative needs a unitId member, because this line is compiled for each of
            // them before any branch is chosen.
            const QString unit = QStringLiteral(" unitId=%1").arg(r.unitId);
            // Any type that no branch names falls to the final else. There it is printed as
            // ModbusRtuUnsupportedPdu and must have a functionCode member.
            if constexpr (std::is_same_v<T, ModbusExceptionPdu>)
                return QStringLiteral("ModbusExceptionPdu") + unit
                       + QStringLiteral(" function=%1 exceptionCode=%2").arg(r.function).arg(r.exceptionCode);
            else if constexpr (std::is_same_v<T, ReadCoilsRequest>)
                return QStringLiteral("ReadCoilsRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2").arg(r.startAddress).arg(r.quantity);
            else if constexpr (std::is_same_v<T, ReadDiscreteInputsRequest>)
                return QStringLiteral("ReadDiscreteInputsRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2").arg(r.startAddress).arg(r.quantity);
            else if constexpr (std::is_same_v<T, ReadHoldingRegistersRequest>)
                return QStringLiteral("ReadHoldingRegistersRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2").arg(r.startAddress).arg(r.quantity);
            else if constexpr (std::is_same_v<T, ReadInputRegistersRequest>)
                return QStringLiteral("ReadInputRegistersRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2").arg(r.startAddress).arg(r.quantity);
            else if constexpr (std::is_same_v<T, ReadCoilsResponse>)
                return QStringLiteral("ReadCoilsResponse") + unit + QStringLiteral(" coils=") + joined(r.coils);
            else if constexpr (std::is_same_v<T, ReadDiscreteInputsResponse>)
                return QStringLiteral("ReadDiscreteInputsResponse") + unit + QStringLiteral(" discreteInputs=")
                       + joined(r.discreteInputs);
            else if constexpr (std::is_same_v<T, ReadHoldingRegistersResponse>)
                return QStringLiteral("ReadHoldingRegistersResponse") + unit + QStringLiteral(" registers=")
                       + joined(r.registers);
            else if constexpr (std::is_same_v<T, ReadInputRegistersResponse>)
                return QStringLiteral("ReadInputRegistersResponse") + unit + QStringLiteral(" inputRegisters=")
                       + joined(r.inputRegisters);
            else if constexpr (std::is_same_v<T, WriteSingleCoilRequest>)
                return QStringLiteral("WriteSingleCoilRequest") + unit
                       + QStringLiteral(" address=%1 value=%2").arg(r.address).arg(r.value);
            else if constexpr (std::is_same_v<T, WriteSingleCoilResponse>)
                return QStringLiteral("WriteSingleCoilResponse") + unit
                       + QStringLiteral(" address=%1 value=%2").arg(r.address).arg(r.value);
            else if constexpr (std::is_same_v<T, WriteSingleRegisterRequest>)
                return QStringLiteral("WriteSingleRegisterRequest") + unit
                       + QStringLiteral(" address=%1 value=%2").arg(r.address).arg(r.value);
            else if constexpr (std::is_same_v<T, WriteSingleRegisterResponse>)
                return QStringLiteral("WriteSingleRegisterResponse") + unit
                       + QStringLiteral(" address=%1 value=%2").arg(r.address).arg(r.value);
            else if constexpr (std::is_same_v<T, WriteMultipleCoilsRequest>)
                return QStringLiteral("WriteMultipleCoilsRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2 values=").arg(r.startAddress).arg(r.quantity)
                       + joined(r.values);
            else if constexpr (std::is_same_v<T, WriteMultipleCoilsResponse>)
                return QStringLiteral("WriteMultipleCoilsResponse") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2 values=").arg(r.startAddress).arg(r.quantity)
                       + joined(r.values);
            else if constexpr (std::is_same_v<T, WriteMultipleRegistersRequest>)
                return QStringLiteral("WriteMultipleRegistersRequest") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2 values=").arg(r.startAddress).arg(r.quantity)
                       + joined(r.values);
            else if constexpr (std::is_same_v<T, WriteMultipleRegistersResponse>)
                return QStringLiteral("WriteMultipleRegistersResponse") + unit
                       + QStringLiteral(" startAddress=%1 quantity=%2 values=").arg(r.startAddress).arg(r.quantity)
                       + joined(r.values);
            else
                return QStringLiteral("ModbusRtuUnsupportedPdu") + unit
                       + QStringLiteral(" functionCode=%1").arg(r.functionCode);
        },
        pdu);
}

// One line of frames.txt.
struct FixtureFrame {
    QString name;
    Bytes bytes;
    // The loader always overwrites this with Upstream or Downstream, so Unknown remains only in
    // frames that were built some other way.
    core::models::BusDirection direction = core::models::BusDirection::Unknown;
    QString expected; // describe() of the record the frame decodes to
};

// A line reads "<hex> # <name> : <up|down> <expected>". If the file cannot be opened, the result
// is an empty vector and no error is reported. For example, "0103 # x : up Foo unitId=1" gives
// bytes {0x01, 0x03}, name "x", Upstream, and expected "Foo unitId=1".
inline std::vector<FixtureFrame> loadFixtureFrames()
{
    std::vector<FixtureFrame> frames;
    // The directory comes from the QUARNEL_MODBUS_RTU_FIXTURES compile definition, joined to the
    // file name by string-literal concatenation.
    QFile file(QStringLiteral(QUARNEL_MODBUS_RTU_FIXTURES "/frames.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return frames;
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        // Blank lines and lines that start with '#' are comments and are skipped.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        // The colon is searched for from the '#' onward, so it is the first colon after the name.
        // A line with no '#' or no colon after it is skipped.
        const qsizetype colon = line.indexOf(QLatin1Char(':'), hash);
        if (hash < 0 || colon < 0)
            continue;
        FixtureFrame f;
        // The hex text is whatever comes before the first '#'.
        const QByteArray raw = QByteArray::fromHex(line.left(hash).trimmed().toLatin1());
        f.bytes.assign(raw.begin(), raw.end());
        f.name = line.mid(hash + 1, colon - hash - 1).trimmed();
        QString rest = line.mid(colon + 1).trimmed();
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        const QString dir = rest.left(space);
        // Any word other than "up", including a misspelling, is read as Downstream.
        f.direction = dir == QLatin1String("up") ? core::models::BusDirection::Upstream
                                                 : core::models::BusDirection::Downstream;
        // The expected text is everything after the first space following the direction word, so
        // it may itself contain spaces.
        f.expected = rest.mid(space + 1);
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace quarnel::tests::modbus_rtu
