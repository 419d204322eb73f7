/*
 * Drives the pipeline's device annotation and its stage driver from several threads at once and
 * checks that nothing tears or overlaps. PipelineEngineTestAccess is declared in the engine's
 * namespace and forwards to runStages234, so worker threads can run stages two to four on a frame
 * directly. The first test has reader threads build a DeviceContext from the tree's labels while
 * the main thread reloads, upserts, marks offline and rewrites node params under the write lock.
 * The second has four workers push frames for two shared endpoints while an editor thread keeps
 * changing the rule and mapping registries. Both tests count problems in atomics and check them
 * only after every thread has been joined.
 */
#include "message_bus/pipeline/PipelineEngine.h"

#include "FakeStagePlugins.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "message_bus/pipeline/DeviceContext.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarnel::message_bus::pipeline {

// The threads reach runStages234 only through this forwarder, never by calling it on
// PipelineEngine directly.
struct PipelineEngineTestAccess {
    static bool runStages234(PipelineEngine& e, const core::models::RawBusMessage& frame)
    {
        return e.runStages234(frame);
    }
};

} // namespace quarnel::message_bus::pipeline

namespace {

using namespace quarnel::test;
using quarnel::core::models::makeCompositeKey;
using quarnel::core::plugin_system::PluginManager;
using quarnel::devices::DeviceInfo;
using quarnel::message_bus::pipeline::applyDeviceContext;
using quarnel::message_bus::pipeline::DeviceContext;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::TransformRule;
using Access = quarnel::message_bus::pipeline::PipelineEngineTestAccess;

// Data-point lines would flood the test's output; the stages run the same either way.
class QuietInfoLines {
public:
    // Turns off info messages of the default logging category, and the destructor clears the rules
    // again, so the silence lasts only as long as the object is in scope.
    QuietInfoLines() { QLoggingCategory::setFilterRules(QStringLiteral("default.info=false")); }
    ~QuietInfoLines() { QLoggingCategory::setFilterRules(QString()); }
};

// Builds four nodes, n0 to n3, on /dev/ttyUSB0 to /dev/ttyUSB3. In each node, assetId and treeRole
// carry the same generation after their first letter; generation 7 gives "A7" and "R7". The reader
// test relies on that shared suffix to spot a node read half from one write and half from another.
QJsonObject treeRoot(int generation)
{
    QJsonArray nodes;
    for (int i = 0; i < 4; ++i) {
        const QString tag = QString::number(generation);
        nodes.append(QJsonObject{{"id", QStringLiteral("n%1").arg(i)},
                                 {"endpoint", QStringLiteral("/dev/ttyUSB%1").arg(i)},
                                 {"params", QJsonObject{{"assetId", "A" + tag}, {"treeRole", "R" + tag}}}});
    }
    return QJsonObject{{"device_tree", nodes}};
}

// Pipeline threads annotate frames from a tree that the main thread keeps reloading, appending to,
// patching and marking offline. Every annotation must come from one consistent node.
TEST(PipelineEngineStagesConcurrencyTest, AnnotatingWhileTheTreeChanges)
{
    auto tree = std::make_shared<DeviceTreeModel>();
    ASSERT_TRUE(tree->loadFromDaemonConfig(treeRoot(0), nullptr));

    std::atomic<bool> done{false};
    std::atomic<int> annotated{0};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> readers;
    // Each reader uses endpoint /dev/ttyUSB<t>, and every generation of the tree contains that
    // endpoint, so a lookup can find a node at any moment.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            DeviceInfo device;
            device.id = t;
            device.endpoint = QStringLiteral("/dev/ttyUSB%1").arg(t);
            device.protocol = QStringLiteral("modbus_rtu");
            RawBusMessage frame;
            frame.deviceId = t;
            frame.endpointHash = 0x100u + t;
            while (!done.load()) {
                // The labels are fetched again on every pass, so each context is a fresh snapshot
                // that may come from a different generation than the previous one.
                DeviceContext context{device, tree->nodeLabelsByEndpoint(device.endpoint)};
                std::vector<DOMMessage> messages(2);
                applyDeviceContext(frame, context, messages);
                for (const DOMMessage& m : messages) {
                    const QString asset = m.attributes.value("assetId").toString();
                    const QString role = m.attributes.value("treeRole").toString();
                    // The check applies only when a node was found. "A42" with "R42" passes, but
                    // "A42" with "R43" means the two params came from different writes and counts
                    // as inconsistent.
                    if (context.node && asset.mid(1) != role.mid(1))
                        inconsistent.fetch_add(1);
                }
                annotated.fetch_add(1);
            }
        });
    }

    // The main thread runs 200 generations. Every 50th generation also reloads the whole tree.
    // Every generation upserts a new node, marks the previous generation's node offline, and then
    // rewrites the params of the ttyUSB nodes.
    for (int generation = 1; generation <= 200; ++generation) {
        const QString tag = QString::number(generation);
        if (generation % 50 == 0) {
            EXPECT_TRUE(tree->loadFromDaemonConfig(treeRoot(generation), nullptr));
        }
        tree->upsertNodeByStableKey("usb-" + tag, "hp" + tag, "serial", "/dev/ttyACM" + tag, "",
                                    QJsonObject{{"vid", "0403"}}, true, "2026-01-01T00:00:00Z");
        tree->markOfflineByStableKey("usb-" + QString::number(generation - 1), "2026-01-01T00:00:01Z");
        {
            // Both params are inserted while holding one write lock, so a reader should never see
            // a node with one of them updated and the other not.
            auto lock = tree->lockForWrite();
            for (DeviceTreeNode& node : tree->nodesMutable()) {
                if (node.endpoint.startsWith("/dev/ttyUSB")) {
                    node.params.insert("assetId", "A" + tag);
                    node.params.insert("treeRole", "R" + tag);
                }
            }
        }
    }
    // Keeps the readers running until they have made at least 300 annotations in total, so the
    // zero-inconsistency check covers real work.
    while (annotated.load() < 300)
        std::this_thread::yield();
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
}

