#include "device_bus/manager/DeviceBusManager.h"

#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/manager/ConfigFiles.h"
#include "device_bus/registry/DeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/physical/SerialDevice.h"
#include "message_bus/egress/EgressRouter.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/ConfigDirFixture.h"
#include "support/DevScratchDir.h"
#include "support/LogRecorder.h"
#include "support/PtyPair.h"
#include "support/RuntimeRig.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using quarnel::device_bus::registry::DeviceRegistry;
using quarnel::devices::DeviceInfo;
using quarnel::test::DevScratchDir;
using quarnel::test::LogRecorder;
using quarnel::test::PtyPair;
using quarnel::test::serialNode;
using quarnel::test::runtimeRoot;
using quarnel::test::serveEventsUntil;

// A manager wired as the facade wires it, over a registry and a tree of its own, in a configuration
// directory of its own.
class DeviceBusManagerTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        manager.setDeviceTreeModel(tree);
        manager.setRegistry(&registry);
        manager.setDirtyCallback([this] { ++dirtyCalls; });
        ASSERT_TRUE(quarnel::test::writeExchangeProfile(configDir.path()));
    }

    // The node's params as the tree holds them now, changed by `edit`.
    template <typename Edit>
    void editNode(const QString& id, Edit edit)
    {
        auto lock = tree->lockForWrite();
        const int index = tree->findIndexById(id);
        ASSERT_GE(index, 0);
        edit(tree->nodesMutable()[index]);
    }

    bool running(const QString& endpoint) const
    {
        const auto device = manager.serialDevice(endpoint);
        return device && device->isRunning();
    }

    std::shared_ptr<DeviceTreeModel> tree = std::make_shared<DeviceTreeModel>();
    DeviceRegistry registry{tree};
    int dirtyCalls = 0;
    // Last, so that it stops before the registry and the tree it points to go.
    DeviceBusManager manager;
};

TEST_F(DeviceBusManagerTest, PluginsLoadOnceFromRelativePathsAndFailuresWarnPerEntry)
{
    const QString plugin = quarnel::test::relativeModbusRtuPluginPath();
    ASSERT_FALSE(plugin.isEmpty());
    ASSERT_FALSE(QDir::isAbsolutePath(plugin));
    LogRecorder log;
    const QJsonObject root{
        {"device_tree", QJsonArray{}},
        {"plugins",
         QJsonObject{{"protocols", QJsonArray{QJsonObject{{"path", plugin}}, QJsonObject{{"path", plugin}},
                                               QJsonObject{{"path", "missing/libnone.so"}}, 5,
                                               QJsonObject{{"path", 3}}, QJsonObject{{"name", "x"}}}},
                     {"framers", QJsonArray{QJsonObject{{"path", plugin}},
                                            QJsonObject{{"path", "missing/libnone.so"}}}}}}};
    ASSERT_TRUE(manager.initialize(root));

    const auto failures = log.matching(QStringLiteral("DeviceBusManager: plugin load failed source="));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0].startsWith(QStringLiteral("[DeviceBusManager.cpp/operator()] ")));
    EXPECT_TRUE(failures[0].contains(QStringLiteral("source= protocols path= \"missing/libnone.so\" err= \"")));
    EXPECT_TRUE(failures[1].contains(QStringLiteral("source= framers path= \"missing/libnone.so\"")));

    const auto manager_ = manager.pluginManager();
    ASSERT_TRUE(manager_);
    const QStringList parsers = manager_->registeredProtocolPluginIds();
    ASSERT_EQ(parsers.size(), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: registered parser plugins( 1 ): \"%1\"").arg(parsers[0])), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: registered framer plugins( 1 ):")), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: registered mapper plugins( 1 ):")), 1);
    EXPECT_EQ(log.count(QStringLiteral("no protocol parser plug-in")), 0);
    EXPECT_TRUE(manager.pipelineEngine()->status().value("running").toBool());
}

