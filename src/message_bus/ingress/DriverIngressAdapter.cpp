/*
 * Passes device chunks on to the pipeline engine's ingress and logs device errors as warnings; the
 * pool is only stored for callers.
 */
#include "message_bus/ingress/DriverIngressAdapter.h"

#include "message_bus/pipeline/PipelineEngine.h"

#include <QDebug>

#include <utility>

namespace quarnel::message_bus::ingress {

DriverIngressAdapter::DriverIngressAdapter(std::shared_ptr<core::memory::MemoryPool> pool,
                                           pipeline::PipelineEngine* engine)
    : m_pool(std::move(pool))
    , m_engine(engine)
{
}

bool DriverIngressAdapter::push(core::models::RawBusMessage ctx)
{
    // Without an engine the chunk is refused, so the pushing device sees false.
    if (!m_engine)
        return false;
    return m_engine->enqueueIngress(std::move(ctx));
}

void DriverIngressAdapter::reportError(const QString& endpoint, const QString& error)
{
    qWarning() << "Ingress error endpoint=" << endpoint << "message=" << error;
}

} // namespace quarnel::message_bus::ingress
