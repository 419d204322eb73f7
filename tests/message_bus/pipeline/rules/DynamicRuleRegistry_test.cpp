/*
 * Exercises the process-wide rule registry one behaviour at a time: status counts, rejection of
 * empty ids, replacement by id, scope matching and snapshot copies. The fixture empties the
 * registry before and after each test with a snapshot-and-remove loop. It builds transform rules
 * with only id, scope and scale set. Scope matching is driven by a table in which each case
 * installs one transform rule and one filter rule with the same scope and expects both kinds of
 * snapshot to agree.
 */
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include "core/models/Types.h"

#include <gtest/gtest.h>

namespace {

using quarnel::core::models::makeRoutingKey;
using quarnel::core::models::routingKeyToStableKey;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::RuleScope;
using quarnel::message_bus::pipeline::TransformRule;

// The registry is process-wide and has no clear operation: each test starts by removing every rule.
class DynamicRuleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { emptyRegistry(); }
    void TearDown() override { emptyRegistry(); }

    static void emptyRegistry()
    {
        // Removing inside the loops works because each loop walks a snapshot copy, not the
        // registry's own storage.
        auto& registry = DynamicRuleRegistry::instance();
        for (const FilterRule& rule : registry.snapshotAllFilterRules()) {
            registry.removeFilterRule(rule.id);
        }
        for (const TransformRule& rule : registry.snapshotAllTransformRules()) {
            registry.removeTransformRule(rule.id);
        }
    }

    // The defaults give an unscoped rule with scale 1.0, the value the snapshot-copy test later
    // expects the registry to have kept.
    static TransformRule transform(const QString& id, RuleScope scope = {}, double scale = 1.0)
    {
        TransformRule rule;
        rule.id = id;
        rule.scope = scope;
        rule.scale = scale;
        return rule;
    }

    DynamicRuleRegistry& registry = DynamicRuleRegistry::instance();
};

// Builds the exact object status() must equal, with the counts passed as qint64 so they are stored
// in the QJsonObject as numbers.
QJsonObject counts(qint64 filters, qint64 transforms)
{
    return QJsonObject{{QStringLiteral("filterRuleCount"), filters},
                       {QStringLiteral("transformRuleCount"), transforms}};
}

TEST_F(DynamicRuleRegistryTest, StatusCountsEachKindWithIntegerValues)
{
    EXPECT_EQ(registry.status(), counts(0, 0));
    // QJsonValue keeps every number as a double, so isDouble() is how a numeric count shows; a
    // count stored as a string would fail here.
    EXPECT_TRUE(registry.status().value(QStringLiteral("filterRuleCount")).isDouble());

    // An empty id is rejected for both kinds, and nothing is counted.
    EXPECT_FALSE(registry.addTransformRule(transform(QString())));
    FilterRule unnamed;
    EXPECT_FALSE(registry.addFilterRule(unnamed));
    EXPECT_EQ(registry.status(), counts(0, 0));

    // One id may name a filter rule and a transform rule at once.
    FilterRule filter;
    filter.id = QStringLiteral("shared");
    filter.condition = QJsonObject{{QStringLiteral("op"), QStringLiteral("gt")}};
    ASSERT_TRUE(registry.addFilterRule(filter));
    ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("shared"))));
    EXPECT_EQ(registry.status(), counts(1, 1));

    // Removal is by id within one kind: a second remove of "shared" fails, and removing the
    // transform leaves the filter of the same id with its condition intact.
    EXPECT_TRUE(registry.removeTransformRule(QStringLiteral("shared")));
    EXPECT_FALSE(registry.removeTransformRule(QStringLiteral("shared")));
    EXPECT_FALSE(registry.removeFilterRule(QStringLiteral("absent")));
    EXPECT_FALSE(registry.removeFilterRule(QString()));
    EXPECT_EQ(registry.status(), counts(1, 0));
    const auto filters = registry.snapshotAllFilterRules();
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters.front().condition, filter.condition);
}

TEST_F(DynamicRuleRegistryTest, AddingAnExistingIdReplacesTheWholeRule)
{
    ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("t"), {}, 2.0)));
    // The replacement changes every field, scope included; none of the old rule, such as its scale
    // 2.0, may survive.
    TransformRule replacement = transform(QStringLiteral("t"), RuleScope{7, 3, QStringLiteral("k")}, 10.0);
    replacement.offset = -4.5;
    replacement.unit = QStringLiteral("kPa");
    ASSERT_TRUE(registry.addTransformRule(replacement));
    EXPECT_EQ(registry.status(), counts(0, 1));

    const auto rules = registry.snapshotTransformRules(7, 3, QStringLiteral("k"));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].scale, 10.0);
    EXPECT_EQ(rules[0].offset, -4.5);
    EXPECT_EQ(rules[0].unit, QStringLiteral("kPa"));
    EXPECT_EQ(rules[0].scope.endpointHash, 7u);
    EXPECT_EQ(rules[0].scope.deviceId, 3);
    EXPECT_EQ(rules[0].scope.stableKey, QStringLiteral("k"));
    // The replacement's stable key k now narrows the match, so a different key finds nothing.
    EXPECT_TRUE(registry.snapshotTransformRules(7, 3, QStringLiteral("other")).empty());
}

