#include "api/http/RestApiRoutes.h"

#include "api/http/DeferredAnswer.h"
#include "api/http/RestApiCommandHttp.h"
#include "api/http/RestApiCors.h"
#include "api/http/RestApiDeviceRoutes.h"
#include "api/http/RestApiResponses.h"
#include "api/http/SharedAnswer.h"
#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "api/ipc_dbus/ParamReader.h"
#include "api/ipc_dbus/SaveQueue.h"
#include "core/files/ConfigDirectory.h"
#include "core/metadata/MetadataRegistry.h"
#include "core/metadata/ProfileRegistry.h"
#include "core/models/Types.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QHttpServerRouterRule>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpressionMatch>
#include <QUrlQuery>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace quarnel::api::http {

using Method = QHttpServerRequest::Method;
using StatusCode = QHttpServerResponse::StatusCode;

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

namespace {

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

} // namespace

QHttpServerResponse withCorsHeaders(QHttpServerResponse response)
{
    // Made once: every answer carries them.
    static const auto headers = [] {
        std::array<std::pair<QByteArray, QByteArray>, kCorsHeaders.size()> made;
        for (std::size_t i = 0; i < kCorsHeaders.size(); ++i)
            made[i] = {QByteArray(kCorsHeaders[i].first), QByteArray(kCorsHeaders[i].second)};
        return made;
    }();
    for (const auto& [name, value] : headers)
        response.addHeader(name, value);
    return response;
}

// The body as a JSON object. Bodies nested deeper or larger than a command text may be are refused
// like invalid JSON: whatever a route accepts is stored in files that must read back.
QJsonObject parseJsonBody(const QHttpServerRequest& request, bool* ok, QString* reason)
{
    QJsonObject object;
    QString why;
    const bool parsed = ipc::parseCommandObject(request.body(), &object, &why);
    if (ok)
        *ok = parsed;
    if (reason)
        *reason = parsed ? QString() : QStringLiteral("the body is ") + why;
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

QJsonObject okData(const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("data"), value}};
}

QHttpServerResponse okDataResponse(const QJsonValue& value, StatusCode status)
{
    return jsonResponse(okData(value), status);
}

QJsonObject okDataWithCatalog(const QJsonValue& value, const QString& catalogVersion)
{
    QJsonObject object = okData(value);
    if (!catalogVersion.isEmpty())
        object.insert(QStringLiteral("catalogVersion"), catalogVersion);
    return object;
}

QHttpServerResponse okDataResponseWithCatalog(const QJsonValue& value, const QString& catalogVersion, StatusCode status)
{
    return jsonResponse(okDataWithCatalog(value, catalogVersion), status);
}

QHttpServerResponse errorResponse(const QString& code, StatusCode status)
{
    return jsonResponse(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}}, status);
}

QHttpServerResponse sharedJsonResponse(SharedAnswer& answer, quint64 generation, const std::function<QJsonObject()>& build)
{
    const QByteArray body = answer.body(generation, [&build] { return QJsonDocument(build()).toJson(QJsonDocument::Compact); });
    return withCorsHeaders(QHttpServerResponse(QByteArrayLiteral("application/json"), body, StatusCode::Ok));
}

namespace {

// ---- Configuration files of the API ----

// The directory of the daemon configuration file; where there is none, QUARNEL_CONFIG_DIR, then the
// home directory's quarnel/config. Always ends in "/".
QString resolveConfigBaseDir()
{
    const QString configPath = device_bus::DeviceBus::instance().configPath();
    if (!configPath.isEmpty())
        return QFileInfo(configPath).absolutePath() + QLatin1Char('/');
    const QString fromEnvironment = core::files::configDirectoryFromEnvironment();
    return fromEnvironment.isEmpty() ? core::files::defaultConfigDirectory() : fromEnvironment;
}

QString resolveConfigFile(const QString& fileName)
{
    return resolveConfigBaseDir() + fileName;
}

// Seeds the four configuration files once per process, silently; a failed file is not tried again
// and shows up as the load error of its catalogue.
void ensureRestApiConfigFilesInitialized()
{
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        device_bus::manager::seedConfigFiles(resolveConfigFile(QStringLiteral("runtime_rules.json")),
                                             resolveConfigFile(QStringLiteral("runtime_mappings.json")),
                                             resolveConfigBaseDir(), device_bus::manager::SeedLogging::Silent);
    });
}

// A catalogue is loaded at the first request that needs it, once per process whatever the outcome.
struct CatalogLoadState {
    std::mutex mutex;
    // Guarded by mutex.
    bool attempted = false;
    bool loaded = false;
    QString error;
};

