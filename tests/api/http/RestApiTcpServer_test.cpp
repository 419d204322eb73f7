#include "api/http/DeferredAnswer.h"
#include "api/http/RestApiCors.h"
#include "api/http/RestApiTcpServer.h"

#include "HttpTestSupport.h"
#include "ListenerRig.h"
#include "RestApiTestServer.h"

#include <QElapsedTimer>
#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarnel::api::http::kCorsHeaders;
using quarnel::api::http::RestApiTcpLimits;
using quarnel::api::http::RestApiTcpServer;
using quarnel::test::answersIn;
using quarnel::test::ChildProcesses;
using quarnel::test::expectRefusal;
using quarnel::test::holdsAnswers;
using quarnel::test::HttpClient;
using quarnel::test::HttpReply;
using quarnel::test::ListenerRig;
using quarnel::test::parseRawAnswer;
using quarnel::test::postHead;
using quarnel::test::postOfTotal;
using quarnel::test::RawConnection;
using quarnel::test::RestApiTestServer;
using quarnel::test::SilentReader;
using quarnel::test::writeFile;

constexpr qint64 kLimit = 1024 * 1024;

// Sends `first`, then a piece every 100 ms until the listener answers: a 408 no sooner than
// `dueMs` after the first bytes and well before the idle time, then the close.
void expectTimedOutWhileTrickling(RawConnection& raw, const QByteArray& first, const std::function<QByteArray(int)>& piece,
                                  qint64 dueMs, const char* name)
{
    QElapsedTimer clock;
    clock.start();
    raw.send(first);
    QByteArray wire;
    for (int n = 0; n < 60 && !holdsAnswers(wire, 1); ++n) {
        raw.send(piece(n));
        wire = raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 100);
    }
    const qint64 answeredAfterMs = clock.elapsed();
    expectRefusal(parseRawAnswer(wire), 408, "request_timeout", name);
    EXPECT_GE(answeredAfterMs, dueMs) << name;
    EXPECT_LT(answeredAfterMs, 5000) << name;
    EXPECT_TRUE(raw.closedByPeer(3000)) << name;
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

// A slot is one exchange at a time while others wait: past the cap of 128 a connection waits, and
// the one served longest that rests between requests gives its slot up to it.
TEST(RestApiTcpServer, ConnectionsAreCappedAt128AndARestingOneGivesWayToTheNext)
{
    ListenerRig rig({});
    ASSERT_TRUE(rig.listening);
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 128; ++i) {
        auto& raw = open.emplace_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(raw->open(rig.port())) << "connection " << i;
        raw->send(health);
        ASSERT_TRUE(holdsAnswers(raw->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000), 1))
            << "connection " << i;
    }
    RawConnection extra;
    ASSERT_TRUE(extra.open(rig.port()));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->waitingConnectionCount() == 1; }, 3000));
    EXPECT_EQ(rig.listener->openConnectionCount(), 128);

    // A route not answered yet may answer large: it waits for a slot.
    extra.send("GET /unknown HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(holdsAnswers(extra.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000), 1));
    EXPECT_TRUE(open.front()->closedByPeer(3000)) << "the one served longest gave way";
    EXPECT_LE(rig.listener->openConnectionCount(), 128);
    EXPECT_EQ(std::count_if(open.begin(), open.end(), [](const auto& raw) {
                  return raw->socket().state() == QAbstractSocket::ConnectedState;
              }),
              127);
}

// Connections that arrive together past the cap are accepted in one batch with those below it: they
// wait for a free slot, as they would in the kernel's backlog, instead of being reset, and get one
// as those served first end their exchange.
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
    int mostOpen = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { mostOpen = std::max(mostOpen, rig.listener->openConnectionCount()); });
    sampler.start(1);
    for (auto& socket : sockets)
        socket->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::vector<QByteArray> wires(sockets.size());
    EXPECT_TRUE(quarnel::test::waitUntil([&] {
        int answered = 0;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            wires[i] += sockets[i]->readAll();
            answered += holdsAnswers(wires[i], 1) ? 1 : 0;
        }
        return answered == 7;
    }, 5000));
    EXPECT_EQ(mostOpen, 4);
}

