#include "device_bus/manager/DeviceBusManager.h"

#include "core/files/ReplacedValue.h"
#include "core/logging/LineBudget.h"
#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/manager/ConfigFiles.h"
#include "device_bus/registry/IDeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/physical/SerialDevice.h"
#include "message_bus/egress/EgressRouter.h"
#include "message_bus/ingress/DriverIngressAdapter.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QStringList>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

using quarnel::devices::DeviceInfo;

namespace {

constexpr std::size_t kPoolBlockSize = 4096;
constexpr std::size_t kPoolBlockCount = 4096;
constexpr std::size_t kEngineQueueCapacity = 4096;
// How long a pipeline worker lets its serial lines gather bytes between two rounds of reads while
// they carry traffic: one wake-up then serves all its lines and many frames, at the price of at
// most this much latency.
constexpr std::chrono::microseconds kSerialReadCoalescing{2000};
// Likewise for the egress thread between two rounds of frames; no one waits for frames at the end
// of the road, and a bound device's write waits at most this much longer.
constexpr std::chrono::microseconds kEgressCoalescing{10000};
// How long a stop lets the pipeline finish the reads already queued when it began, before it drops
// the rest (counted and logged per line). A pipeline that keeps up finishes in milliseconds; one
// that fell behind on a slow, busy machine could need as long again as its backlog took to build,
// while a supervisor kills a stop that runs past its time (systemd's default is 90 s, and many
// deployments allow a few seconds). The tree is saved before this, and the lines are closed by then.
// The bound runs from the stop's first step (stopReading), so that it holds for the whole stop
// whatever the saves before took, and covers the read in hand: past it a worker finishes only its
// frame in hand.
constexpr std::chrono::milliseconds kStopFinishQueuedWork{2000};

} // namespace

// The plug-in loading step of initialize: a function object of its own, so that its log line names
// "operator()" as its function.
struct DeviceBusManager::PluginLoadStep {
    quarnel::core::plugin_system::PluginHost& host;
    QSet<QString>& loadedPaths;

    // configPath: the file the entries come from, for the lines that name an entry.
    void operator()(const QJsonObject& plugins, const char* sourceLabel, const QString& configPath) const
    {
        using quarnel::core::files::ReplacedValue;
        quarnel::core::files::TypedValueReader read(plugins, {.file = configPath}, QStringLiteral("plugins."));
        const QJsonArray array = read.take(QLatin1String(sourceLabel), QJsonValue::Array, QJsonArray()).toArray();
        for (const ReplacedValue& value : read.replaced())
            qWarning() << "DeviceBusManager: configuration value replaced" << value;
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QJsonValue entry = array.at(i);
            // A non-object, a missing path or a non-text path all read as the empty text: the entry is
            // skipped, and named, since the daemon may then run without the plug-in it was meant for.
            const QJsonValue pathValue = entry.toObject().value(QStringLiteral("path"));
            const QString path = pathValue.toString();
            if (path.isEmpty()) {
                const QString why = !entry.isObject()     ? QStringLiteral("not an object with a \"path\"")
                    : pathValue.isUndefined()             ? QStringLiteral("no \"path\"")
                    : !pathValue.isString()               ? QStringLiteral("a \"path\" that is not a text")
                                                          : QStringLiteral("an empty \"path\"");
                const QString key = QStringLiteral("plugins.%1[%2]").arg(QLatin1String(sourceLabel)).arg(i);
                qWarning() << "DeviceBusManager: plug-in entry skipped"
                           << ReplacedValue{.file = configPath, .key = key, .given = entry, .why = why};
                continue;
            }
            if (loadedPaths.contains(path))
                continue;
            QString error;
            if (host.loadPlugin(path, &error)) {
                loadedPaths.insert(path);
                continue;
            }
            qWarning() << "DeviceBusManager: plugin load failed source=" << sourceLabel << "path=" << path
                       << "err=" << error;
        }
    }
};

DeviceBusManager::DeviceBusManager() = default;

DeviceBusManager::~DeviceBusManager()
{
    shutdown();
}

void DeviceBusManager::setDeviceTreeModel(std::shared_ptr<DeviceTreeModel> treeModel)
{
    m_treeModel = std::move(treeModel);
}

void DeviceBusManager::setRegistry(quarnel::device_bus::registry::IDeviceRegistry* registry)
{
    m_registry = registry;
}

void DeviceBusManager::setDirtyCallback(std::function<void()> cb)
{
    m_dirtyCb = std::move(cb);
}

