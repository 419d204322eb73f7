#pragma once

#include "core/files/StoredLimits.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace quarnel::message_bus::pipeline {

// Binds one device register (its composite key) to a data point with a linear conversion.
struct MappingRule {
    quint64 compositeKey = 0; // 0 is never a valid key
    QString domPath;          // must not be empty
    double scale = 1.0;
    double offset = 0.0;
    QString unit;
    QString metadataId;
    QString pointId;
    QString catalogVersion; // the caller's text, never interpreted
    qint64 updatedAtMs = 0; // 0 = not set
    QString updatedBy;
};

// Process-wide runtime mapping table with its catalogue version and its file,
// runtime_mappings.json. Pipeline workers look registers up while the main thread edits it.
class MappingRegistry {
public:
    static MappingRegistry& instance();

    MappingRegistry(const MappingRegistry&) = delete;
    MappingRegistry& operator=(const MappingRegistry&) = delete;

    // False, nothing changed, for key 0 or an empty domPath. Otherwise replaces or creates the
    // entry (an updatedAtMs below 1 becomes now) and raises the version by 1. The version never
    // wraps: at the largest 64-bit value it stays there.
    bool upsert(const MappingRule& rule);
    // True, and version plus 1, when a rule with this key was removed.
    bool remove(quint64 compositeKey);

    // Whether the rule may be stored within the bounds of core/files/StoredLimits.h, so that the file
    // loads again at the next start and its rewrite stays short: false, with the refusal, when a text
    // is past its bound (kTooLarge), or when the rule adds a key while the table holds kMaxMappings or
    // more or would take the texts of the table past kMaxMappingTextBytes (kFull). A rule that upsert
    // refuses anyway (key 0, empty domPath) passes. Check and upsert belong on one thread, the main
    // thread, for the totals to hold.
    bool admits(const MappingRule& rule, core::files::StoreRefusal* refusal) const;

    std::optional<MappingRule> find(quint64 compositeKey) const;
    // Composite key to domPath of every rule.
    std::unordered_map<quint64, QString> snapshotMappedKeys() const;
    // One object per rule, in the form of the file's items; unordered.
    QJsonArray list() const;
    // {"mappingRuleCount": integer, "mappingCatalogVersion": integer}
    QJsonObject status() const;

    // A missing file is success with nothing changed; a file that cannot be read (not a regular
    // file, larger than the JSON file bound, unreadable), is not JSON or is not an object gives false
    // with nothing changed (and a warning naming the path); any other object replaces the whole
    // table by its valid items. skipped (may be null) gets the number of items the table does not
    // hold: invalid ones, ones replaced by a later item with the same key, and an "items" value
    // that is not an array.
    bool loadPersistedFile(const QString& path, qsizetype* skipped = nullptr);
    // Atomic rewrite; false (old file untouched) when the file cannot be opened, written or
    // committed, or when a load of it skipped items and the copy that keeps them could not be made
    // first (core/files/AsideCopies.h); each of these logs one line with the reason, which names the
    // path and the system's cause, and gives it in `reason`. Creates no directory.
    bool savePersistedFile(const QString& path, QString* reason = nullptr) const;

    qint64 mappingCatalogVersion() const;
    // Raised after every change of the table (and so of its version): what was made of them at one
    // generation holds until the next.
    quint64 generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    MappingRegistry();

    using Table = std::unordered_map<quint64, MappingRule>;

    // The table a writer may change. A table that a reader has taken (m_published) is never
    // changed again: the writer works on a copy, which becomes the table.
    // Call with m_lock held exclusively; follow every change with bumpGeneration().
    Table& writableTable();
    void bumpGeneration();
    // The version plus 1, saturating at the largest value. Call with m_lock held exclusively.
    void countChange();

    mutable std::shared_mutex m_lock;
    std::shared_ptr<Table> m_rules; // guarded by m_lock; never null
    // What the texts of the rules in m_rules take as stored (core/files/StoredLimits.h); guarded by
    // m_lock.
    qint64 m_textBytes = 0;
    // Set by a reader (under m_lock shared) that keeps m_rules; cleared by a writer (under m_lock
    // exclusive) that replaced it. Atomic because readers share the lock.
    mutable std::atomic<bool> m_published{false};
    // Raised (under m_lock exclusive) after every change of the table, so that readers know their
    // kept table is stale without taking the lock.
    std::atomic<quint64> m_generation{1};
    // Written only under m_lock held exclusively; atomic so that mappingCatalogVersion needs no lock.
    std::atomic<qint64> m_catalogVersion{1};
};

} // namespace quarnel::message_bus::pipeline
