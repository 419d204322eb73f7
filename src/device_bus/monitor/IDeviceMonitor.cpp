/*
 * emitEvent hands each event to the stored callback first, synchronously, and then to the event
 * signal.
 */
#include "device_bus/monitor/IDeviceMonitor.h"

#include <utility>

namespace quarnel::device_bus::monitor {

IDeviceMonitor::IDeviceMonitor(QObject* parent)
    : QObject(parent)
{
}

IDeviceMonitor::~IDeviceMonitor() = default;

void IDeviceMonitor::setCallback(EventCallback cb)
{
    m_cb = std::move(cb);
}

void IDeviceMonitor::emitEvent(const DeviceEvent& ev)
{
    if (m_cb)
        m_cb(ev);
    Q_EMIT event(ev);
}

} // namespace quarnel::device_bus::monitor
