/*
 * Exercises PipelineEngine through its public calls: reading the runtime configuration from JSON,
 * the counters, the egress ring, the status report, and a start refused for lack of a memory pool.
 * CapturedLines routes critical and warning log lines into two lists for as long as the object
 * lives, so tests can count and match them. Reports are compared as compact JSON text built by
 * compact, and inputs are written as JSON text read by parse. Each test builds its own engine, and
 * the constructor argument is the capacity reported for both queues and the size of the egress
 * ring.
 */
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

// Installs a test log sink on construction and takes it away on destruction, so lines are captured
// only while the object lives. Lines of any severity other than critical or warning are dropped.
struct CapturedLines {
    CapturedLines()
    {
        // The lambda holds this, which is why the destructor must take the sink away before the
        // lists are destroyed.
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

// Compact output has no spaces and QJsonObject keeps its keys sorted, so expected strings are
// written in key order without whitespace.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON object yields an empty object, the same input the reader gets from "{}".
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Every value not taken as written is named in one warning with what is used instead; the values in
// effect stay the reader's.
TEST(PipelineEngine, RuntimeConfigReaderAppliesDefaultsAndClampsAndNamesWhatItReplaced)
{
    // The cases show these bounds and defaults: parseWorkerCount runs from 1 to 64 with default 2,
    // framedQueueMax is at least 64 with default 4096, maxReorderDepth is at least 16 with default
    // 256, and both flags default to true. A number out of bounds is clamped, so 1000 gives 64. A
    // fractional number or one beyond 32 bits falls back to the default instead, so 2.5 gives 2
    // and 1e12 gives 2. Warnings follow the reader's key order, not the input's. Unknown keys such
    // as "other" are ignored without a warning.
    struct Case {
        const char* name;
        const char* json;
        const char* expected;
        std::vector<const char*> warnings = {}; // one line each, after the file
    };
    // The report's keys are sorted by QJsonObject; every value must be a JSON number or boolean.
    const Case cases[] = {
        {"empty object gives the reader's defaults", "{}",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})"},
        {"explicit values within bounds",
         R"({"parallelPipeline":false,"parseWorkerCount":4,"orderedEgress":false,"framedQueueMax":100,"maxReorderDepth":32,"other":1})",
         R"({"framedQueueMax":100,"maxReorderDepth":32,"orderedEgress":false,"parallelPipeline":false,"parseWorkerCount":4})"},
        {"the bounds themselves are taken", R"({"parseWorkerCount":64,"framedQueueMax":64,"maxReorderDepth":16})",
         R"({"framedQueueMax":64,"maxReorderDepth":16,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":64})"},
        {"zero workers become one", R"({"parseWorkerCount":0})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":1})",
         {R"(key= "pipeline.parseWorkerCount" given= 0 used= 1 (below 1))"}},
        {"negative workers become one", R"({"parseWorkerCount":-5})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":1})",
         {R"(key= "pipeline.parseWorkerCount" given= -5 used= 1 (below 1))"}},
        {"a fraction is not a count: default", R"({"parseWorkerCount":2.5})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})",
         {R"(key= "pipeline.parseWorkerCount" given= 2.5 used= 2 (not a whole number in the 32-bit range))"}},
        {"a worker count above the bound is capped", R"({"parseWorkerCount":1000})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":64})",
         {R"(key= "pipeline.parseWorkerCount" given= 1000 used= 64 (above 64))"}},
        {"huge worker count is capped", R"({"parseWorkerCount":2147483647})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":64})",
         {R"(key= "pipeline.parseWorkerCount" given= 2147483647 used= 64 (above 64))"}},
        {"out of 32-bit range: default", R"({"parseWorkerCount":1e12,"framedQueueMax":-1e12})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})",
         {R"(key= "pipeline.parseWorkerCount" given= 1000000000000 used= 2 (not a whole number in the 32-bit range))",
          R"(key= "pipeline.framedQueueMax" given= -1000000000000 used= 4096 (not a whole number in the 32-bit range))"}},
        {"small queue and reorder depths are raised", R"({"framedQueueMax":10,"maxReorderDepth":1})",
         R"({"framedQueueMax":64,"maxReorderDepth":16,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})",
         {R"(key= "pipeline.framedQueueMax" given= 10 used= 64 (below 64))",
          R"(key= "pipeline.maxReorderDepth" given= 1 used= 16 (below 16))"}},
        {"wrong JSON types give the defaults",
         R"({"parallelPipeline":"false","orderedEgress":0,"parseWorkerCount":"4","framedQueueMax":true,"maxReorderDepth":null})",
         R"({"framedQueueMax":4096,"maxReorderDepth":256,"orderedEgress":true,"parallelPipeline":true,"parseWorkerCount":2})",
         {R"(key= "pipeline.parallelPipeline" given= "false" used= true (not a JSON boolean))",
          R"(key= "pipeline.parseWorkerCount" given= "4" used= 2 (not a whole number in the 32-bit range))",
          R"(key= "pipeline.orderedEgress" given= 0 used= true (not a JSON boolean))",
          R"(key= "pipeline.framedQueueMax" given= true used= 4096 (not a whole number in the 32-bit range))",
          R"(key= "pipeline.maxReorderDepth" given= null used= 256 (not a whole number in the 32-bit range))"}},
    };
    const QString source = QStringLiteral("/etc/q/daemon_config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so each case starts with empty lists and the sink is taken away
        // between cases.
        CapturedLines captured;
        // A fresh engine per case, so values loaded by one case cannot carry into the next.
        PipelineEngine engine(8);
        engine.loadRuntimeConfigFromJson(parse(c.json), source);
        EXPECT_EQ(compact(engine.runtimeConfigJson()), QString::fromUtf8(c.expected));
        // Only the "{}" case expects the critical line for an empty configuration; the test finds
        // that case by comparing the raw input text.
        EXPECT_EQ(captured.criticals.size(), QByteArray(c.json) == "{}" ? 1 : 0);
        // ASSERT ends the case before the loop below can index past the captured warnings; on
        // failure every captured line is printed.
        ASSERT_EQ(captured.warnings.size(), qsizetype(c.warnings.size())) << captured.warnings.join('\n').toStdString();
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            // Only the tail is matched, so whatever the line holds up to its closing bracket is
            // not checked. The file path and the case's key, given and used values all have to
            // appear in that tail.
            const QString expected = QStringLiteral("] PipelineEngine: configuration value replaced file= \"%1\" %2")
                                         .arg(source, QString::fromUtf8(c.warnings[i]));
            EXPECT_TRUE(captured.warnings.at(qsizetype(i)).endsWith(expected)) << captured.warnings.at(qsizetype(i)).toStdString();
        }
    }
}

