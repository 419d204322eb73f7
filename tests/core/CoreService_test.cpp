/*
 * These tests cover three parts of the core service. The first is readRootConfiguration, which
 * merges daemon_config.json and device_tree.json into one root object and logs each problem it
 * finds. The second is resolvePluginPaths, which rewrites relative plugin paths into absolute
 * ones. The third is CoreService's start and stop, run against a device side that records its
 * calls. Log output is caught through setLogSinkForTesting. Each case table writes its files into
 * a fresh temporary directory; the lifecycle fixture also points HOME at one so the service finds
 * its configuration there.
 */
#include "core/CoreService.h"

#include "core/logging/LogHandler.h"
#include "device_bus/DeviceBus.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace {

using quarnel::core::DeviceSide;
using quarnel::core::readRootConfiguration;
using quarnel::core::resolvePluginPaths;
using quarnel::core::RootConfiguration;
using quarnel::core::logging::setLogSinkForTesting;
using quarnel::test::writeFile;

// For its lifetime, CapturedLog appends each logged line plus a newline to text; its destructor
// removes the sink again by installing an empty one.
struct CapturedLog {
    CapturedLog()
    {
        setLogSinkForTesting([this](QtMsgType, const QString& line) { text += line + u'\n'; });
    }
    ~CapturedLog() { setLogSinkForTesting({}); }
    QString text;
};

// QJsonDocument::array() gives an empty array when the text is not a JSON array, so arrayOf("[]")
// and a failed parse compare the same.
QJsonArray arrayOf(const char* json)
{
    return QJsonDocument::fromJson(json).array();
}

// Named says which file's path replaces %1 in a case's expected log line.
TEST(CoreServiceConfiguration, BothFilesMakeOneRootObject)
{
    enum Named { Config, Tree };
    struct Case {
        const char* what;
        std::optional<QByteArray> config; // nullopt: no file
        std::optional<QByteArray> tree;
        bool ok;
        const char* deviceTree; // the root's "device_tree" when ok
        bool treeMissing;
        const char* logged; // a text the log must hold, %1 standing for the path of the file named
        Named named;
    };
    // On success, the tree file's array replaces the configuration's own device_tree. When there
    // is no tree file, the configuration's array is kept, and treeMissing is set. Any device_tree
    // that is not an array becomes []. Each failure names what kind of JSON value it found instead
    // of the one it wanted.
    const Case cases[] = {
        {"neither file", std::nullopt, std::nullopt, true, "[]", true, "CoreService: config not found, skip load: \"%1\"",
         Config},
        {"the configuration's own tree while the tree file is missing", R"({"device_tree":[{"id":"n1"}]})",
         std::nullopt, true, R"([{"id":"n1"}])", true, "", Config},
        {"a configuration tree that is no array", R"({"device_tree":{"id":"n1"}})", std::nullopt, true, "[]", true, "",
         Config},
        {"the tree file wins over the configuration", R"({"device_tree":[{"id":"old"}]})", R"([{"id":"new"}])", true,
         R"([{"id":"new"}])", false, "", Config},
        {"a tree file holding an object", "{}", R"({"id":"n1"})", false, "", false,
         "CoreService: the device tree \"%1\" is JSON, but an object, not an array", Tree},
        {"a tree file that is no JSON", "{}", "[{", false, "", false, "CoreService: invalid JSON array in \"%1\" :", Tree},
        {"a configuration holding an array", "[]", std::nullopt, false, "", false,
         "CoreService: the daemon configuration \"%1\" is JSON, but an array, not an object", Config},
        {"a configuration that is no JSON", "{\"plugins\":", std::nullopt, false, "", false,
         "CoreService: invalid JSON in \"%1\" :", Config},
        // Valid JSON of another kind is named as what it holds, a single value included.
        {"a tree file holding a text", "{}", "\"line0\"", false, "", false,
         "CoreService: the device tree \"%1\" is JSON, but a text, not an array", Tree},
        {"a tree file holding null", "{}", "null\n", false, "", false,
         "CoreService: the device tree \"%1\" is JSON, but null, not an array", Tree},
        {"a configuration holding a number", " 42\n", std::nullopt, false, "", false,
         "CoreService: the daemon configuration \"%1\" is JSON, but a number, not an object", Config},
        {"a configuration holding a boolean", "true", "[]", false, "", false,
         "CoreService: the daemon configuration \"%1\" is JSON, but a boolean, not an object", Config},
        {"an empty configuration", "", std::nullopt, false, "", false,
         "CoreService: invalid JSON in \"%1\" : \"illegal value at line 1 column 1 (offset 0)\"", Config},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString configPath = dir.filePath("daemon_config.json");
        const QString treePath = dir.filePath("device_tree.json");
        // A nullopt case writes no file, so the reader sees that file as absent.
        ASSERT_TRUE(!c.config || writeFile(configPath, *c.config));
        ASSERT_TRUE(!c.tree || writeFile(treePath, *c.tree));
        // The log is captured only after the files are written, so it holds the reader's lines
        // alone.
        CapturedLog log;
        RootConfiguration out;
        EXPECT_EQ(readRootConfiguration(configPath, treePath, out), c.ok);
        // *c.logged tests the first character, so an empty expectation skips the check.
        if (*c.logged) {
            const QString expected = QString::fromUtf8(c.logged).arg(c.named == Config ? configPath : treePath);
            EXPECT_TRUE(log.text.contains(expected)) << log.text.toStdString();
        }
        // On failure, the contents of out are not looked at, and the failing file's path must
        // appear in the log exactly once.
        if (!c.ok) {
            // The start ends on this one line: it names the file once.
            EXPECT_EQ(log.text.count(c.named == Config ? configPath : treePath), 1) << log.text.toStdString();
            continue;
        }
        EXPECT_EQ(out.root.value("device_tree").toArray(), arrayOf(c.deviceTree));
        EXPECT_EQ(out.deviceTreeFileMissing, c.treeMissing);
    }
}

