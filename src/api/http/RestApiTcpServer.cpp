#include "api/http/RestApiTcpServer.h"

#include "api/http/RestApiCors.h"

#include <QList>
#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quarnel::api::http {

namespace {

// Written by the listener itself, since the HTTP server never sees the refused request.
QByteArray tooLargeAnswer()
{
    const QByteArray body = QByteArrayLiteral(R"({"error":"body_too_large","ok":false})");
    QByteArray answer = QByteArrayLiteral("HTTP/1.1 413 Payload Too Large\r\n"
                                          "Content-Type: application/json\r\n"
                                          "Connection: close\r\n");
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [name, value] : kCorsHeaders)
        answer += QByteArray(name) + ": " + value + "\r\n";
    return answer + "\r\n" + body;
}

} // namespace

RestApiTcpServer::RestApiTcpServer(RestApiTcpLimits limits, QObject* parent)
    : QTcpServer(parent), m_limits(limits)
{
    m_clock.start();
    m_sweepTimer.setInterval(std::clamp(std::min(m_limits.idleTimeoutMs, m_limits.lingerMs) / 4, 10, 1000));
    connect(&m_sweepTimer, &QTimer::timeout, this, &RestApiTcpServer::sweep);
}

RestApiTcpServer::~RestApiTcpServer()
{
    // The sockets are children and outlive this body; none of their signals may reach the
    // half-destroyed listener.
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        disconnect(it.key(), nullptr, this, nullptr);
    m_connections.clear();
}

void RestApiTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // Accepting is paused at the cap, but connections accepted in the same batch as the one that
    // reached it still arrive here.
    if (m_connections.size() >= m_limits.maxConnections) {
        ::close(int(socketDescriptor));
        return;
    }
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    Connection connection(m_limits.maxRequestBytes);
    connection.lastActivityMs = m_clock.elapsed();
    m_connections.insert(socket, connection);

    // Connected before the HTTP server connects its own (it takes the socket from the pending
    // queue below), so every new chunk is measured before the HTTP server reads and buffers it.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] {
        auto it = m_connections.find(socket);
        if (it != m_connections.end())
            it->lastActivityMs = m_clock.elapsed();
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });

    if (!m_sweepTimer.isActive())
        m_sweepTimer.start();
    addPendingConnection(socket);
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

void RestApiTcpServer::onReadyRead(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (it->refused) {
        if (socket->isTransactionStarted())
            socket->commitTransaction();
        socket->skip(socket->bytesAvailable());
        return;
    }
    it->lastActivityMs = m_clock.elapsed();
    // The HTTP server reads everything available on each notification, so what is available now
    // is what has just arrived.
    m_peekBuffer.resize(socket->bytesAvailable());
    const qint64 fresh = socket->peek(m_peekBuffer.data(), m_peekBuffer.size());
    if (fresh > 0 && !it->meter.feed(m_peekBuffer.constData(), fresh))
        refuse(socket, *it);
}

void RestApiTcpServer::refuse(QTcpSocket* socket, Connection& connection)
{
    connection.refused = true;
    connection.lastActivityMs = m_clock.elapsed();
    // The HTTP server must not read this request: drop its reader and keep only the drain.
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadyRead(socket); });
    if (socket->isTransactionStarted())
        socket->commitTransaction();
    socket->skip(socket->bytesAvailable());

    // Closing with unread request bytes would reset the connection and could destroy the answer
    // before the client reads it; instead the write side is shut once the answer is out and the
    // rest of the request is drained until the peer closes or the linger time is over.
    connect(socket, &QIODevice::bytesWritten, this, [socket] {
        if (socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    socket->write(tooLargeAnswer());
}

void RestApiTcpServer::forget(QTcpSocket* socket)
{
    if (m_connections.remove(socket) == 0)
        return;
    if (m_connections.size() < m_limits.maxConnections && isListening())
        resumeAccepting();
    if (m_connections.isEmpty())
        m_sweepTimer.stop();
}

void RestApiTcpServer::sweep()
{
    const qint64 now = m_clock.elapsed();
    QList<QTcpSocket*> expired;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        const qint64 limit = it->refused ? m_limits.lingerMs : m_limits.idleTimeoutMs;
        if (now - it->lastActivityMs >= limit)
            expired.append(it.key());
    }
    for (QTcpSocket* socket : expired) {
        forget(socket);
        socket->abort();
        // The HTTP server deletes a socket when it disconnects, but not one it stopped listening
        // to after a parse error; a second deferred delete is harmless.
        socket->deleteLater();
    }
}

} // namespace quarnel::api::http
