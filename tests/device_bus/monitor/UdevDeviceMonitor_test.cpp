/*
 * Exercises the udev side of the device bus, from name checks up to a live monitor. It covers the
 * devnode whitelist and console predicates, the conversion of a UdevDeviceDescription into a
 * DeviceEvent, the keep-or-drop filter shouldKeepUdevEvent, the snapshot of devices already
 * present, and a running UdevDeviceMonitor fed by UdevInjector. The pure functions are driven by
 * tables of cases, and each case streams its name or devnode into any failure. describe() builds
 * the minimal description the conversion and filter cases start from. The filter cases convert
 * first, so they check both steps together.
 */
#include "device_bus/monitor/UdevDeviceMonitor.h"
#include "device_bus/monitor/UdevEventRules.h"

#include "core/logging/LogHandler.h"
#include "support/OwnNetNamespace.h"
#include "support/UdevInjector.h"

#include <gtest/gtest.h>

namespace {

using namespace quarnel::device_bus::monitor;
using quarnel::testing::spinUntil;
using quarnel::testing::UdevInjector;

// Each devnode goes through both predicates. No path here is both whitelisted and console-like,
// and several (ttyS0, ttyS7, lowercase ttyusb0, ttyAMA0) are neither.
TEST(UdevDeviceMonitorTest, DevnodeWhitelistAndConsoles)
{
    struct Case { const char* devnode; bool whitelisted; bool console; };
    // ttyUSB and ttyACM pass with or without a number. For ttyS, ttyS1, ttyS6 and ttyS01 pass, but
    // ttyS0, ttyS7, a bare ttyS, an overlong number and a trailing letter fail. Matching is
    // case-sensitive, so ttyusb0 fails. Console-like covers /dev/tty alone, numbered ttys,
    // console, ptmx and pts entries.
    const Case cases[] = {
        {"/dev/ttyUSB0", true, false}, {"/dev/ttyUSB", true, false}, {"/dev/ttyACM", true, false},
        {"/dev/ttyACM12", true, false}, {"/dev/ttyusb0", false, false}, {"/dev/ttyS0", false, false},
        {"/dev/ttyS7", false, false}, {"/dev/ttyS1", true, false}, {"/dev/ttyS6", true, false},
        {"/dev/ttyS01", true, false}, {"/dev/ttyS", false, false}, {"/dev/ttyS99999999999999", false, false},
        {"/dev/ttyS1x", false, false}, {"/dev/tty", false, true}, {"/dev/tty1", false, true},
        {"/dev/console", false, true}, {"/dev/ptmx", false, true}, {"/dev/pts/3", false, true},
        {"/dev/ttyAMA0", false, false},
        // The whole path must match: a final line feed is not the end.
        {"/dev/ttyS1\n", false, false}, {"/dev/ttyS01\n", false, false}, {"/dev/tty1\n", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWhitelistedSerialDevnode(c.devnode), c.whitelisted) << c.devnode;
        EXPECT_EQ(isConsoleLikeTty(c.devnode), c.console) << c.devnode;
    }
}

// A null action sets hasAction false and leaves action empty, which the "no action" case uses. The
// syspath is built from the subsystem: describe("add", "usb", ...) gives /sys/devices/x/usb, the
// SYSPATH the first conversion expects back in props.
UdevDeviceDescription describe(const char* action, const char* subsystem, const char* devnode = "")
{
    UdevDeviceDescription d;
    d.hasAction = action != nullptr;
    d.action = action ? action : "";
    d.subsystem = subsystem;
    d.devnode = devnode;
    d.syspath = QStringLiteral("/sys/devices/x/%1").arg(subsystem);
    return d;
}

TEST(UdevDeviceMonitorTest, ConversionFromADeviceDescription)
{
    UdevDeviceDescription usb = describe("add", "usb", "/dev/bus/usb/001/004");
    usb.devtype = "usb_device";
    // There is an ID_MODEL_ID property but no vendor-id property. So pid comes from the property
    // (6001 rather than the sysfs ffff), while vid falls back to the idVendor attribute (0403).
    usb.properties = {{"ID_MODEL", "FT232R"}, {"ID_VENDOR", "FTDI"}, {"ID_MODEL_ID", "6001"}};
    usb.sysattrs = {{"idVendor", "0403"}, {"idProduct", "ffff"}, {"serial", "A5"}};
    DeviceEvent ev = udevEventFromDescription(usb);
    EXPECT_EQ(ev.type, DeviceEventType::Usb);
    EXPECT_EQ(ev.action, DeviceEventAction::Add);
    EXPECT_EQ(ev.vid, "0403");  // property missing: sysfs
    EXPECT_EQ(ev.pid, "6001");  // property wins over sysfs
    EXPECT_EQ(ev.serial, "A5");
    EXPECT_EQ(ev.model, "FT232R");
    EXPECT_EQ(ev.vendor, "FTDI");
    EXPECT_EQ(ev.ifindex, -1);
    // props holds exactly these four fields under udev's key names. The ID_* properties above go
    // into their own fields and are not copied here.
    EXPECT_EQ(ev.props, (QMap<QString, QString>{{"DEVTYPE", "usb_device"},
                                                 {"SYSPATH", "/sys/devices/x/usb"},
                                                 {"DEVNAME", "/dev/bus/usb/001/004"},
                                                 {"SUBSYSTEM", "usb"}}));

    UdevDeviceDescription tty = describe("change", "tty", "/dev/ttyUSB0");
    tty.sysattrs = {{"idVendor", "0403"}};
    ev = udevEventFromDescription(tty);
    EXPECT_EQ(ev.type, DeviceEventType::Serial);
    EXPECT_EQ(ev.action, DeviceEventAction::Change);
    EXPECT_TRUE(ev.vid.isEmpty()); // tty never falls back to sysfs
    // devtype was left empty, and then DEVTYPE is left out of props rather than stored empty.
    EXPECT_FALSE(ev.props.contains("DEVTYPE"));

    struct Case { const char* name; UdevDeviceDescription d; DeviceEventType type; DeviceEventAction action; };
    // A block device counts as Storage through either ID_BUS usb or a USB ancestor; one with
    // neither (sda) stays Unknown. Action mapping is separate from type: "bind" and a missing
    // action give Unknown while the subsystem still sets the type.
    UdevDeviceDescription blockUsbBus = describe("add", "block", "/dev/sdb");
    blockUsbBus.properties = {{"ID_BUS", "usb"}};
    UdevDeviceDescription blockUsbParent = describe("remove", "block", "/dev/sdb1");
    blockUsbParent.hasUsbAncestor = true;
    const Case cases[] = {
        {"block on a USB bus", blockUsbBus, DeviceEventType::Storage, DeviceEventAction::Add},
        {"block under a USB ancestor", blockUsbParent, DeviceEventType::Storage, DeviceEventAction::Remove},
        {"block elsewhere", describe("add", "block", "/dev/sda"), DeviceEventType::Unknown, DeviceEventAction::Add},
        {"bind", describe("bind", "usb"), DeviceEventType::Usb, DeviceEventAction::Unknown},
        {"no action", describe(nullptr, "tty", "/dev/ttyUSB0"), DeviceEventType::Serial, DeviceEventAction::Unknown},
        {"other subsystem", describe("add", "net"), DeviceEventType::Unknown, DeviceEventAction::Add},
    };
    for (const Case& c : cases) {
        const DeviceEvent e = udevEventFromDescription(c.d);
        EXPECT_EQ(e.type, c.type) << c.name;
        EXPECT_EQ(e.action, c.action) << c.name;
    }
}

TEST(UdevDeviceMonitorTest, FilterKeepsSerialPortsUsbDevicesAndUsbDisks)
{
    // Routes each extra pair: DEVTYPE sets the devtype field, usbAncestor sets hasUsbAncestor (its
    // value unused), and every other key becomes a udev property.
    auto event = [](const char* action, const char* subsystem, const char* devnode,
                    std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
        UdevDeviceDescription d = describe(action, subsystem, devnode);
        for (const auto& [k, v] : extra) {
            if (QByteArray(k) == "DEVTYPE")
                d.devtype = v;
            else if (QByteArray(k) == "usbAncestor")
                d.hasUsbAncestor = true;
            else
                d.properties.insert(k, v);
        }
        return udevEventFromDescription(d);
    };
    struct Case { const char* name; DeviceEvent ev; bool keep; };
    // Kept: add and change on whitelisted tty nodes; add and remove of usb devices that have some
    // identity and are not interfaces, hubs or host controllers; add and remove of USB block
    // devices; add in another subsystem. Dropped: bind, change on usb or block, and an action such
    // as move.
    const Case cases[] = {
        {"tty add on a whitelisted node", event("add", "tty", "/dev/ttyUSB0"), true},
        {"tty change on a whitelisted node", event("change", "tty", "/dev/ttyACM0"), true},
        {"tty of ttyS0", event("add", "tty", "/dev/ttyS0"), false},
        {"tty console", event("add", "tty", "/dev/tty1"), false},
        {"tty pseudo-terminal", event("add", "tty", "/dev/pts/3"), false},
        {"tty without node", event("add", "tty", ""), false},
        {"tty bind", event("bind", "tty", "/dev/ttyUSB0"), false},
        {"usb without DEVTYPE", event("add", "usb", "/dev/bus/usb/001/002", {{"ID_VENDOR_ID", "0403"}}), true},
        {"usb device", event("remove", "usb", "", {{"DEVTYPE", "usb_device"}, {"ID_SERIAL_SHORT", "S"}}), true},
        {"usb interface", event("add", "usb", "/dev/x", {{"DEVTYPE", "usb_interface"}}), false},
        {"usb change", event("change", "usb", "/dev/bus/usb/001/002"), false},
        {"usb with nothing to know it by", event("add", "usb", ""), false},
        {"usb root hub vendor", event("add", "usb", "/dev/b", {{"ID_VENDOR_ID", "1d6b"}}), false},
        {"usb hub model", event("add", "usb", "/dev/b", {{"ID_MODEL", "USB2.0 Hub"}}), false},
        {"usb host controller", event("add", "usb", "/dev/b", {{"ID_MODEL", "Host_Controller"}}), false},
        {"usb xhci", event("add", "usb", "/dev/b", {{"ID_MODEL", "XHCI thing"}}), false},
        {"usb disk add", event("add", "block", "/dev/sdb", {{"ID_BUS", "usb"}}), true},
        {"usb partition remove", event("remove", "block", "/dev/sdb1", {{"usbAncestor", ""}}), true},
        {"usb disk change", event("change", "block", "/dev/sdb", {{"ID_BUS", "usb"}}), false},
        {"disk not on USB", event("add", "block", "/dev/sda", {{"ID_BUS", "ata"}}), false},
        {"another subsystem", event("add", "input", "/dev/input/event0"), true},
        {"unknown action", event("move", "input", "/dev/input/event0"), false},
    };
    QStringList critical;
    // The sink is set only around the filter calls and reset with an empty function after them, so
    // the count below covers shouldKeepUdevEvent alone. Exactly one case is expected to log a
    // critical line about an empty devnode.
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType type, const QString& line) {
        if (type == QtCriticalMsg)
            critical.append(line);
    });
    for (const Case& c : cases)
        EXPECT_EQ(shouldKeepUdevEvent(c.ev), c.keep) << c.name;
    quarnel::core::logging::setLogSinkForTesting({});
    // ASSERT, so critical[0] is read only when that line exists.
    ASSERT_EQ(critical.size(), 1);
    EXPECT_TRUE(critical[0].contains("UdevDeviceMonitor: devnode is empty \"\"")) << critical[0].toStdString();
}

