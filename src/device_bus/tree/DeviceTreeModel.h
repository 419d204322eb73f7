#pragma once

#include "device_bus/tree/DeviceTreeNode.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

// What pipeline threads annotate data points with from one node, copied out under the model's
// lock. Plain strings only: a copied QJsonObject would still share its data with the tree, and the
// main thread's next edit of that node would then detach it from under the reader.
struct DeviceTreeNodeLabels {
    QString id;
    QString assetId;  // the node's params "assetId" when a non-empty string, else empty
    QString treeRole; // likewise for "treeRole"
};

// The device tree in memory: nodes in tree order plus indexes from node id (last duplicate wins)
// and from params "stableKey" (first match wins) to position. It owns the tree's JSON form (the
// "device_tree" array).
//
// Hot-plug keeps every device it has seen, so the tree grows over the life of a host; adding a node
// or finding a hot-plug identity must not cost a pass over all nodes.
//
// Threads: the tree changes only on the main thread, but pipeline threads read it to annotate
// data points. They must not take a position now and read nodes()[i] later, since the main thread
// may append or rewrite nodes in between; they call nodeLabelsByEndpoint, which finds one node and
// copies what they need of it under the shared lock. So that this is safe:
//  - load, upsert, mark-offline and replaceNode take the lock exclusively themselves;
//  - code that edits through nodesMutable holds lockForWrite() for the whole edit and must not call
//    those four (or nodeLabelsByEndpoint) while it holds it (the lock is not recursive);
//  - every other operation (nodes, the findIndex* lookups, rebuildIndex, toDeviceTreeJson) is for
//    the main thread only and takes no lock: it cannot race with the only writer, and pipeline
//    readers never touch the id index.
class DeviceTreeModel {
public:
    DeviceTreeModel() = default;
    DeviceTreeModel(const DeviceTreeModel&) = delete;
    DeviceTreeModel& operator=(const DeviceTreeModel&) = delete;

    // Replaces all nodes with those of root's "device_tree" array; the previous content is gone
    // whatever the outcome.
    bool loadFromDaemonConfig(const QJsonObject& root, QString* errorMessage);
    // Main thread only: where the array of the next load was read, as its log line names it (the
    // text goes in as it stands); empty: the line names no source.
    void setLoadSourceForLog(const QString& source) { m_loadSourceForLog = source; }
    // Main thread only: the path of that file, named in the warnings about node values the next load
    // does not take as written; empty: they name no file.
    void setLoadFileForLog(const QString& path) { m_loadFileForLog = path; }
    // The keys of a node object that a load reads ("params" holds free keys of its own).
    static QStringList nodeKeys();
    // Main thread only: the array elements the last load skipped (not objects, or without an id).
    qsizetype skippedAtLastLoad() const { return m_skippedAtLastLoad; }

    // Main thread only (see above).
    const QList<DeviceTreeNode>& nodes() const;
    // Hold lockForWrite() while editing through this reference. The running stored size (storedBytes)
    // then counts on nothing it knew and measures the whole tree at its next call: an edit of one
    // node goes through replaceNode instead.
    QList<DeviceTreeNode>& nodesMutable();
    // Main thread only: puts `node` in place of the node at `index` (in range) under the write lock,
    // and brings the indexes and the running stored size up to date for that node alone, so that an
    // edit costs the node, not the tree. Must not be called while lockForWrite() is held.
    // storedNodeBytes: the node's storedNodeBytes when the caller measured it already, else -1.
    void replaceNode(int index, DeviceTreeNode node, qint64 storedNodeBytes = -1);

    // Held for an edit through nodesMutable: the tree takes its new generation as it is let go, after
    // the edit, so that nothing built of the nodes at a generation misses an edit of it.
    class EditLock {
    public:
        explicit EditLock(DeviceTreeModel& model) : m_model(model), m_lock(model.m_mutex) {}
        ~EditLock() { m_model.m_generation.store(newGeneration(), std::memory_order_relaxed); }
        EditLock(const EditLock&) = delete;
        EditLock& operator=(const EditLock&) = delete;