// A malformed plug-in entry is skipped as before, and named (section, index, what is wrong), so
// that the start says more than that no parser plug-in is registered; so is a "plugins" section
// of another shape and a "pipeline" that is no object.
TEST_F(DeviceBusManagerTest, MalformedPluginEntriesAreNamed)
{
    struct Case {
        QJsonValue entry; // under plugins.protocols, at its index in this table
        const char* warning; // after the file
    };
    const Case cases[] = {
        {QStringLiteral("lib.so"), R"(key= "plugins.protocols[0]" given= "lib.so" (not an object with a "path"))"},
        {QJsonObject{{"file", "lib.so"}}, R"(key= "plugins.protocols[1]" given= {"file":"lib.so"} (no "path"))"},
        {QJsonObject{{"path", 3}}, R"(key= "plugins.protocols[2]" given= {"path":3} (a "path" that is not a text))"},
        {QJsonObject{{"path", ""}}, R"(key= "plugins.protocols[3]" given= {"path":""} (an empty "path"))"},
    };
    QJsonArray protocols;
    for (const Case& c : cases)
        protocols.append(c.entry);
    LogRecorder log;
    ASSERT_TRUE(manager.initialize(QJsonObject{{"device_tree", QJsonArray{}},
                                               {"plugins", QJsonObject{{"protocols", protocols}, {"framers", "lib.so"}}},
                                               {"pipeline", QJsonArray{}}}));
    const QString file = QStringLiteral("file= \"%1\" ").arg(configFile(QStringLiteral("daemon_config.json")));
    for (const Case& c : cases)
        EXPECT_EQ(log.count("DeviceBusManager: plug-in entry skipped " + file + QString::fromUtf8(c.warning)), 1) << c.warning;
    const QString replaced = "DeviceBusManager: configuration value replaced " + file;
    EXPECT_EQ(log.count(replaced + R"(key= "plugins.framers" given= "lib.so" used= [] (not an array))"), 1);
    EXPECT_EQ(log.count(replaced + R"(key= "pipeline" given= [] used= {} (not an object))"), 1);
    // The generic line still follows.
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: no protocol parser plug-in is registered")), 1);
}

TEST_F(DeviceBusManagerTest, WithoutPluginsCountsAreZeroAndTheConfigurationFilesAreSeeded)
{
    LogRecorder log;
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{}, false)));
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: registered parser plugins( 0 ): \"\"")), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: registered mapper plugins( 0 ): \"\"")), 1);
    // The start goes on, and says once what that means for the lines.
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: no protocol parser plug-in is registered: serial lines "
                                       "will be read and nothing read will be decoded")),
              1);
    for (const char* name : {"runtime_rules.json", "runtime_mappings.json", "device_profiles.json",
                             "metadata_dictionary.json"})
        EXPECT_TRUE(QFile::exists(configFile(QLatin1String(name)))) << name;
    // Missing files are seeded byte for byte; the profile the fixture wrote stays as it was.
    using namespace quarnel::device_bus::manager;
    EXPECT_EQ(quarnel::test::readFile(configFile("runtime_rules.json")), defaultRulesText());
    EXPECT_EQ(quarnel::test::readFile(configFile("runtime_mappings.json")), defaultMappingsText());
    EXPECT_EQ(quarnel::test::readFile(configFile("metadata_dictionary.json")), defaultMetadataText());
    EXPECT_NE(quarnel::test::readFile(configFile("device_profiles.json")), defaultProfilesText());
}

