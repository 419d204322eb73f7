/*
 * Tests PluginManager's three separate registries, for parser, framer and mapper plug-ins, using
 * fake objects built in this process. Each registry keeps an entry per id and a selection per
 * protocol, and a later registration replaces the earlier one in both. Unregistering by id clears
 * that plug-in's protocol selection even when another id now holds it, while unregistering by
 * object removes only entries that point at that object. Typed tests run one set of checks over
 * all three kinds through small trait structs. A final test checks how
 * protocolCapabilitiesSnapshot joins the kinds into one row per protocol.
 */
#include "core/plugin_system/PluginManager.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>

namespace {

using quarnel::core::models::ProtocolType;
using namespace quarnel::core::plugin_system;

// Holds only an id and a protocol; these tests register, select and list plug-ins, so
// createSession just returns null.
class FakeParser : public IProtocolPlugin {
public:
    FakeParser(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    std::unique_ptr<IProtocolSession> createSession() override { return nullptr; }

private:
    QString m_id;
    ProtocolType m_protocol;
};

class FakeFramer : public IProtocolFramerPlugin {
public:
    FakeFramer(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    // No pool is needed, so binding one does nothing.
    void bindMemoryPool(std::shared_ptr<quarnel::core::memory::MemoryPool>) override {}
    std::unique_ptr<IProtocolFramerSession> createFramerSession(std::uint32_t, const QJsonObject&) override
    {
        return nullptr;
    }

private:
    QString m_id;
    ProtocolType m_protocol;
};

class FakeMapper : public IProtocolMapperPlugin {
public:
    FakeMapper(QString id, ProtocolType protocol) : m_id(std::move(id)), m_protocol(protocol) {}
    QString pluginId() const override { return m_id; }
    ProtocolType protocolType() const override { return m_protocol; }
    using IProtocolMapperPlugin::createMapperSession;
    // Overrides only the form without context; the using declaration above keeps the interface's
    // other overload from being hidden.
    std::unique_ptr<IProtocolMapperSession> createMapperSession() override { return nullptr; }

private:
    QString m_id;
    ProtocolType m_protocol;
};

// The three kinds share one algorithm; each kind's operations are reached through its traits.
struct ParserKind {
    using Plugin = IProtocolPlugin;
    // Each static member forwards to the PluginManager call for this kind, so a typed test names
    // the operation once for all kinds.
    static std::shared_ptr<Plugin> make(const QString& id, ProtocolType p) { return std::make_shared<FakeParser>(id, p); }
    static void add(PluginManager& m, std::shared_ptr<Plugin> p) { m.registerProtocolPlugin(std::move(p)); }
    static std::shared_ptr<Plugin> select(const PluginManager& m, ProtocolType p) { return m.selectProtocolPlugin(p); }
    static void remove(PluginManager& m, const QString& id) { m.unregisterProtocolPlugin(id); }
    static void removeObject(PluginManager& m, const Plugin* p) { m.unregisterProtocolPluginObject(p); }
    static QStringList ids(const PluginManager& m) { return m.registeredProtocolPluginIds(); }
    static QJsonArray snapshot(const PluginManager& m) { return m.protocolPluginsSnapshot(); }
    // Expected value of "category" in this kind's snapshot entries.
    static constexpr const char* category = "parser";
    // Key that holds this kind's id in a capability row.
    static constexpr const char* capabilityKey = "parserPluginId";
};

struct FramerKind {
    using Plugin = IProtocolFramerPlugin;
    static std::shared_ptr<Plugin> make(const QString& id, ProtocolType p) { return std::make_shared<FakeFramer>(id, p); }
    static void add(PluginManager& m, std::shared_ptr<Plugin> p) { m.registerProtocolFramerPlugin(std::move(p)); }
    static std::shared_ptr<Plugin> select(const PluginManager& m, ProtocolType p) { return m.selectProtocolFramerPlugin(p); }
    static void remove(PluginManager& m, const QString& id) { m.unregisterProtocolFramerPlugin(id); }
    static void removeObject(PluginManager& m, const Plugin* p) { m.unregisterProtocolFramerPluginObject(p); }
    static QStringList ids(const PluginManager& m) { return m.registeredProtocolFramerPluginIds(); }
    static QJsonArray snapshot(const PluginManager& m) { return m.protocolFramerPluginsSnapshot(); }
    static constexpr const char* category = "framer";
    static constexpr const char* capabilityKey = "framerPluginId";
};

struct MapperKind {
    using Plugin = IProtocolMapperPlugin;
    static std::shared_ptr<Plugin> make(const QString& id, ProtocolType p) { return std::make_shared<FakeMapper>(id, p); }
    static void add(PluginManager& m, std::shared_ptr<Plugin> p) { m.registerProtocolMapperPlugin(std::move(p)); }
    static std::shared_ptr<Plugin> select(const PluginManager& m, ProtocolType p) { return m.selectProtocolMapperPlugin(p); }
    static void remove(PluginManager& m, const QString& id) { m.unregisterProtocolMapperPlugin(id); }
    static void removeObject(PluginManager& m, const Plugin* p) { m.unregisterProtocolMapperPluginObject(p); }
    static QStringList ids(const PluginManager& m) { return m.registeredProtocolMapperPluginIds(); }
    static QJsonArray snapshot(const PluginManager& m) { return m.protocolMapperPluginsSnapshot(); }
    static constexpr const char* category = "mapper";
    static constexpr const char* capabilityKey = "mapperPluginId";
};

// Builds an expected capability row; an empty string marks a kind with no plug-in selected for
// that protocol.
QJsonObject capabilityRow(const QString& protocol, int value, const QString& parser, const QString& framer,
                          const QString& mapper)
{
    return QJsonObject{{"protocol", protocol},      {"protocolValue", value},
                       {"parserPluginId", parser}, {"framerPluginId", framer},
                       {"mapperPluginId", mapper}};
}

// Rows come in hash order; tests compare them by protocol value.
QJsonObject rowFor(const QJsonArray& rows, int protocolValue)
{
    // Returns an empty object when no row matches, so a missing row fails the comparison instead
    // of throwing.
    for (const auto& row : rows) {
        if (row.toObject().value("protocolValue").toInt() == protocolValue)
            return row.toObject();
    }
    return {};
}

// One fixture per kind, each with a fresh manager, so the typed tests never share registrations.
template <typename Kind>
class PluginManagerKindTest : public ::testing::Test {
protected:
    // Builds the row this kind alone produces. For example, ParserKind with MODBUS_RTU and "p1"
    // gives protocol "MODBUS_RTU", protocolValue 1, parserPluginId "p1", and empty framer and
    // mapper ids.
    QJsonObject expectedRow(ProtocolType protocol, const QString& id) const
    {
        QJsonObject row = capabilityRow(quarnel::core::models::protocolTypeName(protocol),
                                        static_cast<int>(protocol), "", "", "");
        // Replaces this kind's empty id with the expected one.
        row.insert(Kind::capabilityKey, id);
        return row;
    }

