#include "device_bus/DeviceBus.h"

#include "core/plugin_system/PluginManager.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "support/ConfigDirFixture.h"
#include "support/LogRecorder.h"
#include "support/PtyPair.h"
#include "support/RuntimeRig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

using quarnel::device_bus::DeviceBus;
using quarnel::device_bus::monitor::DeviceEvent;
using quarnel::device_bus::monitor::DeviceEventAction;
using quarnel::device_bus::monitor::DeviceEventType;
using quarnel::device_bus::monitor::IDeviceMonitor;
using quarnel::test::LogRecorder;
using quarnel::test::PtyPair;
using quarnel::test::readFile;
using quarnel::test::runtimeRoot;
using quarnel::test::serialNode;
using quarnel::test::serveEventsUntil;

TEST(DeviceBusTest, BeforeInitialisationAnswersAreEmptyAndPathsReplace)
{
    DeviceBus& bus = DeviceBus::instance();
    EXPECT_EQ(&bus, &DeviceBus::instance());
    EXPECT_EQ(bus.deviceTreeModel(), nullptr);
    EXPECT_FALSE(bus.findDeviceById(0).has_value());
    EXPECT_TRUE(bus.listDevices().empty());
    EXPECT_FALSE(bus.reconcileFromTreeModel());
    EXPECT_EQ(bus.pipelineEngine(), nullptr);
    EXPECT_EQ(bus.pluginManager(), nullptr);
    EXPECT_TRUE(bus.configPath().isEmpty());
    EXPECT_TRUE(bus.deviceTreePath().isEmpty());

    bus.setConfigPath("/a/daemon_config.json");
    bus.setConfigPath("/b/daemon_config.json");
    bus.setDeviceTreePath("/b/device_tree.json");
    EXPECT_EQ(bus.configPath(), "/b/daemon_config.json");
    EXPECT_EQ(bus.deviceTreePath(), "/b/device_tree.json");
    bus.setConfigPath(QString());
    bus.setDeviceTreePath(QString());
}

// A hot-plug source driven by the test: its snapshot and its start result are set beforehand, its
// live events are fired by hand.
class ScriptedMonitor : public IDeviceMonitor {
public:
    struct Script {
        bool startResult = true;
        std::vector<DeviceEvent> snapshot;
        ScriptedMonitor* live = nullptr; // set when the service made it
    };
    explicit ScriptedMonitor(Script* script)
        : m_script(script)
    {
        m_script->live = this;
    }
    ~ScriptedMonitor() override { m_script->live = nullptr; }
    bool start() override { return m_script->startResult; }
    void stop() override {}
    std::vector<DeviceEvent> snapshotExisting() override { return m_script->snapshot; }
    void fire(const DeviceEvent& ev) { emitEvent(ev); }

private:
    Script* m_script;
};

DeviceEvent serialEvent(const QString& devnode, DeviceEventAction action)
{
    DeviceEvent ev;
    ev.type = DeviceEventType::Serial;
    ev.action = action;
    ev.subsystem = QStringLiteral("tty");
    ev.devnode = devnode;
    return ev;
}

DeviceEvent netEvent(const QString& ifname, DeviceEventAction action)
{
    DeviceEvent ev;
    ev.type = DeviceEventType::NetInterface;
    ev.action = action;
    ev.subsystem = QStringLiteral("net");
    ev.ifname = ifname;
    ev.ifindex = 42;
    ev.linkUp = true;
    return ev;
}

// A facade of its own (the process-wide one stays untouched), with a scripted hot-plug source
// instead of the machine's, a configuration directory and a tree file path of its own.
class DeviceBusFacadeTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(quarnel::test::writeExchangeProfile(configDir.path()));
        makeBus();
    }
    // A new facade in place of the last, as a restart of the daemon makes one.
    void makeBus()
    {
        bus.reset();
        bus = std::make_unique<DeviceBus>();
        bus->setConfigPath(configFile(QStringLiteral("daemon_config.json")));
        bus->setDeviceTreePath(configFile(QStringLiteral("device_tree.json")));
        bus->setMonitorFactory([this] {
            ++monitorServicesMade;
            std::vector<std::unique_ptr<IDeviceMonitor>> monitors;
            monitors.push_back(std::make_unique<ScriptedMonitor>(&script));
            return monitors;
        });
    }
    void TearDown() override
    {
        bus.reset();
        ConfigDirTest::TearDown();
    }

    bool listed(const QString& endpoint) const
    {
        for (const auto& info : bus->listDevices()) {
            if (info.endpoint == endpoint)
                return true;
        }
        return false;
    }

    ScriptedMonitor::Script script;
    int monitorServicesMade = 0;
    std::unique_ptr<DeviceBus> bus;
};

