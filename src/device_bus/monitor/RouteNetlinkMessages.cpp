/*
 * Decodes route-netlink datagrams into LinkMessage values and keeps the per-index table that turns
 * link messages into Add, Change and Remove events. parseRouteNetlinkDatagram walks the messages
 * of a datagram, records done and error messages as control entries and hands link messages to
 * parseLink, which reads the ifinfomsg and the IFLA_IFNAME attribute. LinkTable::apply compares
 * each link message with the name and IFF_RUNNING state last stored for its index, while seed and
 * removeAllBut let a caller line the table up with a full link dump.
 */
#include "device_bus/monitor/RouteNetlinkMessages.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace quarnel::device_bus::monitor {

namespace {

constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);               // 16
constexpr std::size_t kLinkHeaderSize = kHeaderSize + sizeof(ifinfomsg); // 32
constexpr std::size_t kAttrHeaderSize = sizeof(rtattr);              // 4

LinkMessage parseLink(const std::uint8_t* msg, std::size_t msgLen, const nlmsghdr& header)
{
    LinkMessage out;
    // Only called for RTM_NEWLINK and RTM_DELLINK, so anything that is not a deletion counts as a
    // new or changed link.
    out.kind = header.nlmsg_type == RTM_DELLINK ? LinkMessage::Kind::DelLink : LinkMessage::Kind::NewLink;
    out.seq = header.nlmsg_seq;
    out.dumpInterrupted = (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
    ifinfomsg info;
    // Headers are copied out rather than cast in place, since the datagram bytes need not be
    // aligned for the struct.
    std::memcpy(&info, msg + kHeaderSize, sizeof info);
    out.ifindex = info.ifi_index;
    out.running = (info.ifi_flags & IFF_RUNNING) != 0;

    std::size_t offset = kLinkHeaderSize;
    // offset never passes msgLen (the step check below stops first), so this subtraction cannot
    // wrap.
    while (msgLen - offset >= kAttrHeaderSize) {
        rtattr attr;
        std::memcpy(&attr, msg + offset, sizeof attr);
        const std::size_t attrLen = attr.rta_len;
        if (attrLen < kAttrHeaderSize || attrLen > msgLen - offset)
            break;
        if (attr.rta_type == IFLA_IFNAME) {
            const char* payload = reinterpret_cast<const char*>(msg + offset + kAttrHeaderSize);
            const std::size_t payloadLen = attrLen - kAttrHeaderSize;
            const void* nul = std::memchr(payload, 0, payloadLen);
            // A name without a terminating NUL takes the whole payload: "eth0\0" and a bare "eth0"
            // both give 4 characters.
            const std::size_t nameLen = nul ? std::size_t(static_cast<const char*>(nul) - payload) : payloadLen;
            out.ifname = QString::fromUtf8(payload, qsizetype(nameLen));
        }
        // Attributes start on 4-byte boundaries: a name attribute of length 9 (4 header bytes plus
        // "eth0\0") steps 12 bytes.
        const std::size_t step = (attrLen + 3) & ~std::size_t(3);
        // A padded step that reaches the message end leaves no room for another attribute header,
        // so the walk stops before offset could reach or pass msgLen.
        if (step >= msgLen - offset)
            break;
        offset += step;
    }
    return out;
}

} // namespace

std::vector<LinkMessage> parseRouteNetlinkDatagram(const std::uint8_t* data, std::size_t length)
{
    std::vector<LinkMessage> out;
    if (!data)
        return out;
    std::size_t offset = 0;
    while (length - offset >= kHeaderSize) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        const std::size_t msgLen = header.nlmsg_len;
        // The 16-byte minimum also guarantees progress: offset grows by at least a header each
        // turn, so a zero length cannot loop forever.
        if (msgLen < kHeaderSize || msgLen > length - offset || msgLen % 4 != 0)
            break;
        const std::uint8_t* msg = data + offset;
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
        case NLMSG_ERROR: {
            LinkMessage control;
            control.kind = header.nlmsg_type == NLMSG_DONE ? LinkMessage::Kind::Done : LinkMessage::Kind::Error;
            control.seq = header.nlmsg_seq;
            // Control entries keep their sequence number and interrupt flag so the caller can tie
            // a Done or Error to the dump it asked for.
            control.dumpInterrupted = (header.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
            out.push_back(std::move(control));
            break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
            if (msgLen >= kLinkHeaderSize)
                out.push_back(parseLink(msg, msgLen, header));
            break;
        default: break;
        }
        offset += msgLen;
    }
    return out;
}

