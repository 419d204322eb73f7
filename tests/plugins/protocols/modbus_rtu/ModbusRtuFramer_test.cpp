#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "core/logging/LogHandler.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFramerPlugin.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using namespace quarnel::message_bus::pipeline::protocol::modbusrtu;
using namespace quarnel::tests::modbus_rtu;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::ProtocolType;
using quarnel::core::models::RawBusMessage;
using quarnel::core::plugin_system::IProtocolFramerPlugin;
using quarnel::core::plugin_system::IProtocolFramerSession;

// A read holding registers response of slave 1 with two registers (9 bytes).
const char* const kResponse = "010304000100022A32";
// The write single register request 11 06 00 01 00 03 with its CRC.
const char* const kWriteRequest = "1106000100039A9B";

// A session over its own frame pool; chunks come from a separate pool so that frame blocks can be
// counted alone.
struct Rig {
    explicit Rig(QJsonObject params = {}, std::size_t blockSize = 256, std::size_t blocks = 64,
                 ModbusRtuFramerPluginConfig cfg = {})
        : pool(std::make_shared<MemoryPool>(blockSize, blocks))
        , plugin(makeModbusRtuFramerPlugin(pool, cfg))
        , session(plugin->createFramerSession(0xABCD1234u, params))
    {
    }

    std::vector<QString> feed(const Bytes& bytes)
    {
        RawBusMessage chunk = chunkOf(chunkPool, bytes);
        std::vector<RawBusMessage> out;
        session->feedChunk(chunk, out);
        std::vector<QString> hexes;
        for (const auto& f : out)
            hexes.push_back(frameHex(f));
        return hexes;
    }

