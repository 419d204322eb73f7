#pragma once

#include "core/models/Types.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <cstdint>
#include <variant>

namespace quarnel::core::models {

struct MetadataDef;

// The alternative index is part of the contract: 0 bool, 1 int32, 2 uint32, 3 int64, 4 float, 5 double.
using DOMValue = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, float, double>;

// One named data-point value. It travels by value through the stages of one frame on one thread.
struct DOMMessage {
    QString messageId;
    QString pointId;
    QString metadataId;
    // Not owning; points into the dictionary, so it is valid only until that dictionary reloads.
    // When null, consumers look the entry up by metadataId.
    const MetadataDef* metaRef = nullptr;
    std::int64_t timestamp = 0; // ms since the Unix epoch
    DOMValue value = 0.0;
    DataQuality quality = DataQuality::BAD;
    QHash<QString, QJsonValue> attributes;
    QVector<QString> traceLog;

    void appendTrace(const QString& line) { traceLog.append(line); }
};

} // namespace quarnel::core::models
