// The REST API under load from wrk on loopback: requests per second and p99 latency of its routes,
// each with 1 and 64 connections (binds: 1 and 128), 3 seconds each.
//
//   BM_Http/health/<connections>           GET /health
//   BM_Http/pipeline_status/<connections>  GET /api/v1/pipeline/status of a running engine with the
//                                          Modbus RTU plug-in loaded
//   BM_Http/command_get_status/<connections>  POST /v1/command {"action": "get_status"}
//   BM_Http/discovery_samples/<connections>  GET /api/v1/discovery/samples?limit=500 with a full pool
//                                          (4,096 samples) and 4,096 mappings to leave out
//   BM_Http/mapping_list/<connections>     GET /api/v1/mapping/list with 4,096 mappings, the most
//                                          the daemon stores
//   BM_Http/health_qt_only/<connections>   GET /health of a bare QHttpServer on a plain QTcpServer
//                                          on the same thread, run right after BM_Http/health: what
//                                          the API adds on top of Qt's own cost
//   BM_Http/bind/<connections>             POST /api/v1/mapping/bind, 1 and 128 connections, each
//                                          pipelining 8 binds that rotate over the keys of a table of
//                                          1,000 mappings (so it stays at 1,000): every bind rewrites
//                                          and syncs runtime_mappings.json before it is answered
//   BM_Http/patch_node/<connections>/<nodes>  PATCH /api/v1/device-tree/nodes/<id> on a device tree
//                                          of 300 or 3,000 hot-plugged devices (about 700 bytes each
//                                          as stored), renames that rotate over the nodes, each node
//                                          alternately given a longer name and its short one back (a
//                                          rename that grows the node is the dearest edit): one
//                                          connection sending one at a time, whose patch_us is the
//                                          time of one PATCH, and 128 connections pipelining 8 each
//
// Run with --benchmark_filter=bind for the binds alone, patch_node for the PATCHes. The figure to read
// is ok_per_s, whole 2xx answers a second.
//
// The server runs as in the daemon: one RestApiServer on one thread's event loop, behind its
// connection-limiting listener. Here that thread is a worker thread, so that wrk can be waited for
// on the main thread. wrk (Debian package) must be installed; the counters are wrk's own figures.
// REST_API_BENCH_SHOW_WRK=1 prints wrk's own output for each run; REST_API_BENCH_SECONDS=<n> runs
// each for n seconds instead of 3.
// With one connection, max_ms bounds from above how long one request held the server's thread.
// stall_ms measures it on that thread itself: the longest gap between two turns of a 1 ms timer
// there while wrk ran, which is how long a serial port read waits behind the requests on the
// daemon's main thread (1 ms of it is the timer's own period).

#include "api/http/RestApiServer.h"
#include "core/files/StoredLimits.h"
#include "core/memory/MemoryPool.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHttpServer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using quarnel::api::http::RestApiBackends;
using quarnel::api::http::RestApiServer;
using quarnel::core::memory::MemoryPool;
using quarnel::core::plugin_system::PluginHost;
using quarnel::core::plugin_system::PluginManager;
using quarnel::message_bus::pipeline::PipelineEngine;

// The longest gap between two turns of a 1 ms timer on the server's thread since the last reset.
// Lives on that thread; reset and read from the benchmark's thread.
struct StallProbe {
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastNs = 0; // server thread only
    std::atomic<bool> resetRequested{true};
    std::atomic<qint64> longestGapNs{0};

    void start()
    {
        clock.start();
        timer.setTimerType(Qt::PreciseTimer);
        timer.callOnTimeout([this] {
            const qint64 now = clock.nsecsElapsed();
            if (resetRequested.exchange(false)) {
                longestGapNs.store(0);
                lastNs = now;
                return;
            }
            longestGapNs.store(std::max(longestGapNs.load(), now - lastNs));
            lastNs = now;
        });
        timer.start(1);
    }
};

// The mapping table's keys, from the first on, and the part of it that the bind runs keep.
constexpr quint64 kFirstMappingKey = 100'001;
constexpr quint64 kBindTableSize = 1'000;
// Binds that each connection sends before it reads their answers.
constexpr int kBindPipelineDepth = 8;

