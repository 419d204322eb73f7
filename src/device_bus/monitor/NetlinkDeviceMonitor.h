#pragma once

#include "device_bus/monitor/IDeviceMonitor.h"
#include "device_bus/monitor/RouteNetlinkMessages.h"

#include <QSet>

#include <cstdint>
#include <vector>

class QSocketNotifier;

namespace quarnel::device_bus::monitor {

// Hot-plug source for network interfaces: route-netlink link messages, per interface index the
// last reported name and link state (IFF_RUNNING).
//
// The socket does not block: each notification reads until it is empty or a batch is done (the
// notifier fires again for the rest), so neither a receive nor a long burst holds the main thread. When the kernel reports that the receive buffer overran (messages, and
// with them removals, were lost) or a datagram did not fit, the links are dumped again and every
// known interface missing from the dump is reported removed. Datagrams that do not come from the
// kernel are ignored.
//
// Main thread only.
class NetlinkDeviceMonitor : public IDeviceMonitor {
    Q_OBJECT
public:
    explicit NetlinkDeviceMonitor(QObject* parent = nullptr);
    ~NetlinkDeviceMonitor() override;

    bool start() override;
    void stop() override;
    // One Add per interface name present now. The interfaces become known here too, so that one
    // seen only by the snapshot still goes offline when a resynchronisation misses it.
    std::vector<DeviceEvent> snapshotExisting() override;

    // Starting size of the receive buffer (64 KiB by default); it doubles, up to 1 MiB, whenever a
    // datagram did not fit. Tests start small to see that happen.
    void setReceiveBufferSize(std::size_t bytes);
    // The socket's netlink port id, 0 when closed (diagnostics and tests).
    std::uint32_t portId() const;

private:
    void onReadable();
    void handleDatagram(const std::uint8_t* data, std::size_t length);
    void requestLinkDump();

    int m_sock = -1;
    QSocketNotifier* m_notifier = nullptr; // child object; null when closed
    LinkTable m_links;
    std::vector<std::uint8_t> m_buffer; // receive buffer; sized at start or by setReceiveBufferSize
    std::uint32_t m_lastSeq = 0;
    // Sequence number of the link dump in flight (0: none) and the indexes it has listed so far.
    std::uint32_t m_resyncSeq = 0;
    QSet<std::int32_t> m_resyncSeen;
};

// Stand-in for platforms without udev or netlink; the daemon never creates one.
class WindowsDeviceMonitor : public IDeviceMonitor {
    Q_OBJECT
public:
    explicit WindowsDeviceMonitor(QObject* parent = nullptr);
    ~WindowsDeviceMonitor() override;

    bool start() override;
    void stop() override;
    std::vector<DeviceEvent> snapshotExisting() override;
};

} // namespace quarnel::device_bus::monitor
