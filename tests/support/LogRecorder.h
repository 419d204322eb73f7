#pragma once

// Keeps every log line the process writes while it exists, for tests that check what was logged.

#include "core/logging/LogHandler.h"

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <utility>
#include <vector>

namespace quarnel::test {

class LogRecorder {
public:
    LogRecorder()
    {
        core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(type, line);
        });
    }
    ~LogRecorder() { core::logging::setLogSinkForTesting({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Lines containing `text`, of any level.
    int count(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& l : m_lines)
            n += l.second.contains(text) ? 1 : 0;
        return n;
    }
    std::vector<QString> matching(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<QString> out;
        for (const auto& l : m_lines) {
            if (l.second.contains(text))
                out.push_back(l.second);
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<QtMsgType, QString>> m_lines; // guarded by m_mutex
};

} // namespace quarnel::test
