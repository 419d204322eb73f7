#include "api/http/RestApiTcpServer.h"

#include "api/http/RestApiCors.h"

#include <QList>
#include <QTcpSocket>

#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quarnel::api::http {

namespace {

// How much of a peer's bytes is read ahead of the requests it is allowed to send: past it the kernel
// holds the rest, and a peer that sends faster than it is served is slowed down by TCP itself.
constexpr qint64 kReadAheadBytes = 64 * 1024;
// Connections accepted past the cap: they wait, as they would in the kernel's backlog, but where a
// stalled connection can be closed to make room for them.
constexpr std::size_t kMaxWaitingConnections = 64;
// Connections the kernel completes before they are accepted.
constexpr int kListenBacklog = 1024;
// Memory the connections no longer hold is handed back to the system once this much of it has been
// freed: the allocator keeps freed answers for reuse, which after a flood of large ones would leave
// the daemon hundreds of MiB larger than it needs to be.
constexpr qint64 kTrimAfterFreedBytes = 16 * 1024 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// A request whose route answered no more than this the last time is let past the memory budget
// when its connection has nothing unsent: health checks and status requests are not held up behind
// large lists whose clients read nothing, and each connection holds at most one such answer past
// the budget.
constexpr qint64 kSmallAnswerBytes = 64 * 1024;
// Routes whose last answer size is kept; the table starts afresh when it is full.
constexpr qsizetype kMaxRememberedRoutes = 256;
constexpr qsizetype kMaxRouteKeyBytes = 256;

// Method and path of a request, without the query: what decides how large its answer will be.
QByteArray routeOf(const QByteArray& head)
{
    qsizetype start = 0;
    while (start < head.size() && (head[start] == '\r' || head[start] == '\n'))
        ++start;
    const qsizetype methodEnd = head.indexOf(' ', start);
    if (methodEnd < 0)
        return {};
    qsizetype end = methodEnd + 1;
    while (end < head.size() && head[end] != ' ' && head[end] != '?')
        ++end;
    return head.mid(start, std::min(end - start, kMaxRouteKeyBytes));
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

// Written by the listener itself, since the HTTP server never sees the refused request.
QByteArray refusalAnswer(int status, const char* error)
{
    const QByteArray body = QByteArrayLiteral(R"({"error":")") + error + QByteArrayLiteral(R"(","ok":false})");
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    answer += "Content-Type: application/json\r\nConnection: close\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [name, value] : kCorsHeaders)
        answer += QByteArray(name) + ": " + value + "\r\n";
    return answer + "\r\n" + body;
}

// The peer has closed its end (Qt closes the connection once it reads that) or the connection
// failed.
bool peerHungUp(const QTcpSocket& socket)
{
    pollfd polled{int(socket.socketDescriptor()), POLLRDHUP, 0};
    return polled.fd >= 0 && ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Bytes the kernel holds for reading on a socket.
qint64 queuedForReading(const QTcpSocket* socket)
{
    int queued = 0;
    if (socket->socketDescriptor() < 0 || ::ioctl(int(socket->socketDescriptor()), FIONREAD, &queued) != 0)
        return 0;
    return queued;
}

// Bytes the kernel holds unsent or unacknowledged on a socket: they fall as the peer takes them,
// long before the socket has room for more.
qint64 queuedForSending(const QTcpSocket* socket)
{
    int queued = 0;
    if (socket->socketDescriptor() < 0 || ::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

} // namespace

// The HTTP server's end of the socket pair. It reads the requests that the listener passes on, and
// reports the peer's addresses as its own, so that a request reads as if it came straight from the
// peer. What the HTTP server writes to it goes to the sink (the peer's socket) instead of the pair:
// the answer is copied once, into the peer's socket, and not held a second time on its way there.
class RestApiTcpServer::RelayedSocket : public QTcpSocket {
public:
    using Sink = std::function<void(const char*, qint64)>;

    RelayedSocket(const QTcpSocket& peer, Sink sink, QObject* parent)
        : QTcpSocket(parent), m_sink(std::move(sink)), m_peer(peer.peerAddress()), m_peerPort(peer.peerPort()),
          m_local(peer.localAddress()), m_localPort(peer.localPort())
    {
    }
    bool adopt(int descriptor)
    {
        if (!setSocketDescriptor(descriptor))
            return false;
        setPeerAddress(m_peer);
        setPeerPort(m_peerPort);
        setLocalAddress(m_local);
        setLocalPort(m_localPort);
        return true;
    }
    // What the HTTP server writes from now on is dropped: the connection is refused or gone.
    void detach() { m_sink = nullptr; }

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_sink)
            m_sink(data, size);
        return size;
    }

private:
    Sink m_sink;
    QHostAddress m_peer;
    quint16 m_peerPort;
    QHostAddress m_local;
    quint16 m_localPort;
};

struct RestApiTcpServer::Connection {
    enum class Phase {
        // Requests pass to the HTTP server.
        Serving,
        // A refusal waits for the answers to the requests before it.
        Refusing,
        // No request is read any more; the answers that wait are sent.
        Finishing,
        // Everything sent and the write side shut: drained until the peer closes or the linger
        // time is over.
        Lingering,
    };

    Connection(QTcpSocket* peer, qint64 maxRequestBytes) : client(peer), meter(meterLimits(maxRequestBytes)) {}

    static HttpRequestMeterLimits meterLimits(qint64 maxRequestBytes)
    {
        HttpRequestMeterLimits limits;
        limits.maxRequestBytes = maxRequestBytes;
        return limits;
    }

    // The peer's socket and our end of the pair: children of the listener, deleted by drop().
    QTcpSocket* client;
    QTcpSocket* relay = nullptr;
    // The HTTP server's end: the HTTP server deletes it once it is closed.
    QPointer<RelayedSocket> server;
    HttpRequestMeter meter;
    // The head of the request in progress, until it is passed on.
    QByteArray heldHead;
    // heldHead is complete and waits to be passed on.
    bool headWaiting = false;
    // The route of the request passed on last, and what has been answered to it so far.
    QByteArray route;
    qint64 answerBytes = 0;
    // The request in progress is passed on; its body follows as it arrives.
    bool passing = false;
    Phase phase = Phase::Serving;
    bool dropped = false;
    bool pumping = false;
    bool servicePosted = false;
    qint64 lastActivityMs = 0;
    qint64 headStartedMs = 0;
    qint64 bodyStartedMs = 0;
    // The complete head waits for memory since the listener's wait of this number; -1 while it
    // does not.
    qint64 waitingForMemorySince = -1;
    // Since when the connection no longer holds a slot (closed to make room, or lingering); -1
    // while it holds one.
    qint64 leavingSinceMs = -1;
    // What the kernel held unsent or unacknowledged at the last sweep.
    qint64 kernelOutput = 0;
    // What it held when last counted into the listener's total.
    qint64 held = 0;
    QByteArray refusal;
};

RestApiTcpServer::RestApiTcpServer(RestApiTcpLimits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits)
{
    // Qt's default of 50 drops the connections of a burst while the event loop is busy, and a
    // dropped connection attempt is repeated by its client only a second later.
    setListenBacklogSize(kListenBacklog);
    m_clock.start();
    const int shortest = std::min({m_limits.idleTimeoutMs, m_limits.lingerMs, m_limits.headTimeoutMs, m_limits.stallMs});
    m_sweepTimer.setInterval(std::clamp(shortest / 4, 10, 500));
    connect(&m_sweepTimer, &QTimer::timeout, this, &RestApiTcpServer::sweep);
}

RestApiTcpServer::~RestApiTcpServer()
{
    // The sockets are children and outlive this body; none of their signals or answers may reach
    // the half-destroyed listener.
    for (const auto& connection : std::as_const(m_connections)) {
        disconnect(connection->client, nullptr, this, nullptr);
        disconnect(connection->relay, nullptr, this, nullptr);
        if (connection->server) {
            disconnect(connection->server, nullptr, this, nullptr);
            connection->server->detach();
        }
    }
    m_connections.clear();
    for (const qintptr descriptor : m_waiting)
        ::close(int(descriptor));
}

int RestApiTcpServer::openConnectionCount() const
{
    return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                             [](const auto& c) { return c->leavingSinceMs < 0; }));
}

