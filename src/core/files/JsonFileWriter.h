#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>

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

} // namespace quarnel::core::files
