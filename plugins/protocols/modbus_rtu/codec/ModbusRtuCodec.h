#pragma once

#include "core/models/Types.h"
#include "plugins/protocols/modbus_rtu/types/ModbusRtuPdu.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace quarnel::message_bus::pipeline::protocol {

// Decodes one complete RTU ADU (unit id, function code, data, CRC low byte first). A frame of 4 or
// more bytes whose function code has no exception bit always gives a record: one that fits no known
// shape, or fails its CRC, becomes ModbusRtuUnsupportedPdu. The direction only tells single-write
// requests from their identical responses (Upstream gives the response).
// Errors: "adu_too_short", "exception_incomplete", "exception_crc". On failure `out` is unchanged.
bool decodeModbusRtu(core::models::BusDirection dir, const std::uint8_t* p, std::size_t n,
                     ModbusRtuPdu& out, QString* errMsg);

// Encodes the exception record and the eight read records, CRC included. Errors:
// "too_many_registers" (over 127), "too_many_bytes" (over 255), "unsupported_encode". `out` is
// emptied first and stays empty on failure.
bool encodeModbusRtu(const ModbusRtuPdu& pdu, QByteArray& out, QString* errMsg);

} // namespace quarnel::message_bus::pipeline::protocol
