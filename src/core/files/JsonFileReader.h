#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The one way the daemon reads the JSON files it is configured by (daemon configuration, device
// tree, rules, mappings, both catalogues, the HTTP section, the catalogues' first-start copies).
namespace quarnel::core::files {

// No configuration file of the daemon comes near this; anything larger is refused unread.
inline constexpr qint64 kMaxJsonFileBytes = 64 * 1024 * 1024;

// Reads the whole file at path as bytes, exactly as stored (no line-end translation), after following
// symbolic links. Only a regular file is read: a FIFO, a device, a socket or a directory in a file's
// place is refused without being opened for reading, so that nothing can block the caller or feed it
// without end, and a file of more than maxBytes bytes is refused too. False with a short English reason
// in error (may be null) otherwise: the system's text for a file that cannot be reached or opened,
// "not a regular file (<kind>)" or "larger than <maxBytes> bytes".
bool readJsonFileBytes(const QString& path, QByteArray& bytes, QString* error,
                       qint64 maxBytes = kMaxJsonFileBytes);

} // namespace quarnel::core::files
