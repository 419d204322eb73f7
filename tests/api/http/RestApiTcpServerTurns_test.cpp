// The listener's bounds on what clients hold and how their work takes turns: one bound on every
// client socket, a close that loses no answer, changes served in turns and never for a client that
// has left, the refusals of a HEAD without a body, and accepting again after descriptors ran out.

#include "api/http/DeferredAnswer.h"
#include "api/http/RestApiTcpServer.h"

#include "HttpTestSupport.h"
#include "ListenerRig.h"
#include "support/LogRecorder.h"

#include <QHttpServer>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace {

using quarnel::api::http::RestApiTcpLimits;
using quarnel::test::answersIn;
using quarnel::test::getOf;
using quarnel::test::holdsAnswers;
using quarnel::test::HttpReply;
using quarnel::test::ListenerRig;
using quarnel::test::listenerSocketsHeld;
using quarnel::test::LogRecorder;
using quarnel::test::parseRawAnswer;
using quarnel::test::pause;
using quarnel::test::RawConnection;
using quarnel::test::SilentReader;
using quarnel::test::TestClock;
using quarnel::test::waitUntil;

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr int kNever = 600000;

// How a client's stream ended.
enum class End { Clean, Reset, Open };

struct Received {
    QByteArray wire;
    End end = End::Open;
};

// Everything the peer sends on a plain socket until it ends its stream or resets it, or nothing comes
// for `quietMs`, read without blocking while the listener's loop turns.
Received readToEnd(int fd, int quietMs = 3000)
{
    Received received;
    QElapsedTimer quiet;
    quiet.start();
    waitUntil([&] {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.wire.append(buffer, n);
            quiet.restart();
        } else if (n == 0) {
            received.end = End::Clean;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            received.end = End::Reset;
        }
        return received.end != End::Open || quiet.elapsed() > quietMs;
    }, 60000);
    return received;
}

// A route that records each change it applies, by its body, and answers it small.
struct ChangeRoute {
    explicit ChangeRoute(ListenerRig& rig)
    {
        rig.http.route(QStringLiteral("/change"), QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
            applied.push_back(request.body());
            return QHttpServerResponse(QJsonObject{{"ok", true}});
        });
    }
    std::vector<QByteArray> applied;
};

