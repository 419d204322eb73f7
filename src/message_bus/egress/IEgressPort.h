#pragma once

#include "core/models/RawBusMessage.h"

namespace quarnel::message_bus::egress {

// Where processed frames leave the pipeline.
class IEgressPort {
public:
    virtual ~IEgressPort() = default;

    // True when the frame was delivered.
    virtual bool send(const core::models::RawBusMessage& ctx) = 0;
};

} // namespace quarnel::message_bus::egress