// The one-argument call is accepted, so the source path is optional; an empty object is reported
// once as critical.
TEST(PipelineEngine, EmptyConfigIsReportedAsCritical)
{
    CapturedLines captured;
    PipelineEngine engine(8);
    engine.loadRuntimeConfigFromJson(QJsonObject());
    ASSERT_EQ(captured.criticals.size(), 1);
    EXPECT_TRUE(captured.criticals.first().endsWith(QStringLiteral("] PipelineEngine: runtime config is empty")))
        << captured.criticals.first().toStdString();
}

// setRuntimeConfig stores the record as given, so zeros that the JSON reader would raise appear
// unchanged. orderedEgress was left at the record's default and reports true.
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

// A stopped engine refuses ingress even with parallel mode loaded. The drop counter shows in both
// countersJson and counters(), and resetCounters sets all five values back to zero.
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

// The constructor argument 2 is the egress ring's capacity: two frames are accepted, a third is
// refused, and pops return them first in, first out.
TEST(PipelineEngine, EgressRingHandsFramesOverInOrderUpToItsCapacity)
{
    // Declared before the engine so it is destroyed after it and after every frame whose payload
    // came from it.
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
    // Popping an empty ring returns false and leaves the target as it was, which the 99 shows.
    EXPECT_FALSE(engine.tryPopEgress(untouched));
    EXPECT_EQ(untouched.endpointHash, 99u);
    // The hand-over is not counted.
    EXPECT_EQ(compact(engine.countersJson()), QStringLiteral(R"({"drop":0,"error":0,"in":0,"mergeDrop":0,"out":0})"));
}

// A stopped engine without a plugin manager reports exactly these twelve keys, and
// QJsonObject::keys returns them sorted, hence the alphabetical list. No workers run, so
// parseWorkerCount is 0, and both capacities echo the constructor argument.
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

// Setting a manager adds three array keys to the status, and with a newly made manager each array
// is empty.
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

// start needs a memory pool. Without one it logs one critical line, and the engine reports not
// running with no workers.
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
