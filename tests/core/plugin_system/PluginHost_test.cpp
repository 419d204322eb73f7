/*
 * Tests PluginHost, which opens shared libraries by path, registers the parser, framer and mapper
 * objects their factories return in a shared PluginManager, and removes them again when it closes
 * the library. Each test loads the test libraries whose paths come from the build macros below. It
 * then checks the manager's selections, id lists and capability snapshot, and asks the dynamic
 * loader whether each library is still mapped. TearDown unloads everything and requires all five
 * libraries to be unmapped, so a test that leaves a handle open fails there. Error out-parameters
 * start at a sentinel to show that a successful call leaves them untouched.
 */
#include "core/plugin_system/PluginHost.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace {

using quarnel::core::models::ProtocolType;
using namespace quarnel::core::plugin_system;

const QString kAbiV1 = QStringLiteral(QUARNEL_TEST_PLUGIN_ABIV1);
const QString kAbiV2 = QStringLiteral(QUARNEL_TEST_PLUGIN_ABIV2);
const QString kMapperOnly = QStringLiteral(QUARNEL_TEST_PLUGIN_MAPPERONLY);
const QString kNoEntry = QStringLiteral(QUARNEL_TEST_PLUGIN_NOENTRY);
const QString kEmptyId = QStringLiteral(QUARNEL_TEST_PLUGIN_EMPTYID);
const QString kSentinel = QStringLiteral("untouched");

// Whether the dynamic loader still has the library mapped (asks without loading it).
bool isMapped(const QString& path)
{
    // RTLD_NOLOAD makes dlopen return a handle only for a library that is already loaded, and a
    // null result means it is not.
    void* handle = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    // The probe's handle still counts as a reference, so it is closed again; otherwise the check
    // itself would keep the library mapped.
    dlclose(handle);
    return true;
}

void expectManagerEmpty(const PluginManager& manager)
{
    // Casts 0 through 6 to ProtocolType, which covers UNKNOWN (0), MODBUS_RTU (1) and CAN_OPEN (5)
    // used by the test libraries; the streamed value names the protocol in a failure.
    for (int value = 0; value <= 6; ++value) {
        const auto protocol = static_cast<ProtocolType>(value);
        EXPECT_EQ(manager.selectProtocolPlugin(protocol), nullptr) << value;
        EXPECT_EQ(manager.selectProtocolFramerPlugin(protocol), nullptr) << value;
        EXPECT_EQ(manager.selectProtocolMapperPlugin(protocol), nullptr) << value;
    }
    EXPECT_TRUE(manager.registeredProtocolPluginIds().isEmpty());
    EXPECT_TRUE(manager.registeredProtocolFramerPluginIds().isEmpty());
    EXPECT_TRUE(manager.registeredProtocolMapperPluginIds().isEmpty());
    EXPECT_TRUE(manager.protocolCapabilitiesSnapshot().isEmpty());
}

class PluginHostTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the manager still exists while the
        // host removes plug-ins. The loop checks all five libraries, including ones the test never
        // loaded.
        host.unloadAll();
        for (const QString& path : {kAbiV1, kAbiV2, kMapperOnly, kNoEntry, kEmptyId})
            EXPECT_FALSE(isMapped(path)) << path.toStdString();
    }

    // Shared with the host, which registers into it, while the tests query it directly.
    std::shared_ptr<PluginManager> manager = std::make_shared<PluginManager>();
    // Declared after the manager, so it is constructed with it and destroyed before it.
    PluginHost host{manager};
};

