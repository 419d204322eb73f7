#include "device_bus/registry/DeviceRegistry.h"
#include "support/FreshPass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::device_bus::registry::DeviceRegistry;
using quarnel::devices::DeviceInfo;

// Parse workers look devices up while the main thread starts and stops them; every answer must be
// a whole record, never one torn by a concurrent replace or removal.
TEST(DeviceRegistryConcurrencyTest, FindByIdCopiesWholeRecordsWhileTheTableChanges)
{
    DeviceRegistry registry(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::atomic<long> passes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (int id = 0; id < 8; ++id) {
                    if (const auto info = registry.findById(id)) {
                        EXPECT_EQ(info->endpoint, QStringLiteral("/dev/ttyUSB%1").arg(info->id));
                        EXPECT_EQ(info->properties.value("gen").toInt(), info->address);
                        seen.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                (void)registry.listDevices();
                passes.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // The readers run through the whole run of changes, not only after its end.
        if (round % 100 == 0 && !quarnel::test::waitForFreshPass(passes, int(readers.size()))) {
            ADD_FAILURE() << "the readers stopped before round " << round;
            break;
        }
        DeviceInfo info;
        info.id = round % 8;
        info.endpoint = QStringLiteral("/dev/ttyUSB%1").arg(info.id);
        info.address = round;
        info.properties.insert("gen", round);
        registry.registerDevice(info);
        if (round % 3 == 0)
            registry.unregisterDevice((round + 4) % 8);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GT(seen.load(), 0);
}

} // namespace
