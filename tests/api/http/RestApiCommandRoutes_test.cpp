#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "core/files/StoredLimits.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/ConfigDirFixture.h"

#include "RestApiTestServer.h"
#include "RouteCases.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using quarnel::api::ipc::CommandDispatcher;
using quarnel::api::ipc::kMaxCommandNesting;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::test::readFile;
using quarnel::test::RestApiTestServer;
using namespace quarnel::test::routes;
namespace files = quarnel::core::files;

QJsonObject reply(const QString& id, int code, const char* message, const QJsonObject& data = {})
{
    return {{"id", id}, {"code", code}, {"message", message}, {"data", data}};
}

// A refusal before the dispatcher, with the data (the reason, and the actions there are) that the
// command protocol's receiver gives the same text; the HTTP route must carry it unchanged.
RouteCase refusal(const QString& id, int code, const char* message, const QByteArray& text)
{
    const QJsonObject data = quarnel::api::ipc::executeCommandText(CommandDispatcher(), text).value("data").toObject();
    EXPECT_TRUE(data.contains("reason")) << text.toStdString();
    return {"POST", "/v1/command", 400, doc(reply(id, code, message, data)), {}, text};
}

QJsonObject statusData()
{
    return CommandDispatcher().dispatch(QStringLiteral("get_status"), {}).data;
}

// A JSON object nested `levels` deep in all (the outer object is level 1), the innermost level an
// array under a key that no action reads (a stored condition has a nesting bound of its own), which
// the answer lists as ignored.
QByteArray nestedBody(int levels, const QByteArray& id)
{
    QByteArray inner = "0";
    for (int level = 0; level < levels - 2; ++level)
        inner = "[" + inner + "]";
    return R"({"id": ")" + id + R"(", "note": {"a": )" + inner + "}}";
}

class RestApiCommandRoutesTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(server.started) << server.error.toStdString();
    }
    QString rulesFile() const { return quarnel::device_bus::manager::rulesConfigPath(); }

    RestApiTestServer server;
};

TEST_F(RestApiCommandRoutesTest, StatusAndCommandCarryTheCommandProtocol)
{
    const QByteArray nestedAtCap = R"({"action": "add_filter", "params": )" + nestedBody(kMaxCommandNesting - 1, "deep") + "}";
    const QByteArray nestedPastCap = R"({"action": "add_filter", "params": )" + nestedBody(kMaxCommandNesting, "deeper") + "}";
    const std::vector<RouteCase> cases = {
        {"GET", "/v1/status", 200, doc(reply("", 0, "ok", statusData()))},
        refusal("", 4000, "invalid_json", ""),
        refusal("", 4000, "invalid_json", "[]"),
        refusal("", 4000, "invalid_json", R"({"id": "a", "action": )"),
        {"POST", "/v1/command", 200, doc(reply("", 0, "ok", statusData())), {}, R"({"id": 5, "action": "get_status"})"},
        refusal("c1", 4003, "invalid_action", R"({"id": "c1"})"),
        refusal("c2", 4003, "invalid_action", R"({"id": "c2", "action": 7})"),
        {"POST", "/v1/command", 200, doc(reply("", 0, "ok", statusData())), {}, R"({"action": "list_rules"})"},
        refusal("c3", 4040, "unknown_action", R"({"id": "c3", "action": "Get_Status"})"),
        // Not-found codes are 400 too, never 404.
        {"POST", "/v1/command", 400, doc(reply("", 4041, "filter_not_found", {{"id", "missing"}})), {},
         R"({"action": "remove_filter", "params": {"id": "missing"}})"},
        // Nesting within the cap is served; one level more is refused before the dispatcher.
        {"POST", "/v1/command", 200, doc(reply("", 0, "ok", {{"id", "deep"}, {"ignoredKeys", QJsonArray{"note"}}})), {},
         nestedAtCap},
        refusal("", 4000, "invalid_json", nestedPastCap),
        {"GET", "/v1/command", 404, doc(notFound())},
        {"POST", "/v1/status", 404, doc(notFound())},
    };
    runCases(server, cases);
    EXPECT_EQ(DynamicRuleRegistry::instance().snapshotAllFilterRules().size(), 1u);
}

