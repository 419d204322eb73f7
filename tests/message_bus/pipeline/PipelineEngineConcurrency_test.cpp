#include "message_bus/pipeline/PipelineEngine.h"

#include "core/logging/LogHandler.h"
#include "core/plugin_system/PluginManager.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quarnel::message_bus::pipeline {

struct PipelineEngineTestAccess {
    static bool running(const PipelineEngine& engine) { return engine.m_running.load(); }
};

} // namespace quarnel::message_bus::pipeline

namespace {

using namespace std::chrono_literals;
using quarnel::core::memory::BlockPtr;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::DOMMessage;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::IProtocolFramerPlugin;
using quarnel::core::plugin_system::IProtocolFramerSession;
using quarnel::core::plugin_system::IProtocolMapperPlugin;
using quarnel::core::plugin_system::IProtocolMapperSession;
using quarnel::core::plugin_system::IProtocolPlugin;
using quarnel::core::plugin_system::IProtocolSession;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::message_bus::pipeline::PipelineEngineTestAccess;
using quarnel::message_bus::pipeline::PipelineRuntimeConfig;
using quarnel::message_bus::pipeline::protocol::ProtocolEnvelope;

// Frame bytes that steer the fake plug-ins.
constexpr quint8 kNoData = 0x00;    // the mapper yields no data point
constexpr quint8 kHoldMap = 0xFE;   // the mapper waits at its gate
constexpr quint8 kHoldFrame = 0xFF; // the framer waits at its gate
constexpr quint8 kFrameEach = 0xFD; // first byte of a chunk: each byte after it is a frame of its own

// A door a plug-in call waits at while it is shut; the test sees when a call has arrived.
class Gate {
public:
    void shut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
        m_arrived = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_open; });
    }
    bool waitArrived()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 5s, [this] { return m_arrived; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = true;    // guarded by m_mutex
    bool m_arrived = false; // guarded by m_mutex
};

// What the fake plug-ins share with the test.
struct Script {
    Gate mapGate;
    Gate frameGate;
    std::atomic<bool> jitter{false};     // random short pauses in map, to shuffle the workers
    std::atomic<bool> framerSession{true}; // false: the framer plug-in makes no session
    std::atomic<int> framesCut{0};
    std::mutex mutex;
    std::map<quint32, std::vector<quint8>> mappedByEndpoint; // guarded by mutex
    std::map<quint32, std::thread::id> mapThreadByEndpoint;  // guarded by mutex
};

quint8 firstByte(const RawBusMessage& frame)
{
    return frame.payload.valid() && frame.payload.length > 0 ? frame.payload.bytes()[0] : 0;
}

class FakeParserSession : public IProtocolSession {
public:
    bool parse(const RawBusMessage& frame, ProtocolEnvelope&) override { return frame.payload.valid(); }
    void reset() override {}
};

class FakeParser : public IProtocolPlugin {
public:
    explicit FakeParser(ProtocolType protocol)
        : m_protocol(protocol)
    {
    }
    QString pluginId() const override { return QStringLiteral("fake_parser_%1").arg(int(m_protocol)); }
    ProtocolType protocolType() const override { return m_protocol; }
    std::unique_ptr<IProtocolSession> createSession() override { return std::make_unique<FakeParserSession>(); }

private:
    ProtocolType m_protocol;
};

