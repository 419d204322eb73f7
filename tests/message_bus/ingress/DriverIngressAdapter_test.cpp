/*
 * Checks DriverIngressAdapter's two outlets. push hands a chunk to the PipelineEngine and returns
 * the engine's answer, or false when there is no engine. reportError writes exactly one warning
 * line in a fixed format. Log output is caught through the test sink, which must be reset before
 * the captured locals go out of scope.
 */
#include "message_bus/ingress/DriverIngressAdapter.h"

#include "core/logging/LogHandler.h"
#include "message_bus/pipeline/PipelineEngine.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

namespace {

using quarnel::core::memory::MemoryPool;
using quarnel::core::models::PayloadRef;
using quarnel::core::models::RawBusMessage;
using quarnel::message_bus::ingress::DriverIngressAdapter;
using quarnel::message_bus::pipeline::PipelineEngine;

TEST(DriverIngressAdapter, PushWithoutEngineIsRefused)
{
    auto pool = std::make_shared<MemoryPool>(8, 1);
    DriverIngressAdapter adapter(pool, nullptr);
    RawBusMessage chunk;
    chunk.endpointHash = 1;
    chunk.payload = PayloadRef{pool->allocate(4), 0, 4};
    EXPECT_FALSE(adapter.push(std::move(chunk)));
    // pool() returns the very pool given to the constructor.
    EXPECT_EQ(adapter.pool(), pool);
}

TEST(DriverIngressAdapter, PushReturnsTheEnginesAnswer)
{
    auto pool = std::make_shared<MemoryPool>(8, 1);
    PipelineEngine engine(4);
    DriverIngressAdapter adapter(pool, &engine);
    RawBusMessage chunk;
    chunk.endpointHash = 1;
    // The engine is not running, so it refuses and counts the chunk.
    EXPECT_FALSE(adapter.push(chunk));
    // A new engine starts at zero, so exactly this push was counted as a drop.
    EXPECT_EQ(engine.counters().drop.load(), 1u);
}

TEST(DriverIngressAdapter, ReportErrorLogsOneWarning)
{
    QList<QtMsgType> types;
    QStringList lines;
    // The sink captures the local lists by reference, so it is reset at once after the call,
    // before any ASSERT could leave the test with the sink still pointing at them.
    quarnel::core::logging::setLogSinkForTesting([&](QtMsgType type, const QString& line) {
        types << type;
        lines << line;
    });
    // reportError needs neither a pool nor an engine.
    DriverIngressAdapter adapter(nullptr, nullptr);
    adapter.reportError(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("ingress queue full"));
    quarnel::core::logging::setLogSinkForTesting({});

    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(types.first(), QtWarningMsg);
    EXPECT_EQ(lines.first(), QStringLiteral("[DriverIngressAdapter.cpp/reportError] Ingress error endpoint= "
                                            "\"/dev/ttyUSB0\" message= \"ingress queue full\""));
}

} // namespace