// What a deployer writes wrongly is named at start: keys nothing reads in one line, a tree that is no
// array with what it becomes, and a text that is no JSON with the line and column where it broke.
TEST(CoreServiceConfiguration, WhatTheConfigurationHoldsWronglyIsNamed)
{
    struct Case {
        const char* what;
        QByteArray config;
        const char* tree;      // device_tree.json's text; null: no such file
        bool ok;
        const char* logged;    // a line must hold it, %1 standing for the configuration's path, %2 for the
                               // tree's; empty: none
        const char* notLogged; // no line may hold it; empty: nothing checked
    };
    const Case cases[] = {
        {"unknown keys at every level the daemon reads, in one line",
         R"({"apii": {}, "prot": 1, "plugins": {"protocols": [{"path": "a.so", "name": "x"}]},
             "pipeline": {"parseWorkers": 4, "parseWorkerCount": 4}, "api": {"https": {}, "http": {"prot": 1, "port": 1}},
             "device_tree": [{"id": "n", "enable": false, "params": {"anything": 1}}]})",
         nullptr, true,
         R"(CoreService: keys that nothing reads, ignored file= "%1" keys= "apii", "prot", "plugins.protocols[0].name", )"
         R"("pipeline.parseWorkers", "api.https", "api.http.prot", "device_tree[0].enable")",
         ""},
        {"the nodes of a tree that is not read are not looked at", R"({"device_tree": [{"id": "n", "enable": false}]})", "[]",
         true, "", "keys that nothing reads"},
        {"the tree file's nodes are named from the file's top, in a line of their own",
         "{}", R"([{"id": "a", "enabeld": false, "params": {"baudrate": 1}}, 5, {"id": "b", "typ": "serial", "Id": "c"}])",
         true, R"(CoreService: keys that nothing reads, ignored file= "%2" keys= "[0].enabeld", "[2].Id", "[2].typ")",
         "file= \"%1\""},
        {"every key the daemon reads: no line",
         R"({"plugins": {"protocols": [{"path": "a.so"}], "framers": []},
             "pipeline": {"parallelPipeline": true, "parseWorkerCount": 2, "orderedEgress": true, "framedQueueMax": 4096,
                          "maxReorderDepth": 256},
             "api": {"http": {"enabled": true, "bind": "127.0.0.1", "port": 18080, "allowedOrigins": []}},
             "device_tree": [{"id": "n", "name": "", "type": "serial", "endpoint": "/dev/ttyS0", "driver": "",
                              "capabilitiesRef": "", "params": {}, "enabled": true, "children": []}]})",
         nullptr, true, "", "keys that nothing reads"},
        {"every key the tree file's reader reads: no line", "{}",
         R"([{"id": "n", "name": "", "type": "serial", "endpoint": "/dev/ttyS0", "driver": "", "capabilitiesRef": "",
              "params": {}, "enabled": true, "children": [], "endpointSetOverHttp": "/dev/ttyS0"}])",
         true, "", "keys that nothing reads"},
        {"a tree that is an object means no nodes", R"({"device_tree": {}})", nullptr, true,
         R"(CoreService: configuration value replaced file= "%1" key= "device_tree" given= {} used= [] (not an array: no nodes))",
         ""},
        {"a tree of the configuration that is not read is not looked at", R"({"device_tree": {}})", "[]", true, "",
         "configuration value replaced"},
        {"a text that is no JSON names the line and column", "{\n  \"plugins\": {},\n  \"api\" {}\n}\n", nullptr, false,
         R"x(CoreService: invalid JSON in "%1" : "missing name separator at line 3 column 10 (offset 28)")x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString configPath = dir.filePath("daemon_config.json");
        const QString treePath = dir.filePath("device_tree.json");
        ASSERT_TRUE(writeFile(configPath, c.config));
        ASSERT_TRUE(!c.tree || writeFile(treePath, c.tree));
        CapturedLog log;
        RootConfiguration out;
        EXPECT_EQ(readRootConfiguration(configPath, treePath, out), c.ok);
        // Plain replace is used instead of arg, because a text that holds only %2 would get
        // configPath from arg, which fills the lowest marker present.
        const auto filled = [&](const char* text) {
            return QString::fromUtf8(text).replace(QLatin1String("%1"), configPath).replace(QLatin1String("%2"), treePath);
        };
        if (*c.logged) {
            // Exactly one matching line shows that all unknown keys of one file are reported
            // together in a single line.
            EXPECT_EQ(log.text.count(filled(c.logged)), 1) << log.text.toStdString();
        }
        if (*c.notLogged) {
            EXPECT_FALSE(log.text.contains(filled(c.notLogged))) << log.text.toStdString();
        }
        // Every successful read leaves device_tree as an array, even when the configuration gave
        // an object.
        if (c.ok) {
            EXPECT_TRUE(out.root.value("device_tree").isArray());
        }
    }
}

