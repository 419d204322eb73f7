// The demo (tools/bus_demo.py) with the built daemon and plug-in: the profile it writes turns the
// polled registers into scaled data points; every typed line reaches the bus tap and its answer comes
// back, a refusal included; the terminal's Ctrl-C stops the daemon first and the demo ends with the
// daemon's exit code; the temporary home goes unless it is to be kept.
//
// The demo's daemon logs to the demo's own output: what the test reads holds both, and a failure
// shows both.

#include "support/ChildLines.h"
#include "support/ChildProcesses.h"
#include "support/LoopbackPort.h"
#include "support/OpenWatch.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using quarnel::test::ChildLines;
using quarnel::test::ChildProcess;
using quarnel::test::OpenWatch;
using quarnel::test::PtyPair;

// A sanitizer build of the daemon takes a while to start, the more so on a busy machine; these are
// bounds, not expectations.
constexpr int kTimeoutMs = 30000;
constexpr int kStartTimeoutMs = 60000;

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

// What the demo and its daemon said, for failure messages: every line but the daemon's per-frame
// lines, of which the last few stand for the rest; and whether they still run.
std::string said(ChildProcess& demo, ChildLines& lines)
{
    constexpr int kFrameLinesShown = 5;
    const auto perFrame = [](const QString& line) {
        return line.contains(QLatin1String("PipelineEngine:")) || line.contains(QLatin1String("SerialDevice: onRead"));
    };
    const QStringList& all = lines.lines();
    int frameLines = 0;
    for (const QString& line : all)
        frameLines += perFrame(line) ? 1 : 0;
    QStringList kept;
    int frameLinesSeen = 0;
    for (const QString& line : all) {
        if (!perFrame(line)) {
            kept << line;
        } else if (++frameLinesSeen > frameLines - kFrameLinesShown) {
            kept << line;
        } else if (frameLinesSeen == 1) {
            kept << QStringLiteral("(%1 per-frame lines of the daemon left out)").arg(frameLines - kFrameLinesShown);
        }
    }
    kept << (demo.running() ? QStringLiteral("(the demo, and so its daemon, still runs)")
                            : QStringLiteral("(the demo has ended)"));
    return kept.join(u'\n').toStdString();
}

// One run of the demo on a port picked for its daemon.
struct DemoRun {
    // A demo still running when its test gave up is stopped as Ctrl-C stops it, so that it removes
    // its link directory under /dev before the process is ended by its pid.
    ~DemoRun()
    {
        if (demo.running() && ::kill(pid_t(-demo.pid()), SIGINT) == 0)
            lines.waitForExit(kTimeoutMs);
    }

    QTemporaryDir tmp;
    ChildProcess demo;
    ChildLines lines{demo};
    quint16 httpPort = 0;
};

// A demo whose daemon listens on its HTTP port, started again on another port while the daemon ends
// because some other process took the port first; null with the reason when there is none.
std::unique_ptr<DemoRun> startListeningDemo(std::string* why)
{
    static const QRegularExpression listening(QStringLiteral("RestApiServer: listening http://"));
    static const QRegularExpression portTaken(QStringLiteral("RestApiServer: start failed: tcp_listen_failed"));
    for (int attempt = 0; attempt < quarnel::test::kListenAttempts; ++attempt) {
        auto run = std::make_unique<DemoRun>();
        QString error;
        run->httpPort = quarnel::test::pickLoopbackPort(quarnel::test::LoopbackFamily::IPv4, &error);
        if (!run->tmp.isValid() || run->httpPort == 0 || !startDemo(run->demo, run->tmp, run->httpPort)) {
            *why = "cannot start the demo: " + error.toStdString();
            return nullptr;
        }
        if (run->lines.waitForLine(listening, kStartTimeoutMs))
            return run;
        if (!run->lines.waitForLine(portTaken, 0) || !run->lines.waitForExit(kTimeoutMs)) {
            *why = "the demo's daemon does not listen:\n" + said(run->demo, run->lines);
            return nullptr;
        }
    }
    *why = "another process took each port picked for the demo's daemon";
    return nullptr;
}

