// The Modbus RTU data path end to end, on the engine's own threads: the independent fixture frames
// go in through the ingress port on four lines at once, in chunks of random sizes, and come out as
// data points in the log, as discovery samples, as counters and as frames written to each line's
// device by the egress router.

#include "integration/DataPathRig.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace quarnel::tests::integration;
using quarnel::message_bus::pipeline::DiscoveryPool;

struct Mode {
    const char* name;
    QJsonObject pipeline;
    bool discovery = false;
    bool ordered = true; // frames of one line must reach its device in stream order
};

// CTest names its cases after the printed parameter; without this gtest prints the raw bytes,
// pointers included, and the names change with every build.
void PrintTo(const Mode& mode, std::ostream* os)
{
    *os << mode.name;
}

class ModbusRtuDataPath : public ::testing::TestWithParam<Mode> {};

TEST_P(ModbusRtuDataPath, FixtureStreamsBecomeDataPointsSamplesAndOrderedEgress)
{
    const DataPathConfig& config = dataPathConfig();
    ASSERT_TRUE(config.ok) << config.error.toStdString();
    const std::vector<FixtureFrame> fixture = quarnel::tests::modbus_rtu::loadFixtureFrames();
    ASSERT_GE(fixture.size(), 30u);

    const Mode& mode = GetParam();
    DiscoveryPool& pool = DiscoveryPool::instance();
    pool.stopSniffing();
    pool.clear();
    if (mode.discovery)
        pool.startSniffing(0);

    const std::vector<LineStream> streams = cleanStreams(fixture, 5);
    const Expected expected = expectedFor(streams, mode.discovery);

    LogCapture log;
    DataPathRig rig;
    ASSERT_TRUE(rig.loaded()) << rig.loadError().toStdString();
    const RunResult result = rig.run(mode.pipeline, streams, 20261214);
    pool.stopSniffing();
    ASSERT_TRUE(result.finished) << "counters: "
                                 << QJsonDocument(result.counters).toJson(QJsonDocument::Compact).toStdString();

    // Data points: values scaled and offset by runtime mappings and profiles, units and names from
    // the dictionary, range checks, transform rules of the right scope only.
    EXPECT_TRUE(sameMultiset(expected.points, log.points()));

    // Frames reach each line's device; in order where egress is ordered.
    ASSERT_EQ(result.egressByLine.size(), expected.egressByLine.size());
    for (std::size_t line = 0; line < expected.egressByLine.size(); ++line) {
        if (mode.ordered)
            EXPECT_EQ(result.egressByLine[line], expected.egressByLine[line]) << "line " << line;
        else
            EXPECT_TRUE(sameMultiset(expected.egressByLine[line], result.egressByLine[line])) << "line " << line;
    }
    EXPECT_EQ(result.unsentFrames, 0u);

    // Counters add up: every chunk in, every frame either out (it yielded data points) or an error.
    std::size_t egressExpected = 0;
    for (const auto& frames : expected.egressByLine)
        egressExpected += frames.size();
    EXPECT_EQ(result.counters.value("in").toInteger(), static_cast<qint64>(result.chunks));
    EXPECT_EQ(result.counters.value("out").toInteger(), static_cast<qint64>(egressExpected));
    EXPECT_EQ(result.counters.value("error").toInteger(), static_cast<qint64>(expected.framesTotal - egressExpected));
    EXPECT_EQ(result.counters.value("drop").toInteger(), 0);
    EXPECT_EQ(result.counters.value("mergeDrop").toInteger(), 0);
    EXPECT_EQ(result.egressFrames, egressExpected);

    // One session of each kind per line.
    const auto lineCount = static_cast<int>(lines().size());
    EXPECT_EQ(result.statusWhileRunning.value("parserSessionCount").toInt(), lineCount);
    EXPECT_EQ(result.statusWhileRunning.value("mapperSessionCount").toInt(), lineCount);
    EXPECT_EQ(result.statusWhileRunning.value("framerSessionCount").toInt(), lineCount);

    // Discovery keeps every unmapped register while it is on, and nothing while it is off.
    const QJsonArray samples = pool.listSamples(0, 100000, 0, ProtocolType::UNKNOWN, {});
    std::set<QString> seen;
    for (const QJsonValue& s : samples)
        seen.insert(s.toObject().value("compositeKey").toString());
    EXPECT_EQ(seen, expected.discoveredKeys);
    if (mode.discovery) {
        EXPECT_FALSE(expected.discoveredKeys.empty());
    }

    EXPECT_TRUE(log.warnings().empty()) << log.warnings().front().toStdString();
}

