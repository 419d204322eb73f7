#include "api/http/HttpMemoryBudget.h"

#include <QUrl>

#include <malloc.h>

#include <algorithm>

namespace quarnel::api::http {

namespace {

constexpr qsizetype kMaxRememberedRoutes = 256;
constexpr qsizetype kMaxRouteKeyBytes = 256;
constexpr qint64 kTrimAfterFreedBytes = 16 * 1024 * 1024;

} // namespace

HttpMemoryBudget::HttpMemoryBudget(qint64 limitBytes) : m_limit(limitBytes) {}

bool HttpMemoryBudget::recount(qint64& counted, qint64 held)
{
    const qint64 delta = held - counted;
    counted = held;
    m_held += delta;
    m_peak = std::max(m_peak, m_held);
    return delta < 0;
}

QByteArray HttpMemoryBudget::routeOf(const QByteArray& head)
{
    // Empty lines may come before a request line.
    qsizetype start = 0;
    while (start < head.size() && (head[start] == '\r' || head[start] == '\n'))
        ++start;
    const qsizetype methodEnd = head.indexOf(' ', start);
    const qsizetype targetEnd = methodEnd < 0 ? -1 : head.indexOf(' ', methodEnd + 1);
    if (targetEnd < 0)
        return {};
    // Read as the HTTP server reads it, so that the key is the path its router matches.
    const QUrl url = QUrl::fromEncoded(head.mid(methodEnd + 1, targetEnd - methodEnd - 1));
    const QByteArray key = head.mid(start, methodEnd + 1 - start) + url.path().toUtf8();
    return key.size() <= kMaxRouteKeyBytes ? key : QByteArray();
}

qint64 HttpMemoryBudget::expectedAnswerBytes(const QByteArray& route) const
{
    const auto found = m_answers.find(route);
    if (found == m_answers.end())
        return kUnknownAnswerBytes;
    found->used = ++m_uses;
    return found->bytes;
}

bool HttpMemoryBudget::answersSmall(const QByteArray& route) const
{
    return m_answers.contains(route) && expectedAnswerBytes(route) <= kSmallBytes;
}

void HttpMemoryBudget::rememberAnswer(const QByteArray& route, qint64 bytes)
{
    if (route.isEmpty())
        return;
    if (m_answers.size() >= kMaxRememberedRoutes && !m_answers.contains(route)) {
        const auto leastUsed = std::min_element(m_answers.begin(), m_answers.end(),
                                                [](const Remembered& a, const Remembered& b) { return a.used < b.used; });
        m_answers.erase(leastUsed);
    }
    m_answers.insert(route, {bytes, ++m_uses});
}

void HttpMemoryBudget::handBackFreedMemory()
{
    if (m_peak - m_held < kTrimAfterFreedBytes)
        return;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    m_peak = m_held;
}

} // namespace quarnel::api::http
