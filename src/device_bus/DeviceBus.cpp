#include "device_bus/DeviceBus.h"

#include "device_bus/tree/DeviceTreeModel.h"

namespace quarnel::device_bus {

struct DeviceBus::Impl {
    // The manager, the monitor service and the device registry join here, before treeModel.

    // Set once by the device side's initialisation on the main thread, before the pipeline engine
    // starts its threads, and never replaced afterwards; pipeline threads then only copy the handle.
    std::shared_ptr<DeviceTreeModel> treeModel;
    // Main thread only.
    QString configPath;
    QString deviceTreePath;
    bool deviceTreeDirty = false;
};

DeviceBus& DeviceBus::instance()
{
    static DeviceBus bus;
    return bus;
}

DeviceBus::DeviceBus()
    : d(new Impl)
{
}

DeviceBus::~DeviceBus()
{
    delete d;
    d = nullptr;
}

void DeviceBus::setConfigPath(const QString& path)
{
    if (d)
        d->configPath = path;
}

QString DeviceBus::configPath() const
{
    return d ? d->configPath : QString();
}

void DeviceBus::setDeviceTreePath(const QString& path)
{
    if (d)
        d->deviceTreePath = path;
}

QString DeviceBus::deviceTreePath() const
{
    return d ? d->deviceTreePath : QString();
}

void DeviceBus::markDeviceTreeDirty()
{
    if (d)
        d->deviceTreeDirty = true;
}

bool DeviceBus::isDeviceTreeDirty() const
{
    return d && d->deviceTreeDirty;
}

std::shared_ptr<DeviceTreeModel> DeviceBus::deviceTreeModel() const
{
    return d ? d->treeModel : nullptr;
}

std::optional<quarnel::devices::DeviceInfo> DeviceBus::findDeviceById(qint32 deviceId) const
{
    Q_UNUSED(deviceId);
    // Answered by the device registry once the device side owns one. Pipeline threads call this
    // while the main thread changes the registry, so the registry must find and copy the record in
    // one step under its own lock, as DeviceTreeModel::nodeLabelsByEndpoint does for the tree.
    return std::nullopt;
}

} // namespace quarnel::device_bus
