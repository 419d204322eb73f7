/*
 * Lets a route answer after its handler has returned. The constructor finds the listener's
 * connection through the responder's socket. handlerReturned tells that connection to wait when
 * the answer outlives the handler. Both send overloads go through write, which writes at most once
 * and asks the connection whether the answer may be written now. An answer destroyed unsent
 * refuses its request with a 500.
 */
#include "api/http/DeferredAnswer.h"

#include "api/http/HttpConnection.h"

#include <QHttpServerResponse>

namespace quarnel::api::http {

DeferredAnswer::DeferredAnswer(Made, QHttpServerResponder&& responder)
    : m_responder(std::move(responder)), m_connection(HttpConnection::ofServerEnd(m_responder.socket()))
{
    // Kept apart from the QPointer, so that write can tell a server whose sockets are Qt's own
    // from a connection that has since closed.
    m_underListener = !m_connection.isNull();
}

DeferredAnswer::~DeferredAnswer()
{
    if (!m_sent && m_connection)
        m_connection->refuse(500, "internal_error");
}

void DeferredAnswer::handlerReturned(std::shared_ptr<DeferredAnswer> answer)
{
    // A use count above one means something the handler left behind holds a copy. At one, the
    // answer is destroyed on return and its destructor refuses.
    if (!answer->m_sent && answer->m_connection && answer.use_count() > 1)
        answer->m_connection->answerLater();
}

void DeferredAnswer::send(const QHttpServerResponse& response)
{
    write([&response](QHttpServerResponder&& responder) { response.write(std::move(responder)); });
}

void DeferredAnswer::send(QHttpServerResponder::StatusCode status, const QList<std::pair<QByteArray, QByteArray>>& headers,
                          const QByteArrayList& body)
{
    write([&](QHttpServerResponder&& responder) {
        // Summed before any write, since the header precedes the body: pieces of 10 and 5 bytes
        // give "Content-Length: 15".
        qint64 length = 0;
        for (const QByteArray& piece : body)
            length += piece.size();
        responder.writeStatusLine(status);
        for (const auto& [name, value] : headers)
            responder.writeHeader(name, value);
        responder.writeHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(length));
        for (const QByteArray& piece : body)
            responder.writeBody(piece);
    });
}

void DeferredAnswer::write(const std::function<void(QHttpServerResponder&& responder)>& writeAnswer)
{
    if (m_sent)
        return;
    // Marked sent before any early return, so a dropped answer is not refused again by the
    // destructor.
    m_sent = true;
    if (!m_underListener) {
        writeAnswer(std::move(m_responder));
        return;
    }
    // Closed meanwhile: its socket may be gone with it, and nobody would read the answer.
    if (!m_connection)
        return;
    // Still inside the handler: the connection takes it as the answer of the request it serves.
    if (m_connection->inHandler()) {
        writeAnswer(std::move(m_responder));
        return;
    }
    // False when the connection is no longer answering (it was refused meanwhile, say): the answer
    // is dropped.
    if (!m_connection->beginLaterAnswer())
        return;
    writeAnswer(std::move(m_responder));
    // Writing can close the connection, so the pointer is checked again.
    if (m_connection)
        m_connection->laterAnswerWritten();
}

} // namespace quarnel::api::http
