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
    const QJsonValue deviceId(frame.deviceId);
    // The device values are the same for every message of the frame: each JSON string is built
    // once and shared by the messages, which all stay on this thread.
    QJsonValue deviceEndpoint, deviceProtocol, nodeId, assetId, treeRole;
    if (context.device) {
        deviceEndpoint = context.device->endpoint;
        if (!context.device->protocol.isEmpty())
            deviceProtocol = context.device->protocol;
    }
    if (context.node) {
        nodeId = context.node->id;
        if (!context.node->assetId.isEmpty())
            assetId = context.node->assetId;
        if (!context.node->treeRole.isEmpty())
            treeRole = context.node->treeRole;
    }

    for (core::models::DOMMessage& message : messages) {
        auto& attributes = message.attributes;
        attributes.insert(kEndpointHash, endpointHash);
        if (hasDeviceId)
            attributes.insert(kRuntimeDeviceId, deviceId);
        if (context.device) {
            attributes.insert(kDeviceEndpoint, deviceEndpoint);
            if (deviceProtocol.isString())
                attributes.insert(kDeviceProtocol, deviceProtocol);
        }
        if (context.node) {
            attributes.insert(kDeviceNodeId, nodeId);
            if (assetId.isString())
                attributes.insert(kAssetId, assetId);
            if (treeRole.isString())
                attributes.insert(kTreeRole, treeRole);
        }
        if (!message.pointId.isEmpty())
            attributes.insert(kPointId, message.pointId);
        if (!message.metadataId.isEmpty())
            attributes.insert(kMetadataId, message.metadataId);
    }
}

} // namespace quarnel::message_bus::pipeline