bool DeviceBusManager::initialize(const QJsonObject& root)
{
    using namespace quarnel::core::plugin_system;
    using namespace quarnel::device_bus::manager;

    if (!m_memoryPool)
        m_memoryPool = std::make_shared<quarnel::core::memory::MemoryPool>(kPoolBlockSize, kPoolBlockCount);
    if (!m_pipelineEngine)
        m_pipelineEngine = std::make_unique<quarnel::message_bus::pipeline::PipelineEngine>(kEngineQueueCapacity);
    if (!m_pluginManager)
        m_pluginManager = std::make_shared<PluginManager>();
    if (!m_pluginHost)
        m_pluginHost = std::make_unique<PluginHost>(m_pluginManager);

    // The file the root object was read from, named in the lines about values it does not take.
    const QString configPath = quarnel::device_bus::DeviceBus::instance().configPath();
    quarnel::core::files::TypedValueReader sections(root, {.file = configPath});
    const auto section = [&sections](const char* key) {
        return sections.take(QLatin1String(key), QJsonValue::Object, QJsonObject()).toObject();
    };
    const QJsonObject plugins = section("plugins");
    const QJsonObject pipeline = section("pipeline");
    for (const quarnel::core::files::ReplacedValue& value : sections.replaced())
        qWarning() << "DeviceBusManager: configuration value replaced" << value;
    QSet<QString> loadedPaths;
    const PluginLoadStep loadPlugins{*m_pluginHost, loadedPaths};
    loadPlugins(plugins, "protocols", configPath);
    loadPlugins(plugins, "framers", configPath);

    const QStringList parsers = m_pluginManager->registeredProtocolPluginIds();
    const QStringList framers = m_pluginManager->registeredProtocolFramerPluginIds();
    const QStringList mappers = m_pluginManager->registeredProtocolMapperPluginIds();
    qInfo() << "DeviceBusManager: registered parser plugins(" << parsers.size() << "):" << parsers.join(", ");
    qInfo() << "DeviceBusManager: registered framer plugins(" << framers.size() << "):" << framers.join(", ");
    qInfo() << "DeviceBusManager: registered mapper plugins(" << mappers.size() << "):" << mappers.join(", ");
    // The daemon runs on without one, so the lines above are all a deployer would see of a plug-in
    // path that is wrong.
    if (parsers.isEmpty()) {
        qWarning().noquote() << "DeviceBusManager: no protocol parser plug-in is registered: serial lines"
                                " will be read and nothing read will be decoded (plugins.protocols of the"
                                " configuration must name a plug-in that loads)";
    }

    m_pipelineEngine->setMemoryPool(m_memoryPool);
    m_pipelineEngine->loadRuntimeConfigFromJson(pipeline, configPath);
    m_pipelineEngine->setPluginManager(m_pluginManager);
    m_pipelineEngine->setReadCoalescing(kSerialReadCoalescing);

    // Each reports its own failures; none stops the start.
    ensureCoreConfigFilesInitialized();
    loadDynamicRulesFromDedicatedConfig();
    loadRuntimeMappingsFromDedicatedConfig();
    loadProfileCatalogSingleton();

    m_pipelineEngine->start();

    if (!m_ingressAdapter) {
        m_ingressAdapter = std::make_unique<quarnel::message_bus::ingress::DriverIngressAdapter>(
            m_memoryPool, m_pipelineEngine.get());
    }
    if (!m_egressRouter)
        m_egressRouter = std::make_unique<quarnel::message_bus::egress::EgressRouter>();

    bool expected = false;
    if (m_egressRunning.compare_exchange_strong(expected, true))
        m_egressThread = std::thread([this] { processEgressLoop(); });

    if (!m_treeModel)
        m_treeModel = std::make_shared<DeviceTreeModel>();
    QString error;
    if (!m_treeModel->loadFromDaemonConfig(root, &error)) {
        qCritical() << "DeviceBusManager: failed to load device_tree:" << error;
        // Nobody shuts down after a failed start; left running, the engine and egress threads would
        // live until static destruction.
        shutdown();
        return false;
    }

    // The set-up writes line settings back into the tree's nodes, so the walk goes over a copy.
    const QList<DeviceTreeNode> nodes = m_treeModel->nodes();
    for (int i = 0; i < nodes.size(); ++i) {
        const DeviceTreeNode& node = nodes.at(i);
        // A type the tree does not know leaves the kind to the endpoint: "serail" on /dev/ttyUSB0 is
        // opened as a serial line, which its type alone does not show. Hot-plug's own types ("usb",
        // "storage") have endpoints of no kind, and are not named.
        using quarnel::devices::DeviceKind;
        const DeviceKind byEndpoint = quarnel::devices::inferDeviceKindFromEndpoint(node.endpoint);
        if (!node.type.isEmpty() && quarnel::devices::kindFromType(node.type) == DeviceKind::Unknown
            && byEndpoint != DeviceKind::Unknown) {
            qWarning() << "DeviceBusManager: node type not known, its kind is taken from its endpoint node=" << node.id
                       << "index=" << i << "type=" << node.type << "endpoint=" << node.endpoint
                       << "kind=" << qUtf8Printable(quarnel::devices::deviceKindToString(byEndpoint));
        }
        if (!node.enabled)
            continue;
        if (isOfSerialKind(node))
            initializeSerialDevice(node, i);
        else
            qWarning() << "DeviceBusManager: skip unsupported kind for endpoint=" << node.endpoint
                       << "type=" << node.type;
    }
    return true;
}

