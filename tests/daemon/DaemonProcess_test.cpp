// The built daemon binary as a process: its command line, the bus it picks, the signals that stop it,
// and the exit codes and tree file of every way it ends.

#include "daemon/DaemonRig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>

#include <csignal>

#include <unistd.h>

namespace {

using namespace quarnel::test;

const QString kSignalsHandedOver = QStringLiteral("Signals now stop the daemon cleanly");

TEST(DaemonCommandLine, AnswersOrRefusesBeforeAnythingStarts)
{
    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        QStringList expected;
        bool withoutHome = false;
    };
    const Case cases[] = {
        {"version", {"--version"}, 0, {"quarnel_daemon 1.1.0"}},
        // The help names the configuration folder of this HOME, and the variable that moves the
        // pipeline's dictionary.
        {"help",
         {"--help"},
         0,
         {"Quarnel Daemon", "--role <role>", "--dbus-bus <bus>", "Daemon role (CoreRouter",
          "Configuration folder: %HOME/quarnel/config/ ($HOME/quarnel/config/): daemon_config.json and",
          "QUARNEL_CONFIG_DIR, when set, names the folder from which the pipeline reads"}},
        // Qt's home directory is then the root: the folder the start would read, and why.
        {"help without HOME",
         {"--help"},
         0,
         {"Configuration folder: /quarnel/config/ ($HOME/quarnel/config/; HOME is not set): daemon_config.json"},
         true},
        {"role in other letter case",
         {"--role", "coreRouter"},
         1,
         {"Invalid role: \"coreRouter\" valid roles are: CoreRouter, CollectorSerial, CollectorCan, Collector, "
          "SqlServer"}},
        // A misspelt bus, or one in other letter case, would run on whichever bus auto finds.
        {"unknown bus", {"--dbus-bus", "sytem"}, 1, {"Invalid D-Bus bus: \"sytem\" valid buses are: system, session, auto"}},
        {"bus in other letter case", {"--dbus-bus", "System"}, 1, {"Invalid D-Bus bus: \"System\""}},
        {"unknown option", {"--bogus"}, 1, {"Unknown option 'bogus'"}},
        {"option without its value", {"--role"}, 1, {"Missing value after '--role'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHome home;
        ChildProcess daemon;
        QProcessEnvironment env = daemonEnvironment(home, home.noBusAddress(), home.noBusAddress());
        if (c.withoutHome)
            env.remove(QStringLiteral("HOME"));
        ASSERT_TRUE(startDaemon(daemon, c.arguments, env));
        int exitCode = -1;
        ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
        EXPECT_EQ(exitCode, c.exitCode);
        for (QString text : c.expected)
            EXPECT_TRUE(daemon.output().contains(text.replace(QStringLiteral("%HOME"), home.path())))
                << daemon.output().toStdString();
        // Nothing started: no configuration was read.
        EXPECT_FALSE(daemon.output().contains(QStringLiteral("CoreService initializing")));
    }
}

TEST(DaemonProcess, SigtermSigintAndSighupStopTheDaemonAndSaveTheNewTree)
{
    // SIGHUP is what a closed terminal sends: a clean stop as well, not death by signal.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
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
        // For "none": the line's errors, a pattern. A bus the option rules out is not tried, so
        // that its error (an autolaunch for X11, say) does not stand for the one asked for.
        const char* errors = nullptr;
    };
    const Case cases[] = {
        {"auto takes the system bus where one runs", nullptr, true, true, "system"},
        {"auto falls back to the session bus", "auto", false, true, "session"},
        {"system asked for, none runs", "system", false, true, "none",
         R"re(system error= "[^"]*/no-bus: No such file or directory"  session error= "not tried \(--dbus-bus system\)")re"},
        {"session asked for, none runs", "session", true, false, "none",
         R"re(system error= "not tried \(--dbus-bus session\)"  session error= "[^"]*/no-bus: No such file or directory")re"},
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
            EXPECT_TRUE(daemon.output().contains(QRegularExpression(
                QStringLiteral(R"(Cannot connect to D-Bus\. )") + QString::fromLatin1(c.errors))))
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

// Without DBUS_SESSION_BUS_ADDRESS Qt's error is about autolaunching a bus for X11; the line says
// what is missing.
TEST(DaemonProcess, AnUnsetSessionBusAddressIsNamed)
{
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    QProcessEnvironment env = daemonEnvironment(home, home.noBusAddress(), home.noBusAddress());
    // Nothing left from which a session bus could be found or launched.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    ChildProcess daemon;
    ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"}, env));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(daemon.output().contains(QRegularExpression(
        QStringLiteral(R"re(session error= "[^"]+ \(DBUS_SESSION_BUS_ADDRESS is not set\)")re"))))
        << daemon.output().toStdString();
}

// A second daemon on the same bus (with a home of its own) cannot own the name: exit 1, and its tree
// file stays untouched. Its runtime is stopped on the way out as with no bus at all (the log lines).
TEST(DaemonProcess, SecondDaemonOnTheBusExitsOneWithoutTouchingTheTree)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    DaemonHome home;
    ASSERT_TRUE(home.writeConfig());
    ChildProcess first;
    ASSERT_TRUE(startDaemon(first, {"--dbus-bus", "session"}, daemonEnvironment(home, bus.address(), home.noBusAddress())));
    ASSERT_TRUE(first.waitForOutput(kReadyOnSession, kStartTimeoutMs)) << first.output().toStdString();

    DaemonHome secondHome;
    ASSERT_TRUE(secondHome.writeConfig());
    ChildProcess second;
    ASSERT_TRUE(startDaemon(second, {"--dbus-bus", "session"},
                            daemonEnvironment(secondHome, bus.address(), secondHome.noBusAddress())));
    int exitCode = -1;
    ASSERT_TRUE(second.waitForExit(kExitTimeoutMs, &exitCode)) << second.output().toStdString();
    EXPECT_EQ(exitCode, 1);
    EXPECT_FALSE(QFile::exists(secondHome.configFile(QStringLiteral("device_tree.json"))));
    EXPECT_TRUE(first.running());
    // The bus answers "exists" without an error text; the message names the holder as the bus knows it.
    const QString client = QStringLiteral("owner-query");
    QString owner;
    {
        QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), client);
        ASSERT_TRUE(connection.isConnected());
        owner = connection.interface()->serviceOwner(QStringLiteral("com.quarnel.Daemon")).value();
    }
    QDBusConnection::disconnectFromBus(client);
    ASSERT_TRUE(owner.startsWith(u':')) << owner.toStdString();
    EXPECT_TRUE(second.output().contains(
        QStringLiteral("Failed to register D-Bus service: \"com.quarnel.Daemon\" error= \"another process owns the "
                       "name: %1\"").arg(owner)))
        << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("CoreService stopping without saving the device tree")));
    EXPECT_TRUE(second.output().contains(QStringLiteral("DeviceBus shutting down manager")));

    ASSERT_TRUE(first.sendSignal(SIGTERM));
    ASSERT_TRUE(first.waitForExit(kExitTimeoutMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
}

// One daemon per configuration folder, whatever else tells them apart or not: two would each rewrite
// the rules, mappings and tree from what they hold, and lose each other's changes in silence. The
// second ends its start with code 1 before it reads a file, naming the folder and the first one's
// pid; the kernel frees the lock at any end of the first, kill -9 included.
TEST(DaemonProcess, ASecondDaemonOnTheSameConfigurationFolderEndsItsStart)
{
    struct Case {
        const char* what;
        QStringList secondArguments;
        bool httpConfigured;    // the configuration serves HTTP, which the second would start
        bool otherDictionaryDir; // the second's QUARNEL_CONFIG_DIR names another folder
    };
    const Case cases[] = {
        {"no HTTP and no bus to tell them apart", {"--role", "Collector"}, false, false},
        {"a second that would serve D-Bus and HTTP", {"--dbus-bus", "session"}, true, false},
        // The variable moves only the pipeline's dictionary; every file written stays in the home's folder.
        {"another folder for the dictionary", {"--role", "Collector"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        DaemonHome home;
        QJsonObject extra;
        if (c.httpConfigured)
            extra.insert("api", QJsonObject{{"http", QJsonObject{{"enabled", true}, {"port", 1}}}});
        ASSERT_TRUE(home.writeConfig(extra));
        const QProcessEnvironment env = daemonEnvironment(home, bus.address(), home.noBusAddress());
        ChildProcess first;
        ASSERT_TRUE(startDaemon(first, {"--role", "Collector"}, env));
        ASSERT_TRUE(first.waitForOutput(kSignalsHandedOver, kStartTimeoutMs)) << first.output().toStdString();

        QTemporaryDir dictionaryDir;
        QProcessEnvironment secondEnv = env;
        if (c.otherDictionaryDir)
            secondEnv.insert(QStringLiteral("QUARNEL_CONFIG_DIR"), dictionaryDir.path());
        ChildProcess second;
        ASSERT_TRUE(startDaemon(second, c.secondArguments, secondEnv));
        int exitCode = -1;
        ASSERT_TRUE(second.waitForExit(kExitTimeoutMs, &exitCode)) << second.output().toStdString();
        EXPECT_EQ(exitCode, 1);
        const QString output = second.output();
        EXPECT_TRUE(output.contains(QStringLiteral("CoreService: the configuration folder \"%1/\" is in use by the daemon "
                                                   "with pid %2 (only one daemon may use a configuration folder)")
                                        .arg(home.configDir())
                                        .arg(first.pid())))
            << output.toStdString();
        for (const char* notReached : {"config not found", "DeviceBus", "D-Bus ready", "RestApiServer"})
            EXPECT_FALSE(output.contains(QLatin1String(notReached))) << notReached << " in:\n" << output.toStdString();
        EXPECT_TRUE(first.running());

        ASSERT_TRUE(first.sendSignal(SIGKILL));
        ASSERT_TRUE(waitUntil([&] { return !first.running(); }, kExitTimeoutMs));
        ChildProcess next;
        ASSERT_TRUE(startDaemon(next, {"--role", "Collector"}, env));
        ASSERT_TRUE(next.waitForOutput(kSignalsHandedOver, kStartTimeoutMs)) << next.output().toStdString();
        ASSERT_TRUE(next.sendSignal(SIGTERM));
        ASSERT_TRUE(next.waitForExit(kExitTimeoutMs, &exitCode)) << next.output().toStdString();
        EXPECT_EQ(exitCode, 0) << next.output().toStdString();
    }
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
    ASSERT_TRUE(daemon.waitForOutput(kSignalsHandedOver, kStartTimeoutMs)) << daemon.output().toStdString();
    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(daemon.output().contains(QStringLiteral("Received signal: 15")));
    EXPECT_FALSE(daemon.output().contains(QStringLiteral("D-Bus")));
}

// Sends the signal to a daemon that is still starting: it ends at once, by itself, with code 1 and the
// line that says so. Its output out.
void expectStartEndedBy(ChildProcess& daemon, int signalNumber, QString* output)
{
    ASSERT_TRUE(daemon.sendSignal(signalNumber));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << "no exit of its own:\n" << daemon.output().toStdString();
    EXPECT_EQ(exitCode, 1);
    *output = daemon.output();
    EXPECT_TRUE(output->contains(
        QStringLiteral("Received signal: %1 during start-up, exiting without saving").arg(signalNumber)))
        << output->toStdString();
}

// A bus address that accepts the daemon's connection and never answers it, so that a test can act
// while the daemon is certainly still starting.
class SilentBus : public QObject {
public:
    explicit SilentBus(const QString& listenPath)
    {
        m_server.listen(listenPath);
        QObject::connect(&m_server, &QLocalServer::newConnection, this, [this] {
            if (!m_client)
                m_client = m_server.nextPendingConnection();
        });
    }

    bool listening() const { return m_server.isListening(); }
    bool held() const { return m_client != nullptr; }

private:
    QLocalServer m_server;
    QLocalSocket* m_client = nullptr;
};

// A signal while the daemon waits for a bus that accepts the connection and never answers, before its
// event loop runs: the start ends at once with code 1, the tree unsaved, as the other start-up exits.
TEST(DaemonProcess, SignalsWhileTheStartWaitsForTheBusEndItAtOnce)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        DaemonHome home;
        ASSERT_TRUE(home.writeConfig());
        SilentBus hold(home.path() + QStringLiteral("/held-bus"));
        ASSERT_TRUE(hold.listening());
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, {"--dbus-bus", "session"},
                                daemonEnvironment(home, QStringLiteral("unix:path=") + home.path() + "/held-bus",
                                                  home.noBusAddress())));
        ASSERT_TRUE(waitUntil([&] { return hold.held() || !daemon.running(); }, kStartTimeoutMs));
        ASSERT_TRUE(hold.held()) << daemon.output().toStdString();

        // Never released: a daemon that kept waiting would give up on the bus only after its own timeout.
        QString output;
        ASSERT_NO_FATAL_FAILURE(expectStartEndedBy(daemon, signalNumber, &output));
        EXPECT_FALSE(output.contains(QStringLiteral("Cannot connect to D-Bus"))) << output.toStdString();
        EXPECT_FALSE(output.contains(kSignalsHandedOver)) << output.toStdString();
        EXPECT_FALSE(QFile::exists(home.configFile(QStringLiteral("device_tree.json"))));
    }
}

// Whether the process has a handler for the signal (the SigCgt mask in /proc/<pid>/status).
bool catches(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1u;
    }
    return false;
}