TEST_F(RestApiCommandRoutesTest, RuleRoutesGoThroughTheDispatcherAndItsFile)
{
    const auto counts = [](int filters, int transforms) {
        return doc(okData(QJsonObject{{"filterRuleCount", filters}, {"transformRuleCount", transforms}}));
    };
    const std::vector<RouteCase> cases = {
        {"GET", "/api/v1/rules/status", 200, counts(0, 0)},
        {"POST", "/api/v1/rules/filter", 400, doc(failed("invalid_json")), {}, ""},
        {"POST", "/api/v1/rules/filter", 400, doc(failed("invalid_json")), {}, "[1]"},
        {"POST", "/api/v1/rules/transform", 400, doc(failed("invalid_json")), {}, R"("text")"},
        // A body nested past the command protocol's cap would make a rules file that the next start
        // may not read; it is refused like any other invalid body.
        {"POST", "/api/v1/rules/filter", 400, doc(failed("invalid_json")), {}, nestedBody(kMaxCommandNesting + 1, "deep")},
        {"POST", "/api/v1/rules/filter", 200, doc(reply("", 0, "ok", {{"id", "capped"}, {"ignoredKeys", QJsonArray{"note"}}})),
         {}, nestedBody(kMaxCommandNesting, "capped")},
        {"POST", "/api/v1/rules/filter", 200, doc(reply("", 0, "ok", {{"id", "f1"}})), {},
         R"({"id": "f1", "deviceId": 3, "condition": {"gt": 1}})"},
        {"POST", "/api/v1/rules/filter", 200, doc(reply("", 0, "ok", {{"id", "a b/c"}})), {}, R"({"id": "a b/c"})"},
        {"GET", "/api/v1/rules/status", 200, counts(3, 0)},
        // A refusal carries its reason in the data, naming the key.
        {"POST", "/api/v1/rules/transform", 400,
         doc(reply("", 4002, "invalid_transform_rule",
                   {{"reason", R"("id" is missing where a non-empty string is needed)"}})),
         {}, R"({"scale": 2})"},
        {"POST", "/api/v1/rules/transform", 400,
         doc(reply("", 4002, "invalid_transform_rule", {{"reason", R"("scale" is "2" where a number is needed)"}})),
         {}, R"({"id": "t1", "scale": "2"})"},
        {"POST", "/api/v1/rules/filter", 400,
         doc(reply("", 4001, "invalid_filter_rule",
                   {{"reason", R"("deviceId" is "3" where a whole number from -2147483648 to 2147483647 is needed)"}})),
         {}, R"({"id": "f2", "deviceId": "3"})"},
        {"POST", "/api/v1/rules/transform", 200, doc(reply("", 0, "ok", {{"id", "t1"}})), {}, R"({"id": "t1", "scale": 2})"},
        {"DELETE", "/api/v1/rules/filter/nope", 400, doc(reply("", 4041, "filter_not_found", {{"id", "nope"}}))},
        {"DELETE", "/api/v1/rules/transform/nope", 400, doc(reply("", 4042, "transform_rule_not_found", {{"id", "nope"}}))},
        // The argument is text whatever it holds.
        {"DELETE", "/api/v1/rules/filter/42", 400, doc(reply("", 4041, "filter_not_found", {{"id", "42"}}))},
        {"DELETE", "/api/v1/rules/filter/f1", 200, doc(reply("", 0, "ok", {{"id", "f1"}}))},
        {"DELETE", "/api/v1/rules/filter/f1", 400, doc(reply("", 4041, "filter_not_found", {{"id", "f1"}}))},
        // A slash inside an id cannot travel in the path: it reaches no route.
        {"DELETE", "/api/v1/rules/filter/a%20b%2Fc", 404, doc(notFound())},
        {"DELETE", "/api/v1/rules/filter", 404, doc(notFound())},
        {"GET", "/api/v1/rules/filter", 404, doc(notFound())},
        {"GET", "/api/v1/rules/status", 200, counts(2, 1)},
    };
    runCases(server, cases);

    // What the routes stored, the start-up loader reads back.
    const QJsonObject file = QJsonDocument::fromJson(readFile(rulesFile())).object();
    ASSERT_FALSE(file.isEmpty());
    QStringList filterIds;
    for (const QJsonValue& rule : file.value("filter").toArray())
        filterIds << rule.toObject().value("id").toString();
    filterIds.sort();
    EXPECT_EQ(filterIds, (QStringList{"a b/c", "capped"}));
    EXPECT_EQ(file.value("transform").toArray().size(), 1);
    quarnel::test::resetRuntimeRegistries(workDir.path());
    quarnel::device_bus::manager::loadDynamicRulesFromDedicatedConfig();
    EXPECT_EQ(DynamicRuleRegistry::instance().status(), (QJsonObject{{"filterRuleCount", 2}, {"transformRuleCount", 1}}));
}

