/*
 * Checks DeviceTreeModel, the in-memory list of device_tree nodes. Loading from the daemon config
 * root is tested with its skips, coercions and warnings, and writing back in a shown and a stored
 * form. Lookups by id, endpoint and stable key are tested along with the indexes behind them, as
 * are hot-plug upserts, offline marks, single-node edits with a running stored size, and a
 * generation number that every change moves. Most tests load a JSON literal wrapped by rootWith
 * and compare lookups or output with a plain scan or with a model loaded afresh. Log lines are
 * caught through the logging test sink and counted by substring.
 */
#include "device_bus/tree/DeviceTreeModel.h"

#include "core/files/JsonFileWriter.h"
#include "core/logging/LogHandler.h"
#include "support/LogRecorder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// QJsonDocument::fromJson gives a null document on a parse error, and array() then returns an
// empty array. A malformed literal would therefore show up as an empty tree rather than a parse
// failure.
QJsonArray parseArray(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// Wraps any value, not only arrays, so the failure cases can hand over an object or null under
// device_tree.
QJsonObject rootWith(const QJsonValue& tree)
{
    QJsonObject root;
    root.insert(QStringLiteral("device_tree"), tree);
    return root;
}

// Captures the log lines of one scope.
class LogCapture {
public:
    // Lines are recorded with their message type from construction until the destructor resets the
    // sink with an empty function.
    LogCapture()
    {
        quarnel::core::logging::setLogSinkForTesting(
            [this](QtMsgType type, const QString& line) { lines.append({type, line}); });
    }
    ~LogCapture() { quarnel::core::logging::setLogSinkForTesting({}); }
    // Counts lines of the given type that contain the text, one per line however often the text
    // occurs in it.
    int count(QtMsgType type, const QString& text) const
    {
        int n = 0;
        for (const auto& [t, line] : lines)
            n += (t == type && line.contains(text)) ? 1 : 0;
        return n;
    }
    QList<std::pair<QtMsgType, QString>> lines;
};

// Each failure follows a successful load of one node. This shows that a failed load also empties
// the nodes and the id index, and that a null error pointer is accepted.
TEST(DeviceTreeModelTest, LoadFailuresLeaveAnEmptyModel)
{
    struct Case {
        const char* name;
        QJsonObject root;
        QString error;
    };
    const Case cases[] = {
        {"no device_tree key", QJsonObject{}, "daemon_config.json missing 'device_tree' field"},
        {"object instead of array", rootWith(QJsonObject{}), "'device_tree' must be an array"},
        {"null instead of array", rootWith(QJsonValue::Null), "'device_tree' must be an array"},
    };
    for (const Case& c : cases) {
        DeviceTreeModel model;
        ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([{"id":"old"}])")), nullptr));
        QString error;
        EXPECT_FALSE(model.loadFromDaemonConfig(c.root, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(model.nodes().isEmpty()) << c.name;
        EXPECT_EQ(model.findIndexById(QStringLiteral("old")), -1) << c.name;
        EXPECT_FALSE(model.loadFromDaemonConfig(c.root, nullptr)) << c.name; // null out-parameter
    }
}

// What a load skips is named by the file, its place in the array and what it held; ids given more than
// once are named in one line with their places, and every node is kept, the last found by its id.
TEST(DeviceTreeModelTest, LoadNamesSkippedEntriesAndIdsGivenMoreThanOnce)
{
    struct Case {
        const char* name;
        const char* tree;
        int nodes;
        QStringList logged; // each in one warning line
    };
    // An id counts as missing when it is absent, empty or not text (5 here); given= shows the
    // entry as compact JSON. Duplicate ids give a single line listing each id with every place it
    // occurs. Places are positions in the input array, so the skipped 7 leaves "a" at [0] and [2].
    // "a" and "A" are distinct ids.
    const Case cases[] = {
        {"no id, an empty id and an id of another type", R"([{"name": "pump"}, {"id": ""}, {"id": 5, "type": "serial"}])", 0,
         {R"(DeviceTreeModel: node without id, skipping file= "/cfg/device_tree.json" index= 0 given= {"name":"pump"})",
          R"(node without id, skipping file= "/cfg/device_tree.json" index= 1 given= {"id":""})",
          R"(node without id, skipping file= "/cfg/device_tree.json" index= 2 given= {"id":5,"type":"serial"})"}},
        {"not an object", R"([{"id": "a"}, "b"])", 1,
         {R"(DeviceTreeModel: skip non-object node in device_tree file= "/cfg/device_tree.json" index= 1 given= "b")"}},
        {"two ids twice, one of them three times", R"([{"id": "a"}, {"id": "b"}, {"id": "a"}, {"id": "b"}, {"id": "a"}])", 5,
         {R"(DeviceTreeModel: node ids given more than once, every node kept, the last one found by id file= "/cfg/device_tree.json" )"
          R"(ids= "a" at [0], [2], [4]; "b" at [1], [3])"}},
        {"a skipped entry does not shift the places named", R"([{"id": "a"}, 7, {"id": "a"}])", 2,
         {R"(skip non-object node in device_tree file= "/cfg/device_tree.json" index= 1 given= 7)",
          R"(the last one found by id file= "/cfg/device_tree.json" ids= "a" at [0], [2])"}},
        {"every id once: no line", R"([{"id": "a"}, {"id": "A"}])", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DeviceTreeModel model;
        model.setLoadFileForLog(QStringLiteral("/cfg/device_tree.json"));
        // The name set here is what each warning prints after file=.
        ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(c.tree)), nullptr));
        EXPECT_EQ(model.nodes().size(), c.nodes);
        // All warnings are counted, so a case fails on any warning beyond its listed lines.
        int warnings = 0;
        for (const auto& [type, line] : log.lines)
            warnings += type == QtWarningMsg ? 1 : 0;
        EXPECT_EQ(warnings, c.logged.size());
        for (const QString& text : c.logged)
            EXPECT_EQ(log.count(QtWarningMsg, text), 1) << text.toStdString();
    }
    // The later node of an id answers to it.
    DeviceTreeModel model;
    // Both nodes are kept, and findById answers with the later one.
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([{"id": "a", "name": "1"}, {"id": "a", "name": "2"}])")),
                                           nullptr));
    EXPECT_EQ(model.findById(QStringLiteral("a"))->name, QStringLiteral("2"));
}

