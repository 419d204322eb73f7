/*
 * Tests DeviceMonitorService, which owns a list of monitors, drops repeats of an event for the
 * same device within a time window, and routes each accepted event to a registry: add and change
 * become upserts, remove marks the device offline, and an unknown action calls neither. A true
 * registry answer counts as a change and calls the dirty callback; serial changes also queue one
 * tree callback for the next event loop turn. Rig drives the service through one ScriptedMonitor,
 * a RecordingRegistry and a clock the test sets, so each event's time is exact. Later tests cover
 * starting several monitors, the initial scan of their snapshots, and the real monitors in a
 * network namespace of the test's own.
 */
#include "device_bus/monitor/DeviceMonitorService.h"

#include "device_bus/registry/DeviceRegistry.h"
#include "device_bus/registry/IDeviceRegistry.h"
#include "support/OwnNetNamespace.h"
#include "support/UdevInjector.h"

#include <QPointer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace quarnel::device_bus::monitor;
using quarnel::device_bus::registry::DeviceRegistry;
using quarnel::device_bus::registry::IDeviceRegistry;
using quarnel::devices::DeviceInfo;

class ScriptedMonitor : public IDeviceMonitor {
public:
    // `running` lets the test watch a monitor's state after the service has taken ownership and
    // even after it is destroyed; without it the flag lives in m_ownRunning.
    explicit ScriptedMonitor(bool startResult = true, std::vector<DeviceEvent> snapshot = {}, bool* running = nullptr)
        : m_startResult(startResult), m_snapshot(std::move(snapshot)), m_running(running ? running : &m_ownRunning)
    {
    }
    // Stopping here clears the caller's flag when the service deletes the monitor, which
    // StartStopAndInitialScan checks after service.reset().
    ~ScriptedMonitor() override { stop(); }
    bool start() override
    {
        *m_running = m_startResult;
        return m_startResult;
    }
    void stop() override { *m_running = false; }
    std::vector<DeviceEvent> snapshotExisting() override { return m_snapshot; }
    void fire(const DeviceEvent& ev) { emitEvent(ev); }

private:
    bool m_startResult;
    std::vector<DeviceEvent> m_snapshot;
    bool m_ownRunning = false;
    bool* m_running;
};

// Only the two monitor-event methods do anything: each records one line naming the call, action
// and device, and returns `answer`, which the service takes as "the registry changed".
class RecordingRegistry : public IDeviceRegistry {
public:
    void registerDevice(const DeviceInfo&) override {}
    void unregisterDevice(std::int32_t) override {}
    void unregisterDevice(std::int32_t, const QString&) override {}
    std::optional<DeviceInfo> findById(std::int32_t) const override { return std::nullopt; }
    std::vector<DeviceInfo> listDevices() const override { return {}; }
    bool upsertFromMonitorEvent(const DeviceEvent& ev) override
    {
        // ifname and devnode are joined with no separator because a link event carries only ifname
        // and a tty event only devnode.
        calls.push_back("upsert " + toString(ev.action) + " " + ev.ifname + ev.devnode);
        return answer;
    }
    bool markOfflineFromMonitorEvent(const DeviceEvent& ev) override
    {
        calls.push_back("offline " + ev.ifname + ev.devnode);
        return answer;
    }
    std::vector<QString> calls;
    bool answer = true;
};

// Every link event shares ifindex 3; the debounce tests tell devices apart by name, type, action
// and link state.
DeviceEvent link(DeviceEventAction action, const char* ifname, bool up = false)
{
    DeviceEvent ev;
    ev.type = DeviceEventType::NetInterface;
    ev.subsystem = "net";
    ev.action = action;
    ev.ifname = ifname;
    ev.ifindex = 3;
    ev.linkUp = up;
    return ev;
}

