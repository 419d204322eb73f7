// The listener's rules for memory, slots and turns, each against the client that would slip past
// it: clients that read nothing, that announce more than they send, that trickle just often enough,
// that pipeline, that come all at once, that give up, and the ordinary clients beside them. Where a
// rule looks at time, the listener runs on a clock of the test's own.

#include "api/http/RestApiRoutes.h"
#include "api/http/SharedAnswer.h"
#include "api/ipc_dbus/CommandDispatcher.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include "HttpTestSupport.h"
#include "ListenerRig.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarnel::api::http::RestApiTcpLimits;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::test::answersIn;
using quarnel::test::expectRefusal;
using quarnel::test::getOf;
using quarnel::test::holdsAnswers;
using quarnel::test::HttpReply;
using quarnel::test::ListenerRig;
using quarnel::test::listenerReadAll;
using quarnel::test::parseRawAnswer;
using quarnel::test::pause;
using quarnel::test::postHead;
using quarnel::test::postOfTotal;
using quarnel::test::TestClock;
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
    limits.firstByteGraceMs = kNeverReclaimed;
    limits.readerGraceMs = kNeverReclaimed;
    limits.maxSlotWaitMs = kNeverReclaimed;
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

// A budget that one client's untaken answer of /big fills: the routes asked for first are known,
// then the client asks for /big and takes none of it.
struct FullBudget {
    explicit FullBudget(const RestApiTcpLimits& limits, quarnel::api::http::HttpClock clock = &std::chrono::steady_clock::now)
        : rig(limits, std::move(clock)), big(rig, "/big", kMiB + kMiB / 4)
    {
    }

    // `knownAfterBig` are asked once /big is known, while there is room.
    ::testing::AssertionResult fill(const std::vector<QByteArray>& knownFirst = {}, const std::vector<QByteArray>& knownAfterBig = {})
    {
        for (const QByteArray& request : knownFirst) {
            if (fetch(rig.port(), request) != 200)
                return ::testing::AssertionFailure() << "no answer to " << request.toStdString();
        }
        if (fetch(rig.port(), getOf("/big")) != 200)
            return ::testing::AssertionFailure() << "no answer to /big";
        for (const QByteArray& request : knownAfterBig) {
            RawConnection raw;
            if (!raw.open(rig.port()))
                return ::testing::AssertionFailure() << "no connection for " << request.toStdString();
            raw.send(request);
            if (!raw.receive([](const QByteArray& w) { return w.contains("\r\n\r\n"); }, 3000).startsWith("HTTP/1.1 200"))
                return ::testing::AssertionFailure() << "no answer to " << request.toStdString();
        }
        const int built = big.built;
        holder = std::make_unique<SilentReader>(rig.port());
        if (!holder->send(getOf("/big")) || !waitUntil([&] { return big.built == built + 1; }, 3000))
            return ::testing::AssertionFailure() << "the holder's answer was not built";
        return ::testing::AssertionSuccess();
    }

    ListenerRig rig;
    SizedRoute big;
    std::unique_ptr<SilentReader> holder;
};