core::metadata::MetadataRegistry& metadataRegistry()
{
    static core::metadata::MetadataRegistry registry;
    return registry;
}

bool ensureMetadataLoaded(core::metadata::MetadataRegistry& registry, QString* error)
{
    static CatalogLoadState state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.attempted) {
        ensureRestApiConfigFilesInitialized();
        state.attempted = true;
        state.loaded = registry.loadFromFile(resolveConfigFile(QStringLiteral("metadata_dictionary.json")));
    }
    if (!state.loaded && error)
        *error = registry.lastError();
    return state.loaded;
}

// The profile catalogue is the one the pipeline maps with: it is read into a fresh snapshot that
// replaces the catalogue only when the file loads, so a broken file answers 503 here without taking
// the pipeline's profiles away.
bool ensureProfileLoaded(QString* error)
{
    static CatalogLoadState state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.attempted) {
        ensureRestApiConfigFilesInitialized();
        state.attempted = true;
        state.loaded = core::metadata::ProfileRegistry::instance().reloadFromFile(
            resolveConfigFile(QStringLiteral("device_profiles.json")), &state.error);
    }
    if (!state.loaded && error)
        *error = state.error;
    return state.loaded;
}

void registerMetadataRoutes(QHttpServer* server)
{
    const auto unavailable = [](const QString& error) {
        return errorResponse(error.isEmpty() ? QStringLiteral("metadata_unavailable") : error,
                             StatusCode::ServiceUnavailable);
    };
    // Loaded once per process, and the same for every client from then on.
    server->route(QStringLiteral("/api/v1/metadata"), Method::Get, [unavailable, all = std::make_shared<SharedAnswer>()] {
        core::metadata::MetadataRegistry& registry = metadataRegistry();
        QString error;
        if (!ensureMetadataLoaded(registry, &error))
            return unavailable(error);
        return sharedJsonResponse(*all, 1, [&registry] { return okDataWithCatalog(registry.list(), registry.catalogVersion()); });
    });
    server->route<CheckedArgRule>(QStringLiteral("/api/v1/metadata/<arg>"), Method::Get, PathArg::Text,
                                  [unavailable](const QString& metadataId) {
                                      core::metadata::MetadataRegistry& registry = metadataRegistry();
                                      QString error;
                                      if (!ensureMetadataLoaded(registry, &error))
                                          return unavailable(error);
                                      for (const QJsonValue& entry : registry.list()) {
                                          if (entry.toObject().value(QStringLiteral("metadataId")).toString() == metadataId)
                                              return okDataResponseWithCatalog(entry, registry.catalogVersion(), StatusCode::Ok);
                                      }
                                      return errorResponse(QStringLiteral("metadata_not_found"), StatusCode::NotFound);
                                  });
}

void registerProfileRoutes(QHttpServer* server)
{
    using core::metadata::ProfileRegistry;
    const auto unavailable = [](const QString& error) {
        return errorResponse(error.isEmpty() ? QStringLiteral("profiles_unavailable") : error,
                             StatusCode::ServiceUnavailable);
    };
    // The same for every client until the catalogue is loaded again.
    server->route(QStringLiteral("/api/v1/profiles"), Method::Get, [unavailable, all = std::make_shared<SharedAnswer>()] {
        QString error;
        if (!ensureProfileLoaded(&error))
            return unavailable(error);
        const ProfileRegistry& registry = ProfileRegistry::instance();
        return sharedJsonResponse(*all, registry.generation(),
                                  [&registry] { return okDataWithCatalog(registry.list(), registry.catalogVersion()); });
    });
    server->route<CheckedArgRule>(QStringLiteral("/api/v1/profiles/<arg>"), Method::Get, PathArg::Text,
                                  [unavailable](const QString& deviceId) {
                                      QString error;
                                      if (!ensureProfileLoaded(&error))
                                          return unavailable(error);
                                      const ProfileRegistry& registry = ProfileRegistry::instance();
                                      return okDataResponseWithCatalog(registry.listByDeviceId(deviceId),
                                                                       registry.catalogVersion(), StatusCode::Ok);
                                  });
}

// ---- Discovery and mapping ----

core::models::ProtocolType protocolFromString(const QString& text)
{
    // Upper-cased first: a dotless i, or the ligature of "st", then reads as the capitals it stands
    // for, which a case-insensitive comparison alone does not match.
    return core::models::protocolTypeFromHint(text.trimmed().toUpper());
}

