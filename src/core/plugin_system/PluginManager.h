#pragma once

#include "core/models/Types.h"
#include "core/plugin_system/IProtocolPlugin.h"

#include <QHash>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace quarnel::core::plugin_system {

// The registry of parser, framer and mapper plug-ins, each kind filed by plug-in id and by
// protocol. The two hashes of a kind need not agree: a later registration replaces an earlier one
// under the key they share and leaves it under the other key.
//
// No lock: every hash is written only while no other thread reads the manager (at start-up before
// the pipeline runs, at exit after it is gone); concurrent readers of unchanged hashes are safe.
class PluginManager {
public:
    void registerProtocolPlugin(std::shared_ptr<IProtocolPlugin> plugin);
    std::shared_ptr<IProtocolPlugin> selectProtocolPlugin(core::models::ProtocolType protocol) const;
    // Removes the id's entry and whatever entry its plug-in's protocol holds at this moment.
    void unregisterProtocolPlugin(const QString& pluginId);
    // Removes every entry, under any id or protocol, that holds this very object. The plug-in host
    // uses it so that nothing made by a library stays registered once the library is closed, even
    // when the object's id was empty or taken over by a plug-in of another library.
    void unregisterProtocolPluginObject(const IProtocolPlugin* plugin);
    QStringList registeredProtocolPluginIds() const;
    QJsonArray protocolPluginsSnapshot() const;

    void registerProtocolFramerPlugin(std::shared_ptr<IProtocolFramerPlugin> plugin);
    std::shared_ptr<IProtocolFramerPlugin> selectProtocolFramerPlugin(core::models::ProtocolType protocol) const;
    void unregisterProtocolFramerPlugin(const QString& pluginId);
    void unregisterProtocolFramerPluginObject(const IProtocolFramerPlugin* plugin);
    QStringList registeredProtocolFramerPluginIds() const;
    QJsonArray protocolFramerPluginsSnapshot() const;

    void registerProtocolMapperPlugin(std::shared_ptr<IProtocolMapperPlugin> plugin);
    std::shared_ptr<IProtocolMapperPlugin> selectProtocolMapperPlugin(core::models::ProtocolType protocol) const;
    void unregisterProtocolMapperPlugin(const QString& pluginId);
    void unregisterProtocolMapperPluginObject(const IProtocolMapperPlugin* plugin);
    QStringList registeredProtocolMapperPluginIds() const;
    QJsonArray protocolMapperPluginsSnapshot() const;

    // One row per protocol that any kind serves, naming the selected plug-in of each kind.
    QJsonArray protocolCapabilitiesSnapshot() const;

private:
    QHash<QString, std::shared_ptr<IProtocolPlugin>> m_protocolPluginsById;
    QHash<core::models::ProtocolType, std::shared_ptr<IProtocolPlugin>> m_protocolPluginsByType;
    QHash<QString, std::shared_ptr<IProtocolFramerPlugin>> m_protocolFramerPluginsById;
    QHash<core::models::ProtocolType, std::shared_ptr<IProtocolFramerPlugin>> m_protocolFramerPluginsByType;
    QHash<QString, std::shared_ptr<IProtocolMapperPlugin>> m_protocolMapperPluginsById;
    QHash<core::models::ProtocolType, std::shared_ptr<IProtocolMapperPlugin>> m_protocolMapperPluginsByType;
};

} // namespace quarnel::core::plugin_system
