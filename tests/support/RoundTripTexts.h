#pragma once

// Texts that a JSON file's writer and its reader could disagree on. Every store the command protocol
// and the HTTP API write must give each of them back unit for unit at the next start.

#include <QByteArray>
#include <QChar>
#include <QString>

#include <array>
#include <vector>

namespace quarnel::test {

struct RoundTripText {
    const char* what;
    QString text;
};

// Distinct texts, none longer than 32 bytes as stored (the smallest bound on a stored text) and none
// that names a device under /dev.
inline std::vector<RoundTripText> roundTripTexts()
{
    const QChar bom(0xFEFF);
    const auto units = [](std::initializer_list<char16_t> list) {
        QString text;
        for (const char16_t unit : list)
            text += QChar(unit);
        return text;
    };
    return {
        {"plain", QStringLiteral("dup")},
        {"U+FEFF at the start", bom + QStringLiteral("dup")},
        {"U+FEFF alone", QString(bom)},
        {"U+FEFF twice at the start", QString(2, bom) + QStringLiteral("dup")},
        {"U+FEFF in the middle", QStringLiteral("du") + bom + QStringLiteral("p")},
        {"U+FEFF at the end", QStringLiteral("dup") + bom},
        {"U+FEFF before a type", bom + QStringLiteral("serial")},
        {"U+FFFE", units({0xFFFE, u'a'})},
        {"U+FFFF", units({u'a', 0xFFFF})},
        {"NUL", units({0x0000, u'n', 0x0000})},
        {"lone high surrogate", units({0xD800, u'h'})},
        {"lone low surrogate", units({u'l', 0xDFFF})},
        {"surrogates swapped", units({0xDC00, 0xD800})},
        {"surrogate pair after U+FEFF", units({0xFEFF, 0xD83D, 0xDE00})},
        {"quote and backslash", QStringLiteral("\"\\")},
    };
}

// A text of `bytes` as stored, as many of them as fit being characters written as the longest
// escape there is (six bytes: U+FEFF, control characters, lone surrogates).
inline QString longestEscapes(qsizetype bytes)
{
    static constexpr std::array<char16_t, 5> kSixBytes{0xFEFF, 0x0001, 0xD800, 0x001F, 0xDFFF};
    QString text;
    for (qsizetype i = 0; i < bytes / 6; ++i)
        text += QChar(kSixBytes[std::size_t(i) % kSixBytes.size()]);
    return text + QString(bytes % 6, QLatin1Char('a'));
}

// The text as a JSON string whose every unit outside printable ASCII, and every quote and backslash,
// is a \uXXXX escape: what a client may send, read by any JSON reader unit for unit.
inline QByteArray escapedJsonString(const QString& text)
{
    QByteArray json = "\"";
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit > 0x7E || unit == u'"' || unit == u'\\')
            json += "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
        else
            json += char(unit);
    }
    return json + "\"";
}

} // namespace quarnel::test
