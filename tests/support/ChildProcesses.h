#pragma once

// Child processes of one test (the daemon, a private dbus-daemon, clients): started with their
// output captured, waited for with a deadline while the test's own event loop keeps running, and
// ended by pid when the owner goes out of scope, whatever the test's outcome.
//
// A child's output goes to a file, never to a pipe: a test spends long stretches in calls that do
// not turn its event loop (a blocking D-Bus call, an HTTP exchange on a socket, a pause between
// polls), and a pipe nobody reads fills up (64 KiB, about three seconds of a daemon logging data
// points) and then holds every thread of the child that logs, its main thread included, so that the
// child stops answering the very requests the test is waiting for.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <sys/types.h>

namespace quarnel::test {

// Runs the calling thread's event loop for up to ms milliseconds, returning early when an event
// arrives (a child's output, a socket). The unit of every wait below.
inline void pumpEvents(int ms)
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(ms);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Polls condition while the event loop runs, until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        pumpEvents(10);
    }
    return true;
}

class ChildProcess {
public:
    ChildProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_outputPath = m_outputDir.filePath(QStringLiteral("output"));
        m_process.setStandardOutputFile(m_outputPath);
        // A test process that dies without unwinding (a sanitizer's abort) takes its children along.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the process by its pid and reaps it.
    ~ChildProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }

    bool start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
    {
        if (!m_outputDir.isValid())
            return false;
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(environment);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        m_reader.setFileName(m_outputPath);
        return m_reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    // Everything the process wrote so far, standard output and error merged.
    QString output()
    {
        m_output += readNewOutput();
        return QString::fromUtf8(m_output);
    }

    // What the process wrote since the last call; for a reader that keeps the output itself
    // (ChildLines), instead of output(), not beside it.
    QByteArray readNewOutput() { return m_reader.isOpen() ? m_reader.readAll() : QByteArray(); }

    // The file that holds the process's output.
    QString outputPath() const { return m_outputPath; }

    bool sendSignal(int signalNumber) const
    {
        return running() && ::kill(static_cast<pid_t>(m_process.processId()), signalNumber) == 0;
    }

    bool waitForOutput(const QString& text, int timeoutMs)
    {
        // A process that ended will print nothing more.
        waitUntil([&] { return output().contains(text) || !running(); }, timeoutMs);
        return output().contains(text);
    }

    bool waitForOutput(const QRegularExpression& pattern, int timeoutMs)
    {
        waitUntil([&] { return pattern.match(output()).hasMatch() || !running(); }, timeoutMs);
        return pattern.match(output()).hasMatch();
    }

    // True when the process ended by itself (not by a signal) within the deadline; its exit code out.
    bool waitForExit(int timeoutMs, int* exitCode = nullptr)
    {
        if (!waitUntil([&] { return !running(); }, timeoutMs))
            return false;
        output();
        if (exitCode)
            *exitCode = m_process.exitCode();
        return m_process.exitStatus() == QProcess::NormalExit;
    }

    QProcess& process() { return m_process; }

private:
    QTemporaryDir m_outputDir;
    QString m_outputPath;
    QFile m_reader;
    QProcess m_process;
    QByteArray m_output;
};

// A private message bus for one test: `dbus-daemon --session --nofork --print-address` listening on a
// socket file in its own temporary directory, ended with the test. With a configuration file of the
// test's own instead of --session, the directory is opened to every user, so that clients running
// under another user id reach the socket and the configuration's policy decides.
class PrivateBus {
public:
    explicit PrivateBus(const QString& configFile = {})
    {
        if (!m_dir.isValid())
            return;
        m_socketPath = m_dir.filePath(QStringLiteral("bus"));
        QStringList arguments{QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                              QStringLiteral("--address=unix:path=") + m_socketPath};
        if (configFile.isEmpty()) {
            arguments.prepend(QStringLiteral("--session"));
        } else {
            arguments.prepend(QStringLiteral("--config-file=") + configFile);
            QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ReadOther | QFile::ExeOther
                                                    | QFile::ReadGroup | QFile::ExeGroup);
        }
        if (!m_daemon.start(QStringLiteral("dbus-daemon"), arguments, QProcessEnvironment::systemEnvironment()))
            return;
        // The address is printed once the bus accepts connections.
        if (m_daemon.waitForOutput(QStringLiteral("\n"), 10000))
            m_address = m_daemon.output().section(u'\n', 0, 0).trimmed();
    }

    bool ok() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    QString socketPath() const { return m_socketPath; }
    QString error() { return QStringLiteral("dbus-daemon did not start: ") + m_daemon.output(); }

private:
    QTemporaryDir m_dir;
    ChildProcess m_daemon;
    QString m_socketPath;
    QString m_address;
};

} // namespace quarnel::test
