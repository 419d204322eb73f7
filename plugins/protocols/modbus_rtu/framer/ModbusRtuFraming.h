#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

// CRC-16/MODBUS (start 0xFFFF, reflected polynomial 0xA001, no final XOR); 0xFFFF for an empty range.
std::uint16_t crc16(const std::uint8_t* data, std::size_t len);

// Continues a CRC-16/MODBUS over more bytes: crc16Update(crc16(a), b) == crc16(a followed by b).
std::uint16_t crc16Update(std::uint16_t crc, const std::uint8_t* data, std::size_t len);

// True when the last two bytes (low byte first) carry the CRC of the bytes before them; false for a
// null pointer or fewer than 4 bytes.
bool crcOk(const std::uint8_t* adu, std::size_t aduLen);

// The longest frame whose length does not depend on its contents (function code 22).
inline constexpr std::size_t kLongestFixedAdu = 10;

// What lies at the front of a reassembly buffer.
enum class AduFront {
    Incomplete, // more bytes may still make a frame: wait
    Frame,      // a frame of `length` bytes starts here
    Noise,      // every form of the function code has all its bytes and none checks: drop one byte
};

struct AduScan {
    AduFront front = AduFront::Incomplete;
    std::size_t length = 0;   // for Frame
    bool crcChecked = false;  // for Frame: the CRC over `length` bytes already holds
};

// Classifies the bytes at the front of a buffer. Request and response of the read codes (1-4) and of
// the multiple writes (15, 16) differ in length, so their CRC decides the form; every other code has a
// fixed length and its CRC is left to the caller. `maxAdu` limits only the two computed lengths.
AduScan scanAduFront(const std::uint8_t* buf, std::size_t len, std::size_t maxAdu);

// The length of the frame at the front of `buf` when it is known and acceptable, otherwise nothing
// (an incomplete frame, and equally a read or multiple-write code of which no form checks out).
std::optional<std::size_t> predictAduLength(const std::uint8_t* buf, std::size_t len,
                                            std::size_t maxAdu);

// "modbus_rtu", "modbus-rtu" or "modbusrtu", ignoring case and surrounding white space.
bool isModbusRtuHint(const QString& hint);

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
