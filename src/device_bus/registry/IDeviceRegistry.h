#pragma once

#include "device_bus/monitor/DeviceEvent.h"
#include "devices/DeviceTypes.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quarnel::device_bus::registry {

// The table of running devices (keyed by their numeric id, as their records carry it) and the road
// from hot-plug events into the device tree.
//
// Devices without an id (a negative one: every serial device carries -1) keep a record per
// endpoint under that id, so that the table lists every running line and a line that stops takes
// only its own record with it.
//
// Threads: findById may be called from any thread; everything else runs on the main thread.
class IDeviceRegistry {
public:
    virtual ~IDeviceRegistry() = default;

    // Stores a copy under info.id (and, for a negative id, info.endpoint), replacing the record
    // stored under the same.
    virtual void registerDevice(const quarnel::devices::DeviceInfo& info) = 0;
    // Removes every record of id; an id without a record is ignored.
    virtual void unregisterDevice(std::int32_t id) = 0;
    // Removes the record that registering a device with this id and endpoint stored (for an id of
    // 0 or more the endpoint plays no part); nothing when there is none.
    virtual void unregisterDevice(std::int32_t id, const QString& endpoint) = 0;
    // The record of id; of several records without an id, the one registered last.
    virtual std::optional<quarnel::devices::DeviceInfo> findById(std::int32_t id) const = 0;
    // Copies of all records, in the order they were registered.
    virtual std::vector<quarnel::devices::DeviceInfo> listDevices() const = 0;

    // Creates or updates the tree node of the event's device; true when the tree was written.
    virtual bool upsertFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) = 0;
    // Marks the event's device's node offline; true when a node matched.
    virtual bool markOfflineFromMonitorEvent(const quarnel::device_bus::monitor::DeviceEvent& ev) = 0;
};

} // namespace quarnel::device_bus::registry