// PATCHes that each connection sends before it reads their answers, beside more than one connection.
constexpr int kPatchPipelineDepth = 8;

// One device of the PATCH runs' tree, as hot-plug records it; every tenth is a serial line that is
// switched off, so that the tree has serial nodes for the serial reconcile to look at and opens no
// port.
QJsonObject benchNode(int k)
{
    const bool serial = k % 10 == 0;
    const QString tty = QStringLiteral("/dev/ttyUSB%1").arg(k);
    return QJsonObject{
        {"id", QStringLiteral("node%1").arg(k)},
        {"name", QStringLiteral("Line %1").arg(k)},
        {"type", serial ? "serial" : "usb"},
        {"endpoint", serial ? tty : QStringLiteral("/dev/bus/usb/001/%1").arg(k, 3, 10, QLatin1Char('0'))},
        {"enabled", !serial},
        {"params",
         QJsonObject{{"stableKey", QStringLiteral("usb|serial|FT%1A0B1C2").arg(k, 6, 10, QLatin1Char('0'))},
                     {"online", true},
                     {"lastSeenTs", "2026-12-01T08:30:00Z"},
                     {"vid", "0403"},
                     {"pid", "6001"},
                     {"serial", QStringLiteral("FT%1A0B1C2").arg(k, 6, 10, QLatin1Char('0'))},
                     {"vendor", "FTDI"},
                     {"model", "FT232R USB UART"},
                     {"subsystem", serial ? "tty" : "usb"},
                     {"devicePath", QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%1/1-%1:1.0").arg(k)},
                     {"devnode", serial ? tty : QStringLiteral("/dev/bus/usb/001/%1").arg(k, 3, 10, QLatin1Char('0'))},
                     {"assetId", QStringLiteral("PLANT-A/HALL-2/LINE-%1").arg(k)},
                     {"treeRole", "field-device"}}}};
}

QJsonArray benchTree(int nodes)
{
    QJsonArray tree;
    for (int k = 0; k < nodes; ++k)
        tree.append(benchNode(k));
    return tree;
}

quarnel::message_bus::pipeline::MappingRule tableRule(quint64 key)
{
    quarnel::message_bus::pipeline::MappingRule rule;
    rule.compositeKey = key;
    rule.domPath = QStringLiteral("plant/line%1/value").arg(key);
    rule.unit = QStringLiteral("bar");
    rule.metadataId = QStringLiteral("m.pressure");
    return rule;
}

// One server for the whole program, on its own thread.
struct Rig {
    QTemporaryDir dir;
    std::shared_ptr<PluginManager> manager = std::make_shared<PluginManager>();
    std::unique_ptr<PluginHost> host;
    std::unique_ptr<PipelineEngine> engine;
    QThread thread;
    // Lives on `thread`: calls queued to it run there.
    std::unique_ptr<QObject> threadContext = std::make_unique<QObject>();
    RestApiServer* server = nullptr;
    QHttpServer* bare = nullptr;
    StallProbe* probe = nullptr;
    quint16 port = 0;
    quint16 barePort = 0;
    QString postScript;
    QString bindScript;
    int treeNodes = 0; // the device bus's tree; 0 before the first PATCH run
    std::string error;

    bool start()
    {
        host = std::make_unique<PluginHost>(manager);
        QString loadError;
        if (!host->loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &loadError)) {
            error = "plug-in: " + loadError.toStdString();
            return false;
        }
        engine = std::make_unique<PipelineEngine>(4096);
        engine->setMemoryPool(std::make_shared<MemoryPool>(4096, 4096));
        engine->setPluginManager(manager);
        engine->start();

        // A full discovery pool and a full mapping table (keys apart from the samples').
        using namespace quarnel::message_bus::pipeline;
        DiscoveryPool& pool = DiscoveryPool::instance();
        pool.startSniffing(0);
        for (quint64 key = 1; key <= 4096; ++key) {
            pool.reportUnmapped({key, 77, quarnel::core::models::ProtocolType::MODBUS_RTU, 1, quint16(key), double(key), 0,
                                 1'700'000'000'000 + qint64(key), 0});
        }
        for (quint64 key = kFirstMappingKey; key < kFirstMappingKey + quint64(quarnel::core::files::kMaxMappings); ++key)
            MappingRegistry::instance().upsert(tableRule(key));

        // The command dispatcher reads only registries for get_status; its files would go here.
        quarnel::device_bus::DeviceBus::instance().setConfigPath(dir.filePath(QStringLiteral("daemon_config.json")));
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        QFile config(dir.filePath(QStringLiteral("daemon_config.json")));
        config.open(QIODevice::WriteOnly);
        config.write(QJsonDocument(QJsonObject{{"api", QJsonObject{{"http", QJsonObject{{"enabled", true}, {"port", int(port)}}}}}}).toJson());
        config.close();

        postScript = dir.filePath(QStringLiteral("get_status.lua"));
        QFile script(postScript);
        script.open(QIODevice::WriteOnly);
        script.write("wrk.method = \"POST\"\n"
                     "wrk.body = '{\"action\": \"get_status\"}'\n"
                     "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
        script.close();

        bindScript = dir.filePath(QStringLiteral("bind.lua"));
        QFile binds(bindScript);
        binds.open(QIODevice::WriteOnly);
        binds.write(QByteArrayLiteral("local depth = ") + QByteArray::number(kBindPipelineDepth)
                    + "\nlocal first = " + QByteArray::number(kFirstMappingKey)
                    + "\nlocal keys = " + QByteArray::number(kBindTableSize)
                    + "\nlocal counter = 0\n"
                      "request = function()\n"
                      "  local batch = {}\n"
                      "  for i = 1, depth do\n"
                      "    local key = first + (counter % keys)\n"
                      "    counter = counter + 1\n"
                      "    batch[i] = wrk.format(\"POST\", \"/api/v1/mapping/bind\", {[\"Content-Type\"] = \"application/json\"},\n"
                      "      '{\"compositeKey\": \"' .. key .. '\", \"domPath\": \"plant/line' .. key .. '/value\", "
                      "\"unit\": \"bar\", \"metadataId\": \"m.pressure\"}')\n"
                      "  end\n"
                      "  return table.concat(batch)\n"
                      "end\n");
        binds.close();

        // The device bus watches no hot-plug source here: the runs alone change the tree.
        quarnel::device_bus::DeviceBus::instance().setMonitorFactory(
            [] { return std::vector<std::unique_ptr<quarnel::device_bus::monitor::IDeviceMonitor>>(); });

        threadContext->moveToThread(&thread);
        thread.start();
        bool started = false;
        QString startError;
        PipelineEngine* enginePtr = engine.get();
        std::shared_ptr<PluginManager> managerPtr = manager;
        QMetaObject::invokeMethod(
            threadContext.get(),
            [&] {
                server = new RestApiServer();
                RestApiBackends backends;
                backends.pipelineEngine = [enginePtr] { return enginePtr; };
                backends.pluginManager = [managerPtr] { return managerPtr; };
                server->setBackends(backends);
                started = server->tryStartFromConfigFile(dir.filePath(QStringLiteral("daemon_config.json")), &startError);
                bare = new QHttpServer();
                bare->route(QStringLiteral("/health"), QHttpServerRequest::Method::Get,
                            [] { return QHttpServerResponse(QJsonObject{{QStringLiteral("ok"), true}}); });
                barePort = bare->listen(QHostAddress::LocalHost, 0);
                probe = new StallProbe();
                probe->start();
            },
            Qt::BlockingQueuedConnection);
        if (!started)
            error = "server: " + startError.toStdString();
        return started;
    }

    ~Rig()
    {
        if (thread.isRunning()) {
            QMetaObject::invokeMethod(
                threadContext.get(), [this] {
                    quarnel::device_bus::DeviceBus::instance().shutdown();
                    delete server;
                    delete bare;
                    delete probe;
                }, Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        }
        if (engine)
            engine->stop();
    }
};

Rig* g_rig = nullptr;

// wrk's latency figures ("812.00us", "1.20ms", "1.01s") in milliseconds.
double toMs(const std::string& value, const std::string& unit)
{
    const double v = std::stod(value);
    if (unit == "us")
        return v / 1000.0;
    if (unit == "s")
        return v * 1000.0;
    if (unit == "m")
        return v * 60000.0;
    return v;
}

// One run of wrk on the path, with the Lua script when one is named; wrk's figures as counters.
void runWrk(benchmark::State& state, const char* path, const QString& script, bool bare)
{
    const int connections = int(state.range(0));
    const int threads = connections == 1 ? 1 : 2;
    // A slow route answers no request within 3 s when 64 answers are written at once;
    // REST_API_BENCH_SECONDS runs each benchmark longer.
    const char* seconds = std::getenv("REST_API_BENCH_SECONDS");
    const std::string duration = seconds && std::atoi(seconds) > 0 ? std::to_string(std::atoi(seconds)) : "3";
    std::string command = "wrk --latency --timeout 10s -d " + duration + "s -t " + std::to_string(threads) + " -c "
        + std::to_string(connections);
    if (!script.isEmpty())
        command += " -s '" + script.toStdString() + "'";
    command += " http://127.0.0.1:" + std::to_string(bare ? g_rig->barePort : g_rig->port) + path + " 2>&1";

    std::string output;
    for (auto _ : state) {
        output.clear();
        g_rig->probe->resetRequested.store(true);
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("wrk could not be started");
            return;
        }
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        if (pclose(pipe) != 0) {
            state.SkipWithError(("wrk failed: " + output).c_str());
            return;
        }
    }
    state.counters["stall_ms"] = double(g_rig->probe->longestGapNs.load()) / 1e6;
    if (std::getenv("REST_API_BENCH_SHOW_WRK"))
        std::fprintf(stderr, "%s\n", output.c_str());
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        state.counters["req_per_s"] = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)")))
        state.counters["p99_ms"] = toMs(match[1], match[2]);
    if (std::regex_search(output, match, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)")))
        state.counters["p50_ms"] = toMs(match[1], match[2]);
    // "Latency   avg   stdev   max   +/- stdev"
    if (std::regex_search(output, match,
                          std::regex(R"(Latency\s+[0-9.]+(?:us|ms|s|m)\s+[0-9.]+(?:us|ms|s|m)\s+([0-9.]+)(us|ms|s|m)\b)")))
        state.counters["max_ms"] = toMs(match[1], match[2]);
    // Answers other than 2xx, and requests that timed out (after 10 s) or failed, are counted
    // beside the figures rather than hidden: a slow route under 64 connections times out.
    state.counters["non_2xx"] = 0;
    state.counters["socket_errors"] = 0;
    if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
        state.counters["non_2xx"] = std::stod(match[1]);
    // Whole 2xx answers a second: what a client got, where req_per_s also counts the 503s.
    if (std::regex_search(output, match, std::regex(R"(([0-9]+) requests in ([0-9.]+)(us|ms|s|m)\b)")))
        state.counters["ok_per_s"] = (std::stod(match[1]) - state.counters["non_2xx"]) / (toMs(match[2], match[3]) / 1000.0);
    if (std::regex_search(output, match,
                          std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))"))) {
        state.counters["socket_errors"] =
            std::stod(match[1]) + std::stod(match[2]) + std::stod(match[3]) + std::stod(match[4]);
    }
}

