// Eight serial lines: pseudo-terminal pairs whose far ends are written by one thread each, as fast
// as the lines take the bytes or held to a rate, with the Modbus RTU fixture conversation; their near
// ends are serial devices set up as the device bus manager sets them up, read on this (main) thread
// and pushed through the real ingress adapter into a started engine that frames, parses and maps
// with the built Modbus RTU plug-in. Reported: bytes per second received per line (slowest and
// mean) and in total, reads refused on the way in (pool or ingress), chunks the engine dropped,
// bytes lost, and the main thread's CPU time per MB received.
#include "core/memory/MemoryPool.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/manager/SerialDeviceManager.h"
#include "message_bus/ingress/DriverIngressAdapter.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "tests/support/PtyPair.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::RawBusMessage;
using quarnel::device_bus::manager::initializeSerialDeviceWithDeps;
using quarnel::device_bus::manager::SerialDeviceTable;
using quarnel::device_bus::manager::SerialInitDeps;
using quarnel::test::PtyPair;

constexpr int kLines = 8;

// Counts what each device hands over and passes it on to the real adapter.
class CountingIngress : public quarnel::message_bus::ingress::IIngressPort {
public:
    explicit CountingIngress(quarnel::message_bus::ingress::IIngressPort* next)
        : m_next(next)
    {
    }
    bool push(RawBusMessage msg) override
    {
        const std::size_t n = msg.payload.length;
        if (!m_next->push(std::move(msg)))
            return false;
        bytes += n;
        ++chunks;
        return true;
    }
    void reportError(const QString& endpoint, const QString& error) override
    {
        ++errors;
        m_next->reportError(endpoint, error);
    }

    std::uint64_t bytes = 0;  // main thread only
    std::uint64_t chunks = 0; // main thread only
    std::uint64_t errors = 0; // main thread only

private:
    quarnel::message_bus::ingress::IIngressPort* m_next;
};

