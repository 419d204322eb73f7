#include "core/memory/MemoryPool.h"

#include <limits>

namespace quarnel::core::memory {

MemoryPool::MemoryPool(std::size_t blockSize, std::size_t blockCount)
    : m_state(std::make_shared<State>())
{
    // A product that does not fit a size would give an arena smaller than the slots point into;
    // such a pool gets no blocks at all.
    if (blockSize != 0 && blockCount > std::numeric_limits<std::size_t>::max() / blockSize)
        blockCount = 0;

    m_state->blockSize = blockSize;
    m_state->blockCount = blockCount;
    m_state->storage.assign(blockSize * blockCount, 0);
    m_state->inUse.assign(blockCount, false);
    for (std::size_t slot = 0; slot < blockCount; ++slot)
        m_state->freeSlots.push_back(slot);
}

MemoryPool::~MemoryPool() = default;

MemoryPool::BlockPtr MemoryPool::allocate(std::size_t requiredSize)
{
    State& state = *m_state;
    if (requiredSize > state.blockSize)
        return {};

    std::size_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.freeSlots.empty())
            return {};
        slot = state.freeSlots.front();
        state.freeSlots.pop_front();
        state.inUse[slot] = true;
    }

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
    std::lock_guard<std::mutex> lock(mutex);
    if (block.slotIndex >= inUse.size() || !inUse[block.slotIndex])
        return;
    inUse[block.slotIndex] = false;
    freeSlots.push_back(block.slotIndex);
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
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->blockCount - m_state->freeSlots.size();
}

} // namespace quarnel::core::memory
