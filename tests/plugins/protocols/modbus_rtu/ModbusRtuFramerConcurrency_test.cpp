/*
 * Runs threads against shared Modbus RTU plug-in objects to check that concurrent calls lose no
 * frame, block or report. In the first test each thread rebinds the framer plug-in's pool,
 * sometimes creates a new session and feeds chunks of two whole frames. Afterwards the total frame
 * count must match, and no frame block may stay in use in either pool. In the second test four
 * threads drive one mapper session with request and response pairs, and the sink's count must
 * equal the number of calls.
 */
#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFramerPlugin.h"
#include "plugins/protocols/modbus_rtu/mapper/ModbusRtuProtocolMapperPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace quarnel::message_bus::pipeline::protocol;
using namespace quarnel::tests::modbus_rtu;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::RawBusMessage;
using namespace quarnel::core::plugin_system;
namespace rtu = quarnel::message_bus::pipeline::protocol::modbusrtu;

// Every framing thread rebinds the shared plug-in's pool before each chunk, as the pipeline does,
// while the others create sessions and frame.
TEST(ModbusRtuFramerConcurrency, PoolRebindingRacesWithSessionCreationAndFraming)
{
    std::shared_ptr<IProtocolFramerPlugin> plugin(rtu::createModbusRtuFramerPluginRaw());
    auto poolA = std::make_shared<MemoryPool>(256, 256);
    auto poolB = std::make_shared<MemoryPool>(256, 256);
    // Each chunk holds exactly two complete frames, so every feed must yield two.
    const Bytes twoFrames = hex("01030000000AC5CD010304000100022A32");
    std::atomic<int> framesSeen{0};
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Chunks come from a per-thread pool, so only frame blocks are counted in pools A and
            // B.
            MemoryPool chunkPool(64, 4);
            // A pool must be bound before the raw plug-in will create a session.
            plugin->bindMemoryPool(t % 2 ? poolA : poolB);
            auto session = plugin->createFramerSession(std::uint32_t(t), {});
            for (int round = 0; round < kRounds && session; ++round) {
                plugin->bindMemoryPool(round % 2 ? poolA : poolB);
                // Every 50 rounds a new session takes whichever pool is bound at that moment.
                if (round % 50 == 0)
                    session = plugin->createFramerSession(std::uint32_t(t), {});
                RawBusMessage chunk = chunkOf(chunkPool, twoFrames);
                std::vector<RawBusMessage> out;
                session->feedChunk(chunk, out);
                // `out` is local, so the frames and their blocks are released at the end of each
                // round, which the final in-use check relies on.
                framesSeen += int(out.size());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // 4 threads × 300 rounds × 2 frames = 2400.
    EXPECT_EQ(framesSeen.load(), kThreads * kRounds * 2);
    EXPECT_EQ(poolA->inUseBlocks() + poolB->inUseBlocks(), 0u);
}

// One mapper session serves every parse worker of an endpoint; its request table stays whole even
// when calls overlap.
TEST(ModbusRtuFramerConcurrency, MapperSessionSurvivesOverlappingCalls)
{
    struct Sink : IDiscoverySink {
        void reportUnmapped(const DiscoveryRecord&) override { ++count; }
        std::atomic<int> count{0};
    } sink;
    MapperSessionContext ctx;
    ctx.discoverySink = &sink;
    auto plugin = rtu::makeModbusRtuProtocolMapperPlugin();
    auto session = plugin->createMapperSession(ctx);
    RawBusMessage frame;
    constexpr int kRounds = 2000;

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::uint8_t unit = std::uint8_t(t + 1);
            // Each thread uses its own unit id, 1 to 4.
            const ProtocolEnvelope request{ProtocolFamily::ModbusRtu, ReadHoldingRegistersRequest{unit, 10, 2}};
            const ProtocolEnvelope response{ProtocolFamily::ModbusRtu, ReadHoldingRegistersResponse{unit, {1, 2}}};
            for (int i = 0; i < kRounds; ++i) {
                session->map(frame, request);
                session->map(frame, response);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // 4 threads × 2000 rounds × 2 calls = 16000, so every call must report once, with none lost or
    // doubled.
    EXPECT_EQ(sink.count.load(), 4 * kRounds * 2);
}

} // namespace
