#include "api/http/HttpConnection.h"
#include "api/http/HttpMemoryBudget.h"

#include "HttpTestSupport.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

using quarnel::api::http::HttpConnection;
using quarnel::api::http::HttpMemoryBudget;
using quarnel::api::http::RestApiTcpLimits;
using quarnel::test::waitUntil;

HttpConnection::Time at(int ms)
{
    return HttpConnection::Time{} + std::chrono::milliseconds(ms);
}

// The listener's side, with a clock the test sets.
struct FakeHost : HttpConnection::Host {
    explicit FakeHost(const RestApiTcpLimits& limits) : memory(limits) {}

    HttpConnection::Time clock{};
    HttpMemoryBudget memory;
    bool bodiesMayBeRead = true;
    std::vector<HttpConnection*> ready;

    HttpConnection::Time now() const override { return clock; }
    HttpMemoryBudget& budget() override { return memory; }
    quarnel::api::http::RequestWeight weigh(const QByteArray&, QByteArrayView) override { return {false, {}, false}; }
    bool mayReadBody(const HttpConnection&) override { return bodiesMayBeRead; }
    void requestReady(HttpConnection& connection) override { ready.push_back(&connection); }
    void answeredLater(HttpConnection&) override {}
    void memoryFreed() override {}
    void slotFreed(HttpConnection&) override {}
    void closed(HttpConnection&) override {}
};

// One connection over a socket pair, its HTTP server end answered by the test.
struct ConnectionRig {
    explicit ConnectionRig(RestApiTcpLimits limits) : limits(limits), host(this->limits)
    {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        server = pair[0];
        client = pair[1];
        connection = new HttpConnection(server, host, this->limits);
        QObject::connect(connection->serverEnd(), &QIODevice::readyRead, [this] {
            requests.push_back(connection->serverEnd()->readAll());
            // In pieces, as the HTTP server writes them.
            connection->serverEnd()->write("HTTP/1.1 200 OK\r\n");
            connection->serverEnd()->write("Content-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n");
            connection->serverEnd()->write(answer);
        });
        connection->start();
    }
    ~ConnectionRig()
    {
        delete connection;
        ::close(client);
    }
    void send(const QByteArray& bytes) { ::send(client, bytes.constData(), size_t(bytes.size()), 0); }
    // Until the connection has read all that was sent: it handles what it reads before it reads on,
    // so nothing left unread on its end means all of it handled.
    bool settle()
    {
        return waitUntil([this] {
            int unread = 0;
            return ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
        }, 5000);
    }
    bool becomesReady(std::size_t count) { return waitUntil([&] { return host.ready.size() == count; }, 2000); }
    // Reads `count` whole answers, then lets the connection learn that they were taken.
    QByteArray readAnswer(int count = 1)
    {
        const QByteArray wire = readQuietly(count);
        connection->refreshKernelQueue();
        return wire;
    }
    // Reads `count` whole answers, and tells the connection nothing of it.
    QByteArray readQuietly(int count = 1)
    {
        QByteArray wire;
        char buffer[4096];
        while (!quarnel::test::holdsAnswers(wire, count)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            wire.append(buffer, n);
        }
        return wire;
    }
    // What the connection sent until it ended its side, or nothing more came for a while.
    QByteArray readToEnd()
    {
        QByteArray wire;
        char buffer[4096];
        waitUntil([&] {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                wire.append(buffer, n);
            return n == 0;
        }, 2000);
        return wire;
    }

    RestApiTcpLimits limits;
    FakeHost host;
    // The connection's end, which it owns.
    int server = -1;
    int client = -1;
    HttpConnection* connection = nullptr;
    QByteArray answer = QByteArray(20000, 'a');
    // The requests as the HTTP server read them.
    std::vector<QByteArray> requests;
};

