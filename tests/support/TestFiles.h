#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace quarnel::test {

// Writes a fixture file whole, replacing what was there; false when it cannot.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace quarnel::test
