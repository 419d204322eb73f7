#include "api/http/RestApiDeviceRoutes.h"

#include "api/http/RestApiResponses.h"
#include "api/http/SharedAnswer.h"
#include "api/ipc_dbus/ParamReader.h"
#include "core/files/StoredLimits.h"
#include "core/logging/LineBudget.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/manager/SerialDeviceManager.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/DeviceTypes.h"
#include "hardware/drivers/serial/SerialCapabilities.h"
#include "hardware/drivers/serial/SerialEndpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <array>
#include <vector>

namespace quarnel::api::http {

namespace {

using Method = QHttpServerRequest::Method;
using StatusCode = QHttpServerResponse::StatusCode;

// Keys of a node's "params" that an HTTP edit never writes: the node's identity, what hot-plug
// keeps up to date for the line, and the key under which a tree of an earlier version kept the
// daemon's record of an endpoint admitted over HTTP, which the next start would take for that record.
const std::array<QString, 5> kProtectedNodeKeys{QStringLiteral("id"), QStringLiteral("stableKey"),
                                                QStringLiteral("online"), QStringLiteral("lastSeenTs"),
                                                QString(DeviceTreeNode::kEndpointSetOverHttpKey)};

bool isProtectedNodeKey(const QString& key)
{
    for (const QString& protectedKey : kProtectedNodeKeys) {
        if (key == protectedKey)
            return true;
    }
    return false;
}

// Every key every time, empty ones as "", {} or [] (the tree's own JSON form leaves them out).
QJsonObject deviceTreeNodeToJson(const DeviceTreeNode& node)
{
    return QJsonObject{{QStringLiteral("id"), node.id},
                       {QStringLiteral("name"), node.name},
                       {QStringLiteral("type"), node.type},
                       {QStringLiteral("endpoint"), node.endpoint},
                       {QStringLiteral("driver"), node.driver},
                       {QStringLiteral("capabilitiesRef"), node.capabilitiesRef},
                       {QStringLiteral("params"), node.params},
                       {QStringLiteral("enabled"), node.enabled},
                       {QStringLiteral("children"), QJsonArray::fromStringList(node.childrenIds)}};
}

QJsonArray devicesToJson(const std::vector<devices::DeviceInfo>& devices)
{
    QJsonArray array;
    for (const devices::DeviceInfo& device : devices)
        array.append(device.toJsonObject());
    return array;
}

// Writes the patch, as `read` holds it, into the node; true when any key counted as a change (present
// with the right JSON type, whether or not the value differs). Unknown keys and a top-level "id" are
// ignored (the answer lists them); a known key of another JSON type is a fault of `read`, for which
// the caller refuses the whole patch.
bool applyNodePatch(DeviceTreeNode& node, ipc::ParamReader& read)
{
    bool changed = false;
    const auto text = [&](const char* key, QString& field) {
        if (const std::optional<QString> value = read.text(QLatin1String(key))) {
            field = *value;
            changed = true;
        }
    };
    text("name", node.name);
    text("type", node.type);
    text("endpoint", node.endpoint);
    text("driver", node.driver);
    text("capabilitiesRef", node.capabilitiesRef);

    if (const std::optional<bool> enabled = read.boolean(QLatin1String("enabled"))) {
        node.enabled = *enabled;
        changed = true;
    }
    if (const std::optional<QJsonArray> children = read.array(QLatin1String("children"))) {
        QStringList ids;
        for (const QJsonValue& child : *children) {
            // Dropped, an id of another type would leave the node with other children than asked for.
            if (!child.isString()) {
                read.refuse(QLatin1String("children"), "an array of strings");
                break;
            }
            ids << child.toString();
        }
        node.childrenIds = ids;
        changed = true;
    }
    if (const std::optional<QJsonObject> given = read.object(QLatin1String("params"))) {
        for (auto it = given->constBegin(); it != given->constEnd(); ++it) {
            if (isProtectedNodeKey(it.key()))
                continue;
            node.params.insert(it.key(), it.value());
            changed = true;
        }
    }
    return changed;
}

namespace files = core::files;

// A node's "params" object has its members three steps into device_tree.json: the top-level array,
// the node, "params".
constexpr int kParamsIndentLevel = 2;

// Whether what the edit changed may be stored in device_tree.json within the bounds of
// core/files/StoredLimits.h. Only what the edit changed is measured: a node that the tree file's owner
// wrote past a bound keeps its other fields editable.
bool editFits(const DeviceTreeNode& before, const DeviceTreeNode& after, files::StoreRefusal* refusal)
{
    struct Text {
        const char* field;
        const QString& before;
        const QString& after;
        qsizetype maxBytes;
    };
    const Text texts[] = {
        {"name", before.name, after.name, files::kMaxLabelBytes},
        {"type", before.type, after.type, files::kMaxIdBytes},
        {"endpoint", before.endpoint, after.endpoint, files::kMaxPathBytes},
        {"driver", before.driver, after.driver, files::kMaxIdBytes},
        {"capabilitiesRef", before.capabilitiesRef, after.capabilitiesRef, files::kMaxCatalogueReferenceBytes},
    };
    for (const Text& t : texts) {
        if (t.after != t.before && !files::textFits(QLatin1String(t.field), t.after, t.maxBytes, refusal))
            return false;
    }
    if (after.childrenIds != before.childrenIds) {
        if (after.childrenIds.size() > files::kMaxNodeChildren) {
            *refusal = {QString(files::kTooLarge), QStringLiteral("\"children\" holds %1 ids, more than %2")
                                                       .arg(after.childrenIds.size())
                                                       .arg(files::kMaxNodeChildren)};
            return false;
        }
        for (const QString& child : after.childrenIds) {
            if (!files::textFits(QLatin1String("children"), child, files::kMaxIdBytes, refusal))
                return false;
        }
    }
    return after.params == before.params
        || files::jsonObjectFits(QLatin1String("params"), after.params, kParamsIndentLevel, files::kMaxNodeParamsBytes,
                                 refusal);
}

// The daemon runs as root and opens a serial node's endpoint read-write, so an HTTP body must not
// choose an arbitrary device: another session's pseudo-terminal would hand over its keystrokes.
// Checked when the patch names the endpoint or makes the node a serial one; other edits of a node
// whose endpoint came from the device-tree file (pseudo-terminals of bridges among them) stay
// possible, and network nodes may rename their interface. The node checked is the node as the next
// start reads it back (core/files/JsonFileWriter.h), so its kind is the same then.
//
// An endpoint the patch names is recorded in the node whatever its kind, and so is one that the edit
// makes a serial line's: every later open of it applies this same check (see
// DeviceTreeNode::endpointSetOverHttp), also after a later change of the node's type, in a file or
// over HTTP. False, with the check's reason, when the edit must not stand.
bool admitEndpointEdit(const DeviceTreeNode& before, DeviceTreeNode& after, const QJsonObject& patch, QString* reason)
{
    namespace serial = hardware::drivers::serial;
    using device_bus::manager::isOfSerialKind;
    const bool setsEndpoint = patch.value(QLatin1String("endpoint")).isString();
    // No endpoint is stored with a NUL or a line break in it, whatever the node's kind: the text is
    // handed to the system as a path or an interface name and written to the log.
    if (setsEndpoint && serial::hasControlCharacter(after.endpoint)) {
        *reason = QStringLiteral("holds a control character");
        return false;
    }
    const bool checked = isOfSerialKind(after) && (setsEndpoint || !isOfSerialKind(before));
    if (checked) {
        serial::SerialEndpointCheck check;
        if (!serial::checkSerialEndpoint(after.endpoint, serial::PseudoTerminals::Refuse, &check)) {
            *reason = check.reason;
            return false;
        }
    }
    if (setsEndpoint || checked)
        after.endpointSetOverHttp = after.endpoint;
    return true;
}

// A serial line opens at its node's line settings, and in place of a value the line cannot take it
// opens at the default: stored and answered 200, such a value would read as the line's setting while
// the line ran at another. Checked are the settings the patch names, and all of them when the edit
// makes the node a serial line's; a value the tree file held before is left to the set-up's warning.
// False, with the reason, for the first refused one.
bool lineSettingsAccepted(const DeviceTreeNode& before, const DeviceTreeNode& after, const QJsonObject& patch,
                          QString* reason)
{
    namespace caps = hardware::drivers::serial::capabilities;
    using device_bus::manager::isOfSerialKind;
    if (!isOfSerialKind(after))
        return true;
    const bool becomesSerial = !isOfSerialKind(before);
    const QJsonObject named = patch.value(QLatin1String("params")).toObject();
    for (const caps::ReplacedSetting& replaced : caps::replacedSettings(after.params)) {
        const QString needed = caps::acceptedLineSettingValues(replaced.key);
        if (needed.isEmpty() || !(becomesSerial || named.contains(replaced.key)))
            continue;
        ipc::ParamReader read(after.params);
        read.refuse(replaced.key, needed);
        *reason = QStringLiteral("params: ") + read.reason();
        return false;
    }
    return true;
}

// Whether the patch names what a serial line is run by: the node's type, endpoint, "enabled", or a line
// setting or the protocol in its "params", whether or not the value differs from the node's.
bool namesLineKeys(const QJsonObject& patch)
{
    for (const char* key : {"type", "endpoint", "enabled"}) {
        if (patch.contains(QLatin1String(key)))
            return true;
    }
    const QJsonObject params = patch.value(QLatin1String("params")).toObject();
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        if (device_bus::manager::isLineParamsKey(it.key()))
            return true;
    }
    return false;
}

// {"ok": false, "error": code, "reason": why, "ignoredKeys": [...] when there are any}
QHttpServerResponse refusedResponse(const QString& code, const QString& reason, StatusCode status,
                                    const QStringList& ignored)
{
    return jsonResponse(ipc::withIgnoredKeys(QJsonObject{{QStringLiteral("ok"), false},
                                                         {QStringLiteral("error"), code},
                                                         {QStringLiteral("reason"), reason}},
                                             ignored),
                        status);
}

// The keys of a patch that the edit does not read, and those of its "params" that a serial line would
// read but for their letter case ("params.baudrate"): "params" is free-form and stores them as given.
QStringList ignoredPatchKeys(const QJsonObject& patch, const ipc::ParamReader& read)
{
    QStringList ignored = read.ignoredKeys();
    for (const QString& key : hardware::drivers::serial::capabilities::miscasedSettingKeys(
             patch.value(QLatin1String("params")).toObject()))
        ignored.append(QStringLiteral("params.") + key);
    return ignored;
}

QHttpServerResponse patchNode(const QString& nodeId, const QHttpServerRequest& request)
{
    // The command protocol's parser: its nesting cap keeps device_tree.json readable at the next
    // start, where a file that does not parse stops the daemon.
    bool ok = false;
    const QJsonObject patch = parseJsonBody(request, &ok);
    if (!ok)
        return errorResponse(QStringLiteral("invalid_json"), StatusCode::BadRequest);

    device_bus::DeviceBus& bus = device_bus::DeviceBus::instance();
    const std::shared_ptr<DeviceTreeModel> tree = bus.deviceTreeModel();
    if (!tree)
        return errorResponse(QStringLiteral("device_tree_unavailable"), StatusCode::ServiceUnavailable);
    const int index = tree->findIndexById(nodeId);
    if (index < 0 || index >= tree->nodes().size())
        return errorResponse(QStringLiteral("device_tree_node_not_found"), StatusCode::NotFound);

    // Edited as a copy: pipeline threads read the node under the tree's lock, which is held only to
    // store the result.
    const DeviceTreeNode before = tree->nodes().at(index);
    DeviceTreeNode edited = before;
    ipc::ParamReader read(patch);
    const bool changed = applyNodePatch(edited, read);
    const QStringList ignored = ignoredPatchKeys(patch, read);
    ipc::logIgnoredKeys(ignored, QStringLiteral("route= /api/v1/device-tree/nodes/<id> node= ")
                                     + core::logging::clientTextForLog(nodeId));
    const auto refused = [&ignored](const QString& code, const QString& reason, StatusCode status) {
        return refusedResponse(code, reason, status, ignored);
    };
    // A key of the wrong type refuses the patch whole, also beside keys that apply: answered 200, the
    // patch would read as made while that key was not.
    if (!read.ok())
        return refused(QStringLiteral("no_mutable_fields_provided"), read.reason(), StatusCode::BadRequest);
    if (!changed) {
        return refused(QStringLiteral("no_mutable_fields_provided"),
                       QStringLiteral("the patch sets none of \"name\", \"type\", \"endpoint\", \"driver\", "
                                      "\"capabilitiesRef\", \"enabled\", \"children\" and \"params\" (an edit "
                                      "never writes the \"params\" keys \"id\", \"stableKey\", \"online\" "
                                      "and \"lastSeenTs\")"),
                       StatusCode::BadRequest);
    }
    files::StoreRefusal refusal;
    if (!editFits(before, edited, &refusal))
        return refused(QStringLiteral("node_too_large"), refusal.reason, StatusCode::PayloadTooLarge);
    QString reason;
    if (!admitEndpointEdit(before, edited, patch, &reason))
        return refused(QStringLiteral("invalid_endpoint"), reason, StatusCode::BadRequest);
    if (!lineSettingsAccepted(before, edited, patch, &reason))
        return refused(QStringLiteral("no_mutable_fields_provided"), reason, StatusCode::BadRequest);
    // Checked only when the node grew: the tree is written at shutdown and read at the next start,
    // where a file past the reader's limit stops the daemon. The tree keeps its size as a running
    // figure, so this costs the node, not the tree.
    const qint64 editedBytes = DeviceTreeModel::storedNodeBytes(edited);
    const qint64 growth = editedBytes - tree->storedBytesOfNode(index);
    if (growth > 0) {
        const qint64 treeBytes = tree->storedBytes() + growth;
        if (treeBytes > files::kMaxDeviceTreeBytes) {
            return refused(QStringLiteral("device_tree_full"),
                           QStringLiteral("the device tree would be %1 bytes as stored, more than %2")
                               .arg(treeBytes)
                               .arg(files::kMaxDeviceTreeBytes),
                           StatusCode::BadRequest);
        }
    }
    // Only the lines this node had or has can change: a rename, a child list or an operator's key
    // leaves every line as it is, and costs no look at the others. An edit that names what its line
    // is run by, even as it was, matches the line to the node again: {"enabled": true} reopens a line
    // that hung up.
    using device_bus::manager::serialViewDiffers;
    using device_bus::manager::wantsSerialLine;
    const bool linesMayChange =
        serialViewDiffers(before, edited) || (wantsSerialLine(edited) && namesLineKeys(patch));
    const QString endpointAfter = edited.endpoint;
    tree->replaceNode(index, std::move(edited), editedBytes);
    bus.markDeviceTreeDirty();
    if (linesMayChange) {
        QStringList endpoints{before.endpoint};
        if (endpointAfter != before.endpoint)
            endpoints << endpointAfter;
        bus.reconcileEndpoints(endpoints);
    }

    const QList<DeviceTreeNode>& nodes = tree->nodes();
    if (index >= nodes.size())
        return errorResponse(QStringLiteral("device_tree_node_not_found"), StatusCode::NotFound);
    return jsonResponse(ipc::withIgnoredKeys(okData(deviceTreeNodeToJson(nodes.at(index))), ignored), StatusCode::Ok);
}

} // namespace

