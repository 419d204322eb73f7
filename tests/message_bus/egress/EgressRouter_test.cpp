/*
 * Checks how EgressRouter picks a device for a frame: by the endpoint hash the device was bound
 * under, with the last binding winning. It also checks that the payload slice reaches the driver,
 * and that a missing device, a bad payload or a failing driver each give false. FakeStreamDriver
 * records each write into a DriverLog shared with the test. The test can switch the log's result
 * between sends to make the driver fail. SerialDevice::writePayload is covered with and without a
 * driver.
 */
#include "message_bus/egress/EgressRouter.h"

#include "core/memory/MemoryPool.h"
#include "core/models/Types.h"
#include "devices/physical/SerialDevice.h"
#include "hardware/interfaces/IStreamDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::makeEndpointHash;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::devices::DeviceInfo;
using quarnel::devices::physical::SerialDevice;
using quarnel::hardware::interfaces::IStreamDriver;
using quarnel::message_bus::egress::EgressRouter;

// Records what reaches the driver and answers with a set result.
struct DriverLog {
    // One entry per Write call, in call order, holding the exact bytes passed.
    std::vector<std::vector<std::uint8_t>> writes;
    // Returned by every Write; a test sets it to false to make the device's write fail.
    bool result = true;
};

// The vector overload calls the pointer overload, so writes of either kind are logged the same
// way.
class FakeStreamDriver : public IStreamDriver {
public:
    explicit FakeStreamDriver(std::shared_ptr<DriverLog> log)
        : m_log(std::move(log))
    {
    }
    bool Open(const std::string&) override { return true; }
    void Close() override {}
    bool Write(const std::vector<std::uint8_t>& data) override { return Write(data.data(), data.size()); }
    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        m_log->writes.emplace_back(data, data + length);
        return m_log->result;
    }
    void SetReadCallback(ReadCallback) override {}
    void SetErrorCallback(ErrorCallback) override {}
    bool IsOpen() const override { return true; }

private:
    std::shared_ptr<DriverLog> m_log;
};

// Each device gets its own fake driver, but all of them log into the DriverLog passed in.
QSharedPointer<SerialDevice> makeDevice(const std::shared_ptr<DriverLog>& log, const QString& endpoint)
{
    SerialDevice::Config cfg{endpoint, 9600, 8, QStringLiteral("none"), 1, QStringLiteral("none")};
    return QSharedPointer<SerialDevice>::create(std::make_unique<FakeStreamDriver>(log), cfg, DeviceInfo{});
}

// The block holds 0x10 to 0x17, and the payload starts at offset 2 with length 3, so a correct
// send writes exactly 0x12 0x13 0x14; ignoring the offset would write 0x10 0x11 0x12 instead.
RawBusMessage frameFor(const std::shared_ptr<MemoryPool>& pool, quint32 endpointHash)
{
    RawBusMessage frame;
    frame.endpointHash = endpointHash;
    auto block = pool->allocate(8);
    for (int i = 0; i < 8; ++i)
        block->data[i] = static_cast<quint8>(0x10 + i);
    frame.payload = PayloadRef{block, 2, 3};
    return frame;
}

TEST(EgressRouter, SendsToTheDeviceBoundUnderTheFramesEndpoint)
{
    auto pool = std::make_shared<MemoryPool>(8, 4);
    const QString endpoint = QStringLiteral("/dev/ttyUSB0");
    auto log = std::make_shared<DriverLog>();
    EgressRouter router;

    // Nothing is bound yet, so no device matches the hash.
    EXPECT_FALSE(router.send(frameFor(pool, makeEndpointHash(endpoint))));

    router.bindSerialDevice(endpoint, makeDevice(log, endpoint));
    EXPECT_TRUE(router.send(frameFor(pool, makeEndpointHash(endpoint))));
    ASSERT_EQ(log->writes.size(), 1u);
    EXPECT_EQ(log->writes.front(), (std::vector<std::uint8_t>{0x12, 0x13, 0x14}));

    // A failing driver still gets the write (the count goes to 2), but send reports false.
    log->result = false;
    EXPECT_FALSE(router.send(frameFor(pool, makeEndpointHash(endpoint))));
    EXPECT_EQ(log->writes.size(), 2u);

    log->result = true;
    // A hash one off from the bound one matches no device and writes nothing.
    EXPECT_FALSE(router.send(frameFor(pool, makeEndpointHash(endpoint) + 1)));
    RawBusMessage invalid = frameFor(pool, makeEndpointHash(endpoint));
    // A length of 100 reaches past the 8-byte block, so send refuses without touching the driver
    // and the count stays at 2.
    invalid.payload.length = 100;
    EXPECT_FALSE(router.send(invalid));
    EXPECT_EQ(log->writes.size(), 2u);

    router.unbindSerialDevice(endpoint);
    router.unbindSerialDevice(endpoint); // nothing bound any more: no effect
    EXPECT_FALSE(router.send(frameFor(pool, makeEndpointHash(endpoint))));
    EXPECT_EQ(log->writes.size(), 2u);
}

// Both devices are bound under the same endpoint; only the later one receives the frame.
TEST(EgressRouter, SecondBindingOfAnEndpointReplacesTheFirst)
{
    auto pool = std::make_shared<MemoryPool>(8, 2);
    const QString endpoint = QStringLiteral("/dev/ttyS1");
    auto first = std::make_shared<DriverLog>();
    auto second = std::make_shared<DriverLog>();
    EgressRouter router;
    router.bindSerialDevice(endpoint, makeDevice(first, endpoint));
    router.bindSerialDevice(endpoint, makeDevice(second, endpoint));
    EXPECT_TRUE(router.send(frameFor(pool, makeEndpointHash(endpoint))));
    EXPECT_TRUE(first->writes.empty());
    EXPECT_EQ(second->writes.size(), 1u);
}

TEST(SerialDevice, WritePayloadGoesThroughTheDriver)
{
    auto log = std::make_shared<DriverLog>();
    auto device = makeDevice(log, QStringLiteral("/dev/ttyS0"));
    EXPECT_TRUE(device->writePayload(std::vector<std::uint8_t>{1, 2}));
    const std::uint8_t bytes[] = {3};
    EXPECT_TRUE(device->writePayload(bytes, 1));
    EXPECT_EQ(log->writes, (std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}));

    SerialDevice::Config cfg{QStringLiteral("/dev/ttyS0"), 9600, 8, QStringLiteral("none"), 1, QStringLiteral("none")};
    // A device built without a driver refuses both overloads instead of writing.
    SerialDevice withoutDriver(nullptr, cfg, DeviceInfo{});
    EXPECT_FALSE(withoutDriver.writePayload(bytes, 1));
    EXPECT_FALSE(withoutDriver.writePayload(std::vector<std::uint8_t>{1}));
}

} // namespace
