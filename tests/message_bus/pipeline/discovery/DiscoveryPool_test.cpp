/*
 * Tests the process-wide DiscoveryPool one behaviour at a time: reports while sniffing is off, the
 * sniffing window and its expiry, throttling of repeated sightings, eviction when full, config
 * normalisation, and the filtered, sorted and paged listing. The fixture stops and clears the pool
 * and resets its config around every test. It also installs a clock that reads g_now, so time
 * stands still until a test sets it. sample derives a sighting's fields from its composite key,
 * statusValue reads one status number, and only finds one sample in the listing.
 */
#include "message_bus/pipeline/discovery/DiscoveryPool.h"

#include "core/models/Types.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace {

using quarnel::core::models::ProtocolType;
using quarnel::core::models::makeCompositeKey;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DiscoverySample;

// kMax drives expiry times and throttling differences to their 64-bit limits.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kT = 1'700'000'000'000;

std::atomic<qint64> g_now{kT};
qint64 fakeNow()
{
    return g_now.load();
}

// Fields are cut from the key's bits: the top 32 bits give endpointHash, bits 16 to 23 the slave
// id and the low 16 bits the register. Key 7 thus gives endpointHash 0, slave id 0 and register 7,
// which the throttling test expects when a report is dropped.
DiscoverySample sample(quint64 key, qint64 lastSeenMs, double rawValue = 0.0)
{
    DiscoverySample s;
    s.compositeKey = key;
    s.endpointHash = static_cast<quint32>(key >> 32);
    s.protocol = ProtocolType::MODBUS_RTU;
    s.slaveId = static_cast<quint8>(key >> 16);
    s.registerAddress = static_cast<quint16>(key);
    s.rawValue = rawValue;
    s.lastSeenMs = lastSeenMs;
    return s;
}

// The pool is process-wide: every test starts from "off, empty, default limits" on a fake clock.
class DiscoveryPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = kT;
        pool.setClockForTesting(&fakeNow);
        reset();
    }
    void TearDown() override
    {
        reset();
        pool.setClockForTesting(nullptr);
    }
    void reset()
    {
        pool.stopSniffing();
        pool.clear();
        pool.updateConfig(DiscoveryPool::Config{});
    }
    qint64 statusValue(const char* key) const
    {
        // -999 comes back when the key is missing or is not a whole number, so such a status
        // cannot pass for a real value.
        return pool.status().value(QLatin1String(key)).toInteger(-999);
    }
    // Lists everything without filters and matches the key's decimal text. An empty result means
    // the key is absent, which the eviction tests rely on.
    QJsonObject only(quint64 key) const
    {
        for (const QJsonValue& v : pool.listSamples(0, 100000, 0, ProtocolType::UNKNOWN, {})) {
            if (v.toObject().value(QStringLiteral("compositeKey")).toString() == QString::number(key)) {
                return v.toObject();
            }
        }
        return {};
    }

    DiscoveryPool& pool = DiscoveryPool::instance();
};

// sniffStartedAtMs is copied from the status itself since nothing here fixes it. The other values
// are the defaults: 4096 entries, a 200 ms interval and no expiry.
TEST_F(DiscoveryPoolTest, ReportsWhileOffAreDroppedAndStatusHasItsSixMembers)
{
    pool.reportUnmapped(sample(1, kT));
    const QJsonObject status = pool.status();
    EXPECT_EQ(status, (QJsonObject{{"sniffingEnabled", false}, {"sampleCount", 0}, {"maxEntries", 4096},
                                   {"minSampleIntervalMs", 200}, {"sniffStartedAtMs", status.value("sniffStartedAtMs")},
                                   {"sniffExpiresAtMs", 0}}));
    EXPECT_EQ(status.size(), 6);
    EXPECT_TRUE(status.value(QStringLiteral("sniffingEnabled")).isBool());
    for (const char* key : {"sampleCount", "maxEntries", "minSampleIntervalMs", "sniffStartedAtMs", "sniffExpiresAtMs"}) {
        EXPECT_TRUE(status.value(QLatin1String(key)).isDouble()) << key;
    }
}

