#include "core/files/ReplacedValue.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

using quarnel::core::files::ReplacedValue;

QString itemsOf(const ReplacedValue& value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

// The items name only what is set; the given value is shown as JSON writes it, whatever it holds, and
// a large one does not flood the log.
TEST(ReplacedValue, ItemsShowTheValuesAsJsonAndCutALongOne)
{
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* name;
        ReplacedValue value;
        QString items;
    };
    const Case cases[] = {
        {"file, entry, key and both values",
         {.file = "/c/f.json", .entryKind = "node", .entryId = "n\"1", .key = "enabled", .given = "false", .used = true,
          .why = "not a JSON boolean"},
         R"(file= "/c/f.json" node= "n\"1" key= "enabled" given= "false" used= true (not a JSON boolean))"},
        {"nothing used in its place", {.key = "a[1]", .given = QJsonArray{1}, .why = "not a text"},
         R"(key= "a[1]" given= [1] (not a text))"},
        {"a line end stays on the line", {.key = "k", .given = "a\nb", .used = "", .why = "w"},
         R"(key= "k" given= "a\nb" used= "" (w))"},
        {"a long text is cut after 120 characters", {.key = "k", .given = QString(200, u'x'), .why = "w"},
         QStringLiteral(R"(key= "k" given= ")") + QString(119, u'x') + QStringLiteral("... (w)")},
        // 119 characters, then one of two UTF-16 units that a cut at 120 would split.
        {"a cut does not split a character", {.key = "k", .given = QString(118, u'x') + grin + "yy", .why = "w"},
         QStringLiteral(R"(key= "k" given= ")") + QString(118, u'x') + QStringLiteral("... (w)")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(itemsOf(c.value), c.items) << c.name;
}

} // namespace