// A signal while the shared libraries initialise, before main, as on a machine busy enough to make
// them slow (held here by a preloaded library): the handling is in place already, so the start ends
// with code 1 and its line, as with any signal during start-up, and writes nothing.
TEST(DaemonProcess, SignalsBeforeMainEndTheStartWithCodeOne)
{
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        DaemonHome home;
        ASSERT_TRUE(home.writeConfig());
        const QString hold = home.path() + QStringLiteral("/hold");
        QProcessEnvironment env = daemonEnvironment(home, home.noBusAddress(), home.noBusAddress());
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUARNEL_HOLD_START_UP_LIBRARY));
        env.insert(QStringLiteral("QUARNEL_HOLD_START_UP"), hold);
        // The preloaded library stands before the sanitizer's runtime among the libraries.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("verify_asan_link_order=0"));
        ChildProcess daemon;
        ASSERT_TRUE(startDaemon(daemon, {"--role", "Collector"}, env));
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(hold + ".held") || !daemon.running(); }, kStartTimeoutMs));
        ASSERT_TRUE(QFile::exists(hold + ".held")) << daemon.output().toStdString();
        EXPECT_TRUE(catches(daemon.pid(), signalNumber)) << "not handled before the libraries' initialisers";

        QString output;
        ASSERT_NO_FATAL_FAILURE(expectStartEndedBy(daemon, signalNumber, &output));
        EXPECT_FALSE(output.contains(QStringLiteral("CoreService initializing"))) << output.toStdString();
        EXPECT_EQ(QDir(home.configDir()).entryList(QDir::Files), QStringList{QStringLiteral("daemon_config.json")});
    }
}

