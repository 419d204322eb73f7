/*
 * Tests each stage PipelineEngine runs on a frame, one at a time. These are stage two's parser and
 * mapper sessions with the lookup and discovery hooks handed to mappers, transform rules and
 * enrichment, the validator, and the exact info lines the stage driver logs. A global gtest
 * environment writes a one-entry metadata dictionary and points QUARNEL_CONFIG_DIR at it before
 * any test runs, because the filters load the dictionary once per process. Rig wires a fake parser
 * and a fake mapper into a PluginManager and an engine, and PipelineEngineTestAccess forwards to
 * the private stages. Tests share the registry and discovery singletons, so most of them remove
 * what they add.
 */
#include "message_bus/pipeline/PipelineEngine.h"

#include "FakeStagePlugins.h"
#include "core/logging/LogHandler.h"
#include "core/metadata/ProfileRegistry.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "message_bus/pipeline/stages/3_filters/ProtocolParseFilter.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarnel::message_bus::pipeline {

// Each static member only forwards to the engine's stage method of the same name, so tests can run
// one stage in isolation.
struct PipelineEngineTestAccess {
    static bool runStages234(PipelineEngine& e, const core::models::RawBusMessage& frame)
    {
        return e.runStages234(frame);
    }
    static std::vector<core::models::DOMMessage> stage2Parser(PipelineEngine& e,
                                                             const core::models::RawBusMessage& frame)
    {
        return e.stage2Parser(frame);
    }
    static bool stage4Validator(const PipelineEngine& e, const core::models::DOMMessage& msg)
    {
        return e.stage4Validator(msg);
    }
    static core::models::EnrichedMessage applyTransformAndEnrich(const PipelineEngine& e,
                                                                 const core::models::RawBusMessage& frame,
                                                                 core::models::DOMMessage& msg)
    {
        return e.applyTransformAndEnrich(frame, msg);
    }
};

} // namespace quarnel::message_bus::pipeline

namespace {

using namespace quarnel::test;
using quarnel::core::metadata::ProfileRegistry;
using quarnel::core::models::DataQuality;
using quarnel::core::models::DOMValue;
using quarnel::core::models::EnrichedMessage;
using quarnel::core::models::makeCompositeKey;
using quarnel::core::plugin_system::MappingLookupResult;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::TransformRule;
using Access = quarnel::message_bus::pipeline::PipelineEngineTestAccess;

// The stage filters load the dictionary once per process, so its directory is set before any test.
class DictionaryEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. A failed ASSERT here only returns from SetUp; it does not
    // leave the variable unset silently, because gtest records the failure.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(quarnel::test::writeFile(m_dir.filePath("metadata_dictionary.json"), R"({"catalogVersion": "cat-1", "metadatas": [
            {"metadataId": "m.temp", "name": "Temperature", "unit": "degC", "domain": "PROCESS_PARAM",
             "minValue": 0, "maxValue": 100}
        ]})"));
        qputenv("QUARNEL_CONFIG_DIR", m_dir.path().toUtf8());
    }

private:
    // Kept as a member so the directory and its dictionary live for the whole run; QTemporaryDir
    // deletes them when destroyed.
    QTemporaryDir m_dir;
};
// Registered during static initialisation, so it is in place before RUN_ALL_TESTS; gtest takes
// ownership of the environment object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DictionaryEnvironment);

// The defaults mean no device (-1) and endpoint 0x1234. The routingKey is derived from the same
// two values, so it always agrees with the frame's fields.
RawBusMessage frameOf(ProtocolType protocol, qint32 deviceId = -1, quint32 endpointHash = 0x1234)
{
    RawBusMessage frame;
    frame.protocol = protocol;
    frame.deviceId = deviceId;
    frame.endpointHash = endpointHash;
    frame.routingKey = quarnel::core::models::makeRoutingKey(endpointHash, deviceId);
    return frame;
}

