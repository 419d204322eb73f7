#include "message_bus/pipeline/DeviceContext.h"

#include <QJsonValue>

namespace quarnel::message_bus::pipeline {

void applyDeviceContext(const core::models::RawBusMessage& frame, const DeviceContext& context,
                        std::vector<core::models::DOMMessage>& messages)
{
    static const QString kEndpointHash = QStringLiteral("endpointHash");
    static const QString kRuntimeDeviceId = QStringLiteral("runtimeDeviceId");
    static const QString kDeviceEndpoint = QStringLiteral("deviceEndpoint");
    static const QString kDeviceProtocol = QStringLiteral("deviceProtocol");
    static const QString kDeviceNodeId = QStringLiteral("deviceNodeId");
    static const QString kAssetId = QStringLiteral("assetId");
    static const QString kTreeRole = QStringLiteral("treeRole");
    static const QString kPointId = QStringLiteral("pointId");
    static const QString kMetadataId = QStringLiteral("metadataId");

    // Widened first: as a 32-bit int a hash with its top bit set would turn negative.
    const QJsonValue endpointHash(static_cast<qint64>(frame.endpointHash));
    const bool hasDeviceId = frame.deviceId >= 0;
    for (core::models::DOMMessage& message : messages) {
        auto& attributes = message.attributes;
        attributes.insert(kEndpointHash, endpointHash);
        if (hasDeviceId)
            attributes.insert(kRuntimeDeviceId, frame.deviceId);
        if (context.device) {
            attributes.insert(kDeviceEndpoint, context.device->endpoint);
            if (!context.device->protocol.isEmpty())
                attributes.insert(kDeviceProtocol, context.device->protocol);
        }
        if (context.node) {
            attributes.insert(kDeviceNodeId, context.node->id);
            if (!context.node->assetId.isEmpty())
                attributes.insert(kAssetId, context.node->assetId);
            if (!context.node->treeRole.isEmpty())
                attributes.insert(kTreeRole, context.node->treeRole);
        }
        if (!message.pointId.isEmpty())
            attributes.insert(kPointId, message.pointId);
        if (!message.metadataId.isEmpty())
            attributes.insert(kMetadataId, message.metadataId);
    }
}

} // namespace quarnel::message_bus::pipeline
