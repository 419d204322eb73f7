/*
 * Tests the route-netlink path: parseRouteNetlinkDatagram walking raw bytes into LinkMessages,
 * LinkTable turning those messages into DeviceEvents only when something is new, the Windows stub
 * monitor on this platform, and NetlinkDeviceMonitor against the kernel in a network namespace of
 * the test's own. Datagram writes headers and attributes at fixed byte offsets, so a test can
 * forge lengths the parser has to refuse. The live tests gather events through setCallback and
 * wait with spinUntil while `ip` changes links.
 */
#include "device_bus/monitor/NetlinkDeviceMonitor.h"
#include "device_bus/monitor/RouteNetlinkMessages.h"

#include "support/OwnNetNamespace.h"
#include "core/logging/LogHandler.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace quarnel::device_bus::monitor;
using quarnel::testing::runIp;
using quarnel::testing::spinUntil;

// Builds route-netlink datagrams byte by byte, including malformed ones.
struct Datagram {
    std::vector<std::uint8_t> bytes;

    // memcpy writes at any offset, with no alignment needed, in host byte order as netlink uses.
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void put16(std::size_t at, std::uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }
    // Rounds the size up to a multiple of 4: 21 bytes become 24, 24 stay 24.
    void pad() { bytes.resize((bytes.size() + 3) & ~std::size_t(3)); }

