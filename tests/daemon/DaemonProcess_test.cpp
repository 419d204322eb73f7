// The built daemon binary as a process: its command line, the bus it picks, the signals that stop it,
// and the exit codes and tree file of every way it ends.

#include "daemon/DaemonRig.h"

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>

#include <algorithm>
#include <csignal>

namespace {

using namespace quarnel::test;

TEST(DaemonCommandLine, AnswersOrRefusesBeforeAnythingStarts)
{
    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        QStringList expected;
    };
    const Case cases[] = {
        {"version", {"--version"}, 0, {"quarnel_daemon 1.1.0"}},
        {"help", {"--help"}, 0, {"Quarnel Daemon", "--role <role>", "--dbus-bus <bus>", "Daemon role (CoreRouter"}},
        {"role in other letter case",
         {"--role", "coreRouter"},
         1,
         {"Invalid role: \"coreRouter\" valid roles are: CoreRouter, CollectorSerial, CollectorCan, Collector, "
          "SqlServer"}},
        {"unknown option", {"--bogus"}, 1, {"Unknown option 'bogus'"}},
        {"option without its value", {"--role"}, 1, {"Missing value after '--role'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHome home;
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, c.arguments, daemonEnvironment(home, home.noBusAddress(), home.noBusAddress())));
        int exitCode = -1;
        ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
        EXPECT_EQ(exitCode, c.exitCode);
        for (const QString& text : c.expected)
            EXPECT_TRUE(daemon.output().contains(text)) << daemon.output().toStdString();
        // Nothing started: no configuration was read.
        EXPECT_FALSE(daemon.output().contains(QStringLiteral("CoreService initializing")));
    }
}

TEST(DaemonProcess, SigtermAndSigintStopTheDaemonAndSaveTheNewTree)
{
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        DaemonHome home;
        ASSERT_TRUE(home.writeConfig());
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"},
                                daemonEnvironment(home, bus.address(), home.noBusAddress())));
        ASSERT_TRUE(daemon.waitForOutput(kReadyOnSession, kStartTimeoutMs)) << daemon.output().toStdString();

        ASSERT_TRUE(daemon.sendSignal(signalNumber));
        int exitCode = -1;
        ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
        EXPECT_EQ(exitCode, 0) << daemon.output().toStdString();
        const QString output = daemon.output();
        EXPECT_TRUE(output.contains(QStringLiteral("Received signal: %1").arg(signalNumber))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("CoreService shutting down"))) << output.toStdString();
        // There was no device_tree.json, so the tree was dirty from the start and is written now.
        const QJsonDocument tree = QJsonDocument::fromJson(home.readConfigFile(QStringLiteral("device_tree.json")));
        EXPECT_TRUE(tree.isArray()) << output.toStdString();
    }
}

TEST(DaemonProcess, BusChoice)
{
    struct Case {
        const char* what;
        const char* busArgument; // nullptr: the option is not given
        bool systemBusRuns;
        bool sessionBusRuns;
        const char* expected; // "system", "session" or "none"
    };
    const Case cases[] = {
        {"auto takes the system bus where one runs", nullptr, true, true, "system"},
        {"auto falls back to the session bus", "auto", false, true, "session"},
        {"an unknown word counts as auto", "System", false, true, "session"},
        {"system asked for, none runs", "system", false, true, "none"},
        {"session asked for, none runs", "session", true, false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        DaemonHome home;
        ASSERT_TRUE(home.writeConfig());
        const QString system = c.systemBusRuns ? bus.address() : home.noBusAddress();
        const QString session = c.sessionBusRuns ? bus.address() : home.noBusAddress();
        QStringList arguments;
        if (c.busArgument)
            arguments << "--dbus-bus" << c.busArgument;
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, arguments, daemonEnvironment(home, session, system)));
        if (QLatin1String(c.expected) == QLatin1String("none")) {
            int exitCode = -1;
            ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
            EXPECT_EQ(exitCode, 1);
            EXPECT_TRUE(daemon.output().contains(QStringLiteral("Cannot connect to D-Bus. system error=")))
                << daemon.output().toStdString();
            continue;
        }
        ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("D-Bus ready. bus= %1").arg(QLatin1String(c.expected)),
                                         kStartTimeoutMs))
            << daemon.output().toStdString();
        EXPECT_TRUE(daemon.output().contains(
            QStringLiteral(" service= \"com.quarnel.Daemon\"  object= \"/com/quarnel/Daemon\"")))
            << daemon.output().toStdString();
        ASSERT_TRUE(daemon.sendSignal(SIGTERM));
        int exitCode = -1;
        ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode));
        EXPECT_EQ(exitCode, 0);
    }
}

