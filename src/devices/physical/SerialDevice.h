#pragma once

#include "core/memory/MemoryPool.h"
#include "devices/DeviceTypes.h"
#include "devices/base/IPhysicalDevice.h"
#include "hardware/interfaces/IStreamDriver.h"

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quarnel::message_bus::ingress {
class IIngressPort;
}

namespace quarnel::devices::physical {

// One serial port of the device bus: received bytes become upstream raw bus messages in memory-pool
// blocks, pushed into the pipeline's ingress port; bytes from egress are written through the driver.
//
// Threads: start, stop and bindIngress run on the main thread; onRead and onError on the driver's
// owner thread, where the driver calls them (in the daemon the pipeline worker of its endpoint, see
// PipelineEngine::endpointThread). The ingress port and pool are bound before start, whose Open
// hands the callbacks over to the owner thread. writePayload may come from the egress thread; the driver
// carries it over and waits (see SerialQtDriver for when it gives up). isRunning: any thread.
class SerialDevice : public base::IPhysicalDevice {
public:
    // Line settings the device was made with; the driver already has them. Only the endpoint is
    // used by the device itself.
    struct Config {
        QString endpoint;
        std::int32_t baudRate;
        std::int32_t dataBits;
        QString parity;
        std::int32_t stopBits;
        QString flowControl;
    };

    SerialDevice(std::unique_ptr<hardware::interfaces::IStreamDriver> driver, const Config& config,
                 const DeviceInfo& info);
    // Stops the device (closing the port) and releases the driver.
    ~SerialDevice() override;

    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // The shared handle the device bus keeps. Whichever thread lets go of the last copy, the
    // device is destroyed on its driver's owner thread: the egress thread may hold the last copy
    // after the main thread unbound and stopped the device, and a Qt object must not be deleted,
    // nor its port closed, from a thread it does not live in. A release from another thread is
    // posted to the owner thread's event loop (or done in place once that thread has ended).
    static QSharedPointer<SerialDevice> createShared(std::unique_ptr<hardware::interfaces::IStreamDriver> driver,
                                                     const Config& config, const DeviceInfo& info);

    DeviceInfo deviceInfo() const override;
    // True when the port is open afterwards.
    bool start() override;
    void stop() override;
    // Any thread: from now on what the line delivers is dropped unread, until the next start.
    void stopReading();
    // Any thread: stops the device on its driver's owner thread without waiting for it, then calls
    // `stopped` there; in place when the caller is that thread, the driver has none, or it has ended.
    // The device must live until `stopped` ran.
    void stopOnOwnerThread(std::function<void()> stopped);
    // Any thread. True while the port is open: false before start, after stop, after a failed
    // start and after the line hung up (the driver then closed the port).
    bool isRunning() const;

    QString endpoint() const;
    DeviceKind kind() const;
    const Config& config() const { return m_config; }

    // Main thread, before start (which hands them to the driver's owner thread). The port and pool
    // replace earlier ones; either may be empty, and a device without them drops what it receives.
    void bindIngress(message_bus::ingress::IIngressPort* ingress, std::shared_ptr<core::memory::MemoryPool> pool);

    // The driver's result; false without a driver. Any thread.
    bool writePayload(const std::vector<std::uint8_t>& data);
    bool writePayload(const std::uint8_t* data, std::size_t length);

private:
    void onRead(const std::vector<std::uint8_t>& bytes);
    void onError(const std::string& text);

    // Set at construction.
    std::unique_ptr<hardware::interfaces::IStreamDriver> m_driver;
    // Set at construction, read-only after.
    Config m_config;
    DeviceInfo m_info;
    std::uint32_t m_endpointHash = 0;
    // Made once, since onRead's log line and trace id come at the rate of the traffic: the endpoint
    // as the log quotes it, and the trace id without its time.
    QByteArray m_quotedEndpoint;
    QString m_tracePrefix;
    // Written by bindIngress before start, read by onRead on the owner thread after start's Open
    // has crossed to it.
    message_bus::ingress::IIngressPort* m_ingress = nullptr;
    std::shared_ptr<core::memory::MemoryPool> m_pool;
    // Set by stopReading, cleared by start; read by onRead.
    std::atomic<bool> m_readingStopped{false};
    // Set while start's Open runs; read by onError. A failed open is logged by the driver, with
    // why, and returned to start's caller, who logs it with the node: onError would say it again.
    std::atomic<bool> m_opening{false};
};

} // namespace quarnel::devices::physical
