// The bus load driver (tools/bus_load.py) in its upper-bound mode when nothing answers at the counters
// URL it was given: it says what is missing and ends with its error code, not with a traceback, and
// takes its taps along.

#include "support/ChildProcesses.h"
#include "support/LoopbackPort.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

using quarnel::test::ChildProcess;

// One tap starts in about a second; a busy machine takes longer. A bound, not an expectation.
constexpr int kTimeoutMs = 60000;

TEST(BusLoad, ARampWithoutADaemonAtTheCountersUrlEndsWithAMessageAndCode1)
{
    QString error;
    // Picked free and left unbound: nothing answers there.
    const quint16 port = quarnel::test::pickLoopbackPort(quarnel::test::LoopbackFamily::IPv4, &error);
    ASSERT_NE(port, 0) << error.toStdString();
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/v1/pipeline/counters").arg(port);

    ChildProcess load;
    ASSERT_TRUE(load.start(QStringLiteral("/usr/bin/python3"),
                           {QStringLiteral(QUARNEL_SOURCE_DIR "/tools/bus_load.py"), QStringLiteral("--lines"),
                            QStringLiteral("1"), QStringLiteral("--ramp"), QStringLiteral("1000"),
                            QStringLiteral("--settle"), QStringLiteral("0"), QStringLiteral("--counters-url"), url},
                           QProcessEnvironment::systemEnvironment()));
    int code = -1;
    ASSERT_TRUE(load.waitForExit(kTimeoutMs, &code)) << load.output().toStdString();
    const QString output = load.output();
    EXPECT_EQ(code, 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("error no daemon answers at ") + url)) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Traceback"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QRegularExpression(QStringLiteral("^step "), QRegularExpression::MultilineOption)))
        << "a step was measured without counters:\n" << output.toStdString();
}

} // namespace
