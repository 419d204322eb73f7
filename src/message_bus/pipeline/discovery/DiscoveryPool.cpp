/*
 * Keeps a bounded, process-wide table of register sightings that no mapping covers, and only while
 * sniffing is on. Pipeline threads feed it through reportUnmapped, which first tests the atomic
 * flag without a lock and lets tick switch sniffing off once the expiry time is reached. The main
 * thread starts and stops sniffing, changes the limits and reads status and pages of samples. All
 * table and config state is guarded by the single mutex, and the clock is read before that mutex
 * is taken.
 */
#include "message_bus/pipeline/discovery/DiscoveryPool.h"

#include <QDateTime>

#include <algorithm>
#include <limits>
#include <vector>

namespace quarnel::message_bus::pipeline {

using core::models::ProtocolType;

namespace {

qint64 systemClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// JSON numbers of the reports are signed 64-bit integers; an unsigned count never turns negative.
qint64 toJsonInteger(quint64 value)
{
    // Example: a count of 2^64-1 reports as 2^63-1.
    constexpr quint64 max = static_cast<quint64>(std::numeric_limits<qint64>::max());
    return static_cast<qint64>(std::min(value, max));
}

} // namespace

DiscoveryPool& DiscoveryPool::instance()
{
    // A function-local static is built once, even with many threads calling at first use.
    static DiscoveryPool pool;
    return pool;
}

qint64 DiscoveryPool::nowMs() const
{
    // The acquire load pairs with the release store in setClockForTesting, so a clock set by a
    // test is seen by every thread.
    const WallClock clock = m_clock.load(std::memory_order_acquire);
    return clock ? clock() : systemClockMs();
}

void DiscoveryPool::setClockForTesting(WallClock clock)
{
    m_clock.store(clock, std::memory_order_release);
}

void DiscoveryPool::startSniffing(qint64 ttlMs)
{
    const qint64 now = nowMs();
    std::lock_guard lock(m_mtx);
    m_sniffingEnabled.store(true, std::memory_order_release);
    m_sniffStartedAtMs = now;
    // Example: ttlMs 0 with config sniffTtlMs 0 gives ttl 0, so expiresAt stays 0 and sniffing
    // never expires.
    const qint64 ttl = ttlMs > 0 ? ttlMs : m_cfg.sniffTtlMs;
    qint64 expiresAt = 0;
    if (ttl > 0) {
        // A time-to-live near the 64-bit limit saturates to "never", instead of overflowing into
        // an expiry in the past.
        if (__builtin_add_overflow(now, ttl, &expiresAt)) {
            expiresAt = std::numeric_limits<qint64>::max();
        }
    }
    // A sum that is not positive (possible only with a test clock before the epoch) is stored as
    // 0, which tick reads as no expiry.
    m_sniffExpiresAtMs = expiresAt > 0 ? expiresAt : 0;
}

void DiscoveryPool::stopSniffing()
{
    // Cleared before the lock, so reporters that test the flag stop at once; the samples already
    // collected stay.
    m_sniffingEnabled.store(false, std::memory_order_release);
    std::lock_guard lock(m_mtx);
    m_sniffExpiresAtMs = 0;
}

bool DiscoveryPool::isSniffingEnabled() const
{
    return m_sniffingEnabled.load(std::memory_order_acquire);
}

void DiscoveryPool::tick()
{
    if (!m_sniffingEnabled.load(std::memory_order_acquire)) {
        return;
    }
    const qint64 now = nowMs();
    std::lock_guard lock(m_mtx);
    // The expiry is checked again under the lock, so a startSniffing that ran in between and set a
    // new expiry is honoured.
    if (m_sniffExpiresAtMs > 0 && now >= m_sniffExpiresAtMs) {
        m_sniffingEnabled.store(false, std::memory_order_release);
        m_sniffExpiresAtMs = 0;
    }
}

void DiscoveryPool::reportUnmapped(const DiscoverySample& sample)
{
    if (!m_sniffingEnabled.load(std::memory_order_acquire)) {
        return;
    }
    // tick takes m_mtx itself, so it runs before the lock below.
    tick();
    if (!m_sniffingEnabled.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(m_mtx);
    const auto it = m_slots.find(sample.compositeKey);
    if (it == m_slots.end()) {
        Slot slot;
        slot.sample = sample;
        // The first sighting's time becomes firstSeenMs; later updates never change it.
        slot.sample.firstSeenMs = sample.lastSeenMs;
        slot.sample.hitCount = 1;
        m_slots.emplace(sample.compositeKey, slot);
        // A new key can push the table over maxEntries; the oldest lastSeenMs goes, which may be
        // the sample just added.
        enforceCapacityLocked();
        return;
    }
    DiscoverySample& stored = it->second.sample;
    if (m_cfg.minSampleIntervalMs > 0 && sample.lastSeenMs > 0) {
        // Only a positive overflow is possible here (sample.lastSeenMs > 0): such a sighting is
        // far newer than the stored one and is never throttled.
        qint64 sinceStored = 0;
        const bool overflow = __builtin_sub_overflow(sample.lastSeenMs, stored.lastSeenMs, &sinceStored);
        // Example: interval 200, stored 1000, incoming 1150 gives 150 and is dropped without
        // counting a hit; incoming 1200 is taken. An older incoming time gives a negative gap and
        // is dropped too.
        if (!overflow && sinceStored < m_cfg.minSampleIntervalMs) {
            return;
        }
    }
    // compositeKey and firstSeenMs are kept from the first sighting.
    stored.rawValue = sample.rawValue;
    stored.lastSeenMs = sample.lastSeenMs;
    stored.endpointHash = sample.endpointHash;
    stored.protocol = sample.protocol;
    stored.slaveId = sample.slaveId;
    stored.registerAddress = sample.registerAddress;
    ++stored.hitCount;
}

void DiscoveryPool::enforceCapacityLocked()
{
    // Caller holds m_mtx. Each eviction scans the whole map for the smallest lastSeenMs; among
    // equal times the first in map order goes.
    while (m_slots.size() > m_cfg.maxEntries) {
        auto victim = m_slots.begin();
        for (auto it = std::next(victim); it != m_slots.end(); ++it) {
            if (it->second.sample.lastSeenMs < victim->second.sample.lastSeenMs) {
                victim = it;
            }
        }
        m_slots.erase(victim);
    }
}

void DiscoveryPool::clear()
{
    std::lock_guard lock(m_mtx);
    // Leaves sniffing state and expiry as they are.
    m_slots.clear();
}

QJsonObject DiscoveryPool::status() const
{
    std::lock_guard lock(m_mtx);
    return QJsonObject{
        {QStringLiteral("sniffingEnabled"), m_sniffingEnabled.load(std::memory_order_acquire)},
        {QStringLiteral("sampleCount"), toJsonInteger(m_slots.size())},
        {QStringLiteral("maxEntries"), toJsonInteger(m_cfg.maxEntries)},
        {QStringLiteral("minSampleIntervalMs"), m_cfg.minSampleIntervalMs},
        {QStringLiteral("sniffStartedAtMs"), m_sniffStartedAtMs},
        {QStringLiteral("sniffExpiresAtMs"), m_sniffExpiresAtMs},
    };
}

QJsonArray DiscoveryPool::listSamples(std::size_t offset, std::size_t limit, quint32 endpointFilter,
                                      ProtocolType protocolFilter,
                                      const std::unordered_map<quint64, QString>& mappedKeys) const
{
    std::lock_guard lock(m_mtx);
    // Matches are copied under the lock so sorting and paging work on a fixed set.
    std::vector<DiscoverySample> matching;
    matching.reserve(m_slots.size());
    for (const auto& entry : m_slots) {
        const DiscoverySample& sample = entry.second.sample;
        if (endpointFilter != 0 && sample.endpointHash != endpointFilter) {
            continue;
        }
        if (protocolFilter != ProtocolType::UNKNOWN && sample.protocol != protocolFilter) {
            continue;
        }
        if (mappedKeys.count(sample.compositeKey) != 0) {
            continue;
        }
        matching.push_back(sample);
    }
    // std::sort is not stable, so samples with equal lastSeenMs may come in any order between
    // calls.
    std::sort(matching.begin(), matching.end(), [](const DiscoverySample& a, const DiscoverySample& b) {
        return a.lastSeenMs > b.lastSeenMs;
    });

    QJsonArray page;
    if (offset >= matching.size()) {
        return page;
    }
    // offset + limit may exceed the size type; compare against what is left instead.
    const std::size_t end = limit < matching.size() - offset ? offset + limit : matching.size();
    for (std::size_t i = offset; i < end; ++i) {
        const DiscoverySample& sample = matching[i];
        page.append(QJsonObject{
            {QStringLiteral("compositeKey"), QString::number(sample.compositeKey)},
            {QStringLiteral("endpointHash"), static_cast<qint64>(sample.endpointHash)},
            {QStringLiteral("protocol"), protocolToString(sample.protocol)},
            {QStringLiteral("slaveId"), static_cast<int>(sample.slaveId)},
            {QStringLiteral("registerAddress"), static_cast<int>(sample.registerAddress)},
            {QStringLiteral("rawValue"), sample.rawValue},
            {QStringLiteral("firstSeenMs"), sample.firstSeenMs},
            {QStringLiteral("lastSeenMs"), sample.lastSeenMs},
            {QStringLiteral("hitCount"), toJsonInteger(sample.hitCount)},
        });
    }
    return page;
}

void DiscoveryPool::updateConfig(const Config& cfg)
{
    std::lock_guard lock(m_mtx);
    m_cfg = cfg;
    // Example: maxEntries 0 becomes 1 and a negative interval or TTL becomes 0; lowering the limit
    // then evicts the oldest samples at once.
    m_cfg.maxEntries = std::max<std::size_t>(m_cfg.maxEntries, 1);
    m_cfg.minSampleIntervalMs = std::max<qint64>(m_cfg.minSampleIntervalMs, 0);
    m_cfg.sniffTtlMs = std::max<qint64>(m_cfg.sniffTtlMs, 0);
    enforceCapacityLocked();
}

DiscoveryPool::Config DiscoveryPool::config() const
{
    std::lock_guard lock(m_mtx);
    return m_cfg;
}

QString DiscoveryPool::protocolToString(ProtocolType protocol)
{
    return core::models::protocolTypeName(protocol);
}

} // namespace quarnel::message_bus::pipeline