bool DeviceBusManager::reconcileFromTreeModel()
{
    return reconcile(nullptr);
}

bool DeviceBusManager::reconcileEndpoints(const QStringList& endpoints)
{
    return reconcile(&endpoints);
}

bool DeviceBusManager::reconcile(const QStringList* onlyEndpoints)
{
    if (!m_treeModel)
        return false;

    // The set-up writes line settings back into the tree's nodes, one node put in place of another
    // (DeviceTreeModel::replaceNode): the list keeps its length and its positions, and the node the
    // step works on is a copy.
    const QList<DeviceTreeNode>& nodes = m_treeModel->nodes();
    QSet<QString> desiredSerialEndpoints;
    for (int i = 0; i < nodes.size(); ++i) {
        if (onlyEndpoints != nullptr && !onlyEndpoints->contains(nodes.at(i).endpoint))
            continue;
        if (!quarnel::device_bus::manager::wantsSerialLine(nodes.at(i)))
            continue;
        const DeviceTreeNode node = nodes.at(i);
        const bool firstForEndpoint = !desiredSerialEndpoints.contains(node.endpoint);
        desiredSerialEndpoints.insert(node.endpoint);
        const auto it = m_serialDevicesByEndpointSharedPtr.constFind(node.endpoint);
        if (it != m_serialDevicesByEndpointSharedPtr.constEnd()) {
            // The first node of an endpoint decides its settings, so two nodes on one line cannot
            // restart it back and forth.
            if (!firstForEndpoint)
                continue;
            // A device whose line hung up closed its port but keeps its entry (the entry cannot go
            // from inside the driver's error callback, the port is still emitting there); it counts
            // as absent. So does one opened with settings its node no longer asks for.
            const QSharedPointer<quarnel::devices::physical::SerialDevice>& device = it.value();
            if (device && device->isRunning()
                && !quarnel::device_bus::manager::serialSettingsDiffer(*device, node.params)) {
                // An edit may have asked for a value the line cannot take, which leaves it at the
                // default it runs at already; the node then says what the line runs at.
                quarnel::device_bus::manager::writeSettledLineSettings(m_treeModel.get(), i, node.endpoint,
                                                                       node.params, m_dirtyCb);
                continue;
            }
            shutdownSerialDevice(node.endpoint);
        }
        initializeSerialDevice(node, i);
    }

    const QStringList running = onlyEndpoints != nullptr ? *onlyEndpoints : m_serialDevicesByEndpointSharedPtr.keys();
    for (const QString& endpoint : running) {
        if (!desiredSerialEndpoints.contains(endpoint))
            shutdownSerialDevice(endpoint);
    }
    return true;
}

void DeviceBusManager::shutdown()
{
    const auto began = m_stopBegan.value_or(std::chrono::steady_clock::now());
    m_stopBegan.reset();
    const auto deadline = began + kStopFinishQueuedWork;
    m_egressRunning.store(false);
    if (m_pipelineEngine)
        m_pipelineEngine->interruptEgressWait();
    // The devices close before the egress thread is joined: a write the egress thread handed to a
    // port waits for the port's thread, and closing the port is what releases it (the hand-over is
    // abandoned and any later write on the closed port fails at once). Joining first could wait
    // for ever.
    const QStringList endpoints = m_serialDevicesByEndpointSharedPtr.keys();
    const bool closed = closeSerialDevices(endpoints, deadline);
    const auto closedAt = std::chrono::steady_clock::now();
    if (m_egressThread.joinable())
        m_egressThread.join();
    // A device whose driver lives on this thread (none in the daemon) was handed here for deletion
    // when the egress thread released it; once the event loop has stopped (shutdown on the way out)
    // nothing else would run that hand-over.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    // Every device was let go of by now, here or by the egress thread. The drivers live on the
    // engine's workers, which run the deletions posted to them (and a close still waiting there)
    // before they end.
    if (!m_pipelineEngine || !m_pipelineEngine->isRunning()) {
        if (m_pipelineEngine) {
            m_pipelineEngine->stop();
            m_pipelineEngine->drain();
        }
        return;
    }
    m_pipelineEngine->finishQueuedWork();
    m_pipelineEngine->stop();
    m_pipelineEngine->drain();
    logStop(endpoints, began, closed ? closedAt : std::optional<std::chrono::steady_clock::time_point>());
}

