// Cost of one hot-plug add (a device never seen before) on a device tree that already holds 1,000
// or 20,000 nodes: the lookup by stable key, the lookup by preferred id, the append and the index
// upkeep, as the registry drives them for every new interface of a udev burst.
//
// Only the tree model is used, so the same file also builds against an older model for an A/B run.
#include "device_bus/tree/DeviceTreeModel.h"

#include <benchmark/benchmark.h>

#include <QJsonObject>

#include <memory>

namespace {

QJsonObject paramsFor(int i)
{
    return QJsonObject{{"ifname", QStringLiteral("veth%1").arg(i)}, {"ifindex", i}, {"subsystem", "net"}};
}

void addNode(DeviceTreeModel& tree, int i)
{
    const QString key = QStringLiteral("network|ifname|veth%1").arg(i);
    const QString id = QStringLiteral("dev_%1").arg(i, 12, 16, QLatin1Char('0'));
    benchmark::DoNotOptimize(tree.upsertNodeByStableKey(key, id, QStringLiteral("network"),
                                                        QStringLiteral("veth%1").arg(i), QStringLiteral("veth%1").arg(i),
                                                        paramsFor(i), true, QStringLiteral("2026-01-01T00:00:00Z")));
}

// 200 adds per run, so the tree grows by 20% at 1,000 nodes and by 1% at 20,000.
void BM_TreeAddNewNode(benchmark::State& state)
{
    const int base = int(state.range(0));
    auto tree = std::make_unique<DeviceTreeModel>();
    for (int i = 0; i < base; ++i)
        addNode(*tree, i);
    int next = base;
    for (auto _ : state)
        addNode(*tree, next++);
    state.counters["nodes_at_start"] = base;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeAddNewNode)->Arg(1000)->Arg(20000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The other frequent case: an event for a device already in the tree (a link change, a replug).
void BM_TreeUpdateKnownNode(benchmark::State& state)
{
    const int base = int(state.range(0));
    auto tree = std::make_unique<DeviceTreeModel>();
    for (int i = 0; i < base; ++i)
        addNode(*tree, i);
    int i = 0;
    for (auto _ : state) {
        addNode(*tree, (i * 7919) % base);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeUpdateKnownNode)->Arg(1000)->Arg(20000)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