QByteArray changeOf(const QByteArray& body)
{
    return "POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Connections take turns with their changes, one each per turn: one client's pipeline never runs
// ahead of another's, and a cheap request is not served behind a run of them, however many are
// pipelined.
TEST(RestApiTcpServerTurns, ChangesTakeTurnsOnePerConnection)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    ChangeRoute route(rig);
    std::optional<std::size_t> appliedAtProbe;
    rig.http.route(QStringLiteral("/probe"), [&] {
        appliedAtProbe = route.applied.size();
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    // Both known to answer small.
    for (const QByteArray& request : {getOf("/probe"), changeOf("known")}) {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(request);
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    route.applied.clear();
    constexpr int kClients = 3;
    constexpr int kEach = 20;
    // All connected and taken in first, the probe last; then everything is sent at once, so that
    // the listener reads the pipelines before the probe.
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
    SilentReader probe(rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == kClients + 1; }, 3000));
    appliedAtProbe.reset();
    for (int c = 0; c < kClients; ++c) {
        QByteArray pipeline;
        for (int i = 0; i < kEach; ++i)
            pipeline += changeOf(QByteArray::number(c));
        ASSERT_TRUE(clients[std::size_t(c)]->send(pipeline));
    }
    ASSERT_TRUE(probe.send(getOf("/probe")));
    ASSERT_TRUE(waitUntil([&] { return route.applied.size() == std::size_t(kClients * kEach); }, 5000)) << route.applied.size();
    ASSERT_TRUE(appliedAtProbe.has_value());
    EXPECT_LT(*appliedAtProbe, std::size_t(kEach)) << "a cheap request waited behind a client's run of changes";
    // Once all have sent, no client has two changes applied before another that waits has one. The
    // first turns may run before the last client's bytes are read.
    for (std::size_t at = route.applied.size() - kClients; at >= kClients && at < route.applied.size(); at -= kClients) {
        std::vector<QByteArray> turn(route.applied.begin() + std::ptrdiff_t(at), route.applied.begin() + std::ptrdiff_t(at + kClients));
        std::sort(turn.begin(), turn.end());
        EXPECT_EQ(std::unique(turn.begin(), turn.end()) - turn.begin(), kClients) << "a turn from " << at;
        if (at < 2 * kClients)
            break;
    }
    for (auto& client : clients)
        EXPECT_EQ(answersIn(client->readAnswer(64 * 1024, false, kEach)).size(), std::size_t(kEach));
}

// A command that only reads, as its route tells.
QByteArray commandOf(const QByteArray& body)
{
    return "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

const QByteArray kGetStatus = R"({"id": "m", "action": "get_status"})";

// A turn serves changes until it has spent its time budget on the listener's clock, whatever their
// number; the rest wait for the next turn, after the cheap requests that came meanwhile, a command
// that only reads among them.
TEST(RestApiTcpServerTurns, ATurnServesChangesUntilItsTimeBudgetIsSpent)
{
    RestApiTcpLimits limits;
    limits.turnBudgetMs = 100;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    std::vector<QByteArray> applied;
    bool armed = false;
    std::unique_ptr<SilentReader> probe;
    std::unique_ptr<SilentReader> monitor;
    rig.http.route(QStringLiteral("/change"), QHttpServerRequest::Method::Post, [&](const QHttpServerRequest& request) {
        applied.push_back(request.body());
        // Each takes half a turn's budget.
        time.at += std::chrono::milliseconds(limits.turnBudgetMs / 2);
        // Cheap requests that come while the first turn works.
        if (armed && applied.size() == 1) {
            EXPECT_TRUE(probe->send(getOf("/probe")));
            EXPECT_TRUE(monitor->send(commandOf(kGetStatus)));
        }
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    std::optional<std::size_t> appliedAtProbe;
    std::optional<std::size_t> appliedAtCommand;
    rig.http.route(QStringLiteral("/probe"), [&] {
        appliedAtProbe = applied.size();
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    rig.http.route(QStringLiteral("/v1/command"), QHttpServerRequest::Method::Post, [&] {
        appliedAtCommand = applied.size();
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    std::vector<std::size_t> turns;
    rig.listener->setAfterChanges([&] { turns.push_back(applied.size()); });
    // All three known to answer small.
    for (const QByteArray& request : {getOf("/probe"), changeOf("known"), commandOf(kGetStatus)}) {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(request);
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    applied.clear();
    turns.clear();
    constexpr int kClients = 6;
    constexpr int kEach = 4;
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
    probe = std::make_unique<SilentReader>(rig.port());
    monitor = std::make_unique<SilentReader>(rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == kClients + 2; }, 3000));
    armed = true;
    for (auto& client : clients)
        ASSERT_TRUE(client->send(changeOf("c").repeated(kEach)));
    ASSERT_TRUE(waitUntil([&] { return applied.size() == std::size_t(kClients * kEach); }, 10000)) << applied.size();
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const std::size_t before = t == 0 ? 0 : turns[t - 1];
        EXPECT_LE(turns[t] - before, 2u) << "turn " << t << " served changes past its budget";
    }
    ASSERT_TRUE(appliedAtProbe && appliedAtCommand);
    EXPECT_LE(*appliedAtProbe, 4u) << "a cheap request waited behind the changes of more than one turn";
    EXPECT_LE(*appliedAtCommand, 4u) << "a command that only reads waited behind changes";
    for (auto& client : clients)
        EXPECT_EQ(answersIn(client->readAnswer(64 * 1024, false, kEach)).size(), std::size_t(kEach));
}

// Neither kind of expensive work waits for ever behind the other: when the changes of a turn spend
// its whole budget, the larger answer that waited through it is built first in the next turn, not
// after the last change.
TEST(RestApiTcpServerTurns, ALargeAnswerIsNotStarvedByChanges)
{
    RestApiTcpLimits limits;
    limits.turnBudgetMs = 100;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    std::vector<std::string> order;
    bool armed = false;
    std::unique_ptr<SilentReader> large;
    rig.http.route(QStringLiteral("/change"), QHttpServerRequest::Method::Post, [&] {
        order.push_back("change");
        // Each spends a whole turn's budget.
        time.at += std::chrono::milliseconds(limits.turnBudgetMs);
        // Asked while the changes take their turns, with many more of them to come.
        if (armed && order.size() == 1) {
            EXPECT_TRUE(large->send(getOf("/large")));
        }
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    const QByteArray answer(256 * kKiB, 'l');
    rig.http.route(QStringLiteral("/large"), [&] {
        order.push_back("large");
        return QHttpServerResponse(answer);
    });
    // Both known: a small change, and an answer larger than small.
    for (const QByteArray& request : {changeOf("known"), getOf("/large")}) {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(request);
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    order.clear();
    constexpr int kClients = 4;
    constexpr int kEach = 8;
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
    large = std::make_unique<SilentReader>(rig.port(), 0);
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == kClients + 1; }, 3000));
    armed = true;
    for (auto& client : clients)
        ASSERT_TRUE(client->send(changeOf("c").repeated(kEach)));
    ASSERT_TRUE(waitUntil([&] { return order.size() == std::size_t(kClients * kEach + 1); }, 10000)) << order.size();
    const auto built = std::find(order.cbegin(), order.cend(), "large") - order.cbegin();
    EXPECT_LE(built, 3) << "the large answer waited behind " << built << " changes";
    QByteArray wire;
    EXPECT_TRUE(waitUntil([&] {
        char buffer[64 * 1024];
        const ssize_t n = ::recv(large->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            wire.append(buffer, n);
        return holdsAnswers(wire, 1);
    }, 5000));
    EXPECT_EQ(parseRawAnswer(wire).body, answer);
    for (auto& client : clients)
        EXPECT_EQ(answersIn(client->readAnswer(64 * 1024, false, kEach)).size(), std::size_t(kEach));
}

// A command that only reads and answers a status, in a small body, is cheap work as a health check
// is: served beside the cap while every slot is held, before it has ever answered. One that may
// change, one whose body is too large to weigh, and a list not yet weighed by its answers wait.
TEST(RestApiTcpServerTurns, ACommandThatOnlyReadsIsServedBesideTheCap)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.graceMs = kNever;
    limits.firstByteGraceMs = kNever;
    limits.idleTimeoutMs = kNever;
    limits.maxSlotWaitMs = kNever;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    rig.http.route(QStringLiteral("/v1/command"), QHttpServerRequest::Method::Post,
                   [] { return QHttpServerResponse(QJsonObject{{"ok", true}}); });
    // Both known to answer small.
    for (const QByteArray& request : {getOf("/health"), commandOf(kGetStatus)}) {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(request);
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
    RawConnection holder;
    ASSERT_TRUE(holder.open(rig.port()));
    holder.send("GET /health HTTP/1.1\r\nX-Slow: ");
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
    struct Case {
        const char* name;
        QByteArray request;
        bool cheap;
    };
    const Case cases[] = {
        {"a health check", getOf("/health"), true},
        {"get_status", commandOf(kGetStatus), true},
        {"list_rules", commandOf(R"({"action": "list_rules"})"), true},
        {"list_mapping_rules, weighed by its own answers", commandOf(R"({"action": "list_mapping_rules", "params": {}})"), false},
        {"a rule added", commandOf(R"({"action": "add_filter", "params": {"id": "f"}})"), false},
        {"no action", commandOf(R"({"id": "x"})"), false},
        {"get_status in a large body", commandOf(R"({"action": "get_status", "params": {"pad": ")" + QByteArray(8 * kKiB, 'p') + R"("}})"), false},
    };
    for (const Case& c : cases) {
        SilentReader client(rig.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (c.cheap) {
            const Received received = readToEnd(client.descriptor());
            ASSERT_EQ(answersIn(received.wire).size(), 1u) << c.name;
            EXPECT_EQ(parseRawAnswer(received.wire).status, 200) << c.name;
        } else {
            pause(300);
            char byte;
            EXPECT_EQ(::recv(client.descriptor(), &byte, 1, MSG_DONTWAIT), -1) << c.name << ": served beside the cap";
            EXPECT_EQ(rig.listener->waitingConnectionCount(), 1) << c.name;
            client.reset();
            ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 0; }, 3000)) << c.name;
        }
    }
}

// An answer that its route lets go unsent, within its handler or after, is refused (500) and ends
// its connection: nothing is left waiting for an answer that cannot come.
TEST(RestApiTcpServerTurns, AnAnswerDroppedUnsentEndsItsConnection)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    std::shared_ptr<quarnel::api::http::DeferredAnswer> held;
    rig.http.route(QStringLiteral("/later"), QHttpServerRequest::Method::Post,
                   quarnel::api::http::answeredLater<const QHttpServerRequest&>(
                       [&](const QHttpServerRequest& request, const std::shared_ptr<quarnel::api::http::DeferredAnswer>& answer) {
                           if (request.body() == "keep")
                               held = answer;
                       }));
    for (const bool keptForLater : {false, true}) {
        const char* name = keptForLater ? "dropped after its handler returned" : "dropped within its handler";
        SilentReader client(rig.port());
        // The request behind it is never served: its connection ends after the refusal.
        const QByteArray body = keptForLater ? "keep" : "drop";
        ASSERT_TRUE(client.send("POST /later HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n" + body + getOf("/health")))
            << name;
        if (keptForLater) {
            ASSERT_TRUE(waitUntil([&] { return held != nullptr; }, 3000)) << name;
            pause(200);
            char byte;
            EXPECT_EQ(::recv(client.descriptor(), &byte, 1, MSG_DONTWAIT), -1) << name << ": answered before it was sent";
            held.reset();
        }
        const Received received = readToEnd(client.descriptor());
        const std::vector<HttpReply> answers = answersIn(received.wire);
        ASSERT_EQ(answers.size(), 1u) << name << ": " << received.wire.toStdString();
        quarnel::test::expectRefusal(answers.front(), 500, "internal_error", name);
        EXPECT_EQ(received.end, End::Clean) << name;
        EXPECT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000)) << name;
    }
}

// A deferred answer is made by answeredLater() alone, which tells the connection what became of it.
static_assert(!std::is_constructible_v<quarnel::api::http::DeferredAnswer, QHttpServerResponder&&>);

// A route that writes nothing leaves its connection nothing to send: it ends at once, and the
// listener goes on serving the others.
TEST(RestApiTcpServerTurns, ARouteThatWritesNothingEndsItsConnection)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    int asked = 0;
    rig.http.route(QStringLiteral("/nothing"), [&](const QHttpServerRequest&, QHttpServerResponder&&) { ++asked; });
    {
        SilentReader client(rig.port());
        ASSERT_TRUE(client.send(getOf("/nothing") + getOf("/health")));
        const Received received = readToEnd(client.descriptor());
        EXPECT_EQ(asked, 1);
        EXPECT_TRUE(answersIn(received.wire).empty()) << received.wire.toStdString();
        EXPECT_EQ(received.end, End::Clean);
        RawConnection other;
        ASSERT_TRUE(other.open(rig.port()));
        other.send(getOf("/health"));
        EXPECT_EQ(parseRawAnswer(other.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)).status, 200);
    }
    EXPECT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
}

