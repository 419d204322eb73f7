#include "api/http/RestApiCors.h"
#include "api/http/RestApiTcpServer.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"

#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using quarnel::api::http::kCorsHeaders;
using quarnel::api::http::RestApiTcpLimits;
using quarnel::api::http::RestApiTcpServer;
using quarnel::test::ChildProcesses;
using quarnel::test::holdsAnswers;
using quarnel::test::HttpClient;
using quarnel::test::HttpReply;
using quarnel::test::parseRawAnswer;
using quarnel::test::RawConnection;
using quarnel::test::RestApiTestServer;
using quarnel::test::writeFile;

constexpr qint64 kLimit = 1024 * 1024;

// The whole answers on the wire, in order.
std::vector<HttpReply> answersIn(const QByteArray& wire)
{
    std::vector<HttpReply> answers;
    qsizetype at = 0;
    while (true) {
        const qsizetype headEnd = wire.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            break;
        const HttpReply reply = parseRawAnswer(wire.mid(at));
        const qsizetype end = headEnd + 4 + reply.header("Content-Length").toLongLong();
        if (end > wire.size())
            break;
        answers.push_back(reply);
        at = end;
    }
    return answers;
}

// A QHttpServer behind a listener with the given limits, on a free loopback port.
struct ListenerRig {
    explicit ListenerRig(RestApiTcpLimits limits) : listener(new RestApiTcpServer(limits))
    {
        listening = listener->listen(QHostAddress::LocalHost, 0);
        http.bind(listener);
        http.route(QStringLiteral("/health"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    }
    quint16 port() const { return listener->serverPort(); }

    QHttpServer http;
    // Owned by the HTTP server once bound.
    RestApiTcpServer* listener;
    bool listening = false;
};

// A client that never reads: a plain socket with a small receive buffer, outside the event loop.
class SilentReader {
public:
    explicit SilentReader(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int receiveBuffer = 64 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentReader() { ::close(m_fd); }
    bool send(const QByteArray& bytes) { return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size(); }

    bool connected = false;

private:
    int m_fd = -1;
};

QByteArray postHead(qint64 bodySize, const QByteArray& path = "/health")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(bodySize) + "\r\n\r\n";
}

// A POST of `total` bytes, head and body together.
QByteArray postOfTotal(qint64 total)
{
    qint64 body = total - postHead(0).size();
    while (postHead(body).size() + body > total)
        --body;
    return postHead(body) + QByteArray(body, ' ');
}

// The listener's own answers: the status, {"ok": false, "error": code} and the CORS headers once.
void expectRefusal(const HttpReply& reply, int status, const char* error, const std::string& name)
{
    EXPECT_EQ(reply.status, status) << name;
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object(), (QJsonObject{{"ok", false}, {"error", error}}))
        << name << ": " << reply.body.toStdString();
    for (const auto& [header, value] : kCorsHeaders) {
        EXPECT_EQ(reply.headerCount(header), 1) << name << ": " << header;
        EXPECT_EQ(reply.header(header).toStdString(), value) << name;
    }
}

void expectTooLarge(const HttpReply& reply, const char* name)
{
    expectRefusal(reply, 413, "body_too_large", name);
}

TEST(RestApiTcpServer, OversizedRequestsGet413WhileTheyArriveAndTheServerGoesOn)
{
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    QTemporaryDir dir;
    const QString bigFile = dir.filePath(QStringLiteral("big.json"));
    ASSERT_TRUE(writeFile(bigFile, QByteArray(2 * kLimit, ' ')));

    // curl with Expect switched off: Qt 6.4 never answers 100-continue.
    ChildProcesses children;
    const QString url = server.url(QStringLiteral("/v1/command")).toString();
    const QStringList common = {QStringLiteral("-sS"), QStringLiteral("-i"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                                QStringLiteral("--max-time"), QStringLiteral("10"), QStringLiteral("--data-binary"),
                                QLatin1Char('@') + bigFile};
    int exitCode = 0;
    expectTooLarge(parseRawAnswer(children.run(QStringLiteral("curl"), common + QStringList{url}, 15000, &exitCode)),
                   "2 MiB with a Content-Length");
    expectTooLarge(parseRawAnswer(children.run(QStringLiteral("curl"),
                                               common + QStringList{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), url},
                                               15000, &exitCode)),
                   "2 MiB chunked");

    // A chunked body that passes the limit is answered before the request is complete: the HTTP
    // server alone would buffer it all and answer only at its end.
    {
        RawConnection raw;
        ASSERT_TRUE(raw.open(server.port));
        raw.send("POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        const QByteArray chunk = QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, ' ') + "\r\n";
        for (int i = 0; i < 17; ++i)
            raw.send(chunk);
        const QByteArray wire = raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000);
        expectTooLarge(parseRawAnswer(wire), "unfinished chunked body past the limit");
        EXPECT_EQ(parseRawAnswer(wire).header("Connection"), QByteArray("close"));
        EXPECT_TRUE(raw.closedByPeer(5000));
    }
    // So is a head that never ends, at the bound of a head.
    {
        RawConnection raw;
        ASSERT_TRUE(raw.open(server.port));
        raw.send("GET /health HTTP/1.1\r\nX-Filler: " + QByteArray(kLimit, 'f'));
        expectRefusal(parseRawAnswer(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000)), 431,
                      "header_too_large", "head past the limit");
    }

