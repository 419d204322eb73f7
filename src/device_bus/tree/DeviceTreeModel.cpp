#include "device_bus/tree/DeviceTreeModel.h"

#include "core/files/JsonFileWriter.h"
#include "core/files/ReplacedValue.h"
#include "core/files/StoredLimits.h"
#include "core/logging/LogHandler.h"
#include "hardware/drivers/serial/SerialCapabilities.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

const QString kStableKey = QStringLiteral("stableKey");
const QString kOnline = QStringLiteral("online");
const QString kLastSeenTs = QStringLiteral("lastSeenTs");

QString stringOrEmpty(const QJsonObject& obj, QLatin1String key)
{
    const QJsonValue v = obj.value(key);
    return v.isString() ? v.toString() : QString();
}

// The node of one object of the array in `file`; the values not taken as written are added to
// `replaced` (named by the file, the node's id and the key).
DeviceTreeNode nodeFromJson(const QJsonObject& obj, const QString& file,
                            QList<quarnel::core::files::ReplacedValue>& replaced)
{
    DeviceTreeNode node;
    node.id = stringOrEmpty(obj, QLatin1String("id"));
    quarnel::core::files::TypedValueReader read(
        obj, {.file = file, .entryKind = QStringLiteral("node"), .entryId = node.id});
    const auto text = [&read](const char* key) {
        return read.take(QLatin1String(key), QJsonValue::String, QString()).toString();
    };
    node.name = text("name");
    node.type = text("type");
    node.endpoint = text("endpoint");
    node.driver = text("driver");
    node.capabilitiesRef = text("capabilitiesRef");
    node.params = read.take(QStringLiteral("params"), QJsonValue::Object, QJsonObject()).toObject();
    // A line setting written in another letter case ("baudrate") stays in the params as a free key
    // that no line reads, so the line opens at what the setting's own key gives, or its default: with
    // no word of it, a line meant for 19200 baud would run at 9600 and decode nothing. Named by the
    // rule an HTTP edit names it by.
    for (const auto& miscased : quarnel::hardware::drivers::serial::capabilities::miscasedSettings(node.params)) {
        read.replace(QStringLiteral("params.") + miscased.key, miscased.given, miscased.used,
                     QStringLiteral("a line reads \"%1\", which this key differs from in letter case")
                         .arg(miscased.settingKey));
    }
    // The daemon's own record: no deployer writes it, so it is not named.
    node.endpointSetOverHttp = stringOrEmpty(obj, DeviceTreeNode::kEndpointSetOverHttpKey);
    // An earlier version kept the record, a text, in "params": it is taken from there, so that the
    // check still holds, and leaves the params that clients read and own. A value of another type
    // under that key was never the record and stays where the file's owner put it.
    // Looked up without a write, so that the params of every other node stay shared with the file's.
    const auto legacy = node.params.constFind(DeviceTreeNode::kEndpointSetOverHttpKey);
    if (legacy != node.params.constEnd() && legacy->isString()) {
        if (node.endpointSetOverHttp.isEmpty())
            node.endpointSetOverHttp = legacy->toString();
        node.params.remove(DeviceTreeNode::kEndpointSetOverHttpKey);
    }
    // Anything but a JSON boolean runs the node, "false" and 0 included; the next save writes true.
    node.enabled = read.take(QStringLiteral("enabled"), QJsonValue::Bool, true).toBool();
    const QJsonArray children = read.take(QStringLiteral("children"), QJsonValue::Array, QJsonArray()).toArray();
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QJsonValue child = children.at(i);
        if (child.isString())
            node.childrenIds.append(child.toString());
        else
            read.replace(QStringLiteral("children[%1]").arg(i), child, QJsonValue::Undefined,
                         QStringLiteral("not a text"));
    }
    replaced = read.replaced();
    return node;
}