// The budget counts what the answers of clients that read nothing really hold, in the daemon and
// in the kernel's send queues: no more is built than fits, whatever the kernel took off its hands.
TEST(RestApiTcpServerLoad, AnswersNotTakenCountWhereverTheyWait)
{
    RestApiTcpLimits limits = holdingLimits(4 * kMiB);
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB);

    std::vector<std::unique_ptr<SilentReader>> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(silent.back()->connected && silent.back()->send(getOf("/big")));
    }
    ASSERT_TRUE(waitUntil([&] { return big.built >= 2; }, 5000));
    // Time for any more to be built, were any let in.
    pause(500);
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
    pause(500);
    // The warm-up, then what fits.
    EXPECT_LE(big.built, 1 + 4);
    // A full budget: a route never answered waits like any large one.
    ASSERT_TRUE(ask("/unseen") && ask("/unseen#1"));
    pause(500);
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
// unsent: each such connection holds at most one small answer past the budget. Small is up to the
// bound, to the byte, for the request and for its route's last answer, however its target is
// spelled.
TEST(RestApiTcpServerLoad, OnlySmallRequestsOfConnectionsWithNothingUnsentPassAFullBudget)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    limits.smallBytes = 4096;
    FullBudget full(limits);
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    SizedRoute small(rig, "/small", 100);
    // Answers of the small bound and one byte past it, head included: the body is sized once the
    // head's size is known.
    SizedRoute edge(rig, "/edge", 1000);
    SizedRoute past(rig, "/past", 1000);
    rig.http.route(QStringLiteral("/n/<arg>"), [](int n) { return QHttpServerResponse(QJsonObject{{"n", n}}); });
    ASSERT_EQ(fetch(rig.port(), getOf("/edge")), 200);
    {
        RawConnection raw;
        ASSERT_TRUE(raw.open(rig.port()));
        raw.send(getOf("/edge"));
        const qint64 answerBytes = raw.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000).size();
        ASSERT_GT(answerBytes, 1000);
        edge.answer.resize(1000 + limits.smallBytes - answerBytes);
        past.answer.resize(edge.answer.size() + 1);
    }
    ASSERT_TRUE(full.fill({getOf("/small"), postHead(5, "/small") + "hello", getOf("/edge"), getOf("/past"), getOf("/n/1")}));
    ASSERT_GT(rig.listener->heldBytes(), limits.memoryBudgetBytes);
    const struct {
        const char* name;
        QByteArray request;
        bool answered;
    } cases[] = {
        {"a small route", getOf("/small"), true},
        {"a small route spelled anew", getOf("/sm%61ll#again"), true},
        {"an integer argument spelled anew", getOf("/n/+001"), true},
        {"a route that answered the small bound", getOf("/edge"), true},
        {"a route that answered a byte more", getOf("/past"), false},
        {"a small route with a body of the small bound", postOfTotal(limits.smallBytes, "/small"), true},
        {"a small route with a byte more", postOfTotal(limits.smallBytes + 1, "/small"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch(rig.port(), c.request, 600), c.answered ? 200 : 0) << c.name;
    const int smallBuilt = small.built;
    ASSERT_TRUE(full.holder->send(getOf("/small")));
    pause(600);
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
    FullBudget full(holdingLimits(kMiB));
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    rig.http.route(QStringLiteral("/post"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    ASSERT_TRUE(full.fill());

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

    full.holder->reset();
    EXPECT_EQ(next.receive([&](const QByteArray& w) { return w.size() >= continueLine.size(); }, 3000), continueLine);
}

// Past a full budget a body is read only when it is the oldest in progress, or when it is small
// (by its announced length: a chunked one never is) and its connection has nothing unsent.
TEST(RestApiTcpServerLoad, OnlySmallBodiesOfConnectionsWithNothingUnsentAreReadPastAFullBudget)
{
    const RestApiTcpLimits limits = holdingLimits(kMiB);
    FullBudget full(limits);
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    rig.http.route(QStringLiteral("/post"), [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    ASSERT_TRUE(full.fill({postHead(5, "/post") + "hello"}));
    // The oldest body in progress, which goes on whatever else waits.
    RawConnection oldest;
    ASSERT_TRUE(oldest.open(rig.port()));
    oldest.send(postHead(300000, "/post") + QByteArray(1000, ' '));

    const QByteArray continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray expecting = "POST /post HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n";
    const struct {
        const char* name;
        QByteArray head;
        bool read;
    } cases[] = {
        {"a small body", expecting + "Content-Length: 5\r\n\r\n", true},
        {"a small body, chunked", expecting + "Transfer-Encoding: chunked\r\n\r\n", false},
        {"a body past the small bound", expecting + "Content-Length: " + QByteArray::number(limits.smallBytes) + "\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_TRUE(raw.open(rig.port())) << c.name;
        raw.send(c.head);
        EXPECT_EQ(raw.receive([&](const QByteArray& w) { return w.size() >= continueLine.size(); }, 600) == continueLine, c.read)
            << c.name;
    }
    // A small body behind an answer its client has not taken: its head is read, not its body.
    const QByteArray post = postOfTotal(limits.smallBytes, "/post");
    const qsizetype headBytes = post.indexOf("\r\n\r\n") + 4;
    ASSERT_TRUE(full.holder->send(post.left(headBytes)));
    ASSERT_TRUE(waitUntil([&] { return listenerReadAll(full.holder->descriptor()); }, 5000));
    const qint64 heldBefore = rig.listener->heldBytes();
    ASSERT_TRUE(full.holder->send(post.mid(headBytes)));
    pause(600);
    EXPECT_EQ(rig.listener->heldBytes(), heldBefore);
}

// Bodies that wait for room do not hold what they wait for: when the requests that wait to be
// served are all that is held, they go, however large their route may answer, and each is weighed
// without its own bytes. Clients that post large commands all at once are served together.
TEST(RestApiTcpServerLoad, RequestsThatWaitToBeServedDoNotHoldTheRoomTheyWaitFor)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = kMiB;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    int served = 0;
    // Not answered yet, so expected to answer as much as the whole budget.
    rig.http.route(QStringLiteral("/command"), [&] {
        ++served;
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    constexpr int kClients = 24;
    const QByteArray post = postOfTotal(200 * 1024, "/command");
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(clients.back()->open(rig.port()));
        clients.back()->socket().write(post);
    }
    EXPECT_TRUE(waitUntil([&] { return served == kClients; }, 10000)) << served << " of " << kClients;
    EXPECT_EQ(fetch(rig.port(), getOf("/health"), 2000), 200);
    for (auto& client : clients)
        EXPECT_EQ(parseRawAnswer(client->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)).status, 200);
}

// A request is weighed without its own bytes, which leave as its answer comes: a large command
// whose route answers small is served beside an answer that fills what its bytes leave of the
// budget.
TEST(RestApiTcpServerLoad, ARequestIsWeighedWithoutItsOwnBytes)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    SizedRoute held(rig, "/held", 300 * 1024);
    SizedRoute command(rig, "/command", 100);
    ASSERT_EQ(fetch(rig.port(), getOf("/held")), 200);
    ASSERT_EQ(fetch(rig.port(), postOfTotal(200, "/command")), 200);
    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.send(getOf("/held")));
    ASSERT_TRUE(waitUntil([&] { return held.built == 2; }, 3000));

    EXPECT_EQ(fetch(rig.port(), postOfTotal(900 * 1024, "/command"), 3000), 200);
    EXPECT_EQ(command.built, 2);
}

// A client moves only by a head or body ended, or by 4 KiB of it: clients that send a byte just
// often enough never to fall silent still give way, after the grace, when slots are short.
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
        TestClock time;
        ListenerRig rig(limits, time.clock());
        ASSERT_TRUE(rig.listening) << c.name;
        std::vector<std::unique_ptr<RawConnection>> tricklers;
        for (int i = 0; i < 3; ++i) {
            tricklers.push_back(std::make_unique<RawConnection>());
            ASSERT_TRUE(tricklers.back()->open(rig.port())) << c.name;
            tricklers.back()->send(c.start);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                for (auto& t : tricklers) {
                    if (!listenerReadAll(int(t->socket().socketDescriptor())))
                        return false;
                }
                return true;
            },
            5000))
            << c.name;
        RawConnection waiting;
        ASSERT_TRUE(waiting.open(rig.port())) << c.name;
        waiting.send(getOf("/health"));
        const auto trickle = [&](int rounds) {
            for (int round = 0; round < rounds; ++round) {
                for (auto& t : tricklers)
                    t->send("v");
                time.advance(100);
            }
        };
        trickle(4);
        EXPECT_FALSE(answeredWithin(waiting, 1, 100)) << c.name << ": gave way within the grace";
        trickle(2);
        EXPECT_TRUE(answeredWithin(waiting, 1, 3000)) << c.name;
        int refused = 0;
        for (auto& t : tricklers) {
            const QByteArray wire = t->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 200);
            if (holdsAnswers(wire, 1)) {
                expectRefusal(parseRawAnswer(wire), 408, "request_timeout", c.name);
                ++refused;
            }
        }
        EXPECT_EQ(refused, 1) << c.name;
    }
}

