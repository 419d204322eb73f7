// The daemon end to end, checked only from outside: its files, its log, D-Bus and HTTP, with real
// Modbus traffic between a pymodbus master and slave on the line it listens to.

#include "e2e/DaemonRig.h"
#include "support/DevScratchDir.h"
#include "support/OpenWatch.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel::tests::e2e {
namespace {

// The samples, mapping list and audit log name a register by the decimal text of the rig's
// composite key for its address, so every comparison with those texts goes through this helper.
QString key(const DaemonRig& rig, const Register& r)
{
    return QString::number(rig.compositeKey(r.address));
}

// The tree node with this id; empty when there is none. The tree also holds what the hot-plug
// monitors found at start (the host's network interfaces), so nodes are looked up, never counted.
QJsonObject nodeById(const QJsonArray& tree, const QString& id)
{
    // Returns the first node whose id matches. An element that is not an object, or a node without
    // an id, reads as an empty id and never matches a non-empty one.
    for (const QJsonValue& v : tree) {
        if (v.toObject().value("id").toString() == id)
            return v.toObject();
    }
    // Callers test this empty object with isEmpty(). A chained value() on it gives an undefined
    // value whose toString() is empty, so a missing node fails the comparison that follows rather
    // than crashing.
    return {};
}

// Polls the samples route until every wanted register is listed; the listing at that moment.
std::optional<QJsonArray> waitForSamples(DaemonRig& rig, const QSet<QString>& wanted, int timeoutMs)
{
    // QDeadlineTimer counts from its construction, so the time each HTTP call takes is spent from
    // the budget, not added to it.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const HttpReply r = rig.http("GET", "/api/v1/discovery/samples?limit=500");
        // A non-200 answer, such as one before the route is up, is not treated as an error here;
        // the loop just polls again after the pause.
        if (r.status == 200) {
            const QJsonArray items = r.json().value("items").toArray();
            QSet<QString> seen;
            for (const QJsonValue& v : items)
                seen.insert(v.toObject().value("compositeKey").toString());
            // QSet::contains with a set is true only when every wanted key is present. Samples of
            // other registers may be listed too without stopping the wait.
            if (seen.contains(wanted))
                return items;
        }
        // A 100 ms pause keeps a 10 s budget to roughly a hundred requests.
        QThread::msleep(100);
    }
    // Nothing seen on the last poll is returned, so the caller can only report the log tail.
    return std::nullopt;
}

// Discovery on, the three unmapped registers seen as samples with the slave's raw values, then two
// bound over HTTP and one over D-Bus. Shared by the first two cases.
void discoverAndBind(DaemonRig& rig)
{
    // Sniffing has to be on before any sample can be listed. The empty JSON object carries no
    // options.
    const HttpReply start = rig.http("POST", "/api/v1/discovery/start", "{}");
    ASSERT_EQ(start.status, 200) << start.body.constData();
    EXPECT_TRUE(start.json().value("sniffingEnabled").toBool());

    // All three unmapped registers must be listed in one and the same answer within 10 s.
    const std::optional<QJsonArray> samples =
        waitForSamples(rig, {key(rig, kTemperature), key(rig, kFlow), key(rig, kLevel)}, 10000);
    ASSERT_TRUE(samples) << rig.logTail().toStdString();
    for (const QJsonValue& v : *samples) {
        const QJsonObject s = v.toObject();
        // The profile maps the pressure register, so it is served as a data point and must never
        // be listed as an unmapped sample.
        EXPECT_NE(s.value("compositeKey").toString(), key(rig, kPressure)) << "a register the profile names is no sample";
        // Only the items for the three wanted registers are checked field by field; any other
        // sample passes through this inner loop untouched.
        for (const Register& r : {kTemperature, kFlow, kLevel}) {
            if (s.value("compositeKey").toString() != key(rig, r))
                continue;
            EXPECT_EQ(s.value("registerAddress").toInt(), r.address);
            EXPECT_EQ(s.value("slaveId").toInt(), kUnit);
            // The raw value is the register content before any scale or offset, so it must equal
            // the constant the rig loaded into the slave for that register.
            EXPECT_EQ(s.value("rawValue").toDouble(), r.raw);
            EXPECT_EQ(s.value("protocol").toString(), "MODBUS_RTU");
        }
    }

    // The first HTTP binding gives a domPath and a multiplier. With scale 0.5 the temperature
    // point reads 125, and a register value of 300 set later reads 150.
    const HttpReply t = rig.http("POST", "/api/v1/mapping/bind",
                                 compact({{"compositeKey", key(rig, kTemperature)},
                                          {"domPath", "tap/temperature"},
                                          {"scale", 0.5},
                                          {"metadataId", "temperature"}}));
    ASSERT_EQ(t.status, 200) << t.body.constData();
    EXPECT_EQ(t.json().value("compositeKey").toString(), key(rig, kTemperature));
    // With scale 0.25 the logged flow value 308.5 is a quarter of that register's raw content.
    const HttpReply f = rig.http("POST", "/api/v1/mapping/bind",
                                 compact({{"compositeKey", key(rig, kFlow)},
                                          {"domPath", "tap/flow"},
                                          {"scale", 0.25},
                                          {"metadataId", "flow"}}));
    ASSERT_EQ(f.status, 200) << f.body.constData();

    // The third binding goes through the D-Bus command text instead of HTTP, with an offset in
    // place of a scale, so both surfaces write to the mapping set the points come from.
    const QJsonObject l = rig.executeCommand(QString::fromUtf8(compact(
        {{"id", "bind-level"},
         {"action", "add_mapping_rule"},
         {"params", QJsonObject{{"compositeKey", key(rig, kLevel)}, {"domPath", "tap/level"}, {"offset", -7}, {"metadataId", "level"}}}})));
    // toInt(-1) makes a missing code count as a failure instead of reading as 0, the success code.
    EXPECT_EQ(l.value("code").toInt(-1), 0) << compact(l).constData();
    // The reply must echo the request's id, which is how a client pairs answers with its commands.
    EXPECT_EQ(l.value("id").toString(), "bind-level");
}

void expectPoint(DaemonRig& rig, const QString& id, const QString& value, const QString& name, const QString& unit,
                 int from)
{
    // Only log lines at index `from` or later count, so a point with the same value logged before
    // a bind or a change cannot satisfy the check.
    const std::optional<Point> p = rig.waitForPoint(id, value, 10000, from);
    ASSERT_TRUE(p) << id.toStdString() << " = " << value.toStdString() << " never logged\n" << rig.logTail().toStdString();
    EXPECT_EQ(p->name, name) << id.toStdString();
    EXPECT_EQ(p->unit, unit) << id.toStdString();
    // Every point checked in these tests must carry quality 0; a point with the right value but
    // another quality fails.
    EXPECT_EQ(p->quality, 0) << id.toStdString();
}

// ---------------------------------------------------------------------------------------------
// 1. Discovery over HTTP, binding over HTTP and D-Bus, data points with the slave's values.

TEST(DaemonEndToEnd, DiscoveredRegistersBoundOverHttpAndDBusBecomeLiveDataPoints)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    QString error;
    // Empty options take the rig's defaults, which include the tap (the slave on the line) that
    // other tests turn off with o.tap = false.
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();

    // The profile names register 103 from the start.
    expectPoint(rig, "tap/pressure", "2160.5", "Pressure", "bar", 0);

    // The log size before the bindings is where the search for the three new points starts, so
    // only lines written after the bindings count.
    const int beforeBinds = rig.logSize();
    ASSERT_NO_FATAL_FAILURE(discoverAndBind(rig));
    expectPoint(rig, "tap/temperature", "125", "Temperature", "degC", beforeBinds);
    expectPoint(rig, "tap/flow", "308.5", "Flow", "m3/h", beforeBinds);
    expectPoint(rig, "tap/level", "70", "Level", "%", beforeBinds);

    // Bound registers leave the samples.
    const HttpReply samples = rig.http("GET", "/api/v1/discovery/samples?limit=500");
    ASSERT_EQ(samples.status, 200);
    for (const QJsonValue& v : samples.json().value("items").toArray()) {
        const QString k = v.toObject().value("compositeKey").toString();
        EXPECT_NE(k, key(rig, kTemperature));
        EXPECT_NE(k, key(rig, kFlow));
        EXPECT_NE(k, key(rig, kLevel));
    }

    // A value changed in the slave shows up.
    const int beforeChange = rig.logSize();
    // The slave's temperature register is set to 300. With the 0.5 scale bound above, the point
    // must read 150.
    ASSERT_TRUE(rig.tap().setRegisters(kUnit, kTemperature.address, {300}));
    expectPoint(rig, "tap/temperature", "150", "Temperature", "degC", beforeChange);

    // A plain stop must end with exit status 0.
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------------------------
// 2. Mappings and rules survive a restart; SIGTERM saves the tree and a second start reads it.

