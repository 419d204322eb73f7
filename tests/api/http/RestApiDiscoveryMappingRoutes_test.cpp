#include "api/ipc_dbus/SaveQueue.h"
#include "core/files/StoredLimits.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "support/ConfigDirFixture.h"
#include "support/LogRecorder.h"
#include "support/SyncSeam.h"
#include "support/TestFiles.h"

#include "ListenerRig.h"
#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using quarnel::core::models::ProtocolType;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DiscoverySample;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::test::HttpClient;
using quarnel::test::HttpReply;
using quarnel::test::readFile;
using quarnel::test::RestApiTestServer;
using namespace quarnel::test::routes;
namespace files = quarnel::core::files;

std::atomic<qint64> g_nowMs{1'700'000'000'000};
qint64 testClock()
{
    return g_nowMs.load();
}

class RestApiDiscoveryMappingTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(server.started) << server.error.toStdString();
        DiscoveryPool::instance().setClockForTesting(&testClock);
        DiscoveryPool::instance().stopSniffing();
        DiscoveryPool::instance().clear();
    }
    void TearDown() override
    {
        DiscoveryPool::instance().stopSniffing();
        DiscoveryPool::instance().clear();
        DiscoveryPool::instance().setClockForTesting(nullptr);
        ConfigDirTest::TearDown();
    }
    QJsonObject get(const QString& path) { return client.send("GET", server.url(path)).json(); }
    quarnel::test::HttpReply post(const QString& path, const QByteArray& body, int timeoutMs = 5000)
    {
        return client.send("POST", server.url(path), body, {}, timeoutMs);
    }
    QString mappingsFile() const { return quarnel::device_bus::manager::runtimeMappingsConfigPath(); }

    RestApiTestServer server;
    HttpClient client;
};

// Keys of the items of a samples answer, in order.
QStringList keysOf(const QJsonObject& answer)
{
    QStringList keys;
    for (const QJsonValue& item : answer.value("items").toArray())
        keys << item.toObject().value("compositeKey").toString();
    return keys;
}

TEST_F(RestApiDiscoveryMappingTest, DiscoveryIsSwitchedOnOffAndExpiresWhenAsked)
{
    const qint64 now = g_nowMs.load();
    const auto status = [&](bool on, qint64 started, qint64 expires, int samples = 0) {
        return QJsonObject{{"sniffingEnabled", on},  {"sampleCount", samples},     {"maxEntries", 4096},
                           {"minSampleIntervalMs", 200}, {"sniffStartedAtMs", started}, {"sniffExpiresAtMs", expires}};
    };
    const auto ttlRefused = [](const char* given) {
        return doc(QJsonObject{{"error", "invalid_ttl"},
                               {"reason", QString::fromUtf8(given)
                                              + " where a whole number from 0 to 9223372036854775807 is needed"}});
    };
    runCases(server, {
                         {"GET", "/api/v1/discovery/status", 200, doc(status(false, 0, 0))},
                         // A fractional, negative or text ttl would start a discovery without an end:
                         // refused, discovery stays off.
                         {"POST", "/api/v1/discovery/start", 400, ttlRefused(R"("ttlMs" is 1.5)"), {}, R"({"ttlMs": 1.5})"},
                         {"POST", "/api/v1/discovery/start", 400, ttlRefused(R"("ttlMs" is "60000")"), {}, R"({"ttlMs": "60000"})"},
                         {"POST", "/api/v1/discovery/start", 400, ttlRefused(R"("ttlMs" is -1)"), {}, R"({"ttlMs": -1})"},
                         {"GET", "/api/v1/discovery/status", 200, doc(status(false, 0, 0))},
                         // No body, a body that is not JSON, a ttl of 0: no expiry.
                         {"POST", "/api/v1/discovery/start", 200, doc(status(true, now, 0))},
                         {"POST", "/api/v1/discovery/start", 200, doc(status(true, now, 0)), {}, "not json"},
                         {"POST", "/api/v1/discovery/start", 200, doc(status(true, now, 0)), {}, R"({"ttlMs": 0})"},
                         {"POST", "/api/v1/discovery/start", 200, doc(status(true, now, now + 60000)), {}, R"({"ttlMs": 60000})"},
                         {"POST", "/api/v1/discovery/stop", 200, doc(status(false, now, 0))},
                         {"POST", "/api/v1/discovery/start", 200, doc(status(true, now, now + 1000)), {}, R"({"ttlMs": 1000})"},
                     });
    DiscoveryPool::instance().reportUnmapped({42, 7, ProtocolType::MODBUS_RTU, 1, 2, 3.0, 0, now, 0});
    runCases(server, {{"POST", "/api/v1/discovery/clear", 200, doc(status(true, now, now + 1000, 0))}});

    g_nowMs += 1000;
    // Start, stop and clear do not look at the expiry; status does.
    runCases(server, {
                         {"POST", "/api/v1/discovery/clear", 200, doc(status(true, now, now + 1000))},
                         {"GET", "/api/v1/discovery/status", 200, doc(status(false, now, 0))},
                     });
}