DeviceEvent tty(DeviceEventAction action, const char* devnode)
{
    DeviceEvent ev;
    ev.type = DeviceEventType::Serial;
    ev.subsystem = "tty";
    ev.action = action;
    ev.devnode = devnode;
    return ev;
}

// A service over one scripted monitor, a recording registry and a clock the test moves.
struct Rig {
    Rig()
    {
        auto m = std::make_unique<ScriptedMonitor>();
        monitor = m.get();
        std::vector<std::unique_ptr<IDeviceMonitor>> list;
        list.push_back(std::move(m));
        service = std::make_unique<DeviceMonitorService>(std::move(list));
        // Both lambdas capture this, so the service reads nowMs and bumps dirty on this Rig's own
        // fields.
        service->setClock([this] { return nowMs; });
        service->setRegistry(&registry);
        service->setDirtyCallback([this] { ++dirty; });
    }
    void at(qint64 ms, const DeviceEvent& ev)
    {
        // The clock is set before firing, so the service sees ms as the arrival time of this
        // event.
        nowMs = ms;
        monitor->fire(ev);
    }
    // Large enough that the hour-earlier time in the clock test is still positive:
    // 1,700,000,000,000 − 3,600,000 > 0.
    qint64 nowMs = 1'700'000'000'000;
    RecordingRegistry registry;
    ScriptedMonitor* monitor = nullptr;
    std::unique_ptr<DeviceMonitorService> service;
    int dirty = 0;
};

TEST(DeviceMonitorServiceTest, RepeatsWithinTheWindowAreDropped)
{
    Rig rig;
    const qint64 t0 = rig.nowMs;
    rig.at(t0, link(DeviceEventAction::Add, "eth0"));
    // 799 ms after the first accepted event is still inside the window, so the registry is not
    // called again.
    rig.at(t0 + 799, link(DeviceEventAction::Add, "eth0"));
    EXPECT_EQ(rig.registry.calls.size(), 1u);
    rig.at(t0 + 800, link(DeviceEventAction::Add, "eth0")); // 800 after the accepted one: passes
    EXPECT_EQ(rig.registry.calls.size(), 2u);

    // Every 500 ms: 0, 1000, 2000 handled; 500, 1500 dropped (drops do not extend the window).
    Rig every;
    for (int i = 0; i <= 4; ++i)
        every.at(every.nowMs + (i == 0 ? 0 : 500), tty(DeviceEventAction::Change, "/dev/ttyUSB0"));
    EXPECT_EQ(every.registry.calls.size(), 3u);
    // All three accepted events got a true answer from the registry, so each one marked the state
    // dirty.
    EXPECT_EQ(every.dirty, 3);
}

// An unplug and replug within the window must leave the device present; a link bouncing must end in
// its last state. Only an event equal to the last accepted one for that device is a repeat.
TEST(DeviceMonitorServiceTest, WindowIsKeyedOnIdentitySoStateChangesGetThrough)
{
    Rig rig;
    const qint64 t0 = rig.nowMs;
    rig.at(t0, tty(DeviceEventAction::Add, "/dev/ttyUSB0"));
    rig.at(t0 + 100, tty(DeviceEventAction::Remove, "/dev/ttyUSB0"));
    rig.at(t0 + 200, tty(DeviceEventAction::Add, "/dev/ttyUSB0"));
    rig.at(t0 + 300, tty(DeviceEventAction::Add, "/dev/ttyUSB0")); // repeat of the last accepted
    rig.at(t0 + 400, link(DeviceEventAction::Change, "eth0", false));
    rig.at(t0 + 500, link(DeviceEventAction::Change, "eth0", true));
    rig.at(t0 + 600, link(DeviceEventAction::Change, "eth0", true)); // repeat
    rig.at(t0 + 700, link(DeviceEventAction::Change, "eth0", false));
    // The repeats at +300 and +600 are dropped; the +700 change passes because its link state
    // differs from the last accepted eth0 event, which was up.
    EXPECT_EQ(rig.registry.calls,
              (std::vector<QString>{"upsert add /dev/ttyUSB0", "offline /dev/ttyUSB0", "upsert add /dev/ttyUSB0",
                                    "upsert change eth0", "upsert change eth0", "upsert change eth0"}));

    // Different devices, and udev versus netlink, never share a window.
    DeviceEvent usbNet = link(DeviceEventAction::Change, "eth0", false);
    usbNet.type = DeviceEventType::Usb;
    rig.at(t0 + 710, usbNet);
    rig.at(t0 + 720, tty(DeviceEventAction::Add, "/dev/ttyUSB1"));
    // 8 = the 6 above plus usbNet, which differs from the last eth0 event only in type, plus a tty
    // on another node.
    EXPECT_EQ(rig.registry.calls.size(), 8u);
}

