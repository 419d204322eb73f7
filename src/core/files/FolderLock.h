#pragma once

#include <QString>
#include <QtGlobal>

namespace quarnel::core::files {

// An exclusive lock on a folder itself (flock on the folder opened read-only, so that a read-only
// folder can be locked and nothing is created in it), held while the object lives. The kernel drops
// it at any end of the process, kill -9 included, so no stale lock is ever left behind.
class FolderLock {
public:
    enum class Outcome {
        Locked,
        // Another open of the folder holds the lock: another process, or another FolderLock.
        HeldElsewhere,
        // The folder could not be locked for another cause (reason says which); nothing is held.
        Failed,
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Locks the folder without waiting. holderPid receives, for HeldElsewhere, the pid of a process
    // that holds the lock as /proc/locks lists it; 0 when none is listed there (it ended meanwhile,
    // or lives in a pid namespace this process cannot see). A lock held already is kept: Locked
    // again for the same folder; another folder releases it first.
    Outcome lock(const QString& folder, QString* reason, qint64* holderPid);

    bool isLocked() const { return m_fd >= 0; }
    // The locked folder, opened when it was locked; -1 when none is held.
    int descriptor() const { return m_fd; }
    const QString& folder() const { return m_folder; }

private:
    int m_fd = -1;
    QString m_folder;
};

} // namespace quarnel::core::files