// The start-up loaders of the configuration unit run from here: a rules file with an operator's
// trailing comma is moved aside before anything could rewrite it, and a good one loads.
TEST_F(DeviceBusManagerTest, StartUpLoadersRunAndABrokenRulesFileIsMovedAside)
{
    const QByteArray broken = R"({"filter": [], "transform": [],})";
    ASSERT_TRUE(quarnel::test::writeFile(configFile("runtime_rules.json"), broken));
    ASSERT_TRUE(quarnel::test::writeFile(
        configFile("runtime_mappings.json"),
        R"({"catalogVersion": 9223372036854775807, "items": [{"compositeKey": "77", "domPath": "a/b"}]})"));
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{}, false)));

    const QStringList aside = QDir(configDir.path()).entryList({QStringLiteral("runtime_rules.json.invalid-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(quarnel::test::readFile(configDir.filePath(aside[0])), broken);
    auto& mappings = quarnel::message_bus::pipeline::MappingRegistry::instance();
    EXPECT_EQ(mappings.mappingCatalogVersion(), std::numeric_limits<qint64>::max());
    const auto keys = mappings.snapshotMappedKeys();
    ASSERT_EQ(keys.count(77), 1u);
    EXPECT_EQ(keys.at(77), QStringLiteral("a/b"));
}

TEST_F(DeviceBusManagerTest, FailedInitializeStopsWhatItStartedBeforeReturning)
{
    const int threadsBefore = quarnel::test::processThreadCount();
    LogRecorder log;
    EXPECT_FALSE(manager.initialize(QJsonObject{{"device_tree", QJsonObject{}}}));
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: failed to load device_tree:")), 1);
    ASSERT_NE(manager.pipelineEngine(), nullptr);
    EXPECT_FALSE(manager.pipelineEngine()->status().value("running").toBool());
    // No engine worker and no egress thread is left behind.
    EXPECT_EQ(quarnel::test::processThreadCount(), threadsBefore);
}

// A type the tree does not know leaves the kind to the endpoint, and the start names the node when that
// makes it a line of some kind; a serial line that does not open is named by its node.
TEST_F(DeviceBusManagerTest, NodesOfUnknownTypesAndLinesThatDoNotOpenAreNamedByTheirNode)
{
    struct Case {
        QJsonObject node;
        const char* logged; // empty: no line about the node
    };
    const Case cases[] = {
        {serialNode("typo", QStringLiteral("/dev/ttyQ9"), false, {}, QStringLiteral("serail")),
         R"(DeviceBusManager: node type not known, its kind is taken from its endpoint node= "typo" index= 0 type= "serail" )"
         R"(endpoint= "/dev/ttyQ9" kind= serial)"},
        {serialNode("canbus", QStringLiteral("can0"), false, {}, QStringLiteral("cann")),
         R"(node type not known, its kind is taken from its endpoint node= "canbus" index= 1 type= "cann" endpoint= "can0" )"
         R"(kind= can)"},
        // Hot-plug's own types, on endpoints of no kind, are not named.
        {serialNode("stick", QStringLiteral("/dev/bus/usb/001/002"), true, {}, QStringLiteral("usb")), ""},
        {serialNode("empty", QString(), true),
         R"(DeviceBusManager: serial line not opened for node= "empty" index= 3 type= "serial" endpoint= "")"},
    };
    QJsonArray nodes;
    for (const Case& c : cases)
        nodes.append(c.node);
    LogRecorder log;
    ASSERT_TRUE(manager.initialize(runtimeRoot(nodes)));
    for (const Case& c : cases) {
        const QString id = c.node.value("id").toString();
        SCOPED_TRACE(id.toStdString());
        if (*c.logged)
            EXPECT_EQ(log.count(QString::fromUtf8(c.logged)), 1) << c.logged;
        else
            EXPECT_EQ(log.count(QStringLiteral("node= \"%1\"").arg(id)), 0);
    }
}

TEST_F(DeviceBusManagerTest, SerialNodesOpenAndTheirTrafficYieldsDataPoints)
{
    PtyPair a;
    PtyPair b;
    PtyPair off;
    ASSERT_TRUE(a.valid() && b.valid() && off.valid());
    LogRecorder log;
    const QJsonArray nodes{serialNode("a", a.path()),
                           // A type that reads "serial" once trimmed and lower-cased.
                           serialNode("b", b.path(), true, {}, QStringLiteral(" Serial ")),
                           serialNode("off", off.path(), false),
                           serialNode("eth", QStringLiteral("eth0"), true, {}, QStringLiteral("network")),
                           serialNode("can", QStringLiteral("/dev/ttyS0"), true, {}, QStringLiteral("can"))};
    ASSERT_TRUE(manager.initialize(runtimeRoot(nodes)));

    EXPECT_TRUE(running(a.path()));
    EXPECT_TRUE(running(b.path()));
    EXPECT_FALSE(manager.serialDevice(off.path()));
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: skip unsupported kind for endpoint= \"eth0\" type= \"network\"")), 1);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: skip unsupported kind for endpoint= \"/dev/ttyS0\" type= \"can\"")), 1);
    // The set-up wrote the settled line settings back into the nodes.
    EXPECT_EQ(tree->findById("a")->params.value("baudRate").toInt(), 9600);
    EXPECT_GE(dirtyCalls, 2);

    const auto* engine = manager.pipelineEngine();
    for (PtyPair* pty : {&a, &b})
        ASSERT_TRUE(pty->write(quarnel::test::modbusExchange()));
    ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") >= 2; }))
        << QJsonDocument(engine->countersJson()).toJson().toStdString();
    EXPECT_GE(log.count(QStringLiteral("PipelineEngine: enriched message")), 20); // ten registers a line
}

