// The listener's rules for memory, slots and turns, each against the client that would slip past
// it: clients that read nothing, that announce more than they send, that trickle just often enough,
// that pipeline, that come all at once, that give up, and the ordinary clients beside them.

#include "HttpTestSupport.h"
#include "ListenerRig.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarnel::api::http::RestApiTcpLimits;
using quarnel::test::answersIn;
using quarnel::test::expectRefusal;
using quarnel::test::getOf;
using quarnel::test::holdsAnswers;
using quarnel::test::ListenerRig;
using quarnel::test::parseRawAnswer;
using quarnel::test::postHead;
using quarnel::test::RawConnection;
using quarnel::test::SilentReader;
using quarnel::test::waitUntil;

constexpr qint64 kMiB = 1024 * 1024;
// Long enough that no connection gives way while a test looks at what it holds.
constexpr int kNeverReclaimed = 600000;

// A budget of that size, and no connection ever giving way for room.
RestApiTcpLimits holdingLimits(qint64 budgetBytes)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = budgetBytes;
    limits.graceMs = kNeverReclaimed;
    return limits;
}

bool answeredWithin(RawConnection& raw, int count, int timeoutMs)
{
    return holdsAnswers(raw.receive([count](const QByteArray& w) { return holdsAnswers(w, count); }, timeoutMs), count);
}

// Sends the request on a new connection and reads its answer: its status, 0 when none came.
int fetch(quint16 port, const QByteArray& request, int timeoutMs = 3000)
{
    RawConnection raw;
    if (!raw.open(port))
        return 0;
    raw.send(request);
    return parseRawAnswer(raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, timeoutMs)).status;
}

// A route whose answer has the given size, counting how often it was built.
struct SizedRoute {
    SizedRoute(ListenerRig& rig, const char* path, qint64 bytes) : answer(bytes, 'a')
    {
        rig.http.route(QString::fromLatin1(path), [this] {
            ++built;
            return QHttpServerResponse(answer);
        });
    }
    QByteArray answer;
    int built = 0;
};

// The budget counts what the answers of clients that read nothing really hold, in the daemon and
// in the kernel's send queues: no more is built than fits, whatever the kernel took off its hands.
TEST(RestApiTcpServerLoad, AnswersNotTakenCountWhereverTheyWait)
{
    RestApiTcpLimits limits = holdingLimits(4 * kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB);

    std::vector<std::unique_ptr<SilentReader>> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(silent.back()->connected && silent.back()->send(getOf("/big")));
    }
    ASSERT_TRUE(waitUntil([&] { return big.built >= 2; }, 5000));
    // Time for any more to be built, were any let in.
    waitUntil([] { return false; }, 500);
    EXPECT_LE(big.built * kMiB, limits.memoryBudgetBytes);
    // Most of each answer waits in the kernel, where its client does not take it.
    EXPECT_GT(rig.listener->heldBytes(), big.built * (kMiB * 3 / 4));
    EXPECT_LE(rig.listener->heldBytes(), limits.memoryBudgetBytes + kMiB);
}

// Every spelling of a target is the route it reaches, and a route not answered yet counts as large:
// neither passes a full budget as if it answered small.
TEST(RestApiTcpServerLoad, NoSpellingOfALargeRoutePassesAsSmall)
{
    RestApiTcpLimits limits = holdingLimits(4 * kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB);
    SizedRoute unseen(rig, "/unseen", kMiB);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);
    const QByteArray port = QByteArray::number(rig.port());
    const QByteArray spellings[] = {"/big", "/big#1", "/big#2", "/%62ig", "/b%69g?x=1", "http://127.0.0.1:" + port + "/big",
                                    "/big#3", "/%62%69%67"};

    std::vector<std::unique_ptr<SilentReader>> silent;
    const auto ask = [&](const QByteArray& target) {
        silent.push_back(std::make_unique<SilentReader>(rig.port()));
        return silent.back()->connected && silent.back()->send(getOf(target));
    };
    for (const QByteArray& target : spellings)
        ASSERT_TRUE(ask(target));
    ASSERT_TRUE(waitUntil([&] { return big.built >= 3; }, 5000));
    waitUntil([] { return false; }, 500);
    // The warm-up, then what fits.
    EXPECT_LE(big.built, 1 + 4);
    // A full budget: a route never answered waits like any large one.
    ASSERT_TRUE(ask("/unseen") && ask("/unseen#1"));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(unseen.built, 0);
    EXPECT_LE(rig.listener->heldBytes(), limits.memoryBudgetBytes + kMiB);
}