TEST_F(DynamicRuleRegistryTest, ScopeMatchingTable)
{
    // routingText is whatever routingKeyToStableKey produces for makeRoutingKey(8, 2); it serves
    // below both as a rule scope and as a message's stable key.
    const quint64 routingKey = makeRoutingKey(8, 2);
    const QString routingText = routingKeyToStableKey(routingKey);
    struct Case {
        const char* name;
        RuleScope scope;
        quint32 endpointHash;
        qint32 deviceId;
        QString stableKey;
        bool matches;
    };
    // The table reads as follows. Endpoint hash 0 and any negative device id mean "any". A stable
    // key ep_<n> matches endpoint n case-insensitively whatever the message's key, when n fits in
    // 32 bits, and the scope's own endpoint hash is still checked. Any other key must equal the
    // message's key exactly and case-sensitively.
    const Case cases[] = {
        {"default scope, empty stable key", {}, 0, -1, QString(), true},
        {"default scope, any message", {}, 123456, 99, QStringLiteral("x"), true},
        {"endpoint 7 vs message 8", {7, -1, QString()}, 8, -1, QString(), false},
        {"endpoint 7 vs message 8 with ep_8 key", {7, -1, QStringLiteral("ep_8")}, 8, -1, QString(), false},
        {"endpoint 8 vs message 8", {8, -1, QString()}, 8, -1, QString(), true},
        {"device 0 vs message -1", {0, 0, QString()}, 8, -1, QString(), false},
        {"device 0 vs message 0", {0, 0, QString()}, 8, 0, QString(), true},
        {"device -1 vs message -1", {0, -1, QString()}, 8, -1, QString(), true},
        {"device -1 vs message 0", {0, -1, QString()}, 8, 0, QString(), true},
        {"device -5 counts as any", {0, -5, QString()}, 8, 12, QString(), true},
        {"ep_8 vs endpoint 8, any routing key", {0, -1, QStringLiteral("ep_8")}, 8, 2, routingText, true},
        {"ep_8 vs endpoint 8, empty stable key", {0, -1, QStringLiteral("ep_8")}, 8, -1, QString(), true},
        {"EP_8 in capitals", {0, -1, QStringLiteral("EP_8")}, 8, -1, QString(), true},
        {"Ep_8 in mixed case", {0, -1, QStringLiteral("Ep_8")}, 8, -1, QString(), true},
        {"ep_8 vs endpoint 9", {0, -1, QStringLiteral("ep_8")}, 9, -1, QString(), false},
        {"ep_ alone", {0, -1, QStringLiteral("ep_")}, 0, -1, QString(), false},
        {"ep_ and a letter", {0, -1, QStringLiteral("ep_x")}, 0, -1, QString(), false},
        {"ep_ and 2^32", {0, -1, QStringLiteral("ep_4294967296")}, 0, -1, QString(), false},
        {"ep_ and 2^32 matched exactly", {0, -1, QStringLiteral("ep_4294967296")}, 0, -1, QStringLiteral("ep_4294967296"), true},
        {"ep_ and the largest hash", {0, -1, QStringLiteral("ep_4294967295")}, 4294967295u, -1, QString(), true},
        {"routing key text matches", {0, -1, routingText}, 8, 2, routingText, true},
        {"routing key text vs routing key 0", {0, -1, routingText}, 8, 2, routingKeyToStableKey(0), false},
        {"stable key is case-sensitive", {0, -1, QStringLiteral("Abc")}, 8, 2, QStringLiteral("abc"), false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty registry, so the expected snapshot size is exactly 0 or
        // 1.
        emptyRegistry();
        ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("t"), c.scope)));
        FilterRule filter;
        filter.id = QStringLiteral("f");
        filter.scope = c.scope;
        ASSERT_TRUE(registry.addFilterRule(filter));
        const std::size_t expected = c.matches ? 1 : 0;
        EXPECT_EQ(registry.snapshotTransformRules(c.endpointHash, c.deviceId, c.stableKey).size(), expected) << c.name;
        EXPECT_EQ(registry.snapshotFilterRules(c.endpointHash, c.deviceId, c.stableKey).size(), expected) << c.name;
    }
}

TEST_F(DynamicRuleRegistryTest, SnapshotsHoldOnlyMatchingRulesAsIndependentCopies)
{
    ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("any"))));
    ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("ep7"), RuleScope{7, -1, QString()})));
    ASSERT_TRUE(registry.addTransformRule(transform(QStringLiteral("ep9"), RuleScope{9, -1, QString()})));

    // Endpoint 7 matches the unscoped rule and ep7 but not ep9; the ids are sorted because
    // snapshot order is not asserted.
    auto rules = registry.snapshotTransformRules(7, -1, QString());
    QStringList ids;
    for (const auto& rule : rules) {
        ids << rule.id;
    }
    ids.sort();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("any"), QStringLiteral("ep7")}));
    EXPECT_EQ(registry.snapshotAllTransformRules().size(), 3u);

    rules.front().scale = 99.0; // a snapshot is a copy: the registry keeps its own rule
    for (const auto& rule : registry.snapshotAllTransformRules()) {
        EXPECT_EQ(rule.scale, 1.0) << rule.id.toStdString();
    }
}

} // namespace