qint64 RestApiTcpServer::heldBytes() const
{
    qint64 held = 0;
    for (const auto& c : m_connections)
        held += heldBytes(*c);
    return held;
}

void RestApiTcpServer::account(Connection& c)
{
    countHeld(c, (c.dropped ? 0 : heldBytes(c)) - c.held);
}

void RestApiTcpServer::countHeld(Connection& c, qint64 delta)
{
    c.held += delta;
    m_heldTotal += delta;
    m_heldPeak = std::max(m_heldPeak, m_heldTotal);
}

qint64 RestApiTcpServer::heldBytes(const Connection& c) const
{
    // A body passed on is held by the HTTP server until the whole request is there: its announced
    // length counts from the start.
    return c.client->bytesToWrite() + c.client->bytesAvailable() + c.heldHead.size() + c.relay->bytesToWrite()
           + (c.passing ? c.meter.announcedBodyBytes() : 0) + c.refusal.size();
}

void RestApiTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Those that wait keep their order.
    if (openConnectionCount() >= m_limits.maxConnections || !m_waiting.empty()) {
        if (m_waiting.size() < kMaxWaitingConnections)
            m_waiting.push_back(socketDescriptor);
        else
            ::close(int(socketDescriptor));
        if (!m_sweepTimer.isActive())
            m_sweepTimer.start();
        makeRoom(m_clock.elapsed());
        openWaiting();
        return;
    }
    open(socketDescriptor);
}

