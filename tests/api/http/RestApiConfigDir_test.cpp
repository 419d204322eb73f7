// Where the API puts its files when the daemon has no configuration path. The files are seeded once
// per process, so this is a test program of its own.

#include "device_bus/DeviceBus.h"
#include "support/ConfigDirFixture.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using quarnel::test::HttpClient;
using quarnel::test::readFile;
using quarnel::test::RestApiTestServer;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_saved(qgetenv(name)), m_was(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_was)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_saved;
    bool m_was;
};

int itemCount(const QString& mappingsFile)
{
    return QJsonDocument::fromJson(readFile(mappingsFile)).object().value("items").toArray().size();
}

TEST(RestApiConfigDir, WithoutAConfigurationPathTheVariableThenHomeIsUsed)
{
    QTemporaryDir configDir;
    QTemporaryDir home;
    QTemporaryDir scratch;
    quarnel::device_bus::DeviceBus::instance().setConfigPath(QString());
    quarnel::test::resetRuntimeRegistries(scratch.path());
    ScopedEnv homeEnv("HOME", home.path().toUtf8());
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    HttpClient client;
    {
        // No trailing slash: one is added.
        ScopedEnv dirEnv("QUARNEL_CONFIG_DIR", configDir.path().toUtf8());
        ASSERT_EQ(client.send("POST", server.url("/api/v1/mapping/bind"), R"({"compositeKey": "1", "domPath": "a"})").status, 200);
        for (const char* name : {"runtime_rules.json", "runtime_mappings.json", "device_profiles.json", "metadata_dictionary.json"})
            EXPECT_TRUE(QFileInfo::exists(configDir.filePath(QString::fromLatin1(name)))) << name;
        EXPECT_EQ(itemCount(configDir.filePath("runtime_mappings.json")), 1);
    }
    {
        // An empty variable counts as unset. Seeding ran already, so the directory must exist.
        ScopedEnv dirEnv("QUARNEL_CONFIG_DIR", QByteArray());
        const QString homeConfig = home.filePath(QStringLiteral("quarnel/config"));
        ASSERT_TRUE(QDir().mkpath(homeConfig));
        ASSERT_EQ(client.send("POST", server.url("/api/v1/mapping/bind"), R"({"compositeKey": "2", "domPath": "b"})").status, 200);
        EXPECT_EQ(itemCount(homeConfig + QStringLiteral("/runtime_mappings.json")), 2);
        EXPECT_EQ(itemCount(configDir.filePath("runtime_mappings.json")), 1);
    }
    quarnel::test::resetRuntimeRegistries(scratch.path());
}

} // namespace