// Keys the reader does not know, such as "custom", are carried into the root unchanged.
TEST(CoreServiceConfiguration, OtherKeysAreCarriedAlongAndUnreadableFilesFail)
{
    QTemporaryDir dir;
    const QString configPath = dir.filePath("daemon_config.json");
    ASSERT_TRUE(writeFile(configPath, R"({"pipeline":{"parseWorkerCount":3},"custom":[1,2]})"));
    RootConfiguration out;
    ASSERT_TRUE(readRootConfiguration(configPath, dir.filePath("device_tree.json"), out));
    EXPECT_EQ(out.root.value("pipeline").toObject().value("parseWorkerCount").toInt(), 3);
    EXPECT_EQ(out.root.value("custom").toArray(), arrayOf("[1,2]"));

    // Something exists at the path but cannot be read as a file.
    const QString treeDir = dir.filePath("device_tree.json");
    // A directory at the tree path exists but cannot be opened as a file, so the read fails with
    // "failed to open".
    ASSERT_TRUE(QDir().mkpath(treeDir));
    CapturedLog log;
    EXPECT_FALSE(readRootConfiguration(configPath, treeDir, out));
    EXPECT_TRUE(log.text.contains(QStringLiteral("CoreService: failed to open \"%1\"").arg(treeDir))) << log.text.toStdString();
}