// When memory is short, a client that keeps taking its answer keeps it, however long the answer
// takes and however little it takes at a time; one that takes nothing for the reader's grace gives
// way to what waits.
TEST(RestApiTcpServerLoad, AReaderThatKeepsUpKeepsItsAnswerWhenMemoryIsShort)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = 4 * kMiB;
    limits.readerGraceMs = 500;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", 4 * kMiB);
    // An answer has only to keep coming: the listener's clock moves only when this test moves it, so
    // no grace runs out while an answer crosses, however slowly a busy machine moves it. Only one
    // that stands still for 10 s fails (its 4 MiB are built first, which takes seconds there).
    const auto takeAnswer = [](RawConnection& client) {
        QByteArray wire;
        for (qsizetype before = -1; !holdsAnswers(wire, 1) && wire.size() > before;) {
            before = wire.size();
            wire = client.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 10000);
        }
        return parseRawAnswer(wire);
    };
    {
        RawConnection first;
        ASSERT_TRUE(first.open(rig.port()));
        first.send(getOf("/big"));
        ASSERT_EQ(takeAnswer(first).status, 200);
    }

    SilentReader reader(rig.port());
    ASSERT_TRUE(reader.send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2; }, 3000));
    // Another large answer waits for room meanwhile, for a client that will take none of it.
    SilentReader waiting(rig.port());
    ASSERT_TRUE(waiting.send(getOf("/big")));
    QByteArray wire;
    std::vector<char> buffer(256 * 1024);
    QElapsedTimer deadline;
    deadline.start();
    while (!holdsAnswers(wire, 1) && deadline.elapsed() < 20000) {
        const ssize_t n = ::recv(reader.descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            break;
        // A little of the grace between two reads: more than the grace in all, while the other
        // waits. Once that one is served (its kernel then takes what it takes), time stands still,
        // so that its grace below runs from then.
        if (n > 0) {
            wire.append(buffer.data(), n);
            if (big.built == 2)
                time.at += std::chrono::milliseconds(limits.readerGraceMs / 3);
        }
        pause(2);
    }
    EXPECT_EQ(parseRawAnswer(wire).body.size(), 4 * kMiB) << "the reader lost its answer";

    // The one that waited is served, and takes nothing of it: it gives way after the grace.
    ASSERT_TRUE(waitUntil([&] { return big.built == 3; }, 3000));
    // Its kernel takes what its receive buffer holds, and the listener sees it; then nothing moves.
    ASSERT_TRUE(waitUntil([&] { return rig.listener->heldBytes() < 4 * kMiB; }, 5000)) << rig.listener->heldBytes();
    time.advance(0);
    RawConnection third;
    ASSERT_TRUE(third.open(rig.port()));
    third.send(getOf("/big"));
    time.advance(limits.readerGraceMs - 100);
    EXPECT_EQ(big.built, 3);
    time.advance(200);
    EXPECT_EQ(takeAnswer(third).body.size(), 4 * kMiB);
}

