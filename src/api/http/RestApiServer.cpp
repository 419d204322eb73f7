#include "api/http/RestApiServer.h"

#include "api/http/RestApiHttpConfig.h"
#include "api/http/RestApiTcpServer.h"
#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/SaveQueue.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QLoggingCategory>
#include <QPointer>

#include <sys/resource.h>

#include <algorithm>

namespace quarnel::api::http {

struct RestApiServer::Impl {
    // The command and rule routes borrow it; it outlives every HTTP server of this object.
    std::unique_ptr<ipc::CommandDispatcher> dispatcher = std::make_unique<ipc::CommandDispatcher>();
    RestApiBackends backends;
    // The HTTP router of the current start; empty while stopped. A child of the RestApiServer.
    std::unique_ptr<QHttpServer> http;
    // The listener while a start is in progress; empty once the HTTP server owns it.
    std::unique_ptr<RestApiTcpServer> tcp;
    // The listener the HTTP server owns; null while stopped.
    QPointer<RestApiTcpServer> listener;
    bool refusingChanges = false;
    HttpClock clock;
};

namespace {

void setError(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
}

// The listener's limits under this process's descriptor limit: its client sockets take at most half
// of it, so that the daemon's own files, the bus and the serial lines always find one.
RestApiTcpLimits limitsUnderDescriptorLimit()
{
    RestApiTcpLimits limits;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        limits.lowerSocketBound(int(std::min<rlim_t>(rlim_t(limits.maxSockets), descriptors.rlim_cur / 2)));
    return limits;
}

} // namespace

RestApiServer::RestApiServer(QObject* parent) : QObject(parent), m_impl(std::make_unique<Impl>()) {}

RestApiServer::~RestApiServer()
{
    stop();
}

void RestApiServer::setBackends(RestApiBackends backends)
{
    m_impl->backends = std::move(backends);
}

void RestApiServer::setClockForTesting(HttpClock clock)
{
    m_impl->clock = std::move(clock);
}

bool RestApiServer::tryStartFromConfigFile(const QString& configPath, QString* error)
{
    if (!m_impl || !m_impl->dispatcher) {
        setError(error, "internal_error");
        return false;
    }
    RestApiHttpListenOptions options;
    if (!loadRestApiHttpListenOptions(configPath, &options, error))
        return false;
    if (options.sectionReplaced) {
        qWarning() << "RestApiServer: configuration value left out" << *options.sectionReplaced;
        return true;
    }
    if (!options.sectionPresent) {
        qInfo() << "RestApiServer: no api.http section, HTTP disabled";
        return true;
    }
    if (!options.enabledNotBoolean.isEmpty()) {
        qWarning().nospace().noquote() << "RestApiServer: api.http.enabled is " << options.enabledNotBoolean
                                       << ", not a JSON boolean: HTTP disabled (write true, without quotes, to serve it)";
        return true;
    }
    if (!options.enabled) {
        qInfo() << "RestApiServer: api.http.enabled is false or missing, HTTP disabled";
        return true;
    }
    if (!options.portIgnored.isEmpty()) {
        qWarning().nospace().noquote() << "RestApiServer: api.http.port is " << options.portIgnored
                                       << ", which is no port: serving on the default port " << options.port
                                       << " (write a whole number from 1 to 65535, without quotes)";
    }
    for (const core::files::ReplacedValue& value : options.replacedValues) {
        qWarning() << "RestApiServer: configuration value" << (value.used.isUndefined() ? "left out" : "replaced")
                   << value;
    }
    if (options.port < 1 || options.port > 65535) {
        qCritical().nospace() << "RestApiServer: api.http.port is " << options.port << ", outside 1 to 65535";
        setError(error, "invalid_port");
        return false;
    }

    stop();
    m_impl->http = std::make_unique<QHttpServer>(this);
    const RestApiTcpLimits limits = limitsUnderDescriptorLimit();
    m_impl->tcp = m_impl->clock ? std::make_unique<RestApiTcpServer>(limits, m_impl->clock)
                                : std::make_unique<RestApiTcpServer>(limits);
    // The changes of a turn are saved, one save a file, and answered before the loop turns again.
    m_impl->tcp->setAfterChanges([] { ipc::SaveQueue::ofThisThread().flush(); });
    m_impl->tcp->setWeigher(&weighRequest);

    RestApiRouteOptions routeOptions;
    routeOptions.allowedOrigins = options.allowedOrigins;
    routeOptions.backends = m_impl->backends;
    registerQuarnelRestApiRoutes(m_impl->http.get(), this, m_impl->dispatcher.get(), routeOptions);

    QHostAddress address;
    if (!address.setAddress(options.bindHost)) {
        qCritical() << "RestApiServer: api.http.bind" << options.bindHost
                    << "is not an IPv4 or IPv6 address; host names are not looked up, so write an address"
                       " such as 127.0.0.1 or ::1";
        setError(error, "invalid_bind_address");
        stop();
        return false;
    }
    if (!address.isLoopback()) {
        qWarning().noquote() << "RestApiServer: bind address" << options.bindHost
                             << "is not a loopback address; the API has no authentication and anyone who can reach"
                                " it can change rules, mappings and devices";
    }

    const auto port = quint16(options.port);
    if (!m_impl->tcp->listen(address, port)) {
        setError(error, "tcp_listen_failed");
        qCritical().noquote() << "RestApiServer: listen failed bind=" << options.bindHost << "port=" << port
                    << "err=" << m_impl->tcp->errorString();
        stop();
        return false;
    }

    // Qt 6.4's bind reports nothing and takes a listener that does not listen; what it took is
    // checked afterwards.
    RestApiTcpServer* listener = m_impl->tcp.get();
    m_impl->http->bind(listener);
    if (!m_impl->http->servers().contains(listener) || !listener->isListening() || listener->parent() != m_impl->http.get()) {
        setError(error, "http_bind_failed");
        qCritical() << "RestApiServer: QHttpServer::bind failed";
        stop();
        return false;
    }
    m_impl->listener = m_impl->tcp.release();
    if (m_impl->refusingChanges)
        listener->refuseChanges();
    // An IPv6 address goes in brackets, as in a URL, so that the port does not read as part of it.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + options.bindHost + u']'
                                                                             : options.bindHost;
    qInfo().nospace().noquote() << "RestApiServer: listening http://" << host << ":" << port << ", at most "
                                << limits.maxSockets << " client sockets";
    return true;
}

void RestApiServer::refuseChanges()
{
    m_impl->refusingChanges = true;
    if (m_impl->listener)
        m_impl->listener->refuseChanges();
}

void RestApiServer::stop()
{
    if (!m_impl || !m_impl->http)
        return;
    m_impl->http->disconnect();
    // A listener that the HTTP server took over goes with it.
    if (m_impl->tcp && m_impl->tcp->parent() == m_impl->http.get())
        (void)m_impl->tcp.release();
    m_impl->http.reset();
    m_impl->tcp.reset();
}

} // namespace quarnel::api::http
