#pragma once

#include "api/http/RestApiRoutes.h"
#include "api/http/RestApiTcpLimits.h"

#include <QObject>
#include <QString>

#include <memory>

namespace quarnel::api::http {

// Owns the REST HTTP API: reads the "api" -> "http" section of the daemon configuration file at
// every start and, when it enables HTTP, serves the routes of registerQuarnelRestApiRoutes on one
// plain-HTTP address.
//
// Main thread only: construction, start, stop and every request handler.
class RestApiServer : public QObject {
    Q_OBJECT
public:
    explicit RestApiServer(QObject* parent = nullptr);
    ~RestApiServer() override;

    // True when the server now listens or the file leaves HTTP disabled; false with a code in
    // `error` (when not null). A start that fails before it would tear down a running server
    // leaves that server listening.
    bool tryStartFromConfigFile(const QString& configPath, QString* error);
    // Any time, any number of times.
    void stop();
    // The daemon's stop has begun: from now on a request that may change stored data is refused
    // with 503 and Retry-After instead of being served after the last save.
    void refuseChanges();

    // The parts of the daemon that the routes read; taken at the next start.
    void setBackends(RestApiBackends backends);
    // Tests: the listener's clock from the next start on; empty is the steady clock.
    void setClockForTesting(HttpClock clock);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quarnel::api::http