// withRecords: also the daemon's own record, as device_tree.json stores it; clients never see it.
QJsonObject nodeToJson(const DeviceTreeNode& node, bool withRecords)
{
    QJsonObject obj;
    obj.insert(QLatin1String("id"), node.id);
    obj.insert(QLatin1String("enabled"), node.enabled);
    auto insertIfSet = [&obj](QLatin1String key, const QString& value) {
        if (!value.isEmpty())
            obj.insert(key, value);
    };
    insertIfSet(QLatin1String("name"), node.name);
    insertIfSet(QLatin1String("type"), node.type);
    insertIfSet(QLatin1String("endpoint"), node.endpoint);
    insertIfSet(QLatin1String("driver"), node.driver);
    insertIfSet(QLatin1String("capabilitiesRef"), node.capabilitiesRef);
    if (!node.params.isEmpty())
        obj.insert(QLatin1String("params"), node.params);
    if (!node.childrenIds.isEmpty())
        obj.insert(QLatin1String("children"), QJsonArray::fromStringList(node.childrenIds));
    if (withRecords && !node.endpointSetOverHttp.isEmpty())
        obj.insert(DeviceTreeNode::kEndpointSetOverHttpKey, node.endpointSetOverHttp);
    return obj;
}

QJsonArray treeToJson(const QList<DeviceTreeNode>& nodes, bool withRecords)
{
    QJsonArray array;
    for (const DeviceTreeNode& node : nodes)
        array.append(nodeToJson(node, withRecords));
    return array;
}

QString stableKeyOf(const DeviceTreeNode& node)
{
    const QJsonValue key = node.params.value(kStableKey);
    return key.isString() ? key.toString() : QString();
}

void setPresence(QJsonObject& params, const QString& stableKey, bool online, const QString& lastSeenTs)
{
    params.insert(kStableKey, stableKey);
    params.insert(kOnline, online);
    if (!lastSeenTs.isEmpty())
        params.insert(kLastSeenTs, lastSeenTs);
}

} // namespace

quint64 DeviceTreeModel::newGeneration()
{
    static std::atomic<quint64> generations{0};
    return ++generations;
}

QStringList DeviceTreeModel::nodeKeys()
{
    return {QStringLiteral("id"),       QStringLiteral("name"),     QStringLiteral("type"),
            QStringLiteral("endpoint"), QStringLiteral("driver"),   QStringLiteral("capabilitiesRef"),
            QStringLiteral("params"),   QStringLiteral("enabled"),  QStringLiteral("children"),
            DeviceTreeNode::kEndpointSetOverHttpKey};
}

bool DeviceTreeModel::loadFromDaemonConfig(const QJsonObject& root, QString* errorMessage)
{
    {
        std::unique_lock lock(m_mutex);
        m_nodes.clear();
    }
    m_generation.store(newGeneration(), std::memory_order_relaxed);
    m_indexById.clear();
    m_indexByStableKey.clear();
    m_nothingMeasured = true;
    m_skippedAtLastLoad = 0;

    const auto it = root.constFind(QLatin1String("device_tree"));
    if (it == root.constEnd()) {
        if (errorMessage)
            *errorMessage = QStringLiteral("daemon_config.json missing 'device_tree' field");
        return false;
    }
    if (!it->isArray()) {
        if (errorMessage)
            *errorMessage = QStringLiteral("'device_tree' must be an array");
        return false;
    }

    // Built aside and published in one step, so that a pipeline reader sees no half-loaded tree.
    const QJsonArray array = it->toArray();
    QList<DeviceTreeNode> loaded;
    loaded.reserve(array.size());
    // Where each id stands in the array, for the one line that names the ids given more than once.
    QHash<QString, QList<qsizetype>> positionsById;
    QStringList repeatedIds;
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        // A skipped entry is named by its place in the array and by what it holds, so that it can be
        // found in the file.
        if (!element.isObject()) {
            qWarning() << "DeviceTreeModel: skip non-object node in device_tree file=" << m_loadFileForLog
                       << "index=" << i << "given=" << qUtf8Printable(quarnel::core::files::jsonTextForLog(element));
            ++m_skippedAtLastLoad;
            continue;
        }
        QList<quarnel::core::files::ReplacedValue> notTaken;
        DeviceTreeNode node = nodeFromJson(element.toObject(), m_loadFileForLog, notTaken);
        if (node.id.isEmpty()) {
            qWarning() << "DeviceTreeModel: node without id, skipping file=" << m_loadFileForLog << "index=" << i
                       << "given=" << qUtf8Printable(quarnel::core::files::jsonTextForLog(element));
            ++m_skippedAtLastLoad;
            continue;
        }
        for (const quarnel::core::files::ReplacedValue& value : notTaken) {
            qWarning() << "DeviceTreeModel: node value" << (value.used.isUndefined() ? "left out" : "replaced")
                       << value;
        }
        QList<qsizetype>& positions = positionsById[node.id];
        if (positions.size() == 1)
            repeatedIds.append(node.id);
        positions.append(i);
        loaded.append(std::move(node));
    }
    if (!repeatedIds.isEmpty()) {
        QStringList named;
        for (const QString& id : repeatedIds) {
            QStringList at;
            for (const qsizetype position : positionsById.value(id))
                at.append(QStringLiteral("[%1]").arg(position));
            named.append(quarnel::core::logging::quotedForLog(id) + QStringLiteral(" at ")
                         + at.join(QStringLiteral(", ")));
        }
        qWarning() << "DeviceTreeModel: node ids given more than once, every node kept, the last one found by id file="
                   << m_loadFileForLog << "ids=" << qUtf8Printable(named.join(QStringLiteral("; ")));
    }
    {
        std::unique_lock lock(m_mutex);
        m_nodes = std::move(loaded);
    }
    m_generation.store(newGeneration(), std::memory_order_relaxed);
    rebuildIndex();
    if (m_loadSourceForLog.isEmpty())
        qInfo() << "DeviceTreeModel loaded" << m_nodes.size() << "nodes";
    else
        qInfo().noquote() << "DeviceTreeModel loaded" << m_nodes.size() << "nodes from" << m_loadSourceForLog;
    return true;
}

