// Commands through the receivers' whole path (text in, reply envelope out): "get_status"; a mapping
// upsert that rewrites runtime_mappings.json and appends its audit line, against tables of 1,000 and
// 10,000 mappings (the whole file is rewritten each time, so the cost grows with the table), and against
// a table at its bounds of mappings and of text (the largest file commands can make); and a rule add that rewrites runtime_rules.json, against 10 and 1,000 rules. The files go to a fresh directory
// under the system's temporary directory (QUARNEL_BENCH_DIR overrides it, e.g. a tmpfs).
#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "core/files/StoredLimits.h"
#include "device_bus/DeviceBus.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

using namespace quarnel::api::ipc;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::TransformRule;

QTemporaryDir& benchDir()
{
    static QTemporaryDir dir(qEnvironmentVariable("QUARNEL_BENCH_DIR", QDir::tempPath()) + QStringLiteral("/quarnel-bench-XXXXXX"));
    return dir;
}

void useBenchDir()
{
    quarnel::device_bus::DeviceBus::instance().setConfigPath(benchDir().filePath(QStringLiteral("daemon_config.json")));
}

quint64 keyAt(qint64 i)
{
    return (quint64{0x9E3779B9u} << 32) | (quint64{1} << 24) | quint64(i / 1000) << 16 | quint64(i % 1000);
}

// A path that, with the unit "kPa", gives a full table's mappings their share of kMaxMappingTextBytes.
QString pathAtBounds(qint64 i)
{
    namespace files = quarnel::core::files;
    const QString head = QStringLiteral("plant.area%1.point%2.").arg(i / 1000).arg(i % 1000);
    return head + QString(files::kMaxMappingTextBytes / files::kMaxMappings - 3 - head.size(), QLatin1Char('t'));
}

// With atBounds, the table's texts take all a command may make them take (kMaxMappingTextBytes):
// 512 bytes per mapping, path and unit.
void fillMappings(qint64 count, bool atBounds = false)
{
    MappingRegistry& registry = MappingRegistry::instance();
    for (const auto& entry : registry.snapshotMappedKeys())
        registry.remove(entry.first);
    for (qint64 i = 0; i < count; ++i) {
        MappingRule rule;
        rule.compositeKey = keyAt(i);
        rule.domPath = QStringLiteral("plant.area%1.point%2").arg(i / 1000).arg(i % 1000);
        rule.unit = QStringLiteral("kPa");
        rule.metadataId = QStringLiteral("meta.pressure");
        rule.updatedAtMs = 1700000000000;
        if (atBounds) {
            rule.domPath = pathAtBounds(i);
            rule.metadataId.clear();
        }
        registry.upsert(rule);
    }
}

void fillRules(qint64 count)
{
    DynamicRuleRegistry& registry = DynamicRuleRegistry::instance();
    for (const FilterRule& rule : registry.snapshotAllFilterRules())
        registry.removeFilterRule(rule.id);
    for (const TransformRule& rule : registry.snapshotAllTransformRules())
        registry.removeTransformRule(rule.id);
    for (qint64 i = 0; i < count; ++i) {
        FilterRule rule;
        rule.id = QStringLiteral("filter-%1").arg(i);
        rule.scope.deviceId = static_cast<qint32>(i % 16);
        rule.condition = QJsonObject{{QStringLiteral("gt"), double(i)}};
        registry.addFilterRule(rule);
    }
}

void BM_GetStatus(benchmark::State& state)
{
    useBenchDir();
    const CommandDispatcher dispatcher;
    const QByteArray command = R"({"id": "bench", "action": "get_status"})";
    for (auto _ : state) {
        QJsonObject reply = executeCommandText(dispatcher, command);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatus);

// Replaces existing mappings in turn, so the table keeps its size.
void BM_MappingUpsert(benchmark::State& state)
{
    useBenchDir();
    const qint64 mappings = state.range(0);
    fillMappings(mappings);
    const CommandDispatcher dispatcher;
    qint64 i = 0;
    for (auto _ : state) {
        const QByteArray command = R"({"action": "add_mapping_rule", "params": {"compositeKey": ")"
            + QByteArray::number(keyAt(i % mappings)) + R"(", "domPath": "plant.updated", "unit": "kPa"}})";
        QJsonObject reply = executeCommandText(dispatcher, command);
        if (reply.value(QLatin1String("code")).toInt() != Ok)
            state.SkipWithError("upsert refused");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mappings"] = static_cast<double>(mappings);
}
BENCHMARK(BM_MappingUpsert)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The largest rewrite a command can cause: a full table whose texts take all they may.
void BM_MappingUpsertFullTableAtBounds(benchmark::State& state)
{
    useBenchDir();
    const qint64 mappings = quarnel::core::files::kMaxMappings;
    fillMappings(mappings, true);
    const CommandDispatcher dispatcher;
    qint64 i = 0;
    for (auto _ : state) {
        // As long as the mapping it replaces, so that the file keeps its size.
        const QByteArray command = R"({"action": "add_mapping_rule", "params": {"compositeKey": ")"
            + QByteArray::number(keyAt(i % mappings)) + R"(", "domPath": ")" + pathAtBounds(i % mappings).toUtf8()
            + R"(", "unit": "kPa"}})";
        QJsonObject reply = executeCommandText(dispatcher, command);
        if (reply.value(QLatin1String("code")).toInt() != Ok)
            state.SkipWithError("upsert refused");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["file_MiB"] = static_cast<double>(QFileInfo(benchDir().filePath(QStringLiteral("runtime_mappings.json"))).size())
        / (1024.0 * 1024.0);
}
BENCHMARK(BM_MappingUpsertFullTableAtBounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replaces existing rules in turn, so the registry keeps its size.
void BM_RuleAdd(benchmark::State& state)
{
    useBenchDir();
    const qint64 rules = state.range(0);
    fillRules(rules);
    const CommandDispatcher dispatcher;
    qint64 i = 0;
    for (auto _ : state) {
        const QByteArray command = R"({"action": "add_filter", "params": {"id": "filter-)"
            + QByteArray::number(i % rules) + R"(", "deviceId": 3, "condition": {"gt": 1}}})";
        QJsonObject reply = executeCommandText(dispatcher, command);
        if (reply.value(QLatin1String("code")).toInt() != Ok)
            state.SkipWithError("rule add refused");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rules"] = static_cast<double>(rules);
}
// Up to a kind at its bound: a full kind takes no new id.
BENCHMARK(BM_RuleAdd)->Arg(10)->Arg(quarnel::core::files::kMaxRulesPerKind)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Every rules rewrite logs a line; the figures are about the work, not the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