// A serial line garbles now and then: noise between frames and a response damaged on the wire. The
// damaged frame is lost and nothing else: the framer finds its way back to the next frame, and the
// ordered merge is not held up by the frame that never came.
TEST(ModbusRtuDataPathNoise, DamagedFrameCostsOnlyItself)
{
    const DataPathConfig& config = dataPathConfig();
    ASSERT_TRUE(config.ok) << config.error.toStdString();
    const std::vector<FixtureFrame> fixture = quarnel::tests::modbus_rtu::loadFixtureFrames();
    ASSERT_GE(fixture.size(), 30u);
    DiscoveryPool::instance().stopSniffing();
    DiscoveryPool::instance().clear();

    std::vector<LineStream> streams = cleanStreams(fixture, 2);
    LineStream& noisy = streams[2];
    noisy = LineStream{};
    for (int r = 0; r < 4; ++r) {
        noisy.appendNoise({0x00, 0xFF, 0x13});
        for (const FixtureFrame& f : fixture) {
            if (r % 2 == 1 && f.name == QLatin1String("read_holding_response_u2")) {
                Bytes damaged = f.bytes;
                damaged[5] ^= 0x40; // one register bit flipped: the CRC no longer holds
                noisy.appendNoise(damaged);
                continue;
            }
            noisy.append(f);
        }
    }
    const Expected expected = expectedFor(streams, false);

    LogCapture log;
    DataPathRig rig;
    ASSERT_TRUE(rig.loaded()) << rig.loadError().toStdString();
    const RunResult result = rig.run(
        QJsonObject{{"parallelPipeline", true}, {"parseWorkerCount", 2}, {"orderedEgress", true}}, streams, 7);
    ASSERT_TRUE(result.finished) << "counters: "
                                 << QJsonDocument(result.counters).toJson(QJsonDocument::Compact).toStdString();

    EXPECT_TRUE(sameMultiset(expected.points, log.points()));
    ASSERT_EQ(result.egressByLine.size(), expected.egressByLine.size());
    for (std::size_t line = 0; line < expected.egressByLine.size(); ++line)
        EXPECT_EQ(result.egressByLine[line], expected.egressByLine[line]) << "line " << line;
    std::size_t egressExpected = 0;
    for (const auto& frames : expected.egressByLine)
        egressExpected += frames.size();
    EXPECT_EQ(result.counters.value("out").toInteger(), static_cast<qint64>(egressExpected));
    EXPECT_EQ(result.counters.value("error").toInteger(), static_cast<qint64>(expected.framesTotal - egressExpected));
    EXPECT_EQ(result.counters.value("drop").toInteger(), 0);
    EXPECT_EQ(result.counters.value("mergeDrop").toInteger(), 0);
    EXPECT_TRUE(log.warnings().empty()) << log.warnings().front().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModbusRtuDataPath,
    ::testing::Values(
        Mode{"SingleWorker", QJsonObject{{"parallelPipeline", false}}, true, true},
        Mode{"ParallelOrderedThreeWorkers",
             QJsonObject{{"parallelPipeline", true}, {"parseWorkerCount", 3}, {"orderedEgress", true}}, true, true},
        Mode{"ParallelOrderedOneWorkerDiscoveryOff",
             QJsonObject{{"parallelPipeline", true}, {"parseWorkerCount", 1}, {"orderedEgress", true}}, false, true},
        Mode{"ParallelUnorderedTwoWorkers",
             QJsonObject{{"parallelPipeline", true}, {"parseWorkerCount", 2}, {"orderedEgress", false}}, false,
             false}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

} // namespace
