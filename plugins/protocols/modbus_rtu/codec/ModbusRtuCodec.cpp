/*
 * Converts between Modbus RTU frames (unit id, function code, body, then a CRC sent low byte
 * first) and the ModbusRtuPdu variant. Decoding handles exception frames (function code with its
 * high bit set) first, then tries the shape parsers in a fixed order: the first whose function
 * code, length and CRC all fit fills the PDU. A frame that none accepts still decodes
 * successfully, as ModbusRtuUnsupportedPdu. The Adu wrapper lets the parsers of 8-byte frames
 * share one CRC check. Encoding covers exceptions, the four read requests and the four read
 * responses; any other variant fails with "unsupported_encode".
 */
#include "plugins/protocols/modbus_rtu/codec/ModbusRtuCodec.h"

#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <optional>

namespace quarnel::message_bus::pipeline::protocol {

namespace {

using core::models::BusDirection;
using modbusrtu::crc16;
using modbusrtu::crcOk;

// Writes the code only when the caller asked for a message, and always returns false, so callers
// can return its result directly.
bool fail(QString* errMsg, const char* code)
{
    if (errMsg != nullptr)
        *errMsg = QString::fromLatin1(code);
    return false;
}

std::uint16_t be16(const std::uint8_t* p)
{
    // The first byte is the high one: bytes 0x01 0x2C give 300.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Big-endian register pairs; an odd trailing byte is ignored.
QVector<std::uint16_t> registersFrom(const std::uint8_t* p, std::size_t byteCount)
{
    QVector<std::uint16_t> regs;
    regs.reserve(static_cast<qsizetype>(byteCount / 2));
    // With 5 bytes the loop reads pairs at offsets 0 and 2, giving two registers.
    for (std::size_t i = 0; i + 1 < byteCount; i += 2)
        regs.append(be16(p + i));
    return regs;
}

QVector<std::uint8_t> bytesFrom(const std::uint8_t* p, std::size_t count)
{
    return QVector<std::uint8_t>(p, p + count);
}

// The shape tests of 8-byte frames all need the same CRC; it is computed once, on first demand.
class Adu {
public:
    Adu(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}

    bool eightByteCrcOk()
    {
        // A frame of any other length caches false, so every 8-byte parser then rejects it without
        // running the CRC.
        if (!m_crc8)
            m_crc8 = (m_n == 8 && crcOk(m_p, 8));
        return *m_crc8;
    }

    const std::uint8_t* m_p;
    std::size_t m_n;

private:
    std::optional<bool> m_crc8; // only the decoding thread touches it
};

bool parseReadReq(Adu& a, ModbusRtuPdu& out)
{
    const std::uint8_t fc = a.m_p[1];
    // Tried before the direction-aware parsers, so an 8-byte frame with function 1 to 4 and a good
    // CRC decodes as a read request in either direction.
    if (fc < 1 || fc > 4 || !a.eightByteCrcOk())
        return false;
    const std::uint8_t unit = a.m_p[0];
    const std::uint16_t start = be16(a.m_p + 2);
    const std::uint16_t quantity = be16(a.m_p + 4);
    switch (fc) {
    case 1: out = ReadCoilsRequest{unit, start, quantity}; break;
    case 2: out = ReadDiscreteInputsRequest{unit, start, quantity}; break;
    case 3: out = ReadHoldingRegistersRequest{unit, start, quantity}; break;
    default: out = ReadInputRegistersRequest{unit, start, quantity}; break;
    }
    return true;
}

bool parseWriteSingleReqOrResp(BusDirection dir, Adu& a, ModbusRtuPdu& out)
{
    const std::uint8_t fc = a.m_p[1];
    if ((fc != 5 && fc != 6) || !a.eightByteCrcOk())
        return false;
    const std::uint8_t unit = a.m_p[0];
    const std::uint16_t address = be16(a.m_p + 2);
    const std::uint16_t value = be16(a.m_p + 4);
    // Requests and responses of functions 5 and 6 have the same bytes, so only the direction tells
    // them apart.
    const bool response = dir == BusDirection::Upstream;
    if (fc == 5) {
        // Only 0xFF00 counts as on; 0x0000 and every other value give 0.
        const std::uint8_t on = value == 0xFF00 ? 1 : 0;
        if (response)
            out = WriteSingleCoilResponse{unit, address, on};
        else
            out = WriteSingleCoilRequest{unit, address, on};
    } else if (response) {
        out = WriteSingleRegisterResponse{unit, address, value};
    } else {
        out = WriteSingleRegisterRequest{unit, address, value};
    }
    return true;
}

bool parseWriteMultiReq(Adu& a, ModbusRtuPdu& out)
{
    const std::uint8_t fc = a.m_p[1];
    // A valid request has at least one data byte, so it is longer than 8 bytes; the 8-byte
    // response of the same codes falls through to parseWriteMultiResp.
    if ((fc != 15 && fc != 16) || a.m_n <= 8)
        return false;
    const std::size_t byteCount = a.m_p[6];
    // Length is 7 header bytes, the data and 2 CRC bytes: writing 2 registers gives byte count 4
    // and a 13-byte frame.
    if (a.m_n != byteCount + 9 || !crcOk(a.m_p, a.m_n))
        return false;
    const std::uint8_t unit = a.m_p[0];
    const std::uint16_t start = be16(a.m_p + 2);
    const std::uint16_t quantity = be16(a.m_p + 4);
    if (fc == 15)
        out = WriteMultipleCoilsRequest{unit, start, quantity, bytesFrom(a.m_p + 7, byteCount)};
    else
        out = WriteMultipleRegistersRequest{unit, start, quantity, registersFrom(a.m_p + 7, byteCount)};
    return true;
}

bool parseReadResp(Adu& a, ModbusRtuPdu& out)
{
    const std::uint8_t fc = a.m_p[1];
    if (fc < 1 || fc > 4 || a.m_n <= 4)
        return false;
    const std::size_t byteCount = a.m_p[2];
    // 3 header bytes, the data and 2 CRC bytes: a function-3 response with 2 registers has byte
    // count 4 and 9 bytes in all.
    const std::size_t expected = byteCount + 5;
    // Bytes after the expected length are ignored: the CRC sits at its end.
    if (a.m_n < expected || !crcOk(a.m_p, expected))
        return false;
    const std::uint8_t unit = a.m_p[0];
    const std::uint8_t* data = a.m_p + 3;
    switch (fc) {
    case 1: out = ReadCoilsResponse{unit, bytesFrom(data, byteCount)}; break;
    case 2: out = ReadDiscreteInputsResponse{unit, bytesFrom(data, byteCount)}; break;
    case 3: out = ReadHoldingRegistersResponse{unit, registersFrom(data, byteCount)}; break;
    default: out = ReadInputRegistersResponse{unit, registersFrom(data, byteCount)}; break;
    }
    return true;
}

bool parseWriteMultiResp(Adu& a, ModbusRtuPdu& out)
{
    const std::uint8_t fc = a.m_p[1];
    // Reached only after parseWriteMultiReq refused the frame; the response carries no data, so
    // the payload is left empty.
    if ((fc != 15 && fc != 16) || !a.eightByteCrcOk())
        return false;
    const std::uint8_t unit = a.m_p[0];
    const std::uint16_t start = be16(a.m_p + 2);
    const std::uint16_t quantity = be16(a.m_p + 4);
    if (fc == 15)
        out = WriteMultipleCoilsResponse{unit, start, quantity, {}};
    else
        out = WriteMultipleRegistersResponse{unit, start, quantity, {}};
    return true;
}

void appendCrcLe(QByteArray& adu)
{
    // The CRC covers every byte appended so far, so it must be appended last.
    const std::uint16_t crc =
        crc16(reinterpret_cast<const std::uint8_t*>(adu.constData()), static_cast<std::size_t>(adu.size()));
    adu.append(static_cast<char>(crc & 0xFFu));
    adu.append(static_cast<char>(crc >> 8));
}

void appendBe16(QByteArray& adu, std::uint16_t value)
{
    adu.append(static_cast<char>(value >> 8));
    adu.append(static_cast<char>(value & 0xFFu));
}

void encodeReadReq(QByteArray& out, std::uint8_t unit, std::uint8_t fc, std::uint16_t start,
                   std::uint16_t quantity)
{
    out.reserve(8);
    out.append(static_cast<char>(unit));
    out.append(static_cast<char>(fc));
    appendBe16(out, start);
    appendBe16(out, quantity);
    appendCrcLe(out);
}

bool encodeReadRegResp(QByteArray& out, std::uint8_t unit, std::uint8_t fc,
                       const QVector<std::uint16_t>& regs, QString* errMsg)
{
    // 127 registers (254 data bytes) is the most the byte count can announce in pairs.
    if (regs.size() > 127)
        return fail(errMsg, "too_many_registers");
    // The count check comes before any append, so a refused encode leaves the buffer as
    // encodeModbusRtu cleared it.
    out.reserve(5 + 2 * regs.size());
    out.append(static_cast<char>(unit));
    out.append(static_cast<char>(fc));
    out.append(static_cast<char>(2 * regs.size()));
    for (std::uint16_t reg : regs)
        appendBe16(out, reg);
    appendCrcLe(out);
    return true;
}

bool encodeReadBitsResp(QByteArray& out, std::uint8_t unit, std::uint8_t fc,
                        const QVector<std::uint8_t>& bytes, QString* errMsg)
{
    // The byte count is a single byte, so 255 data bytes is the most it can announce.
    if (bytes.size() > 255)
        return fail(errMsg, "too_many_bytes");
    out.reserve(5 + bytes.size());
    out.append(static_cast<char>(unit));
    out.append(static_cast<char>(fc));
    out.append(static_cast<char>(bytes.size()));
    for (std::uint8_t b : bytes)
        out.append(static_cast<char>(b));
    appendCrcLe(out);
    return true;
}

} // namespace

bool decodeModbusRtu(BusDirection dir, const std::uint8_t* p, std::size_t n, ModbusRtuPdu& out,
                     QString* errMsg)
{
    // Four bytes is the least that can hold a unit id, a function code and the CRC.
    if (p == nullptr || n < 4)
        return fail(errMsg, "adu_too_short");
    if (p[1] & 0x80u) {
        if (n <= 4)
            return fail(errMsg, "exception_incomplete");
        // Only the first five bytes form the exception ADU; anything after them is ignored.
        if (!crcOk(p, 5))
            return fail(errMsg, "exception_crc");
        // The function keeps its high bit, so a caller can recover the failed function by masking
        // it off.
        out = ModbusExceptionPdu{p[0], p[1], p[2]};
        return true;
    }
    Adu adu(p, n);
    // The order decides ambiguous frames: the 8-byte parsers share one cached CRC, and a read
    // request wins over a read response when both could fit.
    if (parseReadReq(adu, out) || parseWriteSingleReqOrResp(dir, adu, out) || parseWriteMultiReq(adu, out)
        || parseReadResp(adu, out) || parseWriteMultiResp(adu, out))
        return true;
    // Unsupported frames are not CRC-checked here and still return true; the caller gets only the
    // unit and the function code.
    out = ModbusRtuUnsupportedPdu{p[0], p[1]};
    return true;
}

bool encodeModbusRtu(const ModbusRtuPdu& pdu, QByteArray& out, QString* errMsg)
{
    // Cleared first so that any failed encode returns an empty buffer. Write requests and
    // responses have no case below and end in "unsupported_encode".
    out.clear();
    if (const auto* e = std::get_if<ModbusExceptionPdu>(&pdu)) {
        out.append(static_cast<char>(e->unitId));
        out.append(static_cast<char>(e->function));
        out.append(static_cast<char>(e->exceptionCode));
        appendCrcLe(out);
        return true;
    }
    if (const auto* r = std::get_if<ReadCoilsRequest>(&pdu)) {
        encodeReadReq(out, r->unitId, 1, r->startAddress, r->quantity);
        return true;
    }
    if (const auto* r = std::get_if<ReadDiscreteInputsRequest>(&pdu)) {
        encodeReadReq(out, r->unitId, 2, r->startAddress, r->quantity);
        return true;
    }
    if (const auto* r = std::get_if<ReadHoldingRegistersRequest>(&pdu)) {
        encodeReadReq(out, r->unitId, 3, r->startAddress, r->quantity);
        return true;
    }
    if (const auto* r = std::get_if<ReadInputRegistersRequest>(&pdu)) {
        encodeReadReq(out, r->unitId, 4, r->startAddress, r->quantity);
        return true;
    }
    if (const auto* r = std::get_if<ReadHoldingRegistersResponse>(&pdu))
        return encodeReadRegResp(out, r->unitId, 3, r->registers, errMsg);
    if (const auto* r = std::get_if<ReadInputRegistersResponse>(&pdu))
        return encodeReadRegResp(out, r->unitId, 4, r->inputRegisters, errMsg);
    if (const auto* r = std::get_if<ReadCoilsResponse>(&pdu))
        return encodeReadBitsResp(out, r->unitId, 1, r->coils, errMsg);
    if (const auto* r = std::get_if<ReadDiscreteInputsResponse>(&pdu))
        return encodeReadBitsResp(out, r->unitId, 2, r->discreteInputs, errMsg);
    return fail(errMsg, "unsupported_encode");
}

} // namespace quarnel::message_bus::pipeline::protocol
