#pragma once

#include "message_bus/egress/IEgressPort.h"

#include <QHash>
#include <QSharedPointer>
#include <QString>

#include <mutex>

namespace quarnel::devices::physical {
class SerialDevice;
}

namespace quarnel::message_bus::egress {

// Writes each processed frame to the serial device bound under the frame's endpoint.
class EgressRouter : public IEgressPort {
public:
    EgressRouter() = default;

    // Main thread. A second binding of the same endpoint replaces the first.
    void bindSerialDevice(const QString& endpoint, const QSharedPointer<devices::physical::SerialDevice>& device);
    void unbindSerialDevice(const QString& endpoint);

    // Egress thread. Frames carry only the endpoint hash, so the bound endpoints are matched by
    // theirs; when two share a hash, the first in the table's order gets the frame.
    bool send(const core::models::RawBusMessage& ctx) override;

private:
    std::mutex m_mutex;
    // Guarded by m_mutex; send writes only after letting it go.
    QHash<QString, QSharedPointer<devices::physical::SerialDevice>> m_serialByEndpoint;
};

} // namespace quarnel::message_bus::egress
