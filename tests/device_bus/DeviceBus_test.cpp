#include "device_bus/DeviceBus.h"

#include <gtest/gtest.h>

namespace {

using quarnel::device_bus::DeviceBus;

TEST(DeviceBusTest, BeforeInitialisationAnswersAreEmptyAndPathsReplace)
{
    DeviceBus& bus = DeviceBus::instance();
    EXPECT_EQ(&bus, &DeviceBus::instance());
    EXPECT_EQ(bus.deviceTreeModel(), nullptr);
    EXPECT_FALSE(bus.findDeviceById(0).has_value());
    EXPECT_TRUE(bus.configPath().isEmpty());
    EXPECT_TRUE(bus.deviceTreePath().isEmpty());

    bus.setConfigPath("/a/daemon_config.json");
    bus.setConfigPath("/b/daemon_config.json");
    bus.setDeviceTreePath("/b/device_tree.json");
    EXPECT_EQ(bus.configPath(), "/b/daemon_config.json");
    EXPECT_EQ(bus.deviceTreePath(), "/b/device_tree.json");
}

} // namespace