TEST(DeviceMonitorServiceTest, DebounceTableForgetsOldEntriesAndSurvivesAClockSetBack)
{
    Rig rig;
    const qint64 t0 = rig.nowMs;
    // 20,000 interfaces that each appear once, 1 ms apart: only the last window's stay remembered.
    std::size_t largest = 0;
    // Each name is new, so none is a repeat; the test watches how many entries the table keeps
    // meanwhile.
    for (int i = 0; i < 20000; ++i) {
        DeviceEvent ev = link(DeviceEventAction::Add, "");
        ev.ifname = QStringLiteral("veth%1").arg(i);
        rig.at(t0 + i, ev);
        largest = std::max(largest, rig.service->debounceEntryCount());
    }
    EXPECT_EQ(rig.registry.calls.size(), 20000u);
    // At one event per millisecond about one window's worth of names are live at once; the bound
    // leaves twice that plus slack for pruning that lags behind.
    EXPECT_LE(largest, std::size_t(2 * DeviceMonitorService::kDebounceWindowMs + 64));
    rig.at(t0 + 30000, link(DeviceEventAction::Add, "late"));
    // 30 s on, every earlier entry is older than the window, so at most the "late" entry remains.
    EXPECT_LE(rig.service->debounceEntryCount(), 1u);

    // The clock is set back an hour right after an event: the device must not fall silent for an
    // hour; the window starts again from the new time.
    Rig stepped;
    const qint64 t1 = stepped.nowMs;
    stepped.at(t1, tty(DeviceEventAction::Add, "/dev/ttyACM0"));
    // The time elapsed since the last accepted event is now negative; it must not count as inside
    // the window, so this event is accepted.
    stepped.at(t1 - 3'600'000, tty(DeviceEventAction::Add, "/dev/ttyACM0"));
    EXPECT_EQ(stepped.registry.calls.size(), 2u);
    // 20 ms after the set-back time is within the window restarted at that time, so this one is
    // dropped.
    stepped.at(t1 - 3'600'000 + 20, tty(DeviceEventAction::Add, "/dev/ttyACM0")); // a real repeat
    EXPECT_EQ(stepped.registry.calls.size(), 2u);
}

TEST(DeviceMonitorServiceTest, RoutingByActionAndRegistryAnswer)
{
    Rig rig;
    // With no registry the event is still recorded in the debounce table, but nothing marks the
    // state dirty.
    rig.service->setRegistry(nullptr);
    rig.at(rig.nowMs, link(DeviceEventAction::Add, "eth0"));
    EXPECT_EQ(rig.dirty, 0);
    rig.service->setRegistry(&rig.registry);
    rig.at(rig.nowMs + 10, link(DeviceEventAction::Add, "eth0")); // recorded above: still a repeat
    EXPECT_TRUE(rig.registry.calls.empty());

    // A new action makes this a different key, yet an unknown action calls no registry method.
    rig.at(rig.nowMs + 10, link(DeviceEventAction::Unknown, "eth0"));
    EXPECT_TRUE(rig.registry.calls.empty());
    rig.registry.answer = false;
    // Remove goes to markOffline; a false answer means no change, so dirty stays 0.
    rig.at(rig.nowMs + 10, link(DeviceEventAction::Remove, "eth0"));
    EXPECT_EQ(rig.dirty, 0);
    rig.registry.answer = true;
    rig.at(rig.nowMs + 10, link(DeviceEventAction::Change, "eth0", true));
    EXPECT_EQ(rig.dirty, 1);
    rig.service->setDirtyCallback({});
    // The link state differs, so the registry is called, but with the dirty callback cleared
    // nothing is counted.
    rig.at(rig.nowMs + 10, link(DeviceEventAction::Change, "eth0", false));
    EXPECT_EQ(rig.dirty, 1);
    EXPECT_EQ(rig.registry.calls, (std::vector<QString>{"offline eth0", "upsert change eth0", "upsert change eth0"}));
}