    HttpClient client;
    EXPECT_EQ(client.send("GET", server.url(QStringLiteral("/health"))).status, 200);
}

TEST(RestApiTcpServer, RequestsUpToTheLimitAreServedOneByOneOnAKeptConnection)
{
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    RawConnection raw;
    ASSERT_TRUE(raw.open(server.port));
    // Three requests of exactly the limit on one connection, each sent in uneven pieces and
    // answered before the next: each is measured from its own first byte.
    for (int n = 1; n <= 3; ++n) {
        const QByteArray request = postOfTotal(kLimit);
        ASSERT_EQ(request.size(), kLimit);
        for (qsizetype at = 0; at < request.size(); at += 100'003)
            raw.send(request.mid(at, 100'003));
        const QByteArray wire = raw.receive([n](const QByteArray& w) { return holdsAnswers(w, n); }, 5000);
        ASSERT_TRUE(holdsAnswers(wire, n)) << "request " << n;
        EXPECT_EQ(wire.count("HTTP/1.1 404 Not Found"), n) << "request " << n;
        EXPECT_EQ(wire.count("HTTP/1.1 413"), 0) << "request " << n;
    }
    // And sent all at once, pipelined: each is still measured from its own first byte, however the
    // bytes of one request and the next share a read.
    RawConnection pipelined;
    ASSERT_TRUE(pipelined.open(server.port));
    const QByteArray request = postOfTotal(kLimit);
    pipelined.send(request + request + request);
    const QByteArray wire = pipelined.receive([](const QByteArray& w) { return holdsAnswers(w, 3); }, 10000);
    EXPECT_EQ(wire.count("HTTP/1.1 404 Not Found"), 3);
    EXPECT_EQ(wire.count("HTTP/1.1 413"), 0);
}

TEST(RestApiTcpServer, ConnectionsAreCappedAt128AndTheNextIsServedWhenOneCloses)
{
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 128; ++i) {
        auto& raw = open.emplace_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(raw->open(server.port)) << "connection " << i;
        raw->send(health);
        ASSERT_TRUE(holdsAnswers(raw->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000), 1))
            << "connection " << i;
    }
    RawConnection extra;
    ASSERT_TRUE(extra.open(server.port));
    extra.send(health);
    EXPECT_FALSE(holdsAnswers(extra.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 300), 1));

    open.front().reset();
    EXPECT_TRUE(holdsAnswers(extra.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000), 1));
}

