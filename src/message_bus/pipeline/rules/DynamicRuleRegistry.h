#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <shared_mutex>
#include <vector>

namespace quarnel::message_bus::pipeline {

// Which messages a rule applies to; the default scope applies to every message.
struct RuleScope {
    quint32 endpointHash = 0; // 0 = any endpoint
    qint32 deviceId = -1;     // negative = any device; 0 is a real device id
    QString stableKey;        // empty = any; exact stable key, or "ep_" + decimal endpoint hash
};

struct FilterRule {
    QString id;
    RuleScope scope;
    QJsonObject condition; // stored and returned as given; nothing interprets it
};

struct TransformRule {
    QString id;
    RuleScope scope;
    double scale = 1.0;
    double offset = 0.0; // value' = scale * value + offset
    QString unit;
};

// Process-wide store of the runtime filter and transform rules. The main thread edits it while
// the pipeline's workers take snapshots of the rules that match their messages.
class DynamicRuleRegistry {
public:
    static DynamicRuleRegistry& instance();

    DynamicRuleRegistry(const DynamicRuleRegistry&) = delete;
    DynamicRuleRegistry& operator=(const DynamicRuleRegistry&) = delete;

    // False, and nothing changes, for an empty id; otherwise stores the rule under its id,
    // replacing a rule with the same id.
    bool addFilterRule(const FilterRule& rule);
    bool removeFilterRule(const QString& id);
    bool addTransformRule(const TransformRule& rule);
    bool removeTransformRule(const QString& id);

    // Copies of the rules whose scope matches a message with these values; unordered.
    std::vector<FilterRule> snapshotFilterRules(quint32 endpointHash, qint32 deviceId,
                                                const QString& stableKey) const;
    std::vector<TransformRule> snapshotTransformRules(quint32 endpointHash, qint32 deviceId,
                                                      const QString& stableKey) const;
    std::vector<FilterRule> snapshotAllFilterRules() const;
    std::vector<TransformRule> snapshotAllTransformRules() const;
    // Whether any transform rule is stored, without the lock: the pipeline asks once per frame and
    // skips the snapshot (and its shared lock, which all workers would take) when there is none.
    // A rule added meanwhile applies from a later frame, as with a snapshot.
    bool hasTransformRules() const { return m_transformRuleCount.load(std::memory_order_acquire) != 0; }

    // How many rules of the kind there would be once a rule with this id is stored: one more than now
    // unless the id is stored already.
    qsizetype filterRuleCountWith(const QString& id) const;
    qsizetype transformRuleCountWith(const QString& id) const;

    // {"filterRuleCount": integer, "transformRuleCount": integer}
    QJsonObject status() const;

private:
    DynamicRuleRegistry() = default;

    bool matchScope(const RuleScope& scope, quint32 endpointHash, qint32 deviceId,
                    const QString& stableKey) const;

    mutable std::shared_mutex m_mtx;
    QHash<QString, FilterRule> m_filterRules;       // guarded by m_mtx
    QHash<QString, TransformRule> m_transformRules; // guarded by m_mtx
    // The size of m_transformRules, written under m_mtx; atomic, read without it.
    std::atomic<std::size_t> m_transformRuleCount{0};
};

} // namespace quarnel::message_bus::pipeline
