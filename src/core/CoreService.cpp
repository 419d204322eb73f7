#include "core/CoreService.h"

#include "api/http/RestApiHttpConfig.h"
#include "core/files/ConfigDirectory.h"
#include "core/files/JsonFileReader.h"
#include "core/files/JsonFileWriter.h"
#include "core/files/JsonParser.h"
#include "core/files/ReplacedValue.h"
#include "core/logging/LogHandler.h"
#include "core/models/RawBusMessage.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace quarnel::core {

namespace {

// Reads and parses a whole file that must hold one JSON value of the kind wanted. False, logged with
// the reason, when it cannot be read (a FIFO, a device or an oversized file in its place included), is
// no JSON (with the line and column where it broke: invalidJson names the file) or is JSON of another
// kind (what names the file).
bool readJsonFile(const QString& path, QJsonValue::Type wanted, const char* what, const char* invalidJson,
                  QJsonDocument& document)
{
    QByteArray bytes;
    QString error;
    if (!files::readJsonFileBytes(path, bytes, &error)) {
        qCritical() << "CoreService: failed to open" << path << error;
        return false;
    }
    QJsonParseError parseError{};
    document = files::parseJson(bytes, &parseError);
    if (const QString other = files::otherJsonKind(bytes, document, wanted); !other.isEmpty()) {
        qCritical() << "CoreService:" << what << path << "is" << qUtf8Printable(other);
        return false;
    }
    if (parseError.error != QJsonParseError::NoError) {
        qCritical() << "CoreService:" << invalidJson << path << ":" << files::parseErrorText(bytes, parseError);
        return false;
    }
    return true;
}

// The keys of the tree's nodes that the tree does not read ("params" is free), each under
// "<where>[<index>]".
QStringList unreadNodeKeys(const QJsonArray& nodes, const QString& where)
{
    QStringList unread;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        unread += files::unknownKeys(nodes.at(i).toObject(), QStringLiteral("%1[%2]").arg(where).arg(i),
                                     DeviceTreeModel::nodeKeys());
    }
    return unread;
}

// The keys of the configuration file that no reader looks at, as dotted paths: the top level, the
// sections, the plug-in entries and, when the tree comes from this file, its nodes.
QStringList unreadConfigurationKeys(const QJsonObject& config, bool treeFromConfig)
{
    using files::unknownKeys;
    QStringList unread = unknownKeys(config, QString(),
                                     {QStringLiteral("plugins"), QStringLiteral("pipeline"), QStringLiteral("api"),
                                      QStringLiteral("device_tree")});
    const QJsonObject plugins = config.value(QStringLiteral("plugins")).toObject();
    unread += unknownKeys(plugins, QStringLiteral("plugins"), {QStringLiteral("protocols"), QStringLiteral("framers")});
    for (const QString& section : {QStringLiteral("protocols"), QStringLiteral("framers")}) {
        const QJsonArray entries = plugins.value(section).toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            unread += unknownKeys(entries.at(i).toObject(), QStringLiteral("plugins.%1[%2]").arg(section).arg(i),
                                  {QStringLiteral("path")});
        }
    }
    unread += unknownKeys(config.value(QStringLiteral("pipeline")).toObject(), QStringLiteral("pipeline"),
                          message_bus::pipeline::PipelineEngine::runtimeConfigKeys());
    const QJsonObject api = config.value(QStringLiteral("api")).toObject();
    unread += unknownKeys(api, QStringLiteral("api"), {QStringLiteral("http")});
    unread += unknownKeys(api.value(QStringLiteral("http")).toObject(), QStringLiteral("api.http"),
                          api::http::restApiHttpSectionKeys());
    if (treeFromConfig)
        unread += unreadNodeKeys(config.value(QStringLiteral("device_tree")).toArray(), QStringLiteral("device_tree"));
    return unread;
}

} // namespace

ConfigurationPaths configurationPathsUnder(const QString& homeDir)
{
    const QString dir = files::configDirectoryUnder(homeDir);
    return {dir + QStringLiteral("daemon_config.json"), dir + QStringLiteral("device_tree.json")};
}

