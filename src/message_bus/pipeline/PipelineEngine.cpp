#include "message_bus/pipeline/PipelineEngine.h"

#include "core/files/ReplacedValue.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/ThreadSessionCache.h"
#include "message_bus/pipeline/stages/1_framers/PassthroughFramer.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <string>

namespace quarnel::message_bus::pipeline {

using core::models::RawBusMessage;

struct EndpointFramingState {
    explicit EndpointFramingState(std::size_t capacity)
        : chunkQ(capacity)
    {
    }

    // Producer: enqueueIngress (one thread at a time); consumer: the endpoint's worker.
    core::memory::LockFreeQueue<RawBusMessage> chunkQ;
    // Set before the state is published, read-only after. Held by the state, so that a producer
    // that found the state can still ring the worker's signal while stop lets go of the worker.
    std::uint32_t endpointHash = 0;
    std::shared_ptr<PipelineWorker> worker;
    // Atomic; set by the producer at the endpoint's first chunk, never cleared. A port's state is
    // made when the port opens, to choose its worker, but the status counts an endpoint only once it
    // has delivered a chunk.
    std::atomic<bool> delivered{false};
};

// One worker thread: in parallel mode it serves the endpoints given to it, in single mode the
// ingress ring. It runs an event loop of its own, so that an endpoint's port (its driver) can live
// on the thread that processes what it reads: such chunks cross no thread on their way in. Made by
// start, dropped by stop after its thread was joined.
struct PipelineWorker {
    PipelineWorker(const PipelineEngine* owner, core::memory::LockFreeQueue<RawBusMessage>* egressRing,
                   PipelineEngine::CounterShard* shard)
        : engine(owner)
        , egress(egressRing)
        , counters(shard)
    {
    }

    // Set at construction, read-only after.
    const PipelineEngine* const engine;
    core::memory::LockFreeQueue<RawBusMessage>* const egress; // this worker is its only producer
    PipelineEngine::CounterShard* const counters;             // this worker's shard
    // Rung by producers on other threads after each push to one of its rings; its wake-up ends the
    // worker's wait in its event loop.
    core::threading::WakeSignal signal;
    // Joined by stop (main thread).
    std::thread th;
    // Published by the worker before start returns, read-only after: its thread as Qt knows it
    // (where ports are moved to) and that thread's event dispatcher (null without a Qt
    // application, when the worker sleeps on its signal alone).
    QThread* qthread = nullptr;
    QAbstractEventDispatcher* dispatcher = nullptr;
    // Set (sequentially consistent) once its thread was handed out for a port: from then on the
    // worker sleeps in its event loop, where the port's reads and the hand-overs to its driver
    // arrive. Until then it sleeps on its signal alone, which wakes it more cheaply.
    std::atomic<bool> hostsPorts{false};

    // Endpoints given to this worker that it has not taken up yet: the engine appends under the
    // mutex and then sets the flag (release), the worker takes them and clears it.
    std::mutex handOverMutex;
    std::vector<std::shared_ptr<EndpointFramingState>> handedOver; // guarded by handOverMutex
    std::atomic<bool> hasHandedOver{false};

    // The worker thread only.
    std::vector<std::shared_ptr<EndpointFramingState>> endpoints;
    // Kept across chunks: its capacity is reused, so a chunk costs no allocation here.
    std::vector<RawBusMessage> frames;
    // Chunks came from this thread itself (its ports) since the last pass.
    bool ownChunks = false;
    // It has served its events since the engine's stop began (the lines' closes were handed to it).
    bool servedSinceStopBegun = false;
    // Chunks in hand this worker cut short past the stop's deadline; read by stop once the thread
    // was joined.
    std::vector<PipelineEngine::Unprocessed> cutAtStop;
    std::chrono::steady_clock::time_point lastServed;

