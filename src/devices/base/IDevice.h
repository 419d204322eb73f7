#pragma once

#include "devices/DeviceTypes.h"

namespace quarnel::devices {

// A device that can describe itself as a device record.
class IDevice {
public:
    virtual ~IDevice() = default;
    virtual DeviceInfo deviceInfo() const = 0;
};

} // namespace quarnel::devices
