// Hot-plug event storms through the real monitors, monitor service, registry and device tree, in a
// network namespace of the benchmark's own:
//  - netlink: 100 veth names (50 pairs) made, set up, set down and removed in a loop until the
//    monitor has seen 10,000 link events;
//  - udev: 10,000 events in libudev's wire format (5,000 serial ports plugged, then unplugged),
//    sent with at most 200 outstanding so the monitor's socket buffer is not what is measured.
// Reported per storm: time to absorb it, the longest main-thread stall as the largest gap between
// the ticks of a 1 ms timer, both in wall time (includes being descheduled on a busy machine) and in
// the main thread's own CPU time (the work done without returning to the event loop), resident
// memory before and after, and the tree's size on its own.
// Needs root (or a user namespace) for the network namespace; without one it says so and exits.
#include "core/logging/LogHandler.h"
#include "device_bus/monitor/DeviceMonitorService.h"
#include "device_bus/monitor/NetlinkDeviceMonitor.h"
#include "device_bus/monitor/UdevDeviceMonitor.h"
#include "device_bus/registry/DeviceRegistry.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/UdevInjector.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace quarnel::device_bus::monitor;
using quarnel::device_bus::registry::DeviceRegistry;

long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool runIpBatch(const QByteArray& commands)
{
    FILE* ip = ::popen("ip -batch - >/dev/null 2>&1", "w");
    if (!ip)
        return false;
    std::fwrite(commands.constData(), 1, std::size_t(commands.size()), ip);
    return ::pclose(ip) == 0;
}

// The device side as the daemon runs it, plus counters on the monitors' signals.
struct Rig {
    Rig()
    {
        auto udevMonitor = std::make_unique<UdevDeviceMonitor>();
        auto netlinkMonitor = std::make_unique<NetlinkDeviceMonitor>();
        QObject::connect(udevMonitor.get(), &IDeviceMonitor::event, [this](const DeviceEvent&) { udevSeen.fetch_add(1); });
        QObject::connect(netlinkMonitor.get(), &IDeviceMonitor::event, [this](const DeviceEvent&) { netlinkSeen.fetch_add(1); });
        std::vector<std::unique_ptr<IDeviceMonitor>> monitors;
        monitors.push_back(std::move(udevMonitor));
        monitors.push_back(std::move(netlinkMonitor));
        service = std::make_unique<DeviceMonitorService>(std::move(monitors));
        service->setRegistry(&registry);
        service->setDirtyCallback([this] { ++dirtyCalls; });
        quarnel::core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            if (type == QtWarningMsg && line.contains(QLatin1String("overrun")))
                ++overruns;
        });
        service->start();
        service->initialScan();
    }
    ~Rig() { quarnel::core::logging::setLogSinkForTesting({}); }

    struct Stall {
        double wallMs = 0;
        double cpuMs = 0;
    };
    static qint64 threadCpuNs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    // Runs the event loop until done() holds (checked every 5 ms) or the deadline; returns the
    // longest gaps between the ticks of a 1 ms timer.
    Stall spin(const std::function<bool()>& done, int deadlineMs)
    {
        QEventLoop loop;
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = 0;
        qint64 lastCpu = threadCpuNs();
        qint64 longest = 0;
        qint64 longestCpu = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            longest = std::max(longest, now - lastTick);
            longestCpu = std::max(longestCpu, cpu - lastCpu);
            lastTick = now;
            lastCpu = cpu;
        });
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done() || clock.elapsed() > deadlineMs)
                loop.quit();
        });
        tick.start(1);
        check.start(5);
        loop.exec();
        return Stall{double(longest) / 1e6, double(longestCpu) / 1e6};
    }

    std::shared_ptr<DeviceTreeModel> tree = std::make_shared<DeviceTreeModel>();
    DeviceRegistry registry{tree};
    std::unique_ptr<DeviceMonitorService> service;
    std::atomic<long> udevSeen{0};
    std::atomic<long> netlinkSeen{0};
    long dirtyCalls = 0;
    int overruns = 0;
};

void reportCommon(benchmark::State& state, Rig& rig, long rssBefore, double absorbMs, Rig::Stall stall)
{
    QCoreApplication::processEvents();
    state.counters["absorb_ms"] = absorbMs;
    state.counters["max_stall_wall_ms"] = stall.wallMs;
    state.counters["max_stall_cpu_ms"] = stall.cpuMs;
    state.counters["rss_before_kB"] = double(rssBefore);
    state.counters["rss_after_kB"] = double(residentKb());
    state.counters["tree_nodes"] = double(rig.tree->nodes().size());
    state.counters["debounce_entries"] = double(rig.service->debounceEntryCount());
    state.counters["overruns"] = rig.overruns;
    state.counters["tree_writes"] = double(rig.dirtyCalls);
}

