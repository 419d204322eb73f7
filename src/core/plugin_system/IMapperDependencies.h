#pragma once

#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace quarnel::core::plugin_system {

// Where a register's value goes: the data point, its metadata entry and the linear scaling.
struct MappingLookupResult {
    QString domPath;
    double scale = 1.0;
    double offset = 0.0;
    QString unit;
    QString metadataId;
    QString pointId;
    QString sourceTag; // "mapping" (runtime mapping rule) or "profile" (device profile)
};

// One sighting of a register that no lookup resolved; the reporter fills every field.
struct DiscoveryRecord {
    std::uint64_t compositeKey = 0;
    std::uint32_t endpointHash = 0;
    core::models::ProtocolType protocol = core::models::ProtocolType::UNKNOWN;
    std::uint8_t slaveId = 0;
    std::uint16_t registerAddress = 0;
    double rawValue = 0.0;
    std::int64_t lastSeenMs = 0; // same clock as RawBusMessage::timestampMs
};

// Called from several parse workers at once: implementations keep what they share safe.
class IMappingLookup {
public:
    virtual ~IMappingLookup() = default;

    virtual std::optional<MappingLookupResult> find(const core::models::RawBusMessage& frame,
                                                    std::uint64_t compositeKey) const = 0;
};

// Called from several parse workers at once: implementations keep what they share safe.
class IDiscoverySink {
public:
    virtual ~IDiscoverySink() = default;

    virtual void reportUnmapped(const DiscoveryRecord& record) = 0;
};

// The services a mapper session may use. Neither pointer is owned: whoever creates a session with
// them keeps both services alive for as long as the session lives.
struct MapperSessionContext {
    IMappingLookup* mappingLookup = nullptr;
    IDiscoverySink* discoverySink = nullptr;
    // Asked at the moment of each sighting, not at session creation, so that switching discovery
    // on or off reaches sessions that already exist.
    std::function<bool()> sniffingEnabled;
    QJsonObject params;
};

} // namespace quarnel::core::plugin_system