// A node disabled stops its device, enabled starts it again; a node taken offline or removed from the
// tree stops it too. Starting comes first, and two nodes on one endpoint make one device.
TEST_F(DeviceBusManagerTest, ReconcileFollowsEnabledOnlineAndRemovedNodes)
{
    PtyPair a;
    PtyPair b;
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(manager.initialize(runtimeRoot(
        QJsonArray{serialNode("a", a.path()), serialNode("a2", a.path()), serialNode("b", b.path())}, false)));
    ASSERT_TRUE(running(a.path()));
    ASSERT_TRUE(running(b.path()));
    const auto firstA = manager.serialDevice(a.path());

    editNode("a", [](DeviceTreeNode& n) { n.enabled = false; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_EQ(manager.serialDevice(a.path()), firstA) << "the second node on the line still wants it";
    editNode("a2", [](DeviceTreeNode& n) { n.enabled = false; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_FALSE(manager.serialDevice(a.path()));
    EXPECT_FALSE(firstA->isRunning());

    editNode("a", [](DeviceTreeNode& n) { n.enabled = true; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_TRUE(running(a.path()));

    struct Case {
        const char* what;
        QJsonValue online;
        bool wanted;
    };
    const Case cases[] = {{"online false", false, false},
                          {"online as text", QStringLiteral("false"), true},
                          {"online true", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        editNode("b", [&](DeviceTreeNode& n) { n.params.insert("online", c.online); });
        ASSERT_TRUE(manager.reconcileFromTreeModel());
        EXPECT_EQ(running(b.path()), c.wanted);
    }

    {
        auto lock = tree->lockForWrite();
        tree->nodesMutable().removeAt(tree->findIndexById("b"));
    }
    tree->rebuildIndex();
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_FALSE(manager.serialDevice(b.path()));
    EXPECT_TRUE(running(a.path()));
}

// An edit of one node reconciles only the lines that node had and has, and only when it changes what
// the reconcile reads of the node (serialViewDiffers), as the HTTP edit does. After every kind of edit
// the lines must be what a reconcile of the whole tree makes of them: that reconcile then finds
// nothing to do, neither a line to open, stop or reopen nor a node to write.
TEST_F(DeviceBusManagerTest, AnEditReconciledForItsNodeAloneLeavesNothingForAWholeReconcile)
{
    PtyPair p1;
    PtyPair p2;
    PtyPair p3;
    ASSERT_TRUE(p1.valid() && p2.valid() && p3.valid());
    const QJsonObject usb{{"id", "u"}, {"type", "usb"}, {"endpoint", "/dev/bus/usb/001/002"},
                          {"params", QJsonObject{{"stableKey", "usb|1-2"}, {"online", true}}}};
    const QJsonObject group{{"id", "g"}, {"type", "virtual"}, {"children", QJsonArray{"s1"}}};
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("s1", p1.path()), serialNode("s2", p2.path(), false),
                                                          usb, serialNode("s3", p3.path(), false), group},
                                               false)));
    const QString lines[] = {p1.path(), p2.path(), p3.path()};

    // Which line runs, at which rate and protocol, as which device; and the tree as stored.
    const auto state = [&] {
        QStringList out;
        for (const QString& line : lines) {
            const auto device = manager.serialDevice(line);
            out << (device && device->isRunning()
                        ? QStringLiteral("%1 %2 %3 %4")
                              .arg(line)
                              .arg(device->config().baudRate)
                              .arg(device->deviceInfo().protocol)
                              .arg(quintptr(device.data()))
                        : line + QStringLiteral(" -"));
        }
        out << QString::fromUtf8(QJsonDocument(tree->toStoredDeviceTreeJson()).toJson(QJsonDocument::Compact));
        return out;
    };
    const auto edit = [&](const QString& id, const std::function<void(DeviceTreeNode&)>& change) {
        const int index = tree->findIndexById(id);
        ASSERT_GE(index, 0);
        const DeviceTreeNode before = tree->nodes().at(index);
        DeviceTreeNode after = before;
        change(after);
        const bool differs = quarnel::device_bus::manager::serialViewDiffers(before, after);
        tree->replaceNode(index, after);
        if (differs) {
            QStringList endpoints{before.endpoint};
            if (after.endpoint != before.endpoint)
                endpoints << after.endpoint;
            ASSERT_TRUE(manager.reconcileEndpoints(endpoints));
        }
    };

    struct Case {
        const char* what;
        const char* id;
        std::function<void(DeviceTreeNode&)> change;
        std::vector<bool> running; // p1, p2, p3
    };
    const Case cases[] = {
        {"a rename that grows the node", "s1", [](DeviceTreeNode& n) { n.name = QStringLiteral("line one, renamed longer"); }, {true, false, false}},
        {"a rename that shrinks it", "s1", [](DeviceTreeNode& n) { n.name = QStringLiteral("s1"); }, {true, false, false}},
        {"children", "g", [](DeviceTreeNode& n) { n.childrenIds = {"s1", "s2"}; }, {true, false, false}},
        {"params only, an operator's key", "s1", [](DeviceTreeNode& n) { n.params.insert("assetId", "A-7"); }, {true, false, false}},
        {"a line setting", "s1", [](DeviceTreeNode& n) { n.params.insert("baudRate", 19200); }, {true, false, false}},
        {"the protocol", "s1", [](DeviceTreeNode& n) { n.params.insert("protocol", "modbus_ascii"); }, {true, false, false}},
        {"enabled", "s2", [](DeviceTreeNode& n) { n.enabled = true; }, {true, true, false}},
        {"the endpoint, to another line", "s2", [&](DeviceTreeNode& n) { n.endpoint = p3.path(); }, {true, false, true}},
        {"the type, making a node a serial line's", "u", [&](DeviceTreeNode& n) {
             n.type = QStringLiteral("serial");
             n.endpoint = p2.path();
         }, {true, true, true}},
        {"offline", "u", [](DeviceTreeNode& n) { n.params.insert("online", false); }, {true, false, true}},
        {"a line setting of a node that asks for no line", "u", [](DeviceTreeNode& n) { n.params.insert("baudRate", 38400); }, {true, false, true}},
        {"a second node on a running line, at another rate", "s3", [](DeviceTreeNode& n) {
             n.enabled = true;
             n.params.insert("baudRate", 57600);
         }, {true, false, true}},
        {"the first node on that line stops asking for it: the second one's rate", "s2", [](DeviceTreeNode& n) { n.enabled = false; }, {true, false, true}},
        {"disabled", "s1", [](DeviceTreeNode& n) { n.enabled = false; }, {false, false, true}},
        {"the protocol of a disabled node", "s1", [](DeviceTreeNode& n) { n.params.insert("protocol", "modbus_rtu"); }, {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        edit(QString::fromLatin1(c.id), c.change);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(running(lines[i]), c.running[std::size_t(i)]) << lines[i].toStdString();
        const QStringList edited = state();
        ASSERT_TRUE(manager.reconcileFromTreeModel());
        EXPECT_EQ(state(), edited);
    }
    EXPECT_EQ(manager.serialDevice(p3.path())->config().baudRate, 57600);
}

// A device whose node now asks for other line settings or another protocol is opened anew with them;
// a node that asks for the same keeps its device.
TEST_F(DeviceBusManagerTest, ReconcileRestartsADeviceWhoseLineSettingsOrProtocolChanged)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("n", pty.path())}, false)));
    ASSERT_TRUE(running(pty.path()));

    struct Case {
        const char* what;
        const char* key;
        QJsonValue value;
        bool restarts;
    };
    const Case cases[] = {
        {"same baud rate", "baudRate", 9600, false},
        {"baud rate", "baudRate", 19200, true},
        {"parity", "parity", QStringLiteral("even"), true},
        {"stop bits", "stopBits", 2, true},
        {"protocol", "protocol", QStringLiteral("modbus_ascii"), true},
        {"an unrelated key", "assetId", QStringLiteral("pump-7"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = manager.serialDevice(pty.path());
        editNode("n", [&](DeviceTreeNode& n) { n.params.insert(QLatin1String(c.key), c.value); });
        ASSERT_TRUE(manager.reconcileFromTreeModel());
        const auto after = manager.serialDevice(pty.path());
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->isRunning());
        EXPECT_EQ(after != before, c.restarts);
        EXPECT_FALSE(quarnel::device_bus::manager::serialSettingsDiffer(*after, tree->findById("n")->params));
    }
    EXPECT_EQ(manager.serialDevice(pty.path())->config().baudRate, 19200);
    EXPECT_EQ(manager.serialDevice(pty.path())->deviceInfo().protocol, QStringLiteral("modbus_ascii"));
}

// An edit that asks for a value the line cannot take leaves the line running as it does and the
// node saying so; the value is warned about once, not again at every later reconcile.
TEST_F(DeviceBusManagerTest, ReconcileWarnsOnceAboutAnEditedValueTheLineCannotTake)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("n", pty.path())}, false)));
    const auto before = manager.serialDevice(pty.path());
    ASSERT_TRUE(before && before->isRunning());
    LogRecorder log;
    // "protocol" is not written back, so the node keeps giving it at every reconcile.
    editNode("n", [](DeviceTreeNode& n) {
        n.params.insert("baudRate", 12345);
        n.params.insert("protocol", 5);
    });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_EQ(manager.serialDevice(pty.path()), before);
    EXPECT_EQ(tree->findById("n")->params.value("baudRate"), QJsonValue(9600));
    const auto warned = log.matching(QStringLiteral("serial setting replaced"));
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_TRUE(warned[0].endsWith(
        QStringLiteral("endpoint= \"%1\" key= \"baudRate\" given= 12345 used= 9600").arg(pty.path())))
        << warned[0].toStdString();
    EXPECT_TRUE(warned[1].endsWith(QStringLiteral("key= \"protocol\" given= 5 used= \"modbus_rtu\"")))
        << warned[1].toStdString();
}

