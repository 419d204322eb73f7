#pragma once

#include "core/models/DeviceDataProfile.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quarnel::core::metadata {

// What the catalogue knows about one Modbus register: filled from the first matching mapping.
struct ProfileModbusRegisterHit {
    QString domPath;  // the mapping's pointId
    double scale = 1.0;
    double offset = 0.0;
    QString unit;  // profiles carry no unit: always empty
    QString metadataId;
    QString pointId;
};

// The process-wide catalogue of device data profiles read from device_profiles.json, keyed by device id
// and normalised protocol; "*" is the profile for every device of a protocol.
//
// Pipeline threads look registers up while the HTTP API may reload the catalogue on the main thread.
// A load builds the new contents aside and publishes them as one immutable snapshot, so a reader sees
// the old or the new catalogue whole, and what find hands out keeps its snapshot alive by itself.
class ProfileRegistry {
public:
    // Register address of a mapping that names its register by byte offset instead.
    static constexpr quint32 kUnset = models::DataPointMapping::kNoRegisterAddress;

    static ProfileRegistry& instance();

    ProfileRegistry(const ProfileRegistry&) = delete;
    ProfileRegistry& operator=(const ProfileRegistry&) = delete;

    // Replaces the contents with the file's profiles. True when at least one profile was stored;
    // otherwise false with lastError() set and no profiles.
    bool loadFromFile(const QString& filePath);
    // For a catalogue that is in use: the file is read into a fresh snapshot, which replaces the
    // contents only when it holds at least one profile. On false the catalogue (profiles, version and
    // last error) stays as it was and `error` (when not null) gets the failed attempt's error text.
    bool reloadFromFile(const QString& filePath, QString* error);

    // The profile of the device id as given, else the "*" profile, for the normalised protocol; null
    // when neither exists. The handle shares ownership of the snapshot it came from, so it stays valid
    // across a reload (it then shows the contents from before the reload).
    std::shared_ptr<const models::DeviceDataProfile> find(const QString& deviceId,
                                                          const QString& protocol) const;

    // Profiles in their JSON form, in hash order (unspecified).
    QJsonArray list() const;
    // Only the profiles whose device id equals the argument exactly; "*" profiles are not added.
    QJsonArray listByDeviceId(const QString& deviceId) const;

    // Returned by value: a reference could dangle once a concurrent reload replaces the snapshot.
    QString lastError() const;
    QString catalogVersion() const;
    bool empty() const;
    // Raised by every load that replaced the catalogue: what was made of it at one generation holds
    // until the next.
    quint64 generation() const { return m_generation.load(std::memory_order_acquire); }

    // The device's own profile (key: decimal id) first, then the "*" profile; within a profile the
    // first matching mapping in file order. A negative device id consults only "*"; an empty protocol
    // finds nothing.
    std::optional<ProfileModbusRegisterHit> findModbusRegisterMapping(qint32 runtimeDeviceId,
                                                                      const QString& protocol,
                                                                      quint16 registerAddress) const;

private:
    struct StoredProfile {
        models::DeviceDataProfile profile;
        // Per mapping, in the same order, the one register it can match (kUnset: none). The per-frame
        // scan walks these four bytes per mapping instead of whole mapping records.
        std::vector<quint32> matchRegisters;
    };
    struct Snapshot {
        QHash<QString, StoredProfile> profilesByKey;
        QString lastError;
        QString catalogVersion;
    };

    ProfileRegistry();

    // The file's contents, or an empty snapshot with lastError set.
    static std::shared_ptr<Snapshot> buildFromFile(const QString& filePath);
    std::shared_ptr<const Snapshot> snapshot() const;
    void publish(std::shared_ptr<const Snapshot> next);
    static const StoredProfile* findIn(const Snapshot& snapshot, const QString& deviceId,
                                       const QString& normalizedProtocol);

    static QString makeKey(const QString& deviceId, const QString& protocol);
    static std::optional<models::DataPointMapping> parseMapping(const QJsonObject& object);
    static models::DataType parseDataType(const QString& text);
    static models::Endianness parseEndianness(const QString& text);
    // The register for which a mapping matches: its explicit address, else (two bytes long, even byte
    // offset) half its byte offset; kUnset when no 16-bit register can match.
    static quint32 matchedModbusRegister(const models::DataPointMapping& mapping);

    // Lock order: m_loadMutex before m_snapshotMutex.
    // Serialises whole loads, so one load's reading and publishing never interleave with another's.
    std::mutex m_loadMutex;
    mutable std::mutex m_snapshotMutex;
    // Guarded by m_snapshotMutex; never null. The snapshot it points to is immutable once published.
    std::shared_ptr<const Snapshot> m_snapshot;
    // Raised after each publish; atomic so that it needs no lock.
    std::atomic<quint64> m_generation{1};
};

} // namespace quarnel::core::metadata