    void takeHandedOver()
    {
        if (!hasHandedOver.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(handOverMutex);
        hasHandedOver.store(false, std::memory_order_relaxed);
        for (auto& st : handedOver)
            endpoints.push_back(std::move(st));
        handedOver.clear();
    }

    // The worker thread: whether any of its rings has a chunk, or an endpoint waits to be taken.
    bool hasWork() const
    {
        if (hasHandedOver.load(std::memory_order_acquire))
            return true;
        return std::any_of(endpoints.begin(), endpoints.end(),
                           [](const std::shared_ptr<EndpointFramingState>& st) { return !st->chunkQ.empty(); });
    }
};

namespace {

constexpr std::size_t kDefaultChunkRingCapacity = 4096;
// At most this many chunks of one endpoint per pass, so that a busy endpoint cannot hold up the
// others on its worker.
constexpr int kChunksPerPass = 32;
// Lines whose ports share one worker before the next worker takes any: a line at 115200 baud
// carries at most some 520 frames a second, a few thousandths of a core.
constexpr std::size_t kPortsPerWorker = 16;
// A worker busy with chunks from other threads still serves its own events (ports, hand-overs to
// its drivers, releases) at least this often.
constexpr std::chrono::milliseconds kServeEventsAtLeastEvery{1};

// The worker whose thread this is; null on other threads.
thread_local PipelineWorker* t_worker = nullptr;

// The endpoint states this thread pushed chunks to, so that a push takes no lock that the other
// producers take too: lines are read side by side, each on its own worker. By engine and run (a
// number never reused, see nextSessionRun), so that nothing of a stopped run is found again; weak,
// so that nothing is kept alive here.
struct PushedEndpoint {
    const PipelineEngine* engine = nullptr;
    std::uint64_t run = 0;
    std::uint32_t endpointHash = 0;
    std::weak_ptr<EndpointFramingState> state;
};
thread_local std::vector<PushedEndpoint> t_pushedEndpoints;
constexpr std::size_t kMaxPushedEndpoints = 64;

// Adds `left` to its endpoint's entry of `list`.
void addUnprocessed(std::vector<PipelineEngine::Unprocessed>& list, const PipelineEngine::Unprocessed& left)
{
    auto it = std::find_if(list.begin(), list.end(), [&left](const PipelineEngine::Unprocessed& u) {
        return u.endpointHash == left.endpointHash;
    });
    if (it == list.end())
        it = list.insert(list.end(), PipelineEngine::Unprocessed{left.endpointHash, 0, 0});
    it->chunks += left.chunks;
    it->bytes += left.bytes;
}

// The frame's own bytes (offset and length of its payload), as lower-case hex pairs.
QString payloadHex(const core::models::PayloadRef& payload)
{
    if (!payload.valid())
        return QString();
    const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char*>(payload.bytes()),
                                                    static_cast<qsizetype>(payload.length));
    return QString::fromLatin1(view.toHex(' '));
}

} // namespace

std::uint64_t nextSessionRun()
{
    static std::atomic<std::uint64_t> s_lastRun{0};
    return s_lastRun.fetch_add(1, std::memory_order_relaxed) + 1;
}

PipelineEngine::PipelineEngine(std::size_t queueCapacity)
    : m_sessionRun(nextSessionRun())
    , m_ingressQ(queueCapacity)
{
    m_egressRings[0] = std::make_unique<Ring>(queueCapacity);
    m_egressRingCount.store(1, std::memory_order_release);
}

PipelineEngine::~PipelineEngine()
{
    stop();
}

void PipelineEngine::setMemoryPool(std::shared_ptr<core::memory::MemoryPool> pool)
{
    m_pool = std::move(pool);
}

void PipelineEngine::setPluginManager(std::shared_ptr<core::plugin_system::PluginManager> pluginManager)
{
    m_pluginManager = std::move(pluginManager);
}

void PipelineEngine::setRuntimeConfig(PipelineRuntimeConfig cfg)
{
    m_rtConfig = cfg;
}

namespace {

// The default when missing or not a whole number in the 32-bit range; then within [low, high].
std::int32_t boundedInteger(core::files::TypedValueReader& read, const QJsonObject& section, const QString& key,
                            std::int32_t fallback, std::int32_t low, std::int32_t high)
{
    const QJsonValue value = section.value(key);
    std::int32_t result = fallback;
    if (!value.isUndefined()) {
        const double d = value.toDouble();
        const bool whole = value.isDouble() && std::trunc(d) == d
            && d >= double(std::numeric_limits<std::int32_t>::min())
            && d <= double(std::numeric_limits<std::int32_t>::max());
        if (whole)
            result = value.toInt();
        else
            read.replace(key, value, fallback, QStringLiteral("not a whole number in the 32-bit range"));
    }
    if (result < low || result > high) {
        const std::int32_t bound = result < low ? low : high;
        const QString why = result < low ? QStringLiteral("below %1") : QStringLiteral("above %1");
        read.replace(key, result, bound, why.arg(bound));
        result = bound;
    }
    return result;
}

} // namespace

QStringList PipelineEngine::runtimeConfigKeys()
{
    return {QStringLiteral("parallelPipeline"), QStringLiteral("parseWorkerCount"), QStringLiteral("orderedEgress"),
            QStringLiteral("framedQueueMax"), QStringLiteral("maxReorderDepth")};
}

void PipelineEngine::loadRuntimeConfigFromJson(const QJsonObject& obj, const QString& sourceForLog)
{
    if (obj.isEmpty())
        qCritical() << "PipelineEngine: runtime config is empty";

    constexpr std::int32_t kNoBound = std::numeric_limits<std::int32_t>::max();
    core::files::TypedValueReader read(obj, {.file = sourceForLog}, QStringLiteral("pipeline."));
    m_rtConfig.parallelPipeline = read.take(QStringLiteral("parallelPipeline"), QJsonValue::Bool, true).toBool();
    // Bounded above too: a huge count would make thread creation throw inside start.
    m_rtConfig.parseWorkerCount =
        boundedInteger(read, obj, QStringLiteral("parseWorkerCount"), 2, 1, kMaxParseWorkerCount);
    m_rtConfig.orderedEgress = read.take(QStringLiteral("orderedEgress"), QJsonValue::Bool, true).toBool();
    m_rtConfig.framedQueueMax =
        static_cast<std::size_t>(boundedInteger(read, obj, QStringLiteral("framedQueueMax"), 4096, 64, kNoBound));
    m_rtConfig.maxReorderDepth =
        static_cast<std::size_t>(boundedInteger(read, obj, QStringLiteral("maxReorderDepth"), 256, 16, kNoBound));
    for (const core::files::ReplacedValue& value : read.replaced())
        qWarning() << "PipelineEngine: configuration value replaced" << value;
}

void PipelineEngine::start()
{
    if (m_running.exchange(true))
        return;
    if (!m_pool) {
        qCritical() << "PipelineEngine::start: memory pool not set";
        m_running.store(false);
        return;
    }

    m_stopBegun.store(false, std::memory_order_release);
    m_unprocessedAtStop.clear();
    m_passthroughFramer = std::make_shared<stages::framers::PassthroughFramer>(m_pool);
    loadStageDictionaries();

    // setRuntimeConfig stores what it is given; the thread count still has to be sane here.
    const bool parallel = m_rtConfig.parallelPipeline;
    const auto workers =
        parallel ? static_cast<std::size_t>(std::clamp(m_rtConfig.parseWorkerCount, 1, kMaxParseWorkerCount)) : 1;
    const std::size_t rings = m_egressRingCount.load(std::memory_order_relaxed);
    for (std::size_t i = rings; i < workers; ++i)
        m_egressRings[i] = std::make_unique<Ring>(m_egressRings[0]->capacity());
    if (workers > rings)
        m_egressRingCount.store(workers, std::memory_order_release);
    if (1 + workers > m_countersUsed.load(std::memory_order_relaxed))
        m_countersUsed.store(1 + workers, std::memory_order_release);

    std::vector<std::shared_ptr<PipelineWorker>> started;
    for (std::size_t i = 0; i < workers; ++i) {
        auto worker = std::make_shared<PipelineWorker>(this, m_egressRings[i].get(), &m_counterShards[1 + i]);
        std::promise<void> published;
        std::future<void> isPublished = published.get_future();
        PipelineWorker* w = worker.get();
        w->th = std::thread([this, w, parallel, i, &published] {
            // Named for ps, top and the load tools, which report CPU and wake-ups per thread.
            const std::string name = parallel ? "pipeline-" + std::to_string(i) : std::string("pipeline");
            pthread_setname_np(pthread_self(), name.c_str());
            // Makes this thread's event dispatcher (with a Qt application; the daemon has one).
            QEventLoop loop;
            w->qthread = QThread::currentThread();
            w->dispatcher = w->qthread->eventDispatcher();
            if (QAbstractEventDispatcher* dispatcher = w->dispatcher)
                w->signal.setWakeUp([dispatcher] { dispatcher->wakeUp(); });
            published.set_value();
            t_worker = w;
            if (parallel)
                parseWorkerLoop(*w);
            else
                runSingleWorker(*w);
            t_worker = nullptr;
            // The dispatcher goes with this thread; a late notify or stop must not reach it.
            w->signal.setWakeUp({});
            // What was posted to this thread and not served yet (a device let go of on another
            // thread, a last close) runs now: nothing serves this thread's events afterwards.
            QCoreApplication::sendPostedEvents();
        });
        isPublished.wait();
        started.push_back(std::move(worker));
    }
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    m_workers = std::move(started);
    m_nextWorker = 0;
    m_portsPlaced = 0;
}

void PipelineEngine::stop()
{
    if (!m_running.exchange(false))
        return;

    // A worker ends after the chunk in hand; chunks still on the rings are discarded below (parallel
    // mode) or left for drain (single mode).
    std::vector<std::shared_ptr<PipelineWorker>> workers;
    {
        // No state is made once the running flag is down, so none is made after this.
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        workers.swap(m_workers);
        m_endpointFramers.clear();
    }
    for (const std::shared_ptr<PipelineWorker>& worker : workers)
        worker->signal.wake();
    for (const std::shared_ptr<PipelineWorker>& worker : workers) {
        if (worker->th.joinable())
            worker->th.join();
        // The worker has ended: its rings are this thread's to empty.
        std::lock_guard<std::mutex> lock(worker->handOverMutex);
        for (const auto* states : {&worker->endpoints, &worker->handedOver}) {
            for (const std::shared_ptr<EndpointFramingState>& st : *states) {
                RawBusMessage chunk;
                while (st->chunkQ.pop(chunk))
                    countUnprocessed(chunk);
            }
        }
        for (const Unprocessed& left : worker->cutAtStop)
            addUnprocessed(m_unprocessedAtStop, left);
        // The states point back at their worker: the cycle goes here.
        worker->endpoints.clear();
        worker->handedOver.clear();
    }
    m_passthroughFramer.reset();

    {
        std::lock_guard<std::mutex> lock(m_framerSessionMutex);
        m_framerSessions.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_parserSessionMutex);
        m_parserSessions.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_mapperSessionMutex);
        m_mapperSessions.clear();
    }
    // Sessions a thread remembers from this run are not to be found again.
    m_sessionRun.store(nextSessionRun(), std::memory_order_release);
}