TEST(DeviceTreeModelTest, LoadSkipsBadElementsWithWarningsAndCoercesFields)
{
    LogCapture log;
    DeviceTreeModel model;
    // Among the kept nodes, enabled is false only for JSON false, so 0 and "false" leave it true.
    // Non-text children are dropped, params that are not an object become empty, and a numeric
    // name becomes empty.
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        5,
        {"name": "no id"},
        {"id": 5},
        {"id": "a", "enabled": 0, "children": ["x", 1, null, "y"], "params": "not an object", "name": 3},
        {"id": "b", "enabled": "false", "endpoint": "/dev/ttyS0"},
        {"id": "c", "enabled": false, "params": {"assetId": "A1"}}
    ])")),
                                          nullptr));
    EXPECT_EQ(log.count(QtWarningMsg, "DeviceTreeModel: skip non-object node in device_tree"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "DeviceTreeModel: node without id, skipping"), 2);
    // The info line counts the nodes kept: 3 of the 6 entries.
    EXPECT_EQ(log.count(QtInfoMsg, "DeviceTreeModel loaded 3 nodes"), 1);
    // What the tree's save would drop: the device bus keeps the file aside before it.
    EXPECT_EQ(model.skippedAtLastLoad(), 3);

    const auto& nodes = model.nodes();
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_TRUE(nodes[0].enabled);
    EXPECT_EQ(nodes[0].childrenIds, (QStringList{"x", "y"}));
    EXPECT_TRUE(nodes[0].params.isEmpty());
    EXPECT_TRUE(nodes[0].name.isEmpty());
    EXPECT_TRUE(nodes[1].enabled);
    EXPECT_EQ(nodes[1].endpoint, "/dev/ttyS0");
    EXPECT_FALSE(nodes[2].enabled);
    EXPECT_EQ(nodes[2].params.value("assetId").toString(), "A1");
}

