/*
 * Checks the mirror rule of the process-wide DerivationEngine. A source gives one derived message,
 * appended to the caller's vector, when its attributes hold qn.deriveMirror as JSON true and a
 * non-empty string pointId. triggeringSource fills every field so the tests can see which fields
 * are copied, cleared or rewritten. The other tests vary only the trigger attributes or the
 * vector's prior contents.
 */
#include "message_bus/pipeline/derivation/DerivationEngine.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

using quarnel::core::models::DataQuality;
using quarnel::core::models::EnrichedMessage;
using quarnel::message_bus::pipeline::derivation::DerivationEngine;

// The pointId field and the pointId attribute differ, so the test can show that the derived id
// comes from the attribute. derivedFrom holds a stale value that the rule has to replace.
EnrichedMessage triggeringSource()
{
    EnrichedMessage source;
    source.sourceMessageId = QStringLiteral("msg-1");
    source.logicalName = QStringLiteral("Boiler temperature");
    source.unit = QStringLiteral("degC");
    source.metadataId = QStringLiteral("meta.temp");
    source.pointId = QStringLiteral("field.point");
    source.catalogVersion = QStringLiteral("3");
    source.engineeringValue = qint32(42);
    source.quality = DataQuality::UNCERTAIN;
    source.alarm = true;
    source.attributes.insert(QStringLiteral("qn.deriveMirror"), true);
    source.attributes.insert(QStringLiteral("pointId"), QStringLiteral("plant.boiler.temp"));
    source.attributes.insert(QStringLiteral("derivedFrom"), QStringLiteral("stale"));
    source.attributes.insert(QStringLiteral("site"), QStringLiteral("north"));
    source.traceLog = {QStringLiteral("mapper:hit"), QStringLiteral("enrich")};
    return source;
}

// The derived id is the pointId attribute plus ".mirror", and the name gets " (derived)" appended.
// metadataId, pointId, catalogVersion and alarm are reset, while unit, value, quality and the
// trace log are copied.
TEST(DerivationEngine, MirrorRuleBuildsOneDerivedMessage)
{
    const EnrichedMessage source = triggeringSource();
    std::vector<EnrichedMessage> out;
    DerivationEngine::instance().deriveFromEnriched(source, out);
    ASSERT_EQ(out.size(), 1u);
    const EnrichedMessage& d = out.front();

    EXPECT_EQ(d.sourceMessageId, QStringLiteral("plant.boiler.temp.mirror"));
    EXPECT_EQ(d.logicalName, QStringLiteral("Boiler temperature (derived)"));
    EXPECT_EQ(d.unit, QStringLiteral("degC"));
    EXPECT_TRUE(d.metadataId.isEmpty());
    EXPECT_TRUE(d.pointId.isEmpty());
    EXPECT_TRUE(d.catalogVersion.isEmpty());
    ASSERT_EQ(d.engineeringValue.index(), 1u); // the value's alternative is kept
    EXPECT_EQ(std::get<qint32>(d.engineeringValue), 42);
    EXPECT_EQ(d.quality, DataQuality::UNCERTAIN);
    EXPECT_FALSE(d.alarm);
    EXPECT_EQ(d.traceLog, source.traceLog);

    // Attributes are copied and then rewritten: pointId becomes the new id, derivedFrom becomes a
    // one-element array holding the source's pointId, and the rule id and version are added. The
    // trigger is copied too, so the derived message itself meets the trigger if it is passed back
    // in.
    EXPECT_EQ(d.attributes.value(QStringLiteral("pointId")), QJsonValue(QStringLiteral("plant.boiler.temp.mirror")));
    EXPECT_EQ(d.attributes.value(QStringLiteral("derivedFrom")), QJsonValue(QJsonArray{QStringLiteral("plant.boiler.temp")}));
    EXPECT_EQ(d.attributes.value(QStringLiteral("derivationRuleId")), QJsonValue(QStringLiteral("builtin.mirror")));
    EXPECT_EQ(d.attributes.value(QStringLiteral("derivationVersion")), QJsonValue(QStringLiteral("1")));
    EXPECT_EQ(d.attributes.value(QStringLiteral("qn.deriveMirror")), QJsonValue(true));
    EXPECT_EQ(d.attributes.value(QStringLiteral("site")), QJsonValue(QStringLiteral("north")));
}

// Each case breaks exactly one condition. A string "true", the number 1 or false do not count as
// the trigger.
TEST(DerivationEngine, OnlyJsonTrueWithAPointIdAttributeTriggers)
{
    struct Case {
        const char* name;
        QJsonValue trigger; // Undefined = key absent
        QJsonValue pointId; // Undefined = key absent
    };
    const Case cases[] = {
        {"trigger is the text true", QJsonValue(QStringLiteral("true")), QJsonValue(QStringLiteral("p"))},
        {"trigger is the number 1", QJsonValue(1), QJsonValue(QStringLiteral("p"))},
        {"trigger is false", QJsonValue(false), QJsonValue(QStringLiteral("p"))},
        {"trigger missing", QJsonValue(QJsonValue::Undefined), QJsonValue(QStringLiteral("p"))},
        {"pointId attribute missing", QJsonValue(true), QJsonValue(QJsonValue::Undefined)},
        {"pointId attribute not a string", QJsonValue(true), QJsonValue(5)},
        {"pointId attribute empty", QJsonValue(true), QJsonValue(QString())},
    };
    for (const Case& c : cases) {
        EnrichedMessage source;
        source.pointId = QStringLiteral("msg-id-fallback"); // never consulted
        // Only defined values are inserted, so Undefined in a case means the key is absent.
        if (!c.trigger.isUndefined()) {
            source.attributes.insert(QStringLiteral("qn.deriveMirror"), c.trigger);
        }
        if (!c.pointId.isUndefined()) {
            source.attributes.insert(QStringLiteral("pointId"), c.pointId);
        }
        std::vector<EnrichedMessage> out;
        DerivationEngine::instance().deriveFromEnriched(source, out);
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// The rule appends without clearing the vector, and it adds the suffix even to an empty name,
// which leaves a leading blank.
TEST(DerivationEngine, AppendsAfterExistingEntriesAndKeepsLeadingBlankOfEmptyName)
{
    EnrichedMessage source = triggeringSource();
    source.logicalName.clear();
    EnrichedMessage existing;
    existing.sourceMessageId = QStringLiteral("already-there");
    std::vector<EnrichedMessage> out{existing};

    DerivationEngine::instance().deriveFromEnriched(source, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].sourceMessageId, QStringLiteral("already-there"));
    EXPECT_EQ(out[1].logicalName, QStringLiteral(" (derived)"));
}

} // namespace