// Both files are read as stored (a carriage return is data, not a line end to drop) and only when they
// are regular files: a FIFO or a device in a file's place fails the start instead of blocking it or
// feeding it without end.
TEST(CoreServiceConfiguration, FilesAreReadAsStoredAndOnlyWhenRegular)
{
    enum Named { Config, Tree };
    enum Kind { Bytes, Fifo, DevZero };
    struct Case {
        const char* what;
        Named named;
        Kind kind;
        QByteArray bytes;
        bool ok;
        const char* logged; // after the quoted path; empty: nothing checked
    };
    const Case cases[] = {
        {"configuration as a FIFO", Config, Fifo, {}, false, "CoreService: failed to open \"%1\" \"not a regular file (FIFO)\""},
        {"tree as a FIFO", Tree, Fifo, {}, false, "CoreService: failed to open \"%1\" \"not a regular file (FIFO)\""},
        {"configuration linked to /dev/zero", Config, DevZero, {}, false,
         "CoreService: failed to open \"%1\" \"not a regular file (character device)\""},
        {"tree linked to /dev/zero", Tree, DevZero, {}, false,
         "CoreService: failed to open \"%1\" \"not a regular file (character device)\""},
        {"carriage return inside a configuration string", Config, Bytes, "{\"name\": \"a\rb\"}\r\n", true, ""},
        {"carriage return inside a tree string", Tree, Bytes, "[{\"id\": \"n\r1\"}]\r\n", true, ""},
        // Dropped, the two digits would make the number 12.
        {"carriage return inside a configuration number", Config, Bytes, "{\"port\": 1\r2}", false,
         "CoreService: invalid JSON in \"%1\""},
        {"carriage return inside a tree number", Tree, Bytes, "[{\"id\": \"n\", \"v\": 1\r2}]", false,
         "CoreService: invalid JSON array in \"%1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString configPath = dir.filePath("daemon_config.json");
        const QString treePath = dir.filePath("device_tree.json");
        // Only the file named by the case is written or replaced, so the other file is absent.
        const QString path = c.named == Config ? configPath : treePath;
        switch (c.kind) {
        case Bytes:
            ASSERT_TRUE(writeFile(path, c.bytes));
            break;
        case Fifo:
            ASSERT_TRUE(quarnel::test::makeFifo(path));
            break;
        case DevZero:
            ASSERT_TRUE(quarnel::test::linkToDevZero(path));
            break;
        }
        CapturedLog log;
        RootConfiguration out;
        EXPECT_EQ(readRootConfiguration(configPath, treePath, out), c.ok);
        if (*c.logged) {
            EXPECT_TRUE(log.text.contains(QString::fromUtf8(c.logged).arg(path))) << log.text.toStdString();
        }
        if (!c.ok)
            continue;
        // A carriage return inside a JSON string comes back unchanged in the parsed value.
        if (c.named == Config) {
            EXPECT_EQ(out.root.value("name").toString(), QStringLiteral("a\rb"));
        } else {
            EXPECT_EQ(out.root.value("device_tree").toArray().at(0).toObject().value("id").toString(),
                      QStringLiteral("n\r1"));
        }
    }
}

// Layout: <base>/home/quarnel/config/daemon_config.json, the application in <base>/opt/bin.
class PluginPaths : public ::testing::Test {
protected:
    // Each place a relative path can resolve to holds its own file. both.so lies in both the
    // configuration directory and its parent, to show which one wins. link.so is a symbolic link
    // to elsewhere/real.so.
    void SetUp() override
    {
        ASSERT_TRUE(m_base.isValid());
        for (const char* dir : {"home/quarnel/config/plugins", "opt/bin", "elsewhere"})
            ASSERT_TRUE(QDir().mkpath(path(dir)));
        for (const char* file : {"home/quarnel/config/plugins/a.so", "home/quarnel/config/both.so", "home/quarnel/both.so",
                                 "home/quarnel/parent.so", "opt/bin/app.so", "opt/appparent.so", "elsewhere/real.so"})
            ASSERT_TRUE(writeFile(path(file), "x"));
        ASSERT_TRUE(QFile::link(path("elsewhere/real.so"), path("home/quarnel/config/link.so")));
    }

    QString path(const char* relative) const { return m_base.filePath(QString::fromUtf8(relative)); }
    QString configPath() const { return path("home/quarnel/config/daemon_config.json"); }
    QString appDir() const { return path("opt/bin"); }

    QTemporaryDir m_base;
};

// The four places are tried in this order: the configuration directory, its parent, the
// application directory, and its parent. Entries that match nowhere, absolute paths that do not
// exist, and empty or missing paths stay as they were. Other keys in an entry, such as "id", are
// kept. Dots are folded without following the link, so the result is config/link.so, not
// elsewhere/real.so.
TEST_F(PluginPaths, RelativePathsResolveAgainstFourPlacesInOrder)
{
    struct Case {
        const char* what;
        QJsonObject entry;
        QString expectedPath; // empty: the entry stays as it was
    };
    const Case cases[] = {
        {"below the configuration directory", {{"path", "plugins/a.so"}, {"id", 1}}, path("home/quarnel/config/plugins/a.so")},
        {"the configuration directory before its parent", {{"path", "both.so"}}, path("home/quarnel/config/both.so")},
        {"below the configuration directory's parent only", {{"path", "parent.so"}}, path("home/quarnel/parent.so")},
        {"the application directory", {{"path", "app.so"}}, path("opt/bin/app.so")},
        {"the application directory's parent", {{"path", "appparent.so"}}, path("opt/appparent.so")},
        {"dots folded, the symbolic link kept", {{"path", "./plugins/../link.so"}}, path("home/quarnel/config/link.so")},
        {"found nowhere", {{"path", "nowhere.so"}}, {}},
        {"absolute and missing", {{"path", "/no/such/lib.so"}}, {}},
        {"no path at all", {{"name", "x"}}, {}},
        {"an empty path", {{"path", ""}}, {}},
    };
    QJsonArray entries;
    for (const Case& c : cases)
        entries.append(c.entry);
    // The framers entry's app.so would resolve if it were touched; it stays relative, which shows
    // that only the "protocols" section is rewritten.
    QJsonObject root{{"plugins", QJsonObject{{"protocols", entries}, {"framers", QJsonArray{QJsonObject{{"path", "app.so"}}}}}},
                     {"other", 1}};
    resolvePluginPaths(root, QStringLiteral("protocols"), configPath(), appDir());

    const QJsonArray resolved = root.value("plugins").toObject().value("protocols").toArray();
    // Equal sizes show that no entry was dropped, whether it resolved or not.
    ASSERT_EQ(resolved.size(), entries.size());
    for (qsizetype i = 0; i < resolved.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        QJsonObject expected = c.entry;
        if (!c.expectedPath.isEmpty())
            expected.insert("path", c.expectedPath);
        EXPECT_EQ(resolved.at(i).toObject(), expected);
    }
    // Only the named section is touched.
    EXPECT_EQ(root.value("plugins").toObject().value("framers").toArray().at(0).toObject().value("path").toString(),
              QStringLiteral("app.so"));
    EXPECT_EQ(root.value("other").toInt(), 1);
}

TEST_F(PluginPaths, MistypedOrEmptySectionsLeaveTheRootUntouched)
{
    // The roots cover four cases: no plugins, plugins as an array, protocols as an object, and an
    // empty protocols array. None of them has anything to rewrite.
    const QJsonObject roots[] = {
        {},
        {{"plugins", QJsonArray{QJsonObject{{"path", "app.so"}}}}},
        {{"plugins", QJsonObject{{"protocols", QJsonObject{{"path", "app.so"}}}}}},
        {{"plugins", QJsonObject{{"protocols", QJsonArray{}}}}},
    };
    for (const QJsonObject& original : roots) {
        QJsonObject root = original;
        resolvePluginPaths(root, QStringLiteral("protocols"), configPath(), appDir());
        EXPECT_EQ(root, original) << QJsonDocument(original).toJson().toStdString();
    }
}

// The core service with a recording device side, in a home directory of its own.
class CoreServiceLifecycle : public ::testing::Test {
protected:
    // With HOME redirected, the service reads $HOME/quarnel/config. The lib.so placed there lets
    // the configuration's relative plugin path resolve.
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", m_home.path().toUtf8());
        ASSERT_TRUE(QDir().mkpath(configDir()));
        ASSERT_TRUE(writeFile(configDir() + "/daemon_config.json",
                              R"({"plugins":{"protocols":[{"path":"lib.so"}]},"pipeline":{}})"));
        ASSERT_TRUE(writeFile(configDir() + "/lib.so", "x"));
        // The recording lambdas read initializeResult and saveResult when they are called, so a
        // test can change those values after SetUp, before it calls initialize or shutdown.
        m_service.setDeviceSideForTesting(recordingSide());
    }
    void TearDown() override { qputenv("HOME", m_oldHome); }

    QString configDir() const { return m_home.path() + "/quarnel/config"; }

    DeviceSide recordingSide()
    {
        DeviceSide side;
        side.initialize = [this](const QJsonObject& root) {
            ++initializeCalls;
            lastRoot = root;
            return initializeResult;
        };
        side.shutdown = [this](bool saveTree) {
            shutdownCalls.append(saveTree);
            return saveResult;
        };
        return side;
    }

    QTemporaryDir m_home;
    QByteArray m_oldHome;
    CoreService m_service;
    int initializeCalls = 0;
    QJsonObject lastRoot;
    bool initializeResult = true;
    QList<bool> shutdownCalls;
    bool saveResult = true;
};

