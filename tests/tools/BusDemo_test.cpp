// The demo (tools/bus_demo.py) with the built daemon and plug-in: the profile it writes turns the
// polled registers into scaled data points; every typed line reaches the bus tap and its answer comes
// back, a refusal included; the terminal's Ctrl-C stops the daemon first and the demo ends with the
// daemon's exit code; the temporary home goes unless it is to be kept.

#include "support/ChildLines.h"
#include "support/ChildProcesses.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using quarnel::test::ChildLines;
using quarnel::test::ChildProcess;

// A sanitizer build of the daemon takes a while to start; these are bounds, not expectations.
constexpr int kTimeoutMs = 30000;

// The demo leads a process group of its own, as a shell starts a foreground job, and makes its
// temporary home under the test's directory.
bool startDemo(ChildProcess& demo, const QTemporaryDir& tmp, quint16 httpPort, const QStringList& extra = {})
{
    demo.process().setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    QStringList args{QStringLiteral(QUARNEL_SOURCE_DIR "/tools/bus_demo.py"),
                     QStringLiteral("--daemon"), QStringLiteral(QUARNEL_DAEMON_PATH),
                     QStringLiteral("--plugin"), QStringLiteral(QUARNEL_MODBUS_RTU_PLUGIN_PATH),
                     QStringLiteral("--http-port"), QString::number(httpPort),
                     QStringLiteral("--interval-ms"), QStringLiteral("100")};
    return demo.start(QStringLiteral("/usr/bin/python3"), args + extra, env);
}

// The home the demo announced ("configuration: <home>/quarnel/config").
QString announcedHome(ChildLines& lines)
{
    static const QRegularExpression re(QStringLiteral("^configuration: (.+)/quarnel/config$"));
    const std::optional<int> at = lines.waitForLine(re, kTimeoutMs);
    return at ? re.match(lines.lines()[*at]).captured(1) : QString();
}

// What the demo said, without the daemon's per-frame lines: for failure messages.
std::string said(ChildLines& lines)
{
    QStringList kept;
    for (const QString& line : lines.lines()) {
        if (!line.contains(QLatin1String("PipelineEngine:")) && !line.contains(QLatin1String("SerialDevice: onRead")))
            kept << line;
    }
    return kept.join(u'\n').toStdString();
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QRegularExpression temperature(const char* value)
{
    return QRegularExpression(QStringLiteral("enriched message sourceMessageId= \"demo/temperature\".*engineeringValue= \"%1\"")
                                  .arg(QRegularExpression::escape(QLatin1String(value))));
}

TEST(BusDemo, TypedLinesReachTheTapAndCtrlCStopsTheDaemonFirst)
{
    if (QStringLiteral(QUARNEL_DAEMON_PATH).isEmpty())
        GTEST_SKIP() << "no daemon in this build";
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ChildProcess demo;
    ChildLines lines(demo);
    ASSERT_TRUE(startDemo(demo, tmp, freeLoopbackPort()));
    const QString home = announcedHome(lines);
    ASSERT_TRUE(home.startsWith(tmp.path())) << lines.lines().join(u'\n').toStdString();

    // Register 100 holds 215 and the demo's profile scales it by 0.1.
    ASSERT_TRUE(lines.waitForLine(temperature("21.5"), kTimeoutMs)) << lines.lines().join(u'\n').toStdString();

    // Two lines in one write: both reach the tap, and the one it does not know is refused aloud.
    ASSERT_TRUE(lines.writeLine(QStringLiteral("stats\nbogus")));
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: stats sent=\\d+ ok=\\d+")), kTimeoutMs))
        << said(lines);
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: error unknown command bogus$")), kTimeoutMs))
        << said(lines);
    ASSERT_TRUE(lines.writeLine(QStringLiteral("set 1 100 250")));
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: ok set$")), kTimeoutMs)) << said(lines);
    EXPECT_TRUE(lines.waitForLine(temperature("25"), kTimeoutMs)) << said(lines);

    ASSERT_EQ(::kill(pid_t(-demo.pid()), SIGINT), 0);
    int code = -1;
    ASSERT_TRUE(lines.waitForExit(kTimeoutMs, &code));
    EXPECT_EQ(code, 0);
    // The daemon's clean stop, seen before the demo ended.
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("DeviceBus: saving device_tree to")), 0));
    EXPECT_FALSE(QDir(home).exists()) << "the temporary home was left behind";
}

TEST(BusDemo, EndsWithTheDaemonsExitCodeAndKeepsTheHomeOnlyWhenAsked)
{
    if (QStringLiteral(QUARNEL_DAEMON_PATH).isEmpty())
        GTEST_SKIP() << "no daemon in this build";
    // The daemon cannot listen on a port that is taken and ends with code 1.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-home" : "default");
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        ChildProcess demo;
        ChildLines lines(demo);
        ASSERT_TRUE(startDemo(demo, tmp, taken.serverPort(), keep ? QStringList{QStringLiteral("--keep-home")} : QStringList{}));
        const QString home = announcedHome(lines);
        ASSERT_FALSE(home.isEmpty()) << lines.lines().join(u'\n').toStdString();
        int code = -1;
        ASSERT_TRUE(lines.waitForExit(kTimeoutMs, &code));
        EXPECT_EQ(code, 1) << lines.lines().join(u'\n').toStdString();
        EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^the daemon ended with code 1$")), 0));
        EXPECT_EQ(QDir(home).exists(), keep);
    }
}

} // namespace
