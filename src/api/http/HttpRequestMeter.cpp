/*
 * Meters an HTTP/1.x request stream one byte at a time with a state machine, keeping only the few
 * facts it needs rather than the request itself. feed drives it: head bytes go to takeHeadByte,
 * which walks the request line (takeVersionByte for the version) and the fields; chunk framing
 * goes to takeChunkByte; body bytes are skipped in blocks. fieldComplete reads the values of the
 * four fields it keeps, and headComplete fixes the body's framing and records the head's facts in
 * m_lastHead. Each failing step calls refuse, which stores a status and error code and returns
 * false, stopping feed. requestComplete clears the per-request state so the next request starts
 * again at RequestStart.
 */
#include "api/http/HttpRequestMeter.h"

#include <QList>

#include <algorithm>
#include <limits>

namespace quarnel::api::http {

namespace {

// Lengths that overflow are held at this value, which still exceeds any maxRequestBytes and is
// refused like any other oversized length.
constexpr qint64 kMaxInt64 = std::numeric_limits<qint64>::max();
// What a chunk extension may hold; no client sends one, and none longer is needed to be read.
constexpr qint64 kMaxChunkExtensionBytes = 256;
constexpr char kVersionPrefix[] = "HTTP/";
// sizeof counts the terminating NUL, so the prefix length is 5.
constexpr int kVersionPrefixLength = sizeof(kVersionPrefix) - 1;

// Characters of an HTTP token, which method and field names must be made of; ':' and white space
// are not among them.
bool isTokenChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

// Visible characters and bytes beyond ASCII: what a request target is made of.
bool isVisible(unsigned char c)
{
    // Rejects space, control bytes and DEL; every byte from 0x80 up passes.
    return (c > 0x20 && c < 0x7f) || c >= 0x80;
}

// Field values and chunk extensions: visible characters, blanks and tabs.
bool isValueChar(unsigned char c)
{
    return isVisible(c) || c == ' ' || c == '\t';
}

// Either case is accepted: 'B' and 'b' both give 11, and any non-hex byte gives -1.
int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strips only spaces and tabs at both ends; a value of blanks alone becomes empty.
QByteArray trimmedBlanks(const QByteArray& value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t'))
        ++begin;
    while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t'))
        --end;
    return value.mid(begin, end - begin);
}

bool equalsIgnoringCase(const QByteArray& a, const char* b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

HttpRequestMeter::HttpRequestMeter(HttpRequestMeterLimits limits) : m_limits(limits) {}

// requestComplete zeroes m_requestBytes, so RequestStart counts as inside a head only after empty
// lines of the next request were read; body and chunk states are not head.
bool HttpRequestMeter::inHead() const
{
    switch (m_state) {
    case State::RequestStart:
        return m_requestBytes > 0;
    case State::LeadingLf:
    case State::Method:
    case State::Target:
    case State::Version:
    case State::RequestLineLf:
    case State::FieldStart:
    case State::FieldName:
    case State::FieldValue:
    case State::FieldLf:
    case State::HeadEndLf:
        return true;
    default:
        return false;
    }
}

// Returns false so a step can refuse and fail in one statement; a later call overwrites the status
// and error.
bool HttpRequestMeter::refuse(int status, const char* error)
{
    m_refusalStatus = status;
    m_refusalError = error;
    return false;
}

// Stops at the end of the data, at a refusal, or right after one more head or request completes,
// so the caller can act on each head before its body. Example: for "GET / HTTP/1.1\r\n\r\n"
// followed by another request it returns 18, and the rest must be fed again.
qint64 HttpRequestMeter::feed(const char* data, qint64 size)
{
    qint64 taken = 0;
    const qint64 completedBefore = m_completedRequests;
    const qint64 headsBefore = m_completedHeads;
    while (taken < size && !refused() && m_completedRequests == completedBefore && m_completedHeads == headsBefore) {
        // Body bytes are taken in one block; m_remaining caps the block at what the head or chunk
        // size announced.
        if (m_state == State::Body || m_state == State::ChunkData) {
            const qint64 take = std::min(m_remaining, size - taken);
            // The length was checked against the limit when it was announced.
            taken += take;
            m_requestBytes += take;
            m_remaining -= take;
            if (m_remaining == 0) {
                if (m_state == State::Body)
                    requestComplete();
                else
                    m_state = State::ChunkDataCr;
            }
            continue;
        }
        // Checked before each head or chunk-framing byte, not body bytes, whose lengths were
        // checked when announced.
        if (m_requestBytes >= m_limits.maxRequestBytes) {
            refuse(413, "body_too_large");
            break;
        }
        const char c = data[taken];
        // RequestStart before any byte is not inHead(), so it is named here; every other state is
        // chunk framing.
        const bool ok = inHead() || m_state == State::RequestStart ? takeHeadByte(c) : takeChunkByte(c);
        if (!ok)
            break;
        ++taken;
        // A head that ends without a body ends its request inside takeHeadByte.
        if (m_completedRequests == completedBefore)
            ++m_requestBytes;
    }
    return taken;
}

bool HttpRequestMeter::takeHeadByte(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    // Every head byte counts, including the empty lines skipped before a request line.
    if (m_headBytes >= m_limits.maxHeadBytes)
        return refuse(431, "header_too_large");
    ++m_headBytes;
    switch (m_state) {
    case State::RequestStart:
        // Empty lines before a request line are allowed and skipped.
        if (c == '\r') {
            // A leading empty line must be CRLF; a bare LF fails the token check below.
            m_state = State::LeadingLf;
            return true;
        }
        if (!isTokenChar(c))
            return refuse(400, "malformed_request_line");
        m_state = State::Method;
        m_tokenLength = 1;
        // m_headMethod stays true only while the method read so far matches "HEAD" from its start.
        m_headMethod = c == 'H';
        return true;
    case State::LeadingLf:
        if (c != '\n')
            return refuse(400, "malformed_request_line");
        m_state = State::RequestStart;
        return true;
    case State::Method:
        if (c == ' ') {
            // Only a method of exactly four characters can be HEAD; "HEADX" already failed at
            // index 4, since m_tokenLength < 4 is false there.
            m_headMethod = m_headMethod && m_tokenLength == 4;
            m_state = State::Target;
            m_tokenLength = 0;
            return true;
        }
        if (!isTokenChar(c))
            return refuse(400, "malformed_request_line");
        m_headMethod = m_headMethod && m_tokenLength < 4 && c == "HEAD"[m_tokenLength];
        ++m_tokenLength;
        return true;
    case State::Target:
        // A second space right after the method fails isVisible, so an empty target is refused.
        if (c == ' ' && m_tokenLength > 0) {
            m_state = State::Version;
            m_tokenLength = 0;
            return true;
        }
        if (!isVisible(c))
            return refuse(400, "malformed_request_line");
        ++m_tokenLength;
        return true;
    case State::Version:
        return takeVersionByte(ch);
    case State::RequestLineLf:
    case State::FieldLf:
        if (c != '\n')
            return refuse(400, m_state == State::FieldLf ? "malformed_header" : "malformed_request_line");
        m_state = State::FieldStart;
        return true;
    case State::FieldStart:
        // A field ends only where the next line does not continue it.
        if (c == ' ' || c == '\t')
            return refuse(400, "obsolete_line_folding");
        // The previous field's value is complete only now, once the next line is known not to
        // continue it; this also closes the last field before the empty line.
        if (!fieldComplete())
            return false;
        if (c == '\r') {
            m_state = State::HeadEndLf;
            return true;
        }
        if (!isTokenChar(c))
            return refuse(400, "malformed_header");
        // Fields are counted as they start, so the field past maxHeaderFields is refused before
        // its name is read.
        if (++m_fields > m_limits.maxHeaderFields)
            return refuse(431, "header_too_large");
        m_state = State::FieldName;
        m_fieldName = QByteArray(1, ch);
        return true;
    case State::FieldName:
        if (c == ':') {
            m_state = State::FieldValue;
            // An upgrade counts whatever it offers: its value is not kept.
            m_offersUpgrade = m_offersUpgrade || equalsIgnoringCase(m_fieldName, "upgrade");
            // Only these fields' values are kept; other values are checked byte by byte and
            // dropped.
            m_readField = equalsIgnoringCase(m_fieldName, "content-length")
                          || equalsIgnoringCase(m_fieldName, "transfer-encoding")
                          || equalsIgnoringCase(m_fieldName, "connection") || equalsIgnoringCase(m_fieldName, "expect");
            m_fieldValue.clear();
            return true;
        }
        // White space before the colon included.
        if (!isTokenChar(c))
            return refuse(400, "malformed_header");
        // Longer than the name of any field read here: no need to keep it.
        if (m_fieldName.size() <= 17)
            m_fieldName.append(ch);
        return true;
    case State::FieldValue:
        // A bare LF inside a value is not a value character and is refused.
        if (c == '\r') {
            m_state = State::FieldLf;
            return true;
        }
        if (!isValueChar(c))
            return refuse(400, "malformed_header");
        if (m_readField)
            m_fieldValue.append(ch);
        return true;
    case State::HeadEndLf:
        if (c != '\n')
            return refuse(400, "malformed_header");
        // headComplete may refuse, and its result is what this byte returns.
        return headComplete();
    default:
        return refuse(400, "malformed_request_line");
    }
}

// Runs once per field that m_readField marked; m_readField is cleared first so a later call does
// nothing.
bool HttpRequestMeter::fieldComplete()
{
    if (!m_readField)
        return true;
    m_readField = false;
    const QByteArray value = trimmedBlanks(m_fieldValue);
    if (equalsIgnoringCase(m_fieldName, "connection")) {
        // A list of options; the two read here are compared whole, in any case.
        for (const QByteArray& option : value.split(',')) {
            const QByteArray name = trimmedBlanks(option);
            // Options build up across repeated Connection fields; "Keep-Alive, Close" sets both
            // flags.
            m_closeOption = m_closeOption || equalsIgnoringCase(name, "close");
            m_keepAliveOption = m_keepAliveOption || equalsIgnoringCase(name, "keep-alive");
        }
        return true;
    }
    if (equalsIgnoringCase(m_fieldName, "expect")) {
        // Any other expectation is only noted here; headComplete refuses it for HTTP/1.1.
        if (equalsIgnoringCase(value, "100-continue"))
            m_expectsContinue = true;
        else
            m_unsupportedExpectation = true;
        return true;
    }
    if (equalsIgnoringCase(m_fieldName, "content-length")) {
        if (m_contentLengthSeen)
            return refuse(400, "duplicate_content_length");
        m_contentLengthSeen = true;
        if (value.isEmpty())
            return refuse(400, "invalid_content_length");
        qint64 length = 0;
        for (const char c : value) {
            if (c < '0' || c > '9')
                return refuse(400, "invalid_content_length");
            // A length that does not fit is larger than any limit: kept at the largest value.
            length = length > (kMaxInt64 - (c - '0')) / 10 ? kMaxInt64 : length * 10 + (c - '0');
        }
        m_contentLength = length;
    } else {
        // A second field would make a list of codings, which is not "chunked" alone either.
        if (m_transferEncodingSeen || !equalsIgnoringCase(value, "chunked"))
            return refuse(501, "unsupported_transfer_encoding");
        m_transferEncodingSeen = true;
    }
    // Runs after either field, so both orders of the two fields are caught.
    if (m_contentLengthSeen && m_transferEncodingSeen)
        return refuse(400, "content_length_with_transfer_encoding");
    return true;
}

bool HttpRequestMeter::takeVersionByte(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    // "HTTP/", a digit, ".", a digit, then the line end.
    const int at = m_tokenLength++;
    if (at < kVersionPrefixLength)
        return ch == kVersionPrefix[at] ? true : refuse(400, "malformed_request_line");
    const bool digit = c >= '0' && c <= '9';
    if (at == kVersionPrefixLength || at == kVersionPrefixLength + 2) {
        if (!digit)
            return refuse(400, "malformed_request_line");
        (at == kVersionPrefixLength ? m_majorVersion : m_minorVersion) = c - '0';
        return true;
    }
    if (at == kVersionPrefixLength + 1)
        return ch == '.' ? true : refuse(400, "malformed_request_line");
    if (c != '\r')
        return refuse(400, "malformed_request_line");
    // A version the HTTP server would answer as if it were 1.1, whatever it means.
    if (m_majorVersion != 1 || m_minorVersion > 1)
        return refuse(505, "http_version_not_supported");
    m_state = State::RequestLineLf;
    return true;
}

bool HttpRequestMeter::headComplete()
{
    // The major version is known to be 1 here, so minor 0 means HTTP/1.0.
    const bool http10 = m_minorVersion == 0;
    // HTTP/1.0 has no expectations: a 1.0 client sends its body without waiting.
    if (!http10 && m_unsupportedExpectation)
        return refuse(417, "expectation_failed");
    // The byte that ends the head is counted by the caller.
    if (m_contentLength > m_limits.maxRequestBytes - (m_requestBytes + 1))
        return refuse(413, "body_too_large");
    ++m_completedHeads;
    m_lastHead.closesConnection = m_closeOption || (http10 && !m_keepAliveOption);
    // Expect: 100-continue matters only when a body follows, chunked or with a nonzero length.
    m_lastHead.expectsContinue = !http10 && m_expectsContinue && (m_transferEncodingSeen || m_contentLength > 0);
    m_lastHead.offersUpgrade = m_offersUpgrade;
    m_lastHead.headMethod = m_headMethod;
    // A chunked body adds each chunk's size to this as it is announced.
    m_bodyBytes = 0;
    if (m_transferEncodingSeen) {
        m_state = State::ChunkSize;
        m_chunkDigits = 0;
        m_chunkSize = 0;
        return true;
    }
    // No Content-Length, or a zero one, ends the request with its head, and feed's loop stops on
    // the count change.
    if (m_contentLength == 0) {
        requestComplete();
        return true;
    }
    m_remaining = m_contentLength;
    m_bodyBytes = m_contentLength;
    m_state = State::Body;
    return true;
}

bool HttpRequestMeter::takeChunkByte(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    switch (m_state) {
    case State::ChunkSize: {
        const int digit = hexDigit(c);
        if (digit >= 0) {
            ++m_chunkDigits;
            // A size that does not fit is larger than any limit: kept at the largest value.
            m_chunkSize = m_chunkSize > (kMaxInt64 - digit) / 16 ? kMaxInt64 : m_chunkSize * 16 + digit;
            return true;
        }
        if (m_chunkDigits == 0)
            return refuse(400, "invalid_chunked_body");
        if (c == ';') {
            m_state = State::ChunkExtension;
            m_chunkExtensionBytes = 0;
            return true;
        }
        if (c != '\r')
            return refuse(400, "invalid_chunked_body");
        m_state = State::ChunkSizeLf;
        return true;
    }
    case State::ChunkExtension:
        if (c == '\r') {
            m_state = State::ChunkSizeLf;
            return true;
        }
        // Extension bytes are checked and counted, never kept, and more than
        // kMaxChunkExtensionBytes is refused.
        if (!isValueChar(c) || ++m_chunkExtensionBytes > kMaxChunkExtensionBytes)
            return refuse(400, "invalid_chunked_body");
        return true;
    case State::ChunkSizeLf:
        if (c != '\n')
            return refuse(400, "invalid_chunked_body");
        // A zero-size chunk is the last one: no data follows, only the final CRLF.
        if (m_chunkSize == 0) {
            m_state = State::LastChunkCr;
            return true;
        }
        // The line feed is counted by the caller.
        if (m_chunkSize > m_limits.maxRequestBytes - (m_requestBytes + 1))
            return refuse(413, "body_too_large");
        m_remaining = m_chunkSize;
        m_bodyBytes += m_chunkSize;
        m_state = State::ChunkData;
        return true;
    case State::ChunkDataCr:
        if (c != '\r')
            return refuse(400, "invalid_chunked_body");
        m_state = State::ChunkDataLf;
        return true;
    case State::ChunkDataLf:
        if (c != '\n')
            return refuse(400, "invalid_chunked_body");
        m_state = State::ChunkSize;
        m_chunkDigits = 0;
        m_chunkSize = 0;
        return true;
    case State::LastChunkCr:
        // The HTTP server reads no trailer fields: it would take them for the next request.
        if (c != '\r')
            return refuse(400, "invalid_chunked_body");
        m_state = State::LastChunkLf;
        return true;
    case State::LastChunkLf:
        if (c != '\n')
            return refuse(400, "invalid_chunked_body");
        requestComplete();
        return true;
    default:
        return refuse(400, "invalid_chunked_body");
    }
}

// Resets every per-request field but leaves m_lastHead and the completion counters, so the caller
// can still read what the finished request's head said; m_lastBodyBytes keeps its body size.
void HttpRequestMeter::requestComplete()
{
    ++m_completedRequests;
    m_lastBodyBytes = m_bodyBytes;
    m_state = State::RequestStart;
    m_requestBytes = 0;
    m_headBytes = 0;
    m_fields = 0;
    m_tokenLength = 0;
    m_majorVersion = 0;
    m_minorVersion = 0;
    m_fieldName.clear();
    m_readField = false;
    m_fieldValue.clear();
    m_closeOption = false;
    m_keepAliveOption = false;
    m_expectsContinue = false;
    m_unsupportedExpectation = false;
    m_offersUpgrade = false;
    m_headMethod = false;
    m_contentLengthSeen = false;
    m_contentLength = 0;
    m_transferEncodingSeen = false;
    m_chunkDigits = 0;
    m_chunkSize = 0;
    m_remaining = 0;
    m_bodyBytes = 0;
}

} // namespace quarnel::api::http
