// The built daemon on a private session bus, called by real Qt D-Bus clients:
//
//   BM_Ping/threads:<n>            round trips per second of the ping method, each client thread on its
//                                  own connection (n = 1 and 8)
//   BM_GetStatusCommand/threads:<n> the same for executeCommand {"action":"get_status"}
//   BM_StartUpToDBusReady          from starting the process to its "D-Bus ready" log line, each
//                                  iteration a fresh daemon in a fresh home; reports the daemon's
//                                  resident memory after one idle second (VmRSS)
//
// The daemon runs with HOME in a temporary directory whose configuration names the built Modbus RTU
// plug-in, as the process tests run it.

#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace {

using namespace quarnel::test;

const QString kService = QStringLiteral("com.quarnel.Daemon");
const QString kPath = QStringLiteral("/com/quarnel/Daemon");

// A daemon on its own private bus, in a home of its own.
struct RunningDaemon {
    QTemporaryDir home;
    PrivateBus bus;
    ChildProcess daemon;
    QString error;

    bool start()
    {
        if (!bus.ok()) {
            error = bus.error();
            return false;
        }
        const QString configDir = home.filePath(QStringLiteral("quarnel/config"));
        QDir().mkpath(configDir);
        const QJsonObject config{{"plugins",
                                  QJsonObject{{"protocols", QJsonArray{QJsonObject{
                                                                {"path", QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH)}}}}}}};
        writeFile(configDir + QStringLiteral("/daemon_config.json"), QJsonDocument(config).toJson());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath("no-bus"));
        // Its log goes to a pipe read only while waiting here; D-Bus calls log nothing, so it cannot fill.
        if (!daemon.start(QStringLiteral(QUARNEL_DAEMON_PATH), {QStringLiteral("--dbus-bus"), QStringLiteral("session")},
                          env)) {
            error = QStringLiteral("the daemon did not start");
            return false;
        }
        if (!daemon.waitForOutput(QStringLiteral("D-Bus ready"), 20000)) {
            error = QStringLiteral("no \"D-Bus ready\": ") + daemon.output().right(2000);
            return false;
        }
        return true;
    }

    void stop()
    {
        daemon.sendSignal(SIGTERM);
        daemon.waitForExit(20000);
    }
};

RunningDaemon* g_daemon = nullptr; // started by main before the benchmarks, main thread only
std::atomic<int> g_connectionSerial{0};

// One client connection per benchmark thread.
struct Client {
    QString name = QStringLiteral("bench-%1").arg(g_connectionSerial.fetch_add(1));
    QDBusConnection connection = QDBusConnection::connectToBus(g_daemon->bus.address(), name);
    std::unique_ptr<QDBusInterface> iface = std::make_unique<QDBusInterface>(kService, kPath, kService, connection);
    ~Client()
    {
        iface.reset();
        QDBusConnection::disconnectFromBus(name);
    }
};

void BM_Ping(benchmark::State& state)
{
    Client client;
    for (auto _ : state) {
        const QDBusReply<QString> reply = client.iface->call(QStringLiteral("ping"));
        if (!reply.isValid()) {
            state.SkipWithError(reply.error().message().toStdString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_GetStatusCommand(benchmark::State& state)
{
    Client client;
    const QString request = QStringLiteral(R"({"id":"b","action":"get_status"})");
    for (auto _ : state) {
        const QDBusReply<QString> reply = client.iface->call(QStringLiteral("executeCommand"), request);
        if (!reply.isValid() || !reply.value().startsWith(QStringLiteral("{\"code\":0,"))) {
            state.SkipWithError("executeCommand failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatusCommand)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

long residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void BM_StartUpToDBusReady(benchmark::State& state)
{
    long rssKb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto daemon = std::make_unique<RunningDaemon>();
        state.ResumeTiming();
        if (!daemon->start()) {
            state.SkipWithError(daemon->error.toStdString().c_str());
            break;
        }
        state.PauseTiming();
        // Idle: nothing calls it for a second.
        pumpEvents(1000);
        rssKb = residentKb(daemon->daemon.pid());
        daemon->stop();
        daemon.reset();
        state.ResumeTiming();
    }
    state.counters["idleRssKiB"] = static_cast<double>(rssKb);
}
BENCHMARK(BM_StartUpToDBusReady)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RunningDaemon daemon;
    if (!daemon.start()) {
        fprintf(stderr, "%s\n", qPrintable(daemon.error));
        return 1;
    }
    g_daemon = &daemon;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    daemon.stop();
    return 0;
}
