#pragma once

// The bus tap (tools/bus_tap.py) as a test fixture: a pymodbus master polling a pymodbus slave over
// pseudo-terminals, every byte of their conversation copied to a third terminal, the daemon's. The
// tap runs under the system Python, which sees Debian's python3-pymodbus. Needs the compile
// definition QUARNEL_BUS_TAP_SCRIPT (the script's path).

#include "support/ChildLines.h"
#include "support/ChildProcesses.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace quarnel::test {

class BusTap {
public:
    BusTap() = default;
    BusTap(const BusTap&) = delete;
    BusTap& operator=(const BusTap&) = delete;
    // SIGTERM first, so that the tap stops its pymodbus children; the process fixture then makes
    // sure by SIGKILL (the children also get a signal of their own when the tap dies).
    ~BusTap()
    {
        if (m_process.running())
            stop();
    }

    struct Options {
        int baud = 115200;           // 0: no pacing
        QList<int> units{1};         // served and polled
        int start = 100;             // first register polled
        int count = 4;               // registers per read
        double intervalMs = 0.0;     // 0: back to back
        QString init;                // "addr=value,..." initial values
        QString link;                // symbolic link kept pointing at the daemon's terminal
        QString frameLog;            // chunks written to the daemon's terminal
        double replayRate = 0.0;     // upper-bound mode
    };

    struct Stats {
        qint64 sent = 0, ok = 0, errors = 0, lineFrames = 0, daemonBytes = 0, droppedBytes = 0, noiseBytes = 0,
               replayFrames = 0;
    };

    static QString script() { return QStringLiteral(QUARNEL_BUS_TAP_SCRIPT); }

    bool start(const Options& o, QString* error)
    {
        QStringList args{script(), QStringLiteral("--baud"), QString::number(o.baud),
                         QStringLiteral("--start"), QString::number(o.start),
                         QStringLiteral("--count"), QString::number(o.count),
                         QStringLiteral("--interval-ms"), QString::number(o.intervalMs)};
        for (int u : o.units)
            args << QStringLiteral("--unit") << QString::number(u);
        if (!o.init.isEmpty())
            args << QStringLiteral("--init") << o.init;
        if (!o.link.isEmpty())
            args << QStringLiteral("--link") << o.link;
        if (!o.frameLog.isEmpty())
            args << QStringLiteral("--frame-log") << o.frameLog;
        if (o.replayRate > 0)
            args << QStringLiteral("--replay-rate") << QString::number(o.replayRate);
        m_options = o;
        if (!m_process.start(QStringLiteral("/usr/bin/python3"), args, QProcessEnvironment::systemEnvironment())) {
            *error = QStringLiteral("cannot start /usr/bin/python3 ") + script();
            return false;
        }
        static const QRegularExpression ready(QStringLiteral("^(ready daemon=(\\S+) link=|error )"));
        const std::optional<int> at = m_lines.waitForLine(ready, 20000);
        if (!at || m_lines.lines()[*at].startsWith(QLatin1String("error"))) {
            *error = QStringLiteral("bus tap not ready: ") + m_lines.lines().join(QLatin1Char('|'));
            return false;
        }
        m_daemonPath = ready.match(m_lines.lines()[*at]).captured(2);
        m_seen = *at + 1;
        return true;
    }

    // The pseudo-terminal the daemon reads (/dev/pts/N).
    QString daemonPath() const { return m_daemonPath; }
    // What the daemon is configured with: the link when there is one, else the terminal itself.
    QString endpoint() const { return m_options.link.isEmpty() ? m_daemonPath : m_options.link; }
    qint64 pid() const { return m_process.pid(); }

