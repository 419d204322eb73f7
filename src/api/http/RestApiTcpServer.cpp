#include "api/http/RestApiTcpServer.h"

#include "api/http/HttpRequestMeter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace quarnel::api::http {

namespace {

// Connections the kernel completes before they are accepted. Qt's default of 50 drops the
// connection attempts of a burst while the event loop is busy, and a dropped attempt is repeated by
// its client only a second later.
constexpr int kListenBacklog = 1024;
// Accepted connections handed to the HTTP server in one go while accepting is open.
constexpr int kHandOverAtOnce = 30;
// How often the connections are looked at while clients wait in the backlog, every socket or every
// waiting place taken.
constexpr int kSweepWhileBackloggedMs = 10;
// Small answers built in one go before the event loop gets a turn.
constexpr int kSmallAnswersAtOnce = 64;

bool hasInput(short revents)
{
    return (revents & POLLIN) != 0;
}

// What is looked at of a waiting connection's first request, to tell whether it is cheap.
constexpr qsizetype kPeekBytes = 8 * 1024;

} // namespace

RestApiTcpServer::RestApiTcpServer(RestApiTcpLimits limits, HttpClock clock, QObject* parent)
    : QTcpServer(parent), m_limits(limits), m_clock(std::move(clock)), m_budget(m_limits)
{
    setListenBacklogSize(kListenBacklog);
    const int shortest = std::min({m_limits.idleTimeoutMs, m_limits.lingerMs, m_limits.headTimeoutMs, m_limits.graceMs});
    m_sweepInterval = std::clamp(shortest / 4, 10, 100);
    m_sweepTimer.setInterval(m_sweepInterval);
    connect(&m_sweepTimer, &QTimer::timeout, this, &RestApiTcpServer::sweep);
    m_turnTimer.setSingleShot(true);
    m_turnTimer.setInterval(0);
    connect(&m_turnTimer, &QTimer::timeout, this, &RestApiTcpServer::turn);
    // The base class stops accepting after a failed accept and never starts again by itself.
    connect(this, &QTcpServer::acceptError, this, &RestApiTcpServer::acceptFailed);
}

RestApiTcpServer::~RestApiTcpServer()
{
    // Before the budget they count into goes; their sockets' ends go with them.
    const std::vector<HttpConnection*> connections = std::exchange(m_connections, {});
    m_ready.clear();
    for (HttpConnection* connection : connections)
        delete connection;
    for (const Waiting& waiting : m_waiting)
        ::close(int(waiting.descriptor));
}

int RestApiTcpServer::socketCount() const
{
    return int(m_connections.size() + m_waiting.size());
}

void RestApiTcpServer::acceptFailed(QAbstractSocket::SocketError)
{
    // Out of descriptors, most likely: trying again at once would fail again, as fast as the loop
    // turns. Accepting waits for a descriptor to be freed: a connection's, or the next sweep's try.
    if (!m_acceptFailureLogged)
        qWarning().noquote() << "RestApiTcpServer: accepting a connection failed:" << errorString()
                             << "- accepting again once a descriptor is freed";
    m_acceptFailureLogged = true;
    m_acceptFailed = true;
    pauseAccepting();
    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
}

void RestApiTcpServer::refuseChanges()
{
    m_refusingChanges = true;
    const std::vector<HttpConnection*> ready = m_ready;
    for (HttpConnection* c : ready) {
        if (c->change())
            c->refuse(503, "shutting_down");
    }
}

int RestApiTcpServer::openConnectionCount() const
{
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(), [](const HttpConnection* c) { return c->holdsSlot(); }));
}

void RestApiTcpServer::incomingConnection(qintptr socketDescriptor)
{
    m_acceptFailureLogged = false;
    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
    if (openConnectionCount() < m_limits.maxConnections && m_waiting.empty()) {
        open(socketDescriptor, now());
    } else {
        m_waiting.push_back({socketDescriptor, now()});
        // Its request is most often here already: a cheap one is served at once, not a sweep later.
        std::vector<short> revents = pollWaiting();
        settleWaiting(revents);
        makeRoom(revents);
    }
    gateAccepting();
}