    private:
        DeviceTreeModel& m_model;
        std::unique_lock<std::shared_mutex> m_lock;
    };
    [[nodiscard]] EditLock lockForWrite();

    // Main thread only.
    const DeviceTreeNode* findById(const QString& id) const;
    int findIndexById(const QString& id) const;
    int findIndexByEndpoint(const QString& endpoint) const;
    int findIndexByStableKey(const QString& stableKey) const;

    // Any thread: the labels of the first node in tree order whose endpoint equals the argument
    // exactly; empty for an empty argument or when no node has it.
    std::optional<DeviceTreeNodeLabels> nodeLabelsByEndpoint(const QString& endpoint) const;

    QString upsertNodeByStableKey(const QString& stableKey, const QString& preferredId, const QString& type,
                                  const QString& endpoint, const QString& name, const QJsonObject& extraParams,
                                  bool online, const QString& lastSeenTs);
    bool markOfflineByStableKey(const QString& stableKey, const QString& lastSeenTs);

    // The tree's JSON form as clients read it.
    QJsonArray toDeviceTreeJson() const;
    // Taken anew by every change of the nodes (a load, an edit under lockForWrite, an upsert, a mark
    // offline), after the change, and never the same for two trees: what was made of the nodes at
    // one generation holds until the next.
    quint64 generation() const { return m_generation.load(std::memory_order_relaxed); }
    // As device_tree.json stores it, which a load reads back whole: the form above with the daemon's
    // own record of each node (DeviceTreeNode::endpointSetOverHttp). So is the root below.
    QJsonArray toStoredDeviceTreeJson() const;
    QJsonObject toDaemonConfigRoot() const;

    // Main thread only: the bytes of device_tree.json as the device bus writes it
    // (toStoredDeviceTreeJson, indented), and what one node takes of them. The tree's figure is kept
    // as a running sum of its nodes' figures: a call measures only the nodes changed since the last
    // one (all of them after a load or an edit through nodesMutable).
    qint64 storedBytes() const;
    static qint64 storedNodeBytes(const DeviceTreeNode& node);
    // Main thread only: storedNodeBytes of the node at `index` (in range), from the running figure.
    qint64 storedBytesOfNode(int index) const;

    // Main thread only; touches the indexes alone, so it needs no lock. Call it after adding,
    // removing or reordering nodes, or changing an id or a params "stableKey", through nodesMutable.
    void rebuildIndex();

private:
    int indexByEndpointUnlocked(const QString& endpoint) const;
    int indexByStableKeyUnlocked(const QString& stableKey) const;
    // The indexes after the node at `index` left the id and the stable key given for its own.
    void reindexNode(int index, const QString& previousId, const QString& previousKey);
    // The node at `index` changed (or was appended): its stored figure is measured again when next
    // asked for.
    void forgetStoredBytes(int index);

    // Written on the main thread under m_mutex held exclusively; read on the main thread without it
    // and on other threads only under it held shared.
    QList<DeviceTreeNode> m_nodes;
    // Main thread only. m_indexByStableKey maps each stable key to the first node carrying it.
    QHash<QString, int> m_indexById;
    QHash<QString, int> m_indexByStableKey;
    mutable std::shared_mutex m_mutex;
    // A number no other state of any tree has had.
    static quint64 newGeneration();
    // Atomic: the tree changes on the main thread, and nothing else keeps it from being read
    // elsewhere.
    std::atomic<quint64> m_generation{newGeneration()};
    qsizetype m_skippedAtLastLoad = 0; // main thread only
    // Main thread only: the running stored size. Each node's figure by position (-1: not measured),
    // the sum of those measured, the positions waiting to be measured, and whether every figure is
    // unknown (after a load or an edit through nodesMutable). Mutable: storedBytes measures lazily.
    mutable std::vector<qint64> m_nodeStoredBytes;
    mutable qint64 m_measuredStoredBytes = 0;
    mutable std::vector<int> m_unmeasured;
    mutable bool m_nothingMeasured = true;
    QString m_loadSourceForLog;        // main thread only
    QString m_loadFileForLog;          // main thread only
};
