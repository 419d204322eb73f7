// Discovery intake on a full pool: every report of a new register evicts the oldest sample,
// which costs one scan of the whole table under the pool's mutex on a pipeline thread.
#include "message_bus/pipeline/discovery/DiscoveryPool.h"

#include <benchmark/benchmark.h>

namespace {

using quarnel::core::models::ProtocolType;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DiscoverySample;

DiscoverySample sampleFor(quint64 key, qint64 lastSeenMs)
{
    DiscoverySample s;
    s.compositeKey = key;
    s.endpointHash = 0x1234u;
    s.protocol = ProtocolType::MODBUS_RTU;
    s.registerAddress = static_cast<quint16>(key);
    s.rawValue = 1.0;
    s.lastSeenMs = lastSeenMs;
    return s;
}

void BM_ReportUnmappedFullPoolEviction(benchmark::State& state)
{
    auto& pool = DiscoveryPool::instance();
    pool.stopSniffing();
    pool.clear();
    pool.updateConfig(DiscoveryPool::Config{});
    pool.startSniffing(0);
    const auto maxEntries = static_cast<quint64>(pool.config().maxEntries);
    quint64 key = 1;
    for (; key <= maxEntries; ++key) {
        pool.reportUnmapped(sampleFor(key, static_cast<qint64>(key)));
    }
    for (auto _ : state) {
        // A new key, newer than everything held: the oldest sample goes.
        pool.reportUnmapped(sampleFor(key, static_cast<qint64>(key)));
        ++key;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["samples"] = static_cast<double>(pool.status().value(QStringLiteral("sampleCount")).toInteger());
    pool.stopSniffing();
    pool.clear();
}
BENCHMARK(BM_ReportUnmappedFullPoolEviction);

// For contrast: the hot path while discovery is off is one atomic load.
void BM_ReportUnmappedSniffingOff(benchmark::State& state)
{
    auto& pool = DiscoveryPool::instance();
    pool.stopSniffing();
    const DiscoverySample s = sampleFor(1, 1);
    for (auto _ : state) {
        pool.reportUnmapped(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportUnmappedSniffingOff);

} // namespace

BENCHMARK_MAIN();
