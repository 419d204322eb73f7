/*
 * Converts a plain description of a udev device into a DeviceEvent and decides which converted
 * events the daemon keeps. udevEventFromDescription maps the subsystem to a type and the action
 * text to an action, takes ids from the ID_* properties with sysfs fall-backs for usb, and records
 * DEVTYPE, SYSPATH, DEVNAME and SUBSYSTEM in props. shouldKeepUdevEvent then filters per
 * subsystem, using the two device-node tests for tty.
 */
#include "device_bus/monitor/UdevEventRules.h"

#include <QDebug>
#include <QRegularExpression>

namespace quarnel::device_bus::monitor {

DeviceEvent udevEventFromDescription(const UdevDeviceDescription& desc)
{
    DeviceEvent ev;
    ev.timestamp = QDateTime::currentDateTimeUtc();
    ev.subsystem = desc.subsystem;
    if (!desc.devtype.isEmpty())
        ev.props.insert(QStringLiteral("DEVTYPE"), desc.devtype);
    if (!desc.syspath.isEmpty())
        ev.props.insert(QStringLiteral("SYSPATH"), desc.syspath);
    ev.devnode = desc.devnode;

    // Any other action text, such as "bind", or none at all leaves ev.action at its initial value.
    if (desc.hasAction && desc.action == QLatin1String("add"))
        ev.action = DeviceEventAction::Add;
    else if (desc.hasAction && desc.action == QLatin1String("remove"))
        ev.action = DeviceEventAction::Remove;
    else if (desc.hasAction && desc.action == QLatin1String("change"))
        ev.action = DeviceEventAction::Change;

    // Subsystems other than these three keep the initial type.
    if (desc.subsystem == QLatin1String("tty"))
        ev.type = DeviceEventType::Serial;
    else if (desc.subsystem == QLatin1String("usb"))
        ev.type = DeviceEventType::Usb;
    else if (desc.subsystem == QLatin1String("block"))
        ev.type = desc.properties.value(QStringLiteral("ID_BUS")) == QLatin1String("usb") || desc.hasUsbAncestor
                      ? DeviceEventType::Storage
                      : DeviceEventType::Unknown;

    ev.vid = desc.properties.value(QStringLiteral("ID_VENDOR_ID"));
    ev.pid = desc.properties.value(QStringLiteral("ID_MODEL_ID"));
    ev.serial = desc.properties.value(QStringLiteral("ID_SERIAL_SHORT"));
    ev.model = desc.properties.value(QStringLiteral("ID_MODEL"));
    ev.vendor = desc.properties.value(QStringLiteral("ID_VENDOR"));
    // Sysfs values fill only fields the properties left empty, and only for usb devices.
    if (desc.subsystem == QLatin1String("usb")) {
        if (ev.vid.isEmpty())
            ev.vid = desc.sysattrs.value(QStringLiteral("idVendor"));
        if (ev.pid.isEmpty())
            ev.pid = desc.sysattrs.value(QStringLiteral("idProduct"));
        if (ev.serial.isEmpty())
            ev.serial = desc.sysattrs.value(QStringLiteral("serial"));
    }
    if (!desc.devnode.isEmpty())
        ev.props.insert(QStringLiteral("DEVNAME"), desc.devnode);
    if (!desc.subsystem.isEmpty())
        ev.props.insert(QStringLiteral("SUBSYSTEM"), desc.subsystem);
    return ev;
}

bool isWhitelistedSerialDevnode(const QString& devnode)
{
    // Prefix match only: "/dev/ttyUSB" or "/dev/ttyACM" followed by anything is accepted.
    if (devnode.startsWith(QLatin1String("/dev/ttyUSB")) || devnode.startsWith(QLatin1String("/dev/ttyACM")))
        return true;
    // Anchored at the very end: "$" alone also matches before a final line feed.
    static const QRegularExpression ttyS(QRegularExpression::anchoredPattern(QStringLiteral("/dev/ttyS(\\d+)")));
    const QRegularExpressionMatch m = ttyS.match(devnode);
    if (!m.hasMatch())
        return false;
    bool ok = false;
    const int n = m.captured(1).toInt(&ok);
    // "/dev/ttyS01" gives 1 and is kept; "/dev/ttyS0" and "/dev/ttyS7" are not, and a digit run
    // too long for an int fails toInt and is rejected.
    return ok && n >= 1 && n <= 6;
}

bool isConsoleLikeTty(const QString& devnode)
{
    if (devnode == QLatin1String("/dev/console") || devnode == QLatin1String("/dev/tty")
        || devnode == QLatin1String("/dev/ptmx") || devnode.startsWith(QLatin1String("/dev/pts/")))
        return true;
    // "/dev/tty5" matches; "/dev/ttyS1" and "/dev/ttyUSB0" do not, since only digits may follow
    // "tty".
    static const QRegularExpression vt(QRegularExpression::anchoredPattern(QStringLiteral("/dev/tty(\\d+)")));
    return vt.match(devnode).hasMatch();
}

bool shouldKeepUdevEvent(const DeviceEvent& ev)
{
    // Checked first, so an event without a recognised action is dropped in every subsystem.
    if (ev.action == DeviceEventAction::Unknown)
        return false;
    if (ev.subsystem == QLatin1String("tty")) {
        if (ev.devnode.isEmpty()) {
            qCritical() << "UdevDeviceMonitor: devnode is empty" << ev.devnode;
            return false;
        }
        return !isConsoleLikeTty(ev.devnode) && isWhitelistedSerialDevnode(ev.devnode);
    }
    if (ev.subsystem == QLatin1String("usb")) {
        const QString devtype = ev.props.value(QStringLiteral("DEVTYPE"));
        // An absent DEVTYPE passes; "usb_interface" or any other non-empty type is dropped.
        if (!devtype.isEmpty() && devtype != QLatin1String("usb_device"))
            return false;
        if (ev.action == DeviceEventAction::Change)
            return false;
        // An event with no device node and no ids identifies nothing and is dropped.
        if (ev.devnode.isEmpty() && ev.vid.isEmpty() && ev.pid.isEmpty() && ev.serial.isEmpty())
            return false;
        if (ev.vid == QLatin1String("1d6b"))
            return false;
        // Lower-cased first, so "USB Hub" matches "hub".
        const QString model = ev.model.toLower();
        return !(model.contains(QLatin1String("hub")) || model.contains(QLatin1String("host_controller"))
                 || model.contains(QLatin1String("xhci")));
    }
    if (ev.subsystem == QLatin1String("block"))
        return ev.type == DeviceEventType::Storage && ev.action != DeviceEventAction::Change;
    // Events of subsystems not handled above are kept.
    return true;
}

} // namespace quarnel::device_bus::monitor
