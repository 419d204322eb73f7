// The daemon's process entry: identity, command line, role, core service, D-Bus service object, signals.

#include "api/ipc_dbus/IpcDBus.h"
#include "core/CoreService.h"
#include "core/logging/LogHandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDebug>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Signals reach the event loop through a socket pair: the handler writes the signal number to one end
// (the only async-signal-safe work it does), the loop reads it from the other. The pair exists from
// the first line of main, so a signal that arrives while the daemon is still starting waits in the
// socket and is taken up as soon as the loop runs instead of killing the process.
int g_signalFds[2] = {-1, -1}; // [0] written by the handler, [1] read on the main thread

void signalHandler(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full socket drops the byte, and the signals already in it stop the daemon anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

// 0 when both signals are routed, else the errno of the failing call.
int installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return errno;
    struct sigaction action{};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return errno;
    return 0;
}

// Runs on the main thread for each signal the handler passed on.
void onSignalsReadable(CoreService* core)
{
    std::array<unsigned char, 16> bytes{};
    ssize_t count = 0;
    while ((count = ::read(g_signalFds[1], bytes.data(), bytes.size())) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            qInfo() << "Received signal:" << static_cast<int>(bytes[static_cast<std::size_t>(i)]);
            if (core)
                core->shutdown();
            QCoreApplication::quit();
        }
    }
}

std::optional<CoreService::Role> roleFromText(const QString& text)
{
    if (text == QLatin1String("CoreRouter"))
        return CoreService::Role::CoreRouter;
    if (text == QLatin1String("Collector"))
        return CoreService::Role::Collector;
    if (text == QLatin1String("CollectorSerial"))
        return CoreService::Role::CollectorSerial;
    if (text == QLatin1String("CollectorCan"))
        return CoreService::Role::CollectorCan;
    if (text == QLatin1String("SqlServer"))
        return CoreService::Role::SqlServer;
    return std::nullopt;
}

QDBusConnection pickConnection(const QString& dbusBus)
{
    if (dbusBus == QLatin1String("system"))
        return QDBusConnection::systemBus();
    if (dbusBus == QLatin1String("session"))
        return QDBusConnection::sessionBus();
    QDBusConnection system = QDBusConnection::systemBus();
    return system.isConnected() ? system : QDBusConnection::sessionBus();
}

// Exit with code 1 after the core service started: its threads and notifiers must not run on into
// static destruction, but the device tree is not saved (another instance may own the file).
int failAfterStart(CoreService* core)
{
    core->stopWithoutSaving();
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    const int signalRoutingError = installSignalHandlers();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarnel_daemon"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0"));
    QCoreApplication::setOrganizationName(QStringLiteral("quarnel"));
    quarnel::core::logging::installLogHandler();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quarnel Daemon"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption roleOption(
        QStringLiteral("role"),
        QStringLiteral("Daemon role (CoreRouter, CollectorSerial, CollectorCan, Collector, SqlServer)"),
        QStringLiteral("role"), QStringLiteral("CoreRouter"));
    const QCommandLineOption busOption(QStringLiteral("dbus-bus"),
                                       QStringLiteral("DBus bus to use: system|session|auto (default: auto)"),
                                       QStringLiteral("bus"), QStringLiteral("auto"));
    parser.addOption(roleOption);
    parser.addOption(busOption);
    parser.process(app);

    const QString roleString = parser.value(roleOption).trimmed();
    const QString dbusBus = parser.value(busOption).trimmed();

    const std::optional<CoreService::Role> role = roleFromText(roleString);
    if (!role) {
        qCritical() << "Invalid role:" << roleString
                    << "valid roles are: CoreRouter, CollectorSerial, CollectorCan, Collector, SqlServer";
        return 1;
    }
    if (signalRoutingError != 0) {
        qCritical() << "Cannot route SIGINT and SIGTERM:" << qt_error_string(signalRoutingError);
        return 1;
    }

    CoreService* core = CoreService::instance();
    if (!core->initialize()) {
        qCritical() << "CoreService initialize failed";
        return 1;
    }

    if (*role == CoreService::Role::CoreRouter) {
        auto* ipc = new IpcDBus(core, roleString, &app);
        QDBusConnection connection = pickConnection(dbusBus);
        if (!connection.isConnected()) {
            qCritical() << "Cannot connect to D-Bus. system error=" << QDBusConnection::systemBus().lastError().message()
                        << " session error=" << QDBusConnection::sessionBus().lastError().message();
            return failAfterStart(core);
        }
        if (!connection.registerService(IpcDBus::ServiceName)) {
            qCritical() << "Failed to register D-Bus service:" << IpcDBus::ServiceName
                        << "error=" << connection.lastError().message();
            return failAfterStart(core);
        }
        if (!connection.registerObject(IpcDBus::ObjectPath, ipc,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
            qCritical() << "Failed to register D-Bus object:" << IpcDBus::ObjectPath
                        << "error=" << connection.lastError().message();
            return failAfterStart(core);
        }
        const char* busName = connection.name() == QDBusConnection::systemBus().name() ? "system" : "session";
        qInfo() << "D-Bus ready. bus=" << busName << " service=" << IpcDBus::ServiceName
                << " object=" << IpcDBus::ObjectPath;
    }

    // Signals that arrived during start-up are already waiting in the socket.
    QSocketNotifier signalNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [core] { onSignalsReadable(core); });

    int exitCode = app.exec();
    if (core->deviceTreeSaveFailed())
        exitCode = 1;
    return exitCode;
}
