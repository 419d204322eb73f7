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

// This file is loaded before every case so that both registries start with entries: metadata m1
// and a wildcard modbus_rtu profile mapping register 5. findModbusRegisterMapping(1, ...) finds
// that mapping through the "*" device id.
const QByteArray kGoodFile = R"({
  "catalogVersion": "good",
  "metadatas": [{"metadataId": "m1"}],
  "profiles": [{"deviceId": "*", "protocol": "modbus_rtu",
                "mappings": [{"pointId": "p", "metadataId": "m1", "registerAddress": 5, "byteLength": 2}]}]
})";

using quarnel::test::writeFile;

// Gives the error text that QJsonDocument reports for the same bytes, so the expected Json message
// follows the parser instead of a copied string. The parsed document itself is discarded.
QString parserMessage(const QByteArray& contents)
{
    QJsonParseError error;
    QJsonDocument::fromJson(contents, &error);
    return error.errorString();
}

// Selects which error text both registries' lastError must carry, checked in the second switch of
// the test.
enum class Failure { Open, Json, OtherKind, NoEntries };

// What stands at the catalogue's path when it is not a file with the case's contents.
enum class Place { File, Missing, Directory, Fifo, LinkToDevZero };

// One broken catalogue: where it sits, what it holds, which failure is expected, and which version
// must remain afterwards.
struct Case {
    const char* name;
    std::optional<QByteArray> contents;  // none: the path is not a readable file
    Place place;
    Failure failure;
    const char* catalogVersion;  // kept only after a "no valid entries" failure
    const char* openReason = "";  // for Failure::Open; for Failure::OtherKind, what the file holds
};

} // namespace

