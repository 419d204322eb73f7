/*
 * Keeps a registry of parser, framer and mapper plug-ins, each kind held in two hashes: one keyed
 * by plug-in id and one keyed by protocol. Every public method is a thin wrapper that passes its
 * kind's pair of hashes to one of the shared templates below. Registering writes both hashes.
 * Removal works either by id, through the protocol the found plug-in reports, or by object, by
 * sweeping every entry that holds that pointer. Snapshots turn the hashes into JSON arrays, and
 * the capabilities snapshot merges the three by-protocol hashes into one row per protocol.
 */
#include "core/plugin_system/PluginManager.h"

#include <QJsonObject>

namespace quarnel::core::plugin_system {

using core::models::ProtocolType;

namespace {

QString protocolTypeToString(ProtocolType protocol)
{
    return core::models::protocolTypeName(protocol);
}

// "protocol" carries the readable name and "protocolValue" the enum's integer, so a reader can
// match on either.
QJsonObject makePluginObject(const QString& category, const QString& pluginId, ProtocolType protocol)
{
    QJsonObject object;
    object.insert(QStringLiteral("category"), category);
    object.insert(QStringLiteral("pluginId"), pluginId);
    object.insert(QStringLiteral("protocol"), protocolTypeToString(protocol));
    object.insert(QStringLiteral("protocolValue"), static_cast<int>(protocol));
    return object;
}

// A plug-in's id may be a literal in its library's read-only data. A hash keeps the key of the
// first insertion under that id, so a key taken over as is would dangle once that library is
// closed while a later library's plug-in still sits under it. Keys therefore own their characters.
QString ownedCopy(const QString& text)
{
    return QString(text.constData(), text.size());
}

// The three kinds differ only in their interface, so each operation is written once here.

template <typename Plugin>
void registerPlugin(QHash<QString, std::shared_ptr<Plugin>>& byId,
                    QHash<ProtocolType, std::shared_ptr<Plugin>>& byType, std::shared_ptr<Plugin> plugin)
{
    // A null plug-in is ignored, so neither hash ever receives an empty pointer from here.
    if (!plugin)
        return;
    // QHash::insert replaces any plug-in already under this protocol; that earlier plug-in stays
    // under its own id in byId. Both this copy and the id read must come before the move into byId
    // two lines down.
    byType.insert(plugin->protocolType(), plugin);
    const QString id = ownedCopy(plugin->pluginId());
    byId.insert(id, std::move(plugin));
}

template <typename Plugin>
std::shared_ptr<Plugin> selectPlugin(const QHash<ProtocolType, std::shared_ptr<Plugin>>& byType,
                                     ProtocolType protocol)
{
    // value() returns an empty pointer when no plug-in serves the protocol, without adding an
    // entry to the hash.
    return byType.value(protocol);
}

template <typename Plugin>
void unregisterPlugin(QHash<QString, std::shared_ptr<Plugin>>& byId,
                      QHash<ProtocolType, std::shared_ptr<Plugin>>& byType, const QString& pluginId)
{
    const auto it = byId.constFind(pluginId);
    // An unknown id, or an id whose entry holds an empty pointer, leaves both hashes untouched.
    if (it == byId.constEnd() || !it.value())
        return;
    // Keep the object alive until both entries are gone; the last reference may run its destructor.
    const std::shared_ptr<Plugin> plugin = it.value();
    // This removes whatever the plug-in's protocol maps to right now, which may be a later plug-in
    // that replaced it there.
    byType.remove(plugin->protocolType());
    byId.remove(pluginId);
}

template <typename Key, typename Plugin>
void removeEntriesHolding(QHash<Key, std::shared_ptr<Plugin>>& hash, const Plugin* plugin)
{
    // Compares raw addresses, so every entry holding the object goes, whatever key it sits under.
    hash.removeIf([plugin](const auto& entry) { return entry.value().get() == plugin; });
}

template <typename Plugin>
void unregisterPluginObject(QHash<QString, std::shared_ptr<Plugin>>& byId,
                            QHash<ProtocolType, std::shared_ptr<Plugin>>& byType, const Plugin* plugin)
{
    // Without this check, a null pointer would match any entry that holds an empty pointer.
    if (plugin == nullptr)
        return;
    // Both hashes are swept, because after re-registrations the object may remain under keys where
    // the other hash no longer lists it.
    removeEntriesHolding(byType, plugin);
    removeEntriesHolding(byId, plugin);
}

template <typename Plugin>
QJsonArray pluginsSnapshot(const QHash<QString, std::shared_ptr<Plugin>>& byId, const QString& category)
{
    QJsonArray array;
    // Iterates by id, so a plug-in that lost its protocol slot to a later one is still listed; the
    // order is the hash's, not the order of registration.
    for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
        const ProtocolType protocol = it.value()->protocolType();
        array.append(makePluginObject(category, it.value()->pluginId(), protocol));
    }
    return array;
}

template <typename Plugin>
void fillCapabilityRows(QHash<ProtocolType, QJsonObject>& rows,
                        const QHash<ProtocolType, std::shared_ptr<Plugin>>& byType, const QString& key)
{
    for (auto it = byType.cbegin(); it != byType.cend(); ++it) {
        // The rows are shared by the three calls. The first kind that names a protocol creates its
        // row with all three ids empty, and each call fills only its own key. Example: a parser
        // for A and a framer for A and B give two rows, and B's parserPluginId stays "".
        auto row = rows.find(it.key());
        if (row == rows.end()) {
            QJsonObject fresh;
            fresh.insert(QStringLiteral("protocol"), protocolTypeToString(it.key()));
            fresh.insert(QStringLiteral("protocolValue"), static_cast<int>(it.key()));
            fresh.insert(QStringLiteral("parserPluginId"), QString());
            fresh.insert(QStringLiteral("framerPluginId"), QString());
            fresh.insert(QStringLiteral("mapperPluginId"), QString());
            // insert returns an iterator to the new row, so the write below reaches it.
            row = rows.insert(it.key(), fresh);
        }
        row.value().insert(key, it.value()->pluginId());
    }
}

} // namespace

