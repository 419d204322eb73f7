#include "api/http/RestApiServer.h"
#include "support/ConfigDirFixture.h"
#include "support/LoopbackPort.h"
#include "support/TestFiles.h"

#include "HttpTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

using quarnel::api::http::RestApiServer;
using quarnel::test::acceptsConnections;
using quarnel::test::CapturedLog;
using quarnel::test::HttpClient;
using quarnel::test::LoopbackFamily;
using quarnel::test::pickLoopbackPort;

// Lines of that type that contain the text.
int count(const CapturedLog& log, QtMsgType type, const QString& text)
{
    int n = 0;
    for (qsizetype i = 0; i < log.lines.size(); ++i)
        n += (log.types.at(i) == type && log.lines.at(i).contains(text)) ? 1 : 0;
    return n;
}

QByteArray httpSection(const QJsonObject& http)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("api"), QJsonObject{{QStringLiteral("http"), http}}}}).toJson();
}

QByteArray enabledOn(quint16 port, const QString& bind = QStringLiteral("127.0.0.1"))
{
    return httpSection({{QStringLiteral("enabled"), true}, {QStringLiteral("bind"), bind}, {QStringLiteral("port"), int(port)}});
}

class RestApiServerTest : public ::testing::Test {
protected:
    QString writeConfig(const QByteArray& text)
    {
        const QString path = dir.filePath(QStringLiteral("daemon_config.json"));
        EXPECT_TRUE(quarnel::test::writeFile(path, text));
        return path;
    }
    bool healthAnswers(quint16 port)
    {
        return client.send("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port)), {}, {}, 2000).status == 200;
    }
    // Starts the server on a port picked for it, and on another while some other process takes the
    // one picked first; the port it listens on, or 0.
    quint16 startOnPickedPort(RestApiServer& server, const QString& bind = QStringLiteral("127.0.0.1"))
    {
        const LoopbackFamily family = bind.contains(u':') ? LoopbackFamily::IPv6 : LoopbackFamily::IPv4;
        QString error;
        for (int attempt = 0; attempt < quarnel::test::kListenAttempts; ++attempt) {
            const quint16 port = pickLoopbackPort(family, &error);
            if (port != 0 && server.tryStartFromConfigFile(writeConfig(enabledOn(port, bind)), &error))
                return port;
            if (error != QStringLiteral("tcp_listen_failed"))
                break;
        }
        ADD_FAILURE() << "no start on " << bind.toStdString() << ": " << error.toStdString();
        return 0;
    }

    QTemporaryDir dir;
    HttpClient client;
};

TEST_F(RestApiServerTest, ConfigurationsThatLeaveHttpOffStartWithoutListening)
{
    // Outside the ephemeral range: no other process's bind to port 0 starts listening there.
    const quint16 port = pickLoopbackPort();
    struct Case {
        const char* name;
        // Null: no file at the path.
        const char* file;
        QtMsgType type;
        const char* log;
    };
    const auto enabledAs = [port](const QJsonValue& value) {
        return httpSection({{QStringLiteral("enabled"), value}, {QStringLiteral("port"), int(port)}});
    };
    const QByteArray portOnly = httpSection({{QStringLiteral("port"), int(port)}});
    const QByteArray enabledFalse = enabledAs(false);
    const QByteArray enabledString = enabledAs(QStringLiteral("true"));
    const QByteArray enabledNumber = enabledAs(1);
    const QByteArray enabledNull = enabledAs(QJsonValue::Null);
    const char* const disabled = "RestApiServer: api.http.enabled is false or missing, HTTP disabled";
    const std::vector<Case> cases = {
        {"no file", nullptr, QtInfoMsg, "RestApiServer: no api.http section, HTTP disabled"},
        {"empty http object", R"({"api": {"http": {}}})", QtInfoMsg, "RestApiServer: no api.http section, HTTP disabled"},
        // A section of another type is named with what it holds, not taken for a missing one.
        {"http not an object", R"({"api": {"http": 5}})", QtWarningMsg,
         R"(RestApiServer: configuration value left out file= "%PATH" key= "api.http" given= 5 (not an object: HTTP disabled))"},
        {"http an array", R"({"api": {"http": []}})", QtWarningMsg,
         R"(RestApiServer: configuration value left out file= "%PATH" key= "api.http" given= [] (not an object: HTTP disabled))"},
        {"api a word", R"({"api": "on"})", QtWarningMsg,
         R"(RestApiServer: configuration value left out file= "%PATH" key= "api" given= "on" (not an object: HTTP disabled))"},
        {"a section with only a port", portOnly.constData(), QtInfoMsg, disabled},
        {"enabled false", enabledFalse.constData(), QtInfoMsg, disabled},
        // Meant to be on, most likely: the warning shows the value as the file writes it.
        {"enabled as a string", enabledString.constData(), QtWarningMsg,
         R"(RestApiServer: api.http.enabled is "true", not a JSON boolean: HTTP disabled (write true, without quotes)"},
        {"enabled as a number", enabledNumber.constData(), QtWarningMsg,
         "RestApiServer: api.http.enabled is 1, not a JSON boolean: HTTP disabled"},
        {"enabled null", enabledNull.constData(), QtWarningMsg,
         "RestApiServer: api.http.enabled is null, not a JSON boolean: HTTP disabled"},
    };
    for (const Case& c : cases) {
        const QString path = c.file ? writeConfig(c.file) : dir.filePath(QStringLiteral("missing.json"));
        CapturedLog log;
        RestApiServer server;
        QString error = QStringLiteral("untouched");
        EXPECT_TRUE(server.tryStartFromConfigFile(path, &error)) << c.name;
        EXPECT_EQ(error, QStringLiteral("untouched")) << c.name;
        EXPECT_EQ(count(log, c.type, QString::fromLatin1(c.log).replace(QStringLiteral("%PATH"), path)), 1)
            << c.name << "\n" << log.lines.join('\n').toStdString();
        // One line says why HTTP is off.
        EXPECT_EQ(count(log, QtInfoMsg, QStringLiteral("RestApiServer")) + count(log, QtWarningMsg, QStringLiteral("RestApiServer")), 1)
            << c.name;
        EXPECT_FALSE(acceptsConnections(port)) << c.name;
    }
}

// What the loader did not take as written is warned by a start that would serve, before its checks;
// with HTTP off it changes nothing and is not said.
TEST_F(RestApiServerTest, ValuesNotTakenAsWrittenAreWarnedWhenHttpIsOn)
{
    struct Case {
        const char* name;
        bool enabled;
        int warnings;
    };
    const Case cases[] = {{"HTTP on", true, 2}, {"HTTP off", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 ends the start before anything listens.
        const QString path = writeConfig(httpSection({{"enabled", c.enabled}, {"port", 0}, {"bind", QJsonArray{"::1"}},
                                                      {"allowedOrigins", "http://panel:8080"}}));
        CapturedLog log;
        RestApiServer server;
        QString error;
        server.tryStartFromConfigFile(path, &error);
        const QString prefix = QStringLiteral("[RestApiServer.cpp/tryStartFromConfigFile] RestApiServer: configuration "
                                              "value replaced file= \"%1\" ").arg(path);
        EXPECT_EQ(count(log, QtWarningMsg, prefix), c.warnings) << log.lines.join('\n').toStdString();
        if (c.enabled) {
            EXPECT_EQ(count(log, QtWarningMsg, prefix + R"(key= "api.http.bind" given= ["::1"] used= "127.0.0.1")"), 1);
            EXPECT_EQ(count(log, QtWarningMsg, prefix + R"(key= "api.http.allowedOrigins" given= "http://panel:8080" used= [])"),
                      1);
        }
    }
}

TEST_F(RestApiServerTest, FailedStartsGiveTheirCodesAndLeaveNothingListening)
{
    // Held by another listener for the "port taken" case.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    const quint16 port = pickLoopbackPort();

    struct Case {
        const char* name;
        QByteArray file;
        const char* code;
        // Expected critical line, if any.
        QString critical = {};
    };
    const std::vector<Case> cases = {
        // The code stays as it is; the line before it names the value and what is wanted instead.
        {"port 0", httpSection({{"enabled", true}, {"port", 0}}), "invalid_port",
         QStringLiteral("RestApiServer: api.http.port is 0, outside 1 to 65535")},
        {"negative port", httpSection({{"enabled", true}, {"port", -1}}), "invalid_port",
         QStringLiteral("RestApiServer: api.http.port is -1, outside 1 to 65535")},
        {"port above 65535", httpSection({{"enabled", true}, {"port", 65536}}), "invalid_port",
         QStringLiteral("RestApiServer: api.http.port is 65536, outside 1 to 65535")},
        {"host name instead of an address", enabledOn(port, QStringLiteral("localhost")), "invalid_bind_address",
         QStringLiteral(R"(RestApiServer: api.http.bind "localhost" is not an IPv4 or IPv6 address; host names are)"
                        R"( not looked up, so write an address such as 127.0.0.1 or ::1)")},
        {"bind text that is no address", enabledOn(port, QStringLiteral("300.1.2.3")), "invalid_bind_address",
         QStringLiteral(R"(RestApiServer: api.http.bind "300.1.2.3" is not an IPv4 or IPv6 address)")},
        // The listener's own error text follows.
        {"port taken by another process", enabledOn(other.serverPort()), "tcp_listen_failed",
         QStringLiteral("RestApiServer: listen failed bind= 127.0.0.1 port= %1 err= The bound address is already in use")
             .arg(other.serverPort())},
        {"JSON array", "[]", "config_json_invalid"},
        {"empty file", "", "config_json_invalid"},
    };
    for (const Case& c : cases) {
        const QString path = writeConfig(c.file);
        CapturedLog log;
        RestApiServer server;
        QString error;
        EXPECT_FALSE(server.tryStartFromConfigFile(path, &error)) << c.name;
        EXPECT_EQ(error, QString::fromLatin1(c.code)) << c.name;
        if (!c.critical.isEmpty()) {
            EXPECT_EQ(count(log, QtCriticalMsg, c.critical), 1) << c.name;
            EXPECT_EQ(count(log, QtCriticalMsg, QStringLiteral("RestApiServer")), 1) << c.name;
        } else {
            EXPECT_EQ(count(log, QtCriticalMsg, QStringLiteral("RestApiServer")), 0) << c.name;
        }
        EXPECT_FALSE(acceptsConnections(port)) << c.name;
        EXPECT_FALSE(server.tryStartFromConfigFile(path, nullptr)) << c.name;
    }

    RestApiServer server;
    QString error;
    EXPECT_FALSE(server.tryStartFromConfigFile(QString(), &error));
    EXPECT_EQ(error, QStringLiteral("config_path_empty"));
}

TEST_F(RestApiServerTest, WarnsWhenTheBindAddressIsNotLoopback)
{
    // An address of a documentation network that this host does not have: the warning comes before
    // the listen, which then fails; nothing is sent anywhere.
    {
        CapturedLog log;
        RestApiServer server;
        QString error;
        const QString config = writeConfig(enabledOn(pickLoopbackPort(), QStringLiteral("192.0.2.1")));
        EXPECT_FALSE(server.tryStartFromConfigFile(config, &error));
        EXPECT_EQ(error, QStringLiteral("tcp_listen_failed"));
        EXPECT_EQ(count(log, QtWarningMsg, QStringLiteral("RestApiServer: bind address 192.0.2.1 is not a loopback address")), 1);
    }
    CapturedLog log;
    RestApiServer server;
    const quint16 port = startOnPickedPort(server);
    ASSERT_NE(port, 0);
    EXPECT_EQ(count(log, QtWarningMsg, QStringLiteral("not a loopback address")), 0);
    EXPECT_EQ(count(log, QtInfoMsg, QStringLiteral("RestApiServer: listening http://127.0.0.1:%1").arg(port)), 1);
}

// The address parser skips blanks around an address: the start names the address as it serves it.
TEST_F(RestApiServerTest, ABindAddressWithBlanksIsNamedAsItIsServed)
{
    CapturedLog log;
    RestApiServer server;
    const quint16 port = startOnPickedPort(server, QStringLiteral(" 127.0.0.1 "));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(healthAnswers(port));
    EXPECT_EQ(count(log, QtInfoMsg, QStringLiteral("RestApiServer: listening http://127.0.0.1:%1,").arg(port)), 1)
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(count(log, QtWarningMsg, QStringLiteral(R"(key= "api.http.bind" given= " 127.0.0.1 " used= "127.0.0.1" )"
                                                      R"((blanks around the address dropped))")),
              1);
}

// A port that is no whole 32-bit number leaves the default port, and the start says so. An address
// of a documentation network that this host does not have: the listen fails, and its line names the
// port that was tried, without any listener on the default port.
TEST_F(RestApiServerTest, APortThatIsNoNumberIsNamedAndTheDefaultPortTried)
{
    struct Case {
        const char* name;
        QJsonValue port;
        const char* given;
    };
    const Case cases[] = {
        {"digits in a text", QStringLiteral("8080"), R"("8080")"},
        {"a fraction", 8080.5, "8080.5"},
        {"beyond 32 bits", 4294967296.0, "4294967296"},
        {"null", QJsonValue::Null, "null"},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        RestApiServer server;
        QString error;
        const QByteArray file = httpSection({{QStringLiteral("enabled"), true}, {QStringLiteral("bind"), "192.0.2.1"},
                                             {QStringLiteral("port"), c.port}});
        EXPECT_FALSE(server.tryStartFromConfigFile(writeConfig(file), &error)) << c.name;
        EXPECT_EQ(error, QStringLiteral("tcp_listen_failed")) << c.name;
        EXPECT_EQ(count(log, QtWarningMsg,
                        QStringLiteral("RestApiServer: api.http.port is %1, which is no port: serving on the default "
                                       "port 18080 (write a whole number from 1 to 65535, without quotes)")
                            .arg(QLatin1String(c.given))),
                  1)
            << c.name;
        EXPECT_EQ(count(log, QtCriticalMsg, QStringLiteral("listen failed bind= 192.0.2.1 port= 18080 ")), 1) << c.name;
    }
    // A port that is a number is not warned about.
    CapturedLog log;
    RestApiServer server;
    EXPECT_NE(startOnPickedPort(server), 0);
    EXPECT_EQ(count(log, QtWarningMsg, QStringLiteral("api.http.port")), 0);
}

TEST_F(RestApiServerTest, RestartReplacesTheServerAndFailuresBeforeTheTearDownKeepIt)
{
    RestApiServer server;
    server.stop();
    const quint16 first = startOnPickedPort(server);
    ASSERT_NE(first, 0);
    EXPECT_TRUE(healthAnswers(first));

    // Another port: the first one is still held by the running server when the next is picked.
    const quint16 second = startOnPickedPort(server);
    ASSERT_NE(second, 0);
    ASSERT_NE(second, first);
    EXPECT_FALSE(acceptsConnections(first));
    EXPECT_TRUE(healthAnswers(second));

    // The same port again: the old listener is gone before the new one listens.
    ASSERT_TRUE(server.tryStartFromConfigFile(writeConfig(enabledOn(second)), nullptr));
    EXPECT_TRUE(healthAnswers(second));

    // Starts that end before the tear-down leave the running server alone.
    EXPECT_TRUE(server.tryStartFromConfigFile(writeConfig(httpSection({{"enabled", false}})), nullptr));
    EXPECT_TRUE(healthAnswers(second));
    QString error;
    EXPECT_FALSE(server.tryStartFromConfigFile(writeConfig(httpSection({{"enabled", true}, {"port", 0}})), &error));
    EXPECT_EQ(error, QStringLiteral("invalid_port"));
    EXPECT_TRUE(healthAnswers(second));

    // A failure after the tear-down leaves nothing.
    EXPECT_FALSE(server.tryStartFromConfigFile(writeConfig(enabledOn(second, QStringLiteral("nohost"))), &error));
    EXPECT_EQ(error, QStringLiteral("invalid_bind_address"));
    EXPECT_FALSE(acceptsConnections(second));

    ASSERT_TRUE(server.tryStartFromConfigFile(writeConfig(enabledOn(second)), nullptr));
    server.stop();
    EXPECT_FALSE(acceptsConnections(second));
    server.stop();
}

TEST_F(RestApiServerTest, ServesOnIpv6Loopback)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback on this host";
    probe.close();
    CapturedLog log;
    RestApiServer server;
    const quint16 port = startOnPickedPort(server, QStringLiteral("::1"));
    ASSERT_NE(port, 0);
    EXPECT_EQ(client.send("GET", QUrl(QStringLiteral("http://[::1]:%1/health").arg(port))).status, 200);
    // The line reads as the URL to use.
    EXPECT_EQ(count(log, QtInfoMsg, QStringLiteral("RestApiServer: listening http://[::1]:%1").arg(port)), 1);
}

} // namespace
