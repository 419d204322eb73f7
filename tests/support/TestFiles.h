#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/stat.h>

namespace quarnel::test {

// A file's bytes, empty when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a fixture file whole, replacing what was there; false when it cannot.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A FIFO with no writer at path: opening it for reading the usual way waits for ever.
inline bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A link at path to /dev/zero: read the usual way, it never ends.
inline bool linkToDevZero(const QString& path)
{
    return QFile::link(QStringLiteral("/dev/zero"), path);
}

// Sets the file's modification time 100 s back and returns it (a null time when it cannot), so that a
// rewrite shows.
inline QDateTime backdate(const QString& path)
{
    QFile file(path);
    const QDateTime stamp = QFileInfo(path).lastModified().addSecs(-100);
    if (!file.open(QIODevice::ReadOnly) || !file.setFileTime(stamp, QFileDevice::FileModificationTime))
        return {};
    return QFileInfo(path).lastModified();
}

} // namespace quarnel::test
