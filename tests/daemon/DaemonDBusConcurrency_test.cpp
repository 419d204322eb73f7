// The daemon's D-Bus interface from real clients on a private bus: every method, the JSON commands with
// the files they persist, shutdown, and several clients calling at once.

#include "daemon/DaemonRig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDBusInterface>
#include <QDBusReply>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace quarnel::test;

// The same string serves as bus name and interface name; getStatus reports both fields with this
// value.
const QString kService = QStringLiteral("com.quarnel.Daemon");
const QString kPath = QStringLiteral("/com/quarnel/Daemon");

// One daemon on its own bus, with a client connection of the test.
class DaemonOnBus : public ::testing::Test {
protected:
    // Order matters here. The bus must run before the daemon is pointed at it. The daemon's
    // session address is the private bus and its system address leads nowhere. Calls start only
    // after the ready line, so no call races the name registration.
    void SetUp() override
    {
            // A fresh private bus for each test keeps daemons and names from separate tests apart.
            m_bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(m_bus->ok()) << m_bus->error().toStdString();
        ASSERT_TRUE(m_home.writeConfig());
        ASSERT_TRUE(startDaemon(m_daemon, {"--dbus-bus", "session"},
                                daemonEnvironment(m_home, m_bus->address(), m_home.noBusAddress())));
        // Until this line appears the name may not be owned yet, and a call could fail with no
        // owner.
        ASSERT_TRUE(m_daemon.waitForOutput(kReadyOnSession, kStartTimeoutMs)) << m_daemon.output().toStdString();
        // The named client connection lets TearDown drop it by m_clientName.
        m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_bus->address(), m_clientName));
        ASSERT_TRUE(m_connection->isConnected()) << m_connection->lastError().message().toStdString();
        // The service, path and interface are given explicitly, so every call goes to the daemon's
        // object.
        m_daemonIface = std::make_unique<QDBusInterface>(kService, kPath, kService, *m_connection);
    }

    void TearDown() override
    {
        // The interface refers to the connection, so it goes first, then the connection object,
        // and only then the named connection itself.
        m_daemonIface.reset();
        m_connection.reset();
        QDBusConnection::disconnectFromBus(m_clientName);
    }

    QDBusInterface& daemonIface() { return *m_daemonIface; }

    // The parsed reply of executeCommand; an empty object when the call failed.
    QJsonObject command(const QString& request)
    {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void. A failed call leaves value() empty, and parsing that gives the empty object.
        const QDBusReply<QString> reply = m_daemonIface->call(QStringLiteral("executeCommand"), request);
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return QJsonDocument::fromJson(reply.value().toUtf8()).object();
    }

    std::unique_ptr<PrivateBus> m_bus;
    DaemonHome m_home;
    ChildProcess m_daemon;
    const QString m_clientName = QStringLiteral("test-client");
    std::unique_ptr<QDBusConnection> m_connection;
    std::unique_ptr<QDBusInterface> m_daemonIface;
};

TEST_F(DaemonOnBus, ReadOnlyMethodsAnswerWithTheirTypes)
{
    const QDBusReply<QString> ping = daemonIface().call(QStringLiteral("ping"));
    ASSERT_TRUE(ping.isValid()) << ping.error().message().toStdString();
    EXPECT_EQ(ping.value(), QStringLiteral("pong"));

    const QDBusReply<QString> version = daemonIface().call(QStringLiteral("getVersion"));
    // The version string must match the one the daemon reports on --version.
    EXPECT_EQ(version.value(), QStringLiteral("1.1.0"));

    // QDBusReply checks the D-Bus type: the pid travels as a 64-bit integer (x).
    const QDBusReply<qint64> pid = daemonIface().call(QStringLiteral("getPid"));
    ASSERT_TRUE(pid.isValid()) << pid.error().message().toStdString();
    // The pid must be the child process's own, so a 64-bit value came back unchanged.
    EXPECT_EQ(pid.value(), m_daemon.pid());

    const QDBusReply<bool> running = daemonIface().call(QStringLiteral("isRunning"));
    ASSERT_TRUE(running.isValid());
    EXPECT_TRUE(running.value());

    const QDBusReply<bool> reloaded = daemonIface().call(QStringLiteral("reloadConfig"));
    ASSERT_TRUE(reloaded.isValid());
    // The reply is valid and false, so reloadConfig reports a result rather than failing the call.
    EXPECT_FALSE(reloaded.value());

    // before and the check after the call bracket timestampMs, so it must be a wall-clock time
    // taken during the call.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QDBusReply<QString> status = daemonIface().call(QStringLiteral("getStatus"));
    ASSERT_TRUE(status.isValid());
    const QJsonObject object = QJsonDocument::fromJson(status.value().toUtf8()).object();
    // Compact, keys in ascending order: exactly what the JSON writer gives for the parsed object.
    EXPECT_EQ(status.value().toUtf8(), QJsonDocument(object).toJson(QJsonDocument::Compact));
    // QJsonObject::keys is sorted, so this also proves that no extra key is present.
    EXPECT_EQ(object.keys(), (QStringList{"interface", "objectPath", "pid", "role", "running", "service",
                                          "timestampMs"}));
    EXPECT_EQ(object.value("interface").toString(), kService);
    EXPECT_EQ(object.value("service").toString(), kService);
    EXPECT_EQ(object.value("objectPath").toString(), kPath);
    EXPECT_EQ(object.value("pid").toInteger(), m_daemon.pid());
    EXPECT_EQ(object.value("role").toString(), QStringLiteral("CoreRouter"));
    EXPECT_TRUE(object.value("running").toBool());
    EXPECT_GE(object.value("timestampMs").toInteger(), before);
    EXPECT_LE(object.value("timestampMs").toInteger(), QDateTime::currentMSecsSinceEpoch());
}