QRegularExpression temperature(const char* value)
{
    return QRegularExpression(QStringLiteral("enriched message sourceMessageId= \"demo/temperature\".*engineeringValue= \"%1\"")
                                  .arg(QRegularExpression::escape(QLatin1String(value))));
}

// Every case needs the built daemon; `startListening` gives a demo whose daemon serves HTTP.
class BusDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStringLiteral(QUARNEL_DAEMON_PATH).isEmpty())
            GTEST_SKIP() << "no daemon in this build";
    }
    void startListening()
    {
        std::string why;
        run = startListeningDemo(&why);
        ASSERT_TRUE(run) << why;
    }

    std::unique_ptr<DemoRun> run;
};

// An edit of the demo's serial node, as an HTTP client sends it; the answer's status, 0 for none.
int patchDemoLine(quint16 port, const QByteArray& body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kTimeoutMs))
        return 0;
    socket.write("PATCH /api/v1/device-tree/nodes/demo-line HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(kTimeoutMs))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

TEST_F(BusDemo, TypedLinesReachTheTapAndCtrlCStopsTheDaemonFirst)
{
    ASSERT_NO_FATAL_FAILURE(startListening());
    ChildProcess& demo = run->demo;
    ChildLines& lines = run->lines;
    const QString home = announcedHome(lines);
    ASSERT_TRUE(home.startsWith(run->tmp.path())) << said(demo, lines);

    // Register 100 holds 215 and the demo's profile scales it by 0.1.
    ASSERT_TRUE(lines.waitForLine(temperature("21.5"), kTimeoutMs)) << said(demo, lines);

    // Two lines in one write: both reach the tap, and the one it does not know is refused aloud.
    ASSERT_TRUE(lines.writeLine(QStringLiteral("stats\nbogus")));
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: stats sent=\\d+ ok=\\d+")), kTimeoutMs))
        << said(demo, lines);
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: error unknown command bogus$")), kTimeoutMs))
        << said(demo, lines);
    ASSERT_TRUE(lines.writeLine(QStringLiteral("set 1 100 250")));
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: ok set$")), kTimeoutMs)) << said(demo, lines);
    EXPECT_TRUE(lines.waitForLine(temperature("25"), kTimeoutMs)) << said(demo, lines);

    ASSERT_EQ(::kill(pid_t(-demo.pid()), SIGINT), 0);
    int code = -1;
    ASSERT_TRUE(lines.waitForExit(kTimeoutMs, &code)) << said(demo, lines);
    EXPECT_EQ(code, 0) << said(demo, lines);
    // The daemon's clean stop, seen before the demo ended.
    EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("DeviceBus: saving device_tree to")), 0));
    EXPECT_FALSE(QDir(home).exists()) << "the temporary home was left behind";
}