// Members are constructed in declaration order, so parser, mapper and plugins exist before the
// engine is built and then given the manager.
struct Rig {
    explicit Rig(FakeMapperPlugin::MapFn mapFn, ProtocolType protocol = ProtocolType::MODBUS_RTU)
        : parser(std::make_shared<FakeParserPlugin>("fake_parser", protocol)),
          mapper(std::make_shared<FakeMapperPlugin>("fake_mapper", protocol, std::move(mapFn))),
          plugins(std::make_shared<PluginManager>()),
          engine(16)
    {
        plugins->registerProtocolPlugin(parser);
        plugins->registerProtocolMapperPlugin(mapper);
        engine.setPluginManager(plugins);
    }

    std::shared_ptr<FakeParserPlugin> parser;
    std::shared_ptr<FakeMapperPlugin> mapper;
    std::shared_ptr<PluginManager> plugins;
    PipelineEngine engine;
};

// Returns a mapper function that always emits one message: id m1, pointId p/1, no metadata id,
// value 1.0.
FakeMapperPlugin::MapFn oneMessage()
{
    return [](const MapperSessionContext&, const RawBusMessage&) {
        return std::vector<DOMMessage>{makeMessage("m1", "p/1", "", 1.0)};
    };
}

TEST(PipelineEngineStagesTest, LookupPrecedence)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Defines three profiles: a wildcard RTU profile for registers 5 and 9, device 7's RTU profile
    // for register 5 only, and a wildcard TCP profile for register 5.
    ASSERT_TRUE(quarnel::test::writeFile(dir.filePath("device_profiles.json"), R"({"catalogVersion": "p1", "profiles": [
        {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
            {"pointId": "any/r5", "metadataId": "m.any5", "registerAddress": 5, "byteLength": 2, "scaleFactor": 0.5},
            {"pointId": "any/r9", "metadataId": "m.any9", "registerAddress": 9, "byteLength": 2}]},
        {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [
            {"pointId": "dev7/r5", "metadataId": "m.d5", "registerAddress": 5, "byteLength": 2}]},
        {"deviceId": "*", "protocol": "modbus_tcp", "mappings": [
            {"pointId": "tcp/r5", "metadataId": "m.t5", "registerAddress": 5, "byteLength": 2}]}
    ]})"));
    ASSERT_TRUE(ProfileRegistry::instance().loadFromFile(dir.filePath("device_profiles.json")));

    // Adds two runtime rules on endpoint 0x1234, at registers 9 and 100. The second, bare, copies
    // the first but has an empty pointId.
    const quint64 ruledKey = makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 1, 9);
    const quint64 bareRuleKey = makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 1, 100);
    MappingRule rule;
    rule.compositeKey = ruledKey;
    rule.domPath = "rt/dom9";
    rule.pointId = "rt/point9";
    rule.scale = 2;
    rule.unit = "bar";
    rule.metadataId = "m.rt9";
    ASSERT_TRUE(MappingRegistry::instance().upsert(rule));
    MappingRule bare = rule;
    bare.compositeKey = bareRuleKey;
    bare.domPath = "rt/dom100";
    bare.pointId.clear();
    ASSERT_TRUE(MappingRegistry::instance().upsert(bare));

    Rig rig(oneMessage());
    // One stage-two call creates the mapper session; the lookup under test is taken from the
    // context the mapper received on that call.
    ASSERT_EQ(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).size(), 1u);
    const MapperSessionContext context = rig.mapper->lastContext();
    ASSERT_NE(context.mappingLookup, nullptr);

    struct Case {
        const char* name;
        ProtocolType protocol;
        qint32 deviceId;
        quint64 key;
        QString pointId; // empty: no result
        QString sourceTag;
    };
    // The cases expect this order. A runtime rule wins over any profile and matches even a TCP
    // frame. A profile entry is matched by register alone, so endpoint 0xBEEF with slave 77 still
    // finds any/r5. Device 7 uses its own profile first and falls back to the wildcard for
    // register 9. A TCP frame finds nothing, even though a TCP profile for register 5 exists.
    const Case cases[] = {
        {"runtime rule before the profile", ProtocolType::MODBUS_RTU, -1, ruledKey, "rt/point9", "mapping"},
        {"empty pointId falls back to domPath", ProtocolType::MODBUS_RTU, -1, bareRuleKey, "rt/dom100", "mapping"},
        {"runtime rule whatever the protocol", ProtocolType::MODBUS_TCP, -1, ruledKey, "rt/point9", "mapping"},
        {"wildcard profile by register only", ProtocolType::MODBUS_RTU, -1,
         makeCompositeKey(0xBEEF, ProtocolType::MODBUS_RTU, 77, 5), "any/r5", "profile"},
        {"device's own profile first", ProtocolType::MODBUS_RTU, 7,
         makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 1, 5), "dev7/r5", "profile"},
        {"device profile without the register falls back to the wildcard", ProtocolType::MODBUS_RTU, 7,
         makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 2, 9), "any/r9", "profile"},
        {"MODBUS_TCP never asks the profiles", ProtocolType::MODBUS_TCP, -1,
         makeCompositeKey(0x1234, ProtocolType::MODBUS_TCP, 1, 5), "", ""},
        {"unmapped register", ProtocolType::MODBUS_RTU, -1,
         makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 1, 6), "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<MappingLookupResult> result =
            context.mappingLookup->find(frameOf(c.protocol, c.deviceId), c.key);
        // An ASSERT is used here so that a missing result stops the test before result is
        // dereferenced below.
        ASSERT_EQ(result.has_value(), !c.pointId.isEmpty()) << c.name;
        if (!result)
            continue;
        EXPECT_EQ(result->pointId, c.pointId) << c.name;
        EXPECT_EQ(result->sourceTag, c.sourceTag) << c.name;
    }

    // Fields copied by name.
    const auto fromRule = context.mappingLookup->find(frameOf(ProtocolType::MODBUS_RTU), ruledKey);
    ASSERT_TRUE(fromRule);
    EXPECT_EQ(fromRule->domPath, "rt/dom9");
    EXPECT_EQ(fromRule->scale, 2.0);
    EXPECT_EQ(fromRule->unit, "bar");
    EXPECT_EQ(fromRule->metadataId, "m.rt9");
    // A profile hit on register 5 comes from the wildcard entry. Its domPath equals the pointId
    // "any/r5", and its scale 0.5 comes from scaleFactor.
    const auto fromProfile = context.mappingLookup->find(frameOf(ProtocolType::MODBUS_RTU),
                                                         makeCompositeKey(1, ProtocolType::MODBUS_RTU, 1, 5));
    ASSERT_TRUE(fromProfile);
    EXPECT_EQ(fromProfile->domPath, "any/r5");
    EXPECT_EQ(fromProfile->scale, 0.5);
    EXPECT_EQ(fromProfile->metadataId, "m.any5");

    // Removes the two runtime rules so they do not reach other tests through the singleton.
    MappingRegistry::instance().remove(ruledKey);
    MappingRegistry::instance().remove(bareRuleKey);
}