    // Opens a message; returns its offset for finish().
    std::size_t begin(std::uint16_t type, std::uint32_t seq = 0)
    {
        const std::size_t at = bytes.size();
        // nlmsghdr holds length at 0, type at 4, flags at 6, sequence at 8 and port id at 12;
        // resize zero-fills flags and port id, and finish writes the length.
        bytes.resize(at + sizeof(nlmsghdr));
        put16(at + 4, type);
        put32(at + 8, seq);
        return at;
    }
    void link(std::int32_t ifindex, std::uint32_t flags)
    {
        const std::size_t at = bytes.size();
        // In ifinfomsg the interface index sits at offset 4 and the flags at 8; family, device
        // type and change mask stay zero.
        bytes.resize(at + sizeof(ifinfomsg));
        std::memcpy(bytes.data() + at + 4, &ifindex, 4);
        put32(at + 8, flags);
    }
    void attr(std::uint16_t type, const std::vector<std::uint8_t>& payload, int lengthOverride = -1)
    {
        const std::size_t at = bytes.size();
        bytes.resize(at + 4);
        // lengthOverride writes a false rta_len while the bytes actually appended stay the same;
        // attributes are not padded here.
        put16(at, std::uint16_t(lengthOverride >= 0 ? lengthOverride : int(payload.size() + 4)));
        put16(at + 2, type);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    void name(const char* text, bool nul = true)
    {
        std::vector<std::uint8_t> p(text, text + std::strlen(text));
        if (nul)
            p.push_back(0);
        attr(IFLA_IFNAME, p);
    }
    void finish(std::size_t at, std::int64_t lengthOverride = -1)
    {
        pad();
        // Pads first, so a true length always includes the padding; an override leaves the bytes
        // as they are and only misstates the length.
        put32(at, std::uint32_t(lengthOverride >= 0 ? lengthOverride : std::int64_t(bytes.size() - at)));
    }
    void newLink(std::int32_t ifindex, const char* ifname, std::uint32_t flags = 0, std::uint16_t type = RTM_NEWLINK)
    {
        const std::size_t at = begin(type);
        link(ifindex, flags);
        if (ifname)
            name(ifname);
        finish(at);
    }
};

struct Expect {
    LinkMessage::Kind kind;
    std::int32_t ifindex;
    const char* ifname;
    bool running;
};

TEST(NetlinkDeviceMonitorTest, DatagramWalkTakesOnlyWhatFits)
{
    struct Case {
        const char* name;
        Datagram d;
        std::vector<Expect> expect;
    };
    std::vector<Case> cases;
    {
        // The address message yields nothing, error and done messages yield their kind only, and
        // running follows IFF_RUNNING alone: veth1 is up but not running.
        Case c{"links among control, address and route messages", {}, {}};
        c.d.newLink(2, "eth0", IFF_UP | IFF_RUNNING);
        std::size_t at = c.d.begin(RTM_NEWADDR);
        c.d.bytes.resize(c.d.bytes.size() + 8);
        c.d.finish(at);
        at = c.d.begin(NLMSG_ERROR);
        c.d.bytes.resize(c.d.bytes.size() + 20);
        c.d.finish(at);
        c.d.newLink(3, "veth1", IFF_UP, RTM_DELLINK);
        at = c.d.begin(NLMSG_DONE);
        c.d.finish(at);
        c.d.newLink(4, nullptr, 0);
        c.expect = {{LinkMessage::Kind::NewLink, 2, "eth0", true},
                    {LinkMessage::Kind::Error, 0, "", false},
                    {LinkMessage::Kind::DelLink, 3, "veth1", false},
                    {LinkMessage::Kind::Done, 0, "", false},
                    {LinkMessage::Kind::NewLink, 4, "", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"a message longer than what is left ends the walk", {}, {}};
        c.d.newLink(2, "a");
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(5, 0);
        // The second message claims 4096 bytes but far fewer remain, so only the first message is
        // returned.
        c.d.finish(at, 4096);
        c.expect = {{LinkMessage::Kind::NewLink, 2, "a", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"a length near 2^32 cannot wrap the walk", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(5, 0);
        // No message is returned, not even the well-formed one after the huge length.
        c.d.finish(at, 0xFFFFFFFCu);
        c.d.newLink(6, "b");
        cases.push_back(std::move(c));
    }
    {
        Case c{"a length that is not a multiple of 4 ends the walk", {}, {}};
        c.d.newLink(2, "a");
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(5, 0);
        c.d.name("xyz");
        // 37 is not a multiple of 4, so the walk stops and the valid message after it is lost too.
        c.d.finish(at, 37);
        c.d.newLink(6, "b");
        c.expect = {{LinkMessage::Kind::NewLink, 2, "a", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"lengths below the header end the walk", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        // 8 is below the 16-byte header, so nothing at all is returned.
        c.d.finish(at, 8);
        c.d.newLink(6, "b");
        cases.push_back(std::move(c));
    }
    {
        Case c{"a link message too short for its ifinfomsg is skipped", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        // Only 8 body bytes, fewer than an ifinfomsg: this message is dropped but the walk goes
        // on, unlike a bad length, and "b" is read.
        c.d.bytes.resize(c.d.bytes.size() + 8);
        c.d.finish(at);
        c.d.newLink(6, "b");
        c.expect = {{LinkMessage::Kind::NewLink, 6, "b", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"an attribute longer than its message ends the attribute walk", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(7, IFF_RUNNING);
        c.d.name("first");
        // The attribute claims 0xFFFF bytes, more than its message; the attribute walk stops with
        // "first" kept, and the message walk still reaches "next".
        c.d.attr(IFLA_IFNAME, {'x', 0}, 0xFFFF);
        c.d.finish(at);
        c.d.newLink(8, "next");
        c.expect = {{LinkMessage::Kind::NewLink, 7, "first", true}, {LinkMessage::Kind::NewLink, 8, "next", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"attribute lengths below 4 end the attribute walk", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(7, 0);
        // rta_len 2 is below an attribute header, so "never" is not read and the message is
        // reported with an empty name.
        c.d.attr(IFLA_MTU, {}, 2);
        c.d.name("never");
        c.d.finish(at);
        c.expect = {{LinkMessage::Kind::NewLink, 7, "", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"the last name wins; a name without NUL stops at its payload's end", {}, {}};
        const std::size_t at = c.d.begin(RTM_NEWLINK);
        c.d.link(9, 0);
        c.d.name("old");
        c.d.attr(IFLA_MTU, {0xdc, 0x05, 0, 0});
        // No NUL: the name is the payload's five bytes, and it replaces "old".
        c.d.name("abcde", false);
        c.d.finish(at);
        c.expect = {{LinkMessage::Kind::NewLink, 9, "abcde", false}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"a datagram shorter than a header", {}, {}};
        c.d.bytes = {0x10, 0, 0};
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        // A heap copy of exactly the datagram's size, so that ASan sees any read past its end.
        std::vector<std::uint8_t> exact(c.d.bytes);
        std::unique_ptr<std::uint8_t[]> heap(new std::uint8_t[exact.size() + 1]);
        // The buffer is one byte larger and the copy starts at offset 1, so the datagram's last
        // byte is the allocation's last byte.
        std::memcpy(heap.get() + 1, exact.data(), exact.size()); // misaligned on purpose
        const std::vector<LinkMessage> got = parseRouteNetlinkDatagram(heap.get() + 1, exact.size());
        ASSERT_EQ(got.size(), c.expect.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expect[i].kind) << c.name << " #" << i;
            // Only link messages carry index, name and running state; other kinds are checked by
            // kind alone.
            if (got[i].kind == LinkMessage::Kind::NewLink || got[i].kind == LinkMessage::Kind::DelLink) {
                EXPECT_EQ(got[i].ifindex, c.expect[i].ifindex) << c.name << " #" << i;
                EXPECT_EQ(got[i].ifname, QString(c.expect[i].ifname)) << c.name << " #" << i;
                EXPECT_EQ(got[i].running, c.expect[i].running) << c.name << " #" << i;
            }
        }
    }
}

TEST(NetlinkDeviceMonitorTest, LinkTableReportsOnlyNews)
{
    auto link = [](LinkMessage::Kind kind, int index, const char* name, bool running) {
        LinkMessage m;
        m.kind = kind;
        m.ifindex = index;
        m.ifname = name;
        m.running = running;
        return m;
    };
    using K = LinkMessage::Kind;
    struct Step { LinkMessage msg; int action; const char* name; bool up; }; // action -1: nothing
    // The table keys interfaces by index: a first sighting is Add, a change of running state or
    // name is Change, an identical message is nothing, and after a DelLink the same index counts
    // as new again. A DelLink for an index never seen is still reported.
    const Step steps[] = {
        {link(K::NewLink, 5, "v0", false), int(DeviceEventAction::Add), "v0", false},
        {link(K::NewLink, 5, "v0", false), -1, "", false},           // repeat (admin up only)
        {link(K::NewLink, 5, "v0", true), int(DeviceEventAction::Change), "v0", true},
        {link(K::NewLink, 5, "w0", true), int(DeviceEventAction::Change), "w0", true}, // rename
        {link(K::DelLink, 5, "w0", true), int(DeviceEventAction::Remove), "w0", true},
        {link(K::NewLink, 5, "w0", true), int(DeviceEventAction::Add), "w0", true},
        {link(K::DelLink, 9, "never", false), int(DeviceEventAction::Remove), "never", false},
        {link(K::NewLink, 9, "x", false), int(DeviceEventAction::Add), "x", false},
        {link(K::Done, 0, "", false), -1, "", false},
    };
    LinkTable table;
    for (const Step& s : steps) {
        const auto ev = table.apply(s.msg);
        ASSERT_EQ(ev.has_value(), s.action >= 0) << s.msg.ifindex << " " << s.msg.ifname.toStdString();
        if (!ev)
            continue;
        EXPECT_EQ(int(ev->action), s.action);
        EXPECT_EQ(ev->type, DeviceEventType::NetInterface);
        EXPECT_EQ(ev->subsystem, "net");
        EXPECT_EQ(ev->ifname, s.name);
        EXPECT_EQ(ev->ifindex, s.msg.ifindex);
        EXPECT_EQ(ev->linkUp, s.up);
    }
    // seed records an interface without an event, so a matching NewLink afterwards is not news.
    table.seed(11, "seeded", true);
    EXPECT_FALSE(table.apply(link(K::NewLink, 11, "seeded", true)).has_value());
    // Returns a removal event for each remembered index outside the set and leaves only those kept
    // in `seen`.
    const auto removed = table.removeAllBut({9});
    ASSERT_EQ(removed.size(), 2u); // 5 and 11
    EXPECT_EQ(table.seen, (QSet<std::int32_t>{9}));
}

TEST(NetlinkDeviceMonitorTest, StubMonitorDoesNothingButSaySo)
{
    QStringList warnings;
    // The sink collects warnings only; it captures `warnings` by reference and is cleared below
    // before that list goes out of scope.
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType type, const QString& line) {
        if (type == QtWarningMsg)
            warnings.append(line);
    });
    {
        WindowsDeviceMonitor stub;
        EXPECT_TRUE(stub.start());
        EXPECT_TRUE(stub.snapshotExisting().empty());
        stub.stop();
    }
    quarnel::core::logging::setLogSinkForTesting({});
    // start, snapshotExisting and stop together log exactly one warning.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("WindowsDeviceMonitor is not available on this platform"));
}

// The monitor in a namespace of the test's own, with veth pairs made and removed by `ip`.
class NetlinkInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUARNEL_REQUIRE_OWN_NETNS();
        // Every event the monitor delivers is kept, so a test can search the history with
        // sawEvent.
        monitor.setCallback([this](const DeviceEvent& ev) { events.push_back(ev); });
    }
    bool sawEvent(DeviceEventAction action, const QString& ifname, int linkUp = -1) const
    {
        for (const DeviceEvent& ev : events) {
            if (ev.action == action && ev.ifname == ifname && (linkUp < 0 || ev.linkUp == bool(linkUp)))
                return true;
        }
        return false;
    }
    // if_nametoindex gives 0 for a name the namespace does not have.
    int ifindexOf(const QString& ifname) const { return int(::if_nametoindex(qPrintable(ifname))); }

    NetlinkDeviceMonitor monitor;
    std::vector<DeviceEvent> events;
};

TEST_F(NetlinkInNamespace, SeesVethPairsComeChangeAndGo)
{
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.start()); // once open, it stays the one socket
    ASSERT_TRUE(runIp({"link", "add", "nla0", "type", "veth", "peer", "name", "nlb0"}));
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Add, "nla0") && sawEvent(DeviceEventAction::Add, "nlb0"); }));
    const int index = ifindexOf("nla0");
    ASSERT_GT(index, 0);

    ASSERT_TRUE(runIp({"link", "set", "nla0", "up"}));
    ASSERT_TRUE(runIp({"link", "set", "nlb0", "up"}));
    // A veth end reports running only once both ends are up, so the Change with linkUp 1 comes
    // after nlb0 is up.
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Change, "nla0", 1); }));
    ASSERT_TRUE(runIp({"link", "set", "nlb0", "down"}));
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Change, "nla0", 0); }));
    ASSERT_TRUE(runIp({"link", "set", "nla0", "down"}));
    ASSERT_TRUE(runIp({"link", "set", "nla0", "name", "nlr0"}));
    // With the index unchanged, a rename arrives as a Change carrying the new name.
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Change, "nlr0"); }));
    ASSERT_TRUE(runIp({"link", "del", "nlr0"}));
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Remove, "nlr0") && sawEvent(DeviceEventAction::Remove, "nlb0"); }));
    for (const DeviceEvent& ev : events) {
        if (ev.ifname == "nlr0") {
            // Every event for the renamed interface keeps the index it had before the rename.
            EXPECT_EQ(ev.ifindex, index);
        }
    }

    // After a restart every interface is new again.
    ASSERT_TRUE(runIp({"link", "add", "nlc0", "type", "veth", "peer", "name", "nld0"}));
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Add, "nlc0"); }));
    monitor.stop();
    events.clear();
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(runIp({"link", "set", "nlc0", "mtu", "1400"}));
    // After stop the table starts empty, so the first message about nlc0, here from the MTU
    // change, is reported as Add.
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Add, "nlc0"); }));
    ASSERT_TRUE(runIp({"link", "del", "nlc0"}));
}