TEST_F(PluginHostTest, LoadsAllThreeKindsAndUnloadsThemAgain)
{
    // Any change from the sentinel would mean the successful load wrote an error.
    QString err = kSentinel;
    ASSERT_TRUE(host.loadPlugin(kAbiV1, &err));
    EXPECT_EQ(err, kSentinel);
    EXPECT_TRUE(isMapped(kAbiV1));

    {
        // Used through the interfaces across the library boundary, and released before unloading.
        auto parser = manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU);
        auto framer = manager->selectProtocolFramerPlugin(ProtocolType::MODBUS_RTU);
        auto mapper = manager->selectProtocolMapperPlugin(ProtocolType::MODBUS_RTU);
        // Stops the test if any kind is missing; TearDown still unloads the library.
        ASSERT_TRUE(parser && framer && mapper);
        EXPECT_EQ(parser->pluginId(), "test_parser");
        EXPECT_EQ(framer->pluginId(), "test_framer");
        EXPECT_EQ(mapper->pluginId(), "shared_mapper");
        auto session = parser->createSession();
        ASSERT_NE(session, nullptr);
        quarnel::message_bus::pipeline::protocol::ProtocolEnvelope envelope;
        EXPECT_FALSE(session->parse(quarnel::core::models::RawBusMessage{}, envelope));
        // Both arguments are arbitrary; the library's framer ignores them and returns a session.
        EXPECT_NE(framer->createFramerSession(7, QJsonObject{}), nullptr);
        // The library's mapper implements only the form without context; the default serves this one.
        EXPECT_NE(mapper->createMapperSession(MapperSessionContext{}), nullptr);
    }
    // One row per protocol, holding each kind's selected id; 1 is MODBUS_RTU's numeric value.
    const QJsonObject row{{"protocol", "MODBUS_RTU"},
                          {"protocolValue", 1},
                          {"parserPluginId", "test_parser"},
                          {"framerPluginId", "test_framer"},
                          {"mapperPluginId", "shared_mapper"}};
    EXPECT_EQ(manager->protocolCapabilitiesSnapshot(), QJsonArray{row});

    // All three objects came from this library, so unloading it must leave the manager empty and
    // the library unmapped.
    ASSERT_TRUE(host.unloadPlugin(kAbiV1, &err));
    EXPECT_EQ(err, kSentinel);
    expectManagerEmpty(*manager);
    EXPECT_FALSE(isMapped(kAbiV1));
}

TEST_F(PluginHostTest, WrongAbiVersionIsRefusedBeforeAnyFactoryRuns)
{
    ::unsetenv("QUARNEL_TEST_ABI_V2_FACTORY_CALLED");
    for (int attempt = 0; attempt < 2; ++attempt) { // not recorded, so the second try starts afresh
        QString err;
        EXPECT_FALSE(host.loadPlugin(kAbiV2, &err)) << attempt;
        // The host reports the version refusal with this fixed string.
        EXPECT_EQ(err, "abi_mismatch") << attempt;
        // The refused library is closed again rather than kept open.
        EXPECT_FALSE(isMapped(kAbiV2)) << attempt;
    }
    // No factory ran on either attempt, so the version was checked before any factory was looked
    // up.
    EXPECT_EQ(std::getenv("QUARNEL_TEST_ABI_V2_FACTORY_CALLED"), nullptr);
    expectManagerEmpty(*manager);
}

TEST_F(PluginHostTest, LibrariesOfferingFewerKindsLoad)
{
    // Mapper only, without a version function: counts as version 1.
    ASSERT_TRUE(host.loadPlugin(kMapperOnly));
    EXPECT_EQ(manager->registeredProtocolMapperPluginIds(), QStringList{"shared_mapper"});
    // CAN_OPEN is the protocol of the mapper-only library's mapper.
    EXPECT_NE(manager->selectProtocolMapperPlugin(ProtocolType::CAN_OPEN), nullptr);
    EXPECT_TRUE(manager->registeredProtocolPluginIds().isEmpty());
    EXPECT_TRUE(manager->registeredProtocolFramerPluginIds().isEmpty());
    EXPECT_TRUE(host.unloadPlugin(kMapperOnly));
    expectManagerEmpty(*manager);

    // No entry point at all: loaded, nothing registered, and still unloadable.
    QString err = kSentinel;
    ASSERT_TRUE(host.loadPlugin(kNoEntry, &err));
    EXPECT_EQ(err, kSentinel);
    expectManagerEmpty(*manager);
    // A library that registers nothing is still recorded and kept open, which is why the unload
    // below succeeds.
    EXPECT_TRUE(isMapped(kNoEntry));
    EXPECT_TRUE(host.unloadPlugin(kNoEntry, &err));
    EXPECT_FALSE(isMapped(kNoEntry));
}

