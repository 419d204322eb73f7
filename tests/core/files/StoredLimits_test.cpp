/*
 * Checks the storage bounds and the measures behind them. Each bound constant must equal the
 * number the README states. `storedTextBytes` and `storedJsonBytes` must agree with what
 * `jsonFileBytes` really writes. `jsonDepth` counts object and array levels. `textFits`,
 * `jsonObjectFits` and `refuseFull` fill a `StoreRefusal` with an error code and a reason that
 * names the field, the bound and the size sent. The helpers take expected sizes from the writer
 * itself, subtracting the output for an empty string or empty object so the fixed framing cancels
 * out.
 */
#include "core/files/StoredLimits.h"

#include "api/ipc_dbus/CommandEnvelope.h"
#include "core/files/JsonFileWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using namespace quarnel::core::files;

// The bytes the files' writer gives the text between its quotes.
qsizetype writtenBytes(const QString& text)
{
    // Subtracting the document that holds an empty string removes the brackets, quotes,
    // indentation and line ends, leaving only what the text's content costs; for a"b\c that is 7:
    // two two-byte escapes and three plain characters.
    return jsonFileBytes(QJsonDocument(QJsonArray{text})).size() - jsonFileBytes(QJsonDocument(QJsonArray{QString()})).size();
}

// The object inside `levels` objects of one key each, as an indented document.
QByteArray wrapped(const QJsonObject& object, int levels)
{
    // Each turn puts the previous object under the key "w", so level 0 gives the object itself and
    // level 2 gives {"w":{"w":object}}, with the object indented two places deeper.
    QJsonObject document = object;
    for (int level = 0; level < levels; ++level)
        document = QJsonObject{{QStringLiteral("w"), document}};
    return jsonFileBytes(QJsonDocument(document));
}

