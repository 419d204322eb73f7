#pragma once

#include "core/plugin_system/IProtocolPlugin.h"
#include "core/plugin_system/PluginManager.h"

#include <QHash>
#include <QString>

#include <memory>

namespace quarnel::core::plugin_system {

// Loads protocol plug-in libraries, registers what their factories make with the plug-in manager
// and closes them again. Used only on the main thread, at start-up and at exit; loading or
// unloading while the pipeline holds sessions or plug-ins of a library is not supported.
class PluginHost {
public:
    // The host's record of one open library.
    struct LoadedPlugin {
        QString path; // as passed to loadPlugin, also the key of m_loaded
        QString protocolPluginId;
        QString framerPluginId;
        QString mapperPluginId;
        int abiVersion = 1;
        void* handle = nullptr;
        // The objects this library made, to unregister exactly them: an id may be empty or may
        // have been taken over by another library's plug-in. Weak, so that a plug-in replaced in
        // the manager is not kept alive here.
        std::weak_ptr<IProtocolPlugin> protocolPlugin;
        std::weak_ptr<IProtocolFramerPlugin> framerPlugin;
        std::weak_ptr<IProtocolMapperPlugin> mapperPlugin;
    };

    explicit PluginHost(std::shared_ptr<PluginManager> manager);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // True when the library is loaded, now or before. On failure `err` (when not null) gets
    // "plugin_manager_null", "abi_mismatch" or the dynamic loader's own message.
    bool loadPlugin(const QString& path, QString* err = nullptr);
    // False with "not_loaded" when no library of that path is loaded.
    bool unloadPlugin(const QString& path, QString* err = nullptr);
    // The result and error of loading the library anew.
    bool reloadPlugin(const QString& path, QString* err = nullptr);
    void unloadAll();

private:
    std::shared_ptr<PluginManager> m_manager; // main thread only
    QHash<QString, LoadedPlugin> m_loaded;    // main thread only
};

} // namespace quarnel::core::plugin_system
