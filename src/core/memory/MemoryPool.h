#pragma once

#include <QtGlobal>

#include <cstddef>
#include <atomic>
#include <memory>
#include <vector>

namespace quarnel::core::memory {

// Equal blocks cut from one contiguous arena, handed out as shared handles that give their block
// back when the last holder drops them.
//
// The arena and the free-slot bookkeeping live in a shared state that every handed-out block also
// holds. A block that is still held when the pool object goes away therefore keeps its bytes
// readable and its release harmless; the arena is freed with the last of the pool and its blocks.
class MemoryPool {
public:
    struct PoolBlock {
        quint8* data = nullptr;    // first byte of the block in the arena
        std::size_t capacity = 0;  // always the pool's block size
        std::size_t size = 0;      // the size that was asked for
        std::size_t slotIndex = 0;
    };

    // Any thread may drop the last copy; the slot goes back to the pool that made the block.
    using BlockPtr = std::shared_ptr<PoolBlock>;

    explicit MemoryPool(std::size_t blockSize, std::size_t blockCount);
    ~MemoryPool();

    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // Empty handle when requiredSize exceeds the block size or no slot is free. The bytes of a
    // reused block are not cleared.
    BlockPtr allocate(std::size_t requiredSize);

    // Gives the block's slot back. Run by the handle's release action; a slot out of range or
    // already free is ignored, so a slot is never queued twice.
    void release(const PoolBlock& block);

    std::size_t blockSize() const;
    std::size_t totalBlocks() const;
    // Slots handed out and not yet given back.
    std::size_t inUseBlocks() const;

private:
    // The free slots in first-in first-out order: a bounded ring for many producers and many
    // consumers without a lock. Every ingress read, framed frame and release passes through here
    // from a different thread, and a mutex there made the threads sleep on each other.
    // Each cell's sequence number tells whose turn it is: equal to a position, the cell is free for
    // the push at that position; one above, it holds the value for the pop at that position.
    class FreeSlotRing {
    public:
        explicit FreeSlotRing(std::size_t capacity);
        // Never more than the capacity is pushed, so push always succeeds; pop fails only when
        // no slot is free.
        bool push(std::size_t slot);
        bool pop(std::size_t& slot);
        std::size_t sizeApprox() const;

    private:
        struct Cell {
            std::atomic<std::size_t> sequence{0};
            std::size_t slot = 0; // published by the release store of sequence
        };
        std::vector<Cell> m_cells; // fixed size after construction
        alignas(64) std::atomic<std::size_t> m_pushPos{0};
        alignas(64) std::atomic<std::size_t> m_popPos{0};
    };

    struct State {
        explicit State(std::size_t size, std::size_t count);

        const std::size_t blockSize;
        const std::size_t blockCount;
        std::vector<quint8> storage;   // the arena; block i starts at i * blockSize; bytes unguarded,
                                       // a block belongs to its holders
        FreeSlotRing freeSlots;        // lock-free; taken from the front, returned at the back
        std::unique_ptr<std::atomic<bool>[]> inUse; // one atomic flag per slot; guards against a
                                                    // slot being queued twice

        void release(const PoolBlock& block);
    };

    // Shared with every block handed out; the pointer itself is set once at construction.
    std::shared_ptr<State> m_state;
};

using PoolBlock = MemoryPool::PoolBlock;
using BlockPtr = MemoryPool::BlockPtr;

} // namespace quarnel::core::memory