TEST_F(RestApiDiscoveryMappingTest, SamplesQueryValuesAreCorrectedAndPagingNeverReadsPastTheEnd)
{
    DiscoveryPool& pool = DiscoveryPool::instance();
    pool.startSniffing(0);
    // Five samples, newest last: keys 1..5, key 5 on another endpoint and protocol.
    for (quint64 key = 1; key <= 5; ++key) {
        DiscoverySample sample{key, 100, ProtocolType::MODBUS_RTU, 1, quint16(key), double(key), 0, 1000 + qint64(key), 0};
        if (key == 5) {
            sample.endpointHash = 4000000000u;
            sample.protocol = ProtocolType::MODBUS_TCP;
        }
        pool.reportUnmapped(sample);
    }
    struct Case {
        const char* query;
        QStringList keys;
        int offset;
        int limit;
    };
    const QStringList all{"5", "4", "3", "2", "1"};
    const std::vector<Case> cases = {
        {"", all, 0, 200},
        {"?limit=0", {"5"}, 0, 1},
        {"?limit=-3", {"5"}, 0, 1},
        {"?limit=10000", all, 0, 500},
        {"?limit=abc", all, 0, 200},
        {"?limit=99999999999", all, 0, 200},
        {"?offset=-5", all, 0, 200},
        {"?offset=abc", all, 0, 200},
        {"?offset=99999999999", all, 0, 200},
        {"?offset=3&limit=1", {"2"}, 3, 1},
        {"?offset=4&limit=500", {"1"}, 4, 500},
        {"?offset=5", {}, 5, 200},
        {"?offset=2147483647&limit=500", {}, 2147483647, 500},
        {"?protocol=modbus_rtu", {"4", "3", "2", "1"}, 0, 200},
        {"?protocol=%20MODBUS_TCP%20", {"5"}, 0, 200},
        {"?protocol=", all, 0, 200},
        {"?protocol=%20", all, 0, 200},
        // A name that is no protocol's filters nothing, the word a sample of an unknown protocol
        // carries included.
        {"?protocol=UNKNOWN", all, 0, 200},
        {"?protocol=unknown", all, 0, 200},
        {"?protocol=nonsense", all, 0, 200},
        {"?protocol=modbus", all, 0, 200},
        {"?protocol=modbus_rtu_x", all, 0, 200},
        {"?endpointHash=100", {"4", "3", "2", "1"}, 0, 200},
        {"?endpointHash=4000000000", {"5"}, 0, 200},
        {"?endpointHash=0x64", all, 0, 200},
        {"?endpointHash=-1", all, 0, 200},
        {"?endpointHash=99999999999", all, 0, 200},
    };
    for (const Case& c : cases) {
        const QJsonObject answer = get(QStringLiteral("/api/v1/discovery/samples") + QString::fromLatin1(c.query));
        EXPECT_EQ(keysOf(answer), c.keys) << c.query;
        EXPECT_EQ(answer.value("offset").toInteger(), c.offset) << c.query;
        EXPECT_EQ(answer.value("limit").toInteger(), c.limit) << c.query;
        EXPECT_EQ(answer.value("status").toObject().value("sampleCount").toInteger(), 5) << c.query;
    }

    // A bound register leaves the samples and comes back when it is unbound.
    ASSERT_EQ(post("/api/v1/mapping/bind", R"({"compositeKey": "3", "domPath": "plant/p3"})").status, 200);
    EXPECT_EQ(keysOf(get("/api/v1/discovery/samples")), (QStringList{"5", "4", "2", "1"}));
    ASSERT_EQ(post("/api/v1/mapping/unbind", R"({"compositeKey": "3"})").status, 200);
    EXPECT_EQ(keysOf(get("/api/v1/discovery/samples")), all);
}

