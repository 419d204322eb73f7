#include "device_bus/monitor/DeviceMonitorService.h"

#include "device_bus/monitor/NetlinkDeviceMonitor.h"
#include "device_bus/monitor/UdevDeviceMonitor.h"
#include "device_bus/registry/DeviceRegistry.h"
#include "device_bus/registry/IDeviceRegistry.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace quarnel::device_bus::monitor {

namespace {

constexpr qsizetype kMinSweepSize = 64;

} // namespace

DeviceMonitorService::DeviceMonitorService(QObject* parent)
    : QObject(parent)
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    adopt(std::make_unique<UdevDeviceMonitor>());
    adopt(std::make_unique<NetlinkDeviceMonitor>());
}

DeviceMonitorService::DeviceMonitorService(std::vector<std::unique_ptr<IDeviceMonitor>> monitors, QObject* parent)
    : QObject(parent)
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    for (auto& monitor : monitors)
        adopt(std::move(monitor));
}

DeviceMonitorService::~DeviceMonitorService()
{
    stop();
    // The list deletes the monitors before the Qt base would delete them as children.
    m_monitors.clear();
}

void DeviceMonitorService::adopt(std::unique_ptr<IDeviceMonitor> monitor)
{
    if (!monitor)
        return;
    monitor->setParent(this);
    monitor->setCallback([this](const DeviceEvent& ev) { onEvent(ev); });
    m_monitors.push_back(std::move(monitor));
}

bool DeviceMonitorService::start()
{
    if (m_started)
        return true;
    bool ok = true;
    for (auto& monitor : m_monitors)
        ok = monitor->start() && ok;
    m_started = ok;
    return ok;
}

void DeviceMonitorService::stop()
{
    if (!m_started)
        return;
    for (auto& monitor : m_monitors)
        monitor->stop();
    m_started = false;
}

bool DeviceMonitorService::initialScan()
{
    bool any = false;
    for (auto& monitor : m_monitors) {
        for (const DeviceEvent& ev : monitor->snapshotExisting()) {
            onEvent(ev);
            any = true;
        }
    }
    return any;
}

void DeviceMonitorService::setRegistry(registry::IDeviceRegistry* registry)
{
    m_registry = registry;
}

void DeviceMonitorService::setDirtyCallback(std::function<void()> cb)
{
    m_dirtyCb = std::move(cb);
}

void DeviceMonitorService::setSerialTreeChangedCallback(std::function<void()> cb)
{
    m_serialTreeChangedCb = std::move(cb);
}

void DeviceMonitorService::setClock(Clock clock)
{
    if (clock)
        m_clock = std::move(clock);
}

std::size_t DeviceMonitorService::debounceEntryCount() const
{
    return std::size_t(m_lastAcceptedByIdentity.size());
}

bool DeviceMonitorService::isRepeat(const QString& identity, const DeviceEvent& ev, qint64 nowMs) const
{
    const auto it = m_lastAcceptedByIdentity.constFind(identity);
    if (it == m_lastAcceptedByIdentity.constEnd())
        return false;
    const Accepted& last = it.value();
    if (last.action != ev.action || last.linkUp != ev.linkUp)
        return false;
    // A time after now means the clock was set back: the entry has expired rather than silencing
    // the device for the size of the step.
    return last.ms <= nowMs && nowMs - last.ms < kDebounceWindowMs;
}

void DeviceMonitorService::forgetExpired(qint64 nowMs)
{
    // Expired entries decide nothing, so dropping them changes no outcome. Sweep once per window,
    // or sooner when the table doubled since the last sweep, so a burst of new identities costs
    // amortised constant time per event and the table holds only what the last window saw.
    const bool windowPassed = nowMs - m_lastSweepMs >= kDebounceWindowMs || nowMs < m_lastSweepMs;
    if (!windowPassed && m_lastAcceptedByIdentity.size() < m_sweepAtSize)
        return;
    for (auto it = m_lastAcceptedByIdentity.begin(); it != m_lastAcceptedByIdentity.end();) {
        const qint64 ms = it.value().ms;
        if (ms > nowMs || nowMs - ms >= kDebounceWindowMs)
            it = m_lastAcceptedByIdentity.erase(it);
        else
            ++it;
    }
    m_lastSweepMs = nowMs;
    m_sweepAtSize = std::max(kMinSweepSize, 2 * m_lastAcceptedByIdentity.size());
    if (m_lastAcceptedByIdentity.isEmpty())
        m_lastAcceptedByIdentity.squeeze();
}

void DeviceMonitorService::onEvent(const DeviceEvent& ev)
{
    // An event without identity has nothing to be a repeat of, and the registry ignores it.
    const QString identity = registry::DeviceRegistry::buildStableKey(ev);
    if (!identity.isEmpty()) {
        const qint64 nowMs = m_clock();
        forgetExpired(nowMs);
        if (isRepeat(identity, ev, nowMs))
            return;
        m_lastAcceptedByIdentity.insert(identity, Accepted{nowMs, ev.action, ev.linkUp});
    }

    if (!m_registry)
        return;
    bool changed = false;
    switch (ev.action) {
    case DeviceEventAction::Add:
    case DeviceEventAction::Change: changed = m_registry->upsertFromMonitorEvent(ev); break;
    case DeviceEventAction::Remove: changed = m_registry->markOfflineFromMonitorEvent(ev); break;
    case DeviceEventAction::Unknown: break;
    }
    if (!changed)
        return;
    if (m_dirtyCb)
        m_dirtyCb();
    if (ev.type == DeviceEventType::Serial && m_serialTreeChangedCb && !m_serialTreeChangedQueued) {
        m_serialTreeChangedQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_serialTreeChangedQueued = false;
                if (m_serialTreeChangedCb)
                    m_serialTreeChangedCb();
            },
            Qt::QueuedConnection);
    }
}

} // namespace quarnel::device_bus::monitor
