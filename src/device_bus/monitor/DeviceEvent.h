#pragma once

#include <QDateTime>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace quarnel::device_bus::monitor {

enum class DeviceEventType : std::int32_t {
    Serial = 0,       // a serial port (udev subsystem "tty")
    Usb = 1,          // a USB device
    Storage = 2,      // a block device on USB
    NetInterface = 3, // a network interface
    Unknown = 4,
};

enum class DeviceEventAction : std::int32_t {
    Add = 0, // also used for devices found present at start
    Remove = 1,
    Change = 2,
    Unknown = 3,
};

// "Serial", "Usb", "Storage", "NetInterface"; any other value (one read from a number) "Unknown".
QString toString(DeviceEventType type);
// "add", "remove", "change"; any other value "unknown".
QString toString(DeviceEventAction action);

// One hot-plug observation. Which fields a source fills is the source's business; the registry
// derives a device's identity from type, subsystem, devnode, devicePath, vid, pid, serial, ifname,
// ifindex and props "SYSPATH". Nobody reads timestamp or linkUp for identity: the registry stamps
// nodes with its own time.
struct DeviceEvent {
    DeviceEventType type = DeviceEventType::Unknown;
    DeviceEventAction action = DeviceEventAction::Unknown;
    QDateTime timestamp = QDateTime::currentDateTimeUtc();
    QString subsystem; // "tty", "usb", "block" from udev; "net" for network interfaces
    QString devnode;
    QString devicePath; // left empty by this system's sources; the registry uses it when set
    QString vid;
    QString pid;
    QString serial;
    QString model;
    QString vendor;
    QString ifname;
    std::int32_t ifindex = -1; // -1: none
    bool linkUp = false;
    QMap<QString, QString> props; // further udev properties by their udev names
};

} // namespace quarnel::device_bus::monitor

Q_DECLARE_METATYPE(quarnel::device_bus::monitor::DeviceEvent)
