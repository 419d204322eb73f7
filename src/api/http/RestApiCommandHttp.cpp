#include "api/http/RestApiCommandHttp.h"

#include "api/ipc_dbus/CommandEnvelope.h"

namespace quarnel::api::http {

QHttpServerResponse makeCommandHttpResponse(const QString& id, const ipc::DispatchResult& result)
{
    return QHttpServerResponse(ipc::commandReply(result, id),
                               result.code == ipc::Ok ? QHttpServerResponse::StatusCode::Ok
                                                      : QHttpServerResponse::StatusCode::BadRequest);
}

QHttpServerResponse handleExecuteCommandHttpBody(const QByteArray& body, const ipc::CommandDispatcher& dispatcher)
{
    ipc::CommandRequest request;
    ipc::DispatchResult refusal;
    if (!ipc::readCommandRequest(body, &request, &refusal))
        return makeCommandHttpResponse(request.id, refusal);
    return makeCommandHttpResponse(request.id, dispatcher.dispatch(request.action, request.params));
}

} // namespace quarnel::api::http
