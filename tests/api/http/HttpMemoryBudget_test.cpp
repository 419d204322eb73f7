#include "api/http/HttpMemoryBudget.h"

#include <gtest/gtest.h>

namespace {

using quarnel::api::http::HttpMemoryBudget;
using quarnel::api::http::RestApiTcpLimits;

// Every spelling of a target that the HTTP server routes to the same path is one route: a limit
// keyed on the raw text would take each new spelling for a route never seen.
TEST(HttpMemoryBudget, ARouteIsTheMethodAndThePathTheRouterMatches)
{
    const struct {
        const char* name;
        QByteArray head;
        QByteArray route;
    } cases[] = {
        {"plain", "GET /api/v1/mapping/list HTTP/1.1\r\nHost: h\r\n\r\n", "GET /api/v1/mapping/list"},
        {"fragment", "GET /api/v1/mapping/list#1 HTTP/1.1\r\n\r\n", "GET /api/v1/mapping/list"},
        {"percent-encoded", "GET /api/v1/mapping/%6cist HTTP/1.1\r\n\r\n", "GET /api/v1/mapping/list"},
        {"query", "GET /api/v1/mapping/list?limit=5 HTTP/1.1\r\n\r\n", "GET /api/v1/mapping/list"},
        {"absolute form", "GET http://127.0.0.1:18080/api/v1/mapping/list HTTP/1.1\r\n\r\n", "GET /api/v1/mapping/list"},
        {"empty lines before it", "\r\n\r\nGET /health HTTP/1.1\r\n\r\n", "GET /health"},
        {"another method", "POST /api/v1/mapping/list HTTP/1.1\r\n\r\n", "POST /api/v1/mapping/list"},
        {"an integer with leading zeros", "GET /api/v1/devices/007 HTTP/1.1\r\n\r\n", "GET /api/v1/devices/7"},
        {"an integer with a plus", "GET /api/v1/devices/+1 HTTP/1.1\r\n\r\n", "GET /api/v1/devices/1"},
        {"an encoded plus", "GET /api/v1/devices/%2B01 HTTP/1.1\r\n\r\n", "GET /api/v1/devices/1"},
        {"minus zero", "GET /a/-00/b HTTP/1.1\r\n\r\n", "GET /a/0/b"},
        {"a negative integer", "GET /a/-010 HTTP/1.1\r\n\r\n", "GET /a/-10"},
        {"not an integer", "GET /a/+/-/0x1/1e3/01a HTTP/1.1\r\n\r\n", "GET /a/+/-/0x1/1e3/01a"},
        {"a zero and a negative integer as they stand", "GET /a/0/-5/b-1 HTTP/1.1\r\n\r\n", "GET /a/0/-5/b-1"},
        {"an authority where a path would be", "GET //127.0.0.1/health HTTP/1.1\r\n\r\n", "GET /health"},
        {"too long to keep", "GET /" + QByteArray(300, 'a') + " HTTP/1.1\r\n\r\n", ""},
        {"no request line", "GET", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpMemoryBudget::routeOf(c.head), c.route) << c.name;
}

// Each connection's count is replaced, never added to twice; a fall is reported, so that what waits
// is looked at again.
TEST(HttpMemoryBudget, WhatIsHeldIsCountedToTheByte)
{
    RestApiTcpLimits limits;
    limits.memoryBudgetBytes = 1000;
    HttpMemoryBudget budget(limits);
    qint64 first = 0;
    qint64 second = 0;
    EXPECT_FALSE(budget.recount(first, 600));
    EXPECT_FALSE(budget.recount(second, 100));
    EXPECT_FALSE(budget.recount(first, 600));
    EXPECT_EQ(budget.held(), 700);
    EXPECT_EQ(budget.limit(), 1000);
    EXPECT_TRUE(budget.recount(first, 0));
    EXPECT_EQ(budget.held(), 100);
    EXPECT_EQ(first, 0);
}

// A shared body counts once while any connection holds it, and falls out when the last lets go; a
// route whose last answer was shared is expected to add only what one more client's kernel takes.
TEST(HttpMemoryBudget, ASharedBodyCountsOnce)
{
    RestApiTcpLimits limits;
    HttpMemoryBudget budget(limits);
    const QByteArray body(1'000'000, 's');
    const QByteArray other(300'000, 'o');
    budget.holdShared(body);
    budget.holdShared(QByteArray(body));
    budget.holdShared(other);
    EXPECT_EQ(budget.held(), body.size() + other.size());
    EXPECT_FALSE(budget.releaseShared(body));
    EXPECT_EQ(budget.held(), body.size() + other.size());
    EXPECT_TRUE(budget.releaseShared(body));
    EXPECT_EQ(budget.held(), other.size());

    budget.rememberAnswer("GET /list", body.size(), true);
    EXPECT_TRUE(budget.answersShared("GET /list"));
    EXPECT_TRUE(budget.answersLarge("GET /list"));
    EXPECT_LT(budget.expectedAnswerBytes("GET /list"), body.size() / 2);
    budget.rememberAnswer("GET /list", body.size());
    EXPECT_FALSE(budget.answersShared("GET /list"));
    EXPECT_EQ(budget.expectedAnswerBytes("GET /list"), body.size());
}

// A route is small or large only once it has answered; up to the small bound, to the byte.
TEST(HttpMemoryBudget, UnknownRoutesAreNeitherSmallNorLargeAndTheLeastUsedIsForgottenAlone)
{
    const RestApiTcpLimits limits;
    HttpMemoryBudget budget(limits);
    EXPECT_FALSE(budget.answersSmall("GET /health"));
    EXPECT_FALSE(budget.answersLarge("GET /health"));
    EXPECT_EQ(budget.expectedAnswerBytes("GET /health"), limits.unknownAnswerBytes);

    budget.rememberAnswer("GET /health", 11);
    budget.rememberAnswer("GET /list", 2'400'000);
    budget.rememberAnswer("GET /edge", limits.smallBytes);
    budget.rememberAnswer("GET /past", limits.smallBytes + 1);
    for (const char* small : {"GET /health", "GET /edge"}) {
        EXPECT_TRUE(budget.answersSmall(small)) << small;
        EXPECT_FALSE(budget.answersLarge(small)) << small;
    }
    for (const char* large : {"GET /list", "GET /past"}) {
        EXPECT_FALSE(budget.answersSmall(large)) << large;
        EXPECT_TRUE(budget.answersLarge(large)) << large;
    }
    EXPECT_EQ(budget.expectedAnswerBytes("GET /list"), 2'400'000);

    // Hundreds of other routes: those asked for stay known, the table is never wiped whole.
    for (int i = 0; i < 1000; ++i) {
        budget.rememberAnswer("GET /missing/" + QByteArray::number(i), 40);
        if (i % 100 == 0) {
            budget.requested("GET /health");
            budget.requested("GET /list");
        }
    }
    EXPECT_TRUE(budget.answersSmall("GET /health"));
    EXPECT_EQ(budget.expectedAnswerBytes("GET /list"), 2'400'000);
    EXPECT_FALSE(budget.answersSmall("GET /edge")) << "not asked for, and forgotten";
    EXPECT_EQ(budget.expectedAnswerBytes("GET /missing/0"), limits.unknownAnswerBytes);
    EXPECT_TRUE(budget.answersSmall("GET /missing/999"));
}

} // namespace