// A change is not applied for a client that is gone or has ended its side before it was served:
// nobody may be left to learn that it was. A read is still answered to a client that only ended
// its side.
TEST(RestApiTcpServerTurns, AChangeFromAClientThatLeftIsNotApplied)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    ChangeRoute route(rig);
    struct Case {
        const char* name;
        QByteArray request;
        bool reset;
        bool answered;
    };
    const Case cases[] = {
        {"a change, then the end of the client's side", changeOf("ended"), false, false},
        {"a change, then a reset", changeOf("reset"), true, false},
        {"a read, then the end of the client's side", getOf("/health"), false, true},
    };
    for (const Case& c : cases) {
        SilentReader client(rig.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (c.reset) {
            client.reset();
            pause(300);
            continue;
        }
        ::shutdown(client.descriptor(), SHUT_WR);
        const Received received = readToEnd(client.descriptor());
        EXPECT_EQ(received.end, End::Clean) << c.name;
        EXPECT_EQ(answersIn(received.wire).size(), c.answered ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(route.applied.empty()) << route.applied.front().toStdString();
    EXPECT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
}

// A connection that gives way serves what its client had sent by then, in the kernel too, and its
// client reads every answer whole, then a clean end: it is waited on at its own pace while it takes
// them, past the linger time. One that takes nothing of its last answers for the reader's grace is
// cut.
TEST(RestApiTcpServerTurns, AClientThatGivesWayReadsEveryAnswerThenACleanEnd)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.maxPendingOutputBytes = 64 * kKiB;
    limits.graceMs = kNever;
    limits.idleTimeoutMs = kNever;
    limits.maxSlotWaitMs = kNever;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    const QByteArray body(300 * kKiB, 'm');
    rig.http.route(QStringLiteral("/mid"), [&] { return QHttpServerResponse(body); });
    {
        SilentReader served(rig.port(), 16 * kKiB);
        ASSERT_TRUE(served.send(getOf("/mid")));
        // It stops reading its requests while its first answer waits: the rest stay in the kernel.
        ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));
        pause(200);
        ASSERT_TRUE(served.send(getOf("/mid", 3)));
        pause(200);
        RawConnection waiting;
        ASSERT_TRUE(waiting.open(rig.port()));
        waiting.send(getOf("/health"));
        ASSERT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 1; }, 3000));
        // Past the linger time, within the reader's grace, the client takes nothing.
        time.advance(limits.lingerMs + 1000);
        const Received received = readToEnd(served.descriptor());
        const std::vector<HttpReply> answers = answersIn(received.wire);
        ASSERT_EQ(answers.size(), 4u) << "what it had sent, in the kernel too";
        EXPECT_EQ(answers.back().header("Connection"), QByteArray("close"));
        for (const HttpReply& answer : answers)
            EXPECT_EQ(answer.body.size(), body.size());
        EXPECT_EQ(received.end, End::Clean);
        EXPECT_EQ(parseRawAnswer(waiting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)).status, 200);
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));

    SilentReader closing(rig.port(), 16 * kKiB);
    ASSERT_TRUE(closing.send(QByteArray(getOf("/mid")).replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n")));
    pause(200);
    time.advance(limits.lingerMs + 1000);
    EXPECT_EQ(rig.listener->socketCount(), 1) << "cut while within the reader's grace";
    time.advance(limits.readerGraceMs);
    EXPECT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000)) << "kept past the reader's grace";
}

