// The run command (scripts/run.sh) from outside, in a copy of the repository's layout where the
// package check and cmake are stand-ins that leave a mark when called, and the "built daemon" is a
// stand-in that reports what it was given, holds its stop until the test lets it go and then ends
// with a code of its own. --help answers without installing or building anything; a stop returns
// only after the daemon has ended, with the daemon's code, and takes the private session bus along.

#include "support/BusTap.h"
#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using quarnel::test::BusTap;
using quarnel::test::ChildProcess;
using quarnel::test::waitUntil;
using quarnel::test::writeFile;

constexpr int kTimeoutMs = 20000;

// Stands in for the built daemon. Given --version alone, it says so and what HOME it had, and ends.
// Otherwise it asks the session bus it was given for the bus's own process id (so the test can see
// the bus end), reports, and on SIGINT or SIGTERM notes the signal and waits for the test's "release"
// file before it exits with code 3, as a daemon saving its files would take a while before it ends
// (released ahead, it ends on the signal at once). Left alone, it ends itself after two minutes. The report and the signal are renamed into place
// whole: the test reads a file as soon as it exists.
const char* const kStandInDaemon = R"(#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
if sys.argv[1:] == ["--version"]:
    print("stand-in daemon 9.9.9 HOME=" + os.environ.get("HOME", ""), flush=True)
    sys.exit(0)
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
got = []
def noted(n):
    with open(os.path.join(root, "signal.tmp"), "w") as f:
        f.write(str(n))
    os.rename(os.path.join(root, "signal.tmp"), os.path.join(root, "signal"))
def stop(n, frame):
    got.append(n)
    if os.path.exists(os.path.join(root, "release")):
        noted(n)
        print("stand-in daemon saved", flush=True)
        os._exit(3)
signal.signal(signal.SIGINT, stop)
signal.signal(signal.SIGTERM, stop)
reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                        "string:org.freedesktop.DBus"], capture_output=True, text=True).stdout.split()
report = {"pid": os.getpid(), "args": sys.argv[1:], "home": os.environ.get("HOME", ""),
          "address": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""), "busPid": int(reply[-1]) if reply else 0}
# --fail-start: a start that fails at once, as a second daemon's does on the folder the first one holds.
name = "failed-report" if "--fail-start" in sys.argv else "report"
with open(os.path.join(root, name + ".tmp"), "w") as f:
    json.dump(report, f)
os.rename(os.path.join(root, name + ".tmp"), os.path.join(root, name + ".json"))
if name == "failed-report":
    print("stand-in daemon: start failed", flush=True)
    sys.exit(1)
print("stand-in daemon ready", flush=True)
give_up = time.monotonic() + 120
while not got and time.monotonic() < give_up:
    time.sleep(0.01)
noted(got[0] if got else 0)
while not os.path.exists(os.path.join(root, "release")) and time.monotonic() < give_up:
    time.sleep(0.01)
print("stand-in daemon saved", flush=True)
sys.exit(3)
)";

// scripts/run.sh in a tree of its own: scripts/install-deps.sh and a cmake on PATH that only leave
// a mark, tools/ the real one (the demo's help), build/release/quarnel_daemon the stand-in.
class RunTree {
public:
    RunTree()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("scripts"));
        root.mkpath(QStringLiteral("bin"));
        root.mkpath(QStringLiteral("build/release"));
        QFile::copy(QStringLiteral(QUARNEL_SOURCE_DIR "/scripts/run.sh"), path(QStringLiteral("scripts/run.sh")));
        QFile::link(QStringLiteral(QUARNEL_SOURCE_DIR "/tools"), path(QStringLiteral("tools")));
        script(QStringLiteral("scripts/install-deps.sh"),
               "#!/bin/sh\ntouch \"$(dirname \"$0\")/../install-deps.called\"\n");
        script(QStringLiteral("bin/cmake"), "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../cmake.called\"\n");
        script(QStringLiteral("build/release/quarnel_daemon"), kStandInDaemon);
    }

    bool valid() const { return m_dir.isValid() && QFile::exists(path(QStringLiteral("scripts/run.sh"))); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QString runScript() const { return path(QStringLiteral("scripts/run.sh")); }
    QString home() const { return path(QStringLiteral("home")); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), path(QStringLiteral("bin")) + u':' + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QUARNEL_RUN_HOME"), home());
        return env;
    }

    QJsonObject readJson(const QString& relative) const
    {
        QFile f(path(relative));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

private:
    void script(const QString& relative, const QByteArray& text) const
    {
        writeFile(path(relative), text);
        QFile::setPermissions(path(relative), QFile::permissions(path(relative)) | QFile::ExeOwner);
    }

    QTemporaryDir m_dir;
};