    // The tap's own children (the pymodbus master and slave), from /proc.
    QList<qint64> childPids() const
    {
        QFile f(QStringLiteral("/proc/%1/task/%1/children").arg(pid()));
        QList<qint64> pids;
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray& p : f.readAll().split(' ')) {
                if (!p.trimmed().isEmpty())
                    pids.append(p.trimmed().toLongLong());
            }
        }
        return pids;
    }

    // A process that has ended (gone, or a zombie that nobody reaped yet).
    static bool processGone(qint64 pid)
    {
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return true;
        const QByteArray stat = f.readAll();
        const qsizetype paren = stat.lastIndexOf(')');
        return paren < 0 || stat.mid(paren + 2, 1) == "Z";
    }

    // SIGKILL, as a crash of the tap would end it.
    void kill() { m_process.sendSignal(SIGKILL); }

    // Sends a command and waits for its "ok <word>" or "error" answer; the answer line.
    std::optional<QString> command(const QString& line, int timeoutMs = 5000)
    {
        const QString word = line.section(QLatin1Char(' '), 0, 0);
        if (!m_lines.writeLine(line))
            return std::nullopt;
        const QRegularExpression re(QStringLiteral("^(ok %1\\b|error )").arg(QRegularExpression::escape(word)));
        const std::optional<int> at = m_lines.waitForLine(re, timeoutMs, m_seen);
        if (!at)
            return std::nullopt;
        m_seen = *at + 1;
        const QString answer = m_lines.lines()[*at];
        return answer.startsWith(QLatin1String("ok ")) ? std::optional<QString>(answer) : std::nullopt;
    }

    bool setRegisters(int unit, int address, const QList<int>& values)
    {
        QStringList parts{QStringLiteral("set"), QString::number(unit), QString::number(address)};
        for (int v : values)
            parts << QString::number(v);
        return command(parts.join(QLatin1Char(' '))).has_value();
    }

    bool unplug() { return command(QStringLiteral("unplug")).has_value(); }

    bool replug()
    {
        const std::optional<QString> answer = command(QStringLiteral("replug"));
        if (!answer)
            return false;
        static const QRegularExpression re(QStringLiteral("daemon=(\\S+)"));
        m_daemonPath = re.match(*answer).captured(1);
        return true;
    }

    bool noise(const QByteArray& bytes) { return command(QStringLiteral("noise ") + QString::fromLatin1(bytes.toHex())).has_value(); }

    std::optional<Stats> stats()
    {
        if (!m_lines.writeLine(QStringLiteral("stats")))
            return std::nullopt;
        const std::optional<int> at = m_lines.waitForLine(QRegularExpression(QStringLiteral("^stats ")), 5000, m_seen);
        if (!at)
            return std::nullopt;
        m_seen = *at + 1;
        return parseStats(m_lines.lines()[*at]);
    }

    // SIGTERM; true when the tap ended with code 0 in time. `final` gets its last stats line.
    bool stop(Stats* final = nullptr)
    {
        m_process.sendSignal(SIGTERM);
        int code = -1;
        const bool exited = m_lines.waitForExit(10000, &code);
        if (final) {
            const QStringList& all = m_lines.lines();
            for (int i = int(all.size()) - 1; i >= 0; --i) {
                if (all[i].startsWith(QLatin1String("stats "))) {
                    *final = parseStats(all[i]);
                    break;
                }
            }
        }
        return exited && code == 0;
    }

    static Stats parseStats(const QString& line)
    {
        QHash<QString, qint64> v;
        for (const QString& kv : line.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1))
            v.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1).toLongLong());
        Stats s;
        s.sent = v.value(QStringLiteral("sent"));
        s.ok = v.value(QStringLiteral("ok"));
        s.errors = v.value(QStringLiteral("errors"));
        s.lineFrames = v.value(QStringLiteral("lineFrames"));
        s.daemonBytes = v.value(QStringLiteral("daemonBytes"));
        s.droppedBytes = v.value(QStringLiteral("droppedBytes"));
        s.noiseBytes = v.value(QStringLiteral("noiseBytes"));
        s.replayFrames = v.value(QStringLiteral("replayFrames"));
        return s;
    }

private:
    ChildProcess m_process;
    ChildLines m_lines{m_process};
    Options m_options;
    QString m_daemonPath;
    int m_seen = 0;
};

} // namespace quarnel::test
