#include "api/http/HttpConnection.h"
#include "api/http/HttpMemoryBudget.h"

#include "HttpTestSupport.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using quarnel::api::http::HttpConnection;
using quarnel::api::http::HttpMemoryBudget;
using quarnel::api::http::RestApiTcpLimits;
using quarnel::test::waitUntil;

// The listener's side, with a clock the test sets.
struct FakeHost : HttpConnection::Host {
    qint64 clock = 0;
    HttpMemoryBudget memory{16 * 1024 * 1024};
    bool bodiesMayBeRead = true;
    std::vector<HttpConnection*> ready;

    qint64 now() const override { return clock; }
    HttpMemoryBudget& budget() override { return memory; }
    bool mayReadBody(const HttpConnection&) override { return bodiesMayBeRead; }
    void requestReady(HttpConnection& connection) override { ready.push_back(&connection); }
    void memoryFreed() override {}
    void slotFreed(HttpConnection&) override {}
    void closed(HttpConnection&) override {}
};

// One connection over a socket pair, its HTTP server end answered by the test.
struct ConnectionRig {
    explicit ConnectionRig(RestApiTcpLimits limits) : limits(limits)
    {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        client = pair[1];
        connection = new HttpConnection(pair[0], host, this->limits);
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
    bool becomesReady(std::size_t count) { return waitUntil([&] { return host.ready.size() == count; }, 2000); }

    RestApiTcpLimits limits;
    FakeHost host;
    int client = -1;
    HttpConnection* connection = nullptr;
    QByteArray answer = QByteArray(20000, 'a');
};

// The pace of a client counts from its request's first byte, and never the time its request
// waited on the daemon: for its turn at the HTTP server, or for room to read its body. Resting is
// measured on its own.
TEST(HttpConnection, AClientsPaceLeavesOutItsWaitsOnTheDaemon)
{
    RestApiTcpLimits limits;
    limits.graceMs = 500;
    // Its answer, unread, keeps the connection sending.
    limits.maxPendingOutputBytes = 1000;
    ConnectionRig rig(limits);
    HttpConnection& c = *rig.connection;

    rig.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(rig.becomesReady(1));
    EXPECT_TRUE(c.waitsOnDaemon());
    // Served a second after it came: the second is not the client's.
    rig.host.clock = 1000;
    c.serve();
    ASSERT_EQ(c.state(), HttpConnection::State::Sending);
    EXPECT_LT(c.paceBytesPerSecond(1400), 0) << "still within the grace time of the client's own";
    EXPECT_GE(c.paceBytesPerSecond(1600), 0);

    rig.host.clock = 1600;
    QByteArray wire;
    char buffer[4096];
    while (!quarnel::test::holdsAnswers(wire, 1)) {
        const ssize_t n = ::recv(rig.client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        wire.append(buffer, n);
    }
    c.refreshKernelQueue();
    ASSERT_EQ(c.state(), HttpConnection::State::Resting);
    EXPECT_LT(c.paceBytesPerSecond(2000), 0) << "resting is measured from when it began";
    EXPECT_GE(c.paceBytesPerSecond(2100), 0);

    // A body that waits for room.
    rig.host.bodiesMayBeRead = false;
    rig.host.clock = 3000;
    rig.send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return c.state() == HttpConnection::State::Admitting; }, 2000));
    rig.host.clock = 3000 + limits.headTimeoutMs + 5000;
    rig.host.bodiesMayBeRead = true;
    c.readBody();
    EXPECT_EQ(c.state(), HttpConnection::State::Body);
    EXPECT_LT(c.paceBytesPerSecond(rig.host.clock + 400), 0);
    c.checkDeadlines(rig.host.clock + 400);
    EXPECT_EQ(c.state(), HttpConnection::State::Body) << "the wait counted against the body's deadline";
    rig.send("hello");
    EXPECT_TRUE(rig.becomesReady(2));
}

} // namespace
