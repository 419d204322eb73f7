/*
 * Keeps filter and transform rules in two hashes keyed by rule id, behind one shared mutex. Adds
 * and removes take the mutex exclusively, while snapshots, counts and status take it shared, so
 * workers can read at the same time. A snapshot copies each rule whose scope passes matchScope,
 * which checks the endpoint hash, then the device id, then the stable key through
 * stableKeyMatches. Transform adds and removes also publish the table size to an atomic counter,
 * so hasTransformRules needs no lock.
 */
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <mutex>

namespace quarnel::message_bus::pipeline {

namespace {

// An empty pattern matches any key, and so does an exact match. A pattern starting with "ep_" (any
// case) matches when the decimal digits after it equal the message's endpoint hash: "ep_42"
// matches hash 42 whatever stableKey is. "ep_" alone or "ep_x" fails to parse and matches nothing.
bool stableKeyMatches(const QString& pattern, const QString& stableKey, quint32 endpointHash)
{
    if (pattern.isEmpty() || pattern == stableKey) {
        return true;
    }
    // "ep_<hash>" names an endpoint by its hash, whatever the message's routing key is.
    if (pattern.startsWith(QLatin1String("ep_"), Qt::CaseInsensitive)) {
        bool ok = false;
        const uint hash = QStringView(pattern).mid(3).toUInt(&ok, 10);
        return ok && hash == endpointHash;
    }
    return false;
}

} // namespace

DynamicRuleRegistry& DynamicRuleRegistry::instance()
{
    static DynamicRuleRegistry registry;
    return registry;
}

bool DynamicRuleRegistry::addFilterRule(const FilterRule& rule)
{
    if (rule.id.isEmpty()) {
        return false;
    }
    std::unique_lock lock(m_mtx);
    // insert replaces a rule with the same id, so the table grows only for a new id.
    m_filterRules.insert(rule.id, rule);
    return true;
}

bool DynamicRuleRegistry::removeFilterRule(const QString& id)
{
    std::unique_lock lock(m_mtx);
    return m_filterRules.remove(id) > 0;
}

bool DynamicRuleRegistry::addTransformRule(const TransformRule& rule)
{
    if (rule.id.isEmpty()) {
        return false;
    }
    std::unique_lock lock(m_mtx);
    m_transformRules.insert(rule.id, rule);
    // Stored while the lock is held, so the counter always equals a size the table really had; the
    // release pairs with the acquire in hasTransformRules.
    m_transformRuleCount.store(static_cast<std::size_t>(m_transformRules.size()), std::memory_order_release);
    return true;
}

bool DynamicRuleRegistry::removeTransformRule(const QString& id)
{
    std::unique_lock lock(m_mtx);
    const bool removed = m_transformRules.remove(id) > 0;
    // Stored even when nothing was removed, which rewrites the unchanged size.
    m_transformRuleCount.store(static_cast<std::size_t>(m_transformRules.size()), std::memory_order_release);
    return removed;
}

std::vector<FilterRule> DynamicRuleRegistry::snapshotFilterRules(quint32 endpointHash, qint32 deviceId,
                                                                 const QString& stableKey) const
{
    std::shared_lock lock(m_mtx);
    std::vector<FilterRule> result;
    // Reserves room for every rule as an upper bound, since the scope check may drop any of them.
    result.reserve(static_cast<std::size_t>(m_filterRules.size()));
    for (const FilterRule& rule : m_filterRules) {
        if (matchScope(rule.scope, endpointHash, deviceId, stableKey)) {
            result.push_back(rule);
        }
    }
    return result;
}

std::vector<TransformRule> DynamicRuleRegistry::snapshotTransformRules(quint32 endpointHash,
                                                                       qint32 deviceId,
                                                                       const QString& stableKey) const
{
    std::shared_lock lock(m_mtx);
    std::vector<TransformRule> result;
    result.reserve(static_cast<std::size_t>(m_transformRules.size()));
    for (const TransformRule& rule : m_transformRules) {
        if (matchScope(rule.scope, endpointHash, deviceId, stableKey)) {
            result.push_back(rule);
        }
    }
    return result;
}

std::vector<FilterRule> DynamicRuleRegistry::snapshotAllFilterRules() const
{
    std::shared_lock lock(m_mtx);
    return std::vector<FilterRule>(m_filterRules.cbegin(), m_filterRules.cend());
}

std::vector<TransformRule> DynamicRuleRegistry::snapshotAllTransformRules() const
{
    std::shared_lock lock(m_mtx);
    return std::vector<TransformRule>(m_transformRules.cbegin(), m_transformRules.cend());
}

qsizetype DynamicRuleRegistry::filterRuleCountWith(const QString& id) const
{
    std::shared_lock lock(m_mtx);
    // Adds one for an id not yet stored, so a caller can check a limit before addFilterRule. The
    // answer reflects the table only while the lock is held.
    return m_filterRules.size() + (m_filterRules.contains(id) ? 0 : 1);
}

qsizetype DynamicRuleRegistry::transformRuleCountWith(const QString& id) const
{
    std::shared_lock lock(m_mtx);
    return m_transformRules.size() + (m_transformRules.contains(id) ? 0 : 1);
}

QJsonObject DynamicRuleRegistry::status() const
{
    std::shared_lock lock(m_mtx);
    return QJsonObject{
        {QStringLiteral("filterRuleCount"), static_cast<qint64>(m_filterRules.size())},
        {QStringLiteral("transformRuleCount"), static_cast<qint64>(m_transformRules.size())},
    };
}

bool DynamicRuleRegistry::matchScope(const RuleScope& scope, quint32 endpointHash, qint32 deviceId,
                                     const QString& stableKey) const
{
    // Each scope field is a wildcard at its default: endpoint hash 0, a negative device id, an
    // empty stable key. The scope {7, 3, ""} matches only endpoint 7 and device 3, with any key.
    if (scope.endpointHash != 0 && scope.endpointHash != endpointHash) {
        return false;
    }
    if (scope.deviceId >= 0 && scope.deviceId != deviceId) {
        return false;
    }
    // The message's endpoint hash, not the scope's: an "ep_" key must name the message's endpoint.
    return stableKeyMatches(scope.stableKey, stableKey, endpointHash);
}

} // namespace quarnel::message_bus::pipeline
