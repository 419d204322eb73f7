// The system bus policy file as a bus enforces it: a private bus with the system bus's default rules and
// the policy included, the service object owned by this (root) test process, and dbus-send clients
// running as root and as the unprivileged user "nobody".

#include "api/ipc_dbus/IpcDBus.h"
#include "core/CoreService.h"
#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace quarnel::test;

// What /usr/share/dbus-1/system.conf denies and allows by default, without the parts that need a real
// system (a user to switch to, a pid file, syslog, service activation).
const QByteArray kSystemLikeBus = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)" QUARNEL_DBUS_POLICY R"(</include>
</busconfig>
)";

// The fixture stands up a private bus under the policy, then a core service with a stubbed device
// side, then a root connection that can export the IPC object. Each test then drives dbus-send
// clients through send.
class DBusPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setpriv can switch to uid 65534 only from root, so any other user skips the whole test.
        if (::geteuid() != 0)
            GTEST_SKIP() << "running clients as another user needs root";
        ASSERT_TRUE(writeFile(m_configDir.filePath("bus.conf"), kSystemLikeBus));
        // The configuration file must exist before PrivateBus is built, because the bus is started
        // from that path.
        m_bus = std::make_unique<PrivateBus>(m_configDir.filePath("bus.conf"));
        ASSERT_TRUE(m_bus->ok()) << m_bus->error().toStdString();
        // The device side is replaced by functions that report success, so initialize depends on
        // no real device.
        quarnel::core::DeviceSide side;
        side.initialize = [](const QJsonObject&) { return true; };
        side.shutdown = [](bool) { return true; };
        m_core.setDeviceSideForTesting(side);
        // HOME is saved and pointed at a temporary folder for the life of the test, so anything
        // the core keeps under HOME stays there.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", m_home.path().toUtf8());
        ASSERT_TRUE(m_core.initialize());
        // The connection is named kConnection, and TearDown disconnects it by that same name.
        m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_bus->address(), kConnection));
        ASSERT_TRUE(m_connection->isConnected());
    }

    void TearDown() override
    {
        // The QDBusConnection object is released before disconnectFromBus, so no copy of the named
        // connection is still held when it is dropped.
        m_connection.reset();
        QDBusConnection::disconnectFromBus(kConnection);
        // qgetenv gives a null array for an unset variable, so HOME is restored only when it had a
        // value.
        if (!m_oldHome.isNull())
            qputenv("HOME", m_oldHome);
    }

    // dbus-send as root, or as nobody when asUser is set; its printed reply or error.
    QString send(bool asNobody, const QString& destination, const QString& path, const QString& method,
                 const QStringList& arguments = {})
    {
        QStringList command;
        QString program = QStringLiteral("dbus-send");
        if (asNobody) {
            program = QStringLiteral("setpriv");
            // setpriv takes uid and gid 65534 and drops the supplementary groups, then runs
            // dbus-send with the arguments that follow.
            command << "--reuid=65534" << "--regid=65534" << "--clear-groups" << "dbus-send";
        }
        // --print-reply makes dbus-send wait and print either "method return" or the error name.
        // The tests look for those markers.
        command << "--bus=" + m_bus->address() << "--print-reply" << "--dest=" + destination << path << method;
        ChildProcess client;
        // A client that never started yields text with neither marker, so each check on it fails.
        if (!client.start(program, command + arguments, QProcessEnvironment::systemEnvironment()))
            return QStringLiteral("client did not start");
        // The output is read after at most 10000 ms, whether or not the client has exited.
        client.waitForExit(10000);
        return client.output();
    }

    QString callDaemon(bool asNobody, const QString& method, const QStringList& arguments = {})
    {
        // The member is qualified with ServiceName, so the interface name is the same as the bus
        // name.
        return send(asNobody, IpcDBus::ServiceName, IpcDBus::ObjectPath, IpcDBus::ServiceName + u'.' + method, arguments);
    }

    static inline const QString kConnection = QStringLiteral("policy-test");
    QTemporaryDir m_configDir;
    QTemporaryDir m_home;
    QByteArray m_oldHome;
    std::unique_ptr<PrivateBus> m_bus;
    CoreService m_core;
    // m_ipc is declared after m_core, so it is built after the core it points to and destroyed
    // before it.
    IpcDBus m_ipc{&m_core, QStringLiteral("CoreRouter")};
    std::unique_ptr<QDBusConnection> m_connection;
};

TEST_F(DBusPolicy, OnlyRootOwnsTheNameAndChangesOrStopsTheDaemon)
{
    // Another user may not take the name.
    const QString refused = send(true, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                 QStringLiteral("org.freedesktop.DBus.RequestName"),
                                 {QStringLiteral("string:com.quarnel.Daemon"), QStringLiteral("uint32:0")});
    // The default policy denies own="*", and the included policy must not open the name to nobody.
    EXPECT_TRUE(refused.contains(QStringLiteral("AccessDenied"))) << refused.toStdString();

    ASSERT_TRUE(m_connection->registerService(IpcDBus::ServiceName)) << m_connection->lastError().message().toStdString();
    ASSERT_TRUE(m_connection->registerObject(IpcDBus::ObjectPath, &m_ipc, QDBusConnection::ExportAllSlots));

    struct Case {
        const char* method;
        QStringList arguments;
        bool everyUser;
    };
    // everyUser marks methods that nobody may call; the others must be refused to nobody and
    // answered for root.
    const Case cases[] = {
        {"isRunning", {}, true},
        {"ping", {}, true},
        {"getVersion", {}, true},
        {"getStatus", {}, true},
        {"getPid", {}, true},
        {"reloadConfig", {}, false},
        {"executeCommand", {QStringLiteral(R"(string:{"action":"get_status"})")}, false},
        // Last: it stops the core service.
        {"shutdown", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const QString asNobody = callDaemon(true, QString::fromUtf8(c.method), c.arguments);
        // The checks are paired: a restricted method must show AccessDenied and no method return,
        // and an open one the reverse.
        EXPECT_EQ(asNobody.contains(QStringLiteral("AccessDenied")), !c.everyUser) << asNobody.toStdString();
        EXPECT_EQ(asNobody.contains(QStringLiteral("method return")), c.everyUser) << asNobody.toStdString();
        const QString asRoot = callDaemon(false, QString::fromUtf8(c.method), c.arguments);
        EXPECT_TRUE(asRoot.contains(QStringLiteral("method return"))) << asRoot.toStdString();
    }
    // Introspection stays open to every user, so that clients can learn the interface.
    const QString xml = send(true, IpcDBus::ServiceName, IpcDBus::ObjectPath,
                             QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect"));
    // The introspection XML names the interface, which shows nobody's Introspect call was
    // answered.
    EXPECT_TRUE(xml.contains(QStringLiteral("com.quarnel.Daemon"))) << xml.toStdString();
}

} // namespace
