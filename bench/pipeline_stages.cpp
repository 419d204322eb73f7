// Cost of the stages a parse worker runs for one frame: parse and map through the plug-ins, device
// context, range filter, validation, transform and enrichment, derivation. Data-point logging is
// switched off through Qt's logging rules, as a production deployment would.
#include "core/plugin_system/IProtocolPlugin.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace quarnel::message_bus::pipeline {

// This forwards to the engine's runStages234, so one frame runs through the stages on the
// benchmark thread, with no queues or worker threads involved.
struct PipelineEngineTestAccess {
    static bool runStages234(PipelineEngine& e, const core::models::RawBusMessage& frame)
    {
        return e.runStages234(frame);
    }
};

} // namespace quarnel::message_bus::pipeline

namespace {

using namespace quarnel::core::models;
using namespace quarnel::core::plugin_system;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::PipelineEngineTestAccess;
using quarnel::message_bus::pipeline::protocol::ProtocolEnvelope;

// The frame, the mapping keys and the transform rule's scope all use this endpoint hash; they must
// agree, or the lookups miss and the transform does not apply.
constexpr quint32 kEndpoint = 0xC0FFEEu;
constexpr int kRegisters = 10;

// Both the upserted rules and the mapper's lookups build their keys here, so the two sides match
// register by register.
quint64 keyOf(int reg)
{
    return makeCompositeKey(kEndpoint, ProtocolType::MODBUS_RTU, 1, static_cast<quint16>(reg));
}

class BenchParser : public IProtocolPlugin {
public:
    QString pluginId() const override { return QStringLiteral("bench_parser"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }
    std::unique_ptr<IProtocolSession> createSession() override { return std::make_unique<Session>(); }

private:
    struct Session : IProtocolSession {
        // Every frame parses and goes on to mapping; only the protocol family is set.
        bool parse(const RawBusMessage&, ProtocolEnvelope& envelope) override
        {
            envelope.family = quarnel::message_bus::pipeline::protocol::ProtocolFamily::ModbusRtu;
            return true;
        }
        void reset() override {}
    };
};

// Ten holding registers, each resolved through the engine's mapping lookup as a real mapper would.
class BenchMapper : public IProtocolMapperPlugin {
public:
    QString pluginId() const override { return QStringLiteral("bench_mapper"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }
    // Only the overload that takes a MapperSessionContext yields a session, since it carries the
    // mapping lookup the mapper needs.
    std::unique_ptr<IProtocolMapperSession> createMapperSession() override { return nullptr; }
    std::unique_ptr<IProtocolMapperSession> createMapperSession(const MapperSessionContext& context) override
    {
        return std::make_unique<Session>(context);
    }

private:
    struct Session : IProtocolMapperSession {
        explicit Session(MapperSessionContext c) : context(std::move(c)) {}
        std::vector<DOMMessage> map(const RawBusMessage& frame, const ProtocolEnvelope&) override
        {
            std::vector<DOMMessage> out;
            out.reserve(kRegisters);
            for (int reg = 0; reg < kRegisters; ++reg) {
                const auto hit = context.mappingLookup->find(frame, keyOf(reg));
                // A register with no rule produces no data point, so the output can hold fewer
                // than ten.
                if (!hit)
                    continue;
                DOMMessage m;
                m.messageId = hit->pointId;
                m.pointId = hit->pointId;
                m.metadataId = hit->metadataId;
                m.timestamp = frame.timestampMs;
                // Before scale and offset, registers 0 to 9 give 0 to 90, against the dictionary's
                // range of 0 to 50.
                m.value = static_cast<double>(reg * 10) * hit->scale + hit->offset;
                m.quality = DataQuality::GOOD;
                out.push_back(std::move(m));
            }
            return out;
        }
        void reset() override {}
        MapperSessionContext context;
    };
};

void BM_RunStages234TenRegisters(benchmark::State& state)
{
    // The temporary directory is deleted only when this function returns, so the dictionary
    // outlives the timed loop.
    QTemporaryDir dir;
    QFile dictionary(dir.filePath("metadata_dictionary.json"));
    dictionary.open(QIODevice::WriteOnly);
    QByteArray entries;
    for (int reg = 0; reg < kRegisters; ++reg) {
        // A comma goes before every entry except the first, which keeps the JSON array valid.
        entries += (reg ? "," : "")
            + QStringLiteral(R"({"metadataId": "m.%1", "name": "Point %1", "unit": "V", "minValue": 0, "maxValue": 50})")
                  .arg(reg)
                  .toUtf8();
    }
    dictionary.write(R"({"catalogVersion": "b1", "metadatas": [)" + entries + "]}");
    dictionary.close();
    qputenv("QUARNEL_CONFIG_DIR", dir.path().toUtf8());

    // Each register gets a rule whose metadataId, m.N, matches the dictionary entry with the same
    // number.
    for (int reg = 0; reg < kRegisters; ++reg) {
        MappingRule rule;
        rule.compositeKey = keyOf(reg);
        rule.domPath = QStringLiteral("plant/line1/p%1").arg(reg);
        rule.metadataId = QStringLiteral("m.%1").arg(reg);
        MappingRegistry::instance().upsert(rule);
    }
    // The transform is scoped to kEndpoint, the frame's own endpoint, and halves the values.
    quarnel::message_bus::pipeline::TransformRule transform;
    transform.id = QStringLiteral("bench.scale");
    transform.scope.endpointHash = kEndpoint;
    transform.scale = 0.5;
    quarnel::message_bus::pipeline::DynamicRuleRegistry::instance().addTransformRule(transform);

    auto plugins = std::make_shared<PluginManager>();
    plugins->registerProtocolPlugin(std::make_shared<BenchParser>());
    plugins->registerProtocolMapperPlugin(std::make_shared<BenchMapper>());
    // The engine is never started, and runStages234 is called on it directly.
    PipelineEngine engine(16);
    engine.setPluginManager(plugins);
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "quarnel.pipeline.datapoints.info=false"));

    RawBusMessage frame;
    frame.protocol = ProtocolType::MODBUS_RTU;
    frame.endpointHash = kEndpoint;
    // The routing key is built from the same endpoint and device id that the frame carries.
    frame.deviceId = -1;
    frame.routingKey = makeRoutingKey(kEndpoint, -1);
    for (auto _ : state)
        benchmark::DoNotOptimize(PipelineEngineTestAccess::runStages234(engine, frame));
    // One item is one register, so each iteration counts as ten items.
    state.SetItemsProcessed(state.iterations() * kRegisters);

    // The logging rules and the entries added to the process-wide registries are undone here, so
    // later benchmarks in the same process do not see them.
    QLoggingCategory::setFilterRules(QString());
    quarnel::message_bus::pipeline::DynamicRuleRegistry::instance().removeTransformRule(transform.id);
    for (int reg = 0; reg < kRegisters; ++reg)
        MappingRegistry::instance().remove(keyOf(reg));
}
BENCHMARK(BM_RunStages234TenRegisters);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
