/*
 * Runs two reporting threads against the process-wide DiscoveryPool while the main thread starts,
 * stops, ticks, clears and reads it. Each round it checks that the sample count stays within
 * maxEntries and that every listed sample has a hit count of at least one. A shared atomic fake
 * clock moves one step per read. The pool's state and clock are set back at the end, since later
 * tests use the same instance.
 */
#include "message_bus/pipeline/discovery/DiscoveryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::core::models::ProtocolType;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DiscoverySample;

std::atomic<qint64> g_now{1'000'000};
// fetch_add gives each reader, on any thread, a distinct and rising time without sleeping.
qint64 fakeNow()
{
    return g_now.fetch_add(1);
}

// Parse workers report sightings (filling a small pool, so eviction runs) while the main thread
// switches sniffing on and off, lets it expire, clears, and reads status and listings.
TEST(DiscoveryPoolConcurrency, ReportsAndControlRunTogether)
{
    auto& pool = DiscoveryPool::instance();
    pool.setClockForTesting(&fakeNow);
    DiscoveryPool::Config cfg;
    cfg.maxEntries = 32;
    // An interval of 0 turns throttling off, so every report made while sniffing is applied.
    cfg.minSampleIntervalMs = 0;
    pool.updateConfig(cfg);
    pool.clear();

    std::atomic<bool> done{false};
    // Each worker cycles through 100 keys above its base, so the two together offer 200 keys to a
    // pool of 32 and eviction keeps running.
    auto worker = [&](quint64 base) {
        qint64 seen = 0;
        while (!done.load(std::memory_order_acquire)) {
            if (!pool.isSniffingEnabled()) {
                std::this_thread::yield();
                continue;
            }
            DiscoverySample s;
            s.compositeKey = base + static_cast<quint64>(seen % 100);
            s.endpointHash = static_cast<quint32>(base);
            s.protocol = ProtocolType::MODBUS_RTU;
            s.lastSeenMs = ++seen;
            pool.reportUnmapped(s);
        }
    };
    std::vector<std::thread> workers;
    workers.emplace_back(worker, 1000);
    workers.emplace_back(worker, 2000);

    bool bounded = true;
    bool hitsPositive = true;
    // A five-step cycle: stopSniffing runs on rounds 3, 18, 33 and so on, and clear runs on rounds
    // 4, 29, 54 and so on.
    for (int round = 0; round < 300; ++round) {
        switch (round % 5) {
        case 0: pool.startSniffing(0); break;
        case 1: pool.startSniffing(50); break; // expires while the workers report
        case 2: pool.tick(); break;
        case 3: if (round % 15 == 3) pool.stopSniffing(); break;
        case 4: if (round % 25 == 4) pool.clear(); break;
        }
        // Results are folded into flags so the loop keeps going; the checks run after the threads
        // are joined.
        bounded = bounded && pool.status().value(QStringLiteral("sampleCount")).toInteger() <= 32;
        for (const QJsonValue& v : pool.listSamples(0, 8, 0, ProtocolType::UNKNOWN, {})) {
            hitsPositive = hitsPositive && v.toObject().value(QStringLiteral("hitCount")).toInteger() >= 1;
        }
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_TRUE(bounded);
    EXPECT_TRUE(hitsPositive);

    pool.stopSniffing();
    pool.clear();
    pool.updateConfig(DiscoveryPool::Config{});
    pool.setClockForTesting(nullptr);
}

} // namespace