// The expiry is now plus the time-to-live, capped at kMax. A time-to-live of 0 or less falls back
// to the configured one, and 0 there means no expiry. For example, a ttl of kMax - kT + 1 would
// overflow by one and is held at kMax.
TEST_F(DiscoveryPoolTest, ExpiryTimesAtTheirBounds)
{
    struct Case {
        const char* name;
        qint64 configTtl;
        qint64 ttl;
        qint64 expectedExpiry; // 0 = none
    };
    const Case cases[] = {
        {"0 under the default configuration", 0, 0, 0},
        {"negative behaves like 0", 0, -5, 0},
        {"5000", 0, 5000, kT + 5000},
        {"configured time-to-live when none given", 1000, 0, kT + 1000},
        {"given time-to-live wins over the configured one", 1000, 5000, kT + 5000},
        {"the largest time-to-live saturates", 0, kMax, kMax},
        {"one past the limit saturates", 0, kMax - kT + 1, kMax},
        {"exactly up to the limit", 0, kMax - kT, kMax},
        {"configured time-to-live saturates too", kMax, 0, kMax},
    };
    for (const Case& c : cases) {
        reset();
        DiscoveryPool::Config cfg;
        cfg.sniffTtlMs = c.configTtl;
        pool.updateConfig(cfg);
        g_now = kT;
        pool.startSniffing(c.ttl);
        EXPECT_EQ(statusValue("sniffExpiresAtMs"), c.expectedExpiry) << c.name;
        EXPECT_EQ(statusValue("sniffStartedAtMs"), kT) << c.name;

        // Just before the expiry (or far in the future when there is none) sniffing stays on.
        g_now = c.expectedExpiry > 0 ? c.expectedExpiry - 1 : kMax;
        pool.tick();
        EXPECT_TRUE(pool.isSniffingEnabled()) << c.name;
        // A finite expiry switches sniffing off at exactly that time; the expiry is cleared but
        // the start time is kept.
        if (c.expectedExpiry > 0 && c.expectedExpiry < kMax) {
            g_now = c.expectedExpiry;
            pool.tick();
            EXPECT_FALSE(pool.isSniffingEnabled()) << c.name;
            EXPECT_EQ(statusValue("sniffExpiresAtMs"), 0) << c.name;
            EXPECT_EQ(statusValue("sniffStartedAtMs"), kT) << c.name;
        }
    }
}

// Reading the state does not expire the window; the next report does. That report turns sniffing
// off and is not recorded itself, so the count stays 1.
TEST_F(DiscoveryPoolTest, ExpiryIsLazyAndTheExpiringReportIsNotRecorded)
{
    pool.startSniffing(5000);
    pool.reportUnmapped(sample(1, kT));
    g_now = kT + 6000;
    EXPECT_TRUE(pool.isSniffingEnabled());
    EXPECT_EQ(statusValue("sniffExpiresAtMs"), kT + 5000);

    pool.reportUnmapped(sample(2, kT + 6000));
    EXPECT_FALSE(pool.isSniffingEnabled());
    EXPECT_EQ(statusValue("sampleCount"), 1);
    EXPECT_EQ(statusValue("sniffExpiresAtMs"), 0);
}