// The line hangs up (the far end closes, as an unplugged adapter does): the device closes its port
// but keeps its entry. The next reconcile counts it as absent; while the line is gone the set-up
// fails and is tried again by every reconcile, and once the line is back it opens.
TEST_F(DeviceBusManagerTest, ReconcileReopensADeviceAfterItsLineHungUpAndCameBack)
{
    // A stable name for the line, as /dev/serial/by-id/... gives one to an adapter plugged back in.
    DevScratchDir links;
    if (!links.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    auto first = std::make_unique<PtyPair>();
    ASSERT_TRUE(first->valid());
    const QString endpoint = links.link(QStringLiteral("adapter"), first->path());
    ASSERT_FALSE(endpoint.isEmpty());
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("n", endpoint)})));
    const auto opened = manager.serialDevice(endpoint);
    ASSERT_TRUE(opened && opened->isRunning());
    ASSERT_EQ(registry.listDevices().size(), 1u);

    first.reset(); // hang-up
    ASSERT_TRUE(serveEventsUntil([&] { return !opened->isRunning(); }));
    // The adapter's name goes with it, as udev removes a by-id link. A link left dangling would not
    // stay dangling: the kernel hands the freed pseudo-terminal number to the next one opened, by
    // any process, and the line would seem back.
    ASSERT_TRUE(QFile::remove(endpoint));
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_FALSE(manager.serialDevice(endpoint)) << "gone while the line is gone";
    EXPECT_TRUE(registry.listDevices().empty()) << "a closed port is not listed";

    PtyPair second;
    ASSERT_TRUE(second.valid());
    ASSERT_EQ(links.link(QStringLiteral("adapter"), second.path()), endpoint);
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    const auto reopened = manager.serialDevice(endpoint);
    ASSERT_TRUE(reopened && reopened->isRunning());
    EXPECT_NE(reopened, opened);
    ASSERT_EQ(registry.listDevices().size(), 1u);

    const auto* engine = manager.pipelineEngine();
    ASSERT_TRUE(second.write(quarnel::test::modbusExchange()));
    EXPECT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") >= 1; }));
}

