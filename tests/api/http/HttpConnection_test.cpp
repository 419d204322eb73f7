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
    bool mayReadBody(const HttpConnection&) override { return bodiesMayBeRead; }
    void requestReady(HttpConnection& connection) override { ready.push_back(&connection); }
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
            connection->serverEnd()->readAll();
            connection->serverEnd()->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n"
                                           + answer);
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
    void readAnswer()
    {
        QByteArray wire;
        char buffer[4096];
        while (!quarnel::test::holdsAnswers(wire, 1)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            wire.append(buffer, n);
        }
        connection->refreshKernelQueue();
    }

    RestApiTcpLimits limits;
    FakeHost host;
    // The connection's end, which it owns.
    int server = -1;
    int client = -1;
    HttpConnection* connection = nullptr;
    QByteArray answer = QByteArray(20000, 'a');
};

// A client has the turn while it could send or has answers waiting for it; a turn starts anew when
// it moves (a head or body ended, its answers taken, or 4 KiB) or when the daemon gives it
// something to do. It stalls only past its grace within one turn, never while its request waits
// on the daemon, and never while what it sent waits in the kernel.
TEST(HttpConnection, AClientStallsOnlyOnItsOwnTurn)
{
    RestApiTcpLimits limits;
    limits.graceMs = 500;
    limits.firstByteGraceMs = 2000;
    limits.progressBytes = 4096;
    limits.idleTimeoutMs = 700;
    limits.headTimeoutMs = 60000;
    // Its answer, unread, keeps the connection sending.
    limits.maxPendingOutputBytes = 1000;
    ConnectionRig rig(limits);
    HttpConnection& c = *rig.connection;

    EXPECT_FALSE(c.stalled(at(1999))) << "a new client has the first-byte grace";
    EXPECT_TRUE(c.stalled(at(2000)));

    rig.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(1));
    EXPECT_FALSE(c.stalled(at(60000))) << "its request waits on the daemon";

    rig.host.clock = at(60000);
    c.serve(true);
    ASSERT_EQ(c.state(), HttpConnection::State::Sending);
    EXPECT_FALSE(c.stalled(at(60499)));
    EXPECT_TRUE(c.stalled(at(60500))) << "its answer waited for it for the grace time";

    rig.host.clock = at(60400);
    rig.readAnswer();
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);
    EXPECT_FALSE(c.stalled(at(60899)));
    EXPECT_TRUE(c.stalled(at(60900))) << "resting is its turn too";

    rig.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(c.stalled(at(100000))) << "its request is in the kernel: the daemon is behind";
    ASSERT_TRUE(rig.becomesReady(2));
    rig.host.clock = at(100000);
    c.serve(true);
    rig.readAnswer();
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);

    // A body: less than 4 KiB is no move, whenever it comes.
    rig.send("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 8192\r\n\r\n");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(c.state(), HttpConnection::State::Body);
    rig.host.clock = at(100400);
    rig.send(QByteArray(4000, 'x'));
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(c.stalled(at(100500))) << "4,000 bytes counted as a move";
    rig.host.clock = at(100600);
    rig.send(QByteArray(200, 'x'));
    ASSERT_TRUE(rig.settle());
    EXPECT_FALSE(c.stalled(at(101099)));
    EXPECT_TRUE(c.stalled(at(101100)));

    // Nor does a trickle keep it from the idle close.
    rig.host.clock = at(101000);
    rig.send(QByteArray(100, 'x'));
    ASSERT_TRUE(rig.settle());
    c.checkDeadlines(at(100600 + limits.idleTimeoutMs - 1));
    EXPECT_EQ(c.state(), HttpConnection::State::Body);
    c.checkDeadlines(at(100600 + limits.idleTimeoutMs));
    EXPECT_EQ(c.state(), HttpConnection::State::Closed);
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
