#include "api/http/RestApiTcpServer.h"

#include "api/http/RestApiCors.h"

#include <QList>
#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quarnel::api::http {

namespace {

// How much of a peer's bytes is read ahead of the requests it is allowed to send: past it the kernel
// holds the rest, and a peer that sends faster than it is served is slowed down by TCP itself.
constexpr qint64 kReadAheadBytes = 64 * 1024;
// How much of the HTTP server's answers is taken into the peer's socket ahead of the peer reading
// them; the rest waits in the HTTP server's own socket, where the answer already lies, uncopied.
constexpr qint64 kRelayAheadBytes = 256 * 1024;
// Connections accepted past the cap in the same batch as the one that reached it: they wait, as
// they would have in the kernel's backlog, instead of being reset.
constexpr std::size_t kMaxWaitingConnections = 64;

const char* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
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

// Bytes the kernel holds for reading on a socket.
qint64 queuedForReading(const QTcpSocket* socket)
{
    int queued = 0;
    if (socket->socketDescriptor() < 0 || ::ioctl(int(socket->socketDescriptor()), FIONREAD, &queued) != 0)
        return 0;
    return queued;
}

// The HTTP server's end of the socket pair; it reports the peer's addresses as its own, so that a
// request reads as if it came straight from the peer.
class RelayedSocket : public QTcpSocket {
public:
    RelayedSocket(const QTcpSocket& peer, QObject* parent) : QTcpSocket(parent), m_peer(peer.peerAddress()),
        m_peerPort(peer.peerPort()), m_local(peer.localAddress()), m_localPort(peer.localPort())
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

private:
    QHostAddress m_peer;
    quint16 m_peerPort;
    QHostAddress m_local;
    quint16 m_localPort;
};

} // namespace

