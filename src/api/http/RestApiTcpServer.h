#pragma once

#include "api/http/HttpRequestMeter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

namespace quarnel::api::http {

struct RestApiTcpLimits {
    // A request whose head and body together exceed this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 1024 * 1024;
    // Accepting pauses while this many connections are open.
    int maxConnections = 128;
    // A connection with no bytes read or written for this long is closed.
    int idleTimeoutMs = 30000;
    // How long a refused connection is drained before it is cut, so that the client reads the 413
    // instead of a reset.
    int lingerMs = 2000;
};

// The listener under the HTTP server. The HTTP server of Qt 6.4 buffers a whole request before any
// handler sees it and keeps every connection for as long as the peer likes; this listener sees each
// connection's bytes before the HTTP server does, so it can refuse an oversized request while it
// arrives, keep the number of open connections (and descriptors) bounded and close idle ones.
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
    struct Connection {
        explicit Connection(qint64 maxRequestBytes) : meter(maxRequestBytes) {}
        HttpRequestMeter meter;
        qint64 lastActivityMs = 0;
        // Answered 413; drained until the peer closes or the linger time is over.
        bool refused = false;
    };

    void onReadyRead(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, Connection& connection);
    void forget(QTcpSocket* socket);
    void sweep();

    RestApiTcpLimits m_limits;
    QElapsedTimer m_clock;
    // Open connections by socket; main thread only.
    QHash<QTcpSocket*, Connection> m_connections;
    // Runs while connections are open.
    QTimer m_sweepTimer;
    // Scratch space for the newly arrived bytes of one notification, kept between notifications.
    QByteArray m_peekBuffer;
};

} // namespace quarnel::api::http
