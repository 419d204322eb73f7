// Cost of the pool and the two queue kinds on the hot path of every received chunk.
#include "core/memory/LockFreeQueue.h"
#include "core/memory/MemoryPool.h"
#include "core/models/RawBusMessage.h"
#include "core/threading/MutexQueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

using quarnel::core::memory::LockFreeQueue;
using quarnel::core::memory::MemoryPool;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::core::threading::MutexQueue;

// Each iteration's BlockPtr is destroyed at the end of that iteration, so only one block is held
// at a time.
static void BM_PoolAllocateRelease(benchmark::State& state)
{
    MemoryPool pool(4096, 4096);
    for (auto _ : state) {
        MemoryPool::BlockPtr block = pool.allocate(256);
        benchmark::DoNotOptimize(block.get());
    }
}
BENCHMARK(BM_PoolAllocateRelease);

// Several threads share the daemon's one pool, as the main thread and the framing threads do.
static void BM_PoolAllocateReleaseContended(benchmark::State& state)
{
    // Static, so every thread of a multi-threaded run allocates from the same pool; a local would
    // give each thread its own pool and measure no contention.
    static MemoryPool pool(4096, 4096);
    for (auto _ : state) {
        MemoryPool::BlockPtr block = pool.allocate(256);
        benchmark::DoNotOptimize(block.get());
    }
}
// Each Threads() value is a separate run, with one, two, four and eight threads sharing the pool.
BENCHMARK(BM_PoolAllocateReleaseContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

static void BM_RingPushPopMessage(benchmark::State& state)
{
    MemoryPool pool(4096, 16);
    LockFreeQueue<RawBusMessage> ring(4096);
    RawBusMessage message;
    message.payload = PayloadRef{pool.allocate(64), 0, 64};
    RawBusMessage out;
    for (auto _ : state) {
        ring.push(std::move(message));
        ring.pop(out);
        // Swapping puts the popped message back into `message`, so the next push moves the same
        // pooled payload again instead of a moved-from message.
        std::swap(message, out);
    }
}
BENCHMARK(BM_RingPushPopMessage);

// One producer and one consumer thread, as between a serial device and its framing thread.
static void BM_RingHandOverBetweenThreads(benchmark::State& state)
{
    constexpr int kItems = 100000;
    for (auto _ : state) {
        // A fresh ring each iteration, so every hand-over starts empty and the ring outlives the
        // consumer, which is joined before it goes.
        LockFreeQueue<RawBusMessage> ring(4096);
        std::thread consumer([&ring] {
            RawBusMessage out;
            for (int taken = 0; taken < kItems;) {
                if (ring.pop(out))
                    ++taken;
            }
        });
        for (int i = 0; i < kItems; ++i) {
            RawBusMessage message;
            message.logicalAddress = quint32(i);
            // A full ring refuses the push, so the producer retries until the consumer has made
            // room.
            while (!ring.push(std::move(message))) {
            }
        }
        consumer.join();
    }
    // Items count every handed-over message: 3 iterations report 300,000.
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RingHandOverBetweenThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_MutexQueuePushPop(benchmark::State& state)
{
    MutexQueue<RawBusMessage> queue(0);
    const std::atomic<bool> running{true};
    RawBusMessage out;
    for (auto _ : state) {
        queue.tryPush(RawBusMessage());
        queue.popWaitFor(out, running, std::chrono::milliseconds(0));
    }
}
BENCHMARK(BM_MutexQueuePushPop);

// Google Benchmark's macro supplies main.
BENCHMARK_MAIN();