    PluginManager manager;
};

using Kinds = ::testing::Types<ParserKind, FramerKind, MapperKind>;
// Runs every typed test once for each of the three kinds.
TYPED_TEST_SUITE(PluginManagerKindTest, Kinds);

TYPED_TEST(PluginManagerKindTest, RegisteredPluginIsSelectedListedAndSnapshotted)
{
    using K = TypeParam;
    auto plugin = K::make("p1", ProtocolType::MODBUS_RTU);
    K::add(this->manager, plugin);

    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), plugin);
    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_TCP), nullptr) << "no fallback to another protocol";
    EXPECT_EQ(K::ids(this->manager), QStringList{"p1"});
    // A per-kind snapshot entry has exactly these four keys.
    const QJsonObject entry{{"category", K::category}, {"pluginId", "p1"}, {"protocol", "MODBUS_RTU"},
                            {"protocolValue", 1}};
    EXPECT_EQ(K::snapshot(this->manager), QJsonArray{entry});
    EXPECT_EQ(this->manager.protocolCapabilitiesSnapshot(),
              QJsonArray{this->expectedRow(ProtocolType::MODBUS_RTU, "p1")});
}

TYPED_TEST(PluginManagerKindTest, EmptyPointerAndUnknownIdChangeNothing)
{
    using K = TypeParam;
    auto plugin = K::make("p1", ProtocolType::MODBUS_RTU);
    K::add(this->manager, plugin);
    // A null plug-in is ignored rather than registered.
    K::add(this->manager, nullptr);
    K::remove(this->manager, "not_there");
    // A null object pointer matches no entry.
    K::removeObject(this->manager, nullptr);

    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), plugin);
    EXPECT_EQ(K::ids(this->manager), QStringList{"p1"});
    // Still exactly one row, for MODBUS_RTU.
    EXPECT_EQ(this->manager.protocolCapabilitiesSnapshot().size(), 1);
}

