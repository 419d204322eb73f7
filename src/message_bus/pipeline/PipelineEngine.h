#pragma once

#include "core/memory/LockFreeQueue.h"
#include "core/memory/MemoryPool.h"
#include "core/models/DOMMessage.h"
#include "core/models/EnrichedMessage.h"
#include "core/models/RawBusMessage.h"
#include "core/plugin_system/IMapperDependencies.h"
#include "core/plugin_system/IProtocolPlugin.h"
#include "core/threading/WakeSignal.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QThread;

namespace quarnel::core::plugin_system {
class PluginManager;
}

namespace quarnel::message_bus::pipeline::stages::framers {
class PassthroughFramer;
}

namespace quarnel::message_bus::pipeline {

struct PipelineRuntimeConfig {
    // The record says single mode; the JSON reader says parallel mode (see loadRuntimeConfigFromJson).
    bool parallelPipeline = false;
    std::int32_t parseWorkerCount = 2;
    bool orderedEgress = true;
    std::size_t framedQueueMax = 4096;  // 0 = unbounded
    std::size_t maxReorderDepth = 256;  // 0 = no limit
};

// Key of the framer, parser and mapper session tables: one session per endpoint and plug-in.
struct SessionKey {
    std::uint32_t endpointHash = 0;
    QString pluginId;

    friend bool operator==(const SessionKey& a, const SessionKey& b)
    {
        return a.endpointHash == b.endpointHash && a.pluginId == b.pluginId;
    }
};

inline size_t qHash(const SessionKey& key, size_t seed = 0) noexcept
{
    return ::qHash(key.pluginId, ::qHash(key.endpointHash, seed));
}

// One endpoint's chunk ring, and one worker thread with the endpoints it serves; defined in
// PipelineEngine.cpp.
struct EndpointFramingState;
struct PipelineWorker;

// The upper bound on parse workers: far above what the stages can use on any machine this runs
// on, and low enough that thread creation cannot exhaust the process.
inline constexpr std::int32_t kMaxParseWorkerCount = 64;

// Holds mutexes and threads; neither copied nor moved. No two of its mutexes are ever held at
// once, so there is no lock order to keep.
//
// Threads. A chunk goes to the worker that serves its endpoint, which does the frame's whole journey
// itself: framing, parse and map, the later stages and the release to its egress ring, which the
// egress thread empties. A port moved to that worker's thread (endpointThread; the daemon's serial
// lines) is read there too, so its chunks reach the worker without a hand-over; chunks pushed from
// other threads cross a ring to it. In parallel mode each endpoint is served by one of
// parseWorkerCount workers, given to it at its first chunk, so an endpoint's frames are processed
// one at a time in frame order and reach egress in that order whether or not egress is ordered,
// while the endpoints spread over the workers; in single mode one worker serves every endpoint in
// arrival order. Each hand-off is a ring with one producer and one consumer; the consumer takes
// everything its rings hold per wake-up and sleeps on a signal (never on a timer) once they are
// empty, and a producer wakes it only when it sleeps. Counters are kept per thread and summed
// when they are read.
class PipelineEngine {
public:
    // The counts of one counting thread (or of the ingress side), on a cache line of its own so that
    // no two threads write one line; a counter's value is the sum over all of them.
    struct alignas(64) CounterShard {
        std::atomic<std::uint64_t> in{0};
        std::atomic<std::uint64_t> out{0};
        std::atomic<std::uint64_t> drop{0};
        std::atomic<std::uint64_t> error{0};
        std::atomic<std::uint64_t> mergeDrop{0};
    };
    // Shard 0 counts at ingress (enqueueIngress); shard 1 + i is worker i's.
    using CounterShards = std::array<CounterShard, kMaxParseWorkerCount + 1>;

    // One counter as readers see it: the sum of the shards in use (those of the most workers ever
    // started, `used`), read when asked. A store (resets store 0) sets the sum.
    class Counter {
    public:
        Counter(CounterShards& shards, const std::atomic<std::size_t>& used,
                std::atomic<std::uint64_t> CounterShard::*member)
            : m_shards(&shards)
            , m_used(&used)
            , m_member(member)
        {
        }
        std::uint64_t load(std::memory_order order = std::memory_order_seq_cst) const
        {
            std::uint64_t sum = 0;
            const std::size_t used = m_used->load(std::memory_order_acquire);
            for (std::size_t i = 0; i < used; ++i)
                sum += ((*m_shards)[i].*m_member).load(order);
            return sum;
        }
        void store(std::uint64_t value, std::memory_order order = std::memory_order_seq_cst)
        {
            for (CounterShard& shard : *m_shards)
                (shard.*m_member).store(&shard == &m_shards->front() ? value : 0, order);
        }

