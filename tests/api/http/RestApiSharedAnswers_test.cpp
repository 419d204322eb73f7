// Answers that every client is sent from the same bytes are built anew after every change of their
// data, whichever way the change came: a client never reads a stale one.

#include "api/ipc_dbus/CommandDispatcher.h"
#include "support/ConfigDirFixture.h"

#include "RestApiTestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>

namespace {

using quarnel::api::ipc::CommandDispatcher;
using quarnel::test::HttpClient;
using quarnel::test::RestApiTestServer;

class RestApiSharedAnswersTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(server.started) << server.error.toStdString();
    }

    // The keys of the mapping list as a client reads it now, sorted; the same, or a note of how they
    // differ, when list_mapping_rules reads them.
    QStringList listedKeys()
    {
        const QJsonArray items = client.send("GET", server.url("/api/v1/mapping/list")).json().value("items").toArray();
        const QJsonArray commanded = listedByCommand(R"({"action": "list_mapping_rules"})").value("items").toArray();
        QStringList keys;
        for (const QJsonValue& item : items)
            keys << item.toObject().value("compositeKey").toString();
        keys.sort();
        if (commanded != items)
            keys << "list_mapping_rules differs";
        return keys;
    }
    // The data of a command's reply, which must be JSON as the dispatcher writes it.
    QJsonObject listedByCommand(const QByteArray& command)
    {
        const quarnel::test::HttpReply reply = client.send("POST", server.url("/v1/command"), command);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(QJsonDocument::fromJson(reply.body).toJson(QJsonDocument::Compact), reply.body);
        return reply.json().value("data").toObject();
    }
    int post(const QString& path, const QByteArray& body) { return client.send("POST", server.url(path), body).status; }

    RestApiTestServer server;
    HttpClient client;
};

// Each way the mapping table changes, read through the list right before and right after the change.
TEST_F(RestApiSharedAnswersTest, TheMappingListFollowsEveryChangeWhicheverWayItCame)
{
    CommandDispatcher dispatcher;
    struct Case {
        const char* name;
        std::function<bool()> change;
        QStringList listedAfter;
    };
    const Case cases[] = {
        {"an HTTP bind", [&] { return post("/api/v1/mapping/bind", R"({"compositeKey": "11", "domPath": "a"})") == 200; }, {"11"}},
        {"a command's add",
         [&] {
             return dispatcher.dispatch("add_mapping_rule", QJsonObject{{"compositeKey", "22"}, {"domPath", "b"}}).code == 0;
         },
         {"11", "22"}},
        {"an HTTP unbind", [&] { return post("/api/v1/mapping/unbind", R"({"compositeKey": "11"})") == 200; }, {"22"}},
        {"a command's removal",
         [&] { return dispatcher.dispatch("remove_mapping_rule", QJsonObject{{"compositeKey", "22"}}).code == 0; },
         {}},
    };
    EXPECT_TRUE(listedKeys().isEmpty());
    for (const Case& c : cases) {
        const QStringList before = listedKeys();
        ASSERT_TRUE(c.change()) << c.name;
        EXPECT_EQ(listedKeys(), c.listedAfter) << c.name << ", listed before it: " << before.join(',').toStdString();
    }
}

// list_mapping_rules answers the table from the bytes it shares between clients, inside each reply's
// own envelope: the reply is the dispatcher's, byte for byte, ignored keys and id included.
TEST_F(RestApiSharedAnswersTest, ListMappingRulesAnswersTheTableInItsOwnReply)
{
    CommandDispatcher dispatcher;
    // Past the size at which a connection keeps shared bytes by reference.
    for (int key = 1; key <= 600; ++key) {
        const QJsonObject rule{{"compositeKey", QString::number(key)}, {"domPath", QString("plant/line/%1").arg(key)}};
        ASSERT_EQ(dispatcher.dispatch("add_mapping_rule", rule).code, 0);
    }
    const QJsonObject all = client.send("GET", server.url("/api/v1/mapping/list")).json();
    ASSERT_EQ(all.value("items").toArray().size(), 600);
    const QJsonObject asked = listedByCommand(R"({"id": "items\":null", "action": "list_mapping_rules", "note": 1, "params": {"items": 2}})");
    EXPECT_EQ(asked.value("items"), all.value("items"));
    const QVariantList ignored = asked.value("ignoredKeys").toArray().toVariantList();
    EXPECT_EQ(ignored.size(), 2);
    EXPECT_TRUE(ignored.contains("note") && ignored.contains("items")) << QJsonDocument(asked.value("ignoredKeys").toArray()).toJson().toStdString();
    const quarnel::test::HttpReply reply =
        client.send("POST", server.url("/v1/command"), R"({"id": "x", "action": "list_mapping_rules"})");
    const QJsonObject expected{{"code", 0}, {"data", QJsonObject{{"items", all.value("items")}}}, {"id", "x"}, {"message", "ok"}};
    EXPECT_EQ(reply.body, QJsonDocument(expected).toJson(QJsonDocument::Compact));
    EXPECT_EQ(reply.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
}

} // namespace