void RestApiTcpServer::open(qintptr socketDescriptor)
{
    auto* client = new QTcpSocket(this);
    if (!client->setSocketDescriptor(socketDescriptor)) {
        delete client;
        ::close(int(socketDescriptor));
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        delete client;
        return;
    }
    const QPointer<QTcpSocket> guard(client);
    auto* relay = new QTcpSocket(this);
    auto* server = new RelayedSocket(*client, [this, guard](const char* data, qint64 size) {
        const std::shared_ptr<Connection> c = find(guard);
        if (!c)
            return;
        c->client->write(data, size);
        c->answerBytes += size;
        // Counted at once: the next request, of any connection, is measured with this answer.
        countHeld(*c, size);
        // The HTTP server writes an answer in many small pieces; they leave together.
        postService(*c);
    }, this);
    const bool relayAdopted = relay->setSocketDescriptor(pair[0]);
    const bool serverAdopted = server->adopt(pair[1]);
    if (!relayAdopted || !serverAdopted) {
        // A socket that took its descriptor closes it when deleted; the others are closed here.
        if (!relayAdopted)
            ::close(pair[0]);
        if (!serverAdopted)
            ::close(pair[1]);
        delete client;
        delete relay;
        delete server;
        return;
    }
    client->setReadBufferSize(kReadAheadBytes);

    auto connection = std::make_shared<Connection>(client, m_limits.maxRequestBytes);
    connection->relay = relay;
    connection->server = server;
    connection->lastActivityMs = m_clock.elapsed();
    m_connections.insert(client, connection);

    connect(client, &QIODevice::readyRead, this, [this, guard] { service(guard); });
    connect(client, &QIODevice::bytesWritten, this, [this, guard] {
        if (const std::shared_ptr<Connection> c = find(guard))
            c->lastActivityMs = m_clock.elapsed();
        service(guard);
    });
    connect(client, &QAbstractSocket::disconnected, this, [this, guard] { drop(guard); });
    connect(relay, &QAbstractSocket::disconnected, this, [this, guard] {
        const std::shared_ptr<Connection> c = find(guard);
        if (!c)
            return;
        // Closed by the HTTP server (an upgrade it refused, a head it could not read): what it
        // wrote goes out, then the connection ends.
        if (c->phase == Connection::Phase::Serving)
            c->phase = Connection::Phase::Finishing;
        pump(*c);
    });
    // Queued: runs after the HTTP server has read and answered what arrived on its end, so that the
    // answer leaves and the next request can be passed on.
    connect(server, &QIODevice::readyRead, this, [this, guard] { service(guard); }, Qt::QueuedConnection);

    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
    addPendingConnection(server);
    openWaiting();
}