// Every client socket counts in one bound, whatever its state (served, waiting for a slot, closing):
// past it, connections wait in the kernel's backlog. The sockets are counted as the kernel sees
// them, not as the listener does.
TEST(RestApiTcpServerTurns, EveryClientSocketCountsInOneBound)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 2;
    limits.maxWaitingConnections = 4;
    limits.maxSockets = 6;
    limits.smallBytes = 64;
    limits.graceMs = kNever;
    limits.headTimeoutMs = kNever;
    limits.readerGraceMs = kNever;
    limits.maxSlotWaitMs = kNever;
    ListenerRig rig(limits);
    ASSERT_TRUE(rig.listening);
    const QByteArray big(512 * kKiB, 'b');
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(big); });
    {
        RawConnection first;
        ASSERT_TRUE(first.open(rig.port()));
        first.send(getOf("/big"));
        ASSERT_TRUE(waitUntil([&] { return holdsAnswers(first.receive([](const QByteArray&) { return false; }, 10), 1); }, 3000));
    }
    ASSERT_TRUE(waitUntil([&] { return listenerSocketsHeld(rig.port()) == 0; }, 3000));

    // Closing, their answers untaken; then both slots held by clients in the middle of a head, so
    // that those after them wait for a slot.
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<SilentReader>(rig.port(), 4 * kKiB));
        ASSERT_TRUE(clients.back()->send(QByteArray(getOf("/big")).replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n")));
    }
    ASSERT_TRUE(waitUntil([&] { return listenerSocketsHeld(rig.port()) == 2 && rig.listener->openConnectionCount() == 0; }, 3000));
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<SilentReader>(rig.port(), 4 * kKiB));
        ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\nX-Slow: "));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 2; }, 3000));
    int most = 0;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<SilentReader>(rig.port(), 4 * kKiB));
        clients.back()->send(getOf("/big"));
        pause(20);
        most = std::max(most, listenerSocketsHeld(rig.port()));
    }
    pause(500);
    most = std::max(most, listenerSocketsHeld(rig.port()));
    EXPECT_LE(most, limits.maxSockets);
    EXPECT_EQ(listenerSocketsHeld(rig.port()), limits.maxSockets);
    EXPECT_EQ(rig.listener->waitingConnectionCount(), 2);
    // Those that leave make room for those in the backlog.
    clients[0]->reset();
    clients[1]->reset();
    EXPECT_TRUE(waitUntil([&] { return rig.listener->waitingConnectionCount() == 4; }, 3000));
    pause(200);
    EXPECT_EQ(listenerSocketsHeld(rig.port()), limits.maxSockets);
}