void PipelineEngine::drain()
{
    RawBusMessage discarded;
    while (m_ingressQ.pop(discarded))
        countUnprocessed(discarded);
}

void PipelineEngine::countUnprocessed(const RawBusMessage& chunk)
{
    m_counterShards[0].drop.fetch_add(1, std::memory_order_relaxed);
    addUnprocessed(m_unprocessedAtStop, Unprocessed{chunk.endpointHash, 1, chunk.payload.length});
}

void PipelineEngine::beginStop(std::chrono::steady_clock::time_point deadline)
{
    m_stopDeadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    m_stopBegun.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    for (const std::shared_ptr<PipelineWorker>& worker : m_workers)
        worker->signal.wake();
}

bool PipelineEngine::finishQueuedWork() const
{
    const std::chrono::steady_clock::time_point deadline{
        std::chrono::steady_clock::duration(m_stopDeadline.load(std::memory_order_relaxed))};
    // Looked at from outside the workers: a ring seen empty stays so, since nothing pushes any more.
    auto queued = [this] {
        if (!m_ingressQ.empty())
            return true;
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        for (const std::shared_ptr<EndpointFramingState>& st : m_endpointFramers) {
            if (!st->chunkQ.empty())
                return true;
        }
        return false;
    };
    // A poll, at a pace that costs the busy workers nothing and adds little to the stop.
    constexpr std::chrono::milliseconds kLook{5};
    while (queued()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

std::shared_ptr<EndpointFramingState> PipelineEngine::endpointStateLocked(std::uint32_t endpointHash, bool forPort)
{
    auto it = m_endpointFramers.find(endpointHash);
    if (it != m_endpointFramers.end())
        return it.value();
    // stop clears the flag before it takes the mutex to empty the table, so a state made here is
    // either emptied by stop or never made.
    if (!m_running.load(std::memory_order_acquire) || m_workers.empty())
        return nullptr;
    const std::size_t capacity = m_ingressQ.capacity() != 0 ? m_ingressQ.capacity() : kDefaultChunkRingCapacity;
    auto created = std::make_shared<EndpointFramingState>(capacity);
    created->endpointHash = endpointHash;
    // Every chunk of the endpoint goes to one worker, so its frames are processed in order. Ports
    // fill one worker before the next takes any: a worker pays for each round of reads, whatever
    // the number of its lines, while one worker's share of a core carries many lines. Other
    // endpoints take the workers in turn.
    const std::size_t worker =
        forPort ? (m_portsPlaced++ / kPortsPerWorker) % m_workers.size() : m_nextWorker++ % m_workers.size();
    created->worker = m_workers[worker];
    {
        std::lock_guard<std::mutex> handOver(created->worker->handOverMutex);
        created->worker->handedOver.push_back(created);
        created->worker->hasHandedOver.store(true, std::memory_order_release);
    }
    m_endpointFramers.insert(endpointHash, created);
    return created;
}

QThread* PipelineEngine::endpointThread(std::uint32_t endpointHash)
{
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    PipelineWorker* worker = nullptr;
    if (!m_rtConfig.parallelPipeline) {
        worker = m_workers.empty() ? nullptr : m_workers.front().get();
    } else if (endpointHash != 0) {
        const std::shared_ptr<EndpointFramingState> st = endpointStateLocked(endpointHash, true);
        worker = st ? st->worker.get() : nullptr;
    }
    if (worker == nullptr)
        return nullptr;
    // A worker asleep on its signal moves to its event loop before the port's first hand-over.
    if (!worker->hostsPorts.exchange(true, std::memory_order_seq_cst))
        worker->signal.wake();
    return worker->qthread;
}

void PipelineEngine::setReadCoalescing(std::chrono::microseconds coalescing)
{
    m_readCoalescing = coalescing;
}

bool PipelineEngine::enqueueIngress(RawBusMessage ctx)
{
    CounterShard& counters = m_counterShards[0];
    // A stopped engine has no thread to take the chunk.
    if (!m_running.load(std::memory_order_acquire)) {
        counters.drop.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    PipelineWorker* worker = nullptr;
    std::shared_ptr<EndpointFramingState> st; // keeps the worker while this call uses it
    std::shared_ptr<PipelineWorker> single;
    bool pushed = false;
    if (!m_rtConfig.parallelPipeline) {
        if (t_worker != nullptr && t_worker->engine == this) {
            // The worker's own port: the worker runs this very call, so it is there without a lock.
            worker = t_worker;
        } else {
            std::lock_guard<std::mutex> lock(m_endpointMutex);
            if (!m_workers.empty())
                single = m_workers.front();
            worker = single.get();
        }
        pushed = worker != nullptr && m_ingressQ.push(std::move(ctx));
    } else if (ctx.endpointHash != 0) {
        const std::uint64_t run = m_sessionRun.load(std::memory_order_acquire);
        for (const PushedEndpoint& known : t_pushedEndpoints) {
            if (known.engine == this && known.run == run && known.endpointHash == ctx.endpointHash) {
                st = known.state.lock();
                break;
            }
        }
        if (!st) {
            {
                std::lock_guard<std::mutex> lock(m_endpointMutex);
                st = endpointStateLocked(ctx.endpointHash, false);
            }
            if (st) {
                std::erase_if(t_pushedEndpoints, [&](const PushedEndpoint& known) {
                    return known.state.expired() || (known.engine == this && known.endpointHash == ctx.endpointHash);
                });
                if (t_pushedEndpoints.size() >= kMaxPushedEndpoints)
                    t_pushedEndpoints.clear();
                t_pushedEndpoints.push_back(PushedEndpoint{this, run, ctx.endpointHash, st});
            }
        }
        worker = st ? st->worker.get() : nullptr;
        // Looked at first: a store on every chunk would bounce the line between producer and status.
        if (st && !st->delivered.load(std::memory_order_relaxed))
            st->delivered.store(true, std::memory_order_relaxed);
        pushed = st && st->chunkQ.push(std::move(ctx));
    }
    if (!pushed) {
        counters.drop.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (worker == t_worker)
        worker->ownChunks = true; // pushed by the worker's own port: it is awake and takes it next
    else
        worker->signal.notify();
    counters.in.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool PipelineEngine::enqueueEgress(RawBusMessage ctx)
{
    return m_egressRings[0]->push(std::move(ctx));
}

bool PipelineEngine::tryPopEgress(RawBusMessage& out)
{
    const std::size_t rings = m_egressRingCount.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < rings; ++k) {
        const std::size_t i = (m_egressCursor + k) % rings;
        if (m_egressRings[i]->pop(out)) {
            m_egressCursor = i;
            return true;
        }
    }
    return false;
}

bool PipelineEngine::egressReady() const
{
    const std::size_t rings = m_egressRingCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < rings; ++i) {
        if (!m_egressRings[i]->empty())
            return true;
    }
    return false;
}

void PipelineEngine::waitForEgress()
{
    m_egressSignal.wait([this] { return m_egressInterrupted.load(std::memory_order_acquire) || egressReady(); });
    m_egressInterrupted.store(false, std::memory_order_relaxed);
}

void PipelineEngine::interruptEgressWait()
{
    m_egressInterrupted.store(true, std::memory_order_release);
    m_egressSignal.wake();
}

void PipelineEngine::resetCounters()
{
    resetPipelineCounters(m_counters);
}

QJsonObject PipelineEngine::countersJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("in"), static_cast<qint64>(m_counters.in.load()));
    o.insert(QStringLiteral("out"), static_cast<qint64>(m_counters.out.load()));
    o.insert(QStringLiteral("drop"), static_cast<qint64>(m_counters.drop.load()));
    o.insert(QStringLiteral("error"), static_cast<qint64>(m_counters.error.load()));
    o.insert(QStringLiteral("mergeDrop"), static_cast<qint64>(m_counters.mergeDrop.load()));
    return o;
}

QJsonObject PipelineEngine::runtimeConfigJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("parallelPipeline"), m_rtConfig.parallelPipeline);
    o.insert(QStringLiteral("parseWorkerCount"), m_rtConfig.parseWorkerCount);
    o.insert(QStringLiteral("orderedEgress"), m_rtConfig.orderedEgress);
    o.insert(QStringLiteral("framedQueueMax"), static_cast<qint64>(m_rtConfig.framedQueueMax));
    o.insert(QStringLiteral("maxReorderDepth"), static_cast<qint64>(m_rtConfig.maxReorderDepth));
    return o;
}

