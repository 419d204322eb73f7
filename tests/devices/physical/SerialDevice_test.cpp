/*
 * Tests SerialDevice in two settings: on a real pseudo-terminal through SerialQtDriver into a
 * started pipeline engine, and with FakeLineDriver, whose shared FakeLine state lets a test call
 * the device's read and error callbacks by hand and count opens and closes. Each test hands a
 * RecordingIngress and a memory pool to the device with bindIngress, then starts it. It then
 * checks what was pushed, which errors were reported, how many pool blocks are still in use, and
 * which log lines LogRecorder caught. Reads and errors that arrive before bindIngress reach
 * nothing.
 */
#include "devices/physical/SerialDevice.h"

#include "devices/physical/SerialEngineRig.h"
#include "hardware/drivers/serial/SerialQtDriver.h"
#include "support/LogRecorder.h"
#include "support/PtyPair.h"
#include "support/RecordingIngress.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <memory>
#include <string>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::makeEndpointHash;
using quarnel::core::models::makeRoutingKey;
using quarnel::core::models::ProtocolType;
using quarnel::devices::DeviceInfo;
using quarnel::devices::DeviceKind;
using quarnel::devices::physical::SerialDevice;
using quarnel::hardware::drivers::serial::SerialQtDriver;
using quarnel::hardware::interfaces::IStreamDriver;
using quarnel::test::LogRecorder;
using quarnel::test::PtyPair;
using quarnel::test::RecordingIngress;
using quarnel::test::SerialEngineRig;
using quarnel::test::serveEventsUntil;
using Bytes = std::vector<std::uint8_t>;

// Every test uses the same line settings; only the endpoint differs.
SerialDevice::Config configFor(const QString& endpoint)
{
    return SerialDevice::Config{endpoint, 9600, 8, QStringLiteral("none"), 1, QStringLiteral("none")};
}

DeviceInfo serialRecord(const QString& endpoint)
{
    DeviceInfo info;
    // An id of -1 is copied into each pushed message as deviceId, so the low 32 bits of the
    // routing key are all ones.
    info.id = -1;
    info.endpoint = endpoint;
    info.type = QStringLiteral("serial");
    info.kind = DeviceKind::Serial;
    // This protocol name is what gives pushed messages ProtocolType::MODBUS_RTU.
    info.protocol = QStringLiteral("modbus_rtu");
    return info;
}

// ---------------------------------------------------------------------------------------------
// On a pseudo-terminal, into a started engine.

TEST(SerialDevice, FixtureBytesFromTheLineReachTheEngineAsRawMessages)
{
    SerialEngineRig rig;
    // Stops the test early when the Modbus RTU plug-in library failed to load, since no frames
    // could be cut without it.
    ASSERT_TRUE(rig.loaded);
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    // The fixture conversation repeated three times, so frames keep arriving after the first pass.
    const auto stream = quarnel::test::fixtureStream(3);
    ASSERT_GT(stream.frames, 0u);

    RecordingIngress ingress(&rig.adapter);
    auto device = SerialDevice::createShared(std::make_unique<SerialQtDriver>(), configFor(pty.path()),
                                             serialRecord(pty.path()));
    device->bindIngress(&ingress, rig.pool);
    EXPECT_FALSE(device->isRunning());
    ASSERT_TRUE(device->start());
    EXPECT_TRUE(device->isRunning());

    // Written in pieces of odd sizes, so frames straddle reads.
    for (std::size_t pos = 0; pos < stream.bytes.size(); pos += 37) {
        // The last piece takes whatever is left: a 100-byte stream would go out as 37, 37 and 26
        // bytes.
        const std::size_t n = std::min<std::size_t>(37, stream.bytes.size() - pos);
        ASSERT_TRUE(pty.write(stream.bytes.data() + pos, n));
    }
    // Reads reach the device through Qt events, so the event loop must run until every byte has
    // been pushed.
    ASSERT_TRUE(serveEventsUntil([&] { return ingress.byteCount >= stream.bytes.size(); }));
    EXPECT_EQ(ingress.allBytes(), stream.bytes);
    EXPECT_TRUE(ingress.errors.empty());

    const quint32 hash = makeEndpointHash(pty.path());
    for (const auto& seen : ingress.pushed) {
        const auto& m = seen.message;
        EXPECT_EQ(m.deviceId, -1);
        EXPECT_EQ(m.endpointHash, hash);
        EXPECT_EQ(m.routingKey, makeRoutingKey(hash, -1));
        EXPECT_EQ(m.routingKey & 0xFFFFFFFFu, 0xFFFFFFFFu);
        EXPECT_EQ(m.protocol, ProtocolType::MODBUS_RTU);
        EXPECT_EQ(m.direction, BusDirection::Upstream);
        // The trace id joins the endpoint path and the message timestamp, so it differs from chunk
        // to chunk.
        EXPECT_EQ(m.traceId, QStringLiteral("serial:%1:%2").arg(pty.path()).arg(m.timestampMs));
    }
    // The engine took every chunk, and its Modbus RTU framer cut every fixture frame from them.
    EXPECT_EQ(rig.engine.counters().in.load(), ingress.pushed.size());
    // framesDone adds the out, error and merge-drop counters; waiting, then checking equality,
    // catches extra frames as well as missing ones.
    EXPECT_TRUE(serveEventsUntil([&] { return rig.framesDone() >= stream.frames; }));
    EXPECT_EQ(rig.framesDone(), stream.frames);
    EXPECT_EQ(rig.engine.counters().drop.load(), 0u);
}

