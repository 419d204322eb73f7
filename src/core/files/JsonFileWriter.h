#pragma once

#include <QByteArray>
#include <QJsonDocument>

// The one way the daemon turns the JSON files it rewrites (device tree, rules, mappings) into bytes,
// so that the next start reads back exactly what was written.
namespace quarnel::core::files {

// The document in the indented form of Qt's JSON writer, with every U+FEFF written as the escape
// "\ufeff". Qt's reader takes a U+FEFF that opens a string (a key or a value) for a byte-order mark
// and drops it: written raw, a type "\ufeffserial" would read back as "serial", a path "\ufeff" as
// no path. Every other text reads back as the writer writes it. The escape is plain JSON, so the
// files keep their format.
QByteArray jsonFileBytes(const QJsonDocument& document);

} // namespace quarnel::core::files