// run.sh leader of a process group of its own, as a shell starts a foreground job, so that the test
// can send the terminal's Ctrl-C to the whole group.
void startInOwnGroup(ChildProcess& child, const RunTree& tree, const QStringList& arguments)
{
    child.process().setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
    });
    child.start(tree.runScript(), arguments, tree.environment());
}

// The stand-in daemon and the bus that run.sh started, as the stand-in reported them, ended by their
// pids whatever the outcome.
struct Leftovers {
    const RunTree* tree;
    qint64 daemonPid() const { return report().value(QStringLiteral("pid")).toInteger(); }
    qint64 busPid() const { return report().value(QStringLiteral("busPid")).toInteger(); }
    QJsonObject report() const { return tree->readJson(QStringLiteral("report.json")); }
    ~Leftovers()
    {
        for (qint64 pid : {daemonPid(), busPid()}) {
            if (pid > 0 && !BusTap::processGone(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
};

// The bus of a run whose stand-in daemon failed its start (--fail-start), ended by its pid whatever
// the outcome.
struct FailedRunBus {
    const RunTree* tree;
    qint64 pid() const
    {
        return tree->readJson(QStringLiteral("failed-report.json")).value(QStringLiteral("busPid")).toInteger();
    }
    ~FailedRunBus()
    {
        if (pid() > 0 && !BusTap::processGone(pid()))
            ::kill(pid_t(pid()), SIGKILL);
    }
};

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A line of /proc/<pid>/<name>, or an empty text.
QByteArray procText(qint64 pid, const char* name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// How often the process has been given a CPU so far (the scheduler's statistics), when known.
std::optional<qulonglong> timesRun(qint64 pid)
{
    const QList<QByteArray> fields = procText(pid, "schedstat").split(' ');
    bool ok = false;
    const qulonglong n = fields.value(2).toULongLong(&ok);
    return ok ? std::optional<qulonglong>(n) : std::nullopt;
}

// One CPU taken by a real-time thread that spins, with a process moved there: woken, that process
// waits for the CPU while the rest of the machine goes on, as on a busy machine. Needs two CPUs and
// the right to run real-time (root); never busy for more than half a second, well within the share
// of a second that the kernel leaves to real-time threads.
class BusyCpu {
public:
    explicit BusyCpu(pid_t starved)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
            return;
        int cpu = CPU_SETSIZE - 1;
        while (!CPU_ISSET(cpu, &allowed))
            --cpu;
        CPU_ZERO(&m_cpu);
        CPU_SET(cpu, &m_cpu);
        std::atomic<int> spinning{0}; // 1 spinning in real time, -1 not allowed to
        m_hog = std::thread([this, &spinning] {
            const sched_param realTime{1};
            if (::pthread_setaffinity_np(::pthread_self(), sizeof m_cpu, &m_cpu) != 0
                || ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime) != 0) {
                spinning.store(-1);
                return;
            }
            spinning.store(1);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!m_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
            }
        });
        while (spinning.load() == 0)
            std::this_thread::yield();
        m_active = spinning.load() == 1 && ::sched_setaffinity(starved, sizeof m_cpu, &m_cpu) == 0;
    }
    ~BusyCpu()
    {
        m_stop.store(true);
        if (m_hog.joinable())
            m_hog.join();
    }
    BusyCpu(const BusyCpu&) = delete;
    BusyCpu& operator=(const BusyCpu&) = delete;

    bool active() const { return m_active; }

private:
    cpu_set_t m_cpu;
    std::atomic<bool> m_stop{false};
    bool m_active = false;
    std::thread m_hog;
};

// run.sh --role Collector in a process group of its own, its stand-in daemon serving.
struct ServingRun {
    RunTree tree;
    ChildProcess run;
    const Leftovers leftovers{&tree};

    void start()
    {
        ASSERT_TRUE(tree.valid());
        startInOwnGroup(run, tree, {QStringLiteral("--role"), QStringLiteral("Collector")});
        ASSERT_TRUE(run.waitForOutput(QStringLiteral("stand-in daemon ready"), kTimeoutMs)) << run.output().toStdString();
    }
};

struct HelpCase {
    QStringList arguments;
    QStringList says;
};

TEST(RunScript, HelpAnswersWithoutInstallingOrBuilding)
{
    const HelpCase cases[] = {
        {{QStringLiteral("--help")}, {QStringLiteral("--with-tap"), QStringLiteral("QUARNEL_RUN_HOME"), QStringLiteral("--dbus-bus")}},
        {{QStringLiteral("--role"), QStringLiteral("Collector"), QStringLiteral("-h")},
         {QStringLiteral("--with-tap"), QStringLiteral("QUARNEL_RUN_HOME"), QStringLiteral("--dbus-bus")}},
        // The demo's options, from the demo itself.
        {{QStringLiteral("--with-tap"), QStringLiteral("--help")}, {QStringLiteral("--keep-home"), QStringLiteral("--http-port")}},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        RunTree tree;
        ASSERT_TRUE(tree.valid());
        ChildProcess run;
        Leftovers leftovers{&tree};
        ASSERT_TRUE(run.start(tree.runScript(), c.arguments, tree.environment()));
        int code = -1;
        ASSERT_TRUE(run.waitForExit(kTimeoutMs, &code)) << run.output().toStdString();
        EXPECT_EQ(code, 0);
        for (const QString& word : c.says)
            EXPECT_TRUE(run.output().contains(word)) << word.toStdString() << " not in:\n" << run.output().toStdString();
        EXPECT_FALSE(QFile::exists(tree.path(QStringLiteral("install-deps.called"))));
        EXPECT_FALSE(QFile::exists(tree.path(QStringLiteral("cmake.called"))));
        EXPECT_FALSE(QFile::exists(tree.path(QStringLiteral("report.json")))) << "the daemon was run";
    }
}

// The version is the daemon's, printed by the daemon alone: no private bus, no hint to reach it, no
// configuration written.
TEST(RunScript, VersionRunsTheDaemonAloneWithoutABus)
{
    const QStringList cases[] = {
        {QStringLiteral("--version")},
        {QStringLiteral("--role"), QStringLiteral("Collector"), QStringLiteral("-v")},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        RunTree tree;
        ASSERT_TRUE(tree.valid());
        ChildProcess run;
        Leftovers leftovers{&tree};
        ASSERT_TRUE(run.start(tree.runScript(), arguments, tree.environment()));
        int code = -1;
        ASSERT_TRUE(run.waitForExit(kTimeoutMs, &code)) << run.output().toStdString();
        EXPECT_EQ(code, 0);
        const QString output = run.output();
        EXPECT_TRUE(output.contains(QStringLiteral("stand-in daemon 9.9.9 HOME="))) << output.toStdString();
        for (const char* absent : {"dbus-send", "private session bus", "configuration directory"})
            EXPECT_FALSE(output.contains(QLatin1String(absent))) << absent << " in:\n" << output.toStdString();
        EXPECT_FALSE(QFile::exists(tree.path(QStringLiteral("report.json")))) << "the daemon was run to serve";
        EXPECT_FALSE(QFile::exists(tree.home())) << "a home was set up";
    }
}

struct StopCase {
    const char* name;
    int signalNumber;
    bool toGroup; // the terminal's Ctrl-C reaches the whole foreground group; kill(1) only the script
};

TEST(RunScript, StopReturnsAfterTheDaemonWithItsExitCodeAndEndsTheBus)
{
    const StopCase cases[] = {
        {"Ctrl-C to the process group", SIGINT, true},
        {"SIGTERM to the script alone", SIGTERM, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServingRun serving;
        ASSERT_NO_FATAL_FAILURE(serving.start());
        const RunTree& tree = serving.tree;
        ChildProcess& run = serving.run;
        const Leftovers& leftovers = serving.leftovers;
        const QJsonObject report = leftovers.report();
        const qint64 daemonPid = leftovers.daemonPid();
        const qint64 busPid = leftovers.busPid();

        EXPECT_GT(busPid, 0) << "the daemon found no session bus";
        EXPECT_EQ(report.value(QStringLiteral("args")).toVariant().toStringList(),
                  (QStringList{QStringLiteral("--dbus-bus"), QStringLiteral("session"), QStringLiteral("--role"),
                               QStringLiteral("Collector")}));
        EXPECT_EQ(report.value(QStringLiteral("home")).toString(), tree.home());
        // The bus's address is where the script says, for a client in another terminal.
        QFile addressFile(tree.home() + QStringLiteral("/dbus-session-address"));
        ASSERT_TRUE(addressFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(addressFile.readAll()).trimmed(), report.value(QStringLiteral("address")).toString());
        // The configuration of a first run serves HTTP on loopback, where the README's curl looks.
        const QJsonObject http = tree.readJson(QStringLiteral("home/quarnel/config/daemon_config.json"))
                                     .value(QStringLiteral("api")).toObject().value(QStringLiteral("http")).toObject();
        EXPECT_EQ(http.value(QStringLiteral("enabled")), QJsonValue(true));
        EXPECT_EQ(http.value(QStringLiteral("bind")), QJsonValue(QStringLiteral("127.0.0.1")));
        EXPECT_EQ(http.value(QStringLiteral("port")), QJsonValue(18080));

        ASSERT_EQ(::kill(pid_t(c.toGroup ? -run.pid() : run.pid()), c.signalNumber), 0);
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(tree.path(QStringLiteral("signal"))); }, kTimeoutMs))
            << "the daemon was not told to stop";
        QFile signalFile(tree.path(QStringLiteral("signal")));
        ASSERT_TRUE(signalFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(signalFile.readAll().toInt(), c.signalNumber);
        // The daemon is still saving: the script waits for it.
        EXPECT_TRUE(run.running()) << run.output().toStdString();

        ASSERT_TRUE(writeFile(tree.path(QStringLiteral("release")), {}));
        int code = -1;
        ASSERT_TRUE(run.waitForExit(kTimeoutMs, &code)) << "no exit of its own:\n" << run.output().toStdString();
        EXPECT_EQ(code, 3) << run.output().toStdString();
        EXPECT_TRUE(run.output().contains(QStringLiteral("stand-in daemon saved")));
        EXPECT_TRUE(BusTap::processGone(daemonPid));
        EXPECT_TRUE(waitUntil([&] { return BusTap::processGone(busPid); }, kTimeoutMs))
            << "the private bus outlived the script";
        EXPECT_FALSE(QFile::exists(tree.home() + QStringLiteral("/dbus-session-address")));
    }
}

// Ctrl-C on a busy machine: the daemon ends on it while the script still waits for a CPU, and the
// script takes the signal only then. A trapped SIGINT broke off bash's wait in the very step in
// which bash reaped the daemon, whose end was lost: the script waited for ever on the bus.
TEST(RunScript, CtrlCTakenAfterTheDaemonEndedReturnsTheDaemonsCode)
{
    ServingRun serving;
    ASSERT_NO_FATAL_FAILURE(serving.start());
    const RunTree& tree = serving.tree;
    ChildProcess& run = serving.run;
    const Leftovers& leftovers = serving.leftovers;
    const qint64 daemonPid = leftovers.daemonPid();
    const qint64 busPid = leftovers.busPid();
    const auto script = pid_t(run.pid());
    // The stand-in ends as soon as it is told to stop.
    ASSERT_TRUE(writeFile(tree.path(QStringLiteral("release")), {}));
    // In bash's wait (where the kernel names the function a process sleeps in).
    ASSERT_TRUE(waitUntil([&] {
        const QByteArray in = procText(script, "wchan");
        return in == "do_wait" || in == "0" || in.isEmpty();
    }, kTimeoutMs)) << procText(script, "wchan").toStdString();
    {
        BusyCpu busy(script);
        if (!busy.active())
            GTEST_SKIP() << "needs two CPUs and a real-time thread (root) to keep one of them busy";
        const std::optional<qulonglong> ranBefore = timesRun(script);
        ASSERT_EQ(::kill(-script, SIGINT), 0);
        ASSERT_TRUE(waitUntil([&] { return BusTap::processGone(daemonPid); }, kTimeoutMs));
        if (ranBefore && timesRun(script) != ranBefore)
            GTEST_SKIP() << "the script was given the CPU before the daemon had ended";
    }
    int code = -1;
    ASSERT_TRUE(run.waitForExit(kTimeoutMs, &code)) << "the script lost the daemon's end:\n" << run.output().toStdString();
    EXPECT_EQ(code, 3) << run.output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return BusTap::processGone(busPid); }, kTimeoutMs)) << "the private bus outlived the script";
}

