#pragma once

#include "core/models/EnrichedMessage.h"

#include <vector>

namespace quarnel::message_bus::pipeline::derivation {

// Derives further enriched messages from one enriched message. The only rule is "builtin.mirror":
// a message whose attribute "qn.deriveMirror" is the JSON value true gets a copy of itself under
// its "pointId" attribute followed by ".mirror".
class DerivationEngine {
public:
    static DerivationEngine& instance();

    // Appends zero or one derived message to `out`; what `out` already holds is left alone.
    // Reads only its arguments, so every parse worker may call it at once without a lock.
    void deriveFromEnriched(const core::models::EnrichedMessage& source,
                            std::vector<core::models::EnrichedMessage>& out) const;

private:
    constexpr DerivationEngine() = default;

    // Never changes after construction; read by every parse worker without a lock.
    bool m_enabled = true;
};

} // namespace quarnel::message_bus::pipeline::derivation