void BM_Http(benchmark::State& state, const char* path, bool post, bool bare)
{
    runWrk(state, path, post ? g_rig->postScript : QString(), bare);
}

// Binds on a table of 1,000 mappings: the rest of the full table is taken out for the run and put
// back after it.
void BM_HttpBind(benchmark::State& state)
{
    using quarnel::message_bus::pipeline::MappingRegistry;
    const quint64 end = kFirstMappingKey + quint64(quarnel::core::files::kMaxMappings);
    for (quint64 key = kFirstMappingKey + kBindTableSize; key < end; ++key)
        MappingRegistry::instance().remove(key);
    runWrk(state, "/api/v1/mapping/bind", g_rig->bindScript, false);
    for (quint64 key = kFirstMappingKey + kBindTableSize; key < end; ++key)
        MappingRegistry::instance().upsert(tableRule(key));
}

// The device bus started on a tree of `nodes` devices on the server's thread, which is its main
// thread; the previous tree, if any, is dropped unsaved (the bus has no tree file here).
bool useTree(int nodes)
{
    if (g_rig->treeNodes == nodes)
        return true;
    bool started = false;
    QMetaObject::invokeMethod(
        g_rig->threadContext.get(),
        [&] {
            quarnel::device_bus::DeviceBus& bus = quarnel::device_bus::DeviceBus::instance();
            bus.shutdown();
            started = bus.initialize(QJsonObject{{"device_tree", benchTree(nodes)}});
        },
        Qt::BlockingQueuedConnection);
    g_rig->treeNodes = started ? nodes : 0;
    return started;
}

