/*
 * Watches udev for tty, usb and block devices and turns each into a DeviceEvent filtered by
 * shouldKeepUdevEvent. start opens a udev monitor with subsystem filters and hangs a
 * QSocketNotifier on its socket; onReadable then receives devices in batches and emits the kept
 * events. snapshotExisting enumerates the same subsystems for devices present now and reports each
 * as an add. toEvent copies what it needs from a libudev device into a UdevDeviceDescription,
 * which the rules of UdevEventRules turn into the event.
 */
#include "device_bus/monitor/UdevDeviceMonitor.h"

#include "device_bus/monitor/UdevEventRules.h"

#include <QDebug>
#include <QSocketNotifier>

#include <libudev.h>

namespace quarnel::device_bus::monitor {

namespace {

// Serves both as the monitor filter and the enumeration match, so live events and the snapshot
// cover the same subsystems.
const char* const kSubsystems[] = {"tty", "usb", "block"};

// Devices handled per notification. The notifier is level-triggered, so what is left brings the
// reader back on the next turn of the event loop; in between, the main thread's other work (the
// serial ports) runs, where a steady stream of events would otherwise hold it in this loop.
constexpr int kMaxDevicesPerTurn = 128;

QString fromUdev(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace

UdevDeviceMonitor::UdevDeviceMonitor(QObject* parent)
    : IDeviceMonitor(parent)
{
}

UdevDeviceMonitor::~UdevDeviceMonitor()
{
    stop();
}

bool UdevDeviceMonitor::start()
{
    // Already running: a second start changes nothing and succeeds.
    if (m_mon)
        return true;
    // A context made earlier by snapshotExisting is reused here.
    if (!m_udev)
        m_udev = udev_new();
    if (!m_udev) {
        qCritical() << "UdevDeviceMonitor: udev_new failed";
        return false;
    }
    // The "udev" source delivers events after udev has processed them, with their properties,
    // rather than raw kernel uevents.
    m_mon = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_mon) {
        qCritical() << "UdevDeviceMonitor: udev_monitor_new_from_netlink failed";
        udev_unref(m_udev);
        m_udev = nullptr;
        return false;
    }
    for (const char* subsystem : kSubsystems)
        (void)udev_monitor_filter_add_match_subsystem_devtype(m_mon, subsystem, nullptr);
    if (udev_monitor_enable_receiving(m_mon) != 0) {
        qCritical() << "UdevDeviceMonitor: enable_receiving failed";
        // stop releases both the monitor and the context, leaving the object as it was before
        // start.
        stop();
        return false;
    }
    // stop does not close this descriptor itself; it goes with the monitor when that is released.
    m_fd = udev_monitor_get_fd(m_mon);
    if (m_fd < 0) {
        qCritical() << "UdevDeviceMonitor: monitor fd invalid";
        stop();
        return false;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdevDeviceMonitor::onReadable);
    qInfo().nospace() << "UdevDeviceMonitor started fd=" << m_fd;
    return true;
}

void UdevDeviceMonitor::stop()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        // deleteLater rather than delete, because stop can run inside onReadable, a slot of this
        // notifier's own signal; disabling first keeps any further activation from reaching a
        // monitor about to be released.
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_fd = -1;
    if (m_mon) {
        udev_monitor_unref(m_mon);
        m_mon = nullptr;
    }
    if (m_udev) {
        udev_unref(m_udev);
        m_udev = nullptr;
    }
}

void UdevDeviceMonitor::onReadable()
{
    // The monitor's socket does not block: one notification drains what is queued, up to a batch.
    for (int handled = 0; m_mon && handled < kMaxDevicesPerTurn; ++handled) {
        udev_device* dev = udev_monitor_receive_device(m_mon);
        // Null means nothing is queued or the receive failed; the notifier fires again when more
        // arrives.
        if (!dev)
            return;
        const DeviceEvent ev = toEvent(dev, udev_device_get_action(dev));
        // toEvent has copied every string into QStrings, so the device can be released before the
        // event is used.
        udev_device_unref(dev);
        if (shouldKeepEvent(ev))
            emitEvent(ev); // may stop the monitor; the loop then ends
    }
}

std::vector<DeviceEvent> UdevDeviceMonitor::snapshotExisting()
{
    std::vector<DeviceEvent> events;
    // A context made here stays held after the snapshot, until stop, and start reuses it.
    if (!m_udev)
        m_udev = udev_new();
    if (!m_udev) {
        qCritical() << "UdevDeviceMonitor: snapshot udev_new failed";
        return events;
    }
    udev_enumerate* en = udev_enumerate_new(m_udev);
    if (!en)
        return events;
    for (const char* subsystem : kSubsystems)
        (void)udev_enumerate_add_match_subsystem(en, subsystem);
    // A failed scan yields no events at all, whereas entries that cannot be opened are only
    // skipped.
    if (udev_enumerate_scan_devices(en) != 0) {
        udev_enumerate_unref(en);
        return events;
    }
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(en); entry; entry = udev_list_entry_get_next(entry)) {
        const char* path = udev_list_entry_get_name(entry);
        if (!path)
            continue;
        udev_device* dev = udev_device_new_from_syspath(m_udev, path);
        if (!dev)
            continue;
        // Enumerated devices carry no action text, so each is reported as an add.
        DeviceEvent ev = toEvent(dev, "add");
        if (shouldKeepEvent(ev))
            events.push_back(std::move(ev));
        udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    return events;
}

bool UdevDeviceMonitor::shouldKeepEvent(const DeviceEvent& ev) const
{
    return shouldKeepUdevEvent(ev);
}

QString UdevDeviceMonitor::getProp(udev_device* dev, const char* key)
{
    if (!dev || !key)
        return {};
    return fromUdev(udev_device_get_property_value(dev, key));
}

DeviceEvent UdevDeviceMonitor::toEvent(udev_device* dev, const char* action)
{
    UdevDeviceDescription desc;
    desc.hasAction = action != nullptr;
    desc.action = fromUdev(action);
    desc.subsystem = fromUdev(udev_device_get_subsystem(dev));
    desc.devtype = fromUdev(udev_device_get_devtype(dev));
    desc.syspath = fromUdev(udev_device_get_syspath(dev));
    desc.devnode = fromUdev(udev_device_get_devnode(dev));
    // Only non-empty values are stored, so an empty property counts as missing for the usb
    // fall-backs below.
    for (const char* key : {"ID_BUS", "ID_VENDOR_ID", "ID_MODEL_ID", "ID_SERIAL_SHORT", "ID_MODEL", "ID_VENDOR"}) {
        const QString value = getProp(dev, key);
        if (!value.isEmpty())
            desc.properties.insert(QString::fromLatin1(key), value);
    }
    if (desc.subsystem == QLatin1String("usb")) {
        // Read from the device itself, not a parent, and only where the property is missing.
        const std::pair<const char*, const char*> fallbacks[] = {
            {"ID_VENDOR_ID", "idVendor"}, {"ID_MODEL_ID", "idProduct"}, {"ID_SERIAL_SHORT", "serial"}};
        for (const auto& [prop, attr] : fallbacks) {
            if (desc.properties.contains(QString::fromLatin1(prop)))
                continue;
            if (const char* value = udev_device_get_sysattr_value(dev, attr))
                desc.sysattrs.insert(QString::fromLatin1(attr), QString::fromUtf8(value));
        }
    } else if (desc.subsystem == QLatin1String("block")
               && desc.properties.value(QStringLiteral("ID_BUS")) != QLatin1String("usb")) {
        // The ancestor belongs to dev and dies with it.
        desc.hasUsbAncestor = udev_device_get_parent_with_subsystem_devtype(dev, "usb", nullptr) != nullptr;
    }
    return udevEventFromDescription(desc);
}

} // namespace quarnel::device_bus::monitor