// Without HOME, Qt's home directory is the root. One line says so and names the folder used, and a
// folder the daemon cannot create is named once, with the reason, not once for each file it would
// hold. Run as a user who may not write to the root (nobody, when the test runs as root), so that
// nothing is made outside the test.
TEST(DaemonProcess, WithoutHomeTheStartNamesTheFolderItUsesAndWhyItCannotBeMade)
{
    if (QFileInfo::exists(QStringLiteral("/quarnel")))
        GTEST_SKIP() << "/quarnel exists on this machine: the start would read it";
    const bool asRoot = ::geteuid() == 0;
    if (!asRoot && ::access("/", W_OK) == 0)
        GTEST_SKIP() << "this user may write to the root";
    DaemonHome home;
    QProcessEnvironment env = daemonEnvironment(home, home.noBusAddress(), home.noBusAddress());
    env.remove(QStringLiteral("HOME"));
    QStringList command{QStringLiteral(QUARNEL_DAEMON_PATH), QStringLiteral("--role"), QStringLiteral("Collector")};
    if (asRoot) {
        command = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), QStringLiteral("--pdeathsig=KILL")}
            + command;
    }
    ChildProcess daemon;
    ASSERT_TRUE(daemon.start(asRoot ? QStringLiteral("setpriv") : command.takeFirst(), command, env));
    ASSERT_TRUE(daemon.waitForOutput(kSignalsHandedOver, kStartTimeoutMs)) << daemon.output().toStdString();
    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(daemon.waitForExit(kExitTimeoutMs, &exitCode)) << daemon.output().toStdString();
    // The tree could not be saved either.
    EXPECT_EQ(exitCode, 1);

    const QString output = daemon.output();
    const QString cannot = QStringLiteral(R"(cannot create "/quarnel": Permission denied)");
    EXPECT_EQ(output.count(QStringLiteral(R"(CoreService: HOME is not set; the configuration folder is "/quarnel/config/")")),
              1)
        << output.toStdString();
    EXPECT_EQ(output.count(QStringLiteral("DeviceBusManager: configuration files not created: ") + cannot), 1)
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("DeviceBus: device tree not written: ") + cannot)) << output.toStdString();
    for (const char* absent : {"//quarnel", "failed to create"})
        EXPECT_FALSE(output.contains(QLatin1String(absent))) << absent << " in:\n" << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/quarnel")));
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
        // A line before the code that says what was wrong with the value; empty: none checked.
        const char* detail = "";
    };
    const std::vector<Case> cases{
        {"port in use", {{"enabled", true}, {"bind", "127.0.0.1"}, {"port", int(taken.serverPort())}}, "tcp_listen_failed"},
        {"port out of range", {{"enabled", true}, {"port", 70000}}, "invalid_port",
         "RestApiServer: api.http.port is 70000, outside 1 to 65535"},
        {"host name as bind address", {{"enabled", true}, {"bind", "localhost"}, {"port", int(taken.serverPort())}},
         "invalid_bind_address",
         R"(RestApiServer: api.http.bind "localhost" is not an IPv4 or IPv6 address; host names are not looked up)"},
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
        EXPECT_TRUE(output.contains(QString::fromUtf8(c.detail))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("CoreService stopping without saving the device tree")));
        EXPECT_TRUE(output.contains(QStringLiteral("DeviceBus shutting down manager")));
    }
}

} // namespace