bool readRootConfiguration(const QString& configPath, const QString& deviceTreePath, RootConfiguration& out)
{
    out = RootConfiguration{};
    if (QFileInfo::exists(configPath)) {
        QJsonDocument document;
        if (!readJsonFile(configPath, QJsonValue::Object, "the daemon configuration", "invalid JSON in", document))
            return false;
        out.root = document.object();
    } else {
        qWarning() << "CoreService: config not found, skip load:" << configPath;
    }

    const bool treeFileExists = QFileInfo::exists(deviceTreePath);
    if (const QStringList unread = unreadConfigurationKeys(out.root, !treeFileExists); !unread.isEmpty())
        qWarning() << "CoreService: keys that nothing reads, ignored" << files::UnreadKeys{configPath, unread};

    if (treeFileExists) {
        QJsonDocument document;
        if (!readJsonFile(deviceTreePath, QJsonValue::Array, "the device tree", "invalid JSON array in", document))
            return false;
        // The file is the tree's array, so its nodes are named from the top: "[2].enabeld".
        if (const QStringList unread = unreadNodeKeys(document.array(), QString()); !unread.isEmpty())
            qWarning() << "CoreService: keys that nothing reads, ignored" << files::UnreadKeys{deviceTreePath, unread};
        out.root.insert(QStringLiteral("device_tree"), document.array());
    } else {
        const QJsonValue tree = out.root.value(QStringLiteral("device_tree"));
        if (!tree.isArray()) {
            if (!tree.isUndefined()) {
                qWarning() << "CoreService: configuration value replaced"
                           << files::ReplacedValue{.file = configPath, .key = QStringLiteral("device_tree"),
                                                   .given = tree, .used = QJsonArray(),
                                                   .why = QStringLiteral("not an array: no nodes")};
            }
            out.root.insert(QStringLiteral("device_tree"), QJsonArray());
        }
        out.deviceTreeFileMissing = true;
    }
    return true;
}

void resolvePluginPaths(QJsonObject& root, const QString& section, const QString& configPath,
                        const QString& applicationDir)
{
    QJsonObject plugins = root.value(QStringLiteral("plugins")).toObject();
    QJsonArray entries = plugins.value(section).toArray();
    if (entries.isEmpty())
        return;

    const QDir configDir(QFileInfo(configPath).absolutePath());
    const QDir appDir(applicationDir);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (path.isEmpty() || QDir::isAbsolutePath(path))
            continue;
        const QString up = QStringLiteral("../") + path;
        const QString candidates[] = {configDir.filePath(path), configDir.filePath(up), appDir.filePath(path),
                                      appDir.filePath(up)};
        for (const QString& candidate : candidates) {
            if (QFileInfo::exists(candidate)) {
                // cleanPath folds "." and ".." by text, so symbolic links stay as written.
                entry.insert(QStringLiteral("path"), QDir::cleanPath(QFileInfo(candidate).absoluteFilePath()));
                entries.replace(i, entry);
                break;
            }
        }
    }
    plugins.insert(section, entries);
    root.insert(QStringLiteral("plugins"), plugins);
}

DeviceSide deviceBusSide()
{
    DeviceSide side;
    side.initialize = [](const QJsonObject& root) { return quarnel::device_bus::DeviceBus::instance().initialize(root); };
    side.shutdown = [](bool saveTree) {
        quarnel::device_bus::DeviceBus& bus = quarnel::device_bus::DeviceBus::instance();
        // Without a tree path the facade stops everything but writes nothing.
        if (!saveTree)
            bus.setDeviceTreePath(QString());
        bus.shutdown();
        // A failed save leaves the tree marked dirty.
        return !saveTree || !bus.isDeviceTreeDirty();
    };
    return side;
}

} // namespace quarnel::core

using quarnel::device_bus::DeviceBus;

CoreService* CoreService::instance()
{
    static CoreService service;
    return &service;
}

CoreService::CoreService(QObject* parent)
    : QObject(parent)
    , m_deviceSide(quarnel::core::deviceBusSide())
{
}

