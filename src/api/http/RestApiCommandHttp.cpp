#include "api/http/RestApiCommandHttp.h"

#include "api/ipc_dbus/CommandEnvelope.h"
#include "api/ipc_dbus/ParamReader.h"

#include <utility>

namespace quarnel::api::http {

QHttpServerResponse makeCommandHttpResponse(const QString& id, const ipc::DispatchResult& result)
{
    return QHttpServerResponse(ipc::commandReply(result, id),
                               result.code == ipc::Ok ? QHttpServerResponse::StatusCode::Ok
                                                      : QHttpServerResponse::StatusCode::BadRequest);
}

void handleExecuteCommandHttpBody(const QByteArray& body, const ipc::CommandDispatcher& dispatcher,
                                  std::function<void(QHttpServerResponse)> answer)
{
    ipc::CommandRequest request;
    ipc::DispatchResult refusal;
    const bool read = ipc::readCommandRequest(body, &request, &refusal);
    ipc::logIgnoredEnvelopeKeys(request);
    if (!read)
        return answer(makeCommandHttpResponse(request.id, refusal));
    // The envelope's keys that nothing read are listed beside those of the params.
    auto answerWithEnvelopeKeys = [id = request.id, ignored = request.ignoredKeys,
                                   answer = std::move(answer)](ipc::DispatchResult result) {
        ipc::listIgnoredKeys(&result.data, ignored);
        answer(makeCommandHttpResponse(id, result));
    };
    dispatcher.dispatch(request.action, request.params, std::move(answerWithEnvelopeKeys));
}

} // namespace quarnel::api::http