TEST(DaemonEndToEnd, MappingsRulesAndTreeSurviveARestart)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(discoverAndBind(rig));

    // A transform rule with no scope and an offset of 1000 applies on top of each binding:
    // temperature 125 becomes 1125, and level 70 becomes 1070.
    const HttpReply rule = rig.http("POST", "/api/v1/rules/transform", compact({{"id", "e2e-offset"}, {"offset", 1000}}));
    ASSERT_EQ(rule.status, 200) << rule.body.constData();
    EXPECT_EQ(rule.json().value("code").toInt(-1), 0);
    // The filter is added over D-Bus with only an operator in its condition. The test checks that
    // it is counted and persisted, not what it lets through.
    const QJsonObject filter = rig.executeCommand(QString::fromUtf8(
        compact({{"id", "f"}, {"action", "add_filter"}, {"params", QJsonObject{{"id", "f1"}, {"condition", QJsonObject{{"op", "gt"}}}}}})));
    EXPECT_EQ(filter.value("code").toInt(-1), 0) << compact(filter).constData();
    // The rule added over HTTP is the D-Bus side's too: one registry behind both.
    const QJsonObject listed = rig.executeCommand(QStringLiteral(R"({"id": "l", "action": "list_rules"})"));
    // Both counts must be exactly 1. Together they show that the rule from HTTP and the filter
    // from D-Bus went to separate lists of the same registry.
    EXPECT_EQ(listed.value("data").toObject().value("transformRuleCount").toInt(-1), 1) << compact(listed).constData();
    EXPECT_EQ(listed.value("data").toObject().value("filterRuleCount").toInt(-1), 1) << compact(listed).constData();
    // The mark is taken after the rule is added, so the value 1125 must come from a reading made
    // after that.
    const int beforeRule = rig.logSize();
    expectPoint(rig, "tap/temperature", "1125", "Temperature", "degC", beforeRule);

    // The stop is made with SIGTERM rather than the default, because the checks below depend on
    // the save made on that signal.
    ASSERT_EQ(rig.stopDaemon(SIGTERM), std::optional<int>(0)) << rig.logTail().toStdString();
    // 15 is SIGTERM's number on Linux. A timeout of 0 searches the log as it stands, without
    // waiting.
    EXPECT_TRUE(rig.waitForLog(QRegularExpression("Received signal: 15"), 0));

    // The files, as a second start will read them.
    const QJsonObject mappings = QJsonDocument::fromJson(rig.readFile("runtime_mappings.json")).object();
    QHash<QString, QString> domPathByKey;
    for (const QJsonValue& v : mappings.value("items").toArray())
        domPathByKey.insert(v.toObject().value("compositeKey").toString(), v.toObject().value("domPath").toString());
    EXPECT_EQ(domPathByKey.value(key(rig, kTemperature)), "tap/temperature");
    EXPECT_EQ(domPathByKey.value(key(rig, kFlow)), "tap/flow");
    EXPECT_EQ(domPathByKey.value(key(rig, kLevel)), "tap/level");

    const QJsonObject rules = QJsonDocument::fromJson(rig.readFile("runtime_rules.json")).object();
    // ASSERT on the size stops the test before element 0 of an empty array is read.
    ASSERT_EQ(rules.value("transform").toArray().size(), 1);
    EXPECT_EQ(rules.value("transform").toArray()[0].toObject().value("id").toString(), "e2e-offset");
    EXPECT_EQ(rules.value("transform").toArray()[0].toObject().value("offset").toDouble(), 1000);
    ASSERT_EQ(rules.value("filter").toArray().size(), 1);
    EXPECT_EQ(rules.value("filter").toArray()[0].toObject().value("id").toString(), "f1");

    // Only the command protocol writes the audit log: one line, for the D-Bus binding.
    const QList<QByteArray> audit = rig.readFile("mapping_audit.log").split('\n');
    // Splitting a single line that ends in a line feed on '\n' gives two parts, the last one
    // empty. The two HTTP bindings must add no lines at all.
    ASSERT_EQ(audit.size(), 2) << "one line and its line feed";
    // The trailing \d+ accepts whatever number the daemon writes after "at"; only that it is
    // digits is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^upsert compositeKey=%1 domPath=tap/level at \\d+$").arg(key(rig, kLevel)))
                    .match(QString::fromUtf8(audit[0]))
                    .hasMatch())
        << audit[0].constData();

    // The serial set-up wrote the settled line settings into the node; SIGTERM saved them.
    const QJsonArray tree = QJsonDocument::fromJson(rig.readFile("device_tree.json")).array();
    // The node is looked up by id because the saved tree also holds the hot-plug nodes, whose
    // number depends on the host.
    const QJsonObject line = nodeById(tree, "line0");
    ASSERT_FALSE(line.isEmpty()) << rig.readFile("device_tree.json").constData();
    const QJsonObject params = line.value("params").toObject();
    EXPECT_EQ(line.value("endpoint").toString(), rig.endpoint());
    // Each of the six settings is checked on its own, so a failure names the one that differs.
    EXPECT_EQ(params.value("baudRate").toInt(), 115200);
    EXPECT_EQ(params.value("dataBits").toInt(), 8);
    EXPECT_EQ(params.value("parity").toString(), "none");
    EXPECT_EQ(params.value("stopBits").toInt(), 1);
    EXPECT_EQ(params.value("flowControl").toString(), "none");
    EXPECT_EQ(params.value("protocol").toString(), "modbus_rtu");

    // A second start reads it all back.
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    const HttpReply list = rig.http("GET", "/api/v1/mapping/list");
    ASSERT_EQ(list.status, 200);
    // Three mappings come back: two bound over HTTP and one over D-Bus. The profile's pressure
    // register is not among them.
    EXPECT_EQ(list.json().value("items").toArray().size(), 3);
    // The status route lives under /v1, not /api/v1, and nests the mapping count one level down
    // under "mapping".
    const HttpReply status = rig.http("GET", "/v1/status");
    ASSERT_EQ(status.status, 200);
    const QJsonObject data = status.json().value("data").toObject();
    EXPECT_EQ(data.value("transformRuleCount").toInt(), 1);
    EXPECT_EQ(data.value("filterRuleCount").toInt(), 1);
    EXPECT_EQ(data.value("mapping").toObject().value("mappingRuleCount").toInt(), 3);
    // Searching from index 0 accepts any line of the log. The value 1125 shows that the reloaded
    // offset rule still applies to the reloaded binding.
    expectPoint(rig, "tap/temperature", "1125", "Temperature", "degC", 0);
    expectPoint(rig, "tap/level", "1070", "Level", "%", 0);
    const HttpReply treeReply = rig.http("GET", "/api/v1/device-tree");
    ASSERT_EQ(treeReply.status, 200);
    // The params served after the restart must equal, as a whole object, those saved on SIGTERM,
    // with no key added or lost.
    EXPECT_EQ(nodeById(treeReply.json().value("data").toArray(), "line0").value("params").toObject(), params);
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
}

// A supervisor that kills a stop running past its time (SIGKILL once the tree's first save is in
// place, while the line is still open) finds the edit made before the stop in the file.
TEST(DaemonEndToEnd, AStopKilledAfterItsFirstSaveKeepsTheTreesEdits)
{
    QUARNEL_REQUIRE_DAEMON();
    // The scratch directory holds the hold path passed through QUARNEL_HOLD_AFTER_SAVE. The test
    // only watches for hold + ".held" to appear there.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString hold = scratch.filePath(QStringLiteral("hold"));
    DaemonRig::Options options;
    // LD_PRELOAD loads the library the build names into the daemon process only, through the rig's
    // environment.
    options.environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUARNEL_HOLD_AFTER_SAVE_LIBRARY));
    options.environment.insert(QStringLiteral("QUARNEL_HOLD_AFTER_SAVE"), hold);
    // The preloaded library stands before the sanitizer's runtime among the libraries.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    options.environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("verify_asan_link_order=0"));
    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare(options, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    // The line carries traffic.
    ASSERT_TRUE(rig.waitForLog(QRegularExpression("SerialDevice: onRead data size"), quarnel::test::kStartTimeoutMs))
        << rig.logTail().toStdString();

    // The rename is the edit that must survive. It is made before SIGTERM, so the stop's first
    // save has it to write.
    const HttpReply patch = rig.http("PATCH", "/api/v1/device-tree/nodes/line0", R"({"name": "renamed before the stop"})");
    ASSERT_EQ(patch.status, 200) << patch.body.constData();
    ASSERT_TRUE(rig.signalDaemon(SIGTERM));
    // Waiting on either condition ends the wait early if the daemon exits without ever holding.
    // The assert that follows tells the two outcomes apart.
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return QFile::exists(hold + ".held") || !rig.daemonRunning(); },
                                         quarnel::test::kExitTimeoutMs));
    ASSERT_TRUE(QFile::exists(hold + ".held")) << rig.logTail().toStdString();
    // Halfway: the line is not closed yet.
    EXPECT_FALSE(rig.waitForLog(QRegularExpression("SerialDevice: closing endpoint"), 0)) << rig.logTail().toStdString();
    // SIGKILL ends the process with no further save or cleanup, so the file can hold only what was
    // written before the hold.
    ASSERT_TRUE(rig.signalDaemon(SIGKILL));
    ASSERT_TRUE(quarnel::test::waitUntil([&] { return !rig.daemonRunning(); }, quarnel::test::kExitTimeoutMs));

    // The tree file is read only once the process is gone, so nothing can still be writing it.
    const QJsonArray tree = QJsonDocument::fromJson(rig.readFile("device_tree.json")).array();
    EXPECT_EQ(nodeById(tree, "line0").value("name").toString(), "renamed before the stop")
        << rig.readFile("device_tree.json").constData();
}

