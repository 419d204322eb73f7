/*
 * Keeps a table of registered devices under a shared mutex and turns monitor events into nodes of
 * a DeviceTreeModel. Records sit in an ordered map keyed by id and, for negative ids only,
 * endpoint; readers share the lock while registration and removal take it alone, and a counter
 * stamps each record so lookups and listings follow registration order. For monitor events a
 * stable key is derived from the event's identifying fields and passed to the tree model, so an
 * add and a later removal reach the same node only when both yield the same key.
 */
#include "device_bus/registry/DeviceRegistry.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace quarnel::device_bus::registry {

using quarnel::device_bus::monitor::DeviceEvent;
using quarnel::device_bus::monitor::DeviceEventType;
using quarnel::devices::DeviceInfo;

namespace {

QString syspathOf(const DeviceEvent& ev)
{
    return ev.props.value(QStringLiteral("SYSPATH"));
}

bool isSerialPort(const DeviceEvent& ev)
{
    // Either marker is enough, so a tty event whose type was left unset still takes the
    // serial-port keys.
    return ev.type == DeviceEventType::Serial || ev.subsystem == QLatin1String("tty");
}

QString sha1Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString nowUtcText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

bool isSafeIdChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_'
           || u == '.' || u == ':';
}

} // namespace

DeviceRegistry::DeviceRegistry(std::shared_ptr<DeviceTreeModel> treeModel)
    : m_treeModel(std::move(treeModel))
{
}

DeviceRegistry::~DeviceRegistry() = default;

DeviceRegistry::RecordKey DeviceRegistry::keyOf(std::int32_t id, const QString& endpoint)
{
    // A non-negative id owns one record whatever its endpoint: (5, "/dev/ttyUSB0") and (5,
    // "/dev/ttyUSB1") share key (5, ""); negative ids keep one record per endpoint.
    return RecordKey(id, id < 0 ? endpoint : QString());
}

void DeviceRegistry::registerDevice(const DeviceInfo& info)
{
    // A replaced record dies outside the lock: readers never wait on its destruction.
    Record replaced;
    std::unique_lock lock(m_devicesMutex);
    Record& record = m_devices[keyOf(info.id, info.endpoint)];
    // Every registration takes a fresh order, so re-registering an existing key moves it to the
    // end of listDevices and makes it the latest for findById.
    replaced = std::exchange(record, Record{info, m_nextOrder++});
}

void DeviceRegistry::unregisterDevice(std::int32_t id)
{
    // Declared before the lock, so the removed records are destroyed only after it is released.
    std::vector<Record> removed;
    std::unique_lock lock(m_devicesMutex);
    // An empty endpoint sorts first, so this lands on the first record of id and the loop removes
    // every endpoint of it.
    auto it = m_devices.lower_bound(RecordKey(id, QString()));
    while (it != m_devices.end() && it->first.first == id) {
        removed.push_back(std::move(it->second));
        it = m_devices.erase(it);
    }
}

void DeviceRegistry::unregisterDevice(std::int32_t id, const QString& endpoint)
{
    Record removed;
    std::unique_lock lock(m_devicesMutex);
    // Through keyOf, a non-negative id finds its record whatever endpoint is passed.
    const auto it = m_devices.find(keyOf(id, endpoint));
    if (it == m_devices.end())
        return;
    removed = std::move(it->second);
    m_devices.erase(it);
}

std::optional<DeviceInfo> DeviceRegistry::findById(std::int32_t id) const
{
    std::shared_lock lock(m_devicesMutex);
    const Record* latest = nullptr;
    for (auto it = m_devices.lower_bound(RecordKey(id, QString())); it != m_devices.end() && it->first.first == id;
         ++it) {
        // Of several records under one id, the one registered last wins.
        if (latest == nullptr || it->second.order > latest->order)
            latest = &it->second;
    }
    if (latest == nullptr)
        return std::nullopt;
    return latest->info;
}

std::vector<DeviceInfo> DeviceRegistry::listDevices() const
{
    std::vector<const Record*> records;
    std::vector<DeviceInfo> devices;
    std::shared_lock lock(m_devicesMutex);
    records.reserve(m_devices.size());
    for (const auto& entry : m_devices)
        records.push_back(&entry.second);
    // The map is ordered by key; sorting by order gives registration order instead.
    std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) { return a->order < b->order; });
    devices.reserve(records.size());
    for (const Record* record : records)
        devices.push_back(record->info);
    return devices;
}

QString DeviceRegistry::inferType(const DeviceEvent& ev)
{
    switch (ev.type) {
    case DeviceEventType::Serial: return QStringLiteral("serial");
    case DeviceEventType::Usb: return QStringLiteral("usb");
    case DeviceEventType::Storage: return QStringLiteral("storage");
    case DeviceEventType::NetInterface: return QStringLiteral("network");
    case DeviceEventType::Unknown: break;
    }
    return QStringLiteral("unknown");
}

