#pragma once

// The black-box rig: the built quarnel_daemon as its users meet it, observed and steered only from
// outside. HOME is a temporary directory holding the configuration (the built Modbus RTU plug-in
// named in "plugins", HTTP on a loopback port picked at run time (support/LoopbackPort.h), a
// metadata dictionary and a device profile); device_tree.json has one serial node whose endpoint is
// the daemon's terminal of a bus tap (a pymodbus master polling a pymodbus slave); the daemon runs on
// a private session bus of its own. Every process is ended by its pid when the rig goes
// (ChildProcess).
//
// Builds on the daemon's process fixture (daemon/DaemonRig.h: the home directory, the environment,
// the private bus). Needs the compile definitions QUARNEL_DAEMON_PATH, QUARNEL_MODBUS_RTU_PLUGIN_PATH,
// QUARNEL_TSAN_SUPPRESSIONS and QUARNEL_BUS_TAP_SCRIPT.

#include "daemon/DaemonRig.h"
#include "support/BusTap.h"
#include "support/ChildLines.h"
#include "support/ChildProcesses.h"
#include "support/LoopbackPort.h"
#include "support/TestFiles.h"

#include "core/models/Types.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdlib>
#include <optional>

namespace quarnel::tests::e2e {

using quarnel::test::BusTap;
using quarnel::test::ChildLines;
using quarnel::test::ChildProcess;
using quarnel::test::DaemonHome;
using quarnel::test::PrivateBus;

// The built daemon, or the binary that QUARNEL_E2E_DAEMON names (a Release build, an installed one).
inline QString daemonPath()
{
    const QString chosen = qEnvironmentVariable("QUARNEL_E2E_DAEMON");
    return chosen.isEmpty() ? QStringLiteral(QUARNEL_DAEMON_PATH) : chosen;
}

inline bool daemonBuilt()
{
    const QString path = daemonPath();
    return !path.isEmpty() && QFileInfo(path).isExecutable();
}

// What the daemon of this tree lacks for the black-box suite; empty when it has it all. The suite is
// written against the documented interfaces and waits, case by case, for the parts to be built.
inline QString missingDaemonPart()
{
    if (!daemonBuilt())
        return QStringLiteral("quarnel_daemon is not built in this tree (no process entry yet)");
#if !__has_include("device_bus/manager/SerialDeviceManager.h")
    return QStringLiteral("the serial device set-up is not built yet, so the daemon opens no serial line");
#endif
#if !__has_include("api/http/RestApiServer.h")
    return QStringLiteral("the HTTP API is not built yet");
#endif
    return {};
}

// Every black-box case starts with this.
#define QUARNEL_REQUIRE_DAEMON()                                                                   \
    do {                                                                                           \
        const QString missing = ::quarnel::tests::e2e::missingDaemonPart();                       \
        if (!missing.isEmpty())                                                                    \
            GTEST_SKIP() << missing.toStdString() << "; the black-box suite runs once it is";     \
    } while (0)

// ---------------------------------------------------------------------------------------------
// The polled registers and what the configuration makes of them. The slave's store starts with
// these raw values; the scales are binary fractions, so the expected values are exact.

inline constexpr int kUnit = 1;
inline constexpr int kFirstRegister = 100;
inline constexpr int kRegisterCount = 4;

struct Register {
    int address;
    int raw;
};
// 100 and 101 are bound over HTTP, 102 over D-Bus; 103 is named by the device profile.
inline constexpr Register kTemperature{100, 250};
inline constexpr Register kFlow{101, 1234};
inline constexpr Register kLevel{102, 77};
inline constexpr Register kPressure{103, 4321};

inline QString initialValues()
{
    return QStringLiteral("%1=%2,%3=%4,%5=%6,%7=%8")
        .arg(kTemperature.address).arg(kTemperature.raw)
        .arg(kFlow.address).arg(kFlow.raw)
        .arg(kLevel.address).arg(kLevel.raw)
        .arg(kPressure.address).arg(kPressure.raw);
}

inline QByteArray metadataDictionary()
{
    return R"({
    "catalogVersion": "e2e-1",
    "metadatas": [
        {"metadataId": "temperature", "name": "Temperature", "unit": "degC", "domain": "PROCESS_PARAM", "minValue": 0, "maxValue": 1000},
        {"metadataId": "flow", "name": "Flow", "unit": "m3/h", "domain": "PROCESS_PARAM", "minValue": 0, "maxValue": 0},
        {"metadataId": "level", "name": "Level", "unit": "%", "domain": "PROCESS_PARAM", "minValue": 0, "maxValue": 100},
        {"metadataId": "pressure", "name": "Pressure", "unit": "bar", "domain": "PROCESS_PARAM", "minValue": 0, "maxValue": 3000}
    ]
}
)";
}

