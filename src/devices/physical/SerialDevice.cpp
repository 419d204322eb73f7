#include "devices/physical/SerialDevice.h"

#include <utility>

namespace quarnel::devices::physical {

SerialDevice::SerialDevice(std::unique_ptr<hardware::interfaces::IStreamDriver> driver, const Config& config,
                           const DeviceInfo& info)
    : m_driver(std::move(driver))
    , m_config(config)
    , m_info(info)
{
}

DeviceInfo SerialDevice::deviceInfo() const
{
    return m_info;
}

QString SerialDevice::endpoint() const
{
    return m_config.endpoint;
}

DeviceKind SerialDevice::kind() const
{
    return DeviceKind::Serial;
}

bool SerialDevice::writePayload(const std::vector<std::uint8_t>& data)
{
    if (!m_driver)
        return false;
    return m_driver->Write(data);
}

bool SerialDevice::writePayload(const std::uint8_t* data, std::size_t length)
{
    if (!m_driver)
        return false;
    return m_driver->Write(data, length);
}

} // namespace quarnel::devices::physical