void DeviceBusManager::stopReading()
{
    if (!m_stopBegan)
        m_stopBegan = std::chrono::steady_clock::now();
    for (const QSharedPointer<quarnel::devices::physical::SerialDevice>& device :
         std::as_const(m_serialDevicesByEndpointSharedPtr)) {
        if (device)
            device->stopReading();
    }
}

bool DeviceBusManager::closeSerialDevices(const QStringList& endpoints, std::chrono::steady_clock::time_point deadline)
{
    using quarnel::devices::physical::SerialDevice;
    // Counts the closes still to come; each runs on its line's worker.
    struct Closing {
        std::mutex mutex;
        std::condition_variable cv;
        int left = 0;
    };
    const auto closing = std::make_shared<Closing>();
    QList<QSharedPointer<SerialDevice>> devices;
    for (const QString& endpoint : endpoints) {
        const QSharedPointer<SerialDevice> device = m_serialDevicesByEndpointSharedPtr.value(endpoint);
        if (!device)
            continue;
        // From here on no line adds to the pipeline's work.
        device->stopReading();
        devices.append(device);
    }
    closing->left = int(devices.size());
    // All at once: each close waits for its worker, and the workers serve them side by side.
    for (const QSharedPointer<SerialDevice>& device : devices) {
        const DeviceInfo info = device->deviceInfo();
        // Devices without an id keep a record per line under their (negative) id: only this
        // line's record goes.
        if (m_registry != nullptr)
            m_registry->unregisterDevice(info.id, info.endpoint);
        device->stopOnOwnerThread([closing] {
            std::lock_guard<std::mutex> lock(closing->mutex);
            if (--closing->left == 0)
                closing->cv.notify_all();
        });
    }
    // The workers serve the closes before their next frame.
    if (m_pipelineEngine)
        m_pipelineEngine->beginStop(deadline);
    bool closed = false;
    {
        std::unique_lock<std::mutex> lock(closing->mutex);
        closed = closing->cv.wait_until(lock, deadline, [&closing] { return closing->left == 0; });
    }
    // A close still waiting runs on its worker before the worker ends (the engine's stop), and the
    // device's release is handed there after it.
    for (const QString& endpoint : endpoints) {
        if (m_egressRouter)
            m_egressRouter->unbindSerialDevice(endpoint);
        m_serialDevicesByEndpointSharedPtr.remove(endpoint);
    }
    return closed;
}

void DeviceBusManager::logStop(const QStringList& endpoints, std::chrono::steady_clock::time_point began,
                               std::optional<std::chrono::steady_clock::time_point> closedAt) const
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto elapsedMs = [began](std::chrono::steady_clock::time_point at) {
        return qint64(duration_cast<milliseconds>(at - began).count());
    };
    const std::vector<quarnel::message_bus::pipeline::PipelineEngine::Unprocessed> left =
        m_pipelineEngine->unprocessedAtStop();
    std::uint64_t chunks = 0;
    for (const auto& line : left) {
        // The line's name, when it was one of the lines this stop closed.
        QString name = QStringLiteral("endpointHash=0x%1").arg(line.endpointHash, 0, 16);
        for (const QString& endpoint : endpoints) {
            if (quarnel::core::models::makeEndpointHash(endpoint) == line.endpointHash)
                name = endpoint;
        }
        qWarning() << "DeviceBusManager: stop dropped" << line.chunks << "reads (" << line.bytes
                   << "bytes) not yet processed on" << name;
        chunks += line.chunks;
    }
    const qint64 stoppedMs = elapsedMs(std::chrono::steady_clock::now());
    if (closedAt)
        qInfo() << "DeviceBusManager: lines closed after" << elapsedMs(*closedAt) << "ms";
    else
        qWarning() << "DeviceBusManager: lines not closed within" << qint64(kStopFinishQueuedWork.count())
                   << "ms; each closed as its worker ended";
    if (left.empty())
        qInfo() << "DeviceBusManager: pipeline stopped after" << stoppedMs << "ms, every queued read processed";
    else
        qWarning() << "DeviceBusManager: pipeline stopped after" << stoppedMs << "ms, dropped" << chunks << "reads on"
                   << left.size() << "lines not processed within" << qint64(kStopFinishQueuedWork.count()) << "ms";
}