// A second start moves the window but keeps the samples, stop clears only the expiry, and clear
// removes samples without touching the sniffing state.
TEST_F(DiscoveryPoolTest, RestartStopAndClearKeepWhatTheyShould)
{
    pool.startSniffing(5000);
    pool.reportUnmapped(sample(1, kT));
    g_now = kT + 100;
    pool.startSniffing(5000); // restarts the window, keeps the samples
    EXPECT_EQ(statusValue("sniffStartedAtMs"), kT + 100);
    EXPECT_EQ(statusValue("sniffExpiresAtMs"), kT + 5100);
    EXPECT_EQ(statusValue("sampleCount"), 1);

    pool.stopSniffing();
    EXPECT_FALSE(pool.isSniffingEnabled());
    EXPECT_EQ(statusValue("sniffStartedAtMs"), kT + 100);
    EXPECT_EQ(statusValue("sniffExpiresAtMs"), 0);
    EXPECT_EQ(statusValue("sampleCount"), 1);

    pool.clear();
    EXPECT_EQ(statusValue("sampleCount"), 0);
    EXPECT_FALSE(pool.isSniffingEnabled());
    pool.startSniffing(0);
    pool.reportUnmapped(sample(1, kT));
    pool.clear();
    EXPECT_TRUE(pool.isSniffingEnabled());
    EXPECT_EQ(statusValue("sampleCount"), 0);
}

// Both times start at the sample's lastSeenMs and the hit count starts at 1, whatever the incoming
// record says.
TEST_F(DiscoveryPoolTest, FirstSightingIgnoresIncomingFirstSeenAndHitCount)
{
    pool.startSniffing(0);
    DiscoverySample s = sample(1, kT, 3.5);
    s.firstSeenMs = 42;
    s.hitCount = 99;
    pool.reportUnmapped(s);
    const QJsonObject item = only(1);
    EXPECT_EQ(item.value(QStringLiteral("firstSeenMs")).toInteger(), kT);
    EXPECT_EQ(item.value(QStringLiteral("lastSeenMs")).toInteger(), kT);
    EXPECT_EQ(item.value(QStringLiteral("hitCount")).toInteger(), 1);
}

// A second sighting is applied when the interval is 0, when its lastSeenMs is 0 or below, or when
// it is at least the interval newer, a difference computed without overflow. For example, 1000
// then 1199 differ by 199, which is under 200, so the second is dropped. An applied sighting
// overwrites every field and adds one hit but keeps firstSeenMs.
TEST_F(DiscoveryPoolTest, ThrottlingAtItsBounds)
{
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    struct Case {
        const char* name;
        qint64 interval;
        qint64 first;
        qint64 second;
        bool applied;
    };
    const Case cases[] = {
        {"199 ms later is dropped", 200, 1000, 1199, false},
        {"200 ms later is applied", 200, 1000, 1200, true},
        {"older sighting is dropped", 200, 1000, 900, false},
        {"same time is dropped", 200, 1000, 1000, false},
        {"lastSeenMs 0 is never throttled", 200, 1000, 0, true},
        {"negative lastSeenMs is never throttled", 200, 1000, -7, true},
        {"no throttling with interval 0", 0, 1000, 1001, true},
        {"no throttling with interval 0, older", 0, 1000, 1, true},
        {"difference beyond 64 bits is applied", 200, kMin, 1000, true},
        {"largest difference is applied", 200, kMin + 1, kMax, true},
    };
    for (const Case& c : cases) {
        reset();
        DiscoveryPool::Config cfg;
        cfg.minSampleIntervalMs = c.interval;
        pool.updateConfig(cfg);
        pool.startSniffing(0);
        pool.reportUnmapped(sample(7, c.first, 1.0));
        DiscoverySample second = sample(7, c.second, 2.0);
        // Every field but the key differs from the first sighting, so the checks can tell whether
        // the record was overwritten.
        second.endpointHash = 77;
        second.protocol = ProtocolType::CAN_RAW;
        second.slaveId = 9;
        second.registerAddress = 10;
        pool.reportUnmapped(second);

        const QJsonObject item = only(7);
        EXPECT_EQ(item.value(QStringLiteral("firstSeenMs")).toInteger(), c.first) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("hitCount")).toInteger(), c.applied ? 2 : 1) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("lastSeenMs")).toInteger(), c.applied ? c.second : c.first) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("rawValue")).toDouble(), c.applied ? 2.0 : 1.0) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("endpointHash")).toInteger(), c.applied ? 77 : 0) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("protocol")).toString(),
                  QLatin1String(c.applied ? "CAN_RAW" : "MODBUS_RTU")) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("slaveId")).toInteger(), c.applied ? 9 : 0) << c.name;
        EXPECT_EQ(item.value(QStringLiteral("registerAddress")).toInteger(), c.applied ? 10 : 7) << c.name;
    }
}

