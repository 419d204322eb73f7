/*
 * Sends each finished log line, with its level, into a list while a LogCapture lives, through the
 * logging test sink; the destructor installs an empty sink in its place, and the counts match
 * lines by substring.
 */
#pragma once

#include "core/logging/LogHandler.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <utility>

namespace quarnel::test {

// Captures the finished log lines of one scope.
class LogCapture {
public:
    LogCapture()
    {
        core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) { lines.append({type, line}); });
    }
    ~LogCapture() { core::logging::setLogSinkForTesting({}); }
    // Copying is deleted because the installed sink holds this object's address.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Only lines of exactly this level count; an empty text matches every one of them.
    int count(QtMsgType type, const QString& text) const
    {
        int n = 0;
        for (const auto& [t, line] : lines)
            n += (t == type && line.contains(text)) ? 1 : 0;
        return n;
    }
    int count(const QString& text) const
    {
        int n = 0;
        for (const auto& entry : lines)
            n += entry.second.contains(text) ? 1 : 0;
        return n;
    }

    QList<std::pair<QtMsgType, QString>> lines;
};

} // namespace quarnel::test