int RestApiTcpServer::clientsInBacklog() const
{
    // Not accepted while the listener is full, and the kernel has completed some.
    if (maxPendingConnections() != 0)
        return 0;
    // Of a listening socket, the kernel reports the connections ready to be accepted as unacked.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
        && size >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
        return int(info.tcpi_unacked);
    pollfd listening{int(socketDescriptor()), POLLIN, 0};
    return ::poll(&listening, 1, 0) == 1 ? 1 : 0;
}

void RestApiTcpServer::open(qintptr socketDescriptor, HttpTime accepted, bool besideTheCap)
{
    auto* connection = new HttpConnection(int(socketDescriptor), *this, m_limits, this);
    m_connections.push_back(connection);
    connection->setAcceptedAt(accepted);
    if (besideTheCap)
        connection->serveBesideTheCap();
    // The HTTP server takes its end at once.
    addPendingConnection(connection->serverEnd());
    connection->start();
}

std::vector<short> RestApiTcpServer::pollWaiting() const
{
    std::vector<pollfd> polled;
    polled.reserve(m_waiting.size());
    for (const Waiting& waiting : m_waiting)
        polled.push_back({int(waiting.descriptor), POLLIN, 0});
    std::vector<short> revents(polled.size(), 0);
    if (!polled.empty() && ::poll(polled.data(), nfds_t(polled.size()), 0) > 0) {
        for (std::size_t i = 0; i < polled.size(); ++i)
            revents[i] = polled[i].revents;
    }
    return revents;
}

void RestApiTcpServer::openWaiting()
{
    if (!m_waiting.empty() && openConnectionCount() < m_limits.maxConnections) {
        // Opening a connection reads nothing of it, so one poll serves the whole run.
        std::vector<short> revents = pollWaiting();
        while (!m_waiting.empty() && openConnectionCount() < m_limits.maxConnections) {
            // One that has sent its request goes before those that have sent nothing yet; in their
            // order otherwise.
            const auto first = std::find_if(revents.cbegin(), revents.cend(), hasInput);
            const std::ptrdiff_t at = first == revents.cend() ? 0 : first - revents.cbegin();
            const Waiting waiting = m_waiting[std::size_t(at)];
            m_waiting.erase(m_waiting.begin() + at);
            revents.erase(revents.begin() + at);
            open(waiting.descriptor, waiting.accepted);
        }
    }
    gateAccepting();
}

void RestApiTcpServer::gateAccepting()
{
    if (!isListening())
        return;
    // The base class accepts while fewer connections than this wait to be taken, whenever its
    // descriptor reports one: 0 stops it, wherever its notifier stands.
    const bool full = socketCount() >= m_limits.maxSockets
                      || (openConnectionCount() >= m_limits.maxConnections
                          && int(m_waiting.size()) >= m_limits.maxWaitingConnections);
    if (full) {
        setMaxPendingConnections(0);
    } else if (m_acceptFailed || maxPendingConnections() == 0) {
        m_acceptFailed = false;
        setMaxPendingConnections(kHandOverAtOnce);
        resumeAccepting();
    }
}

