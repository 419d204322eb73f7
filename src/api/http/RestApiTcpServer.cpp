#include "api/http/RestApiTcpServer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quarnel::api::http {

namespace {

// Connections the kernel completes before they are accepted. Qt's default of 50 drops the
// connection attempts of a burst while the event loop is busy, and a dropped attempt is repeated by
// its client only a second later.
constexpr int kListenBacklog = 1024;
// Accepted connections handed to the HTTP server in one go while accepting is open.
constexpr int kHandOverAtOnce = 30;
// Small answers built in one go before the event loop gets a turn.
constexpr int kSmallAnswersAtOnce = 64;
// When slots or memory are short, a connection that would need longer than this, at its pace, to
// move what it holds gives way.
constexpr double kSlowSeconds = 1.0;
// What a slot is worth when weighing a connection's pace: one that moves less than this a second
// holds its slot for nothing.
constexpr qint64 kSlotBytes = 4096;

bool resetOrHungUp(qintptr descriptor)
{
    pollfd polled{int(descriptor), POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace

RestApiTcpServer::RestApiTcpServer(RestApiTcpLimits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_budget(limits.memoryBudgetBytes)
{
    setListenBacklogSize(kListenBacklog);
    m_clock.start();
    const int shortest = std::min({m_limits.idleTimeoutMs, m_limits.lingerMs, m_limits.headTimeoutMs, m_limits.graceMs});
    m_sweepTimer.setInterval(std::clamp(shortest / 4, 10, 100));
    connect(&m_sweepTimer, &QTimer::timeout, this, &RestApiTcpServer::sweep);
    m_turnTimer.setSingleShot(true);
    m_turnTimer.setInterval(0);
    connect(&m_turnTimer, &QTimer::timeout, this, &RestApiTcpServer::turn);
}

RestApiTcpServer::~RestApiTcpServer()
{
    // Before the budget they count into goes; their sockets' ends go with them.
    const std::vector<HttpConnection*> connections = std::exchange(m_connections, {});
    m_ready.clear();
    for (HttpConnection* connection : connections)
        delete connection;
    for (const qintptr descriptor : m_waiting)
        ::close(int(descriptor));
}

int RestApiTcpServer::openConnectionCount() const
{
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(), [](const HttpConnection* c) { return c->holdsSlot(); }));
}

void RestApiTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
    // Those that wait keep their order.
    if (openConnectionCount() < m_limits.maxConnections && m_waiting.empty()) {
        open(socketDescriptor);
    } else {
        m_waiting.push_back(socketDescriptor);
        makeRoom();
    }
    gateAccepting();
}

void RestApiTcpServer::open(qintptr socketDescriptor)
{
    auto* connection = new HttpConnection(int(socketDescriptor), *this, m_limits, this);
    m_connections.push_back(connection);
    // The HTTP server takes its end at once.
    addPendingConnection(connection->serverEnd());
    connection->start();
}

void RestApiTcpServer::openWaiting()
{
    while (!m_waiting.empty() && openConnectionCount() < m_limits.maxConnections) {
        const qintptr descriptor = m_waiting.front();
        m_waiting.pop_front();
        open(descriptor);
    }
    gateAccepting();
}

void RestApiTcpServer::gateAccepting()
{
    if (!isListening())
        return;
    // The base class accepts while fewer connections than this wait to be taken, whenever its
    // descriptor reports one: 0 stops it, wherever its notifier stands.
    const bool full = openConnectionCount() >= m_limits.maxConnections
                      && int(m_waiting.size()) >= m_limits.maxWaitingConnections;
    if (full) {
        setMaxPendingConnections(0);
    } else if (maxPendingConnections() == 0) {
        setMaxPendingConnections(kHandOverAtOnce);
        resumeAccepting();
    }
}

bool RestApiTcpServer::mayReadBody(const HttpConnection& c)
{
    if (m_budget.held() < m_budget.limit())
        return true;
    if (c.requestWithin(HttpMemoryBudget::kSmallBytes) && c.unsentBytes() == 0)
        return true;
    return std::none_of(m_connections.cbegin(), m_connections.cend(), [&](const HttpConnection* other) {
        return other != &c && (other->state() == HttpConnection::State::Admitting || other->state() == HttpConnection::State::Body)
               && other->headTicket() < c.headTicket();
    });
}

bool RestApiTcpServer::answersSmall(const HttpConnection& c) const
{
    return m_budget.answersSmall(c.route());
}

bool RestApiTcpServer::mayServe(const HttpConnection& c) const
{
    if (answersSmall(c) && c.requestWithin(HttpMemoryBudget::kSmallBytes) && c.unsentBytes() == 0)
        return true;
    // With no more than a small answer's worth held besides the request (the heads of others that
    // wait, say), any answer goes, however large.
    return m_budget.held() - c.heldRequestBytes() <= HttpMemoryBudget::kSmallBytes
           || m_budget.fits(m_budget.expectedAnswerBytes(c.route()));
}

void RestApiTcpServer::requestReady(HttpConnection& c)
{
    m_ready.push_back(&c);
    if (m_serving)
        return;
    serveSmall();
    if (!m_ready.empty())
        postTurn();
}

void RestApiTcpServer::serveSmall()
{
    if (m_serving)
        return;
    m_serving = true;
    int served = 0;
    for (std::size_t i = 0; i < m_ready.size() && served < kSmallAnswersAtOnce;) {
        HttpConnection* c = m_ready[i];
        if (!answersSmall(*c) || !mayServe(*c)) {
            ++i;
            continue;
        }
        m_ready.erase(m_ready.begin() + std::ptrdiff_t(i));
        // Its next request, already here, joins the end of the list.
        serve(*c);
        ++served;
    }
    m_serving = false;
}

void RestApiTcpServer::serve(HttpConnection& c)
{
    const QByteArray route = c.route();
    c.serve();
    if (c.state() != HttpConnection::State::Closed && c.lastAnswerBytes() > 0 && !c.lastAnswerNotFound())
        m_budget.rememberAnswer(route, c.lastAnswerBytes());
}

void RestApiTcpServer::postTurn()
{
    if (!m_turnTimer.isActive())
        m_turnTimer.start();
}

void RestApiTcpServer::turn()
{
    readBodiesThatFit();
    serveSmall();
    // Then one large answer: between two of them the small requests that wait go first, and the
    // event loop turns. Of those that fit, the one expected to answer least goes first, the oldest
    // of equals: a command not seen yet does not wait behind a flood of lists.
    auto large = m_ready.end();
    for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
        if (!answersSmall(**it) && mayServe(**it)
            && (large == m_ready.end()
                || m_budget.expectedAnswerBytes((*it)->route()) < m_budget.expectedAnswerBytes((*large)->route())))
            large = it;
    }
    if (large != m_ready.end()) {
        HttpConnection* c = *large;
        m_ready.erase(large);
        serve(*c);
    }
    if (std::any_of(m_ready.cbegin(), m_ready.cend(), [&](const HttpConnection* c) { return mayServe(*c); }))
        postTurn();
    else if (!m_ready.empty())
        makeRoom();
}

