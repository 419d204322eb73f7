#pragma once

#include "api/http/HttpMemoryBudget.h"
#include "api/http/HttpRequestMeter.h"
#include "api/http/RestApiTcpLimits.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <deque>

class QSocketNotifier;
class QTcpSocket;

namespace quarnel::api::http {

// One client connection of the HTTP listener, from its accepted descriptor to its close, serving
// one request at a time. Its bytes and its state change only in the transitions below, so what a
// connection holds, and why it is where it is, has one answer:
//
//   Resting ──first byte──> Head ──whole head──> Admitting ──room──> Body ──whole body──> Ready
//      ^                      │ (no body) ─────────────────────────────────────────────────^ │
//      │                                                                                     │ served
//      ├──── answers within the per-connection bound ─── Sending <── more than the bound ────┤
//      │                                                                                     │ answered
//      └──────────────────────────── (as above) ─── Answering <── answered later ────────────┘
//
//   any state ── refused, "Connection: close", peer done ──> Closing ──taken, drained──> Closed
//
// (A Body goes back to Admitting while the listener has no room for it.) The HTTP server reads
// each whole request from memory through its own end of the connection (a socket with no
// descriptor) and answers it on the spot; its answer goes to the peer's socket as far as the
// kernel takes it, and the rest waits in this connection's output. A connection reads from its
// peer only while it is Resting, in a Head, in a Body the listener has made room for, or Closing
// (where it drains), so that TCP itself slows a client that sends faster than it is served. The
// request heads and bodies are checked byte by byte by an HttpRequestMeter; what it refuses, and
// what the listener refuses (408 for a head or body that is late, 503 for a request the daemon
// cannot serve), is answered here with the CORS headers and {"ok": false, "error": code}, after
// the answers to the requests before it.
//
// Its client is judged only by what it controls. It has the turn to send while the connection reads
// its request; a turn starts anew whenever the client moves (RestApiTcpLimits::progressBytes, or the
// end of a head or a body) and whenever the daemon gives it room for its body. It has answers to take
// while they wait for it in the kernel, and is judged by the last byte it took of them, since its
// kernel acknowledges what it reads only in steps, and, when sockets are short, by its pace over the
// time they waited (belowPace). Time spent waiting on the daemon never counts, and a request whose
// bytes are already in the kernel is never taken for a late one: the daemon, not the client, is
// behind then.
//
// A connection holds its slot for one exchange at a time while others wait: asked to give way, it
// serves what its client had sent by then, puts "Connection: close" on the last answer and closes.
// A HEAD request is served as its GET, and its answer leaves without the body, as every refusal of
// a HEAD does.
//
// A close loses no answer: the write side is shut once the last answer is in the kernel, what the
// client still sends is drained, and the descriptor is kept while the client takes its answers, at
// its own pace. It is cut only when the client took nothing for the reader's grace; else it closes
// once the client has ended its side, or a linger time after it took the last byte.
//
// One thread: its listener's.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    using Time = HttpTime;

    enum class State {
        // Between requests: no byte of the next one yet, answers within their bound.
        Resting,
        // Some of a head.
        Head,
        // A whole head whose body waits for the listener to make room before it is read.
        Admitting,
        // The body of a request the listener made room for.
        Body,
        // A whole request, waiting for its turn at the HTTP server.
        Ready,
        // Handed to the HTTP server, whose route chose to answer later (DeferredAnswer): nothing
        // more is read until the answer is written. It ends for sure: the answer is written, or
        // whoever holds it lets it go unsent, and the connection is refused (500) and closes.
        Answering,
        // Answered, with more than the per-connection bound of answers unsent: the next request
        // waits.
        Sending,
        // No request is read any more: the answers that wait leave, the write side is shut, and
        // what the peer still sends is drained until it closes or nothing moves for the linger time.
        Closing,
        // The descriptor is closed; the listener has let go of the connection.
        Closed,
    };

