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
    // Connections served at once; those past it wait for a slot.
    int maxConnections = 128;
    // A connection with no bytes taken from it or sent to it for this long is closed.
    int idleTimeoutMs = 30000;
    // A request head must be complete this long after its first byte, whatever trickles in; else
    // 408 and the connection is closed.
    int headTimeoutMs = 10000;
    // A body must be complete the head timeout after its head was passed on, plus the time its
    // announced length takes at this rate (a whole 1 MiB body: about four and a half minutes);
    // else 408 and the connection is closed.
    qint64 minBodyBytesPerSecond = 4096;
    // While more than this of a connection's answers wait to be sent, its next request is not
    // passed on.
    qint64 maxPendingOutputBytes = 4 * 1024 * 1024;
    // What all connections together may hold: unsent answers, request bytes read ahead and not yet
    // passed on, and the bodies of the requests passed on. Past it, requests wait their turn as
    // memory is freed; those whose route answered small the last time, without a body and from a
    // connection whose answers all left, go on. Room for several clients fetching the largest lists
    // at once; the answer being built and the allocator's own slack come on top (about as much
    // again under a flood of large answers), and a small gateway may have 256 MiB in all.
    qint64 memoryBudgetBytes = 16 * 1024 * 1024;
    // While connections wait for a slot or requests for memory, a connection that has moved no
    // byte for this long is closed to make room.
    int stallMs = 500;
    // How long a connection that is done is drained before it is cut, so that the client reads
    // the last answer instead of a reset.
    int lingerMs = 2000;
};

// The listener under the HTTP server, and the only reader of its connections. The HTTP server of
// Qt 6.4 buffers a whole request before any handler sees it, reads request heads more loosely than
// HTTP/1.1 asks, serves pipelined requests however fast they come whatever becomes of the answers,
// ignores "Connection: close" and "Expect", and keeps every connection for as long as the peer
// likes. So the HTTP server never gets the peer's socket: each accepted connection's requests are
// relayed to it through a socket pair, whose other end is the socket the HTTP server reads. Request
// bytes pass only as far as an HttpRequestMeter has read them (a head only once it is complete and
// sound, a body only within the size limit), one request at a time and only while the memory of
// the connection and of all connections together is within its bound. The HTTP server's answers
// skip the pair: what it writes to its socket goes straight into the peer's. What the HTTP server
// would never see is answered here: a refused head or body (400, 413, 417, 431, 501, 505), a head
// or body that is not complete in time (408) and a request that waited while its connection was
// closed to make room (503), each after the answers to the requests before it, with the CORS
// headers and {"ok": false, "error": code}.
//
// Main thread only (the thread of the HTTP server it is bound to).
class RestApiTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit RestApiTcpServer(RestApiTcpLimits limits = {}, QObject* parent = nullptr);
    ~RestApiTcpServer() override;

    // Connections that hold a slot; those being closed do not.
    int openConnectionCount() const;
    // What the connections hold, as counted against the memory budget.
    qint64 heldBytes() const;
    QTcpSocket* nextPendingConnection() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Connection;
    class RelayedSocket;

    void open(qintptr socketDescriptor);
    std::shared_ptr<Connection> find(QTcpSocket* client) const;
    void postService(Connection& connection);
    void service(QTcpSocket* client);
    void pump(Connection& connection);
    void pumpRequests(Connection& connection);
    // True once the request whose head waits is passed on to the HTTP server.
    bool pass(Connection& connection);
    void deliver(Connection& connection);
    void stopWaitingForMemory(Connection& connection);
    void requestDone(Connection& connection);
    void finishIfDone(Connection& connection);
    bool serverIdle(const Connection& connection) const;
    qint64 heldBytes(const Connection& connection) const;
    void account(Connection& connection);
    void countHeld(Connection& connection, qint64 delta);
    void refuse(Connection& connection, int status, const char* error);
    void writeRefusal(Connection& connection);
    void drop(QTcpSocket* client);
    void openWaiting();
    void letWaitingRequestsIn();
    void postLettingIn();
    void makeRoom(qint64 now);
    void evict(Connection& connection, qint64 now);
    void sweep();
    void handBackFreedMemory();

    RestApiTcpLimits m_limits;
    QElapsedTimer m_clock;
    // Open connections by the peer's socket; main thread only.
    QHash<QTcpSocket*, std::shared_ptr<Connection>> m_connections;
    // Accepted past the cap, oldest first; opened as slots free.
    std::deque<qintptr> m_waiting;
    // Connections whose complete head waits for the memory budget.
    int m_requestsWaitingForMemory = 0;
    // What the connections held when each was last looked at: the sum of their own counts.
    qint64 m_heldTotal = 0;
    // The size of the last answer of each route (method and path), by route.
    QHash<QByteArray, qint64> m_answerBytes;
    // Numbers the waits for memory, so that the oldest is known.
    qint64 m_memoryWaits = 0;
    // Set while a waiting request is being let in, which can drop connections and so call back.
    bool m_lettingIn = false;
    bool m_lettingInPosted = false;
    bool m_roomPosted = false;
    // The most held since memory was last handed back to the system.
    qint64 m_heldPeak = 0;
    // Runs while connections are open or waiting.
    QTimer m_sweepTimer;
    // Scratch space for the bytes of one read, kept between reads.
    QByteArray m_scratch;
};

} // namespace quarnel::api::http
