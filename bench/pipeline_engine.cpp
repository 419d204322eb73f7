// Frames through the running engine: from enqueueIngress to the egress ring, with a synthetic mapper
// that gives 10 data points per frame and data-point logging switched off through Qt's logging
// rules. The benchmark thread is the one ingress producer and retries on refusal; a second thread
// plays the egress thread.
#include "core/plugin_system/IProtocolPlugin.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace quarnel::core::models;
using namespace quarnel::core::plugin_system;
using quarnel::core::memory::MemoryPool;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::PipelineRuntimeConfig;
using quarnel::message_bus::pipeline::protocol::ProtocolEnvelope;

constexpr int kPointsPerFrame = 10;

class BenchParser : public IProtocolPlugin {
public:
    QString pluginId() const override { return QStringLiteral("bench_parser"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }
    std::unique_ptr<IProtocolSession> createSession() override { return std::make_unique<Session>(); }

private:
    struct Session : IProtocolSession {
        bool parse(const RawBusMessage&, ProtocolEnvelope&) override { return true; }
        void reset() override {}
    };
};

class BenchMapper : public IProtocolMapperPlugin {
public:
    QString pluginId() const override { return QStringLiteral("bench_mapper"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }
    std::unique_ptr<IProtocolMapperSession> createMapperSession() override { return std::make_unique<Session>(); }

private:
    struct Session : IProtocolMapperSession {
        std::vector<DOMMessage> map(const RawBusMessage& frame, const ProtocolEnvelope&) override
        {
            std::vector<DOMMessage> out(kPointsPerFrame);
            for (int i = 0; i < kPointsPerFrame; ++i) {
                out[i].messageId = QStringLiteral("bench.point.%1").arg(i);
                out[i].pointId = out[i].messageId;
                out[i].timestamp = frame.timestampMs;
                out[i].value = double(i);
                out[i].quality = DataQuality::GOOD;
            }
            return out;
        }
        void reset() override {}
    };
};

enum Mode { Single = 0, Ordered = 1, Unordered = 2 };

struct Running {
    // egressSpins: the egress thread polls without pause, so that a latency measure shows the
    // engine's own delay rather than the daemon egress thread's 1 ms nap.
    Running(Mode mode, int workers, bool egressSpins = false)
    {
        auto plugins = std::make_shared<PluginManager>();
        plugins->registerProtocolPlugin(std::make_shared<BenchParser>());
        plugins->registerProtocolMapperPlugin(std::make_shared<BenchMapper>());
        engine = std::make_unique<PipelineEngine>(4096);
        PipelineRuntimeConfig cfg;
        cfg.parallelPipeline = mode != Single;
        cfg.orderedEgress = mode == Ordered;
        cfg.parseWorkerCount = workers;
        engine->setRuntimeConfig(cfg);
        engine->setMemoryPool(pool);
        engine->setPluginManager(plugins);
        engine->start();
        egressThread = std::thread([this, egressSpins] {
            RawBusMessage frame;
            while (!done.load(std::memory_order_acquire)) {
                if (engine->tryPopEgress(frame)) {
                    popped.fetch_add(1, std::memory_order_release);
                    if (onEgress)
                        onEgress(frame);
                    frame = RawBusMessage{};
                } else if (egressSpins) {
                    std::this_thread::yield();
                } else {
                    // As the daemon's egress thread does.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    ~Running()
    {
        done = true;
        egressThread.join();
        engine->stop();
    }

    // Retries until the engine takes the chunk.
    void push(quint32 endpoint, qint64 stamp)
    {
        for (;;) {
            RawBusMessage chunk;
            chunk.endpointHash = endpoint;
            chunk.protocol = ProtocolType::MODBUS_RTU;
            chunk.timestampMs = stamp;
            auto block = pool->allocate(8);
            if (block) {
                std::fill(block->data, block->data + 8, quint8(0x42));
                block->size = 8;
                chunk.payload = PayloadRef{block, 0, 8};
                if (engine->enqueueIngress(std::move(chunk)))
                    return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // Frames that left the engine: taken off the egress ring, or counted as error or drop. Frames
    // still on the egress ring count as in flight, so the window also keeps that ring from overflowing.
    std::uint64_t released() const
    {
        return popped.load(std::memory_order_acquire) + engine->counters().error.load()
            + engine->counters().drop.load();
    }

    std::shared_ptr<MemoryPool> pool = std::make_shared<MemoryPool>(64, 65536);
    std::unique_ptr<PipelineEngine> engine;
    std::function<void(const RawBusMessage&)> onEgress;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> popped{0};
    std::thread egressThread;
};

quint32 endpointHash(int i)
{
    return 0x10000u + quint32(i);
}

void BM_EngineThroughput(benchmark::State& state)
{
    const auto mode = static_cast<Mode>(state.range(0));
    const int endpoints = int(state.range(1));
    const int workers = int(state.range(2));
    constexpr int kBatch = 20000;
    // The framed queues refuse rather than block; a producer that keeps no more frames in flight
    // than one framed queue holds measures the engine, not its drop path.
    constexpr std::uint64_t kWindow = 4096;
    Running rig(mode, workers);
    std::uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            while (target + std::uint64_t(i) >= rig.released() + kWindow)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            rig.push(endpointHash(i % endpoints), 0);
        }
        target += kBatch;
        while (rig.released() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Refused pushes are retried, so each chunk counts once; a drop would show here.
    state.counters["drop"] = double(rig.engine->counters().drop.load());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
}

void engineArgs(benchmark::internal::Benchmark* b)
{
    for (int endpoints : {1, 4, 8})
        b->Args({Single, endpoints, 1});
    for (int mode : {Ordered, Unordered})
        for (int endpoints : {1, 4, 8})
            for (int workers : {1, 2, 4})
                b->Args({mode, endpoints, workers});
    b->ArgNames({"mode", "endpoints", "workers"});
}

BENCHMARK(BM_EngineThroughput)->Apply(engineArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// Latency from enqueueIngress to tryPopEgress at a steady 10,000 frames/s.
void BM_EngineLatencyAt10kFramesPerSecond(benchmark::State& state)
{
    const auto mode = static_cast<Mode>(state.range(0));
    const int endpoints = int(state.range(1));
    constexpr int kFrames = 5000;
    constexpr auto kPeriod = std::chrono::microseconds(100);
    using Clock = std::chrono::steady_clock;
    auto nowNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };

    Running rig(mode, 2, true);
    std::vector<qint64> latencies;
    latencies.reserve(kFrames * 4);
    std::mutex latencyMutex;
    rig.onEgress = [&](const RawBusMessage& frame) {
        const qint64 latency = nowNs() - frame.timestampMs;
        std::lock_guard<std::mutex> lock(latencyMutex);
        latencies.push_back(latency);
    };
    std::uint64_t target = 0;
    for (auto _ : state) {
        auto next = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(next);
            rig.push(endpointHash(i % endpoints), nowNs());
            next += kPeriod;
        }
        target += kFrames;
        while (rig.released() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::lock_guard<std::mutex> lock(latencyMutex);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = double(latencies[latencies.size() / 2]) / 1000.0;
        state.counters["p99_us"] = double(latencies[latencies.size() * 99 / 100]) / 1000.0;
    }
}

BENCHMARK(BM_EngineLatencyAt10kFramesPerSecond)
    ->Args({Single, 1})
    ->Args({Ordered, 1})
    ->Args({Ordered, 8})
    ->Args({Unordered, 8})
    ->ArgNames({"mode", "endpoints"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir configDir;
    qputenv("QUARNEL_CONFIG_DIR", configDir.path().toUtf8());
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "quarnel.pipeline.datapoints.info=false"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
