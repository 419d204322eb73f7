#pragma once

// Sends udev events in the wire format libudev's monitor reads (the "libudev" header with its
// magic and the subsystem filter hash, then KEY=VALUE properties), to the udev multicast group of
// the current network namespace. Only for a namespace of the test's own: elsewhere it would reach
// every udev listener of the host.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace quarnel::testing {

// MurmurHash2, seed 0, as libudev hashes subsystem and device-type names for its socket filter.
inline std::uint32_t udevFilterHash(const QByteArray& text)
{
    const std::uint32_t m = 0x5bd1e995;
    const int r = 24;
    std::uint32_t len = std::uint32_t(text.size());
    std::uint32_t h = 0 ^ len;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text.constData());
    while (len >= 4) {
        std::uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3: h ^= std::uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

class UdevInjector {
public:
    UdevInjector() { m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT); }
    ~UdevInjector()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdevInjector(const UdevInjector&) = delete;
    UdevInjector& operator=(const UdevInjector&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // One event. ACTION, DEVPATH and SUBSYSTEM come from the arguments, SEQNUM counts up; the header
    // carries hashOverride instead of the subsystem's hash when it is non-zero.
    bool send(const char* action, const char* subsystem, const char* devpath,
              const QList<QPair<QByteArray, QByteArray>>& props, std::uint32_t hashOverride = 0)
    {
        QByteArray body;
        auto add = [&body](const QByteArray& key, const QByteArray& value) { body += key + '=' + value + '\0'; };
        add("ACTION", action);
        add("DEVPATH", devpath);
        add("SUBSYSTEM", subsystem);
        add("SEQNUM", QByteArray::number(++m_seqnum));
        for (const auto& [key, value] : props)
            add(key, value);

        struct Header {
            char prefix[8];
            std::uint32_t magic;       // network order
            std::uint32_t headerSize;  // host order
            std::uint32_t propertiesOff;
            std::uint32_t propertiesLen;
            std::uint32_t subsystemHash; // network order
            std::uint32_t devtypeHash;   // network order
            std::uint32_t tagBloomHi;
            std::uint32_t tagBloomLo;
        } header;
        std::memset(&header, 0, sizeof header);
        std::memcpy(header.prefix, "libudev", 8);
        header.magic = htonl(0xfeedcafe);
        header.headerSize = sizeof header;
        header.propertiesOff = sizeof header;
        header.propertiesLen = std::uint32_t(body.size());
        header.subsystemHash = htonl(hashOverride ? hashOverride : udevFilterHash(subsystem));

        QByteArray datagram(reinterpret_cast<const char*>(&header), sizeof header);
        datagram += body;
        sockaddr_nl to;
        std::memset(&to, 0, sizeof to);
        to.nl_family = AF_NETLINK;
        to.nl_groups = 2; // the udev group
        return ::sendto(m_fd, datagram.constData(), std::size_t(datagram.size()), 0,
                        reinterpret_cast<sockaddr*>(&to), sizeof to) == datagram.size();
    }

private:
    int m_fd = -1;
    std::uint64_t m_seqnum = 0;
};

} // namespace quarnel::testing
