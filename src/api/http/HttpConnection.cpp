#include "api/http/HttpConnection.h"

#include "api/http/HttpMemoryBudget.h"
#include "api/http/RestApiCors.h"
#include "api/http/SharedAnswer.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quarnel::api::http {

namespace {

// Read from a peer at a time: past what the connection reads, the kernel holds the rest, and a peer
// that sends faster than it is served is slowed down by TCP itself.
constexpr qint64 kReadBytes = 64 * 1024;
// A piece of an answer this large (its body, say) goes to the kernel as it is written, together with
// what waits before it, rather than being copied into the connection first.
constexpr qint64 kWriteThroughBytes = 64 * 1024;
// An answer that has left the daemon this far is moved down, so that its buffer is not held whole
// until the last byte leaves.
constexpr qsizetype kCompactAfterBytes = 1024 * 1024;
// Pieces of the output handed to the kernel in one call.
constexpr int kPiecesAtOnce = 16;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kConnectionClose[] = "Connection: close\r\n";

HttpRequestMeterLimits meterLimits(qint64 maxRequestBytes)
{
    HttpRequestMeterLimits limits;
    limits.maxRequestBytes = maxRequestBytes;
    return limits;
}

quint64 nextHeadTicket()
{
    // The connections of one listener live on its thread.
    thread_local quint64 ticket = 0;
    return ++ticket;
}

// One buffer for every read of a thread: a connection then keeps the bytes it read, not a read's
// worth of capacity.
char* readBuffer()
{
    thread_local std::vector<char> buffer(kReadBytes);
    return buffer.data();
}

// The capacity of one small answer, which a thread lends to the connection whose answer is being
// written and takes back once it has left: the pieces of a small answer then cost no allocation,
// and no connection keeps capacity between its answers.
QByteArray& spareOutput()
{
    thread_local QByteArray spare;
    return spare;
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

// Written by the listener itself, since the HTTP server never sees the refused request. A 503 says
// when to ask again.
QByteArray refusalAnswer(int status, const char* error, int retryAfterSeconds, bool headOnly)
{
    const QByteArray body = QByteArrayLiteral(R"({"error":")") + error + QByteArrayLiteral(R"(","ok":false})");
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    answer += "Content-Type: application/json\r\nConnection: close\r\n";
    if (status == 503)
        answer += "Retry-After: " + QByteArray::number(retryAfterSeconds) + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [name, value] : kCorsHeaders)
        answer += QByteArray(name) + ": " + value + "\r\n";
    return answer + "\r\n" + (headOnly ? QByteArray() : body);
}

// The head without its Upgrade fields. The HTTP server of Qt 6.4 answers a request that offers an
// upgrade it cannot make twice (its route's answer, then a 404 of its own, which a request after
// it takes for its own answer) and drops the connection; without the offer, it is an ordinary
// request, which is how a server that declines an upgrade is to treat it. The meter has checked
// the head: its lines end in CR LF and no field is folded.
QByteArray withoutUpgradeOffer(QByteArrayView head)
{
    QByteArray kept;
    kept.reserve(head.size());
    qsizetype at = 0;
    while (at < head.size()) {
        const qsizetype lineEnd = head.indexOf("\r\n", at);
        const qsizetype next = lineEnd < 0 ? head.size() : lineEnd + 2;
        const QByteArrayView line = head.sliced(at, next - at);
        if (!(line.size() > 8 && line.first(8).compare("upgrade:", Qt::CaseInsensitive) == 0))
            kept += line;
        at = next;
    }
    return kept;
}

bool statusIs(QByteArrayView answer, QByteArrayView status)
{
    // "HTTP/1.1 404 ..."
    return answer.size() > 12 && answer.startsWith("HTTP/") && answer.sliced(9, 3) == status;
}

// Whether the head has a field of this name.
bool hasField(QByteArrayView head, QByteArrayView name)
{
    qsizetype at = head.indexOf("\r\n");
    while (at >= 0 && at + 2 + name.size() < head.size()) {
        const QByteArrayView line = head.sliced(at + 2);
        if (line.size() > name.size() && line[name.size()] == ':' && line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0)
            return true;
        at = head.indexOf("\r\n", at + 2);
    }
    return false;
}

void setAddress(const sockaddr_storage& address, QHostAddress* host, quint16* port)
{
    host->setAddress(reinterpret_cast<const sockaddr*>(&address));
    if (address.ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
        *port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

} // namespace

// The HTTP server's end of a connection: a socket with no descriptor, from which the HTTP server
// reads one whole request at a time out of memory, and whose writes go straight into the
// connection's output. It reports the peer's addresses as its own, so that a request reads as if it
// came straight from the peer.
class HttpConnection::ServerEnd final : public QTcpSocket {
public:
    ServerEnd(HttpConnection& owner, int descriptor) : QTcpSocket(&owner), m_owner(&owner)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        QHostAddress host;
        quint16 port = 0;
        if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            setAddress(address, &host, &port);
            setPeerAddress(host);
            setPeerPort(port);
        }
        length = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            setAddress(address, &host, &port);
            setLocalAddress(host);
            setLocalPort(port);
        }
        setSocketState(QAbstractSocket::ConnectedState);
        setOpenMode(QIODevice::ReadWrite);
    }
    ~ServerEnd() override
    {
        // Nothing to disconnect from: the base class would otherwise report a disconnection to a
        // listener that is going away.
        m_owner = nullptr;
        setSocketState(QAbstractSocket::UnconnectedState);
    }

    // Hands one whole request to the HTTP server, which reads and answers it before this returns.
    // False when it left some of it unread.
    bool deliver(QByteArray request)
    {
        m_request = std::move(request);
        m_read = 0;
        Q_EMIT readyRead();
        const bool readWhole = bytesAvailable() == 0;
        m_request = {};
        m_read = 0;
        return readWhole;
    }
    // The connection is closed: whatever the HTTP server still writes is dropped.
    void detach() { m_owner = nullptr; }

    qint64 bytesAvailable() const override { return m_request.size() - m_read + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min(maxSize, m_request.size() - m_read);
        std::memcpy(data, m_request.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_owner)
            m_owner->takeAnswer(data, size);
        return size;
    }