TEST(PipelineEngineStagesTest, DiscoverySinkAndSwitchReachThePoolAtCallTime)
{
    Rig rig(oneMessage());
    DiscoveryPool& pool = DiscoveryPool::instance();
    // The pool is process-wide, so it is stopped and emptied first to make the sample counts below
    // start from zero.
    pool.stopSniffing();
    pool.clear();
    ASSERT_EQ(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).size(), 1u);
    const MapperSessionContext context = rig.mapper->lastContext();
    // sniffingEnabled is a callable. This line checks only that it is set; its result is checked
    // further down.
    ASSERT_TRUE(context.sniffingEnabled);
    ASSERT_NE(context.discoverySink, nullptr);
    EXPECT_TRUE(context.params.isEmpty());

    quarnel::core::plugin_system::DiscoveryRecord record;
    record.compositeKey = makeCompositeKey(0x1234, ProtocolType::MODBUS_RTU, 3, 40);
    record.endpointHash = 0x1234;
    record.protocol = ProtocolType::MODBUS_RTU;
    record.slaveId = 3;
    record.registerAddress = 40;
    record.rawValue = 17;
    record.lastSeenMs = 1000;

    // Sniffing is off when the session is built and still off here, so the report is dropped and
    // the pool stays empty.
    EXPECT_FALSE(context.sniffingEnabled());
    context.discoverySink->reportUnmapped(record); // dropped by the pool while discovery is off
    EXPECT_EQ(pool.status().value("sampleCount").toInteger(), 0);

    // Turning sniffing on after the session exists changes what both the callable and the sink
    // see. This shows they read the pool's state when called, not when the session was made.
    pool.startSniffing(0); // after the session was made
    EXPECT_TRUE(context.sniffingEnabled());
    context.discoverySink->reportUnmapped(record);
    const QJsonArray samples = pool.listSamples(0, 10, 0, ProtocolType::UNKNOWN, {});
    ASSERT_EQ(samples.size(), 1);
    const QJsonObject sample = samples[0].toObject();
    // The sample keeps the record's fields: the composite key as a decimal string, slave 3,
    // register 40 and raw value 17.
    EXPECT_EQ(sample.value("compositeKey").toString(), QString::number(record.compositeKey));
    EXPECT_EQ(sample.value("slaveId").toInt(), 3);
    EXPECT_EQ(sample.value("registerAddress").toInt(), 40);
    EXPECT_EQ(sample.value("rawValue").toDouble(), 17.0);
    // Leaves the pool stopped and empty for later tests.
    pool.stopSniffing();
    pool.clear();
}