bool CoreService::initialize()
{
    if (m_initialized) {
        qWarning() << "CoreService already initialized";
        return true;
    }
    qInfo() << "CoreService initializing";
    quarnel::core::models::registerRawBusMessageMetaTypes();

    const quarnel::core::ConfigurationPaths paths = quarnel::core::configurationPathsUnder(QDir::homePath());
    // Qt's home directory is then the root: the folder is one a deployer would not look for, and one
    // that a user other than root cannot create.
    if (quarnel::core::files::homeIsUnset()) {
        qWarning() << "CoreService: HOME is not set; the configuration folder is"
                   << QFileInfo(paths.configPath).path() + u'/';
    }
    if (!lockConfigurationFolder(QFileInfo(paths.configPath).path()))
        return false;
    DeviceBus& bus = DeviceBus::instance();
    bus.setConfigPath(paths.configPath);
    bus.setDeviceTreePath(paths.deviceTreePath);

    quarnel::core::RootConfiguration config;
    if (!quarnel::core::readRootConfiguration(paths.configPath, paths.deviceTreePath, config))
        return false;
    if (config.deviceTreeFileMissing)
        bus.markDeviceTreeDirty();

    const QString appDir = QCoreApplication::applicationDirPath();
    quarnel::core::resolvePluginPaths(config.root, QStringLiteral("protocols"), paths.configPath, appDir);
    quarnel::core::resolvePluginPaths(config.root, QStringLiteral("framers"), paths.configPath, appDir);

    if (!m_deviceSide.initialize || !m_deviceSide.shutdown) {
        qCritical() << "CoreService: no device side to start";
        return false;
    }
    if (!m_deviceSide.initialize(config.root))
        return false;
    m_initialized = true;
    m_deviceTreeSaveFailed = false;
    return true;
}

// Two daemons on one folder would each rewrite the rules, mappings and tree from what they hold, and
// each would lose the other's changes in silence: the second one does not start. A folder that does
// not exist is made first, so that two daemons starting on a fresh home cannot both miss it; one that
// cannot be made holds nothing a daemon could save (the seeding names why), so none is refused then.
bool CoreService::lockConfigurationFolder(const QString& folder)
{
    using quarnel::core::files::FolderLock;
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return true;
    QString reason;
    qint64 holder = 0;
    switch (m_folderLock.lock(folder, &reason, &holder)) {
    case FolderLock::Outcome::Locked:
        // The folder locked is the folder written: a link on the path re-pointed, or the folder
        // moved aside and another put in its place, would otherwise send this daemon's saves to a
        // folder another daemon may lock and rewrite.
        if (!quarnel::core::files::resolveFolderOnce(folder, m_folderLock.descriptor(), &reason)) {
            qWarning().noquote() << "CoreService: configuration folder locked, but its files are written by path:"
                                 << reason;
        }
        return true;
    case FolderLock::Outcome::HeldElsewhere:
        qCritical().noquote() << "CoreService: the configuration folder"
                              << quarnel::core::logging::quotedForLog(folder + u'/') << "is in use by"
                              << (holder > 0 ? QStringLiteral("the daemon with pid %1").arg(holder)
                                             : QStringLiteral("another daemon, whose pid is not visible here"))
                              << "(only one daemon may use a configuration folder)";
        return false;
    case FolderLock::Outcome::Failed:
        break;
    }
    qWarning().noquote() << "CoreService: configuration folder not locked, so a second daemon on it would not be refused:"
                         << reason;
    return true;
}

void CoreService::shutdown()
{
    if (!m_initialized) {
        qDebug() << "CoreService shutdown called while not initialized";
        return;
    }
    qInfo() << "CoreService shutting down";
    m_initialized = false;
    Q_EMIT stopping();
    if (!m_deviceSide.shutdown(true)) {
        m_deviceTreeSaveFailed = true;
        qCritical() << "CoreService: device tree not saved, this run's changes to it are lost:"
                    << DeviceBus::instance().deviceTreePath();
    }
}

void CoreService::stopWithoutSaving()
{
    if (!m_initialized)
        return;
    qInfo() << "CoreService stopping without saving the device tree";
    m_initialized = false;
    m_deviceSide.shutdown(false);
}

void CoreService::setDeviceSideForTesting(quarnel::core::DeviceSide side)
{
    m_deviceSide = std::move(side);
}