// With no bus the daemon ends with code 1 after its core service started, and must not write the
// device tree: device_tree.json was missing, so the tree is dirty, and still no file may appear. It
// stops the runtime on the way out, so that no thread of it runs on into static destruction; outside
// the process that stop shows only in the log (the kernel closes what it held either way), so the
// log lines are what the test can see of it.
TEST(DaemonProcess, NoBusAtAllExitsOneWithBothErrorsAndLeavesTheTreeFileAlone)
{
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    ChildProcess daemon;
    ASSERT_TRUE(startDaemon(daemon, {}, daemonEnvironment(home, home.noBusAddress(), home.noBusAddress())));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 1);
    const QString output = daemon.output();
    EXPECT_FALSE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
    const QRegularExpression message(
        QStringLiteral(R"(Cannot connect to D-Bus\. system error= "[^"]+"  session error= "[^"]+")"));
    EXPECT_TRUE(message.match(output).hasMatch()) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("CoreService stopping without saving the device tree")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("DeviceBus shutting down manager"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("CoreService shutting down"))) << output.toStdString();
}

// A second daemon on the same bus and the same home cannot own the name: exit 1, and the tree file that
// the first one owns stays untouched until the first one stops. Its runtime is stopped on the way out
// as with no bus at all (the log lines).
TEST(DaemonProcess, SecondDaemonOnTheBusExitsOneWithoutTouchingTheTree)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    const QProcessEnvironment env = daemonEnvironment(home, bus.address(), home.noBusAddress());
    ChildProcess first;
    ASSERT_TRUE(startDaemon(first, {"--dbus-bus", "session"}, env));
    ASSERT_TRUE(first.waitForOutput(kReadyOnSession, kStartTimeoutMs)) << first.output().toStdString();

    ChildProcess second;
    ASSERT_TRUE(startDaemon(second, {"--dbus-bus", "session"}, env));
    int exitCode = -1;
    ASSERT_TRUE(second.waitForExit(kExitTimeoutMs, &exitCode)) << second.output().toStdString();
    EXPECT_EQ(exitCode, 1);
    EXPECT_FALSE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
    EXPECT_TRUE(first.running());
    // The error text after the name may be empty on Qt 6.4.
    EXPECT_TRUE(second.output().contains(QStringLiteral("Failed to register D-Bus service: \"com.quarnel.Daemon\"")))
        << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("CoreService stopping without saving the device tree")));
    EXPECT_TRUE(second.output().contains(QStringLiteral("DeviceBus shutting down manager")));

    ASSERT_TRUE(first.sendSignal(SIGTERM));
    ASSERT_TRUE(first.waitForExit(kExitTimeoutMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
}

// A tree that cannot be saved at shutdown loses the run's changes: the exit code says so.
TEST(DaemonProcess, FailedTreeSaveAtShutdownExitsOne)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    ChildProcess daemon;
    ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"},
                            daemonEnvironment(home, bus.address(), home.noBusAddress())));
    ASSERT_TRUE(daemon.waitForOutput(kReadyOnSession, kStartTimeoutMs)) << daemon.output().toStdString();
    // The tree is dirty (there was no file); a directory in the file's place makes every save fail, even
    // for root, who may write anywhere else.
    const QString treePath = home.configFile(QStringLiteral("device_tree.json"));
    ASSERT_TRUE(QDir().mkpath(treePath));

    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 1) << daemon.output().toStdString();
    EXPECT_TRUE(daemon.output().contains(
        QStringLiteral("CoreService: device tree not saved, this run's changes to it are lost: \"%1\"").arg(treePath)))
        << daemon.output().toStdString();
}

TEST(DaemonProcess, RoleWithBlanksRunsWithoutDBusUntilASignal)
{
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    ChildProcess daemon;
    // No bus at all: a role other than CoreRouter never asks for one.
    ASSERT_TRUE(startDaemon(daemon, {"--role", " Collector "},
                            daemonEnvironment(home, home.noBusAddress(), home.noBusAddress())));
    ASSERT_TRUE(daemon.waitForOutput(QStringLiteral("CoreService initializing"), kStartTimeoutMs))
        << daemon.output().toStdString();
    // Signals are taken up whenever they come once the handler is in place, so no wait for the loop.
    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(daemon.output().contains(QStringLiteral("Received signal: 15")));
    EXPECT_FALSE(daemon.output().contains(QStringLiteral("D-Bus")));
}

// Stands between the daemon and the bus and holds the daemon's connection until released, so that a
// test can act while the daemon is certainly still starting.
class HeldBusConnection : public QObject {
public:
    HeldBusConnection(const QString& listenPath, const QString& busPath)
        : m_busPath(busPath)
    {
        m_server.listen(listenPath);
        QObject::connect(&m_server, &QLocalServer::newConnection, this, [this] {
            if (!m_client)
                m_client = m_server.nextPendingConnection();
        });
    }