// When every socket is taken and clients wait in the backlog, a closing connection whose client has
// taken everything gives its socket up at once rather than after the linger time.
TEST(RestApiTcpServerTurns, AClientThatTookEverythingMakesRoomForTheBacklog)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.maxWaitingConnections = 1;
    limits.maxSockets = 3;
    limits.readerGraceMs = kNever;
    limits.maxSlotWaitMs = kNever;
    limits.idleTimeoutMs = kNever;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    const QByteArray big(512 * kKiB, 'b');
    rig.http.route(QStringLiteral("/big"), [&] { return QHttpServerResponse(big); });
    {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(getOf("/health"));
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
    // The slot, held by a client that takes nothing.
    SilentReader holder(rig.port(), 4 * kKiB);
    ASSERT_TRUE(holder.send(getOf("/big")));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000));

    // Each served beside the cap, and left open by its client once answered; the clock stands still,
    // so no linger time ever ends.
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(clients.back()->send(getOf("/health")));
    }
    // The last ones have nobody behind them: they linger, until the time comes.
    const std::size_t lingering = 2;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i == clients.size() - lingering)
            time.advance(limits.lingerMs);
        const Received received = readToEnd(clients[i]->descriptor());
        EXPECT_EQ(answersIn(received.wire).size(), 1u) << "client " << i;
        EXPECT_EQ(received.end, End::Clean) << "client " << i;
        EXPECT_LE(rig.listener->socketCount(), limits.maxSockets);
    }
}