TEST(PipelineEngineStagesTest, ParseAndMapFailuresYieldNothingAndRetryCreation)
{
    {
        // With no plugin manager set, stage two yields nothing.
        PipelineEngine noPlugins(16);
        EXPECT_TRUE(Access::stage2Parser(noPlugins, frameOf(ProtocolType::MODBUS_RTU)).empty());
    }
    {
        Rig rig(oneMessage());
        // The rig registers only RTU plug-ins, so a TCP frame finds no parser and creates no
        // session.
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_TCP)).empty()); // no plug-in
        // While the parser refuses to make sessions, each call tries again, so two calls give two
        // attempts. The first success at the third attempt is then reused by the next call, so the
        // count stops at 3.
        rig.parser->makeSessions = false;
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).empty());
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).empty());
        EXPECT_EQ(rig.parser->sessionsCreated.load(), 2); // an empty entry does not stick
        rig.parser->makeSessions = true;
        EXPECT_EQ(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).size(), 1u);
        EXPECT_EQ(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).size(), 1u);
        EXPECT_EQ(rig.parser->sessionsCreated.load(), 3);

        // A failing parse yields no messages but leaves the session in place.
        rig.parser->parseResult = false;
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU)).empty());
        rig.parser->parseResult = true;

        // The new endpoint 0x99 gets one parser session, kept while the mapper fails. Parser
        // sessions therefore total 3 + 1 = 4. Mapper sessions total 1 for 0x1234 plus 3 attempts
        // for 0x99 = 4.
        rig.mapper->makeSessions = false;
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 0x99)).empty());
        EXPECT_TRUE(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 0x99)).empty());
        rig.mapper->makeSessions = true;
        EXPECT_EQ(Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 0x99)).size(), 1u);
        // Endpoints 0x1234 and 0x99: one session each in both tables (creation retried twice for 0x99).
        EXPECT_EQ(rig.parser->sessionsCreated.load(), 4);
        EXPECT_EQ(rig.mapper->sessionsCreated.load(), 4);
        // Failed attempts leave no entry behind, so each table holds exactly one session per
        // endpoint.
        const QJsonObject status = rig.engine.status();
        EXPECT_EQ(status.value("parserSessionCount").toInt(), 2);
        EXPECT_EQ(status.value("mapperSessionCount").toInt(), 2);
    }
    {
        // A parser without a mapper: parsed, but no messages.
        auto parser = std::make_shared<FakeParserPlugin>("lonely", ProtocolType::CAN_RAW);
        auto plugins = std::make_shared<PluginManager>();
        plugins->registerProtocolPlugin(parser);
        PipelineEngine engine(16);
        engine.setPluginManager(plugins);
        EXPECT_TRUE(Access::stage2Parser(engine, frameOf(ProtocolType::CAN_RAW)).empty());
        EXPECT_FALSE(Access::runStages234(engine, frameOf(ProtocolType::CAN_RAW)));
        EXPECT_EQ(parser->sessionsCreated.load(), 1);
    }
}