// ---------------------------------------------------------------------------------------------
// 3. The line pulled while running: one error, no flood, the daemon keeps serving; the line back
//    under the same name and a node PATCH bring the data back.

TEST(DaemonEndToEnd, PulledLineIsReportedOnceAndComesBackUnderTheSameName)
{
    QUARNEL_REQUIRE_DAEMON();
    if (!QFileInfo(QStringLiteral("/dev")).isWritable())
        GTEST_SKIP() << "needs write access to /dev: a pseudo-terminal keeps its name across a replug only "
                        "through a link in a directory under /dev";
    DaemonRig rig;
    DaemonRig::Options o;
    // linkUnderDev asks the rig to give the line a name under /dev, which the skip message above
    // gives as the only way the name survives a replug.
    o.linkUnderDev = true;
    QString error;
    ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    expectPoint(rig, "tap/pressure", "2160.5", "Pressure", "bar", 0);

    // Counting starts at the log size before the unplug, so only reports caused by the unplug are
    // counted.
    const int unplugged = rig.logSize();
    ASSERT_TRUE(rig.tap().unplug());
    // The endpoint is a path, so it is escaped and matched as literal text anywhere after "Ingress
    // error endpoint=".
    const QRegularExpression ingressError(QStringLiteral("Ingress error endpoint=.*%1").arg(QRegularExpression::escape(rig.endpoint())));
    ASSERT_TRUE(rig.waitForLog(ingressError, 5000, unplugged)) << rig.logTail().toStdString();

    // The daemon keeps serving while the line is gone, and does not repeat the error. The window
    // is a measurement (how many reports in 1.5 s), not a wait for readiness.
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < 1500) {
        // The health route and the D-Bus ping are each called about every 100 ms during the
        // window, so a stalled daemon fails an expectation there.
        EXPECT_EQ(rig.http("GET", "/health").status, 200);
        EXPECT_EQ(rig.dbusCall("ping").toString(), "pong");
        QThread::msleep(100);
    }
    int ingressErrors = 0;
    QStringList driverErrors;
    // mid(unplugged) restricts the count to lines logged since the unplug, including those of the
    // whole 1.5 s window.
    for (const QString& line : rig.log().mid(unplugged)) {
        ingressErrors += ingressError.match(line).hasMatch() ? 1 : 0;
        // The ingress error quotes the driver's text; only the driver's own lines count here.
        if (line.contains(QLatin1String("SerialQtDriver error on")) && !ingressError.match(line).hasMatch())
            driverErrors.append(line);
    }
    // Exactly one ingress error over the window, not one per failed read.
    EXPECT_EQ(ingressErrors, 1);
    // At most one line of the driver's own may appear; the lines that matched the ingress error
    // were left out above.
    EXPECT_LE(driverErrors.size(), 1) << driverErrors.join('\n').toStdString();
    EXPECT_TRUE(rig.daemonRunning());

    ASSERT_TRUE(rig.tap().replug());
    // The pressure register is set to 5000 before the line is reopened, so the next point cannot
    // be mistaken for an old one. The profile turns 5000 into 2500, as it turns 6000 into 3000 in
    // the noise test.
    ASSERT_TRUE(rig.tap().setRegisters(kUnit, kPressure.address, {5000}));
    const int replugged = rig.logSize();
    // The node is disabled and then enabled over PATCH, and it is this pair, not the replug alone,
    // that the test relies on to reopen the line.
    const HttpReply off = rig.http("PATCH", "/api/v1/device-tree/nodes/line0", R"({"enabled": false})");
    ASSERT_EQ(off.status, 200) << off.body.constData();
    const HttpReply on = rig.http("PATCH", "/api/v1/device-tree/nodes/line0", R"({"enabled": true})");
    ASSERT_EQ(on.status, 200) << on.body.constData();
    // The enabled node still names the same endpoint as before the unplug.
    EXPECT_EQ(on.json().value("data").toObject().value("endpoint").toString(), rig.endpoint());
    // The search starts at the mark taken after the replug, so only a reading from the reopened
    // line counts.
    expectPoint(rig, "tap/pressure", "2500", "Pressure", "bar", replugged);
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
}

// ---------------------------------------------------------------------------------------------
// 4. Bad input on every surface: a clear error, no crash, nothing persisted lost.

TEST(DaemonEndToEnd, BrokenConfigurationFilesStopTheStartAndTouchNothing)
{
    QUARNEL_REQUIRE_DAEMON();
    // Each case names the file to spoil, the text to put in it, and a fragment that the log must
    // hold.
    struct Case {
        const char* name;
        const char* file;
        QByteArray contents;
        const char* message;
    };
    // An empty daemon configuration is zero bytes, which must be reported as invalid JSON, not
    // taken as an empty object.
    const std::vector<Case> cases{
        {"configuration not JSON", "daemon_config.json", "{ \"plugins\": ", "CoreService: invalid JSON in"},
        {"configuration an array", "daemon_config.json", "[]", "CoreService: the daemon configuration"},
        {"configuration empty", "daemon_config.json", "", "CoreService: invalid JSON in"},
        {"device tree an object", "device_tree.json", "{\"id\": \"line0\"}", "CoreService: the device tree"},
        {"device tree a string", "device_tree.json", "\"line0\"", "is JSON, but a text, not an array"},
        {"device tree cut short", "device_tree.json", "[{\"id\": \"line0\", ", "CoreService: invalid JSON array in"},
    };
    // Valid mappings and rules are written before every start, and they must come out byte for
    // byte the same after the start fails.
    const QByteArray mappings = R"({"catalogVersion": 7, "items": [{"compositeKey": "4294967396", "domPath": "kept/one", "scale": 1, "offset": 0, "unit": ""}]})";
    const QByteArray rules = R"({"filter": [], "transform": [{"id": "kept", "offset": 1, "scale": 1, "scope": {}}]})";
    // Each case gets a fresh rig, so one case's files never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRig rig;
        DaemonRig::Options o;
        // No tap is needed, since the start is meant to fail before any line is used.
        o.tap = false;
        QString error;
        ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
        ASSERT_TRUE(rig.writeFile("runtime_mappings.json", mappings));
        ASSERT_TRUE(rig.writeFile("runtime_rules.json", rules));
        ASSERT_TRUE(rig.writeFile(c.file, c.contents));
        // The snapshots are taken after the broken file is written. The comparisons below
        // therefore show that the failed start wrote nothing, not even a repaired version of the
        // broken file.
        const QByteArray treeBefore = rig.readFile("device_tree.json");
        const QByteArray configBefore = rig.readFile("daemon_config.json");
        // The second argument is false here, as it is for the non-starting cases of the next test;
        // the daemon must then exit on its own.
        ASSERT_TRUE(rig.startDaemon(&error, false)) << error.toStdString();
        // Exit status 1 within 15 s. A hang gives nullopt and a crash gives another status, and
        // both fail the check.
        EXPECT_EQ(rig.waitForDaemonExit(15000), std::optional<int>(1)) << rig.logTail().toStdString();
        // escape makes the message literal text, which is searched for anywhere in a log line.
        EXPECT_TRUE(rig.waitForLog(QRegularExpression(QRegularExpression::escape(c.message)), 0));
        EXPECT_TRUE(rig.waitForLog(QRegularExpression("CoreService initialize failed"), 0));
        EXPECT_EQ(rig.readFile("runtime_mappings.json"), mappings);
        EXPECT_EQ(rig.readFile("runtime_rules.json"), rules);
        EXPECT_EQ(rig.readFile("device_tree.json"), treeBefore);
        EXPECT_EQ(rig.readFile("daemon_config.json"), configBefore);
    }
}