inline QByteArray deviceProfiles()
{
    return R"({
    "catalogVersion": "e2e-p1",
    "profiles": [
        {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
            {"pointId": "tap/pressure", "metadataId": "pressure", "registerAddress": 103, "byteLength": 2, "scaleFactor": 0.5, "offsetFactor": 0}
        ]}
    ]
}
)";
}

// ---------------------------------------------------------------------------------------------
// HTTP, spoken by hand over a loopback socket, so that hostile requests can be sent as they are.

struct HttpReply {
    bool received = false; // a status line came back
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    int headerCount(const QByteArray& lowerName) const
    {
        int n = 0;
        for (const auto& h : headers)
            n += h.first == lowerName ? 1 : 0;
        return n;
    }
};

// The default bound is generous: a sanitized daemon on a busy machine answers slowly, and a route
// that changes a rule or mapping saves its file with an fsync.
inline constexpr int kHttpTimeoutMs = 15000;

inline HttpReply httpRaw(quint16 port, const QByteArray& request, int timeoutMs = kHttpTimeoutMs)
{
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    socket.write(request);
    QDeadlineTimer deadline(timeoutMs);
    QByteArray data;
    qsizetype headerEnd = -1;
    qint64 contentLength = -1;
    while (!deadline.hasExpired()) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));
        if (socket.bytesAvailable() == 0
            && !socket.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(200, deadline.remainingTime()))))) {
            if (socket.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        data += socket.readAll();
        if (headerEnd < 0) {
            headerEnd = data.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                const QList<QByteArray> lines = data.left(headerEnd).split('\n');
                const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
                reply.received = status.size() >= 2;
                reply.status = status.value(1).toInt();
                for (int i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon <= 0)
                        continue;
                    const QByteArray name = lines[i].left(colon).trimmed().toLower();
                    const QByteArray value = lines[i].mid(colon + 1).trimmed();
                    reply.headers.append({name, value});
                    if (name == "content-length")
                        contentLength = value.toLongLong();
                }
            }
        }
        if (headerEnd >= 0 && contentLength >= 0 && data.size() >= headerEnd + 4 + contentLength)
            break;
    }
    if (headerEnd >= 0)
        reply.body = data.mid(headerEnd + 4, contentLength >= 0 ? contentLength : -1);
    return reply;
}

inline HttpReply http(quint16 port, const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                      const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {}, int timeoutMs = kHttpTimeoutMs)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.isEmpty() || method == "POST" || method == "PATCH")
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& h : extraHeaders)
        request += h.first + ": " + h.second + "\r\n";
    request += "\r\n" + body;
    return httpRaw(port, request, timeoutMs);
}

inline QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// ---------------------------------------------------------------------------------------------
// One data point as the daemon's log shows it.

struct Point {
    QString id;
    QString name;
    QString value;
    QString unit;
    int quality = 0;
};

inline std::optional<Point> parsePoint(const QString& line)
{
    static const QRegularExpression re(QStringLiteral(
        R"re(PipelineEngine: enriched message sourceMessageId= "([^"]*)" logicalName= "([^"]*)" )re"
        R"re(engineeringValue= "([^"]*)" unit= "([^"]*)" quality= (\d+))re"));
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    return Point{m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5).toInt()};
}

// ---------------------------------------------------------------------------------------------
// The rig.

class DaemonRig {
public:
    struct Options {
        bool tap = true;           // start a bus tap and put its terminal in device_tree.json
        bool linkUnderDev = false; // name the terminal through a link in a directory under /dev
        bool http = true;
        QProcessEnvironment environment; // added to the daemon's environment
    };

    DaemonRig() = default;
    DaemonRig(const DaemonRig&) = delete;
    DaemonRig& operator=(const DaemonRig&) = delete;
    ~DaemonRig()
    {
        if (m_daemon && m_daemon->running())
            stopDaemon(SIGTERM, 10000);
        m_lines.reset();
        m_daemon.reset();
        m_tap.reset();
        if (!m_devDir.isEmpty())
            QDir(m_devDir).removeRecursively();
    }

    // Prepares HOME, the bus, the tap and the files; false with the reason.
    bool prepare(const Options& o, QString* error)
    {
        m_options = o;
        if (!QFileInfo(m_home.configDir()).isDir()) {
            *error = QStringLiteral("cannot create ") + m_home.configDir();
            return false;
        }
        if (!m_bus.ok()) {
            *error = m_bus.error();
            return false;
        }
        m_httpPort = quarnel::test::pickLoopbackPort(quarnel::test::LoopbackFamily::IPv4, error);
        if (m_httpPort == 0)
            return false;
        if (o.tap) {
            BusTap::Options t;
            t.units = {kUnit};
            t.start = kFirstRegister;
            t.count = kRegisterCount;
            t.init = initialValues();
            // Twenty polls a second: enough for every case, and a log a sanitized daemon keeps up with.
            t.intervalMs = 50;
            if (o.linkUnderDev) {
                QByteArray pattern("/dev/quarnel-e2e-XXXXXX");
                if (!::mkdtemp(pattern.data())) {
                    *error = QStringLiteral("cannot create a directory under /dev");
                    return false;
                }
                m_devDir = QString::fromLatin1(pattern);
                t.link = m_devDir + QStringLiteral("/line0");
            }
            m_tap = std::make_unique<BusTap>();
            if (!m_tap->start(t, error))
                return false;
        }
        return writeConfigFiles(error);
    }