TEST(PipelineEngineStagesTest, DeviceContextThroughStageTwo)
{
    // The mapper returns one message with a pointId and metadata id, and one bare message that
    // carries its own endpointHash attribute.
    Rig rig([](const MapperSessionContext&, const RawBusMessage&) {
        DOMMessage withPoint = makeMessage("a", "p/a", "m.temp", 1.0);
        DOMMessage bare = makeMessage("b", "", "", 2.0);
        bare.attributes.insert("endpointHash", "mapper's");
        return std::vector<DOMMessage>{withPoint, bare};
    });
    struct Case {
        const char* name;
        qint32 deviceId;
        quint32 endpointHash;
        bool runtimeDeviceId;
    };
    // The cases cover no device id (-1), device id 0, and an endpoint hash with its top bit set.
    const Case cases[] = {
        {"no device id is not looked up", -1, 0x1234, false},
        {"device id 0 is looked up", 0, 0x1234, true},
        {"top bit set stays positive", -1, 0x80000001u, false},
    };
    for (const Case& c : cases) {
        const auto messages = Access::stage2Parser(rig.engine, frameOf(ProtocolType::MODBUS_RTU, c.deviceId, c.endpointHash));
        ASSERT_EQ(messages.size(), 2u) << c.name;
        for (const DOMMessage& m : messages) {
            // The frame's endpointHash replaces the mapper's attribute. 0x80000001 must read back
            // as 2147483649, not as a negative number.
            EXPECT_EQ(m.attributes.value("endpointHash").toInteger(), qint64(c.endpointHash)) << c.name;
            // The cases expect runtimeDeviceId only for device id 0, not for -1.
            EXPECT_EQ(m.attributes.contains("runtimeDeviceId"), c.runtimeDeviceId) << c.name;
            EXPECT_FALSE(m.attributes.contains("deviceEndpoint")) << c.name; // no device registry yet
        }
        EXPECT_EQ(messages[0].attributes.value("pointId").toString(), "p/a") << c.name;
        EXPECT_EQ(messages[0].attributes.value("metadataId").toString(), "m.temp") << c.name;
        // A message with an empty pointId and metadata id gets neither attribute.
        EXPECT_FALSE(messages[1].attributes.contains("pointId")) << c.name;
        EXPECT_FALSE(messages[1].attributes.contains("metadataId")) << c.name;
    }
}

