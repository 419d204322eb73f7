#include "core/CoreService.h"
#include "core/files/JsonParser.h"
#include "core/files/StoredLimits.h"
#include "core/logging/LineBudget.h"
#include "core/models/RawBusMessage.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "hardware/drivers/serial/SerialEndpoint.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "support/ConfigDirFixture.h"
#include "support/DevScratchDir.h"
#include "support/FakeTtyTables.h"
#include "support/LogRecorder.h"
#include "support/OpenWatch.h"
#include "support/PtyPair.h"
#include "support/RoundTripTexts.h"
#include "support/RuntimeRig.h"

#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <termios.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using quarnel::device_bus::DeviceBus;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::test::DevScratchDir;
using quarnel::test::FakeTtyTables;
using quarnel::test::HttpClient;
using quarnel::test::HttpReply;
using quarnel::test::OpenWatch;
using quarnel::test::PtyPair;
using quarnel::test::readFile;
using quarnel::test::RestApiTestServer;
using quarnel::test::serialNode;
using quarnel::test::serveEventsUntil;
using namespace quarnel::test::routes;
namespace files = quarnel::core::files;

// The routes read the process-wide device bus. Each test starts it on a tree of its own, in a
// configuration directory that HOME points to as well, without the machine's hot-plug sources, and
// shuts it down again (which saves the tree when the routes marked it dirty).
class RestApiDeviceRoutesTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(server.started) << server.error.toStdString();
        savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(configDir.path()));
        DeviceBus& bus = DeviceBus::instance();
        bus.setDeviceTreePath(treeFile());
        bus.setMonitorFactory([] { return std::vector<std::unique_ptr<quarnel::device_bus::monitor::IDeviceMonitor>>(); });
        DiscoveryPool::instance().stopSniffing();
        DiscoveryPool::instance().clear();
    }
    void TearDown() override
    {
        DeviceBus::instance().shutdown();
        DeviceBus::instance().setDeviceTreePath(QString());
        DiscoveryPool::instance().stopSniffing();
        DiscoveryPool::instance().clear();
        qputenv("HOME", savedHome);
        ConfigDirTest::TearDown();
    }

    bool startBus(const QJsonArray& nodes, bool withPlugin = false)
    {
        return DeviceBus::instance().initialize(quarnel::test::runtimeRoot(nodes, withPlugin));
    }
    QString treeFile() const { return configFile(QStringLiteral("device_tree.json")); }
    // Shuts the bus down, which saves the tree, and starts it again on the tree the start reads from
    // the file, after the file's owner made the edit given.
    bool restartOnSavedTree(const std::function<void(QJsonArray&)>& ownersEdit = {})
    {
        DeviceBus::instance().shutdown();
        quarnel::core::RootConfiguration read;
        if (!quarnel::core::readRootConfiguration(configFile(QStringLiteral("daemon_config.json")), treeFile(), read))
            return false;
        QJsonArray nodes = read.root.value(QStringLiteral("device_tree")).toArray();
        if (ownersEdit)
            ownersEdit(nodes);
        return startBus(nodes);
    }
    HttpReply patch(const QString& id, const QByteArray& body)
    {
        return client.send("PATCH", server.url(QStringLiteral("/api/v1/device-tree/nodes/") + id), body);
    }
    // The answer's "data"; a request that was not answered, or answered otherwise than 200, fails the
    // test: its empty data would read as an empty list or tree.
    QJsonValue get(const QString& path)
    {
        const HttpReply reply = client.send("GET", server.url(path));
        EXPECT_EQ(reply.status, 200) << "GET " << path.toStdString() << ": " << reply.error.toStdString() << ' '
                                     << reply.body.toStdString();
        return reply.json().value("data");
    }
    QJsonArray devicesOn(const QString& endpoint)
    {
        QJsonArray found;
        for (const QJsonValue& device : get("/api/v1/devices").toArray()) {
            if (device.toObject().value("endpoint").toString() == endpoint)
                found.append(device);
        }
        return found;
    }

    RestApiTestServer server;
    HttpClient client;
    QByteArray savedHome;
};

QJsonObject networkNode()
{
    return {{"id", "eth"},
            {"type", "network"},
            {"endpoint", "eth0"},
            {"enabled", true},
            {"params", QJsonObject{{"stableKey", "net:eth0"}, {"online", true}, {"lastSeenTs", "2026-12-01T00:00:00Z"}}}};
}

QJsonObject groupNode()
{
    return {{"id", "group"}, {"name", "Plant"}, {"type", "virtual"}, {"enabled", true}, {"children", QJsonArray{"eth", "line"}}};
}

// The answer form of a node: every key, empty ones included.
QJsonObject httpForm(const QJsonObject& treeForm)
{
    QJsonObject form{{"name", ""}, {"type", ""}, {"endpoint", ""}, {"driver", ""}, {"capabilitiesRef", ""},
                     {"params", QJsonObject()}, {"children", QJsonArray()}};
    for (auto it = treeForm.begin(); it != treeForm.end(); ++it)
        form.insert(it.key(), it.value());
    return form;
}

// A refused edit: the error code, and why.
QJsonObject failedWith(const char* code, const QString& reason)
{
    QJsonObject answer = failed(code);
    answer.insert("reason", reason);
    return answer;
}

QJsonObject refusedEndpoint(const char* reason)
{
    return failedWith("invalid_endpoint", QString::fromUtf8(reason));
}

