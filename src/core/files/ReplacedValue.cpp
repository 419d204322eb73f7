/*
 * Formats the load warnings for values the file readers did not take as written, and gathers those
 * values. TypedValueReader reads one object: for a value of the wrong type it returns the caller's
 * fallback and records a ReplacedValue built from a copy of the place given to the constructor,
 * with the key prefix added. The caller later prints replaced() through operator<<. jsonTextForLog
 * renders any value as compact JSON with log-quoted texts, cut to a length, and unknownKeys with
 * UnreadKeys builds the warning for keys no reader knows.
 */
#include "core/files/ReplacedValue.h"

#include "core/files/JsonFileWriter.h"
#include "core/logging/LogHandler.h"

#include <QJsonArray>

namespace quarnel::core::files {

// Empty file and entryKind are left out, and used= is printed only when defined, so a value that
// was dropped shows none. Texts printed through qUtf8Printable reach QDebug as plain C strings, so
// they carry no quotes of their own.
QDebug operator<<(QDebug debug, const ReplacedValue& value)
{
    if (!value.file.isEmpty())
        debug << "file=" << value.file;
    if (!value.entryKind.isEmpty())
        debug << qUtf8Printable(value.entryKind + u'=') << value.entryId;
    debug << "key=" << value.key << "given=" << qUtf8Printable(jsonTextForLog(value.given));
    if (!value.used.isUndefined())
        debug << "used=" << qUtf8Printable(jsonTextForLog(value.used));
    debug << qUtf8Printable(u'(' + value.why + u')');
    return debug;
}

namespace {

// The why of a mistyped value; any type not listed (null, undefined) falls to the default.
QString notOfType(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Bool:
        return QStringLiteral("not a JSON boolean");
    case QJsonValue::Double:
        return QStringLiteral("not a number");
    case QJsonValue::String:
        return QStringLiteral("not a text");
    case QJsonValue::Array:
        return QStringLiteral("not an array");
    case QJsonValue::Object:
        return QStringLiteral("not an object");
    default:
        return QStringLiteral("of another JSON type");
    }
}

} // namespace

TypedValueReader::TypedValueReader(const QJsonObject& object, ReplacedValue place, QString keyPrefix)
    : m_object(object)
    , m_place(std::move(place))
    , m_keyPrefix(std::move(keyPrefix))
{
}

// A missing key gives fallback with no record; a present value of another type, null included, is
// recorded with fallback as used. Example: "enabled": "yes" taken as Bool gives fallback and one
// record "not a JSON boolean".
QJsonValue TypedValueReader::take(const QString& key, QJsonValue::Type type, const QJsonValue& fallback)
{
    const QJsonValue value = m_object.value(key);
    if (value.type() == type)
        return value;
    if (!value.isUndefined())
        replace(key, value, fallback, notOfType(type));
    return fallback;
}

void TypedValueReader::replace(const QString& key, const QJsonValue& given, const QJsonValue& used, const QString& why)
{
    // Each record starts from the constructor's place, so file, entryKind and entryId are shared
    // by every record; key becomes prefix plus key, e.g. "pipeline." + "parseWorkerCount".
    ReplacedValue value = m_place;
    value.key = m_keyPrefix + key;
    value.given = given;
    value.used = used;
    value.why = why;
    m_replaced.append(std::move(value));
}

namespace {

// Compact JSON, with every text (keys included) quoted as the log quotes it.
void appendForLog(QString& out, const QJsonValue& value)
{
    // Recurses, so texts and keys at any depth go through quotedForLog; numbers, booleans and null
    // take jsonText's compact form.
    switch (value.type()) {
    case QJsonValue::String:
        out += logging::quotedForLog(value.toString());
        return;
    case QJsonValue::Array: {
        out += u'[';
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += u',';
            appendForLog(out, array.at(i));
        }
        out += u']';
        return;
    }
    case QJsonValue::Object: {
        out += u'{';
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it != object.constBegin())
                out += u',';
            out += logging::quotedForLog(it.key());
            out += u':';
            appendForLog(out, it.value());
        }
        out += u'}';
        return;
    }
    default:
        out += QString::fromUtf8(jsonText(value));
        return;
    }
}

} // namespace

QString jsonTextForLog(const QJsonValue& value, qsizetype maxCharacters)
{
    QString text;
    appendForLog(text, value);
    if (text.size() <= maxCharacters)
        return text;
    // Not between the two halves of a surrogate pair.
    qsizetype cut = maxCharacters;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("...");
}

QStringList unknownKeys(const QJsonObject& object, const QString& where, const QStringList& known)
{
    QStringList unknown;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // The match is exact, case included, and keys come in QJsonObject's iteration order.
        if (!known.contains(it.key()))
            unknown.append(where.isEmpty() ? it.key() : where + u'.' + it.key());
    }
    return unknown;
}

QDebug operator<<(QDebug debug, const UnreadKeys& unread)
{
    // Each key is quoted here and the joined list printed unquoted, so QDebug adds no second pair
    // of quotes.
    QStringList quoted;
    for (const QString& key : unread.keys)
        quoted.append(logging::quotedForLog(key));
    debug << "file=" << unread.file << "keys=" << qUtf8Printable(quoted.join(QStringLiteral(", ")));
    return debug;
}

} // namespace quarnel::core::files