// A bind that names no key or path, or gives a key of the wrong JSON type, is refused with a reason
// that names the key, the value given and what is needed; an absent key takes its default.
TEST_F(RestApiDiscoveryMappingTest, BindUnbindAndListWithTheMappingFile)
{
    const auto invalid = [](const QString& reason) {
        return doc(QJsonObject{{"error", "invalid_mapping_rule"}, {"reason", reason}});
    };
    const QString keyNeeded = QStringLiteral(" where a string of decimal digits from 1 to 18446744073709551615 is needed");
    const auto bound = [](const char* key, const char* version) {
        return doc(QJsonObject{{"ok", true}, {"compositeKey", key}, {"mappingCatalogVersion", version}});
    };
    const auto unbound = [](bool ok, const char* key) { return doc(QJsonObject{{"ok", ok}, {"compositeKey", key}}); };
    const auto unboundBecause = [](const char* key, const QString& reason) {
        return doc(QJsonObject{{"ok", false}, {"compositeKey", key}, {"reason", reason}});
    };
    runCases(server, {
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("compositeKey" is 12)" + keyNeeded), {},
                          R"({"compositeKey": 12, "domPath": "a"})"},
                         {"POST", "/api/v1/mapping/bind", 400,
                          invalid(R"("domPath" is missing where a non-empty string is needed)"), {}, R"({"compositeKey": "12"})"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("compositeKey" is "-12")" + keyNeeded), {},
                          R"({"compositeKey": "-12", "domPath": "a"})"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("compositeKey" is "18446744073709551616")" + keyNeeded),
                          {}, R"({"compositeKey": "18446744073709551616", "domPath": "a"})"},
                         // A body that is not JSON is named as such, not by the key it could not hold.
                         {"POST", "/api/v1/mapping/bind", 400, invalid("the body is not JSON: illegal value at offset 1"), {},
                          "not json"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("scale" is "2" where a number is needed)"), {},
                          R"({"compositeKey": "12", "domPath": "a", "scale": "2"})"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("offset" is "0.5" where a number is needed)"), {},
                          R"({"compositeKey": "12", "domPath": "a", "offset": "0.5"})"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("unit" is ["bar"] where a string is needed)"), {},
                          R"({"compositeKey": "12", "domPath": "a", "unit": ["bar"]})"},
                         {"POST", "/api/v1/mapping/bind", 400, invalid(R"("updatedBy" is null where a string is needed)"), {},
                          R"({"compositeKey": "12", "domPath": "a", "updatedBy": null})"},
                         {"POST", "/api/v1/mapping/bind", 200, bound("12", "2"), {}, R"({"compositeKey": "0012", "domPath": "a/b", "unit": "bar", "scale": 2})"},
                         {"POST", "/api/v1/mapping/bind", 200, bound("18446744073709551615", "3"), {},
                          R"({"compositeKey": "18446744073709551615", "domPath": "max", "updatedBy": ""})"},
                         // A second bind of the same key replaces the first whole.
                         {"POST", "/api/v1/mapping/bind", 200, bound("12", "4"), {}, R"({"compositeKey": "12", "domPath": "a/c"})"},
                         {"POST", "/api/v1/mapping/unbind", 404, unbound(false, "99"), {}, R"({"compositeKey": "99"})"},
                         {"POST", "/api/v1/mapping/unbind", 404, unboundBecause("0", R"("compositeKey" is missing)" + keyNeeded), {}, "{}"},
                         {"POST", "/api/v1/mapping/unbind", 404,
                          unboundBecause("0", "the body is not JSON: illegal value at offset 1"), {}, "not json"},
                         {"POST", "/api/v1/mapping/unbind", 404, unboundBecause("0", R"("compositeKey" is 12)" + keyNeeded), {},
                          R"({"compositeKey": 12})"},
                     });
    const QJsonObject list = get("/api/v1/mapping/list");
    EXPECT_EQ(list.value("mappingCatalogVersion"), QJsonValue(4));
    QHash<QString, QJsonObject> items;
    for (const QJsonValue& item : list.value("items").toArray())
        items.insert(item.toObject().value("compositeKey").toString(), item.toObject());
    ASSERT_EQ(items.size(), 2);
    const QJsonObject twelve = items.value("12");
    EXPECT_EQ(twelve.value("domPath"), "a/c");
    EXPECT_EQ(twelve.value("scale"), 1.0);
    EXPECT_EQ(twelve.value("offset"), 0.0);
    EXPECT_EQ(twelve.value("unit"), "");
    EXPECT_EQ(twelve.value("updatedBy"), "http");
    EXPECT_GT(twelve.value("updatedAtMs").toInteger(), 0);
    EXPECT_FALSE(items.value("18446744073709551615").contains("updatedBy"));

    // The file holds the table as it stands.
    MappingRegistry& registry = MappingRegistry::instance();
    const QJsonObject file = QJsonDocument::fromJson(readFile(mappingsFile())).object();
    EXPECT_EQ(file.value("catalogVersion").toInteger(), 4);
    EXPECT_EQ(file.value("items").toArray().size(), 2);

    runCases(server, {{"POST", "/api/v1/mapping/unbind", 200, unbound(true, "12"), {}, R"({"compositeKey": "012"})"}});
    EXPECT_EQ(QJsonDocument::fromJson(readFile(mappingsFile())).object().value("items").toArray().size(), 1);
    EXPECT_EQ(registry.mappingCatalogVersion(), 5);
}