const QList<DeviceTreeNode>& DeviceTreeModel::nodes() const
{
    return m_nodes;
}

QList<DeviceTreeNode>& DeviceTreeModel::nodesMutable()
{
    m_nothingMeasured = true;
    return m_nodes;
}

void DeviceTreeModel::replaceNode(int index, DeviceTreeNode node, qint64 storedNodeBytes)
{
    const QString previousId = m_nodes.at(index).id;
    const QString previousKey = stableKeyOf(m_nodes.at(index));
    {
        std::unique_lock lock(m_mutex);
        m_nodes[index] = std::move(node);
        m_generation.store(newGeneration(), std::memory_order_relaxed);
    }
    reindexNode(index, previousId, previousKey);
    forgetStoredBytes(index);
    if (storedNodeBytes >= 0 && !m_nothingMeasured) {
        m_nodeStoredBytes[std::size_t(index)] = storedNodeBytes;
        m_measuredStoredBytes += storedNodeBytes;
    }
}

void DeviceTreeModel::reindexNode(int index, const QString& previousId, const QString& previousKey)
{
    const DeviceTreeNode& node = m_nodes.at(index);
    if (node.id != previousId) {
        // The last node carrying an id holds it: one that held it before this one takes it back.
        if (!previousId.isEmpty() && m_indexById.value(previousId, -1) == index) {
            m_indexById.remove(previousId);
            for (int i = index - 1; i >= 0; --i) {
                if (m_nodes.at(i).id == previousId) {
                    m_indexById.insert(previousId, i);
                    break;
                }
            }
        }
        if (!node.id.isEmpty() && m_indexById.value(node.id, -1) < index)
            m_indexById.insert(node.id, index);
    }
    const QString key = stableKeyOf(node);
    if (key != previousKey) {
        // The first node carrying a stable key holds it: the node leaves its old identity, which
        // passes to the next node that still carries it, if any.
        if (!previousKey.isEmpty() && m_indexByStableKey.value(previousKey, -1) == index) {
            m_indexByStableKey.remove(previousKey);
            for (int i = index + 1; i < m_nodes.size(); ++i) {
                if (stableKeyOf(m_nodes.at(i)) == previousKey) {
                    m_indexByStableKey.insert(previousKey, i);
                    break;
                }
            }
        }
        if (!key.isEmpty()) {
            const int holder = m_indexByStableKey.value(key, -1);
            if (holder < 0 || holder > index)
                m_indexByStableKey.insert(key, index);
        }
    }
}

