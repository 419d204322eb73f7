#pragma once

#include "core/models/Types.h"

#include <QString>

namespace quarnel::core::models {

// One entry of the metadata dictionary. Owned by the dictionary and replaced whole when it reloads.
struct MetadataDef {
    QString metadataId;
    QString name;
    QString description;
    DataDomain domain = DataDomain::UNKNOWN;
    DataType semanticType = DataType::FLOAT64;
    QString unit;
    double minValue = 0.0;
    double maxValue = 0.0;
    double deadband = 0.0;
    bool isWriteable = false;
    QString recordStatus = QStringLiteral("ACTIVE");
    QString entryCatalogVersion;
};

} // namespace quarnel::core::models