// Requests that fit go first, whatever waits before them.
TEST(RestApiTcpServerLoad, RequestsThatFitGoFirst)
{
    RestApiTcpLimits limits = holdingLimits(2 * kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB + kMiB / 4);
    SizedRoute large(rig, "/large", kMiB);
    SizedRoute middle(rig, "/middle", 200 * 1024);
    for (const char* path : {"/big", "/large", "/middle"})
        ASSERT_EQ(fetch(rig.port(), getOf(path)), 200) << path;

    // 1.25 MiB held: a large answer does not fit beside it, a middle one does.
    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    SilentReader waitsForLarge(rig.port());
    ASSERT_TRUE(waitsForLarge.send(getOf("/large")));
    EXPECT_EQ(fetch(rig.port(), getOf("/middle")), 200);
    EXPECT_EQ(large.built, 1);
    EXPECT_EQ(middle.built, 2);
}

// Past a full budget only a small request goes on, and only from a connection that holds nothing
// unsent: each such connection holds at most one small answer past the budget.
TEST(RestApiTcpServerLoad, OnlySmallRequestsOfConnectionsWithNothingUnsentPassAFullBudget)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB + kMiB / 4);
    SizedRoute middle(rig, "/middle", 200 * 1024);
    SizedRoute small(rig, "/small", 100);
    const QByteArray smallPost = postHead(60, "/small") + QByteArray(60, ' ');
    for (const QByteArray& request : {getOf("/big"), getOf("/middle"), getOf("/small"), smallPost})
        ASSERT_EQ(fetch(rig.port(), request), 200) << request.toStdString();

    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    ASSERT_GT(rig.listener->heldBytes(), limits.memoryBudgetBytes);
    const struct {
        const char* name;
        QByteArray request;
        bool answered;
    } cases[] = {
        {"a small route", getOf("/small"), true},
        {"a small route spelled anew", getOf("/sm%61ll#again"), true},
        {"a small route with a small body", smallPost, true},
        {"a route that answers more than small", getOf("/middle"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch(rig.port(), c.request, 600), c.answered ? 200 : 0) << c.name;
    const int smallBuilt = small.built;
    ASSERT_TRUE(holder.send(getOf("/small")));
    waitUntil([] { return false; }, 600);
    EXPECT_EQ(small.built, smallBuilt) << "a connection with answers unsent passed a full budget";
    // And it holds up none of the others.
    EXPECT_EQ(fetch(rig.port(), getOf("/small"), 600), 200);
}

// A body counts for what has arrived of it, not for what its head announces: clients that announce
// large bodies and send little of them leave room for everyone else.
TEST(RestApiTcpServerLoad, AnnouncedBodiesHoldOnlyWhatArrived)
{
    RestApiTcpLimits limits = holdingLimits(2 * kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB / 2);
    rig.http.route(QStringLiteral("/post"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    const QByteArray smallPost = postHead(60, "/post") + QByteArray(60, ' ');
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);
    ASSERT_EQ(fetch(rig.port(), smallPost), 200);

    const QByteArray announcers[] = {
        postHead(900'000, "/post") + "x",
        "POST /post HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nf0000\r\nx",
    };
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(open.back()->open(rig.port()));
        open.back()->send(announcers[i % 2]);
    }
    EXPECT_EQ(fetch(rig.port(), getOf("/big"), 2000), 200);
    EXPECT_EQ(fetch(rig.port(), smallPost, 2000), 200);
    // Once the answers above have left, the announced bodies hold what came of them.
    EXPECT_TRUE(waitUntil([&] { return rig.listener->heldBytes() < 64 * 1024; }, 3000)) << rig.listener->heldBytes();
}

// While the budget is full a body waits to be read, the oldest excepted, so that bodies that filled
// it between them still end one by one: a client that waits for its 100 (Continue) gets it then.
TEST(RestApiTcpServerLoad, BodiesWaitForRoomTheOldestGoingOn)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB + kMiB / 4);
    rig.http.route(QStringLiteral("/post"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);
    auto holder = std::make_unique<SilentReader>(rig.port());
    ASSERT_TRUE(holder->send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));

    const QByteArray continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray head = "POST /post HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n";
    RawConnection oldest;
    ASSERT_TRUE(oldest.open(rig.port()));
    oldest.send(head);
    EXPECT_EQ(oldest.receive([&](const QByteArray& w) { return w.size() >= continueLine.size(); }, 2000), continueLine);
    RawConnection next;
    ASSERT_TRUE(next.open(rig.port()));
    next.send(head);
    EXPECT_EQ(next.receive([](const QByteArray&) { return false; }, 500), QByteArray());

    holder->reset();
    EXPECT_EQ(next.receive([&](const QByteArray& w) { return w.size() >= continueLine.size(); }, 3000), continueLine);
}