// A client that resets while it waits for a slot gives its waiting place back: none of its bytes
// can be answered any more.
TEST(RestApiTcpServer, AWaitingClientThatResetsLeavesTheQueue)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    // The one served never gives way: only the reset can free the waiting place.
    limits.graceMs = 600000;
    limits.firstByteGraceMs = 600000;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    quarnel::test::SilentReader served(rig.port());
    ASSERT_TRUE(served.connected);
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    quarnel::test::SilentReader waiting(rig.port());
    ASSERT_TRUE(waiting.connected);
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->waitingConnectionCount() == 1; }, 3000));
    waiting.reset();
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->waitingConnectionCount() == 0; }, 3000));
    EXPECT_EQ(rig.listener->openConnectionCount(), 1);
}

// The numbers the README states for the daemon's listener are its defaults.
TEST(RestApiTcpServer, TheDaemonsLimitsAreThoseItsReadmeStates)
{
    const RestApiTcpLimits limits;
    const struct {
        const char* name;
        qint64 value;
        qint64 stated;
    } cases[] = {
        {"request bound", limits.maxRequestBytes, 1024 * 1024},
        {"slots", limits.maxConnections, 128},
        {"waiting connections", limits.maxWaitingConnections, 64},
        {"client sockets", limits.maxSockets, 320},
        {"idle close", limits.idleTimeoutMs, 30000},
        {"head deadline", limits.headTimeoutMs, 10000},
        {"body pace", limits.minBodyBytesPerSecond, 4096},
        {"answers unsent per connection", limits.maxPendingOutputBytes, 4 * 1024 * 1024},
        {"memory budget", limits.memoryBudgetBytes, 16 * 1024 * 1024},
        {"small", limits.smallBytes, 64 * 1024},
        {"unknown route", limits.unknownAnswerBytes, 1024 * 1024},
        {"waiting large answers", limits.maxWaitingLargeAnswerBytes, 64 * 1024 * 1024},
        {"Retry-After", limits.retryAfterSeconds, 1},
        {"a move", limits.progressBytes, 4096},
        {"grace", limits.graceMs, 1000},
        {"first-byte grace", limits.firstByteGraceMs, 2000},
        {"reader's grace", limits.readerGraceMs, 15000},
        {"promised reading pace", limits.guaranteedReadBytesPerSecond, 16 * 1024},
        {"slot wait", limits.maxSlotWaitMs, 5000},
        {"unsent in the kernel", limits.kernelUnsentBytes, 128 * 1024},
        {"linger", limits.lingerMs, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.stated) << c.name;
}

// Under a low descriptor limit the slots and the waiting connections shrink with the socket bound, so
// that connections still wait for a slot within it: with slots alone filling it, nothing would ever be
// asked to give way, and a /health probe would sit in the kernel's backlog behind clients that read
// nothing.
TEST(RestApiTcpServer, ALowerSocketBoundLeavesRoomToWait)
{
    const struct {
        int sockets;
        int slots;
        int waiting;
        int bound;
    } cases[] = {
        {1000, 128, 64, 320}, // the bound is never raised
        {320, 128, 64, 320},
        {100, 40, 20, 100},   // a soft limit of 200
        {10, 4, 2, 10},
        {0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        RestApiTcpLimits limits;
        limits.lowerSocketBound(c.sockets);
        EXPECT_EQ(limits.maxConnections, c.slots) << c.sockets;
        EXPECT_EQ(limits.maxWaitingConnections, c.waiting) << c.sockets;
        EXPECT_EQ(limits.maxSockets, c.bound) << c.sockets;
    }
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
    quarnel::test::TestClock time;
    ListenerRig rig(limits, time.clock());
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
    time.advance(limits.idleTimeoutMs);
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 3000))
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
    expectTimedOutWhileTrickling(slow, "GET /health HTTP/1.1\r\n",
                                 [](int line) { return "X-Line-" + QByteArray::number(line) + ": v\r\n"; }, 600,
                                 "trickled head");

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
        quarnel::test::pause(100);
    }
    EXPECT_EQ(busy.socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(idle.closedByPeer(3000));
    EXPECT_TRUE(stalled.closedByPeer(3000));
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return listener->openConnectionCount() == 1; }, 3000));
}