TEST_F(PluginHostTest, MissingFileReportsTheLoadersOwnMessage)
{
    const QString missing = QDir::temp().filePath("quarnel_no_such_plugin.so");
    // Opening the same missing path directly captures the loader's message, which dlerror returns
    // once and then clears.
    ASSERT_EQ(dlopen(missing.toUtf8().constData(), RTLD_NOW), nullptr);
    const QString loaderMessage = QString::fromUtf8(dlerror());

    QString err;
    EXPECT_FALSE(host.loadPlugin(missing, &err));
    // The host passes the loader's text through unchanged.
    EXPECT_EQ(err, loaderMessage);
    EXPECT_FALSE(err.isEmpty());
    // A failed load records nothing, so unloading the same path finds nothing under it.
    EXPECT_FALSE(host.unloadPlugin(missing, &err)) << "nothing was recorded";
    EXPECT_EQ(err, "not_loaded");
}

TEST_F(PluginHostTest, FailuresWithoutAnErrorOutParameterStillReturnFalse)
{
    // A host without a manager refuses every load.
    PluginHost orphan{nullptr};
    EXPECT_FALSE(orphan.loadPlugin(kAbiV1));
    EXPECT_FALSE(isMapped(kAbiV1)) << "nothing is opened without a manager";
    QString err;
    EXPECT_FALSE(orphan.loadPlugin(kAbiV1, &err));
    EXPECT_EQ(err, "plugin_manager_null");

    // Each of these failures also leaves the manager untouched.
    EXPECT_FALSE(host.loadPlugin(kAbiV2));
    EXPECT_FALSE(host.loadPlugin(QDir::temp().filePath("quarnel_no_such_plugin.so")));
    EXPECT_FALSE(host.unloadPlugin(kAbiV1));
    EXPECT_FALSE(host.reloadPlugin(kAbiV2));
    expectManagerEmpty(*manager);
}

TEST_F(PluginHostTest, SamePathLoadsOnceButAnotherPathTextLoadsAgain)
{
    ASSERT_TRUE(host.loadPlugin(kAbiV1));
    const IProtocolPlugin* first = manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU).get();

    QString err = kSentinel;
    EXPECT_TRUE(host.loadPlugin(kAbiV1, &err));
    EXPECT_EQ(err, kSentinel);
    // A second load of the same path text succeeds without replacing the objects from the first.
    EXPECT_EQ(manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU).get(), first) << "factories not called again";

    const QFileInfo file(kAbiV1);
    // Names the same file with "/./" inserted. The host keys its records on the path text, so this
    // counts as a new library and its factories run again.
    const QString otherText = file.absolutePath() + "/./" + file.fileName();
    ASSERT_TRUE(host.loadPlugin(otherText));
    std::weak_ptr<IProtocolPlugin> second = manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU);
    // The weak pointer observes the new parser without keeping it alive.
    EXPECT_NE(second.lock().get(), first) << "a second path text is a second library";

    // Unloading the first text leaves the second text's plug-ins, which its open handle keeps usable.
    EXPECT_TRUE(host.unloadPlugin(kAbiV1));
    // The later registration holds the protocol's selection, and it survives removal of the first
    // text's objects.
    EXPECT_EQ(manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU), second.lock());
    EXPECT_EQ(manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU)->pluginId(), "test_parser");
    // Both texts name one file, and the second text's handle keeps it mapped.
    EXPECT_TRUE(isMapped(kAbiV1));

    EXPECT_TRUE(host.unloadPlugin(otherText));
    // The manager held the last reference, so unloading destroyed the object.
    EXPECT_TRUE(second.expired());
    expectManagerEmpty(*manager);
}