// A text that takes `bytes` as stored, ending in a character of two bytes.
QString storedText(qsizetype bytes)
{
    return QString(bytes - 2, QLatin1Char('a')) + QStringLiteral("é");
}

QByteArray body(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Each text a bind stores, at its bound and one byte past it: past it the answer is 413 with the
// reason, and the table and the file stay as they were.
TEST_F(RestApiDiscoveryMappingTest, BindTextsAtTheirBoundAreStoredAndPastItRefusedWithTheReason)
{
    const struct {
        const char* field;
        qsizetype bound;
    } fields[] = {
        {"domPath", files::kMaxPathBytes},
        {"pointId", files::kMaxPathBytes},
        {"unit", files::kMaxUnitBytes},
        {"metadataId", files::kMaxCatalogueReferenceBytes},
        {"catalogVersion", files::kMaxCatalogueReferenceBytes},
        {"updatedBy", files::kMaxLabelBytes},
    };
    std::vector<RouteCase> cases;
    int key = 0;
    for (const auto& f : fields) {
        ++key;
        QJsonObject rule{{"compositeKey", QString::number(key)}, {"domPath", "p"}};
        rule.insert(QLatin1String(f.field), storedText(f.bound));
        cases.push_back({"POST", "/api/v1/mapping/bind", 200,
                         doc({{"ok", true}, {"compositeKey", QString::number(key)}, {"mappingCatalogVersion", QString::number(key + 1)}}),
                         {}, body(rule)});
        rule.insert("compositeKey", QString::number(100 + key));
        rule.insert(QLatin1String(f.field), storedText(f.bound + 1));
        cases.push_back({"POST", "/api/v1/mapping/bind", 413,
                         doc({{"error", "invalid_mapping_rule"},
                              {"reason", QStringLiteral("\"%1\" is %2 bytes as stored, more than %3")
                                             .arg(QLatin1String(f.field))
                                             .arg(f.bound + 1)
                                             .arg(f.bound)}}),
                         {}, body(rule)});
    }
    for (const RouteCase& c : cases) {
        const QByteArray fileBefore = readFile(mappingsFile());
        const QJsonArray tableBefore = MappingRegistry::instance().list();
        expectAnswer(client.send(c.method, server.url(c.path), c.requestBody, c.headers), c);
        if (c.status != 200) {
            EXPECT_EQ(readFile(mappingsFile()), fileBefore);
            EXPECT_EQ(MappingRegistry::instance().list(), tableBefore);
        }
    }
    EXPECT_EQ(MappingRegistry::instance().status().value("mappingRuleCount").toInteger(), std::size(fields));
}

// Binding mappings with paths at their bound fills the table up to what its texts may take together,
// and no further; the file it leaves, as large as such mappings make it, loads at the next start with
// every accepted mapping in service. Most of the table is filled ahead, in memory.
TEST_F(RestApiDiscoveryMappingTest, BindingLongPathsUntilRefusedLeavesAFileTheNextStartLoads)
{
    MappingRegistry& registry = MappingRegistry::instance();
    // Every bind rewrites a file of megabytes, which takes a while under the sanitizers.
    const auto bind = [this](const QByteArray& rule) { return post("/api/v1/mapping/bind", rule, 60000); };
    // Each bind stores its path and "updatedBy" "http".
    const qint64 textsPerMapping = files::kMaxPathBytes + 4;
    const qint64 fitting = files::kMaxMappingTextBytes / textsPerMapping;
    ASSERT_LE(fitting, files::kMaxMappings);
    const int bindsLeft = 3;
    for (qint64 i = 1; i <= fitting - bindsLeft; ++i) {
        MappingRule rule;
        rule.compositeKey = std::numeric_limits<quint64>::max() - quint64(i);
        rule.domPath = storedText(files::kMaxPathBytes);
        rule.updatedBy = QStringLiteral("http");
        rule.scale = -1.2345678901234567e-300;
        rule.offset = -9.876543210987654e+300;
        ASSERT_TRUE(registry.upsert(rule));
    }

    QHash<QString, QString> bound;
    HttpReply refused;
    QByteArray fileBeforeRefusal;
    for (int i = 1; i <= bindsLeft + 1; ++i) {
        const QString key = QString::number(i);
        const QString path = QStringLiteral("plant/line-%1/").arg(i);
        const QJsonObject rule{{"compositeKey", key}, {"domPath", path + QString(files::kMaxPathBytes - path.size(), 'x')}};
        fileBeforeRefusal = readFile(mappingsFile());
        const HttpReply reply = bind(body(rule));
        if (reply.status != 200) {
            refused = reply;
            break;
        }
        bound.insert(key, rule.value("domPath").toString());
    }
    EXPECT_EQ(bound.size(), bindsLeft);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), (QJsonObject{{"error", "invalid_mapping_rule"},
                                           {"reason", QStringLiteral("the mappings' texts would take %1 bytes as stored, more than %2")
                                                          .arg((fitting + 1) * textsPerMapping)
                                                          .arg(files::kMaxMappingTextBytes)}}));
    EXPECT_EQ(readFile(mappingsFile()), fileBeforeRefusal);
    EXPECT_EQ(registry.status().value("mappingRuleCount").toInteger(), fitting);
    // A full table still takes a new rule for a key it holds, within what its texts may take.
    EXPECT_EQ(bind(R"({"compositeKey": "1", "domPath": "plant/renamed"})").status, 200);
    bound.insert("1", "plant/renamed");

    const qint64 fileBytes = QFileInfo(mappingsFile()).size();
    EXPECT_LE(fileBytes, files::kMaxMappingsFileBytes);

    // The next start.
    quarnel::test::resetRuntimeRegistries(workDir.path());
    quarnel::device_bus::manager::loadRuntimeMappingsFromDedicatedConfig();
    EXPECT_EQ(registry.status().value("mappingRuleCount").toInteger(), fitting);
    for (auto it = bound.begin(); it != bound.end(); ++it) {
        const std::optional<MappingRule> found = registry.find(it.key().toULongLong());
        ASSERT_TRUE(found.has_value()) << it.key().toStdString();
        EXPECT_EQ(found->domPath, it.value());
    }
    EXPECT_EQ(registry.find(std::numeric_limits<quint64>::max() - 1)->domPath, storedText(files::kMaxPathBytes));
    // The loaded table counts its texts to the byte, as the bound table did: what is left takes one more
    // mapping whose texts fill it exactly, and no byte more.
    const qint64 left = files::kMaxMappingTextBytes - (fitting - 1) * textsPerMapping
        - files::storedTextBytes(QStringLiteral("plant/renamed")) - 4;
    const auto oneMore = [&](qint64 updatedByBytes) {
        return body({{"compositeKey", "99"},
                     {"domPath", storedText(files::kMaxPathBytes)},
                     {"updatedBy", QString(updatedByBytes, QLatin1Char('u'))}});
    };
    EXPECT_EQ(bind(oneMore(left - files::kMaxPathBytes + 1)).status, 400);
    EXPECT_EQ(bind(oneMore(left - files::kMaxPathBytes)).status, 200);
}