    private:
        CounterShards* m_shards;
        const std::atomic<std::size_t>* m_used;
        std::atomic<std::uint64_t> CounterShard::*m_member;
    };

    // Each counter moves on its own; a report of the five is not one snapshot.
    struct Counters {
        Counters(CounterShards& shards, const std::atomic<std::size_t>& used)
            : in(shards, used, &CounterShard::in)
            , out(shards, used, &CounterShard::out)
            , drop(shards, used, &CounterShard::drop)
            , error(shards, used, &CounterShard::error)
            , mergeDrop(shards, used, &CounterShard::mergeDrop)
        {
        }
        Counter in;
        Counter out;
        Counter drop;
        Counter error;
        Counter mergeDrop;
    };

    explicit PipelineEngine(std::size_t queueCapacity);
    ~PipelineEngine();

    PipelineEngine(const PipelineEngine&) = delete;
    PipelineEngine& operator=(const PipelineEngine&) = delete;
    PipelineEngine(PipelineEngine&&) = delete;
    PipelineEngine& operator=(PipelineEngine&&) = delete;

    // Configuration-time operations: called before start, never while the engine runs.
    void setMemoryPool(std::shared_ptr<core::memory::MemoryPool> pool);
    void setPluginManager(std::shared_ptr<core::plugin_system::PluginManager> pluginManager);
    void setRuntimeConfig(PipelineRuntimeConfig cfg);
    // Reads the "pipeline" section. A value of another JSON type, outside the 32-bit range or past
    // a bound takes the reader's default or bound, and each such value is named in one warning
    // (sourceForLog: the section's file, named in those lines; empty: none).
    void loadRuntimeConfigFromJson(const QJsonObject& obj, const QString& sourceForLog = QString());
    // The keys of the "pipeline" section that loadRuntimeConfigFromJson reads.
    static QStringList runtimeConfigKeys();

    // Configuration time, like the others: after a round in which a worker's own ports (see
    // endpointThread) delivered chunks, it waits this long before it reads them again, so that one
    // wake-up serves many frames on busy lines. 0 (the default) reads again at once.
    void setReadCoalescing(std::chrono::microseconds coalescing);

    // Main thread. A stopped engine may be started again: framing and the endpoints' workers begin
    // afresh. stop ends each worker after the chunk in hand (cut short past the deadline of a stop
    // begun, see beginStop); the chunks still queued are discarded (parallel mode) or left for drain
    // (single mode), and counted in drop and unprocessedAtStop.
    void start();
    void stop();
    void drain();
    // Any thread: between start and stop.
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    // Main thread, at the daemon's stop, once the lines push nothing more: each worker serves its
    // events (the lines' closes handed to it) before its next frame, even within a chunk, instead of
    // after its pass. From the deadline on, a worker takes no more chunks and drops the frames left
    // of the chunk in hand, counted as one chunk in drop and unprocessedAtStop: its frame in hand is
    // the last it processes.
    void beginStop(std::chrono::steady_clock::time_point deadline);
    // Main thread, after beginStop: waits until the workers have taken every chunk queued, or
    // until beginStop's deadline. True when nothing is left queued.
    bool finishQueuedWork() const;
    // Chunks the last stop (and drain) discarded unprocessed, per endpoint, in no particular order;
    // emptied by start. Main thread.
    struct Unprocessed {
        std::uint32_t endpointHash = 0;
        std::uint64_t chunks = 0;
        std::uint64_t bytes = 0;
    };
    std::vector<Unprocessed> unprocessedAtStop() const { return m_unprocessedAtStop; }

    // The thread of the worker that processes the endpoint's chunks (the single worker in single
    // mode), the endpoint given to a worker now if it has none yet. A port moved there before it
    // opens (its driver) is read by that worker, which pushes, frames and processes its chunks
    // with no hand-over to another thread. Endpoints placed so fill one worker with up to 16
    // lines before the next worker takes any. Null while the engine is stopped, and for endpoint
    // hash 0 in parallel mode. The thread ends with the engine's stop: its ports must be closed
    // and let go of before. Main thread.
    QThread* endpointThread(std::uint32_t endpointHash);