    // The files of a first start. Tests that need other contents overwrite them afterwards.
    bool writeConfigFiles(QString* error)
    {
        QJsonObject extra;
        if (m_options.http) {
            extra.insert("api", QJsonObject{{"http", QJsonObject{{"enabled", true},
                                                                 {"bind", "127.0.0.1"},
                                                                 {"port", int(m_httpPort)}}}});
        }
        QJsonArray tree;
        if (m_tap) {
            tree.append(QJsonObject{{"id", "line0"},
                                    {"name", "bus tap"},
                                    {"type", "serial"},
                                    {"endpoint", endpoint()},
                                    {"enabled", true},
                                    {"params", QJsonObject{{"baudRate", 115200}, {"protocol", "modbus_rtu"}}}});
        }
        const bool ok = m_home.writeConfig(extra)
            && writeFile(QStringLiteral("device_tree.json"), QJsonDocument(tree).toJson())
            && writeFile(QStringLiteral("metadata_dictionary.json"), metadataDictionary())
            && writeFile(QStringLiteral("device_profiles.json"), deviceProfiles());
        if (!ok)
            *error = QStringLiteral("cannot write the configuration files");
        return ok;
    }

    bool writeFile(const QString& name, const QByteArray& bytes) const
    {
        return quarnel::test::writeFile(m_home.configFile(name), bytes);
    }

    QByteArray readFile(const QString& name) const { return m_home.readConfigFile(name); }