void registerDiscoveryRoutes(QHttpServer* server)
{
    using message_bus::pipeline::DiscoveryPool;
    const auto statusAnswer = [] { return jsonResponse(DiscoveryPool::instance().status(), StatusCode::Ok); };

    server->route(QStringLiteral("/api/v1/discovery/start"), Method::Post, [](const QHttpServerRequest& request) {
        // A body that is not a JSON object counts as an empty one: a start without an end.
        qint64 ttlMs = 0;
        ipc::ParamReader read(parseJsonBody(request, nullptr));
        const bool ok = ipc::readDiscoveryTtl(read, &ttlMs);
        const QStringList ignored = read.ignoredKeys();
        ipc::logIgnoredKeys(ignored, QStringLiteral("route= /api/v1/discovery/start"));
        if (!ok) {
            const QJsonObject refusal{{QStringLiteral("error"), QStringLiteral("invalid_ttl")},
                                      {QStringLiteral("reason"), read.reason()}};
            return jsonResponse(ipc::withIgnoredKeys(refusal, ignored), StatusCode::BadRequest);
        }
        DiscoveryPool::instance().startSniffing(ttlMs);
        return jsonResponse(ipc::withIgnoredKeys(DiscoveryPool::instance().status(), ignored), StatusCode::Ok);
    });
    server->route(QStringLiteral("/api/v1/discovery/stop"), Method::Post, [statusAnswer] {
        DiscoveryPool::instance().stopSniffing();
        return statusAnswer();
    });
    server->route(QStringLiteral("/api/v1/discovery/status"), Method::Get, [statusAnswer] {
        DiscoveryPool::instance().tick();
        return statusAnswer();
    });
    server->route(QStringLiteral("/api/v1/discovery/clear"), Method::Post, [statusAnswer] {
        DiscoveryPool::instance().clear();
        return statusAnswer();
    });
    server->route(QStringLiteral("/api/v1/discovery/samples"), Method::Get, [](const QHttpServerRequest& request) {
        DiscoveryPool& pool = DiscoveryPool::instance();
        pool.tick();
        const QUrlQuery query(request.url());
        const auto item = [&query](const char* name) {
            return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
        };
        // Values that are negative, beyond their range or no numbers at all take the defaults and
        // clamps below; the pool pages safely for any offset.
        bool ok = false;
        const int offset = std::max(0, item("offset").toInt(&ok, 10));
        int limit = item("limit").toInt(&ok, 10);
        limit = ok ? std::clamp(limit, 1, 500) : 200;
        const quint32 endpointHash = item("endpointHash").toUInt(&ok, 10);
        // A name that is no protocol's, "UNKNOWN" included (the word a sample carries when its
        // protocol is not known), filters nothing, like an empty one.
        const core::models::ProtocolType protocol = protocolFromString(item("protocol"));

        const QJsonArray items = pool.listSamples(std::size_t(offset), std::size_t(limit), ok ? endpointHash : 0u,
                                                  protocol, message_bus::pipeline::MappingRegistry::instance().snapshotMappedKeys());
        return jsonResponse(QJsonObject{{QStringLiteral("items"), items},
                                        {QStringLiteral("offset"), offset},
                                        {QStringLiteral("limit"), limit},
                                        {QStringLiteral("status"), pool.status()}},
                            StatusCode::Ok);
    });
}

// The mapping file as the routes write it.
QString mappingsFilePath()
{
    ensureRestApiConfigFilesInitialized();
    return resolveConfigFile(QStringLiteral("runtime_mappings.json"));
}

// `done` runs once a rewrite of the mapping file that holds the change just made has ended, shared
// with the other changes of this turn. The change stays in memory whatever the save gives; a failed
// save is reported, so that the client knows the next start will not see it.
void afterMappingsSave(ipc::SaveQueue::Done done)
{
    const QString path = mappingsFilePath();
    ipc::SaveQueue::ofThisThread().afterSave(
        path, [path](QString* reason) { return message_bus::pipeline::MappingRegistry::instance().savePersistedFile(path, reason); },
        std::move(done));
}

// Beside the answer's own keys, the body's keys that the route did not read.
QHttpServerResponse persistFailedResponse(quint64 key, const QString& reason, const QStringList& ignored = {})
{
    const QJsonObject failure{{QStringLiteral("ok"), false},
                              {QStringLiteral("error"), QStringLiteral("persist_mappings_failed")},
                              {QStringLiteral("compositeKey"), QString::number(key)},
                              {QStringLiteral("reason"), reason}};
    return jsonResponse(ipc::withIgnoredKeys(failure, ignored), StatusCode::InternalServerError);
}