DeviceEvent makeLinkEvent(DeviceEventAction action, std::int32_t ifindex, const QString& ifname, bool linkUp)
{
    DeviceEvent ev;
    ev.timestamp = QDateTime::currentDateTimeUtc();
    ev.type = DeviceEventType::NetInterface;
    ev.subsystem = QStringLiteral("net");
    ev.action = action;
    ev.ifname = ifname;
    ev.ifindex = ifindex;
    ev.linkUp = linkUp;
    return ev;
}

std::optional<DeviceEvent> LinkTable::apply(const LinkMessage& msg)
{
    switch (msg.kind) {
    case LinkMessage::Kind::DelLink:
        seen.remove(msg.ifindex);
        nameByIndex.remove(msg.ifindex);
        linkUpByIndex.remove(msg.ifindex);
        // A deletion of an index never seen still yields Remove; its name is whatever the message
        // carried, possibly empty.
        return makeLinkEvent(DeviceEventAction::Remove, msg.ifindex, msg.ifname, msg.running);
    case LinkMessage::Kind::NewLink: {
        if (!seen.contains(msg.ifindex)) {
            seed(msg.ifindex, msg.ifname, msg.running);
            return makeLinkEvent(DeviceEventAction::Add, msg.ifindex, msg.ifname, msg.running);
        }
        const bool sameName = nameByIndex.value(msg.ifindex) == msg.ifname;
        const auto up = linkUpByIndex.constFind(msg.ifindex);
        // A missing state entry counts as unchanged, so then only the name can cause a Change.
        const bool sameState = up == linkUpByIndex.constEnd() || up.value() == msg.running;
        if (sameName && sameState)
            return std::nullopt;
        nameByIndex.insert(msg.ifindex, msg.ifname);
        linkUpByIndex.insert(msg.ifindex, msg.running);
        // Name and state are both overwritten: index 3 stored as "eth0" not running, then reported
        // "eth0" running, gives Change with linkUp true.
        return makeLinkEvent(DeviceEventAction::Change, msg.ifindex, msg.ifname, msg.running);
    }
    case LinkMessage::Kind::Done:
    case LinkMessage::Kind::Error: break;
    }
    return std::nullopt;
}

void LinkTable::seed(std::int32_t ifindex, const QString& ifname, bool linkUp)
{
    seen.insert(ifindex);
    nameByIndex.insert(ifindex, ifname);
    linkUpByIndex.insert(ifindex, linkUp);
}

std::vector<DeviceEvent> LinkTable::removeAllBut(const QSet<std::int32_t>& present)
{
    std::vector<DeviceEvent> removed;
    // Iterates a copy because the loop removes from seen.
    const QSet<std::int32_t> known = seen;
    for (std::int32_t ifindex : known) {
        if (present.contains(ifindex))
            continue;
        // Remove events carry the last stored name and always report the link down.
        removed.push_back(makeLinkEvent(DeviceEventAction::Remove, ifindex, nameByIndex.value(ifindex), false));
        seen.remove(ifindex);
        nameByIndex.remove(ifindex);
        linkUpByIndex.remove(ifindex);
    }
    return removed;
}

void LinkTable::clear()
{
    seen.clear();
    nameByIndex.clear();
    linkUpByIndex.clear();
}

} // namespace quarnel::device_bus::monitor
