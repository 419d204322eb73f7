#include "api/http/HttpRequestMeter.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarnel::api::http {

namespace {

// The longest chunk-size line part that is kept: 16 hex digits reach the 64-bit limit, the rest
// (extensions) is not read.
constexpr qsizetype kSizeLineKeep = 32;

// Hex chunk size at the start of the line; a value that does not fit counts as the largest.
qint64 parseChunkSize(const QByteArray& line)
{
    qint64 value = 0;
    for (const char c : line) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        if (value > (std::numeric_limits<qint64>::max() - digit) / 16)
            return std::numeric_limits<qint64>::max();
        value = value * 16 + digit;
    }
    return value;
}

// Decimal digits only; 0 for anything else, the largest value for one that does not fit.
qint64 parseContentLength(QByteArrayView value)
{
    qint64 length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return 0;
        if (length > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return std::numeric_limits<qint64>::max();
        length = length * 10 + (c - '0');
    }
    return length;
}

} // namespace

HttpRequestMeter::HttpRequestMeter(qint64 maxRequestBytes) : m_maxRequestBytes(maxRequestBytes) {}

bool HttpRequestMeter::count(qint64 n)
{
    m_requestBytes += n;
    if (m_requestBytes > m_maxRequestBytes)
        m_exceeded = true;
    return !m_exceeded;
}

bool HttpRequestMeter::feed(const char* data, qint64 size)
{
    qint64 i = 0;
    while (i < size && !m_exceeded) {
        switch (m_state) {
        case State::Body:
        case State::ChunkData: {
            const qint64 take = std::min(m_remaining, size - i);
            i += take;
            m_remaining -= take;
            if (!count(take))
                break;
            if (m_remaining == 0) {
                if (m_state == State::Body) {
                    requestComplete();
                } else {
                    m_state = State::ChunkDataEnd;
                }
            }
            break;
        }
        case State::Head:
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailer: {
            // Up to and including the next line feed, or all there is.
            const char* start = data + i;
            const auto* lineFeed = static_cast<const char*>(std::memchr(start, '\n', size_t(size - i)));
            const qint64 segment = lineFeed ? lineFeed - start + 1 : size - i;
            i += segment;
            if (!count(segment))
                break;
            if (m_state == State::Head)
                m_head.append(start, segment);
            const qint64 content = lineFeed ? segment - 1 : segment;
            for (qint64 k = 0; k < content; ++k) {
                if (start[k] == '\r')
                    continue;
                if (m_state == State::ChunkSize && m_sizeLine.size() < kSizeLineKeep)
                    m_sizeLine.append(start[k]);
                ++m_lineLength;
            }
            if (!lineFeed)
                break;
            const bool emptyLine = m_lineLength == 0;
            m_lineLength = 0;
            if (m_state == State::Head) {
                // Line breaks before the request line are skipped by HTTP parsers.
                if (emptyLine && m_head.trimmed().isEmpty()) {
                    m_head.truncate(0);
                    break;
                }
                if (emptyLine)
                    headComplete();
            } else if (m_state == State::ChunkSize) {
                chunkSizeLineComplete();
            } else if (m_state == State::ChunkDataEnd) {
                m_state = State::ChunkSize;
            } else if (emptyLine) {
                requestComplete();
            }
            break;
        }
        }
    }
    return !m_exceeded;
}

void HttpRequestMeter::headComplete()
{
    qint64 contentLength = 0;
    bool chunked = false;
    // Header lines after the request line, read in place: this runs once per request.
    const QByteArrayView head(m_head);
    qsizetype lineStart = head.indexOf('\n') + 1;
    while (lineStart > 0 && lineStart < head.size()) {
        qsizetype lineEnd = head.indexOf('\n', lineStart);
        if (lineEnd < 0)
            lineEnd = head.size();
        const QByteArrayView line = head.sliced(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArrayView name = line.first(colon).trimmed();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (name.size() == 17 && qstrnicmp(name.data(), "transfer-encoding", 17) == 0) {
            chunked = chunked || value.toByteArray().toLower().contains("chunked");
        } else if (name.size() == 14 && qstrnicmp(name.data(), "content-length", 14) == 0) {
            // A length that does not read is refused by the HTTP parser; a huge one here.
            contentLength = parseContentLength(value);
        }
    }
    m_head.truncate(0);
    if (chunked) {
        m_state = State::ChunkSize;
        m_sizeLine.clear();
        return;
    }
    if (contentLength > m_maxRequestBytes - m_requestBytes) {
        m_exceeded = true;
        return;
    }
    if (contentLength == 0) {
        requestComplete();
        return;
    }
    m_remaining = contentLength;
    m_state = State::Body;
}

void HttpRequestMeter::chunkSizeLineComplete()
{
    const qint64 chunkSize = parseChunkSize(m_sizeLine.trimmed());
    m_sizeLine.clear();
    if (chunkSize == 0) {
        m_state = State::Trailer;
        return;
    }
    if (chunkSize > m_maxRequestBytes - m_requestBytes) {
        m_exceeded = true;
        return;
    }
    m_remaining = chunkSize;
    m_state = State::ChunkData;
}

void HttpRequestMeter::requestComplete()
{
    m_state = State::Head;
    m_requestBytes = 0;
    m_head.truncate(0);
    m_sizeLine.clear();
    m_lineLength = 0;
    m_remaining = 0;
}

} // namespace quarnel::api::http