class FakeMapperSession : public IProtocolMapperSession {
public:
    explicit FakeMapperSession(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {
    }
    std::vector<DOMMessage> map(const RawBusMessage& frame, const ProtocolEnvelope&) override
    {
        const quint8 b = firstByte(frame);
        {
            std::lock_guard<std::mutex> lock(m_script->mutex);
            m_script->mappedByEndpoint[frame.endpointHash].push_back(b);
            m_script->mapThreadByEndpoint[frame.endpointHash] = std::this_thread::get_id();
        }
        if (m_script->jitter.load()) {
            thread_local std::minstd_rand rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
        if (b == kHoldMap)
            m_script->mapGate.pass();
        if (b == kNoData)
            return {};
        DOMMessage msg;
        msg.messageId = QStringLiteral("m%1").arg(b);
        msg.value = double(b);
        return {msg};
    }
    void reset() override {}

private:
    std::shared_ptr<Script> m_script;
};

class FakeMapper : public IProtocolMapperPlugin {
public:
    FakeMapper(ProtocolType protocol, std::shared_ptr<Script> script)
        : m_protocol(protocol)
        , m_script(std::move(script))
    {
    }
    QString pluginId() const override { return QStringLiteral("fake_mapper_%1").arg(int(m_protocol)); }
    ProtocolType protocolType() const override { return m_protocol; }
    std::unique_ptr<IProtocolMapperSession> createMapperSession() override
    {
        return std::make_unique<FakeMapperSession>(m_script);
    }

private:
    ProtocolType m_protocol;
    std::shared_ptr<Script> m_script;
};

// One frame per chunk, laid at offset 1 of a block with a guard byte on each side, as a framer
// that cuts frames out of a larger buffer would.
class FakeFramerSession : public IProtocolFramerSession {
public:
    FakeFramerSession(std::shared_ptr<MemoryPool> pool, std::shared_ptr<Script> script)
        : m_pool(std::move(pool))
        , m_script(std::move(script))
    {
    }
    void feedChunk(RawBusMessage& chunk, std::vector<RawBusMessage>& frames) override
    {
        if (!chunk.payload.valid() || chunk.payload.length == 0)
            return;
        if (chunk.payload.bytes()[0] == kHoldFrame)
            m_script->frameGate.pass();
        if (chunk.payload.bytes()[0] == kFrameEach) {
            for (std::size_t i = 1; i < chunk.payload.length; ++i) {
                RawBusMessage frame = chunk;
                frame.payload = PayloadRef{chunk.payload.block, chunk.payload.offset + i, 1};
                frames.push_back(std::move(frame));
                m_script->framesCut.fetch_add(1);
            }
            return;
        }
        const std::size_t n = chunk.payload.length;
        BlockPtr block = m_pool->allocate(n + 2);
        if (!block)
            return;
        block->data[0] = 0xEE;
        std::memcpy(block->data + 1, chunk.payload.bytes(), n);
        block->data[n + 1] = 0xEE;
        block->size = n + 2;
        RawBusMessage frame = chunk;
        frame.payload = PayloadRef{block, 1, n};
        frames.push_back(std::move(frame));
        m_script->framesCut.fetch_add(1);
    }
    void reset() override {}
    void shutdown() override {}

private:
    std::shared_ptr<MemoryPool> m_pool;
    std::shared_ptr<Script> m_script;
};

class FakeFramer : public IProtocolFramerPlugin {
public:
    explicit FakeFramer(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {
    }
    QString pluginId() const override { return QStringLiteral("fake_framer"); }
    ProtocolType protocolType() const override { return ProtocolType::MODBUS_RTU; }
    void bindMemoryPool(std::shared_ptr<MemoryPool> pool) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pool = std::move(pool);
    }
    std::unique_ptr<IProtocolFramerSession> createFramerSession(std::uint32_t, const QJsonObject&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_script->framerSession.load() || !m_pool)
            return nullptr;
        return std::make_unique<FakeFramerSession>(m_pool, m_script);
    }

private:
    std::shared_ptr<Script> m_script;
    std::mutex m_mutex;
    std::shared_ptr<MemoryPool> m_pool; // guarded by m_mutex
};

enum class Mode { Single, Ordered, Unordered };

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::Single: return "single";
    case Mode::Ordered: return "ordered";
    case Mode::Unordered: return "unordered";
    }
    return "";
}

// A running engine with fake plug-ins for MODBUS_RTU (framer, parser, mapper) and MODBUS_TCP
// (parser and mapper only, so its chunks go through the passthrough framer). The test thread plays
// the egress thread.
class Rig {
public:
    Rig(Mode mode, std::size_t capacity, int workers = 2, std::size_t framedQueueMax = 4096)
    {
        plugins->registerProtocolFramerPlugin(std::make_shared<FakeFramer>(script));
        for (ProtocolType p : {ProtocolType::MODBUS_RTU, ProtocolType::MODBUS_TCP}) {
            plugins->registerProtocolPlugin(std::make_shared<FakeParser>(p));
            plugins->registerProtocolMapperPlugin(std::make_shared<FakeMapper>(p, script));
        }
        engine = std::make_unique<PipelineEngine>(capacity);
        PipelineRuntimeConfig cfg;
        cfg.parallelPipeline = mode != Mode::Single;
        cfg.orderedEgress = mode == Mode::Ordered;
        cfg.parseWorkerCount = workers;
        cfg.framedQueueMax = framedQueueMax;
        engine->setRuntimeConfig(cfg);
        engine->setMemoryPool(pool);
        engine->setPluginManager(plugins);
    }
    ~Rig()
    {
        script->mapGate.open();
        script->frameGate.open();
        engine.reset();
    }