TEST_F(PluginHostTest, PluginWithEmptyIdLeavesWithItsLibrary)
{
    ASSERT_TRUE(host.loadPlugin(kEmptyId));
    // The weak pointer lets the test see when the object is destroyed.
    std::weak_ptr<IProtocolPlugin> plugin = manager->selectProtocolPlugin(ProtocolType::MODBUS_TCP);
    ASSERT_FALSE(plugin.expired());
    // An empty id is still listed, as one empty string.
    EXPECT_EQ(manager->registeredProtocolPluginIds(), QStringList{QString()});

    EXPECT_TRUE(host.unloadPlugin(kEmptyId));
    EXPECT_TRUE(plugin.expired()) << "destroyed while its code was still loaded";
    expectManagerEmpty(*manager);
}

TEST_F(PluginHostTest, PluginWhoseIdAnotherLibraryTookLeavesWithItsLibrary)
{
    // Both libraries name their mapper "shared_mapper", for CAN_OPEN and MODBUS_RTU.
    ASSERT_TRUE(host.loadPlugin(kMapperOnly));
    // The mapper-only library's mapper registers under the id "shared_mapper" for CAN_OPEN.
    std::weak_ptr<IProtocolMapperPlugin> canMapper = manager->selectProtocolMapperPlugin(ProtocolType::CAN_OPEN);
    ASSERT_TRUE(host.loadPlugin(kAbiV1));
    // The later registration from the ABI v1 library takes the id but not the CAN_OPEN selection.
    ASSERT_FALSE(canMapper.expired()) << "still selected for its protocol";

    EXPECT_TRUE(host.unloadPlugin(kMapperOnly));
    // The object is removed even though its id entry now belongs to the other library's mapper.
    EXPECT_TRUE(canMapper.expired());
    EXPECT_EQ(manager->selectProtocolMapperPlugin(ProtocolType::CAN_OPEN), nullptr);
    EXPECT_NE(manager->selectProtocolMapperPlugin(ProtocolType::MODBUS_RTU), nullptr);
    // Only the ABI v1 library's mapper remains, under the shared id and MODBUS_RTU.
    EXPECT_EQ(manager->registeredProtocolMapperPluginIds(), QStringList{"shared_mapper"});
    EXPECT_FALSE(isMapped(kMapperOnly));
}

TEST_F(PluginHostTest, ReloadLoadsAnewAndReportsOnlyTheLoad)
{
    QString err;
    // The reload's unload fails for a path that was never loaded, but the load still succeeds.
    EXPECT_TRUE(host.reloadPlugin(kAbiV1, &err)) << "never loaded before";
    // The failed unload writes nothing into err.
    EXPECT_TRUE(err.isEmpty());
    std::weak_ptr<IProtocolPlugin> before = manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU);

    EXPECT_TRUE(host.reloadPlugin(kAbiV1, &err));
    // The reload destroyed the first load's objects before creating new ones.
    EXPECT_TRUE(before.expired());
    EXPECT_NE(manager->selectProtocolPlugin(ProtocolType::MODBUS_RTU), nullptr);

    EXPECT_FALSE(host.reloadPlugin(kAbiV2, &err));
    EXPECT_EQ(err, "abi_mismatch") << "the failed unload of a path never loaded is not reported";
}

TEST_F(PluginHostTest, UnloadAllAndDestructionEmptyTheManager)
{
    // Loads every library except ABI v2, which is always refused.
    for (const QString& path : {kAbiV1, kMapperOnly, kNoEntry, kEmptyId})
        ASSERT_TRUE(host.loadPlugin(path)) << path.toStdString();
    host.unloadAll();
    expectManagerEmpty(*manager);

    {
        // The daemon's order at exit: the host goes first, the manager after it.
        PluginHost scoped{manager};
        for (const QString& path : {kAbiV1, kMapperOnly, kEmptyId})
            ASSERT_TRUE(scoped.loadPlugin(path)) << path.toStdString();
    }
    // Destroying the host removes its plug-ins from the manager, which outlives it.
    expectManagerEmpty(*manager);
    for (const QString& path : {kAbiV1, kMapperOnly, kEmptyId})
        EXPECT_FALSE(isMapped(path)) << path.toStdString();
}

} // namespace
