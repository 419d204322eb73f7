#pragma once

#include <QObject>
#include <QString>

#include <memory>

class CoreService;
namespace quarnel::api::ipc {
class CommandDispatcher;
}

// The daemon's D-Bus face, exported as com.quarnel.Daemon at /com/quarnel/Daemon: its public slots
// are the interface's methods. Every call arrives on the main thread through the event loop.
class IpcDBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quarnel.Daemon")
public:
    static inline const QString ServiceName = QStringLiteral("com.quarnel.Daemon");
    static inline const QString ObjectPath = QStringLiteral("/com/quarnel/Daemon");

    // coreService may be null; it is not owned.
    IpcDBus(CoreService* coreService, const QString& role, QObject* parent = nullptr);
    ~IpcDBus() override;

public Q_SLOTS:
    bool isRunning() const;
    QString ping() const;
    QString getVersion() const;
    // Compact JSON: interface, objectPath, pid, role, running, service, timestampMs.
    QString getStatus() const;
    qint64 getPid() const;
    // Stops the core service (saving a changed device tree) inside the call, then asks the event loop
    // to quit.
    void shutdown();
    bool reloadConfig();
    // One JSON command; the reply envelope as compact text. Failures travel inside the reply, never as
    // a D-Bus error.
    QString executeCommand(const QString& requestJson);

private:
    CoreService* m_coreService = nullptr;
    QString m_role;
    std::unique_ptr<quarnel::api::ipc::CommandDispatcher> m_dispatcher;
};
