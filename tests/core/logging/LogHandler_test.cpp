/*
 * Checks the log handler's line format. Each line starts with "[file/function] ", taken from the
 * message context as the base file name and bare function name, then the message with Qt's
 * quoting, control characters and separators escaped. `CapturedLines` routes the handler's output
 * into lists through `setLogSinkForTesting` while it lives, so lines are checked as formatted.
 * Other tests drive `formatLogLine` and `bareFunctionName` directly, including a prefix that is
 * made once per site yet follows changed text.
 */
#include "core/logging/LogHandler.h"

#include <QDebug>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace {

using quarnel::core::logging::bareFunctionName;
using quarnel::core::logging::formatLogLine;
using quarnel::core::logging::setLogSinkForTesting;

// The sink lambda captures this, so the destructor clears it; without that, logging after the
// object dies would write into freed lists.
struct CapturedLines {
    CapturedLines()
    {
        setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            types << type;
            lines << line;
        });
    }
    ~CapturedLines() { setLogSinkForTesting({}); }
    QList<QtMsgType> types;
    QStringList lines;
};

// A free function, so the expected prefix is the plain name saveTree; QDebug quotes the path but
// not the number.
void saveTree(const QString& path)
{
    qInfo() << "DeviceBus: saving device_tree to" << path << 3;
}

TEST(LogHandler, LineHasFileFunctionAndQtQuoting)
{
    CapturedLines captured;
    saveTree(QStringLiteral("/home/u/quarnel/config/device_tree.json"));
    ASSERT_EQ(captured.lines.size(), 1);
    EXPECT_EQ(captured.lines.first(),
              QStringLiteral("[LogHandler_test.cpp/saveTree] DeviceBus: saving device_tree to "
                             "\"/home/u/quarnel/config/device_tree.json\" 3"));
    EXPECT_EQ(captured.types.first(), QtInfoMsg);
}

// A value quoted beforehand reads as a value in the line does: every control character, invisible
// format and line or paragraph separator escaped, so that nothing sent breaks a line or hides in it.
// The separators are escaped in every line, also where a text went in unquoted.
TEST(LogHandler, ControlCharactersAndSeparatorsAreEscapedInQuotesAndLines)
{
    struct Case {
        QString text;
        const char* quoted;
    };
    using namespace std::string_view_literals;
    // The explicit size keeps the embedded U+0000, which a null-terminated conversion would stop
    // at.
    const auto text = [](std::u16string_view units) { return QString::fromUtf16(units.data(), units.size()); };
    // é stays as it is, while C1 controls such as U+0085 and U+009B and format characters such as
    // U+FEFF and U+200E are escaped like ASCII controls.
    const Case cases[] = {
        {QStringLiteral("plain \u00E9"), "\"plain \u00E9\""},
        {text(u"nul\u0000 lf\n tab\t quote\" slash\\"sv), R"("nul\u0000 lf\n tab\t quote\" slash\\")"},
        {text(u"del\u007F nel\u0085 csi\u009B"sv), R"("del\u007F nel\u0085 csi\u009B")"},
        {text(u"ls\u2028 ps\u2029 bom\uFEFF lrm\u200E"sv), R"("ls\u2028 ps\u2029 bom\uFEFF lrm\u200E")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quarnel::core::logging::quotedForLog(c.text), QString::fromUtf8(c.quoted));
        CapturedLines captured;
        // The quoted line must end exactly as `quotedForLog` writes the text; the unquoted one is
        // only required to hold no raw U+2028 or U+2029.
        qInfo() << c.text;
        qInfo().noquote() << c.text;
        ASSERT_EQ(captured.lines.size(), 2);
        EXPECT_TRUE(captured.lines.at(0).endsWith(QString::fromUtf8(c.quoted))) << captured.lines.at(0).toStdString();
        for (const QString& line : captured.lines) {
            EXPECT_FALSE(line.contains(QChar(0x2028)) || line.contains(QChar(0x2029))) << line.toStdString();
        }
    }
}

TEST(LogHandler, EveryLevelPassesThrough)
{
    CapturedLines captured;
    qDebug() << "d";
    qInfo() << "i";
    qWarning() << "w";
    qCritical() << "c";
    // The sink gets each level's message type in order, and every line from a test body names
    // `TestBody`, the method the TEST macro defines.
    EXPECT_EQ(captured.types, (QList<QtMsgType>{QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}));
    for (const QString& line : captured.lines) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("[LogHandler_test.cpp/TestBody] "))) << line.toStdString();
    }
}