QByteArray body(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A JSON value of `levels` nested arrays around a number.
QByteArray nestedArrays(int levels)
{
    return QByteArray(levels, '[') + "1" + QByteArray(levels, ']');
}

// Before the device bus ever started there is no tree and no device. Runs first in this program:
// once started, the process-wide bus keeps its tree.
TEST_F(RestApiDeviceRoutesTest, WithoutAStartedDeviceBusTheTreeIsUnavailable)
{
    if (DeviceBus::instance().deviceTreeModel())
        GTEST_SKIP() << "the device bus of this process was started by an earlier test";
    runCases(server, {
                         {"GET", "/api/v1/device-tree", 503, doc(failed("device_tree_unavailable"))},
                         {"GET", "/api/v1/devices", 200, doc(okData(QJsonArray()))},
                         {"GET", "/api/v1/devices/0", 404, doc(failed("device_not_found"))},
                         {"PATCH", "/api/v1/device-tree/nodes/eth", 503, doc(failed("device_tree_unavailable")), {}, R"({"name": "x"})"},
                         // The body is checked first.
                         {"PATCH", "/api/v1/device-tree/nodes/eth", 400, doc(failed("invalid_json")), {}, "[]"},
                     });
}

// The route group in one table: every answer with its status, the CORS headers once each and its
// whole body, in the order the requests are made.
TEST_F(RestApiDeviceRoutesTest, RouteTable)
{
    PtyPair line;
    PtyPair otherSession;
    ASSERT_TRUE(line.valid() && otherSession.valid());
    const QJsonObject lineNode = serialNode("line", line.path(), false);
    ASSERT_TRUE(startBus(QJsonArray{networkNode(), lineNode, groupNode()}));

    QJsonObject eth = httpForm(networkNode());
    QJsonObject ethParams = eth.value("params").toObject();
    QJsonObject lineForm = httpForm(lineNode);
    // A key the edit does not read is listed as ignored.
    const auto listing = [](QJsonObject answer, const char* ignored) {
        if (ignored)
            answer.insert("ignoredKeys", QJsonArray{ignored});
        return answer;
    };
    const auto noMutableFields = [&](const QString& reason, const char* ignored = nullptr) {
        return doc(listing(failedWith("no_mutable_fields_provided", reason), ignored));
    };
    const QString setsNothing = QStringLiteral(
        R"(the patch sets none of "name", "type", "endpoint", "driver", "capabilitiesRef", "enabled", "children" and )"
        R"("params" (an edit never writes the "params" keys "id", "stableKey", "online" and "lastSeenTs"))");
    std::vector<RouteCase> cases = {
        // The tree in its own form: empty keys left out.
        {"GET", "/api/v1/device-tree", 200, doc(okData(QJsonArray{networkNode(), lineNode, groupNode()}))},
        {"GET", "/api/v1/devices", 200, doc(okData(QJsonArray()))},
        {"GET", "/api/v1/devices/0", 404, doc(failed("device_not_found"))},
        {"GET", "/api/v1/devices/-1", 404, doc(failed("device_not_found"))},
        // Not 32-bit integers: no route, so an id can never wrap into another device's.
        {"GET", "/api/v1/devices/4294967296", 404, doc(notFound())},
        {"GET", "/api/v1/devices/-2147483649", 404, doc(notFound())},
        {"GET", "/api/v1/devices/abc", 404, doc(notFound())},
        {"GET", "/api/v1/devices/%201", 404, doc(notFound())},
        {"GET", "/api/v1/devices/1.0", 404, doc(notFound())},
        {"OPTIONS", "/api/v1/devices/abc", 204, {}},
        {"OPTIONS", "/api/v1/device-tree/nodes/eth", 204, {}},
        {"PATCH", "/api/v1/device-tree", 404, doc(notFound()), {}, R"({"name": "x"})"},
        {"GET", "/api/v1/device-tree/nodes/eth", 404, doc(notFound())},
        // The body before the node.
        {"PATCH", "/api/v1/device-tree/nodes/nosuch", 400, doc(failed("invalid_json")), {}, "not json"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, doc(failed("invalid_json")), {}, "[]"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, doc(failed("invalid_json")), {}, ""},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, doc(failed("invalid_json")), {}, R"({"name": "x"} {})"},
        {"PATCH", "/api/v1/device-tree/nodes/nosuch", 404, doc(failed("device_tree_node_not_found")), {}, R"({"name": "x"})"},
        // A key of the wrong JSON type, named with what it needs; the patch is refused whole, also
        // beside keys that would apply (the "params" key would show in every later answer).
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("name" is 5 where a string is needed)"), {},
         R"({"name": 5})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("enabled" is 1 where a boolean is needed)"), {},
         R"({"enabled": 1})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("enabled" is "false" where a boolean is needed)"),
         {}, R"({"enabled": "false"})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("enabled" is "false" where a boolean is needed)"),
         {}, R"({"params": {"mixed": 1}, "enabled": "false"})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("params" is "x" where an object is needed)"), {},
         R"({"params": "x"})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(R"("children" is "a" where an array is needed)"), {},
         R"({"children": "a"})"},
        // Ids of another type would be dropped, leaving other children than asked for.
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400,
         noMutableFields(R"("children" is [1,2] where an array of strings is needed)"), {}, R"({"children": [1, 2]})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400,
         noMutableFields(R"("children" is ["c",3] where an array of strings is needed)"), {},
         R"({"name": "x", "children": ["c", 3]})"},
        // Nothing that applies: protected params only, a top-level id, a misspelt key.
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(setsNothing), {},
         R"({"params": {"online": false, "stableKey": "x", "id": "y", "lastSeenTs": "z", "endpointSetOverHttp": "eth0"}})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(setsNothing), {}, R"({"params": {}})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(setsNothing, "id"), {}, R"({"id": "other"})"},
        {"PATCH", "/api/v1/device-tree/nodes/eth", 400, noMutableFields(setsNothing, "enable"), {}, R"({"enable": false})"},
    };
    const auto edited = [&](const char* patchText, auto change, const char* ignored = nullptr) {
        change();
        eth.insert("params", ethParams);
        cases.push_back({"PATCH", "/api/v1/device-tree/nodes/eth", 200, doc(listing(okData(eth), ignored)), {}, patchText});
    };
    // The id never changes through an edit.
    edited(R"({"id": "other", "name": "uplink"})", [&] { eth.insert("name", "uplink"); }, "id");
    edited(R"({"children": ["a", "b", "a"]})", [&] { eth.insert("children", QJsonArray{"a", "b", "a"}); });
    edited(R"({"children": []})", [&] { eth.insert("children", QJsonArray()); });
    // Values replace whole, null included; a protected key in another letter case is a key of its own.
    edited(R"({"params": {"Online": false, "lastSeenTs": "x", "protocol": "p", "baudRate": null, "assetId": {"a": [1]}}})", [&] {
        ethParams.insert("Online", false);
        ethParams.insert("protocol", "p");
        ethParams.insert("baudRate", QJsonValue::Null);
        ethParams.insert("assetId", QJsonObject{{"a", QJsonArray{1}}});
    });
    edited(R"({"params": {"assetId": "pump"}})", [&] { ethParams.insert("assetId", "pump"); });
    // The same name again still counts as an edit.
    edited(R"({"name": "uplink"})", [] {});
    // A U+FEFF that opens a text is part of it, sent raw as much as escaped.
    edited("{\"name\": \"\xEF\xBB\xBFpatched\"}", [&] { eth.insert("name", QStringLiteral("\uFEFFpatched")); });
    // A network node may rename its interface. The endpoint is recorded as set over HTTP all the
    // same, so that a node made serial later is checked at every open; the record is the daemon's
    // own, shown nowhere.
    edited(R"({"endpoint": "eth1", "driver": "veth", "capabilitiesRef": "caps/net", "enabled": false})", [&] {
        eth.insert("endpoint", "eth1");
        eth.insert("driver", "veth");
        eth.insert("capabilitiesRef", "caps/net");
        eth.insert("enabled", false);
    });
    // A serial node may not be pointed at another session's pseudo-terminal, nor a node turned into a
    // serial one on an endpoint that is no serial line; both change nothing.
    cases.push_back({"PATCH", "/api/v1/device-tree/nodes/line", 400, doc(refusedEndpoint("is a pseudo-terminal")), {},
                     body({{"endpoint", otherSession.path()}})});
    cases.push_back({"PATCH", "/api/v1/device-tree/nodes/eth", 400, doc(refusedEndpoint("does not exist")), {},
                     R"({"type": "serial", "name": "x"})"});
    // Other keys of a serial node whose pseudo-terminal came from the tree file stay editable.
    lineForm.insert("params", QJsonObject{{"protocol", "modbus_rtu"}, {"assetId", "pump-1"}});
    cases.push_back({"PATCH", "/api/v1/device-tree/nodes/line", 200, doc(okData(lineForm)), {},
                     R"({"enabled": false, "params": {"assetId": "pump-1"}})"});
    // The tree form again: the emptied children are left out.
    QJsonObject ethTree = eth;
    ethTree.remove("children");
    QJsonObject lineTree = lineNode;
    lineTree.insert("params", lineForm.value("params"));
    cases.push_back({"GET", "/api/v1/device-tree", 200, doc(okData(QJsonArray{ethTree, lineTree, groupNode()}))});
    runCases(server, cases);
}

