#include "message_bus/pipeline/stages/3_filters/ProtocolParseFilter.h"

#include <QDir>
#include <QFile>
#include <QJsonValue>

#include <variant>

namespace quarnel::message_bus::pipeline::stages::filters {

using core::models::DataQuality;
using core::models::DOMMessage;
using core::models::EnrichedMessage;
using core::models::MetadataDef;

double numericValue(const core::models::DOMValue& value)
{
    return std::visit(
        [](auto v) -> double {
            if constexpr (std::is_same_v<decltype(v), bool>)
                return v ? 1.0 : 0.0;
            else
                return static_cast<double>(v);
        },
        value);
}

QString valueText(const core::models::DOMValue& value)
{
    return QString::number(numericValue(value), 'g', 12);
}

bool ProtocolParseFilter::ensureLoaded() const
{
    std::call_once(m_loadOnce, [this] {
        QString dir = qEnvironmentVariable("QUARNEL_CONFIG_DIR");
        if (!dir.isEmpty()) {
            if (!dir.endsWith(QLatin1Char('/')))
                dir += QLatin1Char('/');
        } else {
            dir = QDir::homePath() + QStringLiteral("/quarnel/config/");
        }
        const QString first = dir + QStringLiteral("metadata_dictionary.json");
        const QString path = QFile::exists(first) ? first : QStringLiteral("config/metadata_dictionary.json");
        m_loaded = m_metadataRegistry.loadFromFile(path);
    });
    return m_loaded;
}

const MetadataDef* ProtocolParseFilter::definitionFor(const DOMMessage& message) const
{
    if (message.metaRef)
        return message.metaRef;
    if (message.metadataId.isEmpty())
        return nullptr;
    return m_metadataRegistry.findById(message.metadataId);
}

bool ProtocolParseFilter::process(DOMMessage& message)
{
    if (!ensureLoaded())
        return true;
    const MetadataDef* def = definitionFor(message);
    if (!def)
        return true;
    if (message.metadataId.isEmpty())
        message.metadataId = def->metadataId;
    message.attributes.insert(QStringLiteral("domain"), core::models::dataDomainToString(def->domain));

    // NaN compares false both ways, so it is never outside the range.
    const double v = numericValue(message.value);
    const bool hasRange = def->maxValue > def->minValue;
    if (hasRange && (v < def->minValue || v > def->maxValue)) {
        message.quality = DataQuality::UNCERTAIN;
        message.appendTrace(QStringLiteral("filter:range_check -> uncertain"));
    }
    return true;
}

EnrichedMessage ProtocolParseFilter::enrich(const DOMMessage& message) const
{
    ensureLoaded();
    EnrichedMessage out;
    out.sourceMessageId = message.messageId;
    out.metadataId = message.metadataId;
    out.pointId = message.pointId.isEmpty() ? message.messageId : message.pointId;

    const MetadataDef* def = definitionFor(message);
    if (def) {
        out.logicalName = def->name;
        out.unit = def->unit;
    } else {
        out.logicalName = message.messageId;
        const auto unit = message.attributes.constFind(QStringLiteral("unit"));
        if (unit != message.attributes.constEnd())
            out.unit = unit->toString(); // empty for anything but a JSON string
    }
    if (def && !def->entryCatalogVersion.isEmpty())
        out.catalogVersion = def->entryCatalogVersion;
    else
        out.catalogVersion = m_metadataRegistry.catalogVersion();

    out.engineeringValue = message.value;
    out.quality = message.quality;
    out.attributes = message.attributes;
    out.traceLog = message.traceLog;
    return out;
}

} // namespace quarnel::message_bus::pipeline::stages::filters
