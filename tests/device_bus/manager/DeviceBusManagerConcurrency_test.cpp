#include "device_bus/manager/DeviceBusManager.h"

#include "device_bus/registry/DeviceRegistry.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "devices/physical/SerialDevice.h"
#include "message_bus/egress/EgressRouter.h"
#include "message_bus/pipeline/PipelineEngine.h"
#include "support/ConfigDirFixture.h"
#include "support/PtyPair.h"
#include "support/RuntimeRig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using quarnel::test::PtyPair;
using quarnel::test::serveEventsUntil;

// Voluntary context switches (sleeps ended) of this process's threads whose name starts with one
// of `prefixes`, summed; -1 when no such thread runs.
long long wakeUpsOfThreads(const QStringList& prefixes)
{
    long long sum = -1;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const QString& p) { return name.startsWith(p); }))
            continue;
        QFile status(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                sum = std::max(sum, 0LL) + line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return sum;
}

class DeviceBusManagerConcurrencyTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(quarnel::test::writeExchangeProfile(configDir.path()));
        manager.setDeviceTreeModel(tree);
        manager.setRegistry(&registry);
    }

    void setEnabled(const QString& id, bool enabled)
    {
        auto lock = tree->lockForWrite();
        tree->nodesMutable()[tree->findIndexById(id)].enabled = enabled;
    }

    // Binds every running device, as an owner that wants frames written back to their line would.
    void bindAll(const std::vector<const PtyPair*>& lines)
    {
        for (const PtyPair* pty : lines) {
            if (const auto device = manager.serialDevice(pty->path()))
                manager.egressRouter()->bindSerialDevice(pty->path(), device);
        }
    }

    std::shared_ptr<DeviceTreeModel> tree = std::make_shared<DeviceTreeModel>();
    quarnel::device_bus::registry::DeviceRegistry registry{tree};
    DeviceBusManager manager;
};

// The egress thread sends frames through the router (and into the bound devices) while the main
// thread's reconcile stops, unbinds, starts and rebinds those devices, and the registry and tree
// change under pipeline readers. ThreadSanitizer watches every crossing.
TEST_F(DeviceBusManagerConcurrencyTest, EgressRoutingRunsAgainstReconcile)
{
    PtyPair a;
    PtyPair b;
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(manager.initialize(quarnel::test::runtimeRoot(
        QJsonArray{quarnel::test::serialNode("a", a.path()), quarnel::test::serialNode("b", b.path())})));
    const std::vector<const PtyPair*> lines{&a, &b};
    bindAll(lines);
    const auto* engine = manager.pipelineEngine();

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const qint64 outBefore = quarnel::test::engineCounter(engine, "out");
        for (PtyPair* pty : {&a, &b}) {
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(pty->write(quarnel::test::modbusExchange(), 5000, [] { QCoreApplication::processEvents(); }));
        }
        // Frames are on their way to the egress thread while the line's device goes and comes back.
        ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") > outBefore; }));
        const QString id = round % 2 ? QStringLiteral("a") : QStringLiteral("b");
        setEnabled(id, false);
        ASSERT_TRUE(manager.reconcileFromTreeModel());
        setEnabled(id, true);
        ASSERT_TRUE(manager.reconcileFromTreeModel());
        bindAll(lines);
        // Both lines carry traffic again (bytes the closed port left unread may be gone).
        const qint64 outReopened = quarnel::test::engineCounter(engine, "out");
        for (PtyPair* pty : {&a, &b})
            ASSERT_TRUE(pty->write(quarnel::test::modbusExchange()));
        ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") >= outReopened + 2; }));
        a.readAvailable();
        b.readAvailable();
    }
    manager.shutdown();
    EXPECT_FALSE(manager.serialDevice(a.path()));
    EXPECT_FALSE(manager.serialDevice(b.path()));
}

