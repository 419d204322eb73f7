// The plug-in library as the daemon meets it: loaded through the plug-in host, fed the independent
// fixture frames as one serial stream in many chunk plans and with line noise mixed in.

#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace quarnel::message_bus::pipeline::protocol;
using namespace quarnel::tests::modbus_rtu;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using namespace quarnel::core::plugin_system;

struct Sink : IDiscoverySink {
    void reportUnmapped(const DiscoveryRecord& r) override { records.push_back(r); }
    std::vector<DiscoveryRecord> records;
};

// Declared in destruction order: sessions and plug-ins go before the host closes the library.
struct Loaded {
    Loaded()
    {
        QString err;
        loaded = host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &err);
        if (!loaded) {
            error = err;
            return;
        }
        framer = manager->selectProtocolFramerPlugin(ProtocolType::MODBUS_RTU);
        parser = manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU);
        mapper = manager->selectProtocolMapperPlugin(ProtocolType::MODBUS_RTU);
    }
    ~Loaded()
    {
        framer.reset();
        parser.reset();
        mapper.reset();
        host.unloadAll();
    }

    std::shared_ptr<PluginManager> manager = std::make_shared<PluginManager>();
    PluginHost host{manager};
    bool loaded = false;
    QString error;
    std::shared_ptr<IProtocolFramerPlugin> framer;
    std::shared_ptr<IProtocolPlugin> parser;
    std::shared_ptr<IProtocolMapperPlugin> mapper;
};

struct Expected {
    std::vector<FixtureFrame> frames;
    std::vector<DiscoveryRecord> registers; // every register of every paired holding response
};

// The fixture stream repeated, and what the plug-ins must make of it.
Expected expectedFor(const std::vector<FixtureFrame>& fixture, int repeats, std::uint32_t endpoint)
{
    Expected e;
    QHash<int, int> pending; // unit id -> start address of its latest holding-register request
    for (int r = 0; r < repeats; ++r) {
        for (const FixtureFrame& f : fixture) {
            e.frames.push_back(f);
            // Taken from the fixture's own text, not from our decoder.
            const QStringList words = f.expected.split(QLatin1Char(' '));
            QHash<QString, QString> field;
            for (const QString& w : words.mid(1))
                field.insert(w.section(QLatin1Char('='), 0, 0), w.section(QLatin1Char('='), 1));
            const int unit = field.value(QStringLiteral("unitId")).toInt();
            if (words.front() == QLatin1String("ReadHoldingRegistersRequest"))
                pending.insert(unit, field.value(QStringLiteral("startAddress")).toInt());
            if (words.front() == QLatin1String("ReadHoldingRegistersResponse")) {
                const QStringList values = field.value(QStringLiteral("registers")).split(QLatin1Char(','));
                for (int i = 0; i < values.size(); ++i) {
                    DiscoveryRecord d;
                    d.endpointHash = endpoint;
                    d.slaveId = std::uint8_t(unit);
                    d.registerAddress = std::uint16_t(pending.value(unit) + i);
                    d.rawValue = values[i].toDouble();
                    e.registers.push_back(d);
                }
            }
        }
    }
    return e;
}

QString recordText(const DiscoveryRecord& d)
{
    return QStringLiteral("ep=%1 unit=%2 addr=%3 value=%4 key=%5")
        .arg(d.endpointHash)
        .arg(d.slaveId)
        .arg(d.registerAddress)
        .arg(d.rawValue)
        .arg(d.compositeKey == 0 ? QString() : QString::number(d.compositeKey));
}

struct Run {
    std::vector<QString> frames;
    std::vector<QString> decoded;
    std::vector<QString> registers;
};

// Feeds `stream` in chunks of the sizes `plan` yields, then parses every frame with its fixture
// direction and maps it.
template <typename Plan>
Run runStream(Loaded& lib, MemoryPool& pool, const std::shared_ptr<MemoryPool>& framePool, const Bytes& stream,
              const std::vector<FixtureFrame>& expectedFrames, Plan plan)
{
    Run run;
    lib.framer->bindMemoryPool(framePool);
    auto framing = lib.framer->createFramerSession(0x5EED0001u, {});
    auto parsing = lib.parser->createSession();
    Sink sink;
    MapperSessionContext ctx;
    ctx.discoverySink = &sink;
    auto mapping = lib.mapper->createMapperSession(ctx);
    if (!framing || !parsing || !mapping)
        return run;

    std::vector<RawBusMessage> frames;
    for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t n = std::min(plan(), stream.size() - pos);
        RawBusMessage chunk = chunkOf(pool, stream.data() + pos, n);
        chunk.endpointHash = 0x5EED0001u;
        framing->feedChunk(chunk, frames);
        pos += n;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        RawBusMessage& frame = frames[i];
        run.frames.push_back(frameHex(frame));
        if (i < expectedFrames.size())
            frame.direction = expectedFrames[i].direction;
        ProtocolEnvelope envelope;
        if (!parsing->parse(frame, envelope))
            continue;
        run.decoded.push_back(describe(std::get<ModbusRtuPdu>(envelope.pdu)));
        EXPECT_TRUE(mapping->map(frame, envelope).empty()); // no lookup, discovery off
    }
    for (const auto& d : sink.records) {
        DiscoveryRecord bare = d;
        EXPECT_EQ(d.compositeKey, (std::uint64_t(d.endpointHash) << 32) | (1ull << 24)
                                      | (std::uint64_t(d.slaveId) << 16) | d.registerAddress);
        EXPECT_EQ(d.protocol, ProtocolType::MODBUS_RTU);
        bare.compositeKey = 0;
        run.registers.push_back(recordText(bare));
    }
    return run;
}