    // One producer thread at a time. False (and counted in drop) when the chunk was refused.
    bool enqueueIngress(core::models::RawBusMessage ctx);
    // Bypasses the stages; only while no pipeline thread puts frames on the egress rings.
    bool enqueueEgress(core::models::RawBusMessage ctx);
    // The egress thread only; never waits. Frames of one endpoint come out in the order they were
    // released; frames of different endpoints in no particular order.
    bool tryPopEgress(core::models::RawBusMessage& out);
    // The egress thread only: returns once tryPopEgress has a frame to give, or once
    // interruptEgressWait was called since the last return. No time-out: an idle engine never
    // wakes its egress thread.
    void waitForEgress();
    // Any thread: ends the egress thread's current or next waitForEgress at once.
    void interruptEgressWait();

    // Each counter reads the sum of the threads' counts when it is read.
    const Counters& counters() const { return m_counters; }
    void resetCounters();

    QJsonObject countersJson() const;
    QJsonObject runtimeConfigJson() const;
    QJsonObject status() const;

private:
    friend struct PipelineEngineTestAccess;
    friend struct PipelineWorker;

    using Ring = core::memory::LockFreeQueue<core::models::RawBusMessage>;

    void dispatchFramer(core::models::RawBusMessage& chunkIn,
                        std::vector<core::models::RawBusMessage>& completeFramesOut);
    // Under m_endpointMutex: the endpoint's state, made and given to a worker if it has none (one
    // chosen for a port that is to live on it, see endpointThread, or the next in turn).
    std::shared_ptr<EndpointFramingState> endpointStateLocked(std::uint32_t endpointHash, bool forPort);
    void parseWorkerLoop(PipelineWorker& worker);
    void runSingleWorker(PipelineWorker& worker);
    // After a pass that found chunks: waits for the worker's ports to gather more (when they
    // brought these) and serves its events.
    void afterPass(PipelineWorker& worker);
    // Whether a worker's pass takes its next chunk: not once the engine stopped, nor once its stop
    // began until the worker has served its events, nor past the stop's deadline.
    bool passGoesOn(const PipelineWorker& worker) const;
    // Any thread: a stop has begun and its deadline has passed.
    bool pastStopDeadline() const;
    // Before each frame of a chunk (index `next` of the worker's frame list): once the stop began,
    // the worker serves its events; past its deadline, the frames from `next` on are counted as the
    // chunk left unprocessed and true is returned, the chunk is not to be processed further.
    bool stopCutsChunk(PipelineWorker& worker, std::size_t next);
    // At the top of a worker's loop and before each frame: once after beginStop, serves the
    // worker's events at once.
    void serveEventsOnceStopBegun(PipelineWorker& worker);
    // Between two passes of a worker: afterPass when the last one found chunks, else sleeps until
    // `hasWork()` may hold. False once the engine stops.
    template <typename HasWork>
    bool betweenPasses(PipelineWorker& worker, bool worked, HasWork hasWork);
    // Cuts a chunk into the worker's frame list; processFrame for each; chunkDone after the last.
    void frameChunk(PipelineWorker& worker, core::models::RawBusMessage& chunk);
    void chunkDone(PipelineWorker& worker, bool released);
    // Runs the stages on a frame and puts it on the worker's egress ring (true), or counts it.
    bool processFrame(PipelineWorker& worker, core::models::RawBusMessage& frame);
    bool egressReady() const;

    // Stages: defined in PipelineEngineStages.cpp
    //
    // The engine guarantees that the frames of one endpoint reach runStages234 one at a time and
    // in frame order (each endpoint is served by one worker), so the calls into one endpoint's
    // parser and mapper sessions never overlap.
    bool runStages234(const core::models::RawBusMessage& frame);
    // Makes the stage filters read the metadata dictionary now, once per process like their own first
    // use, so that a dictionary that does not load is warned about when the engine starts rather
    // than at its first data point, if ever.
    static void loadStageDictionaries();
    std::vector<core::models::DOMMessage> stage2Parser(const core::models::RawBusMessage& frame);
    bool stage3Filter(core::models::DOMMessage& msg);
    bool stage4Validator(const core::models::DOMMessage& msg) const;
    core::models::EnrichedMessage applyTransformAndEnrich(const core::models::RawBusMessage& frame,
                                                          core::models::DOMMessage& msg) const;

    // This run's number for the threads' session caches (ThreadSessionCache.h): set at
    // construction and anew by stop, once the session tables are cleared. Atomic.
    std::atomic<std::uint64_t> m_sessionRun;

