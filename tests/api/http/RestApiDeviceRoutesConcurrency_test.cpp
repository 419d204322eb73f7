#include "device_bus/DeviceBus.h"
#include "device_bus/monitor/IDeviceMonitor.h"
#include "device_bus/tree/DeviceTreeModel.h"
#include "support/ConfigDirFixture.h"
#include "support/FreshPass.h"
#include "support/PtyPair.h"
#include "support/RuntimeRig.h"

#include "HttpTestSupport.h"
#include "RestApiTestServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarnel::device_bus::DeviceBus;
using quarnel::test::HttpReply;
using quarnel::test::PtyPair;

// One request on a connection of its own, written and read on this thread (no client threads, so
// that ThreadSanitizer sees only the daemon's own ones).
HttpReply rawPatch(quint16 port, const QString& nodeId, const QJsonObject& patch)
{
    const QByteArray body = QJsonDocument(patch).toJson(QJsonDocument::Compact);
    quarnel::test::RawConnection connection;
    if (!connection.open(port))
        return {};
    connection.send("PATCH /api/v1/device-tree/nodes/" + nodeId.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    return quarnel::test::parseRawAnswer(
        connection.receive([](const QByteArray& wire) { return quarnel::test::holdsAnswers(wire, 1); }, 10000));
}

class RestApiDeviceRoutesConcurrencyTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_TRUE(server.started) << server.error.toStdString();
        savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(configDir.path()));
        DeviceBus::instance().setMonitorFactory(
            [] { return std::vector<std::unique_ptr<quarnel::device_bus::monitor::IDeviceMonitor>>(); });
    }
    void TearDown() override
    {
        DeviceBus::instance().shutdown();
        qputenv("HOME", savedHome);
        ConfigDirTest::TearDown();
    }

    quarnel::test::RestApiTestServer server;
    QByteArray savedHome;
};

// Edits of a serial node, which reopen its device and have the serial set-up write the line settings
// back into the node, while other threads read the node's labels as the pipeline does: every edit
// answers (the tree's lock is not held across the reconcile) and every read sees a whole edit.
TEST_F(RestApiDeviceRoutesConcurrencyTest, PatchesWhileLabelsAreReadAndAnEnablingPatchCompletes)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_TRUE(DeviceBus::instance().initialize(quarnel::test::runtimeRoot(
        QJsonArray{quarnel::test::serialNode("line", pty.path(), false, {{"assetId", "asset-0"}, {"treeRole", "role-0"}})},
        false)));
    const std::shared_ptr<DeviceTreeModel> tree = DeviceBus::instance().deviceTreeModel();
    ASSERT_TRUE(tree);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::optional<DeviceTreeNodeLabels> labels = tree->nodeLabelsByEndpoint(pty.path());
                // Each edit writes one number into both labels.
                if (!labels || labels->id != QLatin1String("line")
                    || labels->assetId.mid(6) != labels->treeRole.mid(5))
                    torn.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }

    const int edits = 40;
    int answered = 0;
    for (int i = 1; i <= edits; ++i) {
        // The readers meet every edit, however late their threads start.
        if (!quarnel::test::waitForFreshPass(reads, int(readers.size()))) {
            ADD_FAILURE() << "the readers stopped before edit " << i;
            break;
        }
        QJsonObject patch{{"params", QJsonObject{{"assetId", QStringLiteral("asset-%1").arg(i)},
                                                 {"treeRole", QStringLiteral("role-%1").arg(i)},
                                                 {"baudRate", i % 4 == 0 ? 19200 : 9600}}},
                          {"enabled", i % 3 != 0}};
        const HttpReply reply = rawPatch(server.port, QStringLiteral("line"), patch);
        answered += reply.status == 200 ? 1 : 0;
    }
    // The last edit enables the node: its device opens.
    const HttpReply enabling = rawPatch(server.port, QStringLiteral("line"), QJsonObject{{"enabled", true}});
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(answered, edits);
    ASSERT_EQ(enabling.status, 200) << enabling.body.toStdString();
    EXPECT_EQ(enabling.json().value("data").toObject().value("enabled"), true);
    const std::vector<quarnel::devices::DeviceInfo> devices = DeviceBus::instance().listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front().endpoint, pty.path());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    const std::optional<DeviceTreeNodeLabels> last = tree->nodeLabelsByEndpoint(pty.path());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->assetId, QStringLiteral("asset-%1").arg(edits));
}

} // namespace
