#pragma once

#include "core/memory/MemoryPool.h"
#include "message_bus/ingress/IIngressPort.h"

#include <memory>

namespace quarnel::message_bus::pipeline {
class PipelineEngine;
}

namespace quarnel::message_bus::ingress {

// The ingress port of the serial devices: chunks go on to the pipeline engine, errors to the log.
class DriverIngressAdapter : public IIngressPort {
public:
    // The engine is not owned and must outlive every device that may push.
    DriverIngressAdapter(std::shared_ptr<core::memory::MemoryPool> pool, pipeline::PipelineEngine* engine);

    // False without an engine; otherwise the engine's answer (a refusal is counted there).
    bool push(core::models::RawBusMessage ctx) override;
    // Any thread; only logs.
    void reportError(const QString& endpoint, const QString& error) override;

    const std::shared_ptr<core::memory::MemoryPool>& pool() const { return m_pool; }

private:
    // Both set at construction, read-only after.
    std::shared_ptr<core::memory::MemoryPool> m_pool;
    pipeline::PipelineEngine* m_engine = nullptr;
};

} // namespace quarnel::message_bus::ingress