TYPED_TEST(PluginManagerKindTest, TwoIdsForOneProtocolSelectTheLaterButListBoth)
{
    using K = TypeParam;
    auto earlier = K::make("earlier", ProtocolType::MODBUS_RTU);
    auto later = K::make("later", ProtocolType::MODBUS_RTU);
    K::add(this->manager, earlier);
    K::add(this->manager, later);

    // The later registration replaces the protocol selection.
    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), later);
    QStringList ids = K::ids(this->manager);
    // Sorted so the check does not depend on listing order.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"earlier", "later"}));
    EXPECT_EQ(K::snapshot(this->manager).size(), 2);
    EXPECT_EQ(this->manager.protocolCapabilitiesSnapshot(),
              QJsonArray{this->expectedRow(ProtocolType::MODBUS_RTU, "later")});

    // Unregistering the earlier one takes the protocol entry it no longer holds.
    K::remove(this->manager, "earlier");
    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), nullptr);
    EXPECT_EQ(K::ids(this->manager), QStringList{"later"});
    EXPECT_EQ(K::snapshot(this->manager).size(), 1);
    // With no selection left for any protocol, no capability row remains, even though "later" is
    // still listed.
    EXPECT_TRUE(this->manager.protocolCapabilitiesSnapshot().isEmpty());
}

TYPED_TEST(PluginManagerKindTest, OneIdForTwoProtocolsListsTheLaterButSelectsBoth)
{
    using K = TypeParam;
    auto rtu = K::make("same", ProtocolType::MODBUS_RTU);
    auto can = K::make("same", ProtocolType::CAN_OPEN);
    K::add(this->manager, rtu);
    K::add(this->manager, can);

    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), rtu);
    EXPECT_EQ(K::select(this->manager, ProtocolType::CAN_OPEN), can);
    // The second registration replaced the id entry, so the id is listed once.
    EXPECT_EQ(K::ids(this->manager), QStringList{"same"});
    const QJsonArray snapshot = K::snapshot(this->manager);
    ASSERT_EQ(snapshot.size(), 1);
    // The single id entry now points at the CAN_OPEN object.
    EXPECT_EQ(snapshot.at(0).toObject().value("protocol"), "CAN_OPEN");
    const QJsonArray rows = this->manager.protocolCapabilitiesSnapshot();
    // Both protocol selections stay, so each gets its own row.
    EXPECT_EQ(rows.size(), 2);
    // 1 and 5 are the numeric values of MODBUS_RTU and CAN_OPEN.
    EXPECT_EQ(rowFor(rows, 1), this->expectedRow(ProtocolType::MODBUS_RTU, "same"));
    EXPECT_EQ(rowFor(rows, 5), this->expectedRow(ProtocolType::CAN_OPEN, "same"));
}

TYPED_TEST(PluginManagerKindTest, UnregisteringAnObjectRemovesOnlyItsOwnEntries)
{
    using K = TypeParam;
    // "same"/RTU lost its id entry to "same"/CAN; "other"/TCP is unrelated.
    auto rtu = K::make("same", ProtocolType::MODBUS_RTU);
    auto can = K::make("same", ProtocolType::CAN_OPEN);
    auto tcp = K::make("other", ProtocolType::MODBUS_TCP);
    for (const auto& p : {rtu, can, tcp})
        K::add(this->manager, p);
    // The weak pointer keeps the object observable after the test drops its own reference.
    std::weak_ptr<typename K::Plugin> watch = rtu;
    // From here the manager holds the only strong reference to the RTU object.
    rtu.reset();

    // Removal by address: the RTU object still holds the MODBUS_RTU selection but no longer holds
    // the id entry.
    K::removeObject(this->manager, watch.lock().get());
    EXPECT_TRUE(watch.expired()) << "the manager keeps no reference to the object";
    // Only the RTU selection pointed at this object, so the CAN_OPEN and MODBUS_TCP selections
    // stay.
    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_RTU), nullptr);
    EXPECT_EQ(K::select(this->manager, ProtocolType::CAN_OPEN), can);
    EXPECT_EQ(K::select(this->manager, ProtocolType::MODBUS_TCP), tcp);
    QStringList ids = K::ids(this->manager);
    ids.sort();
    // The id "same" stays listed because its entry points at the CAN_OPEN object.
    EXPECT_EQ(ids, (QStringList{"other", "same"}));

    // This object holds both the CAN_OPEN selection and the id entry, so both go.
    K::removeObject(this->manager, can.get());
    EXPECT_EQ(K::select(this->manager, ProtocolType::CAN_OPEN), nullptr);
    EXPECT_EQ(K::ids(this->manager), QStringList{"other"});
}

