// Pipeline threads look registers up while the HTTP API reloads the process-wide catalogue.
#include "core/metadata/ProfileRegistry.h"
#include "support/FreshPass.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using quarnel::core::metadata::ProfileRegistry;

namespace {

// Every mapping of one generation carries the generation's tag, so a reader can tell a torn catalogue
// (mappings of two files mixed, or a profile half filled) from a whole one.
QByteArray generation(const char* tag, int mappings)
{
    QByteArray list;
    for (int i = 0; i < mappings; ++i) {
        list += QByteArray(R"({"pointId": ")") + tag + R"(", "metadataId": ")" + tag + R"(", "registerAddress": )"
                + QByteArray::number(i) + R"(, "byteLength": 2},)";
    }
    list.chop(1);
    return QByteArray(R"({"catalogVersion": ")") + tag + R"(", "profiles": [
        {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [)" + list + R"(]},
        {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [)" + list + "]}]}";
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& contents)
{
    const QString path = dir.filePath(name);
    EXPECT_TRUE(quarnel::test::writeFile(path, contents));
    return path;
}

} // namespace

TEST(ProfileRegistryConcurrency, ReadersSeeWholeSnapshotsWhileTheCatalogueReloads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString paths[] = {
        writeFile(dir, QStringLiteral("a.json"), generation("a", 64)),
        writeFile(dir, QStringLiteral("b.json"), generation("b", 64)),
        dir.filePath(QStringLiteral("missing.json")),  // a failed load empties the catalogue
    };
    ProfileRegistry& registry = ProfileRegistry::instance();
    ASSERT_TRUE(registry.loadFromFile(paths[0]));

    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> lookups{0};

    const auto reader = [&](qint32 deviceId) {
        while (!done.load(std::memory_order_relaxed)) {
            const auto hit = registry.findModbusRegisterMapping(deviceId, QStringLiteral("modbus_rtu"), 63);
            if (hit && (hit->pointId != hit->metadataId || (hit->pointId != "a" && hit->pointId != "b")))
                faults.fetch_add(1);

            // A profile handed out by find stays whole and alive across the reloads that follow.
            const auto profile = registry.find(QStringLiteral("7"), QStringLiteral("modbus_rtu"));
            if (profile) {
                if (profile->mappings.size() != 64)
                    faults.fetch_add(1);
                for (const auto& mapping : profile->mappings) {
                    if (mapping.pointId != profile->mappings.front().pointId)
                        faults.fetch_add(1);
                }
            }
            const QString version = registry.catalogVersion();
            if (!version.isEmpty() && version != "a" && version != "b")
                faults.fetch_add(1);
            lookups.fetch_add(1, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> readers;
    readers.emplace_back(reader, 7);
    readers.emplace_back(reader, -1);

    const auto held = registry.find(QStringLiteral("*"), QStringLiteral("modbus_rtu"));
    ASSERT_NE(held, nullptr);
    for (int i = 0; i < 30; ++i) {
        // Each reload leaves a catalogue that a reader looks through before the next.
        if (!quarnel::test::waitForFreshPass(lookups, int(readers.size()))) {
            ADD_FAILURE() << "the readers stopped before reload " << i;
            break;
        }
        const QString& path = paths[i % 3];
        const bool loaded = registry.loadFromFile(path);
        EXPECT_EQ(loaded, i % 3 != 2);
    }
    done = true;
    for (std::thread& thread : readers)
        thread.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    // Held since before the reloads: still the first file's profile.
    EXPECT_EQ(held->mappings.size(), 64);
    EXPECT_EQ(held->mappings.back().pointId, QStringLiteral("a"));
    // The last load (i = 29) failed: nothing is found any more.
    EXPECT_TRUE(registry.empty());
    EXPECT_FALSE(registry.findModbusRegisterMapping(-1, QStringLiteral("modbus_rtu"), 63).has_value());
}

// The HTTP API's reload of a catalogue in use: a file that fails to load never empties the catalogue,
// so readers find a profile at every moment.
TEST(ProfileRegistryConcurrency, FailedReloadsNeverLeaveReadersWithoutProfiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString paths[] = {
        writeFile(dir, QStringLiteral("a.json"), generation("a", 16)),
        writeFile(dir, QStringLiteral("b.json"), generation("b", 16)),
        writeFile(dir, QStringLiteral("broken.json"), R"({"profiles": [)"),
        dir.filePath(QStringLiteral("missing.json")),
    };
    ProfileRegistry& registry = ProfileRegistry::instance();
    ASSERT_TRUE(registry.loadFromFile(paths[0]));

    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::atomic<long> lookups{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            if (!registry.findModbusRegisterMapping(7, QStringLiteral("modbus_rtu"), 15))
                misses.fetch_add(1);
            lookups.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 40; ++i) {
        if (!quarnel::test::waitForFreshPass(lookups, 1)) {
            ADD_FAILURE() << "the reader stopped before reload " << i;
            break;
        }
        QString error;
        const bool loaded = registry.reloadFromFile(paths[i % 4], &error);
        EXPECT_EQ(loaded, i % 4 < 2);
        EXPECT_EQ(error.isEmpty(), loaded);
    }
    done = true;
    reader.join();

    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    // The last successful reload was b.json; the failures after it changed nothing.
    EXPECT_EQ(registry.catalogVersion(), QStringLiteral("b"));
    EXPECT_TRUE(registry.lastError().isEmpty());
}