    bool listening() const { return m_server.isListening(); }
    bool held() const { return m_client != nullptr; }

    // Connects the held client to the bus and relays bytes both ways from now on.
    void release()
    {
        m_bus = new QLocalSocket(this);
        QObject::connect(m_bus, &QLocalSocket::connected, this, [this] { relay(m_client, m_bus); });
        QObject::connect(m_bus, &QLocalSocket::readyRead, this, [this] { relay(m_bus, m_client); });
        QObject::connect(m_client, &QLocalSocket::readyRead, this, [this] {
            if (m_bus->state() == QLocalSocket::ConnectedState)
                relay(m_client, m_bus);
        });
        m_bus->connectToServer(m_busPath);
    }

private:
    static void relay(QLocalSocket* from, QLocalSocket* to) { to->write(from->readAll()); }

    QString m_busPath;
    QLocalServer m_server;
    QLocalSocket* m_client = nullptr;
    QLocalSocket* m_bus = nullptr;
};

// SIGTERM and SIGINT arrive while the daemon waits for its bus connection, before its event loop runs.
// Neither is lost nor kills the daemon: once the loop runs, the first stops the core service and the
// second finds it stopped.
TEST(DaemonProcess, SignalsDuringStartUpAreTakenUpOnceTheLoopRuns)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    HeldBusConnection hold(home.path() + QStringLiteral("/held-bus"), bus.socketPath());
    ASSERT_TRUE(hold.listening());
    ChildProcess daemon;
    ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"},
                            daemonEnvironment(home, QStringLiteral("unix:path=") + home.path() + "/held-bus",
                                              home.noBusAddress())));
    ASSERT_TRUE(waitUntil([&] { return hold.held() || !daemon.running(); }, kStartTimeoutMs));
    ASSERT_TRUE(hold.held()) << daemon.output().toStdString();

    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    ASSERT_TRUE(daemon.sendSignal(SIGINT));
    EXPECT_FALSE(daemon.output().contains(QStringLiteral("D-Bus ready")));
    hold.release();

    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 0);
    const QString output = daemon.output();
    // The two signals may be delivered in either order; the first one taken up stops the service.
    const qsizetype ready = output.indexOf(kReadyOnSession);
    const qsizetype term = output.indexOf(QStringLiteral("Received signal: 15"));
    const qsizetype interrupt = output.indexOf(QStringLiteral("Received signal: 2"));
    const qsizetype stopping = output.indexOf(QStringLiteral("CoreService shutting down"));
    const qsizetype stopped = output.indexOf(QStringLiteral("CoreService shutdown called while not initialized"));
    EXPECT_GE(ready, 0) << output.toStdString();
    EXPECT_GT(term, ready) << output.toStdString();
    EXPECT_GT(interrupt, ready) << output.toStdString();
    EXPECT_GT(stopping, std::min(term, interrupt)) << output.toStdString();
    EXPECT_GT(stopped, std::max(term, interrupt)) << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("CoreService shutting down")), 1);
}

// The HTTP server starts right after D-Bus; when it cannot, the daemon ends with code 1 after
// stopping the runtime it started (the log lines), and leaves the tree file alone (another instance
// may own it).
TEST(DaemonProcess, FailedHttpStartExitsOneWithoutTouchingTheTree)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    struct Case {
        const char* name;
        QJsonObject http;
        const char* code;
    };
    const std::vector<Case> cases{
        {"port in use", {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", int(taken.serverPort())}}, "tcp_listen_failed"},
        {"port out of range", {{"enabled", true}, {"port", 70000}}, "invalid_port"},
        {"host name as bind address", {{"enabled", true}, {"bind", "localhost"}, {"port", int(taken.serverPort())}},
         "invalid_bind_address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        DaemonHome home;
        ASSERT_TRUE(home.writeConfig({{"api", QJsonObject{{"http", c.http}}}}));
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"},
                                daemonEnvironment(home, bus.address(), home.noBusAddress())));
        int exitCode = -1;
        ASSERT_TRUE(daemon.waitForExit(kStartTimeoutMs, &exitCode)) << daemon.output().toStdString();
        EXPECT_EQ(exitCode, 1);
        EXPECT_FALSE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
        const QString output = daemon.output();
        EXPECT_TRUE(output.contains(kReadyOnSession)) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("RestApiServer: start failed: %1").arg(QLatin1String(c.code))))
            << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("CoreService stopping without saving the device tree")));
        EXPECT_TRUE(output.contains(QStringLiteral("DeviceBus shutting down manager")));
    }
}

} // namespace