void BM_NetlinkStorm(benchmark::State& state)
{
    constexpr long kEvents = 10000;
    constexpr int kPairs = 50;
    QByteArray add, up, down;
    for (int i = 0; i < kPairs; ++i) {
        add += QStringLiteral("link add hsa%1 group 7 type veth peer name hsb%1\n").arg(i).toUtf8();
        for (const char* side : {"hsa", "hsb"}) {
            up += QStringLiteral("link set %1%2 up\n").arg(side).arg(i).toUtf8();
            down += QStringLiteral("link set %1%2 down\n").arg(side).arg(i).toUtf8();
        }
    }
    // One request removes them all: deleting links one by one waits for the network stack each time.
    const QByteArray del("link delete group 7\n");

    for (auto _ : state) {
        Rig rig;
        const long rssBefore = residentKb();
        const long seenBefore = rig.netlinkSeen.load();
        std::atomic<bool> generatorDone{false};
        std::atomic<int> loops{0};
        QElapsedTimer timer;
        timer.start();
        std::thread generator([&] {
            while (rig.netlinkSeen.load() - seenBefore < kEvents) {
                if (!runIpBatch(add) || !runIpBatch(up) || !runIpBatch(down) || !runIpBatch(del))
                    break;
                loops.fetch_add(1);
            }
            generatorDone = true;
        });
        auto allOffline = [&] {
            if (!generatorDone.load())
                return false;
            for (int i = 0; i < kPairs; ++i) {
                for (const char* side : {"hsa", "hsb"}) {
                    const int at = rig.tree->findIndexByStableKey(QStringLiteral("network|ifname|%1%2").arg(side).arg(i));
                    if (at < 0 || rig.tree->nodes().at(at).params.value("online").toBool())
                        return false;
                }
            }
            return true;
        };
        const Rig::Stall stall = rig.spin(allOffline, 300000);
        const double absorbMs = double(timer.nsecsElapsed()) / 1e6;
        generator.join();
        state.counters["events_seen"] = double(rig.netlinkSeen.load() - seenBefore);
        state.counters["loops"] = loops.load();
        state.counters["all_offline_at_end"] = allOffline() ? 1 : 0;
        reportCommon(state, rig, rssBefore, absorbMs, stall);
    }
}
BENCHMARK(BM_NetlinkStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UdevStorm(benchmark::State& state)
{
    constexpr long kPorts = 5000;
    constexpr long kWindow = 200;
    for (auto _ : state) {
        Rig rig;
        const long rssBefore = residentKb();
        const long seenBefore = rig.udevSeen.load();
        std::atomic<bool> failed{false};
        QElapsedTimer timer;
        timer.start();
        std::thread generator([&] {
            quarnel::testing::UdevInjector inject;
            long sent = 0;
            for (const char* action : {"add", "remove"}) {
                for (long i = 0; i < kPorts; ++i) {
                    while (sent - (rig.udevSeen.load() - seenBefore) >= kWindow)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    const QByteArray name = "ttyUSB" + QByteArray::number(qlonglong(i));
                    if (!inject.send(action, "tty", "/devices/storm/" + name + "/tty/" + name,
                                     {{"DEVNAME", "/dev/" + name}, {"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6001"}})) {
                        failed = true;
                        return;
                    }
                    ++sent;
                }
            }
        });
        const Rig::Stall stall = rig.spin(
            [&] { return failed.load() || rig.udevSeen.load() - seenBefore >= 2 * kPorts; }, 300000);
        const double absorbMs = double(timer.nsecsElapsed()) / 1e6;
        generator.join();
        state.counters["events_seen"] = double(rig.udevSeen.load() - seenBefore);
        reportCommon(state, rig, rssBefore, absorbMs, stall);
    }
}
BENCHMARK(BM_UdevStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The namespace must be entered while this is the only thread.
    QString why;
    if (!quarnel::testing::enterOwnNetNamespace(&why)) {
        std::fprintf(stderr, "*** NO NETWORK NAMESPACE (%s): hot-plug storms not run ***\n", qPrintable(why));
        return 0;
    }
    QCoreApplication app(argc, argv);
    quarnel::core::logging::installLogHandler();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