    std::vector<QString> feedAll(const std::vector<Bytes>& chunks)
    {
        std::vector<QString> all;
        for (const Bytes& c : chunks) {
            auto some = feed(c);
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }

    MemoryPool chunkPool{4096, 8};
    std::shared_ptr<MemoryPool> pool;
    std::shared_ptr<IProtocolFramerPlugin> plugin;
    std::unique_ptr<IProtocolFramerSession> session;
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes repeat(const Bytes& b, std::size_t times)
{
    Bytes all;
    for (std::size_t i = 0; i < times; ++i)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Collects log lines while alive.
struct LogCapture {
    LogCapture()
    {
        quarnel::core::logging::setLogSinkForTesting([this](QtMsgType, const QString& line) {
            lines.append(line);
        });
    }
    ~LogCapture() { quarnel::core::logging::setLogSinkForTesting({}); }
    QStringList lines;
};

TEST(ModbusRtuFraming, PredictsFrameLengthsFromTheFunctionCode)
{
    struct Case {
        const char* behaviour;
        const char* buffer;
        std::size_t maxAdu;
        std::optional<std::size_t> length;
        AduFront front;
    };
    const Case cases[] = {
        {"one byte", "01", 256, std::nullopt, AduFront::Incomplete},
        {"exception", "018302C0F1", 256, 5, AduFront::Frame},
        {"four bytes of an exception", "018302C0", 256, std::nullopt, AduFront::Incomplete},
        {"read request", "01030000000AC5CD", 256, 8, AduFront::Frame},
        {"7-byte read response", "01030201023815", 256, 7, AduFront::Frame},
        {"read response, 8 of 9 bytes", "010304000100022A", 256, std::nullopt, AduFront::Incomplete},
        {"write single with a bad CRC: length without CRC", "110600010003FFFF", 256, 8, AduFront::Frame},
        {"function 22 is 10 bytes", "011600040012003A27D0", 256, 10, AduFront::Frame},
        {"function 22, 9 bytes", "011600040012003A27", 256, std::nullopt, AduFront::Incomplete},
        {"unknown function 43 is 8 bytes", "012B0E0100707700", 256, 8, AduFront::Frame},
        {"write multiple request", "01100064000204000100022475", 256, 13, AduFront::Frame},
        {"write multiple response", "011000640003C1D7", 256, 8, AduFront::Frame},
        {"write multiple, 6 bytes", "011000640003", 256, std::nullopt, AduFront::Incomplete},
        {"noise byte in front of a read response: every form complete and failing",
         "55010304000100022A32", 256, std::nullopt, AduFront::Noise},
        {"read response announcing more than maxAdu, short form not yet complete", "0103FC0001", 256,
         std::nullopt, AduFront::Incomplete},
        {"read response announcing more than maxAdu, short form failed", "0103FC0001000200030004", 256,
         std::nullopt, AduFront::Noise},
        {"a fixed length is returned whatever maxAdu", "011600040012003A27D0", 8, 10, AduFront::Frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const Bytes b = hex(c.buffer);
        EXPECT_EQ(predictAduLength(b.data(), b.size(), c.maxAdu), c.length);
        EXPECT_EQ(scanAduFront(b.data(), b.size(), c.maxAdu).front, c.front);
    }
    EXPECT_EQ(predictAduLength(nullptr, 8, 256), std::nullopt);
}

TEST(ModbusRtuFraming, RecognisesProtocolHints)
{
    for (const char* yes : {"modbus_rtu", " MODBUS-RTU\t", "ModbusRtu"})
        EXPECT_TRUE(isModbusRtuHint(QString::fromLatin1(yes))) << yes;
    for (const char* no : {"modbus rtu", "modbus_ascii", "", "modbus__rtu"})
        EXPECT_FALSE(isModbusRtuHint(QString::fromLatin1(no))) << no;
}

TEST(ModbusRtuFramerSession, CutsFramesAcrossChunkBordersAndSkipsNoise)
{
    const Bytes response = hex(kResponse);
    const Bytes request = hex("01030000000AC5CD");
    const Bytes shortResponse = hex("01030201023815");
    struct Case {
        const char* behaviour;
        std::vector<Bytes> chunks;
        std::vector<QString> frames;
    };
    const Case cases[] = {
        {"a 7-byte response in one chunk", {shortResponse}, {"01030201023815"}},
        {"the same in chunks of 2, 2 and 3", {hex("0103"), hex("0201"), hex("023815")}, {"01030201023815"}},
        {"request then response in one chunk", {cat({request, response})},
         {"01030000000AC5CD", kResponse}},
        {"two zero bytes in front of a write request", {cat({hex("0000"), hex(kWriteRequest)})},
         {kWriteRequest}},
        {"a single byte stays buffered", {hex("01")}, {}},
        {"an exception response", {hex("018302C0F1")}, {"018302C0F1"}},
        {"four bytes of an exception give nothing", {hex("018302C0")}, {}},
        {"function 22 is cut at 10 bytes", {hex("011600040012003A27D0")}, {"011600040012003A27D0"}},
        {"function 43 is cut at 8 bytes", {hex("012B0E01000076E4")}, {"012B0E01000076E4"}},
        {"function 43 with a bad CRC is dropped byte by byte before a good frame",
         {cat({hex("012B0E01000076E5"), response})}, {kResponse}},
        // Resynchronisation: one stray byte in front of a frame of slave 1 must not cost the frames
        // behind it.
        {"a stray byte in front of a read response of slave 1",
         {cat({hex("55"), response, request, response})}, {kResponse, "01030000000AC5CD", kResponse}},
        {"the same, the frames arriving in later chunks",
         {hex("55"), hex("0103"), hex("0400010002"), hex("2A32"), request}, {kResponse, "01030000000AC5CD"}},
        {"a read response announcing more than maxAdu costs one byte",
         {cat({hex("0103FC00010002000300040005"), response})}, {kResponse}},
        // Its byte at offset 10 (0x02) then looks like a read response of 0x24 data bytes: that form
        // waits until all its 41 bytes are there, then fails and costs one byte too.
        {"a corrupted write multiple request costs one byte at a time",
         {cat({hex("01100064000204000100022476"), repeat(response, 5)})},
         {kResponse, kResponse, kResponse, kResponse, kResponse}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Rig rig;
        EXPECT_EQ(rig.feedAll(c.chunks), c.frames);
    }

    // A frame comes out with the chunk that completes it, not before.
    Rig rig;
    EXPECT_TRUE(rig.feed(hex("0103")).empty());
    EXPECT_TRUE(rig.feed(hex("0201")).empty());
    EXPECT_EQ(rig.feed(hex("023815")), std::vector<QString>{"01030201023815"});
}

// Frames are cut where they lie in a chunk once the bytes held from earlier chunks are used up, and
// from the buffer before that: wherever the chunk borders fall, the same frames come out.
TEST(ModbusRtuFramerSession, EveryPlaceOfTheChunkBordersGivesTheSameFrames)
{
    const Bytes request = hex("01030000000AC5CD");
    const Bytes response = hex(kResponse);
    const Bytes stream = cat({request, response, hex("55"), hex(kWriteRequest), response, request});
    const std::vector<QString> expected{"01030000000AC5CD", kResponse, kWriteRequest, kResponse, "01030000000AC5CD"};
    // One session for all plans: the stream ends with a whole frame, so nothing is held between them.
    Rig rig;
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            SCOPED_TRACE(testing::Message() << "borders at " << first << " and " << second);
            const std::vector<Bytes> chunks{Bytes(stream.begin(), stream.begin() + long(first)),
                                            Bytes(stream.begin() + long(first), stream.begin() + long(second)),
                                            Bytes(stream.begin() + long(second), stream.end())};
            std::vector<QString> frames;
            for (const Bytes& chunk : chunks) {
                if (!chunk.empty()) {
                    const auto some = rig.feed(chunk);
                    frames.insert(frames.end(), some.begin(), some.end());
                }
            }
            ASSERT_EQ(frames, expected);
            EXPECT_EQ(rig.pool->inUseBlocks(), 0u); // every frame's block went back with it
        }
    }
}

TEST(ModbusRtuFramerSession, FrameCarriesTheChunksOriginAndABlockOfItsOwn)
{
    Rig rig;
    RawBusMessage first = chunkOf(rig.chunkPool, hex("01030400"));
    RawBusMessage second = chunkOf(rig.chunkPool, hex("0100022A32"), BusDirection::Downstream);
    second.timestampMs = 42;
    second.traceId = QStringLiteral("second");
    second.header.modbus.padding[0] = 9;
    std::vector<RawBusMessage> out;
    rig.session->feedChunk(first, out);
    EXPECT_TRUE(out.empty());
    rig.session->feedChunk(second, out);
    ASSERT_EQ(out.size(), 1u);
    const RawBusMessage& f = out.front();
    EXPECT_EQ(f.deviceId, 7);
    EXPECT_EQ(f.endpointHash, 0xABCD1234u);
    EXPECT_EQ(f.protocol, ProtocolType::MODBUS_RTU);
    EXPECT_EQ(f.logicalAddress, 1u);
    EXPECT_EQ(f.routingKey, second.routingKey);
    EXPECT_EQ(f.header.modbus.slaveId, 1);
    EXPECT_EQ(f.header.modbus.functionCode, 3);
    EXPECT_EQ(f.header.modbus.padding[0], 9);
    // The completing chunk's time stamp, trace and direction, though the frame began earlier.
    EXPECT_EQ(f.timestampMs, 42);
    EXPECT_EQ(f.traceId, QStringLiteral("second"));
    EXPECT_EQ(f.direction, BusDirection::Downstream);
    EXPECT_EQ(f.payload.offset, 0u);
    EXPECT_EQ(f.payload.length, 9u);
    EXPECT_EQ(f.payload.block->size, 9u);
    EXPECT_EQ(frameHex(f), QString::fromLatin1(kResponse));
    EXPECT_EQ(rig.pool->inUseBlocks(), 1u);
    // Consumed chunks let go of their blocks.
    EXPECT_FALSE(first.payload.block);
    EXPECT_FALSE(second.payload.block);
}

TEST(ModbusRtuFramerSession, LongChunksLoseNoCompleteFrame)
{
    const Bytes response = hex(kResponse);
    const Bytes request = hex("01030000000AC5CD");
    LogCapture log;

    // A serial read returns up to 4095 bytes: every frame in it comes out, with a 256-byte buffer.
    Rig rig(QJsonObject{}, 256, 1024);
    const Bytes stream = repeat(cat({request, response}), 4095 / 17);
    const auto frames = rig.feed(stream);
    EXPECT_EQ(frames.size(), 2 * (4095 / 17));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(QLatin1Char('\n')).toStdString();

    // 250 bytes of a long response buffered, then a chunk with its end and a whole frame.
    Bytes longResponse = hex("01037E");
    for (int i = 0; i < 63; ++i)
        longResponse.insert(longResponse.end(), {std::uint8_t(i), std::uint8_t(i)});
    const std::uint16_t crc = crc16(longResponse.data(), longResponse.size());
    longResponse.insert(longResponse.end(), {std::uint8_t(crc & 0xFF), std::uint8_t(crc >> 8)});
    ASSERT_EQ(longResponse.size(), 131u);
    Rig second;
    Bytes first = repeat(response, 13);
    first.insert(first.end(), longResponse.begin(), longResponse.begin() + 120);
    EXPECT_EQ(second.feed(first).size(), 13u);
    Bytes rest(longResponse.begin() + 120, longResponse.end());
    rest.insert(rest.end(), response.begin(), response.end());
    EXPECT_EQ(second.feed(rest), (std::vector<QString>{toHex(longResponse), kResponse}));

    // A chunk longer than the buffer on an empty buffer, holding complete frames.
    Rig third;
    EXPECT_EQ(third.feed(repeat(response, 300 / 9)).size(), 300u / 9);
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST(ModbusRtuFramerSession, ExhaustedPoolKeepsTheFrameForTheNextChunk)
{
    LogCapture log;
    Rig rig(QJsonObject{}, 256, 2);
    auto held1 = rig.pool->allocate(1);
    auto held2 = rig.pool->allocate(1);

    RawBusMessage chunk = chunkOf(rig.chunkPool, hex(kResponse));
    std::vector<RawBusMessage> out;
    rig.session->feedChunk(chunk, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(chunk.payload.block) << "payload is kept while the frame waits for a block";

    held1.reset();
    EXPECT_EQ(rig.feed(hex("01")), std::vector<QString>{kResponse});
    EXPECT_TRUE(log.lines.isEmpty());

    // While no block is free the buffer fills; the oldest bytes make room for the newest, with a
    // warning, and the newest frame comes out once blocks are back.
    auto held3 = rig.pool->allocate(1);
    out.clear();
    const Bytes flood = repeat(hex(kResponse), 40); // 360 bytes > 256
    RawBusMessage big = chunkOf(rig.chunkPool, flood);
    rig.session->feedChunk(big, out);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines.front().contains(
        QStringLiteral("ModbusRtuFramerPlugin: overflow endpointHash=0x \"abcd1234\"")))
        << log.lines.front().toStdString();
    held2.reset();
    held3.reset();
    // The kept 256 bytes start mid-frame: the session resynchronises and cuts whole frames, as
    // many as the two free blocks hold.
    EXPECT_EQ(rig.feed(hex(kResponse)), (std::vector<QString>{kResponse, kResponse}));
    EXPECT_EQ(log.lines.size(), 1);
}

TEST(ModbusRtuFramerSession, InterFramePauseDiscardsAPartialFrame)
{
    const Bytes response = hex(kResponse);
    const Bytes firstHalf(response.begin(), response.begin() + 4);
    const Bytes secondHalf(response.begin() + 4, response.end());
    for (int timeout : {20, -5}) {
        SCOPED_TRACE(timeout);
        Rig rig(QJsonObject{{QStringLiteral("modbusRtuInterFrameTimeoutMs"), timeout}});
        EXPECT_TRUE(rig.feed(firstHalf).empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const auto frames = rig.feed(secondHalf);
        EXPECT_EQ(frames.empty(), timeout > 0);
    }
}

TEST(ModbusRtuFramerPlugin, SessionParametersAreBounded)
{
    // An 11-byte read response (byte count 6) tells whether maxAdu is at least 11.
    const Bytes eleven = hex("010306000100020003");
    Bytes withCrc = eleven;
    const std::uint16_t crc = crc16(eleven.data(), eleven.size());
    withCrc.insert(withCrc.end(), {std::uint8_t(crc & 0xFF), std::uint8_t(crc >> 8)});
    const Bytes trailer = hex(kResponse);
    const Bytes mask22 = hex("011600040012003A27D0");
    struct Case {
        const char* behaviour;
        QJsonObject params;
        bool elevenFits;
    };
    const Case cases[] = {
        {"no parameters: the plug-in's 256", {}, true},
        {"4 is raised to the longest fixed frame, 10", {{QStringLiteral("modbusRtuMaxFrameBytes"), 4}}, false},
        {"negative is raised to 10", {{QStringLiteral("modbusRtuMaxFrameBytes"), -7}}, false},
        {"text is ignored", {{QStringLiteral("modbusRtuMaxFrameBytes"), QStringLiteral("4")}}, true},
        {"a fraction is ignored", {{QStringLiteral("modbusRtuMaxFrameBytes"), 10.5}}, true},
        {"11 fits 11", {{QStringLiteral("modbusRtuMaxFrameBytes"), 11}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Rig rig(c.params);
        ASSERT_TRUE(rig.session);
        // The 10-byte frame always fits; the 11-byte one only with maxAdu >= 11, otherwise it
        // costs bytes, not the frame behind it.
        const auto frames = rig.feed(cat({mask22, withCrc, trailer}));
        const std::vector<QString> expected = c.elevenFits ? std::vector<QString>{toHex(mask22), toHex(withCrc), kResponse}
                                                           : std::vector<QString>{toHex(mask22), kResponse};
        EXPECT_EQ(frames, expected);
    }

    // A huge maxAdu is held to one pool block: a frame longer than a block is skipped, not retried
    // forever, and the frames behind it still come out.
    const Bytes ten = hex("01031400010002000300040005000600070008000900100EDD"); // 25 bytes
    Rig small(QJsonObject{{QStringLiteral("modbusRtuMaxFrameBytes"), 2147483647}}, 16, 8);
    EXPECT_EQ(small.feed(cat({ten, trailer, trailer})), (std::vector<QString>{kResponse, kResponse}));
    ModbusRtuFramerPluginConfig huge;
    huge.maxAdu = std::size_t(1) << 40;
    Rig configured(QJsonObject{}, 16, 8, huge);
    EXPECT_EQ(configured.feed(cat({ten, trailer})), std::vector<QString>{kResponse});
    EXPECT_EQ(clampMaxAdu(std::size_t(1) << 40, 4096), 4096u);
    EXPECT_EQ(clampMaxAdu(0, 4096), 10u);
}

TEST(ModbusRtuFramerPlugin, RawFactoryMakesSessionsOnlyOnceAPoolIsBound)
{
    std::unique_ptr<IProtocolFramerPlugin> plugin(createModbusRtuFramerPluginRaw());
    EXPECT_EQ(plugin->pluginId(), QStringLiteral("modbus_rtu_framer"));
    EXPECT_EQ(plugin->protocolType(), ProtocolType::MODBUS_RTU);
    EXPECT_FALSE(plugin->createFramerSession(1, {}));

    auto pool = std::make_shared<MemoryPool>(256, 4);
    plugin->bindMemoryPool(pool);
    auto session = plugin->createFramerSession(1, {});
    ASSERT_TRUE(session);

    // Rebinding leaves existing sessions on the pool they took.
    auto other = std::make_shared<MemoryPool>(256, 4);
    plugin->bindMemoryPool(other);
    MemoryPool chunkPool(256, 2);
    RawBusMessage chunk = chunkOf(chunkPool, hex(kResponse));
    std::vector<RawBusMessage> out;
    session->feedChunk(chunk, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(pool->inUseBlocks(), 1u);
    EXPECT_EQ(other->inUseBlocks(), 0u);

    // reset and shutdown drop buffered bytes.
    for (int i = 0; i < 2; ++i) {
        RawBusMessage part = chunkOf(chunkPool, hex("01030400"));
        session->feedChunk(part, out);
        i == 0 ? session->reset() : session->shutdown();
        RawBusMessage restPart = chunkOf(chunkPool, hex("0100022A32"));
        const std::size_t before = out.size();
        session->feedChunk(restPart, out);
        EXPECT_EQ(out.size(), before);
    }

    // Nothing happens for an empty or invalid chunk.
    RawBusMessage empty;
    session->feedChunk(empty, out);
    EXPECT_EQ(out.size(), 1u);
}

} // namespace
