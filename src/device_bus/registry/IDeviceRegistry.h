#pragma once

#include "device_bus/monitor/DeviceEvent.h"
#include "devices/DeviceTypes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quarnel::device_bus::registry {

// The table of running devices (keyed by their numeric id, as their records carry it) and the road
// from hot-plug events into the device tree.
//
// Threads: findById may be called from any thread; everything else runs on the main thread.
class IDeviceRegistry {
public:
    virtual ~IDeviceRegistry() = default;

    // Stores a copy under info.id, replacing a record with that id.
    virtual void registerDevice(const quarnel::devices::DeviceInfo& info) = 0;
    // An id without a record is ignored.
    virtual void unregisterDevice(std::int32_t id) = 0;
    virtual std::optional<quarnel::devices::DeviceInfo> findById(std::int32_t id) const = 0;
    // Copies of all records, in no particular order.
    virtual std::vector<quarnel::devices::DeviceInfo> listDevices() const = 0;

    // Creates or updates the tree node of the event's device; true when the tree was written.
    virtual bool upsertFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) = 0;
    // Marks the event's device's node offline; true when a node matched.
    virtual bool markOfflineFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) = 0;
};

} // namespace quarnel::device_bus::registry