struct RestApiTcpServer::Connection {
    enum class Phase {
        // Requests pass to the HTTP server.
        Serving,
        // A refusal waits for the answers to the requests before it.
        Refusing,
        // Refused and answered: drained until the peer closes or the linger time is over.
        Lingering,
        // The HTTP server closed its end; what it wrote is sent, then the connection closes.
        Closing,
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
    QPointer<QTcpSocket> server;
    HttpRequestMeter meter;
    // The head of the request in progress, until it is complete and sound.
    QByteArray heldHead;
    Phase phase = Phase::Serving;
    qint64 lastActivityMs = 0;
    qint64 headStartedMs = 0;
    qint64 lingerStartedMs = 0;
    QByteArray refusal;
    // A timed-out head is answered and closed at once: its peer sends nothing more worth draining.
    bool closeAfterRefusal = false;
};

RestApiTcpServer::RestApiTcpServer(RestApiTcpLimits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits)
{
    m_clock.start();
    const int shortest = std::min({m_limits.idleTimeoutMs, m_limits.lingerMs, m_limits.headTimeoutMs});
    m_sweepTimer.setInterval(std::clamp(shortest / 4, 10, 500));
    connect(&m_sweepTimer, &QTimer::timeout, this, &RestApiTcpServer::sweep);
}

RestApiTcpServer::~RestApiTcpServer()
{
    // The sockets are children and outlive this body; none of their signals may reach the
    // half-destroyed listener.
    for (const auto& connection : std::as_const(m_connections)) {
        disconnect(connection->client, nullptr, this, nullptr);
        disconnect(connection->relay, nullptr, this, nullptr);
        if (connection->server)
            disconnect(connection->server, nullptr, this, nullptr);
    }
    m_connections.clear();
    for (const qintptr descriptor : m_waiting)
        ::close(int(descriptor));
}

void RestApiTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Accepting is paused at the cap, but connections accepted in the same batch as the one that
    // reached it still arrive here.
    if (m_connections.size() >= m_limits.maxConnections) {
        if (m_waiting.size() < kMaxWaitingConnections)
            m_waiting.push_back(socketDescriptor);
        else
            ::close(int(socketDescriptor));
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
    auto* relay = new QTcpSocket(this);
    auto* server = new RelayedSocket(*client, this);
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
    relay->setReadBufferSize(kRelayAheadBytes);

    auto connection = std::make_shared<Connection>(client, m_limits.maxRequestBytes);
    connection->relay = relay;
    connection->server = server;
    connection->lastActivityMs = m_clock.elapsed();
    m_connections.insert(client, connection);

    const QPointer<QTcpSocket> guard(client);
    connect(client, &QIODevice::readyRead, this, [this, guard] { service(guard); });
    connect(client, &QIODevice::bytesWritten, this, [this, guard] {
        const std::shared_ptr<Connection> c = find(guard);
        if (!c)
            return;
        c->lastActivityMs = m_clock.elapsed();
        // The refusal is out: the write side is shut and the rest of the request drained.
        if (c->phase == Connection::Phase::Lingering && c->client->bytesToWrite() == 0
            && c->client->socketDescriptor() >= 0)
            ::shutdown(int(c->client->socketDescriptor()), SHUT_WR);
        relayAnswers(*c);
        pump(*c);
    });
    connect(client, &QAbstractSocket::disconnected, this, [this, guard] { drop(guard); });
    connect(relay, &QIODevice::readyRead, this, [this, guard] { service(guard); });
    connect(relay, &QAbstractSocket::disconnected, this, [this, guard] {
        const std::shared_ptr<Connection> c = find(guard);
        if (!c)
            return;
        // What is left of its answers goes out whole: the closed socket is read no more.
        if (c->relay->bytesAvailable() > 0)
            c->client->write(c->relay->readAll());
        if (c->phase == Connection::Phase::Serving || c->phase == Connection::Phase::Refusing) {
            // Closed by the HTTP server (an upgrade it refused, a head it could not read): what it
            // wrote goes out, then the connection ends.
            c->phase = Connection::Phase::Closing;
            c->client->disconnectFromHost();
        }
    });
    // Queued: runs after the HTTP server has read what arrived on its end, so that the next
    // request can be passed on once it is served.
    connect(server, &QIODevice::readyRead, this, [this, guard] { service(guard); }, Qt::QueuedConnection);

    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
    addPendingConnection(server);
    if (m_connections.size() >= m_limits.maxConnections)
        pauseAccepting();
}

QTcpSocket* RestApiTcpServer::nextPendingConnection()
{
    // The base class turns accepting back on whenever a pending connection is taken, which would
    // undo the pause at the cap.
    QTcpSocket* socket = QTcpServer::nextPendingConnection();
    if (m_connections.size() >= m_limits.maxConnections)
        pauseAccepting();
    return socket;
}

std::shared_ptr<RestApiTcpServer::Connection> RestApiTcpServer::find(QTcpSocket* client) const
{
    return m_connections.value(client);
}

void RestApiTcpServer::service(QTcpSocket* client)
{
    // Kept alive across the calls below, which may drop the connection.
    const std::shared_ptr<Connection> c = find(client);
    if (!c)
        return;
    relayAnswers(*c);
    pump(*c);
}

void RestApiTcpServer::relayAnswers(Connection& c)
{
    if (c.relay->bytesAvailable() == 0)
        return;
    while (c.relay->bytesAvailable() > 0 && c.client->bytesToWrite() < kRelayAheadBytes)
        c.client->write(c.relay->read(kRelayAheadBytes - c.client->bytesToWrite()));
    // Sent now rather than on the next turn of the event loop: every hop through the pair would
    // otherwise cost a turn.
    c.client->flush();
}

bool RestApiTcpServer::serverIdle(const Connection& c) const
{
    // Every byte passed on has been read by the HTTP server, which serves a request on the spot:
    // the answers to the requests passed on are written.
    return c.relay->bytesToWrite() == 0
           && (!c.server || (c.server->bytesAvailable() == 0 && queuedForReading(c.server) == 0));
}

qint64 RestApiTcpServer::pendingOutputBytes(const Connection& c) const
{
    return c.client->bytesToWrite() + c.relay->bytesAvailable() + queuedForReading(c.relay)
           + (c.server ? c.server->bytesToWrite() : 0);
}

void RestApiTcpServer::pump(Connection& c)
{
    if (c.phase == Connection::Phase::Refusing)
        writeRefusal(c);
    if (c.phase != Connection::Phase::Serving) {
        // Nothing more of this peer is passed on.
        c.client->skip(c.client->bytesAvailable());
        return;
    }
    while (c.client->bytesAvailable() > 0) {
        const bool atRequestStart = c.meter.atRequestStart();
        // One request at a time, and only while the answers before it are within their bound.
        if (atRequestStart && (!serverIdle(c) || pendingOutputBytes(c) > m_limits.maxPendingOutputBytes))
            return;
        m_scratch.resize(std::min(c.client->bytesAvailable(), kReadAheadBytes));
        const qint64 peeked = c.client->peek(m_scratch.data(), m_scratch.size());
        if (peeked <= 0)
            return;
        const qint64 taken = c.meter.feed(m_scratch.constData(), peeked);
        if (taken > 0) {
            const qint64 now = m_clock.elapsed();
            c.lastActivityMs = now;
            if (atRequestStart)
                c.headStartedMs = now;
            if (c.meter.inHead()) {
                c.heldHead.append(m_scratch.constData(), taken);
            } else {
                if (!c.heldHead.isEmpty()) {
                    c.relay->write(c.heldHead);
                    c.heldHead.clear();
                }
                c.relay->write(m_scratch.constData(), taken);
                c.relay->flush();
            }
            c.client->skip(taken);
        }
        if (c.meter.refused()) {
            refuse(c, c.meter.refusalStatus(), c.meter.refusalError());
            return;
        }
    }
}

void RestApiTcpServer::refuse(Connection& c, int status, const char* error)
{
    c.phase = Connection::Phase::Refusing;
    c.heldHead.clear();
    c.refusal = refusalAnswer(status, error);
    c.closeAfterRefusal = status == 408;
    writeRefusal(c);
}

void RestApiTcpServer::writeRefusal(Connection& c)
{
    // After the answers to the requests before the refused one, which the HTTP server may still be
    // writing.
    relayAnswers(c);
    if (!serverIdle(c) || c.relay->bytesAvailable() > 0 || queuedForReading(c.relay) > 0
        || (c.server && c.server->bytesToWrite() > 0))
        return;
    // The HTTP server may hold the start of the refused request; it gets no more of it.
    disconnect(c.relay, nullptr, this, nullptr);
    c.relay->abort();
    c.client->write(c.refusal);
    c.refusal.clear();
    if (c.closeAfterRefusal) {
        c.phase = Connection::Phase::Closing;
        c.client->disconnectFromHost();
        return;
    }
    // Closing with unread request bytes would reset the connection and could destroy the answer
    // before the client reads it; instead the write side is shut once the answer is out and the
    // rest of the request is drained until the peer closes or the linger time is over.
    c.phase = Connection::Phase::Lingering;
    c.lingerStartedMs = m_clock.elapsed();
    c.client->skip(c.client->bytesAvailable());
}

void RestApiTcpServer::drop(QTcpSocket* client)
{
    const std::shared_ptr<Connection> c = m_connections.take(client);
    if (!c)
        return;
    disconnect(c->client, nullptr, this, nullptr);
    disconnect(c->relay, nullptr, this, nullptr);
    if (c->server)
        disconnect(c->server, nullptr, this, nullptr);
    c->client->abort();
    // The HTTP server sees its end close and lets go of it.
    c->relay->abort();
    c->client->deleteLater();
    c->relay->deleteLater();
    // The HTTP server deletes its end when it closes, but not one it stopped reading after a head
    // it could not parse; a second deferred delete is harmless.
    if (c->server)
        c->server->deleteLater();
    while (m_connections.size() < m_limits.maxConnections && !m_waiting.empty()) {
        const qintptr descriptor = m_waiting.front();
        m_waiting.pop_front();
        open(descriptor);
        // Outside an accept the HTTP server is not told of the new connection otherwise.
        Q_EMIT newConnection();
    }
    if (m_connections.size() < m_limits.maxConnections && isListening())
        resumeAccepting();
    if (m_connections.isEmpty())
        m_sweepTimer.stop();
}

void RestApiTcpServer::sweep()
{
    const qint64 now = m_clock.elapsed();
    QList<QTcpSocket*> expired;
    QList<std::shared_ptr<Connection>> lateHeads;
    QList<std::shared_ptr<Connection>> refusing;
    for (const auto& c : std::as_const(m_connections)) {
        if (c->phase == Connection::Phase::Lingering ? now - c->lingerStartedMs >= m_limits.lingerMs
                                                      : now - c->lastActivityMs >= m_limits.idleTimeoutMs)
            expired.append(c->client);
        else if (c->phase == Connection::Phase::Serving && c->meter.inHead() && now - c->headStartedMs >= m_limits.headTimeoutMs)
            lateHeads.append(c);
        else if (c->phase == Connection::Phase::Refusing)
            refusing.append(c);
    }
    for (QTcpSocket* client : expired)
        drop(client);
    for (const auto& c : lateHeads)
        refuse(*c, 408, "request_timeout");
    // The HTTP server may have read the start of a refused request without answering anything:
    // nothing else tells when its end has gone quiet.
    for (const auto& c : refusing) {
        if (c->phase == Connection::Phase::Refusing)
            writeRefusal(*c);
    }
}

} // namespace quarnel::api::http
