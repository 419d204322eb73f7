#pragma once

// Stands in for the C library's fsync and fdatasync in the test binary one of whose source files
// includes this header (exactly one: it defines them). While a SyncSeam lives, each sync in the
// process is first shown to its hook, which may fail it with an errno, as a disk that reports a
// failed write-back does; otherwise, and without a seam, the sync goes to the kernel as it came.

#include <QFile>
#include <QString>

#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarnel::test {

struct SyncCall {
    bool folder = false;
    QString path; // what the descriptor names, as /proc/self/fd tells it
};

class SyncSeam {
public:
    // Returns 0 to let the sync run, or the errno it fails with.
    using Hook = std::function<int(const SyncCall&)>;

    explicit SyncSeam(Hook hook)
    {
        std::lock_guard lock(mutex());
        current() = std::move(hook);
    }
    ~SyncSeam()
    {
        std::lock_guard lock(mutex());
        current() = nullptr;
    }
    SyncSeam(const SyncSeam&) = delete;
    SyncSeam& operator=(const SyncSeam&) = delete;

    // What the hook says of a sync of fd: 0, or the errno to fail it with.
    static int verdict(int fd)
    {
        Hook hook;
        {
            std::lock_guard lock(mutex());
            hook = current();
        }
        if (!hook)
            return 0;
        SyncCall call;
        struct stat info{};
        call.folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        call.path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        return hook(call);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static Hook& current()
    {
        static Hook hook;
        return hook;
    }
};

} // namespace quarnel::test

// Straight to the kernel, so that they do not call themselves.
extern "C" int fsync(int fd)
{
    if (const int error = quarnel::test::SyncSeam::verdict(fd)) {
        errno = error;
        return -1;
    }
    return int(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    if (const int error = quarnel::test::SyncSeam::verdict(fd)) {
        errno = error;
        return -1;
    }
    return int(::syscall(SYS_fdatasync, fd));
}