// {"error": "invalid_mapping_rule", "reason": why}, and the body's keys that the route did not read
QHttpServerResponse invalidMappingRuleResponse(const QString& reason, StatusCode status,
                                               const QStringList& ignored = {})
{
    const QJsonObject refusal{{QStringLiteral("error"), QStringLiteral("invalid_mapping_rule")},
                              {QStringLiteral("reason"), reason}};
    return jsonResponse(ipc::withIgnoredKeys(refusal, ignored), status);
}

void registerMappingRoutes(QHttpServer* server)
{
    using message_bus::pipeline::MappingRegistry;
    using message_bus::pipeline::MappingRule;
    server->route(QStringLiteral("/api/v1/mapping/bind"), Method::Post,
                  answeredLater<const QHttpServerRequest&>([](const QHttpServerRequest& request,
                                                              const std::shared_ptr<DeferredAnswer>& answer) {
        bool parsed = false;
        QString reason;
        const QJsonObject body = parseJsonBody(request, &parsed, &reason);
        if (!parsed)
            return answer->send(invalidMappingRuleResponse(reason, StatusCode::BadRequest));
        MappingRule rule;
        QString keyText;
        ipc::ParamReader read(body);
        const bool readOk = ipc::readMappingRule(read, QStringLiteral("http"), &rule, &keyText);
        const QStringList ignored = read.ignoredKeys();
        ipc::logIgnoredKeys(ignored, QStringLiteral("route= /api/v1/mapping/bind"));
        if (!readOk)
            return answer->send(invalidMappingRuleResponse(read.reason(), StatusCode::BadRequest, ignored));

        MappingRegistry& registry = MappingRegistry::instance();
        core::files::StoreRefusal refusal;
        if (!registry.admits(rule, &refusal)) {
            // A text past its bound is more than the table stores (413); a full table refuses a rule
            // that would fit otherwise (400).
            const StatusCode status =
                refusal.error == core::files::kFull ? StatusCode::BadRequest : StatusCode::PayloadTooLarge;
            return answer->send(invalidMappingRuleResponse(refusal.reason, status, ignored));
        }
        if (!registry.upsert(rule)) {
            const QJsonObject refused{{QStringLiteral("error"), QStringLiteral("invalid_mapping_rule")}};
            return answer->send(jsonResponse(ipc::withIgnoredKeys(refused, ignored), StatusCode::BadRequest));
        }
        // The version this bind made, whatever binds share its save.
        const qint64 version = registry.mappingCatalogVersion();
        afterMappingsSave([answer, key = rule.compositeKey, version, ignored](bool saved, const QString& reason) {
            if (!saved)
                return answer->send(persistFailedResponse(key, reason, ignored));
            const QJsonObject done{{QStringLiteral("ok"), true},
                                   {QStringLiteral("compositeKey"), QString::number(key)},
                                   {QStringLiteral("mappingCatalogVersion"), QString::number(version)}};
            answer->send(jsonResponse(ipc::withIgnoredKeys(done, ignored), StatusCode::Ok));
        });
    }));
    server->route(QStringLiteral("/api/v1/mapping/unbind"), Method::Post,
                  answeredLater<const QHttpServerRequest&>([](const QHttpServerRequest& request,
                                                              const std::shared_ptr<DeferredAnswer>& answer) {
        bool parsed = false;
        QString bodyReason;
        ipc::ParamReader read(parseJsonBody(request, &parsed, &bodyReason));
        QString keyText;
        const quint64 key = read.compositeKey(QLatin1String("compositeKey"), &keyText);
        const QStringList ignored = read.ignoredKeys();
        ipc::logIgnoredKeys(ignored, QStringLiteral("route= /api/v1/mapping/unbind"));
        const bool removed = MappingRegistry::instance().remove(key);
        QJsonObject answered{{QStringLiteral("ok"), removed}, {QStringLiteral("compositeKey"), QString::number(key)}};
        ipc::listIgnoredKeys(&answered, ignored);
        // Nothing can have been found under a key the body could not name.
        if (!parsed)
            answered.insert(QStringLiteral("reason"), bodyReason);
        else if (!read.ok())
            answered.insert(QStringLiteral("reason"), read.reason());
        const StatusCode status = removed ? StatusCode::Ok : StatusCode::NotFound;
        // A removal that finds nothing still saves while the file owes a save: an earlier removal
        // whose save failed is gone from memory only, and would come back at the next start while
        // this one answers that the key is not there.
        if (!removed && !ipc::SaveQueue::ofThisThread().owesSave(mappingsFilePath()))
            return answer->send(jsonResponse(answered, status));
        afterMappingsSave([answer, key, answered, status, ignored](bool saved, const QString& reason) {
            if (!saved)
                return answer->send(persistFailedResponse(key, reason, ignored));
            answer->send(jsonResponse(answered, status));
        });
    }));
    // The same for every client until the table changes.
    server->route(QStringLiteral("/api/v1/mapping/list"), Method::Get, [list = std::make_shared<SharedAnswer>()] {
        const MappingRegistry& registry = MappingRegistry::instance();
        return sharedJsonResponse(*list, registry.generation(), [&registry] {
            return QJsonObject{{QStringLiteral("items"), registry.list()},
                               {QStringLiteral("mappingCatalogVersion"), registry.mappingCatalogVersion()}};
        });
    });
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

    // Answered once the rules file that holds the change is saved.
    const auto commandAnswer = [](std::shared_ptr<DeferredAnswer> answer) {
        return [answer = std::move(answer)](const ipc::DispatchResult& result) {
            answer->send(withCorsHeaders(makeCommandHttpResponse(QString(), result)));
        };
    };
    const auto addRoute = [server, dispatcher, commandAnswer](const QString& path, const QString& action) {
        server->route(path, Method::Post,
                      answeredLater<const QHttpServerRequest&>([dispatcher, action, commandAnswer](
                                                                   const QHttpServerRequest& request,
                                                                   const std::shared_ptr<DeferredAnswer>& answer) {
                          bool ok = false;
                          const QJsonObject params = parseJsonBody(request, &ok);
                          if (!ok)
                              return answer->send(errorResponse(QStringLiteral("invalid_json"), StatusCode::BadRequest));
                          dispatcher->dispatch(action, params, commandAnswer(answer));
                      }));
    };
    const auto removeRoute = [server, dispatcher, commandAnswer](const QString& path, const QString& action) {
        server->route<CheckedArgRule>(path, Method::Delete, PathArg::Text,
                                      answeredLater<const QString&>([dispatcher, action, commandAnswer](
                                                                        const QString& id,
                                                                        const std::shared_ptr<DeferredAnswer>& answer) {
                                          dispatcher->dispatch(action, QJsonObject{{QStringLiteral("id"), id}},
                                                               commandAnswer(answer));
                                      }));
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

RequestWeight weighRequest(const QByteArray& route, QByteArrayView body)
{
    RequestWeight weight;
    weight.answerKey = route;
    // A route key without a method (no request line) may go anywhere: weighed as a change.
    if (route.startsWith("GET ") || route.startsWith("OPTIONS ")) {
        weight.mayChange = false;
        return weight;
    }
    if (route != "POST /v1/command" || body.size() > kReadOnlyCommandBytes)
        return weight;
    // Read as the route reads it, so that what is weighed cheap is what the route serves.
    ipc::CommandRequest command;
    ipc::DispatchResult refusal;
    if (!ipc::readCommandRequest(body.toByteArray(), &command, &refusal) || !ipc::actionKnown(command.action))
        return weight;
    weight.mayChange = !ipc::actionOnlyReads(command.action);
    // Only the dispatcher's own names: a client cannot make keys of its own.
    weight.answerKey = route + ' ' + command.action.toUtf8();
    weight.answersSmall = ipc::actionAnswersSmall(command.action);
    return weight;
}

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
    // The mapping table that list_mapping_rules answers, as GET /api/v1/mapping/list does: the same for
    // every client until the table changes.
    server->route(QStringLiteral("/v1/command"), Method::Post,
                  answeredLater<const QHttpServerRequest&>([dispatcher, table = std::make_shared<SharedAnswer>()](
                                                               const QHttpServerRequest& request,
                                                               const std::shared_ptr<DeferredAnswer>& answer) {
                      handleExecuteCommandHttpBody(request.body(), *dispatcher, *table, [answer](CommandHttpReply reply) {
                          QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
                          for (const auto& [name, value] : kCorsHeaders)
                              headers.append(std::pair(QByteArray(name), QByteArray(value)));
                          answer->send(reply.status, headers, reply.body);
                      });
                  }));

    registerCorsPreflightRoutes(server);
    registerDiscoveryRoutes(server);
    registerMappingRoutes(server);
    registerDeviceRoutes(server);
    registerRuleRoutes(server, dispatcher);
    registerPipelineRoutes(server, options.backends);
    registerPluginRoutes(server, options.backends);
    registerMetadataRoutes(server);
    registerProfileRoutes(server);

    server->setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        jsonResponse(QJsonObject{{QStringLiteral("error"), QStringLiteral("not_found")}}, StatusCode::NotFound)
            .write(std::move(responder));
    });
}

} // namespace quarnel::api::http