// The plugin path is resolved against the configuration directory. With no tree file, the tree is
// [] and the DeviceBus singleton marks it dirty for saving. A second initialize only logs that the
// service is already initialized and does not start the device side again.
TEST_F(CoreServiceLifecycle, StartsTheDeviceSideOnceWithTheResolvedRoot)
{
    CapturedLog log;
    ASSERT_TRUE(m_service.initialize());
    EXPECT_TRUE(m_service.isInitialized());
    EXPECT_EQ(initializeCalls, 1);
    EXPECT_EQ(lastRoot.value("plugins").toObject().value("protocols").toArray().at(0).toObject().value("path").toString(),
              QDir::cleanPath(configDir() + "/lib.so"));
    EXPECT_EQ(lastRoot.value("device_tree").toArray(), QJsonArray());
    EXPECT_TRUE(lastRoot.contains("pipeline"));
    // The paths the rest of the daemon reads, and the missing tree file marks the tree for saving.
    quarnel::device_bus::DeviceBus& bus = quarnel::device_bus::DeviceBus::instance();
    EXPECT_EQ(bus.configPath(), configDir() + "/daemon_config.json");
    EXPECT_EQ(bus.deviceTreePath(), configDir() + "/device_tree.json");
    EXPECT_TRUE(bus.isDeviceTreeDirty());

    ASSERT_TRUE(m_service.initialize());
    EXPECT_EQ(initializeCalls, 1);
    EXPECT_TRUE(log.text.contains("[CoreService.cpp/initialize] CoreService already initialized")) << log.text.toStdString();
}

