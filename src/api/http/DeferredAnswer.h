#pragma once

#include <QByteArrayList>
#include <QHttpServerResponder>
#include <QList>
#include <QPointer>

#include <functional>
#include <memory>
#include <utility>

class QHttpServerResponse;

namespace quarnel::api::http {

class HttpConnection;

template <typename Arg, typename Handler>
auto answeredLater(Handler handler);

// The answer of a route that may answer after its handler has returned: a change is answered only
// once the save that holds it has ended. Made from the responder the HTTP server hands the route,
// by answeredLater() below alone: it also tells the connection what the handler did with the
// answer, and a connection never told would wait for ever on an answer it does not know of. The
// connection that carries the request reads nothing more until send() has written the answer, so
// that the answers of one connection keep the order of its requests.
//
// Sent from within the handler, it is an ordinary answer. A connection that closed meanwhile gets
// nothing. One thread: the HTTP server's.
class DeferredAnswer {
    // Only answeredLater() can make one.
    class Made {
        Made() {}
        template <typename Arg, typename Handler>
        friend auto answeredLater(Handler handler);
    };

public:
    DeferredAnswer(Made, QHttpServerResponder&& responder);
    // Not sent by then: the client is told that the daemon failed it, rather than left waiting, and
    // its connection closes after that refusal.
    ~DeferredAnswer();
    DeferredAnswer(const DeferredAnswer&) = delete;
    DeferredAnswer& operator=(const DeferredAnswer&) = delete;

    // Once; later calls do nothing.
    void send(const QHttpServerResponse& response);
    // The same, for an answer whose body is written in pieces, one after the other: a piece that is
    // a shared answer's bytes (SharedAnswer), written whole, is kept by its connection by reference.
    void send(QHttpServerResponder::StatusCode status, const QList<std::pair<QByteArray, QByteArray>>& headers,
              const QByteArrayList& body);

private:
    template <typename Arg, typename Handler>
    friend auto answeredLater(Handler handler);

    // Once the handler has returned: what it did with `answer` is told to the connection. Sent, it
    // was an ordinary answer; held by what the handler left behind (a save's callback), the answer
    // comes later; held by nobody, it is dropped here, and refused.
    static void handlerReturned(std::shared_ptr<DeferredAnswer> answer);
    void write(const std::function<void(QHttpServerResponder&& responder)>& writeAnswer);

    QHttpServerResponder m_responder;
    // The listener's connection that carries the request, found through the responder's socket;
    // null under an HTTP server of Qt's own sockets, where the responder writes straight to the
    // socket.
    QPointer<HttpConnection> m_connection;
    bool m_underListener = false;
    bool m_sent = false;
};

// A route handler that is given its answer to send, now or later, for a route whose leading argument
// is `Arg` (the request, or a path argument): made into the handler the HTTP server calls, which
// hands the connection the handler's choice once it returns.
template <typename Arg, typename Handler>
auto answeredLater(Handler handler)
{
    return [handler = std::move(handler), made = DeferredAnswer::Made()](Arg arg, QHttpServerResponder&& responder) {
        auto answer = std::make_shared<DeferredAnswer>(made, std::move(responder));
        handler(arg, answer);
        DeferredAnswer::handlerReturned(std::move(answer));
    };
}

} // namespace quarnel::api::http