// Connections that arrive together past the cap are accepted in one batch with those below it: they
// wait for a free slot, as they would in the kernel's backlog, instead of being reset.
TEST(RestApiTcpServer, ConnectionsPastTheCapWaitTheirTurn)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 4;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 7; ++i) {
        auto& socket = sockets.emplace_back(std::make_unique<QTcpSocket>());
        socket->connectToHost(QHostAddress::LocalHost, rig.port());
    }
    ASSERT_TRUE(quarnel::test::waitUntil([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    }, 3000));
    for (auto& socket : sockets)
        socket->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::vector<QByteArray> wires(sockets.size());
    auto answered = [&] {
        int n = 0;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            wires[i] += sockets[i]->readAll();
            n += holdsAnswers(wires[i], 1) ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return answered() == 4; }, 3000));
    EXPECT_FALSE(quarnel::test::waitUntil([&] { return answered() > 4; }, 300));
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_EQ(sockets[i]->state(), QAbstractSocket::ConnectedState) << "connection " << i;
        if (holdsAnswers(wires[i], 1))
            sockets[i]->abort();
    }
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return answered() == 7; }, 5000));
}

// Heads that the HTTP server would read its own way are answered by the listener before any byte
// of their body is passed on, after the answers to the requests before them, and the connection
// is closed.
TEST(RestApiTcpServer, HostileHeadsAreRefusedBeforeTheirBody)
{
    RestApiTestServer server;
    ASSERT_TRUE(server.started) << server.error.toStdString();
    const QByteArray body = R"({"action":"discovery_start"})" + QByteArray(32 * 1024, ' ');
    const struct {
        const char* name;
        QByteArray head;
        int status;
        const char* error;
    } cases[] = {
        {"two Content-Length, large then 0", "Content-Length: 33554432\r\nContent-Length: 0\r\n", 400, "duplicate_content_length"},
        {"folded Content-Length", "Content-Length:\r\n 33554432\r\n", 400, "obsolete_line_folding"},
        {"folded Transfer-Encoding", "Transfer-Encoding:\r\n chunked\r\n", 400, "obsolete_line_folding"},
        {"Content-Length with a sign", "Content-Length: +21000\r\n", 400, "invalid_content_length"},
        {"Content-Length and a NUL", QByteArray("Content-Length: 21000\0\r\n", 24), 400, "malformed_header"},
        {"Content-Length beside Transfer-Encoding", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 400, "content_length_with_transfer_encoding"},
        {"unknown transfer coding", "Transfer-Encoding: gzip, chunked\r\n", 501, "unsupported_transfer_encoding"},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_TRUE(raw.open(server.port)) << c.name;
        raw.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head
                 + "\r\n" + body);
        const auto answers = answersIn(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 2); }, 5000));
        ASSERT_EQ(answers.size(), 2u) << c.name;
        EXPECT_EQ(answers[0].status, 200) << c.name;
        expectRefusal(answers[1], c.status, c.error, c.name);
        EXPECT_EQ(answers[1].header("Connection"), QByteArray("close")) << c.name;
        EXPECT_TRUE(raw.closedByPeer(5000)) << c.name;
    }
    HttpClient client;
    EXPECT_EQ(client.send("GET", server.url(QStringLiteral("/health"))).status, 200);
}

