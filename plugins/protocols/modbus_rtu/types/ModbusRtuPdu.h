#pragma once

#include <QVector>

#include <cstdint>
#include <variant>

// Decoded Modbus RTU protocol data units. These records live with the plug-in's types but are shared by
// the core (the protocol envelope holds them), the pipeline and the plug-in, so there is exactly one
// definition. Producers set every field; the records carry no behaviour.
namespace quarnel::message_bus::pipeline::protocol {

// `function` keeps the byte as it arrived, exception bit (0x80) included.
struct ModbusExceptionPdu {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;
    std::uint8_t exceptionCode = 0;
};

struct ReadCoilsRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
};

// Status bytes exactly as received, eight coils to a byte; not unpacked.
struct ReadCoilsResponse {
    std::uint8_t unitId = 0;
    QVector<std::uint8_t> coils;
};

struct ReadDiscreteInputsRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
};

// Status bytes exactly as received, eight inputs to a byte; not unpacked.
struct ReadDiscreteInputsResponse {
    std::uint8_t unitId = 0;
    QVector<std::uint8_t> discreteInputs;
};

struct ReadHoldingRegistersRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
};

// One value per register, each from its big-endian byte pair.
struct ReadHoldingRegistersResponse {
    std::uint8_t unitId = 0;
    QVector<std::uint16_t> registers;
};

struct ReadInputRegistersRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
};

struct ReadInputRegistersResponse {
    std::uint8_t unitId = 0;
    QVector<std::uint16_t> inputRegisters;
};

// `value` is 1 for the switch-on code 0xFF00 and 0 for anything else.
struct WriteSingleCoilRequest {
    std::uint8_t unitId = 0;
    std::uint16_t address = 0;
    std::uint8_t value = 0;
};

struct WriteSingleCoilResponse {
    std::uint8_t unitId = 0;
    std::uint16_t address = 0;
    std::uint8_t value = 0;
};

struct WriteSingleRegisterRequest {
    std::uint8_t unitId = 0;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
};

struct WriteSingleRegisterResponse {
    std::uint8_t unitId = 0;
    std::uint16_t address = 0;
    std::uint16_t value = 0;
};

// `values` holds the coil bytes as they arrived (packed).
struct WriteMultipleCoilsRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
    QVector<std::uint8_t> values;
};

// The response carries no data: `values` stays empty, `quantity` gives the count.
struct WriteMultipleCoilsResponse {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
    QVector<std::uint8_t> values;
};

struct WriteMultipleRegistersRequest {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
    QVector<std::uint16_t> values;
};

// The response carries no data: `values` stays empty, `quantity` gives the count.
struct WriteMultipleRegistersResponse {
    std::uint8_t unitId = 0;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
    QVector<std::uint16_t> values;
};

// A frame that none of the other shapes accepts.
struct ModbusRtuUnsupportedPdu {
    std::uint8_t unitId = 0;
    std::uint8_t functionCode = 0;
};

// The alternative index is part of the contract (consumers and tests name records by it): append only.
using ModbusRtuPdu = std::variant<ModbusExceptionPdu,              // 0
                                  ReadCoilsRequest,                // 1
                                  ReadCoilsResponse,               // 2
                                  ReadDiscreteInputsRequest,       // 3
                                  ReadDiscreteInputsResponse,      // 4
                                  ReadHoldingRegistersRequest,     // 5
                                  ReadHoldingRegistersResponse,    // 6
                                  ReadInputRegistersRequest,       // 7
                                  ReadInputRegistersResponse,      // 8
                                  WriteSingleCoilRequest,          // 9
                                  WriteSingleCoilResponse,         // 10
                                  WriteSingleRegisterRequest,      // 11
                                  WriteSingleRegisterResponse,     // 12
                                  WriteMultipleCoilsRequest,       // 13
                                  WriteMultipleCoilsResponse,      // 14
                                  WriteMultipleRegistersRequest,   // 15
                                  WriteMultipleRegistersResponse,  // 16
                                  ModbusRtuUnsupportedPdu>;        // 17

} // namespace quarnel::message_bus::pipeline::protocol
