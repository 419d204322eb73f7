/*
 * Annotates the messages decoded from one frame with where the frame came from. applyDeviceContext
 * gathers the frame's and context's values into ContextAdditions and builds their JSON once in
 * FrameJson. For each message it then adds that message's point and metadata ids and calls
 * addContext. Messages whose attributes are shared go through a per-thread AttributeMemo, so a
 * shared input with equal additions reuses the remembered result instead of being copied and
 * filled again.
 */
#include "message_bus/pipeline/DeviceContext.h"

#include "message_bus/pipeline/AttributeMemo.h"

#include <QJsonValue>

namespace quarnel::message_bus::pipeline {

namespace {

// What applyDeviceContext adds to one message, as plain values: the memo compares these, and
// comparing JSON strings would convert them to text first.
struct ContextAdditions {
    quint32 endpointHash = 0;
    bool hasDeviceId = false;
    qint32 deviceId = -1;
    bool hasDevice = false;
    QString deviceEndpoint, deviceProtocol;
    bool hasNode = false;
    QString nodeId, assetId, treeRole;
    QString pointId;
    QString metadataId;

    // Must compare every field that addContext reads, since the memo returns a remembered result
    // whenever this says the additions are equal.
    friend bool operator==(const ContextAdditions& a, const ContextAdditions& b)
    {
        return a.endpointHash == b.endpointHash && a.hasDeviceId == b.hasDeviceId && a.deviceId == b.deviceId
            && a.hasDevice == b.hasDevice && a.deviceEndpoint == b.deviceEndpoint
            && a.deviceProtocol == b.deviceProtocol && a.hasNode == b.hasNode && a.nodeId == b.nodeId
            && a.assetId == b.assetId && a.treeRole == b.treeRole && a.pointId == b.pointId
            && a.metadataId == b.metadataId;
    }
};

// The frame's values as JSON, each built once per frame and shared by its messages, which all
// stay on this thread.
struct FrameJson {
    explicit FrameJson(const ContextAdditions& add)
        // Widened first: as a 32-bit int a hash with its top bit set would turn negative.
        : endpointHash(static_cast<qint64>(add.endpointHash))
        , deviceId(add.deviceId)
    {
        // Protocol, asset id and tree role stay undefined JSON when empty, so addContext leaves
        // them out by testing isString.
        if (add.hasDevice) {
            deviceEndpoint = add.deviceEndpoint;
            if (!add.deviceProtocol.isEmpty())
                deviceProtocol = add.deviceProtocol;
        }
        if (add.hasNode) {
            nodeId = add.nodeId;
            if (!add.assetId.isEmpty())
                assetId = add.assetId;
            if (!add.treeRole.isEmpty())
                treeRole = add.treeRole;
        }
    }

    QJsonValue endpointHash, deviceId, deviceEndpoint, deviceProtocol, nodeId, assetId, treeRole;
};

void addContext(QHash<QString, QJsonValue>& attributes, const ContextAdditions& add, const FrameJson& json)
{
    // Function-local statics: the key strings are built once per process, not once per message.
    static const QString kEndpointHash = QStringLiteral("endpointHash");
    static const QString kRuntimeDeviceId = QStringLiteral("runtimeDeviceId");
    static const QString kDeviceEndpoint = QStringLiteral("deviceEndpoint");
    static const QString kDeviceProtocol = QStringLiteral("deviceProtocol");
    static const QString kDeviceNodeId = QStringLiteral("deviceNodeId");
    static const QString kAssetId = QStringLiteral("assetId");
    static const QString kTreeRole = QStringLiteral("treeRole");
    static const QString kPointId = QStringLiteral("pointId");
    static const QString kMetadataId = QStringLiteral("metadataId");

    attributes.insert(kEndpointHash, json.endpointHash);
    if (add.hasDeviceId)
        attributes.insert(kRuntimeDeviceId, json.deviceId);
    if (add.hasDevice) {
        attributes.insert(kDeviceEndpoint, json.deviceEndpoint);
        if (json.deviceProtocol.isString())
            attributes.insert(kDeviceProtocol, json.deviceProtocol);
    }
    if (add.hasNode) {
        attributes.insert(kDeviceNodeId, json.nodeId);
        if (json.assetId.isString())
            attributes.insert(kAssetId, json.assetId);
        if (json.treeRole.isString())
            attributes.insert(kTreeRole, json.treeRole);
    }
    // These two come from each message rather than the frame, so they are inserted from add
    // instead of the shared FrameJson.
    if (!add.pointId.isEmpty())
        attributes.insert(kPointId, add.pointId);
    if (!add.metadataId.isEmpty())
        attributes.insert(kMetadataId, add.metadataId);
}

} // namespace

void applyDeviceContext(const core::models::RawBusMessage& frame, const DeviceContext& context,
                        std::vector<core::models::DOMMessage>& messages)
{
    ContextAdditions add;
    add.endpointHash = frame.endpointHash;
    // A deviceId of -1 gives hasDeviceId false and no runtimeDeviceId, while 0 adds it.
    add.hasDeviceId = frame.deviceId >= 0;
    add.deviceId = frame.deviceId;
    if (context.device) {
        add.hasDevice = true;
        add.deviceEndpoint = context.device->endpoint;
        add.deviceProtocol = context.device->protocol;
    }
    if (context.node) {
        add.hasNode = true;
        add.nodeId = context.node->id;
        add.assetId = context.node->assetId;
        add.treeRole = context.node->treeRole;
    }
    const FrameJson json(add);

    // Messages of a mapped register arrive with their register's shared attributes; what they
    // become here is remembered per thread (see AttributeMemo).
    thread_local AttributeMemo<ContextAdditions> memo;
    for (core::models::DOMMessage& message : messages) {
        // Only these two fields change from one message to the next, and the memo compares them
        // along with the rest.
        add.pointId = message.pointId;
        add.metadataId = message.metadataId;
        // An empty or detached hash belongs to this message alone and is edited in place,
        // bypassing the memo.
        if (!AttributeMemo<ContextAdditions>::rememberable(message.attributes)) {
            addContext(message.attributes, add, json);
            continue;
        }
        if (const auto* done = memo.find(message.attributes, add)) {
            // Assignment makes the message share the remembered output instead of holding a copy
            // of its own.
            message.attributes = *done;
            continue;
        }
        // This copy holds the unmodified input. addContext then detaches message.attributes, so
        // input still shares data with the register's hash and serves as the memo's key.
        const QHash<QString, QJsonValue> input = message.attributes;
        addContext(message.attributes, add, json);
        memo.remember(input, add, message.attributes);
    }
}

} // namespace quarnel::message_bus::pipeline
