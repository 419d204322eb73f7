#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace quarnel::api::http {

struct HttpRequestMeterLimits {
    // Head and body of one request together, chunk framing included; past it: 413.
    qint64 maxRequestBytes = 1024 * 1024;
    // Request line and header fields; past either: 431. The HTTP server of Qt 6.4 drops every
    // header of a head with more than 100 fields or more than 128 KiB of them and serves the
    // request as if it had none, which would hide a Content-Length from it.
    qint64 maxHeadBytes = 64 * 1024;
    int maxHeaderFields = 100;
};

// Reads the HTTP/1.1 requests of one connection as their bytes arrive and decides, byte by byte,
// whether each may be passed on to the HTTP server: the head strictly, as HTTP/1.1's message syntax
// asks, and the body by its framing (Content-Length or chunked), so that the size of every request
// is known and counted before the HTTP server buffers it.
//
// The strict reading is what keeps this reader and the HTTP server of Qt 6.4 agreed on where every
// body ends: that server accepts heads this reader refuses and reads some of them its own way (the
// first of two Content-Length values, "+5" as 5, a folded line joined, any Transfer-Encoding that
// mentions "chunked", chunk framing unchecked, trailer fields as the next request), so anything
// outside the strict forms is refused before it could reach it:
// - lines end in CR LF; a bare CR or LF, a control character in a field value or the request
//   target, a field name that is not a token or a line that starts with white space (obsolete line
//   folding) is a 400;
// - Content-Length is one field of plain digits; two of them, or one beside Transfer-Encoding, is
//   a 400; Transfer-Encoding is one field that says "chunked" and nothing else, else a 501;
// - a chunk size is hexadecimal digits, optionally followed by an extension, and the chunk data
//   end in CR LF; the last chunk carries no trailer fields (400);
// - the version is HTTP/1.0 or HTTP/1.1 (505 for any other "HTTP/x.y", 400 for anything else), and
//   an HTTP/1.1 request expects nothing but "100-continue" (417).
//
// It also reads what the listener, not the HTTP server, acts on: whether the connection ends after
// the request's answer, whether the client waits for a 100 (Continue) before sending the body, and
// whether it offers an upgrade.
//
// One connection's bytes, one thread.
// What a head says beyond its framing, for the connection that carries it.
struct HttpRequestHead {
    // "Connection: close", or HTTP/1.0 without "keep-alive": no request follows this one.
    bool closesConnection = false;
    // "Expect: 100-continue" on an HTTP/1.1 request with a body.
    bool expectsContinue = false;
    // An Upgrade field: the client offers to change protocols.
    bool offersUpgrade = false;
    // The method is HEAD: the answer is framed as GET's, and carries no body.
    bool headMethod = false;
};

class HttpRequestMeter {
public:
    explicit HttpRequestMeter(HttpRequestMeterLimits limits = {});

    // Takes bytes of the stream, up to the end of the head or of the request in progress at most,
    // and returns how many it took. The bytes taken are sound and may be passed on. It takes fewer
    // than offered when a head ends (its body, if any, comes with the next call, so that the caller
    // can decide on the head before any of the body is taken), when a request ends (the next one
    // starts with the next call) or when a byte breaks a rule or a limit: that byte is not taken,
    // the reader is refused and takes nothing from then on.
    qint64 feed(const char* data, qint64 size);

    bool refused() const { return m_refusalStatus != 0; }
    // 400, 413, 417, 431, 501 or 505 once refused, else 0.
    int refusalStatus() const { return m_refusalStatus; }
    // The snake_case reason of the refusal, empty before one.
    const char* refusalError() const { return m_refusalError; }

    // No byte of the next request taken yet (between requests, or before the first).
    bool atRequestStart() const { return m_state == State::RequestStart && m_requestBytes == 0; }
    // Some of a head taken, not its end.
    bool inHead() const;
    // The head taken whole, some of its body still to come.
    bool inBody() const { return !inHead() && m_state != State::RequestStart; }
    // The method of the request in progress is HEAD: known once its method has ended, and kept until
    // the request ends or is refused.
    bool headRequest() const { return m_headMethod && m_state != State::Method; }
    // The last head taken whole: of the request in progress once its head ended, else of the one
    // before it.
    const HttpRequestHead& lastHead() const { return m_lastHead; }
    // Body bytes announced so far by the request in progress: its Content-Length, or the sizes of
    // the chunks announced so far.
    qint64 announcedBodyBytes() const { return m_bodyBytes; }
    // The body of the request in progress is chunked, so its length is known only at its end.
    bool chunkedBody() const { return m_transferEncodingSeen; }
    // Bytes taken of the request in progress, head included.
    qint64 requestBytes() const { return m_requestBytes; }
    // Heads and requests taken to their end, and the body length of the last request (chunks
    // decoded).
    qint64 completedHeads() const { return m_completedHeads; }
    qint64 completedRequests() const { return m_completedRequests; }
    qint64 lastBodyBytes() const { return m_lastBodyBytes; }

private:
    enum class State {
        RequestStart,
        LeadingLf,
        Method,
        Target,
        Version,
        RequestLineLf,
        FieldStart,
        FieldName,
        FieldValue,
        FieldLf,
        HeadEndLf,
        Body,
        ChunkSize,
        ChunkExtension,
        ChunkSizeLf,
        ChunkData,
        ChunkDataCr,
        ChunkDataLf,
        LastChunkCr,
        LastChunkLf,
    };

    // False when the byte breaks a rule (the reader is refused then).
    bool takeHeadByte(char c);
    bool takeVersionByte(char c);
    bool takeChunkByte(char c);
    bool fieldComplete();
    bool headComplete();
    bool refuse(int status, const char* error);
    void requestComplete();

    HttpRequestMeterLimits m_limits;
    State m_state = State::RequestStart;
    qint64 m_requestBytes = 0;
    qint64 m_headBytes = 0;
    int m_fields = 0;
    // Position in "HTTP/x.y" while the version is read; length of the method or target so far.
    int m_tokenLength = 0;
    int m_majorVersion = 0;
    int m_minorVersion = 0;
    // The name of the field being read, kept only as long as it could still be one of the fields
    // read here; its value only for those.
    QByteArray m_fieldName;
    bool m_readField = false;
    QByteArray m_fieldValue;
    bool m_closeOption = false;
    bool m_keepAliveOption = false;
    bool m_expectsContinue = false;
    bool m_unsupportedExpectation = false;
    bool m_offersUpgrade = false;
    // The method read so far is a beginning of "HEAD"; whole once the method ends.
    bool m_headMethod = false;
    HttpRequestHead m_lastHead;
    bool m_contentLengthSeen = false;
    qint64 m_contentLength = 0;
    bool m_transferEncodingSeen = false;
    int m_chunkDigits = 0;
    qint64 m_chunkSize = 0;
    qint64 m_chunkExtensionBytes = 0;
    // Body or chunk bytes still to come.
    qint64 m_remaining = 0;
    qint64 m_bodyBytes = 0;
    qint64 m_completedHeads = 0;
    qint64 m_completedRequests = 0;
    qint64 m_lastBodyBytes = 0;
    int m_refusalStatus = 0;
    const char* m_refusalError = "";
};

} // namespace quarnel::api::http