QTcpSocket* RestApiTcpServer::nextPendingConnection()
{
    // The base class turns accepting back on whenever a pending connection is taken, which would
    // undo a pause.
    QTcpSocket* socket = QTcpServer::nextPendingConnection();
    openWaiting();
    return socket;
}

std::shared_ptr<RestApiTcpServer::Connection> RestApiTcpServer::find(QTcpSocket* client) const
{
    return m_connections.value(client);
}

void RestApiTcpServer::postService(Connection& c)
{
    if (c.servicePosted)
        return;
    c.servicePosted = true;
    const QPointer<QTcpSocket> guard(c.client);
    QMetaObject::invokeMethod(this, [this, guard] { service(guard); }, Qt::QueuedConnection);
}

void RestApiTcpServer::service(QTcpSocket* client)
{
    // Kept alive across the calls below, which may drop the connection.
    const std::shared_ptr<Connection> c = find(client);
    if (!c)
        return;
    c->servicePosted = false;
    // Sent now rather than when the socket next reports room: the answer is complete.
    if (c->client->bytesToWrite() > 0)
        c->client->flush();
    pump(*c);
    if (m_requestsWaitingForMemory > 0)
        letWaitingRequestsIn();
}

void RestApiTcpServer::pump(Connection& c)
{
    // A flush or the HTTP server's answer can call back in here; the pump on the stack goes on.
    if (c.dropped || c.pumping)
        return;
    c.pumping = true;
    pumpRequests(c);
    c.pumping = false;
    if (c.dropped)
        return;
    if (c.phase != Connection::Phase::Serving) {
        // Nothing more of this peer is passed on.
        c.client->skip(c.client->bytesAvailable());
        finishIfDone(c);
    }
    account(c);
}

void RestApiTcpServer::pumpRequests(Connection& c)
{
    if (c.phase == Connection::Phase::Refusing)
        writeRefusal(c);
    while (c.phase == Connection::Phase::Serving) {
        if (c.headWaiting && !pass(c))
            break;
        if (c.phase != Connection::Phase::Serving || c.client->bytesAvailable() <= 0)
            break;
        m_scratch.resize(std::min(c.client->bytesAvailable(), kReadAheadBytes));
        const qint64 peeked = c.client->peek(m_scratch.data(), m_scratch.size());
        if (peeked <= 0)
            break;
        const bool atRequestStart = c.meter.atRequestStart();
        const qint64 heads = c.meter.completedHeads();
        const qint64 requests = c.meter.completedRequests();
        const qint64 taken = c.meter.feed(m_scratch.constData(), peeked);
        if (taken > 0) {
            const qint64 now = m_clock.elapsed();
            c.lastActivityMs = now;
            if (atRequestStart)
                c.headStartedMs = now;
            if (c.passing)
                c.relay->write(m_scratch.constData(), taken);
            else
                c.heldHead.append(m_scratch.constData(), taken);
            c.client->skip(taken);
        }
        if (c.meter.refused()) {
            refuse(c, c.meter.refusalStatus(), c.meter.refusalError());
            break;
        }
        if (c.meter.completedHeads() != heads)
            c.headWaiting = true;
        else if (c.meter.completedRequests() != requests)
            requestDone(c);
    }
    // The part of a body that has come so far.
    if (!c.dropped)
        deliver(c);
}

