#pragma once

#include "devices/base/IDevice.h"

namespace quarnel::devices::base {

// A device with a port of its own, opened by start and closed by stop.
class IPhysicalDevice : public IDevice {
public:
    // True when the device runs afterwards.
    virtual bool start() = 0;
    virtual void stop() = 0;
};

} // namespace quarnel::devices::base
