/*
 * Runs a stress test on the process-wide MappingRegistry. Two reader threads call find,
 * snapshotMappedKeys and status while the main thread upserts, removes, saves and reloads. Every
 * rule written for key k has domPath "point.k" and scale k, so a read that mixes fields of two
 * rules or keys is counted as inconsistent. The done flag is stored with release after the writer
 * loop and loaded with acquire by the readers, which are joined before the count is checked.
 */
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;

QString pathFor(quint64 key)
{
    return QStringLiteral("point.%1").arg(key);
}

// Parse workers look registers up while the main thread upserts, removes, saves and reloads the
// table; a lookup must always see a whole rule that belongs to its key.
TEST(MappingRegistryConcurrency, LookupsSeeWholeRulesWhileTheTableChanges)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("runtime_mappings.json"));
    auto& registry = MappingRegistry::instance();
    ASSERT_TRUE(quarnel::test::writeFile(file, R"({"catalogVersion": 1, "items": []})"));
    ASSERT_TRUE(registry.loadPersistedFile(file));

    constexpr quint64 kKeys = 64;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0};
    auto reader = [&](quint64 firstKey) {
        quint64 key = firstKey;
        while (!done.load(std::memory_order_acquire)) {
            // Cycles through keys 1 to 64: from 64 it wraps to 1. When the reader is back at
            // firstKey it has made one full pass, and it then checks the snapshot once.
            key = key % kKeys + 1;
            if (const auto rule = registry.find(key)) {
                if (rule->compositeKey != key || rule->domPath != pathFor(key) || rule->scale != double(key)) {
                    inconsistent.fetch_add(1);
                }
            }
            if (key == firstKey) {
                for (const auto& [k, domPath] : registry.snapshotMappedKeys()) {
                    if (domPath != pathFor(k)) {
                        inconsistent.fetch_add(1);
                    }
                }
                registry.status();
            }
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, 1);
    readers.emplace_back(reader, 33);

    qint64 lastVersion = registry.mappingCatalogVersion();
    for (int round = 0; round < 600; ++round) {
        const quint64 key = static_cast<quint64>(round) % kKeys + 1;
        MappingRule rule;
        rule.compositeKey = key;
        rule.domPath = pathFor(key);
        rule.scale = double(key);
        registry.upsert(rule);
        if (round % 4 == 0) {
            // Takes out a key 14 places ahead of the one just written, so round 0 writes key 1 and
            // removes key 15. Lookups therefore meet both present and missing keys.
            registry.remove((key + 13) % kKeys + 1);
        }
        // True at rounds 199, 399 and 599, so the file is saved and reloaded three times under
        // load.
        if (round % 200 == 199) {
            ASSERT_TRUE(registry.savePersistedFile(file));
            ASSERT_TRUE(registry.loadPersistedFile(file));
        }
        // Greater than lastVersion - 1 means the version may stay the same but never goes down.
        EXPECT_GT(registry.mappingCatalogVersion(), lastVersion - 1);
        lastVersion = registry.mappingCatalogVersion();
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(inconsistent.load(), 0);
}

} // namespace
