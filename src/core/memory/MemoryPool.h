#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <atomic>
#include <memory>
#include <vector>

namespace quarnel::core::memory {

template <typename T>
class SlotAllocator;

// Equal blocks cut from one contiguous arena, handed out as shared handles that give their block
// back when the last holder drops them.
//
// The arena and the free-slot bookkeeping live in a state that every handed-out block also holds.
// A block that is still held when the pool object goes away therefore keeps its bytes readable and
// its release harmless; the state is freed with the last of the pool and its blocks.
//
// A handle costs no heap allocation: each slot carries room for its handle's control block (the
// shared count with the PoolBlock), made there by std::allocate_shared through an allocator bound
// to the slot. Every frame of the data path takes a block, so a heap allocation here would be one
// per frame.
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

    // A block's slot goes back when the last copy of its handle is dropped, and only then: the
    // handle lives in the slot, so a slot given back while a handle holds it would be handed out
    // again under that handle. This call therefore changes nothing, for a held slot, a free one or
    // one out of range alike; it stays for callers that give blocks back explicitly.
    void release(const PoolBlock& block);

    std::size_t blockSize() const;
    std::size_t totalBlocks() const;
    // Slots handed out and not yet given back.
    std::size_t inUseBlocks() const;

private:
    // Free slots in first-in first-out order: a bounded ring for many producers and many consumers
    // without a lock. Every ingress read, framed frame and release passes through here from a
    // different thread, and a mutex there made the threads sleep on each other.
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

        // A push in two steps: claim takes the next position (a sequentially consistent step, see
        // State), fill stores the slot there and hands it to the pops.
        std::size_t claim();
        void fill(std::size_t pos, std::size_t slot);
        std::size_t pushPosition() const { return m_pushPos.load(std::memory_order_seq_cst); }
        std::size_t popPosition() const { return m_popPos.load(std::memory_order_seq_cst); }
        // Waits until every claimed position in [from, to) is filled.
        void waitFilled(std::size_t from, std::size_t to) const;

    private:
        struct Cell {
            std::atomic<std::size_t> sequence{0};
            std::size_t slot = 0; // published by the release store of sequence
        };
        std::vector<Cell> m_cells; // fixed size after construction, a power of two
        std::size_t m_mask = 0;    // m_cells.size() - 1
        alignas(64) std::atomic<std::size_t> m_pushPos{0};
        alignas(64) std::atomic<std::size_t> m_popPos{0};
    };

    // Room for one handle's control block; allocate_shared's block for a PoolBlock with the slot
    // allocator takes about 64 bytes with the libraries in use (checked where it is made).
    struct alignas(alignof(std::max_align_t)) HandleRoom {
        unsigned char bytes[128];
    };

    static constexpr std::size_t kStripes = 8;

    struct State {
        explicit State(std::size_t size, std::size_t count);

        const std::size_t blockSize;
        const std::size_t blockCount;
        std::vector<quint8> storage;   // the arena; block i starts at i * blockSize; bytes unguarded,
                                       // a block belongs to its holders
        std::unique_ptr<HandleRoom[]> handles; // handle i lives in handles[i] while slot i is out
        // The free slots, in stripes: a thread gives slots back to its own stripe and takes them
        // from it first, then from the others in turn, so that threads on different stripes do not
        // write the same ring positions (with one ring every block of every frame was a
        // compare-and-swap on two lines all threads share). Within a stripe, first in, first out;
        // at the start every slot is in the first stripe, in order. Each stripe can hold every
        // slot. Lock-free.
        std::array<std::unique_ptr<FreeSlotRing>, kStripes> stripes;
        // The state goes with the pool object when every slot is back, else with the last slot to
        // come back afterwards. Counting the slots out would cost two atomic read-modify-writes
        // per block; instead the pool's end sets `orphaned`, and each give-back looks at it
        // between claiming its ring position and filling it. Both sides use sequentially
        // consistent steps (the store of `orphaned` and the loads of the stripes' push positions;
        // the claim and the load of `orphaned`), so at least one of them sees the other: the
        // pool's end sees every slot back, or the last give-back (the last claim of all, whose
        // loads come after every other claim) sees the pool gone. `deleting` picks one of them
        // when both do. Atomics.
        std::atomic<bool> orphaned{false};
        std::atomic<bool> deleting{false};
        // Set by the pool's end when it leaves the state to a give-back; that give-back waits for
        // it, so the pool's end has stopped touching the state before it goes.
        std::atomic<bool> poolGone{false};

        // Called once per handed-out slot, by its handle's last release.
        void giveBack(std::size_t slot);
        // The pool object's end.
        void orphan();
        // Slots back in the stripes, claimed positions included (sequentially consistent loads).
        std::size_t slotsBack() const;
        // Once no slot is out any more: waits until every claimed position is filled.
        void waitAllFilled() const;
    };

    template <typename T>
    friend class SlotAllocator;

    // Set once at construction; shared with every block handed out (see State::orphaned).
    State* m_state;
};

using PoolBlock = MemoryPool::PoolBlock;
using BlockPtr = MemoryPool::BlockPtr;

} // namespace quarnel::core::memory