// Shutting down before initialize does not call the device side. The "not initialized" line is
// logged twice: once for that first call and once for the third, repeated shutdown.
TEST_F(CoreServiceLifecycle, ShutsTheDeviceSideDownOnlyOnce)
{
    CapturedLog log;
    m_service.shutdown();
    EXPECT_TRUE(shutdownCalls.isEmpty());
    ASSERT_TRUE(m_service.initialize());
    m_service.shutdown();
    m_service.shutdown();
    EXPECT_EQ(shutdownCalls, (QList<bool>{true}));
    EXPECT_FALSE(m_service.isInitialized());
    EXPECT_FALSE(m_service.deviceTreeSaveFailed());
    EXPECT_EQ(log.text.count("CoreService shutdown called while not initialized"), 2);
    EXPECT_EQ(log.text.count("CoreService shutting down"), 1);
}

// The log is captured after initialize, so it holds only the shutdown's lines.
TEST_F(CoreServiceLifecycle, AFailedTreeSaveIsReported)
{
    saveResult = false;
    ASSERT_TRUE(m_service.initialize());
    CapturedLog log;
    m_service.shutdown();
    EXPECT_TRUE(m_service.deviceTreeSaveFailed());
    EXPECT_TRUE(log.text.contains(QStringLiteral("CoreService: device tree not saved, this run's changes to it are lost: \"%1\"")
                                      .arg(configDir() + "/device_tree.json")))
        << log.text.toStdString();
}