// A wrk script that renames nodes node0 .. node<nodes - 1> in turn, `depth` PATCHes at a time: each
// pass over the tree alternately lengthens every name and gives the short one back.
QString patchScript(int nodes, int depth)
{
    const QString path = g_rig->dir.filePath(QStringLiteral("patch-%1-%2.lua").arg(nodes).arg(depth));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write(QByteArrayLiteral("local depth = ") + QByteArray::number(depth)
                 + "\nlocal nodes = " + QByteArray::number(nodes)
                 + "\nlocal counter = 0\n"
                   "request = function()\n"
                   "  local batch = {}\n"
                   "  for i = 1, depth do\n"
                   "    local k = counter % nodes\n"
                   "    local name = 'Line ' .. k\n"
                   "    if math.floor(counter / nodes) % 2 == 0 then\n"
                   "      name = name .. ', renamed by the operator to a name longer than the one it had'\n"
                   "    end\n"
                   "    counter = counter + 1\n"
                   "    batch[i] = wrk.format(\"PATCH\", \"/api/v1/device-tree/nodes/node\" .. k,\n"
                   "      {[\"Content-Type\"] = \"application/json\"}, '{\"name\": \"' .. name .. '\"}')\n"
                   "  end\n"
                   "  return table.concat(batch)\n"
                   "end\n");
    return path;
}

