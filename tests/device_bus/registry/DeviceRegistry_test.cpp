/*
 * Checks DeviceRegistry in two roles. First, its static builders turn a DeviceEvent into a stable
 * key, a preferred node id, an endpoint, a name and node params. Second, it feeds two stores: a
 * DeviceTreeModel written by hot-plug events, and a device table keyed by id. The stable key is
 * how a later event finds its node again, so an event whose key comes out empty writes nothing.
 * makeEvent gives each case an Add event of one type and subsystem for the case to fill in.
 */
#include "device_bus/registry/DeviceRegistry.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>

namespace {

using quarnel::device_bus::monitor::DeviceEvent;
using quarnel::device_bus::monitor::DeviceEventAction;
using quarnel::device_bus::monitor::DeviceEventType;
using quarnel::device_bus::registry::DeviceRegistry;
using quarnel::devices::DeviceInfo;

DeviceEvent makeEvent(DeviceEventType type, const char* subsystem)
{
    DeviceEvent ev;
    ev.type = type;
    ev.action = DeviceEventAction::Add;
    ev.subsystem = subsystem;
    return ev;
}

// A key is a type word, a rule and a value joined by "|". tty events try syspath with devnode,
// then devnode, syspath, serial. Net tries ifname, then ifindex (0 counts), then the vpidpath form
// with devicePath. Usb tries serial, then vid:pid with syspath. A Serial event of another
// subsystem still takes the devnode rule, and so does a tty event typed Usb, which keeps "usb" as
// its word. With nothing to go on, the key is empty.
TEST(DeviceRegistryTest, StableKeysFollowTheFirstRuleThatApplies)
{
    struct Case {
        const char* name;
        DeviceEvent ev;
        QString key;
    };
    // An empty syspath leaves SYSPATH out of props, so "no syspath" and "empty syspath" are one
    // case here.
    auto tty = [](const char* devnode, const char* syspath, const char* serial) {
        DeviceEvent ev = makeEvent(DeviceEventType::Serial, "tty");
        ev.devnode = devnode;
        ev.serial = serial;
        if (*syspath)
            ev.props.insert("SYSPATH", syspath);
        return ev;
    };
    DeviceEvent serialOtherSubsystem = tty("/dev/ttyUSB0", "", "");
    serialOtherSubsystem.subsystem = "usb-serial";
    DeviceEvent ttyOfUsbType = tty("/dev/ttyACM0", "", "");
    ttyOfUsbType.type = DeviceEventType::Usb;
    DeviceEvent netIndex0 = makeEvent(DeviceEventType::NetInterface, "net");
    netIndex0.ifindex = 0;
    DeviceEvent netNoIndex = makeEvent(DeviceEventType::NetInterface, "net");
    netNoIndex.devicePath = "/x";
    DeviceEvent net = makeEvent(DeviceEventType::NetInterface, "net");
    net.ifname = "veth0";
    net.ifindex = 5;
    DeviceEvent usbVidPidPath = makeEvent(DeviceEventType::Usb, "usb");
    usbVidPidPath.vid = "0403";
    usbVidPidPath.pid = "6001";
    usbVidPidPath.props.insert("SYSPATH", "/sys/u");
    usbVidPidPath.devnode = "/dev/bus/usb/001/002";
    DeviceEvent usbPidOnly = makeEvent(DeviceEventType::Usb, "usb");
    usbPidOnly.pid = "6001";
    DeviceEvent usbSerial = usbVidPidPath;
    usbSerial.serial = "A1";
    // With no vid or pid the vpidpath value is ":" and the devnode fills the path slot, giving
    // unknown|vpidpath|:|/dev/sda.
    DeviceEvent unknownDevnode = makeEvent(DeviceEventType::Unknown, "block");
    unknownDevnode.devnode = "/dev/sda";

    const Case cases[] = {
        {"tty with both: syspath first", tty("/dev/ttyUSB0", "/sys/t", "S"), "serial|syspath|/sys/t|devnode|/dev/ttyUSB0"},
        {"tty with devnode only", tty("/dev/ttyUSB0", "", "S"), "serial|devnode|/dev/ttyUSB0"},
        {"tty with syspath only", tty("", "/sys/t", "S"), "serial|syspath|/sys/t"},
        {"tty with serial only", tty("", "", "S"), "serial|serial|S"},
        {"tty with nothing", tty("", "", ""), ""},
        {"Serial of another subsystem", serialOtherSubsystem, "serial|devnode|/dev/ttyUSB0"},
        {"tty of Usb type keeps its type word", ttyOfUsbType, "usb|devnode|/dev/ttyACM0"},
        {"net by name", net, "network|ifname|veth0"},
        {"net by index 0", netIndex0, "network|ifindex|0"},
        {"net without index falls to the path", netNoIndex, "network|vpidpath|:|/x"},
        {"usb by vid, pid and syspath", usbVidPidPath, "usb|vpidpath|0403:6001|/sys/u"},
        {"usb with pid only", usbPidOnly, "usb|vpidpath|:6001|"},
        {"usb by serial", usbSerial, "usb|serial|A1"},
        {"unknown by devnode", unknownDevnode, "unknown|vpidpath|:|/dev/sda"},
        {"usb with nothing", makeEvent(DeviceEventType::Usb, "usb"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceRegistry::buildStableKey(c.ev), c.key) << c.name;
}

// Serial-port and net events get dev_ plus 12 lowercase hex digits. Events with a device serial
// get dev_serial_ plus the serial when it holds only letters, digits and "._:-". Otherwise they
// get the serial with each other character replaced, then "_" and 8 hex digits of a hash of the
// raw text.
TEST(DeviceRegistryTest, PreferredIdsHashSerialPortsAndKeepSerialsToASafeCharacterSet)
{
    static const QRegularExpression hashed("^dev_[0-9a-f]{12}$");
    DeviceEvent port = makeEvent(DeviceEventType::Serial, "tty");
    port.devnode = "/dev/ttyUSB0";
    port.serial = "A1";
    const QString portKey = DeviceRegistry::buildStableKey(port);
    // The port carries serial A1 and still gets the hashed form, not dev_serial_A1.
    EXPECT_TRUE(hashed.match(DeviceRegistry::buildPreferredNodeId(port, portKey)).hasMatch());
    DeviceEvent nameless = makeEvent(DeviceEventType::NetInterface, "net");
    nameless.ifname = "eth0";
    EXPECT_TRUE(hashed.match(DeviceRegistry::buildPreferredNodeId(nameless, "network|ifname|eth0")).hasMatch());

    // Serial numbers are device-supplied text. Clean ones keep today's ids; others are cleaned and
    // told apart by a hash of the raw text.
    struct Case { QString serial; QString id; };
    const Case clean[] = {
        {"A1B2-c3_d4.e5:f6", "dev_serial_A1B2-c3_d4.e5:f6"},
        {"0123456789", "dev_serial_0123456789"},
    };
    for (const Case& c : clean) {
        DeviceEvent ev = makeEvent(DeviceEventType::Usb, "usb");
        ev.serial = c.serial;
        EXPECT_EQ(DeviceRegistry::buildPreferredNodeId(ev, "k"), c.id);
    }
    // The first group must be as long as the raw serial, because each character outside the set is
    // replaced by exactly one. So "a/b" keeps its 3 characters and the accented serial its 5.
    static const QRegularExpression mended("^dev_serial_([A-Za-z0-9._:-]*)_([0-9a-f]{8})$");
    // Covers separators, a trailing slash, a space, a quote, a backslash, a non-ASCII letter and a
    // line feed.
    const QString dirty[] = {"../../etc", "a/b", "a b", "a\"b", "a\\b", QString::fromUtf8("s\xc3\xa9rie"), "a\nb", "a/b/"};
    QStringList ids;
    for (const QString& serial : dirty) {
        DeviceEvent ev = makeEvent(DeviceEventType::Storage, "block");
        ev.serial = serial;
        const QString id = DeviceRegistry::buildPreferredNodeId(ev, "k");
        const auto m = mended.match(id);
        ASSERT_TRUE(m.hasMatch()) << id.toStdString();
        EXPECT_EQ(m.captured(1).size(), serial.size()) << id.toStdString();
        ids.append(id);
    }
    // "a/b", "a b", "a\"b", "a\\b" and "a\nb" all clean to "a_b" yet stay apart.
    ids.removeDuplicates();
    // Equal to the input count, because the hash keeps apart serials whose cleaned text is the
    // same.
    EXPECT_EQ(ids.size(), std::size(dirty));
    EXPECT_EQ(DeviceRegistry::safeIdText("a_b"), "a_b");
    // Text that needed cleaning does not come out as the plain cleaned text, so "a/b" does not
    // share an id with a serial that was "a_b".
    EXPECT_NE(DeviceRegistry::safeIdText("a/b"), "a_b");
}

// For net, the endpoint and name are the ifname. Otherwise the endpoint prefers devnode, then
// devicePath, then SYSPATH, as the steps below add each one. The name is the model, else the
// subsystem. Params hold online true plus only the fields that are set.
TEST(DeviceRegistryTest, EndpointNameAndParams)
{
    DeviceEvent net = makeEvent(DeviceEventType::NetInterface, "net");
    net.ifname = "veth0";
    net.ifindex = 7;
    EXPECT_EQ(DeviceRegistry::inferEndpoint(net), "veth0");
    EXPECT_EQ(DeviceRegistry::inferName(net), "veth0");
    EXPECT_EQ(DeviceRegistry::buildParams(net),
              (QJsonObject{{"online", true}, {"ifname", "veth0"}, {"ifindex", 7}, {"subsystem", "net"}}));
    // ifindex goes into the params as a JSON number, not text.
    EXPECT_TRUE(DeviceRegistry::buildParams(net).value("ifindex").isDouble());

    DeviceEvent usb = makeEvent(DeviceEventType::Usb, "usb");
    usb.props.insert("SYSPATH", "/sys/u");
    EXPECT_EQ(DeviceRegistry::inferEndpoint(usb), "/sys/u");
    EXPECT_EQ(DeviceRegistry::inferName(usb), "usb");
    usb.devicePath = "/p";
    EXPECT_EQ(DeviceRegistry::inferEndpoint(usb), "/p");
    usb.model = "Stick";
    usb.devnode = "/dev/sdb";
    EXPECT_EQ(DeviceRegistry::inferEndpoint(usb), "/dev/sdb");
    EXPECT_EQ(DeviceRegistry::inferName(usb), "Stick");
    usb.vid = "0781";
    usb.pid = "5567";
    usb.serial = "S1";
    usb.vendor = "V";
    // SYSPATH sits in props yet does not appear in the params.
    EXPECT_EQ(DeviceRegistry::buildParams(usb),
              (QJsonObject{{"online", true}, {"vid", "0781"}, {"pid", "5567"}, {"serial", "S1"}, {"vendor", "V"},
                           {"model", "Stick"}, {"subsystem", "usb"}, {"devicePath", "/p"}, {"devnode", "/dev/sdb"}}));
}

// Both calls return false and leave the tree unchanged in three cases: an event without a stable
// key, a registry built without a tree, and (for markOffline) a key never upserted. A repeated
// upsert of the same event updates the one node.
TEST(DeviceRegistryTest, HotPlugEventsWriteTheTree)
{
    auto tree = std::make_shared<DeviceTreeModel>();
    DeviceRegistry registry(tree);

    DeviceEvent nothing = makeEvent(DeviceEventType::Usb, "usb");
    EXPECT_FALSE(registry.upsertFromMonitorEvent(nothing));
    EXPECT_FALSE(registry.markOfflineFromMonitorEvent(nothing));
    EXPECT_TRUE(tree->nodes().isEmpty());

    DeviceEvent usb = makeEvent(DeviceEventType::Usb, "usb");
    usb.serial = "X9";
    usb.devnode = "/dev/bus/usb/001/004";
    EXPECT_FALSE(registry.markOfflineFromMonitorEvent(usb)); // never added
    ASSERT_TRUE(registry.upsertFromMonitorEvent(usb));
    ASSERT_EQ(tree->nodes().size(), 1);
    const QString firstSeen = tree->nodes()[0].params.value("lastSeenTs").toString();
    // lastSeenTs is UTC with whole seconds and a trailing Z.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(firstSeen).hasMatch());
    EXPECT_EQ(tree->nodes()[0].id, "dev_serial_X9");
    EXPECT_EQ(tree->nodes()[0].type, "usb");
    EXPECT_TRUE(registry.upsertFromMonitorEvent(usb));
    EXPECT_EQ(tree->nodes().size(), 1);

    // The disk on that stick shares the serial number and so the node.
    DeviceEvent disk = makeEvent(DeviceEventType::Storage, "block");
    disk.serial = "X9";
    disk.devnode = "/dev/sdb";
    // The disk's key differs from the stick's by its type word. It is found through the preferred
    // id dev_serial_X9, and the node takes the disk's type, endpoint and key.
    ASSERT_TRUE(registry.upsertFromMonitorEvent(disk));
    ASSERT_EQ(tree->nodes().size(), 1);
    EXPECT_EQ(tree->nodes()[0].type, "storage");
    EXPECT_EQ(tree->nodes()[0].endpoint, "/dev/sdb");
    EXPECT_EQ(tree->nodes()[0].params.value("stableKey").toString(), "storage|serial|X9");
    EXPECT_FALSE(registry.markOfflineFromMonitorEvent(usb)); // no longer the stored key
    EXPECT_TRUE(registry.markOfflineFromMonitorEvent(disk));
    // Marking offline changes the online param only; enabled stays true.
    EXPECT_EQ(tree->nodes()[0].params.value("online"), QJsonValue(false));
    EXPECT_TRUE(tree->nodes()[0].enabled);

    DeviceRegistry noTree(nullptr);
    EXPECT_FALSE(noTree.upsertFromMonitorEvent(usb));
    EXPECT_FALSE(noTree.markOfflineFromMonitorEvent(usb));
}

// A device with an id has one record under it; devices without one (-1, every serial line) keep a
// record per endpoint, listed in the order they came, and each goes alone.
TEST(DeviceRegistryTest, DeviceTableKeepsOneRecordPerIdAndOnePerLineWithoutAnId)
{
    // A record with an id replaces the earlier record of that id. A record with id -1 replaces
    // only the one with the same endpoint.
    DeviceRegistry registry(nullptr);
    const auto device = [](int id, const char* endpoint, int address = 0) {
        DeviceInfo info;
        info.id = id;
        info.endpoint = endpoint;
        info.address = address;
        return info;
    };
    registry.registerDevice(device(-1, "/dev/ttyA"));
    registry.registerDevice(device(3, "/dev/ttyUSB3"));
    registry.registerDevice(device(-1, "/dev/ttyB"));
    registry.registerDevice(device(3, "/dev/ttyUSB3b", 7)); // replaces the first record of id 3
    registry.registerDevice(device(-1, "/dev/ttyA", 9));    // replaces the line's own record
    const auto endpoints = [&] {
        std::vector<QString> listed;
        for (const DeviceInfo& info : registry.listDevices())
            listed.push_back(info.endpoint);
        return listed;
    };
    // A replaced record moves to the end. After the two replacements, /dev/ttyB is first, then id
    // 3's new record, then /dev/ttyA.
    EXPECT_EQ(endpoints(), (std::vector<QString>{"/dev/ttyB", "/dev/ttyUSB3b", "/dev/ttyA"}));
    EXPECT_EQ(registry.findById(-1)->address, 9) << "the record registered last";
    EXPECT_EQ(registry.findById(3)->endpoint, "/dev/ttyUSB3b");
    EXPECT_FALSE(registry.findById(4).has_value());

    registry.unregisterDevice(-1, "/dev/ttyA");
    EXPECT_EQ(endpoints(), (std::vector<QString>{"/dev/ttyB", "/dev/ttyUSB3b"}));
    // With /dev/ttyA gone, findById(-1) answers with the remaining /dev/ttyB.
    EXPECT_EQ(registry.findById(-1)->endpoint, "/dev/ttyB");
    registry.unregisterDevice(-1, "/dev/ttyA"); // gone already
    registry.unregisterDevice(3, "/dev/elsewhere"); // an id of its own: the endpoint plays no part
    EXPECT_EQ(endpoints(), (std::vector<QString>{"/dev/ttyB"}));
    registry.registerDevice(device(-1, "/dev/ttyC"));
    // An id with no record is ignored.
    registry.unregisterDevice(4);
    registry.unregisterDevice(-1); // every record of the id
    EXPECT_TRUE(registry.listDevices().empty());
}

} // namespace
