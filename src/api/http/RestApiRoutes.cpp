#include "api/http/RestApiRoutes.h"

#include "api/http/RestApiCommandHttp.h"
#include "api/http/RestApiCors.h"
#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QHttpServerRouterRule>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpressionMatch>

#include <utility>

namespace quarnel::api::http {

namespace {

using Method = QHttpServerRequest::Method;
using StatusCode = QHttpServerResponse::StatusCode;

// What a path argument must be for its route to match; anything else falls through to the
// unknown-path answer. Paths arrive percent-decoded, and a 32-bit route argument of Qt 6.4 wraps
// instead of refusing, so arguments are taken as text and checked here.
enum class PathArg { Text, Integer };

bool pathArgAccepted(PathArg kind, const QString& value)
{
    if (value.isEmpty())
        return false;
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    if (kind == PathArg::Text)
        return true;
    bool ok = false;
    value.toInt(&ok, 10);
    if (!ok)
        return false;
    // toInt takes blanks around the digits too; only an optional sign and digits make an integer.
    const qsizetype start = (value.front() == QLatin1Char('+') || value.front() == QLatin1Char('-')) ? 1 : 0;
    if (start == value.size())
        return false;
    for (qsizetype i = start; i < value.size(); ++i) {
        if (value.at(i) < QLatin1Char('0') || value.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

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

// Registered first, ahead of every route: matches a POST, PATCH or DELETE to any path whose Origin
// header names a page that is not on the allow-list. Requests without an Origin header (programs,
// scripts) pass. A browser sends a text/plain POST without a preflight, so the preflight alone
// cannot keep a web page from driving this unauthenticated API.
class OriginGuardRule : public QHttpServerRouterRule {
public:
    OriginGuardRule(const QString& pathPattern, QHttpServerRequest::Methods methods, QStringList allowedOrigins,
                    RouterHandler routerHandler)
        : QHttpServerRouterRule(pathPattern, methods, std::move(routerHandler)),
          m_allowedOrigins(std::move(allowedOrigins))
    {
    }

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch* match) const override
    {
        if (!QHttpServerRouterRule::matches(request, match))
            return false;
        const auto headers = request.headers();
        for (const auto& [name, value] : headers) {
            if (name.compare("Origin", Qt::CaseInsensitive) == 0 && !m_allowedOrigins.contains(QString::fromUtf8(value)))
                return true;
        }
        return false;
    }

private:
    QStringList m_allowedOrigins;
};

QHttpServerResponse withCorsHeaders(QHttpServerResponse response)
{
    for (const auto& [name, value] : kCorsHeaders)
        response.addHeader(QByteArray(name), QByteArray(value));
    return response;
}

// The body as a JSON object. Bodies nested deeper or larger than a command text may be are refused
// like invalid JSON: whatever a route accepts is stored in files that must read back.
QJsonObject parseJsonBody(const QHttpServerRequest& request, bool* ok)
{
    QJsonObject object;
    const bool parsed = ipc::parseCommandObject(request.body(), &object);
    if (ok)
        *ok = parsed;
    return parsed ? object : QJsonObject();
}

QHttpServerResponse corsPreflightResponse()
{
    return withCorsHeaders(QHttpServerResponse(StatusCode::NoContent));
}

QHttpServerResponse jsonResponse(const QJsonObject& object, StatusCode status)
{
    return withCorsHeaders(QHttpServerResponse(object, status));
}

QHttpServerResponse okDataResponse(const QJsonValue& value, StatusCode status)
{
    return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("data"), value}}, status);
}

[[maybe_unused]] QHttpServerResponse okDataResponseWithCatalog(const QJsonValue& value, const QString& catalogVersion,
                                                               StatusCode status)
{
    QJsonObject object{{QStringLiteral("ok"), true}, {QStringLiteral("data"), value}};
    if (!catalogVersion.isEmpty())
        object.insert(QStringLiteral("catalogVersion"), catalogVersion);
    return jsonResponse(object, status);
}

QHttpServerResponse errorResponse(const QString& code, StatusCode status)
{
    return jsonResponse(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}}, status);
}

