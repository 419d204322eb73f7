#include "message_bus/pipeline/PipelineEngine.h"

#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/ThreadSessionCache.h"
#include "message_bus/pipeline/stages/1_framers/PassthroughFramer.h"

#include <QByteArray>
#include <QDebug>
#include <QJsonArray>
#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <functional>

namespace quarnel::message_bus::pipeline {

using core::models::RawBusMessage;

struct EndpointFramingState {
    explicit EndpointFramingState(std::size_t capacity)
        : chunkQ(capacity)
    {
    }

    // Producer: enqueueIngress (one thread at a time); consumer: the framing thread.
    core::memory::LockFreeQueue<RawBusMessage> chunkQ;
    // Rung by enqueueIngress after each push; the framing thread sleeps on it while chunkQ is empty.
    core::threading::WakeSignal chunkSignal;
    // Atomic; stop clears it, the framing thread watches it.
    std::atomic<bool> running{true};
    // Started by ensureEndpointFramer and joined by stop, both under the engine's m_endpointMutex.
    std::thread th;
    // The framing thread only.
    std::uint64_t nextSeq = 1;
    // The fields below are set before the thread starts and read-only after.
    std::uint32_t endpointHash = 0;
    std::shared_ptr<core::memory::MemoryPool> pool;
    std::function<void(RawBusMessage&, std::vector<RawBusMessage>&)> feed;
    std::function<void(std::uint32_t, std::uint64_t, RawBusMessage)> pushFramed;
};

namespace {

constexpr std::chrono::milliseconds kQueueWait{50};
// The longest sleep of an idle framing thread or single worker: a push wakes it at once, so this
// only bounds how long a stop waits for it.
constexpr std::chrono::milliseconds kIdleSleep{20};
constexpr std::size_t kDefaultChunkRingCapacity = 4096;
// At most this many processed frames are held back before they go to the merger.
constexpr std::size_t kMergeBurst = 16;

void endpointFramerThread(std::shared_ptr<EndpointFramingState> st)
{
    // Kept across chunks: its capacity is reused, so a chunk costs no allocation here.
    std::vector<RawBusMessage> frames;
    while (st->running.load(std::memory_order_acquire)) {
        RawBusMessage chunk;
        if (!st->chunkQ.pop(chunk)) {
            st->chunkSignal.wait([&st] { return !st->chunkQ.empty() || !st->running.load(std::memory_order_acquire); },
                                 kIdleSleep);
            continue;
        }
        frames.clear();
        if (st->feed)
            st->feed(chunk, frames);
        for (RawBusMessage& frame : frames) {
            const std::uint64_t seq = st->nextSeq++;
            if (st->pushFramed)
                st->pushFramed(st->endpointHash, seq, std::move(frame));
        }
    }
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
    , m_egressQ(queueCapacity)
{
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

void PipelineEngine::loadRuntimeConfigFromJson(const QJsonObject& obj)
{
    if (obj.isEmpty())
        qCritical() << "PipelineEngine: runtime config is empty";

    m_rtConfig.parallelPipeline = obj.value(QStringLiteral("parallelPipeline")).toBool(true);
    // Bounded above too: a huge count would make thread creation throw inside start.
    m_rtConfig.parseWorkerCount =
        std::clamp(obj.value(QStringLiteral("parseWorkerCount")).toInt(2), 1, kMaxParseWorkerCount);
    m_rtConfig.orderedEgress = obj.value(QStringLiteral("orderedEgress")).toBool(true);
    m_rtConfig.framedQueueMax =
        static_cast<std::size_t>(std::max(obj.value(QStringLiteral("framedQueueMax")).toInt(4096), 64));
    m_rtConfig.maxReorderDepth =
        static_cast<std::size_t>(std::max(obj.value(QStringLiteral("maxReorderDepth")).toInt(256), 16));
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

    // A restart begins numbering at 1 with fresh framing states, so the merge states must too.
    {
        std::lock_guard<std::mutex> lock(m_mergeStateMutex);
        m_mergeByEndpoint.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_seqMutex);
        m_nextFrameSeqByEndpoint.clear();
    }

    m_passthroughFramer = std::make_shared<stages::framers::PassthroughFramer>(m_pool);

    if (m_rtConfig.parallelPipeline) {
        // setRuntimeConfig stores what it is given; the thread count still has to be sane here.
        const auto workers = static_cast<std::size_t>(
            std::clamp(m_rtConfig.parseWorkerCount, 1, kMaxParseWorkerCount));
        {
            std::lock_guard<std::mutex> lock(m_endpointMutex);
            m_nextWorker = 0;
        }
        m_framedQs.clear();
        for (std::size_t i = 0; i < workers; ++i)
            m_framedQs.push_back(std::make_unique<FramedQueue>(m_rtConfig.framedQueueMax));
        if (m_rtConfig.orderedEgress)
            m_mergeQ = std::make_unique<FramedQueue>(0);
        for (std::size_t i = 0; i < workers; ++i)
            m_parseThreads.emplace_back([this, i] { parseWorkerLoop(i); });
        if (m_mergeQ)
            m_mergerThread = std::thread([this] { mergerLoop(); });
    } else {
        m_worker = std::thread([this] { runSingleWorker(); });
    }
}

void PipelineEngine::stop()
{
    if (!m_running.exchange(false))
        return;

    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        for (const auto& st : std::as_const(m_endpointFramers)) {
            st->running.store(false, std::memory_order_release);
            st->chunkSignal.wake();
        }
        for (const auto& st : std::as_const(m_endpointFramers)) {
            if (st->th.joinable())
                st->th.join();
        }
        m_endpointFramers.clear();
    }

    m_ingressSignal.wake();
    if (m_worker.joinable())
        m_worker.join();

    // The workers first finish what is on their framed queues.
    for (std::thread& th : m_parseThreads)
        th.join();
    m_parseThreads.clear();

    if (m_mergerThread.joinable())
        m_mergerThread.join();

    m_framedQs.clear();
    m_mergeQ.reset();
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
    while (m_ingressQ.pop(discarded)) {
    }
}

bool PipelineEngine::enqueueIngress(RawBusMessage ctx)
{
    // A stopped engine has no thread to take the chunk; a framing thread made now would never
    // be joined.
    if (!m_running.load(std::memory_order_acquire)) {
        m_counters.drop.fetch_add(1);
        return false;
    }

    if (!m_rtConfig.parallelPipeline) {
        if (!m_ingressQ.push(std::move(ctx))) {
            m_counters.drop.fetch_add(1);
            return false;
        }
        m_ingressSignal.notify();
        m_counters.in.fetch_add(1);
        return true;
    }

    const std::uint32_t endpointHash = ctx.endpointHash;
    if (endpointHash == 0) {
        m_counters.drop.fetch_add(1);
        return false;
    }
    ensureEndpointFramer(endpointHash);
    std::shared_ptr<EndpointFramingState> st;
    {
        std::lock_guard<std::mutex> lock(m_endpointMutex);
        st = m_endpointFramers.value(endpointHash);
    }
    if (!st || !st->chunkQ.push(std::move(ctx))) {
        m_counters.drop.fetch_add(1);
        return false;
    }
    st->chunkSignal.notify();
    m_counters.in.fetch_add(1);
    return true;
}

bool PipelineEngine::enqueueEgress(RawBusMessage ctx)
{
    return m_egressQ.push(std::move(ctx));
}

bool PipelineEngine::tryPopEgress(RawBusMessage& out)
{
    return m_egressQ.pop(out);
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
    const int endpointFramers = sizeUnder(m_endpointMutex, m_endpointFramers);
    const int trackedEndpoints = sizeUnder(m_seqMutex, m_nextFrameSeqByEndpoint);

    QJsonObject o;
    o.insert(QStringLiteral("running"), m_running.load(std::memory_order_acquire));
    o.insert(QStringLiteral("runtimeConfig"), runtimeConfigJson());
    o.insert(QStringLiteral("counters"), countersJson());
    o.insert(QStringLiteral("parseWorkerCount"), static_cast<int>(m_parseThreads.size()));
    o.insert(QStringLiteral("framerSessionCount"), framerSessions);
    o.insert(QStringLiteral("parserSessionCount"), parserSessions);
    o.insert(QStringLiteral("mapperSessionCount"), mapperSessions);
    o.insert(QStringLiteral("endpointFramerCount"), endpointFramers);
    o.insert(QStringLiteral("trackedEndpointCount"), trackedEndpoints);
    o.insert(QStringLiteral("ingressQueueCapacity"), static_cast<qint64>(m_ingressQ.capacity()));
    o.insert(QStringLiteral("egressQueueCapacity"), static_cast<qint64>(m_egressQ.capacity()));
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

std::uint64_t PipelineEngine::assignFrameSequence(std::uint32_t endpointHash)
{
    std::lock_guard<std::mutex> lock(m_seqMutex);
    std::uint64_t& next = m_nextFrameSeqByEndpoint[endpointHash];
    return ++next;
}

void PipelineEngine::ensureEndpointFramer(std::uint32_t endpointHash)
{
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    if (m_endpointFramers.contains(endpointHash))
        return;
    // stop clears the flag before it takes this mutex to join the framing threads, so a thread
    // made here is either seen and joined by stop or never made.
    if (!m_running.load(std::memory_order_acquire))
        return;

    const std::size_t capacity = m_ingressQ.capacity() != 0 ? m_ingressQ.capacity() : kDefaultChunkRingCapacity;
    auto st = std::make_shared<EndpointFramingState>(capacity);
    st->endpointHash = endpointHash;
    st->pool = m_pool;
    st->feed = [this](RawBusMessage& chunk, std::vector<RawBusMessage>& frames) {
        dispatchFramer(chunk, frames);
    };
    // Every frame of the endpoint goes to one parse worker, so parse and map see them in order.
    const std::size_t worker = m_framedQs.empty() ? 0 : m_nextWorker++ % m_framedQs.size();
    st->pushFramed = [this, worker](std::uint32_t hash, std::uint64_t seq, RawBusMessage frame) {
        if (worker >= m_framedQs.size())
            return;
        if (m_framedQs[worker]->tryPush(MergeItem{hash, seq, std::move(frame), true, false}))
            return;
        m_counters.drop.fetch_add(1);
        qWarning() << "PipelineEngine: framed queue full drop";
        // The number is gone for good; without word of it the merger would wait for it forever.
        if (m_mergeQ)
            m_mergeQ->push(MergeItem{hash, seq, RawBusMessage{}, false, true});
    };
    st->th = std::thread(endpointFramerThread, st);
    m_endpointFramers.insert(endpointHash, std::move(st));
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
            // that endpoint's framing thread (or the single worker) feeds it, so calls into one
            // session never overlap, while the endpoints frame side by side.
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

void PipelineEngine::releaseToEgress(RawBusMessage&& frame, bool pipelineOk)
{
    if (!pipelineOk) {
        m_counters.error.fetch_add(1);
        return;
    }
    if (m_egressQ.push(std::move(frame)))
        m_counters.out.fetch_add(1);
    else
        m_counters.drop.fetch_add(1);
}

void PipelineEngine::parseWorkerLoop(std::size_t worker)
{
    FramedQueue* queue = m_framedQs[worker].get();
    const bool ordered = m_rtConfig.orderedEgress && m_mergeQ;
    std::vector<MergeItem> burst;
    for (;;) {
        MergeItem item;
        if (queue->popWaitFor(item, m_running, kQueueWait)) {
            if (ordered) {
                // Frames already waiting are processed before the hand-over, so that a busy worker
                // wakes the merger once per burst instead of once per frame.
                do {
                    item.pipelineOk = runStages234(item.ctx);
                    burst.push_back(std::move(item));
                } while (burst.size() < kMergeBurst && queue->popWaitFor(item, m_running, std::chrono::milliseconds(0)));
                for (MergeItem& ready : burst)
                    m_mergeQ->push(std::move(ready));
                burst.clear();
                continue;
            }
            const bool ok = runStages234(item.ctx);
            if (ok) {
                std::lock_guard<std::mutex> lock(m_egressPushMutex);
                releaseToEgress(std::move(item.ctx), true);
            } else {
                m_counters.error.fetch_add(1);
            }
            continue;
        }
        if (!m_running.load(std::memory_order_acquire))
            return;
    }
}

void PipelineEngine::mergerLoop()
{
    for (;;) {
        MergeItem item;
        if (m_mergeQ->popWaitFor(item, m_running, kQueueWait)) {
            ingestMergeItem(std::move(item));
            continue;
        }
        if (!m_running.load(std::memory_order_acquire))
            return;
    }
}

void PipelineEngine::ingestMergeItem(MergeItem item)
{
    std::lock_guard<std::mutex> lock(m_mergeStateMutex);
    MergeState& st = m_mergeByEndpoint[item.endpointHash];

    if (item.gap) {
        st.skipped.insert(item.seq);
    } else if (item.seq == st.nextExpected && st.buffer.isEmpty()) {
        // The usual case, since each endpoint's frames come from one worker in order: nothing
        // waits, so the frame goes straight out and the buffer is left alone.
        ++st.nextExpected;
        releaseToEgress(std::move(item.ctx), item.pipelineOk);
    } else {
        const std::size_t depth = m_rtConfig.maxReorderDepth;
        // The awaited number is always taken: refusing it would hold the endpoint for good.
        if (item.seq != st.nextExpected && depth != 0 && static_cast<std::size_t>(st.buffer.size()) >= depth) {
            m_counters.mergeDrop.fetch_add(1);
            qWarning() << "PipelineEngine: merge reorder depth exceeded endpointHash=0x"
                       << QString::number(item.endpointHash, 16);
            st.skipped.insert(item.seq);
            return;
        }
        st.buffer.insert(item.seq, std::make_pair(std::move(item.ctx), item.pipelineOk));
    }

    for (;;) {
        auto it = st.buffer.find(st.nextExpected);
        if (it != st.buffer.end()) {
            std::pair<RawBusMessage, bool> entry = std::move(it.value());
            st.buffer.erase(it);
            ++st.nextExpected;
            releaseToEgress(std::move(entry.first), entry.second);
            continue;
        }
        if (st.skipped.remove(st.nextExpected)) {
            ++st.nextExpected;
            continue;
        }
        break;
    }
}

void PipelineEngine::runSingleWorker()
{
    // Kept across chunks: its capacity is reused, so a chunk costs no allocation here.
    std::vector<RawBusMessage> frames;
    while (m_running.load(std::memory_order_acquire)) {
        RawBusMessage chunk;
        if (!m_ingressQ.pop(chunk)) {
            m_ingressSignal.wait([this] { return !m_ingressQ.empty() || !m_running.load(std::memory_order_acquire); },
                                 kIdleSleep);
            continue;
        }
        frames.clear();
        dispatchFramer(chunk, frames);
        for (RawBusMessage& frame : frames) {
            // The hex text costs more than the rest of the hand-over; build it only when shown.
            if (QLoggingCategory::defaultCategory()->isInfoEnabled())
                qInfo() << "the data is" << payloadHex(frame.payload);
            const bool ok = runStages234(frame);
            releaseToEgress(std::move(frame), ok);
        }
    }
}

} // namespace quarnel::message_bus::pipeline