TEST_F(NetlinkInNamespace, IgnoresDatagramsNotFromTheKernel)
{
    ASSERT_TRUE(monitor.start());
    const std::uint32_t port = monitor.portId();
    ASSERT_NE(port, 0u);
    // A second netlink socket in this process addresses a well-formed NEWLINK to the monitor's
    // port; it does not come from the kernel, so it must not become an event.
    const int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    Datagram d;
    d.newLink(4242, "forged", IFF_RUNNING);
    sockaddr_nl to;
    std::memset(&to, 0, sizeof to);
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(::sendto(forger, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(d.bytes.size()));
    ::close(forger);
    // A real change after the forged one: once it arrives, the forged datagram was read before it.
    ASSERT_TRUE(runIp({"link", "add", "nlf0", "type", "veth", "peer", "name", "nlg0"}));
    ASSERT_TRUE(spinUntil([&] { return sawEvent(DeviceEventAction::Add, "nlf0"); }));
    EXPECT_FALSE(sawEvent(DeviceEventAction::Add, "forged"));
    ASSERT_TRUE(runIp({"link", "del", "nlf0"}));
}

// Removals lost in a receive-buffer overrun come back through a fresh dump, also for an interface
// that only the start-up snapshot reported.
TEST_F(NetlinkInNamespace, OverrunResynchronisesAndReportsLostRemovals)
{
    ASSERT_TRUE(runIp({"link", "add", "nlo0", "type", "veth", "peer", "name", "nlo1"}));
    // Called before start, the snapshot already lists existing links as Add with a real index.
    const std::vector<DeviceEvent> snapshot = monitor.snapshotExisting();
    EXPECT_TRUE(std::any_of(snapshot.begin(), snapshot.end(), [](const DeviceEvent& ev) {
        return ev.ifname == "nlo0" && ev.action == DeviceEventAction::Add && ev.ifindex > 0;
    }));
    ASSERT_TRUE(monitor.start());

    QStringList warnings;
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType type, const QString& line) {
        if (type == QtWarningMsg)
            warnings.append(line);
    });
    // No event loop runs while the flood and the removal happen, so the socket's buffer fills and
    // the kernel drops what follows, the removal among it.
    // The flood stays: deleting links is slow, and the namespace goes with the process.
    QByteArray add;
    for (int i = 0; i < 150; ++i)
        add += QStringLiteral("link add nlx%1 type veth peer name nly%1\n").arg(i).toUtf8();
    // "-batch -" makes ip read the 150 commands from the input passed as runIp's second argument.
    ASSERT_TRUE(runIp({"-batch", "-"}, add));
    // Deleting nlo0 removes its peer nlo1 as well, so both removals are expected.
    ASSERT_TRUE(runIp({"link", "del", "nlo0"}));
    const bool removed = spinUntil([&] {
        return sawEvent(DeviceEventAction::Remove, "nlo0") && sawEvent(DeviceEventAction::Remove, "nlo1");
    });
    quarnel::core::logging::setLogSinkForTesting({});
    EXPECT_TRUE(removed);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const QString& l) { return l.contains("overrun"); }))
        << "the flood did not overrun the socket buffer; the case proved nothing";
}

// A datagram cut by a receive buffer too small for it is noticed: the buffer grows and a fresh dump
// brings back what the cut datagram held.
TEST_F(NetlinkInNamespace, TruncatedDatagramGrowsTheBufferAndResynchronises)
{
    // Each veth link message is longer than 256 bytes, so the first one read is cut.
    monitor.setReceiveBufferSize(256); // smaller than a veth link message
    ASSERT_TRUE(monitor.start());
    QStringList warnings;
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType type, const QString& line) {
        if (type == QtWarningMsg)
            warnings.append(line);
    });
    ASSERT_TRUE(runIp({"link", "add", "nlt0", "type", "veth", "peer", "name", "nlt1"}));
    const bool added = spinUntil([&] { return sawEvent(DeviceEventAction::Add, "nlt0") && sawEvent(DeviceEventAction::Add, "nlt1"); });
    quarnel::core::logging::setLogSinkForTesting({});
    EXPECT_TRUE(added);
    // The monitor logs the cut; the Add events above then come from the fresh dump made after the
    // buffer grows.
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const QString& l) { return l.contains("was cut"); }));
}

} // namespace