    bool push(quint32 endpoint, std::initializer_list<quint8> bytes, ProtocolType protocol = ProtocolType::MODBUS_RTU)
    {
        RawBusMessage chunk;
        chunk.endpointHash = endpoint;
        chunk.protocol = protocol;
        BlockPtr block = pool->allocate(bytes.size());
        std::copy(bytes.begin(), bytes.end(), block->data);
        block->size = bytes.size();
        chunk.payload = PayloadRef{block, 0, bytes.size()};
        return engine->enqueueIngress(std::move(chunk));
    }

    void pumpEgress()
    {
        RawBusMessage frame;
        while (engine->tryPopEgress(frame))
            egress[frame.endpointHash].push_back(firstByte(frame));
    }

    // Bounded wait for a condition on the engine, emptying the egress ring meanwhile (unless told
    // not to).
    template <typename Pred>
    bool waitUntil(Pred pred, bool pump = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            if (pump)
                pumpEgress();
            if (pred()) {
                // A frame is on the ring before it is counted: take what the count covers.
                if (pump)
                    pumpEgress();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    bool waitReleased(std::uint64_t frames)
    {
        return waitUntil([&] { return counter(&PipelineEngine::Counters::out) + counter(&PipelineEngine::Counters::error) >= frames; });
    }

    std::uint64_t counter(PipelineEngine::Counter PipelineEngine::Counters::*member) const
    {
        return (engine->counters().*member).load();
    }

    std::vector<quint8> mapped(quint32 endpoint)
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        return script->mappedByEndpoint[endpoint];
    }

    std::shared_ptr<MemoryPool> pool = std::make_shared<MemoryPool>(64, 1024);
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<PluginManager> plugins = std::make_shared<PluginManager>();
    std::unique_ptr<PipelineEngine> engine;
    std::map<quint32, std::vector<quint8>> egress;
};

class PipelineEngineConcurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No metadata dictionary: the stages must not pick up one from the user's home.
        s_configDir = new QTemporaryDir();
        qputenv("QUARNEL_CONFIG_DIR", s_configDir->path().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete s_configDir;
        s_configDir = nullptr;
    }
    // Every frame writes info lines; they would only slow the sanitizer runs down.
    void SetUp() override { QLoggingCategory::setFilterRules(QStringLiteral("default.info=false")); }
    void TearDown() override { QLoggingCategory::setFilterRules(QString()); }

    static QTemporaryDir* s_configDir;
};

QTemporaryDir* PipelineEngineConcurrency::s_configDir = nullptr;

constexpr quint32 kEpA = 0xA0000001u;
constexpr quint32 kEpB = 0xB0000002u;

