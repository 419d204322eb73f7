#include "core/files/JsonFileWriter.h"

#include "core/files/JsonParser.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

using quarnel::core::files::jsonFileBytes;
using quarnel::core::files::parseJson;

QString hex(const QString& text)
{
    QStringList units;
    for (const QChar c : text)
        units << QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return units.join(QLatin1Char(' '));
}

// Every UTF-16 unit, lone surrogates included, alone, at the start and end of a text and in the middle
// of one, as a value and as a key, and characters beyond the first plane next to U+FEFF: what the
// writer wrote, the reader the start uses gives back unit for unit. The texts are given as JSON
// escapes, which name each unit exactly (and are read far faster than 65,536 objects are built).
TEST(JsonFileWriter, EveryTextReadsBackAsWrittenWhereverItsCharactersStand)
{
    QByteArray text = "[";
    QByteArray middle = "\"x";
    for (uint unit = 0; unit <= 0xFFFF; ++unit) {
        const QByteArray c = "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
        const QByteArray alone = "\"" + c + "\"";
        const QByteArray ends = "\"" + c + "x" + c + "\"";
        text += "{" + alone + ": " + alone + ", " + ends + ": " + ends + "},\n";
        middle += c + "x";
    }
    for (const char* more : {R"(\ud800\udc00)", R"(\ud83d\ude00)", R"(\ud83f\udffe)", R"(\udbff\udfff)",
                             R"(\ufeff\ufeffx)", R"(\u0000\ufeff)", R"(\\\"\ufeff)"}) {
        const QByteArray start = QByteArray("\"\\ufeff") + more + "\"";
        const QByteArray end = QByteArray("\"") + more + "\\ufeff\"";
        text += "{" + start + ": " + end + ", " + end + ": " + start + "},\n";
    }
    text += middle + "\"]";
    QJsonParseError error;
    const QJsonDocument written = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();

    const QJsonDocument read = parseJson(jsonFileBytes(written), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    ASSERT_EQ(read.array().size(), written.array().size());
    if (read == written)
        return;
    int failures = 0;
    for (qsizetype i = 0; i < written.array().size() && failures < 10; ++i) {
        if (read.array().at(i) == written.array().at(i))
            continue;
        ++failures;
        const QJsonValue w = written.array().at(i), r = read.array().at(i);
        ADD_FAILURE() << "written [" << hex(w.isObject() ? w.toObject().keys().join(QLatin1Char('|')) : w.toString()).left(120).toStdString()
                      << "], read [" << hex(r.isObject() ? r.toObject().keys().join(QLatin1Char('|')) : r.toString()).left(120).toStdString()
                      << "]";
    }
}

// U+FEFF is written as its escape, plain JSON, wherever it stands; everything else as Qt's writer
// writes it.
TEST(JsonFileWriter, TheByteOrderMarkIsWrittenEscaped)
{
    const QJsonObject object{{QStringLiteral("k"), QStringLiteral("\uFEFFserial")},
                             {QStringLiteral("\uFEFFk"), QStringLiteral("a\uFEFF/é\u0001")}};
    EXPECT_EQ(jsonFileBytes(QJsonDocument(object)),
              QByteArray("{\n"
                         "    \"k\": \"\\ufeffserial\",\n"
                         "    \"\\ufeffk\": \"a\\ufeff/\xC3\xA9\\u0001\"\n"
                         "}\n"));
}

} // namespace