// Keys 1 to 4096 fill the pool with lastSeenMs 1001 to 5096, and the newcomer at 100000 evicts key
// 1, which has the smallest lastSeenMs.
TEST_F(DiscoveryPoolTest, FullPoolEvictsTheOldestSample)
{
    pool.startSniffing(0);
    for (quint64 key = 1; key <= 4096; ++key) {
        pool.reportUnmapped(sample(key, 1000 + static_cast<qint64>(key)));
    }
    ASSERT_EQ(statusValue("sampleCount"), 4096);

    pool.reportUnmapped(sample(5000, 100000));
    EXPECT_EQ(statusValue("sampleCount"), 4096);
    EXPECT_TRUE(only(1).isEmpty());
    EXPECT_FALSE(only(5000).isEmpty());

    // A newcomer older than every sample is itself the one evicted.
    pool.reportUnmapped(sample(6000, 5));
    EXPECT_EQ(statusValue("sampleCount"), 4096);
    EXPECT_TRUE(only(6000).isEmpty());
    EXPECT_FALSE(only(2).isEmpty());
}

// maxEntries 0 becomes 1 and negative times become 0. The shrink evicts at once, keeping key 2,
// whose lastSeenMs of 9000 is the newest.
TEST_F(DiscoveryPoolTest, UpdateConfigNormalisesAndEvictsAtOnce)
{
    pool.startSniffing(0);
    pool.reportUnmapped(sample(1, 3000));
    pool.reportUnmapped(sample(2, 9000));
    pool.reportUnmapped(sample(3, 1000));

    DiscoveryPool::Config cfg;
    cfg.maxEntries = 0;
    cfg.minSampleIntervalMs = -1;
    cfg.sniffTtlMs = -1;
    pool.updateConfig(cfg);
    const DiscoveryPool::Config applied = pool.config();
    EXPECT_EQ(applied.maxEntries, 1u);
    EXPECT_EQ(applied.minSampleIntervalMs, 0);
    EXPECT_EQ(applied.sniffTtlMs, 0);
    EXPECT_EQ(statusValue("sampleCount"), 1);
    EXPECT_FALSE(only(2).isEmpty());
}

