// The daemon's process entry: identity, command line, role, core service, D-Bus service object, signals.

#include "api/http/RestApiServer.h"
#include "api/ipc_dbus/IpcDBus.h"
#include "api/ipc_dbus/SaveQueue.h"
#include "core/CoreService.h"
#include "core/logging/LogHandler.h"
#include "device_bus/DeviceBus.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusError>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Signals reach the event loop through a socket pair: the handler writes the signal number to one end
// (the only async-signal-safe work it does), the loop reads it from the other. While the start-up may
// still wait on something outside the process (a plug-in, a bus that never answers the connect or
// the name request), nothing would take the byte up, so a signal then ends the process at once, with
// code 1 and the device tree unsaved, like the other exits during start-up. Past those waits only
// local steps are left before the loop runs, and a signal is handed over to it.
int g_signalFds[2] = {-1, -1}; // [0] written by the handler, [1] read on the main thread
// Set once, by the main thread (handOverSignals); read in the handler, on whatever thread it runs.
std::atomic<bool> g_handOverSignals{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void writeToStderr(const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: the log line is put together by hand in the log handler's form.
[[noreturn]] void exitDuringStartUp(int signalNumber)
{
    char digits[4];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(signalNumber) % 1000u;
    do {
        digits[count++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0 && count < sizeof digits);
    static const char head[] = "[main.cpp/signalHandler] Received signal: ";
    static const char tail[] = " during start-up, exiting without saving\n";
    writeToStderr(head, sizeof head - 1);
    while (count > 0)
        writeToStderr(&digits[--count], 1);
    writeToStderr(tail, sizeof tail - 1);
    ::_exit(1);
}

void signalHandler(int signalNumber)
{
    if (!g_handOverSignals.load())
        exitDuringStartUp(signalNumber);
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full socket drops the byte, and the signals already in it stop the daemon anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

// 0 when the signals are routed, else the errno of the failing call; -1 while not tried. Written once,
// before main, read by main.
int g_signalRoutingError = -1;

// SIGHUP (a closed terminal) stops the daemon like SIGTERM, instead of killing it with the tree
// unsaved.
void installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        g_signalRoutingError = errno;
        return;
    }
    struct sigaction action{};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            g_signalRoutingError = errno;
            return;
        }
    }
    g_signalRoutingError = 0;
}

// Before main, the shared libraries' static initialisers run (Qt's, ICU's, the sanitizers'), which
// take a noticeable share of a start on a busy machine; a signal then would kill the process by its
// default action. An executable's pre-initialisation functions run before all of them, once the
// loader has mapped and relocated the libraries, so the handling starts there. Nothing else is set
// up by then: only system calls and this file's plain globals are used.
void routeSignalsBeforeLibraries(int, char**, char**)
{
    installSignalHandlers();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_routeSignalsEarly)(int, char**, char**) =
    routeSignalsBeforeLibraries;

