// Cost of one hot-plug add (a device never seen before) on a device tree of 1,000 or 20,000 nodes
// and more: the lookup by stable key, the lookup by preferred id, the append and the index
// upkeep, as the registry drives them for every new interface of a udev burst.
//
// Only the tree model is used, so the same file also builds against an older model for an A/B run.
#include "device_bus/tree/DeviceTreeModel.h"

#include <benchmark/benchmark.h>

#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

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

// Each iteration times the adds that take a fresh tree from N nodes to 2N, one at a time. The node
// list and the two indexes double their room as they grow, so such a window holds exactly one
// regrowth of each, whatever a node's size. A window of a fixed number of adds holds one or none
// depending on where the capacities fall, which moves with every field a node gains: its per-add
// figure changed tenfold between two builds that added the same nodes in the same total time.
// add_us is the amortised cost of one add, regrowths included; worst_add_us the slowest single add of
// a window (a regrowth at the larger sizes), which is how long one hot-plug event can hold the main
// thread. It is the median over the windows, since the slowest of all would be whichever window the
// scheduler interrupted on a busy machine.
void BM_TreeAddNewNode(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int base = int(state.range(0));
    Clock::duration total{};
    std::vector<Clock::duration> worstPerWindow;
    for (auto _ : state) {
        auto tree = std::make_unique<DeviceTreeModel>();
        for (int i = 0; i < base; ++i)
            addNode(*tree, i);
        Clock::duration worst{};
        const Clock::time_point start = Clock::now();
        Clock::time_point previous = start;
        for (int i = base; i < 2 * base; ++i) {
            addNode(*tree, i);
            const Clock::time_point now = Clock::now();
            worst = std::max(worst, now - previous);
            previous = now;
        }
        total += previous - start;
        worstPerWindow.push_back(worst);
        state.SetIterationTime(std::chrono::duration<double>(previous - start).count());
    }
    const double adds = double(state.iterations()) * base;
    const auto median = worstPerWindow.begin() + std::ptrdiff_t(worstPerWindow.size() / 2);
    std::nth_element(worstPerWindow.begin(), median, worstPerWindow.end());
    state.counters["nodes_at_start"] = base;
    state.counters["add_us"] = std::chrono::duration<double, std::micro>(total).count() / adds;
    state.counters["worst_add_us"] = std::chrono::duration<double, std::micro>(*median).count();
    state.SetItemsProcessed(int64_t(adds));
}
BENCHMARK(BM_TreeAddNewNode)->Arg(1000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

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
