#pragma once

#include "api/http/HttpRequestMeter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <memory>

class QTcpSocket;

namespace quarnel::api::http {

struct RestApiTcpLimits {
    // A request whose head and body together exceed this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 1024 * 1024;
    // Accepting pauses while this many connections are open.
    int maxConnections = 128;
    // A connection with no bytes taken from it or sent to it for this long is closed.
    int idleTimeoutMs = 30000;
    // A request head must be complete this long after its first byte, whatever trickles in; else
    // 408 and the connection is closed.
    int headTimeoutMs = 10000;
    // While more than this of a connection's answers wait to be sent, its next request is not read.
    qint64 maxPendingOutputBytes = 4 * 1024 * 1024;
    // How long a refused connection is drained before it is cut, so that the client reads the
    // refusal instead of a reset.
    int lingerMs = 2000;
};

// The listener under the HTTP server, and the only reader of its connections. The HTTP server of
// Qt 6.4 buffers a whole request before any handler sees it, reads request heads more loosely than
// HTTP/1.1 asks, serves pipelined requests however fast they come whatever becomes of the answers,
// and keeps every connection for as long as the peer likes. So the HTTP server never gets the
// peer's socket: each accepted connection is relayed through a socket pair, whose other end is the
// socket the HTTP server reads. Request bytes pass only as far as an HttpRequestMeter has read them
// (a head only once it is complete and sound, a body only within the size limit), one request at
// a time and only while the connection's unsent answers stay within their bound; answers pass back
// unchanged. What the HTTP server would never see is answered here: a refused head or body (400,
// 413, 431, 501) and a head that is not complete in time (408), each after the answers to the
// requests before it, with the CORS headers and {"ok": false, "error": code}.
//
// Main thread only (the thread of the HTTP server it is bound to).
class RestApiTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit RestApiTcpServer(RestApiTcpLimits limits = {}, QObject* parent = nullptr);
    ~RestApiTcpServer() override;

    int openConnectionCount() const { return int(m_connections.size()); }
    QTcpSocket* nextPendingConnection() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Connection;

    void open(qintptr socketDescriptor);
    std::shared_ptr<Connection> find(QTcpSocket* client) const;
    void service(QTcpSocket* client);
    void pump(Connection& connection);
    void relayAnswers(Connection& connection);
    bool serverIdle(const Connection& connection) const;
    qint64 pendingOutputBytes(const Connection& connection) const;
    void refuse(Connection& connection, int status, const char* error);
    void writeRefusal(Connection& connection);
    void drop(QTcpSocket* client);
    void sweep();

    RestApiTcpLimits m_limits;
    QElapsedTimer m_clock;
    // Open connections by the peer's socket; main thread only.
    QHash<QTcpSocket*, std::shared_ptr<Connection>> m_connections;
    // Accepted past the cap, oldest first; opened as connections close.
    std::deque<qintptr> m_waiting;
    // Runs while connections are open.
    QTimer m_sweepTimer;
    // Scratch space for the bytes of one read, kept between reads.
    QByteArray m_scratch;
};

} // namespace quarnel::api::http