// The start-up waits on nothing more: from here on a signal stops the daemon cleanly once the loop
// runs. The line tells a supervisor (and a test) from when on that holds.
void handOverSignals()
{
    g_handOverSignals.store(true);
    qInfo() << "Signals now stop the daemon cleanly: SIGINT, SIGTERM, SIGHUP";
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

bool isKnownBus(const QString& dbusBus)
{
    return dbusBus == QLatin1String("system") || dbusBus == QLatin1String("session") || dbusBus == QLatin1String("auto");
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

enum class BusKind { System, Session };

// Why a bus could not be had, for the line that ends the start. A bus that --dbus-bus ruled out is
// not asked for here: Qt would try to reach it (the session bus by autolaunching one for X11), and
// its error would stand in the line for a failure that has nothing to do with the bus asked for.
QString busError(BusKind kind, const QString& dbusBus)
{
    const bool system = kind == BusKind::System;
    if (dbusBus == QLatin1String(system ? "session" : "system"))
        return QStringLiteral("not tried (--dbus-bus %1)").arg(dbusBus);
    const QString error = (system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus()).lastError().message();
    if (!system && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return error + QStringLiteral(" (DBUS_SESSION_BUS_ADDRESS is not set)");
    return error;
}

// --help names the files the daemon reads and where, so that a new user finds them without the
// documentation: the folder the start would use, from the same home directory.
QString helpDescription()
{
    const quarnel::core::ConfigurationPaths paths = quarnel::core::configurationPathsUnder(QDir::homePath());
    const QString home = qEnvironmentVariableIsEmpty("HOME") ? QStringLiteral("$HOME/quarnel/config/; HOME is not set")
                                                             : QStringLiteral("$HOME/quarnel/config/");
    return QStringLiteral(
               "Quarnel Daemon\n"
               "\n"
               "Configuration folder: %1 (%2): daemon_config.json and\n"
               "device_tree.json, with the rules, mappings and catalogues beside them, read at start.\n"
               "QUARNEL_CONFIG_DIR, when set, names the folder from which the pipeline reads\n"
               "metadata_dictionary.json; every other file comes from the configuration folder.")
        .arg(QFileInfo(paths.configPath).path() + u'/', home);
}

// The bus answers a request for a name that is taken with a plain "exists", not an error, so Qt has
// no error text then: the bus is asked who holds the name. An error the bus did give (a policy that
// refuses the name) is passed on as it stands.
QString serviceRegistrationError(const QDBusConnection& connection, const QString& name)
{
    const QString busError = connection.lastError().message(); // before the query below replaces it
    const QDBusReply<QString> owner = connection.interface()->serviceOwner(name);
    if (owner.isValid() && !owner.value().isEmpty() && owner.value() != connection.baseService())
        return QStringLiteral("another process owns the name: %1").arg(owner.value());
    return busError.isEmpty() ? QStringLiteral("another process owns the name") : busError;
}

// A daemon serves many clients at once, each on a descriptor: the soft limit, often 1,024, goes up to
// the hard one, which is the bound a deployment actually sets.
void raiseDescriptorLimit()
{
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return;
    const rlim_t before = descriptors.rlim_cur;
    if (descriptors.rlim_cur != descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            descriptors.rlim_cur = before;
    }
    const auto text = [](rlim_t limit) {
        return limit == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(quint64(limit));
    };
    if (descriptors.rlim_cur != before)
        qInfo().noquote() << "Descriptors: soft limit raised from" << text(before) << "to" << text(descriptors.rlim_cur);
    else
        qInfo().noquote() << "Descriptors: limit" << text(descriptors.rlim_cur);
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
    // Routed before main already; a loader that ran no pre-initialisation leaves it to here.
    if (g_signalRoutingError < 0)
        installSignalHandlers();
    const int signalRoutingError = g_signalRoutingError;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quarnel_daemon"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0"));
    QCoreApplication::setOrganizationName(QStringLiteral("quarnel"));
    quarnel::core::logging::installLogHandler();

    QCommandLineParser parser;
    parser.setApplicationDescription(helpDescription());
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
    // A misspelt bus would otherwise run as auto, on a bus other than the one meant.
    if (!isKnownBus(dbusBus)) {
        qCritical() << "Invalid D-Bus bus:" << dbusBus << "valid buses are: system, session, auto";
        return 1;
    }
    if (signalRoutingError != 0) {
        qCritical() << "Cannot route SIGINT, SIGTERM and SIGHUP:" << qt_error_string(signalRoutingError);
        return 1;
    }

    raiseDescriptorLimit();

    CoreService* core = CoreService::instance();
    if (!core->initialize()) {
        qCritical() << "CoreService initialize failed";
        return 1;
    }

    if (*role == CoreService::Role::CoreRouter) {
        auto* ipc = new IpcDBus(core, roleString, &app);
        QDBusConnection connection = pickConnection(dbusBus);
        if (!connection.isConnected()) {
            qCritical() << "Cannot connect to D-Bus. system error=" << busError(BusKind::System, dbusBus)
                        << " session error=" << busError(BusKind::Session, dbusBus);
            return failAfterStart(core);
        }
        if (!connection.registerService(IpcDBus::ServiceName)) {
            qCritical() << "Failed to register D-Bus service:" << IpcDBus::ServiceName
                        << "error=" << serviceRegistrationError(connection, IpcDBus::ServiceName);
            return failAfterStart(core);
        }
        if (!connection.registerObject(IpcDBus::ObjectPath, ipc,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
            qCritical() << "Failed to register D-Bus object:" << IpcDBus::ObjectPath
                        << "error=" << connection.lastError().message();
            return failAfterStart(core);
        }
        handOverSignals();
        const char* busName = connection.name() == QDBusConnection::systemBus().name() ? "system" : "session";
        qInfo() << "D-Bus ready. bus=" << busName << " service=" << IpcDBus::ServiceName
                << " object=" << IpcDBus::ObjectPath;

        auto* http = new quarnel::api::http::RestApiServer(&app);
        // The routes ask the device bus per request, so they see the runtime as it is at that moment
        // (a stopped one after shutdown) and never hold it.
        quarnel::api::http::RestApiBackends backends;
        backends.pipelineEngine = [] { return quarnel::device_bus::DeviceBus::instance().pipelineEngine(); };
        backends.pluginManager = [] { return quarnel::device_bus::DeviceBus::instance().pluginManager(); };
        http->setBackends(std::move(backends));
        QString httpError;
        if (!http->tryStartFromConfigFile(quarnel::device_bus::DeviceBus::instance().configPath(), &httpError)) {
            qCritical().noquote() << "RestApiServer: start failed:" << httpError;
            return failAfterStart(core);
        }
        // The changes that wait for their save are saved and answered while their connections still
        // live; none is taken after that.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, http, [http] {
            quarnel::api::ipc::SaveQueue::ofThisThread().flush();
            http->stop();
        });
        // Before the tree's last save: a change served after it would be answered and lost.
        QObject::connect(core, &CoreService::stopping, http, [http] {
            http->refuseChanges();
            quarnel::api::ipc::SaveQueue::ofThisThread().flush();
        });
    }

    if (!g_handOverSignals.load())
        handOverSignals();
    // Signals handed over before the loop runs are already waiting in the socket.
    QSocketNotifier signalNotifier(g_signalFds[1], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [core] { onSignalsReadable(core); });

    int exitCode = app.exec();
    if (core->deviceTreeSaveFailed())
        exitCode = 1;
    return exitCode;
}
