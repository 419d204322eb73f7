/*
 * Checks which paths checkSerialEndpoint accepts as a serial line and why it refuses the rest,
 * using real filesystem fixtures: character-device nodes and symlinks in a scratch directory under
 * /dev (which needs root), files and links in /dev/shm and the temporary directory,
 * pseudo-terminal pairs, and FakeTtyTables, which supplies a serial line and a console at device
 * numbers the machine may not have. Each case expects either an exact reason string or the
 * resolved path. The check records the node's file system, inode and device number, and
 * isCheckedDevice compares an opened descriptor against them. resolveSerialEndpointPath is checked
 * for the same path forms, giving an empty string on failure.
 */
#include "hardware/drivers/serial/SerialEndpoint.h"

#include "support/DevScratchDir.h"
#include "support/FakeTtyTables.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

namespace {

using quarnel::hardware::drivers::serial::checkSerialEndpoint;
using quarnel::hardware::drivers::serial::isCheckedDevice;
using quarnel::hardware::drivers::serial::PseudoTerminals;
using quarnel::hardware::drivers::serial::resolveSerialEndpointPath;
using quarnel::hardware::drivers::serial::SerialEndpointCheck;
using quarnel::test::DevScratchDir;
using quarnel::test::FakeTtyTables;
using quarnel::test::PtyPair;

// Files the test puts under /dev/shm (a place under /dev that every user may write) and in the
// temporary directory, removed again when the test ends.
class ScratchFiles {
public:
    // The process id goes into each name so that concurrent runs of the suite do not collide.
    ScratchFiles()
    {
        const QString stamp = QString::number(::getpid());
        regularInShm = QStringLiteral("/dev/shm/quarnel-endpoint-%1.txt").arg(stamp);
        linkInShm = QStringLiteral("/dev/shm/quarnel-endpoint-%1.line").arg(stamp);
        regularOutside = QDir::temp().filePath(QStringLiteral("quarnel-endpoint-%1.txt").arg(stamp));
        linkOutside = QDir::temp().filePath(QStringLiteral("quarnel-endpoint-%1.line").arg(stamp));
    }
    // All four paths are removed even if make stopped early; removing a file that is absent does
    // no harm.
    ~ScratchFiles()
    {
        for (const QString& p : {regularInShm, linkInShm, regularOutside, linkOutside})
            QFile::remove(p);
    }
    // Makes both one-byte regular files and then both links to the line, stopping at the first
    // failure.
    bool make(const QString& line)
    {
        for (const QString& p : {regularInShm, regularOutside}) {
            QFile f(p);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.write("x");
        }
        // Both links point at the line's absolute path under /dev, so following either one ends on
        // an accepted serial node; only where the link itself lives decides the outcome.
        return QFile::link(line, linkInShm) && QFile::link(line, linkOutside);
    }

