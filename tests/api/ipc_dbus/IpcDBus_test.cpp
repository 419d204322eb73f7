// The D-Bus service object exported on a private bus in the test process, called by dbus-send as a
// separate client while the test's event loop serves the calls.

#include "api/ipc_dbus/IpcDBus.h"

#include "core/CoreService.h"
#include "support/ChildProcesses.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using namespace quarnel::test;

// Fixture: each test gets a private bus, a core service started with a stub device side that
// records every shutdown's saveTree flag, and an IpcDBus object exported under
// IpcDBus::ServiceName and IpcDBus::ObjectPath on a connection named kConnection, so dbus-send can
// reach it.
class IpcDBusOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the private bus did not come up, the test stops here and prints the bus's own error.
        ASSERT_TRUE(m_bus.ok()) << m_bus.error().toStdString();
        // The core service reads its (empty) configuration from a home of its own.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", m_home.path().toUtf8());
        quarnel::core::DeviceSide side;
        side.initialize = [](const QJsonObject&) { return true; };
        // Each device-side shutdown appends its saveTree flag, so the shutdown test can tell how
        // often the device side stopped and whether it was asked to save.
        side.shutdown = [this](bool saveTree) {
            deviceShutdowns.append(saveTree);
            return true;
        };
        // The device side is given before initialize, because initialize is what starts it.
        m_core.setDeviceSideForTesting(side);
        ASSERT_TRUE(m_core.initialize());

        // The connection sits in a unique_ptr so TearDown can drop this handle before
        // disconnectFromBus closes the named connection.
        m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_bus.address(), kConnection));
        ASSERT_TRUE(m_connection->isConnected());
        // The registered name and path are what dbus-send targets through --dest and the object
        // path; ExportAllSlots turns IpcDBus's public slots into the D-Bus methods the tests call.
        ASSERT_TRUE(m_connection->registerService(IpcDBus::ServiceName));
        ASSERT_TRUE(m_connection->registerObject(IpcDBus::ObjectPath, &m_ipc,
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        // The getVersion case expects exactly this version text in its reply.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0"));
    }

    void TearDown() override
    {
        // The connection handle is released before the named connection is disconnected.
        m_connection.reset();
        QDBusConnection::disconnectFromBus(kConnection);
        qputenv("HOME", m_oldHome);
    }

    // dbus-send's printed reply to one method call; our event loop answers while it waits.
    QString call(const QString& method, const QStringList& arguments = {},
                 const QString& interface = IpcDBus::ServiceName)
    {
        // --print-reply makes dbus-send print each returned value with its D-Bus type, such as
        // string "pong", and the tests match on that text with contains.
        ChildProcess client;
        const QStringList base{"--bus=" + m_bus.address(), "--print-reply", "--dest=" + IpcDBus::ServiceName,
                               IpcDBus::ObjectPath, interface + u'.' + method};
        // A client that cannot start gives a text that no expected reply contains, so the caller's
        // check fails as well.
        if (!client.start(QStringLiteral("dbus-send"), base + arguments, QProcessEnvironment::systemEnvironment()))
            return QStringLiteral("dbus-send did not start");
        int exitCode = -1;
        // Ten seconds at most; a timeout or a non-zero exit is recorded as a failure, but the
        // output is still returned so the caller's own check can show it.
        const bool exited = client.waitForExit(10000, &exitCode);
        EXPECT_TRUE(exited && exitCode == 0) << client.output().toStdString();
        return client.output();
    }

    static inline const QString kConnection = QStringLiteral("ipc-dbus-test");
    PrivateBus m_bus;
    QTemporaryDir m_home;
    QByteArray m_oldHome;
    CoreService m_core;
    // m_core is declared before m_ipc, so it is built first and outlives it; "CoreRouter" is the
    // role that getStatus reports.
    IpcDBus m_ipc{&m_core, QStringLiteral("CoreRouter")};
    std::unique_ptr<QDBusConnection> m_connection;
    QList<bool> deviceShutdowns;
};

