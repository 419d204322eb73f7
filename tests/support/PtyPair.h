#pragma once

// A pseudo-terminal pair made by the test: the far end (master) stays with the test, which writes
// the bytes a field device would send and reads what the daemon writes; the near end's path
// (/dev/pts/N) is what the daemon opens as a serial line. Both ends are closed by the destructor,
// so nothing outlives the test.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace quarnel::test {

class PtyPair {
public:
    PtyPair()
    {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
            return;
        // Raw both ways, so the bytes cross unchanged and nothing is echoed back; the daemon's port
        // sets its own mode when it opens the line.
        termios tio {};
        if (::tcgetattr(slave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(slave, TCSANOW, &tio);
        }
        ::close(slave);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_path = QString::fromLocal8Bit(name);
    }
    ~PtyPair() { closeFarEnd(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool valid() const { return m_master >= 0 && !m_path.isEmpty(); }
    // The near end, to be opened as a serial line.
    const QString& path() const { return m_path; }
    int farEnd() const { return m_master; }

    // Writes everything, waiting while the line's buffer is full; false when the far end is closed,
    // the write fails or the deadline passes. While waiting, `whileBlocked` runs (a test whose
    // reader is the event loop of this same thread passes one that serves it).
    bool write(const std::uint8_t* data, std::size_t length, int timeoutMs = 5000,
               const std::function<void()>& whileBlocked = {})
    {
        QDeadlineTimer deadline(timeoutMs);
        std::size_t done = 0;
        while (done < length) {
            if (m_master < 0)
                return false;
            const ssize_t n = ::write(m_master, data + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (deadline.hasExpired())
                return false;
            if (whileBlocked) {
                whileBlocked();
            } else {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
        return true;
    }
    bool write(const std::vector<std::uint8_t>& bytes, int timeoutMs = 5000,
               const std::function<void()>& whileBlocked = {})
    {
        return write(bytes.data(), bytes.size(), timeoutMs, whileBlocked);
    }

    // What reached the far end so far, without waiting.
    std::vector<std::uint8_t> readAvailable()
    {
        std::vector<std::uint8_t> out;
        if (m_master < 0)
            return out;
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // Hangs the line up, as an unplugged adapter does.
    void closeFarEnd()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    QString m_path;
};

// Serves this thread's event loop until `done` holds or the timeout passes; the final answer of
// `done`. The pseudo-terminal's near end is read by the event loop, so tests wait this way.
inline bool serveEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // bounds each wait for events
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace quarnel::test