// A client that sends is judged by its moves (a head or body ended, or 4 KiB) within its grace, and
// never while what it sent waits in the kernel; one with answers waiting for it by the last byte it
// took of them, over the reader's grace; a request waiting on the daemon never counts. Resting
// between requests is idle, not stalled, and a new client is idle only after its first-byte grace.
TEST(HttpConnection, AClientStallsOnlyOnItsOwnTurn)
{
    RestApiTcpLimits limits;
    limits.graceMs = 500;
    limits.firstByteGraceMs = 2000;
    limits.readerGraceMs = 3000;
    limits.progressBytes = 4096;
    limits.idleTimeoutMs = 700;
    limits.headTimeoutMs = 60000;
    // Its answer, unread, keeps the connection sending.
    limits.maxPendingOutputBytes = 1000;
    ConnectionRig rig(limits);
    HttpConnection& c = *rig.connection;

    EXPECT_FALSE(c.restsIdle(at(1999))) << "a new client has the first-byte grace";
    EXPECT_TRUE(c.restsIdle(at(2000)));
    EXPECT_FALSE(c.stalled(at(60000))) << "resting is no stall";

    rig.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(1));
    EXPECT_FALSE(c.stalled(at(60000))) << "its request waits on the daemon";
    EXPECT_FALSE(c.restsIdle(at(60000)));

    rig.host.clock = at(60000);
    c.serve(true);
    ASSERT_EQ(c.state(), HttpConnection::State::Sending);
    EXPECT_FALSE(c.stalled(at(62999))) << "a reader has the reader's grace, not the sender's";
    EXPECT_TRUE(c.stalled(at(63000))) << "its answer waited for it for the reader's grace";

    rig.host.clock = at(62000);
    rig.readAnswer();
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);
    EXPECT_FALSE(c.stalled(at(100000)));
    EXPECT_TRUE(c.restsIdle(at(62000))) << "between requests it loses nothing by closing";

    rig.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(2));
    rig.host.clock = at(100000);
    c.serve(true);
    rig.readAnswer();
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);

    // A head: its grace runs, and is no stall while its next bytes wait in the kernel.
    rig.send("POST /c HTTP/1.1\r\n");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(c.state(), HttpConnection::State::Head);
    EXPECT_FALSE(c.stalled(at(100499)));
    EXPECT_TRUE(c.stalled(at(100500)));
    rig.send("Host: h\r\n");
    EXPECT_FALSE(c.stalled(at(100500))) << "its bytes are in the kernel: the daemon is behind";
    ASSERT_TRUE(rig.settle());

    // A body: less than 4 KiB is no move, whenever it comes.
    rig.host.clock = at(100400);
    rig.send("Content-Length: 8192\r\n\r\n");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(c.state(), HttpConnection::State::Body);
    rig.host.clock = at(100600);
    rig.send(QByteArray(4000, 'x'));
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(c.stalled(at(100900))) << "4,000 bytes counted as a move";
    rig.host.clock = at(101000);
    rig.send(QByteArray(200, 'x'));
    ASSERT_TRUE(rig.settle());
    EXPECT_FALSE(c.stalled(at(101499)));
    EXPECT_TRUE(c.stalled(at(101500)));

    // Nor does a trickle keep it from the idle close.
    rig.host.clock = at(101300);
    rig.send(QByteArray(100, 'x'));
    ASSERT_TRUE(rig.settle());
    c.checkDeadlines(at(101000 + limits.idleTimeoutMs - 1));
    EXPECT_EQ(c.state(), HttpConnection::State::Body);
    c.checkDeadlines(at(101000 + limits.idleTimeoutMs));
    EXPECT_EQ(c.state(), HttpConnection::State::Closed);
}

// Answers taken to the last byte are a move however small they are: the client's turn to send its
// next request starts then, not when the answer was given.
TEST(HttpConnection, AnswersTakenToTheLastByteAreAMove)
{
    RestApiTcpLimits limits;
    limits.idleTimeoutMs = 1000;
    ConnectionRig rig(limits);
    rig.answer = QByteArray(1000, 'a');
    HttpConnection& c = *rig.connection;
    rig.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(1));
    c.serve(true);
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);
    c.refreshKernelQueue();
    EXPECT_GT(c.unsentBytes(), 0) << "the answer left the kernel before the client read it";

    rig.host.clock = at(800);
    rig.readAnswer();
    EXPECT_EQ(c.unsentBytes(), 0);
    c.checkDeadlines(at(800 + limits.idleTimeoutMs - 1));
    EXPECT_EQ(c.state(), HttpConnection::State::Resting) << "idle counted from the answer, not from its last byte taken";
    c.checkDeadlines(at(800 + limits.idleTimeoutMs));
    EXPECT_EQ(c.state(), HttpConnection::State::Closed);
}

// The bound on a connection's unsent answers weighs what its kernel really holds: a client that took
// its answers is served on at once, not after the listener next asks the kernel.
TEST(HttpConnection, TheBoundOnUnsentAnswersWeighsWhatTheKernelHolds)
{
    RestApiTcpLimits limits;
    limits.maxPendingOutputBytes = 30000;
    ConnectionRig rig(limits);
    HttpConnection& c = *rig.connection;
    for (std::size_t request = 1; request <= 3; ++request) {
        rig.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(rig.becomesReady(request));
        c.serve(false);
        EXPECT_EQ(c.state(), HttpConnection::State::Resting) << "request " << request;
        rig.readQuietly();
    }
}