// Every answer reaches a client that reads, whatever its size and however the client's reads cut
// it: nothing between the HTTP server and the client may stop moving bytes until a timer fires.
TEST(RestApiTcpServer, LargeAnswersArriveWholeHoweverTheyAreRead)
{
    RestApiTcpLimits limits;
    // A stall would end in the idle close, well inside the test's own bound.
    limits.idleTimeoutMs = 5000;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    // Past what the kernel buffers on both sides of the loopback, several times over.
    QByteArray big(4 * 1000 * 1000, 'b');
    for (qsizetype i = 0; i < big.size(); i += 4093)
        big[i] = char('a' + (i / 4093) % 26);
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(big); });

    // A blocking client on a thread of its own, as a real one reads: reads of every size, a small
    // receive buffer, now and then a pause.
    std::atomic<int> whole{0};
    std::atomic<bool> finished{false};
    std::string failure;
    constexpr int kFetches = 20;
    const quint16 port = rig.port();
    std::thread reader([&] {
        for (int fetch = 0; fetch < kFetches && failure.empty(); ++fetch) {
            SilentReader socket(port, fetch % 2 == 0 ? 32 * 1024 : 0);
            const QByteArray request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (!socket.connected || !socket.send(request)) {
                failure = "fetch " + std::to_string(fetch) + ": no connection";
                break;
            }
            const QByteArray wire = socket.readAnswer(1000 + fetch * 7919 % 65536, fetch % 3 == 0);
            const HttpReply reply = parseRawAnswer(wire);
            if (reply.status != 200 || reply.body != big)
                failure = "fetch " + std::to_string(fetch) + ": " + std::to_string(wire.size()) + " bytes, status "
                          + std::to_string(reply.status);
            else
                ++whole;
        }
        finished = true;
    });
    quarnel::test::waitUntil([&] { return finished.load(); }, 120000);
    reader.join();
    EXPECT_EQ(whole.load(), kFetches) << failure;
}

// Clients that ask for large answers and read none of them hold no more than the budget between
// them, and a client that reads is still served, however many of them there are.
TEST(RestApiTcpServer, AllConnectionsTogetherHoldNoMoreThanTheBudget)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = 4 * kLimit;
    limits.readerGraceMs = 300;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    const QByteArray answer(kLimit, 'a');
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(answer); });
    qint64 mostHeld = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { mostHeld = std::max(mostHeld, rig.listener->heldBytes()); });
    sampler.start(2);
    // Answered once, so that its route is known to answer small: a route not seen yet counts as
    // large and waits its turn like one.
    {
        RawConnection first;
        ASSERT_TRUE(first.open(rig.port()));
        first.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(holdsAnswers(first.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }

    std::vector<std::unique_ptr<SilentReader>> silent;
    for (int i = 0; i < 16; ++i) {
        auto& client = silent.emplace_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(client->connected);
        ASSERT_TRUE(client->send(QByteArray("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").repeated(3)));
    }
    for (int round = 0; round < 6; ++round) {
        RawConnection reader;
        ASSERT_TRUE(reader.open(rig.port()));
        reader.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(holdsAnswers(reader.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1))
            << "round " << round;
        quarnel::test::pause(100);
    }
    // A large answer to a client that reads waits its turn, then arrives.
    RawConnection bigReader;
    ASSERT_TRUE(bigReader.open(rig.port()));
    bigReader.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(parseRawAnswer(bigReader.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 10000)).body, answer);
    // The budget, and the one answer that crossed it.
    EXPECT_GT(mostHeld, limits.memoryBudgetBytes / 2);
    EXPECT_LE(mostHeld, limits.memoryBudgetBytes + kLimit + 256 * 1024);

    silent.clear();
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->heldBytes() == 0; }, 5000))
        << rig.listener->heldBytes() << " bytes still held";
}

TEST(RestApiTcpServer, ABodyMustArriveInTimeForItsLength)
{
    RestApiTcpLimits limits;
    limits.headTimeoutMs = 500;
    limits.minBodyBytesPerSecond = 1000;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);

    // 100 bytes announced: due 600 ms after the head, however its bytes trickle in; a chunked body
    // by the chunk sizes it announced.
    const struct {
        const char* name;
        QByteArray head;
    } cases[] = {
        {"trickled body", postHead(100)},
        {"trickled chunk", "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection trickling;
        ASSERT_TRUE(trickling.open(rig.port())) << c.name;
        expectTimedOutWhileTrickling(trickling, c.head, [](int) { return QByteArray("x"); }, 600, c.name);
    }

    // A longer body has longer: 3,000 bytes are due 3.5 s after the head.
    RawConnection steady;
    ASSERT_TRUE(steady.open(rig.port()));
    steady.send(postHead(3000));
    for (int piece = 0; piece < 3; ++piece) {
        quarnel::test::pause(250);
        steady.send(QByteArray(1000, ' '));
    }
    const HttpReply reply = parseRawAnswer(steady.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000));
    EXPECT_EQ(reply.status, 200);
}