// The far end closing is a hang-up: the device reports it once and stops, so that a later
// reconcile sees it stopped and may set it up again; the main thread is not kept busy.
TEST(SerialDevice, HangUpStopsTheDeviceAndIsReportedOnce)
{
    SerialEngineRig rig;
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    LogRecorder log;
    RecordingIngress ingress(&rig.adapter);
    auto device = SerialDevice::createShared(std::make_unique<SerialQtDriver>(), configFor(pty.path()),
                                             serialRecord(pty.path()));
    device->bindIngress(&ingress, rig.pool);
    ASSERT_TRUE(device->start());
    ASSERT_TRUE(pty.write(Bytes{0x01, 0x03}));
    // Waiting for these two bytes proves the device is reading before the far end goes away.
    ASSERT_TRUE(serveEventsUntil([&] { return ingress.byteCount == 2; }));

    pty.closeFarEnd();
    EXPECT_TRUE(serveEventsUntil([&] { return !device->isRunning(); }));
    // The predicate never holds, so this just serves events for 200 ms, giving any repeated report
    // time to show up before the counts are checked.
    serveEventsUntil([] { return false; }, 200);
    ASSERT_EQ(ingress.errors.size(), 1u);
    EXPECT_EQ(ingress.errors.front().first, pty.path());
    EXPECT_TRUE(ingress.errors.front().second.startsWith(QStringLiteral("SerialQtDriver error on")));
    EXPECT_EQ(log.count(QStringLiteral("Ingress error endpoint=")), 1);
    EXPECT_FALSE(device->isRunning());
    // A stopped device refuses writes.
    EXPECT_FALSE(device->writePayload(Bytes{1}));
}

// ---------------------------------------------------------------------------------------------
// A driver the test drives by hand, for reads and results a pseudo-terminal cannot produce (a
// pseudo-terminal never delivers more than 4095 bytes in one read).

struct FakeLine {
    // The callbacks the device registered; the test calls them to fake a read or a driver error.
    IStreamDriver::ReadCallback read;
    IStreamDriver::ErrorCallback error;
    // Each endpoint passed to Open, including attempts that failed.
    std::vector<std::string> opened;
    int closes = 0;
    bool open = false;
    // What the next Open returns and leaves as the open state.
    bool openResult = true;
};

class FakeLineDriver : public IStreamDriver {
public:
    explicit FakeLineDriver(std::shared_ptr<FakeLine> line)
        : m_line(std::move(line))
    {
    }
    bool Open(const std::string& endpoint) override
    {
        m_line->opened.push_back(endpoint);
        m_line->open = m_line->openResult;
        return m_line->open;
    }
    void Close() override
    {
        ++m_line->closes;
        m_line->open = false;
    }
    bool Write(const std::vector<std::uint8_t>& data) override { return Write(data.data(), data.size()); }
    // A write succeeds only while the line is open.
    bool Write(const std::uint8_t*, std::size_t) override { return m_line->open; }
    void SetReadCallback(ReadCallback cb) override { m_line->read = std::move(cb); }
    void SetErrorCallback(ErrorCallback cb) override { m_line->error = std::move(cb); }
    bool IsOpen() const override { return m_line->open; }

private:
    std::shared_ptr<FakeLine> m_line;
};

struct FakeRig {
    // 4096-byte blocks, the same size the long-read cases split on.
    explicit FakeRig(std::size_t blocks = 8, const QString& endpoint = QStringLiteral("/dev/ttyUSB7"))
        : pool(std::make_shared<MemoryPool>(4096, blocks))
        , device(std::make_unique<FakeLineDriver>(line), configFor(endpoint), serialRecord(endpoint))
    {
    }
    // Declared first, so it is built before the device's driver takes its own copy of the pointer
    // in the constructor.
    std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
    std::shared_ptr<MemoryPool> pool;
    RecordingIngress ingress;
    SerialDevice device;
};

