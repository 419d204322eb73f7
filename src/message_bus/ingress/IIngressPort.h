#pragma once

#include "core/models/RawBusMessage.h"

#include <QString>

namespace quarnel::message_bus::ingress {

// Where a device hands its received chunks and reports its errors.
class IIngressPort {
public:
    virtual ~IIngressPort() = default;

    // True when the chunk was accepted.
    virtual bool push(core::models::RawBusMessage ctx) = 0;
    virtual void reportError(const QString& endpoint, const QString& error) = 0;
};

} // namespace quarnel::message_bus::ingress
