#pragma once

#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/DeviceTypes.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quarnel::core::plugin_system {
class PluginManager;
}
namespace quarnel::device_bus::monitor {
class IDeviceMonitor;
}
namespace quarnel::message_bus::pipeline {
class PipelineEngine;
}

namespace quarnel::device_bus {

// Process-wide facade of the device side: it owns the device-bus manager (the runtime), the hot-plug
// monitor service and the device registry, shares the device tree with them, and holds the
// configuration file paths and the flag that makes shutdown save the tree. State sits behind a
// private implementation object.
//
// Operations run on the main thread, except deviceTreeModel and findDeviceById, which pipeline
// threads call for every annotated frame.
class DeviceBus {
public:
    // The hot-plug sources the monitor service is made with; none set means the udev and netlink
    // monitors.
    using MonitorFactory = std::function<std::vector<std::unique_ptr<monitor::IDeviceMonitor>>()>;

    static DeviceBus& instance();

    DeviceBus();
    // Stops the monitor service and then the manager, before the registry it points to goes.
    // Saves nothing.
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

    // Starts the device side from the root configuration object: the manager, then the monitor
    // service with its initial scan, then a reconcile. True when the manager initialised.
    bool initialize(const QJsonObject& root);
    // Saves the tree when it is dirty, stops the monitor service (and destroys it) and the manager,
    // then saves the tree again when the stop changed it (or the first save failed): a stop killed
    // while the lines close has kept every edit made before it. A tree file whose load skipped
    // nodes is copied aside first, and left unsaved when that copy fails
    // (core/files/AsideCopies.h). The manager stays, stopped, so the accessors keep answering;
    // reconcileFromTreeModel does nothing from here on.
    void shutdown();

    // Before initialize: empty.
    std::shared_ptr<DeviceTreeModel> deviceTreeModel() const;
    std::vector<quarnel::devices::DeviceInfo> listDevices() const;
    // A copy of the device registry's record; empty while there is no manager or no device has
    // the id.
    std::optional<quarnel::devices::DeviceInfo> findDeviceById(qint32 deviceId) const;
    // False without a manager and after shutdown.
    bool reconcileFromTreeModel();
    // The reconcile of the nodes and devices on the endpoints given alone
    // (DeviceBusManager::reconcileEndpoints); false as above.
    bool reconcileEndpoints(const QStringList& endpoints);
    quarnel::message_bus::pipeline::PipelineEngine* pipelineEngine() const;
    std::shared_ptr<quarnel::core::plugin_system::PluginManager> pluginManager() const;

    // Tests, or an owner with other hot-plug sources: used when initialize creates the monitor
    // service.
    void setMonitorFactory(MonitorFactory factory);

private:
    // Writes the tree through an atomic save; a committed save clears the dirty flag.
    void saveDeviceTree();

    struct Impl;
    Impl* d = nullptr;
};

} // namespace quarnel::device_bus