    // Starts the daemon; with `waitReady`, until D-Bus is up (and HTTP listens when enabled). A daemon
    // that ends because another process took its HTTP port first is started again on another one
    // (httpPort() then tells which).
    bool startDaemon(QString* error, bool waitReady = true)
    {
        for (int attempt = 1;; ++attempt) {
            if (!startDaemonOnce(error))
                return false;
            if (!waitReady)
                return true;
            if (waitUntilReady(error))
                break;
            if (attempt == quarnel::test::kListenAttempts || !lostItsPort())
                return false;
            const quint16 next = quarnel::test::pickLoopbackPort(quarnel::test::LoopbackFamily::IPv4, error);
            if (next == 0 || !setConfiguredHttpPort(next, error))
                return false;
            m_httpPort = next;
        }
        m_dbus = QStringLiteral("e2e-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        QDBusConnection::connectToBus(m_bus.address(), m_dbus);
        return true;
    }

    // A signal (SIGTERM by default) and the exit code; nothing when it did not end by itself in time.
    std::optional<int> stopDaemon(int sig = SIGTERM, int timeoutMs = quarnel::test::kExitTimeoutMs)
    {
        if (!m_daemon)
            return std::nullopt;
        m_daemon->sendSignal(sig);
        if (!m_dbus.isEmpty())
            QDBusConnection::disconnectFromBus(m_dbus);
        m_dbus.clear();
        return waitForDaemonExit(timeoutMs);
    }

    // Sends a signal and returns at once.
    bool signalDaemon(int sig) { return m_daemon && m_daemon->sendSignal(sig); }

    std::optional<int> waitForDaemonExit(int timeoutMs)
    {
        int code = -1;
        if (!m_lines || !m_lines->waitForExit(timeoutMs, &code))
            return std::nullopt;
        return code;
    }

    bool daemonRunning() const { return m_daemon && m_daemon->running(); }

    // The daemon's log lines so far (standard output and error).
    const QStringList& log() { return m_lines->lines(); }
    QString logTail(int n = 30) { return log().mid(std::max<qsizetype>(0, log().size() - n)).join(QLatin1Char('\n')); }
    int logSize() { return int(log().size()); }

    std::optional<int> waitForLog(const QRegularExpression& re, int timeoutMs, int from = 0)
    {
        return m_lines->waitForLine(re, timeoutMs, from);
    }

    // Waits for a data point with this id and value from log line `from` on.
    std::optional<Point> waitForPoint(const QString& id, const QString& value, int timeoutMs, int from = 0)
    {
        const QRegularExpression re(QStringLiteral("sourceMessageId= \"%1\" logicalName= \"[^\"]*\" engineeringValue= \"%2\"")
                                        .arg(QRegularExpression::escape(id), QRegularExpression::escape(value)));
        const std::optional<int> at = waitForLog(re, timeoutMs, from);
        if (!at)
            return std::nullopt;
        return parsePoint(log()[*at]);
    }

    HttpReply http(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                   const QList<QPair<QByteArray, QByteArray>>& extraHeaders = {})
    {
        return e2e::http(m_httpPort, method, target, body, extraHeaders);
    }

    // A D-Bus method of com.quarnel.Daemon with at most one string argument; its reply.
    QVariant dbusCall(const QString& method, const std::optional<QString>& arg = std::nullopt)
    {
        QDBusInterface iface(QStringLiteral("com.quarnel.Daemon"), QStringLiteral("/com/quarnel/Daemon"),
                             QStringLiteral("com.quarnel.Daemon"), QDBusConnection(m_dbus));
        const QDBusMessage reply = arg ? iface.call(method, *arg) : iface.call(method);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().constFirst();
    }

    // executeCommand; the reply parsed, or an empty object when none came.
    QJsonObject executeCommand(const QString& requestJson)
    {
        return QJsonDocument::fromJson(dbusCall(QStringLiteral("executeCommand"), requestJson).toString().toUtf8()).object();
    }

    BusTap& tap() { return *m_tap; }
    QString endpoint() const { return m_tap ? m_tap->endpoint() : QString(); }
    quint64 compositeKey(int address) const
    {
        return core::models::makeCompositeKey(core::models::makeEndpointHash(endpoint()),
                                              core::models::ProtocolType::MODBUS_RTU, kUnit, quint16(address));
    }
    QString configDir() const { return m_home.configDir(); }
    QString home() const { return m_home.path(); }
    quint16 httpPort() const { return m_httpPort; }

private:
    bool startDaemonOnce(QString* error)
    {
        m_lines.reset();
        m_daemon = std::make_unique<ChildProcess>();
        m_lines = std::make_unique<ChildLines>(*m_daemon);
        QProcessEnvironment env = quarnel::test::daemonEnvironment(m_home, m_bus.address(), m_home.noBusAddress());
        env.remove(QStringLiteral("QUARNEL_CONFIG_DIR"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quarnel.pipeline.datapoints.info=true"));
        env.insert(m_options.environment);
        // The working directory holds no "config" folder, so seeding copies nothing from the tree.
        m_daemon->process().setWorkingDirectory(m_home.path());
        if (!m_daemon->start(daemonPath(), {QStringLiteral("--dbus-bus"), QStringLiteral("session")}, env)) {
            *error = QStringLiteral("cannot start ") + daemonPath();
            return false;
        }
        return true;
    }

    bool waitUntilReady(QString* error)
    {
        if (!waitForLog(QRegularExpression(QStringLiteral("D-Bus ready\\. bus=")), quarnel::test::kStartTimeoutMs)) {
            *error = QStringLiteral("no \"D-Bus ready\" line: ") + logTail();
            return false;
        }
        if (m_options.http
            && !waitForLog(QRegularExpression(QStringLiteral("RestApiServer: listening http://")), quarnel::test::kStartTimeoutMs)) {
            *error = QStringLiteral("HTTP does not listen: ") + logTail();
            return false;
        }
        return true;
    }

    // The daemon ended because its HTTP port was taken.
    bool lostItsPort()
    {
        return m_options.http
            && waitForLog(QRegularExpression(QStringLiteral("RestApiServer: start failed: tcp_listen_failed")), 0)
            && waitForDaemonExit(quarnel::test::kExitTimeoutMs).has_value();
    }

    // The port in daemon_config.json, the rest of the file as the test left it.
    bool setConfiguredHttpPort(quint16 port, QString* error)
    {
        QJsonObject config = QJsonDocument::fromJson(readFile(QStringLiteral("daemon_config.json"))).object();
        QJsonObject api = config.value(QStringLiteral("api")).toObject();
        QJsonObject http = api.value(QStringLiteral("http")).toObject();
        http.insert(QStringLiteral("port"), int(port));
        api.insert(QStringLiteral("http"), http);
        config.insert(QStringLiteral("api"), api);
        if (writeFile(QStringLiteral("daemon_config.json"), QJsonDocument(config).toJson()))
            return true;
        *error = QStringLiteral("cannot write the HTTP port to daemon_config.json");
        return false;
    }

    Options m_options;
    DaemonHome m_home;
    PrivateBus m_bus;
    QString m_devDir;
    quint16 m_httpPort = 0;
    std::unique_ptr<BusTap> m_tap;
    std::unique_ptr<ChildProcess> m_daemon;
    std::unique_ptr<ChildLines> m_lines;
    QString m_dbus;
};

} // namespace quarnel::tests::e2e
