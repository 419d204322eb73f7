#include "core/memory/MemoryPool.h"

#include <limits>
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

} // namespace

MemoryPool::FreeSlotRing::FreeSlotRing(std::size_t capacity)
    : m_cells(capacity)
{
    for (std::size_t i = 0; i < capacity; ++i)
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
}

bool MemoryPool::FreeSlotRing::push(std::size_t slot)
{
    if (m_cells.empty())
        return false;
    std::size_t pos = m_pushPos.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[pos % m_cells.size()];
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
        Cell& cell = m_cells[pos % m_cells.size()];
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
    , freeSlots(blockCount)
    , inUse(new std::atomic<bool>[blockCount])
{
    for (std::size_t slot = 0; slot < blockCount; ++slot) {
        inUse[slot].store(false, std::memory_order_relaxed);
        freeSlots.push(slot);
    }
}

MemoryPool::MemoryPool(std::size_t blockSize, std::size_t blockCount)
    : m_state(std::make_shared<State>(blockSize, blockCount))
{
}

MemoryPool::~MemoryPool() = default;

MemoryPool::BlockPtr MemoryPool::allocate(std::size_t requiredSize)
{
    State& state = *m_state;
    if (requiredSize > state.blockSize)
        return {};

    std::size_t slot = 0;
    if (!state.freeSlots.pop(slot))
        return {};
    state.inUse[slot].store(true, std::memory_order_relaxed);

    auto* block = new PoolBlock{state.storage.data() + slot * state.blockSize, state.blockSize,
                                requiredSize, slot};
    // The release action owns a share of the state, not a pointer to the pool object.
    return BlockPtr(block, [owner = m_state](PoolBlock* released) {
        owner->release(*released);
        delete released;
    });
}

void MemoryPool::release(const PoolBlock& block)
{
    m_state->release(block);
}

void MemoryPool::State::release(const PoolBlock& block)
{
    if (block.slotIndex >= blockCount)
        return;
    if (!inUse[block.slotIndex].exchange(false, std::memory_order_acq_rel))
        return;
    freeSlots.push(block.slotIndex);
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
    return m_state->blockCount - m_state->freeSlots.sizeApprox();
}

} // namespace quarnel::core::memory
