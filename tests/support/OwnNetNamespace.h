#pragma once

// Tests and benchmarks of the hot-plug sources run in a network namespace of their own: the veth
// pairs they make and the udev messages they send stay inside it and vanish with the process.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QString>

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace quarnel::testing {

// Moves this process into a fresh network namespace, once. A namespace belongs to a thread, so this
// is refused while the process has more than one. Returns false with the reason when the machine
// does not allow it.
inline bool enterOwnNetNamespace(QString* why)
{
    static int state = 0; // 0 not tried, 1 entered, -1 refused
    static QString reason;
    if (state == 0) {
        const int threads = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        if (threads != 1) {
            reason = QStringLiteral("the process already runs %1 threads").arg(threads);
            state = -1;
        } else if (::unshare(CLONE_NEWNET) != 0) {
            reason = QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            state = -1;
        } else {
            state = 1;
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}

// Runs `ip` with the arguments (and stdin for -batch), bounded; the child is killed on timeout.
inline bool runIp(const QStringList& args, const QByteArray& input = {}, QString* output = nullptr)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), args);
    if (!ip.waitForStarted(5000))
        return false;
    if (!input.isEmpty())
        ip.write(input);
    ip.closeWriteChannel();
    if (!ip.waitForFinished(20000)) {
        ip.kill();
        ip.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(ip.readAll());
    return ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Runs the event loop until pred holds or the deadline passes.
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace quarnel::testing

// For gtest cases: skips the calling test, loudly, where no namespace can be made; table tests run everywhere.
#define QUARNEL_REQUIRE_OWN_NETNS()                                                                            \
    do {                                                                                                       \
        QString why_;                                                                                          \
        if (!quarnel::testing::enterOwnNetNamespace(&why_)) {                                                  \
            std::fprintf(stderr, "\n*** NO NETWORK NAMESPACE: %s. SKIPPING THIS REAL-KERNEL CASE. ***\n\n",    \
                         qPrintable(why_));                                                                    \
            GTEST_SKIP() << "no network namespace: " << why_.toStdString();                                    \
        }                                                                                                      \
    } while (0)