// Serial devices have no id: each running line keeps a record of its own under -1, so the list
// shows every line, and shutting one down takes only its own record away, whichever came last.
TEST_F(DeviceBusManagerTest, EveryRunningLineIsListedAndTakesOnlyItsOwnRecordAway)
{
    PtyPair a;
    PtyPair b;
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("a", a.path()), serialNode("b", b.path())}, false)));
    const auto listed = [&] {
        std::vector<QString> endpoints;
        for (const DeviceInfo& info : manager.listDevices()) {
            EXPECT_EQ(info.id, -1);
            endpoints.push_back(info.endpoint);
        }
        return endpoints;
    };
    EXPECT_EQ(listed(), (std::vector<QString>{a.path(), b.path()}));
    auto record = manager.findDeviceById(-1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->endpoint, b.path()) << "the last set-up's record";

    editNode("b", [](DeviceTreeNode& n) { n.enabled = false; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_EQ(listed(), std::vector<QString>{a.path()});
    record = manager.findDeviceById(-1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->endpoint, a.path());

    editNode("a", [](DeviceTreeNode& n) { n.enabled = false; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_FALSE(manager.findDeviceById(-1));
    EXPECT_TRUE(listed().empty());

    editNode("a", [](DeviceTreeNode& n) { n.enabled = true; });
    editNode("b", [](DeviceTreeNode& n) { n.enabled = true; });
    ASSERT_TRUE(manager.reconcileFromTreeModel());
    EXPECT_EQ(listed().size(), 2u);
    manager.shutdown();
    EXPECT_TRUE(listed().empty());
}

// Fails the test from a watchdog thread when the guarded scope takes longer than the bound (a
// shutdown that waits for ever would otherwise hang the suite).
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds bound, const char* what)
        : m_thread([this, bound, what] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, bound, [this] { return m_done; })) {
                std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what,
                             static_cast<long long>(bound.count()));
                std::_Exit(3);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false; // guarded by m_mutex
    std::thread m_thread;
};