// "Connection: close", and HTTP/1.0 unless it asks to keep the connection, end the connection once
// the answer is sent; a request after such a one is not served.
TEST(RestApiTcpServer, ConnectionsEndAfterTheAnswerWhenTheRequestSaysSo)
{
    ListenerRig rig({});
    ASSERT_TRUE(rig.listening);
    const QByteArray big(3 * kLimit, 'b');
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(big); });
    const QByteArray next = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* name;
        QByteArray request;
        bool closes;
        qsizetype bodyBytes;
    } cases[] = {
        {"Connection: close", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, 11},
        {"Connection: close on a large answer", "GET /big HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", true, big.size()},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", true, 11},
        {"HTTP/1.0 with keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 11},
        {"HTTP/1.1", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", false, 11},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_TRUE(raw.open(rig.port())) << c.name;
        raw.send(c.request + next);
        const QByteArray first = raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000);
        const HttpReply reply = parseRawAnswer(first);
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body.size(), c.bodyBytes) << c.name;
        if (c.closes) {
            EXPECT_TRUE(raw.closedByPeer(1000)) << c.name;
            EXPECT_EQ(answersIn(raw.receive([](const QByteArray&) { return false; }, 0)).size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(holdsAnswers(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 2); }, 3000), 2)) << c.name;
            EXPECT_FALSE(raw.closedByPeer(300)) << c.name;
        }
    }
}

TEST(RestApiTcpServer, ExpectationsAndVersionsAreAnsweredByTheListener)
{
    ListenerRig rig({});
    ASSERT_TRUE(rig.listening);
    const QByteArray continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

    // The client waits for the 100 before it sends the body; the answer follows the body.
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send("POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(waiting.receive([&](const QByteArray& w) { return w.size() >= continueLine.size(); }, 3000), continueLine);
    waiting.send("hello");
    const QByteArray wire = waiting.receive([&](const QByteArray& w) { return holdsAnswers(w.mid(continueLine.size()), 1); }, 3000);
    ASSERT_TRUE(wire.startsWith(continueLine));
    EXPECT_EQ(parseRawAnswer(wire.mid(continueLine.size())).status, 200);

    // Refused at once, without a 100 and before any of the body.
    const struct {
        const char* name;
        QByteArray head;
        int status;
        const char* error;
    } cases[] = {
        {"a body past the limit", "POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n", 413, "body_too_large"},
        {"another expectation", "POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue, x\r\nContent-Length: 5\r\n\r\n", 417, "expectation_failed"},
        {"HTTP/1.5", "GET /health HTTP/1.5\r\nHost: h\r\n\r\n", 505, "http_version_not_supported"},
        {"HTTP/1.9 with a body", "POST /health HTTP/1.9\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 505, "http_version_not_supported"},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_TRUE(raw.open(rig.port())) << c.name;
        raw.send(c.head);
        const QByteArray refused = raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000);
        EXPECT_FALSE(refused.contains("100 Continue")) << c.name;
        expectRefusal(parseRawAnswer(refused), c.status, c.error, c.name);
        EXPECT_TRUE(raw.closedByPeer(3000)) << c.name;
    }
}

// A request that offers an upgrade is an ordinary request, answered once by its route: the HTTP
// server alone would answer it a second time and drop the connection, and the request behind it
// would take that second answer for its own.
TEST(RestApiTcpServer, ARequestThatOffersAnUpgradeIsAnsweredOnce)
{
    ListenerRig rig({});
    ASSERT_TRUE(rig.listening);
    int posted = 0;
    rig.http.route(QStringLiteral("/post"), [&] {
        ++posted;
        return QHttpServerResponse(QJsonObject{{"posted", posted}});
    });
    rig.http.route(QStringLiteral("/other"), [] { return QHttpServerResponse(QJsonObject{{"other", true}}); });
    const QByteArray other = "GET /other HTTP/1.1\r\nHost: h\r\n\r\n";
    const struct {
        const char* name;
        QByteArray request;
        QJsonObject answer;
    } cases[] = {
        {"a WebSocket", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", {{"ok", true}}},
        {"HTTP/2 over a plain connection", "GET /health HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, upgrade, HTTP2-Settings\r\n"
                                           "UPGRADE: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n", {{"ok", true}}},
        {"a POST", "POST /post HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 2\r\n\r\n{}",
         {{"posted", 1}}},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_TRUE(raw.open(rig.port())) << c.name;
        raw.send(c.request + other);
        const auto answers = answersIn(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 2); }, 3000));
        ASSERT_EQ(answers.size(), 2u) << c.name;
        EXPECT_EQ(answers[0].status, 200) << c.name;
        EXPECT_EQ(answers[0].json(), c.answer) << c.name;
        EXPECT_EQ(answers[1].status, 200) << c.name;
        EXPECT_EQ(answers[1].json(), QJsonObject({{"other", true}})) << c.name;
        EXPECT_FALSE(raw.closedByPeer(300)) << c.name;
        EXPECT_EQ(answersIn(raw.receive([](const QByteArray&) { return false; }, 0)).size(), 2u) << c.name << ": a third answer";
    }
    EXPECT_EQ(posted, 1);
}

