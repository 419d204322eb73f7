#pragma once

#include "api/http/HttpMemoryBudget.h"

#include <QByteArrayView>
#include <QStringList>

#include <functional>
#include <memory>

class QHttpServer;
class QObject;

namespace quarnel::api::ipc {
class CommandDispatcher;
}
namespace quarnel::core::plugin_system {
class PluginManager;
}
namespace quarnel::message_bus::pipeline {
class PipelineEngine;
}

namespace quarnel::api::http {

// Where the routes find the parts of the running daemon that they read. Each accessor is called
// per request, so a part that comes or goes while the server runs is seen as it is; an empty
// accessor counts as a missing part (the routes answer 503).
struct RestApiBackends {
    // Non-owning; null while there is no engine.
    std::function<message_bus::pipeline::PipelineEngine*()> pipelineEngine;
    // Empty while there is no plug-in manager.
    std::function<std::shared_ptr<core::plugin_system::PluginManager>()> pluginManager;
};

struct RestApiRouteOptions {
    // Origins whose POST, PATCH and DELETE requests are served; any other request of those
    // methods that carries an Origin header is answered 403 "origin_not_allowed".
    QStringList allowedOrigins;
    RestApiBackends backends;
};

// What a request's cost hangs on, as the routes below tell (RequestWeight): the listener
// (RestApiTcpServer) serves a request that may change what the daemon stores as expensive work, in
// turns that share one save, and refuses it from the start of a stop; any other is cheap work when
// its answer is small. Every GET and OPTIONS route only reads; of the others, a command whose action
// only reads (ipc::actionOnlyReads), in a body of at most kReadOnlyCommandBytes, does too. A command
// of a known action, in such a body, is weighed by its action: what list_mapping_rules answers (the
// whole table) never prices get_status, and an action that answers a status or a name
// (ipc::actionAnswersSmall) is small before it has answered. `route` is the listener's key of the
// request (HttpMemoryBudget::routeOf: its method and decoded path), `body` its whole body, empty when
// it is not known.
RequestWeight weighRequest(const QByteArray& route, QByteArrayView body);
// A command that only reads needs its envelope and little more; a larger one is weighed as a change,
// so that telling what it asks is never the expense, and the listener sees it whole in what it peeks
// at of a connection that waits for a slot.
inline constexpr qsizetype kReadOnlyCommandBytes = 4096;

// Installs every route of the API on the server, then the answer for unknown paths. Nothing is
// registered when the server, the context or the dispatcher is null.
//
// Qt 6.4 binds routes to no context object: handlers run on the thread of the HTTP server and
// hold only what they capture here; the dispatcher must outlive the server.
void registerQuarnelRestApiRoutes(QHttpServer* server, QObject* context, ipc::CommandDispatcher* dispatcher,
                                  const RestApiRouteOptions& options);

} // namespace quarnel::api::http
