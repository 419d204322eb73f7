#pragma once

#include "device_bus/manager/SerialDeviceManager.h"
#include "devices/DeviceTypes.h"

#include <QJsonObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class DeviceTreeModel;

namespace quarnel::core::memory {
class MemoryPool;
}
namespace quarnel::core::plugin_system {
class PluginHost;
class PluginManager;
}
namespace quarnel::device_bus::registry {
class IDeviceRegistry;
}
namespace quarnel::devices::physical {
class SerialDevice;
}
namespace quarnel::message_bus::egress {
class EgressRouter;
}
namespace quarnel::message_bus::ingress {
class DriverIngressAdapter;
}
namespace quarnel::message_bus::pipeline {
class PipelineEngine;
}

// The daemon's runtime assembled from the root configuration object: memory pool, pipeline engine,
// protocol plug-ins, the configuration files, ingress, egress thread and one serial device per
// serial node of the device tree. Reconciling keeps the serial devices in step with the tree.
// Owned by the device bus facade, which hands it the tree, the registry and the dirty callback
// before initialize.
//
// Threads: everything runs on the main thread except the egress loop, which runs on the manager's
// own egress thread and reads only the engine, the router (both set before the thread starts and
// kept until after it was joined) and the run flag, and the serial lines, which are read on the
// engine's workers (each driver lives on the worker that processes its endpoint's chunks; the
// device pushes into the engine from there).
class DeviceBusManager {
public:
    DeviceBusManager();
    // Runs shutdown, then releases the parts in the reverse of their declaration order: the engine
    // and its plug-in sessions go before the plug-in host unloads the libraries, the host before
    // the plug-in manager.
    ~DeviceBusManager();
    DeviceBusManager(const DeviceBusManager&) = delete;
    DeviceBusManager& operator=(const DeviceBusManager&) = delete;

    void setDeviceTreeModel(std::shared_ptr<DeviceTreeModel> treeModel);
    void setRegistry(quarnel::device_bus::registry::IDeviceRegistry* registry);
    void setDirtyCallback(std::function<void()> cb);

    // Builds what is missing and starts it. False only when the root object's "device_tree" cannot
    // be read; everything started by then is stopped again before it returns.
    bool initialize(const QJsonObject& root);
    // Starts a device for every wanted serial node without a running one and stops the devices no
    // node wants. A device that stopped by itself (its line hung up) or whose node now asks for
    // other line settings or another protocol is set up anew. False without a tree model.
    bool reconcileFromTreeModel();
    // The same for the nodes on the endpoints given alone, and the devices running on them: what a
    // reconcile of the whole tree does there. For an edit of one node, the endpoints it had and has
    // (an edit the reconcile cannot tell apart needs none, serialViewDiffers). False without a tree
    // model.
    bool reconcileEndpoints(const QStringList& endpoints);
    // Stops the serial devices, the egress thread and the engine; the parts stay, so the accessors
    // keep answering. Bounded: no step waits for the main thread. From its start the lines' reads are
    // dropped and every line is closed at once (each by its worker, before the worker's next frame);
    // the engine then has a bounded time to process the reads already queued, the read in hand
    // included, and what it had not processed by then is logged per line.
    void shutdown();
    // The first step of the daemon's stop, before anything that may take a while: what the lines
    // deliver from now on is dropped unread, until the stop closes them. shutdown's bound runs from
    // here. Main thread.
    void stopReading();

    // Through the registry; empty without one.
    std::vector<quarnel::devices::DeviceInfo> listDevices() const;
    std::optional<quarnel::devices::DeviceInfo> findDeviceById(qint32 deviceId) const;

    // Null or empty before initialize.
    quarnel::message_bus::pipeline::PipelineEngine* pipelineEngine() const;
    std::shared_ptr<quarnel::core::plugin_system::PluginManager> pluginManager() const;

    // Diagnostics and tests: the egress router (null before initialize) and the running device on an
    // endpoint (null when the table has none).
    quarnel::message_bus::egress::EgressRouter* egressRouter() const;
    QSharedPointer<quarnel::devices::physical::SerialDevice> serialDevice(const QString& endpoint) const;

private:
    struct PluginLoadStep;

    // nodeIndex: the node's position in tree order, where the set-up writes its line settings back.
    // onlyEndpoints: null for the whole tree.
    bool reconcile(const QStringList* onlyEndpoints);
    void initializeSerialDevice(const DeviceTreeNode& node, int nodeIndex);
    void shutdownSerialDevice(const QString& endpoint);
    // The stop's: stops reading every line, hands each its close at once, waits for the closes
    // until the deadline and lets go of the devices. True when every close ran in time.
    bool closeSerialDevices(const QStringList& endpoints, std::chrono::steady_clock::time_point deadline);
    // The stop's last lines: what was dropped, per line, and how long the steps took. closedAt:
    // empty when the closes did not run in time.
    void logStop(const QStringList& endpoints, std::chrono::steady_clock::time_point began,
                 std::optional<std::chrono::steady_clock::time_point> closedAt) const;
    void processEgressLoop();

    // Main thread only, unless said otherwise.
    std::shared_ptr<DeviceTreeModel> m_treeModel;
    quarnel::device_bus::manager::SerialDeviceTable m_serialDevicesByEndpointSharedPtr;
    quarnel::device_bus::registry::IDeviceRegistry* m_registry = nullptr; // not owned
    std::shared_ptr<quarnel::core::memory::MemoryPool> m_memoryPool;
    std::shared_ptr<quarnel::core::plugin_system::PluginManager> m_pluginManager;
    std::unique_ptr<quarnel::core::plugin_system::PluginHost> m_pluginHost;
    // Engine and router: set before the egress thread starts, replaced never, released only after
    // it was joined; the egress thread reads them.
    std::unique_ptr<quarnel::message_bus::pipeline::PipelineEngine> m_pipelineEngine;
    std::unique_ptr<quarnel::message_bus::ingress::DriverIngressAdapter> m_ingressAdapter;
    std::unique_ptr<quarnel::message_bus::egress::EgressRouter> m_egressRouter;
    std::atomic<bool> m_egressRunning{false}; // sequentially consistent; egress thread reads it
    std::thread m_egressThread;
    std::function<void()> m_dirtyCb;
    // Set by stopReading, taken by shutdown: when the stop began.
    std::optional<std::chrono::steady_clock::time_point> m_stopBegan;
};
