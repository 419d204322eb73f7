#pragma once

#include "core/models/DOMMessage.h"
#include "core/models/Types.h"

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QVector>

namespace quarnel::core::models {

// A data-point value after enrichment with its metadata, and the form of derived values.
struct EnrichedMessage {
    QString sourceMessageId;
    QString logicalName;
    QString unit;
    QString metadataId;
    QString pointId;
    QString catalogVersion;
    DOMValue engineeringValue = 0.0;
    DataQuality quality = DataQuality::BAD;
    bool alarm = false;
    QHash<QString, QJsonValue> attributes;
    QVector<QString> traceLog;
};

} // namespace quarnel::core::models