bool RestApiTcpServer::pass(Connection& c)
{
    deliver(c);
    // One request at a time, and only while the answers before it are within their bound.
    if (!serverIdle(c) || c.client->bytesToWrite() > m_limits.maxPendingOutputBytes) {
        // It waits for its own connection now, not for memory.
        stopWaitingForMemory(c);
        return false;
    }
    const qint64 now = m_clock.elapsed();
    const qint64 body = c.meter.announcedBodyBytes();
    const QByteArray route = routeOf(c.heldHead);
    account(c);
    const qint64 wanted = m_heldTotal + body;
    const auto remembered = m_answerBytes.constFind(route);
    const bool answersSmall = remembered == m_answerBytes.cend() || *remembered <= kSmallAnswerBytes;
    const bool fits = wanted <= m_limits.memoryBudgetBytes || (answersSmall && body == 0 && c.client->bytesToWrite() == 0);
    if (!fits) {
        if (c.waitingForMemorySince < 0) {
            c.waitingForMemorySince = ++m_memoryWaits;
            ++m_requestsWaitingForMemory;
            // Made after this turn of the event loop: making room closes connections, which must
            // not happen under the pump of another.
            if (!m_roomPosted) {
                m_roomPosted = true;
                QMetaObject::invokeMethod(this, [this] {
                    m_roomPosted = false;
                    makeRoom(m_clock.elapsed());
                    letWaitingRequestsIn();
                }, Qt::QueuedConnection);
            }
        }
        return false;
    }
    stopWaitingForMemory(c);
    const QByteArray head = std::exchange(c.heldHead, {});
    c.headWaiting = false;
    c.passing = true;
    c.route = route;
    c.answerBytes = 0;
    c.bodyStartedMs = now;
    c.lastActivityMs = now;
    // Answered here, since the HTTP server of Qt 6.4 does not: the client sends the body now
    // rather than after a wait of its own.
    if (c.meter.lastHead().expectsContinue) {
        c.client->write(kContinue, sizeof kContinue - 1);
        c.client->flush();
    }
    c.relay->write(head);
    if (!c.meter.inBody())
        requestDone(c);
    return true;
}

void RestApiTcpServer::stopWaitingForMemory(Connection& c)
{
    if (c.waitingForMemorySince < 0)
        return;
    c.waitingForMemorySince = -1;
    --m_requestsWaitingForMemory;
}

void RestApiTcpServer::deliver(Connection& c)
{
    if (c.relay->bytesToWrite() == 0)
        return;
    // A head and the body that came with it leave in one write.
    c.relay->flush();
    // Served now, not on the next turn of the event loop: the answer is then written, and counted,
    // before any other request is let in, and the request costs no turn of its own.
    if (c.server && c.relay->bytesToWrite() == 0)
        c.server->waitForReadyRead(0);
}

void RestApiTcpServer::requestDone(Connection& c)
{
    c.passing = false;
    deliver(c);
    // The HTTP server answered as the last bytes reached it: the whole answer is counted.
    if (serverIdle(c)) {
        if (m_answerBytes.size() >= kMaxRememberedRoutes && !m_answerBytes.contains(c.route))
            m_answerBytes.clear();
        m_answerBytes.insert(c.route, c.answerBytes);
    }
    if (c.meter.lastHead().closesConnection)
        c.phase = Connection::Phase::Finishing;
}

void RestApiTcpServer::finishIfDone(Connection& c)
{
    // Once the last answer is in the kernel: it sends what it holds, then the end of the stream.
    if (c.phase != Connection::Phase::Finishing || !serverIdle(c) || c.client->bytesToWrite() > 0)
        return;
    if (c.client->socketDescriptor() >= 0)
        ::shutdown(int(c.client->socketDescriptor()), SHUT_WR);
    c.phase = Connection::Phase::Lingering;
    if (c.leavingSinceMs < 0) {
        c.leavingSinceMs = m_clock.elapsed();
        openWaiting();
    }
}

bool RestApiTcpServer::serverIdle(const Connection& c) const
{
    // Every byte passed on has been read by the HTTP server, which serves a request on the spot:
    // the answers to the requests passed on are written. A closed pair answers nothing more.
    if (!c.server || c.relay->state() != QAbstractSocket::ConnectedState)
        return true;
    return c.relay->bytesToWrite() == 0 && c.server->bytesAvailable() == 0 && queuedForReading(c.server) == 0;
}

void RestApiTcpServer::refuse(Connection& c, int status, const char* error)
{
    c.phase = Connection::Phase::Refusing;
    c.heldHead.clear();
    c.headWaiting = false;
    c.passing = false;
    stopWaitingForMemory(c);
    c.refusal = refusalAnswer(status, error);
    writeRefusal(c);
}