// Takes up to `bytes` more of what the peer sends on a plain socket, without blocking the
// listener's loop; false once the stream has ended or been reset.
bool take(int fd, qint64 bytes, Received& received)
{
    const qint64 until = received.wire.size() + bytes;
    waitUntil([&] {
        if (received.end != End::Open || received.wire.size() >= until)
            return true;
        char buffer[16 * 1024];
        const ssize_t n = ::recv(fd, buffer, size_t(std::min<qint64>(sizeof buffer, until - received.wire.size())), MSG_DONTWAIT);
        if (n > 0)
            received.wire.append(buffer, n);
        else if (n == 0)
            received.end = End::Clean;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            received.end = End::Reset;
        return received.end != End::Open || received.wire.size() >= until;
    }, 3000);
    return received.end == End::Open;
}

// When every socket is taken and a client waits in the backlog, a connection whose client takes its
// answers slower than the promised pace gives its socket up, closing or not; one whose client takes
// them at that pace keeps its answer whole however long a client waits in the backlog. The pace is
// the test's clock's: each client takes its bytes, then the clock moves on.
TEST(RestApiTcpServerTurns, BelowThePromisedPaceAReaderGivesItsSocketUp)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 2;
    limits.maxWaitingConnections = 1;
    limits.maxSockets = 3;
    // A client in the middle of a head never gives way: it holds its socket, as the test needs.
    limits.graceMs = kNever;
    limits.headTimeoutMs = kNever;
    limits.idleTimeoutMs = kNever;
    limits.maxSlotWaitMs = kNever;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    const QByteArray list(kMiB, 'l');
    rig.http.route(QStringLiteral("/list"), [&] { return QHttpServerResponse(list); });
    const QByteArray closingGet = QByteArray(getOf("/list")).replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n");
    const qint64 pace = limits.guaranteedReadBytesPerSecond;
    constexpr int kStepMs = 4000;

    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.connected && holder.send("GET /health HTTP/1.1\r\nX-Slow: "));
    // Both served at once and closing: one reads at the promised pace with the kernel's own buffers,
    // the other a few KiB now and then, on a small receive buffer.
    SilentReader steady(rig.port(), 0);
    SilentReader slow(rig.port(), 2 * kKiB);
    ASSERT_TRUE(steady.send(closingGet));
    ASSERT_TRUE(slow.send(closingGet));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1 && listenerSocketsHeld(rig.port()) == 3; }, 3000));
    Received steadyWire;
    Received slowWire;
    const auto step = [&](int index) {
        time.advance(kStepMs);
        take(steady.descriptor(), pace * kStepMs / 1000, steadyWire);
        // 4 KiB every other step: a move well within the reader's grace, far below the pace.
        if (index % 2 == 0)
            take(slow.descriptor(), 4 * kKiB, slowWire);
    };
    // Past the reader's grace, the slow one is far behind the pace; not yet cut, for nobody waits.
    int steps = 0;
    while (steps * kStepMs < limits.readerGraceMs + 2 * kStepMs)
        step(++steps);
    ASSERT_EQ(slowWire.end, End::Open);
    ASSERT_EQ(listenerSocketsHeld(rig.port()), 3) << "the slow reader was cut before anyone waited";

    // A client waits in the backlog: the slow one gives way, closing as it is.
    {
        RawConnection probe;
        ASSERT_TRUE(probe.open(rig.port()));
        probe.send(getOf("/health"));
        EXPECT_EQ(parseRawAnswer(probe.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000)).status, 200)
            << "the slow reader kept its socket";
    }
    EXPECT_FALSE(holdsAnswers(slowWire.wire + readToEnd(slow.descriptor(), 500).wire, 1));
    ASSERT_TRUE(waitUntil([&] { return listenerSocketsHeld(rig.port()) == 2; }, 3000));

    // Every socket taken again, with one in the middle of a head; the steady reader is the only one
    // that could be asked to give way, and keeps its answer to the last byte while a client waits.
    SilentReader second(rig.port());
    ASSERT_TRUE(second.connected && second.send("GET /health HTTP/1.1\r\nX-Slow: "));
    ASSERT_TRUE(waitUntil([&] { return listenerSocketsHeld(rig.port()) == 3; }, 3000));
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/health"));
    while (steadyWire.end == End::Open && !holdsAnswers(steadyWire.wire, 1) && steps < 2 * kMiB / (pace * kStepMs / 1000))
        step(++steps);
    EXPECT_EQ(parseRawAnswer(steadyWire.wire).body.size(), list.size()) << "the reader at the promised pace lost its answer";
    EXPECT_NE(readToEnd(steady.descriptor()).end, End::Reset);
    EXPECT_EQ(parseRawAnswer(waiting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000)).status, 200);
}