// A second run on the same home while the first serves: its daemon does not start (the configuration
// folder is the first one's) and the run ends with code 1, its own bus with it, leaving the first run's address file
// as it was, which the README's try-it commands read. The first run still removes its own file.
TEST(RunScript, ASecondRunOnTheSameHomeLeavesTheFirstRunsAddressFile)
{
    ServingRun first;
    ASSERT_NO_FATAL_FAILURE(first.start());
    const RunTree& tree = first.tree;
    const QString addressFile = tree.home() + QStringLiteral("/dbus-session-address");
    const QByteArray address = fileBytes(addressFile);
    ASSERT_EQ(QString::fromUtf8(address).trimmed(), first.leftovers.report().value(QStringLiteral("address")).toString());

    ChildProcess second;
    const FailedRunBus secondBus{&tree};
    startInOwnGroup(second, tree, {QStringLiteral("--role"), QStringLiteral("Collector"), QStringLiteral("--fail-start")});
    int code = -1;
    ASSERT_TRUE(second.waitForExit(kTimeoutMs, &code)) << second.output().toStdString();
    EXPECT_EQ(code, 1) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("stand-in daemon: start failed"))) << second.output().toStdString();
    EXPECT_TRUE(second.output().contains(QStringLiteral("another run.sh uses"))) << second.output().toStdString();
    EXPECT_GT(secondBus.pid(), 0) << "the second daemon found no session bus";
    EXPECT_TRUE(waitUntil([&] { return BusTap::processGone(secondBus.pid()); }, kTimeoutMs))
        << "the second run's bus outlived it";
    EXPECT_EQ(fileBytes(addressFile).toStdString(), address.toStdString());
    EXPECT_TRUE(first.run.running()) << first.run.output().toStdString();

    ASSERT_TRUE(writeFile(tree.path(QStringLiteral("release")), {}));
    ASSERT_EQ(::kill(pid_t(first.run.pid()), SIGTERM), 0);
    ASSERT_TRUE(first.run.waitForExit(kTimeoutMs, &code)) << first.run.output().toStdString();
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(QFile::exists(addressFile));
    // Neither run left an address file of its own behind.
    EXPECT_EQ(QDir(tree.home()).entryList(QStringList{QStringLiteral("*address*")}, QDir::Files | QDir::Hidden),
              QStringList());
}

} // namespace