std::optional<bool> RestApiTcpServer::asksSomethingCheap(qintptr descriptor)
{
    char bytes[kPeekBytes];
    const ssize_t n = ::recv(int(descriptor), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return std::nullopt;
    // Read as its connection will read it; a head the meter refuses is no cheap request.
    HttpRequestMeterLimits limits;
    limits.maxRequestBytes = m_limits.maxRequestBytes;
    HttpRequestMeter meter(limits);
    const qint64 headBytes = meter.feed(bytes, n);
    if (meter.refused())
        return false;
    if (meter.completedHeads() == 0)
        return std::nullopt;
    const QByteArray route = HttpMemoryBudget::routeOf(QByteArrayView(bytes, headBytes));
    const qint64 bodyBytes = meter.announcedBodyBytes();
    if (meter.chunkedBody() || headBytes + bodyBytes > m_limits.smallBytes)
        return false;
    // What it asks may hang on its body: a body that the peek cannot hold whole is not looked at.
    const bool bodyLooked = headBytes + bodyBytes <= qint64(sizeof bytes);
    if (bodyLooked && n < headBytes + bodyBytes)
        return std::nullopt;
    const RequestWeight weight = weigh(route, bodyLooked ? QByteArrayView(bytes + headBytes, bodyBytes) : QByteArrayView());
    return !weight.mayChange && m_budget.answersSmall(weight.answerKey);
}

RequestWeight RestApiTcpServer::weigh(const QByteArray& route, QByteArrayView body)
{
    RequestWeight weight = m_weigher ? m_weigher(route, body) : RequestWeight{};
    if (weight.answerKey.isEmpty())
        weight.answerKey = route;
    if (weight.answersSmall)
        m_budget.presumeSmall(weight.answerKey);
    return weight;
}

int RestApiTcpServer::giveWayToArrivals(std::vector<short>& waitingRevents)
{
    const int arrivals = clientsInBacklog();
    if (arrivals <= 0)
        return 0;
    // Those that have sent nothing for the silent grace, whether they hold a slot or wait for one (an
    // index in m_waiting), the silent longest first.
    const auto now = this->now();
    const auto silentLongEnough = [&](HttpTime since) { return now - since >= std::chrono::milliseconds(m_limits.silentGraceMs); };
    struct Silent {
        HttpTime since;
        HttpConnection* holder;
        std::size_t waiting;
    };
    std::vector<Silent> silent;
    for (HttpConnection* c : m_connections) {
        if (silentLongEnough(c->acceptedAt()) && c->silent())
            silent.push_back({c->acceptedAt(), c, 0});
    }
    for (std::size_t i = 0; i < m_waiting.size(); ++i) {
        if (!hasInput(waitingRevents[i]) && silentLongEnough(m_waiting[i].accepted))
            silent.push_back({m_waiting[i].accepted, nullptr, i});
    }
    std::stable_sort(silent.begin(), silent.end(), [](const Silent& a, const Silent& b) { return a.since < b.since; });
    silent.resize(std::min(silent.size(), std::size_t(arrivals)));
    std::vector<bool> goes(m_waiting.size(), false);
    std::vector<HttpConnection*> holders;
    for (const Silent& s : silent) {
        if (s.holder)
            holders.push_back(s.holder);
        else
            goes[s.waiting] = true;
    }
    std::deque<Waiting> kept;
    std::vector<short> keptRevents;
    for (std::size_t i = 0; i < m_waiting.size(); ++i) {
        if (goes[i]) {
            ::close(int(m_waiting[i].descriptor));
        } else {
            kept.push_back(m_waiting[i]);
            keptRevents.push_back(waitingRevents[i]);
        }
    }
    m_waiting = std::move(kept);
    waitingRevents = std::move(keptRevents);
    // Each frees its socket, and its slot for the oldest that waits, whose place then frees.
    for (HttpConnection* c : holders)
        c->close();
    if (!holders.empty())
        waitingRevents = pollWaiting();
    gateAccepting();
    return arrivals - int(silent.size());
}

void RestApiTcpServer::settleWaiting(std::vector<short>& revents)
{
    // Those still left in the backlog find the connections that wait with a request told to come
    // back after the grace.
    const bool othersWait = giveWayToArrivals(revents) > 0;
    if (m_waiting.empty())
        return;
    const auto now = this->now();
    std::deque<Waiting> kept;
    std::vector<short> keptRevents;
    // With whether it has sent something.
    std::vector<std::pair<qintptr, bool>> refused;
    std::vector<Waiting> cheap;
    for (std::size_t i = 0; i < m_waiting.size(); ++i) {
        Waiting& waiting = m_waiting[i];
        std::optional<bool> cheapRequest;
        if (hasInput(revents[i]) && !waiting.expensive) {
            cheapRequest = asksSomethingCheap(waiting.descriptor);
            waiting.expensive = cheapRequest == false;
        }
        if (reportsPeerGone(revents[i])) {
            ::close(int(waiting.descriptor));
        } else if (cheapRequest == true) {
            // Cheap requests never queue behind expensive ones, whose exchanges may hold every slot.
            cheap.push_back(waiting);
        } else if (now - waiting.accepted >= std::chrono::milliseconds(m_limits.maxSlotWaitMs)
                   || (hasInput(revents[i]) && othersWait
                       && now - waiting.accepted >= std::chrono::milliseconds(m_limits.graceMs))) {
            // Told to come back rather than left waiting, or rather than holding its place past the
            // grace while others wait behind it in the backlog, cheap requests among them.
            refused.push_back({waiting.descriptor, hasInput(revents[i])});
        } else {
            kept.push_back(waiting);
            keptRevents.push_back(revents[i]);
        }
    }
    if (kept.size() == m_waiting.size())
        return;
    m_waiting = std::move(kept);
    revents = std::move(keptRevents);
    for (const Waiting& waiting : cheap)
        open(waiting.descriptor, waiting.accepted, true);
    // A connection of its own says so and drains what the client sends while it closes. It holds
    // no slot. It reads the head of a request that the client has sent, so that the refusal is
    // framed for its method.
    for (const auto& [descriptor, asked] : refused) {
        auto* connection = new HttpConnection(int(descriptor), *this, m_limits, this);
        m_connections.push_back(connection);
        if (asked) {
            connection->refuseFirstRequest(503, "server_busy");
            connection->start();
        } else {
            connection->refuse(503, "server_busy");
        }
    }
    gateAccepting();
}

bool RestApiTcpServer::smallOnIdleConnection(const HttpConnection& c) const
{
    return c.requestWithin(m_limits.smallBytes) && c.unsentBytes() == 0;
}

bool RestApiTcpServer::mayReadBody(const HttpConnection& c)
{
    if (m_budget.held() < m_budget.limit() || smallOnIdleConnection(c))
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

bool RestApiTcpServer::servedAtOnce(const HttpConnection& c) const
{
    return !c.change() && (m_budget.answersSmall(c.route()) || m_budget.answersShared(c.route()));
}

qint64 RestApiTcpServer::readyBytes() const
{
    qint64 bytes = 0;
    for (const HttpConnection* ready : m_ready)
        bytes += ready->requestBytes();
    return bytes;
}

bool RestApiTcpServer::mayServe(const HttpConnection& c, qint64 readyBytes) const
{
    if (answersSmall(c) && smallOnIdleConnection(c))
        return true;
    // The requests that wait to be served give back what they hold only once they are: when they
    // are all that is held, or nearly, any of them goes, however large its answer.
    if (m_budget.held() - readyBytes <= m_limits.smallBytes)
        return true;
    // Its own bytes leave as its answer comes.
    return m_budget.held() - c.requestBytes() + m_budget.expectedAnswerBytes(c.route()) <= m_budget.limit();
}

qint64 RestApiTcpServer::waitingLargeAnswerBytes(const HttpConnection& with) const
{
    qint64 expected = 0;
    std::vector<const QByteArray*> shared;
    const auto add = [&](const QByteArray& route) {
        const std::optional<qint64> large = m_budget.largeAnswerBytes(route);
        if (!large)
            return;
        // The same bytes for all who wait for them: one answer.
        if (m_budget.answersShared(route)) {
            if (std::any_of(shared.cbegin(), shared.cend(), [&](const QByteArray* seen) { return *seen == route; }))
                return;
            shared.push_back(&route);
        }
        expected += *large;
    };
    add(with.route());
    for (const HttpConnection* ready : m_ready)
        add(ready->route());
    return expected;
}

void RestApiTcpServer::requestReady(HttpConnection& c)
{
    // The daemon is stopping: a change served now could come after its last save.
    if (m_refusingChanges && c.change()) {
        c.refuse(503, "shutting_down");
        return;
    }
    m_budget.requested(c.route());
    // The kernel has sent the answers before it, often long since: what the connection holds is
    // asked for only when it could keep the request waiting, which spares a call each request.
    if (!mayServe(c, readyBytes()))
        c.refreshKernelQueue();
    // Told at once that it would wait too long, instead of holding its slot meanwhile.
    if (m_budget.answersLarge(c.route()) && waitingLargeAnswerBytes(c) > m_limits.maxWaitingLargeAnswerBytes) {
        c.refuse(503, "server_busy");
        return;
    }
    m_ready.push_back(&c);
    if (m_serving)
        return;
    serveSmall(&c);
    if (!m_ready.empty())
        postTurn();
}

void RestApiTcpServer::serveSmall(const HttpConnection* fresh)
{
    if (m_serving)
        return;
    m_serving = true;
    int served = 0;
    qint64 ready = readyBytes();
    for (std::size_t i = 0; i < m_ready.size() && served < kSmallAnswersAtOnce;) {
        HttpConnection* c = m_ready[i];
        if (!servedAtOnce(*c) || !mayServe(*c, ready)) {
            ++i;
            continue;
        }
        m_ready.erase(m_ready.begin() + std::ptrdiff_t(i));
        // Its next request, already here, joins the end of the list. A shared answer may be built
        // anew for it, after a change: not for a client that is gone.
        serve(*c, c != fresh || !answersSmall(*c));
        ++served;
        ready = readyBytes();
    }
    m_serving = false;
}

void RestApiTcpServer::serve(HttpConnection& c, bool waited)
{
    const QByteArray route = c.route();
    c.serve(waited, c.change());
    if (c.state() != HttpConnection::State::Answering)
        learnAnswer(c, route);
}

void RestApiTcpServer::answeredLater(HttpConnection& c)
{
    learnAnswer(c, c.route());
}

void RestApiTcpServer::learnAnswer(const HttpConnection& c, const QByteArray& route)
{
    // What a HEAD sent says nothing of what its GET builds.
    if (c.state() != HttpConnection::State::Closed && c.lastAnswerBytes() > 0 && !c.lastAnswerNotFound()
        && !c.lastRequestWasHead())
        m_budget.rememberAnswer(route, c.lastAnswerBytes(), c.lastAnswerShared());
}

void RestApiTcpServer::postTurn()
{
    if (!m_turnTimer.isActive())
        m_turnTimer.start();
}

// One change per connection per turn, sharing one save: the whole rule, in this one place.
// - A change (a request whose route may change what the daemon stores: HttpConnection::change()) is
//   served only here, in a turn of the event loop (turn()), never at once as it arrives: the small
//   requests that wait go before it (serveSmall()).
// - A turn serves at most one change of each connection, in the order they came: a connection holds
//   one whole request at a time, and reads its next one only once this one is answered (Answering
//   reads nothing), which is after the save. So no client's pipeline runs ahead of another's.
// - Right after the changes of the turn are served, afterChanges() saves them: one write and one sync
//   per file for them all (the SaveQueue's group commit), each answered once the save that holds it
//   has ended. That is still this turn, so a connection's next change is ready for the next turn;
//   a save left to the SaveQueue's own turn would answer each change a turn later.
// - A turn stops serving changes once it has spent its time budget (RestApiTcpLimits::turnBudgetMs);
//   the changes left go first in the next turn.
// - From the start of a stop (refuseChanges()) no change is served: those ready and those that come
//   are answered 503 "shutting_down", so that none is served after the last save, nor left
//   unanswered when the listener goes.
bool RestApiTcpServer::serveChanges(HttpTime until, bool first)
{
    std::vector<HttpConnection*> changes;
    const qint64 ready = readyBytes();
    for (HttpConnection* c : m_ready) {
        if (c->change() && mayServe(*c, ready))
            changes.push_back(c);
    }
    bool served = false;
    for (HttpConnection* c : changes) {
        if (!(first && !served) && now() >= until)
            break;
        // Closed meanwhile, or refused, by what an earlier one did.
        const auto at = std::find(m_ready.begin(), m_ready.end(), c);
        if (at == m_ready.end())
            continue;
        m_ready.erase(at);
        serve(*c, true);
        served = true;
    }
    if (served && m_afterChanges)
        m_afterChanges();
    return served;
}

bool RestApiTcpServer::serveLarge(HttpTime until, bool first)
{
    bool served = false;
    while ((first && !served) || now() < until) {
        // Of those that fit, the one expected to answer least goes first, the oldest of equals: a
        // command not seen yet does not wait behind a flood of lists.
        const qint64 ready = readyBytes();
        auto large = m_ready.end();
        for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
            if (!servedAtOnce(**it) && !(*it)->change() && mayServe(**it, ready)
                && (large == m_ready.end()
                    || m_budget.expectedAnswerBytes((*it)->route()) < m_budget.expectedAnswerBytes((*large)->route())))
                large = it;
        }
        if (large == m_ready.end())
            break;
        HttpConnection* c = *large;
        m_ready.erase(large);
        serve(*c, true);
        served = true;
    }
    return served;
}

void RestApiTcpServer::turn()
{
    readBodiesThatFit();
    serveSmall();
    // Then the expensive work, until the turn's budget is spent: the small requests that come
    // meanwhile go first in the next turn, and the event loop turns. At least one piece of work
    // goes, and the kind that had to wait through a whole turn goes first in the next.
    const HttpTime until = now() + std::chrono::milliseconds(m_limits.turnBudgetMs);
    if (m_largeFirst) {
        serveChanges(until, !serveLarge(until, true));
        m_largeFirst = false;
    } else {
        const bool changed = serveChanges(until, true);
        const bool built = serveLarge(until, !changed);
        const qint64 ready = readyBytes();
        m_largeFirst = changed && !built && std::any_of(m_ready.cbegin(), m_ready.cend(), [&](const HttpConnection* c) {
            return !servedAtOnce(*c) && !c->change() && mayServe(*c, ready);
        });
    }
    const qint64 ready = readyBytes();
    if (std::any_of(m_ready.cbegin(), m_ready.cend(), [&](const HttpConnection* c) { return mayServe(*c, ready); }))
        postTurn();
    else if (!m_ready.empty())
        makeRoom(pollWaiting());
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
    // Room for every whole request that may not be served, and for the bodies that wait.
    const qint64 ready = readyBytes();
    qint64 wanted = 0;
    for (const HttpConnection* c : m_ready) {
        if (!mayServe(*c, ready))
            wanted += m_budget.expectedAnswerBytes(c->route()) - c->requestBytes();
    }
    const bool bodiesWait = std::any_of(m_connections.cbegin(), m_connections.cend(), [](const HttpConnection* c) {
        return c->state() == HttpConnection::State::Admitting;
    });
    if (wanted <= 0 && !bodiesWait)
        return 0;
    return m_budget.held() + std::max<qint64>(wanted, 1) - m_budget.limit();
}

qint64 RestApiTcpServer::socketsWanted() const
{
    return socketCount() >= m_limits.maxSockets ? clientsInBacklog() : 0;
}

qint64 RestApiTcpServer::slotsWanted(const std::vector<short>& waitingRevents) const
{
    // Room is made for a request: a connection that waits with nothing sent gets a slot when one
    // is free, but takes none from another.
    const auto withRequests = std::count_if(waitingRevents.cbegin(), waitingRevents.cend(), hasInput);
    return withRequests - (m_limits.maxConnections - openConnectionCount());
}

void RestApiTcpServer::makeRoom(const std::vector<short>& waitingRevents)
{
    const bool slotsOrMemoryWanted = slotsWanted(waitingRevents) > 0 || memoryWanted() > 0;
    if (!slotsOrMemoryWanted && socketsWanted() <= 0)
        return;
    // What the peers have taken meanwhile may be room enough. While sockets are short, the sweep
    // asks often enough.
    if (slotsOrMemoryWanted) {
        const std::vector<HttpConnection*> connections = m_connections;
        for (HttpConnection* c : connections)
            c->refreshKernelQueue();
    }
    // Asked again: a request may have been served or a connection closed meanwhile, and the
    // waiting opened into the slots that freed. Those already giving way bring their slots, unless
    // their clients stalled in the exchange.
    const auto now = this->now();
    qint64 slots = slotsWanted(pollWaiting()) - std::count_if(m_connections.cbegin(), m_connections.cend(), [&](const HttpConnection* c) {
                       return c->givesWay() && !c->stalled(now);
                   });
    qint64 memory = memoryWanted();
    qint64 sockets = socketsWanted();
    if (slots <= 0 && memory <= 0 && sockets <= 0)
        return;

    // Those that lose nothing by it first (closing with everything taken, resting between requests),
    // then those whose clients stalled, the longest stalled first, then, for a socket, those whose
    // clients take their answers slower than the pace the daemon promises, the slowest first, then,
    // for a slot, the longest served at the end of their exchange. A socket is every state's: while
    // every one is taken, clients in the backlog, /health among them, wait on whoever holds one, and
    // only a client below that pace loses its answers for it. A client taking its answer at the pace
    // or faster is never cut to make room, only one that stalled or fell below it.
    enum class Way { Done, Idle, Stalled, BelowPace, AfterExchange };
    struct Candidate {
        Way way;
        HttpTime since;
        // Below the pace: what it took a second.
        double pace;
        HttpConnection* connection;
    };
    std::vector<Candidate> candidates;
    for (HttpConnection* c : m_connections) {
        if (c->tookEverything())
            candidates.push_back({Way::Done, c->openedAt(), 0, c});
        else if (c->restsIdle(now))
            candidates.push_back({Way::Idle, c->openedAt(), 0, c});
        else if (c->stalled(now))
            candidates.push_back({Way::Stalled, c->stalledSince(), 0, c});
        else if (sockets > 0 && c->belowPace(now))
            candidates.push_back({Way::BelowPace, c->openedAt(), c->takenPerSecond(now), c});
        // Not one that has just connected: it has its first-byte grace to ask.
        else if (c->holdsSlot() && !c->givesWay() && !(c->state() == HttpConnection::State::Resting && c->unsentBytes() == 0))
            candidates.push_back({Way::AfterExchange, c->openedAt(), 0, c});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.way == Way::BelowPace && b.way == Way::BelowPace)
            return a.pace < b.pace;
        return std::pair(a.way, a.since) < std::pair(b.way, b.since);
    });
    for (const Candidate& candidate : candidates) {
        if (slots <= 0 && memory <= 0 && sockets <= 0)
            break;
        HttpConnection* c = candidate.connection;
        if (c->state() == HttpConnection::State::Closed)
            continue;
        const qint64 held = c->heldBytes();
        const bool holdsSlot = c->holdsSlot();
        const Way way = candidate.way;
        // Giving way frees nothing that is wanted. One that gives way at the end of its exchange
        // frees its socket only once its client has taken its answers.
        const bool freesSlot = slots > 0 && holdsSlot && way != Way::Done && way != Way::BelowPace;
        const bool freesMemory = memory > 0 && held > 0 && way == Way::Stalled;
        const bool freesSocket = sockets > 0 && way != Way::AfterExchange;
        if (!freesSlot && !freesMemory && !freesSocket)
            continue;
        if (way == Way::Done)
            c->closeAfterDraining();
        else if (way == Way::Idle || way == Way::AfterExchange)
            c->giveWay();
        else if (way == Way::Stalled
                 && (c->state() == HttpConnection::State::Head || c->state() == HttpConnection::State::Body))
            c->refuse(408, "request_timeout");
        else
            // Not taking its answers, or too slowly: nothing to tell it that it would read in time.
            c->close();
        if (way == Way::Stalled)
            memory -= held;
        slots -= holdsSlot ? 1 : 0;
        sockets -= way != Way::AfterExchange ? 1 : 0;
    }
}

void RestApiTcpServer::sweep()
{
    const auto now = this->now();
    const std::vector<HttpConnection*> connections = m_connections;
    for (HttpConnection* c : connections) {
        c->refreshKernelQueue();
        c->checkDeadlines(now);
    }
    // Clients wait in the backlog (giveWayToArrivals, makeRoom): looked at again soon while that
    // lasts, each sweep letting in as many as it frees.
    m_sweepTimer.setInterval(clientsInBacklog() > 0 ? kSweepWhileBackloggedMs : m_sweepInterval);
    // One poll of those waiting for both: closing some leaves the others as they were.
    std::vector<short> waitingRevents = pollWaiting();
    settleWaiting(waitingRevents);
    makeRoom(waitingRevents);
    if (!m_ready.empty())
        postTurn();
    m_budget.handBackFreedMemory();
    // Descriptors freed elsewhere in the daemon count too.
    gateAccepting();
    if (m_connections.empty() && m_waiting.empty() && !m_acceptFailed)
        m_sweepTimer.stop();
}

} // namespace quarnel::api::http