QJsonObject PipelineEngine::status() const
{
    // One lock at a time; the counts may come from slightly different moments.
    auto sizeUnder = [](std::mutex& mutex, const auto& table) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(table.size());
    };
    const int framerSessions = sizeUnder(m_framerSessionMutex, m_framerSessions);
    const int parserSessions = sizeUnder(m_parserSessionMutex, m_parserSessions);
    const int mapperSessions = sizeUnder(m_mapperSessionMutex, m_mapperSessions);
    int endpointFramers = 0;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        for (const std::shared_ptr<EndpointFramingState>& st : m_endpointFramers)
            endpointFramers += st->delivered.load(std::memory_order_relaxed) ? 1 : 0;
    }
    const int workers = sizeUnder(m_endpointMutex, m_workers);

    QJsonObject o;
    o.insert(QStringLiteral("running"), m_running.load(std::memory_order_acquire));
    o.insert(QStringLiteral("runtimeConfig"), runtimeConfigJson());
    o.insert(QStringLiteral("counters"), countersJson());
    // The single worker is not a parse worker.
    o.insert(QStringLiteral("parseWorkerCount"),
             m_rtConfig.parallelPipeline ? workers : 0);
    o.insert(QStringLiteral("framerSessionCount"), framerSessions);
    o.insert(QStringLiteral("parserSessionCount"), parserSessions);
    o.insert(QStringLiteral("mapperSessionCount"), mapperSessions);
    o.insert(QStringLiteral("endpointFramerCount"), endpointFramers);
    // Frames carry no numbers: an endpoint's frames keep their order on its worker.
    o.insert(QStringLiteral("trackedEndpointCount"), 0);
    o.insert(QStringLiteral("ingressQueueCapacity"), static_cast<qint64>(m_ingressQ.capacity()));
    o.insert(QStringLiteral("egressQueueCapacity"), static_cast<qint64>(m_egressRings[0]->capacity()));
    o.insert(QStringLiteral("hasPluginManager"), static_cast<bool>(m_pluginManager));
    if (m_pluginManager) {
        o.insert(QStringLiteral("parserPlugins"),
                 QJsonArray::fromStringList(m_pluginManager->registeredProtocolPluginIds()));
        o.insert(QStringLiteral("framerPlugins"),
                 QJsonArray::fromStringList(m_pluginManager->registeredProtocolFramerPluginIds()));
        o.insert(QStringLiteral("mapperPlugins"),
                 QJsonArray::fromStringList(m_pluginManager->registeredProtocolMapperPluginIds()));
    }
    return o;
}

