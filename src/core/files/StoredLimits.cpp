/*
 * Measures what a text or JSON object takes in a file written by jsonFileBytes, and turns a value
 * past a bound into a StoreRefusal. storedTextBytes counts the bytes each UTF-16 unit comes to
 * between quotes, storedJsonBytes writes the object and adds the indentation it gets in place, and
 * jsonDepth counts nesting. textFits, jsonObjectFits and refuseFull report false and fill the
 * refusal through refuse.
 */
#include "core/files/StoredLimits.h"

#include "core/files/JsonFileWriter.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace quarnel::core::files {

namespace {

// A null refusal leaves the caller with the bool alone.
void refuse(StoreRefusal* refusal, QLatin1String error, const QString& reason)
{
    if (refusal)
        *refusal = StoreRefusal{QString(error), reason};
}

} // namespace

qsizetype storedTextBytes(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t unit = c.unicode();
        // The pair test comes first, and the surrogate and U+FEFF test before the ranges, or a
        // lone surrogate and U+FEFF would count 3 bytes instead of their 6-byte escape. Example:
        // "é" is 2 bytes, a pair 4.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else if (c.isSurrogate() || unit == 0xFEFF) {
            bytes += 6; // written as \uXXXX
        } else if (unit == u'"' || unit == u'\\' || unit == u'\b' || unit == u'\f' || unit == u'\n'
                   || unit == u'\r' || unit == u'\t') {
            bytes += 2;
        } else if (unit < 0x20) {
            bytes += 6;
        } else if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

qsizetype storedJsonBytes(const QJsonObject& object, int indentLevel)
{
    // Written alone, every line after the first is indentLevel steps of four blanks short of its place
    // in the file; the alone text's final line feed belongs to what follows in the file.
    const QByteArray alone = jsonFileBytes(QJsonDocument(object));
    // Example: {"a":1} alone is "{", "    \"a\": 1", "}" with three line feeds, 15 bytes; at
    // indentLevel 2 it comes to 14 + 2 * 8 = 30.
    const qsizetype lines = alone.count('\n');
    return alone.size() - 1 + (lines - 1) * 4 * qsizetype(indentLevel);
}

int jsonDepth(const QJsonValue& value)
{
    int inner = 0;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            inner = std::max(inner, jsonDepth(it.value()));
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            inner = std::max(inner, jsonDepth(element));
    } else {
        return 0;
    }
    return inner + 1;
}

bool textFits(QLatin1String field, QStringView text, qsizetype maxBytes, StoreRefusal* refusal)
{
    // No text takes fewer bytes than it has UTF-16 units, and none more than six per unit.
    if (text.size() * 6 <= maxBytes)
        return true;
    const qsizetype bytes = storedTextBytes(text);
    if (bytes <= maxBytes)
        return true;
    refuse(refusal, kTooLarge,
           QStringLiteral("\"%1\" is %2 bytes as stored, more than %3").arg(field).arg(bytes).arg(maxBytes));
    return false;
}

bool jsonObjectFits(QLatin1String field, const QJsonObject& object, int indentLevel, qsizetype maxBytes,
                    StoreRefusal* refusal)
{
    // Depth is checked first, so an over-deep object is refused before it is written out for its
    // size.
    const int depth = jsonDepth(object);
    if (depth > kMaxStoredJsonDepth) {
        refuse(refusal, kTooLarge,
               QStringLiteral("\"%1\" nests %2 levels deep, more than %3").arg(field).arg(depth).arg(kMaxStoredJsonDepth));
        return false;
    }
    const qsizetype bytes = storedJsonBytes(object, indentLevel);
    if (bytes <= maxBytes)
        return true;
    refuse(refusal, kTooLarge,
           QStringLiteral("\"%1\" is %2 bytes as stored, more than %3").arg(field).arg(bytes).arg(maxBytes));
    return false;
}

bool refuseFull(qsizetype count, QLatin1String what, StoreRefusal* refusal)
{
    // Returns false always, so a check can return it directly.
    refuse(refusal, kFull, QStringLiteral("%1 %2 are stored, the most there may be").arg(count).arg(what));
    return false;
}

} // namespace quarnel::core::files