TEST_F(PipelineEngineConcurrency, CountersPerMode)
{
    struct Case {
        Mode mode;
        bool hashZeroAccepted;
        std::uint64_t in, out, drop, error;
    };
    constexpr std::size_t kCapacity = 8;
    // Per mode: a chunk with endpoint hash 0; three frames of which the middle one yields no data
    // point; a held chunk, then a chunk ring filled to its capacity (the first two of them without
    // data points, so that the burst fits the egress ring of the same capacity) and one chunk more.
    const Case cases[] = {
        {Mode::Single, true, 1 + 3 + 1 + kCapacity, 1 + 2 + 1 + kCapacity - 2, 1, 1 + 2},
        {Mode::Ordered, false, 3 + 1 + kCapacity, 2 + 1 + kCapacity - 2, 2, 1 + 2},
        {Mode::Unordered, false, 3 + 1 + kCapacity, 2 + 1 + kCapacity - 2, 2, 1 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(modeName(c.mode));
        Rig rig(c.mode, kCapacity);
        rig.engine->start();

        EXPECT_EQ(rig.push(0, {0x01}), c.hashZeroAccepted);
        EXPECT_TRUE(rig.push(kEpA, {0x02}));
        EXPECT_TRUE(rig.push(kEpA, {kNoData}));
        EXPECT_TRUE(rig.push(kEpA, {0x03}));
        ASSERT_TRUE(rig.waitReleased(c.hashZeroAccepted ? 4 : 3));

        rig.script->frameGate.shut();
        EXPECT_TRUE(rig.push(kEpA, {kHoldFrame}));
        ASSERT_TRUE(rig.script->frameGate.waitArrived());
        for (std::size_t i = 0; i < kCapacity; ++i)
            EXPECT_TRUE(rig.push(kEpA, {i < 2 ? kNoData : quint8(0x10 + i)})) << i;
        EXPECT_FALSE(rig.push(kEpA, {0x7F}));
        rig.script->frameGate.open();

        ASSERT_TRUE(rig.waitReleased(c.out + c.error));
        rig.engine->stop();
        rig.pumpEgress();
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::in), c.in);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::out), c.out);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::drop), c.drop);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::error), c.error);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::mergeDrop), 0u);

        std::vector<quint8> expectedA = {0x02, 0x03, kHoldFrame};
        for (std::size_t i = 2; i < kCapacity; ++i)
            expectedA.push_back(quint8(0x10 + i));
        EXPECT_EQ(rig.egress[kEpA], expectedA);
        EXPECT_EQ(rig.egress.count(0), c.hashZeroAccepted ? 1u : 0u);
    }
}

// Refusals on the way in (a full chunk ring) and on the way out (a full egress ring) cost the
// refused frame alone: the endpoint's later frames go through, in order.
TEST_F(PipelineEngineConcurrency, RefusedFramesDoNotHoldTheEndpoint)
{
    for (Mode mode : {Mode::Single, Mode::Ordered, Mode::Unordered}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 2, 1);
        rig.engine->start();
        rig.script->mapGate.shut();
        ASSERT_TRUE(rig.push(kEpA, {kHoldMap}, ProtocolType::MODBUS_TCP));
        ASSERT_TRUE(rig.script->mapGate.waitArrived());
        // The ring of two takes frames 2 and 3; frame 4 is refused.
        ASSERT_TRUE(rig.push(kEpA, {0x02}, ProtocolType::MODBUS_TCP));
        ASSERT_TRUE(rig.push(kEpA, {0x03}, ProtocolType::MODBUS_TCP));
        EXPECT_FALSE(rig.push(kEpA, {0x04}, ProtocolType::MODBUS_TCP));
        rig.script->mapGate.open();
        // Nobody takes frames off the egress ring of two meanwhile: frame 3 finds it full.
        ASSERT_TRUE(rig.waitUntil([&] {
            return rig.counter(&PipelineEngine::Counters::out) + rig.counter(&PipelineEngine::Counters::drop) == 4;
        }, false));
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::out), 2u);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::drop), 2u);

        rig.pumpEgress();
        ASSERT_TRUE(rig.push(kEpA, {0x05}, ProtocolType::MODBUS_TCP));
        ASSERT_TRUE(rig.waitUntil([&] { return rig.counter(&PipelineEngine::Counters::out) == 3; }));
        EXPECT_EQ(rig.egress[kEpA], (std::vector<quint8>{kHoldMap, 0x02, 0x05}));
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::in), 4u);
        EXPECT_EQ(rig.counter(&PipelineEngine::Counters::mergeDrop), 0u);
    }
}

