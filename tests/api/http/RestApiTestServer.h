#pragma once

// A RestApiServer listening on a loopback port picked for it (support/LoopbackPort.h), started from
// a configuration file in a temporary directory, as the daemon starts it.

#include "api/http/RestApiServer.h"
#include "support/LoopbackPort.h"
#include "support/TestFiles.h"

#include "HttpTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace quarnel::test {

class RestApiTestServer {
public:
    // `httpSection` is merged over {"enabled": true, "bind": "127.0.0.1", "port": <picked port>}.
    explicit RestApiTestServer(api::http::RestApiBackends backends = {}, const QJsonObject& httpSection = {})
    {
        server.setBackends(std::move(backends));
        // Another process can take the port between the pick and the listen; another one is
        // picked then.
        for (int attempt = 0; attempt < kListenAttempts && !started; ++attempt) {
            if (attempt > 0 && error != QStringLiteral("tcp_listen_failed"))
                break;
            port = pickLoopbackPort(LoopbackFamily::IPv4, &error);
            if (port == 0)
                break;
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