// Each case gives a request and its expected code, message and id. Non-object JSON (empty, array,
// number) gives 4000. An empty or non-string action gives 4003. An action differing only in letter
// case gives 4040, so matching is case sensitive. A string id is echoed. For the numeric id 5,
// toString reads empty whether the reply carries the number or an empty string.
TEST_F(DaemonOnBus, ExecuteCommandAnswersEveryEnvelope)
{
    struct Case {
        const char* request;
        int code;
        const char* message;
        const char* id;
    };
    const Case cases[] = {
        {"", 4000, "invalid_json", ""},
        {"[]", 4000, "invalid_json", ""},
        {"42", 4000, "invalid_json", ""},
        {R"({"id":"a","action":""})", 4003, "invalid_action", "a"},
        {R"({"id":"b","action":7})", 4003, "invalid_action", "b"},
        {R"({"id":"c","action":"Get_status"})", 4040, "unknown_action", "c"},
        {R"({"id":5,"action":"get_status"})", 0, "ok", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const QJsonObject reply = command(QString::fromUtf8(c.request));
        // Every reply carries exactly these four keys, errors included.
        EXPECT_EQ(reply.keys(), (QStringList{"code", "data", "id", "message"}));
        EXPECT_EQ(reply.value("code").toInt(), c.code);
        EXPECT_EQ(reply.value("message").toString(), QString::fromUtf8(c.message));
        EXPECT_EQ(reply.value("id").toString(), QString::fromUtf8(c.id));
    }
    // The exact text of a refused request.
    const QDBusReply<QString> raw = daemonIface().call(QStringLiteral("executeCommand"), QStringLiteral("not json"));
    // The exact text is compact with sorted keys, and the reason gives the parser's error and its
    // offset.
    EXPECT_EQ(raw.value(), QStringLiteral(R"({"code":4000,"data":{"reason":"the request is not JSON: illegal value at )"
                                          R"(offset 1"},"id":"","message":"invalid_json"})"));
}

