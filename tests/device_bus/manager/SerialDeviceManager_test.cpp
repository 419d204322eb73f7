#include "device_bus/manager/SerialDeviceManager.h"

#include "device_bus/registry/IDeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "support/DevScratchDir.h"
#include "support/LogRecorder.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace {

using quarnel::device_bus::manager::initializeSerialDeviceWithDeps;
using quarnel::device_bus::manager::SerialDeviceTable;
using quarnel::device_bus::manager::SerialInitDeps;
using quarnel::device_bus::manager::serialSettingsDiffer;
using quarnel::device_bus::monitor::DeviceEvent;
using quarnel::devices::DeviceInfo;
using quarnel::devices::DeviceKind;
using quarnel::test::DevScratchDir;
using quarnel::test::LogRecorder;
using quarnel::test::PtyPair;

class RecordingRegistry : public quarnel::device_bus::registry::IDeviceRegistry {
public:
    void registerDevice(const DeviceInfo& info) override { registered.push_back(info); }
    void unregisterDevice(std::int32_t) override {}
    void unregisterDevice(std::int32_t, const QString&) override {}
    std::optional<DeviceInfo> findById(std::int32_t) const override { return std::nullopt; }
    std::vector<DeviceInfo> listDevices() const override { return registered; }
    bool upsertFromMonitorEvent(const DeviceEvent&) override { return false; }
    bool markOfflineFromMonitorEvent(const DeviceEvent&) override { return false; }

    std::vector<DeviceInfo> registered;
};

QJsonObject node(const QString& id, const QString& endpoint, const QJsonObject& params = {})
{
    return QJsonObject{{"id", id}, {"type", "serial"}, {"endpoint", endpoint}, {"params", params}};
}

// A tree, a registry and a device table, as the device bus manager hands them to the set-up.
struct SetUpRig {
    explicit SetUpRig(const QJsonArray& nodes)
    {
        QString err;
        loaded = tree->loadFromDaemonConfig(QJsonObject{{"device_tree", nodes}}, &err);
        deps.treeModel = tree.get();
        deps.dirtyCb = [this] { ++dirtyCalls; };
        deps.registry = &registry;
        deps.memoryPool = std::make_shared<quarnel::core::memory::MemoryPool>(4096, 4);
        deps.serialDevicesByEndpoint = &table;
    }
    QJsonObject params(int index) const { return tree->nodes().at(index).params; }

    std::shared_ptr<DeviceTreeModel> tree = std::make_shared<DeviceTreeModel>();
    bool loaded = false;
    RecordingRegistry registry;
    SerialDeviceTable table;
    SerialInitDeps deps;
    int dirtyCalls = 0;
};

// The line as the kernel has it set: the settings reach the port, not just the record.
termios lineSettings(const QString& path)
{
    termios tio {};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::tcgetattr(fd, &tio);
        ::close(fd);
    }
    return tio;
}

const QJsonObject kSettled{{"baudRate", 9600}, {"dataBits", 8}, {"parity", "none"}, {"stopBits", 1},
                           {"flowControl", "none"}};

TEST(SerialDeviceSetUp, EmptyParamsOpenWithDefaultsAndWriteThemBackOnce)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    SetUpRig rig(QJsonArray{node("n1", pty.path())});
    ASSERT_TRUE(rig.loaded);

    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    ASSERT_TRUE(rig.table.contains(pty.path()));
    EXPECT_TRUE(rig.table.value(pty.path())->isRunning());
    EXPECT_EQ(rig.params(0), kSettled);
    EXPECT_EQ(rig.dirtyCalls, 1);

    ASSERT_EQ(rig.registry.registered.size(), 1u);
    const DeviceInfo& info = rig.registry.registered[0];
    EXPECT_EQ(info.id, -1);
    EXPECT_EQ(info.endpoint, pty.path());
    EXPECT_EQ(info.type, QStringLiteral("serial"));
    EXPECT_EQ(info.kind, DeviceKind::Serial);
    EXPECT_EQ(info.protocol, QStringLiteral("modbus_rtu"));
    EXPECT_EQ(info.status, QStringLiteral("online"));

    const termios tio = lineSettings(pty.path());
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB | CRTSCTS), tcflag_t(0));

    // Set up again once the device is gone: the node holds the settled values, nothing is written.
    rig.table.value(pty.path())->stop();
    rig.table.clear();
    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    EXPECT_EQ(rig.dirtyCalls, 1);
    EXPECT_EQ(rig.params(0), kSettled);
}