void RestApiTcpServer::readBodiesThatFit()
{
    std::vector<HttpConnection*> admitting;
    for (HttpConnection* c : m_connections) {
        if (c->state() == HttpConnection::State::Admitting)
            admitting.push_back(c);
    }
    std::sort(admitting.begin(), admitting.end(), [](const HttpConnection* a, const HttpConnection* b) { return a->headTicket() < b->headTicket(); });
    for (HttpConnection* c : admitting) {
        if (c->state() == HttpConnection::State::Admitting && mayReadBody(*c))
            c->readBody();
    }
}

void RestApiTcpServer::memoryFreed()
{
    if (!m_ready.empty() || std::any_of(m_connections.cbegin(), m_connections.cend(), [](const HttpConnection* c) {
            return c->state() == HttpConnection::State::Admitting;
        }))
        postTurn();
}

void RestApiTcpServer::slotFreed(HttpConnection&)
{
    openWaiting();
}

void RestApiTcpServer::closed(HttpConnection& c)
{
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), &c), m_connections.end());
    m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), &c), m_ready.end());
    c.deleteLater();
    openWaiting();
    if (m_connections.empty() && m_waiting.empty()) {
        m_sweepTimer.stop();
        m_budget.handBackFreedMemory();
    }
}

qint64 RestApiTcpServer::memoryWanted() const
{
    // Room for every whole request that does not fit, and for the bodies that wait.
    qint64 expected = 0;
    for (const HttpConnection* c : m_ready) {
        if (!mayServe(*c))
            expected += m_budget.expectedAnswerBytes(c->route());
    }
    const bool bodiesWait = std::any_of(m_connections.cbegin(), m_connections.cend(), [](const HttpConnection* c) {
        return c->state() == HttpConnection::State::Admitting;
    });
    if (expected == 0 && !bodiesWait)
        return 0;
    return m_budget.held() + std::max<qint64>(expected, 1) - m_budget.limit();
}

