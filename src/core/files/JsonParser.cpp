#include "core/files/JsonParser.h"

#include <QByteArrayView>
#include <QChar>
#include <QJsonArray>

namespace quarnel::core::files {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the well-formed UTF-8 sequence at p (at most `left` bytes), with its code point;
// 0 for anything else, which is left as it stands for the reader to refuse. Qt's check refuses
// overlong forms, surrogates and code points past U+10FFFF.
int decodeUtf8(const char* p, qsizetype left, char32_t* codePoint)
{
    const auto byte = [p](int k) { return static_cast<unsigned char>(p[k]); };
    const int length = byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : 2;
    if (left < length || !QByteArrayView(p, length).isValidUtf8())
        return 0;
    char32_t value = byte(0) & (0x7Fu >> length);
    for (int k = 1; k < length; ++k)
        value = (value << 6) | (byte(k) & 0x3Fu);
    *codePoint = value;
    return length;
}

void appendEscape(QByteArray& out, char16_t unit)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                           kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// The body of a key (between its quotes) with every character beyond ASCII escaped. An escape of the
// text is copied as its two bytes, so that a backslash before such a character stays an error.
void appendEscapedKey(QByteArray& out, const char* p, qsizetype size)
{
    qsizetype i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            out.append(p + i, qMin<qsizetype>(2, size - i));
            i += 2;
            continue;
        }
        char32_t codePoint = 0;
        const int length = c < 0x80 ? 0 : decodeUtf8(p + i, size - i, &codePoint);
        if (length == 0) {
            out.append(char(c));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(codePoint)) {
            appendEscape(out, QChar::highSurrogate(codePoint));
            appendEscape(out, QChar::lowSurrogate(codePoint));
        } else {
            appendEscape(out, char16_t(codePoint));
        }
        i += length;
    }
}

// The text with the keys beyond ASCII escaped, and a U+FEFF that opens a value; false (and out
// untouched) when it holds neither. Keys are the strings that a colon follows; outside strings only a
// quote matters, and a text that is not JSON is left to the reader, which refuses it either way.
bool escapeForQtReader(const QByteArray& text, QByteArray& out)
{
    const char* p = text.constData();
    const qsizetype size = text.size();
    qsizetype copied = 0;
    bool changed = false;
    qsizetype i = 0;
    while (i < size) {
        if (p[i] != '"') {
            ++i;
            continue;
        }
        const qsizetype begin = i + 1;
        qsizetype end = begin;
        bool beyondAscii = false;
        while (end < size && p[end] != '"') {
            if (p[end] == '\\')
                ++end;
            else if (static_cast<unsigned char>(p[end]) >= 0x80)
                beyondAscii = true;
            ++end;
        }
        if (end >= size)
            break;
        qsizetype next = end + 1;
        while (next < size && isJsonSpace(p[next]))
            ++next;
        const bool key = next < size && p[next] == ':';
        const bool escapeKey = key && beyondAscii;
        const bool escapeMark = !key && QByteArrayView(p + begin, end - begin).startsWith(kByteOrderMark);
        if (escapeKey || escapeMark) {
            if (!changed)
                out.reserve(size + size / 2);
            out.append(p + copied, begin - copied);
            if (escapeKey) {
                appendEscapedKey(out, p + begin, end - begin);
                copied = end;
            } else {
                // One escape is enough: a string that holds one is read through UTF-16 whole.
                appendEscape(out, u'\uFEFF');
                copied = begin + qsizetype(sizeof kByteOrderMark - 1);
            }
            changed = true;
        }
        i = end + 1;
    }
    if (changed)
        out.append(p + copied, size - copied);
    return changed;
}

} // namespace

QJsonDocument parseJson(const QByteArray& text, QJsonParseError* error)
{
    QByteArray escaped;
    if (!escapeForQtReader(text, escaped))
        return QJsonDocument::fromJson(text, error);
    QJsonParseError escapedError;
    QJsonDocument document = QJsonDocument::fromJson(escaped, &escapedError);
    if (escapedError.error != QJsonParseError::NoError)
        return QJsonDocument::fromJson(text, error);
    if (error)
        *error = escapedError;
    return document;
}

QString parseErrorText(const QByteArray& text, const QJsonParseError& error)
{
    if (error.error == QJsonParseError::NoError)
        return error.errorString();
    const qsizetype offset = qBound(qsizetype(0), qsizetype(error.offset), text.size());
    qsizetype line = 1;
    qsizetype column = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text.at(i));
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            // A byte that continues a UTF-8 sequence adds no character.
            ++column;
        }
    }
    return QStringLiteral("%1 at line %2 column %3 (offset %4)")
        .arg(error.errorString(), QString::number(line), QString::number(column), QString::number(error.offset));
}

namespace {

QString kindName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a text");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    default:
        return QStringLiteral("null");
    }
}

} // namespace

QString otherJsonKind(const QByteArray& text, const QJsonDocument& document, QJsonValue::Type wanted)
{
    QJsonValue::Type held = QJsonValue::Undefined;
    if (document.isObject()) {
        held = QJsonValue::Object;
    } else if (document.isArray()) {
        held = QJsonValue::Array;
    } else {
        // The reader skips a byte-order mark only at the very start of its text.
        const QByteArrayView body = text.startsWith(kByteOrderMark) ? QByteArrayView(text).sliced(sizeof kByteOrderMark - 1) : QByteArrayView(text);
        QByteArray wrapped;
        wrapped.reserve(body.size() + 2);
        wrapped.append('[').append(body).append(']');
        QJsonParseError error;
        const QJsonDocument asElement = parseJson(wrapped, &error);
        // Two elements or none ("1, 2", an empty text) are no JSON value either.
        if (error.error != QJsonParseError::NoError || asElement.array().size() != 1)
            return QString();
        held = asElement.array().at(0).type();
    }
    if (held == wanted)
        return QString();
    return QStringLiteral("JSON, but %1, not %2").arg(kindName(held), kindName(wanted));
}

} // namespace quarnel::core::files
