#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <array>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

namespace {

// Tables for eight bytes at a time. kCrcTables[0] is the byte-at-a-time table of the bitwise
// algorithm (eight shifts with 0xA001 folded into one lookup); kCrcTables[k] runs a byte through k
// more zero bytes, so that eight bytes take eight independent lookups instead of a chain of eight.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables makeCrcTables()
{
    CrcTables tables{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ tables[0][prev & 0xFFu]);
        }
    }
    return tables;
}

constexpr CrcTables kCrcTables = makeCrcTables();

bool isReadFc(std::uint8_t fc)
{
    return fc >= 1 && fc <= 4;
}

bool crcMatches(std::uint16_t crc, const std::uint8_t* crcBytes)
{
    return crcBytes[0] == (crc & 0xFFu) && crcBytes[1] == (crc >> 8);
}

// Codes whose request and response differ in length. The short form (8 bytes) is tried first; the
// long form's length is computed from the count byte at `countIndex` plus `overhead`. Both forms share
// the first six bytes, so their CRC runs once over them.
AduScan scanTwoForms(const std::uint8_t* buf, std::size_t len, std::size_t maxAdu,
                     std::size_t countIndex, std::size_t overhead)
{
    std::uint16_t prefixCrc = 0;
    const bool shortFormBuffered = len >= 8;
    if (shortFormBuffered) {
        prefixCrc = crc16(buf, 6);
        if (crcMatches(prefixCrc, buf + 6))
            return {AduFront::Frame, 8, true};
    }
    if (len <= countIndex)
        return {};
    const std::size_t total = std::size_t(buf[countIndex]) + overhead;
    if (total > maxAdu)
        return shortFormBuffered ? AduScan{AduFront::Noise} : AduScan{};
    if (len < total)
        return {};
    const std::uint16_t crc = (shortFormBuffered && total >= 8)
                                  ? crc16Update(prefixCrc, buf + 6, total - 8)
                                  : crc16(buf, total - 2);
    if (crcMatches(crc, buf + total - 2))
        return {AduFront::Frame, total, true};
    return shortFormBuffered ? AduScan{AduFront::Noise} : AduScan{};
}

AduScan fixedLength(std::size_t len, std::size_t length)
{
    return len >= length ? AduScan{AduFront::Frame, length, false} : AduScan{};
}

} // namespace

std::uint16_t crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t len)
{
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        // Byte by byte, so the result does not depend on the host's byte order.
        const std::uint8_t* p = data + i;
        crc = static_cast<std::uint16_t>(
            kCrcTables[7][(p[0] ^ crc) & 0xFFu] ^ kCrcTables[6][(p[1] ^ (crc >> 8)) & 0xFFu]
            ^ kCrcTables[5][p[2]] ^ kCrcTables[4][p[3]] ^ kCrcTables[3][p[4]] ^ kCrcTables[2][p[5]]
            ^ kCrcTables[1][p[6]] ^ kCrcTables[0][p[7]]);
    }
    for (; i < len; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTables[0][(crc ^ data[i]) & 0xFFu]);
    return crc;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t len)
{
    return crc16Update(0xFFFF, data, len);
}

bool crcOk(const std::uint8_t* adu, std::size_t aduLen)
{
    if (adu == nullptr || aduLen < 4)
        return false;
    return crcMatches(crc16(adu, aduLen - 2), adu + aduLen - 2);
}

AduScan scanAduFront(const std::uint8_t* buf, std::size_t len, std::size_t maxAdu)
{
    if (buf == nullptr || len < 2)
        return {};
    const std::uint8_t fc = buf[1];
    if (fc & 0x80u)
        return fixedLength(len, 5);
    if (isReadFc(fc))
        return scanTwoForms(buf, len, maxAdu, 2, 5);
    if (fc == 15 || fc == 16)
        return scanTwoForms(buf, len, maxAdu, 6, 9);
    if (fc == 22)
        return fixedLength(len, 10);
    return fixedLength(len, 8);
}

std::optional<std::size_t> predictAduLength(const std::uint8_t* buf, std::size_t len,
                                            std::size_t maxAdu)
{
    const AduScan scan = scanAduFront(buf, len, maxAdu);
    if (scan.front != AduFront::Frame)
        return std::nullopt;
    return scan.length;
}

bool isModbusRtuHint(const QString& hint)
{
    const QString h = hint.trimmed().toLower();
    return h == QLatin1String("modbus_rtu") || h == QLatin1String("modbus-rtu")
           || h == QLatin1String("modbusrtu");
}

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
