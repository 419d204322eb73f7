#pragma once

#include <QHttpServerResponder>
#include <QPointer>

class QHttpServerResponse;

namespace quarnel::api::http {

class HttpConnection;

// The answer of a route that answers after its handler has returned: a change is answered only once
// the save that holds it has ended. Made in the handler from its responder; the connection that
// carries the request reads nothing more until send() has written the answer, so that the answers
// of one connection keep the order of its requests.
//
// Sent from within the handler, it is an ordinary answer. A connection that closed meanwhile gets
// nothing. One thread: the HTTP server's.
class DeferredAnswer {
public:
    explicit DeferredAnswer(QHttpServerResponder&& responder);
    // Not sent by then: the client is told that the daemon failed it, rather than left waiting.
    ~DeferredAnswer();
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    // Once; later calls do nothing.
    void send(const QHttpServerResponse& response);

private:
    QHttpServerResponder m_responder;
    // The listener's connection that carries the request; null under an HTTP server of Qt's own
    // sockets, where the responder writes straight to the socket.
    QPointer<HttpConnection> m_connection;
    bool m_underListener = false;
    bool m_sent = false;
};

} // namespace quarnel::api::http