// The snapshot reads sysfs; whatever this machine holds, only kept Add events come back.
TEST(UdevDeviceMonitorTest, SnapshotReturnsOnlyKeptAddEvents)
{
    // An empty snapshot passes too. Each event returned must be an Add that the filter would keep.
    UdevDeviceMonitor monitor;
    for (const DeviceEvent& ev : monitor.snapshotExisting()) {
        EXPECT_EQ(ev.action, DeviceEventAction::Add);
        EXPECT_TRUE(shouldKeepUdevEvent(ev)) << ev.devnode.toStdString();
    }
    // start must report success on both calls, and stop is called twice after it.
    EXPECT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.start());
    monitor.stop();
    monitor.stop();
}

// Real libudev monitor, events injected in the test's own namespace in libudev's wire format.
TEST(UdevDeviceMonitorTest, InjectedEventsArriveConvertedAndFiltered)
{
    QUARNEL_REQUIRE_OWN_NETNS();
    UdevDeviceMonitor monitor;
    std::vector<DeviceEvent> events;
    // The callback appends in arrival order, and the checks below read the kept events by index in
    // the order they were sent.
    monitor.setCallback([&](const DeviceEvent& ev) { events.push_back(ev); });
    ASSERT_TRUE(monitor.start());
    UdevInjector inject;
    ASSERT_TRUE(inject.isOpen());

    // Kept: a whitelisted tty add whose properties carry vid, model and serial.
    ASSERT_TRUE(inject.send("add", "tty", "/devices/pci0/usb1/1-1/ttyUSB7/tty/ttyUSB7",
                            {{"DEVNAME", "/dev/ttyUSB7"}, {"ID_VENDOR_ID", "0403"}, {"ID_MODEL", "FT232R"},
                             {"ID_SERIAL_SHORT", "A5"}}));
    // Not kept: ttyS0 is not on the whitelist.
    ASSERT_TRUE(inject.send("add", "tty", "/devices/platform/serial8250/tty/ttyS0", {{"DEVNAME", "/dev/ttyS0"}}));
    // Not kept: a usb interface, even with a vendor id.
    ASSERT_TRUE(inject.send("add", "usb", "/devices/pci0/usb1/1-1/1-1:1.0",
                            {{"DEVTYPE", "usb_interface"}, {"ID_VENDOR_ID", "0403"}}));
    // A wrong filter hash: the kernel's socket filter drops it before libudev sees it (and so the
    // events that do arrive prove the injector's hash right).
    ASSERT_TRUE(inject.send("add", "usb", "/devices/pci0/usb1/1-2",
                            {{"DEVTYPE", "usb_device"}, {"ID_VENDOR_ID", "1111"}}, 0x12345678));
    // Not among the three events expected below.
    ASSERT_TRUE(inject.send("add", "net", "/devices/virtual/net/x0", {{"INTERFACE", "x0"}}));
    // Kept as Storage through ID_BUS usb.
    ASSERT_TRUE(inject.send("add", "block", "/devices/pci0/usb1/1-1/host0/block/sdb",
                            {{"DEVNAME", "/dev/sdb"}, {"DEVTYPE", "disk"}, {"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "D1"}}));
    // Kept: removal of a usb_device, converted with its vendor id.
    ASSERT_TRUE(inject.send("remove", "usb", "/devices/pci0/usb1/1-1",
                            {{"DEVNAME", "/dev/bus/usb/001/004"}, {"DEVTYPE", "usb_device"}, {"ID_VENDOR_ID", "0403"}}));
    // Waits for the three kept events before the count is checked as exactly three.
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 3; }));
    QCoreApplication::processEvents(); // nothing else may follow

    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, DeviceEventType::Serial);
    EXPECT_EQ(events[0].action, DeviceEventAction::Add);
    EXPECT_EQ(events[0].devnode, "/dev/ttyUSB7");
    EXPECT_EQ(events[0].vid, "0403");
    EXPECT_EQ(events[0].serial, "A5");
    EXPECT_EQ(events[0].model, "FT232R");
    // The injector sends a devpath without /sys, and the SYSPATH in props carries the /sys prefix.
    EXPECT_EQ(events[0].props.value("SYSPATH"), "/sys/devices/pci0/usb1/1-1/ttyUSB7/tty/ttyUSB7");
    EXPECT_EQ(events[1].type, DeviceEventType::Storage);
    EXPECT_EQ(events[1].devnode, "/dev/sdb");
    EXPECT_EQ(events[1].props.value("DEVTYPE"), "disk");
    EXPECT_EQ(events[2].type, DeviceEventType::Usb);
    EXPECT_EQ(events[2].action, DeviceEventAction::Remove);
    EXPECT_EQ(events[2].vid, "0403");
}

} // namespace
