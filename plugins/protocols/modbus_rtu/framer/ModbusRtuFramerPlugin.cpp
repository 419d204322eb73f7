#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFramerPlugin.h"

#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <QDebug>
#include <QJsonValue>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

namespace {

using core::memory::BlockPtr;
using core::memory::MemoryPool;
using core::models::PayloadRef;
using core::models::ProtocolType;
using core::models::RawBusMessage;
using Clock = std::chrono::steady_clock;

std::optional<std::int32_t> wholeInt32(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || d < std::numeric_limits<std::int32_t>::min()
        || d > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(d);
}

class ModbusRtuFramerSession : public core::plugin_system::IProtocolFramerSession {
public:
    ModbusRtuFramerSession(std::shared_ptr<MemoryPool> pool, ModbusRtuFramerPluginConfig cfg,
                           std::uint32_t endpointHash)
        : m_pool(std::move(pool))
        , m_cfg(cfg)
        , m_endpointHash(endpointHash)
        , m_blockSize(m_pool ? m_pool->blockSize() : 0)
        , m_buf(cfg.maxAdu)
        , m_lastRx(Clock::now())
        , m_lastActivity(m_lastRx)
    {
    }

    void feedChunk(RawBusMessage& in, std::vector<RawBusMessage>& out) override
    {
        if (!m_pool || !in.payload.valid())
            return;
        const std::uint8_t* data = in.payload.bytes();
        const std::size_t n = in.payload.length;
        if (data == nullptr || n == 0)
            return;

        m_lastRx = Clock::now();
        if (m_cfg.interFrameTimeoutMs > 0 && m_len > 0) {
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(m_lastRx - m_lastActivity);
            if (age.count() >= m_cfg.interFrameTimeoutMs)
                m_len = 0;
        }
        m_lastActivity = m_lastRx;

        // Bytes held from earlier chunks come first: they are topped up from this chunk, a piece at
        // a time, until the frames that began in them are cut. The frames after that are cut where
        // they lie in the chunk, without a copy into the buffer.
        const std::size_t cap = m_buf.size();
        std::size_t pos = 0;
        bool stalled = false;
        while (m_len > 0) {
            const std::size_t held = m_len;
            const std::size_t take = std::min(cap - m_len, n - pos);
            std::memcpy(m_buf.data() + m_len, data + pos, take);
            m_len += take;
            // Cut even when nothing new fitted: a buffer left full by an exhausted pool may now go.
            std::size_t cut = 0;
            stalled = !cutFrames(m_buf.data(), m_len, in, out, cut);
            if (cut >= held) {
                // Every held byte is gone: what stays in the buffer is a copy of chunk bytes,
                // which are taken from the chunk itself instead.
                pos += cut - held;
                m_len = 0;
                break;
            }
            dropFront(cut);
            pos += take;
            if (stalled || pos == n || m_len == cap)
                break;
        }
        if (m_len == 0 && !stalled && pos < n) {
            std::size_t cut = 0;
            stalled = !cutFrames(data + pos, n - pos, in, out, cut);
            pos += cut;
            // What is left is the start of a frame, shorter than the longest frame and so than
            // the buffer, unless the pool ran out; then the rules below apply.
            const std::size_t rest = n - pos;
            if (!stalled || rest <= cap) {
                std::memcpy(m_buf.data(), data + pos, std::min(rest, cap));
                m_len = std::min(rest, cap);
                pos += m_len;
            }
        }
        if (pos == n) {
            if (!stalled)
                in.payload = PayloadRef{};
            return;
        }
        // The pool had no block for the frame at the front. The rest of the chunk is kept as far as
        // it fits; when the buffer is full and nothing can be cut, its oldest bytes go so that the
        // newest stay, and whatever frame then stands at the front is retried with the next chunk.
        const std::size_t rest = n - pos;
        if (m_len + rest > cap) {
            qWarning() << "ModbusRtuFramerPlugin: overflow endpointHash=0x"
                       << QString::number(m_endpointHash, 16);
            if (rest >= cap) {
                pos = n - cap;
                m_len = 0;
            } else {
                dropFront(m_len + rest - cap);
            }
        }
        std::memcpy(m_buf.data() + m_len, data + pos, n - pos);
        m_len += n - pos;
    }

    void reset() override { m_len = 0; }
    void shutdown() override { m_len = 0; }

private:
    // Emits every frame at the front of `buf` and sets `cut` to the bytes consumed (frames and
    // noise). False when the pool had no block for a frame, which then stays at the front.
    bool cutFrames(const std::uint8_t* buf, std::size_t len, const RawBusMessage& chunk,
                   std::vector<RawBusMessage>& out, std::size_t& cut)
    {
        std::size_t start = 0;
        bool stalled = false;
        while (start < len) {
            const std::uint8_t* front = buf + start;
            const std::size_t avail = len - start;
            const AduScan scan = scanAduFront(front, avail, m_cfg.maxAdu);
            if (scan.front == AduFront::Incomplete || (scan.front == AduFront::Frame && avail < scan.length))
                break;
            if (scan.front == AduFront::Noise
                || (!scan.crcChecked && !crcOk(front, scan.length))
                || scan.length > m_blockSize) {
                ++start; // resynchronise byte by byte
                continue;
            }
            BlockPtr block = m_pool->allocate(scan.length);
            if (!block || block->data == nullptr || block->capacity < scan.length) {
                stalled = true;
                break;
            }
            std::memcpy(block->data, front, scan.length);
            block->size = scan.length;
            fillFrame(out.emplace_back(), chunk, std::move(block), scan.length, front[0], front[1]);
            start += scan.length;
        }
        cut = start;
        return !stalled;
    }

