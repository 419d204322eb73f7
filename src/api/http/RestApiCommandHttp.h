#pragma once

#include "api/ipc_dbus/CommandDispatcher.h"

#include <QByteArray>
#include <QHttpServerResponse>
#include <QString>

#include <functional>

// The JSON command protocol over HTTP. Neither function adds the CORS headers: every route that
// answers with them applies them once.
namespace quarnel::api::http {

// {"id", "code", "message", "data"}; status 200 for code 0, 400 for every other code.
QHttpServerResponse makeCommandHttpResponse(const QString& id, const ipc::DispatchResult& result);

// The receiver's checks (4000 "invalid_json" with an empty id, 4003 "invalid_action" with the
// request's id), then the dispatcher, as a command reply given to `answer`: once the save that holds
// the command's change has ended, and before this returns for a command that changes nothing.
void handleExecuteCommandHttpBody(const QByteArray& body, const ipc::CommandDispatcher& dispatcher,
                                  std::function<void(QHttpServerResponse)> answer);

} // namespace quarnel::api::http
