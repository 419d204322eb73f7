// The assembled runtime with eight serial lines: a device bus of its own (no hot-plug sources, so
// the machine's devices play no part) initialised from a root object that names the built Modbus
// RTU plug-in and eight serial nodes on pseudo-terminals, whose far ends carry Modbus RTU traffic
// with a device profile that turns every answer into ten data points.
//
// - BM_InitializeToFirstDataPoint: from the call of initialize, with every line already sending an
//   exchange a millisecond, until the first frame made data points (the engine's "out" counter);
//   the initialize call alone is reported as well.
// - BM_ShutdownWithTrafficFlowing: shutdown while eight writer threads keep the lines full.
// - BM_ResidentMemory: the process's resident set before initialize, with the eight lines idle, and
//   the highest sample while all eight run at full speed (unpaced, or paced at 115200 baud). Run it
//   on its own (--benchmark_filter=Resident) so that earlier runs' freed memory does not count.
#include "device_bus/DeviceBus.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "tests/support/PtyPair.h"
#include "tests/support/RuntimeRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using quarnel::device_bus::DeviceBus;
using quarnel::test::PtyPair;

constexpr int kLines = 8;
using Clock = std::chrono::steady_clock;

double residentMiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Eight lines, the configuration directory and a device bus to assemble on them.
struct Rig {
    Rig()
    {
        quarnel::test::writeExchangeProfile(dir.path());
        DeviceBus::instance().setConfigPath(dir.filePath(QStringLiteral("daemon_config.json")));
        QJsonArray nodes;
        for (int i = 0; i < kLines; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            nodes.append(quarnel::test::serialNode(QStringLiteral("line%1").arg(i), ptys.back()->path(), true,
                                                   QJsonObject{{"baudRate", 115200}}));
        }
        root = quarnel::test::runtimeRoot(nodes);
        bus.setMonitorFactory([] { return std::vector<std::unique_ptr<quarnel::device_bus::monitor::IDeviceMonitor>>(); });
    }
    ~Rig() { stopWriters(); }

    bool valid() const
    {
        for (const auto& p : ptys) {
            if (!p->valid())
                return false;
        }
        return dir.isValid();
    }

    // One writer thread a line: `burst` exchanges at a time, then a pause of `pause` (zero: as fast
    // as the line takes them), until stopped.
    void startWriters(int burst, std::chrono::microseconds pause)
    {
        stop = false;
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < burst; ++i)
            bytes.insert(bytes.end(), quarnel::test::modbusExchange().begin(), quarnel::test::modbusExchange().end());
        for (auto& p : ptys) {
            PtyPair* pty = p.get();
            writers.emplace_back([this, pty, bytes, pause] {
                while (!stop.load()) {
                    pty->write(bytes, 20);
                    if (pause.count() > 0)
                        std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    void stopWriters()
    {
        stop = true;
        for (auto& w : writers)
            w.join();
        writers.clear();
        for (auto& p : ptys)
            p->readAvailable();
    }

    qint64 out() const { return quarnel::test::engineCounter(bus.pipelineEngine(), "out"); }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    QJsonObject root;
    DeviceBus bus;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
};

void BM_InitializeToFirstDataPoint(benchmark::State& state)
{
    double initMs = 0.0;
    for (auto _ : state) {
        Rig rig;
        if (!rig.valid()) {
            state.SkipWithError("no pseudo-terminals");
            return;
        }
        rig.startWriters(1, std::chrono::microseconds(1000));
        const auto t0 = Clock::now();
        if (!rig.bus.initialize(rig.root)) {
            state.SkipWithError("initialize failed");
            return;
        }
        const auto t1 = Clock::now();
        const bool seen = quarnel::test::serveEventsUntil([&] { return rig.out() >= 1; }, 10000);
        const auto t2 = Clock::now();
        rig.bus.shutdown();
        rig.stopWriters();
        if (!seen) {
            state.SkipWithError("no data point");
            return;
        }
        initMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["initialize_ms"] = initMs / double(state.iterations());
}

void BM_ShutdownWithTrafficFlowing(benchmark::State& state)
{
    for (auto _ : state) {
        Rig rig;
        if (!rig.valid() || !rig.bus.initialize(rig.root)) {
            state.SkipWithError("runtime not assembled");
            return;
        }
        rig.startWriters(16, std::chrono::microseconds(0));
        // Traffic is flowing through all of it: 2,000 frames made data points.
        if (!quarnel::test::serveEventsUntil([&] { return rig.out() >= 2000; }, 20000)) {
            state.SkipWithError("traffic did not flow");
            return;
        }
        const auto t0 = Clock::now();
        rig.bus.shutdown();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        rig.stopWriters();
    }
}

void BM_ResidentMemory(benchmark::State& state)
{
    double before = 0.0;
    double idle = 0.0;
    double full = 0.0;
    double frames = 0.0;
    for (auto _ : state) {
        Rig rig;
        if (!rig.valid()) {
            state.SkipWithError("no pseudo-terminals");
            return;
        }
        before = residentMiB();
        if (!rig.bus.initialize(rig.root)) {
            state.SkipWithError("initialize failed");
            return;
        }
        // Idle: one exchange a line shows every line open, then a quiet moment.
        for (auto& p : rig.ptys)
            p->write(quarnel::test::modbusExchange());
        quarnel::test::serveEventsUntil([&] { return rig.out() >= kLines; }, 5000);
        quarnel::test::serveEventsUntil([] { return false; }, 200);
        idle = residentMiB();

        if (state.range(0) == 0) {
            rig.startWriters(16, std::chrono::microseconds(0));
        } else {
            // 33 bytes of 10 bits each at 115200 baud: one exchange every 2.86 ms fills the line.
            rig.startWriters(1, std::chrono::microseconds(2865));
        }
        const auto until = Clock::now() + std::chrono::seconds(2);
        full = 0.0;
        const qint64 out0 = rig.out();
        while (Clock::now() < until) {
            quarnel::test::serveEventsUntil([] { return false; }, 50);
            full = std::max(full, residentMiB());
        }
        frames = double(rig.out() - out0) / 2.0;
        rig.bus.shutdown();
        rig.stopWriters();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_idle_8_lines_MiB"] = idle;
    state.counters["rss_full_speed_8_lines_MiB"] = full;
    state.counters["frames_with_points_per_s"] = frames;
}

BENCHMARK(BM_InitializeToFirstDataPoint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShutdownWithTrafficFlowing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
// 0: as fast as the pseudo-terminals take the bytes (far beyond any serial line; the runtime is
// saturated and refuses chunks); 1: every line at 115200 baud.
BENCHMARK(BM_ResidentMemory)->Arg(0)->Arg(1)->ArgName("baud_paced")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The serial device's per-read line and the stages' data-point lines would measure the terminal;
    // warnings still show.
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "default.debug=false\n"
                                                    "quarnel.serial.reads.info=false\n"
                                                    "quarnel.pipeline.datapoints.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
