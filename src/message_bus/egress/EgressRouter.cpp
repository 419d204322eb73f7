/*
 * Routes each outgoing frame to the serial device bound to its endpoint. Bindings sit in a
 * mutex-guarded table keyed by endpoint text. send finds the device by hashing each key and
 * comparing it with the frame's endpoint hash, then writes the payload only after the lock is
 * released.
 */
#include "message_bus/egress/EgressRouter.h"

#include "core/models/Types.h"
#include "devices/physical/SerialDevice.h"

namespace quarnel::message_bus::egress {

void EgressRouter::bindSerialDevice(const QString& endpoint,
                                    const QSharedPointer<devices::physical::SerialDevice>& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serialByEndpoint.insert(endpoint, device);
}

void EgressRouter::unbindSerialDevice(const QString& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serialByEndpoint.remove(endpoint);
}

bool EgressRouter::send(const core::models::RawBusMessage& ctx)
{
    QSharedPointer<devices::physical::SerialDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_serialByEndpoint.cbegin(); it != m_serialByEndpoint.cend(); ++it) {
            // Every bound endpoint is hashed again on each send, so n bindings cost n hash
            // computations per frame.
            if (core::models::makeEndpointHash(it.key()) == ctx.endpointHash) {
                device = it.value();
                break;
            }
        }
    }
    // The write may wait for the driver's own thread, so it runs without the lock.
    if (!device || !ctx.payload.valid())
        return false;
    const quint8* bytes = ctx.payload.bytes();
    if (bytes == nullptr)
        return false;
    return device->writePayload(bytes, ctx.payload.length);
}

} // namespace quarnel::message_bus::egress
