#include "hardware/drivers/serial/SerialEndpoint.h"

#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <vector>

namespace {

using quarnel::hardware::drivers::serial::checkSerialEndpoint;
using quarnel::hardware::drivers::serial::PseudoTerminals;
using quarnel::hardware::drivers::serial::resolveSerialEndpointPath;
using quarnel::test::PtyPair;

// Files the test puts under /dev/shm (a place under /dev it may write) and in the temporary
// directory, removed again when the test ends.
class ScratchFiles {
public:
    ScratchFiles()
    {
        const QString stamp = QString::number(::getpid());
        regularInDev = QStringLiteral("/dev/shm/quarnel-endpoint-%1.txt").arg(stamp);
        regularOutside = QDir::temp().filePath(QStringLiteral("quarnel-endpoint-%1.txt").arg(stamp));
        linkOutside = QStringLiteral("/dev/shm/quarnel-endpoint-%1.out").arg(stamp);
        linkToLine = QStringLiteral("/dev/shm/quarnel-endpoint-%1.line").arg(stamp);
    }
    ~ScratchFiles()
    {
        for (const QString& p : {regularInDev, regularOutside, linkOutside, linkToLine})
            QFile::remove(p);
    }
    bool make(const QString& line)
    {
        for (const QString& p : {regularInDev, regularOutside}) {
            QFile f(p);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write("x");
        }
        return QFile::link(regularOutside, linkOutside) && QFile::link(line, linkToLine);
    }

    QString regularInDev;
    QString regularOutside;
    QString linkOutside;
    QString linkToLine; // stands for a /dev/serial/by-id/... name
};

TEST(SerialEndpoint, OnlySerialLinesPass)
{
    if (!QDir(QStringLiteral("/dev/shm")).exists())
        GTEST_SKIP() << "no /dev/shm";
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    ScratchFiles files;
    ASSERT_TRUE(files.make(pty.path()));
    const QString ptsName = pty.path().mid(5); // "pts/N"

    struct Case {
        const char* what;
        QString endpoint;
        PseudoTerminals pts;
        QString code;     // empty: accepted
        QString resolved; // when accepted
    };
    std::vector<Case> cases{
        {"empty", QString(), PseudoTerminals::Accept, "endpoint_empty", {}},
        {"missing", QStringLiteral("/dev/quarnel-no-such-line"), PseudoTerminals::Accept, "endpoint_not_found", {}},
        {"regular file under /dev", files.regularInDev, PseudoTerminals::Accept, "endpoint_not_character_device", {}},
        {"directory", QStringLiteral("/dev/shm"), PseudoTerminals::Accept, "endpoint_not_character_device", {}},
        {"regular file outside /dev", files.regularOutside, PseudoTerminals::Accept, "endpoint_outside_dev", {}},
        {"symlink leaving /dev", files.linkOutside, PseudoTerminals::Accept, "endpoint_outside_dev", {}},
        {"bare name climbing out", QStringLiteral("../etc/passwd"), PseudoTerminals::Accept, "endpoint_outside_dev", {}},
        {"null device", QStringLiteral("/dev/null"), PseudoTerminals::Accept, "endpoint_not_terminal", {}},
        {"bare name of a non-terminal", QStringLiteral("zero"), PseudoTerminals::Accept, "endpoint_not_terminal", {}},
        {"console", QStringLiteral("/dev/console"), PseudoTerminals::Accept, "endpoint_console", {}},
        {"controlling terminal", QStringLiteral("/dev/tty"), PseudoTerminals::Accept, "endpoint_console", {}},
        {"pty multiplexer", QStringLiteral("/dev/ptmx"), PseudoTerminals::Accept, "endpoint_console", {}},
        {"pseudo-terminal from the tree", pty.path(), PseudoTerminals::Accept, {}, pty.path()},
        {"pseudo-terminal by bare name", ptsName, PseudoTerminals::Accept, {}, pty.path()},
        {"symlink inside /dev to a line", files.linkToLine, PseudoTerminals::Accept, {}, pty.path()},
        {"pseudo-terminal over HTTP", pty.path(), PseudoTerminals::Refuse, "endpoint_pseudo_terminal", {}},
        {"symlink to a pseudo-terminal over HTTP", files.linkToLine, PseudoTerminals::Refuse,
         "endpoint_pseudo_terminal", {}},
    };
    // Virtual terminals and block devices where this machine has them.
    for (const char* vt : {"/dev/tty0", "/dev/tty1", "/dev/tty12"}) {
        if (QFileInfo::exists(QString::fromLatin1(vt)))
            cases.push_back({"virtual terminal", QString::fromLatin1(vt), PseudoTerminals::Accept, "endpoint_console", {}});
    }
    if (QFileInfo::exists(QStringLiteral("/dev/loop0")))
        cases.push_back({"block device", QStringLiteral("/dev/loop0"), PseudoTerminals::Accept,
                         "endpoint_not_character_device", {}});

    for (const Case& c : cases) {
        QString resolved = QStringLiteral("stale");
        QString code = QStringLiteral("stale");
        QString detail;
        const bool ok = checkSerialEndpoint(c.endpoint, c.pts, &resolved, &code, &detail);
        EXPECT_EQ(ok, c.code.isEmpty()) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(resolved, c.resolved) << c.what;
        EXPECT_EQ(detail.isEmpty(), ok) << c.what;
    }
}

TEST(SerialEndpoint, ResolvedPathsNameOneLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    EXPECT_EQ(resolveSerialEndpointPath(pty.path()), pty.path());
    EXPECT_EQ(resolveSerialEndpointPath(pty.path().mid(5)), pty.path());
    EXPECT_EQ(resolveSerialEndpointPath(QStringLiteral("/dev/quarnel-no-such-line")), QString());
    EXPECT_EQ(resolveSerialEndpointPath(QString()), QString());
}

} // namespace
