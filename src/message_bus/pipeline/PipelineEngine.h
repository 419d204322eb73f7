#pragma once

#include "core/memory/LockFreeQueue.h"
#include "core/memory/MemoryPool.h"
#include "core/models/DOMMessage.h"
#include "core/models/EnrichedMessage.h"
#include "core/models/RawBusMessage.h"
#include "core/plugin_system/IMapperDependencies.h"
#include "core/plugin_system/IProtocolPlugin.h"
#include "core/threading/MutexQueue.h"
#include "core/threading/WakeSignal.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// One endpoint's chunk ring and framing thread; defined in PipelineEngine.cpp.
struct EndpointFramingState;

// The upper bound on parse workers: far above what the stages can use on any machine this runs
// on, and low enough that thread creation cannot exhaust the process.
inline constexpr std::int32_t kMaxParseWorkerCount = 64;

// Holds mutexes and threads; neither copied nor moved. No two of its mutexes are ever held at
// once, so there is no lock order to keep.
class PipelineEngine {
public:
    // Each counter moves on its own; a report of the five is not one snapshot.
    struct Counters {
        std::atomic<std::uint64_t> in{0};
        std::atomic<std::uint64_t> out{0};
        std::atomic<std::uint64_t> drop{0};
        std::atomic<std::uint64_t> error{0};
        std::atomic<std::uint64_t> mergeDrop{0};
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
    void loadRuntimeConfigFromJson(const QJsonObject& obj);

    // Main thread. A stopped engine may be started again: framing, numbering and the merge
    // states begin afresh.
    void start();
    void stop();
    void drain();

    // One producer thread at a time. False (and counted in drop) when the chunk was refused.
    bool enqueueIngress(core::models::RawBusMessage ctx);
    // Bypasses the stages; only while no pipeline thread puts frames on the egress ring.
    bool enqueueEgress(core::models::RawBusMessage ctx);
    // The egress thread only; never waits.
    bool tryPopEgress(core::models::RawBusMessage& out);

    const Counters& counters() const { return m_counters; }
    void resetCounters();

    QJsonObject countersJson() const;
    QJsonObject runtimeConfigJson() const;
    QJsonObject status() const;

private:
    friend struct PipelineEngineTestAccess;

    // Item of the framed queues and of the merge queue; moved, never copied.
    struct MergeItem {
        std::uint32_t endpointHash = 0;
        std::uint64_t seq = 0;
        core::models::RawBusMessage ctx;
        bool pipelineOk = false;
        // The frame of this number was refused before the stages (full framed queue): the merger
        // passes over the number instead of waiting for it.
        bool gap = false;
    };

    // Reorder state of one endpoint.
    struct MergeState {
        std::uint64_t nextExpected = 1;
        QHash<std::uint64_t, std::pair<core::models::RawBusMessage, bool>> buffer;
        // Numbers that will never arrive (refused on the way); released as if empty.
        QSet<std::uint64_t> skipped;
    };

    using FramedQueue = core::threading::MutexQueue<MergeItem>;

    std::uint64_t assignFrameSequence(std::uint32_t endpointHash);
    void ensureEndpointFramer(std::uint32_t endpointHash);
    void dispatchFramer(core::models::RawBusMessage& chunkIn,
                        std::vector<core::models::RawBusMessage>& completeFramesOut);
    void parseWorkerLoop(std::size_t worker);
    void mergerLoop();
    void runSingleWorker();
    void ingestMergeItem(MergeItem item);
    // Puts a processed frame on the egress ring and counts it; the caller is the ring's one
    // producer at this moment.
    void releaseToEgress(core::models::RawBusMessage&& frame, bool pipelineOk);

    // Stages: defined in PipelineEngineStages.cpp
    //
    // The engine guarantees that the frames of one endpoint reach runStages234 one at a time and
    // in frame order (each endpoint is served by a single parse worker, or by the single worker),
    // so the calls into one endpoint's parser and mapper sessions never overlap.
    bool runStages234(const core::models::RawBusMessage& frame);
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
    core::memory::LockFreeQueue<core::models::RawBusMessage> m_ingressQ;
    // Rung by enqueueIngress after each push onto m_ingressQ; the single worker sleeps on it.
    core::threading::WakeSignal m_ingressSignal;
    // Egress ring: one producer at a time (merger, single worker, or a parse worker holding
    // m_egressPushMutex), one consumer (tryPopEgress).
    core::memory::LockFreeQueue<core::models::RawBusMessage> m_egressQ;

    // Atomic; start and stop swap it. Watched by parse workers, merger and single worker.
    std::atomic<bool> m_running{false};
    // Touched by start and stop only (main thread).
    std::thread m_worker;
    // Atomics.
    Counters m_counters;

    // Set before start, read by the pipeline threads without a lock while the engine runs.
    std::shared_ptr<core::plugin_system::PluginManager> m_pluginManager;
    std::shared_ptr<core::memory::MemoryPool> m_pool;
    PipelineRuntimeConfig m_rtConfig;
    // Made by start before any thread, dropped by stop after every thread is joined.
    std::shared_ptr<stages::framers::PassthroughFramer> m_passthroughFramer;

    // Also held across the creation of a framer session; feedChunk runs outside it.
    mutable std::mutex m_framerSessionMutex;
    // Guarded by m_framerSessionMutex. An entry may hold an empty pointer (creation failed).
    QHash<SessionKey, std::shared_ptr<core::plugin_system::IProtocolFramerSession>> m_framerSessions;

    mutable std::mutex m_seqMutex;
    // Guarded by m_seqMutex.
    QHash<std::uint32_t, std::uint64_t> m_nextFrameSeqByEndpoint;

    // One framed queue per parse worker, each bounded by framedQueueMax: an endpoint's frames all
    // go to one worker, which keeps them in frame order through parse and map. Made by start
    // before the threads, destroyed by stop after they are joined; read without a lock between.
    std::vector<std::unique_ptr<FramedQueue>> m_framedQs;
    // Unbounded; made by start when egress is ordered, destroyed by stop.
    std::unique_ptr<FramedQueue> m_mergeQ;
    // Touched by start and stop only (main thread); status reads its size.
    std::vector<std::thread> m_parseThreads;
    std::thread m_mergerThread;

    mutable std::mutex m_endpointMutex;
    // Guarded by m_endpointMutex.
    QHash<std::uint32_t, std::shared_ptr<EndpointFramingState>> m_endpointFramers;
    // Guarded by m_endpointMutex: the worker the next new endpoint is given to (round robin).
    std::size_t m_nextWorker = 0;

    // Taken by the merger alone, across a whole merge step including its egress pushes.
    mutable std::mutex m_mergeStateMutex;
    // Guarded by m_mergeStateMutex.
    QHash<std::uint32_t, MergeState> m_mergeByEndpoint;

    // Serialises the parse workers' pushes onto the egress ring in unordered parallel mode.
    mutable std::mutex m_egressPushMutex;
};

// Zeroes the five counters one after another.
void resetPipelineCounters(PipelineEngine::Counters& counters);

} // namespace quarnel::message_bus::pipeline
