#pragma once

// A started pipeline engine with the Modbus RTU plug-in library loaded from disk and the real
// ingress adapter in front of it, as the device bus manager builds them, plus the fixture frames.

#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "core/memory/MemoryPool.h"
#include "core/plugin_system/PluginHost.h"
#include "core/plugin_system/PluginManager.h"
#include "message_bus/ingress/DriverIngressAdapter.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include <QJsonObject>

#include <memory>
#include <vector>

namespace quarnel::test {

// Declared in destruction order: the engine (and its plug-in sessions) goes before the host
// closes the library.
struct SerialEngineRig {
    explicit SerialEngineRig(std::size_t blockCount = 256)
        : pool(std::make_shared<core::memory::MemoryPool>(4096, blockCount))
    {
        QString err;
        loaded = host.loadPlugin(QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH), &err);
        engine.setMemoryPool(pool);
        engine.loadRuntimeConfigFromJson(QJsonObject{{"parallelPipeline", true}});
        engine.setPluginManager(manager);
        engine.start();
    }
    ~SerialEngineRig()
    {
        engine.stop();
        engine.drain();
    }

    // Frames the engine has finished with, one way or another.
    std::uint64_t framesDone() const
    {
        const auto& c = engine.counters();
        return c.out.load() + c.error.load() + c.mergeDrop.load();
    }

    std::shared_ptr<core::memory::MemoryPool> pool;
    std::shared_ptr<core::plugin_system::PluginManager> manager =
        std::make_shared<core::plugin_system::PluginManager>();
    core::plugin_system::PluginHost host{manager};
    bool loaded = false;
    message_bus::pipeline::PipelineEngine engine{4096};
    message_bus::ingress::DriverIngressAdapter adapter{pool, &engine};
};

// The fixture conversation as one byte stream, and the number of frames in it.
struct FixtureStream {
    std::vector<std::uint8_t> bytes;
    std::size_t frames = 0;
};

inline FixtureStream fixtureStream(int repeats = 1)
{
    FixtureStream s;
    const auto frames = tests::modbus_rtu::loadFixtureFrames();
    for (int r = 0; r < repeats; ++r) {
        for (const auto& f : frames) {
            s.bytes.insert(s.bytes.end(), f.bytes.begin(), f.bytes.end());
            ++s.frames;
        }
    }
    return s;
}

} // namespace quarnel::test