TEST(PipelineEngineStagesTest, TransformRulesAndEnrichment)
{
    Rig rig(oneMessage());
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    const quint32 ep = 0x5150;
    // Three rules, each scoped to its own endpoint: ep applies 2v+5 with unit psi, ep+1 keeps the
    // default fields, and ep+2 scales by NaN.
    TransformRule affine;
    affine.id = "r.affine";
    affine.scope.endpointHash = ep;
    affine.scale = 2;
    affine.offset = 5;
    affine.unit = "psi";
    ASSERT_TRUE(rules.addTransformRule(affine));
    TransformRule identity;
    identity.id = "r.identity";
    identity.scope.endpointHash = ep + 1;
    ASSERT_TRUE(rules.addTransformRule(identity));
    TransformRule toNan;
    toNan.id = "r.nan";
    toNan.scope.endpointHash = ep + 2;
    toNan.scale = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(rules.addTransformRule(toNan));

    struct Case {
        const char* name;
        quint32 endpointHash;
        QString metadataId;
        DOMValue in;
        DOMValue out;
        QVector<QString> trace;
        QString unitAttribute;
        QString enrichedUnit;
    };
    // For ep, int 10 becomes 2 * 10 + 5 = 25.0, traced as "transform:r.affine 10->25". With
    // metadata m.temp, the enriched unit comes from the dictionary (degC) while the unit attribute
    // stays psi. The identity rule adds no trace but still turns 7 into a double. NaN counts as a
    // change, so it is traced. ep+3 has no rule, so the uint32 alternative is kept.
    const Case cases[] = {
        {"2v+5 turns int 10 into 25.0", ep, "", std::int32_t{10}, 25.0, {"transform:r.affine 10->25"}, "psi",
         "psi"},
        {"dictionary unit before the rule's", ep, "m.temp", std::int32_t{10}, 25.0,
         {"transform:r.affine 10->25"}, "psi", "degC"},
        {"identity: no trace, but a double", ep + 1, "", std::int32_t{7}, 7.0, {}, "", ""},
        {"NaN counts as a change", ep + 2, "", 3.0, std::numeric_limits<double>::quiet_NaN(),
         {"transform:r.nan 3->nan"}, "", ""},
        {"no matching rule keeps the alternative", ep + 3, "", std::uint32_t{9}, std::uint32_t{9}, {}, "", ""},
    };
    for (const Case& c : cases) {
        DOMMessage m = makeMessage("m1", "", c.metadataId, c.in);
        const EnrichedMessage e = Access::applyTransformAndEnrich(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, c.endpointHash), m);
        // Compares which variant alternative is held, so an int turned into a double fails here
        // even when the numbers are equal.
        EXPECT_EQ(m.value.index(), c.out.index()) << c.name;
        const double got = quarnel::message_bus::pipeline::stages::filters::numericValue(m.value);
        const double want = quarnel::message_bus::pipeline::stages::filters::numericValue(c.out);
        // NaN never equals NaN, so two NaNs are treated as a match explicitly.
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << c.name;
        EXPECT_EQ(m.traceLog, c.trace) << c.name;
        EXPECT_EQ(m.attributes.value("unit").toString(), c.unitAttribute) << c.name;
        EXPECT_EQ(e.unit, c.enrichedUnit) << c.name;
        EXPECT_EQ(e.attributes.value("unit").toString(), c.unitAttribute) << c.name;
        EXPECT_EQ(e.pointId, "m1") << c.name; // no pointId: the message id
        // The catalog version comes from the dictionary written by the global environment.
        EXPECT_EQ(e.catalogVersion, "cat-1") << c.name;
    }
    rules.removeTransformRule("r.affine");
    rules.removeTransformRule("r.identity");
    rules.removeTransformRule("r.nan");
}

// Collects info lines containing "PipelineEngine:" and strips everything up to "] ", so expected
// lines do not depend on the log prefix. The sink captures this, so it is reset in the destructor
// before the object goes away.
class LogLines {
public:
    LogLines()
    {
        quarnel::core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            if (type == QtInfoMsg && line.contains("PipelineEngine:"))
                lines.append(line.mid(line.indexOf("] ") + 2));
        });
    }
    ~LogLines() { quarnel::core::logging::setLogSinkForTesting({}); }
    QStringList lines;
};

// The stage driver applies the rules of the frame's scope to every message of the frame.
TEST(PipelineEngineStagesTest, EveryMessageOfAFrameIsTransformed)
{
    Rig rig([](const MapperSessionContext&, const RawBusMessage&) {
        return std::vector<DOMMessage>{makeMessage("a", "", "", std::int32_t{10}), makeMessage("b", "", "", 1.5)};
    });
    TransformRule rule;
    rule.id = "r.frame";
    rule.scope.endpointHash = 0x7777;
    rule.scale = 2;
    rule.offset = 5;
    ASSERT_TRUE(DynamicRuleRegistry::instance().addTransformRule(rule));
    LogLines log;
    // On 0x7777 the rule gives a: 2 * 10 + 5 = 25 and b: 2 * 1.5 + 5 = 8, one trace each. On
    // 0x7778 no rule matches, so the values stay 10 and 1.5 with no trace.
    EXPECT_TRUE(Access::runStages234(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 0x7777)));
    EXPECT_TRUE(Access::runStages234(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 0x7778)));
    DynamicRuleRegistry::instance().removeTransformRule("r.frame");
    const QStringList expected = {
        "PipelineEngine: stage2Parser messages size= 2",
        "PipelineEngine: enriched message sourceMessageId= \"a\" logicalName= \"a\" engineeringValue= \"25\" "
        "unit= \"\" quality= 0 alarm= false traceCount= 1",
        "PipelineEngine: enriched message sourceMessageId= \"b\" logicalName= \"b\" engineeringValue= \"8\" "
        "unit= \"\" quality= 0 alarm= false traceCount= 1",
        "PipelineEngine: stage2Parser messages size= 2",
        "PipelineEngine: enriched message sourceMessageId= \"a\" logicalName= \"a\" engineeringValue= \"10\" "
        "unit= \"\" quality= 0 alarm= false traceCount= 0",
        "PipelineEngine: enriched message sourceMessageId= \"b\" logicalName= \"b\" engineeringValue= \"1.5\" "
        "unit= \"\" quality= 0 alarm= false traceCount= 0",
    };
    EXPECT_EQ(log.lines, expected);
}

