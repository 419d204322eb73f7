/*
 * Turns the hot-plug enums into text: types get capitalised names and actions lowercase ones. A
 * value outside the named cases, such as one cast from a number, falls through to the Unknown
 * text.
 */
#include "device_bus/monitor/DeviceEvent.h"

namespace quarnel::device_bus::monitor {

QString toString(DeviceEventType type)
{
    switch (type) {
    case DeviceEventType::Serial: return QStringLiteral("Serial");
    case DeviceEventType::Usb: return QStringLiteral("Usb");
    case DeviceEventType::Storage: return QStringLiteral("Storage");
    case DeviceEventType::NetInterface: return QStringLiteral("NetInterface");
    // Unknown leaves the switch so that it and any unnamed value share the fallback below.
    case DeviceEventType::Unknown: break;
    }
    return QStringLiteral("Unknown");
}

QString toString(DeviceEventAction action)
{
    switch (action) {
    case DeviceEventAction::Add: return QStringLiteral("add");
    case DeviceEventAction::Remove: return QStringLiteral("remove");
    case DeviceEventAction::Change: return QStringLiteral("change");
    case DeviceEventAction::Unknown: break;
    }
    return QStringLiteral("unknown");
}

} // namespace quarnel::device_bus::monitor
