/*
 * Checks DeviceEvent's defaults and value copying, the names toString gives each event type and
 * action, and the order in which emitEvent reaches a registered callback and the event signal.
 * ScriptedMonitor has no-op start and stop and an empty snapshot, and its fire lets a test push
 * one event by hand.
 */
#include "device_bus/monitor/DeviceEvent.h"
#include "device_bus/monitor/IDeviceMonitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace quarnel::device_bus::monitor;

class ScriptedMonitor : public IDeviceMonitor {
public:
    bool start() override { return true; }
    void stop() override {}
    std::vector<DeviceEvent> snapshotExisting() override { return {}; }
    // Calls emitEvent on the test's own thread; the test reads results right after each call, with
    // no event loop turn in between.
    void fire(const DeviceEvent& ev) { emitEvent(ev); }
};

TEST(DeviceEventTest, DefaultsAndCopiesOwnTheirProps)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    DeviceEvent ev;
    EXPECT_EQ(ev.type, DeviceEventType::Unknown);
    EXPECT_EQ(ev.action, DeviceEventAction::Unknown);
    EXPECT_EQ(ev.ifindex, -1);
    EXPECT_FALSE(ev.linkUp);
    EXPECT_TRUE(ev.devnode.isEmpty());
    EXPECT_TRUE(ev.props.isEmpty());
    EXPECT_EQ(ev.timestamp.timeSpec(), Qt::UTC);
    // The absolute difference lets the default timestamp fall just before or after `before`,
    // within five seconds.
    EXPECT_LE(std::llabs(ev.timestamp.msecsTo(before)), 5000);

    ev.props.insert("SYSPATH", "/sys/a");
    DeviceEvent copy = ev;
    // Changing the copy must leave the original at "/sys/a", so each event holds its own props.
    copy.props["SYSPATH"] = "/sys/b";
    EXPECT_EQ(ev.props.value("SYSPATH"), "/sys/a");
}

TEST(DeviceEventTest, NamesOfTypesAndActions)
{
    struct Case { DeviceEventType type; const char* text; };
    for (const Case& c : {Case{DeviceEventType::Serial, "Serial"}, Case{DeviceEventType::Usb, "Usb"},
                          Case{DeviceEventType::Storage, "Storage"}, Case{DeviceEventType::NetInterface, "NetInterface"},
                          Case{DeviceEventType::Unknown, "Unknown"}, Case{static_cast<DeviceEventType>(7), "Unknown"}})
        EXPECT_EQ(toString(c.type), c.text);
    struct ActionCase { DeviceEventAction action; const char* text; };
    for (const ActionCase& c : {ActionCase{DeviceEventAction::Add, "add"}, ActionCase{DeviceEventAction::Remove, "remove"},
                                ActionCase{DeviceEventAction::Change, "change"}, ActionCase{DeviceEventAction::Unknown, "unknown"},
                                ActionCase{static_cast<DeviceEventAction>(9), "unknown"}})
        EXPECT_EQ(toString(c.action), c.text);
}

TEST(DeviceEventTest, EmitEventCallsTheLatestCallbackThenTheSignal)
{
    ScriptedMonitor m;
    std::vector<QString> seen;
    QObject::connect(&m, &IDeviceMonitor::event, [&](const DeviceEvent& ev) { seen.push_back("signal:" + ev.ifname); });

    DeviceEvent ev;
    ev.ifname = "a";
    m.fire(ev); // no callback: the signal alone
    m.setCallback([&](const DeviceEvent& e) { seen.push_back("first:" + e.ifname); });
    m.setCallback([&](const DeviceEvent& e) { seen.push_back("second:" + e.ifname); });
    ev.ifname = "b";
    m.fire(ev);
    m.setCallback({});
    ev.ifname = "c";
    m.fire(ev);
    // "first:b" is absent because a second setCallback replaces the first; the callback runs
    // before the signal, and an empty function leaves the signal alone.
    EXPECT_EQ(seen, (std::vector<QString>{"signal:a", "second:b", "signal:b", "signal:c"}));
}

} // namespace