// A connection's pace is measured since its phase began, not from its last byte: clients that send
// a byte just often enough never to fall silent still give way when slots are short.
TEST(RestApiTcpServerLoad, TricklersGiveWayHoweverOftenTheySend)
{
    const struct {
        const char* name;
        QByteArray start;
    } cases[] = {
        {"a head", "GET /health HTTP/1.1\r\nX-Slow: "},
        {"a chunked body", "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nfff\r\n"},
    };
    for (const auto& c : cases) {
        RestApiTcpLimits limits;
        limits.maxConnections = 3;
        limits.graceMs = 500;
        ListenerRig rig(limits);
        ASSERT_TRUE(rig.listening) << c.name;
        std::vector<std::unique_ptr<RawConnection>> tricklers;
        for (int i = 0; i < 3; ++i) {
            tricklers.push_back(std::make_unique<RawConnection>());
            ASSERT_TRUE(tricklers.back()->open(rig.port())) << c.name;
            tricklers.back()->send(c.start);
        }
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            for (auto& t : tricklers)
                t->socket().write("v");
        });
        trickle.start(100);
        RawConnection waiting;
        ASSERT_TRUE(waiting.open(rig.port())) << c.name;
        waiting.send(getOf("/health"));
        EXPECT_TRUE(answeredWithin(waiting, 1, 3000)) << c.name;
        trickle.stop();
        int refused = 0;
        for (auto& t : tricklers) {
            const QByteArray wire = t->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 200);
            if (holdsAnswers(wire, 1)) {
                expectRefusal(parseRawAnswer(wire), 408, "request_timeout", c.name);
                ++refused;
            }
        }
        EXPECT_GE(refused, 1) << c.name;
    }
}