    // Made on first need under m_mapperSessionMutex and kept for the engine's life. Declared
    // before the session tables so that every mapper session, which points at them, goes first.
    std::unique_ptr<core::plugin_system::IMappingLookup> m_mappingLookup;
    std::unique_ptr<core::plugin_system::IDiscoverySink> m_discoverySink;

    mutable std::mutex m_parserSessionMutex;
    // Guarded by m_parserSessionMutex. An entry may hold an empty pointer (creation failed).
    QHash<SessionKey, std::shared_ptr<core::plugin_system::IProtocolSession>> m_parserSessions;

    mutable std::mutex m_mapperSessionMutex;
    // Guarded by m_mapperSessionMutex, as are the writes of m_mappingLookup and m_discoverySink.
    QHash<SessionKey, std::shared_ptr<core::plugin_system::IProtocolMapperSession>> m_mapperSessions;
    // End of the stage block.

    // Single-mode ingress ring: one producer (enqueueIngress), one consumer (the single worker,
    // or drain after stop).
    Ring m_ingressQ;
    // Rung by enqueueIngress after each push onto m_ingressQ; the single worker sleeps on it.
    core::threading::WakeSignal m_ingressSignal;

    // Egress rings, one per worker (the single worker and enqueueEgress use the first): each has
    // one producer and one consumer (tryPopEgress). The first is made at construction, the others
    // by start, before the workers that fill them, and all live as long as the engine; the count
    // is published (release) after the ring, so the egress thread may read it while start runs.
    std::array<std::unique_ptr<Ring>, kMaxParseWorkerCount> m_egressRings;
    std::atomic<std::size_t> m_egressRingCount{0};
    // The egress thread's: the ring it took a frame from last.
    std::size_t m_egressCursor = 0;
    // Rung by the workers after they put frames on their egress rings; the egress thread sleeps
    // on it in waitForEgress. The flag is interruptEgressWait's; atomic.
    core::threading::WakeSignal m_egressSignal;
    std::atomic<bool> m_egressInterrupted{false};

    // Atomic; start and stop swap it. Watched by the workers.
    std::atomic<bool> m_running{false};
    // Atomic; set by beginStop, cleared by start. Watched by the workers.
    std::atomic<bool> m_stopBegun{false};
    // Atomic: beginStop's deadline (steady clock ticks), stored before m_stopBegun is set.
    std::atomic<std::chrono::steady_clock::rep> m_stopDeadline{0};
    // Main thread: filled by stop and drain, emptied by start.
    std::vector<Unprocessed> m_unprocessedAtStop;
    // Main thread: counts a discarded chunk into m_unprocessedAtStop and drop.
    void countUnprocessed(const core::models::RawBusMessage& chunk);
    // The workers: written by start and stop under m_endpointMutex, read under it.
    std::vector<std::shared_ptr<PipelineWorker>> m_workers;
    // Atomics, each written by one thread at a time (shard 0 by the one producer of the moment).
    CounterShards m_counterShards;
    // Shards that may hold counts: 1 + the most workers started so far. Atomic; grows in start.
    std::atomic<std::size_t> m_countersUsed{1};
    // Views of the shards.
    Counters m_counters{m_counterShards, m_countersUsed};

    // Set before start, read by the pipeline threads without a lock while the engine runs.
    std::shared_ptr<core::plugin_system::PluginManager> m_pluginManager;
    std::shared_ptr<core::memory::MemoryPool> m_pool;
    PipelineRuntimeConfig m_rtConfig;
    std::chrono::microseconds m_readCoalescing{0};
    // Made by start before any thread, dropped by stop after every thread is joined.
    std::shared_ptr<stages::framers::PassthroughFramer> m_passthroughFramer;

    // Also held across the creation of a framer session; feedChunk runs outside it.
    mutable std::mutex m_framerSessionMutex;
    // Guarded by m_framerSessionMutex. An entry may hold an empty pointer (creation failed).
    QHash<SessionKey, std::shared_ptr<core::plugin_system::IProtocolFramerSession>> m_framerSessions;

    mutable std::mutex m_endpointMutex;
    // Guarded by m_endpointMutex.
    QHash<std::uint32_t, std::shared_ptr<EndpointFramingState>> m_endpointFramers;
    // Guarded by m_endpointMutex: the worker the next new endpoint is given to (round robin), and
    // the number of endpoints placed for their ports so far.
    std::size_t m_nextWorker = 0;
    std::size_t m_portsPlaced = 0;
};

// Zeroes the five counters one after another.
void resetPipelineCounters(PipelineEngine::Counters& counters);

} // namespace quarnel::message_bus::pipeline