// range(0): connections, range(1): nodes in the tree.
void BM_HttpPatchNode(benchmark::State& state)
{
    const int connections = int(state.range(0));
    const int nodes = int(state.range(1));
    if (!useTree(nodes)) {
        state.SkipWithError("the device bus did not start");
        return;
    }
    runWrk(state, "/api/v1/device-tree/nodes/node0", patchScript(nodes, connections == 1 ? 1 : kPatchPipelineDepth),
           false);
    state.counters["nodes"] = nodes;
    if (connections == 1 && state.counters["ok_per_s"] > 0)
        state.counters["patch_us"] = 1e6 / state.counters["ok_per_s"];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Per-request log lines would measure the logger.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\nquarnel.pipeline.datapoints=false"));
    Rig rig;
    if (!rig.start()) {
        std::fprintf(stderr, "rest_api_http: %s\n", rig.error.c_str());
        return 1;
    }
    g_rig = &rig;
    for (const auto& [name, path, post, bare] :
         {std::tuple{"BM_Http/health", "/health", false, false}, std::tuple{"BM_Http/health_qt_only", "/health", false, true},
          std::tuple{"BM_Http/pipeline_status", "/api/v1/pipeline/status", false, false},
          std::tuple{"BM_Http/command_get_status", "/v1/command", true, false},
          std::tuple{"BM_Http/discovery_samples", "/api/v1/discovery/samples?limit=500", false, false},
          std::tuple{"BM_Http/mapping_list", "/api/v1/mapping/list", false, false}}) {
        benchmark::RegisterBenchmark(name, BM_Http, path, post, bare)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("BM_Http/bind", BM_HttpBind)->Arg(1)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_Http/patch_node", BM_HttpPatchNode)
        ->Args({1, 300})
        ->Args({1, 3000})
        ->Args({128, 3000})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