    // What a connection asks of the listener that owns it.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Time now() const = 0;
        virtual HttpMemoryBudget& budget() = 0;
        // What the whole request's cost hangs on, as its route tells from its key (route()) and its
        // whole body (empty when not known): whether it may change what the daemon stores (expensive
        // work, served in turns), and the key its answers are known by.
        virtual RequestWeight weigh(const QByteArray& route, QByteArrayView body) = 0;
        // Whether the body of the connection may be read now.
        virtual bool mayReadBody(const HttpConnection& connection) = 0;
        // The connection holds a whole request, to be served with serve().
        virtual void requestReady(HttpConnection& connection) = 0;
        // The answer its route gave later (DeferredAnswer) is written: lastAnswerBytes() and route()
        // tell of it, before the connection reads on.
        virtual void answeredLater(HttpConnection& connection) = 0;
        // What the connections hold together fell.
        virtual void memoryFreed() = 0;
        // The connection no longer holds a slot (it is Closing or Closed).
        virtual void slotFreed(HttpConnection& connection) = 0;
        // The connection is Closed; the host deletes it later.
        virtual void closed(HttpConnection& connection) = 0;
    };

    // Takes over the descriptor of an accepted connection; reading begins with start().
    HttpConnection(int descriptor, Host& host, const RestApiTcpLimits& limits, QObject* parent = nullptr);
    ~HttpConnection() override;

    // The HTTP server's end of the connection, to be handed to it once.
    QTcpSocket* serverEnd() const;
    void start();

    State state() const { return m_state; }
    bool holdsSlot() const
    {
        return !m_besideTheCap && m_refusalOnHead == 0 && m_state != State::Closing && m_state != State::Closed;
    }
    // What it holds as counted against the budget: request bytes that arrived, and its answers not
    // yet taken by its client, in the daemon and in the kernel.
    qint64 heldBytes() const;
    // Its answers not yet taken by its client, in the daemon and in the kernel.
    qint64 unsentBytes() const;
    // The bytes of the request in progress parsed so far, head and body.
    qint64 requestBytes() const { return m_parsed; }
    // The key the request in progress is weighed by: its route (HttpMemoryBudget::routeOf) once its
    // head is whole, and once the request is whole the key its answers are known by
    // (RequestWeight::answerKey), which for a command names its action too.
    const QByteArray& route() const { return m_route; }
    // The request in progress, head and body, is known to be no larger than this.
    bool requestWithin(qint64 bytes) const;
    // The whole request waiting to be served (Ready) may change what the daemon stores.
    bool change() const { return m_change; }
    // Orders the whole heads of all connections: the lower, the earlier.
    quint64 headTicket() const { return m_headTicket; }
    // Its client has had the turn to send for its grace time without moving, with nothing it sent
    // waiting in the kernel, or has had answers waiting for it for the reader's grace without taking
    // a byte: it gives way when room is short. What the client has taken of its answers is as last
    // learned (refreshKernelQueue).
    bool stalled(Time now) const;
    // Its client has had answers waiting for it in the kernel and has fallen behind the pace the
    // daemon promises (RestApiTcpLimits::guaranteedReadBytesPerSecond), over the time they waited,
    // by more than that pace takes in the reader's grace: it takes its answers slower than promised.
    // What it has taken is as last learned (refreshKernelQueue).
    bool belowPace(Time now) const;
    // What its client has taken a second over the time its answers have waited for it in the
    // kernel; the lower, the slower.
    double takenPerSecond(Time now) const;
    // Resting between requests with nothing to send, past the first-byte grace if it has sent
    // nothing yet: closing it loses nothing.
    bool restsIdle(Time now) const;
    // It holds a slot and its client has sent not one byte since it connected, none waiting in the
    // kernel either: closing it loses nothing anyone asked for.
    bool silent() const;
    // Since when the client that stalled has done nothing of what it had to do; the earlier, the
    // less it does.
    Time stalledSince() const;
    // When it was given its slot; the earlier, the longer it has been served.
    Time openedAt() const { return m_openedAt; }
    // When it was accepted: before it was given its slot, when it waited for one.
    Time acceptedAt() const { return m_acceptedAt; }
    // Before start(): it was accepted then, and waited for its slot since.
    void setAcceptedAt(Time at) { m_acceptedAt = at; }
    // Asked to give its slot up (giveWay) and still holding it.
    bool givesWay() const { return m_giveWayAt >= 0 && holdsSlot(); }
    // The size of the last answer, whether it was a 404 (which says nothing of the route), and
    // whether its body was a shared answer (SharedAnswer).
    qint64 lastAnswerBytes() const { return m_lastAnswerBytes; }
    bool lastAnswerNotFound() const { return m_lastAnswerNotFound; }
    bool lastAnswerShared() const { return m_lastAnswerShared; }
    // The last request served was a HEAD: what it sent says nothing of what it cost.
    bool lastRequestWasHead() const { return m_headOnly; }

    // Ready: hands the request to the HTTP server, which answers it before this returns, or later
    // when its route chose to (answerLater()). A request that waited for its turn, or whose answer
    // may take long to build, is dropped instead, unanswered, when its client has reset the
    // connection meanwhile; a change also when its client has ended its side of the connection:
    // nobody may be left to learn that it was applied. The answers before it still leave.
    void serve(bool waited, bool change = false);
    // Admitting: reads the body.
    void readBody();
    // Answers with the listener's own refusal after the answers before it, then closes. A refusal
    // of a HEAD has no body.
    void refuse(int status, const char* error);
    // Before start(): it holds no slot, and refuses the first request it reads once its head is
    // whole, so that the refusal is framed for the request's method.
    void refuseFirstRequest(int status, const char* error);
    // Closes at once; what is unsent is dropped, and the kernel told to drop it too.
    void close();
    // Closing, and its client has taken every answer and the end of the stream: closing it loses
    // nothing.
    bool tookEverything() const;
    // Closes once what the client has sent meanwhile is read, so that the close is no reset.
    void closeAfterDraining();
    // Gives its slot up at the end of the exchange under way: what its client has sent so far is
    // served, the last answer says "Connection: close", and the connection closes. At once when
    // there is nothing left to serve.
    void giveWay();
    // Before start(): it is served without a slot, for its first request only, whose answer says
    // "Connection: close"; what the client sent behind that request is drained, not served.
    void serveBesideTheCap();
    // The connection whose end the HTTP server handed a route's responder (QHttpServerResponder::
    // socket()); null for a socket of another kind.
    static HttpConnection* ofServerEnd(const QTcpSocket* socket);
    // Its request is in the hands of its route's handler right now (inside serve()).
    bool inHandler() const { return m_inHandler; }
    // Told once the route's handler has returned, by what reads back its choice (DeferredAnswer):
    // the answer is held, to be sent later.
    void answerLater();
    // Around the writing of an answer that comes later: false when there is nothing to answer any
    // more (the connection was closed or refused meanwhile).
    bool beginLaterAnswer();
    void laterAnswerWritten();
    // Learns what the peer has taken of the answers in the kernel.
    void refreshKernelQueue();
    // Applies the deadlines: head, body, idle, linger and a request waiting too long.
    void checkDeadlines(Time now);

