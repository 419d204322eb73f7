#pragma once

#include "api/ipc_dbus/CommandDispatcher.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHttpServerResponse>
#include <QString>

#include <functional>

// The JSON command protocol over HTTP. Neither function adds the CORS headers: every route that
// answers with them applies them once.
namespace quarnel::api::http {

class SharedAnswer;

// {"id", "code", "message", "data"}; status 200 for code 0, 400 for every other code.
QHttpServerResponse makeCommandHttpResponse(const QString& id, const ipc::DispatchResult& result);

// A command reply as the route writes it: its status, and its JSON body in pieces. The mapping table
// that list_mapping_rules answers is the same for every client of one table version: it is its own
// piece, a shared answer's bytes (SharedAnswer), between the reply's own bytes around it.
struct CommandHttpReply {
    QHttpServerResponse::StatusCode status = QHttpServerResponse::StatusCode::Ok;
    QByteArrayList body;
};

// The receiver's checks (4000 "invalid_json" with an empty id, 4003 "invalid_action" with the
// request's id), then the dispatcher, as a command reply given to `answer`: once the save that holds
// the command's change has ended, and before this returns for a command that changes nothing.
// `mappingTable` holds the bytes of the mapping table that list_mapping_rules answers.
void handleExecuteCommandHttpBody(const QByteArray& body, const ipc::CommandDispatcher& dispatcher,
                                  SharedAnswer& mappingTable, std::function<void(CommandHttpReply)> answer);

} // namespace quarnel::api::http