    QString regularInShm;
    QString linkInShm;
    QString regularOutside;
    QString linkOutside; // a line's name in /tmp, which any user can re-point
};

TEST(SerialEndpoint, OnlySerialLinesReachedWithinDevPass)
{
    if (!QDir(QStringLiteral("/dev/shm")).exists())
        GTEST_SKIP() << "no /dev/shm";
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    // A serial line at 4:250 and a console at 4:251, where the machine may have neither.
    FakeTtyTables tables({{FakeTtyTables::kSerialMajor, FakeTtyTables::kFakeSerialMinor + 1}});
    ASSERT_TRUE(tables.valid());
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    // The serial line that every accepted non-pseudo-terminal case resolves to.
    const QString line = dev.charDevice("line", FakeTtyTables::kSerialMajor, FakeTtyTables::kFakeSerialMinor);
    ASSERT_FALSE(line.isEmpty());
    ScratchFiles files;
    ASSERT_TRUE(files.make(line));
    // The scratch directory's own name, used for bare names relative to /dev and for a link that
    // climbs out of the directory and back in.
    const QString dirName = QFileInfo(dev.path()).fileName();
    const QString consoleLine =
        dev.charDevice("console-line", FakeTtyTables::kSerialMajor, FakeTtyTables::kFakeSerialMinor + 1);
    // These use the well-known Linux numbers of tty1 (4:1), /dev/console (5:1) and /dev/null
    // (1:3). The serial-looking names ttyUSB8 and ttyUSB9 show that the device number decides, not
    // the name.
    const QString vtRenamed = dev.charDevice("vt-renamed", 4, 1);
    const QString consoleRenamed = dev.charDevice("ttyUSB8", 5, 1);
    const QString nullRenamed = dev.charDevice("ttyUSB9", 1, 3);
    const QString toLine = dev.link("to-line", "line");
    const QString upAndBack = dev.link("up-and-back", "../" + dirName + "/line");
    const QString toPty = dev.link("to-pty", pty.path());
    const QString outAndBack = dev.link("out-and-back", files.linkOutside);
    // From the scratch directory, two levels up reaches the root, so this resolves to /etc/passwd
    // outside /dev.
    const QString climb = dev.link("climb", "../../etc/passwd");
    // loop-a and loop-b point at each other, so resolving them never ends on its own and must stop
    // at a limit on links.
    const QString loop = dev.link("loop-a", "loop-b");
    dev.link("loop-b", "loop-a");
    const QString intoShm = dev.link("into-shm", files.linkInShm);
    // Handing others/ to uid and gid 65534 makes it a directory another user owns and may write. A
    // link inside it is then refused even though it leads to the good line.
    ASSERT_TRUE(QDir(dev.path()).mkdir("others"));
    ASSERT_EQ(::chown(QFile::encodeName(dev.filePath("others")).constData(), 65534, 65534), 0);
    const QString throughOthers = dev.link("others/line", line);
    for (const QString& p : {consoleLine, vtRenamed, consoleRenamed, nullRenamed, toLine, upAndBack, toPty, outAndBack,
                             climb, loop, intoShm, throughOthers})
        ASSERT_FALSE(p.isEmpty());
    // Cutting "/dev/" off leaves the bare name "pts/N", which is resolved against /dev.
    const QString ptsName = pty.path().mid(5); // "pts/N"

    struct Case {
        const char* what;
        QString endpoint;
        PseudoTerminals pts;
        QString reason;   // empty: accepted
        QString resolved; // when accepted
    };
    // The names follow where an endpoint comes from: the device tree may use pseudo-terminals, an
    // endpoint given over HTTP may not.
    const PseudoTerminals tree = PseudoTerminals::Accept;
    const PseudoTerminals http = PseudoTerminals::Refuse;
    std::vector<Case> cases{
        {"empty", QString(), tree, "is empty", {}},
        {"NUL cutting the path short", QStringLiteral("/dev/pts/0") + QChar(0) + QStringLiteral("/etc/passwd"), tree,
         "holds a control character", {}},
        {"line break", line + QStringLiteral("\n"), tree, "holds a control character", {}},
        {"escape", QStringLiteral("/dev/tty\x1b[0m"), tree, "holds a control character", {}},
        {"missing", QStringLiteral("/dev/quarnel-no-such-line"), tree, "does not exist", {}},
        {"character device followed by a slash", line + "/", tree, "does not exist", {}},
        {"regular file outside /dev", files.regularOutside, tree, "is not under /dev", {}},
        {"link in /tmp to a serial line", files.linkOutside, tree, "is not under /dev", {}},
        {"a name beside /dev", QStringLiteral("/devices/ttyS0"), tree, "is not under /dev", {}},
        {"bare name climbing out", QStringLiteral("../etc/passwd"), tree, "is not under /dev", {}},
        {"dots climbing out", QStringLiteral("/dev/../etc/passwd"), tree, "is not under /dev", {}},
        {"link out of /dev and back in", outAndBack, tree, "is not under /dev", {}},
        {"relative link climbing out", climb, tree, "is not under /dev", {}},
        {"loop of links", loop, tree, "has too many links", {}},
        {"regular file in /dev/shm", files.regularInShm, tree, "passes through a directory other users can write", {}},
        {"link in /dev/shm", files.linkInShm, tree, "passes through a directory other users can write", {}},
        {"link into /dev/shm", intoShm, tree, "passes through a directory other users can write", {}},
        {"directory of another user", throughOthers, tree, "passes through a directory other users can write", {}},
        {"/dev itself", QStringLiteral("/dev"), tree, "is not a character device", {}},
        {"directory", dev.path(), tree, "is not a character device", {}},
        {"null device", QStringLiteral("/dev/null"), tree, "is not a serial line", {}},
        {"bare name of a non-terminal", QStringLiteral("zero"), tree, "is not a serial line", {}},
        {"null device under a serial name", nullRenamed, tree, "is not a serial line", {}},
        {"console", QStringLiteral("/dev/console"), tree, "is a console", {}},
        {"console under a serial name", consoleRenamed, tree, "is a console", {}},
        {"controlling terminal", QStringLiteral("/dev/tty"), tree, "is a console", {}},
        {"pty multiplexer", QStringLiteral("/dev/ptmx"), tree, "is a console", {}},
        {"virtual terminal under another name", vtRenamed, tree, "is a console", {}},
        {"serial line the consoles table lists", consoleLine, http, "is a console", {}},
        {"serial line", line, http, {}, line},
        {"serial line by bare name", dirName + "/line", http, {}, line},
        {"relative link to a serial line", toLine, http, {}, line},
        {"link leaving its directory within /dev", upAndBack, http, {}, line},
        {"pseudo-terminal from the tree", pty.path(), tree, {}, pty.path()},
        {"pseudo-terminal by bare name", ptsName, tree, {}, pty.path()},
        {"link to a pseudo-terminal from the tree", toPty, tree, {}, pty.path()},
        {"pseudo-terminal over HTTP", pty.path(), http, "is a pseudo-terminal", {}},
        {"link to a pseudo-terminal over HTTP", toPty, http, "is a pseudo-terminal", {}},
    };
    // Real virtual terminals are checked only where the machine has them, so the test still runs
    // on hosts without them.
    for (const char* vt : {"/dev/tty0", "/dev/tty1", "/dev/tty12"}) {
        if (QFileInfo::exists(QString::fromLatin1(vt)))
            cases.push_back({"virtual terminal", QString::fromLatin1(vt), tree, "is a console", {}});
    }
    if (QFileInfo::exists(QStringLiteral("/dev/loop0")))
        cases.push_back({"block device", QStringLiteral("/dev/loop0"), tree, "is not a character device", {}});

    for (const Case& c : cases) {
        SerialEndpointCheck result;
        // The stale value must be overwritten on both outcomes: a refusal leaves path empty, an
        // acceptance sets it to the resolved node.
        result.path = QStringLiteral("stale");
        const bool ok = checkSerialEndpoint(c.endpoint, c.pts, &result);
        EXPECT_EQ(ok, c.reason.isEmpty()) << c.what << ": " << result.detail.toStdString();
        EXPECT_EQ(result.reason, c.reason) << c.what;
        EXPECT_EQ(result.path, c.resolved) << c.what;
        // A code is set exactly when the endpoint is refused.
        EXPECT_EQ(result.code.isEmpty(), ok) << c.what;
        if (!ok) {
            // The human-readable detail may add context, but it must end with the reason itself.
            EXPECT_TRUE(result.detail.endsWith(c.reason)) << c.what << ": " << result.detail.toStdString();
        }
    }
}

// The consoles the kernel really writes to are refused by device number, under any name.
TEST(SerialEndpoint, TheSystemsConsolesAreRefusedUnderAnyName)
{
    DevScratchDir dev;
    if (!dev.valid())
        GTEST_SKIP() << "needs a directory of its own under /dev (root)";
    QFile consoles(QStringLiteral("/proc/consoles"));
    if (!consoles.open(QIODevice::ReadOnly | QIODevice::Text))
        GTEST_SKIP() << "no /proc/consoles";
    int seen = 0;
    // Read whole: a file under /proc reports a size of 0.
    for (const QString& line : QString::fromLatin1(consoles.readAll()).split('\n', Qt::SkipEmptyParts)) {
        // The last field of each line is "major:minor"; simplified() turns runs of spaces into
        // single ones before the split.
        const QStringList f = line.simplified().split(' ');
        const QStringList numbers = f.last().split(':');
        if (numbers.size() != 2)
            continue;
        // Each console gets a fresh serial-looking name, ttyUSB0, ttyUSB1 and so on, so only its
        // device number can give it away.
        const QString node = dev.charDevice(QStringLiteral("ttyUSB%1").arg(seen), numbers[0].toUInt(), numbers[1].toUInt());
        ASSERT_FALSE(node.isEmpty());
        SerialEndpointCheck result;
        EXPECT_FALSE(checkSerialEndpoint(node, PseudoTerminals::Accept, &result)) << f.first().toStdString();
        EXPECT_EQ(result.reason, "is a console") << f.first().toStdString();
        ++seen;
    }
    // This skips only when no console line could be parsed, after any expectations have already
    // run.
    if (seen == 0)
        GTEST_SKIP() << "/proc/consoles names no device here";
}

// What was opened is compared with what was checked: the same node passes, another does not,
// even one with the same device numbers.
TEST(SerialEndpoint, AnOpenedDescriptorIsComparedWithTheCheckedNode)
{
    PtyPair checkedLine;
    PtyPair otherLine;
    ASSERT_TRUE(checkedLine.valid() && otherLine.valid());
    SerialEndpointCheck checked;
    // Passing the check records the node's identity, which the descriptors below are compared
    // with.
    ASSERT_TRUE(checkSerialEndpoint(checkedLine.path(), PseudoTerminals::Accept, &checked));
    const auto openFd = [](const QString& path) {
        return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    };
    const int same = openFd(checkedLine.path());
    const int other = openFd(otherLine.path());
    ASSERT_GE(same, 0);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(isCheckedDevice(same, checked));
    EXPECT_FALSE(isCheckedDevice(other, checked));
    // An invalid descriptor never matches.
    EXPECT_FALSE(isCheckedDevice(-1, checked));
    ::close(same);
    ::close(other);

    // A second node of one device (a pseudo-terminal opens only through its own /dev/pts, so the
    // null device stands in).
    DevScratchDir dev;
    // Without root the second half is left out, but the pseudo-terminal checks above still count.
    if (!dev.valid())
        return;
    // The check is filled in by hand from stat of /dev/null, because checkSerialEndpoint would
    // refuse the null device.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    SerialEndpointCheck null;
    null.fileSystem = st.st_dev;
    null.inode = st.st_ino;
    null.device = st.st_rdev;
    // The twin shares the device number but is a different inode, so matching on device number
    // alone is not enough to pass.
    const QString twin = dev.charDevice("twin", major(st.st_rdev), minor(st.st_rdev));
    ASSERT_FALSE(twin.isEmpty());
    const int nullFd = openFd(QStringLiteral("/dev/null"));
    const int twinFd = openFd(twin);
    ASSERT_GE(nullFd, 0);
    ASSERT_GE(twinFd, 0);
    EXPECT_TRUE(isCheckedDevice(nullFd, null));
    EXPECT_FALSE(isCheckedDevice(twinFd, null));
    ::close(nullFd);
    ::close(twinFd);
}

// A pseudo-terminal resolves to its full /dev/pts path whether it is given in full or as a bare
// name; a missing path, an empty one, or one with an embedded NUL gives an empty string.
TEST(SerialEndpoint, ResolvedPathsNameOneLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    EXPECT_EQ(resolveSerialEndpointPath(pty.path()), pty.path());
    EXPECT_EQ(resolveSerialEndpointPath(pty.path().mid(5)), pty.path());
    EXPECT_EQ(resolveSerialEndpointPath(QStringLiteral("/dev/quarnel-no-such-line")), QString());
    EXPECT_EQ(resolveSerialEndpointPath(QString()), QString());
    EXPECT_EQ(resolveSerialEndpointPath(pty.path() + QChar(0) + QStringLiteral("x")), QString());
}

} // namespace