// When memory is short it is taken from the connections that would need longest to move what they
// hold, and only from those slower than a second for it: a client that keeps up with a large answer
// keeps it.
TEST(RestApiTcpServerLoad, AReaderThatKeepsUpKeepsItsAnswerWhenMemoryIsShort)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = 8 * kMiB + 1;
    limits.graceMs = 50;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", 8 * kMiB);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);

    // About 50 MB a second: a sixth of a second for the whole answer, which fills the budget.
    std::atomic<bool> whole{false};
    std::atomic<bool> done{false};
    const quint16 port = rig.port();
    std::thread reader([&] {
        SilentReader client(port, 0);
        client.send(getOf("/big"));
        QByteArray wire;
        char buffer[256 * 1024];
        while (!holdsAnswers(wire, 1)) {
            const ssize_t n = ::recv(client.descriptor(), buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            wire.append(buffer, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        whole = parseRawAnswer(wire).body.size() == 8 * kMiB;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    // Another large answer waits for room meanwhile.
    SilentReader waiting(rig.port());
    ASSERT_TRUE(waiting.send(getOf("/big")));
    waitUntil([&] { return done.load(); }, 10000);
    reader.join();
    EXPECT_TRUE(whole.load());
}

// Room is made for a request, not for a connection that has sent nothing; and a client that has
// just connected gets longer to send its first byte than a resting one gets between requests.
TEST(RestApiTcpServerLoad, RoomIsMadeForRequestsAndNewClientsHaveTimeToSendOne)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.graceMs = 100;
    limits.firstByteGraceMs = 1500;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    {
        RawConnection resting;
        ASSERT_TRUE(resting.open(rig.port()));
        resting.send(getOf("/health"));
        ASSERT_TRUE(answeredWithin(resting, 1, 3000));
        RawConnection waiting;
        ASSERT_TRUE(waiting.open(rig.port()));
        EXPECT_FALSE(resting.closedByPeer(500)) << "closed for a connection that has asked nothing";
        waiting.send(getOf("/health"));
        EXPECT_TRUE(answeredWithin(waiting, 1, 3000));
        EXPECT_TRUE(resting.closedByPeer(1000));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 3000));
    RawConnection fresh;
    ASSERT_TRUE(fresh.open(rig.port()));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/health"));
    EXPECT_FALSE(answeredWithin(waiting, 1, 700)) << "a new client lost its slot before it could ask";
    EXPECT_TRUE(answeredWithin(waiting, 1, 3000));
    EXPECT_TRUE(fresh.closedByPeer(1000));
}

// Clients that pipeline and read their answers, if not very fast, are served whole, however many
// wait for a slot: a connection that moves its answers is never taken for one that reads nothing.
TEST(RestApiTcpServerLoad, PipeliningClientsThatReadAreServedWhole)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 4;
    limits.maxWaitingConnections = 4;
    limits.graceMs = 300;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute chunk(rig, "/chunk", 64 * 1024);
    constexpr int kClients = 12;
    constexpr int kRequests = 20;
    const quint16 port = rig.port();
    std::atomic<int> finished{0};
    std::vector<int> answers(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            SilentReader client(port, 0);
            // About 1 MB a second, in pieces with pauses between them.
            if (client.connected && client.send(getOf("/chunk", kRequests)))
                answers[std::size_t(i)] = int(answersIn(client.readAnswer(16 * 1024, true, kRequests)).size());
            ++finished;
        });
    }
    waitUntil([&] { return finished.load() == kClients; }, 60000);
    for (auto& client : clients)
        client.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(answers[std::size_t(i)], kRequests) << "client " << i;
}

// Past the slots and the waiting queue nothing is accepted: the connections of a burst wait in
// the kernel's backlog and are all served, none accepted only to be closed.
TEST(RestApiTcpServerLoad, ABurstPastTheWaitingQueueIsServedFromTheBacklog)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 4;
    limits.maxWaitingConnections = 4;
    limits.graceMs = 200;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    constexpr int kBurst = 40;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < kBurst; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, rig.port());
    }
    std::vector<QByteArray> wires(kBurst);
    std::vector<bool> sent(kBurst, false);
    // Each keeps its connection once answered, as a keep-alive client does.
    auto answered = [&] {
        int n = 0;
        for (int i = 0; i < kBurst; ++i) {
            auto& socket = *sockets[std::size_t(i)];
            if (!sent[std::size_t(i)] && socket.state() == QAbstractSocket::ConnectedState) {
                socket.write(getOf("/health"));
                sent[std::size_t(i)] = true;
            }
            wires[std::size_t(i)] += socket.readAll();
            n += holdsAnswers(wires[std::size_t(i)], 1) ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return answered() == kBurst; }, 20000)) << answered() << " of " << kBurst;
}