private:
    class ServerEnd;

    // A piece of the output: bytes of the connection's own, or the body of a shared answer, which
    // the budget counts once for every connection that holds it.
    struct OutPiece {
        QByteArray bytes;
        bool shared = false;
    };

    void setState(State state);
    // Where the answer about to be written starts, and whether it ends the connection.
    void beginAnswer();
    // After the answer of a request is written: the client's turn again, and the next request.
    void answered(bool later = false);
    // Its answer goes without a body.
    bool refusalIsForHead() const;
    // The last answer of the exchange: nothing the client sent after it is served.
    bool lastOfExchange() const;
    // Reads and drops what the client sent, so that a close does not answer it with a reset.
    void drainInput();
    void onReadable();
    void onWritable();
    // Reads the requests that are here, and tells the listener of a whole one.
    void readRequests();
    void parse();
    void headComplete();
    void enterBody();
    void requestComplete();
    // What the HTTP server writes of an answer: its head, gathered until whole, then its body.
    void takeAnswer(const char* data, qint64 size);
    void endAnswerHead();
    void takeAnswerBody(const char* data, qint64 size);
    void appendOwn(const char* data, qint64 size);
    void appendShared(const QByteArray& body);
    // Hands the kernel what waits, then `extra` (not yet in the output), as far as it takes them in
    // one call; returns how much of `extra` it took, or -1 after an error that closed the
    // connection. `kernelFull`: the kernel took less than it was offered.
    qint64 send(const char* extra, qint64 extraSize, bool* kernelFull);
    // Drops what the kernel took off the front of the output.
    void consumeOutput(qint64 bytes);
    void clearOutput();
    void flush();
    void outputMoved();
    void beginClosing();
    // Bytes moved: read from the client, or taken by it. A phase that ended (a head, a body, the
    // answers) is a move whatever its size.
    void moved(bool phaseEnded = false);
    // The client has something to do from now on.
    void newTurn(Time now);
    qint64 movedBytes() const { return m_bytesRead + (m_bytesSentToKernel - m_kernelQueued); }
    // Where in the stream of the client's bytes the requests handed on so far end, with the one in
    // progress as far as it was parsed.
    qint64 parsedUpTo() const { return m_bytesRead - (m_in.size() - m_parsed); }
    // What the kernel holds of the client's bytes, not yet read.
    qint64 pendingInput() const;
    // Asks the kernel what it still holds of the answers; true when the peer took some.
    bool learnKernelQueue();
    // What a client at the promised pace takes in this time.
    qint64 paceBytes(Time::duration time) const;
    // Reads from its peer in this state.
    bool reads() const;
    // A read now would find bytes of the peer: the daemon is behind, not the client.
    bool inputWaits() const;
    // The one way what the connection holds of its own reaches the budget.
    void account();
    // Ends every transition: counts what is held, and reads and writes only as the state allows.
    void settle();

    Host& m_host;
    const RestApiTcpLimits& m_limits;
    int m_descriptor;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    // A child of the connection; the HTTP server may delete it first, when it gives up on it.
    QPointer<ServerEnd> m_end;
    HttpRequestMeter m_meter;
    State m_state = State::Resting;

    // Bytes read from the peer: the request in progress, then what followed it.
    QByteArray m_in;
    // How much of m_in the meter has taken: the request in progress so far.
    qsizetype m_parsed = 0;
    // Answers and refusals not yet written, in order, the first from m_outOffset on.
    std::deque<OutPiece> m_out;
    qsizetype m_outOffset = 0;
    // What the pieces of m_out hold together, and what its pieces of the connection's own hold.
    qint64 m_outBytes = 0;
    qint64 m_ownOutBytes = 0;

    QByteArray m_route;
    bool m_closesAfterAnswer = false;
    bool m_expectsContinue = false;
    // Head and body of the request in progress as its head announced them; -1 for a chunked body.
    qint64 m_announcedRequestBytes = -1;
    // The size of its head, and whether the whole request may change what the daemon stores.
    qsizetype m_headBytes = 0;
    bool m_change = false;
    quint64 m_headTicket = 0;
    // Where the head of the answer being written starts in the last piece of the output, until the
    // head is whole; then -1.
    qsizetype m_answerHeadAt = -1;
    // The answer being written ends the connection: it carries "Connection: close".
    bool m_answerCloses = false;
    // The request in progress, once its head is whole, is a HEAD: its answer leaves without its
    // body.
    bool m_headOnly = false;
    qint64 m_lastAnswerBytes = 0;
    bool m_lastAnswerNotFound = false;
    bool m_lastAnswerShared = false;
    // Bytes of answers the connection kept, all told.
    qint64 m_answeredBytes = 0;

    // Bytes read from the peer, and bytes handed to the kernel.
    qint64 m_bytesRead = 0;
    qint64 m_bytesSentToKernel = 0;
    // What the kernel held unsent or unacknowledged when last asked, plus what was written since.
    qint64 m_kernelQueued = 0;
    // When a byte last moved either way (what a closing connection is drained by), and when the
    // client's turn began, with what had moved then.
    Time m_lastMoved;
    Time m_turnSince;
    qint64 m_movedAtTurn = 0;
    // When the client last took a byte of its answers, or was given one.
    Time m_tookSince;
    // Since when its answers have waited for it in the kernel, the kernel not found empty since, and
    // what its client has taken of them meanwhile: its pace.
    Time m_owedSince;
    qint64 m_takenSinceOwed = 0;
    // How far its client was behind the promised pace when it last took something (or was first
    // given answers), and when that was. Taking more than the pace asks earns nothing ahead.
    qint64 m_behindPace = 0;
    Time m_behindPaceAt;
    // When it was given its slot.
    Time m_openedAt;
    Time m_acceptedAt;
    // Asked to give way: the requests that begin before this point of the client's stream are
    // served, no other; -1 while it keeps its slot.
    qint64 m_giveWayAt = -1;
    // Served without a slot (serveBesideTheCap).
    bool m_besideTheCap = false;
    // refuseFirstRequest(): the status and error of the refusal; 0 when it serves its requests.
    int m_refusalOnHead = 0;
    const char* m_refusalOnHeadError = "";
    // The request is in its route's handler; the route answers later (answerLater); the HTTP
    // server read the whole request; what the connection had answered before the answer being
    // written.
    bool m_inHandler = false;
    bool m_answerLater = false;
    bool m_readWhole = false;
    qint64 m_answeredBefore = 0;
    Time m_headStarted;
    Time m_bodyStarted;
    Time m_waitingSince;
    bool m_shutDown = false;
    // The peer sends no more.
    bool m_peerDone = false;
    // What the budget has counted for this connection.
    qint64 m_counted = 0;
};

// Whether the peer of a socket has reset it or closed both its ends.
bool peerGone(int descriptor);
// The same, or the peer has ended its side of the stream (sends no more).
bool peerLeft(int descriptor);
// The same, read from what poll() reported of a socket.
bool reportsPeerGone(short revents);

} // namespace quarnel::api::http