// A serial node may point only at a serial line within /dev that is no console and no
// pseudo-terminal; a refused edit says why and changes nothing, so the tree is not saved either.
// Checked when the edit names the endpoint or turns the node into a serial one. The machine's
// tables are replaced: a serial line and a console made by the test stand where the machine may
// have neither.
TEST_F(RestApiDeviceRoutesTest, EndpointEditsOfSerialNodesMustNameASerialLine)
{
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    const unsigned serialMajor = FakeTtyTables::kSerialMajor;
    const unsigned serialMinor = FakeTtyTables::kFakeSerialMinor;
    FakeTtyTables tables({{serialMajor, serialMinor + 1}});
    ASSERT_TRUE(tables.valid());
    const QString serialLine = dev.charDevice("line", serialMajor, serialMinor);
    const QString console = dev.charDevice("console", serialMajor, serialMinor + 1);
    PtyPair line;
    PtyPair otherSession;
    ASSERT_TRUE(line.valid() && otherSession.valid());
    const QString linkInTmp = workDir.filePath(QStringLiteral("looks-like-a-line"));
    ASSERT_TRUE(QFile::link(serialLine, linkInTmp));
    const QString linkToPty = dev.link("to-pty", otherSession.path());
    ASSERT_FALSE(serialLine.isEmpty() || console.isEmpty() || linkToPty.isEmpty());
    ASSERT_TRUE(startBus(QJsonArray{networkNode(), serialNode("line", line.path(), false)}));
    const QJsonValue treeBefore = get("/api/v1/device-tree");

    struct Case {
        const char* node;
        QJsonObject patch;
        const char* reason;
    };
    const QString otherPts = otherSession.path();
    const QString nul(QChar(0));
    const std::vector<Case> refused = {
        {"line", {{"endpoint", otherPts}}, "is a pseudo-terminal"},
        {"line", {{"endpoint", otherPts.mid(5)}}, "is a pseudo-terminal"}, // "pts/N", taken under /dev
        {"line", {{"endpoint", linkToPty}}, "is a pseudo-terminal"},
        {"line", {{"endpoint", line.path()}}, "is a pseudo-terminal"}, // named again in the edit: checked like any other
        {"line", {{"endpoint", linkInTmp}}, "is not under /dev"},      // re-pointable by any user
        {"line", {{"endpoint", "/dev/../etc/passwd"}}, "is not under /dev"},
        {"line", {{"endpoint", console}}, "is a console"},
        {"line", {{"endpoint", "/dev/ptmx"}}, "is a console"},
        {"line", {{"endpoint", "/dev/pts/ptmx"}}, "is a console"},
        {"line", {{"endpoint", "/dev/tty"}}, "is a console"},
        {"line", {{"endpoint", "/dev/console"}}, "is a console"},
        {"line", {{"endpoint", "/dev/null"}}, "is not a serial line"},
        {"line", {{"endpoint", "/dev/ttyQUARNELNONE"}}, "does not exist"},
        {"line", {{"endpoint", serialLine + "/"}}, "does not exist"},
        {"line", {{"endpoint", ""}}, "is empty"},
        {"line", {{"endpoint", "/dev/pts/0" + nul + "/etc/passwd"}}, "holds a control character"},
        {"line", {{"endpoint", serialLine + nul + "x"}}, "holds a control character"},
        {"line", {{"endpoint", otherPts}, {"enabled", false}, {"name", "x"}}, "is a pseudo-terminal"},
        {"eth", {{"type", "serial"}}, "does not exist"},
        {"eth", {{"type", ""}, {"endpoint", "/dev/tty1"}}, "is a console"},
        {"eth", {{"type", "serial"}, {"endpoint", otherPts}}, "is a pseudo-terminal"},
        {"eth", {{"endpoint", "eth0\nforged log line"}}, "holds a control character"}, // not serial, still text
    };
    for (const Case& c : refused) {
        const HttpReply reply = patch(c.node, body(c.patch));
        EXPECT_EQ(reply.status, 400) << body(c.patch).toStdString();
        EXPECT_EQ(reply.json(), refusedEndpoint(c.reason)) << body(c.patch).toStdString();
    }
    EXPECT_EQ(get("/api/v1/device-tree"), treeBefore);

    DeviceBus::instance().shutdown();
    EXPECT_FALSE(QFile::exists(treeFile())) << "a refused edit marked the tree dirty";

    // A serial line is accepted, and the node records that the endpoint came over HTTP.
    ASSERT_TRUE(startBus(QJsonArray{networkNode(), serialNode("line", line.path(), false)}));
    const HttpReply accepted = patch("line", body({{"endpoint", dev.link("adapter", "line")}, {"enabled", false}}));
    EXPECT_EQ(accepted.status, 200) << accepted.body.toStdString();
    EXPECT_EQ(accepted.json().value("data").toObject().value("endpoint"), dev.filePath("adapter"));
    EXPECT_EQ(DeviceBus::instance().deviceTreeModel()->nodes().at(1).endpointSetOverHttp, dev.filePath("adapter"));

    // Made a serial line's on a serial line, a node is refused for a line setting that its params held
    // before (as a hand-written tree file may), which the line could not take.
    DeviceBus::instance().shutdown();
    QJsonObject withRate = networkNode();
    QJsonObject params = withRate.value("params").toObject();
    params.insert("baudRate", 4800);
    withRate.insert("params", params);
    ASSERT_TRUE(startBus(QJsonArray{withRate}));
    const HttpReply unfit = patch("eth", body({{"type", "serial"}, {"endpoint", serialLine}, {"enabled", false}}));
    EXPECT_EQ(unfit.status, 400) << unfit.body.toStdString();
    EXPECT_EQ(unfit.json(), failedWith("no_mutable_fields_provided",
                                       R"(params: "baudRate" is 4800 where one of the whole numbers 9600, 19200, )"
                                       R"(38400, 57600 and 115200 is needed)"));
}

// The swap: an endpoint admitted over HTTP as a link to a serial line is re-pointed at another
// session's pseudo-terminal. Neither a disable and enable nor a restart gets that terminal opened:
// every open checks again, under the rule the edit was checked by, which the saved tree keeps. A
// pseudo-terminal that the tree file's owner names is opened as before.
TEST_F(RestApiDeviceRoutesTest, ALinkRePointedAfterAnHttpEditNeverOpensAPseudoTerminal)
{
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    FakeTtyTables tables;
    ASSERT_TRUE(tables.valid());
    const QString serialLine = dev.charDevice("line", FakeTtyTables::kSerialMajor, FakeTtyTables::kFakeSerialMinor);
    const QString adapter = dev.link("adapter", serialLine);
    PtyPair bridge;
    PtyPair otherSession;
    ASSERT_TRUE(bridge.valid() && otherSession.valid());
    const QString bridgeLink = dev.link("bridge", bridge.path());
    ASSERT_FALSE(serialLine.isEmpty() || adapter.isEmpty() || bridgeLink.isEmpty());
    OpenWatch victim(otherSession.path());
    OpenWatch owners(bridge.path());
    ASSERT_TRUE(victim.ok() && owners.ok());

    quarnel::test::LogRecorder log;
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", bridge.path(), false), serialNode("bridge", bridgeLink)}));
    EXPECT_TRUE(owners.opened()) << "the owner's pseudo-terminal, through a link under /dev";
    EXPECT_EQ(devicesOn(bridgeLink).size(), 1);

    const HttpReply admitted = patch("line", body({{"endpoint", adapter}, {"enabled", true}}));
    ASSERT_EQ(admitted.status, 200) << admitted.body.toStdString();
    ASSERT_TRUE(QFile::remove(adapter));
    ASSERT_FALSE(dev.link("adapter", otherSession.path()).isEmpty());

    for (const char* step : {R"({"enabled": false})", R"({"enabled": true})"})
        ASSERT_EQ(patch("line", step).status, 200) << step;
    EXPECT_FALSE(victim.opened()) << "opened after a disable and enable";
    EXPECT_TRUE(devicesOn(adapter).isEmpty());
    EXPECT_GE(log.count(QStringLiteral("is a pseudo-terminal")), 1) << "the warning says why";

    // A restart reads the saved tree, which still knows where the endpoint came from.
    DeviceBus::instance().shutdown();
    const QJsonArray saved = QJsonDocument::fromJson(readFile(treeFile())).array();
    ASSERT_EQ(saved.size(), 2);
    ASSERT_TRUE(startBus(saved));
    EXPECT_FALSE(victim.opened()) << "opened after a restart";
    EXPECT_TRUE(devicesOn(adapter).isEmpty());
    EXPECT_EQ(devicesOn(bridgeLink).size(), 1);

    // A tree of the previous version kept the record in the node's params: it holds as well, and is
    // gone from the params.
    DeviceBus::instance().shutdown();
    QJsonObject earlier = saved.at(0).toObject();
    QJsonObject earlierParams = earlier.value("params").toObject();
    ASSERT_FALSE(earlierParams.contains("endpointSetOverHttp"));
    earlierParams.insert("endpointSetOverHttp", earlier.take("endpointSetOverHttp"));
    ASSERT_EQ(earlierParams.value("endpointSetOverHttp"), adapter);
    earlier.insert("params", earlierParams);
    ASSERT_TRUE(startBus(QJsonArray{earlier, saved.at(1)}));
    EXPECT_FALSE(victim.opened()) << "opened from a tree of the previous version";
    EXPECT_TRUE(devicesOn(adapter).isEmpty());
    EXPECT_FALSE(get("/api/v1/device-tree").toArray().at(0).toObject().value("params").toObject().contains("endpointSetOverHttp"));
    EXPECT_EQ(DeviceBus::instance().deviceTreeModel()->toStoredDeviceTreeJson(), saved);

    // The owner writing that endpoint into the file makes it the owner's.
    DeviceBus::instance().shutdown();
    QJsonObject owned = saved.at(0).toObject();
    owned.remove("endpointSetOverHttp");
    ASSERT_TRUE(startBus(QJsonArray{owned}));
    EXPECT_TRUE(victim.opened());
    EXPECT_EQ(devicesOn(adapter).size(), 1);
}

