#include "core/memory/MemoryPool.h"

#include <algorithm>
#include <limits>
#include <new>
#include <thread>

namespace quarnel::core::memory {

namespace {

// A product that does not fit a size would give an arena smaller than the slots point into; such a
// pool gets no blocks at all.
std::size_t boundedBlockCount(std::size_t blockSize, std::size_t blockCount)
{
    if (blockSize != 0 && blockCount > std::numeric_limits<std::size_t>::max() / blockSize)
        return 0;
    return blockCount;
}

// A power of two at least `count` (and 0 for 0): the ring holds at most every slot once, so any
// larger size works as well, and a mask replaces two divisions per push and pop.
std::size_t ringSize(std::size_t count)
{
    if (count == 0)
        return 0;
    std::size_t size = 1;
    while (size < count) {
        if (size > std::numeric_limits<std::size_t>::max() / 2)
            return 0;
        size *= 2;
    }
    return size;
}

// This thread's number among the threads that used a pool; its stripe is this number modulo the
// stripe count, so that threads spread over the stripes in the order they come.
std::size_t threadNumber()
{
    static std::atomic<std::size_t> s_next{0};
    thread_local const std::size_t t_number = s_next.fetch_add(1, std::memory_order_relaxed);
    return t_number;
}

} // namespace

MemoryPool::FreeSlotRing::FreeSlotRing(std::size_t capacity)
    : m_cells(ringSize(capacity))
    , m_mask(m_cells.empty() ? 0 : m_cells.size() - 1)
{
    for (std::size_t i = 0; i < m_cells.size(); ++i)
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
}

std::size_t MemoryPool::FreeSlotRing::claim()
{
    std::size_t pos = m_pushPos.load(std::memory_order_relaxed);
    for (;;) {
        const Cell& cell = m_cells[pos & m_mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(sequence - pos);
        if (diff == 0) {
            if (m_pushPos.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                return pos;
        } else if (diff < 0) {
            // As in push: the cell's pop has claimed it and not yet handed it back.
            std::this_thread::yield();
            pos = m_pushPos.load(std::memory_order_relaxed);
        } else {
            pos = m_pushPos.load(std::memory_order_relaxed);
        }
    }
}

void MemoryPool::FreeSlotRing::fill(std::size_t pos, std::size_t slot)
{
    Cell& cell = m_cells[pos & m_mask];
    cell.slot = slot;
    cell.sequence.store(pos + 1, std::memory_order_release);
}

void MemoryPool::FreeSlotRing::waitFilled(std::size_t from, std::size_t to) const
{
    for (std::size_t pos = from; pos != to; ++pos) {
        while (m_cells[pos & m_mask].sequence.load(std::memory_order_acquire) != pos + 1)
            std::this_thread::yield();
    }
}

bool MemoryPool::FreeSlotRing::push(std::size_t slot)
{
    if (m_cells.empty())
        return false;
    std::size_t pos = m_pushPos.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[pos & m_mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(sequence - pos);
        if (diff == 0) {
            if (m_pushPos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.slot = slot;
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // The ring holds at most every slot once, so it is never full: the cell's pop has
            // claimed it and not yet handed it back. That takes a few instructions; wait for it.
            std::this_thread::yield();
            pos = m_pushPos.load(std::memory_order_relaxed);
        } else {
            pos = m_pushPos.load(std::memory_order_relaxed);
        }
    }
}

bool MemoryPool::FreeSlotRing::pop(std::size_t& slot)
{
    if (m_cells.empty())
        return false;
    std::size_t pos = m_popPos.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[pos & m_mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(sequence - (pos + 1));
        if (diff == 0) {
            if (m_popPos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot = cell.slot;
                cell.sequence.store(pos + m_cells.size(), std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // Empty, unless a push has claimed this cell and is about to fill it; a free slot
            // must not be reported missing for that moment.
            if (m_pushPos.load(std::memory_order_acquire) == pos)
                return false;
            std::this_thread::yield();
            pos = m_popPos.load(std::memory_order_relaxed);
        } else {
            pos = m_popPos.load(std::memory_order_relaxed);
        }
    }
}

std::size_t MemoryPool::FreeSlotRing::sizeApprox() const
{
    const std::size_t popped = m_popPos.load(std::memory_order_acquire);
    const std::size_t pushed = m_pushPos.load(std::memory_order_acquire);
    return pushed >= popped ? pushed - popped : 0;
}

MemoryPool::State::State(std::size_t size, std::size_t count)
    : blockSize(size)
    , blockCount(boundedBlockCount(size, count))
    , storage(blockSize * blockCount, 0)
    , handles(new HandleRoom[blockCount])
{
    for (auto& stripe : stripes)
        stripe = std::make_unique<FreeSlotRing>(blockCount);
    for (std::size_t slot = 0; slot < blockCount; ++slot)
        stripes[0]->push(slot);
}

std::size_t MemoryPool::State::slotsBack() const
{
    std::size_t back = 0;
    for (const auto& stripe : stripes)
        back += stripe->pushPosition() - stripe->popPosition();
    return back;
}

void MemoryPool::State::waitAllFilled() const
{
    for (const auto& stripe : stripes)
        stripe->waitFilled(stripe->popPosition(), stripe->pushPosition());
}

void MemoryPool::State::giveBack(std::size_t slot)
{
    FreeSlotRing& stripe = *stripes[threadNumber() % kStripes];
    const std::size_t pos = stripe.claim();
    // Decided before the fill: once every position is filled, the pool's end may free the state.
    bool last = false;
    if (orphaned.load(std::memory_order_seq_cst)) {
        // No pop happens once the pool is gone, so this is the last slot when every slot is back.
        last = slotsBack() == blockCount && !deleting.exchange(true, std::memory_order_acq_rel);
    }
    stripe.fill(pos, slot);
    if (!last)
        return;
    while (!poolGone.load(std::memory_order_acquire))
        std::this_thread::yield();
    waitAllFilled();
    delete this;
}

void MemoryPool::State::orphan()
{
    orphaned.store(true, std::memory_order_seq_cst);
    if (slotsBack() == blockCount && !deleting.exchange(true, std::memory_order_acq_rel)) {
        // Every slot is back (some give-backs may still be filling their positions).
        waitAllFilled();
        delete this;
        return;
    }
    // A give-back frees the state; from here on the pool's end does not touch it.
    poolGone.store(true, std::memory_order_release);
}

// Hands allocate_shared the room of one slot for the handle's control block, and gives the slot
// back when the control block goes: that is after the last copy of the handle (and any weak
// pointer to it) is gone, so neither the bytes nor the room are in use any more. Copies are plain
// (a pointer and a number), since allocate_shared copies its allocator several times.
template <typename T>
class SlotAllocator {
public:
    using value_type = T;

    SlotAllocator(MemoryPool::State* state, std::size_t slot) noexcept
        : m_state(state)
        , m_slot(slot)
    {
    }

    template <typename U>
    SlotAllocator(const SlotAllocator<U>& other) noexcept
        : m_state(other.m_state)
        , m_slot(other.m_slot)
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(sizeof(T) <= sizeof(MemoryPool::HandleRoom), "a handle's control block fits its room");
        static_assert(alignof(T) <= alignof(MemoryPool::HandleRoom), "the room is aligned for a control block");
        // allocate_shared asks for exactly one control block.
        if (n != 1)
            throw std::bad_alloc();
        return reinterpret_cast<T*>(m_state->handles[m_slot].bytes);
    }

    // The last use of the control block's memory: the slot may be handed out again from here on,
    // and the state may go with it when the pool is gone.
    void deallocate(T*, std::size_t) noexcept { m_state->giveBack(m_slot); }

    template <typename U>
    bool operator==(const SlotAllocator<U>& other) const noexcept
    {
        return m_state == other.m_state && m_slot == other.m_slot;
    }

private:
    template <typename U>
    friend class SlotAllocator;

    MemoryPool::State* m_state;
    std::size_t m_slot;
};

MemoryPool::MemoryPool(std::size_t blockSize, std::size_t blockCount)
    : m_state(new State(blockSize, blockCount))
{
}

// Blocks still held keep the state; the last of them frees it.
MemoryPool::~MemoryPool()
{
    m_state->orphan();
}

MemoryPool::BlockPtr MemoryPool::allocate(std::size_t requiredSize)
{
    State& state = *m_state;
    if (requiredSize > state.blockSize)
        return {};

    // The stripe that last had a slot for this thread first: a thread that takes more blocks than
    // it gives back (a reader) lives off the stripe of one that gives back more (the egress
    // thread), and should not look at the empty ones first every time.
    thread_local std::size_t t_lastStripe = threadNumber() % kStripes;
    std::size_t slot = 0;
    bool found = false;
    for (std::size_t k = 0; k < kStripes && !found; ++k) {
        const std::size_t stripe = (t_lastStripe + k) % kStripes;
        found = state.stripes[stripe]->pop(slot);
        if (found)
            t_lastStripe = stripe;
    }
    if (!found)
        return {};
    return std::allocate_shared<PoolBlock>(SlotAllocator<PoolBlock>(m_state, slot),
                                           PoolBlock{state.storage.data() + slot * state.blockSize,
                                                     state.blockSize, requiredSize, slot});
}

void MemoryPool::release(const PoolBlock&)
{
}

std::size_t MemoryPool::blockSize() const
{
    return m_state->blockSize;
}

std::size_t MemoryPool::totalBlocks() const
{
    return m_state->blockCount;
}

std::size_t MemoryPool::inUseBlocks() const
{
    std::size_t free = 0;
    for (const auto& stripe : m_state->stripes)
        free += stripe->sizeApprox();
    return m_state->blockCount - std::min(free, m_state->blockCount);
}

} // namespace quarnel::core::memory