TEST(DeviceMonitorServiceTest, SerialTreeChangesQueueOneCallbackPerEventLoopTurn)
{
    Rig rig;
    int reconciles = 0;
    rig.service->setSerialTreeChangedCallback([&] { ++reconciles; });
    rig.at(rig.nowMs, tty(DeviceEventAction::Add, "/dev/ttyUSB0"));
    // Three serial events in one turn must coalesce into a single queued callback.
    rig.at(rig.nowMs + 1, tty(DeviceEventAction::Add, "/dev/ttyUSB1"));
    rig.at(rig.nowMs + 2, tty(DeviceEventAction::Remove, "/dev/ttyUSB0"));
    EXPECT_EQ(reconciles, 0); // queued, never inside the monitor's reader
    QCoreApplication::processEvents();
    EXPECT_EQ(reconciles, 1);

    // A network event queues no serial tree callback.
    rig.at(rig.nowMs + 3, link(DeviceEventAction::Add, "eth0"));
    rig.registry.answer = false;
    // The registry reports no change, so nothing is queued for this serial event.
    rig.at(rig.nowMs + 4, tty(DeviceEventAction::Add, "/dev/ttyUSB2"));
    QCoreApplication::processEvents();
    EXPECT_EQ(reconciles, 1);
    rig.registry.answer = true;
    // A serial remove that the registry reports as a change queues the callback again.
    rig.at(rig.nowMs + 5, tty(DeviceEventAction::Remove, "/dev/ttyUSB1"));
    QCoreApplication::processEvents();
    EXPECT_EQ(reconciles, 2);
}

TEST(DeviceMonitorServiceTest, StartStopAndInitialScan)
{
    bool firstRunning = false;
    bool secondRunning = false;
    std::vector<std::unique_ptr<IDeviceMonitor>> list;
    list.push_back(std::make_unique<ScriptedMonitor>(true, std::vector<DeviceEvent>{tty(DeviceEventAction::Add, "/dev/ttyUSB0")}, &firstRunning));
    // The second monitor fails to start, and its snapshot lists "lo" twice to exercise the
    // debounce during the scan.
    list.push_back(std::make_unique<ScriptedMonitor>(false, std::vector<DeviceEvent>{link(DeviceEventAction::Add, "lo"), link(DeviceEventAction::Add, "lo")}, &secondRunning));
    // QPointer nulls itself when the monitor object is deleted, which shows the service deleted
    // it.
    QPointer<IDeviceMonitor> first = list[0].get();
    auto service = std::make_unique<DeviceMonitorService>(std::move(list));
    RecordingRegistry registry;
    service->setRegistry(&registry);

    // One failed monitor makes start return false, yet the monitor that did start is left running.
    EXPECT_FALSE(service->start());
    EXPECT_TRUE(firstRunning);
    EXPECT_FALSE(secondRunning);
    service->stop(); // not started as a whole: nothing stops
    EXPECT_TRUE(firstRunning);

    // Snapshot events meet the debounce: the repeated "lo" is dropped, yet the scan fed events.
    EXPECT_TRUE(service->initialScan());
    EXPECT_EQ(registry.calls, (std::vector<QString>{"upsert add /dev/ttyUSB0", "upsert add lo"}));
    // The result does not depend on whether any snapshot event was accepted.
    EXPECT_TRUE(service->initialScan()); // all dropped now, still true
    EXPECT_EQ(registry.calls.size(), 2u);

    service.reset();
    EXPECT_FALSE(firstRunning); // the monitor's destructor stopped it
    EXPECT_TRUE(first.isNull());

    DeviceMonitorService empty(std::vector<std::unique_ptr<IDeviceMonitor>>{});
    // With no monitors there is nothing to scan, so initialScan reports false, while start has
    // nothing to fail and returns true.
    EXPECT_FALSE(empty.initialScan());
    EXPECT_TRUE(empty.start());
}

