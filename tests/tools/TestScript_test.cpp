// The test command (scripts/test.sh) from outside, in a copy of the repository's layout where the
// package check, cmake and ctest are stand-ins that note each call and fail when the case says so:
// the ThreadSanitizer stage runs whatever the AddressSanitizer stage gave, a stage stops at its
// first failing step, each stage's outcome is reported at the end, and the script fails when either
// stage did.

#include "support/ChildProcesses.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using quarnel::test::ChildProcess;
using quarnel::test::writeFile;

constexpr int kTimeoutMs = 20000;

// Both stand-ins name the call "<stage>-<step>" (asan-configure, asan-build, asan-test and the same
// for tsan), append it to calls.txt and fail when QUARNEL_FAIL names it.
const char* const kStandInCmake = R"(#!/bin/sh
case "$*" in *build/asan*) stage=asan ;; *) stage=tsan ;; esac
case "$1" in --build) step=build ;; *) step=configure ;; esac
echo "$stage-$step" >> "$(dirname "$0")/../calls.txt"
case " $QUARNEL_FAIL " in *" $stage-$step "*) exit 2 ;; esac
)";
const char* const kStandInCtest = R"(#!/bin/sh
case "$*" in *build/asan*) stage=asan ;; *) stage=tsan ;; esac
echo "$stage-test" >> "$(dirname "$0")/../calls.txt"
case " $QUARNEL_FAIL " in *" $stage-test "*) exit 8 ;; esac
)";

class TestTree {
public:
    TestTree()
    {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("scripts"));
        root.mkpath(QStringLiteral("bin"));
        QFile::copy(QStringLiteral(QUARNEL_SOURCE_DIR "/scripts/test.sh"), path(QStringLiteral("scripts/test.sh")));
        script(QStringLiteral("scripts/install-deps.sh"), "#!/bin/sh\n");
        script(QStringLiteral("bin/cmake"), kStandInCmake);
        script(QStringLiteral("bin/ctest"), kStandInCtest);
    }

    bool valid() const { return m_dir.isValid() && QFile::exists(path(QStringLiteral("scripts/test.sh"))); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    QStringList calls() const
    {
        QFile f(path(QStringLiteral("calls.txt")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }

private:
    void script(const QString& relative, const QByteArray& text) const
    {
        writeFile(path(relative), text);
        QFile::setPermissions(path(relative), QFile::permissions(path(relative)) | QFile::ExeOwner);
    }

    QTemporaryDir m_dir;
};

TEST(TestScript, BothStagesRunAndEitherFailureFailsTheRun)
{
    const QString asanPassed = QStringLiteral("test.sh: whole suite under AddressSanitizer: passed");
    const QString asanFailed = QStringLiteral("test.sh: whole suite under AddressSanitizer: FAILED");
    const QString tsanPassed = QStringLiteral("test.sh: threaded tests under ThreadSanitizer: passed");
    const QString tsanFailed = QStringLiteral("test.sh: threaded tests under ThreadSanitizer: FAILED");
    const QStringList everyStep{QStringLiteral("asan-configure"), QStringLiteral("asan-build"), QStringLiteral("asan-test"),
                                QStringLiteral("tsan-configure"), QStringLiteral("tsan-build"), QStringLiteral("tsan-test")};
    struct Case {
        const char* failing; // QUARNEL_FAIL
        int exitCode;
        QStringList calls;
        QStringList report; // the last lines of the output
    };
    const Case cases[] = {
        {"", 0, everyStep, {asanPassed, tsanPassed}},
        {"asan-test", 1, everyStep, {asanFailed, tsanPassed}},
        {"asan-build", 1,
         {QStringLiteral("asan-configure"), QStringLiteral("asan-build"), QStringLiteral("tsan-configure"),
          QStringLiteral("tsan-build"), QStringLiteral("tsan-test")},
         {asanFailed, tsanPassed}},
        {"tsan-test", 1, everyStep, {asanPassed, tsanFailed}},
        {"asan-test tsan-configure", 1, everyStep.mid(0, 4), {asanFailed, tsanFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("failing: ") + c.failing);
        TestTree tree;
        ASSERT_TRUE(tree.valid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), tree.path(QStringLiteral("bin")) + u':' + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("QUARNEL_FAIL"), QString::fromLatin1(c.failing));
        ChildProcess run;
        ASSERT_TRUE(run.start(QStringLiteral("/bin/bash"), {tree.path(QStringLiteral("scripts/test.sh"))}, env));
        int code = -1;
        ASSERT_TRUE(run.waitForExit(kTimeoutMs, &code)) << run.output().toStdString();
        EXPECT_EQ(code, c.exitCode) << run.output().toStdString();
        EXPECT_EQ(tree.calls(), c.calls);
        const QStringList lines = run.output().split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(lines.mid(lines.size() - c.report.size()), c.report) << run.output().toStdString();
    }
}

} // namespace
