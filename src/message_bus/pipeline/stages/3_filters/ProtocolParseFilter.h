#pragma once

#include "core/metadata/MetadataRegistry.h"
#include "core/models/DOMMessage.h"
#include "core/models/EnrichedMessage.h"
#include "message_bus/pipeline/stages/3_filters/IFilterStage.h"

#include <QString>

#include <mutex>

namespace quarnel::message_bus::pipeline::stages::filters {

// The value as the range check, the transform and the log see it: a bool is 0 or 1, every
// other alternative is converted to double.
double numericValue(const core::models::DOMValue& value);

// The numeric value with 12 significant digits ('g'): 25, 0.3 for 0.1 + 0.2, 1e+15.
QString valueText(const core::models::DOMValue& value);

// Stage 3: tags each message with its data domain and marks a value outside its metadata range
// uncertain (it never drops one); also turns messages into enriched messages.
//
// Each object reads its own copy of metadata_dictionary.json once, on first use (the pipeline
// engine's start makes that use), from $QUARNEL_CONFIG_DIR, else ~/quarnel/config/, else ./config/.
// After that it only reads the dictionary, so one object may serve every parse worker at once. A
// fall back to ./config/ is warned about once per process, naming both places; a file that does not
// load leaves the object without a dictionary and is warned about once per process too, with its
// path and reason.
class ProtocolParseFilter : public IFilterStage {
public:
    ProtocolParseFilter() = default;
    ProtocolParseFilter(const ProtocolParseFilter&) = delete;
    ProtocolParseFilter& operator=(const ProtocolParseFilter&) = delete;

    // Always true.
    bool process(core::models::DOMMessage& message) override;

    core::models::EnrichedMessage enrich(const core::models::DOMMessage& message) const;

    // Reads the dictionary unless this object has done so already; whether it loaded.
    bool ensureLoaded() const;

private:
    const core::models::MetadataDef* definitionFor(const core::models::DOMMessage& message) const;

    // Written once, inside the call_once of m_loadOnce; only read afterwards, so concurrent
    // readers need no lock (call_once orders the load before every later read).
    mutable core::metadata::MetadataRegistry m_metadataRegistry;
    mutable std::once_flag m_loadOnce;
    mutable bool m_loaded = false; // as m_metadataRegistry
};

} // namespace quarnel::message_bus::pipeline::stages::filters
