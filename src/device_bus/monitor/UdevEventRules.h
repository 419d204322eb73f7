#pragma once

#include "device_bus/monitor/DeviceEvent.h"

#include <QMap>
#include <QString>

namespace quarnel::device_bus::monitor {

// What the udev monitor reads of one libudev device, as plain values, so that the conversion and
// the filter below can be checked without a kernel.
struct UdevDeviceDescription {
    bool hasAction = false; // a device without an action text (snapshot entries get "add")
    QString action;
    QString subsystem;
    QString devtype;
    QString syspath;
    QString devnode;
    QMap<QString, QString> properties; // udev properties by name ("ID_VENDOR_ID", "ID_BUS", ...)
    // The device's own sysfs attributes "idVendor", "idProduct", "serial"; consulted for "usb" only.
    QMap<QString, QString> sysattrs;
    bool hasUsbAncestor = false; // an ancestor in the "usb" subsystem; consulted for "block" only
};

// The event of one udev device: type from the subsystem (block is Storage only on a USB bus),
// action from its text, vid/pid/serial from the ID_* properties with the usb sysfs fall-backs,
// props "DEVTYPE", "SYSPATH", "DEVNAME", "SUBSYSTEM".
DeviceEvent udevEventFromDescription(const UdevDeviceDescription& desc);

// Which converted events the daemon keeps: whitelisted serial ports, USB devices proper (no
// interfaces, root hubs, hubs or host controllers), and USB block devices (add and remove only).
// Logs the critical line for a tty without a device node.
bool shouldKeepUdevEvent(const DeviceEvent& ev);

// /dev/ttyUSB*, /dev/ttyACM*, and /dev/ttyS1 to /dev/ttyS6 (leading zeros allowed).
bool isWhitelistedSerialDevnode(const QString& devnode);
// /dev/console, /dev/tty, /dev/ptmx, /dev/pts/*, /dev/ttyN.
bool isConsoleLikeTty(const QString& devnode);

} // namespace quarnel::device_bus::monitor