// The real monitors, registry and tree in a namespace of the test's own: veth pairs and injected
// udev events become nodes; the initial scan adds the loopback interface, whatever serial ports
// the machine has.
TEST(DeviceMonitorServiceTest, RealMonitorsWriteTheTree)
{
    // The test creates and deletes links, which needs a network namespace of the test's own.
    QUARNEL_REQUIRE_OWN_NETNS();
    auto tree = std::make_shared<DeviceTreeModel>();
    DeviceRegistry registry(tree);
    DeviceMonitorService service;
    int dirty = 0;
    service.setRegistry(&registry);
    service.setDirtyCallback([&] { ++dirty; });
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.initialScan());
    // A network node's stable key has the form "network|ifname|<name>"; -1 would mean no node.
    EXPECT_GE(tree->findIndexByStableKey("network|ifname|lo"), 0);
    for (const DeviceTreeNode& node : tree->nodes()) {
        EXPECT_TRUE(node.params.value("online").toBool()) << node.id.toStdString();
        EXPECT_FALSE(node.params.value("stableKey").toString().isEmpty());
    }

    ASSERT_TRUE(quarnel::testing::runIp({"link", "add", "svc0", "type", "veth", "peer", "name", "svc1"}));
    // spinUntil waits for the predicate and returns false if it never holds, which fails the
    // assertion.
    ASSERT_TRUE(quarnel::testing::spinUntil([&] { return tree->findIndexByStableKey("network|ifname|svc1") >= 0; }));
    quarnel::testing::UdevInjector inject;
    ASSERT_TRUE(inject.send("add", "tty", "/devices/test/ttyUSB9/tty/ttyUSB9", {{"DEVNAME", "/dev/ttyUSB9"}}));
    // The injected syspath lacks "/sys"; the registry's key adds it and then the devnode.
    const QString key = "serial|syspath|/sys/devices/test/ttyUSB9/tty/ttyUSB9|devnode|/dev/ttyUSB9";
    ASSERT_TRUE(quarnel::testing::spinUntil([&] { return tree->findIndexByStableKey(key) >= 0; }));
    ASSERT_TRUE(inject.send("remove", "tty", "/devices/test/ttyUSB9/tty/ttyUSB9", {{"DEVNAME", "/dev/ttyUSB9"}}));
    ASSERT_TRUE(quarnel::testing::spinUntil([&] {
        // A removed device stays in the tree under the same key, with "online" set to false.
        return tree->nodes().at(tree->findIndexByStableKey(key)).params.value("online") == QJsonValue(false);
    }));
    // Deleting one end of a veth pair removes its peer too; only svc0 is checked here.
    ASSERT_TRUE(quarnel::testing::runIp({"link", "del", "svc0"}));
    ASSERT_TRUE(quarnel::testing::spinUntil([&] {
        return tree->nodes().at(tree->findIndexByStableKey("network|ifname|svc0")).params.value("online") == QJsonValue(false);
    }));
    EXPECT_GT(dirty, 0);
}

} // namespace