void registerDeviceRoutes(QHttpServer* server)
{
    using device_bus::DeviceBus;
    // The same for every client until the tree changes.
    server->route(QStringLiteral("/api/v1/device-tree"), Method::Get, [all = std::make_shared<SharedAnswer>()] {
        const std::shared_ptr<DeviceTreeModel> tree = DeviceBus::instance().deviceTreeModel();
        if (!tree)
            return errorResponse(QStringLiteral("device_tree_unavailable"), StatusCode::ServiceUnavailable);
        return sharedJsonResponse(*all, tree->generation(), [&tree] { return okData(tree->toDeviceTreeJson()); });
    });
    server->route(QStringLiteral("/api/v1/devices"), Method::Get,
                  [] { return okDataResponse(devicesToJson(DeviceBus::instance().listDevices()), StatusCode::Ok); });
    // Only a 32-bit integer matches: an id beyond 32 bits falls through to the unknown-path answer
    // rather than wrapping into another device's id.
    server->route<CheckedArgRule>(QStringLiteral("/api/v1/devices/<arg>"), Method::Get, PathArg::Integer,
                                  [](const QString& idText) {
                                      const std::optional<devices::DeviceInfo> device =
                                          DeviceBus::instance().findDeviceById(idText.toInt(nullptr, 10));
                                      if (!device)
                                          return errorResponse(QStringLiteral("device_not_found"), StatusCode::NotFound);
                                      return okDataResponse(device->toJsonObject(), StatusCode::Ok);
                                  });
    server->route<CheckedArgRule>(QStringLiteral("/api/v1/device-tree/nodes/<arg>"), Method::Patch, PathArg::Text,
                                  [](const QString& nodeId, const QHttpServerRequest& request) {
                                      return patchNode(nodeId, request);
                                  });
}

} // namespace quarnel::api::http
