#include "core/plugin_system/PluginHost.h"

#include "core/plugin_system/PluginEntryPoints.h"

#include <dlfcn.h>

namespace quarnel::core::plugin_system {

namespace {

// dlsym cannot tell a missing symbol from one whose value is null; both mean "not offered" here.
template <typename Function>
Function lookUp(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    dlerror(); // a missing symbol is not an error of ours; leave no message behind
    return reinterpret_cast<Function>(symbol);
}

} // namespace

PluginHost::PluginHost(std::shared_ptr<PluginManager> manager)
    : m_manager(std::move(manager))
{
}

PluginHost::~PluginHost()
{
    unloadAll();
}

bool PluginHost::loadPlugin(const QString& path, QString* err)
{
    if (!m_manager) {
        if (err)
            *err = QStringLiteral("plugin_manager_null");
        return false;
    }
    if (m_loaded.contains(path))
        return true;

    void* handle = dlopen(path.toUtf8().constData(), RTLD_NOW);
    if (handle == nullptr) {
        const char* message = dlerror(); // read even when unused, so that no stale message lingers
        if (err)
            *err = message ? QString::fromUtf8(message) : QString();
        return false;
    }

    const auto abiVersionFunction = lookUp<AbiVersionFunction>(handle, kAbiVersionSymbol);
    const int abiVersion = abiVersionFunction ? abiVersionFunction() : kPluginAbiVersion;
    if (abiVersion != kPluginAbiVersion) {
        dlclose(handle);
        if (err)
            *err = QStringLiteral("abi_mismatch");
        return false;
    }

    LoadedPlugin record;
    record.path = path;
    record.abiVersion = abiVersion;
    record.handle = handle;

    // The default deleter deletes through the interface's virtual destructor, whose code is in
    // the library; the library stays open until every object made here is gone from the manager.
    if (const auto create = lookUp<CreateProtocolPluginFunction>(handle, kCreateProtocolPluginSymbol)) {
        if (std::shared_ptr<IProtocolPlugin> plugin{create()}) {
            record.protocolPluginId = plugin->pluginId();
            record.protocolPlugin = plugin;
            m_manager->registerProtocolPlugin(std::move(plugin));
        }
    }
    if (const auto create = lookUp<CreateFramerPluginFunction>(handle, kCreateFramerPluginSymbol)) {
        if (std::shared_ptr<IProtocolFramerPlugin> plugin{create()}) {
            record.framerPluginId = plugin->pluginId();
            record.framerPlugin = plugin;
            m_manager->registerProtocolFramerPlugin(std::move(plugin));
        }
    }
    if (const auto create = lookUp<CreateMapperPluginFunction>(handle, kCreateMapperPluginSymbol)) {
        if (std::shared_ptr<IProtocolMapperPlugin> plugin{create()}) {
            record.mapperPluginId = plugin->pluginId();
            record.mapperPlugin = plugin;
            m_manager->registerProtocolMapperPlugin(std::move(plugin));
        }
    }

    m_loaded.insert(path, record);
    return true;
}

bool PluginHost::unloadPlugin(const QString& path, QString* err)
{
    const auto it = m_loaded.constFind(path);
    if (it == m_loaded.constEnd()) {
        if (err)
            *err = QStringLiteral("not_loaded");
        return false;
    }
    const LoadedPlugin record = it.value();
    m_loaded.erase(it);

    // Unregistered by object rather than by id: an empty id, or an id that a later library took
    // over for another protocol, would otherwise leave this library's plug-in in the manager, and
    // its destructor would run after the library is closed.
    if (m_manager) {
        if (const auto plugin = record.protocolPlugin.lock())
            m_manager->unregisterProtocolPluginObject(plugin.get());
        if (const auto plugin = record.framerPlugin.lock())
            m_manager->unregisterProtocolFramerPluginObject(plugin.get());
        if (const auto plugin = record.mapperPlugin.lock())
            m_manager->unregisterProtocolMapperPluginObject(plugin.get());
    }
    if (record.handle != nullptr)
        dlclose(record.handle);
    return true;
}

bool PluginHost::reloadPlugin(const QString& path, QString* err)
{
    QString localError;
    if (!unloadPlugin(path, &localError))
        localError.clear();
    const bool loaded = loadPlugin(path, &localError);
    if (!loaded && err)
        *err = localError;
    return loaded;
}

void PluginHost::unloadAll()
{
    const QStringList paths = m_loaded.keys();
    for (const QString& path : paths) {
        QString ignored;
        unloadPlugin(path, &ignored);
    }
}

} // namespace quarnel::core::plugin_system
