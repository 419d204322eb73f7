#pragma once

// The output of a ChildProcess as numbered lines, for tests that follow a long-running child (the
// bus tap, the daemon's log) and wait for "a line like this, after line n". It takes the child's
// new output as it comes and keeps only complete lines, so following a busy log costs the new bytes
// only; use it instead of ChildProcess::output() for that child, not beside it.

#include "support/ChildProcesses.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace quarnel::test {

class ChildLines {
public:
    explicit ChildLines(ChildProcess& child) : m_child(child) {}

    // Every complete line so far, without its line end.
    const QStringList& lines()
    {
        take();
        return m_lines;
    }

    // The index of the first line from `from` on that matches, waiting while the event loop runs;
    // nothing at the deadline or when the child ended without such a line.
    std::optional<int> waitForLine(const QRegularExpression& re, int timeoutMs, int from = 0)
    {
        std::optional<int> found;
        const auto scan = [&] {
            take();
            for (int i = from; i < m_lines.size(); ++i) {
                if (re.match(m_lines[i]).hasMatch()) {
                    found = i;
                    return true;
                }
            }
            from = std::max(from, int(m_lines.size()));
            return false;
        };
        waitUntil([&] { return scan() || !m_child.running(); }, timeoutMs);
        if (!found)
            scan();
        return found;
    }

    // As ChildProcess::waitForExit, keeping the child's last lines here.
    bool waitForExit(int timeoutMs, int* exitCode = nullptr)
    {
        waitUntil([&] {
            take();
            return !m_child.running();
        }, timeoutMs);
        take();
        return m_child.waitForExit(0, exitCode);
    }

    // One line to the child's standard input.
    bool writeLine(const QString& line)
    {
        const QByteArray bytes = line.toUtf8() + '\n';
        return m_child.process().write(bytes) == bytes.size() && m_child.process().waitForBytesWritten(2000);
    }

private:
    void take()
    {
        m_partial += m_child.readNewOutput();
        qsizetype start = 0;
        qsizetype nl;
        while ((nl = m_partial.indexOf('\n', start)) >= 0) {
            m_lines.push_back(QString::fromUtf8(m_partial.constData() + start, nl - start));
            start = nl + 1;
        }
        m_partial.remove(0, start);
    }

    ChildProcess& m_child;
    QByteArray m_partial;
    QStringList m_lines;
};

} // namespace quarnel::test
