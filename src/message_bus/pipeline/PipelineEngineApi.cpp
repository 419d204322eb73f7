/*
 * Zeroes the in, out, drop, error and merge-drop counters of PipelineEngine counters, one store
 * each.
 */
#include "message_bus/pipeline/PipelineEngine.h"

namespace quarnel::message_bus::pipeline {

void resetPipelineCounters(PipelineEngine::Counters& counters)
{
    // Separate stores, so a concurrent reader may see some counters already zeroed and others not.
    counters.in.store(0);
    counters.out.store(0);
    counters.drop.store(0);
    counters.error.store(0);
    counters.mergeDrop.store(0);
}

} // namespace quarnel::message_bus::pipeline