TEST_F(PipelineEngineConcurrency, EndpointFramesReachTheMapperInOrderWhileEndpointsRunInParallel)
{
    for (Mode mode : {Mode::Ordered, Mode::Unordered}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 256, 4);
        rig.script->jitter = true;
        rig.engine->start();
        constexpr int kFrames = 60;
        for (int i = 1; i <= kFrames; ++i) {
            ASSERT_TRUE(rig.push(kEpA, {quint8(i)}));
            ASSERT_TRUE(rig.push(kEpB, {quint8(i)}, ProtocolType::MODBUS_TCP));
        }
        ASSERT_TRUE(rig.waitReleased(2 * kFrames));
        std::vector<quint8> expected;
        for (int i = 1; i <= kFrames; ++i)
            expected.push_back(quint8(i));
        EXPECT_EQ(rig.mapped(kEpA), expected);
        EXPECT_EQ(rig.mapped(kEpB), expected);
        {
            std::lock_guard<std::mutex> lock(rig.script->mutex);
            EXPECT_NE(rig.script->mapThreadByEndpoint[kEpA], rig.script->mapThreadByEndpoint[kEpB]);
        }
        rig.script->jitter = false;

        // A held frame of one endpoint does not hold the other.
        rig.script->mapGate.shut();
        ASSERT_TRUE(rig.push(kEpA, {kHoldMap}));
        ASSERT_TRUE(rig.script->mapGate.waitArrived());
        ASSERT_TRUE(rig.push(kEpB, {0x55}, ProtocolType::MODBUS_TCP));
        EXPECT_TRUE(rig.waitUntil([&] { return !rig.egress[kEpB].empty() && rig.egress[kEpB].back() == 0x55; }));
        rig.script->mapGate.open();
        ASSERT_TRUE(rig.waitReleased(2 * kFrames + 2));
    }
}

TEST_F(PipelineEngineConcurrency, StoppedEngineRefusesChunksAndStartsNoThread)
{
    Rig rig(Mode::Ordered, 16);
    EXPECT_FALSE(rig.push(kEpA, {0x01}));
    rig.engine->start();
    EXPECT_TRUE(rig.push(kEpA, {0x01}));
    ASSERT_TRUE(rig.waitReleased(1));
    rig.engine->stop();
    EXPECT_FALSE(rig.push(kEpB, {0x01}));
    EXPECT_EQ(rig.engine->status().value(QStringLiteral("endpointFramerCount")).toInt(), 0);
    EXPECT_EQ(rig.counter(&PipelineEngine::Counters::drop), 2u);
    EXPECT_EQ(rig.counter(&PipelineEngine::Counters::in), 1u);
}

TEST_F(PipelineEngineConcurrency, RestartNumbersFramesAfreshAndReleasesThem)
{
    for (Mode mode : {Mode::Ordered, Mode::Unordered, Mode::Single}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 16);
        rig.engine->start();
        for (quint8 b : {0x01, 0x02, 0x03})
            ASSERT_TRUE(rig.push(kEpA, {b}));
        ASSERT_TRUE(rig.waitReleased(3));
        rig.engine->stop();

        rig.engine->start();
        EXPECT_EQ(rig.engine->status().value(QStringLiteral("running")).toBool(), true);
        for (quint8 b : {0x04, 0x05})
            ASSERT_TRUE(rig.push(kEpA, {b}));
        ASSERT_TRUE(rig.waitReleased(5));
        EXPECT_EQ(rig.egress[kEpA], (std::vector<quint8>{0x01, 0x02, 0x03, 0x04, 0x05}));
    }
}

TEST_F(PipelineEngineConcurrency, StatusFollowsTheLifecycle)
{
    Rig rig(Mode::Ordered, 16);
    rig.engine->start();
    rig.engine->start(); // a second start changes nothing
    QJsonObject s = rig.engine->status();
    EXPECT_EQ(s.value(QStringLiteral("running")), QJsonValue(true));
    EXPECT_EQ(s.value(QStringLiteral("parseWorkerCount")), QJsonValue(2));
    EXPECT_EQ(s.value(QStringLiteral("endpointFramerCount")), QJsonValue(0));

    // A line gets its worker when its port opens, and is counted only once it has spoken.
    ASSERT_NE(rig.engine->endpointThread(kEpA), nullptr);
    EXPECT_EQ(rig.engine->status().value(QStringLiteral("endpointFramerCount")), QJsonValue(0));
    ASSERT_TRUE(rig.push(kEpA, {0x01}));
    ASSERT_TRUE(rig.waitReleased(1));
    EXPECT_EQ(rig.engine->status().value(QStringLiteral("endpointFramerCount")), QJsonValue(1));
    ASSERT_TRUE(rig.push(kEpB, {0x02}, ProtocolType::MODBUS_TCP));
    ASSERT_TRUE(rig.waitReleased(2));
    s = rig.engine->status();
    EXPECT_EQ(s.value(QStringLiteral("endpointFramerCount")), QJsonValue(2));
    // Only the RTU endpoint has a framer plug-in; both have a parser and a mapper session.
    EXPECT_EQ(s.value(QStringLiteral("framerSessionCount")), QJsonValue(1));
    EXPECT_EQ(s.value(QStringLiteral("parserSessionCount")), QJsonValue(2));
    EXPECT_EQ(s.value(QStringLiteral("mapperSessionCount")), QJsonValue(2));
    EXPECT_EQ(s.value(QStringLiteral("trackedEndpointCount")), QJsonValue(0));

    const QJsonObject countersBefore = rig.engine->countersJson();
    rig.engine->stop();
    s = rig.engine->status();
    EXPECT_EQ(s.value(QStringLiteral("running")), QJsonValue(false));
    EXPECT_EQ(s.value(QStringLiteral("parseWorkerCount")), QJsonValue(0));
    EXPECT_EQ(s.value(QStringLiteral("endpointFramerCount")), QJsonValue(0));
    EXPECT_EQ(s.value(QStringLiteral("framerSessionCount")), QJsonValue(0));
    EXPECT_EQ(s.value(QStringLiteral("counters")).toObject(), countersBefore);
}

