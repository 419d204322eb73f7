#pragma once

#include "device_bus/monitor/DeviceEvent.h"

#include <QObject>

#include <functional>
#include <vector>

namespace quarnel::device_bus::monitor {

// A hot-plug source. Lives on the main thread; live events leave it synchronously through the
// callback (the owner's debounce and tree update run before the source reads its next
// notification), then through the signal.
class IDeviceMonitor : public QObject {
    Q_OBJECT
public:
    using EventCallback = std::function<void(const DeviceEvent&)>;

    explicit IDeviceMonitor(QObject* parent = nullptr);
    ~IDeviceMonitor() override;

    // True when the source is watching, also when it already was.
    virtual bool start() = 0;
    // Harmless when not running.
    virtual void stop() = 0;
    // One Add event per device of this source's kind present now that its own filters keep, in the
    // order found; these bypass the callback and the signal.
    virtual std::vector<DeviceEvent> snapshotExisting() = 0;

    // Replaces the stored callback; an empty one stops delivery through the callback.
    void setCallback(EventCallback cb);

Q_SIGNALS:
    // Not an override of QObject::event(QEvent*): a separate signal with a different argument.
    void event(const quarnel::device_bus::monitor::DeviceEvent& ev);

protected:
    void emitEvent(const DeviceEvent& ev);

    // Main thread only.
    EventCallback m_cb;
};

} // namespace quarnel::device_bus::monitor
