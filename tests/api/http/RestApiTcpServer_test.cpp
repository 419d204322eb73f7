#include "api/http/RestApiCors.h"
#include "api/http/RestApiTcpServer.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"

#include <QHttpServer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
