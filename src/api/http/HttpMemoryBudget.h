#pragma once

#include "api/http/RestApiTcpLimits.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <optional>

namespace quarnel::api::http {

// What a whole request costs hangs on, as the routes tell it from the request's route key
// (HttpMemoryBudget::routeOf) and its whole body (empty when not known).
struct RequestWeight {
    // Serving it may change what the daemon stores: expensive work whatever it answers, since it may
    // rewrite and sync a file.
    bool mayChange = true;
    // What its answers are known by: its route key, or, on a route whose answers differ by what the
    // body asks (a command's action), that key and what it asks. What one request of a key answered
    // prices the next requests of that key, and no other.
    QByteArray answerKey;
    // The route knows its answer is small before it has given one (a command that answers a status
    // or a name): it is weighed as small until it has answered otherwise.
    bool answersSmall = false;
};

// What the connections of the HTTP listener hold together, against one bound, and what each route
// answered the last time, so that a request can be weighed before its answer is built.
//
// One thread: its listener's.
class HttpMemoryBudget {
public:
    explicit HttpMemoryBudget(const RestApiTcpLimits& limits);

    // The one place where the budget learns what a connection holds of its own: `counted` is the
    // connection's record of what the budget has for it, and becomes `held`. True when the total
    // fell.
    bool recount(qint64& counted, qint64 held);
    // The body of a shared answer (SharedAnswer) that a connection holds, or has let go of: it
    // counts once, while any connection holds it. release is true when the total fell.
    void holdShared(const QByteArray& body);
    bool releaseShared(const QByteArray& body);
    qint64 held() const { return m_held; }
    qint64 limit() const { return m_limits.memoryBudgetBytes; }

    // The route the HTTP server dispatches a request to, as a key: its method and its path,
    // percent-decoded, without query or fragment, an absolute target reduced to its path, and each
    // segment that reads as an integer written as its value, so that no spelling of a target passes
    // for another route. A HEAD has its GET's key: it costs what its GET builds, whatever it sends.
    // Empty for a head without a request line or a key too long to keep, which is then never known.
    static QByteArray routeOf(QByteArrayView head);
    // What an answer of the route is expected to add to what is held: what it answered the last
    // time, or the limits' unknownAnswerBytes; for a route whose body is shared, only what one more
    // connection takes of it into its kernel (sharedAnswerBytes).
    qint64 expectedAnswerBytes(const QByteArray& route) const;
    // What one more connection that sends a shared body of this size holds of it: what its kernel
    // takes, the body itself being held once for all.
    qint64 sharedAnswerBytes(qint64 bodyBytes) const;
    // Known to answer no more than a small answer.
    bool answersSmall(const QByteArray& route) const;
    // Known to answer more than a small answer.
    bool answersLarge(const QByteArray& route) const;
    // Its last answer was a shared body: it costs no build, and its requests that wait count once.
    bool answersShared(const QByteArray& route) const;
    // What the route answered the last time, when it answersLarge(); one lookup for both.
    std::optional<qint64> largeAnswerBytes(const QByteArray& route) const;
    void rememberAnswer(const QByteArray& route, qint64 bytes, bool shared = false);
    // The route says that the key answers small (RequestWeight::answersSmall): taken as a small
    // answer while nothing is known of the key; what it answers later counts over it.
    void presumeSmall(const QByteArray& route);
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
        bool shared = false;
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
    // The shared bodies that connections hold, by their bytes: their size and how many hold them.
    struct Shared {
        qint64 bytes = 0;
        int holders = 0;
    };
    QHash<const char*, Shared> m_shared;
};

} // namespace quarnel::api::http
