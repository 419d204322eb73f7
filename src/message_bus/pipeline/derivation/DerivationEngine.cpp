#include "message_bus/pipeline/derivation/DerivationEngine.h"

#include <QJsonArray>
#include <QJsonValue>

namespace quarnel::message_bus::pipeline::derivation {

using core::models::EnrichedMessage;

DerivationEngine& DerivationEngine::instance()
{
    // Constant-initialised: exists before any pipeline thread can ask for it, nothing to destroy.
    static constinit DerivationEngine eng;
    return eng;
}

void DerivationEngine::deriveFromEnriched(const EnrichedMessage& source,
                                          std::vector<EnrichedMessage>& out) const
{
    if (!m_enabled) {
        return;
    }
    // Only the JSON value true triggers; the text "true" or the number 1 do not.
    if (!source.attributes.value(QStringLiteral("qn.deriveMirror")).toBool(false)) {
        return;
    }
    // The attribute, not the pointId field: the enriched pointId falls back to the message id.
    const QString sourcePointId = source.attributes.value(QStringLiteral("pointId")).toString();
    if (sourcePointId.isEmpty()) {
        return;
    }
    const QString mirrorId = sourcePointId + QStringLiteral(".mirror");

    EnrichedMessage derived;
    derived.sourceMessageId = mirrorId;
    derived.logicalName = source.logicalName + QStringLiteral(" (derived)");
    derived.unit = source.unit;
    derived.engineeringValue = source.engineeringValue;
    derived.quality = source.quality;
    derived.alarm = false;
    derived.attributes = source.attributes;
    derived.attributes.insert(QStringLiteral("pointId"), mirrorId);
    derived.attributes.insert(QStringLiteral("derivedFrom"), QJsonArray{sourcePointId});
    derived.attributes.insert(QStringLiteral("derivationRuleId"), QStringLiteral("builtin.mirror"));
    derived.attributes.insert(QStringLiteral("derivationVersion"), QStringLiteral("1"));
    derived.traceLog = source.traceLog;
    out.push_back(std::move(derived));
}

} // namespace quarnel::message_bus::pipeline::derivation
