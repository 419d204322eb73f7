#include "core/files/ConfigDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace quarnel::core::files {

QString configDirectoryUnder(const QString& homeDir)
{
    return (homeDir.endsWith(u'/') ? homeDir.chopped(1) : homeDir) + QStringLiteral("/quarnel/config/");
}

QString defaultConfigDirectory()
{
    return configDirectoryUnder(QDir::homePath());
}

QString configDirectoryFromEnvironment()
{
    QString dir = qEnvironmentVariable("QUARNEL_CONFIG_DIR");
    if (!dir.isEmpty() && !dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}

bool homeIsUnset()
{
    return qEnvironmentVariableIsEmpty("HOME");
}

bool prepareDirectory(const QString& path, QString* reason)
{
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    // Each missing folder from the top down, so that the reason names the one that could not be made;
    // QDir::mkpath tells only that one failed.
    qsizetype from = 1;
    while (from <= target.size()) {
        qsizetype end = target.indexOf(u'/', from);
        if (end < 0)
            end = target.size();
        const QString folder = target.left(end);
        from = end + 1;
        const QByteArray native = QFile::encodeName(folder);
        if (::mkdir(native.constData(), 0777) == 0 || errno == EEXIST) {
            struct stat info{};
            if (::stat(native.constData(), &info) != 0)
                return refuse(QStringLiteral("cannot use \"%1\": %2").arg(folder, qt_error_string(errno)));
            if (!S_ISDIR(info.st_mode))
                return refuse(QStringLiteral("\"%1\" is not a folder").arg(folder));
            continue;
        }
        return refuse(QStringLiteral("cannot create \"%1\": %2").arg(folder, qt_error_string(errno)));
    }
    if (::access(QFile::encodeName(target).constData(), W_OK | X_OK) != 0)
        return refuse(QStringLiteral("\"%1\" is not writable: %2").arg(target, qt_error_string(errno)));
    return true;
}

} // namespace quarnel::core::files
