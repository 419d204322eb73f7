#include "device_bus/DeviceBus.h"

#include "core/files/AsideCopies.h"
#include "core/files/ConfigDirectory.h"
#include "core/files/JsonFileWriter.h"
#include "core/logging/LogHandler.h"
#include "device_bus/manager/DeviceBusManager.h"
#include "device_bus/monitor/DeviceMonitorService.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "device_bus/registry/DeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>

#include <utility>

namespace quarnel::device_bus {

struct DeviceBus::Impl {
    // The manager, the registry and the tree model are set once by initialize on the main thread,
    // before the pipeline engine starts its threads, and never replaced afterwards; pipeline
    // threads then only read through them (the registry and the tree lock for themselves).
    std::unique_ptr<DeviceBusManager> manager;
    // Main thread only.
    std::unique_ptr<monitor::DeviceMonitorService> monitorService;
    std::unique_ptr<registry::DeviceRegistry> registry;
    std::shared_ptr<DeviceTreeModel> treeModel;
    // Main thread only.
    QString configPath;
    QString deviceTreePath;
    bool deviceTreeDirty = false;
    // Main thread only: set by shutdown, cleared by the next initialize. A reconcile after shutdown
    // (a queued one, or one asked for in the same turn) would reopen ports that then live into
    // static destruction.
    bool shutDown = false;
    MonitorFactory monitorFactory;

    ~Impl()
    {
        // The manager and the monitor service point at the registry, which is released before the
        // manager: both stop while it is still there.
        monitorService.reset();
        if (manager)
            manager->shutdown();
    }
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

void DeviceBus::setMonitorFactory(MonitorFactory factory)
{
    if (d)
        d->monitorFactory = std::move(factory);
}

bool DeviceBus::initialize(const QJsonObject& root)
{
    if (!d)
        return false;
    if (!d->treeModel)
        d->treeModel = std::make_shared<DeviceTreeModel>();
    if (!d->manager)
        d->manager = std::make_unique<DeviceBusManager>();
    if (!d->registry)
        d->registry = std::make_unique<registry::DeviceRegistry>(d->treeModel);

    // The tree comes from device_tree.json when that file exists (the core service prefers it to the
    // configuration's own array, which is never rewritten); the load's line says which it was.
    const bool fromTreeFile = !d->deviceTreePath.isEmpty() && QFileInfo(d->deviceTreePath).isFile();
    QString loadSource;
    if (fromTreeFile)
        loadSource = core::logging::quotedForLog(d->deviceTreePath);
    else if (!d->configPath.isEmpty())
        loadSource = QStringLiteral("\"device_tree\" of %1 (no %2 yet)")
                         .arg(core::logging::quotedForLog(d->configPath), core::logging::quotedForLog(d->deviceTreePath));
    d->treeModel->setLoadSourceForLog(loadSource);
    d->treeModel->setLoadFileForLog(fromTreeFile ? d->deviceTreePath : d->configPath);

    d->manager->setDeviceTreeModel(d->treeModel);
    d->manager->setRegistry(d->registry.get());
    d->manager->setDirtyCallback([this] { markDeviceTreeDirty(); });
    if (!d->manager->initialize(root))
        return false;
    d->shutDown = false;
    // The save at shutdown would drop the nodes the load skipped.
    if (fromTreeFile)
        core::files::noteSkippedEntries(d->deviceTreePath, d->treeModel->skippedAtLastLoad());

    if (!d->monitorService) {
        if (d->monitorFactory)
            d->monitorService = std::make_unique<monitor::DeviceMonitorService>(d->monitorFactory());
        else
            d->monitorService = std::make_unique<monitor::DeviceMonitorService>();
        d->monitorService->setRegistry(d->registry.get());
        d->monitorService->setDirtyCallback([this] { markDeviceTreeDirty(); });
        // An adapter plugged back in (or a new one) changes only the tree; the reconcile opens its
        // device without a restart. The service queues this once per event-loop turn.
        d->monitorService->setSerialTreeChangedCallback([this] { reconcileFromTreeModel(); });
    }
    if (!d->monitorService->start())
        qWarning() << "DeviceBus: device monitor service start failed";
    d->monitorService->initialScan();

    d->manager->reconcileFromTreeModel();
    return true;
}

void DeviceBus::shutdown()
{
    if (!d)
        return;
    d->shutDown = true;
    // Nothing new from the lines from here on: what they deliver while the stop runs is dropped.
    if (d->manager)
        d->manager->stopReading();
    // Then the tree, while nothing of the stop has run yet: a supervisor that kills a stop running
    // past its time (closing lines, a backlog to finish) loses none of the tree's edits.
    if (d->deviceTreeDirty)
        saveDeviceTree();
    if (d->monitorService) {
        qInfo() << "DeviceBus shutting down monitor service";
        d->monitorService->stop();
        d->monitorService.reset();
    }
    if (d->manager) {
        qInfo() << "DeviceBus shutting down manager";
        d->manager->shutdown();
    }
    if (!d->deviceTreeDirty) {
        qInfo() << "DeviceBus device tree dirty is false";
        return;
    }
    saveDeviceTree();
}

void DeviceBus::saveDeviceTree()
{
    if (d->deviceTreePath.isEmpty() || !d->treeModel)
        return;

    const QString path = d->deviceTreePath;
    const QString dir = QFileInfo(path).absolutePath();
    qInfo() << "DeviceBus: saving device_tree to" << path;
    QString reason;
    if (!core::files::prepareDirectory(dir, &reason)) {
        qCritical().noquote() << "DeviceBus: device tree not written:" << reason;
        return;
    }

    // The tree stays dirty when the copy fails, so the exit code tells of the unsaved tree.
    if (!core::files::copyAsideBeforeRewrite(path))
        return;
    const QByteArray text = core::files::jsonFileBytes(QJsonDocument(d->treeModel->toStoredDeviceTreeJson()));
    if (!core::files::replaceFileAtomically(path, text, &reason)) {
        // The reason names the file, the step that failed and the system's cause.
        qCritical().noquote() << "DeviceBus: failed to write device tree:" << reason;
        return;
    }
    d->deviceTreeDirty = false;
    qInfo() << "DeviceBus: device tree saved to" << path;
}

std::shared_ptr<DeviceTreeModel> DeviceBus::deviceTreeModel() const
{
    return d ? d->treeModel : nullptr;
}

std::vector<quarnel::devices::DeviceInfo> DeviceBus::listDevices() const
{
    return d && d->manager ? d->manager->listDevices() : std::vector<quarnel::devices::DeviceInfo>();
}

std::optional<quarnel::devices::DeviceInfo> DeviceBus::findDeviceById(qint32 deviceId) const
{
    return d && d->manager ? d->manager->findDeviceById(deviceId) : std::nullopt;
}

bool DeviceBus::reconcileFromTreeModel()
{
    if (!d || !d->manager || d->shutDown)
        return false;
    return d->manager->reconcileFromTreeModel();
}

bool DeviceBus::reconcileEndpoints(const QStringList& endpoints)
{
    if (!d || !d->manager || d->shutDown)
        return false;
    return d->manager->reconcileEndpoints(endpoints);
}

quarnel::message_bus::pipeline::PipelineEngine* DeviceBus::pipelineEngine() const
{
    return d && d->manager ? d->manager->pipelineEngine() : nullptr;
}

std::shared_ptr<quarnel::core::plugin_system::PluginManager> DeviceBus::pluginManager() const
{
    return d && d->manager ? d->manager->pluginManager() : nullptr;
}

} // namespace quarnel::device_bus
