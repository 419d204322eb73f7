#include "api/http/HttpMemoryBudget.h"

#include <QUrl>

#include <malloc.h>

#include <algorithm>

namespace quarnel::api::http {

namespace {

constexpr qsizetype kMaxRememberedRoutes = 256;
constexpr qsizetype kMaxRouteKeyBytes = 256;
constexpr qint64 kTrimAfterFreedBytes = 16 * 1024 * 1024;

// A path segment that the router would read as an integer ("+1", "01", "-0"), as its value; any
// other segment as it is.
QByteArray valueKey(const QByteArray& segment)
{
    const bool negative = segment.startsWith('-');
    QByteArrayView digits = QByteArrayView(segment).sliced(negative || segment.startsWith('+') ? 1 : 0);
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return segment;
    while (digits.size() > 1 && digits.front() == '0')
        digits = digits.sliced(1);
    return (negative && digits != "0" ? QByteArray("-") : QByteArray()) + digits.toByteArray();
}

// A path of letters, digits, '-', '.', '_', '~' and single slashes, in which no segment starts with a
// dot or reads as an integer spelled other than its value (a sign, a leading zero): decoding and
// reading it as a URL would give it back unchanged.
bool isPlainPath(QByteArrayView target)
{
    if (!target.startsWith('/') || target.startsWith("//"))
        return false;
    for (qsizetype i = 0; i < target.size(); ++i) {
        const char c = target[i];
        const bool segmentStart = i == 0 || target[i - 1] == '/';
        const bool digitNext = i + 1 < target.size() && target[i + 1] >= '0' && target[i + 1] <= '9';
        if (segmentStart && (c == '.' || ((c == '-' || c == '0') && digitNext)))
            return false;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.'
              || c == '_' || c == '~'))
            return false;
    }
    return true;
}

} // namespace

HttpMemoryBudget::HttpMemoryBudget(const RestApiTcpLimits& limits) : m_limits(limits) {}

bool HttpMemoryBudget::recount(qint64& counted, qint64 held)
{
    const qint64 delta = held - counted;
    counted = held;
    m_held += delta;
    m_peak = std::max(m_peak, m_held);
    return delta < 0;
}

void HttpMemoryBudget::holdShared(const QByteArray& body)
{
    Shared& shared = m_shared[body.constData()];
    if (shared.holders++ == 0) {
        shared.bytes = body.size();
        m_held += shared.bytes;
        m_peak = std::max(m_peak, m_held);
    }
}

bool HttpMemoryBudget::releaseShared(const QByteArray& body)
{
    const auto found = m_shared.find(body.constData());
    if (found == m_shared.end() || --found->holders > 0)
        return false;
    m_held -= found->bytes;
    m_shared.erase(found);
    return true;
}

QByteArray HttpMemoryBudget::routeOf(QByteArrayView head)
{
    // Empty lines may come before a request line.
    qsizetype start = 0;
    while (start < head.size() && (head[start] == '\r' || head[start] == '\n'))
        ++start;
    const qsizetype methodEnd = head.indexOf(' ', start);
    const qsizetype targetEnd = methodEnd < 0 ? -1 : head.indexOf(' ', methodEnd + 1);
    if (targetEnd < 0)
        return {};
    const QByteArrayView target = head.sliced(methodEnd + 1, targetEnd - methodEnd - 1);
    const QByteArrayView method = head.sliced(start, methodEnd + 1 - start);
    const QByteArrayView keyMethod = method == "HEAD " ? QByteArrayView("GET ") : method;
    // Most targets are a plain path that no reading would change: it is the key as it stands.
    if (isPlainPath(target)) {
        return keyMethod.size() + target.size() <= kMaxRouteKeyBytes ? keyMethod.toByteArray() + target.toByteArray()
                                                                     : QByteArray();
    }
    // Read as the HTTP server reads it, so that the key is the path its router matches.
    const QUrl url = QUrl::fromEncoded(target.toByteArray());
    QByteArrayList segments = url.path().toUtf8().split('/');
    for (QByteArray& segment : segments)
        segment = valueKey(segment);
    const QByteArray key = keyMethod.toByteArray() + segments.join('/');
    return key.size() <= kMaxRouteKeyBytes ? key : QByteArray();
}

const HttpMemoryBudget::Remembered* HttpMemoryBudget::remembered(const QByteArray& route) const
{
    const auto found = m_answers.constFind(route);
    return found == m_answers.cend() ? nullptr : &*found;
}

qint64 HttpMemoryBudget::expectedAnswerBytes(const QByteArray& route) const
{
    const Remembered* known = remembered(route);
    if (!known)
        return m_limits.unknownAnswerBytes;
    return known->shared ? sharedAnswerBytes(known->bytes) : known->bytes;
}

qint64 HttpMemoryBudget::sharedAnswerBytes(qint64 bodyBytes) const
{
    // What it leaves unsent in its kernel, the last write past that, and what is on its way to the
    // client within its window: about three times the first on loopback, with the kernel's buffers.
    return std::min(bodyBytes, 3 * m_limits.kernelUnsentBytes);
}

bool HttpMemoryBudget::answersShared(const QByteArray& route) const
{
    const Remembered* known = remembered(route);
    return known && known->shared;
}

bool HttpMemoryBudget::answersSmall(const QByteArray& route) const
{
    const Remembered* known = remembered(route);
    return known && known->bytes <= m_limits.smallBytes;
}

bool HttpMemoryBudget::answersLarge(const QByteArray& route) const
{
    return largeAnswerBytes(route).has_value();
}

std::optional<qint64> HttpMemoryBudget::largeAnswerBytes(const QByteArray& route) const
{
    const Remembered* known = remembered(route);
    if (!known || known->bytes <= m_limits.smallBytes)
        return std::nullopt;
    return known->bytes;
}

void HttpMemoryBudget::rememberAnswer(const QByteArray& route, qint64 bytes, bool shared)
{
    if (route.isEmpty())
        return;
    if (m_answers.size() >= kMaxRememberedRoutes && !m_answers.contains(route)) {
        const auto leastUsed = std::min_element(m_answers.begin(), m_answers.end(), [](const Remembered& a, const Remembered& b) {
            return a.used < b.used;
        });
        m_answers.erase(leastUsed);
    }
    m_answers.insert(route, {bytes, shared, ++m_uses});
}

void HttpMemoryBudget::presumeSmall(const QByteArray& route)
{
    if (!m_answers.contains(route))
        rememberAnswer(route, m_limits.smallBytes);
}

void HttpMemoryBudget::requested(const QByteArray& route)
{
    const auto found = m_answers.find(route);
    if (found != m_answers.end())
        found->used = ++m_uses;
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
