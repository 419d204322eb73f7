#include "api/http/HttpMemoryBudget.h"

#include <gtest/gtest.h>

namespace {

using quarnel::api::http::HttpMemoryBudget;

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
        {"too long to keep", "GET /" + QByteArray(300, 'a') + " HTTP/1.1\r\n\r\n", ""},
        {"no request line", "GET", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpMemoryBudget::routeOf(c.head), c.route) << c.name;
}

TEST(HttpMemoryBudget, WhatFitsIsCountedToTheByte)
{
    HttpMemoryBudget budget(1000);
    qint64 first = 0;
    qint64 second = 0;
    EXPECT_TRUE(budget.fits(1000));
    EXPECT_FALSE(budget.fits(1001));
    EXPECT_FALSE(budget.recount(first, 600));
    EXPECT_FALSE(budget.recount(second, 100));
    EXPECT_EQ(budget.held(), 700);
    EXPECT_TRUE(budget.fits(300));
    EXPECT_FALSE(budget.fits(301));
    // Falling is reported, so that what waits is looked at again.
    EXPECT_TRUE(budget.recount(first, 0));
    EXPECT_EQ(budget.held(), 100);
    EXPECT_EQ(first, 0);
}

TEST(HttpMemoryBudget, UnknownRoutesCountAsLargeAndTheLeastUsedIsForgottenAlone)
{
    HttpMemoryBudget budget(16 * 1024 * 1024);
    EXPECT_FALSE(budget.answersSmall("GET /health"));
    EXPECT_EQ(budget.expectedAnswerBytes("GET /health"), HttpMemoryBudget::kUnknownAnswerBytes);

    budget.rememberAnswer("GET /health", 11);
    budget.rememberAnswer("GET /list", 2'400'000);
    budget.rememberAnswer("GET /edge", HttpMemoryBudget::kSmallBytes);
    EXPECT_TRUE(budget.answersSmall("GET /health"));
    EXPECT_TRUE(budget.answersSmall("GET /edge"));
    EXPECT_FALSE(budget.answersSmall("GET /list"));
    EXPECT_EQ(budget.expectedAnswerBytes("GET /list"), 2'400'000);

    // Hundreds of other routes: those in use stay known, the table is never wiped whole.
    for (int i = 0; i < 1000; ++i) {
        budget.rememberAnswer("GET /missing/" + QByteArray::number(i), 40);
        if (i % 100 == 0) {
            EXPECT_TRUE(budget.answersSmall("GET /health")) << i;
            EXPECT_EQ(budget.expectedAnswerBytes("GET /list"), 2'400'000) << i;
        }
    }
    EXPECT_EQ(budget.expectedAnswerBytes("GET /missing/0"), HttpMemoryBudget::kUnknownAnswerBytes);
    EXPECT_TRUE(budget.answersSmall("GET /missing/999"));
}

} // namespace
