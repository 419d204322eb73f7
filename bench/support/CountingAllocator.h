#pragma once

#include <cstdint>

namespace quarnel::bench {

// Heap traffic of the whole process since it started: every malloc, calloc, realloc that moves or
// grows a block, and every aligned allocation (operator new ends in malloc). Counted by the
// allocator linked into the benchmark programs; `active` is false in sanitizer builds, whose own
// allocator cannot be wrapped, and then both counts stay 0.
struct AllocationCounts {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
    bool active = false;
};

AllocationCounts allocationCounts();

// The difference `later - earlier` per unit of work (frames, usually), for the benchmark counters.
inline double allocationsPer(const AllocationCounts& earlier, const AllocationCounts& later, double units)
{
    return units > 0 ? static_cast<double>(later.allocations - earlier.allocations) / units : 0.0;
}

inline double bytesPer(const AllocationCounts& earlier, const AllocationCounts& later, double units)
{
    return units > 0 ? static_cast<double>(later.bytes - earlier.bytes) / units : 0.0;
}

} // namespace quarnel::bench