// Frames leave the engine and the egress thread writes them to the serial device bound under their
// endpoint, a write that waits for the device's pipeline worker. Shutdown, called on the main thread
// while the egress thread writes so and more frames are in flight, finishes in bounded time, and
// every frame that reached the line reached it whole.
TEST_F(DeviceBusManagerTest, ShutdownWithFramesInFlightToABoundDeviceFinishesInBoundedTime)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(manager.initialize(runtimeRoot(QJsonArray{serialNode("n", pty.path())})));
    const auto device = manager.serialDevice(pty.path());
    ASSERT_TRUE(device && device->isRunning());
    manager.egressRouter()->bindSerialDevice(pty.path(), device);

    // The line's traffic goes straight into the engine, and the main thread serves no event from
    // here on: the writes do not need it.
    auto* engine = manager.pipelineEngine();
    quarnel::core::memory::MemoryPool pool(4096, 128);
    const auto& bytes = quarnel::test::modbusExchange();
    constexpr int kExchanges = 64;
    for (int i = 0; i < kExchanges; ++i) {
        quarnel::core::models::RawBusMessage chunk;
        chunk.endpointHash = quarnel::core::models::makeEndpointHash(pty.path());
        chunk.routingKey = quarnel::core::models::makeRoutingKey(chunk.endpointHash, -1);
        chunk.protocol = quarnel::core::models::ProtocolType::MODBUS_RTU;
        chunk.direction = quarnel::core::models::BusDirection::Upstream;
        chunk.timestampMs = 1700000000000 + i;
        chunk.payload.block = pool.allocate(bytes.size());
        ASSERT_TRUE(chunk.payload.block);
        std::memcpy(chunk.payload.block->data, bytes.data(), bytes.size());
        chunk.payload.block->size = bytes.size();
        chunk.payload.length = bytes.size();
        ASSERT_TRUE(engine->enqueueIngress(std::move(chunk)));
    }
    // Every answer made data points and reached the egress ring, and the egress thread writes them.
    const std::size_t responseSize = bytes.size() - 8; // the exchange is an 8-byte request and its answer
    std::vector<std::uint8_t> atFarEnd;
    QDeadlineTimer deadline(5000);
    while ((quarnel::test::engineCounter(engine, "out") < kExchanges || atFarEnd.size() < responseSize)
           && !deadline.hasExpired()) {
        const auto more = pty.readAvailable();
        atFarEnd.insert(atFarEnd.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(quarnel::test::engineCounter(engine, "out"), kExchanges);
    ASSERT_GE(atFarEnd.size(), responseSize) << "the egress thread's writes reach the line";

    const auto started = std::chrono::steady_clock::now();
    {
        Watchdog watchdog(std::chrono::seconds(10), "shutdown with frames in flight");
        manager.shutdown();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(device->isRunning());
    EXPECT_FALSE(engine->status().value("running").toBool());
    manager.shutdown(); // a second run finds nothing left to stop
    const auto rest = pty.readAvailable();
    atFarEnd.insert(atFarEnd.end(), rest.begin(), rest.end());
    EXPECT_EQ(atFarEnd.size() % responseSize, 0u) << "a frame was torn";
    EXPECT_LE(atFarEnd.size(), kExchanges * responseSize);
}

} // namespace
