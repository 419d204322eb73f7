#pragma once

// The built daemon as a child process: a temporary home directory holding its configuration (the
// built Modbus RTU plug-in named in "plugins") and the environment that points it at a private bus.

#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// The test's own D-Bus clients run on Qt's threads as well: the same suppressions as the daemon's
// (tests/support/tsan-dbus.supp), which ThreadSanitizer asks for at start.
extern "C" const char* __tsan_default_suppressions()
{
    return QUARNEL_TSAN_SUPPRESSION_TEXT;
}

// QProcess starts children by clone with a shared address space (vfork semantics), so the child's
// after-fork state leaks into this process, and once one test of the binary has made Qt's D-Bus
// thread, the next thread a test starts would be refused. The children exec at once.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace quarnel::test {

// Start-up of a daemon binary under a sanitizer takes a while; these are bounds, not expectations.
constexpr int kStartTimeoutMs = 20000;
constexpr int kExitTimeoutMs = 20000;

class DaemonHome {
public:
    DaemonHome() { QDir().mkpath(configDir()); }

    QString path() const { return m_dir.path(); }
    QString configDir() const { return m_dir.filePath(QStringLiteral("quarnel/config")); }
    QString configFile(const QString& name) const { return configDir() + u'/' + name; }
    // A socket path at which no bus listens.
    QString noBusAddress() const { return QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-bus")); }

    // daemon_config.json naming the built plug-in, with the given keys added.
    bool writeConfig(const QJsonObject& extra = {}) const
    {
        QJsonObject root = extra;
        const QJsonArray plugin{QJsonObject{{QStringLiteral("path"), QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH)}}};
        root.insert(QStringLiteral("plugins"), QJsonObject{{QStringLiteral("protocols"), plugin}});
        return writeFile(configFile(QStringLiteral("daemon_config.json")), QJsonDocument(root).toJson());
    }

    QByteArray readConfigFile(const QString& name) const
    {
        QFile file(configFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
};

inline QProcessEnvironment daemonEnvironment(const DaemonHome& home, const QString& sessionBus,
                                             const QString& systemBus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // Never an unset address: libdbus would try to autolaunch a bus of its own.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
    const QString tsan = env.value(QStringLiteral("TSAN_OPTIONS"));
    env.insert(QStringLiteral("TSAN_OPTIONS"),
               (tsan.isEmpty() ? QString() : tsan + u':') + QStringLiteral("suppressions=" QUARNEL_TSAN_SUPPRESSIONS));
    return env;
}

inline bool startDaemon(ChildProcess& daemon, const QStringList& arguments, const QProcessEnvironment& env)
{
    return daemon.start(QStringLiteral(QUARNEL_DAEMON_PATH), arguments, env);
}

const QString kReadyOnSession = QStringLiteral("D-Bus ready. bus= session");

} // namespace quarnel::test
