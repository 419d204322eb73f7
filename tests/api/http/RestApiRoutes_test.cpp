/*
 * Tests how the REST API routes answer over HTTP. Each test starts a RestApiTestServer, in some
 * tests with backends whose getters return a local engine or plugin manager. It then passes a list
 * of RouteCase entries to runCases: method, path, expected status, expected JSON body (built with
 * doc, notFound, failed and okData), and optional headers and request body. The tests cover
 * matching of paths and methods, refusal to register routes on a null argument, origin checks on
 * changing requests, pass-through of engine and manager data, and answers when a backend is
 * absent.
 */
#include "api/http/RestApiCors.h"
#include "api/http/RestApiRoutes.h"
#include "api/ipc_dbus/CommandDispatcher.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <vector>

namespace {

using quarnel::api::http::RestApiBackends;
using quarnel::core::plugin_system::PluginHost;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::pipeline::PipelineEngine;
using quarnel::test::HttpClient;
using quarnel::test::HttpReply;
using quarnel::test::RestApiTestServer;

using namespace quarnel::test::routes;

// Matching is exact on path and method. A trailing slash or a wrong method gives 404, and a query
// string is not part of the path. OPTIONS gives 204 with no body only on paths that are routes.
TEST(RestApiRoutes, HealthPreflightAndUnknownPaths)
{
    RestApiTestServer server;
    // A failed start has nothing to test, so the test ends here and prints the server's error
    // text.
    ASSERT_TRUE(server.started) << server.error.toStdString();

    // One-segment arguments of any text get 204, while "x/y" adds a segment and gets 404. A
    // decoded %2F gets 404 as well, like the control characters.
    std::vector<RouteCase> cases = {
        {"GET", "/health", 200, doc({{"ok", true}})},
        {"GET", "/health/", 404, doc(notFound())},
        {"POST", "/health", 404, doc(notFound())},
        {"GET", "/v1/command", 404, doc(notFound())},
        {"GET", "/nope", 404, doc(notFound())},
        {"OPTIONS", "/nope", 404, doc(notFound())},
        {"OPTIONS", "/api/v1/rules", 404, doc(notFound())},
        {"DELETE", "/api/v1/rules/filter", 404, doc(notFound())},
        {"GET", "/api/v1/pipeline/counters/clear", 404, doc(notFound())},
        {"GET", "/health?x=1", 200, doc({{"ok", true}})},
        // Decoded path arguments with control characters match no route.
        {"OPTIONS", "/api/v1/rules/filter/a%00b", 404, doc(notFound())},
        {"OPTIONS", "/api/v1/rules/filter/a%0Ab", 404, doc(notFound())},
        {"OPTIONS", "/api/v1/rules/filter/a%2Fb", 404, doc(notFound())},
        // Any segment, also a non-number for the device route, and blanks or percent signs.
        {"OPTIONS", "/api/v1/devices/not-a-number", 204, {}},
        {"OPTIONS", "/api/v1/rules/filter/with%20blank%25", 204, {}},
        {"OPTIONS", "/api/v1/rules/filter/x/y", 404, doc(notFound())},
    };
    // Every route path, with sample values in the argument segments. Each one gets an OPTIONS case
    // expecting 204 and an empty body.
    const char* const preflightPaths[] = {
        "/health", "/v1/status", "/v1/command", "/api/v1/discovery/start", "/api/v1/discovery/stop",
        "/api/v1/discovery/status", "/api/v1/discovery/clear", "/api/v1/discovery/samples", "/api/v1/mapping/bind",
        "/api/v1/mapping/unbind", "/api/v1/mapping/list", "/api/v1/device-tree", "/api/v1/devices",
        "/api/v1/devices/17", "/api/v1/device-tree/nodes/node-1", "/api/v1/rules/status", "/api/v1/rules/filter",
        "/api/v1/rules/filter/r1", "/api/v1/rules/transform", "/api/v1/rules/transform/t1", "/api/v1/pipeline/status",
        "/api/v1/pipeline/counters", "/api/v1/pipeline/counters/clear", "/api/v1/pipeline/config", "/api/v1/plugins",
        "/api/v1/plugins/protocols", "/api/v1/plugins/mappers", "/api/v1/metadata", "/api/v1/metadata/m1",
        "/api/v1/profiles", "/api/v1/profiles/p1",
    };
    for (const char* path : preflightPaths)
        cases.push_back({"OPTIONS", path, 204, {}});
    runCases(server, cases);
}

TEST(RestApiRoutes, NothingIsRegisteredWithoutServerContextOrDispatcher)
{
    quarnel::api::ipc::CommandDispatcher dispatcher;
    QObject context;
    QHttpServer http;
    // Each call has a different argument null: dispatcher, then context, then server. Each must
    // install nothing, so /health, which gives 200 above, gives 404 here.
    quarnel::api::http::registerQuarnelRestApiRoutes(&http, &context, nullptr, {});
    quarnel::api::http::registerQuarnelRestApiRoutes(&http, nullptr, &dispatcher, {});
    quarnel::api::http::registerQuarnelRestApiRoutes(nullptr, &context, &dispatcher, {});
    // Port 0 lets the system pick a free port, and listen returns 0 on failure, hence the check
    // below.
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    // Qt's own answer for a request no route takes: no CORS headers, so none of ours is installed.
    const HttpReply reply = HttpClient().send("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port)));
    EXPECT_EQ(reply.status, 404);
    // Without CORS headers on this 404, Qt's default answer is the one being tested, not a route
    // of ours.
    EXPECT_EQ(reply.headerCount("Access-Control-Allow-Origin"), 0);
}

TEST(RestApiRoutes, ChangesFromPagesOfOriginsNotAllowedAreRefused)
{
    PipelineEngine engine(64);
    RestApiBackends backends;
    backends.pipelineEngine = [&engine] { return &engine; };
    // Exactly one origin is allowed; every other Origin value on a changing request must get 403.
    RestApiTestServer server(backends, {{"allowedOrigins", QJsonArray{"http://panel.example:8080"}}});
    ASSERT_TRUE(server.started) << server.error.toStdString();

    const Headers evil = {{"Origin", "http://evil.example"}};
    // Expected after a clear. This engine never received input, so its counters are zero both
    // before and after.
    const QJsonObject zeroCounters{{"in", 0}, {"out", 0}, {"drop", 0}, {"error", 0}, {"mergeDrop", 0}};
    // The 403 on /no/such/path shows the origin check runs before routing, because that path alone
    // would give 404. The lower-case "origin" header is still checked, since HTTP header names
    // ignore case. The literal Origin "null" is refused too.
    const std::vector<RouteCase> cases = {
        {"POST", "/v1/command", 403, doc(failed("origin_not_allowed")), evil, R"({"action": "get_status"})"},
        {"POST", "/api/v1/pipeline/counters/clear", 403, doc(failed("origin_not_allowed")), {{"origin", "http://evil.example"}}},
        {"PATCH", "/api/v1/device-tree/nodes/n1", 403, doc(failed("origin_not_allowed")), evil, "{}"},
        {"DELETE", "/api/v1/rules/filter/r1", 403, doc(failed("origin_not_allowed")), evil},
        {"POST", "/no/such/path", 403, doc(failed("origin_not_allowed")), evil},
        {"POST", "/api/v1/pipeline/counters/clear", 403, doc(failed("origin_not_allowed")), {{"Origin", "null"}}},
        // Compared exactly: another port or scheme is another origin.
        {"POST", "/api/v1/pipeline/counters/clear", 403, doc(failed("origin_not_allowed")), {{"Origin", "http://panel.example"}}},
        {"POST", "/api/v1/pipeline/counters/clear", 403, doc(failed("origin_not_allowed")), {{"Origin", "https://panel.example:8080"}}},
        // A listed origin and a request without an Origin header are served.
        {"POST", "/api/v1/pipeline/counters/clear", 200, doc(okData(zeroCounters)), {{"Origin", "http://panel.example:8080"}}},
        {"POST", "/api/v1/pipeline/counters/clear", 200, doc(okData(zeroCounters))},
        // Reads and preflights stay open to every page.
        {"GET", "/health", 200, doc({{"ok", true}}), evil},
        {"GET", "/api/v1/pipeline/counters", 200, doc(okData(zeroCounters)), evil},
        {"OPTIONS", "/v1/command", 204, {}, evil},
    };
    // GET, HEAD-free reads and OPTIONS with the refused origin still succeed, so only changing
    // methods are checked.
    runCases(server, cases);
}

TEST(RestApiRoutes, PipelineAndPluginRoutesPassOnWhatTheEngineAndManagerReport)
{
    auto manager = std::make_shared<PluginManager>();
    PluginHost host(manager);
    QString loadError;
    // The plugin path is a compile-time definition. This one plugin must supply exactly one
    // parser, one framer and one mapper for the expectations below to hold.
    ASSERT_TRUE(host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &loadError)) << loadError.toStdString();
    ASSERT_EQ(manager->protocolPluginsSnapshot().size(), 1);
    ASSERT_EQ(manager->protocolFramerPluginsSnapshot().size(), 1);
    ASSERT_EQ(manager->protocolMapperPluginsSnapshot().size(), 1);

    PipelineEngine engine(64);
    engine.setPluginManager(manager);
    // A stopped engine refuses and counts a chunk, so the counters have something to clear.
    engine.enqueueIngress({});
    // The drop counter is 1 before the server starts. The clear case below therefore really
    // changes something.
    ASSERT_EQ(engine.countersJson().value("drop").toInteger(), 1);

    RestApiBackends backends;
    // Captured by reference. The engine is declared before the server, so it is destroyed after it
    // and outlives every request.
    backends.pipelineEngine = [&engine] { return &engine; };
    // Captures the shared pointer by value, so the getter keeps the manager alive on its own.
    backends.pluginManager = [manager] { return manager; };
    RestApiTestServer server(backends);
    ASSERT_TRUE(server.started) << server.error.toStdString();

    // The expected /api/v1/plugins body concatenates the three snapshots in parser, framer, mapper
    // order.
    QJsonArray allPlugins;
    for (const auto& part : {manager->protocolPluginsSnapshot(), manager->protocolFramerPluginsSnapshot(),
                             manager->protocolMapperPluginsSnapshot()}) {
        for (const QJsonValue& plugin : part)
            allPlugins.append(plugin);
    }
    const QJsonObject zeroCounters{{"in", 0}, {"out", 0}, {"drop", 0}, {"error", 0}, {"mergeDrop", 0}};
    // Expected bodies are computed now, before any request. The first counters case expects drop
    // 1, and only after the clear does it expect zeros, so the order of these cases matters. The
    // clear route answers with zeros whatever its body holds.
    const std::vector<RouteCase> cases = {
        {"GET", "/api/v1/pipeline/status", 200, doc(okData(engine.status()))},
        {"GET", "/api/v1/pipeline/counters", 200, doc(okData(engine.countersJson()))},
        {"GET", "/api/v1/pipeline/config", 200, doc(okData(engine.runtimeConfigJson()))},
        {"POST", "/api/v1/pipeline/counters/clear", 200, doc(okData(zeroCounters)), {}, "ignored body"},
        {"GET", "/api/v1/pipeline/counters", 200, doc(okData(zeroCounters))},
        {"GET", "/api/v1/plugins", 200, doc(okData(allPlugins))},
        {"GET", "/api/v1/plugins/protocols", 200, doc(okData(manager->protocolCapabilitiesSnapshot()))},
        {"GET", "/api/v1/plugins/mappers", 200, doc(okData(manager->protocolMapperPluginsSnapshot()))},
    };
    runCases(server, cases);
    // Parser first, then framer, then mapper.
    ASSERT_EQ(allPlugins.size(), 3);
    EXPECT_EQ(allPlugins.at(0).toObject().value("category"), "parser");
    EXPECT_EQ(allPlugins.at(1).toObject().value("category"), "framer");
    EXPECT_EQ(allPlugins.at(2).toObject().value("category"), "mapper");
}

// A getter that returns null, or no getter at all, gives 503 with a backend-specific code. A
// present but empty manager gives 200 with empty arrays.
TEST(RestApiRoutes, MissingEngineOrManagerAnswers503AndAnEmptyManagerEmptyLists)
{
    auto empty = std::make_shared<PluginManager>();
    RestApiBackends onlyManager;
    // The engine getter exists but returns nullptr, and that alone must give pipeline_unavailable.
    onlyManager.pipelineEngine = [] { return nullptr; };
    onlyManager.pluginManager = [empty] { return empty; };
    RestApiTestServer withEmptyManager(onlyManager);
    ASSERT_TRUE(withEmptyManager.started) << withEmptyManager.error.toStdString();
    runCases(withEmptyManager, {
                                   {"GET", "/api/v1/pipeline/status", 503, doc(failed("pipeline_unavailable"))},
                                   {"GET", "/api/v1/pipeline/counters", 503, doc(failed("pipeline_unavailable"))},
                                   {"POST", "/api/v1/pipeline/counters/clear", 503, doc(failed("pipeline_unavailable"))},
                                   {"GET", "/api/v1/pipeline/config", 503, doc(failed("pipeline_unavailable"))},
                                   {"GET", "/api/v1/plugins", 200, doc(okData(QJsonArray()))},
                                   {"GET", "/api/v1/plugins/protocols", 200, doc(okData(QJsonArray()))},
                                   {"GET", "/api/v1/plugins/mappers", 200, doc(okData(QJsonArray()))},
                               });

    // Built without backends, so there is no plugin manager getter at all.
    RestApiTestServer withNothing;
    ASSERT_TRUE(withNothing.started) << withNothing.error.toStdString();
    runCases(withNothing, {
                              {"GET", "/api/v1/plugins", 503, doc(failed("plugin_manager_unavailable"))},
                              {"GET", "/api/v1/plugins/protocols", 503, doc(failed("plugin_manager_unavailable"))},
                              {"GET", "/api/v1/plugins/mappers", 503, doc(failed("plugin_manager_unavailable"))},
                          });
}

} // namespace
