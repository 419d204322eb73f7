#include "message_bus/pipeline/DeviceContext.h"

#include "message_bus/pipeline/AttributeMemo.h"

#include <QJsonValue>

namespace quarnel::message_bus::pipeline {

namespace {

// Everything applyDeviceContext adds to one message; the frame's part is the same for all of its
// messages.
struct ContextAdditions {
    QJsonValue endpointHash;
    bool hasDeviceId = false;
    QJsonValue deviceId;
    bool hasDevice = false;
    QJsonValue deviceEndpoint, deviceProtocol;
    bool hasNode = false;
    QJsonValue nodeId, assetId, treeRole;
    QString pointId;
    QString metadataId;

    friend bool operator==(const ContextAdditions& a, const ContextAdditions& b)
    {
        return a.endpointHash == b.endpointHash && a.hasDeviceId == b.hasDeviceId && a.deviceId == b.deviceId
            && a.hasDevice == b.hasDevice && a.deviceEndpoint == b.deviceEndpoint
            && a.deviceProtocol == b.deviceProtocol && a.hasNode == b.hasNode && a.nodeId == b.nodeId
            && a.assetId == b.assetId && a.treeRole == b.treeRole && a.pointId == b.pointId
            && a.metadataId == b.metadataId;
    }
};

void addContext(QHash<QString, QJsonValue>& attributes, const ContextAdditions& add)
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

    attributes.insert(kEndpointHash, add.endpointHash);
    if (add.hasDeviceId)
        attributes.insert(kRuntimeDeviceId, add.deviceId);
    if (add.hasDevice) {
        attributes.insert(kDeviceEndpoint, add.deviceEndpoint);
        if (add.deviceProtocol.isString())
            attributes.insert(kDeviceProtocol, add.deviceProtocol);
    }
    if (add.hasNode) {
        attributes.insert(kDeviceNodeId, add.nodeId);
        if (add.assetId.isString())
            attributes.insert(kAssetId, add.assetId);
        if (add.treeRole.isString())
            attributes.insert(kTreeRole, add.treeRole);
    }
    if (!add.pointId.isEmpty())
        attributes.insert(kPointId, add.pointId);
    if (!add.metadataId.isEmpty())
        attributes.insert(kMetadataId, add.metadataId);
}

} // namespace

void applyDeviceContext(const core::models::RawBusMessage& frame, const DeviceContext& context,
                        std::vector<core::models::DOMMessage>& messages)
{
    // Widened first: as a 32-bit int a hash with its top bit set would turn negative.
    ContextAdditions add;
    add.endpointHash = QJsonValue(static_cast<qint64>(frame.endpointHash));
    add.hasDeviceId = frame.deviceId >= 0;
    add.deviceId = QJsonValue(frame.deviceId);
    // The device values are the same for every message of the frame: each JSON string is built
    // once and shared by the messages, which all stay on this thread.
    if (context.device) {
        add.hasDevice = true;
        add.deviceEndpoint = context.device->endpoint;
        if (!context.device->protocol.isEmpty())
            add.deviceProtocol = context.device->protocol;
    }
    if (context.node) {
        add.hasNode = true;
        add.nodeId = context.node->id;
        if (!context.node->assetId.isEmpty())
            add.assetId = context.node->assetId;
        if (!context.node->treeRole.isEmpty())
            add.treeRole = context.node->treeRole;
    }

    // Messages of a mapped register arrive with their register's shared attributes; what they
    // become here is remembered per thread (see AttributeMemo).
    thread_local AttributeMemo<ContextAdditions> memo;
    for (core::models::DOMMessage& message : messages) {
        add.pointId = message.pointId;
        add.metadataId = message.metadataId;
        if (!AttributeMemo<ContextAdditions>::rememberable(message.attributes)) {
            addContext(message.attributes, add);
            continue;
        }
        if (const auto* done = memo.find(message.attributes, add)) {
            message.attributes = *done;
            continue;
        }
        const QHash<QString, QJsonValue> input = message.attributes;
        addContext(message.attributes, add);
        memo.remember(input, add, message.attributes);
    }
}

} // namespace quarnel::message_bus::pipeline