// HEAD is answered as its GET would be, with the same status and head and no body, a missing route
// and a large answer too; the request pipelined behind it reads its own answer.
TEST(RestApiTcpServer, HeadGetsTheHeadOfItsGetAndNoBody)
{
    ListenerRig rig({});
    ASSERT_TRUE(rig.listening);
    const QByteArray big(3 * kLimit, 'b');
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(big); });
    rig.http.setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        responder.write(QJsonDocument(QJsonObject{{"error", "not_found"}}), QHttpServerResponder::StatusCode::NotFound);
    });
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const char* path : {"/health", "/missing", "/big"}) {
        RawConnection get;
        ASSERT_TRUE(get.open(rig.port())) << path;
        get.send("GET " + QByteArray(path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const HttpReply asGet = parseRawAnswer(get.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000));

        RawConnection head;
        ASSERT_TRUE(head.open(rig.port())) << path;
        head.send("HEAD " + QByteArray(path) + " HTTP/1.1\r\nHost: h\r\n\r\n" + health);
        const QByteArray wire = head.receive([](const QByteArray& w) {
            const qsizetype end = w.indexOf("\r\n\r\n");
            return end >= 0 && holdsAnswers(w.mid(end + 4), 1);
        }, 5000);
        const qsizetype headEnd = wire.indexOf("\r\n\r\n");
        ASSERT_GE(headEnd, 0) << path;
        const HttpReply asHead = parseRawAnswer(wire.left(headEnd + 4));
        EXPECT_EQ(asHead.status, asGet.status) << path;
        EXPECT_EQ(asHead.headers, asGet.headers) << path;
        const auto behind = answersIn(wire.mid(headEnd + 4));
        ASSERT_EQ(behind.size(), 1u) << path << ": " << wire.mid(headEnd + 4, 80).toStdString();
        EXPECT_EQ(behind[0].status, 200) << path;
        EXPECT_EQ(behind[0].json(), QJsonObject({{"ok", true}})) << path;
        EXPECT_FALSE(head.closedByPeer(100)) << path;
    }
}