// Where the save of a file fails at its rename, the step that puts the new file in place: every
// state of the file system that makes that step fail (a directory in the file's place, a parent that
// is no directory) is refused already at open, so the test steps in there. While armed, a link or
// rename onto a file of that name (the writer names it within its folder) fails with EIO; everything
// else goes to the system as it came.
std::atomic<const char*> g_failingTarget{nullptr};

bool failsHere(const char* to)
{
    const char* target = g_failingTarget.load();
    if (target == nullptr || to == nullptr)
        return false;
    const char* slash = std::strrchr(to, '/');
    return std::strcmp(target, slash ? slash + 1 : to) == 0;
}

// The libc calls below go straight to the kernel, so that they do not call themselves.
template <typename... Arguments>
int commitStep(const char* to, long call, Arguments... arguments)
{
    if (failsHere(to)) {
        errno = EIO;
        return -1;
    }
    return int(::syscall(call, arguments...));
}

class FailingCommit {
public:
    explicit FailingCommit(const QString& path)
        : m_path(QFile::encodeName(QFileInfo(path).fileName()))
    {
        g_failingTarget.store(m_path.constData());
    }
    ~FailingCommit() { g_failingTarget.store(nullptr); }
    FailingCommit(const FailingCommit&) = delete;
    FailingCommit& operator=(const FailingCommit&) = delete;

private:
    QByteArray m_path;
};

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    return commitStep(to, SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    return commitStep(to, SYS_renameat2, fromDir, from, toDir, to, 0);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    return commitStep(to, SYS_renameat2, fromDir, from, toDir, to, flags);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    return commitStep(to, SYS_linkat, fromDir, from, toDir, to, flags);
}