TEST_F(DeviceBusFacadeTest, InitializeScansReconcilesAndAnswersItsAccessors)
{
    PtyPair plugged;
    PtyPair offline;
    ASSERT_TRUE(plugged.valid() && offline.valid());
    // The node is offline in the file, but the initial scan finds its line present.
    script.snapshot = {serialEvent(plugged.path(), DeviceEventAction::Add)};
    script.startResult = false;
    LogRecorder log;
    const QJsonArray nodes{serialNode("offline", offline.path(), true, {{"online", false}})};
    ASSERT_TRUE(bus->initialize(runtimeRoot(nodes)));

    EXPECT_EQ(log.count(QStringLiteral("DeviceBus: device monitor service start failed")), 1);
    ASSERT_TRUE(bus->deviceTreeModel());
    ASSERT_NE(bus->pipelineEngine(), nullptr);
    EXPECT_TRUE(bus->pipelineEngine()->status().value("running").toBool());
    ASSERT_TRUE(bus->pluginManager());
    EXPECT_EQ(bus->pluginManager()->registeredProtocolPluginIds().size(), 1);
    // The scanned line became a node and its device opened at the reconcile; the node that stayed
    // offline had its device shut down again.
    EXPECT_EQ(bus->deviceTreeModel()->findIndexByEndpoint(plugged.path()) >= 0, true);
    EXPECT_TRUE(listed(plugged.path()));
    EXPECT_TRUE(bus->findDeviceById(-1).has_value());

    bus->shutdown();
    EXPECT_TRUE(bus->listDevices().empty());
    EXPECT_FALSE(bus->pipelineEngine()->status().value("running").toBool());
    // The scan changed the tree, so the tree was saved.
    EXPECT_TRUE(readFile(bus->deviceTreePath()).contains(plugged.path().toUtf8()));
}

// The tree's load line names the file the nodes came from: the configuration's "device_tree" until
// the first shutdown has written device_tree.json, that file from then on. So does a warning about a
// node's value.
TEST_F(DeviceBusFacadeTest, TheTreeLoadLineNamesTheFileTheNodesCameFrom)
{
    const QString config = bus->configPath();
    const QString tree = bus->deviceTreePath();
    PtyPair line;
    ASSERT_TRUE(line.valid());
    const QJsonArray nodes{serialNode("line", line.path(), true),
                           QJsonObject{{"id", "spare"}, {"enabled", false}, {"name", 5}}};
    const QString nameWarning = QStringLiteral(R"(DeviceTreeModel: node value replaced file= "%1" node= "spare" key= "name")");
    {
        LogRecorder log;
        ASSERT_TRUE(bus->initialize(runtimeRoot(nodes)));
        EXPECT_EQ(log.count(QStringLiteral(R"(DeviceTreeModel loaded 2 nodes from "device_tree" of "%1" (no "%2" yet))")
                                .arg(config, tree)),
                  1);
        EXPECT_EQ(log.count(nameWarning.arg(config)), 1);
        bus->markDeviceTreeDirty();
        bus->shutdown();
    }
    ASSERT_TRUE(QFileInfo(tree).isFile());
    makeBus();
    LogRecorder log;
    ASSERT_TRUE(bus->initialize(runtimeRoot(nodes)));
    EXPECT_EQ(log.count(QStringLiteral(R"(DeviceTreeModel loaded 2 nodes from "%1")").arg(tree)), 1);
    EXPECT_EQ(log.count(nameWarning.arg(tree)), 1);
    EXPECT_EQ(log.count(QStringLiteral("daemon_config")), 0);
}