void registerOriginGuard(QHttpServer* server, const QStringList& allowedOrigins)
{
    server->route<OriginGuardRule>(QStringLiteral("^.*$"), Method::Post | Method::Patch | Method::Delete,
                                   allowedOrigins, [] {
                                       return errorResponse(QStringLiteral("origin_not_allowed"), StatusCode::Forbidden);
                                   });
}

void registerCorsPreflightRoutes(QHttpServer* server)
{
    static const char* const plainPaths[] = {
        "/health",
        "/v1/status",
        "/v1/command",
        "/api/v1/discovery/start",
        "/api/v1/discovery/stop",
        "/api/v1/discovery/status",
        "/api/v1/discovery/clear",
        "/api/v1/discovery/samples",
        "/api/v1/mapping/bind",
        "/api/v1/mapping/unbind",
        "/api/v1/mapping/list",
        "/api/v1/device-tree",
        "/api/v1/devices",
        "/api/v1/devices/<arg>",
        "/api/v1/device-tree/nodes/<arg>",
        "/api/v1/rules/status",
        "/api/v1/rules/filter",
        "/api/v1/rules/filter/<arg>",
        "/api/v1/rules/transform",
        "/api/v1/rules/transform/<arg>",
        "/api/v1/pipeline/status",
        "/api/v1/pipeline/counters",
        "/api/v1/pipeline/counters/clear",
        "/api/v1/pipeline/config",
        "/api/v1/plugins",
        "/api/v1/plugins/protocols",
        "/api/v1/plugins/mappers",
        "/api/v1/metadata",
        "/api/v1/metadata/<arg>",
        "/api/v1/profiles",
        "/api/v1/profiles/<arg>",
    };
    for (const char* path : plainPaths) {
        const QString pattern = QString::fromLatin1(path);
        if (pattern.endsWith(QLatin1String("<arg>"))) {
            server->route<CheckedArgRule>(pattern, Method::Options, PathArg::Text,
                                          [](const QString&) { return corsPreflightResponse(); });
        } else {
            server->route(pattern, Method::Options, [] { return corsPreflightResponse(); });
        }
    }
}

void registerRuleRoutes(QHttpServer* server, ipc::CommandDispatcher* dispatcher)
{
    using message_bus::pipeline::DynamicRuleRegistry;
    server->route(QStringLiteral("/api/v1/rules/status"), Method::Get,
                  [] { return okDataResponse(DynamicRuleRegistry::instance().status(), StatusCode::Ok); });

    const auto addRoute = [server, dispatcher](const QString& path, const QString& action) {
        server->route(path, Method::Post, [dispatcher, action](const QHttpServerRequest& request) {
            bool ok = false;
            const QJsonObject params = parseJsonBody(request, &ok);
            if (!ok)
                return errorResponse(QStringLiteral("invalid_json"), StatusCode::BadRequest);
            return withCorsHeaders(makeCommandHttpResponse(QString(), dispatcher->dispatch(action, params)));
        });
    };
    const auto removeRoute = [server, dispatcher](const QString& path, const QString& action) {
        server->route<CheckedArgRule>(path, Method::Delete, PathArg::Text, [dispatcher, action](const QString& id) {
            const QJsonObject params{{QStringLiteral("id"), id}};
            return withCorsHeaders(makeCommandHttpResponse(QString(), dispatcher->dispatch(action, params)));
        });
    };
    addRoute(QStringLiteral("/api/v1/rules/filter"), QStringLiteral("add_filter"));
    removeRoute(QStringLiteral("/api/v1/rules/filter/<arg>"), QStringLiteral("remove_filter"));
    addRoute(QStringLiteral("/api/v1/rules/transform"), QStringLiteral("add_transform_rule"));
    removeRoute(QStringLiteral("/api/v1/rules/transform/<arg>"), QStringLiteral("remove_transform_rule"));
}