// The pace is measured only while answers wait for the reader in the kernel: a reader that took
// everything, then rested longer than the reader's grace before asking again, is not behind the pace
// when its next answer comes, and keeps it whole while every socket is taken and a client waits.
TEST(RestApiTcpServerTurns, ARestBetweenAnswersDoesNotCountAgainstThePace)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 2;
    limits.maxWaitingConnections = 1;
    limits.maxSockets = 3;
    // A client in the middle of a head never gives way: only the reader can be asked to.
    limits.graceMs = kNever;
    limits.headTimeoutMs = kNever;
    limits.idleTimeoutMs = kNever;
    limits.maxSlotWaitMs = kNever;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    const QByteArray list(kMiB, 'l');
    rig.http.route(QStringLiteral("/list"), [&] { return QHttpServerResponse(list); });
    const auto takeAnswer = [&](SilentReader& reader) {
        Received received;
        while (received.end == End::Open && !holdsAnswers(received.wire, 1) && take(reader.descriptor(), 64 * kKiB, received)) {
        }
        return received;
    };

    // Known to answer small: the client that waits is served beside the cap once it has a socket.
    {
        RawConnection known;
        ASSERT_TRUE(known.open(rig.port()));
        known.send(getOf("/health"));
        ASSERT_TRUE(holdsAnswers(known.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000), 1));
    }
    ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000));
    SilentReader holder(rig.port());
    ASSERT_TRUE(holder.connected && holder.send("GET /health HTTP/1.1\r\nX-Slow: "));
    // A small receive buffer: its answers wait for it in the listener's kernel, not in its own.
    SilentReader reader(rig.port(), 16 * kKiB);
    ASSERT_TRUE(reader.send(getOf("/list")));
    ASSERT_EQ(parseRawAnswer(takeAnswer(reader).wire).body.size(), list.size());
    // Everything taken: nothing waits for it in the kernel while it rests.
    time.advance(limits.readerGraceMs + 5000);
    ASSERT_TRUE(reader.send(getOf("/list")));
    pause(200);

    // Every socket taken, by one in the middle of a head too, and a client waits in the backlog.
    SilentReader third(rig.port());
    ASSERT_TRUE(third.connected && third.send("GET /health HTTP/1.1\r\nX-Slow: "));
    ASSERT_TRUE(waitUntil([&] { return listenerSocketsHeld(rig.port()) == 3; }, 3000));
    RawConnection waiting;
    ASSERT_TRUE(waiting.open(rig.port()));
    waiting.send(getOf("/health"));
    pause(300);
    const Received second = takeAnswer(reader);
    EXPECT_EQ(parseRawAnswer(second.wire).body.size(), list.size()) << "cut for the time it rested";
    EXPECT_NE(second.end, End::Reset);
    // Resting again with everything taken, it gives its socket up to the client that waits.
    EXPECT_EQ(parseRawAnswer(waiting.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 5000)).status, 200);
}

// Every answer to a HEAD has no body, the listener's own refusals included: a body would be read as
// the next answer.
TEST(RestApiTcpServerTurns, RefusalsOfAHeadHaveNoBody)
{
    RestApiTcpLimits limits;
    limits.maxConnections = 1;
    limits.maxRequestBytes = 4 * kKiB;
    limits.graceMs = kNever;
    limits.idleTimeoutMs = kNever;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        // Time moved on after the request was sent.
        int advanceMs;
        // It waits for a slot that another connection holds.
        bool waitsForSlot;
    };
    const Case cases[] = {
        {"an expectation", "HEAD /health HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", 417, 0, false},
        {"a body past the limit", "HEAD /health HTTP/1.1\r\nHost: x\r\nContent-Length: 99999\r\n\r\n", 413, 0, false},
        {"a malformed field", "HEAD /health HTTP/1.1\r\nHost x\r\n\r\n", 400, 0, false},
        {"a head not ended in time", "HEAD /health HTTP/1.1\r\nHost: x\r\n", 408, limits.headTimeoutMs, false},
        {"a wait for a slot past its bound", getOf("/health").replace("GET", "HEAD"), 503, limits.maxSlotWaitMs, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(waitUntil([&] { return rig.listener->socketCount() == 0; }, 3000)) << c.name;
        std::unique_ptr<RawConnection> holder;
        if (c.waitsForSlot) {
            holder = std::make_unique<RawConnection>();
            ASSERT_TRUE(holder->open(rig.port()));
            holder->send("GET /health HTTP/1.1\r\nX-Slow: ");
            ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == 1; }, 3000)) << c.name;
        }
        SilentReader client(rig.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        pause(200);
        if (c.advanceMs > 0)
            time.advance(c.advanceMs);
        const Received received = readToEnd(client.descriptor());
        const HttpReply reply = parseRawAnswer(received.wire);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(received.wire.size(), received.wire.indexOf("\r\n\r\n") + 4) << c.name << ": " << received.wire.toStdString();
        EXPECT_FALSE(reply.header("Content-Length").isEmpty()) << c.name;
    }
}