// A value of a node that is not taken as written keeps the reading rule (a line meant closed still
// runs) and is named, with the file, the node and what is used, in one warning each.
TEST(DeviceTreeModelTest, ValuesNotTakenAsWrittenAreNamedWithTheirNode)
{
    struct Case {
        QByteArray node;
        std::vector<QString> warnings; // what follows "DeviceTreeModel: node value ", with %1 for the file
        std::function<void(const DeviceTreeNode&)> check;
    };
    std::vector<Case> cases;
    // A line meant closed: each of these still opens it.
    for (const char* enabled : {R"("false")", "0", R"("no")", "null"}) {
        // The raw text is spliced into the node, so the given= part must match it byte for byte;
        // null, for example, gives given= null.
        cases.push_back({QByteArray(R"({"id": "line0", "enabled": )") + enabled + '}',
                         {QStringLiteral(R"(replaced file= "%1" node= "line0" key= "enabled" given= )")
                          + QLatin1String(enabled) + QStringLiteral(" used= true (not a JSON boolean)")},
                         [](const DeviceTreeNode& n) { EXPECT_TRUE(n.enabled); }});
    }
    // Wrong-typed text fields become "", params become {}, and children keep only their text
    // entries. A dropped child is named "left out" with its index, children[1], and has no used=
    // part. The id's quote appears escaped after node=.
    cases.push_back(
        {R"({"id": "n\"1", "type": ["serial"], "endpoint": 7, "params": [1], "children": ["a", 2, "b"], "name": null})",
         {R"(replaced file= "%1" node= "n\"1" key= "name" given= null used= "" (not a text))",
          R"(replaced file= "%1" node= "n\"1" key= "type" given= ["serial"] used= "" (not a text))",
          R"(replaced file= "%1" node= "n\"1" key= "endpoint" given= 7 used= "" (not a text))",
          R"(replaced file= "%1" node= "n\"1" key= "params" given= [1] used= {} (not an object))",
          R"(left out file= "%1" node= "n\"1" key= "children[1]" given= 2 (not a text))"},
         [](const DeviceTreeNode& n) {
             EXPECT_TRUE(n.type.isEmpty());
             EXPECT_TRUE(n.endpoint.isEmpty());
             EXPECT_TRUE(n.params.isEmpty());
             EXPECT_EQ(n.childrenIds, (QStringList{"a", "b"}));
         }});
    // Children given as a string become an empty list with a "replaced" warning.
    cases.push_back({R"({"id": "n", "children": "a"})",
                     {R"(replaced file= "%1" node= "n" key= "children" given= "a" used= [] (not an array))"},
                     [](const DeviceTreeNode& n) { EXPECT_TRUE(n.childrenIds.isEmpty()); }});
    // A line setting in another letter case: named with what the line takes instead, its own key's value
    // or the default; the params, other keys and the miscased one, load as written.
    const auto paramsAsWritten = [](const char* params) {
        return [expected = QJsonDocument::fromJson(params).object()](const DeviceTreeNode& n) {
            EXPECT_EQ(n.params, expected);
        };
    };
    // %2 is the key as written, %3 its value, %4 what the line uses and %5 the key the line reads.
    // Each call passes "%1" as its first argument, so miscased.arg("%1", "baudrate", ...) leaves
    // %1 in place for warning.arg(file) below.
    const QString miscased = QStringLiteral(
        R"(replaced file= "%1" node= "line0" key= "params.%2" given= %3 used= %4 (a line reads "%5", which this key )"
        R"(differs from in letter case))");
    // With no correctly cased baudRate, the line uses 9600, which is named after used=. The params
    // still keep baudrate: 19200.
    cases.push_back({R"({"id": "line0", "type": "serial", "params": {"baudrate": 19200}})",
                     {miscased.arg("%1", "baudrate", "19200", "9600", "baudRate")},
                     paramsAsWritten(R"({"baudrate": 19200})")});
    // Three keys are miscased, and each is named with the default used in its place. assetId and
    // dataBits are written as read and give no line.
    cases.push_back(
        {R"({"id": "line0", "params": {"Parity": "even", "assetId": "A-1", "STOPBITS": 2, "dataBits": 7, "Protocol": "x"}})",
         {miscased.arg("%1", "Parity", R"("even")", R"("none")", "parity"),
          miscased.arg("%1", "STOPBITS", "2", "1", "stopBits"),
          miscased.arg("%1", "Protocol", R"("x")", R"("modbus_rtu")", "protocol")},
         paramsAsWritten(R"({"Parity": "even", "assetId": "A-1", "STOPBITS": 2, "dataBits": 7, "Protocol": "x"})")});
    // When a correctly cased baudRate sits beside the miscased key, used= names that key's value,
    // 38400, instead of a default.
    cases.push_back({R"({"id": "line0", "params": {"baudRate": 38400, "BaudRate": 19200, "flowcontrol": "rts"}})",
                     {miscased.arg("%1", "BaudRate", "19200", "38400", "baudRate"),
                      miscased.arg("%1", "flowcontrol", R"("rts")", R"("none")", "flowControl")},
                     paramsAsWritten(R"({"baudRate": 38400, "BaudRate": 19200, "flowcontrol": "rts"})")});
    // Every value as written: no warning.
    cases.push_back(
        {R"({"id": "n", "enabled": false, "name": "x", "type": "serial", "params": {"online": "yes"}, "children": []})", {},
         [](const DeviceTreeNode& n) { EXPECT_FALSE(n.enabled); }});
    // Only keys that equal a line key when case is ignored are named; "baud" is a different key.
    cases.push_back({R"({"id": "n", "params": {"baudRate": 19200, "parity": "even", "protocol": "x", "baud": 1}})", {},
                     paramsAsWritten(R"({"baudRate": 19200, "parity": "even", "protocol": "x", "baud": 1})")});
    const QString file = QStringLiteral("/h/quarnel/config/device_tree.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node.constData());
        quarnel::test::LogRecorder log;
        DeviceTreeModel model;
        model.setLoadFileForLog(file);
        // The tree holds just the one node of the case.
        ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(QJsonArray{QJsonDocument::fromJson(c.node).object()}), nullptr));
        ASSERT_EQ(model.nodes().size(), 1);
        c.check(model.nodes().first());
        // Counting lines that contain "] DeviceTreeModel: " catches any model line beyond the
        // listed warnings.
        EXPECT_EQ(log.count(QStringLiteral("] DeviceTreeModel: ")), int(c.warnings.size()));
        for (const QString& warning : c.warnings) {
            // The recorder puts the source file and function in brackets before the message, so
            // the expected line includes them.
            const QString line =
                QStringLiteral("[DeviceTreeModel.cpp/loadFromDaemonConfig] DeviceTreeModel: node value ") + warning.arg(file);
            EXPECT_EQ(log.count(line), 1) << line.toStdString();
        }
    }
}

TEST(DeviceTreeModelTest, EmptyArrayLoadsWithCountZero)
{
    LogCapture log;
    DeviceTreeModel model;
    // An empty array is a successful load, unlike a missing key or a non-array.
    EXPECT_TRUE(model.loadFromDaemonConfig(rootWith(QJsonArray{}), nullptr));
    EXPECT_EQ(log.count(QtInfoMsg, "DeviceTreeModel loaded 0 nodes"), 1);
    // Whoever read the array names its file; the model alone does not guess one.
    EXPECT_EQ(log.count(QtInfoMsg, " from "), 0);
}

