// Framing and decoding of a Modbus RTU serial stream: 8-byte read requests, each answered by a
// 25-byte response of ten registers, handed over in 4095-byte chunks as a serial read returns them.
// The framing benchmarks count heap allocations per frame too (allocs_per_frame): framing is meant
// to run without any.

#include "support/CountingAllocator.h"

#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "plugins/protocols/modbus_rtu/codec/ModbusRtuCodec.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFramerPlugin.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::BusDirection;
using quarnel::core::models::RawBusMessage;
using namespace quarnel::message_bus::pipeline::protocol;
namespace rtu = quarnel::message_bus::pipeline::protocol::modbusrtu;

// A chunk is 4,095 bytes while each request/response pair is 33 bytes, and 4,095 is not a multiple
// of 33, so frames straddle chunk boundaries. The 4,096-pair stream of 135,168 bytes gives 33 full
// chunks and a last chunk of 33 bytes.
constexpr std::size_t kChunk = 4095;

// The frame is taken by value, so the CRC is appended to this copy, low byte first, before the
// whole frame goes onto the end of the stream: a 6-byte request becomes 8 bytes and a 23-byte
// response becomes 25.
void appendWithCrc(std::vector<std::uint8_t>& out, std::vector<std::uint8_t> frame)
{
    const std::uint16_t crc = rtu::crc16(frame.data(), frame.size());
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    out.insert(out.end(), frame.begin(), frame.end());
}

// `pairs` request/response pairs over slaves 1 to 16; returns the stream, counts frames.
std::vector<std::uint8_t> makeStream(std::size_t pairs)
{
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < pairs; ++i) {
        // Unit ids cycle through 1 to 16 (pair 17 is unit 2 again), and the start address is 100
        // times the unit, written high byte first.
        const std::uint8_t unit = std::uint8_t(1 + i % 16);
        const std::uint16_t start = std::uint16_t(100 * unit);
        // This is a read request with function 3, the start address and a quantity of 0x000A,
        // which is 10 registers.
        appendWithCrc(stream, {unit, 3, std::uint8_t(start >> 8), std::uint8_t(start & 0xFF), 0, 10});
        // The response header has a byte count of 20, which is 10 registers of 2 bytes each.
        std::vector<std::uint8_t> response{unit, 3, 20};
        for (int r = 0; r < 10; ++r) {
            // Register values are i * 10 + r; at most 40,959 for pair 4,095, so they fit in 16
            // bits.
            const std::uint16_t v = std::uint16_t(i * 10 + r);
            response.push_back(std::uint8_t(v >> 8));
            response.push_back(std::uint8_t(v & 0xFF));
        }
        appendWithCrc(stream, response);
    }
    return stream;
}

// The stream and the framer session are built once and kept, so the framing state carries over
// from chunk to chunk and from one feedAll to the next.
struct Fixture {
    Fixture()
        : stream(makeStream(4096))
        , pool(std::make_shared<MemoryPool>(4096, 4096))
        , plugin(rtu::makeModbusRtuFramerPlugin(pool, {}))
        , session(plugin->createFramerSession(1, {}))
    {
        // A 4,095-byte chunk holds at most 511 whole 8-byte frames, plus one finished from the
        // previous chunk. Reserving that much keeps pushes from reallocating in the timed loop.
        frames.reserve(512);
    }

    // Feeds the whole stream; `onFrame` sees each frame before its block goes back.
    template <typename OnFrame>
    std::size_t feedAll(OnFrame onFrame)
    {
        std::size_t count = 0;
        for (std::size_t pos = 0; pos < stream.size(); pos += kChunk) {
            // Only the last chunk is shorter: 135,168 - 33 * 4,095 = 33 bytes.
            const std::size_t n = std::min(kChunk, stream.size() - pos);
            RawBusMessage chunk;
            chunk.direction = BusDirection::Upstream;
            chunk.payload.block = pool->allocate(n);
            std::memcpy(chunk.payload.block->data, stream.data() + pos, n);
            chunk.payload.length = n;
            session->feedChunk(chunk, frames);
            for (const RawBusMessage& f : frames)
                onFrame(f);
            count += frames.size();
            // Clearing keeps the vector's capacity, so the reservation lasts across chunks.
            frames.clear();
        }
        return count;
    }

    std::vector<std::uint8_t> stream;
    std::shared_ptr<MemoryPool> pool;
    std::shared_ptr<quarnel::core::plugin_system::IProtocolFramerPlugin> plugin;
    std::unique_ptr<quarnel::core::plugin_system::IProtocolFramerSession> session;
    std::vector<RawBusMessage> frames;
};

void reportAllocations(benchmark::State& state, const quarnel::bench::AllocationCounts& before, std::size_t frames)
{
    const quarnel::bench::AllocationCounts after = quarnel::bench::allocationCounts();
    // The counter is set only when allocation counting is active; otherwise allocs_per_frame is
    // left out.
    if (after.active)
        state.counters["allocs_per_frame"] = quarnel::bench::allocationsPer(before, after, double(frames));
}

void BM_ModbusRtuFraming(benchmark::State& state)
{
    Fixture fx;
    std::size_t frames = 0;
    // The count is taken after the Fixture is built, so setup allocations are not charged to
    // frames.
    const quarnel::bench::AllocationCounts before = quarnel::bench::allocationCounts();
    // The stream ends on a whole response, so each pass starts aligned on a frame.
    for (auto _ : state)
        frames += fx.feedAll([](const RawBusMessage&) {});
    reportAllocations(state, before, frames);
    state.SetBytesProcessed(std::int64_t(state.iterations() * fx.stream.size()));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModbusRtuFraming);

void BM_ModbusRtuFramingAndDecoding(benchmark::State& state)
{
    Fixture fx;
    std::size_t frames = 0;
    // The PDU is reused for every frame, and DoNotOptimize keeps the decode from being dropped.
    ModbusRtuPdu pdu;
    const quarnel::bench::AllocationCounts before = quarnel::bench::allocationCounts();
    for (auto _ : state) {
        frames += fx.feedAll([&](const RawBusMessage& f) {
            decodeModbusRtu(f.direction, f.payload.bytes(), f.payload.length, pdu, nullptr);
            benchmark::DoNotOptimize(pdu);
        });
    }
    reportAllocations(state, before, frames);
    state.SetBytesProcessed(std::int64_t(state.iterations() * fx.stream.size()));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModbusRtuFramingAndDecoding);

void BM_Crc16(benchmark::State& state)
{
    // One pair is an 8-byte request followed by a 25-byte response; data + 8 with length 23 is
    // that response without its CRC bytes.
    const std::vector<std::uint8_t> data = makeStream(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(rtu::crc16(data.data() + 8, 23));
    state.SetBytesProcessed(std::int64_t(state.iterations() * 23));
}
BENCHMARK(BM_Crc16);

} // namespace

BENCHMARK_MAIN();
