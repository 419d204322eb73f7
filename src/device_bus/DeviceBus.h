#pragma once

#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/DeviceTypes.h"

#include <QString>

#include <memory>
#include <optional>

namespace quarnel::device_bus {

// Process-wide facade of the device side: the device tree, the device list, the configuration
// file paths and the flag that makes shutdown save the tree. State sits behind a private
// implementation object.
//
// Operations run on the main thread, except deviceTreeModel and findDeviceById, which pipeline
// threads call for every annotated frame.
class DeviceBus {
public:
    static DeviceBus& instance();

    DeviceBus();
    ~DeviceBus();
    DeviceBus(const DeviceBus&) = delete;
    DeviceBus& operator=(const DeviceBus&) = delete;

    void setConfigPath(const QString& path);
    QString configPath() const;
    void setDeviceTreePath(const QString& path);
    QString deviceTreePath() const;
    void markDeviceTreeDirty();
    // Still set after a shutdown whose save of the tree failed: that run's tree changes are lost.
    bool isDeviceTreeDirty() const;

    // Empty before the device side is initialised.
    std::shared_ptr<DeviceTreeModel> deviceTreeModel() const;

    // A copy of the device registry's record; empty while there is no registry or no device has
    // the id.
    std::optional<quarnel::devices::DeviceInfo> findDeviceById(qint32 deviceId) const;

private:
    struct Impl;
    Impl* d = nullptr;
};

} // namespace quarnel::device_bus
