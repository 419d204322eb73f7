#pragma once

#include "core/models/Types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace quarnel::message_bus::pipeline {

// One register sighting that no mapping covers, keyed by its composite key.
struct DiscoverySample {
    quint64 compositeKey = 0;
    quint32 endpointHash = 0;
    core::models::ProtocolType protocol = core::models::ProtocolType::UNKNOWN;
    quint8 slaveId = 0;
    quint16 registerAddress = 0;
    double rawValue = 0.0;
    qint64 firstSeenMs = 0; // filled by the pool
    qint64 lastSeenMs = 0;
    quint64 hitCount = 0; // filled by the pool
};

// Process-wide, bounded pool of unmapped register sightings, kept only while discovery
// ("sniffing") is on. Fed by pipeline threads, controlled and read by the main thread.
class DiscoveryPool {
public:
    struct Config {
        std::size_t maxEntries = 4096;
        qint64 minSampleIntervalMs = 200; // 0 = no throttling
        qint64 sniffTtlMs = 0;            // used when startSniffing gets none; 0 = no expiry
    };

    // Milliseconds since the Unix epoch.
    using WallClock = qint64 (*)();

    static DiscoveryPool& instance();

    DiscoveryPool(const DiscoveryPool&) = delete;
    DiscoveryPool& operator=(const DiscoveryPool&) = delete;

    void startSniffing(qint64 ttlMs);
    void stopSniffing();
    // Lock-free; does not check the expiry time.
    bool isSniffingEnabled() const;
    // Switches sniffing off once the expiry time has been reached.
    void tick();
    // Records or updates one sighting; the incoming firstSeenMs and hitCount are ignored.
    void reportUnmapped(const DiscoverySample& sample);
    void clear();
    QJsonObject status() const;
    // Samples matching the filters and not in mappedKeys, newest lastSeenMs first, the page
    // [offset, offset + limit). Safe for any offset and limit.
    QJsonArray listSamples(std::size_t offset, std::size_t limit, quint32 endpointFilter,
                           core::models::ProtocolType protocolFilter,
                           const std::unordered_map<quint64, QString>& mappedKeys) const;
    void updateConfig(const Config& cfg);
    Config config() const;

    // Tests replace the wall clock to reach time bounds exactly; nullptr restores the system clock.
    void setClockForTesting(WallClock clock);

private:
    struct Slot {
        DiscoverySample sample;
    };

    DiscoveryPool() = default;

    qint64 nowMs() const;
    void enforceCapacityLocked();
    static QString protocolToString(core::models::ProtocolType protocol);

    // Lock order: m_mtx is the only lock; m_sniffingEnabled and m_clock are atomics read without it.
    mutable std::mutex m_mtx;
    std::unordered_map<quint64, Slot> m_slots; // guarded by m_mtx
    Config m_cfg;                              // guarded by m_mtx
    // Written with release order, read with acquire order; tested before m_mtx is taken.
    std::atomic<bool> m_sniffingEnabled{false};
    qint64 m_sniffStartedAtMs = 0; // guarded by m_mtx
    qint64 m_sniffExpiresAtMs = 0; // guarded by m_mtx; 0 = no expiry
    std::atomic<WallClock> m_clock{nullptr}; // atomic; nullptr = system clock
};

} // namespace quarnel::message_bus::pipeline
