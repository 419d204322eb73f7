#pragma once

#include "core/models/Types.h"

#include <QString>
#include <QVector>

#include <cstdint>
#include <limits>

namespace quarnel::core::models {

// One register-to-point mapping of a device profile. Without a register address the register is
// identified by its byte offset. bitOffset, endianness, rawType and expression are stored and written
// back, but no stage decodes values with them.
struct DataPointMapping {
    static constexpr std::uint32_t kNoRegisterAddress = std::numeric_limits<std::uint32_t>::max();

    QString pointId;
    QString metadataId;
    std::uint32_t registerAddress = kNoRegisterAddress;
    std::uint16_t byteOffset = 0;
    std::uint16_t byteLength = 0;
    std::int8_t bitOffset = -1; // -1: the whole value
    Endianness endianness = Endianness::BigEndian;
    DataType rawType = DataType::INT32;
    double scaleFactor = 1.0;
    double offsetFactor = 0.0;
    QString expression;
};

// The mappings of one device ("*" for any device of the protocol); the first matching mapping wins.
struct DeviceDataProfile {
    QString deviceId;
    QString protocol; // trimmed, lower-case
    QVector<DataPointMapping> mappings;
};

} // namespace quarnel::core::models