// A port moved to its endpoint's thread is read by the worker that processes its chunks: a chunk
// pushed there is framed and mapped on that same thread. Ports fill one worker before the next takes
// any, since a worker pays for each round of reads whatever the number of its lines; chunks pushed
// from elsewhere spread over the workers (see EndpointFramesReachTheMapperInOrder...).
TEST_F(PipelineEngineConcurrency, EndpointThreadsAreTheWorkersThatProcessTheirChunks)
{
    Rig rig(Mode::Ordered, 16, 2);
    EXPECT_EQ(rig.engine->endpointThread(1), nullptr) << "a stopped engine has no threads";
    rig.engine->start();
    QThread* first = rig.engine->endpointThread(1);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, QThread::currentThread());
    for (quint32 ep = 2; ep <= 16; ++ep)
        EXPECT_EQ(rig.engine->endpointThread(ep), first) << ep;
    QThread* seventeenth = rig.engine->endpointThread(17);
    EXPECT_NE(seventeenth, nullptr);
    EXPECT_NE(seventeenth, first);
    EXPECT_EQ(rig.engine->endpointThread(5), first) << "an endpoint keeps its worker";
    EXPECT_EQ(rig.engine->endpointThread(0), nullptr);

    QObject reader;
    reader.moveToThread(first);
    std::thread::id pushedOn;
    QMetaObject::invokeMethod(
        &reader,
        [&] {
            pushedOn = std::this_thread::get_id();
            rig.push(1, {0x11});
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(rig.waitReleased(1));
    {
        std::lock_guard<std::mutex> lock(rig.script->mutex);
        EXPECT_EQ(rig.script->mapThreadByEndpoint[1], pushedOn);
    }
    rig.engine->stop();
    EXPECT_EQ(rig.engine->endpointThread(1), nullptr);

    Rig single(Mode::Single, 16);
    single.engine->start();
    EXPECT_NE(single.engine->endpointThread(1), nullptr);
    EXPECT_EQ(single.engine->endpointThread(1), single.engine->endpointThread(0));
}

TEST_F(PipelineEngineConcurrency, HugeWorkerCountStartsABoundedNumberOfThreads)
{
    Rig rig(Mode::Unordered, 16, 1000000);
    rig.engine->start();
    EXPECT_EQ(rig.engine->status().value(QStringLiteral("parseWorkerCount")).toInt(),
              quarnel::message_bus::pipeline::kMaxParseWorkerCount);
    ASSERT_TRUE(rig.push(kEpA, {0x01}));
    EXPECT_TRUE(rig.waitReleased(1));
}

TEST_F(PipelineEngineConcurrency, FramerWithoutSessionFallsBackToPassthrough)
{
    Rig rig(Mode::Ordered, 16);
    rig.script->framerSession = false;
    rig.engine->start();
    ASSERT_TRUE(rig.push(kEpA, {0x01, 0x02}));
    ASSERT_TRUE(rig.push(kEpA, {0x03}));
    ASSERT_TRUE(rig.waitReleased(2));
    EXPECT_EQ(rig.egress[kEpA], (std::vector<quint8>{0x01, 0x03}));
    EXPECT_EQ(rig.engine->status().value(QStringLiteral("framerSessionCount")), QJsonValue(1));
}

// A worker stopped while it processes a chunk finishes that chunk; the endpoint's chunks it has not
// taken up yet are discarded with their blocks, and counted for the endpoint, as are those of an
// endpoint handed over to the worker that it has not taken up yet. The bounded wait for the queued
// work gives up on a worker that cannot take them.
TEST_F(PipelineEngineConcurrency, StopFinishesTheChunkInHandAndDiscardsTheRest)
{
    for (Mode mode : {Mode::Ordered, Mode::Unordered}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 16, 1);
        rig.engine->start();
        rig.script->mapGate.shut();
        ASSERT_TRUE(rig.push(kEpA, {kHoldMap}));
        ASSERT_TRUE(rig.script->mapGate.waitArrived());
        for (quint8 b : {0x02, 0x03, 0x04})
            ASSERT_TRUE(rig.push(kEpA, {b}));
        // A new endpoint, given to the one worker while it holds A's chunk.
        ASSERT_TRUE(rig.push(kEpB, {0x05, 0x06}));
        ASSERT_TRUE(rig.push(kEpB, {0x07}));
        rig.engine->beginStop(std::chrono::steady_clock::now() + 50ms);
        EXPECT_FALSE(rig.engine->finishQueuedWork());
        std::thread opener([&] {
            while (PipelineEngineTestAccess::running(*rig.engine))
                std::this_thread::sleep_for(1ms);
            rig.script->mapGate.open();
        });
        rig.engine->stop();
        opener.join();
        rig.pumpEgress();
        EXPECT_EQ(rig.egress[kEpA], std::vector<quint8>{kHoldMap});
        EXPECT_EQ(rig.script->framesCut.load(), 1);
        EXPECT_EQ(rig.pool->inUseBlocks(), 0u);
        EXPECT_TRUE(rig.mapped(kEpB).empty());
        auto left = rig.engine->unprocessedAtStop();
        std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.endpointHash < b.endpointHash; });
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].endpointHash, kEpA);
        EXPECT_EQ(left[0].chunks, 3u);
        EXPECT_EQ(left[0].bytes, 3u);
        EXPECT_EQ(left[1].endpointHash, kEpB);
        EXPECT_EQ(left[1].chunks, 2u);
        EXPECT_EQ(left[1].bytes, 3u);
        EXPECT_EQ(rig.engine->counters().drop.load(), 5u);
    }
}