void RestApiTcpServer::writeRefusal(Connection& c)
{
    // After the answers to the requests before the refused one, which the HTTP server may still be
    // writing.
    if (!serverIdle(c))
        return;
    // The HTTP server may hold the start of the refused request; it gets no more of it, and
    // nothing it still writes is sent.
    if (c.server)
        c.server->detach();
    disconnect(c.relay, nullptr, this, nullptr);
    c.relay->abort();
    c.client->write(c.refusal);
    c.refusal.clear();
    // Closing with unread request bytes would reset the connection and could destroy the answer
    // before the client reads it; instead the write side is shut once the answer is out and the
    // rest of the request is drained until the peer closes or the linger time is over.
    c.phase = Connection::Phase::Finishing;
    c.client->skip(c.client->bytesAvailable());
    c.client->flush();
    finishIfDone(c);
}

void RestApiTcpServer::drop(QTcpSocket* client)
{
    const std::shared_ptr<Connection> c = m_connections.take(client);
    if (!c)
        return;
    c->dropped = true;
    m_heldTotal -= c->held;
    stopWaitingForMemory(*c);
    disconnect(c->client, nullptr, this, nullptr);
    disconnect(c->relay, nullptr, this, nullptr);
    if (c->server) {
        disconnect(c->server, nullptr, this, nullptr);
        c->server->detach();
    }
    c->client->abort();
    // The HTTP server sees its end close and lets go of it.
    c->relay->abort();
    c->client->deleteLater();
    c->relay->deleteLater();
    // The HTTP server deletes its end when it closes, but not one it stopped reading after a head
    // it could not parse; a second deferred delete is harmless.
    if (c->server)
        c->server->deleteLater();
    openWaiting();
    if (m_connections.isEmpty() && m_waiting.empty()) {
        m_sweepTimer.stop();
        handBackFreedMemory();
    }
    if (m_requestsWaitingForMemory > 0)
        letWaitingRequestsIn();
}

void RestApiTcpServer::openWaiting()
{
    while (!m_waiting.empty() && openConnectionCount() < m_limits.maxConnections) {
        const qintptr descriptor = m_waiting.front();
        m_waiting.pop_front();
        open(descriptor);
        // Outside an accept the HTTP server is not told of the new connection otherwise.
        Q_EMIT newConnection();
    }
    if (!isListening())
        return;
    if (openConnectionCount() >= m_limits.maxConnections && m_waiting.size() >= kMaxWaitingConnections)
        pauseAccepting();
    else
        resumeAccepting();
}

void RestApiTcpServer::letWaitingRequestsIn()
{
    if (m_lettingIn || m_requestsWaitingForMemory == 0)
        return;
    // In the order they began to wait.
    std::shared_ptr<Connection> oldest;
    for (const auto& c : std::as_const(m_connections)) {
        if (c->waitingForMemorySince >= 0 && (!oldest || c->waitingForMemorySince < oldest->waitingForMemorySince))
            oldest = c;
    }
    if (!oldest)
        return;
    // A client that gave up waiting is gone before its answer is built: when many leave at once,
    // the event loop has not yet read their ends.
    if (peerHungUp(*oldest->client)) {
        drop(oldest->client);
        postLettingIn();
        return;
    }
    m_lettingIn = true;
    pump(*oldest);
    m_lettingIn = false;
    // One request a turn: its answer is built on the spot, and what arrives meanwhile is read
    // before the next.
    if (oldest->waitingForMemorySince < 0)
        postLettingIn();
}

void RestApiTcpServer::postLettingIn()
{
    if (m_requestsWaitingForMemory == 0 || m_lettingInPosted)
        return;
    m_lettingInPosted = true;
    QMetaObject::invokeMethod(this, [this] {
        m_lettingInPosted = false;
        letWaitingRequestsIn();
    }, Qt::QueuedConnection);
}

