#pragma once

#include "api/http/HttpConnection.h"
#include "api/http/HttpMemoryBudget.h"
#include "api/http/RestApiTcpLimits.h"

#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace quarnel::api::http {

// The listener under the HTTP server: it accepts connections, admits their requests against one
// memory budget, decides whose turn it is at the HTTP server, and reclaims the connections whose
// clients do nothing with what they hold. The HTTP server of Qt 6.4 buffers a whole request before
// any handler sees it, reads request heads more loosely than HTTP/1.1 asks, serves pipelined
// requests however fast they come whatever becomes of the answers, ignores "Connection: close" and
// "Expect", and keeps every connection for as long as the peer likes; so it never gets the peer's
// socket. Each accepted connection is an HttpConnection, which hands the HTTP server one whole,
// checked request at a time through a socket of its own.
//
// The rules, each in one place below, with the numbers a deployment tunes in RestApiTcpLimits:
// - Accepting (incomingConnection, gateAccepting): up to maxConnections are served at once and
//   maxWaitingConnections more wait for a slot, those that have sent a request going first; past
//   those nothing is accepted, and the kernel's backlog holds the rest. For each client in the
//   backlog, a connection that has sent nothing for the silent grace (RestApiTcpLimits::silentGraceMs)
//   gives way, the one silent longest first, whether it waits for a slot or holds one
//   (giveWayToArrivals), and accepting goes on: a flood of connections that send nothing keeps no
//   client that speaks out, and while nobody waits in the backlog a silent one keeps its place. One not given a slot within maxSlotWaitMs, or with a request within the
//   grace while clients are left in the backlog, gets 503 (settleWaiting): nothing waits without an
//   answer. One whose first request is small and for a
//   route that answers small is served beside the cap, for that exchange, at once: cheap requests
//   never queue behind exchanges that hold every slot.
// - Reading bodies (mayReadBody): while all connections together hold less than the budget, or when
//   the request is small and its connection has nothing unsent, or when it is the oldest body in
//   progress (so that bodies that filled the budget between them still end, one by one).
// - Serving (mayServe): a whole request is served when the answer its key gave the last time
//   (HttpMemoryBudget) fits beside what is held, its own bytes left out; or when its key answers
//   small, the request is small and its connection has nothing unsent; or when the requests that
//   wait to be served are all that is held. The key is the route's, and on a route whose answers
//   differ by what the body asks, the route's and what it asks (a command's action: weigh), so that
//   what one action answered never prices another. Small answers, and shared ones (SharedAnswer,
//   which cost no build and count once), are served at once; larger ones, and changes (as their
//   routes tell, Weigher), are served in turns of the event loop (turn), after the small ones that wait, until
//   the turn has spent its time budget (RestApiTcpLimits::turnBudgetMs), so that health checks,
//   D-Bus and the serial lines wait about one budget whatever clients queue. A large
//   request that would make the large ones waiting expect more than maxWaitingLargeAnswerBytes
//   together, a shared answer counted once, gets 503 at once.
// - Making room (makeRoom): when a connection that waits for a slot has sent its request, or when
//   memory is short for what waits, connections give way, the one that loses least first: one
//   resting between requests is closed (after its first-byte grace if it has sent nothing yet); one
//   whose client stalled (HttpConnection::stalled) is refused, 408 while it sends its request, or
//   closed when it takes none of its answers; then, for a slot, the one served longest serves what
//   its client had sent and closes (HttpConnection::giveWay). A client taking its answer is never
//   cut, and a request waiting on the daemon with its answers all taken never gives way. When every
//   socket is taken and clients wait in the backlog, sockets are made room for too, in whatever state
//   their connections are: after those that have sent nothing (above, giveWayToArrivals), one whose
//   client has taken everything goes, then those above, then one
//   whose client takes its answers slower than the pace the daemon promises
//   (HttpConnection::belowPace) is cut, the slowest first; one at that pace or faster keeps every
//   answer whole.
//
// Main thread only (the thread of the HTTP server it is bound to).
class RestApiTcpServer : public QTcpServer, private HttpConnection::Host {
    Q_OBJECT
public:
    // What a request's cost hangs on, as the routes tell from its route key (HttpMemoryBudget::routeOf)
    // and its whole body (empty when not known): whether it may change what the daemon stores, and
    // the key its answers are known by (RequestWeight).
    using Weigher = std::function<RequestWeight(const QByteArray& route, QByteArrayView body)>;

    explicit RestApiTcpServer(RestApiTcpLimits limits = {}, HttpClock clock = &std::chrono::steady_clock::now,
                              QObject* parent = nullptr);
    ~RestApiTcpServer() override;

    // Connections that hold a slot; those being closed do not.
    int openConnectionCount() const;
    // Connections accepted past the cap that wait for a slot.
    int waitingConnectionCount() const { return int(m_waiting.size()); }
    // Every client socket it holds, whatever its state.
    int socketCount() const;
    // From the start of the daemon's stop: a request that may change stored data, ready now or
    // later, is refused with 503 and Retry-After rather than served after the last save.
    void refuseChanges();
    // Runs right after the changes of a turn were served: what they wait for (the one save of each
    // file they changed) then runs in the same turn, not one later.
    void setAfterChanges(std::function<void()> afterChanges) { m_afterChanges = std::move(afterChanges); }
    // Tells the changes from the reads, and the actions of a route apart; without one, every
    // request is weighed as a change of its route.
    void setWeigher(Weigher weigher) { m_weigher = std::move(weigher); }
    // What the connections hold, as counted against the memory budget.
    qint64 heldBytes() const { return m_budget.held(); }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Waiting {
        qintptr descriptor;
        HttpTime accepted;
        // Its first request has been weighed whole and is not cheap: it is not peeked at again.
        bool expensive = false;
    };

