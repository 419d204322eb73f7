/*
 * Tests the copy kept aside of a file whose last load skipped entries. noteSkippedEntries records
 * a count for a path, however it is spelt. copyAsideBeforeRewrite, called before each rewrite,
 * then copies the file once to a sibling named with .skipped- and logs a warning. A copy that
 * fails returns false with a critical message and leaves no partial copy, so the caller must not
 * rewrite. A count of zero clears the note, and a missing file or a finished copy uses the note
 * up.
 */
#include "core/files/AsideCopies.h"

#include "support/ConfigDirFixture.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using quarnel::core::files::copyAsideBeforeRewrite;
using quarnel::core::files::noteSkippedEntries;
using quarnel::test::CapturedLog;
using quarnel::test::FileSizeLimit;
using quarnel::test::readFile;
using quarnel::test::writeFile;

class AsideCopiesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Noting zero drops whatever count a test left for this file, so each test ends with nothing
    // pending.
    void TearDown() override { noteSkippedEntries(file(), 0); }

    QString file() const { return dir.filePath(QStringLiteral("runtime_rules.json")); }
    QStringList copies() const
    {
        // Only the aside copies match this pattern, so the number of matches is the number of
        // copies made.
        return QDir(dir.path()).entryList({QStringLiteral("runtime_rules.json.skipped-*")}, QDir::Files);
    }

    QTemporaryDir dir;
};

TEST_F(AsideCopiesTest, AFileWithSkippedEntriesIsCopiedOnceBeforeItsFirstRewrite)
{
    const QByteArray stored = "{\"filter\": [{\"id\": 7}, {\"id\": \"kept\"}]}\r\n";
    ASSERT_TRUE(writeFile(file(), stored));

    // Nothing noted, or a load that skipped nothing: nothing to keep.
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    noteSkippedEntries(file(), 0);
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    EXPECT_TRUE(copies().isEmpty());

    // Noted under another spelling of the same path.
    noteSkippedEntries(dir.path() + QStringLiteral("/./runtime_rules.json"), 1);
    CapturedLog log;
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    ASSERT_EQ(copies().size(), 1);
    const QString copy = dir.filePath(copies().first());
    EXPECT_EQ(readFile(copy), stored);
    EXPECT_EQ(log.matching({"AsideCopies: copied", QStringLiteral("\"%1\"").arg(file()), QStringLiteral("\"%1\"").arg(copy),
                            "the 1 entries skipped at load"}).size(), 1)
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(log.types.value(0), QtWarningMsg);

    // The rewrite that follows drops the entries; later rewrites have nothing left to keep.
    ASSERT_TRUE(writeFile(file(), "{\"filter\": [{\"id\": \"kept\"}]}"));
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    EXPECT_EQ(copies().size(), 1);
}

TEST_F(AsideCopiesTest, AFailedCopyStopsTheRewriteUntilACopyIsMade)
{
    // 4000 spaces of padding make the file far larger than the 1024-byte limit set below, so the
    // copy is sure to be cut short.
    const QByteArray stored = QByteArray(4000, ' ') + "{\"filter\": {\"id\": \"f\"}}";
    ASSERT_TRUE(writeFile(file(), stored));
    noteSkippedEntries(file(), 3);
    {
        // A full disk: the copy falls short and leaves no cut file behind.
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.active());
        CapturedLog log;
        EXPECT_FALSE(copyAsideBeforeRewrite(file()));
        EXPECT_EQ(log.matching({"AsideCopies: not rewriting", QStringLiteral("\"%1\"").arg(file()), " 3 "}).size(), 1)
            << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.types.value(0), QtCriticalMsg);
    }
    EXPECT_TRUE(copies().isEmpty());
    // The failed attempt kept the note, so once the limit is gone the next call copies the file
    // whole.
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    ASSERT_EQ(copies().size(), 1);
    EXPECT_EQ(readFile(dir.filePath(copies().first())), stored);
}

TEST_F(AsideCopiesTest, AFileThatIsGoneHasNothingToKeep)
{
    noteSkippedEntries(file(), 2);
    // With no file there is nothing to copy and the call succeeds, and the note is spent: the file
    // written next is not copied.
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    ASSERT_TRUE(writeFile(file(), "{}"));
    EXPECT_TRUE(copyAsideBeforeRewrite(file()));
    EXPECT_TRUE(copies().isEmpty());
}

} // namespace