    // Filled where it lies in the output, which saves moving a whole message per frame.
    static void fillFrame(RawBusMessage& frame, const RawBusMessage& chunk, BlockPtr block, std::size_t length,
                          std::uint8_t slaveId, std::uint8_t functionCode)
    {
        frame.deviceId = chunk.deviceId;
        frame.endpointHash = chunk.endpointHash;
        frame.protocol = ProtocolType::MODBUS_RTU;
        frame.logicalAddress = slaveId;
        frame.routingKey = chunk.routingKey;
        frame.header = chunk.header;
        frame.header.modbus.slaveId = slaveId;
        frame.header.modbus.functionCode = functionCode;
        frame.timestampMs = chunk.timestampMs;
        frame.traceId = chunk.traceId;
        frame.payload.block = std::move(block);
        frame.payload.offset = 0;
        frame.payload.length = length;
        frame.direction = chunk.direction;
    }

    void dropFront(std::size_t count)
    {
        if (count == 0)
            return;
        count = std::min(count, m_len);
        std::memmove(m_buf.data(), m_buf.data() + count, m_len - count);
        m_len -= count;
    }

    // A session is fed by one framing thread at a time; nothing here is shared.
    const std::shared_ptr<MemoryPool> m_pool;
    const ModbusRtuFramerPluginConfig m_cfg;
    const std::uint32_t m_endpointHash; // only for the overflow warning
    const std::size_t m_blockSize;      // of m_pool; no larger frame can ever be emitted
    std::vector<std::uint8_t> m_buf;    // sized maxAdu once, never resized
    std::size_t m_len = 0;              // bytes held at the front of m_buf, at most m_buf.size()
    Clock::time_point m_lastRx;         // the latest chunk
    Clock::time_point m_lastActivity;   // the chunk before it
};

} // namespace

std::size_t clampMaxAdu(std::size_t requested, std::size_t poolBlockSize)
{
    return std::max(kLongestFixedAdu, std::min(requested, poolBlockSize));
}

ModbusRtuFramerPlugin::ModbusRtuFramerPlugin(std::shared_ptr<MemoryPool> pool, ModbusRtuFramerPluginConfig cfg)
    : m_pool(std::move(pool))
    , m_cfg(cfg)
{
}

ModbusRtuFramerPlugin::~ModbusRtuFramerPlugin() = default;

QString ModbusRtuFramerPlugin::pluginId() const
{
    return QStringLiteral("modbus_rtu_framer");
}

ProtocolType ModbusRtuFramerPlugin::protocolType() const
{
    return ProtocolType::MODBUS_RTU;
}

void ModbusRtuFramerPlugin::bindMemoryPool(std::shared_ptr<MemoryPool> pool)
{
    std::shared_ptr<MemoryPool> previous;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        previous = std::exchange(m_pool, std::move(pool));
    }
    // `previous` may be the last handle to the old pool: let it go outside the lock.
}

std::unique_ptr<core::plugin_system::IProtocolFramerSession>
ModbusRtuFramerPlugin::createFramerSession(std::uint32_t endpointHash, const QJsonObject& params)
{
    std::shared_ptr<MemoryPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool = m_pool;
    }
    if (!pool)
        return nullptr;

    ModbusRtuFramerPluginConfig cfg = m_cfg;
    if (params.contains(QLatin1String("modbusRtuMaxFrameBytes"))) {
        if (const auto value = wholeInt32(params.value(QLatin1String("modbusRtuMaxFrameBytes"))))
            cfg.maxAdu = *value < 0 ? 0 : static_cast<std::size_t>(*value);
    }
    // The buffer is allocated at this size and frames are copied into single pool blocks.
    cfg.maxAdu = clampMaxAdu(cfg.maxAdu, pool->blockSize());
    if (params.contains(QLatin1String("modbusRtuInterFrameTimeoutMs"))) {
        if (const auto value = wholeInt32(params.value(QLatin1String("modbusRtuInterFrameTimeoutMs"))))
            cfg.interFrameTimeoutMs = *value;
    }
    return std::make_unique<ModbusRtuFramerSession>(std::move(pool), cfg, endpointHash);
}

std::shared_ptr<core::plugin_system::IProtocolFramerPlugin>
makeModbusRtuFramerPlugin(std::shared_ptr<MemoryPool> pool, ModbusRtuFramerPluginConfig cfg)
{
    return std::make_shared<ModbusRtuFramerPlugin>(std::move(pool), cfg);
}

core::plugin_system::IProtocolFramerPlugin* createModbusRtuFramerPluginRaw()
{
    return new ModbusRtuFramerPlugin(nullptr, ModbusRtuFramerPluginConfig{256, 0});
}

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