// Asked to give way, a connection serves what its client had sent by then, in the kernel too, puts
// "Connection: close" on the last answer and closes; at once when nothing is left to serve.
TEST(HttpConnection, AConnectionGivesWayAtTheEndOfItsExchange)
{
    const QByteArray get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const struct {
        const char* name;
        QByteArray before; // sent before it is asked to give way
        QByteArray after;  // sent after
        int answers;       // of which the last says "Connection: close"
    } cases[] = {
        {"resting", {}, get, 0},
        {"one request", get, get, 1},
        {"pipelined requests", get + get + get, get, 3},
    };
    for (const auto& k : cases) {
        ConnectionRig rig({});
        rig.answer = "ok";
        HttpConnection& c = *rig.connection;
        if (!k.before.isEmpty()) {
            rig.send(k.before);
            ASSERT_TRUE(rig.becomesReady(1)) << k.name;
        }
        c.giveWay();
        rig.send(k.after);
        for (std::size_t served = 0; served < rig.host.ready.size(); ++served)
            c.serve(false);
        const QByteArray wire = rig.readToEnd();
        const auto answers = quarnel::test::answersIn(wire);
        ASSERT_EQ(int(answers.size()), k.answers) << k.name << ": " << wire.toStdString();
        for (int i = 0; i < k.answers; ++i)
            EXPECT_EQ(answers[std::size_t(i)].headerCount("Connection"), i + 1 == k.answers ? 1 : 0) << k.name << " answer " << i;
        if (k.answers > 0) {
            EXPECT_EQ(answers.back().header("Connection"), QByteArray("close")) << k.name;
        }
        EXPECT_EQ(int(rig.requests.size()), k.answers) << k.name << ": served what came after";
        EXPECT_FALSE(c.holdsSlot()) << k.name;
    }
}

// HEAD is served as its GET and answered with the GET's head and no body, so that the answer behind
// it is read as its own.
TEST(HttpConnection, HeadIsAnsweredAsItsGetWithoutTheBody)
{
    ConnectionRig rig({});
    rig.answer = "{\"ok\":true}";
    HttpConnection& c = *rig.connection;
    rig.send("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(1));
    c.serve(false);
    ASSERT_TRUE(rig.becomesReady(2));
    c.serve(false);
    ASSERT_EQ(rig.requests.size(), 2u);
    EXPECT_TRUE(rig.requests[0].startsWith("GET /a HTTP/1.1\r\n")) << rig.requests[0].toStdString();
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
    EXPECT_EQ(rig.readAnswer(2), head + head + rig.answer);
}

// The deadlines on what a client sends hold only while none of it waits in the kernel, and a body's
// time runs only while it may be read.
TEST(HttpConnection, DeadlinesLeaveOutTheDaemonsTime)
{
    RestApiTcpLimits limits;
    limits.headTimeoutMs = 1000;
    limits.minBodyBytesPerSecond = 1000;
    const struct {
        const char* name;
        QByteArray start;
        QByteArray more;
        int dueMs;
        HttpConnection::State state;
    } cases[] = {
        {"a head", "GET /a HTTP/1.1\r\n", "Host: h\r\n", 1000, HttpConnection::State::Head},
        {"a body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", "12345", 1010, HttpConnection::State::Body},
    };
    for (const auto& c : cases) {
        ConnectionRig rig(limits);
        HttpConnection& connection = *rig.connection;
        rig.send(c.start);
        ASSERT_TRUE(rig.settle()) << c.name;
        ASSERT_EQ(connection.state(), c.state) << c.name;
        rig.send(c.more);
        connection.checkDeadlines(at(c.dueMs));
        EXPECT_EQ(connection.state(), c.state) << c.name << ": refused with its next bytes in the kernel";
        ASSERT_TRUE(rig.settle()) << c.name;
        connection.checkDeadlines(at(c.dueMs - 1));
        EXPECT_EQ(connection.state(), c.state) << c.name;
        connection.checkDeadlines(at(c.dueMs));
        EXPECT_EQ(connection.state(), HttpConnection::State::Closing) << c.name;
    }
    ConnectionRig rig(limits);
    HttpConnection& c = *rig.connection;
    rig.host.bodiesMayBeRead = false;
    rig.send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return c.state() == HttpConnection::State::Admitting; }, 2000));
    rig.host.clock = at(limits.headTimeoutMs + 5000);
    rig.host.bodiesMayBeRead = true;
    c.readBody();
    EXPECT_EQ(c.state(), HttpConnection::State::Body);
    c.checkDeadlines(at(limits.headTimeoutMs + 5000 + limits.headTimeoutMs - 1));
    EXPECT_EQ(c.state(), HttpConnection::State::Body) << "the wait counted against the body's deadline";
    rig.send("hello");
    EXPECT_TRUE(rig.becomesReady(1));
}

} // namespace