// At the cap, a connection that waits gets a slot from the one that loses least by giving it up:
// one resting between requests is closed at once, then one whose client stalled in sending its
// request gets a 408, then the one served longest gives way at the end of its exchange. A client
// taking its answer keeps it whole, and one that has just connected has its first-byte grace.
TEST(RestApiTcpServer, ConnectionsGiveWayToThoseThatWaitTheOneThatLosesLeastFirst)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 4;
    limits.graceMs = 1000;
    limits.firstByteGraceMs = 2000;
    limits.headTimeoutMs = 60000;
    quarnel::test::TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    const QByteArray big(2 * kLimit, 'b');
    int builtBig = 0;
    rig.http.route(QStringLiteral("/big"), [&] {
        ++builtBig;
        return QHttpServerResponse(big);
    });
    const QByteArray health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto answered = [&](RawConnection& raw, int count) {
        return holdsAnswers(raw.receive([count](const QByteArray& w) { return holdsAnswers(w, count); }, 3000), count);
    };

    RawConnection resting;
    ASSERT_TRUE(resting.open(rig.port()));
    resting.send(health);
    ASSERT_TRUE(answered(resting, 1));
    RawConnection slow;
    ASSERT_TRUE(slow.open(rig.port()));
    slow.send("GET /health HTTP/1.1\r\nX-Slow: ");
    SilentReader reader(rig.port(), 16 * 1024);
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return builtBig == 1; }, 3000));
    RawConnection fresh;
    ASSERT_TRUE(fresh.open(rig.port()));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->openConnectionCount() == 4; }, 3000));
    time.advance(limits.graceMs + 100);

    // Each that waits asks for a route not answered yet, which may answer large, so that it waits for
    // a slot; and keeps its slot busy once it has it, with a request of its own on its way.
    std::vector<std::unique_ptr<RawConnection>> waiting;
    const auto nextWaits = [&] {
        auto& raw = waiting.emplace_back(std::make_unique<RawConnection>());
        return raw->open(rig.port())
               && (raw->send("GET /unknown HTTP/1.1\r\nHost: h\r\n\r\nGET /health HTTP/1.1\r\n"), answered(*raw, 1));
    };
    ASSERT_TRUE(nextWaits()) << "first";
    EXPECT_TRUE(resting.closedByPeer(1000));
    EXPECT_EQ(slow.socket().state(), QAbstractSocket::ConnectedState);

    ASSERT_TRUE(nextWaits()) << "second";
    expectRefusal(parseRawAnswer(slow.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 1000)), 408,
                  "request_timeout", "slow head making room");
    EXPECT_TRUE(slow.closedByPeer(3000));

    ASSERT_TRUE(nextWaits()) << "third";
    // Read with the event loop turning: the listener sends the rest as the reader takes it.
    QByteArray wire;
    bool ended = quarnel::test::waitUntil([&] {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(reader.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            wire.append(buffer, n);
        return n == 0;
    }, 10000);
    EXPECT_EQ(parseRawAnswer(wire).body, big) << "the reader lost its answer";
    EXPECT_EQ(parseRawAnswer(wire).header("Connection"), QByteArray()) << "its answer had left before it gave way";
    EXPECT_TRUE(ended) << "it gave way after its answer";
    EXPECT_EQ(fresh.socket().state(), QAbstractSocket::ConnectedState) << "a new client lost its slot before it could ask";

    time.advance(limits.firstByteGraceMs - limits.graceMs);
    ASSERT_TRUE(nextWaits()) << "fourth";
    EXPECT_TRUE(fresh.closedByPeer(1000));
    for (const auto& raw : waiting)
        EXPECT_EQ(raw->socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(rig.listener->openConnectionCount(), 4);
}

// A route that answers after its handler returned: the connection reads nothing more meanwhile,
// so its answers keep the order of its requests, and one closed meanwhile is answered nothing.
TEST(RestApiTcpServer, AnAnswerGivenLaterKeepsItsPlaceInTheConnection)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    using quarnel::api::http::answeredLater;
    using quarnel::api::http::DeferredAnswer;
    std::vector<std::shared_ptr<DeferredAnswer>> held;
    rig.http.route(QStringLiteral("/later"), answeredLater<const QHttpServerRequest&>(
                                                 [&held](const QHttpServerRequest&, const std::shared_ptr<DeferredAnswer>& answer) {
                                                     held.push_back(answer);
                                                 }));
    rig.http.route(QStringLiteral("/atonce"), answeredLater<const QHttpServerRequest&>(
                                                  [](const QHttpServerRequest&, const std::shared_ptr<DeferredAnswer>& answer) {
                                                      answer->send(QHttpServerResponse(QJsonObject{{"at", "once"}}));
                                                  }));

    RawConnection raw;
    ASSERT_TRUE(raw.open(rig.port()));
    raw.send(quarnel::test::getOf("/later") + quarnel::test::getOf("/atonce") + quarnel::test::getOf("/health"));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return held.size() == 1; }, 3000));
    EXPECT_TRUE(answersIn(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 300)).empty())
        << "the next requests went ahead of the one answered later";
    held.front()->send(QHttpServerResponse(QJsonObject{{"at", "last"}}));
    const std::vector<HttpReply> answers = answersIn(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 3); }, 3000));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].body, QByteArray(R"({"at":"last"})"));
    EXPECT_EQ(answers[1].body, QByteArray(R"({"at":"once"})"));
    EXPECT_EQ(answers[2].status, 200);

    SilentReader gone(rig.port());
    ASSERT_TRUE(gone.send(quarnel::test::getOf("/later")));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return held.size() == 2; }, 3000));
    gone.reset();
    quarnel::test::pause(100);
    held.back()->send(QHttpServerResponse(QJsonObject{{"at", "nobody"}}));
    held.clear();
    EXPECT_TRUE(quarnel::test::waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    RawConnection after;
    ASSERT_TRUE(after.open(rig.port()));
    after.send(quarnel::test::getOf("/health"));
    EXPECT_EQ(parseRawAnswer(after.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)).status, 200);
}

} // namespace
