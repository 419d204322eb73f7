// The loopback ports that tests and tools name for their servers (tests/support/loopback_port.py):
// outside the kernel's ephemeral range, where no other process's bind to port 0 lands, free when
// picked, and a different one at each pick of a process, so that a server started again after
// "tcp_listen_failed" does not meet the same taker.

#include "support/LoopbackPort.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <set>

namespace {

using quarnel::test::LoopbackFamily;
using quarnel::test::pickLoopbackPort;

TEST(LoopbackPort, PicksAreOutsideTheEphemeralRangeFreeAndNewEachTime)
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    ASSERT_TRUE(range.open(QIODevice::ReadOnly));
    const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
    ASSERT_EQ(bounds.size(), 2);
    const uint low = bounds[0].toUInt();
    const uint high = bounds[1].toUInt();
    if (low <= 10000 && high >= 65535)
        GTEST_SKIP() << "the ephemeral range leaves no port to pick outside it";

    QTcpServer probe;
    const bool ipv6 = probe.listen(QHostAddress::LocalHostIPv6, 0);
    probe.close();
    struct Case {
        LoopbackFamily family;
        QHostAddress address;
    };
    std::vector<Case> cases(3, Case{LoopbackFamily::IPv4, QHostAddress(QHostAddress::LocalHost)});
    if (ipv6)
        cases.push_back({LoopbackFamily::IPv6, QHostAddress(QHostAddress::LocalHostIPv6)});
    std::set<quint16> picked;
    for (const Case& c : cases) {
        QString error;
        const quint16 port = pickLoopbackPort(c.family, &error);
        SCOPED_TRACE(port);
        ASSERT_NE(port, 0) << error.toStdString();
        EXPECT_TRUE(port < low || port > high);
        EXPECT_TRUE(picked.insert(port).second) << "picked twice";
        QTcpServer server;
        EXPECT_TRUE(server.listen(c.address, port)) << server.errorString().toStdString();
    }
}

} // namespace
