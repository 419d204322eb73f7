// Eight serial lines at full speed: pseudo-terminal pairs whose far ends are written by one thread
// each, as fast as the lines take the bytes, with the Modbus RTU fixture conversation; their near
// ends are serial devices set up as the device bus manager sets them up, read on this (main) thread
// and pushed through the real ingress adapter into a started engine that frames, parses and maps
// with the built Modbus RTU plug-in. Reported: bytes per second received per line (slowest and
// mean) and in total, chunks dropped on the way in (pool or ingress refusals) and by the engine,
// and the main thread's CPU time per MB received.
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

void BM_EightSerialLinesAtFullSpeed(benchmark::State& state)
{
    const std::size_t bytesPerLine = std::size_t(state.range(0)) << 20;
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
    if (!host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &err)) {
        state.SkipWithError(err.toStdString().c_str());
        return;
    }

    std::vector<double> lineRates;
    double totalRate = 0.0;
    double cpuPerMb = 0.0;
    std::uint64_t refused = 0;
    std::uint64_t engineDrops = 0;
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        quarnel::message_bus::pipeline::PipelineEngine engine(4096);
        engine.setMemoryPool(pool);
        engine.loadRuntimeConfigFromJson(QJsonObject{{"parallelPipeline", true}});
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

        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = threadCpuSeconds();
        std::vector<double> finishedAt(kLines, 0.0);
        std::vector<std::thread> writers;
        for (int i = 0; i < kLines; ++i) {
            PtyPair* pty = ptys[std::size_t(i)].get();
            writers.emplace_back([pty, &stream] { pty->write(stream, 120000); });
        }
        auto allIn = [&] {
            bool all = true;
            for (int i = 0; i < kLines; ++i) {
                if (counters[std::size_t(i)]->bytes + 0 >= bytesPerLine) {
                    if (finishedAt[std::size_t(i)] == 0.0)
                        finishedAt[std::size_t(i)] =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                } else {
                    all = false;
                }
            }
            return all;
        };
        const bool complete = quarnel::test::serveEventsUntil(allIn, 120000);
        const double cpu = threadCpuSeconds() - cpu0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto& w : writers)
            w.join();
        if (!complete) {
            state.SkipWithError("not every byte arrived");
            return;
        }

        std::uint64_t received = 0;
        lineRates.clear();
        for (int i = 0; i < kLines; ++i) {
            received += counters[std::size_t(i)]->bytes;
            refused += counters[std::size_t(i)]->errors;
            chunks += counters[std::size_t(i)]->chunks;
            lineRates.push_back(double(counters[std::size_t(i)]->bytes) / finishedAt[std::size_t(i)]);
        }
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
    state.counters["line_MBps_min"] = *std::min_element(lineRates.begin(), lineRates.end()) / 1e6;
    double sum = 0.0;
    for (double r : lineRates)
        sum += r;
    state.counters["line_MBps_mean"] = sum / double(lineRates.size()) / 1e6;
    state.counters["total_MBps"] = totalRate / 1e6;
    state.counters["x115200baud_per_line"] = *std::min_element(lineRates.begin(), lineRates.end()) / 11520.0;
    state.counters["chunks_dropped"] = double(refused + engineDrops);
    state.counters["chunk_bytes_mean"] = chunks ? double(bytesPerLine * kLines * state.iterations()) / double(chunks) : 0.0;
    state.counters["main_cpu_ms_per_MB"] = cpuPerMb;
}

BENCHMARK(BM_EightSerialLinesAtFullSpeed)
    ->Arg(4)
    ->ArgName("MiB_per_line")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir configDir;
    qputenv("QUARNEL_CONFIG_DIR", configDir.path().toUtf8());
    // The per-chunk info line of the serial device and the stages' data-point lines would measure
    // the terminal; warnings (refusals, hang-ups) still show.
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "default.debug=false\n"
                                                    "quarnel.pipeline.datapoints.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