void DeviceTreeModel::forgetStoredBytes(int index)
{
    if (m_nothingMeasured)
        return;
    if (std::size_t(index) >= m_nodeStoredBytes.size()) {
        m_nodeStoredBytes.resize(std::size_t(index) + 1, -1); // appended
    } else if (m_nodeStoredBytes[std::size_t(index)] >= 0) {
        m_measuredStoredBytes -= m_nodeStoredBytes[std::size_t(index)];
        m_nodeStoredBytes[std::size_t(index)] = -1;
    } else {
        return; // waits already
    }
    m_unmeasured.push_back(index);
}

DeviceTreeModel::EditLock DeviceTreeModel::lockForWrite()
{
    return EditLock(*this);
}

const DeviceTreeNode* DeviceTreeModel::findById(const QString& id) const
{
    const int index = findIndexById(id);
    if (index < 0 || index >= m_nodes.size())
        return nullptr;
    return &m_nodes.at(index);
}

int DeviceTreeModel::findIndexById(const QString& id) const
{
    return m_indexById.value(id, -1);
}

int DeviceTreeModel::findIndexByEndpoint(const QString& endpoint) const
{
    return indexByEndpointUnlocked(endpoint);
}

int DeviceTreeModel::findIndexByStableKey(const QString& stableKey) const
{
    return indexByStableKeyUnlocked(stableKey);
}

std::optional<DeviceTreeNodeLabels> DeviceTreeModel::nodeLabelsByEndpoint(const QString& endpoint) const
{
    if (endpoint.isEmpty())
        return std::nullopt;
    std::shared_lock lock(m_mutex);
    const int index = indexByEndpointUnlocked(endpoint);
    if (index < 0)
        return std::nullopt;
    const DeviceTreeNode& node = m_nodes.at(index);
    // toString makes fresh strings; the temporaries that refer into params die under the lock.
    return DeviceTreeNodeLabels{node.id, stringOrEmpty(node.params, QLatin1String("assetId")),
                                stringOrEmpty(node.params, QLatin1String("treeRole"))};
}

int DeviceTreeModel::indexByEndpointUnlocked(const QString& endpoint) const
{
    if (endpoint.isEmpty())
        return -1;
    for (int i = 0; i < m_nodes.size(); ++i) {
        if (m_nodes.at(i).endpoint == endpoint)
            return i;
    }
    return -1;
}

int DeviceTreeModel::indexByStableKeyUnlocked(const QString& stableKey) const
{
    if (stableKey.isEmpty())
        return -1;
    const int index = m_indexByStableKey.value(stableKey, -1);
    if (index < 0)
        return -1;
    if (index < m_nodes.size() && stableKeyOf(m_nodes.at(index)) == stableKey)
        return index;
    // A caller edited a node through nodesMutable without rebuildIndex: answer from a scan rather
    // than from the stale entry.
    for (int i = 0; i < m_nodes.size(); ++i) {
        if (stableKeyOf(m_nodes.at(i)) == stableKey)
            return i;
    }
    return -1;
}

QString DeviceTreeModel::upsertNodeByStableKey(const QString& stableKey, const QString& preferredId,
                                               const QString& type, const QString& endpoint, const QString& name,
                                               const QJsonObject& extraParams, bool online,
                                               const QString& lastSeenTs)
{
    int index = indexByStableKeyUnlocked(stableKey);
    if (index < 0 && !preferredId.isEmpty())
        index = findIndexById(preferredId);
    if (index >= m_nodes.size())
        index = -1;

    if (index < 0) {
        DeviceTreeNode node;
        node.id = preferredId;
        node.type = type;
        node.endpoint = endpoint;
        node.name = name;
        node.params = extraParams;
        setPresence(node.params, stableKey, online, lastSeenTs);
        {
            std::unique_lock lock(m_mutex);
            m_nodes.append(node);
            m_generation.store(newGeneration(), std::memory_order_relaxed);
        }
        // The new node is last: it wins its id, as rebuildIndex would let it, and its stable key
        // was not in the tree.
        const int position = int(m_nodes.size()) - 1;
        if (!node.id.isEmpty())
            m_indexById.insert(node.id, position);
        m_indexByStableKey.insert(stableKey, position);
        forgetStoredBytes(position);
        return node.id;
    }

    // Taken over by id when the stable key differs: reindexed below.
    const QString previousKey = stableKeyOf(m_nodes.at(index));
    {
        std::unique_lock lock(m_mutex);
        DeviceTreeNode& node = m_nodes[index];
        if (!type.isEmpty())
            node.type = type;
        if (!endpoint.isEmpty())
            node.endpoint = endpoint;
        if (!name.isEmpty())
            node.name = name;
        node.enabled = true;
        for (auto it = extraParams.constBegin(); it != extraParams.constEnd(); ++it)
            node.params.insert(it.key(), it.value());
        setPresence(node.params, stableKey, online, lastSeenTs);
        m_generation.store(newGeneration(), std::memory_order_relaxed);
    }
    const QString id = m_nodes.at(index).id;
    reindexNode(index, id, previousKey);
    forgetStoredBytes(index);
    return id;
}