std::vector<DeviceInfo> DeviceBusManager::listDevices() const
{
    return m_registry ? m_registry->listDevices() : std::vector<DeviceInfo>();
}

std::optional<DeviceInfo> DeviceBusManager::findDeviceById(qint32 deviceId) const
{
    return m_registry ? m_registry->findById(deviceId) : std::nullopt;
}

quarnel::message_bus::pipeline::PipelineEngine* DeviceBusManager::pipelineEngine() const
{
    return m_pipelineEngine.get();
}

std::shared_ptr<quarnel::core::plugin_system::PluginManager> DeviceBusManager::pluginManager() const
{
    return m_pluginManager;
}

quarnel::message_bus::egress::EgressRouter* DeviceBusManager::egressRouter() const
{
    return m_egressRouter.get();
}

QSharedPointer<quarnel::devices::physical::SerialDevice> DeviceBusManager::serialDevice(const QString& endpoint) const
{
    return m_serialDevicesByEndpointSharedPtr.value(endpoint);
}

void DeviceBusManager::initializeSerialDevice(const DeviceTreeNode& node, int nodeIndex)
{
    quarnel::device_bus::manager::SerialInitDeps deps;
    deps.treeModel = m_treeModel.get();
    deps.dirtyCb = m_dirtyCb;
    deps.registry = m_registry;
    deps.ingressAdapter = m_ingressAdapter.get();
    deps.memoryPool = m_memoryPool;
    deps.egressRouter = m_egressRouter.get();
    deps.serialDevicesByEndpoint = &m_serialDevicesByEndpointSharedPtr;
    // The line is read by the worker that processes what it reads, off the main thread.
    if (m_pipelineEngine)
        deps.ioThread = m_pipelineEngine->endpointThread(quarnel::core::models::makeEndpointHash(node.endpoint));
    // The set-up logs its own failures by endpoint; this names the node they came from. A device that
    // did not start has no entry, so the next reconcile tries again: at the rate of a client's node
    // edits, when each opens the line again.
    static quarnel::core::logging::LineBudget notOpened(
        QStringLiteral("DeviceBusManager: serial line not opened for node"), quarnel::core::logging::kSerialOpenBurst);
    if (!quarnel::device_bus::manager::initializeSerialDeviceWithDeps(
            node.endpoint, node.params, deps, nodeIndex, quarnel::device_bus::manager::pseudoTerminalsFor(node))
        && notOpened.take()) {
        qWarning() << "DeviceBusManager: serial line not opened for node=" << node.id << "index=" << nodeIndex
                   << "type=" << node.type << "endpoint=" << node.endpoint;
    }
}

void DeviceBusManager::shutdownSerialDevice(const QString& endpoint)
{
    const auto it = m_serialDevicesByEndpointSharedPtr.constFind(endpoint);
    if (it == m_serialDevicesByEndpointSharedPtr.constEnd())
        return;
    const QSharedPointer<quarnel::devices::physical::SerialDevice> device = it.value();
    if (device) {
        const DeviceInfo info = device->deviceInfo();
        // Devices without an id keep a record per line under their (negative) id: only this
        // line's record goes.
        if (m_registry != nullptr)
            m_registry->unregisterDevice(info.id, info.endpoint);
        device->stop();
    }
    if (m_egressRouter)
        m_egressRouter->unbindSerialDevice(endpoint);
    m_serialDevicesByEndpointSharedPtr.remove(endpoint);
}

void DeviceBusManager::processEgressLoop()
{
    // Both are made before this thread starts and kept until it was joined.
    quarnel::message_bus::pipeline::PipelineEngine* engine = m_pipelineEngine.get();
    quarnel::message_bus::egress::EgressRouter* router = m_egressRouter.get();
    if (engine == nullptr || router == nullptr)
        return;
    pthread_setname_np(pthread_self(), "egress");
    while (m_egressRunning.load()) {
        // Sleeps until a worker releases a frame, or until shutdown interrupts the wait.
        engine->waitForEgress();
        bool sent = false;
        quarnel::core::models::RawBusMessage frame;
        while (engine->tryPopEgress(frame)) {
            // No device bound under the frame's endpoint is the normal case; the frame just ends here.
            router->send(frame);
            frame = quarnel::core::models::RawBusMessage{};
            sent = true;
        }
        // While frames keep coming, let them gather for a moment: one wake-up then takes many.
        if (sent && m_egressRunning.load())
            std::this_thread::sleep_for(kEgressCoalescing);
    }
}