TYPED_TEST(PluginManagerKindTest, ProtocolsOutsideTheKnownOnesAreNamedUnknown)
{
    using K = TypeParam;
    struct Case {
        ProtocolType protocol;
        int value;
    };
    // Checks 0 (UNKNOWN) and 42, a value outside the named protocols.
    for (const Case c : {Case{ProtocolType::UNKNOWN, 0}, Case{static_cast<ProtocolType>(42), 42}}) {
        // A fresh manager per case keeps the two registrations from replacing each other.
        PluginManager manager;
        auto plugin = K::make("odd", c.protocol);
        K::add(manager, plugin);
        EXPECT_EQ(K::select(manager, c.protocol), plugin) << c.value;
        // Both values are named "UNKNOWN", but protocolValue keeps the raw number.
        const QJsonObject entry{{"category", K::category}, {"pluginId", "odd"}, {"protocol", "UNKNOWN"},
                                {"protocolValue", c.value}};
        EXPECT_EQ(K::snapshot(manager), QJsonArray{entry}) << c.value;
        QJsonObject row = capabilityRow("UNKNOWN", c.value, "", "", "");
        row.insert(K::capabilityKey, "odd");
        EXPECT_EQ(manager.protocolCapabilitiesSnapshot(), QJsonArray{row}) << c.value;
    }
}

TEST(PluginManagerTest, CapabilityRowsJoinTheKindsPerProtocol)
{
    PluginManager manager;
    // With no registrations, the snapshot has no rows.
    EXPECT_TRUE(manager.protocolCapabilitiesSnapshot().isEmpty());

    manager.registerProtocolFramerPlugin(std::make_shared<FakeFramer>("modbus_rtu_framer", ProtocolType::MODBUS_RTU));
    // A protocol with only a framer still gets a row, with the other two ids empty.
    EXPECT_EQ(manager.protocolCapabilitiesSnapshot(),
              QJsonArray{capabilityRow("MODBUS_RTU", 1, "", "modbus_rtu_framer", "")});

    manager.registerProtocolPlugin(std::make_shared<FakeParser>("modbus_rtu", ProtocolType::MODBUS_RTU));
    manager.registerProtocolMapperPlugin(std::make_shared<FakeMapper>("modbus_rtu_mapper", ProtocolType::MODBUS_RTU));
    manager.registerProtocolMapperPlugin(std::make_shared<FakeMapper>("can_mapper", ProtocolType::CAN_OPEN));
    const QJsonArray rows = manager.protocolCapabilitiesSnapshot();
    EXPECT_EQ(rows.size(), 2);
    EXPECT_EQ(rowFor(rows, 1), capabilityRow("MODBUS_RTU", 1, "modbus_rtu", "modbus_rtu_framer", "modbus_rtu_mapper"));
    // CAN_OPEN has only a mapper, so its row holds only that id.
    EXPECT_EQ(rowFor(rows, 5), capabilityRow("CAN_OPEN", 5, "", "", "can_mapper"));

    // Kinds are kept apart: one id may name a plug-in of each kind.
    manager.unregisterProtocolMapperPlugin("modbus_rtu");
    manager.unregisterProtocolFramerPlugin("modbus_rtu");
    // Neither registry had a plug-in with the id "modbus_rtu", so both selections stay.
    EXPECT_NE(manager.selectProtocolMapperPlugin(ProtocolType::MODBUS_RTU), nullptr);
    EXPECT_NE(manager.selectProtocolFramerPlugin(ProtocolType::MODBUS_RTU), nullptr);
    // The parser registry does hold this id, so the parser column of the MODBUS_RTU row empties.
    manager.unregisterProtocolPlugin("modbus_rtu");
    EXPECT_EQ(rowFor(manager.protocolCapabilitiesSnapshot(), 1),
              capabilityRow("MODBUS_RTU", 1, "", "modbus_rtu_framer", "modbus_rtu_mapper"));
}

} // namespace
