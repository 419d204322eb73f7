// Runtime mapping lookups as the parse workers make them: one `find` per decoded register,
// against a table of 10,000 mappings, from 1 and from 8 threads at once.
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include <benchmark/benchmark.h>

namespace {

using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;

constexpr quint64 kMappings = 10000;

quint64 keyAt(quint64 i)
{
    // Registers 0..9999 spread over slaves on one endpoint whose hash has the top bit set.
    return (quint64{0x9E3779B9u} << 32) | (quint64{1} << 24) | ((i / 1000) << 16) | (i % 1000);
}

bool populate()
{
    auto& registry = MappingRegistry::instance();
    for (quint64 i = 0; i < kMappings; ++i) {
        MappingRule rule;
        rule.compositeKey = keyAt(i);
        rule.domPath = QStringLiteral("plant.area%1.point%2").arg(i / 1000).arg(i % 1000);
        rule.unit = QStringLiteral("kPa");
        rule.metadataId = QStringLiteral("meta.pressure");
        rule.updatedAtMs = 1;
        registry.upsert(rule);
    }
    return true;
}

void BM_MappingFind(benchmark::State& state)
{
    static const bool populated = populate();
    benchmark::DoNotOptimize(populated);
    const auto& registry = MappingRegistry::instance();
    quint64 i = static_cast<quint64>(state.thread_index()) * 7919;
    for (auto _ : state) {
        auto rule = registry.find(keyAt(i % kMappings));
        benchmark::DoNotOptimize(rule);
        i += 104729;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MappingFind)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