// An adapter plugged in (or back in) reaches only the tree; the facade's queued reconcile opens its
// device without a restart. Network events never reconcile.
TEST_F(DeviceBusFacadeTest, SerialHotPlugEventsReconcileOncePerTurnAndNetworkEventsNever)
{
    PtyPair waiting;
    PtyPair adapter;
    ASSERT_TRUE(waiting.valid() && adapter.valid());
    ASSERT_TRUE(bus->initialize(runtimeRoot(QJsonArray{serialNode("w", waiting.path(), true, {{"online", false}})})));
    ASSERT_TRUE(script.live);
    ASSERT_FALSE(listed(waiting.path()));
    // Wanted from now on, but nothing has asked for a reconcile yet.
    {
        auto tree = bus->deviceTreeModel();
        auto lock = tree->lockForWrite();
        tree->nodesMutable()[tree->findIndexById("w")].params.insert("online", true);
    }

    LogRecorder log;
    script.live->fire(netEvent(QStringLiteral("veth7"), DeviceEventAction::Add));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(listed(waiting.path())) << "a network event reconciled";

    script.live->fire(serialEvent(adapter.path(), DeviceEventAction::Add));
    script.live->fire(serialEvent(QStringLiteral("/dev/ttyQUARNELNONE"), DeviceEventAction::Add));
    EXPECT_FALSE(listed(adapter.path())) << "the reconcile is queued, not run inside the event";
    ASSERT_TRUE(serveEventsUntil([&] { return listed(adapter.path()); }));
    // The node that waited opened in the same reconcile: its traffic reaches the engine.
    auto* engine = bus->pipelineEngine();
    const qint64 chunksBefore = quarnel::test::engineCounter(engine, "in");
    ASSERT_TRUE(waiting.write(quarnel::test::modbusExchange()));
    EXPECT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "in") > chunksBefore; }));
    QCoreApplication::processEvents();
    // Two serial events of one turn made one reconcile: the missing line's set-up failed once.
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: failed to start serial device for \"/dev/ttyQUARNELNONE\"")), 1);

    // Unplugged: its node goes offline and its device closes.
    script.live->fire(serialEvent(adapter.path(), DeviceEventAction::Remove));
    ASSERT_TRUE(serveEventsUntil([&] { return !listed(adapter.path()); }));
    const int index = bus->deviceTreeModel()->findIndexByEndpoint(adapter.path());
    ASSERT_GE(index, 0);
    EXPECT_FALSE(bus->deviceTreeModel()->nodes()[index].params.value("online").toBool(true));
}

// After shutdown the accessors answer with stopped parts, and a reconcile (a queued one, or one
// asked for in the same turn) does nothing: no port opens that would live into static destruction.
TEST_F(DeviceBusFacadeTest, ReconcileAfterShutdownDoesNothing)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(bus->initialize(runtimeRoot(QJsonArray{serialNode("n", pty.path())}, false)));
    ASSERT_TRUE(listed(pty.path()));
    script.live->fire(serialEvent(QStringLiteral("/dev/ttyQUARNELNONE"), DeviceEventAction::Add));
    bus->shutdown();
    EXPECT_FALSE(script.live) << "the monitor service is gone";
    QCoreApplication::processEvents();
    EXPECT_FALSE(listed(pty.path()));

    EXPECT_FALSE(bus->reconcileFromTreeModel());
    EXPECT_FALSE(listed(pty.path()));
    EXPECT_TRUE(bus->deviceTreeModel());
    EXPECT_NE(bus->pipelineEngine(), nullptr);
}

// A facade destroyed while its devices run stops its manager before the registry the manager points
// to is released (ASan sees the registry used after it was freed otherwise).
TEST_F(DeviceBusFacadeTest, DestroyedWhileRunningStopsTheManagerBeforeTheRegistry)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(bus->initialize(runtimeRoot(QJsonArray{serialNode("n", pty.path())}, false)));
    ASSERT_TRUE(listed(pty.path()));
    const int threadsRunning = quarnel::test::processThreadCount();
    bus.reset();
    EXPECT_LT(quarnel::test::processThreadCount(), threadsRunning);
}

TEST_F(DeviceBusFacadeTest, FailedManagerStartMakesNoMonitorService)
{
    LogRecorder log;
    EXPECT_FALSE(bus->initialize(QJsonObject{{"device_tree", 7}}));
    EXPECT_EQ(monitorServicesMade, 0);
    EXPECT_FALSE(bus->pipelineEngine()->status().value("running").toBool());
    log.clear();
    bus->shutdown();
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus shutting down monitor service")), 0);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus shutting down manager")), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus device tree dirty is false")), 1);
}