qint64 RestApiTcpServer::slotsWanted() const
{
    // Room is made for a request: a connection that waits with nothing sent gets a slot when one
    // is free, but takes none from another.
    std::vector<pollfd> waiting;
    waiting.reserve(m_waiting.size());
    for (const qintptr descriptor : m_waiting)
        waiting.push_back({int(descriptor), POLLIN, 0});
    qint64 withRequests = 0;
    if (!waiting.empty() && ::poll(waiting.data(), nfds_t(waiting.size()), 0) > 0) {
        withRequests = std::count_if(waiting.cbegin(), waiting.cend(), [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
    }
    return withRequests - (m_limits.maxConnections - openConnectionCount());
}

void RestApiTcpServer::makeRoom()
{
    if (slotsWanted() <= 0 && memoryWanted() <= 0)
        return;
    // What the peers have taken meanwhile may be room enough.
    const std::vector<HttpConnection*> connections = m_connections;
    for (HttpConnection* c : connections)
        c->refreshKernelQueue();
    qint64 slots = slotsWanted();
    qint64 memory = memoryWanted();
    if (slots <= 0 && memory <= 0)
        return;

    const qint64 now = this->now();
    struct Candidate {
        HttpConnection* connection;
        // How long it would take, at its pace, to move what it holds.
        double seconds;
    };
    std::vector<Candidate> candidates;
    for (HttpConnection* c : m_connections) {
        // Its request waits on the daemon; but answers before it that its client does not take
        // are its own doing.
        if (c->waitsOnDaemon() && c->unsentBytes() == 0)
            continue;
        const double pace = c->paceBytesPerSecond(now);
        if (pace < 0)
            continue;
        const double seconds = c->restsIdle() ? std::numeric_limits<double>::infinity()
                                              : double(c->heldBytes() + kSlotBytes) / std::max(pace, 1e-3);
        if (seconds >= kSlowSeconds)
            candidates.push_back({c, seconds});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.seconds > b.seconds; });
    for (const Candidate& candidate : candidates) {
        if (slots <= 0 && memory <= 0)
            break;
        HttpConnection& c = *candidate.connection;
        if (c.state() == HttpConnection::State::Closed)
            continue;
        const qint64 held = c.heldBytes();
        const bool holdsSlot = c.holdsSlot();
        // Closing it would free nothing that is wanted.
        if ((slots <= 0 || !holdsSlot) && (memory <= 0 || held == 0))
            continue;
        if (c.state() == HttpConnection::State::Head || c.state() == HttpConnection::State::Body)
            c.refuse(408, "request_timeout");
        else
            // Resting between requests, or not taking its answers: nothing to tell it that it would read.
            c.close();
        memory -= held;
        slots -= holdsSlot ? 1 : 0;
    }
}

void RestApiTcpServer::sweep()
{
    const qint64 now = this->now();
    const std::vector<HttpConnection*> connections = m_connections;
    for (HttpConnection* c : connections) {
        c->refreshKernelQueue();
        c->checkDeadlines(now);
    }
    // A client that gave up waiting for a slot leaves one place fewer to wait for.
    const auto gone = std::remove_if(m_waiting.begin(), m_waiting.end(), [](qintptr descriptor) {
        if (!resetOrHungUp(descriptor))
            return false;
        ::close(int(descriptor));
        return true;
    });
    if (gone != m_waiting.end()) {
        m_waiting.erase(gone, m_waiting.end());
        gateAccepting();
    }
    makeRoom();
    if (!m_ready.empty())
        postTurn();
    m_budget.handBackFreedMemory();
    if (m_connections.empty() && m_waiting.empty())
        m_sweepTimer.stop();
}

} // namespace quarnel::api::http
