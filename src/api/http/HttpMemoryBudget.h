#pragma once

#include "api/http/RestApiTcpLimits.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <optional>

namespace quarnel::api::http {

// What the connections of the HTTP listener hold together, against one bound, and what each route
// answered the last time, so that a request can be weighed before its answer is built.
//
// One thread: its listener's.
class HttpMemoryBudget {
public:
    explicit HttpMemoryBudget(const RestApiTcpLimits& limits);

    // The one place where the budget learns what a connection holds: `counted` is the connection's
    // record of what the budget has for it, and becomes `held`. True when the total fell.
    bool recount(qint64& counted, qint64 held);
    qint64 held() const { return m_held; }
    qint64 limit() const { return m_limits.memoryBudgetBytes; }

    // The route the HTTP server dispatches a request to, as a key: its method and its path,
    // percent-decoded, without query or fragment, an absolute target reduced to its path, and each
    // segment that reads as an integer written as its value, so that no spelling of a target passes
    // for another route. Empty for a head without a request line or a key too long to keep, which
    // is then never known.
    static QByteArray routeOf(QByteArrayView head);
    // What the route answered the last time, or the limits' unknownAnswerBytes.
    qint64 expectedAnswerBytes(const QByteArray& route) const;
    // Known to answer no more than a small answer.
    bool answersSmall(const QByteArray& route) const;
    // Known to answer more than a small answer.
    bool answersLarge(const QByteArray& route) const;
    // What the route answered the last time, when it answersLarge(); one lookup for both.
    std::optional<qint64> largeAnswerBytes(const QByteArray& route) const;
    void rememberAnswer(const QByteArray& route, qint64 bytes);
    // A request for the route came: what it answered is kept over what routes asked for less
    // recently answered.
    void requested(const QByteArray& route);

    // Hands memory back to the system once enough of what the connections held has been freed: the
    // allocator keeps freed answers for reuse, which after a flood of large ones would leave the
    // daemon hundreds of MiB larger than it needs to be.
    void handBackFreedMemory();

private:
    struct Remembered {
        qint64 bytes = 0;
        // When it was last asked for or answered, to forget the least recently used first.
        quint64 used = 0;
    };

    const Remembered* remembered(const QByteArray& route) const;

    const RestApiTcpLimits& m_limits;
    qint64 m_held = 0;
    // The most held since memory was last handed back.
    qint64 m_peak = 0;
    // Bounded; when full, the least recently used route is forgotten, never the whole table.
    QHash<QByteArray, Remembered> m_answers;
    quint64 m_uses = 0;
};

} // namespace quarnel::api::http