// The tree is saved at shutdown only when dirty, atomically, first of all and again at the end when
// it is still dirty: a save that fails keeps the old file and the flag, logs its cause with the path,
// and the end of the stop and the next shutdown try again.
TEST_F(DeviceBusFacadeTest, ShutdownSavesADirtyTreeAndKeepsTheFlagWhenTheSaveFails)
{
    const QString path = bus->deviceTreePath();
    bus->markDeviceTreeDirty(); // before initialize, as the core service does for a missing file
    ASSERT_TRUE(bus->initialize(runtimeRoot(QJsonArray{}, false)));
    LogRecorder log;
    bus->shutdown();
    EXPECT_EQ(readFile(path), QByteArray("[\n]\n"));
    // Before the monitor and the manager stop, and once: the stop changed nothing.
    const std::vector<QString> steps = log.matching(QStringLiteral("DeviceBus"));
    ASSERT_FALSE(steps.empty());
    EXPECT_TRUE(steps.front().contains(QStringLiteral("DeviceBus: saving device_tree to \"%1\"").arg(path)))
        << qPrintable(steps.front());
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus: saving device_tree to \"%1\"").arg(path)), 1);
    log.clear();
    bus->shutdown();
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus device tree dirty is false")), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus shutting down monitor service")), 0);

    // A tree big enough that a one-kilobyte file-size limit cuts it.
    {
        auto tree = bus->deviceTreeModel();
        auto lock = tree->lockForWrite();
        for (int i = 0; i < 40; ++i) {
            DeviceTreeNode n;
            n.id = QStringLiteral("node-%1").arg(i);
            n.type = QStringLiteral("virtual");
            n.endpoint = QStringLiteral("virtual://%1").arg(i);
            tree->nodesMutable().append(n);
        }
    }
    bus->deviceTreeModel()->rebuildIndex();
    bus->markDeviceTreeDirty();
    log.clear();
    {
        quarnel::test::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.active());
        bus->shutdown();
    }
    const auto failed = log.matching(QStringLiteral("DeviceBus: failed to write device tree: cannot write \"%1\": ").arg(path));
    ASSERT_EQ(failed.size(), 2u) << "first, and again at the end";
    EXPECT_TRUE(failed[0].contains(QStringLiteral("File too large"))) << qPrintable(failed[0]);
    EXPECT_EQ(failed[0].count(path), 1) << "the file named once: " << qPrintable(failed[0]);
    EXPECT_EQ(readFile(path), QByteArray("[\n]\n")) << "the old file stays";
    EXPECT_EQ(QDir(configDir.path()).entryList({QStringLiteral("device_tree.json*")}).size(), 1);

    log.clear();
    bus->shutdown(); // the flag stayed set: the save is tried again, first, and the end finds it done
    EXPECT_EQ(log.count(QStringLiteral("DeviceBus: saving device_tree to \"%1\"").arg(path)), 1);
    EXPECT_TRUE(readFile(path).contains("virtual://39"));
}

TEST_F(DeviceBusFacadeTest, SaveFailuresAreLoggedWithThePathAndTheFlagStays)
{
    ASSERT_TRUE(bus->initialize(runtimeRoot(QJsonArray{}, false)));
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(quarnel::test::writeFile(scratch.filePath("plain"), "x"));
    ASSERT_TRUE(QDir(scratch.path()).mkdir("taken"));

    struct Case {
        const char* what;
        QString path;
        QString message;
    };
    const Case cases[] = {
        {"a regular file where the directory should be", scratch.filePath("plain/device_tree.json"),
         QStringLiteral("DeviceBus: device tree not written: \"%1\" is not a folder").arg(scratch.filePath("plain"))},
        {"a directory at the file's path", scratch.filePath("taken"),
         QStringLiteral("DeviceBus: failed to ")},
        {"an empty path", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus->setDeviceTreePath(c.path);
        bus->markDeviceTreeDirty();
        LogRecorder log;
        bus->shutdown();
        bus->shutdown();
        // Each shutdown tried first and again at its end: the flag stayed set.
        EXPECT_EQ(log.count(QStringLiteral("DeviceBus device tree dirty is false")), 0);
        if (c.message.isEmpty()) {
            EXPECT_EQ(log.count(QStringLiteral("DeviceBus: ")), 0);
        } else {
            EXPECT_EQ(log.count(c.message), 4);
        }
    }
    EXPECT_TRUE(QFileInfo(scratch.filePath("taken")).isDir());
}

} // namespace