// A request that waits on the daemon, its answers all taken, never gives way: when its slot is
// wanted, it is kept and served once there is room.
TEST(RestApiTcpServerLoad, ARequestWaitingOnTheDaemonNeverGivesWay)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.memoryBudgetBytes = kMiB;
    limits.readerGraceMs = 500;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", kMiB + kMiB / 4);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);

    // Its answer, untaken, fills the budget; it holds no slot.
    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return big.built == 2 && rig.listener->openConnectionCount() == 0; }, 3000));
    RawConnection waitsForRoom;
    ASSERT_TRUE(waitsForRoom.open(rig.port()));
    waitsForRoom.send(getOf("/big"));
    RawConnection waitsForSlot;
    ASSERT_TRUE(waitsForSlot.open(rig.port()));
    waitsForSlot.send(getOf("/health"));
    pause(200);
    EXPECT_EQ(big.built, 2);

    time.advance(limits.readerGraceMs + 100);
    const HttpReply answer = parseRawAnswer(waitsForRoom.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000));
    EXPECT_EQ(answer.body.size(), kMiB + kMiB / 4) << "the request that waited on the daemon was dropped";
    time.advance(limits.readerGraceMs + 100);
    EXPECT_TRUE(answeredWithin(waitsForSlot, 1, 3000));
}

// Room is made for a request, not for a connection that has sent nothing; one resting between
// requests gives way at once, but a client that has just connected has its first-byte grace to ask;
// of those that wait for a slot, one with a request goes first. Connections that have sent nothing
// keep their waiting places past that grace while nobody waits in the backlog; to a client there,
// the one silent longest gives way at once.
TEST(RestApiTcpServerLoad, RoomIsMadeForRequestsAndNewClientsHaveTimeToSendOne)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.maxWaitingConnections = 2;
    limits.graceMs = 100;
    limits.firstByteGraceMs = 1500;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    {
        RawConnection resting;
        ASSERT_TRUE(resting.open(rig.port()));
        resting.send(getOf("/health"));
        ASSERT_TRUE(answeredWithin(resting, 1, 3000));
        RawConnection silent;
        ASSERT_TRUE(silent.open(rig.port()));
        RawConnection asking;
        ASSERT_TRUE(asking.open(rig.port()));
        EXPECT_FALSE(resting.closedByPeer(300)) << "closed for a connection that asks nothing";
        asking.send(getOf("/unknown"));
        EXPECT_TRUE(answeredWithin(asking, 1, 3000)) << "the one with a request went second";
        EXPECT_TRUE(resting.closedByPeer(1000));
        EXPECT_EQ(silent.socket().state(), QAbstractSocket::ConnectedState);
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 3000));

    RawConnection fresh;
    ASSERT_TRUE(fresh.open(rig.port()));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/unknown"));
    time.advance(limits.firstByteGraceMs - 1);
    EXPECT_FALSE(answeredWithin(waiting, 1, 300)) << "a new client lost its slot before it could ask";
    time.advance(1);
    EXPECT_TRUE(answeredWithin(waiting, 1, 3000));
    EXPECT_TRUE(fresh.closedByPeer(1000));

    // The waiting places taken by clients that send nothing, nobody behind them; then one more in
    // the backlog.
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < limits.maxWaitingConnections; ++i) {
        silent.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(silent.back()->open(rig.port()));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == limits.maxWaitingConnections; }, 3000));
    time.advance(limits.firstByteGraceMs);
    for (auto& s : silent)
        EXPECT_EQ(s->socket().state(), QAbstractSocket::ConnectedState) << "gave way with nobody waiting";
    RawConnection backlogged;
    ASSERT_TRUE(backlogged.open(rig.port()));
    backlogged.send(getOf("/unknown"));
    EXPECT_TRUE(answeredWithin(backlogged, 1, 3000));
    EXPECT_TRUE(silent.front()->closedByPeer(1000));
    EXPECT_EQ(silent.back()->socket().state(), QAbstractSocket::ConnectedState) << "more gave way than waited";
}

// Under a flood of connections that send nothing, each new arrival finds the one silent longest
// give way, whether it waits for a slot or holds one, once it has been silent for the silent grace: a
// client that speaks at once gets in, and one that connects and then sends keeps its place for the
// grace, however many wait. The clock moves only when the test moves it, so no other deadline lets
// anyone in.
TEST(RestApiTcpServerLoad, SilentConnectionsGiveWayToNewArrivalsTheOldestFirst)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 2;
    limits.maxWaitingConnections = 3;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    // Known to answer small: a cheap request, served beside the cap once its client is in.
    ASSERT_EQ(fetch(rig.port(), getOf("/health")), 200);
    ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
    const int places = limits.maxConnections + limits.maxWaitingConnections;
    std::vector<std::unique_ptr<RawConnection>> silent;
    const auto connect = [&] {
        silent.push_back(std::make_unique<RawConnection>());
        return silent.back()->open(rig.port());
    };
    // Each accepted a millisecond after the one before.
    for (int i = 0; i < places; ++i) {
        ASSERT_TRUE(connect());
        ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == i + 1; }, 3000));
        time.at += std::chrono::milliseconds(1);
    }
    ASSERT_EQ(rig.listener->openConnectionCount(), limits.maxConnections);

    // One more waits in the backlog: nobody gives way within the grace.
    ASSERT_TRUE(connect());
    time.advance(limits.silentGraceMs - places - 1);
    EXPECT_EQ(silent.front()->socket().state(), QAbstractSocket::ConnectedState) << "gave way within the grace";
    EXPECT_EQ(rig.listener->socketCount(), places);
    time.advance(1);
    ASSERT_TRUE(silent.front()->closedByPeer(3000)) << "the silent longest kept its place past the grace";

    // More that send nothing, then one that asks at once; then those that came after the first are
    // past the grace too.
    constexpr int kMoreSilent = 2;
    for (int i = 0; i < kMoreSilent; ++i)
        ASSERT_TRUE(connect());
    RawConnection speaker;
    ASSERT_TRUE(speaker.open(rig.port()));
    speaker.send(getOf("/health"));
    time.advance(places);
    const HttpReply answer = parseRawAnswer(speaker.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000));
    EXPECT_EQ(answer.status, 200) << "a client that spoke at once was kept out";

    // One gave way for each that came, in the order they came: the slots' holders first, then those
    // that waited for a slot.
    const int gaveWay = 1 + kMoreSilent + 1;
    for (int i = 0; i < gaveWay; ++i)
        EXPECT_TRUE(silent[std::size_t(i)]->closedByPeer(3000)) << "silent " << i << " kept its place";
    pause(300);
    for (std::size_t i = gaveWay; i < silent.size(); ++i)
        EXPECT_EQ(silent[i]->socket().state(), QAbstractSocket::ConnectedState) << "silent " << i << " gave way";
}