TEST_F(DaemonOnBus, CommandsChangeRulesAndMappingsAndPersistThem)
{
    const QJsonObject status = command(R"({"id":"s","action":"get_status"})");
    EXPECT_EQ(status.value("code").toInt(), 0);
    EXPECT_EQ(status.value("id").toString(), QStringLiteral("s"));
    // filterRuleCount 0 shows that the fresh home starts without filter rules.
    EXPECT_EQ(status.value("data").toObject().value("filterRuleCount").toInt(), 0);

    EXPECT_EQ(command(R"({"action":"add_filter","params":{"id":"f1","deviceId":3,"condition":{"gt":1}}})")
                  .value("code").toInt(), 0);
    EXPECT_EQ(command(R"({"action":"add_transform_rule","params":{"id":"t1","scale":0.5,"unit":"mA"}})")
                  .value("code").toInt(), 0);
    // Each change is written to runtime_rules.json at once, under "filter" and "transform", before
    // any shutdown.
    QJsonObject rules = QJsonDocument::fromJson(m_home.readConfigFile("runtime_rules.json")).object();
    ASSERT_EQ(rules.value("filter").toArray().size(), 1);
    EXPECT_EQ(rules.value("filter").toArray().at(0).toObject().value("id").toString(), QStringLiteral("f1"));
    ASSERT_EQ(rules.value("transform").toArray().size(), 1);
    EXPECT_EQ(rules.value("transform").toArray().at(0).toObject().value("unit").toString(), QStringLiteral("mA"));

    const QJsonObject removed = command(R"({"action":"remove_filter","params":{"id":"f1"}})");
    EXPECT_EQ(removed.value("code").toInt(), 0);
    rules = QJsonDocument::fromJson(m_home.readConfigFile("runtime_rules.json")).object();
    EXPECT_TRUE(rules.value("filter").toArray().isEmpty());
    // Removing the same id again is refused with 4041.
    const QJsonObject missing = command(R"({"action":"remove_filter","params":{"id":"f1"}})");
    EXPECT_EQ(missing.value("code").toInt(), 4041);
    EXPECT_EQ(missing.value("message").toString(), QStringLiteral("filter_not_found"));

    const QJsonObject added =
        command(R"({"action":"add_mapping_rule","params":{"compositeKey":"0042","domPath":"plant.pump.speed"}})");
    EXPECT_EQ(added.value("code").toInt(), 0);
    // The reply echoes the key as sent ("0042"), while the stored item holds "42". Removal by "42"
    // then finds it.
    EXPECT_EQ(added.value("data").toObject().value("compositeKey").toString(), QStringLiteral("0042"));
    EXPECT_EQ(added.value("data").toObject().value("mappingCatalogVersion").toString(), QStringLiteral("2"));
    const QJsonObject mappings = QJsonDocument::fromJson(m_home.readConfigFile("runtime_mappings.json")).object();
    ASSERT_EQ(mappings.value("items").toArray().size(), 1);
    EXPECT_EQ(mappings.value("items").toArray().at(0).toObject().value("compositeKey").toString(), QStringLiteral("42"));
    EXPECT_EQ(command(R"({"action":"remove_mapping_rule","params":{"compositeKey":"42"}})").value("code").toInt(), 0);
    EXPECT_TRUE(QJsonDocument::fromJson(m_home.readConfigFile("runtime_mappings.json"))
                    .object().value("items").toArray().isEmpty());
    // The audit log records each key as the command gave it: 0042 for the upsert and 42 for the
    // removal.
    const QString audit = QString::fromUtf8(m_home.readConfigFile("mapping_audit.log"));
    EXPECT_TRUE(audit.contains(QStringLiteral("upsert compositeKey=0042 domPath=plant.pump.speed at "))) << audit.toStdString();
    EXPECT_TRUE(audit.contains(QStringLiteral("remove compositeKey=42 at "))) << audit.toStdString();

    const QJsonObject after = command(R"({"action":"list_rules"})").value("data").toObject();
    EXPECT_EQ(after.value("filterRuleCount").toInt(), 0);
    EXPECT_EQ(after.value("transformRuleCount").toInt(), 1);
    // toInt would read a string as 0, so the version here must be a JSON number.
    EXPECT_EQ(after.value("mapping").toObject().value("mappingCatalogVersion").toInt(), 3);
}

// The caller gets its reply, then the daemon stops the core service (saving the new tree) and exits 0.
TEST_F(DaemonOnBus, ShutdownRepliesThenTheDaemonStops)
{
    // The caller's reply arrives before the process exits, so the reply is sent before the stop.
    const QDBusMessage reply = daemonIface().call(QStringLiteral("shutdown"));
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    int exitCode = -1;
    ASSERT_TRUE(m_daemon.waitForExit(kExitTimeoutMs, &exitCode)) << m_daemon.output().toStdString();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(m_daemon.output().contains(QStringLiteral("CoreService shutting down")));
    // The tree file exists as a JSON array after a clean stop.
    EXPECT_TRUE(QJsonDocument::fromJson(m_home.readConfigFile("device_tree.json")).isArray());
}

// Eight clients, each on its own connection and thread, call at once; the daemon serves them one by
// one on its main thread and every answer is the right one.
TEST_F(DaemonOnBus, EightClientsAtOnce)
{
    // 8 clients times 40 rounds of two calls each make 640 calls.
    constexpr int kClients = 8;
    constexpr int kCallsEach = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value, since the loop variable changes while threads run. Everything
        // else is captured by reference.
        clients.emplace_back([&, i] {
            // Each thread needs its own connection name; threads using one name would share one
            // connection.
            const QString name = QStringLiteral("client-%1").arg(i);
            {
                QDBusConnection connection = QDBusConnection::connectToBus(m_bus->address(), name);
                QDBusInterface iface(kService, kPath, kService, connection);
                for (int n = 0; n < kCallsEach; ++n) {
                    const QDBusReply<QString> ping = iface.call(QStringLiteral("ping"));
                    // An id unique to client and round, such as "3-17", shows when a reply reached
                    // the wrong caller.
                    const QString id = QStringLiteral("%1-%2").arg(i).arg(n);
                    const QDBusReply<QString> status = iface.call(
                        QStringLiteral("executeCommand"),
                        QStringLiteral(R"({"id":"%1","action":"get_status"})").arg(id));
                    const QJsonObject reply = QJsonDocument::fromJson(status.value().toUtf8()).object();
                    // The default of -1 counts a missing or non-numeric code as wrong instead of
                    // reading it as 0.
                    if (ping.value() != QStringLiteral("pong") || reply.value("id").toString() != id
                        || reply.value("code").toInt(-1) != 0)
                        ++wrong;
                }
            }
            QDBusConnection::disconnectFromBus(name);
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    // Once every client is done, SIGTERM must still end the daemon with code 0.
    ASSERT_TRUE(m_daemon.sendSignal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(m_daemon.waitForExit(kExitTimeoutMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
}

} // namespace
