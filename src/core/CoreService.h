#pragma once

#include "core/files/FolderLock.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

namespace quarnel::core {

// The two files of the configuration directory, home directory + "/quarnel/config/".
struct ConfigurationPaths {
    QString configPath;     // daemon_config.json
    QString deviceTreePath; // device_tree.json
};
ConfigurationPaths configurationPathsUnder(const QString& homeDir);

struct RootConfiguration {
    // The configuration file's object (empty when there is none) with "device_tree" holding the array
    // the device tree is built from.
    QJsonObject root;
    // device_tree.json does not exist: the tree must be written by the first shutdown.
    bool deviceTreeFileMissing = false;
};

// Reads the daemon configuration file and the device-tree file into one root object. A missing
// configuration counts as an empty object; a missing device-tree file leaves the configuration's own
// "device_tree" array (an empty one when it has none or it is not an array). False, with the cause
// logged, when a file that exists cannot be opened or does not hold a JSON object (configuration) or
// array (device tree).
bool readRootConfiguration(const QString& configPath, const QString& deviceTreePath, RootConfiguration& out);

// Makes each relative "path" of root["plugins"][section] absolute: the first of the configuration
// file's directory, its parent, the application directory and its parent at which the path exists
// wins, with "." and ".." folded but symbolic links kept. Paths that are empty, absolute or found
// nowhere stay as written; a "plugins" value that is not an object, or a section that is not an array
// or is empty, leaves the root untouched.
void resolvePluginPaths(QJsonObject& root, const QString& section, const QString& configPath,
                        const QString& applicationDir);

// How the core service starts and stops the device side; tests replace it.
struct DeviceSide {
    // True when the device side started.
    std::function<bool(const QJsonObject& root)> initialize;
    // Stops the device side. With saveTree it writes a changed device tree; without, the tree file
    // is left alone. True unless a save was asked for and the tree stayed unsaved.
    std::function<bool(bool saveTree)> shutdown;
};

// The process-wide device bus facade as the device side.
DeviceSide deviceBusSide();

} // namespace quarnel::core

// The daemon's core service: reads the configuration into one root object, starts the device side
// with it and stops it once. Main thread only.
class CoreService : public QObject {
    Q_OBJECT
public:
    enum class Role : quint32 { CoreRouter = 0, Collector = 1, CollectorSerial = 2, CollectorCan = 3, SqlServer = 4 };

    static CoreService* instance();

    explicit CoreService(QObject* parent = nullptr);
    CoreService(const CoreService&) = delete;
    CoreService& operator=(const CoreService&) = delete;

    // True when the service runs, also when it ran already.
    bool initialize();
    // Stops the device side and saves a changed device tree; only the first call after a successful
    // initialize does anything.
    void shutdown();
    // For the process's failure exits after a successful start: stops the device side's threads and
    // notifiers but leaves the device-tree file as it is (another instance may own it).
    void stopWithoutSaving();

    bool isInitialized() const { return m_initialized; }
    // The last shutdown could not save the changed device tree: the run's tree changes are lost.
    bool deviceTreeSaveFailed() const { return m_deviceTreeSaveFailed; }

    void setDeviceSideForTesting(quarnel::core::DeviceSide side);

Q_SIGNALS:
    // A stop begins (shutdown), before the device side stops and the tree is saved: whatever
    // serves changes must stop taking them, or save them, now.
    void stopping();

private:
    bool lockConfigurationFolder(const QString& folder);

    bool m_initialized = false;
    bool m_deviceTreeSaveFailed = false;
    quarnel::core::DeviceSide m_deviceSide;
    // Held from the first start to the end of the process.
    quarnel::core::files::FolderLock m_folderLock;
};