TEST(PipelineEngineStagesTest, ExactLogLines)
{
    // The mapper's output depends on the endpoint: endpoint 1 gives nothing, endpoint 2 gives two
    // messages without ids, and any other endpoint gives three messages.
    Rig rig([](const MapperSessionContext&, const RawBusMessage& frame) {
        if (frame.endpointHash == 1)
            return std::vector<DOMMessage>{};
        if (frame.endpointHash == 2)
            return std::vector<DOMMessage>{makeMessage("", "x", "", 1.0), makeMessage("", "y", "", 2.0)};
        DOMMessage hot = makeMessage("t1", "plant/t1", "m.temp", 0.1 + 0.2);
        // 150 lies outside the dictionary's range of 0 to 100. The expected line shows quality 2,
        // and the name and unit taken from the dictionary.
        hot.value = 150.0; // out of the dictionary's range
        // This flag makes the driver log a derived message named "<pointId>.mirror" right after
        // its source.
        hot.attributes.insert("qn.deriveMirror", true);
        DOMMessage plain = makeMessage("c1", "", "", std::int32_t{7});
        return std::vector<DOMMessage>{makeMessage("", "dropped", "", 0.0), hot, plain};
    });
    {
        LogLines log;
        // Zero messages: the driver returns false and logs only the size line.
        EXPECT_FALSE(Access::runStages234(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 1)));
        EXPECT_EQ(log.lines, QStringList{"PipelineEngine: stage2Parser messages size= 0"});
    }
    {
        LogLines log;
        // Both messages lack an id and fail validation. The driver still returns true but logs no
        // enriched line.
        EXPECT_TRUE(Access::runStages234(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 2)));
        EXPECT_EQ(log.lines, QStringList{"PipelineEngine: stage2Parser messages size= 2"});
    }
    {
        LogLines log;
        EXPECT_TRUE(Access::runStages234(rig.engine, frameOf(ProtocolType::MODBUS_RTU, -1, 3)));
        // The message without an id ("dropped") is counted in the size line but never enriched.
        const QStringList expected = {
            "PipelineEngine: stage2Parser messages size= 3",
            "PipelineEngine: enriched message sourceMessageId= \"t1\" logicalName= \"Temperature\" "
            "engineeringValue= \"150\" unit= \"degC\" quality= 2 alarm= false traceCount= 1",
            "PipelineEngine: derived message sourceMessageId= \"plant/t1.mirror\" engineeringValue= \"150\" "
            "traceCount= 1",
            "PipelineEngine: enriched message sourceMessageId= \"c1\" logicalName= \"c1\" "
            "engineeringValue= \"7\" unit= \"\" quality= 0 alarm= false traceCount= 0",
        };
        EXPECT_EQ(log.lines, expected);
    }
}

TEST(PipelineEngineStagesTest, ValidatorNeedsAnId)
{
    PipelineEngine engine(16);
    // An empty id fails validation even when pointId and metadata id are set; an id alone is
    // enough to pass.
    EXPECT_FALSE(Access::stage4Validator(engine, makeMessage("", "p", "m", 1.0)));
    EXPECT_TRUE(Access::stage4Validator(engine, makeMessage("id", "", "", 1.0)));
}

} // namespace
