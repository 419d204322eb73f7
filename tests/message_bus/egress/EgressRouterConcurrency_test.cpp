/*
 * Checks that EgressRouter::send, looping on a second thread, and bind/unbind of the same endpoint
 * on the main thread can interleave without a successful send going unwritten. Every device shares
 * one write counter through CountingDriver, so when the loop ends the number of sends reported as
 * successful must equal the number of driver writes. The two threads share the router, the done
 * flag and that counter, and the main thread sets done only after its last unbind.
 */
#include "message_bus/egress/EgressRouter.h"

#include "core/memory/MemoryPool.h"
#include "core/models/Types.h"
#include "devices/physical/SerialDevice.h"
#include "hardware/interfaces/IStreamDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::makeEndpointHash;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::devices::DeviceInfo;
using quarnel::devices::physical::SerialDevice;
using quarnel::hardware::interfaces::IStreamDriver;
using quarnel::message_bus::egress::EgressRouter;

// Counts every Write across all device instances in one shared atomic and always succeeds, so each
// successful send adds exactly one.
class CountingDriver : public IStreamDriver {
public:
    explicit CountingDriver(std::shared_ptr<std::atomic<int>> writes)
        : m_writes(std::move(writes))
    {
    }
    bool Open(const std::string&) override { return true; }
    void Close() override {}
    bool Write(const std::vector<std::uint8_t>& data) override { return Write(data.data(), data.size()); }
    bool Write(const std::uint8_t*, std::size_t) override
    {
        m_writes->fetch_add(1);
        return true;
    }
    void SetReadCallback(ReadCallback) override {}
    void SetErrorCallback(ErrorCallback) override {}
    bool IsOpen() const override { return true; }

private:
    std::shared_ptr<std::atomic<int>> m_writes;
};

// The egress thread sends while the main thread binds and unbinds: a device unbound during a
// send must stay alive until that send has written.
TEST(EgressRouterConcurrency, SendWhileBindingAndUnbinding)
{
    auto pool = std::make_shared<MemoryPool>(8, 4);
    const QString endpoint = QStringLiteral("/dev/ttyUSB3");
    auto writes = std::make_shared<std::atomic<int>>(0);
    EgressRouter router;
    std::atomic<bool> done{false};

    std::thread egress([&] {
        RawBusMessage frame;
        frame.endpointHash = makeEndpointHash(endpoint);
        // The frame is built once and sent again and again; only which device, if any, is bound
        // under its hash changes between sends.
        frame.payload = PayloadRef{pool->allocate(4), 0, 4};
        int successes = 0;
        while (!done.load())
            successes += router.send(frame) ? 1 : 0;
        // Checked after the loop, when the main thread has stopped binding, so no further writes
        // can arrive.
        EXPECT_EQ(successes, writes->load());
    });

    // Each round binds a fresh device and driver and unbinds it at once, so most sends either find
    // nothing or race with the unbind.
    for (int i = 0; i < 500; ++i) {
        SerialDevice::Config cfg{endpoint, 9600, 8, QStringLiteral("none"), 1, QStringLiteral("none")};
        router.bindSerialDevice(endpoint, QSharedPointer<SerialDevice>::create(std::make_unique<CountingDriver>(writes),
                                                                              cfg, DeviceInfo{}));
        router.unbindSerialDevice(endpoint);
    }
    // Set only after the last unbind, so the loop keeps sending throughout all 500 rounds.
    done = true;
    egress.join();
}

} // namespace