QString DeviceRegistry::buildStableKey(const DeviceEvent& ev)
{
    const QString type = inferType(ev);
    const QString syspath = syspathOf(ev);

    // Serial ports key on where they are attached, never on a serial number: a tty at syspath S
    // with node /dev/ttyUSB0 gives "serial|syspath|S|devnode|/dev/ttyUSB0".
    if (isSerialPort(ev)) {
        if (!ev.devnode.isEmpty() && !syspath.isEmpty())
            return type + QLatin1String("|syspath|") + syspath + QLatin1String("|devnode|") + ev.devnode;
        if (!ev.devnode.isEmpty())
            return type + QLatin1String("|devnode|") + ev.devnode;
        if (!syspath.isEmpty())
            return type + QLatin1String("|syspath|") + syspath;
    }
    if (!ev.serial.isEmpty())
        return type + QLatin1String("|serial|") + ev.serial;
    // Names come before indexes: an interface seen as "eth0" gives "network|ifname|eth0".
    if (ev.type == DeviceEventType::NetInterface) {
        if (!ev.ifname.isEmpty())
            return type + QLatin1String("|ifname|") + ev.ifname;
        if (ev.ifindex >= 0)
            return type + QLatin1String("|ifindex|") + QString::number(ev.ifindex);
    }
    // Last resort: vid "abcd", pid "1234" and syspath P give "usb|vpidpath|abcd:1234|P"; empty
    // parts stay empty in the key.
    const QString path = !syspath.isEmpty() ? syspath : (!ev.devicePath.isEmpty() ? ev.devicePath : ev.devnode);
    if (!ev.vid.isEmpty() || !ev.pid.isEmpty() || !path.isEmpty())
        return type + QLatin1String("|vpidpath|") + ev.vid + QLatin1Char(':') + ev.pid + QLatin1Char('|') + path;
    // Nothing identifying: both monitor-event callers then return false without touching the tree
    // model.
    return {};
}

QString DeviceRegistry::safeIdText(const QString& raw)
{
    QString out = raw;
    bool replaced = false;
    for (QChar& c : out) {
        if (!isSafeIdChar(c)) {
            c = QLatin1Char('_');
            replaced = true;
        }
    }
    // The hash of the original text keeps inputs that differ only in replaced characters apart: "a
    // b" and "a/b" both become "a_b" but get different suffixes.
    if (replaced)
        out += QLatin1Char('_') + sha1Hex(raw).left(8);
    return out;
}

QString DeviceRegistry::buildPreferredNodeId(const DeviceEvent& ev, const QString& stableKey)
{
    // Serial ports never take the serial-number form, in line with their stable keys.
    if (!isSerialPort(ev) && !ev.serial.isEmpty())
        return QStringLiteral("dev_serial_") + safeIdText(ev.serial);
    // The first 12 hex characters of the stable key's SHA-1, so the same key always proposes the
    // same id.
    return QStringLiteral("dev_") + sha1Hex(stableKey).left(12);
}

QString DeviceRegistry::inferEndpoint(const DeviceEvent& ev)
{
    if (!ev.devnode.isEmpty())
        return ev.devnode;
    if (!ev.ifname.isEmpty())
        return ev.ifname;
    if (!ev.devicePath.isEmpty())
        return ev.devicePath;
    return syspathOf(ev);
}

QString DeviceRegistry::inferName(const DeviceEvent& ev)
{
    if (!ev.model.isEmpty())
        return ev.model;
    if (!ev.ifname.isEmpty())
        return ev.ifname;
    if (!ev.devnode.isEmpty())
        return ev.devnode;
    return inferType(ev);
}

QJsonObject DeviceRegistry::buildParams(const DeviceEvent& ev)
{
    QJsonObject params;
    // Every upsert reports the node online.
    params.insert(QStringLiteral("online"), true);
    auto insertIfSet = [&params](const char* key, const QString& value) {
        if (!value.isEmpty())
            params.insert(QLatin1String(key), value);
    };
    insertIfSet("vid", ev.vid);
    insertIfSet("pid", ev.pid);
    insertIfSet("serial", ev.serial);
    insertIfSet("vendor", ev.vendor);
    insertIfSet("model", ev.model);
    insertIfSet("ifname", ev.ifname);
    if (ev.ifindex >= 0)
        params.insert(QStringLiteral("ifindex"), ev.ifindex);
    insertIfSet("subsystem", ev.subsystem);
    insertIfSet("devicePath", ev.devicePath);
    insertIfSet("devnode", ev.devnode);
    return params;
}

bool DeviceRegistry::upsertFromMonitorEvent(const DeviceEvent& ev)
{
    if (!m_treeModel)
        return false;
    const QString stableKey = buildStableKey(ev);
    if (stableKey.isEmpty())
        return false;
    const QString id = m_treeModel->upsertNodeByStableKey(stableKey, buildPreferredNodeId(ev, stableKey),
                                                          inferType(ev), inferEndpoint(ev), inferName(ev),
                                                          buildParams(ev), true, nowUtcText());
    // An empty id from the tree model counts as failure.
    return !id.isEmpty();
}

bool DeviceRegistry::markOfflineFromMonitorEvent(const DeviceEvent& ev)
{
    if (!m_treeModel)
        return false;
    const QString stableKey = buildStableKey(ev);
    if (stableKey.isEmpty())
        return false;
    // The key comes from the removal event alone: a Remove whose fields differ from the add's,
    // such as a missing interface name, builds another key and misses the node.
    return m_treeModel->markOfflineByStableKey(stableKey, nowUtcText());
}

} // namespace quarnel::device_bus::registry
