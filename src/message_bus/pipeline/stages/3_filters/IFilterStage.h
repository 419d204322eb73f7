#pragma once

#include "core/models/DOMMessage.h"

namespace quarnel::message_bus::pipeline::stages::filters {

// One filter stage of the pipeline: may change the message; false drops it.
class IFilterStage {
public:
    virtual ~IFilterStage() = default;

    virtual bool process(core::models::DOMMessage& message) = 0;
};

} // namespace quarnel::message_bus::pipeline::stages::filters
