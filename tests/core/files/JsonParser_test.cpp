#include "core/files/JsonParser.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

using quarnel::core::files::parseJson;

// U+1F600 and U+E000, as UTF-8 bytes and as text: between a character above U+FFFF and one in
// U+E000-U+FFFF, UTF-8 and UTF-16 order keys differently.
const QByteArray kGrin = "\xF0\x9F\x98\x80";
const QByteArray kPrivate = "\xEE\x80\x80";
const QString kGrinText = QString::fromUtf8(kGrin);
const QString kPrivateText(QChar(0xE000));
const QString kGrinLine = kGrinText + QLatin1Char('\n');

// Every object in the value finds each key it lists, and takes each again in its place.
void expectEachKeyOnce(const QJsonValue& value, const std::string& where)
{
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            expectEachKeyOnce(element, where);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    QJsonObject replaced = object;
    for (auto it = object.begin(); it != object.end(); ++it) {
        EXPECT_TRUE(object.contains(it.key())) << where << ": a key it lists is not found";
        EXPECT_EQ(object.value(it.key()), it.value()) << where;
        replaced.insert(it.key(), QJsonValue::Null);
        expectEachKeyOnce(it.value(), where);
    }
    EXPECT_EQ(replaced.size(), object.size()) << where << ": a key it holds was added again";
}

