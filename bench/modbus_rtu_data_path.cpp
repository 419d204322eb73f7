// The whole Modbus RTU data path with the real plug-in library: 8 serial lines, each a stream of
// read-holding-registers request and response pairs of 10 registers, every register mapped. Chunks
// go in through the ingress port, and an egress thread takes processed frames off the egress ring,
// as the device bus manager's does. In single mode one thread pushes every line's chunks (the
// engine's single ingress ring takes one producer); in parallel mode the throughput runs push each
// line from a thread of its own, since serial lines are read side by side (and an engine that has
// each line read on the worker that processes it pushes from that worker), while the latency runs
// keep one pushing thread.
//
//   BM_Throughput/<workers>   frames and data points per second; workers 0 = single mode, else
//                             parallel mode with ordered egress and that many parse workers (five
//                             runs of 200,000 frames; read the medians, the runs scatter on a busy
//                             machine)
//   BM_Latency/<workers>      ingress port to egress ring, p50 and p99, at a paced 10,000 frames/s
//                             (three runs of 3 seconds; read the medians)
//   BM_SteadyMemory           resident memory over a paced run; only with --steady_memory_seconds=N
//
// The throughput runs also count heap allocations of the whole process while the frames go
// through (the harness's own serial reads included, as the serial device makes the same):
// allocs_per_frame over all frames, allocs_per_response over the responses alone, so that a
// response carries the cost of its request too; bytes_per_response likewise.
//
// Every benchmark reports the process's peak resident memory so far (getrusage). Data-point logging
// is switched off through Qt's logging rules, and so is the single worker's per-frame hex line, so
// that both modes run without per-frame logging.

#include "support/CountingAllocator.h"

#include "core/memory/MemoryPool.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/ingress/DriverIngressAdapter.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::PluginHost;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::ingress::DriverIngressAdapter;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::PipelineEngine;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 8;
constexpr int kRegisters = 10;
constexpr quint8 kUnit = 1;
constexpr quint16 kStart = 100;
constexpr double kPacedFramesPerSecond = 10000.0;

int g_steadyMemorySeconds = 0; // --steady_memory_seconds=N; 0 leaves the run out

quint16 crc16(const std::vector<std::uint8_t>& bytes)
{
    quint16 crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xA001) : static_cast<quint16>(crc >> 1);
    }
    return crc;
}

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> pdu)
{
    const quint16 crc = crc16(pdu);
    pdu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    pdu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return pdu;
}

struct Line {
    QString endpoint;
    quint32 hash = 0;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> response;
};

