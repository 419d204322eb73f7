/*
 * Implements the D-Bus slots. Status queries read the core service and the application object.
 * executeCommand hands the request's UTF-8 bytes to the dispatcher through executeCommandText and
 * sends the reply envelope back as compact text. The constructor makes the dispatcher, and it
 * lives as long as this object.
 */
#include "api/ipc_dbus/IpcDBus.h"

#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "core/CoreService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

IpcDBus::IpcDBus(CoreService* coreService, const QString& role, QObject* parent)
    : QObject(parent)
    , m_coreService(coreService)
    , m_role(role)
    , m_dispatcher(std::make_unique<quarnel::api::ipc::CommandDispatcher>())
{
}

IpcDBus::~IpcDBus() = default;

bool IpcDBus::isRunning() const
{
    // A null core service reads as not running, so getStatus reports "running" as false without
    // one.
    return m_coreService && m_coreService->isInitialized();
}

QString IpcDBus::ping() const
{
    return QStringLiteral("pong");
}

QString IpcDBus::getVersion() const
{
    return QCoreApplication::applicationVersion();
}

QString IpcDBus::getStatus() const
{
    const QJsonObject status{
        {QStringLiteral("interface"), ServiceName},
        {QStringLiteral("objectPath"), ObjectPath},
        {QStringLiteral("pid"), getPid()},
        {QStringLiteral("role"), m_role},
        {QStringLiteral("running"), isRunning()},
        {QStringLiteral("service"), ServiceName},
        {QStringLiteral("timestampMs"), QDateTime::currentMSecsSinceEpoch()},
    };
    return QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
}

qint64 IpcDBus::getPid() const
{
    return QCoreApplication::applicationPid();
}

void IpcDBus::shutdown()
{
    // Without a core service, only the quit is posted.
    if (m_coreService)
        m_coreService->shutdown();
    // Queued, so that the reply to this call is sent before the loop ends.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

bool IpcDBus::reloadConfig()
{
    return false;
}

QString IpcDBus::executeCommand(const QString& requestJson)
{
    const QJsonObject reply = quarnel::api::ipc::executeCommandText(*m_dispatcher, requestJson.toUtf8());
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}
