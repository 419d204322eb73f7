// The catalogues are loaded once per process, so each scenario of the catalogue routes is a test
// program of its own; this one serves catalogues that fail to load.

#include "core/metadata/ProfileRegistry.h"
#include "support/ConfigDirFixture.h"

#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using quarnel::core::metadata::ProfileRegistry;
using quarnel::test::HttpClient;
using quarnel::test::RestApiTestServer;
using quarnel::test::writeFile;
using namespace quarnel::test::routes;

const char* kProfiles = R"({"catalogVersion": "v1", "profiles": [
  {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [{"pointId": "p7", "metadataId": "m", "registerAddress": 3, "byteLength": 2}]}]})";

using RestApiCatalogFailuresTest = quarnel::test::ConfigDirTest;

// The first profile request reads device_profiles.json again. A file broken since start-up must not
// take away the profiles that the pipeline maps with: the request answers 503 with the load error and
// the catalogue keeps what start-up loaded.
TEST_F(RestApiCatalogFailuresTest, FailedLoadsAnswer503AndKeepThePipelinesProfiles)
{
    const QString profilesFile = configFile(QStringLiteral("device_profiles.json"));
    ASSERT_TRUE(writeFile(profilesFile, kProfiles));
    ASSERT_TRUE(ProfileRegistry::instance().loadFromFile(profilesFile));
    ASSERT_TRUE(writeFile(profilesFile, R"({"profiles": [)"));

    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    HttpClient client;
    const QJsonObject first = client.send("GET", server.url("/api/v1/profiles")).json();
    const QString error = first.value("error").toString();
    EXPECT_TRUE(error.startsWith("invalid profile json: ")) << error.toStdString();
    EXPECT_GT(error.size(), QString("invalid profile json: ").size());

    // The pipeline still finds the profile, and the catalogue's own state is that of start-up.
    EXPECT_NE(ProfileRegistry::instance().find("7", "modbus_rtu"), nullptr);
    EXPECT_EQ(ProfileRegistry::instance().catalogVersion(), QStringLiteral("v1"));
    EXPECT_TRUE(ProfileRegistry::instance().lastError().isEmpty());

    // The metadata dictionary was seeded with its empty default. Both answers stay as they are after
    // the files are mended: there is no second attempt.
    runCases(server, {
                         {"GET", "/api/v1/metadata", 503, doc(failed("metadata file contains no valid entries"))},
                         {"GET", "/api/v1/metadata/m", 503, doc(failed("metadata file contains no valid entries"))},
                         {"GET", "/api/v1/profiles/7", 503, doc(QJsonObject{{"ok", false}, {"error", error}})},
                     });
    ASSERT_TRUE(writeFile(profilesFile, kProfiles));
    ASSERT_TRUE(writeFile(configFile(QStringLiteral("metadata_dictionary.json")),
                          R"({"metadatas": [{"metadataId": "m", "name": "M"}]})"));
    runCases(server, {
                         {"GET", "/api/v1/metadata", 503, doc(failed("metadata file contains no valid entries"))},
                         {"GET", "/api/v1/profiles", 503, doc(QJsonObject{{"ok", false}, {"error", error}})},
                     });
    EXPECT_NE(ProfileRegistry::instance().find("7", "modbus_rtu"), nullptr);
}

} // namespace