TEST(DeviceTreeModelTest, WritesOnlySetFieldsAndReadsBackEqualNodes)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "bare"},
        {"id": "full", "name": "N", "type": "serial", "endpoint": "/dev/ttyUSB0", "driver": "d",
         "capabilitiesRef": "caps", "params": {"baudRate": 9600}, "children": ["bare"], "enabled": false}
    ])")),
                                          nullptr));
    // bare is written with id and enabled only: empty fields are left out, while enabled is always
    // written. full keeps all nine keys it was given.
    const QJsonArray written = model.toDeviceTreeJson();
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0].toObject(), (QJsonObject{{"id", "bare"}, {"enabled", true}}));
    const QJsonObject full = written[1].toObject();
    EXPECT_EQ(full.value("enabled"), QJsonValue(false));
    EXPECT_EQ(full.value("children").toArray(), QJsonArray{"bare"});
    EXPECT_EQ(full.size(), 9);
    // toDaemonConfigRoot is the same array under device_tree, so rereading it gives back the same
    // written array.
    EXPECT_EQ(model.toDaemonConfigRoot(), rootWith(written));

    DeviceTreeModel reread;
    ASSERT_TRUE(reread.loadFromDaemonConfig(model.toDaemonConfigRoot(), nullptr));
    EXPECT_EQ(reread.toDeviceTreeJson(), written);
}

// The daemon's record of an endpoint admitted over HTTP is stored beside a node's params and read back,
// but never shown to clients. A tree of the previous version kept it in the params: the load takes it
// from there (a record beside them wins) and leaves the params without it. A value of another type
// under that key is not the record: it stays in the params.
TEST(DeviceTreeModelTest, TheEndpointRecordIsStoredBesideTheParamsAndShownNowhere)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "now", "endpoint": "/dev/a", "endpointSetOverHttp": "/dev/a", "params": {"assetId": "A"}},
        {"id": "earlier", "endpoint": "/dev/b", "params": {"endpointSetOverHttp": "/dev/b", "assetId": "B"}},
        {"id": "both", "endpoint": "/dev/c", "endpointSetOverHttp": "/dev/c", "params": {"endpointSetOverHttp": "/dev/x"}},
        {"id": "number", "endpoint": "/dev/d", "params": {"endpointSetOverHttp": 5}}
    ])")),
                                          nullptr));
    // "earlier" has the record moved from its params to beside them. "both" keeps /dev/c from
    // beside the params over /dev/x, and its params, now empty, are not written. "number" keeps 5
    // in its params and gets no record.
    const QJsonArray stored = parseArray(R"([
        {"id": "now", "enabled": true, "endpoint": "/dev/a", "endpointSetOverHttp": "/dev/a", "params": {"assetId": "A"}},
        {"id": "earlier", "enabled": true, "endpoint": "/dev/b", "endpointSetOverHttp": "/dev/b", "params": {"assetId": "B"}},
        {"id": "both", "enabled": true, "endpoint": "/dev/c", "endpointSetOverHttp": "/dev/c"},
        {"id": "number", "enabled": true, "endpoint": "/dev/d", "params": {"endpointSetOverHttp": 5}}
    ])");
    EXPECT_EQ(model.toStoredDeviceTreeJson(), stored);
    EXPECT_EQ(model.toDaemonConfigRoot(), rootWith(stored));
    QJsonArray shown;
    // The shown form is the stored form with the record key removed from each node.
    for (const QJsonValue& node : stored) {
        QJsonObject object = node.toObject();
        object.remove("endpointSetOverHttp");
        shown.append(object);
    }
    EXPECT_EQ(model.toDeviceTreeJson(), shown);
    // A value under that key that is not text is not taken as a record, so the field stays empty.
    EXPECT_EQ(model.nodes().at(3).endpointSetOverHttp, QString());

    DeviceTreeModel reread;
    ASSERT_TRUE(reread.loadFromDaemonConfig(model.toDaemonConfigRoot(), nullptr));
    EXPECT_EQ(reread.toStoredDeviceTreeJson(), stored);
    // What the bound on the stored tree measures.
    DeviceTreeNode withoutRecord = model.nodes().at(0);
    withoutRecord.endpointSetOverHttp.clear();
    // storedNodeBytes counts the record, so clearing it makes the node smaller.
    EXPECT_GT(DeviceTreeModel::storedNodeBytes(model.nodes().at(0)), DeviceTreeModel::storedNodeBytes(withoutRecord));
}