// From the start of the daemon's stop, a change is refused with 503 and Retry-After rather than
// served after the last save; reads go on.
TEST(RestApiTcpServerTurns, FromTheStopOnChangesAreRefused)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    ChangeRoute route(rig);
    rig.listener->refuseChanges();
    SilentReader client(rig.port());
    ASSERT_TRUE(client.send(changeOf("late")));
    const HttpReply refused = parseRawAnswer(readToEnd(client.descriptor()).wire);
    quarnel::test::expectRefusal(refused, 503, "shutting_down", "a change after the stop began");
    EXPECT_FALSE(refused.header("Retry-After").isEmpty());
    EXPECT_TRUE(route.applied.empty());
    RawConnection reader;
    ASSERT_TRUE(reader.open(rig.port()));
    reader.send(getOf("/health"));
    EXPECT_EQ(parseRawAnswer(reader.receive([](const QByteArray& w) { return holdsAnswers(w, 1); }, 3000)).status, 200);
}

// The changes ready when the stop begins are refused too, rather than served after the last save or
// left unanswered when the listener goes.
TEST(RestApiTcpServerTurns, ChangesReadyWhenTheStopBeginsAreRefused)
{
    RestApiTcpLimits limits;
    limits.turnBudgetMs = 100;
    TestClock time;
    ListenerRig rig(limits, time.clock());
    ASSERT_TRUE(rig.listening);
    std::size_t applied = 0;
    // Each takes a whole turn: the others stay ready.
    rig.http.route(QStringLiteral("/change"), QHttpServerRequest::Method::Post, [&] {
        ++applied;
        time.at += std::chrono::milliseconds(limits.turnBudgetMs);
        return QHttpServerResponse(QJsonObject{{"ok", true}});
    });
    // The stop begins at the end of the first turn that served a change.
    rig.listener->setAfterChanges([&] { rig.listener->refuseChanges(); });
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int c = 0; c < kClients; ++c)
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
    ASSERT_TRUE(waitUntil([&] { return rig.listener->openConnectionCount() == kClients; }, 3000));
    // All read before the first turn: they are sent before the loop turns.
    for (auto& client : clients)
        ASSERT_TRUE(client->send(changeOf("c")));
    int refused = 0;
    for (auto& client : clients) {
        const Received received = readToEnd(client->descriptor());
        const std::vector<HttpReply> answers = answersIn(received.wire);
        ASSERT_EQ(answers.size(), 1u) << "a change left unanswered";
        if (answers.front().status == 503) {
            quarnel::test::expectRefusal(answers.front(), 503, "shutting_down", "a change ready at the stop");
            ++refused;
        }
    }
    EXPECT_EQ(applied, 1u);
    EXPECT_EQ(refused, kClients - 1);
}

// Out of descriptors, accepting stops and starts again once one is freed, rather than spinning on
// the failure or stopping for good; it is said once.
TEST(RestApiTcpServerTurns, AFailedAcceptWaitsForAFreedDescriptor)
{
    ListenerRig rig(RestApiTcpLimits{});
    ASSERT_TRUE(rig.listening);
    LogRecorder log;
    std::vector<std::unique_ptr<SilentReader>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<SilentReader>(rig.port()));
        ASSERT_TRUE(clients.back()->connected && clients.back()->send(getOf("/health")));
    }
    // The sanitizers check a call on a polymorphic object once, through a pipe, which they could not
    // open with every descriptor taken: the log line's calls are checked here first.
    qWarning().noquote() << QStringLiteral("before the descriptors run out:") << rig.listener->errorString();
    // Every descriptor up to a lowered limit taken, before the listener accepts any of them.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    pause(500);
    EXPECT_EQ(rig.listener->socketCount(), 0);
    EXPECT_EQ(log.count(QStringLiteral("accepting a connection failed")), 1);
    for (const int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (auto& client : clients) {
        QByteArray wire;
        waitUntil([&] {
            char buffer[4096];
            const ssize_t n = ::recv(client->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                wire.append(buffer, n);
            return holdsAnswers(wire, 1);
        }, 3000);
        EXPECT_EQ(parseRawAnswer(wire).status, 200);
    }
}

} // namespace