// Once the stop began, a worker serves its events (where the lines' closes wait) before the next
// frame of the chunk in hand, not after the chunk: a chunk holds a read's worth of frames.
TEST_F(PipelineEngineConcurrency, StopServesTheWorkersEventsBeforeTheNextFrame)
{
    for (Mode mode : {Mode::Single, Mode::Ordered}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 16, 1);
        rig.engine->start();
        QObject onWorker;
        onWorker.moveToThread(rig.engine->endpointThread(kEpA));
        rig.script->mapGate.shut();
        ASSERT_TRUE(rig.push(kEpA, {kFrameEach, kHoldMap, 0x02, 0x03}));
        ASSERT_TRUE(rig.script->mapGate.waitArrived());
        std::vector<quint8> mappedWhenServed;
        std::atomic<bool> served{false};
        QMetaObject::invokeMethod(
            &onWorker,
            [&] {
                mappedWhenServed = rig.mapped(kEpA);
                served = true;
            },
            Qt::QueuedConnection);
        rig.engine->beginStop(std::chrono::steady_clock::now() + 1h);
        rig.script->mapGate.open();
        ASSERT_TRUE(rig.waitUntil([&] {
            return served.load() && rig.counter(&PipelineEngine::Counters::out) >= 3;
        }));
        EXPECT_EQ(mappedWhenServed, std::vector<quint8>{kHoldMap});
        EXPECT_TRUE(rig.engine->finishQueuedWork());
        rig.engine->stop();
        rig.pumpEgress();
        EXPECT_EQ(rig.egress[kEpA], (std::vector<quint8>{kHoldMap, 0x02, 0x03}));
        EXPECT_TRUE(rig.engine->unprocessedAtStop().empty());
        EXPECT_EQ(rig.engine->counters().drop.load(), 0u);
    }
}

