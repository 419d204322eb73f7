// Sanitizer builds: their runtime owns malloc, so nothing is counted.

#include "CountingAllocator.h"

namespace quarnel::bench {

AllocationCounts allocationCounts()
{
    return {};
}

} // namespace quarnel::bench
