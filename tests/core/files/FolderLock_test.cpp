#include "core/files/FolderLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace {

using quarnel::core::files::FolderLock;
using Outcome = FolderLock::Outcome;

// flock locks belong to an open of the folder, so a second FolderLock in this process stands for a
// second daemon: refused, and named by the pid /proc/locks gives for the holder, this process.
TEST(FolderLock, OneHolderAtATimeNamedByItsPid)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    // Read-only: the lock needs no write access and creates nothing in the folder.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    const QString missing = folder + QStringLiteral("/missing");
    struct Step {
        const char* what;
        int lock;            // which of the two locks tries
        QString folder;
        Outcome outcome;
        const char* reason;  // %1: the folder; empty: none checked
        bool namesThisPid;
    };
    const Step steps[] = {
        {"the first takes it", 0, folder, Outcome::Locked, "", false},
        {"the same lock again keeps it", 0, folder, Outcome::Locked, "", false},
        {"a second is refused and names the holder", 1, folder, Outcome::HeldElsewhere,
         "\"%1\" is locked by another process", true},
        {"a folder that does not exist", 1, missing, Outcome::Failed, "cannot open \"%1/missing\": No such file or directory",
         false},
    };
    std::optional<FolderLock> locks[2];
    locks[0].emplace();
    locks[1].emplace();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QString reason;
        qint64 holder = -1;
        EXPECT_EQ(locks[step.lock]->lock(step.folder, &reason, &holder), step.outcome);
        if (*step.reason) {
            EXPECT_EQ(reason, QString::fromUtf8(step.reason).arg(folder));
        }
        if (step.namesThisPid) {
            EXPECT_EQ(holder, qint64(::getpid()));
        }
        EXPECT_EQ(locks[step.lock]->isLocked(), step.outcome == Outcome::Locked);
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    // Released with its holder: the next one takes it.
    locks[0].reset();
    QString reason;
    EXPECT_EQ(locks[1]->lock(folder, &reason, nullptr), Outcome::Locked) << reason.toStdString();
    EXPECT_EQ(locks[1]->folder(), folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