// A text that takes `bytes` as stored, ending in a character of three bytes.
QString storedText(qsizetype bytes)
{
    return QString(bytes - 3, QLatin1Char('a')) + QChar(0x20AC);
}

QByteArray body(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What the rule routes store, at its bound and past it: past it the command reply carries the
// action's refusal code and the reason, with HTTP 400 like every refusal of a command, and the
// rules file stays as it was.
TEST_F(RestApiCommandRoutesTest, RuleTextsAtTheirBoundAreStoredAndPastItRefusedWithTheReason)
{
    const auto tooLarge = [](int code, const char* message, const char* field, qsizetype bound) {
        return doc(reply("", code, message,
                         {{"reason", QStringLiteral("\"%1\" is %2 bytes as stored, more than %3")
                                         .arg(QLatin1String(field))
                                         .arg(bound + 1)
                                         .arg(bound)}}));
    };
    QJsonObject deep{{"k", 1}};
    for (int level = 1; level < files::kMaxStoredJsonDepth; ++level)
        deep = QJsonObject{{"k", deep}};
    const std::vector<RouteCase> cases = {
        {"POST", "/api/v1/rules/filter", 200, doc(reply("", 0, "ok", {{"id", storedText(files::kMaxIdBytes)}})), {},
         body({{"id", storedText(files::kMaxIdBytes)}})},
        {"POST", "/api/v1/rules/filter", 400, tooLarge(4001, "invalid_filter_rule", "id", files::kMaxIdBytes), {},
         body({{"id", storedText(files::kMaxIdBytes + 1)}})},
        {"POST", "/api/v1/rules/filter", 200, doc(reply("", 0, "ok", {{"id", "deep"}})), {},
         body({{"id", "deep"}, {"condition", deep}})},
        {"POST", "/api/v1/rules/filter", 400,
         doc(reply("", 4001, "invalid_filter_rule",
                   {{"reason", QStringLiteral("\"condition\" nests %1 levels deep, more than %2")
                                   .arg(files::kMaxStoredJsonDepth + 1)
                                   .arg(files::kMaxStoredJsonDepth)}})),
         {}, body({{"id", "deeper"}, {"condition", QJsonObject{{"k", deep}}}})},
        {"POST", "/api/v1/rules/transform", 200, doc(reply("", 0, "ok", {{"id", "t"}})), {},
         body({{"id", "t"}, {"stableKey", storedText(files::kMaxPathBytes)}, {"unit", storedText(files::kMaxUnitBytes)}})},
        {"POST", "/api/v1/rules/transform", 400, tooLarge(4002, "invalid_transform_rule", "stableKey", files::kMaxPathBytes), {},
         body({{"id", "t"}, {"stableKey", storedText(files::kMaxPathBytes + 1)}})},
        {"POST", "/api/v1/rules/transform", 400, tooLarge(4002, "invalid_transform_rule", "unit", files::kMaxUnitBytes), {},
         body({{"id", "t2"}, {"unit", storedText(files::kMaxUnitBytes + 1)}})},
    };
    quarnel::test::HttpClient client;
    for (const RouteCase& c : cases) {
        const QByteArray fileBefore = readFile(rulesFile());
        expectAnswer(client.send(c.method, server.url(c.path), c.requestBody, c.headers), c);
        if (c.status != 200) {
            EXPECT_EQ(readFile(rulesFile()), fileBefore);
        }
    }
    EXPECT_EQ(DynamicRuleRegistry::instance().status(), (QJsonObject{{"filterRuleCount", 2}, {"transformRuleCount", 1}}));
}

TEST_F(RestApiCommandRoutesTest, AFailedRewriteIsA400CommandReplyAndTheRuleStays)
{
    // A directory where the rules file should be: the atomic save cannot open it. The reply says so.
    ASSERT_TRUE(QDir().mkpath(rulesFile()));
    const QJsonObject why{
        {"reason", QStringLiteral("cannot open \"%1\" for writing: Is a directory").arg(rulesFile())}};
    runCases(server, {
                         {"POST", "/api/v1/rules/filter", 400, doc(reply("", 5001, "persist_rules_failed", why)), {},
                          R"({"id": "kept"})"},
                         {"GET", "/api/v1/rules/status", 200,
                          doc(okData(QJsonObject{{"filterRuleCount", 1}, {"transformRuleCount", 0}}))},
                     });
    ASSERT_TRUE(QDir(rulesFile()).removeRecursively());
}

} // namespace

