#pragma once

#include "device_bus/monitor/IDeviceMonitor.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace quarnel::device_bus::registry {
class IDeviceRegistry;
}

namespace quarnel::device_bus::monitor {

// Joins the hot-plug sources to the device registry: every event of the monitors passes a debounce
// and goes to the registry (Add/Change upsert, Remove marks offline); a change of the tree calls the
// dirty callback. initialScan replays what exists at start through the same road.
//
// Debounce: per device identity (the registry's stable key), an event equal in action and link
// state to the last accepted one for that identity within 800 ms is dropped; anything else passes,
// so an add, remove, add of one device, or a link going down and up, all get through. The window
// runs on the system clock; a recorded time later than now (the clock was set back) counts as
// expired. Entries older than the window are forgotten, so the table holds only recent identities.
//
// One thread: the owner's (the main thread), including the monitors' callbacks. Logs nothing.
class DeviceMonitorService : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // milliseconds since the Unix epoch
    static constexpr qint64 kDebounceWindowMs = 800;

    // The udev monitor, then the netlink monitor; nothing started.
    explicit DeviceMonitorService(QObject* parent = nullptr);
    // The given monitors, in order, instead (tests, or an owner with other sources).
    explicit DeviceMonitorService(std::vector<std::unique_ptr<IDeviceMonitor>> monitors, QObject* parent = nullptr);
    ~DeviceMonitorService() override;

    // Starts every monitor, also after one failed; true only when all run.
    bool start();
    void stop();
    // Feeds every monitor's snapshot through the event road; true when any snapshot event was fed.
    bool initialScan();

    void setRegistry(quarnel::device_bus::registry::IDeviceRegistry* registry);
    void setDirtyCallback(std::function<void()> cb);
    // Called after events of serial type changed the tree, so that the owner can reconcile its
    // serial devices with it: queued, at most once per turn of the event loop, however many such
    // events that turn applied. Network events never call it.
    void setSerialTreeChangedCallback(std::function<void()> cb);
    // Replaces the system clock (tests).
    void setClock(Clock clock);

    // Identities the debounce currently remembers (diagnostics and tests).
    std::size_t debounceEntryCount() const;

private:
    struct Accepted {
        qint64 ms = 0;
        DeviceEventAction action = DeviceEventAction::Unknown;
        bool linkUp = false;
    };

    void adopt(std::unique_ptr<IDeviceMonitor> monitor);
    void onEvent(const DeviceEvent& ev);
    bool isRepeat(const QString& identity, const DeviceEvent& ev, qint64 nowMs) const;
    void forgetExpired(qint64 nowMs);

    // All members: owner thread only.
    std::vector<std::unique_ptr<IDeviceMonitor>> m_monitors;
    bool m_started = false;
    quarnel::device_bus::registry::IDeviceRegistry* m_registry = nullptr; // not owned
    std::function<void()> m_dirtyCb;
    std::function<void()> m_serialTreeChangedCb;
    bool m_serialTreeChangedQueued = false;
    Clock m_clock;
    QHash<QString, Accepted> m_lastAcceptedByIdentity;
    qint64 m_lastSweepMs = 0;
    qsizetype m_sweepAtSize = 64;
};

} // namespace quarnel::device_bus::monitor