namespace {

// A save that fails, at whichever step, is reported: to the client and once in the log, with the file
// and the system's cause; the change stays in effect in memory, as with the command protocol, and the
// file keeps its old contents whole, with no temporary file beside it. A removal retried after its
// save failed finds nothing in memory, but the file still holds what it removed: it saves what the
// file owes, so that the next start does not bring the mapping back.
TEST_F(RestApiDiscoveryMappingTest, AFailedSaveOfTheMappingFileIsReportedAndARetriedUnbindSaves)
{
    runCases(server, {{"POST", "/api/v1/mapping/bind", 200,
                       doc(QJsonObject{{"ok", true}, {"compositeKey", "7"}, {"mappingCatalogVersion", "2"}}), {},
                       R"({"compositeKey": "7", "domPath": "x"})"}});
    QByteArray saved = readFile(mappingsFile());
    ASSERT_FALSE(saved.isEmpty());
    const QString file = mappingsFile();
    const auto failed = [](const char* key, const QString& reason) {
        return doc(QJsonObject{{"ok", false}, {"error", "persist_mappings_failed"}, {"compositeKey", key}, {"reason", reason}});
    };
    const QString cannotOpen = QStringLiteral("cannot open \"%1\" for writing: Is a directory").arg(file);
    const QString cannotWrite = QStringLiteral("cannot write \"%1\": File too large").arg(file);
    const QString cannotCommit = QStringLiteral("cannot commit \"%1\": Input/output error").arg(file);
    const QString cannotSync = QStringLiteral("cannot sync \"%1\": Input/output error").arg(file);
    const QJsonDocument notFound7 = doc(QJsonObject{{"ok", false}, {"compositeKey", "7"}});
    enum class Step { None, Open, Write, Sync, Commit };
    struct Case {
        const char* name;
        Step step;
        RouteCase request;
        QString logged; // the log line's reason; empty: nothing failed
        bool rewrites;  // the file is saved
    };
    const Case cases[] = {
        {"a directory in the file's place", Step::Open,
         {"POST", "/api/v1/mapping/bind", 500, failed("8", cannotOpen), {}, R"({"compositeKey": "8", "domPath": "y"})"},
         cannotOpen, false},
        {"a file size limit cuts the write short", Step::Write,
         {"POST", "/api/v1/mapping/bind", 500, failed("9", cannotWrite), {}, R"({"compositeKey": "9", "domPath": "z"})"},
         cannotWrite, false},
        // The disk reports that the new file's write-back failed: its pages may be dropped.
        {"the sync of the new file fails", Step::Sync,
         {"POST", "/api/v1/mapping/bind", 500, failed("11", cannotSync), {}, R"({"compositeKey": "11", "domPath": "v"})"},
         cannotSync, false},
        {"the rename onto the file fails", Step::Commit,
         {"POST", "/api/v1/mapping/bind", 500, failed("10", cannotCommit), {}, R"({"compositeKey": "10", "domPath": "w"})"},
         cannotCommit, false},
        {"the rename fails after a removal", Step::Commit,
         {"POST", "/api/v1/mapping/unbind", 500, failed("7", cannotCommit), {}, R"({"compositeKey": "7"})"},
         cannotCommit, false},
        // Gone from memory, still in the file: the retry finds nothing, and saves.
        {"the retried removal while the save still fails", Step::Open,
         {"POST", "/api/v1/mapping/unbind", 500, failed("7", cannotOpen), {}, R"({"compositeKey": "7"})"}, cannotOpen, false},
        {"the retried removal once the file can be saved", Step::None,
         {"POST", "/api/v1/mapping/unbind", 404, notFound7, {}, R"({"compositeKey": "7"})"}, {}, true},
        // Nothing owed, nothing removed: nothing to save.
        {"a removal of nothing", Step::None, {"POST", "/api/v1/mapping/unbind", 404, notFound7, {}, R"({"compositeKey": "7"})"},
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarnel::test::LogRecorder log;
        const QDateTime stamp = quarnel::test::backdate(file);
        ASSERT_TRUE(stamp.isValid());
        {
            std::optional<quarnel::test::FileSizeLimit> limit;
            std::optional<FailingCommit> failing;
            std::optional<quarnel::test::SyncSeam> failingSync;
            switch (c.step) {
            case Step::None:
                break;
            case Step::Open:
                ASSERT_TRUE(QFile::remove(file));
                ASSERT_TRUE(QDir().mkpath(file));
                break;
            case Step::Write:
                limit.emplace(16);
                ASSERT_TRUE(limit->active());
                break;
            case Step::Sync:
                failingSync.emplace([&file](const quarnel::test::SyncCall& call) {
                    return !call.folder && call.path.startsWith(file + u'.') ? EIO : 0;
                });
                break;
            case Step::Commit:
                failing.emplace(file);
                break;
            }
            runCases(server, {c.request});
        }
        const std::vector<QString> lines = log.matching(QStringLiteral("MappingRegistry: mappings file not saved: "));
        ASSERT_EQ(int(lines.size()), c.logged.isEmpty() ? 0 : 1);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(lines.front().endsWith(c.logged)) << lines.front().toStdString();
        }
        if (c.step == Step::Open) {
            ASSERT_TRUE(QDir(file).removeRecursively());
            ASSERT_TRUE(quarnel::test::writeFile(file, saved));
        }
        if (c.rewrites) {
            const QByteArray now = readFile(file);
            EXPECT_FALSE(now.contains("\"7\"")) << now.toStdString();
            for (const char* key : {"\"8\"", "\"9\"", "\"10\"", "\"11\""})
                EXPECT_TRUE(now.contains(key)) << key;
            saved = now;
        } else {
            EXPECT_EQ(readFile(file), saved);
            if (c.step == Step::None) {
                EXPECT_EQ(QFileInfo(file).lastModified(), stamp) << "saved though nothing was owed";
            }
        }
        EXPECT_EQ(QDir(configDir.path()).entryList({QStringLiteral("runtime_mappings*")}, QDir::AllEntries | QDir::Hidden),
                  QStringList{QStringLiteral("runtime_mappings.json")});
    }
    for (const quint64 key : {8, 9, 10, 11})
        EXPECT_TRUE(MappingRegistry::instance().find(key).has_value()) << key;
    EXPECT_FALSE(MappingRegistry::instance().find(7).has_value());
}

// Binds that arrive together on as many connections, and a command that changes the same file,
// share one save of it; each client gets its own answer once that save has ended: what its own
// change made, or, when the save failed, that its change was not stored.
TEST_F(RestApiDiscoveryMappingTest, ChangesThatArriveTogetherShareOneSaveAndEachGetsItsOwnAnswer)
{
    constexpr int kClients = 12;
    // A turn ends on its time budget: on the listener's clock, a hundred times slower than the
    // machine's, the changes that arrive together are served in one turn however busy the machine.
    const auto started = std::chrono::steady_clock::now();
    server.server.setClockForTesting([started] { return started + (std::chrono::steady_clock::now() - started) / 100; });
    QString error;
    ASSERT_TRUE(server.server.tryStartFromConfigFile(server.configPath(), &error)) << error.toStdString();
    const auto request = [](const QByteArray& path, const QJsonObject& body) {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return quarnel::test::postHead(json.size(), path) + json;
    };
    const auto commandOf = [](const QJsonObject& rule) { return QJsonObject{{"action", "add_mapping_rule"}, {"params", rule}}; };
    std::vector<std::unique_ptr<quarnel::test::RawConnection>> clients;
    std::vector<int> answered(kClients, 1);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<quarnel::test::RawConnection>());
        ASSERT_TRUE(clients.back()->open(server.port));
        // Served once, so that every connection is in and waits for the changes below; the listener
        // serves a route on its own until it knows what its answers weigh.
        QByteArray first = quarnel::test::getOf("/health");
        const QJsonObject known{{"compositeKey", QString::number(90 + i)}, {"domPath", "known"}};
        if (i < 2) {
            first += request(i == 0 ? "/api/v1/mapping/bind" : "/v1/command", i == 0 ? known : commandOf(known));
            ++answered[i];
        }
        clients.back()->send(first);
        const int expected = answered[i];
        ASSERT_TRUE(quarnel::test::holdsAnswers(
            clients.back()->receive([expected](const QByteArray& w) { return quarnel::test::holdsAnswers(w, expected); }, 3000),
            expected));
    }
    struct Round {
        const char* name;
        bool saveFails;
        int firstKey;
    };
    const Round rounds[] = {{"the save succeeds", false, 100}, {"the save fails", true, 200}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        const QByteArray stored = readFile(mappingsFile());
        if (round.saveFails) {
            ASSERT_TRUE(QFile::remove(mappingsFile()));
            ASSERT_TRUE(QDir().mkdir(mappingsFile()));
        }
        const qint64 versionBefore = MappingRegistry::instance().mappingCatalogVersion();
        const quint64 savesBefore = quarnel::api::ipc::SaveQueue::ofThisThread().savesMade();
        // Written straight to the kernel, with no turn of the event loop between them.
        const auto keyOf = [&round](int client) { return QString::number(round.firstKey + client); };
        for (int i = 0; i < kClients; ++i) {
            const QJsonObject rule{{"compositeKey", keyOf(i)}, {"domPath", "plant/" + keyOf(i)}};
            QTcpSocket& socket = clients[i]->socket();
            socket.write(i == kClients - 1 ? request("/v1/command", commandOf(rule)) : request("/api/v1/mapping/bind", rule));
            ASSERT_TRUE(socket.flush() && socket.bytesToWrite() == 0);
            ++answered[i];
        }
        std::set<QString> versions;
        for (int i = 0; i < kClients; ++i) {
            const int expected = answered[i];
            const std::vector<HttpReply> answers = quarnel::test::answersIn(clients[i]->receive(
                [expected](const QByteArray& w) { return quarnel::test::holdsAnswers(w, expected); }, 5000));
            ASSERT_EQ(int(answers.size()), expected) << "client " << i;
            const QJsonObject answer = answers.back().json();
            if (i == kClients - 1) {
                EXPECT_EQ(answers.back().status, round.saveFails ? 400 : 200);
                EXPECT_EQ(answer.value("code").toInt(), round.saveFails ? 5002 : 0);
                if (!round.saveFails) {
                    EXPECT_EQ(answer.value("data").toObject().value("compositeKey").toString(), keyOf(i));
                    versions.insert(answer.value("data").toObject().value("mappingCatalogVersion").toString());
                }
            } else if (round.saveFails) {
                EXPECT_EQ(answers.back().status, 500);
                EXPECT_EQ(answer, (QJsonObject{{"ok", false},
                                               {"error", "persist_mappings_failed"},
                                               {"compositeKey", keyOf(i)},
                                               {"reason", QStringLiteral("cannot open \"%1\" for writing: Is a directory")
                                                              .arg(mappingsFile())}}));
            } else {
                EXPECT_EQ(answers.back().status, 200);
                EXPECT_EQ(answer.value("compositeKey").toString(), keyOf(i));
                versions.insert(answer.value("mappingCatalogVersion").toString());
            }
        }
        EXPECT_EQ(quarnel::api::ipc::SaveQueue::ofThisThread().savesMade() - savesBefore, 1u);
        if (round.saveFails) {
            ASSERT_TRUE(QDir().rmdir(mappingsFile()));
            EXPECT_TRUE(quarnel::test::writeFile(mappingsFile(), stored));
        } else {
            std::set<QString> expected;
            for (int i = 1; i <= kClients; ++i)
                expected.insert(QString::number(versionBefore + i));
            EXPECT_EQ(versions, expected) << "each change answers with the version it made";
            const QByteArray saved = readFile(mappingsFile());
            for (int i = 0; i < kClients; ++i)
                EXPECT_TRUE(saved.contains('"' + keyOf(i).toUtf8() + '"')) << keyOf(i).toStdString();
        }
    }
    // Not stored, but in effect.
    EXPECT_TRUE(MappingRegistry::instance().find(200).has_value());
}

} // namespace