TEST(DeviceTreeModelTest, LookupsByIdTakeTheLastDuplicateAndScansTheFirst)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "x", "endpoint": "/dev/ttyA", "params": {"stableKey": "k"}},
        {"id": "y", "endpoint": "", "params": {"stableKey": 7}},
        {"id": "x", "endpoint": "/dev/ttyA", "params": {"stableKey": "k"}}
    ])")),
                                          nullptr));
    // All three nodes are kept despite the duplicate id.
    EXPECT_EQ(model.toDeviceTreeJson().size(), 3);
    // The id lookup takes the later duplicate (index 2), while the endpoint and stable-key lookups
    // below take the first match (index 0).
    EXPECT_EQ(model.findIndexById("x"), 2);
    EXPECT_EQ(model.findById("x"), &model.nodes()[2]);
    EXPECT_EQ(model.findById("nope"), nullptr);
    EXPECT_EQ(model.findIndexByEndpoint("/dev/ttyA"), 0);
    EXPECT_EQ(model.findIndexByEndpoint("/dev/TTYA"), -1); // exact, case-sensitive
    // An empty endpoint never matches, even though node "y" has one.
    EXPECT_EQ(model.findIndexByEndpoint(""), -1);          // also when a node has an empty endpoint
    EXPECT_EQ(model.findIndexByStableKey("k"), 0);
    // A numeric stableKey is never a match, even for the same digits given as text.
    EXPECT_EQ(model.findIndexByStableKey("7"), -1); // a number never matches
    EXPECT_EQ(model.findIndexByStableKey(""), -1);

    // Empty or unknown endpoints give no labels at all, rather than empty ones.
    EXPECT_FALSE(model.nodeLabelsByEndpoint("").has_value());
    EXPECT_FALSE(model.nodeLabelsByEndpoint("/dev/none").has_value());
}

TEST(DeviceTreeModelTest, NodeLabelsCopyOnlyNonEmptyStrings)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "first", "endpoint": "/dev/ttyA", "params": {"assetId": "A-1", "treeRole": "pump"}},
        {"id": "second", "endpoint": "/dev/ttyA", "params": {"assetId": "other"}},
        {"id": "numbers", "endpoint": "/dev/ttyB", "params": {"assetId": 5, "treeRole": ""}},
        {"id": "bare", "endpoint": "/dev/ttyC"}
    ])")),
                                          nullptr));
    struct Case {
        const char* endpoint;
        const char* id;
        const char* assetId;
        const char* treeRole;
    };
    // For /dev/ttyA, the first node in order answers. A numeric assetId and an empty treeRole both
    // come back as empty text, as do fields a node lacks.
    const Case cases[] = {
        {"/dev/ttyA", "first", "A-1", "pump"}, // the first match in tree order
        {"/dev/ttyB", "numbers", "", ""},
        {"/dev/ttyC", "bare", "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<DeviceTreeNodeLabels> labels = model.nodeLabelsByEndpoint(c.endpoint);
        ASSERT_TRUE(labels.has_value()) << c.endpoint;
        EXPECT_EQ(labels->id, c.id) << c.endpoint;
        EXPECT_EQ(labels->assetId, c.assetId) << c.endpoint;
        EXPECT_EQ(labels->treeRole, c.treeRole) << c.endpoint;
    }
}

TEST(DeviceTreeModelTest, UpsertAndMarkOffline)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "keyed", "name": "K", "type": "serial", "endpoint": "/dev/ttyK",
         "params": {"stableKey": "sk1", "lastSeenTs": "T0", "keep": 1}, "enabled": false, "children": ["c"]},
        {"id": "other", "params": {"stableKey": "sk2"}}
    ])")),
                                          nullptr));

    // A known stable key wins over a preferred id that names another node; empty texts keep values.
    EXPECT_EQ(model.upsertNodeByStableKey("sk1", "other", "", "", "", QJsonObject{{"online", false}, {"vid", "0403"}},
                                          true, ""),
              "keyed");
    // The arguments are stableKey, preferredId, type, endpoint, name, extraParams, online and
    // lastSeenTs. This upsert keeps name, type, endpoint and children, and keeps T0 because
    // lastSeenTs is empty. It re-enables the node that was loaded disabled and merges extraParams
    // into the params.
    const DeviceTreeNode& keyed = model.nodes()[0];
    EXPECT_EQ(keyed.name, "K");
    EXPECT_EQ(keyed.type, "serial");
    EXPECT_EQ(keyed.endpoint, "/dev/ttyK");
    EXPECT_TRUE(keyed.enabled);
    EXPECT_EQ(keyed.childrenIds, QStringList{"c"});
    EXPECT_EQ(keyed.params.value("online"), QJsonValue(true)); // written after extraParams
    EXPECT_EQ(keyed.params.value("lastSeenTs").toString(), "T0");
    EXPECT_EQ(keyed.params.value("keep").toInt(), 1);
    EXPECT_EQ(keyed.params.value("vid").toString(), "0403");
    EXPECT_EQ(model.nodes()[1].params.value("stableKey").toString(), "sk2");

    // An unknown stable key with a preferred id of an existing node takes that node over.
    EXPECT_EQ(model.upsertNodeByStableKey("sk9", "other", "network", "eth0", "", {}, true, "T1"), "other");
    // The taken-over node's sk2 is replaced by sk9, and it gets the new endpoint.
    EXPECT_EQ(model.nodes()[1].params.value("stableKey").toString(), "sk9");
    EXPECT_EQ(model.nodes()[1].endpoint, "eth0");

    // Neither known: a new node is appended and indexed.
    EXPECT_EQ(model.upsertNodeByStableKey("sk3", "new", "usb", "/dev/bus/1", "Stick", {}, false, "T2"), "new");
    ASSERT_EQ(model.nodes().size(), 3);
    EXPECT_EQ(model.findIndexById("new"), 2);
    const QJsonObject params = model.nodes()[2].params;
    // The new node's params hold only the key, online and lastSeenTs. The type and name are not
    // copied into them.
    EXPECT_EQ(params, (QJsonObject{{"stableKey", "sk3"}, {"online", false}, {"lastSeenTs", "T2"}}));

    EXPECT_FALSE(model.markOfflineByStableKey("unknown", "T3"));
    // Marking offline writes online false and the new time, and leaves enabled as the upsert left
    // it.
    EXPECT_TRUE(model.markOfflineByStableKey("sk1", "T3"));
    EXPECT_EQ(model.nodes()[0].params.value("online"), QJsonValue(false));
    EXPECT_EQ(model.nodes()[0].params.value("lastSeenTs").toString(), "T3");
    EXPECT_TRUE(model.nodes()[0].enabled);
}

