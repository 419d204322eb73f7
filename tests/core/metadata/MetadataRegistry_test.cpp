/*
 * Loads hand-written metadata dictionaries through MetadataRegistry from a temporary file and
 * checks what the registry keeps. The tests cover how each field of an entry is read or falls back
 * to its default, the JSON form that list() returns, which of several entries sharing an id
 * survives, and that a second load replaces the first. The fixture writes every document under one
 * file name in a temporary directory. def builds the expected default entry for an id, and
 * expectSame compares an entry against it field by field.
 */
#include "core/metadata/MetadataRegistry.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using quarnel::core::metadata::MetadataRegistry;
using quarnel::core::models::DataDomain;
using quarnel::core::models::DataType;
using quarnel::core::models::MetadataDef;

namespace {

class MetadataRegistryTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test writes into a directory that was
    // not created.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Every call uses the same file name, so a test that loads twice reads from one path. A failed
    // write is reported but does not stop the test.
    QString write(const QByteArray& contents)
    {
        const QString path = m_dir.filePath(QStringLiteral("metadata_dictionary.json"));
        EXPECT_TRUE(quarnel::test::writeFile(path, contents));
        return path;
    }

    QTemporaryDir m_dir;
};

// The expected form of an entry that has only an id: every other field keeps its MetadataDef
// default, and entryCatalogVersion takes "cat-1", the file version written by the first test.
MetadataDef def(const char* id)
{
    MetadataDef d;
    d.metadataId = QString::fromUtf8(id);
    d.entryCatalogVersion = QStringLiteral("cat-1");
    return d;
}

// Fields are compared one at a time, so a failure names the field that differs.
void expectSame(const MetadataDef& actual, const MetadataDef& expected)
{
    EXPECT_EQ(actual.metadataId, expected.metadataId);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.description, expected.description);
    EXPECT_EQ(actual.domain, expected.domain);
    EXPECT_EQ(actual.semanticType, expected.semanticType);
    EXPECT_EQ(actual.unit, expected.unit);
    EXPECT_EQ(actual.minValue, expected.minValue);
    EXPECT_EQ(actual.maxValue, expected.maxValue);
    EXPECT_EQ(actual.deadband, expected.deadband);
    EXPECT_EQ(actual.isWriteable, expected.isWriteable);
    EXPECT_EQ(actual.recordStatus, expected.recordStatus);
    EXPECT_EQ(actual.entryCatalogVersion, expected.entryCatalogVersion);
}

} // namespace

// All cases are joined into one file, so a single load exercises every coercion rule, and the list
// size confirms that no entry was dropped.
TEST_F(MetadataRegistryTest, ReadsEachFieldWithItsCoercionRule)
{
    struct Case {
        const char* name;
        const char* entry;  // one element of "metadatas"
        MetadataDef expected;
    };
    // full sets its own entryCatalogVersion "own", showing that an entry's version overrides the
    // file's.
    MetadataDef full = def("full");
    full.name = QStringLiteral("Flow");
    full.description = QStringLiteral("line 1 flow");
    full.domain = DataDomain::MONITOR_DATA;
    full.semanticType = DataType::FLOAT32;
    full.unit = QStringLiteral("m3/h");
    full.minValue = -5;
    full.maxValue = 120.5;
    full.deadband = 0.25;
    full.isWriteable = true;
    full.recordStatus = QStringLiteral("DEPRECATED");
    full.entryCatalogVersion = QStringLiteral("own");

    // Domain names are trimmed and matched regardless of case, so "process_param " reads as
    // PROCESS_PARAM.
    MetadataDef lowerDomain = def("lowerDomain");
    lowerDomain.domain = DataDomain::PROCESS_PARAM;
    MetadataDef mixedType = def("mixedType");
    mixedType.semanticType = DataType::BYTE_ARRAY;
    MetadataDef emptyStatus = def("emptyStatus");
    // The default record status is not empty (ACTIVE in the listing test), so clearing it shows
    // that an empty string present in the file is kept as is.
    emptyStatus.recordStatus.clear();
    // Ids are not trimmed: this entry is found only as " blanks ", and the lookup of "blanks" at
    // the end misses.
    MetadataDef blanks = def(" blanks ");

    const Case cases[] = {
        {"every field present", R"({"metadataId": "full", "name": "Flow", "description": "line 1 flow",
            "domain": "MONITOR_DATA", "semanticType": "Float32", "unit": "m3/h", "minValue": -5,
            "maxValue": 120.5, "deadband": 0.25, "isWriteable": true, "recordStatus": "DEPRECATED",
            "entryCatalogVersion": "own", "unknownKey": [1]})", full},
        {"only the id: defaults and the file's version", R"({"metadataId": "bare"})", def("bare")},
        {"wrong JSON types read as defaults", R"({"metadataId": "wrongTypes", "name": 5, "description": null,
            "domain": 2, "semanticType": ["INT32"], "unit": {}, "minValue": "12", "maxValue": true,
            "deadband": null, "isWriteable": 1, "recordStatus": 0, "entryCatalogVersion": 3})", def("wrongTypes")},
        {"enumerations trimmed and case-folded", R"({"metadataId": "lowerDomain", "domain": "process_param "})",
         lowerDomain},
        {"mixed-case type name", R"({"metadataId": "mixedType", "semanticType": " byte_Array"})", mixedType},
        {"prefix of a name and unknown type", R"({"metadataId": "prefix", "domain": "PROCESS",
            "semanticType": "DOUBLE"})", def("prefix")},
        {"UNKNOWN domain written out", R"({"metadataId": "unknownDomain", "domain": "UNKNOWN"})",
         def("unknownDomain")},
        {"present but empty record status stays empty", R"({"metadataId": "emptyStatus", "recordStatus": ""})",
         emptyStatus},
        {"empty entry version takes the file's", R"({"metadataId": "emptyVersion", "entryCatalogVersion": ""})",
         def("emptyVersion")},
        {"id kept with its blanks", R"({"metadataId": " blanks "})", blanks},
    };

    // Each entry is followed by a comma, and chop(1) removes the last one so the array stays valid
    // JSON.
    QByteArray file = R"({"catalogVersion": "cat-1", "metadatas": [)";
    for (const Case& c : cases)
        file += QByteArray(c.entry) + ',';
    file.chop(1);
    file += "]}";

    MetadataRegistry registry;
    // lastError is printed on failure so that the load's message appears in the test output.
    ASSERT_TRUE(registry.loadFromFile(write(file))) << registry.lastError().toStdString();
    EXPECT_TRUE(registry.lastError().isEmpty());
    EXPECT_EQ(registry.catalogVersion(), QStringLiteral("cat-1"));
    EXPECT_EQ(registry.list().size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MetadataDef* found = registry.findById(c.expected.metadataId);
        ASSERT_NE(found, nullptr);
        expectSame(*found, c.expected);
    }
    // Lookup uses the exact id, so neither the trimmed form nor the upper-case form of a stored id
    // matches.
    EXPECT_EQ(registry.findById(QStringLiteral("blanks")), nullptr);
    EXPECT_EQ(registry.findById(QStringLiteral("FULL")), nullptr);
}

