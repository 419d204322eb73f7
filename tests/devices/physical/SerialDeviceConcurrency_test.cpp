#include "devices/physical/SerialDevice.h"

#include "core/memory/MemoryPool.h"
#include "core/models/Types.h"
#include "devices/physical/SerialEngineRig.h"
#include "hardware/drivers/serial/SerialQtDriver.h"
#include "message_bus/egress/EgressRouter.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::makeEndpointHash;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::devices::DeviceInfo;
using quarnel::devices::physical::SerialDevice;
using quarnel::hardware::drivers::serial::SerialQtDriver;
using quarnel::message_bus::egress::EgressRouter;
using quarnel::test::PtyPair;
using quarnel::test::serveEventsUntil;
using Bytes = std::vector<std::uint8_t>;

const Bytes kFrame{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B};

SerialDevice::Config configFor(const QString& endpoint)
{
    return SerialDevice::Config{endpoint, 115200, 8, QStringLiteral("none"), 1, QStringLiteral("none")};
}

// Waits without serving this thread's events: what a thread blocked in a join would see.
bool waitBlocked(const std::atomic<bool>& flag, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A driver that says on which thread it was destroyed.
class ObservedDriver : public SerialQtDriver {
public:
    explicit ObservedDriver(std::shared_ptr<std::atomic<QThread*>> destroyedOn)
        : m_destroyedOn(std::move(destroyedOn))
    {
    }
    ~ObservedDriver() override { m_destroyedOn->store(QThread::currentThread()); }

private:
    std::shared_ptr<std::atomic<QThread*>> m_destroyedOn;
};

// Keeps each byte a device pushes with the time stamp of the read that brought it, and hands the
// chunk on to the engine. Pushed on the driver's thread, read by the test.
class StampedIngress : public quarnel::message_bus::ingress::IIngressPort {
public:
    struct Byte {
        std::uint8_t value = 0;
        qint64 stampMs = 0;
    };

    explicit StampedIngress(quarnel::message_bus::ingress::IIngressPort& next)
        : m_next(next)
    {
    }

    bool push(RawBusMessage msg) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (std::size_t i = 0; i < msg.payload.length; ++i)
                m_bytes.push_back(Byte{msg.payload.bytes()[i], msg.timestampMs});
        }
        return m_next.push(std::move(msg));
    }
    void reportError(const QString& endpoint, const QString& error) override { m_next.reportError(endpoint, error); }

    std::vector<Byte> bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    quarnel::message_bus::ingress::IIngressPort& m_next;
    mutable std::mutex m_mutex;
    std::vector<Byte> m_bytes; // guarded by m_mutex
};