// Reports the first difference only: the lists are long.
void expectSame(const char* what, const std::vector<QString>& actual, const std::vector<QString>& expected)
{
    const std::size_t n = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << what << " differ at " << i << ": got " << actual[i].toStdString() << ", want "
                          << expected[i].toStdString();
            return;
        }
    }
    if (actual.size() != expected.size()) {
        ADD_FAILURE() << what << ": got " << actual.size() << ", want " << expected.size() << "; first extra: "
                      << (actual.size() > n ? actual[n] : expected[n]).toStdString();
    }
}

void expectRun(const Run& run, const Expected& e)
{
    std::vector<QString> frames, decoded, registers;
    for (const auto& f : e.frames) {
        frames.push_back(toHex(f.bytes));
        decoded.push_back(f.expected);
    }
    for (const auto& d : e.registers)
        registers.push_back(recordText(d));
    expectSame("frames", run.frames, frames);
    expectSame("decoded records", run.decoded, decoded);
    expectSame("mapped registers", run.registers, registers);
}

TEST(ModbusRtuPluginLibrary, LoadsThroughThePluginHostAndRegistersAllThreePlugins)
{
    Loaded lib;
    ASSERT_TRUE(lib.loaded) << lib.error.toStdString();
    ASSERT_TRUE(lib.framer && lib.parser && lib.mapper);
    EXPECT_EQ(lib.framer->pluginId(), QStringLiteral("modbus_rtu_framer"));
    EXPECT_EQ(lib.parser->pluginId(), QStringLiteral("modbus_rtu"));
    EXPECT_EQ(lib.mapper->pluginId(), QStringLiteral("modbus_rtu_mapper"));
    // The library's framer comes without a pool: no session until the pipeline binds one.
    EXPECT_FALSE(lib.framer->createFramerSession(1, {}));
}

TEST(ModbusRtuPluginLibrary, CutsDecodesAndMapsTheFixtureStreamInEveryChunkPlan)
{
    Loaded lib;
    ASSERT_TRUE(lib.loaded) << lib.error.toStdString();
    const auto fixture = loadFixtureFrames();
    ASSERT_FALSE(fixture.empty());
    const int repeats = 3;
    const Expected expected = expectedFor(fixture, repeats, 0x5EED0001u);
    Bytes stream;
    for (const auto& f : expected.frames)
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());

    MemoryPool chunkPool(4096, 64);
    auto framePool = std::make_shared<MemoryPool>(4096, 256);
    for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(8),
                             std::size_t(9), std::size_t(64), std::size_t(255), std::size_t(256),
                             std::size_t(300), std::size_t(4095)}) {
        SCOPED_TRACE(size);
        expectRun(runStream(lib, chunkPool, framePool, stream, expected.frames, [size] { return size; }), expected);
        EXPECT_EQ(framePool->inUseBlocks(), 0u);
        EXPECT_EQ(chunkPool.inUseBlocks(), 0u);
    }
    std::mt19937 rnd(7);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::uniform_int_distribution<std::size_t> sizes(1, 300);
        expectRun(runStream(lib, chunkPool, framePool, stream, expected.frames, [&] { return sizes(rnd); }),
                  expected);
    }
    EXPECT_EQ(framePool->inUseBlocks(), 0u);
}

TEST(ModbusRtuPluginLibrary, NoiseCostsOnlyTheBytesItTakes)
{
    Loaded lib;
    ASSERT_TRUE(lib.loaded) << lib.error.toStdString();
    const auto fixture = loadFixtureFrames();
    ASSERT_FALSE(fixture.empty());
    // Two rounds of the fixture with noise, then a clean round. Noise whose second byte reads as a
    // read or multiple-write code may announce up to 264 bytes and is resolved only once they are
    // there: the clean round supplies them, and its own frames must all come out too.
    const Expected withTail = expectedFor(fixture, 3, 0x5EED0001u);
    const std::size_t noisyFrames = 2 * fixture.size();

    // Before each intact frame: a stray byte, a frame cut short, or a burst of garbage, in turn.
    std::mt19937 rnd(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes stream;
    for (std::size_t i = 0; i < withTail.frames.size(); ++i) {
        const Bytes& frame = withTail.frames[i].bytes;
        switch (i < noisyFrames ? i % 4 : 3) {
        case 0: stream.push_back(std::uint8_t(byte(rnd))); break;
        case 1: {
            const Bytes& other = fixture[(i + 5) % fixture.size()].bytes;
            stream.insert(stream.end(), other.begin(), other.begin() + std::max<std::size_t>(2, other.size() / 2));
            break;
        }
        case 2:
            for (int k = 0, n = 5 + byte(rnd) % 36; k < n; ++k)
                stream.push_back(std::uint8_t(byte(rnd)));
            break;
        default: break; // frames that follow each other directly
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    MemoryPool chunkPool(4096, 64);
    auto framePool = std::make_shared<MemoryPool>(4096, 256);
    for (std::size_t size : {std::size_t(1), std::size_t(13), std::size_t(300), std::size_t(4095)}) {
        SCOPED_TRACE(size);
        expectRun(runStream(lib, chunkPool, framePool, stream, withTail.frames, [size] { return size; }), withTail);
        EXPECT_EQ(framePool->inUseBlocks(), 0u);
        EXPECT_EQ(chunkPool.inUseBlocks(), 0u);
    }
}

} // namespace