// The edits go through nodesMutable under the write lock, followed by rebuildIndex. Afterwards the
// removed "a" and the renamed "b" answer -1, and "renamed" answers 0.
TEST(DeviceTreeModelTest, RebuildIndexFollowsEditsThroughNodesMutable)
{
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([{"id": "a"}, {"id": "b"}])")), nullptr));
    {
        auto lock = model.lockForWrite();
        model.nodesMutable().removeFirst();
        model.nodesMutable()[0].id = "renamed";
        model.rebuildIndex();
    }
    EXPECT_EQ(model.findIndexById("renamed"), 0);
    EXPECT_EQ(model.findIndexById("a"), -1);
    EXPECT_EQ(model.findIndexById("b"), -1);
}

// The indexes are kept up to date per add and per take-over instead of rebuilt and scanned; every
// lookup must still answer what a scan of the list in order answers (ids: last duplicate, stable
// keys: first match), through duplicates, take-overs and appends.
TEST(DeviceTreeModelTest, IndexesKeptPerAddAnswerAsScansDo)
{
    // The load starts with d0 twice (indexes 0 and 2), k0 on both, and d2 holding a numeric key
    // that no text key matches.
    DeviceTreeModel model;
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "d0", "params": {"stableKey": "k0"}},
        {"id": "d1", "params": {"stableKey": "k1"}},
        {"id": "d0", "params": {"stableKey": "k0"}},
        {"id": "d2", "params": {"stableKey": 7}}
    ])")),
                                          nullptr));

    // found is overwritten on each match, so the last index wins, as id lookups answer.
    auto scanId = [&](const QString& id) {
        int found = -1;
        for (int i = 0; i < model.nodes().size(); ++i)
            found = model.nodes()[i].id == id ? i : found;
        return found;
    };
    // Returns at the first node whose stableKey is that text, as key lookups answer.
    auto scanKey = [&](const QString& key) {
        for (int i = 0; i < model.nodes().size(); ++i) {
            const QJsonValue v = model.nodes()[i].params.value("stableKey");
            if (v.isString() && v.toString() == key)
                return i;
        }
        return -1;
    };
    // d0 to d7 and k0 to k7 cover every id and key the steps use, plus some never used, which must
    // answer -1 on both sides.
    auto expectConsistent = [&](const char* step) {
        for (int n = 0; n < 8; ++n) {
            const QString id = QStringLiteral("d%1").arg(n);
            const QString key = QStringLiteral("k%1").arg(n);
            EXPECT_EQ(model.findIndexById(id), scanId(id)) << step << " " << id.toStdString();
            EXPECT_EQ(model.findIndexByStableKey(key), scanKey(key)) << step << " " << key.toStdString();
        }
        EXPECT_EQ(model.findIndexByStableKey("7"), -1) << step;
    };
    expectConsistent("loaded");

    struct Step { const char* name; const char* key; const char* preferredId; const char* expectId; };
    // The k4 step takes over index 2, the later d0, so only index 0 holds k0. The k5 step re-keys
    // d1, which frees k1 for d2 at index 3. The k6 step re-keys the node appended as d3, so k3
    // vanishes. d6 is then appended at index 5, leaving six nodes.
    const Step steps[] = {
        {"known key updates the first holder", "k0", "d5", "d0"},
        {"new key and new id append", "k3", "d3", "d3"},
        {"new key, id of a duplicate: the later d0 is taken over, k0 stays with the first", "k4", "d0", "d0"},
        {"the first k0 holder still answers for k0", "k0", "zz", "d0"},
        {"take-over of d1 frees k1", "k5", "d1", "d1"},
        {"k1 is free again: d2, whose key was not a string, takes it", "k1", "d2", "d2"},
        {"the appended node is taken over by its id", "k6", "d3", "d3"},
        {"a second append", "k2", "d6", "d6"},
    };
    for (const Step& s : steps) {
        // Every step passes type usb, an empty endpoint and name, no extra params, online true and
        // lastSeenTs "T".
        EXPECT_EQ(model.upsertNodeByStableKey(s.key, s.preferredId, "usb", "", "", {}, true, "T"), s.expectId) << s.name;
        expectConsistent(s.name);
    }
    EXPECT_EQ(model.nodes().size(), 6);
    EXPECT_EQ(model.findIndexByStableKey("k1"), 3);
    EXPECT_EQ(model.findIndexByStableKey("k3"), -1);
    EXPECT_EQ(model.findIndexById("d6"), 5);

    // A stable key changed through nodesMutable and indexed again by rebuildIndex.
    {
        // The key changed on node 0 is indexed by rebuildIndex, and the offline mark below finds
        // it through that index.
        auto lock = model.lockForWrite();
        model.nodesMutable()[0].params.insert("stableKey", "k7");
        model.rebuildIndex();
    }
    expectConsistent("after rebuild");
    EXPECT_TRUE(model.markOfflineByStableKey("k7", "T"));
    EXPECT_EQ(model.nodes()[0].params.value("online"), QJsonValue(false));
}