// The texts as a file or a body holds them, raw or escaped; the expected documents are built from
// text, key by key. Compared as written: the writer lists each key as the object holds it.
TEST(JsonParser, EveryObjectHoldsEachKeyOnceWithItsLastValue)
{
    struct Case {
        const char* what;
        QByteArray text;
        QJsonValue expected;
    };
    const Case cases[] = {
        {"node params as the tree file stores them: the line feed escaped, the rest raw",
         "{\"" + kGrin + "\\n\": 1, \"" + kPrivate + "\": 1}",
         QJsonObject{{kGrinLine, 1}, {kPrivateText, 1}}},
        {"one key raw, then escaped twice", "{\"\\ue000\": 0, \"" + kGrin + "\": 1, \"\\ud83d\\ude00\": 2, \"\\ud83d\\ude00\": 3}",
         QJsonObject{{kPrivateText, 0}, {kGrinText, 3}}},
        {"one key raw, then escaped, with another key between", "{\"" + kPrivate + "\": 1, \"" + kGrin + "\\n\": 1, \"\\ue000\": 3}",
         QJsonObject{{kPrivateText, 3}, {kGrinLine, 1}}},
        {"one key twice raw, as a writer that held it twice stored it", "{\"" + kPrivate + "\": 1, \"" + kGrin + "\\n\": 1, \"" + kPrivate + "\": 2}",
         QJsonObject{{kPrivateText, 2}, {kGrinLine, 1}}},
        {"objects nested in arrays and objects", "[{\"x\": {\"" + kGrin + "\\n\" : 1,\n\"" + kPrivate + "\"\t: [2]}}, 3]",
         QJsonArray{QJsonObject{{"x", QJsonObject{{kGrinLine, 1}, {kPrivateText, QJsonArray{2}}}}}, 3}},
        {"U+FEFF at the start of a key stays, as it does escaped", "{\"\xEF\xBB\xBF" "x\": 1, \"\\ufeffy\": 2}",
         QJsonObject{{QStringLiteral("\uFEFFx"), 1}, {QStringLiteral("\uFEFFy"), 2}}},
        {"U+FEFF at the start of a value stays, raw as escaped, in objects and arrays alike",
         "{\"a\": \"\xEF\xBB\xBF" "x\", \"b\": \"\\ufeffy\", \"c\": [\"\xEF\xBB\xBF\"], \"d\": \"\xEF\xBB\xBF\xEF\xBB\xBF" "z\"}",
         QJsonObject{{"a", QStringLiteral("\uFEFFx")}, {"b", QStringLiteral("\uFEFFy")},
                     {"c", QJsonArray{QStringLiteral("\uFEFF")}}, {"d", QStringLiteral("\uFEFF\uFEFFz")}}},
        {"strings that are values stay as they are", "{\"k\": \"" + kGrin + "\\n" + kPrivate + "\", \"a\\\"\": \"\\\\" + kPrivate + "\"}",
         QJsonObject{{"k", kGrinLine + kPrivateText}, {"a\"", QStringLiteral("\\") + kPrivateText}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonParseError error;
        const QJsonDocument read = parseJson(c.text, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        const QJsonDocument expected = c.expected.isArray() ? QJsonDocument(c.expected.toArray())
                                                            : QJsonDocument(c.expected.toObject());
        EXPECT_EQ(read.toJson(QJsonDocument::Compact).toStdString(), expected.toJson(QJsonDocument::Compact).toStdString());
        expectEachKeyOnce(read.isArray() ? QJsonValue(read.array()) : QJsonValue(read.object()), c.what);
    }

    // An edit of a key read back: replaced, not added.
    QJsonObject params = parseJson(cases[0].text, nullptr).object();
    params.insert(kPrivateText, 2);
    EXPECT_EQ(params.size(), 2);
    EXPECT_EQ(params.value(kPrivateText), QJsonValue(2));
}

// Escaping keys and U+FEFF must neither mend a text nor move its error: each gets Qt's own error and offset for
// the text as given.
TEST(JsonParser, ATextThatDoesNotParseGetsTheReadersErrorForTheTextAsGiven)
{
    const QByteArray texts[] = {
        "{\"" + kGrin + "\": 1,}",
        "{\"" + kGrin + "\": 1, \"\xC0\x80\": 2}",             // overlong
        "{\"" + kGrin + "\": 1, \"\xED\xA0\x80\": 2}",         // a surrogate's bytes
        "{\"" + kGrin + "\": 1, \"\xF4\x90\x80\x80\": 2}",     // past U+10FFFF
        "{\"" + kGrin + "\": 1, \"\xE2\x82\": 2}",             // cut short
        "{\"" + kGrin + "\": 1, \"\\" + kPrivate + "\": 2}",   // an escape of a character beyond ASCII
        "{\"" + kGrin + "\": 1, \"" + kPrivate,
        "{\"" + kGrin + "\" 1}",
        "{\"a\": \"\xEF\xBB\xBF" "x\", \"b\": \"\xEF\xBB\xBF" "y\",}", // U+FEFF opens values
        "\"" + kGrin + "\":",
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toHex().toStdString());
        QJsonParseError qt;
        QJsonDocument::fromJson(text, &qt);
        QJsonParseError ours;
        EXPECT_TRUE(parseJson(text, &ours).isNull());
        EXPECT_NE(ours.error, QJsonParseError::NoError);
        EXPECT_EQ(ours.error, qt.error);
        EXPECT_EQ(ours.offset, qt.offset);
    }
}

// A file edited by hand is mended where the reader stopped: lines and columns count from 1, a column
// in characters (not bytes), and the reader's offset is kept beside them.
TEST(JsonParser, AnErrorTextNamesTheLineAndColumnWhereTheReaderStopped)
{
    struct Case {
        const char* name;
        QByteArray text;
        const char* expected;
    };
    const Case cases[] = {
        {"first line", "{\"a\": 1,}", "object is missing after a comma at line 1 column 10 (offset 9)"},
        {"third line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "missing name separator at line 3 column 8 (offset 19)"},
        {"characters beyond ASCII count once", "{\n  \"\xC3\xA9\": x\n}", "illegal number at line 2 column 8 (offset 10)"},
        {"an empty text", "", "illegal value at line 1 column 1 (offset 0)"},
        {"cut short at the end", "{\"plugins\":", "unterminated object at line 1 column 12 (offset 11)"},
    };
    for (const Case& c : cases) {
        QJsonParseError error;
        EXPECT_TRUE(parseJson(c.text, &error).isNull()) << c.name;
        EXPECT_EQ(quarnel::core::files::parseErrorText(c.text, error), QString::fromUtf8(c.expected)) << c.name;
    }
}

// A file that holds valid JSON of another kind than it must is named as what it holds, a single value that
// Qt's reader refuses as a whole text included; a text that is no JSON is left to the reader's error.
TEST(JsonParser, ATextOfAnotherKindIsNamedAsWhatItHolds)
{
    struct Case {
        QByteArray text;
        QJsonValue::Type wanted;
        const char* named; // empty: the text holds the kind wanted, or is no JSON
    };
    const Case cases[] = {
        {"[]", QJsonValue::Object, "JSON, but an array, not an object"},
        {" {\"id\": \"n1\"}\n", QJsonValue::Array, "JSON, but an object, not an array"},
        {"42", QJsonValue::Object, "JSON, but a number, not an object"},
        {"\n -1.5e3 \n", QJsonValue::Array, "JSON, but a number, not an array"},
        {"\"line0\"", QJsonValue::Array, "JSON, but a text, not an array"},
        {"\"" + kGrin + "\"", QJsonValue::Object, "JSON, but a text, not an object"},
        {"null", QJsonValue::Object, "JSON, but null, not an object"},
        {"false", QJsonValue::Array, "JSON, but a boolean, not an array"},
        {"\xEF\xBB\xBF" "7", QJsonValue::Object, "JSON, but a number, not an object"}, // after a byte-order mark
        {"{}", QJsonValue::Object, ""},
        {"\xEF\xBB\xBF[1]", QJsonValue::Array, ""},
        // No JSON: the reader's error stands.
        {"", QJsonValue::Object, ""},
        {"  \n", QJsonValue::Object, ""},
        {"1, 2", QJsonValue::Object, ""},
        {"1 2", QJsonValue::Object, ""},
        {"1]", QJsonValue::Object, ""},
        {"1], [2", QJsonValue::Array, ""},
        {"nul", QJsonValue::Object, ""},
        {"\"open", QJsonValue::Object, ""},
        {"{\"a\": 1,}", QJsonValue::Object, ""},
        {"[1] x", QJsonValue::Array, ""},
        {"7\xEF\xBB\xBF", QJsonValue::Object, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toHex().toStdString());
        QJsonParseError error;
        const QJsonDocument document = parseJson(c.text, &error);
        EXPECT_EQ(quarnel::core::files::otherJsonKind(c.text, document, c.wanted), QString::fromUtf8(c.named));
    }
}

} // namespace
