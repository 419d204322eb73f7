#pragma once

#include "core/memory/MemoryPool.h"
#include "core/plugin_system/IProtocolFramerPlugin.h"

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quarnel::message_bus::pipeline::protocol::modbusrtu {

struct ModbusRtuFramerPluginConfig {
    // Largest frame and size of each session's reassembly buffer. A session clamps it to what one
    // pool block holds and to at least the longest fixed-length frame.
    std::size_t maxAdu = 256;
    // A pause of at least this long between two chunks discards a partly received frame; 0 or less
    // switches the rule off.
    std::int32_t interFrameTimeoutMs = 0;
};

// The session's `maxAdu`: at least the longest fixed-length frame (10 bytes), at most one pool
// block, so that every frame the session predicts can also be emitted.
std::size_t clampMaxAdu(std::size_t requested, std::size_t poolBlockSize);

// Framer plug-in shared by every endpoint; each endpoint gets its own reassembly session.
class ModbusRtuFramerPlugin : public core::plugin_system::IProtocolFramerPlugin {
public:
    ModbusRtuFramerPlugin(std::shared_ptr<core::memory::MemoryPool> pool, ModbusRtuFramerPluginConfig cfg);
    ~ModbusRtuFramerPlugin() override;

    QString pluginId() const override;
    core::models::ProtocolType protocolType() const override;
    // Sessions created earlier keep the pool they took.
    void bindMemoryPool(std::shared_ptr<core::memory::MemoryPool> pool) override;
    // Empty while no pool is bound. Parameters: "modbusRtuMaxFrameBytes",
    // "modbusRtuInterFrameTimeoutMs" (whole numbers in the 32-bit signed range; others are ignored).
    std::unique_ptr<core::plugin_system::IProtocolFramerSession>
    createFramerSession(std::uint32_t endpointHash, const QJsonObject& params) override;

private:
    // Every framing thread rebinds the pool before each chunk, concurrently with the others'
    // session creation.
    mutable std::mutex m_poolMutex;
    std::shared_ptr<core::memory::MemoryPool> m_pool; // guarded by m_poolMutex
    const ModbusRtuFramerPluginConfig m_cfg;          // immutable
};

std::shared_ptr<core::plugin_system::IProtocolFramerPlugin>
makeModbusRtuFramerPlugin(std::shared_ptr<core::memory::MemoryPool> pool, ModbusRtuFramerPluginConfig cfg);

// A new plug-in without a pool and with {maxAdu 256, interFrameTimeoutMs 0}, owned by the caller.
core::plugin_system::IProtocolFramerPlugin* createModbusRtuFramerPluginRaw();

} // namespace quarnel::message_bus::pipeline::protocol::modbusrtu