// Samples are listed newest lastSeenMs first, skipping mapped keys, and an endpoint of 0 or
// protocol UNKNOWN means no filter. The composite key is written as a decimal string since a JSON
// number is a double and cannot hold every 64-bit value.
TEST_F(DiscoveryPoolTest, ListingFiltersSortsAndWritesItsForms)
{
    pool.startSniffing(0);
    // The endpoint hash has its top bit set, so the output must keep both it and the key unsigned.
    const quint64 highKey = makeCompositeKey(0x80000001u, ProtocolType::MODBUS_RTU, 17, 258);
    DiscoverySample high = sample(highKey, 4000, 12.25);
    DiscoverySample other = sample(makeCompositeKey(5, ProtocolType::MODBUS_RTU, 1, 1), 3000);
    DiscoverySample can = sample(makeCompositeKey(5, ProtocolType::CAN_RAW, 1, 2), 2000);
    can.protocol = ProtocolType::CAN_RAW;
    DiscoverySample odd = sample(makeCompositeKey(5, ProtocolType::MODBUS_RTU, 1, 3), 1000);
    // A protocol value the listing has no name for is written as UNKNOWN, as the last check shows.
    odd.protocol = static_cast<ProtocolType>(9);
    DiscoverySample mapped = sample(makeCompositeKey(5, ProtocolType::MODBUS_RTU, 1, 4), 5000);
    for (const auto& s : {high, other, can, odd, mapped}) {
        pool.reportUnmapped(s);
    }
    const std::unordered_map<quint64, QString> mappedKeys{{mapped.compositeKey, QStringLiteral("x")}};

    auto keysOf = [](const QJsonArray& page) {
        QStringList keys;
        for (const QJsonValue& v : page) {
            keys << v.toObject().value(QStringLiteral("compositeKey")).toString();
        }
        return keys;
    };
    auto text = [](const DiscoverySample& s) { return QString::number(s.compositeKey); };

    EXPECT_EQ(keysOf(pool.listSamples(0, 10, 0, ProtocolType::UNKNOWN, mappedKeys)),
              (QStringList{text(high), text(other), text(can), text(odd)}));
    // Without the mapped set, the mapped sample is the newest at 5000 and leads the list.
    EXPECT_EQ(keysOf(pool.listSamples(0, 10, 0, ProtocolType::UNKNOWN, {})).first(), text(mapped));
    EXPECT_EQ(keysOf(pool.listSamples(0, 10, 5, ProtocolType::UNKNOWN, mappedKeys)),
              (QStringList{text(other), text(can), text(odd)}));
    EXPECT_EQ(keysOf(pool.listSamples(0, 10, 0, ProtocolType::CAN_RAW, mappedKeys)), QStringList{text(can)});
    EXPECT_EQ(keysOf(pool.listSamples(0, 10, 6, ProtocolType::UNKNOWN, mappedKeys)), QStringList());

    const QJsonArray all = pool.listSamples(0, 10, 0, ProtocolType::UNKNOWN, mappedKeys);
    const QJsonObject first = all.at(0).toObject();
    EXPECT_EQ(first, (QJsonObject{{"compositeKey", QStringLiteral("9223372041167634690")},
                                  {"endpointHash", qint64(0x80000001u)},
                                  {"protocol", "MODBUS_RTU"},
                                  {"slaveId", 17},
                                  {"registerAddress", 258},
                                  {"rawValue", 12.25},
                                  {"firstSeenMs", 4000},
                                  {"lastSeenMs", 4000},
                                  {"hitCount", 1}}));
    EXPECT_TRUE(first.value(QStringLiteral("compositeKey")).isString());
    EXPECT_GT(first.value(QStringLiteral("endpointHash")).toDouble(), 0.0);
    EXPECT_EQ(all.at(3).toObject().value(QStringLiteral("protocol")).toString(), QStringLiteral("UNKNOWN"));
}

// Offset and limit are clamped to the five samples, and their sum may overflow. For example,
// offset 3 with limit kHuge - 2 wraps past the maximum, yet still gives keys 2 and 1.
TEST_F(DiscoveryPoolTest, PagingIsSafeForAnyOffsetAndLimit)
{
    pool.startSniffing(0);
    for (quint64 key = 1; key <= 5; ++key) {
        pool.reportUnmapped(sample(key, static_cast<qint64>(key) * 1000)); // newest is key 5
    }
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t offset;
        std::size_t limit;
        QStringList keys;
    };
    const Case cases[] = {
        {0, 5, {"5", "4", "3", "2", "1"}},
        {0, kHuge, {"5", "4", "3", "2", "1"}},
        {1, 2, {"4", "3"}},
        {3, kHuge, {"2", "1"}},
        {3, kHuge - 2, {"2", "1"}},
        {4, 1, {"1"}},
        {4, 100, {"1"}},
        {0, 0, {}},
        {5, 1, {}},
        {6, 1, {}},
        {kHuge, 1, {}},
        {kHuge, kHuge, {}},
        {kHuge - 1, 2, {}},
    };
    for (const Case& c : cases) {
        QStringList keys;
        for (const QJsonValue& v : pool.listSamples(c.offset, c.limit, 0, ProtocolType::UNKNOWN, {})) {
            keys << v.toObject().value(QStringLiteral("compositeKey")).toString();
        }
        EXPECT_EQ(keys, c.keys) << c.offset << " " << c.limit;
    }
}

} // namespace