    HttpTime now() const override { return m_clock(); }
    HttpMemoryBudget& budget() override { return m_budget; }
    RequestWeight weigh(const QByteArray& route, QByteArrayView body) override;
    bool mayReadBody(const HttpConnection& connection) override;
    void requestReady(HttpConnection& connection) override;
    void answeredLater(HttpConnection& connection) override;
    // What a route answered, for the requests of it that come.
    void learnAnswer(const HttpConnection& connection, const QByteArray& route);
    void memoryFreed() override;
    void slotFreed(HttpConnection& connection) override;
    void closed(HttpConnection& connection) override;

    // Beside the cap: served without a slot, for the one exchange its client has sent.
    void open(qintptr socketDescriptor, HttpTime accepted, bool besideTheCap = false);
    // Weighs the first request of a connection that waits, as far as it is here: cheap when its head
    // is whole and sound, it is small, body included, and its key answers small; nothing yet
    // while its head, or a body small enough to look at, is not whole.
    std::optional<bool> asksSomethingCheap(qintptr descriptor);
    void openWaiting();
    // How many clients wait in the kernel's backlog, not accepted while the listener is full.
    int clientsInBacklog() const;
    // Stops accepting while every socket or slot is taken; starts again once there is room, and
    // after a failed accept (out of descriptors) at the next call, which a close or a sweep makes.
    void gateAccepting();
    void acceptFailed(QAbstractSocket::SocketError error);
    // What poll() reports of each connection that waits, in their order (0 where it fails): its
    // input (POLLIN), or its peer gone (POLLERR, POLLHUP).
    std::vector<short> pollWaiting() const;
    // Clients wait in the kernel's backlog, not accepted while the listener is full: for each, a
    // connection that has sent nothing for the silent grace gives way, the one silent longest first,
    // whether it waits for a slot or holds one. Returns how many are left without one. Keeps
    // `waitingRevents` in step with those that stay.
    int giveWayToArrivals(std::vector<short>& waitingRevents);
    // Makes way for the clients in the backlog (giveWayToArrivals); closes the connections that wait
    // and are gone; serves those that ask something cheap beside the cap; refuses those that waited
    // for a slot too long, or with a request for the grace while clients are left in the backlog.
    // Keeps `waitingRevents` in step with those that stay.
    void settleWaiting(std::vector<short>& waitingRevents);
    // A small request on a connection with nothing unsent: it may pass a full budget.
    bool smallOnIdleConnection(const HttpConnection& connection) const;
    // What the whole requests waiting to be served hold together, as mayServe() weighs them.
    qint64 readyBytes() const;
    bool mayServe(const HttpConnection& connection, qint64 readyBytes) const;
    bool answersSmall(const HttpConnection& connection) const;
    // Its route answers small, or with a shared body: no build to take turns for.
    bool servedAtOnce(const HttpConnection& connection) const;
    // What the large requests waiting to be served, and this one, expect to be answered; a shared
    // answer counts once however many wait for it.
    qint64 waitingLargeAnswerBytes(const HttpConnection& with) const;
    // Serves the whole requests that may go now and answer small; `fresh` has only just come.
    void serveSmall(const HttpConnection* fresh = nullptr);
    void serve(HttpConnection& connection, bool waited);
    // The changes that wait, one per connection, until `until` (one at least when `first`), then
    // their save. True when one was served.
    bool serveChanges(HttpTime until, bool first);
    // The larger answers that may be built, the one expected to answer least first, until `until`
    // (one at least when `first`). True when one was served.
    bool serveLarge(HttpTime until, bool first);
    void postTurn();
    void turn();
    void readBodiesThatFit();
    qint64 slotsWanted(const std::vector<short>& waitingRevents) const;
    qint64 memoryWanted() const;
    // Every socket is taken: as many as wait in the backlog.
    qint64 socketsWanted() const;
    // `waitingRevents` as pollWaiting() gave them just before.
    void makeRoom(const std::vector<short>& waitingRevents);
    void sweep();

    RestApiTcpLimits m_limits;
    HttpClock m_clock;
    HttpMemoryBudget m_budget;
    // Every connection not yet closed: children of the listener.
    std::vector<HttpConnection*> m_connections;
    // Whole requests waiting for the HTTP server, oldest first.
    std::vector<HttpConnection*> m_ready;
    // Accepted past the cap, oldest first; opened as slots free.
    std::deque<Waiting> m_waiting;
    // Set while serveSmall() runs: a request that becomes whole meanwhile joins its loop.
    bool m_serving = false;
    // An accept failed; accepting waits for a descriptor to be freed. Said once until one succeeds.
    bool m_acceptFailed = false;
    bool m_acceptFailureLogged = false;
    bool m_refusingChanges = false;
    std::function<void()> m_afterChanges;
    Weigher m_weigher;
    // The larger answers that could have gone waited through a turn whose changes spent its budget:
    // they go first in the next, so that neither kind of work waits for ever behind the other.
    bool m_largeFirst = false;
    // Fires on the next turn of the event loop, after the sockets have been read: a request that
    // arrived while a large answer was built is read, and served if small, before the next one.
    QTimer m_turnTimer;
    // Runs while connections are open or waiting.
    QTimer m_sweepTimer;
    int m_sweepInterval = 100;
};

} // namespace quarnel::api::http