void PluginManager::registerProtocolPlugin(std::shared_ptr<IProtocolPlugin> plugin)
{
    registerPlugin(m_protocolPluginsById, m_protocolPluginsByType, std::move(plugin));
}

std::shared_ptr<IProtocolPlugin> PluginManager::selectProtocolPlugin(ProtocolType protocol) const
{
    return selectPlugin(m_protocolPluginsByType, protocol);
}

void PluginManager::unregisterProtocolPlugin(const QString& pluginId)
{
    unregisterPlugin(m_protocolPluginsById, m_protocolPluginsByType, pluginId);
}

void PluginManager::unregisterProtocolPluginObject(const IProtocolPlugin* plugin)
{
    unregisterPluginObject(m_protocolPluginsById, m_protocolPluginsByType, plugin);
}

QStringList PluginManager::registeredProtocolPluginIds() const
{
    // Includes plug-ins displaced from their protocol by a later registration; the key order is
    // not specified.
    return m_protocolPluginsById.keys();
}

QJsonArray PluginManager::protocolPluginsSnapshot() const
{
    // The category string becomes each object's "category" field and tells the three snapshots
    // apart.
    return pluginsSnapshot(m_protocolPluginsById, QStringLiteral("parser"));
}

void PluginManager::registerProtocolFramerPlugin(std::shared_ptr<IProtocolFramerPlugin> plugin)
{
    registerPlugin(m_protocolFramerPluginsById, m_protocolFramerPluginsByType, std::move(plugin));
}

std::shared_ptr<IProtocolFramerPlugin> PluginManager::selectProtocolFramerPlugin(ProtocolType protocol) const
{
    return selectPlugin(m_protocolFramerPluginsByType, protocol);
}

void PluginManager::unregisterProtocolFramerPlugin(const QString& pluginId)
{
    unregisterPlugin(m_protocolFramerPluginsById, m_protocolFramerPluginsByType, pluginId);
}

void PluginManager::unregisterProtocolFramerPluginObject(const IProtocolFramerPlugin* plugin)
{
    unregisterPluginObject(m_protocolFramerPluginsById, m_protocolFramerPluginsByType, plugin);
}

QStringList PluginManager::registeredProtocolFramerPluginIds() const
{
    return m_protocolFramerPluginsById.keys();
}

QJsonArray PluginManager::protocolFramerPluginsSnapshot() const
{
    return pluginsSnapshot(m_protocolFramerPluginsById, QStringLiteral("framer"));
}

void PluginManager::registerProtocolMapperPlugin(std::shared_ptr<IProtocolMapperPlugin> plugin)
{
    registerPlugin(m_protocolMapperPluginsById, m_protocolMapperPluginsByType, std::move(plugin));
}

std::shared_ptr<IProtocolMapperPlugin> PluginManager::selectProtocolMapperPlugin(ProtocolType protocol) const
{
    return selectPlugin(m_protocolMapperPluginsByType, protocol);
}

void PluginManager::unregisterProtocolMapperPlugin(const QString& pluginId)
{
    unregisterPlugin(m_protocolMapperPluginsById, m_protocolMapperPluginsByType, pluginId);
}

void PluginManager::unregisterProtocolMapperPluginObject(const IProtocolMapperPlugin* plugin)
{
    unregisterPluginObject(m_protocolMapperPluginsById, m_protocolMapperPluginsByType, plugin);
}

QStringList PluginManager::registeredProtocolMapperPluginIds() const
{
    return m_protocolMapperPluginsById.keys();
}

QJsonArray PluginManager::protocolMapperPluginsSnapshot() const
{
    return pluginsSnapshot(m_protocolMapperPluginsById, QStringLiteral("mapper"));
}

QJsonArray PluginManager::protocolCapabilitiesSnapshot() const
{
    QHash<ProtocolType, QJsonObject> rows;
    // The three kinds fill the same rows in turn. The output order follows the rows hash, not the
    // protocol values.
    fillCapabilityRows(rows, m_protocolPluginsByType, QStringLiteral("parserPluginId"));
    fillCapabilityRows(rows, m_protocolFramerPluginsByType, QStringLiteral("framerPluginId"));
    fillCapabilityRows(rows, m_protocolMapperPluginsByType, QStringLiteral("mapperPluginId"));
    QJsonArray array;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        array.append(it.value());
    return array;
}

} // namespace quarnel::core::plugin_system