private:
    HttpConnection* m_owner;
    QByteArray m_request;
    qint64 m_read = 0;
};

HttpConnection::HttpConnection(int descriptor, Host& host, const RestApiTcpLimits& limits, QObject* parent)
    : QObject(parent), m_host(host), m_limits(limits), m_descriptor(descriptor),
      m_meter(meterLimits(limits.maxRequestBytes))
{
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    // Each answer leaves in one write; without this a pipelined answer would wait for the
    // acknowledgement of the one before it.
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel would otherwise take megabytes of every answer that a client is slow to read: a
    // copy per connection of what waits here once for all of them.
    const int unsent = int(std::min<qint64>(limits.kernelUnsentBytes, INT_MAX));
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);

    m_end = new ServerEnd(*this, descriptor);
    m_readNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &HttpConnection::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &HttpConnection::onWritable);
    m_lastMoved = m_turnSince = m_tookSince = m_owedSince = m_behindPaceAt = m_openedAt = m_acceptedAt = host.now();
}

HttpConnection::~HttpConnection()
{
    if (m_end)
        m_end->detach();
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

QTcpSocket* HttpConnection::serverEnd() const
{
    return m_end;
}

void HttpConnection::start()
{
    settle();
}

qint64 HttpConnection::heldBytes() const
{
    return m_in.size() + m_ownOutBytes + m_kernelQueued;
}

qint64 HttpConnection::unsentBytes() const
{
    return m_outBytes - m_outOffset + m_kernelQueued;
}

bool HttpConnection::requestWithin(qint64 bytes) const
{
    if (m_state == State::Ready)
        return m_parsed <= bytes;
    return m_announcedRequestBytes >= 0 && m_announcedRequestBytes <= bytes;
}

bool HttpConnection::reads() const
{
    return !m_peerDone
           && (m_state == State::Resting || m_state == State::Head || m_state == State::Body || m_state == State::Closing);
}

bool HttpConnection::inputWaits() const
{
    pollfd polled{m_descriptor, POLLIN, 0};
    return ::poll(&polled, 1, 0) == 1 && (polled.revents & POLLIN) != 0;
}

qint64 HttpConnection::pendingInput() const
{
    int pending = 0;
    return m_descriptor >= 0 && ::ioctl(m_descriptor, FIONREAD, &pending) == 0 ? pending : 0;
}

bool HttpConnection::stalled(Time now) const
{
    using std::chrono::milliseconds;
    switch (m_state) {
    case State::Closed:
        return false;
    case State::Head:
    case State::Body:
        return now - m_turnSince >= milliseconds(m_limits.graceMs) && !inputWaits();
    default:
        // Its turn is to take its answers; without any in the kernel it has nothing to do, and a
        // request of its that waits on the daemon never counts against it.
        return m_kernelQueued > 0 && now - m_tookSince >= milliseconds(m_limits.readerGraceMs);
    }
}

qint64 HttpConnection::paceBytes(Time::duration time) const
{
    return m_limits.guaranteedReadBytesPerSecond * std::chrono::duration_cast<std::chrono::milliseconds>(time).count() / 1000;
}

bool HttpConnection::belowPace(Time now) const
{
    if (m_state == State::Closed || m_kernelQueued == 0)
        return false;
    // The grace's worth of slack: a receiver's kernel acknowledges what its client reads only in
    // steps, seconds apart at this pace.
    return m_behindPace + paceBytes(now - m_behindPaceAt) > paceBytes(std::chrono::milliseconds(m_limits.readerGraceMs));
}

double HttpConnection::takenPerSecond(Time now) const
{
    const double owedSeconds = std::chrono::duration<double>(now - m_owedSince).count();
    return owedSeconds > 0 ? double(m_takenSinceOwed) / owedSeconds : double(m_takenSinceOwed);
}

HttpConnection::Time HttpConnection::stalledSince() const
{
    return m_state == State::Head || m_state == State::Body ? m_turnSince : m_tookSince;
}

bool HttpConnection::restsIdle(Time now) const
{
    return m_state == State::Resting && unsentBytes() == 0
           && (m_bytesRead > 0 || now - m_openedAt >= std::chrono::milliseconds(m_limits.firstByteGraceMs));
}

bool HttpConnection::silent() const
{
    return m_state == State::Resting && m_bytesRead == 0 && holdsSlot() && !inputWaits();
}

void HttpConnection::setState(State state)
{
    if (m_state == state)
        return;
    const bool hadSlot = holdsSlot();
    m_state = state;
    if (hadSlot && !holdsSlot())
        m_host.slotFreed(*this);
}

void HttpConnection::onReadable()
{
    // A notifier that fired in the turn that stopped it.
    if (!reads())
        return;
    const ssize_t n = ::recv(m_descriptor, readBuffer(), kReadBytes, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close();
        return;
    }
    if (n == 0) {
        // The peer sends no more; a request it left unfinished is not answered, but the answers
        // before it still go out.
        m_peerDone = true;
        if (unsentBytes() == 0) {
            close();
            return;
        }
        beginClosing();
        settle();
        return;
    }
    // Drained: nothing more of this peer is served, and what it sends now moves nothing it waits for.
    if (m_state != State::Closing) {
        m_bytesRead += n;
        m_in.append(readBuffer(), n);
        moved();
        readRequests();
    }
    settle();
}

void HttpConnection::readRequests()
{
    parse();
    if (m_state != State::Ready)
        return;
    account();
    m_host.requestReady(*this);
}

void HttpConnection::parse()
{
    while (m_parsed < m_in.size()
           && (m_state == State::Resting || m_state == State::Head || m_state == State::Body)) {
        // Asked to give way: what the client sent after that is not served.
        if (m_state == State::Resting && m_giveWayAt >= 0 && parsedUpTo() >= m_giveWayAt) {
            beginClosing();
            return;
        }
        const qint64 heads = m_meter.completedHeads();
        const qint64 requests = m_meter.completedRequests();
        const qint64 taken = m_meter.feed(m_in.constData() + m_parsed, m_in.size() - m_parsed);
        if (taken > 0 && m_state == State::Resting) {
            m_headStarted = m_host.now();
            setState(State::Head);
        }
        m_parsed += taken;
        if (m_meter.refused()) {
            refuse(m_meter.refusalStatus(), m_meter.refusalError());
            return;
        }
        if (m_meter.completedHeads() != heads)
            headComplete();
        if (m_state == State::Closing || m_state == State::Closed)
            return;
        if (m_meter.completedRequests() != requests)
            requestComplete();
    }
}

void HttpConnection::headComplete()
{
    moved(true);
    if (m_meter.lastHead().offersUpgrade) {
        const QByteArray head = withoutUpgradeOffer(QByteArrayView(m_in).first(m_parsed));
        m_in.replace(0, m_parsed, head);
        m_parsed = head.size();
    }
    m_headTicket = nextHeadTicket();
    m_headBytes = m_parsed;
    m_route = HttpMemoryBudget::routeOf(QByteArrayView(m_in).first(m_parsed));
    m_closesAfterAnswer = m_meter.lastHead().closesConnection;
    m_headOnly = m_meter.lastHead().headMethod;
    m_expectsContinue = m_meter.lastHead().expectsContinue;
    m_announcedRequestBytes = m_meter.chunkedBody() ? -1 : m_parsed + m_meter.announcedBodyBytes();
    if (m_refusalOnHead != 0) {
        refuse(m_refusalOnHead, m_refusalOnHeadError);
        return;
    }
    if (!m_meter.inBody())
        return;
    m_bodyStarted = m_waitingSince = m_lastMoved;
    if (m_host.mayReadBody(*this))
        enterBody();
    else
        setState(State::Admitting);
}

void HttpConnection::enterBody()
{
    // Answered here, since the HTTP server of Qt 6.4 does not: the client sends the body now
    // rather than after a wait of its own.
    if (m_expectsContinue) {
        m_expectsContinue = false;
        appendOwn(kContinue, sizeof kContinue - 1);
    }
    setState(State::Body);
}

void HttpConnection::requestComplete()
{
    // A chunked body is not read here: what it asks is not known.
    const QByteArrayView body = m_announcedRequestBytes < 0 ? QByteArrayView()
                                                            : QByteArrayView(m_in).sliced(m_headBytes, m_parsed - m_headBytes);
    RequestWeight weight = m_host.weigh(m_route, body);
    m_change = weight.mayChange;
    if (!weight.answerKey.isEmpty())
        m_route = std::move(weight.answerKey);
    moved(true);
    m_waitingSince = m_lastMoved;
    setState(State::Ready);
}

void HttpConnection::readBody()
{
    if (m_state != State::Admitting)
        return;
    // The body's time runs only while it may be read.
    const Time now = m_host.now();
    m_bodyStarted += now - m_waitingSince;
    newTurn(now);
    enterBody();
    flush();
    if (m_state == State::Closed)
        return;
    // What came of the body before it had to wait.
    readRequests();
    settle();
}

void HttpConnection::serve(bool waited, bool change)
{
    if (m_state != State::Ready)
        return;
    // Gone while it waited: its answer would be built for nobody.
    if (waited && peerGone(m_descriptor)) {
        close();
        return;
    }
    if (change && peerLeft(m_descriptor)) {
        beginClosing();
        settle();
        return;
    }
    QByteArray request;
    if (m_parsed == m_in.size()) {
        request = std::exchange(m_in, {});
    } else {
        request = m_in.left(m_parsed);
        m_in = m_in.mid(m_parsed);
    }
    m_parsed = 0;
    // Served as its GET, whose answer it gets without the body: the HTTP server would answer HEAD
    // with a body, which a request after it would read as its own answer. The meter has read the
    // request line: the first "HEAD" is its method.
    if (m_headOnly)
        request.replace(request.indexOf("HEAD "), 4, "GET");
    m_lastAnswerShared = false;
    m_answerLater = false;
    beginAnswer();
    m_inHandler = true;
    m_readWhole = m_end && m_end->deliver(std::move(request));
    m_inHandler = false;
    // Closed, or refused: the route let its answer go unsent.
    if (m_state != State::Ready)
        return;
    if (m_answerLater) {
        // Nothing of its answer yet: the head's place is taken again when it comes.
        m_answerHeadAt = -1;
        m_lastAnswerBytes = 0;
        m_lastAnswerNotFound = false;
        if (!m_out.empty() && !m_out.back().shared && m_out.back().bytes.isEmpty()) {
            m_out.back().bytes.swap(spareOutput());
            m_out.pop_back();
        }
        setState(State::Answering);
        settle();
        return;
    }
    answered();
}

HttpConnection* HttpConnection::ofServerEnd(const QTcpSocket* socket)
{
    const auto* end = dynamic_cast<const ServerEnd*>(socket);
    return end ? qobject_cast<HttpConnection*>(end->parent()) : nullptr;
}

void HttpConnection::answerLater()
{
    if (m_inHandler)
        m_answerLater = true;
}

bool HttpConnection::beginLaterAnswer()
{
    if (m_state != State::Answering)
        return false;
    beginAnswer();
    return true;
}

void HttpConnection::laterAnswerWritten()
{
    if (m_state != State::Answering)
        return;
    m_answerLater = false;
    answered(true);
}

bool HttpConnection::lastOfExchange() const
{
    return m_besideTheCap || (m_giveWayAt >= 0 && parsedUpTo() >= m_giveWayAt);
}

void HttpConnection::beginAnswer()
{
    m_answerCloses = m_closesAfterAnswer || lastOfExchange();
    // The answer's head starts at the end of the output, in a piece of the connection's own.
    if (m_out.empty() || m_out.back().shared)
        appendOwn(nullptr, 0);
    m_answerHeadAt = m_out.back().bytes.size();
    m_answeredBefore = m_answeredBytes;
}

void HttpConnection::answered(bool later)
{
    // A head the HTTP server never ended still leaves as it is.
    if (m_answerHeadAt >= 0)
        endAnswerHead();
    m_lastAnswerBytes = m_answeredBytes - m_answeredBefore;
    if (later)
        m_host.answeredLater(*this);
    // The client's turn again: to take its answer, or to send its next request.
    newTurn(m_host.now());
    // The HTTP server serves nothing more on an end it closed, nor one from which it did not read
    // the whole request (it would read the next one as the rest of it), nor after a request it did
    // not answer.
    const bool serverGoesOn = m_readWhole && m_end && m_end->state() == QAbstractSocket::ConnectedState
                              && m_lastAnswerBytes > 0;
    flush();
    if (m_state == State::Closed)
        return;
    // What the kernel still holds is as last learned, which a client that reads fast has long taken.
    if (unsentBytes() > m_limits.maxPendingOutputBytes)
        learnKernelQueue();
    if (!serverGoesOn || m_answerCloses)
        beginClosing();
    else
        setState(unsentBytes() > m_limits.maxPendingOutputBytes ? State::Sending : State::Resting);
    settle();
    // The next request may already be here.
    if (m_state == State::Resting)
        readRequests();
}

void HttpConnection::takeAnswer(const char* data, qint64 size)
{
    if (m_state == State::Closed || size <= 0)
        return;
    if (m_answerHeadAt < 0) {
        takeAnswerBody(data, size);
        return;
    }
    // The HTTP server writes a head in small pieces: they gather in the output, where the head is
    // framed for the request it answers once it is whole, before any of it leaves.
    QByteArray& piece = m_out.back().bytes;
    const qsizetype searchFrom = std::max(m_answerHeadAt, piece.size() - 3);
    appendOwn(data, size);
    const qsizetype end = piece.indexOf("\r\n\r\n", searchFrom);
    if (end < 0)
        return;
    // The body came with the head's end in one piece: it is taken as a body, from the caller's bytes.
    const qint64 bodyBytes = piece.size() - (end + 4);
    piece.truncate(end + 4);
    m_outBytes -= bodyBytes;
    m_ownOutBytes -= bodyBytes;
    endAnswerHead();
    if (bodyBytes > 0)
        takeAnswerBody(data + (size - bodyBytes), bodyBytes);
}

void HttpConnection::endAnswerHead()
{
    QByteArray& piece = m_out.back().bytes;
    const QByteArrayView head = QByteArrayView(piece).sliced(m_answerHeadAt);
    m_lastAnswerNotFound = statusIs(head, "404");
    const qsizetype statusLineEnd = head.indexOf("\r\n");
    if (m_answerCloses && statusLineEnd >= 0 && !hasField(head, "Connection")) {
        piece.insert(m_answerHeadAt + statusLineEnd + 2, kConnectionClose);
        m_outBytes += sizeof kConnectionClose - 1;
        m_ownOutBytes += sizeof kConnectionClose - 1;
    }
    m_answeredBytes += piece.size() - m_answerHeadAt;
    m_answerHeadAt = -1;
}

void HttpConnection::takeAnswerBody(const char* data, qint64 size)
{
    if (m_headOnly)
        return;
    m_answeredBytes += size;
    if (size < kWriteThroughBytes) {
        appendOwn(data, size);
        return;
    }
    if (const QByteArray* body = SharedAnswer::find(data, size)) {
        m_lastAnswerShared = true;
        appendShared(*body);
        return;
    }
    // Left to the flush that follows the answer when the kernel refuses it.
    bool kernelFull = false;
    const qint64 sent = std::max<qint64>(send(data, size, &kernelFull), 0);
    if (m_state != State::Closed && sent < size)
        appendOwn(data + sent, size - sent);
}

void HttpConnection::appendOwn(const char* data, qint64 size)
{
    if (m_out.empty() || m_out.back().shared) {
        OutPiece piece;
        // The pieces of a small answer then cost no allocation.
        if (spareOutput().capacity() > 0)
            std::swap(piece.bytes, spareOutput());
        m_out.push_back(std::move(piece));
    }
    if (size > 0) {
        m_out.back().bytes.append(data, size);
        m_outBytes += size;
        m_ownOutBytes += size;
    }
}

void HttpConnection::appendShared(const QByteArray& body)
{
    m_out.push_back({body, true});
    m_outBytes += body.size();
    m_host.budget().holdShared(body);
}

qint64 HttpConnection::send(const char* extra, qint64 extraSize, bool* kernelFull)
{
    iovec pieces[kPiecesAtOnce + 1];
    int count = 0;
    qint64 offered = 0;
    for (std::size_t i = 0; i < m_out.size() && count < kPiecesAtOnce; ++i) {
        const qsizetype from = i == 0 ? m_outOffset : 0;
        pieces[count++] = {const_cast<char*>(m_out[i].bytes.constData()) + from, size_t(m_out[i].bytes.size() - from)};
        offered += m_out[i].bytes.size() - from;
    }
    // What waits goes first; `extra` only when all of it fits in one call.
    const bool withExtra = extraSize > 0 && std::size_t(count) == m_out.size();
    if (withExtra) {
        pieces[count++] = {const_cast<char*>(extra), size_t(extraSize)};
        offered += extraSize;
    }
    *kernelFull = true;
    if (count == 0)
        return 0;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = std::size_t(count);
    ssize_t sent;
    do {
        sent = ::sendmsg(m_descriptor, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        close();
        return -1;
    }
    *kernelFull = sent < offered;
    if (m_kernelQueued == 0 && sent > 0) {
        // Nothing waited for the client until now.
        m_owedSince = m_behindPaceAt = m_host.now();
        m_takenSinceOwed = m_behindPace = 0;
    }
    m_bytesSentToKernel += sent;
    m_kernelQueued += sent;
    const qint64 waiting = m_outBytes - m_outOffset;
    const qint64 fromWaiting = std::min<qint64>(sent, waiting);
    consumeOutput(fromWaiting);
    return withExtra ? sent - fromWaiting : 0;
}

void HttpConnection::consumeOutput(qint64 bytes)
{
    while (bytes > 0 && !m_out.empty()) {
        OutPiece& front = m_out.front();
        const qint64 left = front.bytes.size() - m_outOffset;
        if (bytes < left) {
            m_outOffset += bytes;
            // A large answer of its own is moved down as it leaves, so that its buffer is not held
            // whole until the last byte leaves.
            if (!front.shared && m_outOffset >= kCompactAfterBytes && m_outOffset >= front.bytes.size() / 2) {
                m_outBytes -= m_outOffset;
                m_ownOutBytes -= m_outOffset;
                front.bytes = front.bytes.mid(m_outOffset);
                m_outOffset = 0;
            }
            return;
        }
        bytes -= left;
        m_outBytes -= front.bytes.size();
        if (front.shared) {
            m_host.budget().releaseShared(front.bytes);
        } else {
            m_ownOutBytes -= front.bytes.size();
            // The capacity of a small answer goes back to the thread, for the next one.
            if (front.bytes.capacity() <= kWriteThroughBytes && front.bytes.capacity() > spareOutput().capacity()) {
                front.bytes.resize(0);
                std::swap(front.bytes, spareOutput());
            }
        }
        m_out.pop_front();
        m_outOffset = 0;
    }
}

void HttpConnection::clearOutput()
{
    for (const OutPiece& piece : m_out) {
        if (piece.shared)
            m_host.budget().releaseShared(piece.bytes);
    }
    m_out.clear();
    m_outOffset = 0;
    m_outBytes = 0;
    m_ownOutBytes = 0;
}

void HttpConnection::onWritable()
{
    // What the client took before the kernel is given more: if the kernel ran dry while the daemon
    // was busy, that time is not counted as time its client had answers waiting.
    learnKernelQueue();
    flush();
    if (m_state == State::Closed)
        return;
    // A sending connection waits on what its kernel holds, which only asking tells.
    if (m_state == State::Sending)
        learnKernelQueue();
    outputMoved();
    settle();
}

void HttpConnection::flush()
{
    bool kernelFull = false;
    // Bytes to write, not pieces: an empty piece would be offered as nothing, taken as nothing, and
    // offered again for ever.
    while (m_outBytes > m_outOffset && !kernelFull) {
        if (send(nullptr, 0, &kernelFull) < 0)
            return;
    }
    // What is left is the place of an answer that nothing was written into: nothing to wait for.
    if (m_outBytes == 0 && m_answerHeadAt < 0)
        clearOutput();
    // Once the last answer is in the kernel: it sends what it holds, then the end of the stream.
    if (m_state == State::Closing && !m_shutDown && m_out.empty()) {
        ::shutdown(m_descriptor, SHUT_WR);
        m_shutDown = true;
        m_lastMoved = m_host.now();
    }
}

void HttpConnection::outputMoved()
{
    if (m_state == State::Sending && unsentBytes() <= m_limits.maxPendingOutputBytes) {
        setState(State::Resting);
        readRequests();
    } else if (m_state == State::Closing && m_peerDone && unsentBytes() == 0) {
        close();
    }
}

bool HttpConnection::tookEverything() const
{
    return m_state == State::Closing && m_shutDown && m_out.empty() && m_kernelQueued == 0;
}

void HttpConnection::closeAfterDraining()
{
    drainInput();
    close();
}

void HttpConnection::drainInput()
{
    // Bounded: a client that sends without end is cut rather than read for ever.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::recv(m_descriptor, readBuffer(), kReadBytes, MSG_DONTWAIT);
        if (n <= 0)
            return;
    }
}

bool HttpConnection::learnKernelQueue()
{
    if (m_state == State::Closed || m_kernelQueued == 0)
        return false;
    int queued = 0;
    if (::ioctl(m_descriptor, SIOCOUTQ, &queued) != 0 || queued >= m_kernelQueued)
        return false;
    const qint64 taken = m_kernelQueued - queued;
    m_kernelQueued = queued;
    m_tookSince = m_host.now();
    m_takenSinceOwed += taken;
    m_behindPace = std::max<qint64>(0, m_behindPace + paceBytes(m_tookSince - m_behindPaceAt) - taken);
    m_behindPaceAt = m_tookSince;
    moved(unsentBytes() == 0);
    return true;
}

void HttpConnection::refreshKernelQueue()
{
    if (!learnKernelQueue())
        return;
    outputMoved();
    settle();
}

void HttpConnection::beginClosing()
{
    // Nothing more of this peer is served.
    m_in = {};
    m_parsed = 0;
    setState(State::Closing);
    flush();
}

void HttpConnection::giveWay()
{
    if (m_state == State::Closing || m_state == State::Closed || m_giveWayAt >= 0)
        return;
    // The exchange is what the client has sent by now, in the kernel too.
    m_giveWayAt = m_bytesRead + pendingInput();
    // Nothing of it left to serve: the answers that wait leave as the connection closes.
    if ((m_state == State::Resting || m_state == State::Sending) && parsedUpTo() >= m_giveWayAt) {
        beginClosing();
        settle();
    }
}

void HttpConnection::serveBesideTheCap()
{
    m_besideTheCap = true;
}

void HttpConnection::refuseFirstRequest(int status, const char* error)
{
    m_refusalOnHead = status;
    m_refusalOnHeadError = error;
}

bool HttpConnection::refusalIsForHead() const
{
    switch (m_state) {
    case State::Head:
        // Its head may be cut short by the refusal: the meter knows the method once it has ended.
        // Once the head is whole, the meter may have moved on to the next request.
        return m_meter.inHead() ? m_meter.headRequest() : m_headOnly;
    case State::Admitting:
    case State::Body:
    case State::Ready:
    case State::Answering:
        return m_headOnly;
    default:
        return false;
    }
}

void HttpConnection::refuse(int status, const char* error)
{
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    // What the HTTP server would still write for the request goes nowhere.
    if ((m_state == State::Answering || m_inHandler) && m_end)
        m_end->detach();
    const QByteArray answer = refusalAnswer(status, error, m_limits.retryAfterSeconds, refusalIsForHead());
    appendOwn(answer.constData(), answer.size());
    // Something new to take: the reader's grace runs from here.
    m_tookSince = m_host.now();
    beginClosing();
    settle();
}

void HttpConnection::close()
{
    if (m_state == State::Closed)
        return;
    int queued = 0;
    if (!m_out.empty() || (::ioctl(m_descriptor, SIOCOUTQ, &queued) == 0 && queued > 0)) {
        // What the peer has not taken is dropped by the kernel too, at once, instead of being held
        // while it retransmits to a client that reads nothing.
        const linger abortive{1, 0};
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = m_writeNotifier = nullptr;
    ::close(m_descriptor);
    m_descriptor = -1;
    if (m_end)
        m_end->detach();
    m_in = {};
    clearOutput();
    m_parsed = 0;
    m_kernelQueued = 0;
    setState(State::Closed);
    account();
    m_host.closed(*this);
}

void HttpConnection::checkDeadlines(Time now)
{
    using std::chrono::milliseconds;
    // A deadline on what the client sends holds only while none of it waits in the kernel.
    switch (m_state) {
    case State::Closed:
        return;
    case State::Head:
        if (now - m_headStarted >= milliseconds(m_limits.headTimeoutMs) && !inputWaits()) {
            refuse(408, "request_timeout");
            return;
        }
        break;
    case State::Body:
        if (now - m_bodyStarted
                >= milliseconds(m_limits.headTimeoutMs + m_meter.announcedBodyBytes() * 1000 / m_limits.minBodyBytesPerSecond)
            && !inputWaits()) {
            refuse(408, "request_timeout");
            return;
        }
        break;
    case State::Admitting:
    case State::Ready:
        // Waiting on the daemon, not on the client: the client is told once it has waited too long.
        if (now - m_waitingSince >= milliseconds(m_limits.idleTimeoutMs))
            refuse(503, "server_busy");
        return;
    case State::Answering:
        // Its answer waits on a save that the daemon runs on its next turn.
        return;
    case State::Closing:
        // Waited on at the reader's pace while it has answers to take: a receiver's kernel shows what
        // it read only in steps, seconds apart for a slow one.
        if (!m_out.empty() || m_kernelQueued > 0) {
            if (now - m_tookSince >= milliseconds(m_limits.readerGraceMs)) {
                close();
                return;
            }
        } else if (m_shutDown && now - m_lastMoved >= milliseconds(m_limits.lingerMs)) {
            // It has every answer and the end of the stream, and has not closed its side since.
            closeAfterDraining();
            return;
        }
        break;
    default:
        break;
    }
    // A trickle that never makes a move (a byte now and then, or a receive window that opens a crack)
    // does not keep a connection.
    if (now - m_turnSince >= milliseconds(m_limits.idleTimeoutMs) && !(reads() && inputWaits()))
        close();
}

void HttpConnection::moved(bool phaseEnded)
{
    m_lastMoved = m_host.now();
    if (phaseEnded || movedBytes() - m_movedAtTurn >= m_limits.progressBytes)
        newTurn(m_lastMoved);
}

void HttpConnection::newTurn(Time now)
{
    m_turnSince = now;
    m_tookSince = now;
    m_movedAtTurn = movedBytes();
}

void HttpConnection::account()
{
    if (m_host.budget().recount(m_counted, m_state == State::Closed ? 0 : heldBytes()))
        m_host.memoryFreed();
}

void HttpConnection::settle()
{
    if (m_state == State::Closed)
        return;
    if (m_state == State::Body && !m_host.mayReadBody(*this)) {
        m_waitingSince = m_host.now();
        setState(State::Admitting);
    }
    account();
    m_readNotifier->setEnabled(reads());
    m_writeNotifier->setEnabled(!m_out.empty());
}

bool peerGone(int descriptor)
{
    // A reset, or both ends closed; not a peer that only shut its sending side: that one may still
    // read its answer.
    pollfd polled{descriptor, 0, 0};
    return ::poll(&polled, 1, 0) == 1 && reportsPeerGone(polled.revents);
}

bool peerLeft(int descriptor)
{
    pollfd polled{descriptor, POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) == 1 && (reportsPeerGone(polled.revents) || (polled.revents & POLLRDHUP) != 0);
}

bool reportsPeerGone(short revents)
{
    return (revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace quarnel::api::http