// An edit of one node (replaceNode, hot-plug) brings the indexes and the running stored size up to
// date for that node alone. After every kind of edit they must answer what a tree loaded afresh from
// the same nodes answers, and the size what the file written whole takes.
TEST(DeviceTreeModelTest, EditsOfOneNodeKeepIndexesAndStoredSizeAsATreeLoadedAfresh)
{
    DeviceTreeModel model;
    // Before any load, the running size equals the bytes of a file holding an empty array.
    EXPECT_EQ(model.storedBytes(), quarnel::core::files::jsonFileBytes(QJsonDocument(QJsonArray())).size());
    ASSERT_TRUE(model.loadFromDaemonConfig(rootWith(parseArray(R"([
        {"id": "a", "name": "Line A", "type": "serial", "endpoint": "/dev/ttyS0",
         "params": {"stableKey": "ka", "baudRate": 9600}},
        {"id": "b", "type": "usb", "params": {"stableKey": "kb", "nested": {"x": [1, 2, {"y": "z"}]}},
         "children": ["a"]},
        {"id": "a", "name": "second a", "params": {"stableKey": "ka"}},
        {"id": "c"}
    ])")),
                                          nullptr));
    // Every other edit hands over the node's size as measured beforehand, as the HTTP edit does.
    int edits = 0;
    // Copies the node, applies the change and writes the node back. Edits alternate between
    // handing over a measured size and -1. On the first call edits becomes 1 (odd) and
    // storedNodeBytes is passed; on the second -1 is passed. Either way, the model's size for that
    // node must match a fresh measure.
    const auto editAt = [&](int index, const std::function<void(DeviceTreeNode&)>& change) {
        DeviceTreeNode node = model.nodes().at(index);
        change(node);
        const qint64 measured = ++edits % 2 ? DeviceTreeModel::storedNodeBytes(node) : -1;
        model.replaceNode(index, node, measured);
        EXPECT_EQ(model.storedBytesOfNode(index), DeviceTreeModel::storedNodeBytes(node));
    };
    const QStringList ids{"a", "b", "c", "d", "e", "n"};
    const QStringList keys{"ka", "kb", "kc", "kn", "kz"};
    // The reference is a model loaded from this model's own output. Lookups must agree for each
    // listed id and key, and storedBytes must equal the size of the stored array written whole.
    const auto expectAsLoadedAfresh = [&](const char* step) {
        DeviceTreeModel fresh;
        ASSERT_TRUE(fresh.loadFromDaemonConfig(model.toDaemonConfigRoot(), nullptr)) << step;
        ASSERT_EQ(fresh.nodes().size(), model.nodes().size()) << step;
        for (const QString& id : ids)
            EXPECT_EQ(model.findIndexById(id), fresh.findIndexById(id)) << step << ": id " << id.toStdString();
        for (const QString& key : keys)
            EXPECT_EQ(model.findIndexByStableKey(key), fresh.findIndexByStableKey(key)) << step << ": key " << key.toStdString();
        // jsonFileBytes of the stored array gives the bytes the written file would take.
        const qint64 whole = quarnel::core::files::jsonFileBytes(QJsonDocument(model.toStoredDeviceTreeJson())).size();
        EXPECT_EQ(model.storedBytes(), whole) << step;
    };

    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // At the start, a is at 0, b at 1, a again at 2 and c at 3; the hot-plug add later puts n at
    // 4. For ids: node 2 becomes d, so a answers from 0 again. Node 0 becomes d, and node 2 keeps
    // d as the later holder. Node 3 becomes b and takes it from node 1. For keys: node 0 leaving
    // ka hands it to node 2.
    const Step steps[] = {
        {"a rename that grows a node, before the size was ever asked for",
         [&] { editAt(3, [](DeviceTreeNode& n) { n.name = QStringLiteral("a name much longer than none"); }); }},
        {"a rename that shrinks it", [&] { editAt(3, [](DeviceTreeNode& n) { n.name = QStringLiteral("c"); }); }},
        {"a name of characters written escaped or in several bytes",
         [&] { editAt(0, [](DeviceTreeNode& n) { n.name = QStringLiteral("tab\t \"q\" \\ \u00e9 \u20ac \ufeff \U0001F600 \x01"); }); }},
        {"type, endpoint and enabled", [&] {
             editAt(1, [](DeviceTreeNode& n) {
                 n.type = QStringLiteral("serial");
                 n.endpoint = QStringLiteral("/dev/ttyUSB1");
                 n.enabled = false;
             });
         }},
        {"params only: a line setting and a nested value", [&] {
             editAt(1, [](DeviceTreeNode& n) {
                 n.params.insert("baudRate", 19200);
                 n.params.insert("nested", QJsonObject{{"x", QJsonArray{QJsonObject{{"deeper", QJsonArray{1}}}}}});
             });
         }},
        {"children", [&] { editAt(1, [](DeviceTreeNode& n) { n.childrenIds = {"a", "c", "a"}; }); }},
        {"params emptied and children gone: written without them", [&] {
             editAt(1, [](DeviceTreeNode& n) {
                 n.params = {};
                 n.childrenIds.clear();
             });
         }},
        {"the daemon's record of an endpoint",
         [&] { editAt(0, [](DeviceTreeNode& n) { n.endpointSetOverHttp = QStringLiteral("/dev/ttyS9"); }); }},
        {"the later duplicate's id changed: the earlier node answers for it again",
         [&] { editAt(2, [](DeviceTreeNode& n) { n.id = QStringLiteral("d"); }); }},
        {"an id changed to a later node's: that one keeps it",
         [&] { editAt(0, [](DeviceTreeNode& n) { n.id = QStringLiteral("d"); }); }},
        {"an id changed to an earlier node's: this one takes it",
         [&] { editAt(3, [](DeviceTreeNode& n) { n.id = QStringLiteral("b"); }); }},
        {"the first holder of a stable key leaves it: the next holder answers for it",
         [&] { editAt(0, [](DeviceTreeNode& n) { n.params.insert("stableKey", "kz"); }); }},
        {"a stable key given to a node before its holder: node 1 takes over \"ka\" from node 2",
         [&] {
             ASSERT_EQ(model.findIndexByStableKey("ka"), 2);
             // Node 1 comes before node 2, so under the first-match rule ka moves to it.
             editAt(1, [](DeviceTreeNode& n) { n.params.insert("stableKey", "ka"); });
         }},
        {"hot-plug adds a node", [&] { model.upsertNodeByStableKey("kn", "n", "usb", "/dev/bus/1", "Stick", {}, true, "T1"); }},
        {"hot-plug updates a known node",
         [&] { model.upsertNodeByStableKey("kn", "n", "", "", "Stick renamed by hot-plug", {{"vid", "0403"}}, true, "T2"); }},
        {"hot-plug takes a node over by its id", [&] { model.upsertNodeByStableKey("kc", "c", "", "", "", {}, true, "T3"); }},
        {"hot-plug marks a node offline", [&] { model.markOfflineByStableKey("kn", "T4"); }},
        {"two edits before the size is asked for", [&] {
             // Three edits, two of them on node 4, run before storedBytes is compared with the
             // whole file again.
             editAt(4, [](DeviceTreeNode& n) { n.name = QStringLiteral("n"); });
             editAt(4, [](DeviceTreeNode& n) { n.driver = QStringLiteral("ftdi_sio"); });
             editAt(2, [](DeviceTreeNode& n) { n.capabilitiesRef = QStringLiteral("caps/v2"); });
         }},
    };
    for (const Step& step : steps) {
        step.change();
        expectAsLoadedAfresh(step.name);
    }
}

} // namespace