// The bounds README.md states, as the numbers it states them in. The other tests size their cases
// from the bounds, so they pass whatever the numbers are: a bound changed here must change in the
// README too.
TEST(StoredLimitsTest, BoundsAreTheNumbersTheReadmeDocuments)
{
    using quarnel::api::ipc::kMaxCommandNesting;
    using quarnel::api::ipc::kMaxCommandTextBytes;
    // `readme` is the phrase printed on failure to find the sentence in README.md, `bound` the
    // constant, `documented` the number that sentence gives.
    struct Case {
        const char* readme;
        qint64 bound;
        qint64 documented;
    };
    const Case cases[] = {
        {"a mapping's \"domPath\" and \"pointId\", a rule's \"stableKey\", a node's \"endpoint\"", kMaxPathBytes, 512},
        {"a rule's \"id\"; a node's \"type\", \"driver\" and each id in its \"children\"", kMaxIdBytes, 256},
        {"a mapping's \"updatedBy\", a node's \"name\"", kMaxLabelBytes, 256},
        {"a mapping's \"metadataId\" and \"catalogVersion\", a node's \"capabilitiesRef\"", kMaxCatalogueReferenceBytes, 128},
        {"\"unit\" of a mapping or a transform rule", kMaxUnitBytes, 32},
        {"a filter rule's \"condition\": 2 KiB", kMaxConditionBytes, 2 * 1024},
        {"a node's \"params\": 16 KiB", kMaxNodeParamsBytes, 16 * 1024},
        {"16 levels of nesting (the object itself is one)", kMaxStoredJsonDepth, 16},
        {"a node's \"children\": 256 ids", kMaxNodeChildren, 256},
        {"runtime_mappings.json: 4,096 mappings", kMaxMappings, 4096},
        {"whose texts take 2 MiB together", kMaxMappingTextBytes, 2 * 1024 * 1024},
        {"a full mapping table is a file of at most 3.6 MiB (3.56 MiB)", kMaxMappingsFileBytes, 3735552},
        {"runtime_rules.json: 512 filter rules and 512 transform rules", kMaxRulesPerKind, 512},
        {"device_tree.json: 8 MiB for an HTTP edit that makes a node larger", kMaxDeviceTreeBytes, 8 * 1024 * 1024},
        {"configuration files of at most 64 MiB", kMaxJsonFileBytes, 64 * 1024 * 1024},
        {"command texts are limited to 1 MiB", kMaxCommandTextBytes, 1024 * 1024},
        {"and 64 levels of nesting", kMaxCommandNesting, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bound, c.documented) << "README.md: " << c.readme;
}

TEST(StoredLimitsTest, TextsAreMeasuredAsTheJsonWriterStoresThem)
{
    struct Case {
        const char* what;
        QString text;
        qsizetype bytes;
    };
    const Case cases[] = {
        {"empty", QString(), 0},
        {"ASCII", QStringLiteral("plant/area-1/p"), 14},
        {"quote and backslash", QStringLiteral("a\"b\\c"), 7},
        {"short escapes", QStringLiteral("\b\f\n\r\t"), 10},
        {"other control characters", QString(QChar(0x01)) + QChar(0x1F), 12},
        {"DEL and slash as they are", QString(QChar(0x7F)) + QLatin1Char('/'), 2},
        {"two-byte UTF-8", QStringLiteral("°é"), 4},
        {"three-byte UTF-8 and line separator", QString(QChar(0x20AC)) + QChar(0x2028), 6},
        {"surrogate pair", QString::fromUtf8("\xF0\x9F\x98\x80"), 4},
        {"half a pair, high and low", QString(QChar(0xD800)) + QLatin1Char('x') + QChar(0xDC00), 13},
        {"U+FEFF, escaped wherever it stands", QString(QChar(0xFEFF)) + QLatin1Char('x') + QChar(0xFEFF), 13},
        {"the other noncharacters as they are", QString(QChar(0xFFFE)) + QChar(0xFFFF), 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storedTextBytes(c.text), c.bytes) << c.what;
        // Tying the measure to the writer's own output means a change in either one's escaping
        // fails here even if the listed count were changed to match.
        EXPECT_EQ(storedTextBytes(c.text), writtenBytes(c.text)) << c.what;
    }
}

// What an object adds to a file at its place is what the measure says, whatever its shape and level.
TEST(StoredLimitsTest, ObjectsAreMeasuredWithTheIndentationOfTheirPlace)
{
    // The shapes cover an empty object, one key, arrays and objects nested inside each other with
    // a non-ASCII and a line-feed value, and U+FEFF in a key and a value, which is measured
    // escaped.
    const QJsonObject shapes[] = {
        QJsonObject{},
        QJsonObject{{"gt", 1}},
        QJsonObject{{"a", QJsonArray{1, "two", QJsonObject{{"b", QJsonArray{}}}}}, {"c", QJsonObject{}}, {"d", "é\n"}},
        QJsonObject{{QString(QChar(0xFEFF)) + "k", QString(QChar(0xFEFF))}},
    };
    for (int level = 0; level <= 3; ++level) {
        for (const QJsonObject& shape : shapes) {
            // Both sides subtract the empty object at the same level, so only what the shape's
            // content adds at that indentation is compared, not the wrapping keys.
            EXPECT_EQ(storedJsonBytes(shape, level) - storedJsonBytes(QJsonObject{}, level),
                      wrapped(shape, level).size() - wrapped(QJsonObject{}, level).size())
                << "level " << level << ": " << QJsonDocument(shape).toJson(QJsonDocument::Compact).constData();
        }
    }
}

TEST(StoredLimitsTest, DepthCountsObjectsAndArrays)
{
    EXPECT_EQ(jsonDepth(QJsonValue(5)), 0);
    EXPECT_EQ(jsonDepth(QJsonObject{}), 1);
    // Object (1) holding an array (2) holding an array (3) gives 3; the scalar values add nothing.
    EXPECT_EQ(jsonDepth(QJsonObject{{"a", 1}, {"b", QJsonArray{QJsonArray{}}}}), 3);
    // Array, object, object, array gives 4; the trailing 2 adds no level.
    EXPECT_EQ(jsonDepth(QJsonArray{QJsonObject{{"a", QJsonObject{{"b", QJsonArray{1}}}}}, 2}), 4);
}

TEST(StoredLimitsTest, RefusalsNameTheFieldTheBoundAndWhatWasSent)
{
    StoreRefusal refusal;
    EXPECT_TRUE(textFits(QLatin1String("unit"), QString(32, QLatin1Char('u')), 32, &refusal));
    EXPECT_TRUE(refusal.error.isEmpty());
    // 31 'u' plus the two-byte UTF-8 "°" makes 32 characters but 33 stored bytes, so the bound
    // counts bytes, not characters.
    EXPECT_FALSE(textFits(QLatin1String("unit"), QString(31, QLatin1Char('u')) + QStringLiteral("°"), 32, &refusal));
    EXPECT_EQ(refusal.error, kTooLarge);
    EXPECT_EQ(refusal.reason, QStringLiteral("\"unit\" is 33 bytes as stored, more than 32"));

    // Starting at one level and adding one per turn, deep ends exactly `kMaxStoredJsonDepth`
    // levels deep, the most that fits; one more wrap exceeds it by one.
    QJsonObject deep{{"x", 1}};
    for (int level = 1; level < kMaxStoredJsonDepth; ++level)
        deep = QJsonObject{{"x", deep}};
    // With 1 << 20 bytes allowed, only depth can refuse here; the level 2 matches the level the
    // byte measure below uses.
    EXPECT_TRUE(jsonObjectFits(QLatin1String("params"), deep, 2, 1 << 20, &refusal));
    EXPECT_FALSE(jsonObjectFits(QLatin1String("params"), QJsonObject{{"x", deep}}, 2, 1 << 20, &refusal));
    EXPECT_EQ(refusal.reason, QStringLiteral("\"params\" nests %1 levels deep, more than %2")
                                  .arg(kMaxStoredJsonDepth + 1)
                                  .arg(kMaxStoredJsonDepth));
    const qsizetype bytes = storedJsonBytes(deep, 2);
    EXPECT_TRUE(jsonObjectFits(QLatin1String("params"), deep, 2, bytes, &refusal));
    // The byte bound is inclusive: the measured size itself fits, one byte less is refused.
    EXPECT_FALSE(jsonObjectFits(QLatin1String("params"), deep, 2, bytes - 1, &refusal));
    EXPECT_EQ(refusal.reason, QStringLiteral("\"params\" is %1 bytes as stored, more than %2").arg(bytes).arg(bytes - 1));

    // 4096 is `kMaxMappings`, so a table already at the bound refuses another entry with `kFull`.
    EXPECT_FALSE(refuseFull(4096, QLatin1String("mappings"), &refusal));
    EXPECT_EQ(refusal.error, kFull);
    EXPECT_EQ(refusal.reason, QStringLiteral("4096 mappings are stored, the most there may be"));
}

} // namespace