std::vector<Line> makeLines()
{
    std::vector<Line> lines;
    for (int l = 0; l < kLines; ++l) {
        Line line;
        line.endpoint = QStringLiteral("/dev/ttyBENCH%1").arg(l);
        line.hash = quarnel::core::models::makeEndpointHash(line.endpoint);
        line.request = withCrc({kUnit, 0x03, kStart >> 8, kStart & 0xFF, 0x00, kRegisters});
        std::vector<std::uint8_t> response{kUnit, 0x03, 2 * kRegisters};
        for (int r = 0; r < kRegisters; ++r) {
            const int value = 100 * l + 37 * r; // inside the dictionary's range
            response.push_back(static_cast<std::uint8_t>(value >> 8));
            response.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
        line.response = withCrc(response);
        lines.push_back(std::move(line));
    }
    return lines;
}

const std::vector<Line>& lines()
{
    static const std::vector<Line> all = makeLines();
    return all;
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

double currentRssMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Configuration directory with the metadata dictionary, every register of every line mapped, and
// the logging rules; once per process, before the first frame.
bool setUpOnce()
{
    static QTemporaryDir dir;
    static const bool ok = [] {
        if (!dir.isValid())
            return false;
        QFile dict(dir.path() + QStringLiteral("/metadata_dictionary.json"));
        if (!dict.open(QIODevice::WriteOnly))
            return false;
        const QJsonObject root{
            {"catalogVersion", "bench"},
            {"metadatas",
             QJsonArray{QJsonObject{{"metadataId", "temperature"},
                                    {"name", "Temperature"},
                                    {"unit", "degC"},
                                    {"domain", "PROCESS_PARAM"},
                                    {"minValue", -50.0},
                                    {"maxValue", 1000.0}}}}};
        dict.write(QJsonDocument(root).toJson());
        dict.close();
        qputenv("QUARNEL_CONFIG_DIR", QFile::encodeName(dir.path()));

        for (const Line& line : lines()) {
            for (quint16 r = 0; r < kRegisters; ++r) {
                MappingRule rule;
                rule.compositeKey = quarnel::core::models::makeCompositeKey(line.hash, ProtocolType::MODBUS_RTU,
                                                                           kUnit, static_cast<quint16>(kStart + r));
                rule.domPath = QStringLiteral("%1/temperature/%2").arg(line.endpoint).arg(kStart + r);
                rule.scale = 0.1;
                rule.offset = -5.0;
                rule.unit = QStringLiteral("degC");
                rule.metadataId = QStringLiteral("temperature");
                MappingRegistry::instance().upsert(rule);
            }
        }
        QLoggingCategory::setFilterRules(QStringLiteral("quarnel.pipeline.datapoints.info=false\n"
                                                        "default.info=false"));
        return true;
    }();
    return ok;
}

// The data path as the device bus manager assembles it. Declared in destruction order: the engine
// goes before the host closes the library, the pool last.
class DataPath {
public:
    explicit DataPath(int workers)
    {
        m_loaded = m_host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &m_error);
        if (!m_loaded)
            return;
        QJsonObject pipeline{{"parallelPipeline", workers > 0}, {"orderedEgress", true}};
        if (workers > 0)
            pipeline.insert("parseWorkerCount", workers);
        m_engine = std::make_unique<PipelineEngine>(4096);
        m_engine->setMemoryPool(m_pool);
        m_engine->loadRuntimeConfigFromJson(pipeline);
        m_engine->setPluginManager(m_manager);
        m_engine->start();
        m_ingress = std::make_unique<DriverIngressAdapter>(m_pool, m_engine.get());
    }

    ~DataPath()
    {
        stopEgress();
        if (m_engine) {
            m_engine->stop();
            m_engine->drain();
        }
    }

    bool loaded() const { return m_loaded; }
    QString error() const { return m_error; }
    const PipelineEngine::Counters& counters() const { return m_engine->counters(); }

    // The egress thread; `onFrame` runs on it for every frame popped. With `precise` it only yields
    // while the ring is empty, so that a frame is seen the moment it arrives; otherwise it naps, and
    // leaves the cores to the engine.
    template <typename OnFrame>
    void startEgress(OnFrame onFrame, bool precise)
    {
        m_stop.store(false);
        m_egress = std::thread([this, onFrame, precise]() mutable {
            RawBusMessage frame;
            for (;;) {
                if (m_engine->tryPopEgress(frame)) {
                    onFrame(frame);
                    frame = RawBusMessage{};
                    m_taken.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                if (m_stop.load(std::memory_order_relaxed))
                    return;
                if (precise)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }

    void stopEgress()
    {
        m_stop.store(true);
        if (m_egress.joinable())
            m_egress.join();
    }

    // One serial read carrying one whole frame.
    bool push(const Line& line, const std::vector<std::uint8_t>& bytes)
    {
        RawBusMessage chunk;
        chunk.endpointHash = line.hash;
        chunk.routingKey = quarnel::core::models::makeRoutingKey(line.hash, -1);
        chunk.protocol = ProtocolType::MODBUS_RTU;
        chunk.timestampMs = QDateTime::currentMSecsSinceEpoch();
        chunk.traceId = QStringLiteral("serial:%1:%2").arg(line.endpoint).arg(chunk.timestampMs);
        chunk.direction = BusDirection::Upstream;
        chunk.payload.block = m_pool->allocate(bytes.size());
        if (!chunk.payload.block)
            return false;
        std::memcpy(chunk.payload.block->data, bytes.data(), bytes.size());
        chunk.payload.block->size = bytes.size();
        chunk.payload.length = bytes.size();
        return m_ingress->push(std::move(chunk));
    }

    // Frames the engine is done with: taken off the egress ring by the egress thread (not merely put
    // there: the ring's frames still take room), refused or dropped.
    std::uint64_t settled() const
    {
        const auto& c = counters();
        return m_taken.load(std::memory_order_relaxed) + c.error.load() + c.drop.load() + c.mergeDrop.load();
    }

private:
    std::shared_ptr<MemoryPool> m_pool = std::make_shared<MemoryPool>(256, 32768);
    std::shared_ptr<PluginManager> m_manager = std::make_shared<PluginManager>();
    PluginHost m_host{m_manager};
    bool m_loaded = false;
    QString m_error;
    std::unique_ptr<PipelineEngine> m_engine;
    std::unique_ptr<DriverIngressAdapter> m_ingress;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_taken{0}; // frames the egress thread popped
    std::thread m_egress; // started by startEgress, joined by stopEgress
};

void reportCommon(benchmark::State& state, const DataPath& path)
{
    state.counters["drop"] = static_cast<double>(path.counters().drop.load() + path.counters().mergeDrop.load());
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

// As fast as the engine takes it: the producers keep at most kInFlight frames (and at most 16 more
// each, pushed between two looks at the counters) that the egress thread has not taken yet, fewer
// than any one ring or queue holds, so nothing is dropped however long a thread waits for a CPU.
// A frame counts only once the egress thread has taken it: one merely put on an egress ring would let
// the producers run on while that thread waits for a CPU. "drop" would show a drop.
void BM_Throughput(benchmark::State& state)
{
    if (!setUpOnce()) {
        state.SkipWithError("configuration not written");
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    constexpr std::uint64_t kPairsPerLine = 12500; // 200,000 frames
    constexpr std::uint64_t kInFlight = 2048;
    std::uint64_t frames = 0;
    double allocations = 0;
    double allocatedBytes = 0;
    for (auto _ : state) {
        DataPath path(workers);
        if (!path.loaded()) {
            state.SkipWithError(path.error().toStdString().c_str());
            return;
        }
        path.startEgress([](const RawBusMessage& frame) { benchmark::DoNotOptimize(frame.payload.length); }, false);
        std::atomic<std::uint64_t> pushedTotal{0};
        std::atomic<bool> refused{false};
        // Pushes the pairs of the given lines in turn. Thousands of frames are queued ahead, so a
        // short nap starves nothing; the counters are looked at every few chunks only, since their
        // reading costs as much as a push.
        auto produce = [&](const std::vector<const Line*>& mine) {
            std::uint64_t sinceLook = 0;
            for (std::uint64_t p = 0; p < kPairsPerLine; ++p) {
                for (int half = 0; half < 2; ++half) {
                    for (const Line* line : mine) {
                        if (++sinceLook == 16) {
                            sinceLook = 0;
                            while (pushedTotal.load() - path.settled() >= kInFlight)
                                std::this_thread::sleep_for(std::chrono::microseconds(50));
                        }
                        if (!path.push(*line, half == 0 ? line->request : line->response)) {
                            refused = true;
                            return;
                        }
                        pushedTotal.fetch_add(1);
                    }
                }
            }
        };
        const quarnel::bench::AllocationCounts before = quarnel::bench::allocationCounts();
        const auto begin = Clock::now();
        if (workers == 0) {
            std::vector<const Line*> all;
            for (const Line& line : lines())
                all.push_back(&line);
            produce(all);
        } else {
            std::vector<std::thread> producers;
            for (const Line& line : lines())
                producers.emplace_back([&produce, &line] { produce({&line}); });
            for (std::thread& producer : producers)
                producer.join();
        }
        if (refused) {
            state.SkipWithError("chunk refused");
            return;
        }
        const std::uint64_t pushed = pushedTotal.load();
        while (path.settled() < pushed)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const quarnel::bench::AllocationCounts after = quarnel::bench::allocationCounts();
        allocations += static_cast<double>(after.allocations - before.allocations);
        allocatedBytes += static_cast<double>(after.bytes - before.bytes);
        state.SetIterationTime(seconds);
        frames += pushed;
        reportCommon(state, path);
        state.counters["out"] = static_cast<double>(path.counters().out.load());
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(frames / 2 * kRegisters), benchmark::Counter::kIsRate);
    if (quarnel::bench::allocationCounts().active && frames > 0) {
        state.counters["allocs_per_frame"] = allocations / static_cast<double>(frames);
        state.counters["allocs_per_response"] = allocations / static_cast<double>(frames / 2);
        state.counters["bytes_per_response"] = allocatedBytes / static_cast<double>(frames / 2);
    }
}
BENCHMARK(BM_Throughput)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(8) // one worker per line
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A paced run: frames of all lines in turn at `framesPerSecond`; returns the latencies of the
// response frames (the requests yield no data points and never reach egress) in microseconds.
struct PacedRun {
    std::vector<double> latenciesUs;
    std::vector<double> rssSamplesMiB; // once a second, when asked for
    std::uint64_t frames = 0;
};

PacedRun pacedRun(DataPath& path, double seconds, bool sampleRss)
{
    const std::uint64_t pairsPerLine =
        static_cast<std::uint64_t>(seconds * kPacedFramesPerSecond / (2.0 * kLines));
    // Push times of each line's responses, in stream order; the egress thread reads them after the
    // frame has crossed the engine's rings and queues, which order the write before the read.
    std::vector<std::vector<Clock::time_point>> pushedAt(kLines, std::vector<Clock::time_point>(pairsPerLine));
    // Sized (and so touched) up front: the harness's own memory must not grow during the run.
    std::vector<std::vector<double>> latencyByLine(kLines, std::vector<double>(pairsPerLine));
    std::vector<std::size_t> arrived(kLines, 0);

    path.startEgress([&](const RawBusMessage& frame) {
        const auto now = Clock::now();
        for (int l = 0; l < kLines; ++l) {
            if (lines()[l].hash != frame.endpointHash)
                continue;
            const std::size_t i = arrived[l]++;
            if (i < pushedAt[l].size())
                latencyByLine[l][i] = std::chrono::duration<double, std::micro>(now - pushedAt[l][i]).count();
            return;
        }
    }, true);

    PacedRun run;
    run.rssSamplesMiB.reserve(static_cast<std::size_t>(seconds) + 2);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kPacedFramesPerSecond));
    const auto begin = Clock::now();
    auto nextSample = begin;
    std::uint64_t k = 0;
    for (std::uint64_t p = 0; p < pairsPerLine; ++p) {
        for (int half = 0; half < 2; ++half) {
            for (int l = 0; l < kLines; ++l) {
                const auto due = begin + period * static_cast<long>(k++);
                // Sleeping, not spinning: a spinning producer takes a core from the engine. The
                // wake-up comes a little late now and then; the frames behind catch up, and every
                // latency counts from the moment of the push itself.
                if (Clock::now() < due)
                    std::this_thread::sleep_until(due);
                const Line& line = lines()[l];
                if (half == 1)
                    pushedAt[l][p] = Clock::now();
                path.push(line, half == 0 ? line.request : line.response);
                ++run.frames;
                if (sampleRss && Clock::now() >= nextSample) {
                    run.rssSamplesMiB.push_back(currentRssMiB());
                    nextSample += std::chrono::seconds(1);
                }
            }
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (path.settled() < run.frames && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    path.stopEgress();
    for (int l = 0; l < kLines; ++l) {
        const auto n = static_cast<long>(std::min(arrived[l], latencyByLine[l].size()));
        run.latenciesUs.insert(run.latenciesUs.end(), latencyByLine[l].begin(), latencyByLine[l].begin() + n);
    }
    return run;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    const auto n = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(n), values.end());
    return values[n];
}

void BM_Latency(benchmark::State& state)
{
    if (!setUpOnce()) {
        state.SkipWithError("configuration not written");
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        DataPath path(workers);
        if (!path.loaded()) {
            state.SkipWithError(path.error().toStdString().c_str());
            return;
        }
        const PacedRun run = pacedRun(path, 3.0, false);
        state.counters["p50_us"] = percentile(run.latenciesUs, 50.0);
        state.counters["p99_us"] = percentile(run.latenciesUs, 99.0);
        state.counters["max_us"] = percentile(run.latenciesUs, 100.0);
        state.counters["responses"] = static_cast<double>(run.latenciesUs.size());
        state.counters["over_3ms"] = static_cast<double>(
            std::count_if(run.latenciesUs.begin(), run.latenciesUs.end(), [](double us) { return us > 3000.0; }));
        reportCommon(state, path);
    }
}
BENCHMARK(BM_Latency)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Resident memory over a long paced run in parallel mode: the first sample after a warm-up of five
// seconds against the last one.
void BM_SteadyMemory(benchmark::State& state)
{
    if (!setUpOnce()) {
        state.SkipWithError("configuration not written");
        return;
    }
    for (auto _ : state) {
        DataPath path(4);
        if (!path.loaded()) {
            state.SkipWithError(path.error().toStdString().c_str());
            return;
        }
        const PacedRun run = pacedRun(path, g_steadyMemorySeconds, true);
        const std::size_t warm = std::min<std::size_t>(5, run.rssSamplesMiB.size() - 1);
        const double first = run.rssSamplesMiB.empty() ? 0.0 : run.rssSamplesMiB[warm];
        const double last = run.rssSamplesMiB.empty() ? 0.0 : run.rssSamplesMiB.back();
        state.counters["rss_after_warmup_MiB"] = first;
        state.counters["rss_at_end_MiB"] = last;
        state.counters["rss_growth_KiB"] = (last - first) * 1024.0;
        state.counters["rss_max_MiB"] =
            run.rssSamplesMiB.empty() ? 0.0 : *std::max_element(run.rssSamplesMiB.begin(), run.rssSamplesMiB.end());
        state.counters["p99_us"] = percentile(run.latenciesUs, 99.0);
        state.counters["seconds"] = g_steadyMemorySeconds;
        reportCommon(state, path);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Our own flag goes before Google Benchmark sees the arguments.
    std::vector<char*> args;
    const std::string flag = "--steady_memory_seconds=";
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0)
            g_steadyMemorySeconds = std::max(0, std::atoi(arg.c_str() + flag.size()));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    QCoreApplication app(count, args.data());
    if (g_steadyMemorySeconds > 0) {
        benchmark::RegisterBenchmark("BM_SteadyMemory", BM_SteadyMemory)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
