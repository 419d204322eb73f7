#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <optional>

// How the daemon writes JSON: the files it rewrites (device tree, rules, mappings), so that the next
// start reads back exactly what was written and a change answered as saved is on disk, and single
// values quoted in its messages.
namespace quarnel::core::files {

// The document in the indented form of Qt's JSON writer, with every U+FEFF written as the escape
// "\ufeff". The daemon's reader (parseJson) keeps a U+FEFF raw or escaped, but Qt's own reader drops
// one that opens a string written without escapes, taking it for a byte-order mark: written raw, a
// type "\ufeffserial" would read back through it as "serial", a path "\ufeff" as no path. Escaped, the
// files read back the same through either. The escape is plain JSON, so the files keep their format.
QByteArray jsonFileBytes(const QJsonDocument& document);

// One value as compact JSON writes it: numbers bare, texts quoted with JSON's escapes, so that a value
// taken from a file or a request cannot break the message or log line that quotes it, and the text
// "1" reads apart from the number 1.
QByteArray jsonText(const QJsonValue& value);

// Replaces the file at path with bytes, and returns only once the disk holds them: a temporary file
// is written beside it, synced, renamed over it, and then the folder is synced, so that a power cut
// finds either the old file or the new one whole. Every step's result is checked; Qt's atomic save
// ignores its sync's. False, with the system's cause naming the file once ("cannot open
// \"/x/runtime_rules.json\" for writing: Is a directory", "cannot write \"...\": No space left on
// device", "cannot sync \"...\": Input/output error", "cannot commit \"...\": ...", "cannot sync the
// folder of \"...\": ..."), when it could not; the temporary file is then removed and the old file
// left whole, except after a failed sync of the folder, when the new file is in place but may not
// be on disk. A symbolic link in the file's place is written through, the link kept. With
// permissions, the new file gets them; without, those of the file it replaces.
bool replaceFileAtomically(const QString& path, const QByteArray& bytes, QString* reason,
                           std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Appends bytes to the file at path (made when missing), all of them or none: a write that falls
// short is cut back. Not synced: a power cut may lose the last appends. False with the reason, as
// above.
bool appendToFile(const QString& path, const QByteArray& bytes, QString* reason);

// From now on every file written by the two functions above directly in `folder` (its path as
// spelt, "." and ".." folded) goes into the directory `directoryFd` refers to now, whatever the
// path names later: a link re-pointed or a folder swapped while the daemon runs changes nothing it
// writes. For the folder the daemon locked. False, with why, when the directory cannot be opened
// again through the descriptor.
bool resolveFolderOnce(const QString& folder, int directoryFd, QString* reason);

} // namespace quarnel::core::files