void PipelineEngine::dispatchFramer(RawBusMessage& chunkIn, std::vector<RawBusMessage>& completeFramesOut)
{
    // The endpoint's session as this thread found it last (see ThreadSessionCache).
    thread_local ThreadSessionCache<core::plugin_system::IProtocolFramerSession> cache;
    const std::uint64_t run = m_sessionRun.load(std::memory_order_acquire);
    if (const auto session = cache.find(run, chunkIn.endpointHash, chunkIn.protocol)) {
        session->feedChunk(chunkIn, completeFramesOut);
        return;
    }
    if (m_pluginManager) {
        const auto plugin = m_pluginManager->selectProtocolFramerPlugin(chunkIn.protocol);
        if (plugin) {
            plugin->bindMemoryPool(m_pool);
            const SessionKey key{chunkIn.endpointHash, plugin->pluginId()};
            std::shared_ptr<core::plugin_system::IProtocolFramerSession> session;
            {
                std::lock_guard<std::mutex> lock(m_framerSessionMutex);
                auto it = m_framerSessions.find(key);
                if (it == m_framerSessions.end() || !it.value())
                    it = m_framerSessions.insert(key, plugin->createFramerSession(chunkIn.endpointHash, QJsonObject()));
                session = it.value();
            }
            // Framing runs outside the table's lock: a session belongs to one endpoint, and only
            // the worker that serves that endpoint feeds it, so calls into one session never
            // overlap, while the endpoints frame side by side.
            if (session) {
                cache.remember(run, chunkIn.endpointHash, chunkIn.protocol, session);
                session->feedChunk(chunkIn, completeFramesOut);
                return;
            }
        }
    }
    if (m_passthroughFramer)
        m_passthroughFramer->feed(chunkIn, completeFramesOut);
}

