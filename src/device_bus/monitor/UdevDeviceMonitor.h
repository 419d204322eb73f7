#pragma once

#include "device_bus/monitor/IDeviceMonitor.h"

struct udev;
struct udev_device;
struct udev_monitor;
class QSocketNotifier;

namespace quarnel::device_bus::monitor {

// Hot-plug source for serial ports, USB devices and USB storage: udev events of the "tty", "usb"
// and "block" subsystems, converted and filtered by the rules of UdevEventRules.h.
//
// Main thread only: a read notifier on the udev monitor's socket drains it from the event loop.
class UdevDeviceMonitor : public IDeviceMonitor {
    Q_OBJECT
public:
    explicit UdevDeviceMonitor(QObject* parent = nullptr);
    ~UdevDeviceMonitor() override;

    bool start() override;
    void stop() override;
    std::vector<DeviceEvent> snapshotExisting() override;

private:
    void onReadable();
    bool shouldKeepEvent(const DeviceEvent& ev) const;
    DeviceEvent toEvent(udev_device* dev, const char* action);
    static QString getProp(udev_device* dev, const char* key);

    udev* m_udev = nullptr;               // null when no context is held
    udev_monitor* m_mon = nullptr;        // non-null exactly while running
    int m_fd = -1;                        // the monitor's socket; -1 when not running
    QSocketNotifier* m_notifier = nullptr; // child object; null when not running
};

} // namespace quarnel::device_bus::monitor
