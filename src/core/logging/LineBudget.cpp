#include "core/logging/LineBudget.h"

#include "core/logging/LogHandler.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace quarnel::core::logging {

namespace {

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every budget alive, for refillAllForTesting. Budgets are mostly function-local statics: made at
// their first line, gone at exit.
std::mutex g_budgetsMutex;
std::vector<LineBudget*>& budgets()
{
    static std::vector<LineBudget*> all; // guarded by g_budgetsMutex
    return all;
}

} // namespace

LineBudget::LineBudget(QString kind, int burst, int perSecond, Clock clock)
    : m_kind(std::move(kind))
    , m_burst(std::max(1, burst))
    , m_perSecond(std::max(1, perSecond))
    , m_clock(clock ? clock : Clock(&steadyMs))
    , m_steadyClock(!clock)
    , m_credit(qint64(m_burst) * kCreditPerLine)
    , m_filledAt(m_clock())
{
    std::lock_guard<std::mutex> lock(g_budgetsMutex);
    budgets().push_back(this);
}

LineBudget::~LineBudget()
{
    std::lock_guard<std::mutex> lock(g_budgetsMutex);
    auto& all = budgets();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void LineBudget::refill()
{
    const qint64 now = m_clock();
    if (now <= m_filledAt)
        return;
    m_credit = std::min(qint64(m_burst) * kCreditPerLine, m_credit + (now - m_filledAt) * m_perSecond);
    m_filledAt = now;
}

qint64 LineBudget::takeCountIfDue(qint64* leftOutMs)
{
    // At most one count a second: under a flood, the count and the lines let through are the few
    // lines a second the kind may write.
    if (m_leftOut == 0 || m_filledAt - m_firstLeftOutAt < 1000)
        return 0;
    *leftOutMs = m_filledAt - m_firstLeftOutAt;
    return std::exchange(m_leftOut, 0);
}

void LineBudget::writeCount(qint64 leftOut, qint64 leftOutMs) const
{
    qWarning().noquote().nospace() << "log lines left out: " << leftOut << " of " << quotedForLog(m_kind) << " in "
                                   << leftOutMs << " ms (at most " << m_perSecond << " a second are written, past "
                                   << m_burst << " at once)";
}

bool LineBudget::take()
{
    qint64 leftOut = 0;
    qint64 leftOutMs = 0;
    bool taken = false;
    bool arm = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refill();
        leftOut = takeCountIfDue(&leftOutMs);
        if (m_credit >= kCreditPerLine) {
            m_credit -= kCreditPerLine;
            taken = true;
        } else {
            if (m_leftOut++ == 0)
                m_firstLeftOutAt = m_filledAt;
            arm = m_steadyClock && !std::exchange(m_countTimerArmed, true);
        }
    }
    // Written outside the lock: the log handler may be slow, and the lines of the kind go on.
    if (leftOut > 0)
        writeCount(leftOut, leftOutMs);
    if (arm)
        armCountTimer();
    return taken;
}

void LineBudget::writeCountIfDue()
{
    qint64 leftOut = 0;
    qint64 leftOutMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        refill();
        leftOut = takeCountIfDue(&leftOutMs);
    }
    if (leftOut > 0)
        writeCount(leftOut, leftOutMs);
}

void LineBudget::armCountTimer()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_countTimerArmed = false;
        return;
    }
    // Budgets on the steady clock live until the process ends, after the application object and
    // every timer of its thread; the timer is started on that thread, whichever thread left the line
    // out. A little past the second, so that a coarse timer finds the count due.
    QMetaObject::invokeMethod(
        app,
        [this, app] {
            QTimer::singleShot(1100, app, [this] {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_countTimerArmed = false;
                }
                writeCountIfDue();
                bool rearm = false;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    rearm = m_leftOut > 0 && !std::exchange(m_countTimerArmed, true);
                }
                if (rearm)
                    armCountTimer();
            });
        },
        Qt::QueuedConnection);
}

void LineBudget::refillAllForTesting()
{
    std::lock_guard<std::mutex> lock(g_budgetsMutex);
    for (LineBudget* budget : budgets()) {
        std::lock_guard<std::mutex> budgetLock(budget->m_mutex);
        budget->m_credit = qint64(budget->m_burst) * kCreditPerLine;
        budget->m_filledAt = budget->m_clock();
        budget->m_leftOut = 0;
    }
}

QString clientTextForLog(const QString& text, qsizetype maxCharacters)
{
    if (text.size() <= maxCharacters)
        return quotedForLog(text);
    // Not between the two halves of a surrogate pair.
    qsizetype cut = maxCharacters;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return QStringLiteral("%1... (%2 bytes)").arg(quotedForLog(text.left(cut))).arg(text.toUtf8().size());
}

} // namespace quarnel::core::logging