TEST(LogHandler, LineFromInsideALambdaNamesTheCallOperator)
{
    CapturedLines captured;
    // A direct lambda and one called through std::function both log from the lambda's call
    // operator, so both name operator().
    const auto inLambda = [](int n) { qInfo() << "from a lambda" << n; };
    inLambda(1);
    std::function<void()> wrapped = [] { qWarning() << "from a wrapped lambda"; };
    wrapped();
    ASSERT_EQ(captured.lines.size(), 2);
    EXPECT_EQ(captured.lines.at(0), QStringLiteral("[LogHandler_test.cpp/operator()] from a lambda 1"));
    EXPECT_EQ(captured.lines.at(1), QStringLiteral("[LogHandler_test.cpp/operator()] from a wrapped lambda"));
}

// A site's prefix is made once, but a text at an address seen before (a plug-in unloaded and another
// loaded where it was) still gets its own.
TEST(LogHandler, PrefixFollowsTheTextsNotTheirAddresses)
{
    // Writable arrays let strcpy change the text at the same addresses the context points to,
    // proving the cached prefix is not keyed on the pointers alone.
    char file[64] = "/src/a/First.cpp";
    char function[64] = "void ns::First::run(int)";
    const QMessageLogContext context(file, 1, function, "default");
    const QString message = QStringLiteral("m");
    EXPECT_EQ(formatLogLine(context, message), QStringLiteral("[First.cpp/run] m"));
    EXPECT_EQ(formatLogLine(context, message), QStringLiteral("[First.cpp/run] m"));
    std::strcpy(function, "bool ns::First::stop()");
    EXPECT_EQ(formatLogLine(context, message), QStringLiteral("[First.cpp/stop] m"));
    std::strcpy(file, "/src/b/Second.cpp");
    EXPECT_EQ(formatLogLine(context, message), QStringLiteral("[Second.cpp/stop] m"));
    // A context with null file and function gives empty parts, "[/]".
    const QMessageLogContext bare(nullptr, 0, nullptr, "default");
    EXPECT_EQ(formatLogLine(bare, message), QStringLiteral("[/] m"));
}

TEST(LogHandler, BareFunctionNameFromPrettySignatures)
{
    struct Case {
        const char* pretty;
        const char* bare;
    };
    // Return types, template arguments with spaces and constructors reduce to the name before the
    // argument list; every lambda spelling, nested, generic, mutable or as an anonymous class,
    // reduces to operator(); a trailing "[with F = ...<lambda()>]" must not turn call into
    // operator(); a name with no parentheses is returned whole.
    const Case cases[] = {
        {"bool quarnel::device_bus::DeviceBus::initialize(const QJsonObject&)", "initialize"},
        {"void saveTree(const QString&)", "saveTree"},
        {"quarnel::device_bus::DeviceBus::DeviceBus()", "DeviceBus"},
        {"std::map<int, int> ns::Cls::table(int) const", "table"},
        {"static QHash<QString, QList<int> > ns::A<B>::build(std::function<void(int)>)", "build"},
        {"ns::Foo::run()::<lambda()>", "operator()"},
        {"ns::Foo::run(int) const::<lambda(int, const char*)>::<lambda()>", "operator()"},
        {"ns::Foo::run(int) const::<lambda(auto:3)> [with auto:3 = int]", "operator()"},
        {"ns::Foo::run(int) const::<lambda()> mutable", "operator()"},
        {"ns::<lambda(int)>", "operator()"},
        {"main()::<lambda()>", "operator()"},
        {"auto ns::Foo::run(int)::(anonymous class)::operator()(int, const char *) const", "operator()"},
        {"void ns::call(F) [with F = ns::run()::<lambda()>]", "call"},
        {"void ns::apply(std::function<void()>)", "apply"},
        {"bool ns::Less::operator()(int, int) const", "operator()"},
        {"main", "main"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bareFunctionName(c.pretty), QString::fromUtf8(c.bare)) << c.pretty;
    }
    // A null name gives an empty string, as the bare context's "[/]" prefix needs.
    EXPECT_EQ(bareFunctionName(nullptr), QString());
}

} // namespace