TEST_F(MetadataRegistryTest, ListWritesTheJsonForm)
{
    // A numeric catalogVersion reads as empty text, so entries without their own version stay without one.
    const QString path = write(R"({"catalogVersion": 2, "metadatas": [
        {"metadataId": "a", "name": "A", "domain": "control_cmd", "semanticType": "uint32", "minValue": 1,
         "maxValue": 2.5, "deadband": 0.5, "isWriteable": true, "unit": "V"},
        {"metadataId": "b", "recordStatus": "", "domain": "bogus"}]})");
    MetadataRegistry registry;
    ASSERT_TRUE(registry.loadFromFile(path));
    EXPECT_TRUE(registry.catalogVersion().isEmpty());

    QJsonObject byId[2];
    for (const QJsonValue& value : registry.list()) {
        const QJsonObject object = value.toObject();
        // The index is the result of the comparison, 0 for "a" and 1 for "b", so the order in
        // which list() returns the entries does not matter.
        byId[object.value(QLatin1String("metadataId")).toString() == QLatin1String("b")] = object;
    }
    // The lowercase "control_cmd" and "uint32" come back in upper case, and description appears as
    // an empty string even though the file left it out.
    const QJsonObject expectedA = QJsonDocument::fromJson(R"({"metadataId": "a", "name": "A", "description": "",
        "domain": "CONTROL_CMD", "semanticType": "UINT32", "unit": "V", "minValue": 1, "maxValue": 2.5,
        "deadband": 0.5, "isWriteable": true, "recordStatus": "ACTIVE"})").object();
    // For b, the absent type falls back to FLOAT64 and "bogus" to UNKNOWN. The empty recordStatus
    // is left out of the object entirely, whereas a's default appears as ACTIVE, and neither
    // object carries a version key.
    const QJsonObject expectedB = QJsonDocument::fromJson(R"({"metadataId": "b", "name": "", "description": "",
        "domain": "UNKNOWN", "semanticType": "FLOAT64", "unit": "", "minValue": 0, "maxValue": 0,
        "deadband": 0, "isWriteable": false})").object();
    EXPECT_EQ(byId[0], expectedA);
    EXPECT_EQ(byId[1], expectedB);
}

TEST_F(MetadataRegistryTest, LastOccurrenceOfAnIdWinsAndInvalidElementsAreSkipped)
{
    // Of the five elements, 17, the empty id and the missing id are skipped. That leaves two "dup"
    // entries, and the later one is kept.
    const QString path = write(R"({"catalogVersion": "v", "metadatas": [
        {"metadataId": "dup", "name": "first", "unit": "A"}, 17, {"metadataId": ""}, {"name": "no id"},
        {"metadataId": "dup", "name": "second"}]})");
    MetadataRegistry registry;
    ASSERT_TRUE(registry.loadFromFile(path));
    EXPECT_EQ(registry.list().size(), 1);
    const MetadataDef* dup = registry.findById(QStringLiteral("dup"));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->name, QStringLiteral("second"));
    EXPECT_TRUE(dup->unit.isEmpty());  // replaced whole, not merged
}

TEST_F(MetadataRegistryTest, ReloadReplacesTheContentsWholesale)
{
    MetadataRegistry registry;
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(registry.list().isEmpty());
    // The second load must drop "old" rather than add to it, and its entry takes the new file
    // version "2".
    ASSERT_TRUE(registry.loadFromFile(write(R"({"catalogVersion": "1", "metadatas": [{"metadataId": "old"}]})")));
    ASSERT_TRUE(registry.loadFromFile(write(R"({"catalogVersion": "2", "metadatas": [{"metadataId": "new"}]})")));
    EXPECT_EQ(registry.findById(QStringLiteral("old")), nullptr);
    ASSERT_NE(registry.findById(QStringLiteral("new")), nullptr);
    EXPECT_EQ(registry.findById(QStringLiteral("new"))->entryCatalogVersion, QStringLiteral("2"));
    EXPECT_EQ(registry.catalogVersion(), QStringLiteral("2"));
}
