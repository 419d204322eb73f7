#pragma once

// A child process for tests that need a real program beside them (the bus tap, a private
// dbus-daemon, the built daemon): started with its own environment, its output read line by line
// with deadlines, ended by its pid, always. The destructor sends SIGTERM, waits a bounded time,
// then SIGKILLs and reaps, so a failing test leaves nothing running.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <csignal>
#include <optional>
#include <sys/types.h>

namespace quarnel::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(3000); }

    // Starts the program; false with the reason in error() when it cannot be started.
    // `mergeStderr` puts stderr into the same line stream (log lines of the daemon go to stderr).
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
               bool mergeStderr = true)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(mergeStderr ? QProcess::MergedChannels : QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000)) {
            m_error = m_process.errorString();
            return false;
        }
        return true;
    }

    // Where the child starts; the caller's directory when not set. Call before start().
    void setWorkingDirectory(const QString& dir) { m_process.setWorkingDirectory(dir); }

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString error() const { return m_error; }

    // Every line read so far (without line ends), in order.
    const QStringList& lines()
    {
        pump(0);
        return m_lines;
    }

    // Waits until a line from position `from` on matches; its index, or nothing at the deadline or
    // when the process ended without such a line.
    std::optional<int> waitForLine(const QRegularExpression& re, int timeoutMs, int from = 0)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (int i = from; i < m_lines.size(); ++i) {
                if (re.match(m_lines[i]).hasMatch())
                    return i;
            }
            from = std::max(from, int(m_lines.size()));
            if (deadline.hasExpired())
                return std::nullopt;
            if (!pump(int(std::max<qint64>(1, deadline.remainingTime())))) {
                // Ended: take what is left and look once more.
                for (int i = from; i < m_lines.size(); ++i) {
                    if (re.match(m_lines[i]).hasMatch())
                        return i;
                }
                return std::nullopt;
            }
        }
    }

    // Writes one line to the child's stdin.
    bool sendLine(const QString& line)
    {
        const QByteArray bytes = line.toUtf8() + '\n';
        return m_process.write(bytes) == bytes.size() && m_process.waitForBytesWritten(2000);
    }

    // Sends a signal to the child's pid.
    bool signal(int sig) const
    {
        const qint64 p = m_process.processId();
        return p > 0 && ::kill(pid_t(p), sig) == 0;
    }

    // Waits for the child to end; its exit code, or nothing when it did not end in time or crashed.
    std::optional<int> waitForExit(int timeoutMs)
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
            return std::nullopt;
        pump(0);
        if (m_process.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return m_process.exitCode();
    }

    // SIGTERM, a bounded wait, then SIGKILL; reaps in every case.
    void stop(int graceMs)
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        signal(SIGTERM);
        if (!m_process.waitForFinished(graceMs)) {
            signal(SIGKILL);
            m_process.waitForFinished(5000);
        }
        pump(0);
    }

private:
    // Reads what is available, waiting up to `waitMs` for more; false once the process has ended
    // and nothing more can come.
    bool pump(int waitMs)
    {
        if (m_process.bytesAvailable() == 0 && waitMs > 0 && m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(waitMs);
        m_partial += m_process.readAll();
        qsizetype nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            m_lines.push_back(QString::fromUtf8(m_partial.left(nl)));
            m_partial.remove(0, nl + 1);
        }
        return m_process.state() == QProcess::Running || m_process.bytesAvailable() > 0;
    }

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
    QString m_error;
};

} // namespace quarnel::test