// Several workers run the stages for frames of the same endpoints while the operator edits rules
// and mappings: calls into one endpoint's sessions never overlap, and every frame yields its message.
TEST(PipelineEngineStagesConcurrencyTest, WorkersShareSessionsAndRegistries)
{
    QuietInfoLines quiet;
    // The stage filters load this once, at the first frame, on whichever worker gets there first.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The dictionary gives m.c a range of 0 to 4, so the mapper's value 3 lies inside it.
    ASSERT_TRUE(quarnel::test::writeFile(dir.filePath("metadata_dictionary.json"), R"({"catalogVersion": "c", "metadatas": [
        {"metadataId": "m.c", "name": "C", "unit": "A", "domain": "MONITOR_DATA", "minValue": 0, "maxValue": 4}]})"));
    qputenv("QUARNEL_CONFIG_DIR", dir.path().toUtf8());

    const quint64 key = makeCompositeKey(0x42, ProtocolType::MODBUS_RTU, 1, 7);
    auto mapper = std::make_shared<FakeMapperPlugin>(
        "fake_mapper", ProtocolType::MODBUS_RTU, [key](const MapperSessionContext& context, const RawBusMessage& frame) {
            DOMMessage m = makeMessage("m", "p", "m.c", std::int32_t{3});
            // Every mapping call looks up the key in MappingRegistry, which the editor thread
            // keeps upserting under the same key.
            if (const auto hit = context.mappingLookup->find(frame, key))
                m.pointId = hit->pointId;
            return std::vector<DOMMessage>{m};
        });
    auto parser = std::make_shared<FakeParserPlugin>("fake_parser", ProtocolType::MODBUS_RTU);
    auto plugins = std::make_shared<PluginManager>();
    plugins->registerProtocolPlugin(parser);
    plugins->registerProtocolMapperPlugin(mapper);
    PipelineEngine engine(16);
    engine.setPluginManager(plugins);

    constexpr int kWorkers = 4;
    constexpr int kFrames = 400;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kFrames; ++i) {
                RawBusMessage frame;
                frame.protocol = ProtocolType::MODBUS_RTU;
                // (i + w) % 2 alternates between endpoints 0x42 and 0x43, shifted by worker. At i
                // = 0, worker 0 sends to 0x42 and worker 1 to 0x43, so both endpoints are in use
                // at once from the start.
                frame.endpointHash = 0x42u + static_cast<quint32>((i + w) % 2); // two endpoints, shared
                // The device id cycles through -1, 0 and 1, covering both the no-device case and
                // real ids.
                frame.deviceId = (i % 3) - 1;                                    // -1, 0 and 1
                if (!Access::runStages234(engine, frame))
                    failures.fetch_add(1);
            }
        });
    }
    // The editor cycles through four rule ids with scales 1, 2 and 3, and on odd passes removes
    // the rule it just added. It also upserts the same mapping key with a new domPath each time.
    std::thread editor([&] {
        for (int i = 0; !done.load(); ++i) {
            TransformRule rule;
            rule.id = "r" + QString::number(i % 4);
            rule.scale = 1.0 + i % 3;
            DynamicRuleRegistry::instance().addTransformRule(rule);
            MappingRule mapping;
            mapping.compositeKey = key;
            mapping.domPath = "dom/" + QString::number(i);
            MappingRegistry::instance().upsert(mapping);
            if (i % 2)
                DynamicRuleRegistry::instance().removeTransformRule(rule.id);
            std::this_thread::yield();
        }
    });
    // The workers are joined before done is set, so the editor keeps editing for the whole time
    // frames are being processed.
    for (std::thread& worker : workers)
        worker.join();
    done = true;
    editor.join();

    EXPECT_EQ(failures.load(), 0);
    // The fake mapper's overlapped flag must stay false throughout the run.
    EXPECT_FALSE(mapper->overlapped.load());
    EXPECT_EQ(parser->sessionsCreated.load(), 2); // one per endpoint, despite the race to create it
    EXPECT_EQ(mapper->sessionsCreated.load(), 2);
    // The registries are process-wide singletons, so the rules and the mapping are removed to keep
    // them from reaching later tests.
    for (int i = 0; i < 4; ++i)
        DynamicRuleRegistry::instance().removeTransformRule("r" + QString::number(i));
    MappingRegistry::instance().remove(key);
}

} // namespace
