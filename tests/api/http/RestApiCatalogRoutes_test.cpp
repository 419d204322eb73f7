// The catalogues are loaded once per process, so each scenario of the catalogue routes is a test
// program of its own; this one serves catalogues that load.

#include "core/metadata/MetadataRegistry.h"
#include "core/metadata/ProfileRegistry.h"
#include "support/ConfigDirFixture.h"

#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using quarnel::core::metadata::MetadataRegistry;
using quarnel::core::metadata::ProfileRegistry;
using quarnel::test::RestApiTestServer;
using quarnel::test::writeFile;
using namespace quarnel::test::routes;

const char* kDictionary = R"({"catalogVersion": "cat-1", "metadatas": [
  {"metadataId": "m.pct", "name": "Percent", "unit": "%", "domain": "PROCESS_PARAM", "minValue": 0, "maxValue": 100},
  {"metadataId": "m.flag", "name": "Flag", "domain": "MONITOR_DATA"}]})";

const char* kProfiles = R"({"catalogVersion": "", "profiles": [
  {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [{"pointId": "p7", "metadataId": "m.pct", "registerAddress": 3, "byteLength": 2}]},
  {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [{"pointId": "any", "metadataId": "m.flag", "registerAddress": 4, "byteLength": 2}]}]})";

using RestApiCatalogRoutesTest = quarnel::test::ConfigDirTest;

TEST_F(RestApiCatalogRoutesTest, CataloguesAreSeededLoadedOnceAndServed)
{
    // The dictionary comes from the working directory's config folder on first use; the profiles
    // file is already in place.
    ASSERT_TRUE(QDir(workDir.path()).mkpath(QStringLiteral("config")));
    ASSERT_TRUE(writeFile(workDir.filePath(QStringLiteral("config/metadata_dictionary.json")), kDictionary));
    ASSERT_TRUE(writeFile(configFile(QStringLiteral("device_profiles.json")), kProfiles));
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();

    MetadataRegistry expected;
    ASSERT_TRUE(expected.loadFromFile(workDir.filePath(QStringLiteral("config/metadata_dictionary.json"))));
    QJsonObject pct;
    for (const QJsonValue& entry : expected.list()) {
        if (entry.toObject().value("metadataId") == "m.pct")
            pct = entry.toObject();
    }
    ASSERT_FALSE(pct.isEmpty());
    const auto withCatalog = [](const QJsonValue& data) {
        return doc(QJsonObject{{"ok", true}, {"data", data}, {"catalogVersion", "cat-1"}});
    };
    runCases(server, {
                         {"GET", "/api/v1/metadata", 200, withCatalog(expected.list())},
                         {"GET", "/api/v1/metadata/m.pct", 200, withCatalog(pct)},
                         {"GET", "/api/v1/metadata/M.PCT", 404, doc(failed("metadata_not_found"))},
                         {"GET", "/api/v1/metadata/m.pct?x=1", 200, withCatalog(pct)},
                     });
    // The first profile request loads the catalogue; the expected answers are read from it after.
    // An empty catalogue version gives no "catalogVersion" key.
    EXPECT_EQ(quarnel::test::HttpClient().send("GET", server.url("/api/v1/profiles/7")).status, 200);
    ASSERT_EQ(ProfileRegistry::instance().list().size(), 2);
    runCases(server, {
                         {"GET", "/api/v1/profiles", 200, doc(okData(ProfileRegistry::instance().list()))},
                         {"GET", "/api/v1/profiles/7", 200, doc(okData(ProfileRegistry::instance().listByDeviceId("7")))},
                         {"GET", "/api/v1/profiles/8", 200, doc(okData(QJsonArray()))},
                         {"GET", "/api/v1/profiles/*", 200, doc(okData(ProfileRegistry::instance().listByDeviceId("*")))},
                     });
    EXPECT_EQ(ProfileRegistry::instance().listByDeviceId("7").size(), 1);

    // The first request seeded the files that were missing, beside the daemon configuration file.
    for (const char* name : {"runtime_rules.json", "runtime_mappings.json", "metadata_dictionary.json"})
        EXPECT_TRUE(QFileInfo::exists(configFile(QString::fromLatin1(name)))) << name;

    // Loaded once: later edits are not seen, and a deleted file is not seeded again.
    ASSERT_TRUE(writeFile(configFile(QStringLiteral("metadata_dictionary.json")), R"({"metadatas": []})"));
    ASSERT_TRUE(QFile::remove(configFile(QStringLiteral("runtime_rules.json"))));
    runCases(server, {{"GET", "/api/v1/metadata/m.pct", 200, withCatalog(pct)}});
    EXPECT_FALSE(QFileInfo::exists(configFile(QStringLiteral("runtime_rules.json"))));
}

} // namespace