// After "unplug" the daemon's old terminal is freed to no other program while the demo runs: its
// name is gone, and the terminals that others open meanwhile come under other numbers. After
// "replug" an edit of the node makes the daemon match its lines to the tree again, and it opens
// none of those terminals. As root the tree names a link of the demo's own under /dev, which the
// replug points at the new terminal: the data comes back. Elsewhere the tree names the old
// terminal, which stays missing.
TEST_F(BusDemo, ReplugNeverOpensAnotherProgramsTerminalUnderTheOldName)
{
    ASSERT_NO_FATAL_FAILURE(startListening());
    ChildProcess& demo = run->demo;
    ChildLines& lines = run->lines;
    static const QRegularExpression serialLine(QStringLiteral("^serial line: +(\\S+)(?: -> (\\S+))? "));
    const std::optional<int> announced = lines.waitForLine(serialLine, kTimeoutMs);
    ASSERT_TRUE(announced) << said(demo, lines);
    const QRegularExpressionMatch named = serialLine.match(lines.lines()[*announced]);
    const bool linked = named.hasCaptured(2);
    const QString oldTerminal = linked ? named.captured(2) : named.captured(1);
    EXPECT_EQ(linked, ::geteuid() == 0) << said(demo, lines);
    EXPECT_TRUE(oldTerminal.startsWith(QLatin1String("/dev/pts/"))) << said(demo, lines);
    ASSERT_TRUE(lines.waitForLine(temperature("21.5"), kTimeoutMs)) << said(demo, lines);

    const int unplugged = int(lines.lines().size());
    ASSERT_TRUE(lines.writeLine(QStringLiteral("unplug")));
    ASSERT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: ok unplug$")), kTimeoutMs, unplugged))
        << said(demo, lines);
    ASSERT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("Ingress error endpoint=")), kTimeoutMs, unplugged))
        << said(demo, lines);
    EXPECT_FALSE(QFileInfo::exists(oldTerminal));
    // Another program opens terminals, lowest free number first, for a while: the daemon's port may
    // close a moment after its error line, and a freed number would come next.
    std::unique_ptr<PtyPair> handedOver;
    const QDeadlineTimer watching(3000);
    while (!watching.hasExpired()) {
        auto other = std::make_unique<PtyPair>();
        ASSERT_TRUE(other->valid());
        if (other->path() == oldTerminal) {
            handedOver = std::move(other);
            break;
        }
        quarnel::test::waitUntil([] { return false; }, 100);
    }
    EXPECT_FALSE(handedOver) << oldTerminal.toStdString() << " was handed to another program";
    std::unique_ptr<OpenWatch> victim = handedOver ? std::make_unique<OpenWatch>(oldTerminal) : nullptr;

    ASSERT_TRUE(lines.writeLine(QStringLiteral("replug\nset 1 100 250")));
    ASSERT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: ok replug daemon=/dev/pts/")), kTimeoutMs,
                                  unplugged))
        << said(demo, lines);
    ASSERT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^bus tap: ok set$")), kTimeoutMs, unplugged))
        << said(demo, lines);
    const int edited = int(lines.lines().size());
    for (const QByteArray& body : {QByteArray(R"({"enabled": false})"), QByteArray(R"({"enabled": true})")})
        ASSERT_EQ(patchDemoLine(run->httpPort, body), 200) << body.toStdString();
    if (linked) {
        EXPECT_TRUE(lines.waitForLine(temperature("25"), kTimeoutMs, edited)) << said(demo, lines);
    } else {
        EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("DeviceBusManager: failed to start serial device for")),
                                      kTimeoutMs, edited))
            << said(demo, lines);
    }
    if (victim) {
        EXPECT_FALSE(victim->opened()) << "the daemon opened another program's terminal";
    }

    ASSERT_EQ(::kill(pid_t(-demo.pid()), SIGINT), 0);
    int code = -1;
    ASSERT_TRUE(lines.waitForExit(kTimeoutMs, &code)) << said(demo, lines);
    EXPECT_EQ(code, 0) << said(demo, lines);
    if (linked) {
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(named.captured(1)).path())) << "the link's directory was left behind";
    }
}

TEST_F(BusDemo, EndsWithTheDaemonsExitCodeAndKeepsTheHomeOnlyWhenAsked)
{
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
        ASSERT_FALSE(home.isEmpty()) << said(demo, lines);
        int code = -1;
        ASSERT_TRUE(lines.waitForExit(kTimeoutMs, &code)) << said(demo, lines);
        EXPECT_EQ(code, 1) << said(demo, lines);
        EXPECT_TRUE(lines.waitForLine(QRegularExpression(QStringLiteral("^the daemon ended with code 1$")), 0));
        EXPECT_EQ(QDir(home).exists(), keep);
    }
}

} // namespace
