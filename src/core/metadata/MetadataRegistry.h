#pragma once

#include "core/models/MetadataDef.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace quarnel::core::metadata {

// The metadata dictionary read from metadata_dictionary.json: one entry per metadata id.
//
// Not process-wide: each holder owns an instance and loads it once before any reader runs. There is no
// lock; const calls may overlap each other, but loadFromFile must not overlap any other call.
class MetadataRegistry {
public:
    MetadataRegistry() = default;

    // Starts from empty whatever the outcome. True when at least one entry was stored; otherwise false
    // with lastError() set and no entries.
    bool loadFromFile(const QString& filePath);

    // Exact, case-sensitive match. The pointer is owned by the catalogue and dies with the next
    // loadFromFile on this instance.
    const models::MetadataDef* findById(const QString& metadataId) const;

    // Every entry in its JSON form, in hash order (unspecified).
    QJsonArray list() const;

    const QString& lastError() const;
    const QString& catalogVersion() const;
    bool empty() const;

private:
    // Always yields an entry; whether it is kept (non-empty id) is loadFromFile's decision.
    static std::optional<models::MetadataDef> parseOne(const QJsonObject& object);

    // The three members below are written only by loadFromFile, which the holder never overlaps with
    // another call.
    QHash<QString, models::MetadataDef> m_defsById;
    QString m_lastError;
    QString m_catalogVersion;
};

} // namespace quarnel::core::metadata