// Past the stop's deadline a worker processes no frame after the one in hand: the rest of its
// chunk is dropped and counted as one chunk of the endpoint, with the bytes of the frames left, and
// the chunks still queued stay queued for the stop to count.
TEST_F(PipelineEngineConcurrency, StopDeadlineCutsTheChunkInHandAfterItsFrameInHand)
{
    for (Mode mode : {Mode::Single, Mode::Ordered}) {
        SCOPED_TRACE(modeName(mode));
        Rig rig(mode, 16, 1);
        rig.engine->start();
        rig.script->mapGate.shut();
        ASSERT_TRUE(rig.push(kEpA, {kFrameEach, kHoldMap, 0x02, 0x03}));
        ASSERT_TRUE(rig.script->mapGate.waitArrived());
        // Were it framed, its one frame would be counted with its byte alone.
        ASSERT_TRUE(rig.push(kEpA, {kFrameEach, 0x04}));
        rig.engine->beginStop(std::chrono::steady_clock::now() + 50ms);
        EXPECT_FALSE(rig.engine->finishQueuedWork());
        rig.script->mapGate.open();
        // The worker ends its frame in hand and takes nothing more, though the engine still runs.
        ASSERT_TRUE(rig.waitUntil([&] { return rig.counter(&PipelineEngine::Counters::drop) >= 1; }));
        rig.engine->stop();
        rig.engine->drain();
        rig.pumpEgress();
        EXPECT_EQ(rig.egress[kEpA], std::vector<quint8>{kHoldMap});
        EXPECT_EQ(rig.mapped(kEpA), std::vector<quint8>{kHoldMap});
        EXPECT_EQ(rig.pool->inUseBlocks(), 0u);
        const auto left = rig.engine->unprocessedAtStop();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].endpointHash, kEpA);
        EXPECT_EQ(left[0].chunks, 2u);
        EXPECT_EQ(left[0].bytes, 4u);
        EXPECT_EQ(rig.engine->counters().drop.load(), 2u);
    }
}

TEST_F(PipelineEngineConcurrency, SingleModeLeavesUnframedChunksForDrain)
{
    Rig rig(Mode::Single, 16);
    rig.engine->start();
    rig.script->frameGate.shut();
    ASSERT_TRUE(rig.push(kEpA, {kHoldFrame}));
    ASSERT_TRUE(rig.script->frameGate.waitArrived());
    for (quint8 b : {0x02, 0x03})
        ASSERT_TRUE(rig.push(kEpA, {b}));
    std::thread opener([&] {
        while (PipelineEngineTestAccess::running(*rig.engine))
            std::this_thread::sleep_for(1ms);
        rig.script->frameGate.open();
    });
    rig.engine->stop();
    opener.join();
    rig.pumpEgress();
    EXPECT_EQ(rig.egress[kEpA], std::vector<quint8>{kHoldFrame});
    EXPECT_EQ(rig.pool->inUseBlocks(), 2u); // the two chunks still on the ingress ring
    rig.engine->drain();
    EXPECT_EQ(rig.pool->inUseBlocks(), 0u);
    ASSERT_EQ(rig.engine->unprocessedAtStop().size(), 1u);
    EXPECT_EQ(rig.engine->unprocessedAtStop()[0].chunks, 2u);
}

TEST_F(PipelineEngineConcurrency, SingleModeLogsTheFrameBytes)
{
    QLoggingCategory::setFilterRules(QString());
    QStringList lines;
    std::mutex linesMutex;
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType, const QString& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (line.contains(QStringLiteral("the data is")))
            lines << line;
    });
    {
        Rig rig(Mode::Single, 16);
        rig.engine->start();
        // The framer lays the frame inside a larger block: only the frame's own bytes are shown.
        ASSERT_TRUE(rig.push(kEpA, {0x01, 0x03, 0x00, 0x0A}));
        ASSERT_TRUE(rig.waitReleased(1));
        rig.engine->stop();
    }
    quarnel::core::logging::setLogSinkForTesting({});
    std::lock_guard<std::mutex> lock(linesMutex);
    EXPECT_EQ(lines, QStringList{QStringLiteral("[PipelineEngine.cpp/runSingleWorker] the data is \"01 03 00 0a\"")});
}

} // namespace
