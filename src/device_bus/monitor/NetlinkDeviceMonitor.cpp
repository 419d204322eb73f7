/*
 * Watches network links over a non-blocking route netlink socket subscribed to link notifications
 * and turns them into DeviceEvents. start opens the socket and a notifier that calls onReadable,
 * which reads at most 64 datagrams a turn and passes only the kernel's to handleDatagram. There
 * m_links turns each link message into an event or none. An overrun or a cut datagram requests a
 * full link dump under a fresh sequence number; on that dump's Done message, links it did not list
 * are removed with events. snapshotExisting seeds m_links from getifaddrs, and stop clears all of
 * this state. WindowsDeviceMonitor only warns on start and yields no events.
 */
#include "device_bus/monitor/NetlinkDeviceMonitor.h"

#include <QDebug>
#include <QSocketNotifier>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarnel::device_bus::monitor {

namespace {

// Large enough for any link message the kernel sends in one datagram today; a datagram that still
// does not fit is detected (MSG_TRUNC), the buffer grows up to the cap, and the links are dumped
// again since the cut datagram's messages are lost.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// The buffer doubles on each cut datagram but stops here: 64 KiB becomes 1 MiB after four cuts.
constexpr std::size_t kReceiveBufferCap = 1024 * 1024;

// Datagrams handled per notification. The notifier is level-triggered, so what is left brings the
// reader back on the next turn of the event loop; in between, the main thread's other work (the
// serial ports) runs, where a steady stream of link changes would otherwise hold it here.
constexpr int kMaxDatagramsPerTurn = 64;

} // namespace

NetlinkDeviceMonitor::NetlinkDeviceMonitor(QObject* parent)
    : IDeviceMonitor(parent)
{
}

NetlinkDeviceMonitor::~NetlinkDeviceMonitor()
{
    stop();
}

bool NetlinkDeviceMonitor::start()
{
    // An open socket means already started; no second socket is opened.
    if (m_sock >= 0)
        return true;
    // Non-blocking, so recvmsg in onReadable never waits once the queue is empty.
    m_sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_sock < 0) {
        qCritical().nospace() << "NetlinkDeviceMonitor: socket failed errno=" << errno;
        return false;
    }
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    // Port 0 lets the kernel choose this socket's port id, which portId reads back.
    addr.nl_pid = 0;
    addr.nl_groups = RTMGRP_LINK;
    if (::bind(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        qCritical().nospace() << "NetlinkDeviceMonitor: bind failed errno=" << errno;
        // stop closes the socket and leaves m_sock at -1, so a later start tries again.
        stop();
        return false;
    }
    // The buffer is kept across restarts, including a size set by setReceiveBufferSize or grown
    // after a cut.
    if (m_buffer.empty())
        m_buffer.resize(kReceiveBufferSize);
    m_notifier = new QSocketNotifier(m_sock, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkDeviceMonitor::onReadable);
    qInfo().nospace() << "NetlinkDeviceMonitor started sock=" << m_sock;
    return true;
}

void NetlinkDeviceMonitor::stop()
{
    if (m_notifier) {
        // Disabled before deleteLater, because stop can run from a callback inside this notifier's
        // own activation; deleting it at once would destroy the signal's sender.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_sock >= 0) {
        ::close(m_sock);
        m_sock = -1;
    }
    // A restart begins with no known links and no dump pending.
    m_links.clear();
    m_resyncSeq = 0;
    m_resyncSeen.clear();
}

void NetlinkDeviceMonitor::setReceiveBufferSize(std::size_t bytes)
{
    // Sizes below 64 bytes are raised to 64, and the contents are zeroed.
    m_buffer.assign(std::max<std::size_t>(bytes, 64), 0);
}

std::uint32_t NetlinkDeviceMonitor::portId() const
{
    // 0 when the socket is closed or its name cannot be read.
    if (m_sock < 0)
        return 0;
    sockaddr_nl addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return 0;
    return addr.nl_pid;
}

void NetlinkDeviceMonitor::onReadable()
{
    // m_sock is checked on each pass because an event's callback may have stopped the monitor.
    for (int turn = 0; m_sock >= 0 && turn < kMaxDatagramsPerTurn; ++turn) {
        sockaddr_nl sender;
        std::memset(&sender, 0, sizeof sender);
        iovec iov{m_buffer.data(), m_buffer.size()};
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(m_sock, &msg, MSG_DONTWAIT);
        if (n < 0) {
            // An interrupted read is retried, and it still uses up one of the turn's passes.
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // The kernel dropped messages for us; which links went away is unknown now.
                qWarning() << "NetlinkDeviceMonitor: receive buffer overrun, listing the links again";
                requestLinkDump();
                continue;
            }
            // An empty queue ends the batch quietly; any other error is logged, and the batch ends
            // either way.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                qWarning().nospace() << "NetlinkDeviceMonitor: recv failed errno=" << errno;
            return;
        }
        if (n == 0)
            return;
        // Only datagrams from port 0, the kernel, are read; any other is skipped.
        if (msg.msg_namelen < sizeof(sockaddr_nl) || sender.nl_pid != 0) {
            qDebug() << "NetlinkDeviceMonitor: ignoring a datagram not sent by the kernel, port" << sender.nl_pid;
            continue;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            qWarning() << "NetlinkDeviceMonitor: datagram longer than" << m_buffer.size()
                       << "bytes was cut, listing the links again";
            // For example, a 64 KiB buffer becomes 128 KiB; the dump then retells every link,
            // covering the lost messages.
            if (m_buffer.size() < kReceiveBufferCap)
                m_buffer.resize(std::min(m_buffer.size() * 2, kReceiveBufferCap));
            requestLinkDump();
            continue;
        }
        handleDatagram(m_buffer.data(), std::size_t(n));
    }
}

