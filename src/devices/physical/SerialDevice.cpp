#include "devices/physical/SerialDevice.h"

#include "core/logging/LineBudget.h"
#include "core/logging/LogHandler.h"
#include "core/models/RawBusMessage.h"
#include "core/models/Types.h"
#include "hardware/interfaces/IOwnerThread.h"
#include "message_bus/ingress/IIngressPort.h"

#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quarnel::devices::physical {

using core::models::RawBusMessage;

namespace {

// The per-read line has a category of its own, on by default, so that an operator can switch it off
// ("quarnel.serial.reads.info=false") and keep every other info line: a line that arrives a byte at
// a time writes thousands of them a second.
Q_LOGGING_CATEGORY(lcSerialReads, "quarnel.serial.reads")

} // namespace

SerialDevice::SerialDevice(std::unique_ptr<hardware::interfaces::IStreamDriver> driver, const Config& config,
                           const DeviceInfo& info)
    : m_driver(std::move(driver))
    , m_config(config)
    , m_info(info)
    , m_endpointHash(core::models::makeEndpointHash(config.endpoint))
    , m_quotedEndpoint(core::logging::quotedForLog(config.endpoint).toUtf8())
    , m_tracePrefix(QStringLiteral("serial:%1:").arg(config.endpoint))
{
}

SerialDevice::~SerialDevice()
{
    // Only a port still open is closed here: the manager stops a device before it lets go of it,
    // and a second "closing endpoint" line for the same line would read as a second close.
    if (isRunning())
        stop();
    // The driver's callbacks point at this device: it goes first, while everything they read is
    // still here.
    m_driver.reset();
    m_pool.reset();
}

QSharedPointer<SerialDevice> SerialDevice::createShared(std::unique_ptr<hardware::interfaces::IStreamDriver> driver,
                                                        const Config& config, const DeviceInfo& info)
{
    auto* device = new SerialDevice(std::move(driver), config, info);
    return QSharedPointer<SerialDevice>(device, [](SerialDevice* d) {
        // A driver without an owner thread can go anywhere, and so can one whose owner thread has
        // ended: nothing runs on it any more.
        auto* owner = dynamic_cast<hardware::interfaces::IOwnerThread*>(d->m_driver.get());
        if (owner == nullptr || owner->isOwnerThread() || !owner->postToOwnerThread([d] { delete d; }))
            delete d;
    });
}

DeviceInfo SerialDevice::deviceInfo() const
{
    return m_info;
}

bool SerialDevice::start()
{
    if (!m_driver) {
        qCritical() << "SerialDevice: start called with null driver";
        return false;
    }
    m_readingStopped.store(false);
    m_driver->SetReadCallback([this](const std::vector<std::uint8_t>& bytes) { onRead(bytes); });
    m_driver->SetErrorCallback([this](const std::string& text) { onError(text); });
    // A node edit that names its line opens the line again, even as it was, and one whose line
    // fails to open does so on each edit: at the rate of a client's requests.
    static core::logging::LineBudget opens(QStringLiteral("SerialDevice: opening endpoint"), core::logging::kSerialOpenBurst);
    if (opens.take())
        qInfo() << "SerialDevice: opening endpoint" << m_config.endpoint;
    m_opening.store(true);
    const bool opened = m_driver->Open(m_config.endpoint.toStdString());
    m_opening.store(false);
    return opened;
}

void SerialDevice::stop()
{
    if (!m_driver)
        return;
    qInfo() << "SerialDevice: closing endpoint" << m_config.endpoint;
    m_driver->Close();
}

void SerialDevice::stopReading()
{
    m_readingStopped.store(true);
}

void SerialDevice::stopOnOwnerThread(std::function<void()> stopped)
{
    auto* owner = dynamic_cast<hardware::interfaces::IOwnerThread*>(m_driver.get());
    if (owner != nullptr && !owner->isOwnerThread() && owner->postToOwnerThread([this, stopped] {
            stop();
            stopped();
        })) {
        return;
    }
    stop();
    stopped();
}

bool SerialDevice::isRunning() const
{
    return m_driver && m_driver->IsOpen();
}

QString SerialDevice::endpoint() const
{
    return m_config.endpoint;
}

DeviceKind SerialDevice::kind() const
{
    return DeviceKind::Serial;
}

void SerialDevice::bindIngress(message_bus::ingress::IIngressPort* ingress,
                               std::shared_ptr<core::memory::MemoryPool> pool)
{
    m_ingress = ingress;
    m_pool = std::move(pool);
}

bool SerialDevice::writePayload(const std::vector<std::uint8_t>& data)
{
    if (!m_driver)
        return false;
    return m_driver->Write(data);
}

bool SerialDevice::writePayload(const std::uint8_t* data, std::size_t length)
{
    if (!m_driver)
        return false;
    return m_driver->Write(data, length);
}

void SerialDevice::onRead(const std::vector<std::uint8_t>& bytes)
{
    if (m_ingress == nullptr || !m_pool || bytes.empty() || m_readingStopped.load(std::memory_order_relaxed))
        return;

    // A read holds whatever arrived since the last one, which can be more than a block when the main
    // thread was busy. It goes on in block-sized chunks, in order: the framers carry a frame that
    // straddles two chunks. A failure drops the rest of the read and is reported once.
    const std::size_t blockSize = m_pool->blockSize();
    if (blockSize == 0) {
        m_ingress->reportError(m_config.endpoint, QStringLiteral("memory pool exhausted"));
        return;
    }
    for (std::size_t offset = 0; offset < bytes.size(); offset += blockSize) {
        const std::size_t n = std::min(blockSize, bytes.size() - offset);
        core::memory::BlockPtr block = m_pool->allocate(n);
        if (!block || block->data == nullptr || block->capacity < n) {
            m_ingress->reportError(m_config.endpoint, QStringLiteral("memory pool exhausted"));
            return;
        }
        std::memcpy(block->data, bytes.data() + offset, n);
        block->size = n;

        qCInfo(lcSerialReads, "SerialDevice: onRead data size %llu endpoint %s", static_cast<unsigned long long>(n),
               m_quotedEndpoint.constData());

        RawBusMessage msg;
        msg.deviceId = m_info.id;
        msg.endpointHash = m_endpointHash;
        msg.protocol = core::models::protocolTypeFromHint(m_info.protocol);
        msg.logicalAddress = 0;
        msg.routingKey = core::models::makeRoutingKey(m_endpointHash, m_info.id);
        msg.timestampMs = QDateTime::currentMSecsSinceEpoch();
        msg.traceId = m_tracePrefix + QString::number(msg.timestampMs);
        msg.payload.block = std::move(block);
        msg.payload.offset = 0;
        msg.payload.length = n;
        msg.direction = core::models::BusDirection::Upstream;
        if (!m_ingress->push(std::move(msg))) {
            m_ingress->reportError(m_config.endpoint, QStringLiteral("ingress queue full"));
            return;
        }
    }
}

void SerialDevice::onError(const std::string& text)
{
    if (m_ingress != nullptr && !m_opening.load())
        m_ingress->reportError(m_config.endpoint, QString::fromStdString(text));
}

} // namespace quarnel::devices::physical
