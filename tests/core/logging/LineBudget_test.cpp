#include "core/logging/LineBudget.h"

#include "support/LogRecorder.h"
#include "support/PtyPair.h"

#include <QDebug>
#include <gtest/gtest.h>

#include <optional>

namespace {

using quarnel::core::logging::clientTextForLog;
using quarnel::core::logging::LineBudget;
using quarnel::test::LogRecorder;

const QString kCountLine = QStringLiteral("log lines left out: ");

// A kind that may write 3 lines at once and 2 a second after that, on the test's clock: what is left
// out past the bound, and when the one line that counts it comes.
TEST(LineBudget, PastItsBoundAKindIsLeftOutAndCountedOnceASecond)
{
    struct Step {
        qint64 atMs;
        bool taken;                  // what take() answers
        const char* count = nullptr; // the count line written before it answers; none when null
        bool byTimer = false;        // writeCountIfDue, as the timer calls it, in place of take()
    };
    const Step steps[] = {
        {0, true},
        {0, true},
        {0, true},
        {0, false},  // past the burst
        {0, false},
        {499, false}, // not yet a whole line's worth
        {500, true},  // one line every half second
        {999, false},
        // A second after the first line left out: the count, then the line that is due.
        {1000, true, R"(4 of "kind" in 1000 ms (at most 2 a second are written, past 3 at once))"},
        {1000, false},
        {1999, false, nullptr, true}, // the next count only a second after the line it counts
        {2000, false, "1 of \"kind\" in 1000 ms", true},
        {2001, false, nullptr, true}, // nothing left to count
        // Long idle fills the burst and no more.
        {100000, true},
        {100000, true},
        {100000, true},
        {100000, false},
    };
    qint64 now = 0;
    LineBudget budget(QStringLiteral("kind"), 3, 2, [&now] { return now; });
    LogRecorder log;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        now = step.atMs;
        log.clear();
        if (step.byTimer)
            budget.writeCountIfDue();
        else
            EXPECT_EQ(budget.take(), step.taken);
        const std::vector<QString> counts = log.matching(kCountLine);
        if (!step.count) {
            EXPECT_TRUE(counts.empty()) << counts.front().toStdString();
            continue;
        }
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_TRUE(counts.front().contains(kCountLine + QString::fromUtf8(step.count))) << counts.front().toStdString();
    }
}

// With no line of the kind after a flood, a timer on the main thread writes the count.
TEST(LineBudget, TheCountComesWhenNoLineOfTheKindDoes)
{
    static LineBudget budget(QStringLiteral("timed kind"), 1, 1);
    LogRecorder log; // both full again
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
    EXPECT_FALSE(budget.take());
    const QString count = kCountLine + QStringLiteral("2 of \"timed kind\"");
    EXPECT_TRUE(quarnel::test::serveEventsUntil([&] { return log.count(count) == 1; }, 20000))
        << "no count line within 20 s";
}

// Client text is quoted as every log value is, and past 32 characters cut to its head, never inside
// a surrogate pair, with the whole text's length in UTF-8 bytes.
TEST(LineBudget, ClientTextIsCutToItsHeadAndLength)
{
    struct Case {
        const char* what;
        QString text;
        QString logged;
    };
    const QString k32(32, QLatin1Char('k'));
    const QString pair = QStringLiteral("\U0001F600"); // 4 bytes in UTF-8
    const Case cases[] = {
        {"short", QStringLiteral("ab"), QStringLiteral("\"ab\"")},
        {"as long as the head", k32, u'"' + k32 + u'"'},
        {"one past it", k32 + u'x', u'"' + k32 + QStringLiteral("\"... (33 bytes)")},
        {"a pair across the cut", k32.left(31) + pair + u'x', u'"' + k32.left(31) + QStringLiteral("\"... (36 bytes)")},
        {"separators escaped, counted as sent", QString(40, QChar(0x2028)),
         u'"' + QStringLiteral("\\u2028").repeated(32) + QStringLiteral("\"... (120 bytes)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clientTextForLog(c.text), c.logged);
    }
}

} // namespace
