#include "core/files/FolderLock.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quarnel::core::files {

namespace {

// flock() does not tell who holds a lock; /proc/locks lists every lock with its holder's pid and the
// locked file as major:minor:inode ("1: FLOCK  ADVISORY  WRITE 4711 fe:00:10953736 0 EOF"; a waiter's
// line has "->" after the number). Where the device does not match the one stat gives (a stacked
// file system may report another), a single lock on the same inode is taken as the one.
qint64 flockHolder(const struct stat& folder)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const QByteArray inode = QByteArray::number(quint64(folder.st_ino));
    const QByteArray device = QByteArray::number(major(folder.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(minor(folder.st_dev), 16).rightJustified(2, '0') + ':';
    QList<qint64> sameInode;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE")
            continue;
        const QByteArray& file = fields.at(5);
        if (!file.endsWith(':' + inode))
            continue;
        const qint64 pid = fields.at(4).toLongLong();
        if (file == device + inode)
            return pid;
        sameInode.append(pid);
    }
    return sameInode.size() == 1 ? sameInode.front() : 0;
}

} // namespace

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderLock::Outcome FolderLock::lock(const QString& folder, QString* reason, qint64* holderPid)
{
    if (m_fd >= 0 && folder == m_folder)
        return Outcome::Locked;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        m_folder.clear();
    }
    const auto fail = [reason](Outcome outcome, const QString& why) {
        if (reason)
            *reason = why;
        return outcome;
    };
    // Not inherited by whatever the daemon may start: the lock is this process's alone.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(Outcome::Failed, QStringLiteral("cannot open \"%1\": %2").arg(folder, qt_error_string(errno)));
    // A holder that ends between the refusal and the look into /proc/locks leaves no pid to name, and
    // the folder free: then it is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            m_folder = folder;
            return Outcome::Locked;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return fail(Outcome::Failed, QStringLiteral("cannot lock \"%1\": %2").arg(folder, qt_error_string(error)));
        }
        struct stat info{};
        const qint64 pid = ::fstat(fd, &info) == 0 ? flockHolder(info) : 0;
        if (pid > 0 || attempt == 2) {
            ::close(fd);
            if (holderPid)
                *holderPid = pid;
            return fail(Outcome::HeldElsewhere, QStringLiteral("\"%1\" is locked by another process").arg(folder));
        }
    }
    ::close(fd);
    return fail(Outcome::Failed, QStringLiteral("cannot lock \"%1\": interrupted").arg(folder));
}

} // namespace quarnel::core::files