Bytes counting(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// A read longer than a block goes on as block-sized chunks, in order, while blocks are free.
TEST(SerialDevice, LongReadsAreSplitIntoBlockSizedChunksInOrder)
{
    struct Case {
        std::size_t readLength;
        std::vector<std::size_t> chunks;
    };
    // 4097 bytes need one full block and a 1-byte chunk; 3*4096+10 = 12298 bytes need three full
    // blocks and a 10-byte chunk.
    const std::vector<Case> cases{{4096, {4096}}, {4097, {4096, 1}}, {3 * 4096 + 10, {4096, 4096, 4096, 10}}};
    for (const Case& c : cases) {
        FakeRig rig;
        rig.device.bindIngress(&rig.ingress, rig.pool);
        ASSERT_TRUE(rig.device.start());
        const Bytes read = counting(c.readLength);
        rig.line->read(read);
        ASSERT_EQ(rig.ingress.pushed.size(), c.chunks.size()) << c.readLength;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(rig.ingress.pushed[i].bytes.size(), c.chunks[i]) << c.readLength;
        EXPECT_EQ(rig.ingress.allBytes(), read) << c.readLength;
        EXPECT_TRUE(rig.ingress.errors.empty()) << c.readLength;
        // Every block is back in the pool once the ingress has taken the chunks.
        EXPECT_EQ(rig.pool->inUseBlocks(), 0u);
    }
}

// "memory pool exhausted" is kept for a pool that has no block, and said once per read.
TEST(SerialDevice, ExhaustedPoolIsReportedOncePerReadAndRecovers)
{
    FakeRig rig(3);
    // Makes the ingress keep the blocks it receives, so the number of free blocks stays where the
    // test puts it.
    rig.ingress.keepBlocks = true;
    rig.device.bindIngress(&rig.ingress, rig.pool);
    ASSERT_TRUE(rig.device.start());
    // These three allocations take every block of the three-block pool.
    auto held1 = rig.pool->allocate(1);
    auto held2 = rig.pool->allocate(1);
    auto held3 = rig.pool->allocate(1);

    rig.line->read(counting(10));
    EXPECT_TRUE(rig.ingress.pushed.empty());
    ASSERT_EQ(rig.ingress.errors.size(), 1u);
    EXPECT_EQ(rig.ingress.errors[0], std::make_pair(QStringLiteral("/dev/ttyUSB7"), QStringLiteral("memory pool exhausted")));

    // One block free, a read of three blocks: the first goes on, the rest is reported once.
    held1.reset();
    // Cleared so that only the second read's reports are counted.
    rig.ingress.errors.clear();
    // Needs three blocks but only one is free: the first 4096 bytes go on, and the two blocks that
    // cannot be had give a single error.
    rig.line->read(counting(3 * 4096));
    ASSERT_EQ(rig.ingress.pushed.size(), 1u);
    EXPECT_EQ(rig.ingress.pushed[0].bytes, counting(4096));
    EXPECT_EQ(rig.ingress.errors.size(), 1u);
}

TEST(SerialDevice, RefusedPushIsReportedOnceAndGivesTheBlockBack)
{
    FakeRig rig;
    rig.device.bindIngress(&rig.ingress, rig.pool);
    ASSERT_TRUE(rig.device.start());
    // Every push is now refused; the device must report it once for the whole two-block read and
    // return the blocks it took.
    rig.ingress.refuse = true;
    rig.line->read(counting(2 * 4096));
    ASSERT_EQ(rig.ingress.errors.size(), 1u);
    EXPECT_EQ(rig.ingress.errors[0].second, QStringLiteral("ingress queue full"));
    EXPECT_EQ(rig.pool->inUseBlocks(), 0u);
}

TEST(SerialDevice, NothingHappensWithoutBindingOrBytes)
{
    LogRecorder log;
    FakeRig rig;
    ASSERT_TRUE(rig.device.start());
    rig.line->read(counting(5)); // not bound: dropped silently
    rig.line->error("lost");     // not bound: reported nowhere
    rig.device.bindIngress(&rig.ingress, rig.pool);
    // An empty read after binding pushes nothing and writes no per-read log line.
    rig.line->read(Bytes{});
    EXPECT_TRUE(rig.ingress.pushed.empty());
    EXPECT_TRUE(rig.ingress.errors.empty());
    EXPECT_EQ(log.count(QStringLiteral("onRead data size")), 0);

    // A driver error reaches the ingress word for word, under the device's endpoint.
    rig.line->error("SerialQtDriver error on ttyUSB7: gone");
    ASSERT_EQ(rig.ingress.errors.size(), 1u);
    EXPECT_EQ(rig.ingress.errors[0].second, QStringLiteral("SerialQtDriver error on ttyUSB7: gone"));

    rig.line->read(Bytes{1, 2, 3});
    EXPECT_EQ(log.count(QStringLiteral("SerialDevice: onRead data size 3 endpoint \"/dev/ttyUSB7\"")), 1);
}

// The per-read line has a logging category of its own: an operator switches it off for a line that
// reads a byte at a time and keeps every other info line; nothing else switches it off.
TEST(SerialDevice, PerReadLineFollowsItsOwnLoggingCategory)
{
    struct Case {
        const char* rules;
        int readLines;
        int openLines;
    };
    // No rules keeps both lines; switching off the reads category drops only the read line;
    // switching off another category drops neither.
    const Case cases[] = {
        {"", 1, 1},
        {"quarnel.serial.reads.info=false", 0, 1},
        {"quarnel.pipeline.datapoints.info=false", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // The filter rules apply to the whole process, hence the reset after the loop so later
        // tests see the defaults.
        QLoggingCategory::setFilterRules(QString::fromLatin1(c.rules));
        LogRecorder log;
        {
            FakeRig rig;
            rig.device.bindIngress(&rig.ingress, rig.pool);
            ASSERT_TRUE(rig.device.start());
            rig.line->read(Bytes{1, 2, 3});
            EXPECT_EQ(rig.ingress.pushed.size(), 1u);
        }
        EXPECT_EQ(log.count(QStringLiteral("SerialDevice: onRead data size 3")), c.readLines);
        EXPECT_EQ(log.count(QStringLiteral("SerialDevice: opening endpoint")), c.openLines);
    }
    QLoggingCategory::setFilterRules(QString());
}

TEST(SerialDevice, StartStopAndRunningFollowTheDriver)
{
    LogRecorder log;
    {
        FakeRig rig;
        EXPECT_EQ(rig.device.kind(), DeviceKind::Serial);
        EXPECT_EQ(rig.device.endpoint(), QStringLiteral("/dev/ttyUSB7"));
        EXPECT_EQ(rig.device.deviceInfo().id, -1);
        rig.device.stop(); // never started: logs, closes nothing that is open
        // stop calls Close even on a line that was never opened.
        EXPECT_EQ(rig.line->closes, 1);
        EXPECT_FALSE(rig.device.isRunning());

        // A refused open makes start fail, but the attempt is still recorded in opened.
        rig.line->openResult = false;
        EXPECT_FALSE(rig.device.start());
        EXPECT_FALSE(rig.device.isRunning());
        rig.line->openResult = true;
        EXPECT_TRUE(rig.device.start());
        EXPECT_TRUE(rig.device.isRunning());
        EXPECT_EQ(rig.line->opened, (std::vector<std::string>{"/dev/ttyUSB7", "/dev/ttyUSB7"}));
        rig.device.stop();
        EXPECT_FALSE(rig.device.isRunning());
        EXPECT_TRUE(rig.device.start()); // a stopped device starts again
    }
    // Three openings: the refused attempt and the two starts that succeeded.
    EXPECT_EQ(log.count(QStringLiteral("SerialDevice: opening endpoint \"/dev/ttyUSB7\"")), 3);
    // stop twice by hand, once more by the destructor, which found the line open
    EXPECT_EQ(log.count(QStringLiteral("SerialDevice: closing endpoint \"/dev/ttyUSB7\"")), 3);

    // With no driver, start fails and logs the reason once.
    SerialDevice withoutDriver(nullptr, configFor(QStringLiteral("/dev/ttyS0")), DeviceInfo{});
    EXPECT_FALSE(withoutDriver.start());
    EXPECT_FALSE(withoutDriver.isRunning());
    EXPECT_EQ(log.count(QStringLiteral("SerialDevice: start called with null driver")), 1);
}

// One close, one line: a device the manager stopped and then let go of is not closed again.
TEST(SerialDevice, TheDestructorClosesOnlyALineStillOpen)
{
    struct Case {
        const char* name;
        bool start;
        bool hangUp; // the driver closed the line itself
        bool stop;
        int closes;
    };
    // The destructor closes only a line that is still open. stop closes regardless, so a hung-up
    // line that is then stopped still counts one close.
    const Case cases[] = {
        {"started, stopped, destroyed", true, false, true, 1},
        {"started, destroyed", true, false, false, 1},
        {"started, hung up, stopped, destroyed", true, true, true, 1},
        {"started, hung up, destroyed", true, true, false, 0},
        {"never started, destroyed", false, false, false, 0},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        std::shared_ptr<FakeLine> line;
        {
            FakeRig rig;
            // Kept outside the scope so the close count can be read after the rig and its device
            // are gone.
            line = rig.line;
            if (c.start) {
                ASSERT_TRUE(rig.device.start()) << c.name;
            }
            // Marks the line closed directly, as a driver would on a hang-up, without going
            // through Close.
            if (c.hangUp)
                line->open = false;
            if (c.stop)
                rig.device.stop();
        }
        EXPECT_EQ(line->closes, c.closes) << c.name;
        EXPECT_EQ(log.count(QStringLiteral("SerialDevice: closing endpoint")), c.closes) << c.name;
    }
}

} // namespace