// The main thread serves HTTP and D-Bus and waits for file saves; a line read there stalls with it.
// A driver on the engine's worker for its endpoint is read while the main thread is held for 2 s,
// and every byte carries the time it arrived, not the time the main thread came back.
TEST(SerialDeviceConcurrency, LineOnItsPipelineWorkerIsReadWhileTheMainThreadIsHeld)
{
    quarnel::test::SerialEngineRig rig;
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    StampedIngress ingress(rig.adapter);
    auto driver = std::make_unique<SerialQtDriver>();
    QThread* worker = rig.engine.endpointThread(makeEndpointHash(pty.path()));
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(worker, QThread::currentThread());
    driver->moveToThread(worker);
    auto device = SerialDevice::createShared(std::move(driver), configFor(pty.path()), DeviceInfo{});
    device->bindIngress(&ingress, rig.pool);
    ASSERT_TRUE(device->start());

    constexpr int kWrites = 20;
    std::vector<qint64> writtenAtMs(kWrites, 0);
    std::thread line([&] {
        for (int i = 0; i < kWrites; ++i) {
            writtenAtMs[i] = QDateTime::currentMSecsSinceEpoch();
            pty.write(Bytes{static_cast<std::uint8_t>(i)});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Held: no event of this thread is served meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    line.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ingress.bytes().size() < std::size_t(kWrites) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<StampedIngress::Byte> bytes = ingress.bytes();
    ASSERT_EQ(bytes.size(), std::size_t(kWrites));
    for (int i = 0; i < kWrites; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytes[i].value, i);
        // Read within moments of its writing: a busy machine may keep the reader a little, but a
        // read that waited for the main thread would be up to 2 s late (the first half by over 1 s).
        EXPECT_GE(bytes[i].stampMs, writtenAtMs[i]);
        EXPECT_LT(bytes[i].stampMs, writtenAtMs[i] + 1000);
    }

    device->stop();
    device.reset(); // deleted on the worker, which runs that before the engine's stop ends it
}

TEST(SerialDeviceConcurrency, WriteFromAnotherThreadGetsTheOwnerThreadsResult)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    auto device = SerialDevice::createShared(std::make_unique<SerialQtDriver>(), configFor(pty.path()), DeviceInfo{});
    ASSERT_TRUE(device->start());

    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::thread writer([&] {
        result = device->writePayload(kFrame.data(), kFrame.size());
        done = true;
    });
    EXPECT_TRUE(serveEventsUntil([&] { return done.load(); }));
    writer.join();
    EXPECT_TRUE(result.load());
    Bytes atFarEnd;
    EXPECT_TRUE(serveEventsUntil([&] {
        const Bytes more = pty.readAvailable();
        atFarEnd.insert(atFarEnd.end(), more.begin(), more.end());
        return atFarEnd.size() >= kFrame.size();
    }));
    EXPECT_EQ(atFarEnd, kFrame);

    // On a closed port a write from another thread is refused at once: it waits for nobody.
    device->stop();
    done = false;
    std::thread late([&] {
        result = device->writePayload(kFrame.data(), kFrame.size());
        done = true;
    });
    EXPECT_TRUE(waitBlocked(done, 2000));
    late.join();
    EXPECT_FALSE(result.load());
}

// Shutdown stops the devices and then joins the egress thread, which may be waiting in a write for
// the main thread. Stopping abandons that write: the thread gets false and can be joined, and the
// bytes never reach the port, not even after it is opened again.
TEST(SerialDeviceConcurrency, ShutdownWithAPendingWriteNeitherHangsNorWritesLater)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    auto* driver = new SerialQtDriver();
    auto device = SerialDevice::createShared(std::unique_ptr<SerialQtDriver>(driver), configFor(pty.path()),
                                             DeviceInfo{});
    ASSERT_TRUE(device->start());

    std::atomic<bool> done{false};
    std::atomic<bool> result{true};
    std::thread egress([&] {
        result = device->writePayload(kFrame.data(), kFrame.size());
        done = true;
    });
    // The write now waits for this thread, which serves no events until the device is stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (driver->pendingHandOvers() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(driver->pendingHandOvers(), 1u);

    device->stop();
    const bool released = waitBlocked(done, 2000);
    EXPECT_TRUE(released) << "the egress thread still waits for the main thread";
    if (!released)
        serveEventsUntil([&] { return done.load(); });
    egress.join();
    EXPECT_FALSE(result.load());

    // Reopened, with the main thread serving events again: the abandoned write stays unwritten.
    ASSERT_TRUE(device->start());
    serveEventsUntil([] { return false; }, 100);
    EXPECT_TRUE(pty.readAvailable().empty());
    device->stop();
}

// The egress thread writes through the router while the main thread unbinds the device and lets
// go of it: the egress thread, waiting in a write, then holds the last handle, and the device (a Qt
// object with a port) must still be destroyed on the main thread, not where that handle drops.
TEST(SerialDeviceConcurrency, DeviceUnboundWhileTheEgressThreadWritesIsReleasedOnTheMainThread)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    const QString endpoint = pty.path();
    auto pool = std::make_shared<MemoryPool>(64, 8);
    EgressRouter router;

    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread egress([&] {
        RawBusMessage frame;
        frame.endpointHash = makeEndpointHash(endpoint);
        frame.payload = PayloadRef{pool->allocate(kFrame.size()), 0, kFrame.size()};
        std::memcpy(frame.payload.block->data, kFrame.data(), kFrame.size());
        while (!stop.load()) {
            if (router.send(frame))
                written.fetch_add(1);
            else
                std::this_thread::yield();
        }
    });

    QThread* const mainThread = QThread::currentThread();
    for (int round = 0; round < 10; ++round) {
        auto destroyedOn = std::make_shared<std::atomic<QThread*>>(nullptr);
        auto* driver = new ObservedDriver(destroyedOn);
        auto device = SerialDevice::createShared(std::unique_ptr<SerialQtDriver>(driver), configFor(endpoint),
                                                 DeviceInfo{});
        ASSERT_TRUE(device->start());
        router.bindSerialDevice(endpoint, device);
        const int before = written.load();
        ASSERT_TRUE(serveEventsUntil([&] {
            pty.readAvailable();
            return written.load() > before + 2;
        }));
        // The egress thread waits in a write, holding a handle, while this thread unbinds and
        // drops its own.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (driver->pendingHandOvers() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(driver->pendingHandOvers(), 1u) << "round " << round;
        router.unbindSerialDevice(endpoint);
        device.reset();
        ASSERT_TRUE(serveEventsUntil([&] {
            pty.readAvailable();
            return destroyedOn->load() != nullptr;
        })) << "round " << round;
        EXPECT_EQ(destroyedOn->load(), mainThread) << "round " << round;
    }
    stop = true;
    egress.join();
}

} // namespace