// Because the service runs in the test process, getPid must answer with this process's pid, sent
// as int64.
TEST_F(IpcDBusOnBus, MethodsAnswerWithTheirDBusTypes)
{
    struct Case {
        const char* method;
        QString expected;
    };
    const Case cases[] = {
        {"ping", QStringLiteral("string \"pong\"")},
        {"getVersion", QStringLiteral("string \"1.1.0\"")},
        {"getPid", QStringLiteral("int64 %1").arg(QCoreApplication::applicationPid())},
        {"isRunning", QStringLiteral("boolean true")},
        {"reloadConfig", QStringLiteral("boolean false")},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(call(QString::fromUtf8(c.method)).contains(c.expected)) << c.method;
}

// In the introspection XML, type "x" is the D-Bus signature for int64, the getPid result, and the
// "s" argument named requestJson is executeCommand's string input.
TEST_F(IpcDBusOnBus, IntrospectionShowsTheInterface)
{
    const QString xml = call(QStringLiteral("Introspect"), {}, QStringLiteral("org.freedesktop.DBus.Introspectable"));
    EXPECT_TRUE(xml.contains(QStringLiteral("<interface name=\"com.quarnel.Daemon\">"))) << xml.toStdString();
    for (const char* method :
         {"isRunning", "ping", "getVersion", "getStatus", "getPid", "shutdown", "reloadConfig", "executeCommand"})
        EXPECT_TRUE(xml.contains(QStringLiteral("<method name=\"%1\"").arg(QLatin1String(method)))) << method;
    EXPECT_TRUE(xml.contains(QStringLiteral("<arg type=\"x\" direction=\"out\"/>"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("<arg name=\"requestJson\" type=\"s\" direction=\"in\"/>")))
        << xml.toStdString();
}

// Replies are compact JSON with keys in sorted order, so only the start of each is compared; the
// codes seen are 4000 for a body that is not a JSON object, 4003 for an empty action, 4040 for an
// unknown action and 0 for success, and "id" is "" when the request gave none.
TEST_F(IpcDBusOnBus, ExecuteCommandRepliesWithTheEnvelope)
{
    struct Case {
        const char* request;
        const char* reply; // the start of the compact reply text
    };
    const Case cases[] = {
        {"", R"({"code":4000,"data":{"reason":"the request is empty, not a JSON object"},"id":"","message":"invalid_json"})"},
        {"[]", R"({"code":4000,"data":{"reason":"the request is JSON, but an array, not an object"},"id":"",)"},
        {"7", R"({"code":4000,"data":{"reason":"the request is not JSON: illegal value at offset 1"},"id":"",)"},
        {R"({"id":"q","action":""})", R"({"code":4003,"data":{"reason":"\"action\" is \"\" where the name of an action)"},
        {R"({"action":"nope"})", R"({"code":4040,"data":{"action":"nope","reason":"\"action\" is \"nope\" where)"},
        {R"({"id":"x","action":"get_status"})", R"({"code":0,"data":{"discovery":{)"},
    };
    for (const Case& c : cases) {
        // The "string:" prefix tells dbus-send the argument's type; an empty request sends an
        // empty string.
        const QString printed = call(QStringLiteral("executeCommand"), {QStringLiteral("string:") + QString::fromUtf8(c.request)});
        EXPECT_TRUE(printed.contains(QStringLiteral("string \"") + QString::fromUtf8(c.reply))) << printed.toStdString();
    }
    // The end of a successful reply echoes the request's id and carries the message "ok".
    EXPECT_TRUE(call(QStringLiteral("executeCommand"), {QStringLiteral(R"(string:{"id":"x","action":"get_status"})")})
                    .contains(QStringLiteral(R"("id":"x","message":"ok"})")));
}

// The reply is cut from its first { to its last }, parsed, and written out again in compact form;
// equal bytes show that the reply was already compact and in QJsonObject's sorted key order.
TEST_F(IpcDBusOnBus, StatusIsCompactSortedJson)
{
    const QString printed = call(QStringLiteral("getStatus"));
    const qsizetype start = printed.indexOf(u'{');
    const qsizetype end = printed.lastIndexOf(u'}');
    ASSERT_TRUE(start >= 0 && end > start) << printed.toStdString();
    const QString text = printed.mid(start, end - start + 1);
    const QJsonObject status = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(text.toUtf8(), QJsonDocument(status).toJson(QJsonDocument::Compact));
    EXPECT_EQ(status.value("role").toString(), QStringLiteral("CoreRouter"));
    EXPECT_TRUE(status.value("running").toBool());
    EXPECT_EQ(status.value("pid").toInteger(), QCoreApplication::applicationPid());
    EXPECT_EQ(status.value("objectPath").toString(), IpcDBus::ObjectPath);
}

TEST_F(IpcDBusOnBus, RunningFollowsTheCoreService)
{
    // With no core service, isRunning is false even without any bus call.
    EXPECT_FALSE(IpcDBus(nullptr, QStringLiteral("CoreRouter")).isRunning());
    // The core service is stopped directly rather than over D-Bus, and both isRunning and
    // getStatus reflect the change.
    m_core.shutdown();
    EXPECT_TRUE(call(QStringLiteral("isRunning")).contains(QStringLiteral("boolean false")));
    EXPECT_TRUE(call(QStringLiteral("getStatus")).contains(QStringLiteral("\"running\":false")));
}

// shutdown stops the core service inside the call, replies, and then ends the application's loop; a
// second call does not stop the device side again.
TEST_F(IpcDBusOnBus, ShutdownStopsTheCoreServiceAndEndsTheLoop)
{
    bool timedOut = false;
    QString firstReply;
    // The call must run while exec is serving the loop, since the service only answers from there;
    // a zero timer starts it once exec has begun.
    QTimer::singleShot(0, [&] { firstReply = call(QStringLiteral("shutdown")); });
    // The guard timer exits with 2, so a shutdown that never ended the loop shows up both in
    // exec's result and in timedOut.
    QTimer::singleShot(10000, [&] {
        timedOut = true;
        QCoreApplication::exit(2);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(firstReply.contains(QStringLiteral("method return"))) << firstReply.toStdString();
    // The device side stopped exactly once, and it was asked to save the tree.
    EXPECT_EQ(deviceShutdowns, (QList<bool>{true}));
    EXPECT_FALSE(m_core.isInitialized());

    // This second shutdown is called directly, because the loop has already ended.
    m_ipc.shutdown();
    EXPECT_EQ(deviceShutdowns.size(), 1);
}

} // namespace