// Clients that pipeline and read their answers, if not very fast, are served whole, however many
// wait for a slot: all that a client sent at once is one exchange, which it keeps its slot for, and
// a connection that moves its answers is never taken for one that reads nothing.
TEST(RestApiTcpServerLoad, PipeliningClientsThatReadAreServedWhole)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 4;
    limits.maxWaitingConnections = 4;
    TestClock time;
    ListenerRig rig(limits, time.clock());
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

// Once a turn has spent its budget on large answers, the small requests that wait go first, and of the
// large ones the one expected to answer least: a run of large builds holds up neither a health check
// nor a command.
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
        const RestApiTcpLimits limits;
        quarnel::test::TestClock time;
        ListenerRig rig(limits, time.clock());
        ASSERT_TRUE(rig.listening) << c.name;
        std::vector<std::string> order;
        SilentReader other(rig.port());
        bool armed = false;
        const QByteArray bigAnswer(kMiB, 'b');
        const QByteArray otherAnswer(c.bytes, 'o');
        rig.http.route(QStringLiteral("/big"), [&] {
            order.push_back("big");
            // Each build spends a turn's budget.
            time.at += std::chrono::milliseconds(limits.turnBudgetMs);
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
    FullBudget full(holdingLimits(kMiB));
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    ASSERT_TRUE(full.fill());
    std::vector<std::unique_ptr<SilentReader>> gone;
    for (int i = 0; i < 5; ++i) {
        gone.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(gone.back()->send(getOf("/big")));
    }
    waitUntil([&] { return rig.listener->openConnectionCount() == 6; }, 3000);
    for (auto& client : gone)
        client->reset();
    // Room for all of them again.
    full.holder->reset();
    EXPECT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 0; }, 5000))
        << rig.listener->openConnectionCount();
    EXPECT_EQ(full.big.built, 2);

}

// Nor is a shared answer built anew, after a change of its data, for a client that reset before its
// request was served, though such a request is served at once.
TEST(RestApiTcpServerLoad, NoSharedAnswerIsBuiltAnewForAClientThatReset)
{
    ListenerRig rig(holdingLimits(16 * kMiB));
    ASSERT_TRUE(rig.listening);
    int generation = 1;
    int builds = 0;
    const auto shared = std::make_shared<quarnel::api::http::SharedAnswer>();
    rig.http.route(QStringLiteral("/shared"), [&, shared] {
        const QByteArray body = shared->body(quint64(generation), [&] {
            ++builds;
            return QByteArray(kMiB, 's');
        });
        return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"), body);
    });
    ASSERT_EQ(fetch(rig.port(), getOf("/shared")), 200);
    ASSERT_TRUE(waitUntil([&] { return rig.listener->heldBytes() == 0; }, 3000));
    generation = 2;
    SilentReader resets(rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    ASSERT_TRUE(resets.send(getOf("/shared")));
    // Before the listener has read the request: it reads the request, then finds the reset.
    resets.reset();
    pause(300);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(fetch(rig.port(), getOf("/shared")), 200);
    EXPECT_EQ(builds, 2);
}

// A request the daemon cannot serve in time is told so, with the CORS headers and when to ask again,
// rather than dropped without a word.
TEST(RestApiTcpServerLoad, ARequestTheDaemonCannotServeInTimeGets503)
{
    RestApiTcpLimits limits = holdingLimits(64 * 1024);
    limits.idleTimeoutMs = 1500;
    TestClock time;
    FullBudget full(limits, time.clock());
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    ASSERT_TRUE(full.fill());
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/big"));
    ASSERT_TRUE(waitUntil([&] { return listenerReadAll(int(waiting.socket().socketDescriptor())); }, 5000));
    time.advance(limits.idleTimeoutMs - 1);
    EXPECT_FALSE(answeredWithin(waiting, 1, 100));
    time.advance(1);
    const HttpReply reply = parseRawAnswer(waiting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000));
    expectRefusal(reply, 503, "server_busy", "waited past the idle time");
    EXPECT_EQ(reply.header("Retry-After"), QByteArray::number(limits.retryAfterSeconds));
    EXPECT_TRUE(waiting.closedByPeer(3000));
    EXPECT_EQ(full.big.built, 2);
}

