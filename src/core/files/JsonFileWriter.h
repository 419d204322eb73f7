#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <optional>

// How the daemon writes JSON: the files it rewrites (device tree, rules, mappings), so that the next
// start reads back exactly what was written, and single values quoted in its messages.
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

// Replaces the file at path with bytes through an atomic save: until the commit the file keeps its
// previous content, and a failed save leaves it so, without a partial file under its name. False,
// with the system's reason naming the file ("cannot open \"/x/runtime_rules.json\" for writing:
// Filename refers to a directory", "... No space left on device"), when it could not. Unbuffered and
// checked write by write: Qt 6.4's buffered save commits a cut file on a full disk and reports success.
// With permissions, the new file gets them; without, those of the file it replaces.
bool replaceFileAtomically(const QString& path, const QByteArray& bytes, QString* reason,
                           std::optional<QFileDevice::Permissions> permissions = std::nullopt);

} // namespace quarnel::core::files
