#pragma once

// Whether a file was opened by anyone since the watch began, seen through inotify: what the
// daemon refuses must never be opened, not even for a moment.

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

namespace quarnel::test {

class OpenWatch {
public:
    explicit OpenWatch(const QString& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_ok = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN) >= 0;
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool ok() const { return m_ok; }
    // Reads the events that came since the last call: true when there was an open among them.
    bool opened() const
    {
        char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

} // namespace quarnel::test
