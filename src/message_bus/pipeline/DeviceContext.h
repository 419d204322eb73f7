#pragma once

#include "core/models/DOMMessage.h"
#include "core/models/RawBusMessage.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/DeviceTypes.h"

#include <optional>
#include <vector>

namespace quarnel::message_bus::pipeline {

// Where one frame came from on the device side, looked up once per frame. Both parts are copies
// owned by the calling thread, so the main thread may edit the tree and the device list while the
// frame's messages are annotated.
struct DeviceContext {
    std::optional<quarnel::devices::DeviceInfo> device;
    std::optional<DeviceTreeNodeLabels> node; // only looked for when the device is known
};

// Writes the frame's origin into the attributes of every message: "endpointHash" always,
// "runtimeDeviceId" for a device id of 0 or more, the device's endpoint and protocol, the node's
// id, "assetId" and "treeRole", and each message's own "pointId" and "metadataId" when set. An
// attribute replaces whatever the mapper stored under the same key.
void applyDeviceContext(const core::models::RawBusMessage& frame, const DeviceContext& context,
                        std::vector<core::models::DOMMessage>& messages);

} // namespace quarnel::message_bus::pipeline
