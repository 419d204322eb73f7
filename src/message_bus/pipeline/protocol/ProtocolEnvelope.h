#pragma once

#include "plugins/protocols/modbus_rtu/types/ModbusRtuPdu.h"

#include <cstdint>
#include <variant>

namespace quarnel::message_bus::pipeline::protocol {

enum class ProtocolFamily : std::uint8_t {
    None = 0,
    ModbusRtu = 1,
    CanOpen = 2,
};

// Stands for a CANopen PDU; nothing produces one yet.
struct CanOpenPduPlaceholder {};

// Index 0 means "no PDU"; the order is part of the contract.
using ProtocolEnvelopePdu = std::variant<std::monostate, ModbusRtuPdu, CanOpenPduPlaceholder>;

// What a parser session hands to a mapper session for one frame. `family` and `pdu` agree: ModbusRtu
// goes with a ModbusRtuPdu, None with no PDU; a parser that fails leaves None and no PDU behind.
struct ProtocolEnvelope {
    ProtocolFamily family = ProtocolFamily::None;
    ProtocolEnvelopePdu pdu;
};

} // namespace quarnel::message_bus::pipeline::protocol