void NetlinkDeviceMonitor::handleDatagram(const std::uint8_t* data, std::size_t length)
{
    for (const LinkMessage& msg : parseRouteNetlinkDatagram(data, length)) {
        // Replies to a dump carry the request's sequence number, and 0 never marks a pending dump.
        const bool ofResync = m_resyncSeq != 0 && msg.seq == m_resyncSeq;
        if (ofResync && msg.dumpInterrupted) {
            // Links changed while the kernel listed them: the listing may miss some; take it again.
            requestLinkDump();
            continue;
        }
        switch (msg.kind) {
        case LinkMessage::Kind::NewLink:
            // A link the dump lists is recorded as present, and it then also goes through apply
            // below so its state is updated.
            if (ofResync)
                m_resyncSeen.insert(msg.ifindex);
            break;
        case LinkMessage::Kind::Done:
            if (ofResync) {
                m_resyncSeq = 0;
                // Moved out, then cleared, so the set is certainly empty for the next dump.
                const QSet<std::int32_t> present = std::move(m_resyncSeen);
                m_resyncSeen.clear();
                // Links known before the dump but absent from it are reported as gone.
                for (const DeviceEvent& ev : m_links.removeAllBut(present)) {
                    emitEvent(ev);
                    if (m_sock < 0)
                        return;
                }
            }
            // Done and Error messages never reach apply.
            continue;
        case LinkMessage::Kind::Error:
            // A failed dump is abandoned; known links stay as they are until a later dump.
            if (ofResync) {
                qWarning() << "NetlinkDeviceMonitor: listing the links failed";
                m_resyncSeq = 0;
                m_resyncSeen.clear();
            }
            continue;
        case LinkMessage::Kind::DelLink: break;
        }
        // m_links decides whether the message yields an event; only one that does is emitted.
        if (const std::optional<DeviceEvent> ev = m_links.apply(msg)) {
            emitEvent(*ev);
            // The callback may have stopped the monitor; the rest of this datagram is moot then.
            if (m_sock < 0)
                return;
        }
    }
}

void NetlinkDeviceMonitor::requestLinkDump()
{
    if (m_sock < 0)
        return;
    // A bare link request: the header, then an ifinfomsg with no attributes.
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // When the counter wraps to 0 it is stepped once more to 1, keeping 0 free to mean no dump
    // pending.
    request.header.nlmsg_seq = ++m_lastSeq == 0 ? ++m_lastSeq : m_lastSeq;
    // AF_UNSPEC asks for the links of every family.
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_sock, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        qWarning().nospace() << "NetlinkDeviceMonitor: link dump request failed errno=" << errno;
        return;
    }
    // Marked pending only once sent; a newer request replaces an older one, whose replies then
    // stop matching.
    m_resyncSeq = request.header.nlmsg_seq;
    m_resyncSeen.clear();
}

std::vector<DeviceEvent> NetlinkDeviceMonitor::snapshotExisting()
{
    std::vector<DeviceEvent> events;
    ifaddrs* list = nullptr;
    // If the list cannot be read, the snapshot is empty.
    if (::getifaddrs(&list) != 0)
        return events;
    // getifaddrs gives one entry per address, so an interface can appear several times; each name
    // is kept once.
    QSet<QString> names;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        const QString name = QString::fromUtf8(entry->ifa_name);
        if (name.isEmpty() || names.contains(name))
            continue;
        names.insert(name);
        // if_nametoindex gives 0 for a name that is gone by now; that event is still returned but
        // is not seeded.
        const std::int32_t ifindex = std::int32_t(::if_nametoindex(entry->ifa_name));
        const bool up = (entry->ifa_flags & IFF_RUNNING) != 0;
        events.push_back(makeLinkEvent(DeviceEventAction::Add, ifindex, name, up));
        // Seeding gives later notifications the snapshot's state to compare against.
        if (ifindex > 0)
            m_links.seed(ifindex, name, up);
    }
    ::freeifaddrs(list);
    return events;
}

WindowsDeviceMonitor::WindowsDeviceMonitor(QObject* parent)
    : IDeviceMonitor(parent)
{
}

WindowsDeviceMonitor::~WindowsDeviceMonitor()
{
    stop();
}

bool WindowsDeviceMonitor::start()
{
    qWarning() << "WindowsDeviceMonitor is not available on this platform";
    // Reports success after the warning; this source never emits and its snapshot is empty.
    return true;
}

void WindowsDeviceMonitor::stop() {}

std::vector<DeviceEvent> WindowsDeviceMonitor::snapshotExisting()
{
    return {};
}

} // namespace quarnel::device_bus::monitor