// The lines are read on the pipeline's workers, not on the main thread, which serves HTTP and D-Bus
// and waits for file saves: held for 2 s, the main thread finds the exchanges the line carried
// meanwhile already through the engine.
// Either mode: in single mode the one worker reads every line.
void expectLinesReadWhileTheMainThreadIsHeld(DeviceBusManager& manager, const QJsonObject& pipeline)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    QJsonObject root = quarnel::test::runtimeRoot(QJsonArray{quarnel::test::serialNode("a", pty.path())});
    root.insert(QStringLiteral("pipeline"), pipeline);
    ASSERT_TRUE(manager.initialize(root));
    const auto* engine = manager.pipelineEngine();

    constexpr int kExchanges = 20;
    std::thread line([&] {
        for (int i = 0; i < kExchanges; ++i) {
            pty.write(quarnel::test::modbusExchange());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // no event of this thread is served
    const qint64 responsesWhileHeld = quarnel::test::engineCounter(engine, "out");
    line.join();
    // Half of them is plenty of room for a busy machine; read on this thread it would be none.
    EXPECT_GE(responsesWhileHeld, kExchanges / 2);
    ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") == kExchanges; }));
    manager.shutdown();
}

TEST_F(DeviceBusManagerConcurrencyTest, LinesAreReadWhileTheMainThreadIsHeld)
{
    expectLinesReadWhileTheMainThreadIsHeld(manager, QJsonObject{{"parallelPipeline", true}});
}

TEST_F(DeviceBusManagerConcurrencyTest, LinesAreReadWhileTheMainThreadIsHeldInSingleMode)
{
    expectLinesReadWhileTheMainThreadIsHeld(manager, QJsonObject{{"parallelPipeline", false}});
}

// A runtime with nothing to do does not wake: the pipeline's workers and the egress thread sleep on
// signals, not on timers, and a serial line without traffic wakes nobody.
TEST_F(DeviceBusManagerConcurrencyTest, IdleRuntimeDoesNotWake)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(manager.initialize(quarnel::test::runtimeRoot(QJsonArray{quarnel::test::serialNode("a", pty.path())})));
    // One exchange, so that every thread has run and gone to sleep again.
    const auto* engine = manager.pipelineEngine();
    ASSERT_TRUE(pty.write(quarnel::test::modbusExchange()));
    ASSERT_TRUE(serveEventsUntil([&] { return quarnel::test::engineCounter(engine, "out") == 1; }));
    serveEventsUntil([] { return false; }, 100);

    const QStringList threads{QStringLiteral("pipeline"), QStringLiteral("egress")};
    const long long before = wakeUpsOfThreads(threads);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A thread that slept 1 ms at a time would have woken hundreds of times.
    EXPECT_LE(wakeUpsOfThreads(threads) - before, 2);
    manager.shutdown();
}

// The reads queued when the stop begins go through the pipeline within the stop's bound, though
// their worker is still busy for a while as the stop begins: none is dropped, and the line closes.
// The bound runs from the stop's first step (stopReading): once it has passed, what is still queued
// is dropped and counted, however soon after that the rest of the stop came.
TEST_F(DeviceBusManagerConcurrencyTest, StopProcessesTheReadsQueuedForABusyWorkerWithinItsBound)
{
    constexpr int kReads = 16;
    struct Case {
        const char* name;
        std::chrono::milliseconds readingStoppedBefore; // negative: stopReading is not called
        int dropped;
    };
    const Case cases[] = {
        {"the stop alone", std::chrono::milliseconds(-1), 0},
        {"the lines' reading stopped just before", std::chrono::milliseconds(0), 0},
        {"the lines' reading stopped longer ago than the bound", std::chrono::milliseconds(2100), kReads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        ASSERT_TRUE(pty.valid());
        const auto caseTree = std::make_shared<DeviceTreeModel>();
        quarnel::device_bus::registry::DeviceRegistry caseRegistry{caseTree};
        DeviceBusManager stopping;
        stopping.setDeviceTreeModel(caseTree);
        stopping.setRegistry(&caseRegistry);
        ASSERT_TRUE(
            stopping.initialize(quarnel::test::runtimeRoot(QJsonArray{quarnel::test::serialNode("n", pty.path())})));
        const auto device = stopping.serialDevice(pty.path());
        ASSERT_TRUE(device && device->isRunning());
        auto* engine = stopping.pipelineEngine();

        // The line's worker is held in an event of its own while reads queue up for it...
        struct Hold {
            std::mutex mutex;
            std::condition_variable cv;
            bool holding = false;  // guarded by mutex
            bool released = false; // guarded by mutex
        } hold;
        QObject onWorker;
        onWorker.moveToThread(engine->endpointThread(quarnel::core::models::makeEndpointHash(pty.path())));
        QMetaObject::invokeMethod(
            &onWorker,
            [&hold] {
                std::unique_lock<std::mutex> lock(hold.mutex);
                hold.holding = true;
                hold.cv.notify_all();
                hold.cv.wait(lock, [&hold] { return hold.released; });
            },
            Qt::QueuedConnection);
        {
            std::unique_lock<std::mutex> lock(hold.mutex);
            ASSERT_TRUE(hold.cv.wait_for(lock, std::chrono::seconds(10), [&hold] { return hold.holding; }));
        }
        quarnel::core::memory::MemoryPool pool(4096, 64);
        for (int i = 0; i < kReads; ++i)
            ASSERT_TRUE(engine->enqueueIngress(quarnel::test::exchangeRead(pool, pty.path())));
        if (c.readingStoppedBefore.count() >= 0) {
            stopping.stopReading();
            std::this_thread::sleep_for(c.readingStoppedBefore);
        }

        // ... and let go of a moment into the rest of the stop.
        std::thread releaser([&hold] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::lock_guard<std::mutex> lock(hold.mutex);
            hold.released = true;
            hold.cv.notify_all();
        });
        stopping.shutdown();
        releaser.join();
        const auto left = engine->unprocessedAtStop();
        EXPECT_EQ(left.empty() ? 0 : int(left.at(0).chunks), c.dropped);
        EXPECT_EQ(quarnel::test::engineCounter(engine, "drop"), c.dropped);
        EXPECT_EQ(quarnel::test::engineCounter(engine, "out") >= kReads, c.dropped == 0);
        EXPECT_FALSE(device->isRunning());
    }
}

// A start that fails at the device tree has started the engine's workers and the egress thread;
// it stops and joins them itself before it returns, and a later shutdown or the destructor finds
// nothing left.
TEST_F(DeviceBusManagerConcurrencyTest, FailedInitializeJoinsTheThreadsItStarted)
{
    const int threadsBefore = quarnel::test::processThreadCount();
    EXPECT_FALSE(manager.initialize(QJsonObject{{"device_tree", QStringLiteral("not an array")},
                                                {"pipeline", QJsonObject{{"parallelPipeline", true}}}}));
    EXPECT_EQ(quarnel::test::processThreadCount(), threadsBefore);
    EXPECT_FALSE(manager.pipelineEngine()->status().value("running").toBool());
    manager.shutdown();
}

} // namespace