TEST(SerialDeviceSetUp, SettingsReachTheLineAndInvalidOnesAreReplacedInTheNode)
{
    struct Case {
        QJsonObject params;
        speed_t speed;
        tcflag_t flags; // of PARODD | CSTOPB | CRTSCTS
        QJsonObject stored;
    };
    const std::vector<Case> cases{
        {QJsonObject{{"baudRate", 115200}, {"dataBits", 7}, {"parity", "even"}, {"stopBits", 2},
                     {"flowControl", "hardware"}, {"assetId", "pump-3"}},
         B115200, CSTOPB | CRTSCTS,
         QJsonObject{{"baudRate", 115200}, {"dataBits", 7}, {"parity", "even"}, {"stopBits", 2},
                     {"flowControl", "hardware"}, {"assetId", "pump-3"}}},
        {QJsonObject{{"baudRate", 19200}, {"parity", "odd"}}, B19200, PARODD,
         QJsonObject{{"baudRate", 19200}, {"dataBits", 8}, {"parity", "odd"}, {"stopBits", 1},
                     {"flowControl", "none"}}},
        {QJsonObject{{"baudRate", 4800}, {"parity", "Even"}, {"stopBits", 3}, {"dataBits", "7"}}, B9600, 0,
         kSettled},
    };
    for (const Case& c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.valid());
        SetUpRig rig(QJsonArray{node("n1", pty.path(), c.params)});
        ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
        const termios tio = lineSettings(pty.path());
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        // A pseudo-terminal keeps 8 data bits and no parity bit whatever it is told, so data bits
        // and parity show only in the node; odd parity still leaves its mark.
        EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB | CRTSCTS), c.flags);
        EXPECT_EQ(rig.params(0), c.stored);
        EXPECT_EQ(rig.dirtyCalls, c.params == c.stored ? 0 : 1);
    }
}

// A value the line does not take is replaced as before, and said so, one line per key: on RS-485
// a typo would otherwise read garbage with no hint.
TEST(SerialDeviceSetUp, ReplacedSettingsAreWarnedWithEndpointKeyGivenAndUsed)
{
    struct Case {
        QJsonObject params;
        std::vector<const char*> warned; // the line's end, after the endpoint
    };
    const std::vector<Case> cases{
        {QJsonObject{{"baudRate", 12345}}, {R"(key= "baudRate" given= 12345 used= 9600)"}},
        {QJsonObject{{"baudRate", "19200"}}, {R"(key= "baudRate" given= "19200" used= 9600)"}},
        {QJsonObject{{"parity", "mark"}}, {R"(key= "parity" given= "mark" used= "none")"}},
        {QJsonObject{{"dataBits", 8.5}, {"stopBits", 3}, {"flowControl", "xon"}},
         {R"(key= "dataBits" given= 8.5 used= 8)", R"(key= "stopBits" given= 3 used= 1)",
          R"(key= "flowControl" given= "xon" used= "none")"}},
        {QJsonObject{{"protocol", 5}}, {R"(key= "protocol" given= 5 used= "modbus_rtu")"}},
        // A text from the tree file or an HTTP body stays on its line.
        {QJsonObject{{"parity", "odd\n[Forged.cpp/f] x"}}, {R"(key= "parity" given= "odd\n[Forged.cpp/f] x" used= "none")"}},
        {QJsonObject{{"baudRate", 19200}, {"parity", "even"}, {"dataBits", 7.0}}, {}},
        {QJsonObject{}, {}}, // defaults taken for keys not given are not replacements
    };
    for (const Case& c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.valid());
        SetUpRig rig(QJsonArray{node("n1", pty.path(), c.params)});
        LogRecorder log;
        ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
        std::vector<QString> expected;
        for (const char* end : c.warned) {
            expected.push_back(QStringLiteral("[SerialDeviceManager.cpp/warnReplacedSettings] DeviceBusManager: serial "
                                              "setting replaced by its default endpoint= \"%1\" %2")
                                   .arg(pty.path(), QString::fromUtf8(end)));
        }
        EXPECT_EQ(log.matching(QStringLiteral("serial setting replaced")), expected)
            << QJsonDocument(c.params).toJson().toStdString();
    }
}

// Ids may repeat and endpoints may be shared: the settings go to the node being set up, named by
// its position, not to the first node with that endpoint.
TEST(SerialDeviceSetUp, SettingsGoToTheNodeBeingSetUp)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    const QJsonObject first{{"baudRate", 57600}};
    SetUpRig rig(QJsonArray{node("other", QStringLiteral("/dev/ttyQUARNEL9")), node("dup", pty.path(), first),
                            node("dup", pty.path(), QJsonObject{{"baudRate", 19200}})});
    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(2), rig.deps, 2));
    EXPECT_EQ(rig.params(1), first);
    EXPECT_EQ(rig.params(2).value("baudRate").toInt(), 19200);
    EXPECT_EQ(rig.params(2).value("flowControl").toString(), QStringLiteral("none"));
    const termios tio = lineSettings(pty.path());
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));

    // A position that no longer holds the endpoint, or none at all: the device runs, the tree
    // stays as it is.
    for (int index : {0, -1, 7}) {
        PtyPair other;
        ASSERT_TRUE(other.valid());
        const QJsonArray before = rig.tree->toDeviceTreeJson();
        EXPECT_TRUE(initializeSerialDeviceWithDeps(other.path(), QJsonObject{}, rig.deps, index));
        EXPECT_EQ(rig.tree->toDeviceTreeJson(), before);
        rig.table.take(other.path())->stop();
    }
    EXPECT_EQ(rig.dirtyCalls, 1);
}