// Requests for large answers wait for their builds only up to a bound on what they expect together;
// past it the next is told at once to come back, rather than holding its slot meanwhile. Small
// requests never count.
TEST(RestApiTcpServerLoad, LargeRequestsPastTheirBoundAreToldAtOnce)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    // Two answers of /big, with their heads.
    limits.maxWaitingLargeAnswerBytes = 2 * (kMiB + kMiB / 4 + 200);
    FullBudget full(limits);
    ListenerRig& rig = full.rig;
    ASSERT_TRUE(rig.listening);
    ASSERT_TRUE(full.fill({getOf("/health")}));

    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(waiting.back()->open(rig.port()));
        waiting.back()->send(getOf("/big"));
        // Which of them is told depends on the order the listener reads them in.
        ASSERT_TRUE(waitUntil([&] { return listenerReadAll(int(waiting.back()->socket().socketDescriptor())); }, 5000)) << i;
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(answeredWithin(*waiting[std::size_t(i)], 1, 100)) << i;
    const HttpReply told = parseRawAnswer(waiting.back()->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 1000));
    expectRefusal(told, 503, "server_busy", "past the bound");
    EXPECT_EQ(told.header("Retry-After"), QByteArray::number(limits.retryAfterSeconds));
    EXPECT_EQ(fetch(rig.port(), getOf("/health"), 1000), 200);
    EXPECT_EQ(full.big.built, 2);
}

// Requests that wait for one shared answer expect it once together, and a HEAD is weighed as its GET
// builds, whatever it sends: past the bound on what the large requests that wait expect, one more
// is told at once; requests for one shared body never pass it.
TEST(RestApiTcpServerLoad, WaitingRequestsAreWeighedByWhatTheyBuild)
{
    RestApiTcpLimits limits = holdingLimits(kMiB);
    // Two answers of /big, with their heads.
    limits.maxWaitingLargeAnswerBytes = 2 * (kMiB + kMiB / 4 + 200);
    struct Case {
        const char* name;
        QByteArray request;
        // The third of them is told at once.
        bool third503;
    };
    const Case cases[] = {
        {"HEADs of a large route", getOf("/big2").replace("GET", "HEAD"), true},
        {"GETs of one shared answer", getOf("/shared"), false},
    };
    for (const Case& c : cases) {
        FullBudget full(limits);
        ListenerRig& rig = full.rig;
        ASSERT_TRUE(rig.listening);
        const auto shared = std::make_shared<quarnel::api::http::SharedAnswer>();
        rig.http.route(QStringLiteral("/shared"), [shared] {
            return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"),
                                       shared->body(1, [] { return QByteArray(kMiB + kMiB / 4, 's'); }));
        });
        SizedRoute big2(rig, "/big2", kMiB + kMiB / 4);
        // A HEAD answered when there is room says nothing of what its GET costs.
        ASSERT_TRUE(full.fill({getOf("/health"), getOf("/shared"), getOf("/big2")}, {getOf("/big2").replace("GET", "HEAD")}))
            << c.name;

        std::vector<std::unique_ptr<RawConnection>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(std::make_unique<RawConnection>());
            ASSERT_TRUE(waiting.back()->open(rig.port())) << c.name;
            waiting.back()->send(c.request);
            ASSERT_TRUE(waitUntil([&] { return listenerReadAll(int(waiting.back()->socket().socketDescriptor())); }, 5000))
                << c.name << " " << i;
        }
        // A HEAD's answer has no body: its head is all there is.
        const auto answered = [](const QByteArray& wire) { return wire.contains("\r\n\r\n"); };
        EXPECT_FALSE(answered(waiting[0]->receive(answered, 100))) << c.name;
        const QByteArray third = waiting.back()->receive(answered, 500);
        EXPECT_EQ(parseRawAnswer(third).status, c.third503 ? 503 : 0) << c.name << ": " << third.toStdString();
    }
}

// A command on the command route, as the daemon's routes weigh it.
QByteArray commandOf(const QByteArray& action)
{
    const QByteArray body = R"({"id": "w", "action": ")" + action + R"("})";
    return postHead(body.size(), "/v1/command") + body;
}