// A FIFO or a device in place of a configuration file: refused with a clear error, never waited on nor
// read without end. The daemon configuration and the tree stop the start; the others are logged and
// the daemon runs, answering the catalogue routes with the reason, and stops on SIGTERM.
TEST(DaemonEndToEnd, NonRegularFilesInPlaceOfConfigurationFilesAreRefused)
{
    QUARNEL_REQUIRE_DAEMON();
    // Fifo makes a named pipe. DevZero makes a symbolic link to /dev/zero, a character device
    // whose reads never end.
    enum Kind { Fifo, DevZero };
    struct Special {
        const char* file;
        Kind kind;
    };
    struct Case {
        const char* name;
        std::vector<Special> specials;
        bool starts;
        QStringList messages;
    };
    // The first two cases must stop the start. The third replaces four other files, and the daemon
    // must still come up and serve.
    const std::vector<Case> cases{
        {"configuration a FIFO", {{"daemon_config.json", Fifo}}, false,
         {"CoreService: failed to open", "daemon_config.json\" \"not a regular file (FIFO)\""}},
        {"tree linked to /dev/zero", {{"device_tree.json", DevZero}}, false,
         {"CoreService: failed to open", "device_tree.json\" \"not a regular file (character device)\""}},
        {"rules, mappings and catalogues",
         {{"runtime_rules.json", Fifo}, {"runtime_mappings.json", DevZero}, {"device_profiles.json", Fifo},
          {"metadata_dictionary.json", DevZero}},
         true,
         {"DeviceBusManager: failed to open rules config:", "MappingRegistry: cannot open",
          "DeviceBusManager: profile catalog load failed path=", "PipelineEngine: metadata dictionary load failed path="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRig rig;
        DaemonRig::Options o;
        o.tap = false;
        QString error;
        ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
        for (const Special& special : c.specials) {
            const QString path = rig.configDir() + u'/' + QLatin1String(special.file);
            // The file the rig prepared is removed first, because neither a FIFO nor a symbolic
            // link can be created over an existing file.
            QFile::remove(path);
            ASSERT_TRUE(special.kind == Fifo ? quarnel::test::makeFifo(path) : quarnel::test::linkToDevZero(path));
        }
        ASSERT_TRUE(rig.startDaemon(&error, c.starts)) << error.toStdString();
        if (!c.starts) {
            EXPECT_EQ(rig.waitForDaemonExit(15000), std::optional<int>(1)) << rig.logTail().toStdString();
            EXPECT_TRUE(rig.waitForLog(QRegularExpression("CoreService initialize failed"), 0));
        } else {
            const HttpReply profiles = rig.http("GET", "/api/v1/profiles");
            // The profiles route must answer 503, with the open's reason at the end of its error
            // text; here that is the FIFO put in place of device_profiles.json.
            EXPECT_EQ(profiles.status, 503);
            EXPECT_TRUE(profiles.json().value("error").toString().endsWith("(not a regular file (FIFO))"))
                << profiles.body.constData();
            const HttpReply metadata = rig.http("GET", "/api/v1/metadata");
            EXPECT_EQ(metadata.status, 503);
            // The metadata dictionary was replaced by the /dev/zero link, hence the
            // character-device reason.
            EXPECT_TRUE(metadata.json().value("error").toString().endsWith("(not a regular file (character device))"))
                << metadata.body.constData();
            // SIGTERM must still stop a daemon that runs with these files refused, with exit
            // status 0.
            EXPECT_EQ(rig.stopDaemon(SIGTERM), std::optional<int>(0)) << rig.logTail().toStdString();
        }
        // The messages are checked after the daemon has ended, so the log is complete.
        for (const QString& message : c.messages) {
            EXPECT_TRUE(rig.waitForLog(QRegularExpression(QRegularExpression::escape(message)), 0))
                << message.toStdString() << "\n" << rig.logTail().toStdString();
        }
        for (const Special& special : c.specials) {
            const QFileInfo info(rig.configDir() + u'/' + QLatin1String(special.file));
            // After the run, each FIFO must still exist as a non-regular entry and each link must
            // still be a link: the daemon replaced neither with an ordinary file.
            EXPECT_TRUE(special.kind == Fifo ? !info.isFile() && info.exists() : info.isSymLink()) << special.file;
        }
    }
}

// A metadata dictionary that does not load is warned about once, at start, naming the file and the
// reason: with no line to bring a data point, and not again when the HTTP API reads its own copy.
TEST(DaemonEndToEnd, AMetadataDictionaryThatDoesNotLoadIsWarnedAboutOnceAtStart)
{
    QUARNEL_REQUIRE_DAEMON();
    struct Case {
        const char* name;
        std::function<bool(DaemonRig&, const QString& path)> make;
        const char* reason;
    };
    // The first case removes the dictionary and makes a directory under its name. The second
    // writes an array that is never closed.
    const Case cases[] = {
        {"a directory", [](DaemonRig&, const QString& path) { return QFile::remove(path) && QDir().mkdir(path); },
         "(not a regular file (directory))"},
        {"broken JSON", [](DaemonRig& rig, const QString&) { return rig.writeFile("metadata_dictionary.json", R"({"metadatas": [})"); },
         "invalid metadata json: "},
    };
    // This pattern matches the warning whatever its path or reason, so it counts every such
    // warning in the log.
    const QRegularExpression anyWarning(QStringLiteral("metadata dictionary load failed"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRig rig;
        DaemonRig::Options o;
        o.tap = false;
        QString error;
        ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
        const QString path = rig.configDir() + QStringLiteral("/metadata_dictionary.json");
        ASSERT_TRUE(c.make(rig, path));
        ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
        // The .* after "path=" accepts any configuration directory. The reason is escaped because
        // it holds parentheses.
        const QRegularExpression warning(
            QStringLiteral("PipelineEngine: metadata dictionary load failed path= \".*/metadata_dictionary.json\" err= .*")
            + QRegularExpression::escape(QLatin1String(c.reason)));
        EXPECT_TRUE(rig.waitForLog(warning, 5000)) << rig.logTail().toStdString();
        // The HTTP API's own read of the dictionary also fails and answers 503, yet that read must
        // not log a second warning.
        EXPECT_EQ(rig.http("GET", "/api/v1/metadata").status, 503);
        ASSERT_EQ(rig.stopDaemon(), std::optional<int>(0)) << rig.logTail().toStdString();
        // The whole log is counted after the stop: exactly one warning, although the API read the
        // file again.
        EXPECT_EQ(rig.log().filter(anyWarning).size(), 1) << rig.logTail().toStdString();
    }
}

// What a deployer writes wrongly in a file read at start runs as each reader's rule says, and the start
// names each such value with its file, entry and key, what was given and what is used; keys that
// nothing reads are named in one line.
TEST(DaemonEndToEnd, TheStartNamesWhatItDidNotTakeAsWritten)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    DaemonRig::Options o;
    o.tap = false;
    QString error;
    ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
    // The test starts from the rig's working configuration, so only the edits below are wrong.
    QJsonObject config = QJsonDocument::fromJson(rig.readFile("daemon_config.json")).object();
    // "apii" is a top-level key that nothing reads; it must appear in the one line of unread keys.
    config.insert("apii", QJsonObject{});
    // parallelPipeline is given as a string, and parseWorkerCount is below 1. parseWorkers is a
    // key that nothing reads and is listed with its dotted path.
    config.insert("pipeline", QJsonObject{{"parallelPipeline", "false"}, {"parseWorkerCount", 0}, {"parseWorkers", 4}});
    QJsonObject plugins = config.value("plugins").toObject();
    QJsonArray protocols = plugins.value("protocols").toArray();
    // The bare string is appended after the one entry already present, which is why the expected
    // line names it plugins.protocols[1].
    protocols.append("libx.so");
    plugins.insert("protocols", protocols);
    config.insert("plugins", plugins);
    QJsonObject api = config.value("api").toObject();
    QJsonObject http = api.value("http").toObject();
    // allowedOrigins is given as a single string instead of a list, and the expected line shows it
    // replaced by an empty list.
    http.insert("allowedOrigins", "http://panel:8080");
    api.insert("http", http);
    config.insert("api", api);
    ASSERT_TRUE(rig.writeFile("daemon_config.json", QJsonDocument(config).toJson()));
    // The tree holds one network node on the loopback interface whose enabled flag is the string
    // "no".
    ASSERT_TRUE(rig.writeFile("device_tree.json", R"([{"id": "spare", "type": "network", "endpoint": "lo", "enabled": "no"}])"));
    ASSERT_TRUE(rig.writeFile("runtime_rules.json", R"({"filter": [], "transform": [{"id": "f2c", "scale": "2"}]})"));
    ASSERT_TRUE(rig.writeFile("runtime_mappings.json",
                              R"({"catalogVersion": 2, "items": [{"compositeKey": "77", "domPath": "a/b", "offset": "1"}]})"));
    // The start must succeed despite every one of these values. The log is read only after the
    // stop, so it is complete.
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    ASSERT_EQ(rig.stopDaemon(), std::optional<int>(0)) << rig.logTail().toStdString();

    const QString dir = rig.configDir();
    const QString lines[] = {
        QStringLiteral(R"(CoreService: keys that nothing reads, ignored file= "%1/daemon_config.json" keys= "apii", )"
                       R"("pipeline.parseWorkers")"),
        QStringLiteral(R"(PipelineEngine: configuration value replaced file= "%1/daemon_config.json" )"
                       R"(key= "pipeline.parallelPipeline" given= "false" used= true (not a JSON boolean))"),
        QStringLiteral(R"(PipelineEngine: configuration value replaced file= "%1/daemon_config.json" )"
                       R"(key= "pipeline.parseWorkerCount" given= 0 used= 1 (below 1))"),
        QStringLiteral(R"(DeviceBusManager: plug-in entry skipped file= "%1/daemon_config.json" key= "plugins.protocols[1]" )"
                       R"(given= "libx.so" (not an object with a "path"))"),
        QStringLiteral(R"(RestApiServer: configuration value replaced file= "%1/daemon_config.json" )"
                       R"(key= "api.http.allowedOrigins" given= "http://panel:8080" used= [])"),
        QStringLiteral(R"(DeviceTreeModel: node value replaced file= "%1/device_tree.json" node= "spare" key= "enabled" )"
                       R"(given= "no" used= true (not a JSON boolean))"),
        QStringLiteral(R"(DeviceBusManager: rule value replaced file= "%1/runtime_rules.json" transform= "f2c" key= "scale" )"
                       R"(given= "2" used= 1 (not a number))"),
        QStringLiteral(R"(MappingRegistry: mapping value replaced file= "%1/runtime_mappings.json" item= "77" key= "offset" )"
                       R"(given= "1" used= 0 (not a number))"),
    };
    const QStringList log = rig.log();
    for (const QString& line : lines) {
        // %1 stands for the configuration folder in each expected line.
        const QString expected = line.arg(dir);
        // Each expected line must appear exactly once: reported, and not repeated.
        EXPECT_EQ(log.filter(expected).size(), 1) << expected.toStdString() << "\n" << rig.logTail().toStdString();
    }
}

// Entries a load skips (a filter whose id is a number, a transform section written as an object, a
// mapping whose key is a JSON number, a tree node whose id is a number) would vanish with the file's
// first rewrite: each file is copied aside unchanged before it, with a warning, and what did load keeps
// working and is written back with the new changes.
TEST(DaemonEndToEnd, EntriesSkippedAtLoadAreKeptAsideBeforeTheFirstRewrite)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    DaemonRig::Options o;
    o.tap = false;
    QString error;
    ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
    struct File {
        const char* name;
        QByteArray stored;
        int skipped;
    };
    // The numbers of skipped entries: two in the rules (the filter whose id is 7, and the
    // transform section written as an object), one mapping with a numeric key, and one tree node
    // with a numeric id.
    const File files[] = {
        {"runtime_rules.json",
         R"({"filter": [{"id": "kept-filter"}, {"id": 7, "condition": {"op": "gt"}}],)"
         R"( "transform": {"id": "as-object", "scale": 2}})",
         2},
        {"runtime_mappings.json",
         R"({"catalogVersion": 3, "items": [{"compositeKey": "4294967396", "domPath": "kept/one"},)"
         R"( {"compositeKey": 4294967397, "domPath": "key/as/number"}]})",
         1},
        {"device_tree.json",
         R"([{"id": "kept-node", "type": "network", "endpoint": "lo"}, {"id": 5, "name": "id as number"}])", 1},
    };
    for (const File& f : files)
        ASSERT_TRUE(rig.writeFile(f.name, f.stored));
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();

    // Each of the three files gets a change (a filter, a mapping, a node rename), so each is
    // rewritten before or at the stop.
    const QJsonObject filter = rig.executeCommand(R"({"id": "f", "action": "add_filter", "params": {"id": "new-filter"}})");
    EXPECT_EQ(filter.value("code").toInt(-1), 0) << QJsonDocument(filter).toJson().constData();
    const QJsonObject mapping = rig.executeCommand(
        R"({"id": "m", "action": "add_mapping_rule", "params": {"compositeKey": "4294967398", "domPath": "new/one"}})");
    EXPECT_EQ(mapping.value("code").toInt(-1), 0) << QJsonDocument(mapping).toJson().constData();
    const HttpReply patch = rig.http("PATCH", "/api/v1/device-tree/nodes/kept-node", R"({"name": "renamed"})");
    ASSERT_EQ(patch.status, 200) << patch.body.constData();
    ASSERT_EQ(rig.stopDaemon(SIGTERM), std::optional<int>(0)) << rig.logTail().toStdString();

    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        // Exactly one aside copy per file is expected, named after the file, followed by
        // ".skipped-" and any suffix.
        const QStringList copies = QDir(rig.configDir()).entryList({QLatin1String(f.name) + ".skipped-*"}, QDir::Files);
        ASSERT_EQ(copies.size(), 1);
        // The copy must hold the stored bytes unchanged. copies.first() is a bare name inside the
        // configuration folder, which readFile resolves there.
        EXPECT_EQ(rig.readFile(copies.first()), f.stored);
        // The three-argument arg fills %1 (used twice) with the folder, %2 with the file name and
        // %3 with the copy's name. The following arg(int) fills the one placeholder left, %4, with
        // the number of skipped entries.
        const QString warning = QStringLiteral("AsideCopies: copied \"%1/%2\" to \"%1/%3\" before rewriting it: the %4 entries")
                                    .arg(rig.configDir(), QLatin1String(f.name), copies.first())
                                    .arg(f.skipped);
        EXPECT_TRUE(rig.waitForLog(QRegularExpression(QRegularExpression::escape(warning)), 0))
            << warning.toStdString() << "\n" << rig.logTail().toStdString();
    }
    // The rewritten rules must hold both the filter that loaded and the one added over D-Bus.
    const QByteArray rules = rig.readFile("runtime_rules.json");
    for (const char* id : {"\"kept-filter\"", "\"new-filter\""})
        EXPECT_TRUE(rules.contains(id)) << rules.constData();
    const QByteArray mappings = rig.readFile("runtime_mappings.json");
    for (const char* path : {"kept/one", "new/one"})
        EXPECT_TRUE(mappings.contains(path)) << mappings.constData();
    // The rename of the node that loaded must be in the tree the stop saved.
    EXPECT_EQ(nodeById(QJsonDocument::fromJson(rig.readFile("device_tree.json")).array(), "kept-node").value("name"),
              QJsonValue("renamed"))
        << rig.readFile("device_tree.json").constData();
}

QByteArray nested(int depth, const QByteArray& inner = "1")
{
    // The depth is applied as brackets on both sides, so nested(2) is "[[1]]" and nested(900) is
    // 1801 bytes.
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

TEST(DaemonEndToEnd, HostileHttpRequestsGetClearAnswersAndLoseNothing)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    // Mappings and rules are created first, so any loss caused by the requests below would show in
    // the files.
    ASSERT_NO_FATAL_FAILURE(discoverAndBind(rig));
    const QByteArray mappingsBefore = rig.readFile("runtime_mappings.json");
    const QByteArray rulesBefore = rig.readFile("runtime_rules.json");
    // A non-empty file is required, otherwise the equality checks below would pass trivially.
    ASSERT_FALSE(mappingsBefore.isEmpty());

    struct Case {
        const char* name;
        QByteArray method;
        QByteArray target;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
        const char* errorKey;   // the key that carries the error text, or nullptr
        const char* errorText;
    };
    // The depth is 900 levels inside the condition, against 100000 levels in the case before it.
    // The two cases reach two different limits, named in their case names.
    const QByteArray deepCondition = R"({"action": "add_filter", "params": {"id": "deep", "condition": {"x": )"
        + nested(900) + "}}}";
    const std::vector<Case> cases{
        {"command not JSON", "POST", "/v1/command", "{", {}, 400, "message", "invalid_json"},
        {"command nested past the parser", "POST", "/v1/command", nested(100000), {}, 400, "message", "invalid_json"},
        {"command nested past the protocol's cap", "POST", "/v1/command", deepCondition, {}, 400, "message", "invalid_json"},
        // Qt's parser takes a raw control character inside a string, so this is an action that no
        // command has.
        {"command with a NUL byte", "POST", "/v1/command", QByteArray("{\"action\":\"get_") + '\0' + "status\"}", {}, 400,
         "message", "unknown_action"},
        {"bind an array", "POST", "/api/v1/mapping/bind", "[]", {}, 400, "error", "invalid_mapping_rule"},
        {"bind a key past 64 bits", "POST", "/api/v1/mapping/bind",
         R"({"compositeKey": "18446744073709551616", "domPath": "x"})", {}, 400, "error", "invalid_mapping_rule"},
        {"bind a negative key", "POST", "/api/v1/mapping/bind", R"({"compositeKey": "-1", "domPath": "x"})", {}, 400,
         "error", "invalid_mapping_rule"},
        {"patch to another terminal", "PATCH", "/api/v1/device-tree/nodes/line0", R"({"endpoint": "/dev/pts/0"})", {}, 400,
         "error", "invalid_endpoint"},
        {"patch to a file", "PATCH", "/api/v1/device-tree/nodes/line0", R"({"endpoint": "/etc/passwd"})", {}, 400, "error",
         "invalid_endpoint"},
        {"patch params nested past the cap", "PATCH", "/api/v1/device-tree/nodes/line0",
         R"({"params": {"assetId": )" + nested(900) + "}}", {}, 400, "error", "invalid_json"},
        {"patch not JSON", "PATCH", "/api/v1/device-tree/nodes/line0", "name=x", {}, 400, "error", "invalid_json"},
        // Paths are matched percent-decoded: an argument holding slashes matches no route.
        {"patch a traversal id", "PATCH", "/api/v1/device-tree/nodes/..%2F..%2Fetc", R"({"name": "x"})", {}, 404, "error",
         "not_found"},
        {"device id past 32 bits", "GET", "/api/v1/devices/99999999999", {}, {}, 404, nullptr, nullptr},
        {"device id not a number", "GET", "/api/v1/devices/abc", {}, {}, 404, "error", "not_found"},
        {"metadata traversal", "GET", "/api/v1/metadata/..%2F..%2Fetc%2Fpasswd", {}, {}, 404, "error", "not_found"},
        {"metadata NUL", "GET", "/api/v1/metadata/%00", {}, {}, 404, nullptr, nullptr},
        {"foreign page posting", "POST", "/api/v1/rules/filter", R"({"id": "evil"})", {{"Origin", "http://evil.example"}}, 403,
         "error", "origin_not_allowed"},
        {"body over a mebibyte", "POST", "/v1/command", QByteArray(2 * 1024 * 1024, ' '), {}, 413, "error", "body_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = rig.http(c.method, c.target, c.body, c.headers);
        // received is false when the connection gave no answer at all. That is checked before the
        // status, which would be meaningless without an answer.
        ASSERT_TRUE(r.received) << "no answer";
        EXPECT_EQ(r.status, c.status) << r.body.left(200).constData();
        if (c.errorKey) {
            EXPECT_EQ(r.json().value(QLatin1String(c.errorKey)).toString(), QLatin1String(c.errorText))
                << r.body.left(200).constData();
        }
        // Every answer, errors included, must carry each CORS header exactly once.
        EXPECT_EQ(r.headerCount("access-control-allow-origin"), 1);
        EXPECT_EQ(r.headerCount("access-control-allow-methods"), 1);
    }

    // Query values that are not numbers, negative or huge get corrected, never an error.
    const HttpReply samples = rig.http("GET", "/api/v1/discovery/samples?offset=-5&limit=abc&endpointHash=zz");
    ASSERT_EQ(samples.status, 200);
    EXPECT_EQ(samples.json().value("offset").toInt(-1), 0);
    EXPECT_EQ(samples.json().value("limit").toInt(-1), 200);
    // An offset past 64 bits is still answered with 200, and limit -1 is raised to 1.
    const HttpReply past = rig.http("GET", "/api/v1/discovery/samples?offset=99999999999999999999&limit=-1");
    ASSERT_EQ(past.status, 200);
    EXPECT_EQ(past.json().value("limit").toInt(-1), 1);

    // Not HTTP at all.
    httpRaw(rig.httpPort(), QByteArray("\x00\x01GARBAGE\r\n\r\n", 13), 2000);
    // The request line holds a 100000-byte target. Neither raw exchange's answer is checked; only
    // the daemon's state afterwards is.
    httpRaw(rig.httpPort(), "GET " + QByteArray(100000, 'a') + " HTTP/1.1\r\n\r\n", 2000);

    // After the raw bytes, the daemon must still answer on a fresh connection.
    EXPECT_EQ(rig.http("GET", "/health").status, 200);
    EXPECT_TRUE(rig.daemonRunning());
    EXPECT_EQ(rig.readFile("runtime_mappings.json"), mappingsBefore);
    EXPECT_EQ(rig.readFile("runtime_rules.json"), rulesBefore);
    const HttpReply tree = rig.http("GET", "/api/v1/device-tree");
    EXPECT_EQ(nodeById(tree.json().value("data").toArray(), "line0").value("endpoint").toString(), rig.endpoint());
    // No rule was added in this test, so the temperature point still reads 125, the 0.5 scale
    // applied alone.
    expectPoint(rig, "tap/temperature", "125", "Temperature", "degC", 0);
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
    // The mappings are compared again after the stop, whose save must not change them either.
    EXPECT_EQ(rig.readFile("runtime_mappings.json"), mappingsBefore);
}

// The link swap: a serial node's endpoint admitted over HTTP as a link under /dev is re-pointed at
// another session's terminal. No edit, no disable and enable, no restart gets the daemon to open
// that terminal, while the pseudo-terminal the tree file's owner names (the tap's) is read as
// before. Where this machine has a serial line the daemon admits, the edit is made over HTTP; where
// it has none (its only serial line being the kernel's console, say), the tree starts as that edit
// leaves it.
TEST(DaemonEndToEnd, ALinkSwappedBehindAnHttpEditNeverOpensAnotherSessionsTerminal)
{
    QUARNEL_REQUIRE_DAEMON();
    quarnel::test::DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    // A second pseudo-terminal pair, not the tap's, stands for another session's terminal.
    quarnel::test::PtyPair victim;
    ASSERT_TRUE(victim.valid());
    // The watch on the victim's path is read only at the end, after the daemon has stopped.
    quarnel::test::OpenWatch watch(victim.path());
    ASSERT_TRUE(watch.ok());
    const QString adapter = dev.filePath("adapter");

    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    QJsonArray tree = QJsonDocument::fromJson(rig.readFile("device_tree.json")).array();
    // line1 is added disabled, with the adapter path, which does not exist yet under the scratch
    // directory.
    tree.append(QJsonObject{{"id", "line1"}, {"type", "serial"}, {"endpoint", adapter}, {"enabled", false}});
    ASSERT_TRUE(rig.writeFile("device_tree.json", QJsonDocument(tree).toJson()));
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    const auto patchLine1 = [&](const QJsonObject& patch) {
        return rig.http("PATCH", "/api/v1/device-tree/nodes/line1", compact(patch));
    };

    // What a user can name is refused, with the reason.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString tmpLink = tmp.filePath("line");
    // A link in an ordinary temporary directory to the victim: the first refused name.
    ASSERT_TRUE(QFile::link(victim.path(), tmpLink));
    struct Refused {
        QString endpoint;
        const char* reason;
    };
    std::vector<Refused> refused{
        {tmpLink, "is not under /dev"},
        {victim.path(), "is a pseudo-terminal"},
        {dev.link("to-victim", victim.path()), "is a pseudo-terminal"},
        {QStringLiteral("/dev/ttyS0") + QChar(0) + QStringLiteral("x"), "holds a control character"},
    };
    const QString shmLink = QStringLiteral("/dev/shm/quarnel-e2e-%1").arg(::getpid());
    // This case is added only where /dev/shm accepts the link. The process id in the name keeps
    // concurrent runs apart.
    if (QFile::link(victim.path(), shmLink))
        refused.push_back({shmLink, "passes through a directory other users can write"});
    QFile consoles(QStringLiteral("/proc/consoles"));
    if (consoles.open(QIODevice::ReadOnly)) {
        // The first word of /proc/consoles is a device name. The case is added only when that name
        // exists under /dev.
        const QString first = QString::fromLatin1(consoles.readAll()).section(QLatin1Char(' '), 0, 0);
        if (!first.isEmpty() && QFileInfo::exists("/dev/" + first))
            refused.push_back({"/dev/" + first, "is a console"});
    }
    for (const Refused& r : refused) {
        const HttpReply reply = patchLine1({{"endpoint", r.endpoint}, {"enabled", true}});
        EXPECT_EQ(reply.status, 400) << r.endpoint.toStdString();
        EXPECT_EQ(reply.json().value("error").toString(), "invalid_endpoint");
        // The reason must match word for word for each refused endpoint.
        EXPECT_EQ(reply.json().value("reason").toString(), r.reason) << r.endpoint.toStdString();
    }
    // The link is removed whether or not it was created; a failed remove is ignored.
    QFile::remove(shmLink);

    // The edit that admits a link to a serial line: the last minor of each serial driver the kernel
    // lists, made under the test's directory, until one is admitted (left disabled: nothing opens it).
    bool admitted = false;
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (drivers.open(QIODevice::ReadOnly)) {
        int n = 0;
        for (const QString& line : QString::fromLatin1(drivers.readAll()).split('\n')) {
            // Each line of /proc/tty/drivers reads name, default node, major, minor range and
            // type. A range "64-111" gives minor 111, and a single minor "5" gives 5.
            const QStringList f = line.simplified().split(' ');
            if (admitted || f.size() < 5 || f[4] != QLatin1String("serial"))
                continue;
            // The probe counter gives each attempt a new node name, so an earlier node is never
            // reused.
            const QString node = dev.charDevice(QStringLiteral("probe%1").arg(n++), f[2].toUInt(), f[3].section('-', -1).toUInt());
            ASSERT_FALSE(dev.link("adapter", node).isEmpty());
            const HttpReply reply = patchLine1({{"endpoint", adapter}, {"enabled", false}});
            // Once an answer is 200, admitted skips every remaining driver line through the check
            // at the top of the loop.
            admitted = reply.status == 200;
            if (admitted) {
                EXPECT_FALSE(reply.json().value("data").toObject().value("params").toObject().contains("endpointSetOverHttp"))
                    << "the daemon's own record in the answer";
            }
        }
    }
    if (!admitted) {
        // The record as the previous version kept it, in the node's params.
        ASSERT_EQ(rig.stopDaemon(), std::optional<int>(0));
        // line1 is the element appended before the first start, so it is the last element of the
        // tree.
        tree.replace(tree.size() - 1, QJsonObject{{"id", "line1"}, {"type", "serial"}, {"endpoint", adapter},
                                                  {"enabled", false}, {"params", QJsonObject{{"endpointSetOverHttp", adapter}}}});
        ASSERT_TRUE(rig.writeFile("device_tree.json", QJsonDocument(tree).toJson()));
        ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    }

    // The swap, then every road that opens the line again.
    ASSERT_FALSE(dev.link("adapter", victim.path()).isEmpty());
    const int mark = rig.logSize();
    // Enable, disable and enable again: each enable is a chance for the daemon to open the swapped
    // link.
    for (const bool enabled : {true, false, true})
        ASSERT_EQ(patchLine1({{"enabled", enabled}}).status, 200);
    const QRegularExpression refusedOpen(QStringLiteral("refused endpoint .*adapter.*is a pseudo-terminal"));
    // The refusal logged after the mark must name the adapter path and the pseudo-terminal reason.
    EXPECT_TRUE(rig.waitForLog(refusedOpen, 5000, mark)) << rig.logTail().toStdString();
    ASSERT_EQ(rig.stopDaemon(), std::optional<int>(0));
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    // The start reads the tree from the file, and that path too must refuse the swapped link.
    EXPECT_TRUE(rig.waitForLog(refusedOpen, 5000)) << "after a restart\n" << rig.logTail().toStdString();

    const QJsonArray devices = rig.http("GET", "/api/v1/devices").json().value("data").toArray();
    QStringList running;
    for (const QJsonValue& d : devices)
        running << d.toObject().value("endpoint").toString();
    // Exactly one running device, the tap's line; line1 must not appear among them.
    EXPECT_EQ(running, QStringList{rig.endpoint()}) << "the owner's pseudo-terminal runs, the swapped link does not";
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
    // The watch is read after the stop, so an open at any moment of the daemon's life would be
    // seen.
    EXPECT_FALSE(watch.opened()) << "the daemon opened another session's terminal";
    // The record is the node's, beside the params that clients own.
    const QJsonObject line1 = nodeById(QJsonDocument::fromJson(rig.readFile("device_tree.json")).array(), "line1");
    // The record must be at node level and equal the adapter path. In the branch where the tree
    // was written with it in params, this shows that the load moved it out.
    EXPECT_EQ(line1.value("endpointSetOverHttp"), adapter);
    EXPECT_FALSE(line1.value("params").toObject().contains("endpointSetOverHttp"));

    // The watch does see an open of that terminal.
    QFile opened(victim.path());
    ASSERT_TRUE(opened.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // The watch must see this open by the test itself, so its earlier false result cannot come
    // from a watch that sees nothing.
    EXPECT_TRUE(watch.opened());
}

TEST(DaemonEndToEnd, HostileDBusCommandTextsGetClearAnswers)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    DaemonRig::Options o;
    o.tap = false;
    QString error;
    ASSERT_TRUE(rig.prepare(o, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    const QByteArray mappingsBefore = rig.readFile("runtime_mappings.json");
    const QByteArray rulesBefore = rig.readFile("runtime_rules.json");

    struct Case {
        const char* name;
        QString text;
        int code;
        QString id;
    };
    // The same 900-level condition as in the HTTP test, sent as D-Bus command text.
    const QString deep = QStringLiteral(R"({"action": "add_filter", "params": {"id": "deep", "condition": {"x": %1}}})")
                             .arg(QString::fromLatin1(nested(900)));
    // Code 4000 covers texts that are not a JSON object at all; no id can be read from them, so
    // none is echoed.
    const std::vector<Case> cases{
        {"empty", QString(), 4000, QString()},
        {"array", QStringLiteral("[]"), 4000, QString()},
        {"cut short", QStringLiteral("{\"action\": \"get_status\""), 4000, QString()},
        {"a string", QStringLiteral("\"get_status\""), 4000, QString()},
        {"a number", QStringLiteral("42"), 4000, QString()},
        {"nested past the parser", QString::fromLatin1(nested(100000)), 4000, QString()},
        {"nested past the protocol's cap", deep, 4000, QString()},
        {"a mebibyte of letters", QString(1024 * 1024, QLatin1Char('a')), 4000, QString()},
        {"numeric action", QStringLiteral(R"({"id": "n", "action": 5})"), 4003, QStringLiteral("n")},
        {"empty action", QStringLiteral(R"({"id": "e", "action": ""})"), 4003, QStringLiteral("e")},
        {"action in capitals", QStringLiteral(R"({"action": "GET_STATUS"})"), 4040, QString()},
        {"control characters in the action", QStringLiteral("{\"action\": \"get_status\\u0000\\n\"}"), 4040, QString()},
        {"key with a minus", QStringLiteral(R"({"action": "add_mapping_rule", "params": {"compositeKey": "-1", "domPath": "x"}})"), 4004, QString()},
        {"key past 64 bits", QStringLiteral(R"({"action": "add_mapping_rule", "params": {"compositeKey": "18446744073709551616", "domPath": "x"}})"), 4004, QString()},
        {"traversal as a rule id", QStringLiteral(R"({"action": "remove_filter", "params": {"id": "../../etc/passwd"}})"), 4041, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply = rig.executeCommand(c.text);
        // An empty reply object means that nothing came back over D-Bus.
        ASSERT_FALSE(reply.isEmpty()) << "no reply";
        EXPECT_EQ(reply.value("code").toInt(-1), c.code) << compact(reply).left(200).constData();
        // The id must come back only for cases whose text carried one and could be read.
        EXPECT_EQ(reply.value("id").toString(), c.id);
    }
    // The daemon must still answer after every case, and no file may have changed.
    EXPECT_EQ(rig.dbusCall("ping").toString(), "pong");
    EXPECT_TRUE(rig.dbusCall("isRunning").toBool());
    EXPECT_EQ(rig.readFile("runtime_mappings.json"), mappingsBefore);
    EXPECT_EQ(rig.readFile("runtime_rules.json"), rulesBefore);
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
}

TEST(DaemonEndToEnd, LineNoiseBetweenFramesLosesNoValue)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    expectPoint(rig, "tap/pressure", "2160.5", "Pressure", "bar", 0);

    // Fragments that look like the start of a frame, stray bytes, a frame with a wrong CRC.
    const std::vector<QByteArray> noise{QByteArray::fromHex("0103"), QByteArray::fromHex("ff"),
                                        QByteArray::fromHex("01030800"), QByteArray::fromHex("deadbeef00"),
                                        QByteArray::fromHex("01030800fa04d2004d10e10000"), QByteArray(300, '\x55')};
    for (const QByteArray& n : noise) {
        // A fresh mark per burst means each burst must be followed by its own correct reading.
        const int mark = rig.logSize();
        // The bytes are written onto the line between frames.
        ASSERT_TRUE(rig.tap().noise(n));
        // The next response after the noise is still read whole.
        expectPoint(rig, "tap/pressure", "2160.5", "Pressure", "bar", mark);
    }
    const int changed = rig.logSize();
    // 6000 turns into 3000 under the profile, as 5000 turns into 2500 in the pulled-line test.
    ASSERT_TRUE(rig.tap().setRegisters(kUnit, kPressure.address, {6000}));
    expectPoint(rig, "tap/pressure", "3000", "Pressure", "bar", changed);
    // The whole log is scanned: no pressure point was ever logged with a value other than the two
    // expected ones.
    for (const QString& line : rig.log()) {
        const std::optional<Point> p = parsePoint(line);
        if (p && p->id == QLatin1String("tap/pressure")) {
            EXPECT_TRUE(p->value == QLatin1String("2160.5") || p->value == QLatin1String("3000")) << line.toStdString();
        }
    }
    EXPECT_TRUE(rig.daemonRunning());
    EXPECT_EQ(rig.stopDaemon(), std::optional<int>(0));
}


// The statuses of the answers on a wire, each framed by its Content-Length, and whether the last one
// is the refusal of a stop.
struct Answers {
    // The statuses of the complete answers, in the order they arrived.
    std::vector<int> statuses;
    // Describes only the last complete answer and is overwritten by each one.
    bool lastRefusedForTheStop = false;
};

Answers answersOn(const QByteArray& wire)
{
    Answers answers;
    // The offset where the next answer should start.
    qsizetype at = 0;
    for (;;) {
        const qsizetype headEnd = wire.indexOf("\r\n\r\n", at);
        // Parsing stops at the first place that does not begin with the 9 bytes "HTTP/1.1 ", or
        // whose head is not complete yet.
        if (headEnd < 0 || !wire.mid(at, 9).startsWith("HTTP/1.1 "))
            return answers;
        // The head is lower-cased so that header names match whatever case the daemon writes.
        const QByteArray head = wire.mid(at, headEnd - at).toLower();
        const qsizetype field = head.indexOf("\r\ncontent-length:");
        // An answer without Content-Length cannot be framed, so parsing stops there.
        if (field < 0)
            return answers;
        const qsizetype bodyAt = headEnd + 4;
        // 17 is the length of "\r\ncontent-length:". If that header is the last line of the head,
        // no CRLF follows it; the -1 then makes the length negative, which mid reads as "to the
        // end".
        const qint64 length = head.mid(field + 17, head.indexOf("\r\n", field + 2) - field - 17).trimmed().toLongLong();
        // A body cut short is not counted, so a partly received answer never shows as a status.
        if (wire.size() < bodyAt + length)
            return answers;
        // The status is the three digits right after "HTTP/1.1 ".
        answers.statuses.push_back(wire.mid(at + 9, 3).toInt());
        // A refusal counts only with all three signs: status 503, a Retry-After header and
        // "shutting_down" in the body.
        answers.lastRefusedForTheStop = answers.statuses.back() == 503 && head.contains("\r\nretry-after:")
                                        && wire.mid(bodyAt, length).contains("\"shutting_down\"");
        at = bodyAt + length;
    }
}

// A change that is ready to be served when a stop begins is refused (503 "shutting_down") rather than
// left without an answer when the listener goes; every change answered ok is in its file.
TEST(DaemonEndToEnd, ChangesReadyWhenSigtermComesAreRefusedNotDropped)
{
    QUARNEL_REQUIRE_DAEMON();
    DaemonRig rig;
    QString error;
    ASSERT_TRUE(rig.prepare({}, &error)) << error.toStdString();
    ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
    // 16 connections with 40 pipelined binds each, 640 changes in all.
    constexpr int kClients = 16;
    constexpr int kBinds = 40;
    std::vector<int> clients;
    for (int c = 0; c < kClients; ++c) {
        QByteArray pipeline;
        for (int b = 0; b < kBinds; ++b) {
            // The keys are 3000000 + c*1000 + b, so client 2's bind 5 has key 3002005 and domPath
            // stop/2/5. With b below 1000, every key is distinct.
            const QByteArray body = QStringLiteral(R"({"compositeKey": "%1", "domPath": "stop/%2/%3"})")
                                        .arg(3000000 + c * 1000 + b).arg(c).arg(b).toUtf8();
            // All 40 requests are joined into one buffer and sent without waiting for answers, so
            // the daemon has further changes queued while it serves the first.
            pipeline += "POST /api/v1/mapping/bind HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        }
        // Raw sockets give control over when bytes go out and when answers are read, which a
        // client that waits for each answer would not.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(rig.httpPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The whole pipeline must go out in one call. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        ASSERT_EQ(::send(fd, pipeline.constData(), size_t(pipeline.size()), MSG_NOSIGNAL), pipeline.size());
    }
    // The daemon is at work on every one of them: each has its first answer, and its next change read.
    for (const int fd : clients) {
        pollfd first{fd, POLLIN, 0};
        // poll returning 1 means this connection has received at least its first answer bytes
        // within 30 s.
        ASSERT_EQ(::poll(&first, 1, 30000), 1);
    }
    // The stop comes while later binds are still waiting on each connection.
    ASSERT_EQ(rig.stopDaemon(SIGTERM), std::optional<int>(0)) << rig.logTail().toStdString();

    // Every answer fits in the kernel's buffers: all of them are there once the daemon has ended.
    const QByteArray stored = rig.readFile(QStringLiteral("runtime_mappings.json"));
    int refused = 0;
    for (int c = 0; c < kClients; ++c) {
        QByteArray wire;
        char buffer[64 * 1024];
        // MSG_DONTWAIT lets the loop end when the buffer is empty or the peer has closed, instead
        // of blocking.
        for (ssize_t n; (n = ::recv(clients[std::size_t(c)], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            wire.append(buffer, n);
        ::close(clients[std::size_t(c)]);
        const Answers answers = answersOn(wire);
        int ok = 0;
        // Counts the leading run of 200 answers; the first other status ends the run.
        while (ok < int(answers.statuses.size()) && answers.statuses[std::size_t(ok)] == 200)
            ++ok;
        // If fewer than all 40 were answered ok, exactly one more answer must follow, and it must
        // be the stop's refusal. Any more would be an answer after the refusal; any fewer would be
        // a change left without an answer.
        if (ok < kBinds) {
            EXPECT_EQ(int(answers.statuses.size()), ok + 1) << "client " << c << ": a change left unanswered";
            EXPECT_TRUE(answers.lastRefusedForTheStop) << "client " << c << ": " << wire.right(300).constData();
            refused += answers.lastRefusedForTheStop ? 1 : 0;
        }
        for (int b = 0; b < ok; ++b)
            EXPECT_TRUE(stored.contains(QStringLiteral("stop/%1/%2\"").arg(c).arg(b).toUtf8())) << c << "/" << b;
    }
    // At least one client must have had a change refused; otherwise the stop never met a ready
    // change.
    EXPECT_GT(refused, 0) << "no change was ready when the stop began";
}


// The folder the daemon locked at start is the folder it writes: a configuration link re-pointed
// while it runs, or its folder moved aside and a copy put in its place, changes nothing it writes.
// Every change over HTTP and D-Bus, and the tree the stop saves, land in the locked folder; the
// folder the path names by then is left as it was, free for another daemon to lock.
TEST(DaemonEndToEnd, ChangesLandInTheLockedFolderWhateverItsPathNamesLater)
{
    QUARNEL_REQUIRE_DAEMON();
    struct Case {
        const char* name;
        bool link; // the configuration folder is reached through a link, re-pointed; else moved aside
    };
    for (const Case& c : {Case{"the link re-pointed", true}, Case{"the folder moved aside and a copy put back", false}}) {
        SCOPED_TRACE(c.name);
        DaemonRig rig;
        DaemonRig::Options options;
        options.tap = false;
        QString error;
        ASSERT_TRUE(rig.prepare(options, &error)) << error.toStdString();
        // The tree holds one disabled virtual node, so nothing opens a line, and the rename below
        // has a node to act on.
        ASSERT_TRUE(rig.writeFile(QStringLiteral("device_tree.json"),
                                  R"([{"id": "n1", "name": "before", "type": "virtual", "endpoint": "virtual://n1", "enabled": false}])"));
        const QString path = rig.configDir();
        const QString locked = path + QStringLiteral(".locked");
        // What the path names once the daemon runs.
        const QString other = c.link ? path + QStringLiteral(".other") : path;
        if (c.link) {
            // In the link case the real folder is moved to .locked before the start, and the
            // configuration path becomes a link to it, so the daemon starts through the link.
            ASSERT_TRUE(QDir().rename(path, locked));
            ASSERT_TRUE(QFile::link(locked, path));
        }
        ASSERT_TRUE(rig.startDaemon(&error)) << error.toStdString();
        // This snapshot of the daemon's folder at start is what is copied into the other folder
        // below.
        const QHash<QString, QByteArray> before = [&] {
            QHash<QString, QByteArray> files;
            const QString from = c.link ? locked : path;
            for (const QString& name : QDir(from).entryList(QDir::Files))
                files.insert(name, quarnel::test::readFile(from + u'/' + name));
            return files;
        }();
        if (c.link) {
            ASSERT_TRUE(QDir().mkpath(other));
            // A new link made at .next is renamed over the configuration path, replacing the old
            // link in one step. ::rename is used because QFile::rename refuses an existing target.
            const QString next = path + QStringLiteral(".next");
            ASSERT_TRUE(QFile::link(other, next));
            ASSERT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()), 0);
        } else {
            // In the folder case the daemon's folder is moved aside only after the start, and a
            // new folder is made at the old path.
            ASSERT_TRUE(QDir().rename(path, locked));
            ASSERT_TRUE(QDir().mkpath(other));
        }
        // The other folder gets the same files as the locked one, so it looks like a valid
        // configuration folder the daemon could write.
        for (auto it = before.begin(); it != before.end(); ++it)
            ASSERT_TRUE(quarnel::test::writeFile(other + u'/' + it.key(), it.value()));

        // Four changes follow: a binding over HTTP, a binding over D-Bus, a rule over HTTP and a
        // node rename over HTTP. SIGTERM then saves the tree.
        const HttpReply bound = rig.http("POST", "/api/v1/mapping/bind", R"({"compositeKey": "4242", "domPath": "locked/http"})");
        EXPECT_EQ(bound.status, 200) << bound.body.constData();
        const QJsonObject command = rig.executeCommand(
            QStringLiteral(R"({"id": "c", "action": "add_mapping_rule", "params": {"compositeKey": "4343", "domPath": "locked/dbus"}})"));
        EXPECT_EQ(command.value("code").toInt(-1), 0) << compact(command).constData();
        const HttpReply rule = rig.http("POST", "/api/v1/rules/transform", R"({"id": "locked-rule", "offset": 1})");
        EXPECT_EQ(rule.status, 200) << rule.body.constData();
        const HttpReply node = rig.http("PATCH", "/api/v1/device-tree/nodes/n1", R"({"name": "locked-node"})");
        EXPECT_EQ(node.status, 200) << node.body.constData();
        ASSERT_EQ(rig.stopDaemon(SIGTERM), std::optional<int>(0)) << rig.logTail().toStdString();

        const auto holds = [](const QString& folder, const char* name, const char* text) {
            return quarnel::test::readFile(folder + u'/' + QLatin1String(name)).contains(text);
        };
        for (const char* key : {"4242", "4343"}) {
            EXPECT_TRUE(holds(locked, "runtime_mappings.json", key)) << key;
            // The other folder's mappings must not hold either new key, only what was copied in.
            EXPECT_FALSE(holds(other, "runtime_mappings.json", key)) << key;
        }
        EXPECT_TRUE(holds(locked, "mapping_audit.log", "4343"));
        EXPECT_TRUE(holds(locked, "runtime_rules.json", "locked-rule"));
        EXPECT_TRUE(holds(locked, "device_tree.json", "locked-node"));
        // The other folder holds what was copied into it, and nothing more.
        QStringList names = QDir(other).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QStringList copied = before.keys();
        names.sort();
        copied.sort();
        // The name lists are compared as joined text, so a failure prints both lists.
        EXPECT_EQ(names.join(u' ').toStdString(), copied.join(u' ').toStdString());
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(quarnel::test::readFile(other + u'/' + it.key()), it.value()) << it.key().toStdString();
    }
}

} // namespace
} // namespace quarnel::tests::e2e