void RestApiTcpServer::makeRoom(qint64 now)
{
    for (const auto& c : std::as_const(m_connections))
        account(*c);
    qint64 memoryWanted = 0;
    for (const auto& c : std::as_const(m_connections)) {
        if (c->waitingForMemorySince >= 0)
            memoryWanted = std::max(memoryWanted, m_heldTotal + c->meter.announcedBodyBytes() - m_limits.memoryBudgetBytes);
    }
    qint64 slotsWanted = qint64(m_waiting.size()) - (m_limits.maxConnections - openConnectionCount());
    if (memoryWanted <= 0 && slotsWanted <= 0)
        return;

    // What a connection would lose by being closed, least first: nothing (it rests between
    // requests), answers it does not read, a request it is slow to send, a request it waits on.
    auto loss = [](const Connection& c) {
        if (c.phase != Connection::Phase::Serving)
            return 1;
        if (c.headWaiting)
            return 3;
        if (c.passing || c.meter.inHead())
            return 2;
        return c.client->bytesToWrite() > 0 ? 1 : 0;
    };
    QList<std::shared_ptr<Connection>> stalled;
    for (const auto& c : std::as_const(m_connections)) {
        if (c->leavingSinceMs >= 0 || now - c->lastActivityMs < m_limits.stallMs)
            continue;
        // Bytes it sent that are not read yet: the wait is the listener's, not the client's.
        if (!c->headWaiting && (c->client->bytesAvailable() > 0 || queuedForReading(c->client) > 0))
            continue;
        stalled.append(c);
    }
    std::sort(stalled.begin(), stalled.end(), [&](const auto& a, const auto& b) {
        const int lossA = loss(*a);
        const int lossB = loss(*b);
        return lossA != lossB ? lossA < lossB : a->lastActivityMs < b->lastActivityMs;
    });
    for (const auto& c : std::as_const(stalled)) {
        if (memoryWanted <= 0 && slotsWanted <= 0)
            break;
        const qint64 freed = heldBytes(*c);
        // A request that waits holds no more than its head: closing it frees a slot, not memory.
        if (slotsWanted <= 0 && (freed == 0 || loss(*c) == 3))
            continue;
        evict(*c, now);
        memoryWanted -= freed;
        --slotsWanted;
    }
    openWaiting();
}

void RestApiTcpServer::evict(Connection& c, qint64 now)
{
    c.leavingSinceMs = now;
    if (c.phase == Connection::Phase::Serving && c.headWaiting)
        refuse(c, 503, "server_busy");
    else if (c.phase == Connection::Phase::Serving && (c.passing || c.meter.inHead()))
        refuse(c, 408, "request_timeout");
    else
        // Resting between requests or not reading its answers: nothing to tell it that it would read.
        drop(c.client);
}

void RestApiTcpServer::sweep()
{
    const qint64 now = m_clock.elapsed();
    const QList<std::shared_ptr<Connection>> connections = m_connections.values();
    for (const auto& c : connections) {
        if (c->dropped)
            continue;
        // A peer that takes its answers shows it here long before its socket has room for more.
        if (c->client->bytesToWrite() > 0 || c->kernelOutput > 0) {
            const qint64 queued = queuedForSending(c->client);
            if (queued < c->kernelOutput)
                c->lastActivityMs = now;
            c->kernelOutput = queued;
        }
        if (c->leavingSinceMs >= 0 ? now - c->leavingSinceMs >= m_limits.lingerMs
                                   : now - c->lastActivityMs >= m_limits.idleTimeoutMs) {
            drop(c->client);
            continue;
        }
        if (c->phase == Connection::Phase::Serving && c->meter.inHead() && now - c->headStartedMs >= m_limits.headTimeoutMs) {
            refuse(*c, 408, "request_timeout");
        } else if (c->phase == Connection::Phase::Serving && c->passing && c->meter.inBody()
                   && now - c->bodyStartedMs
                          >= m_limits.headTimeoutMs + c->meter.announcedBodyBytes() * 1000 / m_limits.minBodyBytesPerSecond) {
            refuse(*c, 408, "request_timeout");
        } else if (c->phase == Connection::Phase::Refusing) {
            // The HTTP server may have read the start of a refused request without answering
            // anything: nothing else tells when its end has gone quiet.
            writeRefusal(*c);
        }
    }
    makeRoom(now);
    letWaitingRequestsIn();
    handBackFreedMemory();
}

void RestApiTcpServer::handBackFreedMemory()
{
    if (m_heldPeak - m_heldTotal < kTrimAfterFreedBytes)
        return;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    m_heldPeak = m_heldTotal;
}

} // namespace quarnel::api::http