// A command is weighed by its action, not by its route: readers that take none of a large list hold
// the budget, and a command that answers a status is still served at once, whether it answered
// before the list did or never has, while one more list waits for room.
TEST(RestApiTcpServerLoad, ACommandIsWeighedByItsAction)
{
    for (const bool statusAskedFirst : {true, false}) {
        const char* name = statusAskedFirst ? "get_status answered before the list" : "get_status never asked";
        const RestApiTcpLimits limits = holdingLimits(4 * kMiB);
        TestClock time;
        ListenerRig rig(limits, time.clock());
        ASSERT_TRUE(rig.listening) << name;
        int listed = 0;
        const QByteArray table(kMiB + kMiB / 4, 't');
        rig.http.route(QStringLiteral("/v1/command"), QHttpServerRequest::Method::Post, [&](const QHttpServerRequest& request) {
            if (!request.body().contains("list_mapping_rules"))
                return QHttpServerResponse(QJsonObject{{"code", 0}});
            ++listed;
            return QHttpServerResponse(table);
        });
        if (statusAskedFirst) {
            ASSERT_EQ(fetch(rig.port(), commandOf("get_status")), 200) << name;
        }
        ASSERT_EQ(fetch(rig.port(), commandOf("list_mapping_rules")), 200) << name;
        std::vector<std::unique_ptr<SilentReader>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(std::make_unique<SilentReader>(rig.port()));
            ASSERT_TRUE(readers.back()->send(commandOf("list_mapping_rules"))) << name;
        }
        ASSERT_TRUE(waitUntil([&] { return listed == 4; }, 3000)) << name;
        SilentReader waitsForRoom(rig.port());
        ASSERT_TRUE(waitsForRoom.send(commandOf("list_mapping_rules"))) << name;
        pause(300);
        ASSERT_EQ(listed, 4) << name << ": the budget was not full";

        EXPECT_EQ(fetch(rig.port(), commandOf("get_status")), 200) << name;
        EXPECT_EQ(fetch(rig.port(), commandOf("list_rules")), 200) << name;
        EXPECT_EQ(listed, 4) << name;
    }
}

// list_mapping_rules is weighed and held as the mapping list is: the table's bytes count once for
// all the readers that take none of them, and each reader still gets its own reply whole.
TEST(RestApiTcpServerLoad, ListMappingRulesIsHeldOnceForAllItsReaders)
{
    constexpr int kReaders = 8;
    constexpr int kRules = 4000;
    const RestApiTcpLimits limits = holdingLimits(16 * kMiB);
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    QObject context;
    quarnel::api::ipc::CommandDispatcher dispatcher;
    quarnel::api::http::registerQuarnelRestApiRoutes(&rig.http, &context, &dispatcher, {});
    MappingRegistry& table = MappingRegistry::instance();
    for (int key = 1; key <= kRules; ++key) {
        MappingRule rule;
        rule.compositeKey = quint64(key);
        rule.domPath = QStringLiteral("plant/line/%1/value").arg(key);
        ASSERT_TRUE(table.upsert(rule));
    }
    struct Cleanup {
        ~Cleanup()
        {
            for (int key = 1; key <= kRules; ++key)
                MappingRegistry::instance().remove(quint64(key));
        }
    } cleanup;
    RawConnection first;
    ASSERT_TRUE(first.open(rig.port()));
    first.send(commandOf("list_mapping_rules"));
    const qint64 replyBytes = parseRawAnswer(first.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000)).body.size();
    ASSERT_GT(replyBytes, 256 * 1024);

    std::vector<std::unique_ptr<SilentReader>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<SilentReader>(rig.port(), 16 * 1024));
        ASSERT_TRUE(readers.back()->send(commandOf("list_mapping_rules")));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->heldBytes() >= replyBytes; }, 5000));
    pause(300);
    EXPECT_LT(rig.listener->heldBytes(), kReaders * replyBytes / 2) << "each reader holds its own copy";
    for (auto& reader : readers) {
        QByteArray wire;
        EXPECT_TRUE(waitUntil([&] {
            char buffer[64 * 1024];
            const ssize_t n = ::recv(reader->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                wire.append(buffer, n);
            return holdsAnswers(wire, 1);
        }, 10000));
        EXPECT_EQ(parseRawAnswer(wire).body.size(), replyBytes);
    }
}