// Between two large answers the small requests that wait go first, and of the large ones the one
// expected to answer least: a run of large builds holds up neither a health check nor a command.
TEST(RestApiTcpServerLoad, BetweenTwoLargeAnswersTheSmallerRequestsGoFirst)
{
    const struct {
        const char* name;
        const char* path;
        qint64 bytes;
    } cases[] = {
        {"a small answer", "/other", 100},
        {"a large answer, if less large", "/other", 256 * 1024},
    };
    for (const auto& c : cases) {
        ListenerRig rig({});
        ASSERT_TRUE(rig.listening) << c.name;
        std::vector<std::string> order;
        SilentReader other(rig.port());
        bool armed = false;
        const QByteArray bigAnswer(kMiB, 'b');
        const QByteArray otherAnswer(c.bytes, 'o');
        rig.http.route(QStringLiteral("/big"), [&] {
            order.push_back("big");
            // Arrives while the first large answer is built, after the others asked for theirs.
            if (armed && order.size() == 1)
                other.send(getOf(c.path));
            return QHttpServerResponse(bigAnswer);
        });
        rig.http.route(QString::fromLatin1(c.path), [&] {
            order.push_back("other");
            return QHttpServerResponse(otherAnswer);
        });
        ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200) << c.name;
        ASSERT_EQ(fetch(rig.port(), getOf(c.path)), 200) << c.name;
        order.clear();
        armed = true;

        std::vector<std::unique_ptr<SilentReader>> large;
        for (int i = 0; i < 3; ++i) {
            large.push_back(std::make_unique<SilentReader>(rig.port(), 0));
            ASSERT_TRUE(large.back()->send(getOf("/big"))) << c.name;
        }
        ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }, 5000)) << c.name << ": " << order.size();
        EXPECT_EQ(order, (std::vector<std::string>{"big", "other", "big", "big"})) << c.name;
    }
}

// A client that resets while its request waits costs nothing more: its answer is never built.
TEST(RestApiTcpServerLoad, NoAnswerIsBuiltForAClientThatReset)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB + kMiB / 4);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);

    auto holder = std::make_unique<SilentReader>(rig.port());
    ASSERT_TRUE(holder->send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    std::vector<std::unique_ptr<SilentReader>> gone;
    for (int i = 0; i < 5; ++i) {
        gone.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(gone.back()->send(getOf("/big")));
    }
    waitUntil([&] { return rig.listener->openConnectionCount() == 6; }, 3000);
    for (auto& client : gone)
        client->reset();
    // Room for all of them again.
    holder->reset();
    EXPECT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 5000))
        << rig.listener->openConnectionCount();
    EXPECT_EQ(big.built, 2);
}

// A request the daemon cannot serve in time is told so, with the CORS headers, rather than
// dropped without a word.
TEST(RestApiTcpServerLoad, ARequestTheDaemonCannotServeInTimeGets503)
{
    RestApiTcpLimits limits = holdingLimits(64 * 1024);
    limits.idleTimeoutMs = 1500;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);

    // Takes its answer a little at a time: never idle, always holding the budget.
    std::atomic<bool> stop{false};
    const quint16 port = rig.port();
    std::thread slowReader([&] {
        SilentReader client(port);
        client.send(getOf("/big"));
        char buffer[4096];
        while (!stop.load() && ::recv(client.descriptor(), buffer, sizeof buffer, 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/big"));
    const QByteArray wire = waiting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000);
    stop = true;
    slowReader.join();
    expectRefusal(parseRawAnswer(wire), 503, "server_busy", "waited past the idle time");
    EXPECT_TRUE(waiting.closedByPeer(3000));
    EXPECT_EQ(big.built, 2);
}

} // namespace
