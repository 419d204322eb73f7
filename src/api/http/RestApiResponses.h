#pragma once

#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QHttpServerRouterRule>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpressionMatch>
#include <QString>

#include <functional>
#include <utility>

// What every route group of the API shares, whichever unit of this folder it lives in: the answer
// forms, each carrying the CORS headers exactly once, the reading of a JSON request body, and the
// route rule for a path argument that must be checked before the route matches.
namespace quarnel::api::http {

class SharedAnswer;

// Appends the four CORS headers.
QHttpServerResponse withCorsHeaders(QHttpServerResponse response);
// 204, empty body.
QHttpServerResponse corsPreflightResponse();
// The object as the body, with the status.
QHttpServerResponse jsonResponse(const QJsonObject& object, QHttpServerResponse::StatusCode status);
// {"ok": true, "data": value}
QJsonObject okData(const QJsonValue& value);
QHttpServerResponse okDataResponse(const QJsonValue& value, QHttpServerResponse::StatusCode status);
// {"ok": true, "data": value, "catalogVersion": text}, the last only when the text is not empty.
QJsonObject okDataWithCatalog(const QJsonValue& value, const QString& catalogVersion);
QHttpServerResponse okDataResponseWithCatalog(const QJsonValue& value, const QString& catalogVersion,
                                              QHttpServerResponse::StatusCode status);
// {"ok": false, "error": code}
QHttpServerResponse errorResponse(const QString& code, QHttpServerResponse::StatusCode status);
// 200 with the object `build` makes of the data as they are at `generation`, built only when the
// generation changed and sent to every client from the same bytes (SharedAnswer).
QHttpServerResponse sharedJsonResponse(SharedAnswer& answer, quint64 generation, const std::function<QJsonObject()>& build);

// The request body as a JSON object, within the limits of a command text (size and nesting), so
// that whatever a route stores reads back from its file; an empty object and false otherwise, with
// why in `reason` when given ("the body is not JSON: ...").
QJsonObject parseJsonBody(const QHttpServerRequest& request, bool* ok, QString* reason = nullptr);

// What a path argument must be for its route to match; anything else falls through to the
// unknown-path answer. Paths arrive percent-decoded, and a 32-bit route argument of Qt 6.4 wraps
// instead of refusing, so arguments are taken as text and checked here.
enum class PathArg { Text, Integer };

// Text: not empty, no control characters. Integer: also an optionally signed run of decimal digits
// within 32 bits.
bool pathArgAccepted(PathArg kind, const QString& value);

// A route with one path argument that matches only when the argument passes pathArgAccepted.
class CheckedArgRule : public QHttpServerRouterRule {
public:
    CheckedArgRule(const QString& pathPattern, QHttpServerRequest::Methods methods, PathArg kind,
                   RouterHandler routerHandler)
        : QHttpServerRouterRule(pathPattern, methods, std::move(routerHandler)), m_kind(kind)
    {
    }

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch* match) const override
    {
        return QHttpServerRouterRule::matches(request, match) && pathArgAccepted(m_kind, match->captured(1));
    }

private:
    PathArg m_kind;
};

} // namespace quarnel::api::http