void registerPipelineRoutes(QHttpServer* server, const RestApiBackends& backends)
{
    const auto withEngine = [engineOf = backends.pipelineEngine](auto&& answer) {
        return [engineOf, answer]() {
            message_bus::pipeline::PipelineEngine* engine = engineOf ? engineOf() : nullptr;
            if (!engine)
                return errorResponse(QStringLiteral("pipeline_unavailable"), StatusCode::ServiceUnavailable);
            return okDataResponse(answer(*engine), StatusCode::Ok);
        };
    };
    using Engine = message_bus::pipeline::PipelineEngine;
    server->route(QStringLiteral("/api/v1/pipeline/status"), Method::Get,
                  withEngine([](Engine& engine) { return engine.status(); }));
    server->route(QStringLiteral("/api/v1/pipeline/counters"), Method::Get,
                  withEngine([](Engine& engine) { return engine.countersJson(); }));
    server->route(QStringLiteral("/api/v1/pipeline/counters/clear"), Method::Post, withEngine([](Engine& engine) {
                      engine.resetCounters();
                      return engine.countersJson();
                  }));
    server->route(QStringLiteral("/api/v1/pipeline/config"), Method::Get,
                  withEngine([](Engine& engine) { return engine.runtimeConfigJson(); }));
}

void registerPluginRoutes(QHttpServer* server, const RestApiBackends& backends)
{
    using core::plugin_system::PluginManager;
    const auto withManager = [managerOf = backends.pluginManager](auto&& answer) {
        return [managerOf, answer]() {
            const std::shared_ptr<PluginManager> manager = managerOf ? managerOf() : nullptr;
            if (!manager)
                return errorResponse(QStringLiteral("plugin_manager_unavailable"), StatusCode::ServiceUnavailable);
            return okDataResponse(answer(*manager), StatusCode::Ok);
        };
    };
    server->route(QStringLiteral("/api/v1/plugins"), Method::Get, withManager([](const PluginManager& manager) {
                      QJsonArray all;
                      for (const QJsonArray& part : {manager.protocolPluginsSnapshot(),
                                                     manager.protocolFramerPluginsSnapshot(),
                                                     manager.protocolMapperPluginsSnapshot()}) {
                          for (const QJsonValue& plugin : part)
                              all.append(plugin);
                      }
                      return all;
                  }));
    server->route(QStringLiteral("/api/v1/plugins/protocols"), Method::Get,
                  withManager([](const PluginManager& manager) { return manager.protocolCapabilitiesSnapshot(); }));
    server->route(QStringLiteral("/api/v1/plugins/mappers"), Method::Get,
                  withManager([](const PluginManager& manager) { return manager.protocolMapperPluginsSnapshot(); }));
}

} // namespace

void registerQuarnelRestApiRoutes(QHttpServer* server, QObject* context, ipc::CommandDispatcher* dispatcher,
                                  const RestApiRouteOptions& options)
{
    if (!server || !context || !dispatcher)
        return;

    registerOriginGuard(server, options.allowedOrigins);

    server->route(QStringLiteral("/health"), Method::Get,
                  [] { return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}}, StatusCode::Ok); });
    server->route(QStringLiteral("/v1/status"), Method::Get, [dispatcher] {
        return withCorsHeaders(makeCommandHttpResponse(QString(), dispatcher->dispatch(QStringLiteral("get_status"), {})));
    });
    server->route(QStringLiteral("/v1/command"), Method::Post, [dispatcher](const QHttpServerRequest& request) {
        return withCorsHeaders(handleExecuteCommandHttpBody(request.body(), *dispatcher));
    });

    registerCorsPreflightRoutes(server);
    registerRuleRoutes(server, dispatcher);
    registerPipelineRoutes(server, options.backends);
    registerPluginRoutes(server, options.backends);

    server->setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        jsonResponse(QJsonObject{{QStringLiteral("error"), QStringLiteral("not_found")}}, StatusCode::NotFound)
            .write(std::move(responder));
    });
}

} // namespace quarnel::api::http
