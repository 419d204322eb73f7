#include "core/files/AsideCopies.h"

#include "core/files/JsonFileReader.h"
#include "core/files/JsonFileWriter.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <mutex>

namespace quarnel::core::files {

namespace {

class PendingCopies {
public:
    void note(const QString& key, qsizetype skipped)
    {
        std::lock_guard lock(m_mutex);
        if (skipped > 0)
            m_skippedByPath.insert(key, skipped);
        else
            m_skippedByPath.remove(key);
    }
    qsizetype skipped(const QString& key) const
    {
        std::lock_guard lock(m_mutex);
        return m_skippedByPath.value(key, 0);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, qsizetype> m_skippedByPath; // guarded by m_mutex
};

PendingCopies& pendingCopies()
{
    static PendingCopies pending;
    return pending;
}

// Loaders and writers reach one file under differently spelt paths.
QString keyOf(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

QString freeAsidePath(const QString& path, const QString& tag)
{
    const QString base = path + QLatin1Char('.') + tag + QLatin1Char('-')
        + QString::number(QDateTime::currentMSecsSinceEpoch());
    QString aside = base;
    // A dangling link counts as taken: a save would write through it.
    for (int n = 1; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = base + QLatin1Char('-') + QString::number(n);
    return aside;
}

void noteSkippedEntries(const QString& path, qsizetype skipped)
{
    pendingCopies().note(keyOf(path), skipped);
}

bool copyAsideBeforeRewrite(const QString& path, QString* reason)
{
    const QString key = keyOf(path);
    const qsizetype skipped = pendingCopies().skipped(key);
    if (skipped == 0)
        return true;
    // Removed or replaced by something else since it was loaded: the entries are not in it any more.
    if (!QFileInfo(path).isFile()) {
        pendingCopies().note(key, 0);
        return true;
    }
    const QString aside = freeAsidePath(path, QStringLiteral("skipped"));
    QByteArray bytes;
    QString error;
    bool copied = readJsonFileBytes(path, bytes, &error);
    if (copied)
        copied = replaceFileAtomically(aside, bytes, &error, QFileInfo(path).permissions());
    else
        error = QStringLiteral("cannot read \"%1\": %2").arg(path, error);
    if (!copied) {
        // The error names the file that could not be read or written.
        qCritical() << "AsideCopies: not rewriting" << path << "since the copy of its" << skipped
                    << "entries skipped at load failed:" << qUtf8Printable(error);
        if (reason) {
            *reason = QStringLiteral("not rewritten, since the copy of its %1 entries skipped at load failed: %2")
                          .arg(skipped)
                          .arg(error);
        }
        return false;
    }
    pendingCopies().note(key, 0);
    qWarning() << "AsideCopies: copied" << path << "to" << aside << "before rewriting it: the" << skipped
               << "entries skipped at load are kept only in the copy";
    return true;
}

} // namespace quarnel::core::files
