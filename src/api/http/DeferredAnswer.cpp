#include "api/http/DeferredAnswer.h"

#include "api/http/HttpConnection.h"

#include <QHttpServerResponse>

namespace quarnel::api::http {

DeferredAnswer::DeferredAnswer(QHttpServerResponder&& responder)
    : m_responder(std::move(responder)), m_connection(HttpConnection::serving())
{
    m_underListener = !m_connection.isNull();
    if (m_connection)
        m_connection->answerLater();
}

DeferredAnswer::~DeferredAnswer()
{
    if (!m_sent && m_connection)
        m_connection->refuse(500, "internal_error");
}

void DeferredAnswer::send(const QHttpServerResponse& response)
{
    if (m_sent)
        return;
    m_sent = true;
    if (!m_underListener) {
        response.write(std::move(m_responder));
        return;
    }
    // Closed meanwhile: its socket may be gone with it, and nobody would read the answer.
    if (!m_connection)
        return;
    // Still inside the handler: the connection takes it as the answer of the request it serves.
    const bool later = HttpConnection::serving() != m_connection;
    if (!later)
        m_connection->answerLater(false);
    else if (!m_connection->beginLaterAnswer())
        return;
    response.write(std::move(m_responder));
    if (later && m_connection)
        m_connection->laterAnswerWritten();
}

} // namespace quarnel::api::http
