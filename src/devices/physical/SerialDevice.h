#pragma once

#include "devices/DeviceTypes.h"
#include "hardware/interfaces/IStreamDriver.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarnel::devices::physical {

// One serial port of the device bus, written through its stream driver.
class SerialDevice {
public:
    // Line settings the device was made with; the driver already has them.
    struct Config {
        QString endpoint;
        std::int32_t baudRate;
        std::int32_t dataBits;
        QString parity;
        std::int32_t stopBits;
        QString flowControl;
    };

    SerialDevice(std::unique_ptr<hardware::interfaces::IStreamDriver> driver, const Config& config,
                 const DeviceInfo& info);

    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    DeviceInfo deviceInfo() const;
    QString endpoint() const;
    DeviceKind kind() const;

    // The driver's result; false without a driver. Safe from a thread other than the driver's
    // own: the driver carries the write over and waits.
    bool writePayload(const std::vector<std::uint8_t>& data);
    bool writePayload(const std::uint8_t* data, std::size_t length);

private:
    // Set at construction.
    std::unique_ptr<hardware::interfaces::IStreamDriver> m_driver;
    // Set at construction, read-only after.
    Config m_config;
    DeviceInfo m_info;
};

} // namespace quarnel::devices::physical