// What is the same for every client is held once: a shared answer is built once, and the budget
// counts its bytes once however many clients it waits for; each of them still gets it whole.
TEST(RestApiTcpServerLoad, WhatIsTheSameIsHeldOnce)
{
    constexpr int kClients = 16;
    const RestApiTcpLimits limits = holdingLimits(12 * kMiB);
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    int built = 0;
    int served = 0;
    const auto shared = std::make_shared<quarnel::api::http::SharedAnswer>();
    rig.http.route(QStringLiteral("/shared"), [&, shared] {
        ++served;
        const QByteArray body = shared->body(1, [&] {
            ++built;
            return QByteArray(2 * kMiB, 's');
        });
        return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"), body);
    });
    // Known to be shared from its first answer on.
    ASSERT_EQ(fetch(rig.port(), getOf("/shared")), 200);

    std::vector<std::unique_ptr<SilentReader>> silent;
    for (int i = 0; i < kClients; ++i) {
        silent.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(silent.back()->connected && silent.back()->send(getOf("/shared")));
    }
    ASSERT_TRUE(waitUntil([&] { return served == kClients + 1; }, 5000)) << served - 1 << " served: the others wait for room";
    EXPECT_EQ(built, 1);
    // The body once, and what each client's kernel holds of it: not a third of a copy each, and not
    // nothing while they hold it.
    EXPECT_LT(rig.listener->heldBytes(), kClients * 2 * kMiB / 3);
    EXPECT_GE(rig.listener->heldBytes(), 2 * kMiB);

    std::vector<QByteArray> wires(kClients);
    EXPECT_TRUE(waitUntil([&] {
        bool whole = true;
        for (int i = 0; i < kClients; ++i) {
            char buffer[64 * 1024];
            const ssize_t n = ::recv(silent[std::size_t(i)]->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                wires[std::size_t(i)].append(buffer, n);
            whole = whole && holdsAnswers(wires[std::size_t(i)], 1);
        }
        return whole;
    }, 20000));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(parseRawAnswer(wires[std::size_t(i)]).body, QByteArray(2 * kMiB, 's')) << "client " << i;
    EXPECT_TRUE(waitUntil([&] { return rig.listener->heldBytes() == 0; }, 3000)) << rig.listener->heldBytes();
}

// Cheap requests never queue behind exchanges that hold every slot: a small request for a route that
// answers small is served beside the cap at once, for the exchange its client sent, while a larger
// one waits; and with others waiting behind them in the backlog, those that wait are told to come
// back after the grace rather than holding their places.
TEST(RestApiTcpServerLoad, CheapRequestsAreServedBesideTheCap)
{
    RestApiTcpLimits limits = holdingLimits(64 * kMiB);
    limits.maxConnections = 2;
    limits.maxWaitingConnections = 1;
    limits.maxPendingOutputBytes = 2 * kMiB;
    limits.graceMs = 1000;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    SizedRoute big(rig, "/big", 4 * kMiB);
    ASSERT_EQ(fetch(rig.port(), getOf("/health")), 200);
    ASSERT_EQ(fetch(rig.port(), getOf("/big")), 200);
    // Both slots: clients that take nothing of their answers, whose exchanges never end: the
    // requests they pipelined wait behind answers they do not take.
    std::vector<std::unique_ptr<SilentReader>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<SilentReader>(rig.port(), 16 * 1024));
        ASSERT_TRUE(holders.back()->send(getOf("/big", 2)));
    }
    ASSERT_TRUE(waitUntil([&] { return big.built == 3 && rig.listener->openConnectionCount() == 2; }, 3000));

    // The cheap request it was judged on, and not what it pipelined behind it: a clean end follows.
    RawConnection cheap;
    ASSERT_TRUE(cheap.open(rig.port()));
    cheap.send(getOf("/health") + getOf("/big", 3));
    const QByteArray wire = cheap.receive([](const QByteArray& w) { return holdsAnswers(w, 2); }, 1000);
    ASSERT_EQ(answersIn(wire).size(), 1u) << "only the request it was judged on";
    EXPECT_EQ(answersIn(wire).front().status, 200);
    EXPECT_EQ(answersIn(wire).front().header("Connection"), QByteArray("close"));
    EXPECT_TRUE(cheap.closedByPeer(1000));
    EXPECT_EQ(big.built, 3);
    EXPECT_EQ(rig.listener->openConnectionCount(), 2);

    RawConnection large;
    ASSERT_TRUE(large.open(rig.port()));
    large.send(getOf("/big"));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 1; }, 3000));
    RawConnection behind;
    ASSERT_TRUE(behind.open(rig.port()));
    behind.send(getOf("/health"));
    EXPECT_FALSE(answeredWithin(large, 1, 300)) << "a large request went past the cap";
    EXPECT_FALSE(answeredWithin(behind, 1, 100));
    time.advance(limits.graceMs);
    expectRefusal(parseRawAnswer(large.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)), 503,
                  "server_busy", "waited past the grace with others behind it");
    EXPECT_TRUE(answeredWithin(behind, 1, 3000));
    EXPECT_EQ(big.built, 3);

    // A cheap route, but a request larger than small: not beside the cap.
    ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 0; }, 3000));
    RawConnection padded;
    ASSERT_TRUE(padded.open(rig.port()));
    padded.send("GET /health HTTP/1.1\r\nContent-Length: " + QByteArray::number(limits.smallBytes) + "\r\n\r\n"
                + QByteArray(int(limits.smallBytes), 'p'));
    EXPECT_FALSE(answeredWithin(padded, 1, 300)) << "a request larger than small went past the cap";
}

// A connection that waits for a slot is answered within a bound, whether it has sent a request or
// not: told to come back later rather than left waiting.
TEST(RestApiTcpServerLoad, NothingWaitsForASlotWithoutAnAnswer)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.graceMs = kNeverReclaimed;
    limits.headTimeoutMs = kNeverReclaimed;
    limits.idleTimeoutMs = kNeverReclaimed;
    limits.maxSlotWaitMs = 3000;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    // It keeps its slot: its exchange never ends.
    RawConnection busy;
    ASSERT_TRUE(busy.open(rig.port()));
    busy.send("GET /health HTTP/1.1\r\nX-Slow: ");
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));

    RawConnection asking;
    ASSERT_TRUE(asking.open(rig.port()));
    asking.send(getOf("/health"));
    RawConnection silent;
    ASSERT_TRUE(silent.open(rig.port()));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 2; }, 3000));
    time.advance(limits.maxSlotWaitMs - 1);
    EXPECT_FALSE(answeredWithin(asking, 1, 100));
    time.advance(1);
    for (RawConnection* waited : {&asking, &silent}) {
        const HttpReply reply = parseRawAnswer(waited->receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000));
        expectRefusal(reply, 503, "server_busy", "waited past the bound");
        EXPECT_EQ(reply.header("Retry-After"), QByteArray::number(limits.retryAfterSeconds));
        EXPECT_TRUE(waited->closedByPeer(3000));
    }
    EXPECT_EQ(rig.listener->waitingConnectionCount(), 0);
    EXPECT_EQ(busy.socket().state(), QAbstractSocket::ConnectedState);
}

} // namespace