// Each case prepares its own path in the temporary directory and fills both registries from the
// good file. It then loads the bad path and checks the error text, the version, and that every
// lookup now comes back empty.
TEST(CatalogFileErrors, FailedLoadEmptiesTheCatalogueAndNamesTheCause)
{
    // Each document carries both catalogues' keys; each catalogue ignores the other's.
    const Case cases[] = {
        {"missing file", std::nullopt, Place::Missing, Failure::Open, "", "No such file or directory"},
        {"directory instead of a file", std::nullopt, Place::Directory, Failure::Open, "", "not a regular file (directory)"},
        // Neither may block the load or feed it without end.
        {"FIFO instead of a file", std::nullopt, Place::Fifo, Failure::Open, "", "not a regular file (FIFO)"},
        {"link to /dev/zero", std::nullopt, Place::LinkToDevZero, Failure::Open, "",
         "not a regular file (character device)"},
        {"empty file", QByteArray(), Place::File, Failure::Json, ""},
        {"truncated document", R"({"metadatas": [{"metadataId": "m1"})", Place::File, Failure::Json, ""},
        {"not JSON at all", "catalogVersion = 1\n", Place::File, Failure::Json, ""},
        {"bytes that are not UTF-8", QByteArray("{\"a\xff\xfe\": 1}"), Place::File, Failure::Json, ""},
        // Well-formed but of the wrong kind: named as what it holds.
        {"top-level array", R"([{"metadataId": "m1"}])", Place::File, Failure::OtherKind, "", "an array"},
        {"top-level string", R"("metadatas")", Place::File, Failure::OtherKind, "", "a text"},
        {"top-level null", "null", Place::File, Failure::OtherKind, "", "null"},
        {"entry lists empty (the seeded default)",
         R"({"catalogVersion": "v1", "metadatas": [], "profiles": []})", Place::File, Failure::NoEntries, "v1"},
        {"entry lists of the wrong type",
         R"({"catalogVersion": 7, "metadatas": {"metadataId": "m1"}, "profiles": "all"})", Place::File,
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
         Place::File, Failure::NoEntries, "v2"},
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
         Place::File, Failure::NoEntries, "v3"},
        {"blank protocol and empty device id",
         R"({"metadatas": [], "profiles": [
               {"deviceId": "", "protocol": "modbus_rtu",
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]},
               {"deviceId": "*", "protocol": "  ",
                "mappings": [{"pointId": "p", "metadataId": "m", "byteLength": 2}]}]})",
         Place::File, Failure::NoEntries, ""},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Written once and reloaded at the start of every case, so each failure is tested against a
    // catalogue that holds entries.
    const QString goodPath = dir.filePath(QStringLiteral("good.json"));
    ASSERT_TRUE(writeFile(goodPath, kGoodFile));

    // instance() returns one shared registry, so its contents carry over from case to case. The
    // good load at the start of each pass refills it, whereas a new MetadataRegistry is built for
    // every case.
    ProfileRegistry& profiles = ProfileRegistry::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Missing case keeps this name, and nothing in the loop ever creates a file by it.
        QString path = dir.filePath(QStringLiteral("absent.json"));
        switch (c.place) {
        case Place::File:
            // Every File case writes to the same bad.json.
            path = dir.filePath(QStringLiteral("bad.json"));
            ASSERT_TRUE(writeFile(path, *c.contents));
            break;
        case Place::Missing:
            break;
        case Place::Directory:
            path = dir.filePath(QStringLiteral("a-directory"));
            ASSERT_TRUE(QDir().mkpath(path));
            break;
        case Place::Fifo:
            path = dir.filePath(QStringLiteral("a-fifo"));
            // The expected reason for these cases names the kind of file, not a read error.
            ASSERT_TRUE(quarnel::test::makeFifo(path));
            break;
        case Place::LinkToDevZero:
            path = dir.filePath(QStringLiteral("zero.json"));
            ASSERT_TRUE(quarnel::test::linkToDevZero(path));
            break;
        }

        // Filling both registries first means the checks below prove the failed load cleared
        // existing entries, rather than finding a catalogue that was already empty.
        MetadataRegistry metadata;
        ASSERT_TRUE(metadata.loadFromFile(goodPath));
        ASSERT_TRUE(profiles.loadFromFile(goodPath));
        // Device 1 has no profile of its own; this hit comes from register 5 of the "*" profile.
        ASSERT_TRUE(profiles.findModbusRegisterMapping(1, QStringLiteral("modbus_rtu"), 5).has_value());

        // Both registries get the same path, and each must fail with its own prefix in lastError.
        EXPECT_FALSE(metadata.loadFromFile(path));
        EXPECT_FALSE(profiles.loadFromFile(path));

        switch (c.failure) {
        case Failure::Open: {
            // For example, the missing-file case expects the path followed by " (No such file or
            // directory)".
            const QString reason = QStringLiteral(" (%1)").arg(QLatin1String(c.openReason));
            EXPECT_EQ(metadata.lastError(), QStringLiteral("failed to open metadata file: ") + path + reason);
            EXPECT_EQ(profiles.lastError(), QStringLiteral("failed to open profile file: ") + path + reason);
            break;
        }
        case Failure::Json:
            // Every Json case is a File case with contents, so *c.contents holds a value here. For
            // the empty file it is an empty byte array, whose parse error becomes the expected
            // text.
            EXPECT_EQ(metadata.lastError(), QStringLiteral("invalid metadata json: ") + parserMessage(*c.contents));
            EXPECT_EQ(profiles.lastError(), QStringLiteral("invalid profile json: ") + parserMessage(*c.contents));
            break;
        case Failure::OtherKind: {
            // openReason here describes the top-level value. For example, "an array" gives
            // "metadata file is JSON, but an array, not an object".
            const QString held = QStringLiteral("is JSON, but %1, not an object").arg(QLatin1String(c.openReason));
            EXPECT_EQ(metadata.lastError(), QStringLiteral("metadata file ") + held);
            EXPECT_EQ(profiles.lastError(), QStringLiteral("profile file ") + held);
            break;
        }
        case Failure::NoEntries:
            // The document is an object, but no entry passed the checks: the lists were empty, of
            // the wrong type, or held only rejected elements.
            EXPECT_EQ(metadata.lastError(), QStringLiteral("metadata file contains no valid entries"));
            EXPECT_EQ(profiles.lastError(), QStringLiteral("profile file contains no valid entries"));
            break;
        }
        // A text version read from the document remains after rejected entries, as "v1" shows. A
        // numeric version (7) reads as empty, and open, parse and wrong-kind failures also leave
        // it empty.
        EXPECT_EQ(metadata.catalogVersion(), QString::fromUtf8(c.catalogVersion));
        EXPECT_EQ(profiles.catalogVersion(), QString::fromUtf8(c.catalogVersion));

        // Every way of reading each registry is checked, not only empty(), so that all of them
        // agree nothing from the good file remains.
        EXPECT_TRUE(metadata.empty());
        EXPECT_EQ(metadata.findById(QStringLiteral("m1")), nullptr);
        EXPECT_TRUE(metadata.list().isEmpty());
        EXPECT_TRUE(profiles.empty());
        EXPECT_TRUE(profiles.list().isEmpty());
        EXPECT_EQ(profiles.find(QStringLiteral("*"), QStringLiteral("modbus_rtu")), nullptr);
        // The same lookup that succeeded before the failed load now finds nothing.
        EXPECT_FALSE(profiles.findModbusRegisterMapping(1, QStringLiteral("modbus_rtu"), 5).has_value());
    }
}