std::vector<std::uint8_t> fixtureConversation()
{
    std::vector<std::uint8_t> bytes;
    QFile file(QStringLiteral(QUARNEL_MODBUS_RTU_FIXTURES "/frames.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return bytes;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QByteArray raw = QByteArray::fromHex(line.left(line.indexOf('#')).trimmed());
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    return bytes;
}

double threadCpuSeconds()
{
    rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// range(0): MiB written per line; range(1): kB/s per line the writers keep to, 0 for as fast as the
// lines take the bytes; range(2): parse workers of the engine (the daemon's default is 2);
// range(3): 1 to frame, parse and map with the Modbus RTU plug-in, 0 for an engine without protocol
// plug-ins (each chunk passes as one frame), which leaves the serial side as the main cost.
void BM_EightSerialLines(benchmark::State& state)
{
    const std::size_t bytesPerLine = std::size_t(state.range(0)) << 20;
    const std::size_t pacedBytesPerMs = std::size_t(state.range(1)); // kB/s = bytes/ms
    const int parseWorkers = int(state.range(2));
    const bool modbus = state.range(3) != 0;
    const std::vector<std::uint8_t> conversation = fixtureConversation();
    if (conversation.empty()) {
        state.SkipWithError("fixture frames not found");
        return;
    }
    std::vector<std::uint8_t> stream;
    while (stream.size() < bytesPerLine)
        stream.insert(stream.end(), conversation.begin(), conversation.end());
    stream.resize(bytesPerLine);

    // The runtime as the device bus manager builds it: 4096 blocks of 4096 bytes, rings of 4096.
    auto pool = std::make_shared<MemoryPool>(4096, 4096);
    auto plugins = std::make_shared<quarnel::core::plugin_system::PluginManager>();
    quarnel::core::plugin_system::PluginHost host(plugins);
    QString err;
    if (modbus && !host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &err)) {
        state.SkipWithError(err.toStdString().c_str());
        return;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> lineRates;
    double totalRate = 0.0;
    double cpuPerMb = 0.0;
    std::uint64_t refusedReads = 0;
    std::uint64_t engineDrops = 0;
    std::uint64_t bytesLost = 0;
    std::uint64_t chunks = 0;
    std::uint64_t bytesIn = 0;
    for (auto _ : state) {
        quarnel::message_bus::pipeline::PipelineEngine engine(4096);
        engine.setMemoryPool(pool);
        engine.loadRuntimeConfigFromJson(QJsonObject{{"parallelPipeline", true}, {"parseWorkerCount", parseWorkers}});
        engine.setPluginManager(plugins);
        engine.start();
        quarnel::message_bus::ingress::DriverIngressAdapter adapter(pool, &engine);

        std::vector<std::unique_ptr<PtyPair>> ptys;
        std::vector<std::unique_ptr<CountingIngress>> counters;
        SerialDeviceTable table;
        SerialInitDeps deps;
        deps.ingressAdapter = &adapter;
        deps.memoryPool = pool;
        deps.serialDevicesByEndpoint = &table;
        for (int i = 0; i < kLines; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            const QString path = ptys.back()->path();
            if (!ptys.back()->valid()
                || !initializeSerialDeviceWithDeps(path, QJsonObject{{"baudRate", 115200}}, deps, -1)) {
                state.SkipWithError("serial line not set up");
                return;
            }
            counters.push_back(std::make_unique<CountingIngress>(&adapter));
            table.value(path)->bindIngress(counters.back().get(), pool);
        }

        const auto t0 = Clock::now();
        const double cpu0 = threadCpuSeconds();
        std::atomic<int> writing{kLines};
        std::vector<std::thread> writers;
        for (int i = 0; i < kLines; ++i) {
            PtyPair* pty = ptys[std::size_t(i)].get();
            writers.emplace_back([pty, &stream, &writing, pacedBytesPerMs, t0] {
                if (pacedBytesPerMs == 0) {
                    pty->write(stream, 120000);
                } else {
                    auto next = t0;
                    for (std::size_t pos = 0; pos < stream.size(); pos += pacedBytesPerMs) {
                        std::this_thread::sleep_until(next);
                        pty->write(stream.data() + pos, std::min(pacedBytesPerMs, stream.size() - pos), 120000);
                        next += std::chrono::milliseconds(1);
                    }
                }
                writing.fetch_sub(1);
            });
        }
        // Each line is done when all its bytes are in, or, once the writers are through, when
        // nothing more has come for a while (what a refused read dropped never comes).
        std::vector<std::uint64_t> seen(kLines, 0);
        std::vector<Clock::time_point> lastAt(kLines, t0);
        auto quietSince = Clock::now();
        auto done = [&] {
            bool all = true;
            const auto now = Clock::now();
            for (int i = 0; i < kLines; ++i) {
                const std::uint64_t b = counters[std::size_t(i)]->bytes;
                if (b != seen[std::size_t(i)]) {
                    seen[std::size_t(i)] = b;
                    lastAt[std::size_t(i)] = now;
                    quietSince = now;
                }
                all = all && b >= bytesPerLine;
            }
            return all || (writing.load() == 0 && now - quietSince > std::chrono::milliseconds(300));
        };
        const bool finished = quarnel::test::serveEventsUntil(done, 180000);
        const double cpu = threadCpuSeconds() - cpu0;
        for (auto& w : writers)
            w.join();
        if (!finished) {
            state.SkipWithError("the lines did not finish");
            return;
        }

        std::uint64_t received = 0;
        auto lastOfAll = t0;
        lineRates.clear();
        for (int i = 0; i < kLines; ++i) {
            const CountingIngress& c = *counters[std::size_t(i)];
            received += c.bytes;
            refusedReads += c.errors;
            chunks += c.chunks;
            bytesLost += bytesPerLine - c.bytes;
            lastOfAll = std::max(lastOfAll, lastAt[std::size_t(i)]);
            lineRates.push_back(double(c.bytes)
                                / std::chrono::duration<double>(lastAt[std::size_t(i)] - t0).count());
        }
        bytesIn += received;
        const double seconds = std::chrono::duration<double>(lastOfAll - t0).count();
        totalRate = double(received) / seconds;
        cpuPerMb = cpu * 1000.0 / (double(received) / 1e6);
        for (auto& entry : table)
            entry->stop();
        table.clear();
        engine.stop();
        engine.drain();
        engineDrops += engine.counters().drop.load();
        state.SetIterationTime(seconds);
    }
    double sum = 0.0;
    for (double r : lineRates)
        sum += r;
    const double slowest = *std::min_element(lineRates.begin(), lineRates.end());
    state.counters["line_MBps_min"] = slowest / 1e6;
    state.counters["line_MBps_mean"] = sum / double(lineRates.size()) / 1e6;
    state.counters["total_MBps"] = totalRate / 1e6;
    state.counters["x_115200baud"] = slowest / 11520.0;
    state.counters["reads_refused"] = double(refusedReads);
    state.counters["engine_drops"] = double(engineDrops);
    state.counters["bytes_lost"] = double(bytesLost);
    state.counters["chunk_B_mean"] = chunks ? double(bytesIn) / double(chunks) : 0.0;
    state.counters["main_cpu_ms_per_MB"] = cpuPerMb;
}

// At full speed, and with every line held to 100 times a 115200-baud line (1152 kB/s); with the
// daemon's engine, with one parse worker per line, and with an engine that only passes chunks on.
BENCHMARK(BM_EightSerialLines)
    ->Args({4, 0, 2, 1})
    ->Args({4, 1152, 2, 1})
    ->Args({4, 1152, 8, 1})
    ->Args({4, 0, 2, 0})
    ->Args({4, 1152, 2, 0})
    ->ArgNames({"MiB_per_line", "paced_kBps", "workers", "modbus"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir configDir;
    qputenv("QUARNEL_CONFIG_DIR", configDir.path().toUtf8());
    // The serial device's per-read line and the stages' data-point lines would measure the terminal.
    // So would the warnings of the unpaced Modbus case, which loses reads by design: one for each read
    // refused for want of a pool block and one for each framer overflow, thousands a run, which the
    // benchmark counts itself (reads_refused, bytes_lost). Critical lines still show.
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "default.debug=false\n"
                                                    "default.warning=false\n"
                                                    "quarnel.serial.reads.info=false\n"
                                                    "quarnel.pipeline.datapoints.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
