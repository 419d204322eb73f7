#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace quarnel::api::http {

// Follows the framing of the HTTP/1.1 requests on one connection as their bytes arrive (head up to
// the empty line, then a Content-Length body or chunked body with its trailer) and counts the bytes
// of the request in progress, head included. Pipelined requests are told apart, so each request is
// measured on its own.
//
// It only frames, it does not validate: a malformed request is left to the HTTP parser, which
// refuses it; the meter then goes on counting towards the limit.
//
// One connection's bytes, one thread.
class HttpRequestMeter {
public:
    explicit HttpRequestMeter(qint64 maxRequestBytes);

    // Takes the next bytes of the stream. False, and from then on always false, once the request in
    // progress has grown, or has announced that it will grow, above the limit.
    bool feed(const char* data, qint64 size);
    bool exceeded() const { return m_exceeded; }
    // Bytes counted for the request in progress.
    qint64 requestBytes() const { return m_requestBytes; }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    bool count(qint64 n);
    void headComplete();
    void chunkSizeLineComplete();
    void requestComplete();

    qint64 m_maxRequestBytes;
    State m_state = State::Head;
    qint64 m_requestBytes = 0;
    // The head of the request in progress, kept to read its framing headers; never longer than
    // the limit, since the meter stops at the limit.
    QByteArray m_head;
    // Bytes in the current head, size or trailer line, carriage returns left out.
    qint64 m_lineLength = 0;
    // The start of the current chunk-size line (the digits are all that is read of it).
    QByteArray m_sizeLine;
    // Body or chunk bytes still to come.
    qint64 m_remaining = 0;
    bool m_exceeded = false;
};

} // namespace quarnel::api::http