// The tree's lock is not recursive and pipeline threads read under it: whatever the dirty
// callback sets off must find it free.
TEST(SerialDeviceSetUp, DirtyCallbackRunsWithTheTreeUnlocked)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    SetUpRig rig(QJsonArray{node("n1", pty.path())});
    bool readerGotThrough = false;
    rig.deps.dirtyCb = [&] {
        auto reader = std::async(std::launch::async, [&] { return rig.tree->nodeLabelsByEndpoint(pty.path()); });
        readerGotThrough = reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    EXPECT_TRUE(readerGotThrough);
}

TEST(SerialDeviceSetUp, OneDevicePerLineUnderAnyOfItsNames)
{
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    // Stands for /dev/serial/by-id/..., the name users prefer for the same line.
    const QString byId = dev.link(QStringLiteral("by-id"), pty.path());
    ASSERT_FALSE(byId.isEmpty());
    LogRecorder log;
    SetUpRig rig(QJsonArray{node("a", pty.path()), node("b", byId), node("c", pty.path().mid(5))});

    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    const auto running = rig.table.value(pty.path());
    rig.dirtyCalls = 0;
    EXPECT_FALSE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    EXPECT_FALSE(initializeSerialDeviceWithDeps(byId, rig.params(1), rig.deps, 1));
    EXPECT_FALSE(initializeSerialDeviceWithDeps(pty.path().mid(5), rig.params(2), rig.deps, 2));
    EXPECT_EQ(rig.table.size(), 1);
    EXPECT_EQ(rig.table.value(pty.path()), running);
    EXPECT_TRUE(running->isRunning());
    EXPECT_TRUE(rig.params(1).isEmpty()); // refused set-ups write nothing
    EXPECT_EQ(rig.dirtyCalls, 0);
    EXPECT_EQ(rig.registry.registered.size(), 1u);
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: serial device already exists for")), 3);
}

// Only a device that runs is registered: a port that never opened is not listed as online.
TEST(SerialDeviceSetUp, DeviceThatDoesNotStartIsNeitherRegisteredNorEntered)
{
    LogRecorder log;
    for (const QString& endpoint : {QStringLiteral("/dev/ttyQUARNEL0"), QStringLiteral("/dev/null")}) {
        SetUpRig rig(QJsonArray{node("n1", endpoint)});
        EXPECT_FALSE(initializeSerialDeviceWithDeps(endpoint, rig.params(0), rig.deps, 0));
        EXPECT_TRUE(rig.table.isEmpty());
        EXPECT_TRUE(rig.registry.registered.empty());
        EXPECT_EQ(rig.params(0), kSettled); // the settings were settled before the start
    }
    EXPECT_EQ(log.count(QStringLiteral("DeviceBusManager: failed to start serial device for")), 2);
}

TEST(SerialDeviceSetUp, WithoutTableNothingIsDone)
{
    SetUpRig rig(QJsonArray{node("n1", QStringLiteral("/dev/ttyQUARNEL0"))});
    rig.deps.serialDevicesByEndpoint = nullptr;
    EXPECT_FALSE(initializeSerialDeviceWithDeps(QStringLiteral("/dev/ttyQUARNEL0"), {}, rig.deps, 0));
    EXPECT_TRUE(rig.params(0).isEmpty());
}

TEST(SerialDeviceSetUp, RunningDeviceDiffersFromChangedParams)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    SetUpRig rig(QJsonArray{node("n1", pty.path(), QJsonObject{{"baudRate", 19200}})});
    ASSERT_TRUE(initializeSerialDeviceWithDeps(pty.path(), rig.params(0), rig.deps, 0));
    const auto& device = *rig.table.value(pty.path());
    QJsonObject params = rig.params(0);
    EXPECT_FALSE(serialSettingsDiffer(device, params));
    params.insert("assetId", "pump");
    EXPECT_FALSE(serialSettingsDiffer(device, params));
    params.insert("protocol", "modbus_rtu");
    EXPECT_FALSE(serialSettingsDiffer(device, params));
    QJsonObject faster = params;
    faster.insert("baudRate", 38400);
    EXPECT_TRUE(serialSettingsDiffer(device, faster));
    QJsonObject other = params;
    other.insert("protocol", "can_raw");
    EXPECT_TRUE(serialSettingsDiffer(device, other));
}

} // namespace
