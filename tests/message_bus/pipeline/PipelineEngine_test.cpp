#include "message_bus/pipeline/PipelineEngine.h"

#include "core/logging/LogHandler.h"
#include "core/plugin_system/PluginManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::PipelineRuntimeConfig;

struct CapturedLines {
    CapturedLines()
    {
        quarnel::core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            if (type == QtCriticalMsg)
                criticals << line;
            if (type == QtWarningMsg)
                warnings << line;
        });
    }
    ~CapturedLines() { quarnel::core::logging::setLogSinkForTesting({}); }
    QStringList criticals;
    QStringList warnings;
};

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(PipelineEngine, RuntimeConfigReaderAppliesDefaultsAndClamps)
{
    struct Case {
        const char* name;
        const char* json;
        const char* expected;
    };
    // The report's keys are sorted by QJsonObject; every value must be a JSON number or boolean.
    const Case cases[] = {
        {"empty object gives the reader's defaults", "{}",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
        {"explicit values within bounds",
         R"({"parallelPipeline":false,"parseWorkerCount":4,"orderedEgress":false,"framedQueueMax":100,"maxReorderDepth":32,"other":1})",
         R"({"framedQueueMax":100,"maxReorderDepth":32,"orderedEgress":false,"parallelPipeline":false,"parseWorkerCount":4})"},
        {"zero workers become one", R"({"parseWorkerCount":0})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":1})"},
        {"negative workers become one", R"({"parseWorkerCount":-5})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":1})"},
        {"a fraction is not a count: default", R"({"parseWorkerCount":2.5})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
        {"huge worker count is capped", R"({"parseWorkerCount":2147483647})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":64})"},
        {"out of 32-bit range: default", R"({"parseWorkerCount":1e12,"framedQueueMax":-1e12})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
        {"small queue and reorder depths are raised", R"({"framedQueueMax":10,"maxReorderDepth":1})",
         R"({"framedQueueMax":64,"maxReorderDepth":16,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
        {"wrong JSON types give the defaults",
         R"({"parallelPipeline":"no","orderedEgress":0,"parseWorkerCount":"8","framedQueueMax":true,"maxReorderDepth":null})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLines captured;
        PipelineEngine engine(8);
        engine.loadRuntimeConfigFromJson(parse(c.json));
        EXPECT_EQ(compact(engine.runtimeConfigJson()), QString::fromUtf8(c.expected));
        EXPECT_EQ(captured.criticals.size(), QByteArray(c.json) == "{}" ? 1 : 0);
    }
}

TEST(PipelineEngine, EmptyConfigIsReportedAsCritical)
{
    CapturedLines captured;
    PipelineEngine engine(8);
    engine.loadRuntimeConfigFromJson(QJsonObject());
    ASSERT_EQ(captured.criticals.size(), 1);
    EXPECT_TRUE(captured.criticals.first().endsWith(QStringLiteral("] PipelineEngine: runtime config is empty")))
        << captured.criticals.first().toStdString();
}

TEST(PipelineEngine, SetRuntimeConfigStoresValuesUnclamped)
{
    PipelineEngine engine(8);
    PipelineRuntimeConfig cfg;
    cfg.parallelPipeline = true;
    cfg.parseWorkerCount = 0;
    cfg.framedQueueMax = 0;
    cfg.maxReorderDepth = 0;
    engine.setRuntimeConfig(cfg);
    EXPECT_EQ(compact(engine.runtimeConfigJson()),
              QStringLiteral(R"({"framedQueueMax":0,"maxReorderDepth":0,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":0})"));
}

TEST(PipelineEngine, CountersReportAndReset)
{
    PipelineEngine engine(8);
    engine.loadRuntimeConfigFromJson(parse(R"({"parallelPipeline":true})"));
    // A stopped engine refuses every chunk and counts it.
    RawBusMessage chunk;
    chunk.endpointHash = 5;
    EXPECT_FALSE(engine.enqueueIngress(chunk));
    EXPECT_FALSE(engine.enqueueIngress(chunk));
    EXPECT_EQ(compact(engine.countersJson()), QStringLiteral(R"({"drop":2,"error":0,"in":0,"mergeDrop":0,"out":0})"));
    EXPECT_EQ(engine.counters().drop.load(), 2u);

    engine.resetCounters();
    EXPECT_EQ(compact(engine.countersJson()), QStringLiteral(R"({"drop":0,"error":0,"in":0,"mergeDrop":0,"out":0})"));
    // Nothing was started by the refused chunks.
    EXPECT_EQ(engine.status().value(QStringLiteral("endpointFramerCount")).toInt(), 0);
}

TEST(PipelineEngine, EgressRingHandsFramesOverInOrderUpToItsCapacity)
{
    auto pool = std::make_shared<MemoryPool>(4, 4);
    PipelineEngine engine(2);
    for (quint32 i = 1; i <= 2; ++i) {
        RawBusMessage frame;
        frame.endpointHash = i;
        frame.payload = PayloadRef{pool->allocate(1), 0, 1};
        EXPECT_TRUE(engine.enqueueEgress(std::move(frame)));
    }
    RawBusMessage third;
    third.endpointHash = 3;
    EXPECT_FALSE(engine.enqueueEgress(third));

    RawBusMessage out;
    ASSERT_TRUE(engine.tryPopEgress(out));
    EXPECT_EQ(out.endpointHash, 1u);
    ASSERT_TRUE(engine.tryPopEgress(out));
    EXPECT_EQ(out.endpointHash, 2u);
    EXPECT_TRUE(out.payload.valid());
    RawBusMessage untouched;
    untouched.endpointHash = 99;
    EXPECT_FALSE(engine.tryPopEgress(untouched));
    EXPECT_EQ(untouched.endpointHash, 99u);
    // The hand-over is not counted.
    EXPECT_EQ(compact(engine.countersJson()), QStringLiteral(R"({"drop":0,"error":0,"in":0,"mergeDrop":0,"out":0})"));
}

TEST(PipelineEngine, StatusOfAStoppedEngine)
{
    PipelineEngine engine(4096);
    const QJsonObject s = engine.status();
    const QStringList expectedKeys = {
        "counters", "egressQueueCapacity", "endpointFramerCount", "framerSessionCount", "hasPluginManager",
        "ingressQueueCapacity", "mapperSessionCount", "parseWorkerCount", "parserSessionCount", "running",
        "runtimeConfig", "trackedEndpointCount",
    };
    EXPECT_EQ(s.keys(), expectedKeys);
    EXPECT_EQ(s.value(QStringLiteral("running")), QJsonValue(false));
    EXPECT_EQ(s.value(QStringLiteral("hasPluginManager")), QJsonValue(false));
    EXPECT_EQ(s.value(QStringLiteral("parseWorkerCount")), QJsonValue(0));
    EXPECT_EQ(s.value(QStringLiteral("ingressQueueCapacity")), QJsonValue(4096));
    EXPECT_EQ(s.value(QStringLiteral("egressQueueCapacity")), QJsonValue(4096));
    EXPECT_EQ(s.value(QStringLiteral("trackedEndpointCount")), QJsonValue(0));
    EXPECT_EQ(s.value(QStringLiteral("counters")).toObject(), engine.countersJson());
    // The record's own default is single mode until a configuration is loaded.
    EXPECT_EQ(s.value(QStringLiteral("runtimeConfig")).toObject().value(QStringLiteral("parallelPipeline")),
              QJsonValue(false));
}

TEST(PipelineEngine, StatusListsThePluginIdsOnlyWithAPluginManager)
{
    PipelineEngine engine(8);
    engine.setPluginManager(std::make_shared<PluginManager>());
    const QJsonObject s = engine.status();
    EXPECT_EQ(s.value(QStringLiteral("hasPluginManager")), QJsonValue(true));
    for (const char* key : {"parserPlugins", "framerPlugins", "mapperPlugins"}) {
        ASSERT_TRUE(s.value(QLatin1String(key)).isArray()) << key;
        EXPECT_TRUE(s.value(QLatin1String(key)).toArray().isEmpty()) << key;
    }
}

TEST(PipelineEngine, StartWithoutPoolStaysStopped)
{
    CapturedLines captured;
    PipelineEngine engine(8);
    engine.loadRuntimeConfigFromJson(parse(R"({"parallelPipeline":true})"));
    engine.start();
    const QJsonObject s = engine.status();
    EXPECT_EQ(s.value(QStringLiteral("running")), QJsonValue(false));
    EXPECT_EQ(s.value(QStringLiteral("parseWorkerCount")), QJsonValue(0));
    ASSERT_EQ(captured.criticals.size(), 1);
    EXPECT_TRUE(captured.criticals.first().endsWith(QStringLiteral("] PipelineEngine::start: memory pool not set")));
    engine.stop(); // stopping a stopped engine does nothing
}

} // namespace