namespace {

// Every way the nodes change takes the tree to a generation it never had, and no two trees share one:
// what the HTTP API builds once per generation is never served stale.
TEST(DeviceTreeModelTest, EveryChangeTakesANewGeneration)
{
    // Two fresh models already differ, so no generation is shared between trees.
    DeviceTreeModel tree;
    DeviceTreeModel other;
    EXPECT_NE(tree.generation(), other.generation());
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"load", [&] { tree.loadFromDaemonConfig(rootWith(parseArray(R"([{"id": "a"}])")), nullptr); }},
        {"upsert of a new node", [&] { tree.upsertNodeByStableKey("k1", "b", "serial", "/dev/x", "x", {}, true, "t"); }},
        {"upsert of a known node", [&] { tree.upsertNodeByStableKey("k1", "b", "serial", "/dev/y", "y", {}, true, "t"); }},
        {"mark offline", [&] { tree.markOfflineByStableKey("k1", "t2"); }},
        {"edit", [&] {
             // A write through nodesMutable under the write lock counts as a change.
             const auto lock = tree.lockForWrite();
             tree.nodesMutable()[0].name = QStringLiteral("edited");
         }},
    };
    // The list is seeded with both starting generations, so a change may not land on the other
    // tree's number either.
    std::vector<quint64> seen{tree.generation(), other.generation()};
    for (const auto& c : cases) {
        c.change();
        // The new generation must be one that neither tree had before.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), tree.generation()), 0) << c.name;
        seen.push_back(tree.generation());
        (void)tree.toDeviceTreeJson();
        (void)tree.nodes();
        // The reads after the change leave the generation where the change put it.
        EXPECT_EQ(tree.generation(), seen.back()) << c.name << ": a read moved it";
    }
}

} // namespace
