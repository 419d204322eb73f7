// Both catalogues are edited by hand, so broken files are routine. Every case runs against a catalogue
// that already holds entries: a failed load must empty it and name the path or the parser's message.
#include "core/metadata/MetadataRegistry.h"
#include "core/metadata/ProfileRegistry.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using quarnel::core::metadata::MetadataRegistry;
using quarnel::core::metadata::ProfileRegistry;

namespace {

const QByteArray kGoodFile = R"({
  "catalogVersion": "good",
  "metadatas": [{"metadataId": "m1"}],
  "profiles": [{"deviceId": "*", "protocol": "modbus_rtu",
                "mappings": [{"pointId": "p", "metadataId": "m1", "registerAddress": 5, "byteLength": 2}]}]
})";

using quarnel::test::writeFile;

QString parserMessage(const QByteArray& contents)
{
    QJsonParseError error;
    QJsonDocument::fromJson(contents, &error);
    return error.errorString();
}

enum class Failure { Open, Json, NoEntries };

struct Case {
    const char* name;
    std::optional<QByteArray> contents;  // none: the path is not a readable file
    bool pathIsDirectory;
    Failure failure;
    const char* catalogVersion;  // kept only after a "no valid entries" failure
};

} // namespace

TEST(CatalogFileErrors, FailedLoadEmptiesTheCatalogueAndNamesTheCause)
{
    // Each document carries both catalogues' keys; each catalogue ignores the other's.
    const Case cases[] = {
        {"missing file", std::nullopt, false, Failure::Open, ""},
        {"directory instead of a file", std::nullopt, true, Failure::Open, ""},
        {"empty file", QByteArray(), false, Failure::Json, ""},
        {"truncated document", R"({"metadatas": [{"metadataId": "m1"})", false, Failure::Json, ""},
        {"not JSON at all", "catalogVersion = 1\n", false, Failure::Json, ""},
        {"bytes that are not UTF-8", QByteArray("{\"a\xff\xfe\": 1}"), false, Failure::Json, ""},
        // Well-formed but of the wrong shape: the message carries the parser's no-error text.
        {"top-level array", R"([{"metadataId": "m1"}])", false, Failure::Json, ""},
        {"top-level string", R"("metadatas")", false, Failure::Json, ""},
        {"entry lists empty (the seeded default)",
         R"({"catalogVersion": "v1", "metadatas": [], "profiles": []})", false, Failure::NoEntries, "v1"},
        {"entry lists of the wrong type",
         R"({"catalogVersion": 7, "metadatas": {"metadataId": "m1"}, "profiles": "all"})", false,
         Failure::NoEntries, ""},
        {"elements of the wrong type",
         R"({"catalogVersion": "v2", "metadatas": [1, "m1", null, [], {"metadataId": 42}, {"metadataId": ""}],
             "profiles": [1, "p", null,
               {"deviceId": 3, "protocol": "modbus_rtu",
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]},
               {"deviceId": "3", "protocol": ["modbus_rtu"],
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]},
               {"deviceId": "3", "protocol": "modbus_rtu",
                "mappings": {"pointId": "p", "metadataId": "m", "byteLength": 2}},
               {"deviceId": "3", "protocol": "modbus_rtu",
                "mappings": [7, {"pointId": 1, "metadataId": "m", "byteLength": 2},
                             {"pointId": "p", "metadataId": true, "byteLength": 2},
                             {"pointId": "p", "metadataId": "m", "byteLength": "2"}]}]})",
         false, Failure::NoEntries, "v2"},
        {"byte lengths out of range or not whole",
         R"({"catalogVersion": "v3", "metadatas": [{"name": "no id", "minValue": 1e308}],
             "profiles": [{"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
               {"pointId": "p", "metadataId": "m", "byteLength": 65536},
               {"pointId": "p", "metadataId": "m", "byteLength": -65536},
               {"pointId": "p", "metadataId": "m", "byteLength": 4294967298},
               {"pointId": "p", "metadataId": "m", "byteLength": 1e300},
               {"pointId": "p", "metadataId": "m", "byteLength": -1e300},
               {"pointId": "p", "metadataId": "m", "byteLength": 2.5},
               {"pointId": "p", "metadataId": "m", "byteLength": 0}]}]})",
         false, Failure::NoEntries, "v3"},
        {"blank protocol and empty device id",
         R"({"metadatas": [], "profiles": [
               {"deviceId": "", "protocol": "modbus_rtu",
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]},
               {"deviceId": "*", "protocol": "  ",
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]}]})",
         false, Failure::NoEntries, ""},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString goodPath = dir.filePath(QStringLiteral("good.json"));
    ASSERT_TRUE(writeFile(goodPath, kGoodFile));

    ProfileRegistry& profiles = ProfileRegistry::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString path = dir.filePath(QStringLiteral("absent.json"));
        if (c.pathIsDirectory) {
            path = dir.filePath(QStringLiteral("a-directory"));
            ASSERT_TRUE(QDir().mkpath(path));
        } else if (c.contents) {
            path = dir.filePath(QStringLiteral("bad.json"));
            ASSERT_TRUE(writeFile(path, *c.contents));
        }

        MetadataRegistry metadata;
        ASSERT_TRUE(metadata.loadFromFile(goodPath));
        ASSERT_TRUE(profiles.loadFromFile(goodPath));
        ASSERT_TRUE(profiles.findModbusRegisterMapping(1, QStringLiteral("modbus_rtu"), 5).has_value());

        EXPECT_FALSE(metadata.loadFromFile(path));
        EXPECT_FALSE(profiles.loadFromFile(path));

        switch (c.failure) {
        case Failure::Open:
            EXPECT_EQ(metadata.lastError(), QStringLiteral("failed to open metadata file: ") + path);
            EXPECT_EQ(profiles.lastError(), QStringLiteral("failed to open profile file: ") + path);
            break;
        case Failure::Json:
            EXPECT_EQ(metadata.lastError(), QStringLiteral("invalid metadata json: ") + parserMessage(*c.contents));
            EXPECT_EQ(profiles.lastError(), QStringLiteral("invalid profile json: ") + parserMessage(*c.contents));
            break;
        case Failure::NoEntries:
            EXPECT_EQ(metadata.lastError(), QStringLiteral("metadata file contains no valid entries"));
            EXPECT_EQ(profiles.lastError(), QStringLiteral("profile file contains no valid entries"));
            break;
        }
        EXPECT_EQ(metadata.catalogVersion(), QString::fromUtf8(c.catalogVersion));
        EXPECT_EQ(profiles.catalogVersion(), QString::fromUtf8(c.catalogVersion));

        EXPECT_TRUE(metadata.empty());
        EXPECT_EQ(metadata.findById(QStringLiteral("m1")), nullptr);
        EXPECT_TRUE(metadata.list().isEmpty());
        EXPECT_TRUE(profiles.empty());
        EXPECT_TRUE(profiles.list().isEmpty());
        EXPECT_EQ(profiles.find(QStringLiteral("*"), QStringLiteral("modbus_rtu")), nullptr);
        EXPECT_FALSE(profiles.findModbusRegisterMapping(1, QStringLiteral("modbus_rtu"), 5).has_value());
    }
}