void PipelineEngine::frameChunk(PipelineWorker& worker, RawBusMessage& chunk)
{
    worker.frames.clear();
    dispatchFramer(chunk, worker.frames);
    // The chunk's block goes back now, not when the next chunk replaces it.
    chunk = RawBusMessage{};
}

void PipelineEngine::chunkDone(PipelineWorker& worker, bool released)
{
    worker.frames.clear();
    // Once per chunk: the egress thread wakes (if it sleeps) for the frames released so far, and
    // takes them all at once.
    if (released)
        m_egressSignal.notify();
}

bool PipelineEngine::processFrame(PipelineWorker& worker, RawBusMessage& frame)
{
    if (!runStages234(frame)) {
        worker.counters->error.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (worker.egress->push(std::move(frame))) {
        worker.counters->out.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    worker.counters->drop.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void PipelineEngine::serveEventsOnceStopBegun(PipelineWorker& worker)
{
    if (worker.servedSinceStopBegun || !m_stopBegun.load(std::memory_order_acquire))
        return;
    // The closes of this worker's lines were handed to it before the stop began: they run now.
    if (worker.dispatcher != nullptr) {
        worker.dispatcher->processEvents(QEventLoop::AllEvents);
        worker.lastServed = std::chrono::steady_clock::now();
    }
    worker.servedSinceStopBegun = true;
}

bool PipelineEngine::passGoesOn(const PipelineWorker& worker) const
{
    if (!m_running.load(std::memory_order_acquire))
        return false;
    if (!m_stopBegun.load(std::memory_order_acquire))
        return true;
    return worker.servedSinceStopBegun && !pastStopDeadline();
}

bool PipelineEngine::pastStopDeadline() const
{
    return m_stopBegun.load(std::memory_order_acquire)
        && std::chrono::steady_clock::now().time_since_epoch().count()
        >= m_stopDeadline.load(std::memory_order_relaxed);
}

bool PipelineEngine::stopCutsChunk(PipelineWorker& worker, std::size_t next)
{
    if (!m_stopBegun.load(std::memory_order_acquire))
        return false;
    // A chunk holds up to a read's worth of frames, each with its stages and log lines: a close
    // that waited for the whole chunk, or a deadline that let it run to its end, would wait for a
    // read's worth of work (seconds with a slow log reader or a sanitizer on a busy machine).
    serveEventsOnceStopBegun(worker);
    if (!pastStopDeadline())
        return false;
    Unprocessed left{worker.frames[next].endpointHash, 1, 0};
    for (std::size_t i = next; i < worker.frames.size(); ++i)
        left.bytes += worker.frames[i].payload.length;
    worker.counters->drop.fetch_add(1, std::memory_order_relaxed);
    addUnprocessed(worker.cutAtStop, left);
    return true;
}

void PipelineEngine::afterPass(PipelineWorker& worker)
{
    const auto now = std::chrono::steady_clock::now();
    bool serve = now - worker.lastServed >= kServeEventsAtLeastEvery;
    if (worker.ownChunks) {
        worker.ownChunks = false;
        // The worker's ports keep bringing bytes: let them gather a moment, so that the next round
        // of reads serves every port with one wake-up instead of one per frame.
        if (m_readCoalescing.count() > 0)
            std::this_thread::sleep_for(m_readCoalescing);
        serve = true;
    }
    if (serve && worker.dispatcher != nullptr) {
        worker.dispatcher->processEvents(QEventLoop::AllEvents);
        worker.lastServed = std::chrono::steady_clock::now();
    }
}

template <typename HasWork>
bool PipelineEngine::betweenPasses(PipelineWorker& worker, bool worked, HasWork hasWork)
{
    if (!m_running.load(std::memory_order_acquire))
        return false;
    if (worked) {
        afterPass(worker);
        return true;
    }
    if (worker.dispatcher == nullptr || !worker.hostsPorts.load(std::memory_order_seq_cst)) {
        worker.signal.wait([this, &worker, &hasWork] {
            return !m_running.load(std::memory_order_acquire) || hasWork()
                || (worker.dispatcher != nullptr && worker.hostsPorts.load(std::memory_order_seq_cst));
        });
        return true;
    }
    auto ready = [this, &hasWork] { return !m_running.load(std::memory_order_acquire) || hasWork(); };
    // Sleeps in the event loop: a port with bytes, an event posted to this thread or a producer's
    // notify (through the dispatcher's wake-up) ends it.
    worker.signal.waitIn(ready, [&worker] { worker.dispatcher->processEvents(QEventLoop::WaitForMoreEvents); });
    worker.lastServed = std::chrono::steady_clock::now();
    return true;
}

void PipelineEngine::parseWorkerLoop(PipelineWorker& worker)
{
    for (;;) {
        serveEventsOnceStopBegun(worker);
        worker.takeHandedOver();
        bool worked = false;
        for (const std::shared_ptr<EndpointFramingState>& st : worker.endpoints) {
            RawBusMessage chunk;
            for (int n = 0; n < kChunksPerPass && passGoesOn(worker) && st->chunkQ.pop(chunk); ++n) {
                worked = true;
                frameChunk(worker, chunk);
                bool released = false;
                for (std::size_t i = 0; i < worker.frames.size() && !stopCutsChunk(worker, i); ++i)
                    released = processFrame(worker, worker.frames[i]) || released;
                chunkDone(worker, released);
            }
        }
        if (!betweenPasses(worker, worked, [this, &worker] { return worker.hasWork() && !pastStopDeadline(); }))
            return;
    }
}

void PipelineEngine::runSingleWorker(PipelineWorker& worker)
{
    for (;;) {
        serveEventsOnceStopBegun(worker);
        bool worked = false;
        RawBusMessage chunk;
        for (int n = 0; n < kChunksPerPass && passGoesOn(worker) && m_ingressQ.pop(chunk); ++n) {
            worked = true;
            frameChunk(worker, chunk);
            bool released = false;
            for (std::size_t i = 0; i < worker.frames.size() && !stopCutsChunk(worker, i); ++i) {
                RawBusMessage& frame = worker.frames[i];
                // The hex text costs more than the rest of the hand-over; build it only when shown.
                if (QLoggingCategory::defaultCategory()->isInfoEnabled())
                    qInfo() << "the data is" << payloadHex(frame.payload);
                released = processFrame(worker, frame) || released;
            }
            chunkDone(worker, released);
        }
        if (!betweenPasses(worker, worked, [this] { return !m_ingressQ.empty() && !pastStopDeadline(); }))
            return;
    }
}

} // namespace quarnel::message_bus::pipeline