// stopWithoutSaving calls the device side's shutdown with saveTree false; after that, neither stop
// call reaches the device side again.
TEST_F(CoreServiceLifecycle, StopWithoutSavingStopsTheDeviceSideButAsksForNoSave)
{
    ASSERT_TRUE(m_service.initialize());
    m_service.stopWithoutSaving();
    EXPECT_EQ(shutdownCalls, (QList<bool>{false}));
    EXPECT_FALSE(m_service.isInitialized());
    m_service.shutdown();
    m_service.stopWithoutSaving();
    EXPECT_EQ(shutdownCalls.size(), 1);
}

// Each case gets a fresh service, which isolates it from the fixture's one. The failures differ in
// how far they get: a refusing device side is asked once and logs no CoreService line, a missing
// device side is never called, and a broken configuration fails before the device side starts.
TEST_F(CoreServiceLifecycle, FailedStartsLeaveTheServiceStopped)
{
    struct Case {
        const char* what;
        const char* config; // nullptr: keep the fixture's
        bool deviceSideStarts;
        bool deviceSideBuilt;
        int initializeCalls;
        const char* logged; // the reason in the log; nullptr: the device side gives its own, CoreService none
    };
    const Case cases[] = {
        {"the device side refuses", nullptr, false, true, 1, nullptr},
        {"no device side given", nullptr, true, false, 0, "CoreService: no device side to start"},
        {"a broken configuration", "{", true, true, 0, "CoreService: invalid JSON in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreService service;
        initializeCalls = 0;
        shutdownCalls.clear();
        initializeResult = c.deviceSideStarts;
        // A default DeviceSide holds no functions, which is the "no device side" case.
        service.setDeviceSideForTesting(c.deviceSideBuilt ? recordingSide() : DeviceSide{});
        // The broken configuration overwrites the fixture's file for the rest of the loop, so that
        // case comes last.
        ASSERT_TRUE(!c.config || writeFile(configDir() + "/daemon_config.json", c.config));
        CapturedLog log;
        EXPECT_FALSE(service.initialize());
        EXPECT_FALSE(service.isInitialized());
        EXPECT_EQ(initializeCalls, c.initializeCalls);
        if (c.logged) {
            EXPECT_TRUE(log.text.contains(QString::fromUtf8(c.logged))) << log.text.toStdString();
        } else {
            EXPECT_FALSE(log.text.contains(QStringLiteral("CoreService: "))) << log.text.toStdString();
        }
        // After a failed start, neither shutdown nor stopWithoutSaving reaches the device side.
        service.shutdown();
        service.stopWithoutSaving();
        EXPECT_TRUE(shutdownCalls.isEmpty());
    }
}

} // namespace
