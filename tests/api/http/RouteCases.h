#pragma once

// Route tables: one request per case, checked for its status, the four CORS headers exactly once
// each, and its whole JSON body.

#include "api/http/RestApiCors.h"
#include "core/files/JsonParser.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <vector>

namespace quarnel::test::routes {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct RouteCase {
    const char* method;
    QString path;
    int status;
    // The whole expected body; an empty document means an empty body.
    QJsonDocument body;
    Headers headers = {};
    QByteArray requestBody = {};
};

inline QJsonDocument doc(const QJsonObject& object)
{
    return QJsonDocument(object);
}

inline QJsonObject notFound()
{
    return {{"error", "not_found"}};
}

inline QJsonObject okData(const QJsonValue& data)
{
    return {{"ok", true}, {"data", data}};
}

inline QJsonObject failed(const char* code)
{
    return {{"ok", false}, {"error", code}};
}

// Status, the four CORS headers exactly once each, and the whole body.
inline void expectAnswer(const HttpReply& reply, const RouteCase& c)
{
    const std::string name = std::string(c.method) + " " + c.path.toStdString();
    ASSERT_TRUE(reply.error.isEmpty()) << name << ": " << reply.error.toStdString();
    EXPECT_EQ(reply.status, c.status) << name;
    for (const auto& [header, value] : api::http::kCorsHeaders) {
        EXPECT_EQ(reply.headerCount(header), 1) << name << ": " << header;
        EXPECT_EQ(reply.header(header).toStdString(), value) << name;
    }
    if (c.body.isNull()) {
        EXPECT_TRUE(reply.body.isEmpty()) << name << ": " << reply.body.toStdString();
    } else {
        // Both sides written again by the JSON writer, which sorts keys. Read as the daemon reads, so
        // that a U+FEFF opening a text in the answer stays.
        EXPECT_EQ(core::files::parseJson(reply.body, nullptr).toJson(QJsonDocument::Compact).toStdString(),
                  c.body.toJson(QJsonDocument::Compact).toStdString())
            << name << ": " << reply.body.toStdString();
        EXPECT_EQ(reply.header("Content-Type").toStdString(), "application/json") << name;
    }
}

inline void runCases(RestApiTestServer& server, const std::vector<RouteCase>& cases)
{
    HttpClient client;
    for (const RouteCase& c : cases)
        expectAnswer(client.send(c.method, server.url(c.path), c.requestBody, c.headers), c);
}

} // namespace quarnel::test::routes
