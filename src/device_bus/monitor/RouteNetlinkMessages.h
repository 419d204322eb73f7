#pragma once

#include "device_bus/monitor/DeviceEvent.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarnel::device_bus::monitor {

// What one route-netlink message said, as far as the link monitor cares.
struct LinkMessage {
    enum class Kind { NewLink, DelLink, Done, Error };
    Kind kind = Kind::NewLink;
    std::uint32_t seq = 0;
    bool dumpInterrupted = false; // NLM_F_DUMP_INTR: the dump this belongs to must be taken again
    std::int32_t ifindex = -1;    // links only
    QString ifname;               // links only; empty when the message carries no IFLA_IFNAME
    bool running = false;         // links only: IFF_RUNNING
};

// Walks the messages of one received datagram. The bytes come from outside, so every length is
// checked against what is left before it is used, with counts that cannot wrap: a message length
// below the header size, above what is left, or not a multiple of 4 ends the walk; an attribute
// longer than what is left of its message ends the attribute walk (an attribute's own length may be
// unaligned, as names are; its padded step may end exactly at the message's end). Messages of
// other types are skipped, link messages too short for their ifinfomsg as well.
std::vector<LinkMessage> parseRouteNetlinkDatagram(const std::uint8_t* data, std::size_t length);

// Per interface index, the name and link state last reported: decides which link messages are news.
struct LinkTable {
    // Entries enter at an Add (or a seed) and leave at a Remove; all three hold the same indexes.
    QSet<std::int32_t> seen;
    QHash<std::int32_t, QString> nameByIndex;
    QHash<std::int32_t, bool> linkUpByIndex;

    // Add for a new index, Change when name or link state moved, Remove for a deleted link (also
    // of an index never seen); nothing when a known link repeats itself or for control messages.
    std::optional<DeviceEvent> apply(const LinkMessage& msg);
    // Makes an interface known without reporting it (it was reported by a snapshot).
    void seed(std::int32_t ifindex, const QString& ifname, bool linkUp);
    // Remove events for every known index not in present, which leave the table.
    std::vector<DeviceEvent> removeAllBut(const QSet<std::int32_t>& present);
    void clear();
};

// The event of one interface as the link monitor reports it.
DeviceEvent makeLinkEvent(DeviceEventAction action, std::int32_t ifindex, const QString& ifname, bool linkUp);

} // namespace quarnel::device_bus::monitor