namespace {

// The turns of the event loop while it lives: a call that is posted anew each time it runs runs once
// a turn, since what is posted while posted calls run waits for the next turn.
class LoopTurns {
public:
    LoopTurns() { post(); }
    ~LoopTurns() { m_counting = false; }
    int count() const { return m_count; }

private:
    void post()
    {
        QMetaObject::invokeMethod(&m_context, [this] {
            ++m_count;
            if (m_counting)
                post();
        }, Qt::QueuedConnection);
    }

    QObject m_context;
    int m_count = 0;
    bool m_counting = true;
};

} // namespace

// The changes of a turn are saved right after it, and each is answered in the turn that served it:
// a client that pipelines changes has one answered a turn of the event loop. A save left to a turn
// of its own would answer each a turn later, and halve what every client gets done.
TEST_F(RestApiCommandRoutesTest, PipelinedChangesAreAnsweredInTheTurnThatServesThem)
{
    constexpr int kChanges = 20;
    QByteArray pipeline;
    for (int i = 0; i < kChanges; ++i) {
        const QByteArray body = R"({"id": "turn)" + QByteArray::number(i) + R"("})";
        pipeline += "POST /api/v1/rules/filter HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, pipeline.constData(), size_t(pipeline.size()), MSG_NOSIGNAL), pipeline.size());
    // Counted on the loop's own turns, which no load on the machine changes.
    LoopTurns turns;
    QByteArray wire;
    QElapsedTimer patience;
    patience.start();
    while (!quarnel::test::holdsAnswers(wire, kChanges) && patience.elapsed() < 60000) {
        QCoreApplication::processEvents();
        char buffer[64 * 1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            wire.append(buffer, n);
    }
    ::close(fd);
    const std::vector<quarnel::test::HttpReply> answers = quarnel::test::answersIn(wire);
    ASSERT_EQ(answers.size(), std::size_t(kChanges));
    for (const quarnel::test::HttpReply& answer : answers)
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_LT(turns.count(), kChanges * 3 / 2) << "the changes were answered a turn after they were served";
    EXPECT_EQ(DynamicRuleRegistry::instance().snapshotAllFilterRules().size(), std::size_t(kChanges));
}