// A type that is not serial as sent stays so at the next start: "\ufeffserial" once read back as
// "serial", and the node's line, another session's pseudo-terminal, was opened. An endpoint set over
// HTTP is recorded whatever the node's kind, so that a node made serial later, over HTTP or in the
// file, still never opens the terminal.
TEST_F(RestApiDeviceRoutesTest, AnEndpointSetOverHttpNeverOpensAPseudoTerminalWhateverTheTypeBecomes)
{
    PtyPair otherSession;
    ASSERT_TRUE(otherSession.valid());
    OpenWatch victim(otherSession.path());
    ASSERT_TRUE(victim.ok());
    ASSERT_TRUE(startBus(QJsonArray{networkNode()}));
    const QString bomSerial = QStringLiteral("\uFEFFserial");
    // Escaped, as a client sends it: raw at the start of a string, the body's own reader drops it.
    const HttpReply edited =
        patch("eth", R"({"type": "\ufeffserial", "endpoint": ")" + otherSession.path().toUtf8() + "\"}");
    ASSERT_EQ(edited.status, 200) << edited.body.toStdString();

    ASSERT_TRUE(restartOnSavedTree());
    // Read in the model: a reader of the answer's JSON may drop the mark too.
    const DeviceTreeNode node = DeviceBus::instance().deviceTreeModel()->nodes().at(0);
    EXPECT_EQ(node.type, bomSerial);
    EXPECT_EQ(node.endpointSetOverHttp, otherSession.path());
    EXPECT_FALSE(victim.opened());

    const HttpReply madeSerial = patch("eth", body({{"type", "serial"}}));
    EXPECT_EQ(madeSerial.status, 400);
    EXPECT_EQ(madeSerial.json(), refusedEndpoint("is a pseudo-terminal"));
    ASSERT_TRUE(restartOnSavedTree([](QJsonArray& nodes) {
        QJsonObject owners = nodes.at(0).toObject();
        owners.insert("type", "serial");
        nodes.replace(0, owners);
    }));
    EXPECT_FALSE(victim.opened());
    EXPECT_TRUE(devicesOn(otherSession.path()).isEmpty());
}

// Keys that Qt 6.4's reader ordered one way and looked up another: a character above U+FFFF in a key
// with an escape (the line feed, which the tree file writes escaped) and one in U+E000-U+FFFF (written
// raw). Read back from the file, an edit of the second key replaces it, in the answer, in the file and
// at the next start; a body that names a key twice, raw and escaped, gives it its last value.
TEST_F(RestApiDeviceRoutesTest, AParamsKeyReadBackFromTheTreeFileIsReplacedByAnEdit)
{
    const QString grinLine = QString::fromUtf8("\xF0\x9F\x98\x80\n");
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString privateUse(QChar(0xE000));
    const QByteArray privateUseKey = "\"\xEE\x80\x80\":"; // as the answer and the file write it
    ASSERT_TRUE(startBus(QJsonArray{QJsonObject{
        {"id", "n1"}, {"type", "virtual"}, {"params", QJsonObject{{grinLine, 1}, {privateUse, 1}}}}}));
    ASSERT_EQ(patch("n1", R"({"name": "saved"})").status, 200);
    ASSERT_TRUE(restartOnSavedTree());

    const auto paramsIn = [](const QByteArray& answer) {
        return quarnel::core::files::parseJson(answer, nullptr).object().value("data").toObject().value("params").toObject();
    };
    const auto expectParams = [](const QJsonObject& params, const QJsonObject& expected) {
        EXPECT_EQ(QJsonDocument(params).toJson().toStdString(), QJsonDocument(expected).toJson().toStdString());
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(params.value(it.key()), it.value());
    };
    const HttpReply edited = patch("n1", R"({"params": {"\ue000": 2}})");
    ASSERT_EQ(edited.status, 200) << edited.body.toStdString();
    EXPECT_EQ(edited.body.count(QByteArrayView(privateUseKey)), 1) << edited.body.toStdString();
    expectParams(paramsIn(edited.body), {{grinLine, 1}, {privateUse, 2}});

    const HttpReply twice = patch("n1", "{\"params\": {\"\\ue000\": 0, \"\xF0\x9F\x98\x80\": 1, \"\\ud83d\\ude00\": 2, \"\\ue000\": 3}}");
    ASSERT_EQ(twice.status, 200) << twice.body.toStdString();
    const QJsonObject expected{{grinLine, 1}, {privateUse, 3}, {grin, 2}};
    expectParams(paramsIn(twice.body), expected);

    ASSERT_TRUE(restartOnSavedTree());
    EXPECT_EQ(readFile(treeFile()).count(QByteArrayView(privateUseKey)), 1) << readFile(treeFile()).toStdString();
    expectParams(DeviceBus::instance().deviceTreeModel()->nodes().at(0).params, expected);
    const QByteArray tree = client.send("GET", server.url(QStringLiteral("/api/v1/device-tree"))).body;
    EXPECT_EQ(tree.count(QByteArrayView(privateUseKey)), 1) << tree.toStdString();
    const QJsonValue node = quarnel::core::files::parseJson(tree, nullptr).object().value("data").toArray().at(0);
    expectParams(node.toObject().value("params").toObject(), expected);
}

// Every text an edit stores reads back the same at the next start, however the file writes it. Each
// text stands in every text field of one node, its children and a params key and value (its endpoint
// too, unless it holds a control character, which an endpoint may not); a last node holds the longest
// escapes up to each field's bound.
TEST_F(RestApiDeviceRoutesTest, EveryTextAnEditStoresReadsBackTheSameAfterARestart)
{
    const std::vector<quarnel::test::RoundTripText> texts = quarnel::test::roundTripTexts();
    QJsonArray nodes;
    for (qsizetype n = 0; n <= qsizetype(texts.size()); ++n)
        nodes.append(QJsonObject{{"id", QStringLiteral("n%1").arg(n)}, {"type", "virtual"}});
    ASSERT_TRUE(startBus(nodes));
    const auto edit = [&](qsizetype n, const std::function<QString(qsizetype bound)>& text) {
        const auto json = [&](qsizetype bound) { return quarnel::test::escapedJsonString(text(bound)); };
        QByteArray change = R"({"name": )" + json(files::kMaxLabelBytes) + R"(, "type": )" + json(files::kMaxIdBytes)
            + R"(, "driver": )" + json(files::kMaxIdBytes) + R"(, "capabilitiesRef": )"
            + json(files::kMaxCatalogueReferenceBytes) + R"(, "children": [)" + json(files::kMaxIdBytes)
            + R"(], "params": {)" + json(files::kMaxIdBytes) + ": " + json(files::kMaxPathBytes) + "}";
        if (!quarnel::hardware::drivers::serial::hasControlCharacter(text(files::kMaxPathBytes)))
            change += R"(, "endpoint": )" + json(files::kMaxPathBytes);
        const HttpReply reply = patch(QStringLiteral("n%1").arg(n), change + "}");
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    };
    for (qsizetype n = 0; n < qsizetype(texts.size()); ++n) {
        SCOPED_TRACE(texts[n].what);
        edit(n, [&](qsizetype) { return texts[n].text; });
    }
    edit(qsizetype(texts.size()), [](qsizetype bound) { return quarnel::test::longestEscapes(bound); });
    const QList<DeviceTreeNode> written = DeviceBus::instance().deviceTreeModel()->nodes();

    ASSERT_TRUE(restartOnSavedTree());
    const QList<DeviceTreeNode> reread = DeviceBus::instance().deviceTreeModel()->nodes();
    ASSERT_EQ(reread.size(), written.size());
    for (qsizetype n = 0; n < written.size(); ++n) {
        const DeviceTreeNode& w = written.at(n);
        const DeviceTreeNode& r = reread.at(n);
        const char* what = n < qsizetype(texts.size()) ? texts[n].what : "longest escapes";
        if (n < qsizetype(texts.size())) {
            EXPECT_EQ(w.name, texts[n].text) << what << ": taken as sent";
        }
        EXPECT_TRUE(r.id == w.id && r.name == w.name && r.type == w.type && r.endpoint == w.endpoint
                    && r.driver == w.driver && r.capabilitiesRef == w.capabilitiesRef && r.params == w.params
                    && r.childrenIds == w.childrenIds && r.enabled == w.enabled)
            << what;
    }
}

