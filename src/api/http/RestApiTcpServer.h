#pragma once

#include "api/http/HttpConnection.h"
#include "api/http/HttpMemoryBudget.h"
#include "api/http/RestApiTcpLimits.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <vector>

namespace quarnel::api::http {

// The listener under the HTTP server: it accepts connections, admits their requests against one
// memory budget, decides whose turn it is at the HTTP server, and reclaims the connections that do
// least for what they hold. The HTTP server of Qt 6.4 buffers a whole request before any handler
// sees it, reads request heads more loosely than HTTP/1.1 asks, serves pipelined requests however
// fast they come whatever becomes of the answers, ignores "Connection: close" and "Expect", and keeps
// every connection for as long as the peer likes; so it never gets the peer's socket. Each accepted
// connection is an HttpConnection, which hands the HTTP server one whole, checked request at a time
// through a socket of its own.
//
// - Accepting: up to maxConnections are served at once and maxWaitingConnections more wait for a
//   slot; past those nothing is accepted, and the kernel's backlog holds the rest.
// - Admitting: a body is read while all connections together hold less than the budget, or when it
//   is small and its connection has nothing unsent, or when it is the oldest body in progress (so
//   that bodies that filled the budget between them still end, one by one). A whole request is
//   served when the answer its route gave the last time fits the budget (a route not seen yet counts
//   as large), or when that answer was small, the request is small and its connection has nothing
//   unsent. Requests that fit go first, in order, whatever waits before them.
// - Serving: small answers are built at once; a large one is built once a turn of the event loop,
//   after the small ones that wait, so that health checks, D-Bus and the serial lines are not held
//   behind a run of large builds; the one expected to answer least first.
// - Reclaiming: each connection's pace is what it moved a second since its request began
//   (HttpConnection::paceBytesPerSecond), never counting the time the request waited on the daemon,
//   and looked at only after the grace time. When slots are short (for connections that wait with a
//   request) or memory is, those that rest, or at their pace would need more than a second to move
//   what they hold (a slot counting as 4 KiB), give way, the slowest for what they hold first, and
//   never one whose request waits on the daemon while its answers have all left. One resting or not
//   taking its answers is closed, one slow to send its request gets 408.
//
// Main thread only (the thread of the HTTP server it is bound to).
class RestApiTcpServer : public QTcpServer, private HttpConnection::Host {
    Q_OBJECT
public:
    explicit RestApiTcpServer(RestApiTcpLimits limits = {}, QObject* parent = nullptr);
    ~RestApiTcpServer() override;

    // Connections that hold a slot; those being closed do not.
    int openConnectionCount() const;
    // What the connections hold, as counted against the memory budget.
    qint64 heldBytes() const { return m_budget.held(); }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    qint64 now() const override { return m_clock.elapsed(); }
    HttpMemoryBudget& budget() override { return m_budget; }
    bool mayReadBody(const HttpConnection& connection) override;
    void requestReady(HttpConnection& connection) override;
    void memoryFreed() override;
    void slotFreed(HttpConnection& connection) override;
    void closed(HttpConnection& connection) override;

    void open(qintptr socketDescriptor);
    void openWaiting();
    void gateAccepting();
    bool mayServe(const HttpConnection& connection) const;
    bool answersSmall(const HttpConnection& connection) const;
    // Serves the whole requests that may go now and answer small.
    void serveSmall();
    void serve(HttpConnection& connection);
    void postTurn();
    void turn();
    void readBodiesThatFit();
    qint64 slotsWanted() const;
    qint64 memoryWanted() const;
    void makeRoom();
    void sweep();

    RestApiTcpLimits m_limits;
    QElapsedTimer m_clock;
    HttpMemoryBudget m_budget;
    // Every connection not yet closed: children of the listener.
    std::vector<HttpConnection*> m_connections;
    // Whole requests waiting for the HTTP server, oldest first.
    std::vector<HttpConnection*> m_ready;
    // Accepted past the cap, oldest first; opened as slots free.
    std::deque<qintptr> m_waiting;
    // Set while serveSmall() runs: a request that becomes whole meanwhile joins its loop.
    bool m_serving = false;
    // Fires on the next turn of the event loop, after the sockets have been read: a request that
    // arrived while a large answer was built is read, and served if small, before the next one.
    QTimer m_turnTimer;
    // Runs while connections are open or waiting.
    QTimer m_sweepTimer;
};

} // namespace quarnel::api::http