bool DeviceTreeModel::markOfflineByStableKey(const QString& stableKey, const QString& lastSeenTs)
{
    const int index = indexByStableKeyUnlocked(stableKey);
    if (index < 0)
        return false;
    std::unique_lock lock(m_mutex);
    QJsonObject& params = m_nodes[index].params;
    params.insert(kOnline, false);
    if (!lastSeenTs.isEmpty())
        params.insert(kLastSeenTs, lastSeenTs);
    m_generation.store(newGeneration(), std::memory_order_relaxed);
    lock.unlock();
    forgetStoredBytes(index);
    return true;
}

QJsonArray DeviceTreeModel::toDeviceTreeJson() const
{
    return treeToJson(m_nodes, false);
}

QJsonArray DeviceTreeModel::toStoredDeviceTreeJson() const
{
    return treeToJson(m_nodes, true);
}

qint64 DeviceTreeModel::storedBytes() const
{
    const std::size_t count = std::size_t(m_nodes.size());
    const auto measure = [this](std::size_t i) {
        m_nodeStoredBytes[i] = storedNodeBytes(m_nodes.at(qsizetype(i)));
        m_measuredStoredBytes += m_nodeStoredBytes[i];
    };
    if (m_nothingMeasured || m_nodeStoredBytes.size() != count) {
        m_nodeStoredBytes.assign(count, -1);
        m_measuredStoredBytes = 0;
        for (std::size_t i = 0; i < count; ++i)
            measure(i);
        m_nothingMeasured = false;
    } else {
        for (const int i : m_unmeasured) {
            if (m_nodeStoredBytes[std::size_t(i)] < 0)
                measure(std::size_t(i));
        }
    }
    m_unmeasured.clear();
    // As the indented writer lays out an array of objects: "[" and "]" each on a line of their own;
    // each node indented one step and followed by a line feed, a comma before it between two.
    if (count == 0)
        return 4;
    return m_measuredStoredBytes + 6 * qint64(count) + 3;
}

qint64 DeviceTreeModel::storedNodeBytes(const DeviceTreeNode& node)
{
    // A node object's members are two steps into the file: the top-level array, the node.
    return quarnel::core::files::storedJsonBytes(nodeToJson(node, true), 1);
}

qint64 DeviceTreeModel::storedBytesOfNode(int index) const
{
    if (m_nothingMeasured || m_nodeStoredBytes.size() != std::size_t(m_nodes.size()))
        storedBytes();
    qint64& bytes = m_nodeStoredBytes[std::size_t(index)];
    if (bytes < 0) {
        bytes = storedNodeBytes(m_nodes.at(index));
        m_measuredStoredBytes += bytes;
    }
    return bytes;
}

QJsonObject DeviceTreeModel::toDaemonConfigRoot() const
{
    QJsonObject root;
    root.insert(QLatin1String("device_tree"), toStoredDeviceTreeJson());
    return root;
}

void DeviceTreeModel::rebuildIndex()
{
    m_indexById.clear();
    m_indexByStableKey.clear();
    for (int i = 0; i < m_nodes.size(); ++i) {
        const QString& id = m_nodes.at(i).id;
        if (!id.isEmpty())
            m_indexById.insert(id, i);
        const QString key = stableKeyOf(m_nodes.at(i));
        if (!key.isEmpty() && !m_indexByStableKey.contains(key))
            m_indexByStableKey.insert(key, i);
    }
}