// Params are read with the command protocol's limits: a value nested deeper than a command may be is
// invalid JSON; one nested deeper than stored params may be is refused with the reason; whatever is
// accepted is saved at shutdown in a file that reads back.
TEST_F(RestApiDeviceRoutesTest, ParamsNestedBeyondTheCommandLimitAreInvalidJsonAndTheSavedTreeReadsBack)
{
    ASSERT_TRUE(startBus(QJsonArray{networkNode()}));
    const QJsonValue treeBefore = get("/api/v1/device-tree");
    // The body's own object and "params" are two levels of the 64.
    const HttpReply tooDeep = patch("eth", R"({"params": {"deep": )" + nestedArrays(63) + "}}");
    EXPECT_EQ(tooDeep.status, 400);
    EXPECT_EQ(tooDeep.json(), failed("invalid_json"));
    // "params" itself is the first of its levels.
    const int depth = quarnel::core::files::kMaxStoredJsonDepth;
    const HttpReply tooDeepToStore = patch("eth", R"({"params": {"deep": )" + nestedArrays(depth) + "}}");
    EXPECT_EQ(tooDeepToStore.status, 413);
    QJsonObject refused = failed("node_too_large");
    refused.insert("reason", QStringLiteral("\"params\" nests %1 levels deep, more than %2").arg(depth + 1).arg(depth));
    EXPECT_EQ(tooDeepToStore.json(), refused);
    EXPECT_EQ(get("/api/v1/device-tree"), treeBefore);

    const QByteArray deepest = nestedArrays(depth - 1);
    const HttpReply accepted = patch("eth", R"({"params": {"deep": )" + deepest + "}}");
    ASSERT_EQ(accepted.status, 200) << accepted.body.toStdString();

    DeviceBus::instance().shutdown();
    QJsonParseError error;
    const QJsonDocument saved = QJsonDocument::fromJson(readFile(treeFile()), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    DeviceTreeModel reread;
    QString loadError;
    ASSERT_TRUE(reread.loadFromDaemonConfig(QJsonObject{{"device_tree", saved.array()}}, &loadError));
    ASSERT_NE(reread.findById("eth"), nullptr);
    EXPECT_EQ(reread.findById("eth")->params.value("deep"), QJsonDocument::fromJson("[" + deepest + "]").array().at(0));
}

// A text that takes `bytes` as stored, ending in a character of two bytes.
QString storedText(qsizetype bytes)
{
    return QString(bytes - 2, QLatin1Char('a')) + QStringLiteral("é");
}

QJsonObject tooLarge(const QString& reason)
{
    QJsonObject answer = failed("node_too_large");
    answer.insert("reason", reason);
    return answer;
}

QString pastBound(const char* field, qsizetype bound)
{
    return QStringLiteral("\"%1\" is %2 bytes as stored, more than %3").arg(QLatin1String(field)).arg(bound + 1).arg(bound);
}

// Each text, the children and the params an edit stores, at their bound and past it: past it the
// answer is 413 "node_too_large" with the reason, and the tree stays as it was, unsaved.
TEST_F(RestApiDeviceRoutesTest, EditsAtTheirBoundsAreStoredAndPastThemRefusedWithTheReason)
{
    ASSERT_TRUE(startBus(QJsonArray{networkNode()}));
    const auto children = [](qsizetype count, qsizetype idBytes) {
        QJsonArray ids;
        for (qsizetype i = 0; i < count; ++i)
            ids.append(storedText(idBytes));
        return ids;
    };
    // "params" as stored holds what the node has besides what the edit adds.
    const QJsonObject ethParams = networkNode().value("params").toObject();
    const auto params = [&](qsizetype bytes) {
        QJsonObject merged = ethParams;
        merged.insert("blob", "");
        const qsizetype frame = files::storedJsonBytes(merged, 2);
        return QJsonObject{{"blob", QString(bytes - frame, QLatin1Char('b'))}};
    };
    struct Case {
        const char* field;
        QJsonValue atBound;
        QJsonValue past;
        QString reason;
    };
    // "params" before "endpoint": an endpoint edit records itself in the params, which would then
    // leave no room for params at their bound.
    const Case cases[] = {
        {"params", params(files::kMaxNodeParamsBytes), params(files::kMaxNodeParamsBytes + 1),
         pastBound("params", files::kMaxNodeParamsBytes)},
        {"name", storedText(files::kMaxLabelBytes), storedText(files::kMaxLabelBytes + 1), pastBound("name", files::kMaxLabelBytes)},
        {"type", storedText(files::kMaxIdBytes), storedText(files::kMaxIdBytes + 1), pastBound("type", files::kMaxIdBytes)},
        {"endpoint", storedText(files::kMaxPathBytes), storedText(files::kMaxPathBytes + 1), pastBound("endpoint", files::kMaxPathBytes)},
        {"driver", storedText(files::kMaxIdBytes), storedText(files::kMaxIdBytes + 1), pastBound("driver", files::kMaxIdBytes)},
        {"capabilitiesRef", storedText(files::kMaxCatalogueReferenceBytes), storedText(files::kMaxCatalogueReferenceBytes + 1),
         pastBound("capabilitiesRef", files::kMaxCatalogueReferenceBytes)},
        {"children", children(files::kMaxNodeChildren, files::kMaxIdBytes), children(files::kMaxNodeChildren + 1, 1),
         QStringLiteral("\"children\" holds %1 ids, more than %2").arg(files::kMaxNodeChildren + 1).arg(files::kMaxNodeChildren)},
        {"children", children(1, files::kMaxIdBytes), children(1, files::kMaxIdBytes + 1), pastBound("children", files::kMaxIdBytes)},
    };
    const QJsonValue treeBefore = get("/api/v1/device-tree");
    for (const Case& c : cases) {
        const HttpReply reply = patch("eth", body({{c.field, c.past}}));
        EXPECT_EQ(reply.status, 413) << c.field;
        EXPECT_EQ(reply.json(), tooLarge(c.reason)) << c.field;
    }
    EXPECT_EQ(get("/api/v1/device-tree"), treeBefore);
    EXPECT_FALSE(DeviceBus::instance().isDeviceTreeDirty());

    for (const Case& c : cases) {
        const HttpReply reply = patch("eth", body({{c.field, c.atBound}}));
        EXPECT_EQ(reply.status, 200) << c.field << ": " << reply.body.left(200).toStdString();
    }
    // What was taken is saved at shutdown in a file that reads back.
    DeviceBus::instance().shutdown();
    DeviceTreeModel reread;
    QString loadError;
    ASSERT_TRUE(reread.loadFromDaemonConfig(QJsonObject{{"device_tree", QJsonDocument::fromJson(readFile(treeFile())).array()}},
                                            &loadError))
        << loadError.toStdString();
    ASSERT_NE(reread.findById("eth"), nullptr);
    EXPECT_EQ(reread.findById("eth")->params.value("blob"), params(files::kMaxNodeParamsBytes).value("blob"));
    EXPECT_EQ(reread.findById("eth")->childrenIds.size(), 1);
}

// An edit may not grow device_tree.json past its bound, which leaves most of the reader's limit to
// hot-plug; an edit that does not grow its node still goes through, also on a node that the tree
// file's owner wrote past the bounds of an edit.
TEST_F(RestApiDeviceRoutesTest, AnEditThatWouldGrowTheTreePastItsBoundIsRefused)
{
    const auto treeBytes = [](const QJsonArray& nodes) { return qint64(QJsonDocument(nodes).toJson().size()); };
    const auto withBlob = [](const QString& id, qint64 bytes) {
        return QJsonObject{{"id", id}, {"enabled", true}, {"params", QJsonObject{{"blob", QString(bytes, QLatin1Char('x'))}}}};
    };
    // Nodes as the tree file's owner wrote them: one with params past what an edit may store, and
    // fillers that take the tree to 100 bytes short of its bound.
    const qint64 room = 100;
    QJsonArray nodes{networkNode(), withBlob("big", files::kMaxNodeParamsBytes + 1000)};
    const auto filler = [&](int i) { return withBlob(QStringLiteral("fill-%1").arg(i, 4, 10, QLatin1Char('0')), 64 * 1024); };
    const qint64 base = treeBytes(nodes);
    const qint64 each = treeBytes(QJsonArray{filler(0), filler(1)}) - treeBytes(QJsonArray{filler(0)});
    for (int i = 0; base + (i + 1) * each < files::kMaxDeviceTreeBytes - room; ++i)
        nodes.append(filler(i));
    nodes.append(withBlob("last", 0));
    nodes.replace(nodes.size() - 1, withBlob("last", files::kMaxDeviceTreeBytes - room - treeBytes(nodes)));
    ASSERT_EQ(treeBytes(nodes), files::kMaxDeviceTreeBytes - room);
    ASSERT_TRUE(startBus(nodes));

    // An edit of a tree at its bound (a growing one measures the whole tree) takes a while under the
    // sanitizers, and longer on a busy machine.
    const auto slowPatch = [&](const QString& id, const QJsonObject& change) {
        return client.send("PATCH", server.url(QStringLiteral("/api/v1/device-tree/nodes/") + id), body(change), {}, 60000);
    };
    const QString longName(room, QLatin1Char('n'));
    QJsonArray renamed = nodes;
    QJsonObject eth = networkNode();
    eth.insert("name", longName);
    renamed.replace(0, eth);
    const HttpReply refused = slowPatch("eth", {{"name", longName}});
    EXPECT_EQ(refused.status, 400);
    QJsonObject full = failed("device_tree_full");
    full.insert("reason", QStringLiteral("the device tree would be %1 bytes as stored, more than %2")
                              .arg(treeBytes(renamed))
                              .arg(files::kMaxDeviceTreeBytes));
    EXPECT_EQ(refused.json(), full);
    EXPECT_FALSE(DeviceBus::instance().isDeviceTreeDirty());

    EXPECT_EQ(slowPatch("eth", {{"name", "n"}}).status, 200);
    EXPECT_EQ(slowPatch("big", {{"enabled", false}}).status, 200);
    EXPECT_EQ(slowPatch("big", {{"params", QJsonObject{{"blob", "short"}}}}).status, 200);
    EXPECT_EQ(slowPatch("eth", {{"name", longName}}).status, 200);
}

// The running serial devices follow the edits: disabled stops the device, enabled starts it again,
// other line settings reopen it at them; "online" belongs to hot-plug and is not written. The edits
// are saved at shutdown.
TEST_F(RestApiDeviceRoutesTest, SerialDevicesFollowTheirPatchedNodes)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", pty.path())}, true));
    const auto portSpeed = [&] {
        termios tio{};
        return ::tcgetattr(pty.farEnd(), &tio) == 0 ? ::cfgetospeed(&tio) : speed_t(0);
    };
    ASSERT_EQ(devicesOn(pty.path()).size(), 1);
    const QJsonObject listed = devicesOn(pty.path()).at(0).toObject();
    EXPECT_EQ(listed.value("kindName"), "serial");
    EXPECT_EQ(listed.value("status"), "online");
    // Serial devices have no id of their own and share the record of id -1.
    EXPECT_EQ(get("/api/v1/devices/-1").toObject().value("endpoint"), pty.path());
    EXPECT_EQ(portSpeed(), speed_t(B9600));

    // A setting the line cannot take is refused; the line runs on as it was.
    for (const char* unfit : {R"({"params": {"baudRate": -1}})", R"({"params": {"baudRate": "19200", "parity": "EVEN"}})"}) {
        const HttpReply reply = patch("line", unfit);
        ASSERT_EQ(reply.status, 400) << reply.body.toStdString();
        EXPECT_EQ(devicesOn(pty.path()).size(), 1);
        EXPECT_EQ(portSpeed(), speed_t(B9600)) << unfit;
    }

    HttpReply reply = patch("line", R"({"params": {"online": false}})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(devicesOn(pty.path()).size(), 1) << "a protected key reached the node";

    reply = patch("line", R"({"enabled": false})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.json().value("data").toObject().value("enabled"), false);
    EXPECT_TRUE(devicesOn(pty.path()).isEmpty());
    EXPECT_EQ(client.send("GET", server.url("/api/v1/devices/-1")).status, 404);

    reply = patch("line", R"({"enabled": true})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(devicesOn(pty.path()).size(), 1);

    reply = patch("line", R"({"params": {"baudRate": 19200, "parity": "even"}})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject params = reply.json().value("data").toObject().value("params").toObject();
    EXPECT_EQ(params.value("baudRate").toInt(), 19200);
    EXPECT_EQ(params.value("parity"), "even");
    EXPECT_EQ(devicesOn(pty.path()).size(), 1);
    EXPECT_EQ(portSpeed(), speed_t(B19200)) << "the device was not reopened at the new rate";

    DeviceBus::instance().shutdown();
    const QJsonArray saved = QJsonDocument::fromJson(readFile(treeFile())).array();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.at(0).toObject().value("enabled"), true);
    EXPECT_EQ(saved.at(0).toObject().value("params").toObject().value("baudRate").toInt(), 19200);
    EXPECT_FALSE(saved.at(0).toObject().value("params").toObject().contains("online"));
}

// An edit matches only the lines it may change to the tree: one that names nothing a line runs by
// leaves alone even a line that failed to open (which any look at it tries again), and one that names
// its node's "enabled", even as it was, tries it again.
TEST_F(RestApiDeviceRoutesTest, OnlyAnEditThatNamesWhatALineRunsByMatchesTheLineAgain)
{
    const QString missing = configFile(QStringLiteral("no-such-line"));
    quarnel::test::LogRecorder log;
    const QString tried = QStringLiteral("failed to start serial device for \"%1\"").arg(missing);
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", missing), groupNode()}, true));
    const int atStart = log.count(tried);
    ASSERT_GT(atStart, 0);

    const struct {
        const char* id;
        const char* body;
    } untouched[] = {{"line", R"({"name": "line one, renamed"})"},
                     {"line", R"({"params": {"assetId": "A-1"}})"},
                     {"line", R"({"driver": "ftdi_sio", "children": ["group"]})"},
                     {"group", R"({"children": ["line"], "enabled": false})"}};
    for (const auto& edit : untouched) {
        const HttpReply reply = patch(QString::fromLatin1(edit.id), edit.body);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(log.count(tried), atStart) << edit.body << ": the edit looked at the line";
    }
    const HttpReply reply = patch("line", R"({"enabled": true})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(log.count(tried), atStart + 1) << "the line was not matched to its node again";
}

// A line that failed is tried again by an edit that names what it runs by, even with the value it has
// (the way to reopen a line), and a node moved to another line opens that line with the move, not at
// some later look at the whole tree. The lines are null devices listed as serial lines: each try opens
// one and then fails to set it up as a terminal, so the line stays failed and every try shows.
TEST_F(RestApiDeviceRoutesTest, EditsNamingWhatALineRunsByTryItAgainAndAMovedNodeOpensItsNewLine)
{
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    FakeTtyTables tables({}, true);
    ASSERT_TRUE(tables.valid());
    const QString first = dev.charDevice("first", FakeTtyTables::kNullMajor, FakeTtyTables::kNullMinor);
    const QString second = dev.charDevice("second", FakeTtyTables::kNullMajor, FakeTtyTables::kNullMinor);
    ASSERT_FALSE(first.isEmpty() || second.isEmpty());
    const OpenWatch firstTried(first);
    const OpenWatch secondTried(second);
    ASSERT_TRUE(firstTried.ok() && secondTried.ok());
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", first)}, true));
    ASSERT_TRUE(firstTried.opened()) << "the start did not try the line";
    ASSERT_TRUE(devicesOn(first).isEmpty()) << "the line was set up on a device that is no terminal";

    HttpReply reply = patch("line", body({{"endpoint", second}}));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_TRUE(secondTried.opened()) << "the moved node's new line was not opened";
    EXPECT_FALSE(firstTried.opened());

    const QJsonObject namingAsItIs[] = {
        {{"endpoint", second}},
        {{"type", "serial"}},
        {{"enabled", true}},
        {{"params", QJsonObject{{"baudRate", 9600}}}},
        {{"params", QJsonObject{{"flowControl", "none"}, {"assetId", "A-1"}}}},
        {{"params", QJsonObject{{"protocol", "modbus_rtu"}}}},
    };
    for (const QJsonObject& edit : namingAsItIs) {
        reply = patch("line", body(edit));
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_TRUE(secondTried.opened()) << body(edit).toStdString() << ": the failed line was not tried again";
    }
    reply = patch("line", body({{"name", "renamed"}, {"params", QJsonObject{{"assetId", "A-2"}}}}));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_FALSE(secondTried.opened()) << "an edit that names nothing a line runs by tried the line";
    EXPECT_FALSE(firstTried.opened());
}

// A line that fails to open does so again on each edit that names it: a client's edits write a few
// lines a second of each kind, past the burst a start may need, and the refusal once per open, not
// again as an ingress error.
TEST_F(RestApiDeviceRoutesTest, ALineThatFailsToOpenOnEachEditWritesAFewLinesASecond)
{
    const QString missing = configFile(QStringLiteral("no-such-line"));
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", missing)}, true));
    // Timed from before the budgets are refilled, so that the bound never counts less time than they do.
    QElapsedTimer elapsed;
    elapsed.start();
    quarnel::test::LogRecorder log; // every budget full
    constexpr int kEdits = 300;
    for (int i = 0; i < kEdits; ++i)
        ASSERT_EQ(patch("line", R"({"enabled": true})").status, 200);
    const qint64 bound = quarnel::core::logging::kSerialOpenBurst + 5 * (elapsed.elapsed() / 1000 + 1);
    for (const char* kind : {"SerialDevice: opening endpoint", "SerialQtDriver: refused endpoint",
                             "DeviceBusManager: failed to start serial device for",
                             "DeviceBusManager: serial line not opened for node="}) {
        SCOPED_TRACE(kind);
        const int written = log.count(QString::fromLatin1(kind));
        EXPECT_GE(written, 1);
        EXPECT_LE(written, bound);
    }
    EXPECT_EQ(log.count(QStringLiteral("Ingress error")), 0);
}

// Requests that were answered as done while they were not: each is refused with its route's status
// (and a command with its code), a reason that names the key, the value and what is needed, and
// changes nothing: not the tree, discovery, the mapping table or its file. The same requests written
// as they should be are done.
TEST_F(RestApiDeviceRoutesTest, RequestsThatCannotBeDoneAsAskedAreRefusedWithWhyAndChangeNothing)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    // Disabled: no port is opened, the settings are checked all the same.
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", pty.path(), false), networkNode()}));
    ASSERT_EQ(client.send("POST", server.url("/api/v1/mapping/bind"), R"({"compositeKey": "77", "domPath": "a/b"})").status,
              200);

    struct Case {
        const char* what;
        const char* method;
        const char* path;
        QByteArray body;
        int status;
        int code; // the command's code; -1 for a route that is no command
        const char* reason;
    };
    const char* const ttlNeeded = "where a whole number from 0 to 9223372036854775807 is needed";
    const char* const line = "/api/v1/device-tree/nodes/line";
    const Case cases[] = {
        {"baud rate as text", "PATCH", line, R"({"params": {"baudRate": "19200"}})", 400, -1,
         R"(params: "baudRate" is "19200" where one of the whole numbers 9600, 19200, 38400, 57600 and 115200 is needed)"},
        {"baud rate no line takes", "PATCH", line, R"({"params": {"baudRate": 4800}})", 400, -1, R"("baudRate" is 4800)"},
        {"baud rate null", "PATCH", line, R"({"params": {"baudRate": null}})", 400, -1, R"("baudRate" is null)"},
        {"data bits not whole", "PATCH", line, R"({"params": {"dataBits": 8.5}})", 400, -1,
         R"("dataBits" is 8.5 where one of the whole numbers 5, 6, 7 and 8 is needed)"},
        {"parity in capitals", "PATCH", line, R"({"params": {"parity": "EVEN"}})", 400, -1,
         R"("parity" is "EVEN" where one of the strings "none", "even" and "odd" is needed)"},
        {"stop bits", "PATCH", line, R"({"params": {"stopBits": 3}})", 400, -1,
         R"("stopBits" is 3 where one of the whole numbers 1 and 2 is needed)"},
        {"flow control", "PATCH", line, R"({"params": {"flowControl": "xon"}})", 400, -1,
         R"("flowControl" is "xon" where one of the strings "none", "hardware" and "software" is needed)"},
        {"beside keys that apply", "PATCH", line, R"({"name": "x", "params": {"assetId": "p", "stopBits": "2"}})", 400,
         -1, R"("stopBits" is "2")"},
        {"command, ttl as text", "POST", "/v1/command", R"({"action": "discovery_start", "params": {"ttlMs": "5000"}})",
         400, 4003, R"("ttlMs" is "5000" where a whole number from 0 to 9223372036854775807 is needed)"},
        {"command, negative ttl", "POST", "/v1/command", R"({"action": "discovery_start", "params": {"ttlMs": -5}})", 400,
         4003, R"("ttlMs" is -5 where)"},
        {"command, fractional ttl", "POST", "/v1/command", R"({"action": "discovery_start", "params": {"ttlMs": 1.5}})",
         400, 4003, R"("ttlMs" is 1.5 where)"},
        {"route, ttl as text", "POST", "/api/v1/discovery/start", R"({"ttlMs": "5000"})", 400, -1, ttlNeeded},
        {"route, negative ttl", "POST", "/api/v1/discovery/start", R"({"ttlMs": -5})", 400, -1, R"("ttlMs" is -5 where)"},
        {"route, ttl beyond 64 bits", "POST", "/api/v1/discovery/start", R"({"ttlMs": 1e300})", 400, -1, ttlNeeded},
        {"bind, body not JSON", "POST", "/api/v1/mapping/bind", "compositeKey=77&domPath=a", 400, -1,
         "the body is not JSON: "},
        {"bind, body an array", "POST", "/api/v1/mapping/bind", R"([{"compositeKey": "78", "domPath": "a"}])", 400, -1,
         "the body is JSON, but an array, not an object"},
        {"unbind, body not JSON", "POST", "/api/v1/mapping/unbind", "compositeKey=77", 404, -1, "the body is not JSON: "},
        {"command, no action", "POST", "/v1/command", R"({"id": "1", "params": {}})", 400, 4003,
         R"("action" is missing where the name of an action, matched exactly ("validActions" lists them) is needed)"},
        {"command, unknown action", "POST", "/v1/command", R"({"action": "discovery_begin"})", 400, 4040,
         R"("action" is "discovery_begin" where the name of an action)"},
        {"command, not JSON", "POST", "/v1/command", R"({"action": "discovery_start")", 400, 4000,
         "the request is not JSON: "},
    };
    const auto state = [&] {
        return QJsonObject{{"tree", get("/api/v1/device-tree")},
                           {"discovery", client.send("GET", server.url("/api/v1/discovery/status")).json()},
                           {"mappings", client.send("GET", server.url("/api/v1/mapping/list")).json()},
                           {"mappingFile", QString::fromUtf8(readFile(configFile("runtime_mappings.json")))}};
    };
    const QJsonObject before = state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = client.send(c.method, server.url(QString::fromLatin1(c.path)), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        QJsonObject answer = reply.json();
        if (c.code >= 0) {
            EXPECT_EQ(answer.value("code").toInt(), c.code) << reply.body.toStdString();
            answer = answer.value("data").toObject();
        }
        EXPECT_TRUE(answer.value("reason").toString().contains(QString::fromUtf8(c.reason))) << reply.body.toStdString();
        EXPECT_EQ(state(), before);
    }

    // Written as they should be, the same requests are done.
    const auto done = [&](const char* method, const char* path, const QByteArray& body) {
        const HttpReply reply = client.send(method, server.url(QString::fromLatin1(path)), body);
        EXPECT_EQ(reply.status, 200) << path << " " << body.toStdString() << ": " << reply.body.toStdString();
        return reply.json();
    };
    const QJsonObject params =
        done("PATCH", line, R"({"params": {"baudRate": 19200, "dataBits": 7, "parity": "even", "stopBits": 2, "flowControl": "hardware"}})")
            .value("data").toObject().value("params").toObject();
    EXPECT_EQ(params.value("baudRate"), 19200);
    EXPECT_EQ(params.value("flowControl"), "hardware");
    // Off a serial line, params are the node's own: nothing is checked.
    done("PATCH", "/api/v1/device-tree/nodes/eth", R"({"params": {"parity": "EVEN"}})");
    EXPECT_EQ(done("POST", "/api/v1/discovery/start", R"({"ttlMs": 0})").value("sniffExpiresAtMs"), 0);
    EXPECT_EQ(done("POST", "/v1/command", R"({"action": "discovery_start", "params": {"ttlMs": 60000}})")
                  .value("data").toObject().value("sniffingEnabled"),
              true);
    EXPECT_EQ(done("POST", "/api/v1/mapping/unbind", R"({"compositeKey": "77"})").value("ok"), true);
}

// Every route that reads keys of its own from a body takes a key it does not read as absent, as
// before, and lists it in its answer under "ignoredKeys" (in a command reply's data), with a log line;
// inside a node's free "params", a key that a serial line reads but for its letter case is named too.
TEST_F(RestApiDeviceRoutesTest, KeysNoRouteReadsAreListedInTheAnswerAndTheLog)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", pty.path(), false), networkNode()}));

    struct Case {
        const char* what;
        const char* method;
        const char* path;
        QByteArray body;
        int status;
        QStringList ignored;   // empty: the answer has no "ignoredKeys"
        const char* logged;    // what the log line names after "ignored "
        bool command = false;  // the answer is a command reply, which lists them in its data
    };
    const char* const line = "/api/v1/device-tree/nodes/line";
    // A key as long as a client likes, with a separator the log writes in six characters: the answer
    // gives it back whole, the log only its head and its length.
    const QString longKey = QChar(0x2028) + QString(100, QLatin1Char('k'));
    const QByteArray longKeyCommand = R"({"action": "get_status", ")" + longKey.toUtf8() + R"(": 1})";
    const QByteArray longKeyLogged = R"(command envelope keys= "\u2028)" + QByteArray(31, 'k') + R"("... (103 bytes))";
    const QStringList tenKeys{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    const Case cases[] = {
        {"a command's envelope, which the listener reads to weigh it before the route serves it", "POST",
         "/v1/command", R"({"action": "get_status", "verbose": true})", 200, {"verbose"},
         R"(command envelope keys= "verbose")", true},
        {"a long key", "POST", "/v1/command", longKeyCommand, 200, {longKey}, longKeyLogged.constData(), true},
        {"more keys than a line names", "POST", "/v1/command",
         R"({"action": "get_status", "a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 1, "g": 1, "h": 1, "i": 1, "j": 1})",
         200, tenKeys, R"(keys= "a", "b", "c", "d", "e", "f", "g", "h", and 2 more)", true},
        {"a misspelt key of a node beside one that applies", "PATCH", line, R"({"name": "pump", "enabeld": true})", 200,
         {"enabeld"}, R"(route= /api/v1/device-tree/nodes/<id> node= "line" keys= "enabeld")"},
        {"only a misspelt key of a node", "PATCH", line, R"({"enabeld": true})", 400, {"enabeld"}, "keys= \"enabeld\""},
        {"an id in the body", "PATCH", line, R"({"id": "other", "name": "pump"})", 200, {"id"}, "keys= \"id\""},
        {"a line setting in other letter case", "PATCH", line, R"({"params": {"baudrate": 19200, "Parity": "odd", "assetId": "a"}})",
         200, {"params.Parity", "params.baudrate"}, R"(keys= "params.Parity", "params.baudrate")"},
        {"a bind", "POST", "/api/v1/mapping/bind", R"({"compositeKey": "90", "domPath": "a", "sclae": 2})", 200, {"sclae"},
         R"(route= /api/v1/mapping/bind keys= "sclae")"},
        {"a refused bind", "POST", "/api/v1/mapping/bind", R"({"compositeKey": "91", "domPth": "a"})", 400, {"domPth"},
         "keys= \"domPth\""},
        {"an unbind", "POST", "/api/v1/mapping/unbind", R"({"compositeKey": "90", "now": true})", 200, {"now"},
         R"(route= /api/v1/mapping/unbind keys= "now")"},
        {"an unbind that names no key", "POST", "/api/v1/mapping/unbind", R"({"composite_key": "90"})", 404,
         {"composite_key"}, "keys= \"composite_key\""},
        {"a discovery start", "POST", "/api/v1/discovery/start", R"({"ttl": 5000})", 200, {"ttl"},
         R"(route= /api/v1/discovery/start keys= "ttl")"},
        {"a refused discovery start", "POST", "/api/v1/discovery/start", R"({"ttlMs": "1", "ttl": 1})", 400, {"ttl"},
         "keys= \"ttl\""},
        {"a command", "POST", "/v1/command",
         R"({"action": "add_transform_rule", "params": {"id": "t", "scale": 2, "endpoint_hash": 1}})", 200,
         {"endpoint_hash"}, R"(action= add_transform_rule keys= "endpoint_hash")", true},
        {"a rule route", "POST", "/api/v1/rules/filter", R"({"id": "f", "device_id": 1})", 200, {"device_id"},
         R"(action= add_filter keys= "device_id")", true},
        {"every key read", "PATCH", line, R"({"name": "pump", "params": {"baudRate": 19200, "assetId": "a"}})", 200, {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quarnel::test::LogRecorder log;
        const HttpReply reply = client.send(c.method, server.url(QString::fromLatin1(c.path)), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        QJsonObject answer = reply.json();
        if (c.command)
            answer = answer.value("data").toObject();
        if (c.ignored.isEmpty()) {
            EXPECT_FALSE(answer.contains("ignoredKeys")) << reply.body.toStdString();
            EXPECT_EQ(log.count("nothing reads"), 0);
        } else {
            EXPECT_EQ(answer.value("ignoredKeys").toArray(), QJsonArray::fromStringList(c.ignored)) << reply.body.toStdString();
            const std::vector<QString> lines = log.matching(QStringLiteral("request keys that nothing reads, ignored "));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines.front().contains(QString::fromUtf8(c.logged))) << lines.front().toStdString();
        }
    }
    // Taken as absent: the misspelt keys changed nothing they name.
    const QJsonObject node = get("/api/v1/device-tree").toArray().at(0).toObject();
    EXPECT_EQ(node.value("enabled"), false);
    EXPECT_EQ(node.value("params").toObject().value("baudRate"), 19200);
    EXPECT_NE(node.value("params").toObject().value("parity"), "odd");
}

// Modbus traffic on a line shows up as discovery samples; binding one of them makes the pipeline
// emit data points for that register.
TEST_F(RestApiDeviceRoutesTest, DiscoveredRegistersCanBeBoundAndThenYieldDataPoints)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(startBus(QJsonArray{serialNode("line", pty.path())}, true));
    const quint32 hash = quarnel::core::models::makeEndpointHash(pty.path());
    const QString samplesPath = QStringLiteral("/api/v1/discovery/samples?endpointHash=%1").arg(hash);

    ASSERT_EQ(client.send("POST", server.url("/api/v1/discovery/start")).status, 200);
    ASSERT_TRUE(pty.write(quarnel::test::modbusExchange()));
    QJsonArray samples;
    ASSERT_TRUE(serveEventsUntil([&] {
        samples = client.send("GET", server.url(samplesPath)).json().value("items").toArray();
        return samples.size() == 10;
    })) << samples.size() << " samples";
    // Samples are taken before the frame is through the pipeline: its data points (the unmapped
    // registers, while discovery is on) are logged only after that, so it must be out of the way
    // before the log is watched for the bound register.
    const auto* engine = DeviceBus::instance().pipelineEngine();
    ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") >= 1; }));
    QJsonObject sample;
    for (const QJsonValue& item : samples) {
        if (item.toObject().value("registerAddress").toInt() == 104)
            sample = item.toObject();
    }
    ASSERT_FALSE(sample.isEmpty());
    EXPECT_EQ(sample.value("protocol"), "MODBUS_RTU");
    EXPECT_EQ(sample.value("slaveId").toInt(), 1);
    EXPECT_EQ(sample.value("rawValue").toDouble(), double(0x1372));

    ASSERT_EQ(client.send("POST", server.url("/api/v1/discovery/stop")).status, 200);
    const QString key = sample.value("compositeKey").toString();
    const HttpReply bound = client.send("POST", server.url("/api/v1/mapping/bind"),
                                        body({{"compositeKey", key}, {"domPath", "plant/boiler/pressure"}, {"scale", 0.5}}));
    ASSERT_EQ(bound.status, 200) << bound.body.toStdString();
    EXPECT_EQ(client.send("GET", server.url(samplesPath)).json().value("items").toArray().size(), 9);

    quarnel::test::LogRecorder log;
    const qint64 outBefore = quarnel::test::engineCounter(engine, "out");
    ASSERT_TRUE(pty.write(quarnel::test::modbusExchange()));
    ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") > outBefore; }))
        << QJsonDocument(engine->countersJson()).toJson().toStdString();
    const auto points = log.matching(QStringLiteral("PipelineEngine: enriched message"));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_TRUE(points.front().contains(QStringLiteral("plant/boiler/pressure"))) << points.front().toStdString();
    EXPECT_TRUE(points.front().contains(QStringLiteral("2489"))) << points.front().toStdString();
}

} // namespace
