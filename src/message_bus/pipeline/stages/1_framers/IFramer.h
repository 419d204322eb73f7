#pragma once

#include "core/models/RawBusMessage.h"

#include <vector>

namespace quarnel::message_bus::pipeline::stages::framers {

// Cuts chunks into frames when no framer plug-in session serves the chunk's endpoint.
class IFramer {
public:
    virtual ~IFramer() = default;

    // Appends the frames that `chunkIn` completes.
    virtual void feed(core::models::RawBusMessage& chunkIn,
                      std::vector<core::models::RawBusMessage>& completeFramesOut) = 0;
};

} // namespace quarnel::message_bus::pipeline::stages::framers
