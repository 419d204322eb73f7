#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace quarnel::api::http {

// The body of an answer that is the same for every client until the data behind it change: built
// once per change, held once, and sent to every client that asks from the same bytes. When the
// HTTP server writes those bytes into a connection of the listener, the connection recognises them
// (find) and keeps a reference instead of a copy, and the listener's memory budget counts them once
// however many connections hold them. N readers of a large list then cost one list, not N, and
// one build per change instead of one per request.
//
// Made, used and destroyed on one thread: the HTTP server's, whose connections look it up.
class SharedAnswer {
public:
    SharedAnswer();
    ~SharedAnswer();
    SharedAnswer(const SharedAnswer&) = delete;
    SharedAnswer& operator=(const SharedAnswer&) = delete;

    // The body of the data as they are at `generation`, built with `build` only when the body held
    // was built at another generation (or none was yet).
    QByteArray body(quint64 generation, const std::function<QByteArray()>& build);

    // The body of a shared answer of this thread whose bytes these are, whole; null when they are
    // no shared answer's.
    static const QByteArray* find(const char* data, qint64 size);

private:
    quint64 m_generation = 0;
    bool m_built = false;
    QByteArray m_body;
};

} // namespace quarnel::api::http
