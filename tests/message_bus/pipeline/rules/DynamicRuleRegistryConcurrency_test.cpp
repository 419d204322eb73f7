/*
 * Stresses the process-wide rule registry with two reader threads that snapshot rules for endpoint
 * hashes 7 and 8. Meanwhile the main thread adds 400 transform and filter rules over 20 recycled
 * ids and removes some on every third round. Readers count any rule whose fields disagree with
 * each other or whose scope names another endpoint, and that count must be zero once they are
 * joined. All rules are removed at the end so later tests start from an empty registry.
 */
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::RuleScope;
using quarnel::message_bus::pipeline::TransformRule;

// Pipeline workers take snapshots while the main thread adds, replaces and removes rules. Every
// rule carries its own number in id, scale and unit, so a copy torn by a concurrent edit shows.
TEST(DynamicRuleRegistryConcurrency, SnapshotsStayConsistentWhileRulesChange)
{
    auto& registry = DynamicRuleRegistry::instance();
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    std::atomic<long> seen{0};

    auto reader = [&](quint32 endpointHash) {
        while (!done.load(std::memory_order_acquire)) {
            for (const TransformRule& rule : registry.snapshotTransformRules(endpointHash, 1, QStringLiteral("42"))) {
                // Ids are "t" plus the number, so mid(1) recovers the number that unit and scale
                // must repeat; e.g. id t13 needs unit "13" and scale 13.
                const QString number = rule.id.mid(1);
                // Even-numbered rules are unscoped (hash 0) and odd ones are scoped to 7, so the
                // reader for hash 8 must never see an odd rule.
                if (rule.unit != number || rule.scale != number.toDouble()
                    || (rule.scope.endpointHash != 0 && rule.scope.endpointHash != endpointHash)) {
                    inconsistent.fetch_add(1);
                }
                seen.fetch_add(1, std::memory_order_relaxed);
            }
            registry.snapshotFilterRules(endpointHash, 1, QString());
            registry.status();
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, 7u);
    readers.emplace_back(reader, 8u);

    for (int round = 0; round < 400; ++round) {
        const int n = round % 20;
        TransformRule rule;
        rule.id = QStringLiteral("t%1").arg(n);
        rule.scope = RuleScope{n % 2 == 0 ? 0u : 7u, -1, QString()};
        rule.scale = n;
        rule.unit = QString::number(n);
        registry.addTransformRule(rule);
        FilterRule filter;
        filter.id = rule.id;
        registry.addFilterRule(filter);
        // Every third round removes transform (n+7)%20 and filter (n+5)%20, so ids come and go
        // while readers run; e.g. round 0 removes transform t7 and filter t5.
        if (round % 3 == 0) {
            registry.removeTransformRule(QStringLiteral("t%1").arg((n + 7) % 20));
            registry.removeFilterRule(QStringLiteral("t%1").arg((n + 5) % 20));
        }
    }
    // The release store pairs with the readers' acquire load so they stop after the last edit.
    done.store(true, std::memory_order_release);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(inconsistent.load(), 0);

    for (const auto& rule : registry.snapshotAllTransformRules()) {
        registry.removeTransformRule(rule.id);
    }
    for (const auto& rule : registry.snapshotAllFilterRules()) {
        registry.removeFilterRule(rule.id);
    }
}

} // namespace
