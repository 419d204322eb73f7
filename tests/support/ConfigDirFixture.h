#pragma once

#include "core/logging/LogHandler.h"
#include "device_bus/DeviceBus.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/TestFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace quarnel::test {

// Empties the process-wide rule registry and brings the mapping table back to version 1 without
// entries.
inline void resetRuntimeRegistries(const QString& scratchDir)
{
    using namespace quarnel::message_bus::pipeline;
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    for (const FilterRule& rule : rules.snapshotAllFilterRules())
        rules.removeFilterRule(rule.id);
    for (const TransformRule& rule : rules.snapshotAllTransformRules())
        rules.removeTransformRule(rule.id);
    const QString reset = scratchDir + QStringLiteral("/reset_mappings.json");
    writeFile(reset, R"({"catalogVersion": 1, "items": []})");
    MappingRegistry::instance().loadPersistedFile(reset);
    QFile::remove(reset);
}

// Every log line while it lives.
struct CapturedLog {
    CapturedLog()
    {
        core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            lines << line;
            types << type;
        });
    }
    ~CapturedLog() { core::logging::setLogSinkForTesting({}); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The lines that contain every part.
    QStringList matching(const QStringList& parts) const
    {
        QStringList found;
        for (const QString& line : lines) {
            bool all = true;
            for (const QString& part : parts)
                all = all && line.contains(part);
            if (all)
                found << line;
        }
        return found;
    }
    QStringList lines;
    QList<QtMsgType> types;
};

// A file-size limit that binds root too: writes beyond it fall short instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_saved;
        small.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_active = false;
};

// A configuration directory of its own for each test: DeviceBus::configPath points into it, the
// working directory is a second temporary directory (where "config/" copy sources go), and the
// process-wide registries start empty. Everything is put back afterwards.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(configDir.isValid());
        ASSERT_TRUE(workDir.isValid());
        savedCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(workDir.path()));
        device_bus::DeviceBus::instance().setConfigPath(configFile(QStringLiteral("daemon_config.json")));
        resetRuntimeRegistries(workDir.path());
    }
    void TearDown() override
    {
        resetRuntimeRegistries(workDir.path());
        device_bus::DeviceBus::instance().setConfigPath(QString());
        QDir::setCurrent(savedCwd);
    }

    QString configFile(const QString& name) const { return configDir.filePath(name); }

    QTemporaryDir configDir;
    QTemporaryDir workDir;
    QString savedCwd;
};

} // namespace quarnel::test
