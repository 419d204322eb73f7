#pragma once

// The loopback port for a server that names its port in a configuration (the daemon, the demo's
// daemon, the REST server started from a file): outside the kernel's ephemeral range and free a
// moment ago, as tests/support/loopback_port.py picks it for every test and tool. A server that
// binds port 0 itself needs none of this.
//
// Another process that names the same port can still take it first: the server then fails with
// "tcp_listen_failed" and its starter picks again (kListenAttempts times at most). Needs the compile
// definition QUARNEL_LOOPBACK_PORT_SCRIPT (the script's path), which every test target has.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <unistd.h>

namespace quarnel::test {

// Starts of one server, each on a port picked afresh, before a test gives up: a collision is rare,
// two in a row rarer still.
inline constexpr int kListenAttempts = 5;

enum class LoopbackFamily { IPv4, IPv6 };

// 0 when no port could be picked (the reason in `error`).
inline quint16 pickLoopbackPort(LoopbackFamily family = LoopbackFamily::IPv4, QString* error = nullptr)
{
    // This process and its count of picks: two tests picking at once probe different ports, and a
    // test that picks again gets another one.
    static std::atomic<int> picks{0};
    QStringList args{QStringLiteral(QUARNEL_LOOPBACK_PORT_SCRIPT), QStringLiteral("--seed"),
                     QString::number(::getpid()), QStringLiteral("--index"), QString::number(picks.fetch_add(1))};
    if (family == LoopbackFamily::IPv6)
        args << QStringLiteral("--ipv6");
    QProcess picker;
    picker.start(QStringLiteral("/usr/bin/python3"), args);
    const bool finished = picker.waitForFinished(20000);
    const QByteArray out = picker.readAllStandardOutput();
    bool ok = false;
    const uint port = out.trimmed().toUInt(&ok);
    if (finished && picker.exitStatus() == QProcess::NormalExit && ok && port > 0 && port <= 65535)
        return quint16(port);
    if (error)
        *error = QStringLiteral("no loopback port: ") + QString::fromUtf8(out + picker.readAllStandardError());
    if (picker.state() != QProcess::NotRunning) {
        picker.kill();
        picker.waitForFinished(5000);
    }
    return 0;
}

} // namespace quarnel::test
