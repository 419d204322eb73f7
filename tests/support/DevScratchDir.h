#pragma once

// A directory of the test's own under /dev, for the symbolic links and device nodes that the
// daemon accepts as serial endpoints only there (root's, writable by nobody else: mkdtemp makes it
// 0700). Everything in it is removed with it when the test ends. Making it needs write access to
// /dev (root); where there is none it is not valid and the test skips.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quarnel::test {

class DevScratchDir {
public:
    DevScratchDir()
    {
        QByteArray pattern("/dev/quarnel-test-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = QString::fromLatin1(pattern);
    }
    ~DevScratchDir()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    DevScratchDir(const DevScratchDir&) = delete;
    DevScratchDir& operator=(const DevScratchDir&) = delete;

    bool valid() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return m_path + QLatin1Char('/') + name; }

    // A symbolic link `name` in this directory to `target` (taken as written, relative or not),
    // replacing one of that name; its path, or an empty text when it cannot be made.
    QString link(const QString& name, const QString& target) const
    {
        const QString path = filePath(name);
        QFile::remove(path);
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0 ? path
                                                                                                             : QString();
    }
    // A character device node `name` with the given numbers; its path, or empty.
    QString charDevice(const QString& name, unsigned major, unsigned minor) const
    {
        const QString path = filePath(name);
        return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(major, minor)) == 0 ? path
                                                                                                          : QString();
    }

private:
    QString m_path;
};

} // namespace quarnel::test
