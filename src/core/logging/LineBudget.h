#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <mutex>

namespace quarnel::core::logging {

// A bound on the lines of one kind that clients can cause at the rate of their traffic (a request's
// ignored keys, a serial line that fails to open again on each edit): without one, a client decides
// how fast the log grows, and a disk filled by the log fails the saves.
//
// A kind may write `burst` lines at once and `perSecond` lines a second on average after that (a
// token bucket), so that an ordinary burst (a start that opens every line) is logged whole and a
// flood is not. A line past the bound is left out and counted; a later line of the same kind, at
// least a second after the first one left out, is preceded by one line that says how many were left
// out; when no line of the kind comes, a timer on the main thread writes that count a second after
// (budgets on the steady clock only, in a process with an event loop). Thread-safe: the lines of a
// kind may come from any thread.
class LineBudget {
public:
    // Milliseconds on a steady clock; tests pass their own.
    using Clock = std::function<qint64()>;

    // `kind` names the lines in the line that counts those left out. A budget on the steady clock
    // (no `clock`) is a static that lives until the process ends: its count timer refers to it.
    explicit LineBudget(QString kind, int burst = 20, int perSecond = 5, Clock clock = {});
    ~LineBudget();
    LineBudget(const LineBudget&) = delete;
    LineBudget& operator=(const LineBudget&) = delete;

    // True when a line of this kind may be written now; false when it is to be left out. Before it
    // answers, it writes the count of the lines left out when that is due.
    bool take();
    // Writes the count of the lines left out when it is due: some were, the first of them a second
    // ago or more. take() and the timer call it; a test on its own clock does.
    void writeCountIfDue();

    // Every budget full again and nothing counted: a test that watches the log starts from the same
    // state whatever the tests before it logged (setLogSinkForTesting calls it).
    static void refillAllForTesting();

private:
    void refill();
    // Under m_mutex: the count when it is due, and nothing counted from then on; 0 when not due.
    qint64 takeCountIfDue(qint64* leftOutMs);
    void writeCount(qint64 leftOut, qint64 leftOutMs) const;
    void armCountTimer();

    const QString m_kind;
    const int m_burst;
    const int m_perSecond;
    const Clock m_clock;
    const bool m_steadyClock;

    std::mutex m_mutex;
    // A line costs kCreditPerLine; a millisecond earns m_perSecond, so that the sums stay exact.
    static constexpr qint64 kCreditPerLine = 1000;
    qint64 m_credit;        // guarded by m_mutex
    qint64 m_filledAt;      // guarded by m_mutex: when m_credit was last brought up to date
    qint64 m_leftOut = 0;   // guarded by m_mutex: lines left out since the last count was written
    qint64 m_firstLeftOutAt = 0; // guarded by m_mutex: when the first of them was left out
    bool m_countTimerArmed = false; // guarded by m_mutex
};

// The burst of the kinds that a serial line's open writes (its open, and why it failed): a start
// opens every line of the tree at once, and up to this many are logged whole.
inline constexpr int kSerialOpenBurst = 128;

// Client text for a log line: quoted as quotedForLog does, and past `maxCharacters` characters only
// its head, followed by "..." and the whole text's length in UTF-8 bytes:
// "abcdefgh"... (3900 bytes). A line stays short whatever a client sent.
QString clientTextForLog(const QString& text, qsizetype maxCharacters = 32);

} // namespace quarnel::core::logging
