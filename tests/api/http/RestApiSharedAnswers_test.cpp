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

    // The keys of the mapping list as a client reads it now, sorted.
    QStringList listedKeys()
    {
        QStringList keys;
        for (const QJsonValue& item : client.send("GET", server.url("/api/v1/mapping/list")).json().value("items").toArray())
            keys << item.toObject().value("compositeKey").toString();
        keys.sort();
        return keys;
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

} // namespace