// Pipelined requests whose answers are not read are read no further than a bounded amount of
// answers, and the connection is closed when its client reads nothing for the idle time; a client
// that reads gets every answer.
TEST(RestApiTcpServer, UnreadAnswersStopTheNextRequests)
{
    RestApiTcpLimits limits;
    limits.maxPendingOutputBytes = 2 * kLimit;
    limits.idleTimeoutMs = 1500;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    int servedToSilent = 0;
    int servedToReader = 0;
    const QByteArray answer(kLimit, 'a');
    rig.http.route(QStringLiteral("/silent"), [&] { ++servedToSilent; return QHttpServerResponse(answer); });
    rig.http.route(QStringLiteral("/reader"), [&] { ++servedToReader; return QHttpServerResponse(answer); });
    auto pipelined = [](const char* path, int count) {
        QByteArray requests;
        for (int i = 0; i < count; ++i)
            requests += QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return requests;
    };

    SilentReader silent(rig.port());
    ASSERT_TRUE(silent.connected);
    ASSERT_TRUE(silent.send(pipelined("/silent", 40)));
    RawConnection reader;
    ASSERT_TRUE(reader.open(rig.port()));
    // Enough to cross the bound several times.
    constexpr int kRead = 12;
    reader.send(pipelined("/reader", kRead));
    EXPECT_TRUE(holdsAnswers(reader.receive([](const QByteArray& w) { return holdsAnswers(w, kRead); }, 30000), kRead));
    EXPECT_EQ(servedToReader, kRead);

    // What the kernel buffers on both sides of the loopback, plus the bound and the answer that
    // crossed it; without the bound every request would be served at once.
    EXPECT_LE(servedToSilent, 12);
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 10000))
        << "the connection that reads nothing is still open";
    EXPECT_LE(servedToSilent, 12);
}

// A head must be complete in time however its bytes trickle in; between requests the connection
// may rest for the idle time.
TEST(RestApiTcpServer, AHeadMustBeCompleteInTime)
{
    RestApiTcpLimits limits;
    limits.headTimeoutMs = 600;
    limits.idleTimeoutMs = 10000;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);

    RawConnection slow;
    ASSERT_TRUE(slow.open(rig.port()));
    QElapsedTimer clock;
    clock.start();
    slow.send("GET /health HTTP/1.1\r\n");
    QByteArray wire;
    for (int line = 0; line < 40 && !holdsAnswers(wire, 1); ++line) {
        slow.send("X-Line-" + QByteArray::number(line) + ": v\r\n");
        wire = slow.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 150);
    }
    const qint64 answeredAfterMs = clock.elapsed();
    expectRefusal(parseRawAnswer(wire), 408, "request_timeout", "trickled head");
    EXPECT_GE(answeredAfterMs, 600);
    EXPECT_LT(answeredAfterMs, 5000);
    EXPECT_TRUE(slow.closedByPeer(3000));

    RawConnection resting;
    ASSERT_TRUE(resting.open(rig.port()));
    resting.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(holdsAnswers(resting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    // Longer than the head timeout, without a byte of the next request.
    EXPECT_FALSE(resting.closedByPeer(1200));
    resting.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answers = answersIn(resting.receive([](const QByteArray& w) { return holdsAnswers(w, 2); }, 3000));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, 200);
}

TEST(RestApiTcpServer, IdleConnectionsAreClosedAndBusyOnesKept)
{
    RestApiTcpLimits limits;
    // Long enough that the busy connection's pauses never reach it, even on a slow sanitizer run.
    limits.idleTimeoutMs = 1000;
    QHttpServer http;
    auto* listener = new RestApiTcpServer(limits);
    ASSERT_TRUE(listener->listen(QHostAddress::LocalHost, 0));
    http.bind(listener);
    http.route(QStringLiteral("/health"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });

    RawConnection idle;
    ASSERT_TRUE(idle.open(listener->serverPort()));
    // A request that stops half-way is idle too.
    RawConnection stalled;
    ASSERT_TRUE(stalled.open(listener->serverPort()));
    stalled.send("GET /health HTTP/1.1\r\nHo");
    RawConnection busy;
    ASSERT_TRUE(busy.open(listener->serverPort()));

    // Busy for longer than the idle time.
    for (int n = 1; n <= 16; ++n) {
        busy.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(holdsAnswers(busy.receive([n](const QByteArray& w) { return holdsAnswers(w, n); }, 2000), n));
        quarnel::test::waitUntil([] { return false; }, 100);
    }
    EXPECT_EQ(busy.socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(idle.closedByPeer(3000));
    EXPECT_TRUE(stalled.closedByPeer(3000));
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return listener->openConnectionCount() == 1; }, 3000));
}

} // namespace
