#pragma once

// A RestApiServer listening on a free loopback port, started from a configuration file in a
// temporary directory, as the daemon starts it.

#include "api/http/RestApiServer.h"
#include "support/TestFiles.h"

#include "HttpTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace quarnel::test {

class RestApiTestServer {
public:
    // `httpSection` is merged over {"enabled": true, "bind": "127.0.0.1", "port": <free port>}.
    explicit RestApiTestServer(api::http::RestApiBackends backends = {}, const QJsonObject& httpSection = {})
    {
        server.setBackends(std::move(backends));
        // The port can be taken between the probe and the listen; another one is tried then.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            port = freeLoopbackPort();
            QJsonObject http{{QStringLiteral("enabled"), true},
                             {QStringLiteral("bind"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("port"), int(port)}};
            for (auto it = httpSection.begin(); it != httpSection.end(); ++it)
                http.insert(it.key(), it.value());
            const QJsonObject root{{QStringLiteral("api"), QJsonObject{{QStringLiteral("http"), http}}}};
            writeFile(configPath(), QJsonDocument(root).toJson());
            started = server.tryStartFromConfigFile(configPath(), &error);
        }
    }

    QString configPath() const { return dir.filePath(QStringLiteral("daemon_config.json")); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    }

    QTemporaryDir dir;
    api::http::RestApiServer server;
    quint16 port = 0;
    bool started = false;
    QString error;
};

} // namespace quarnel::test
