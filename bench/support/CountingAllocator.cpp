// Wraps glibc's allocator for the benchmark programs: the wrappers count and hand on to glibc's own
// entry points (__libc_malloc and kin), so the allocator itself and its speed stay those of every
// other build. Qt allocates with malloc directly, so wrapping operator new alone would miss most
// of its traffic.
//
// Counts go to one of 64 cache-line-sized slots chosen per thread: with one shared counter the
// parse workers of a parallel run would contend on its line and the count would slow what it
// measures. A slot may be shared by two threads, so its adds are atomic (relaxed).

#include "CountingAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

struct alignas(64) Slot {
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> bytes{0};
};

constexpr unsigned kSlots = 64;
Slot g_slots[kSlots]; // constant-initialised: usable before any constructor runs
std::atomic<unsigned> g_nextSlot{0};
// Plain thread-local data of the executable: static TLS, reached without a call into the loader,
// so safe inside malloc.
thread_local unsigned t_slot = ~0u;

inline void count(std::size_t size)
{
    if (t_slot == ~0u)
        t_slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    Slot& slot = g_slots[t_slot];
    slot.allocations.fetch_add(1, std::memory_order_relaxed);
    slot.bytes.fetch_add(size, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    count(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* ptr, std::size_t size)
{
    // A realloc may move the block: counted as an allocation, as a growing container pays it.
    if (size != 0)
        count(size);
    return __libc_realloc(ptr, size);
}

void free(void* ptr)
{
    __libc_free(ptr);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr && size != 0)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

namespace quarnel::bench {

AllocationCounts allocationCounts()
{
    AllocationCounts counts;
    counts.active = true;
    for (const Slot& slot : g_slots) {
        counts.allocations += slot.allocations.load(std::memory_order_relaxed);
        counts.bytes += slot.bytes.load(std::memory_order_relaxed);
    }
    return counts;
}

} // namespace quarnel::bench
