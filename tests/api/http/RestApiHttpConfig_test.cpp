/*
 * Tests loadRestApiHttpListenOptions, which reads the "api.http" section of a JSON config file
 * into a RestApiHttpListenOptions. The first test runs a table of file contents through one
 * temporary file. For each it checks the parsed fields and the "not taken" warnings, which are
 * rendered through QDebug and compared as text. The second test checks failures: each returns
 * false with a code string and leaves the options at their defaults. It also covers a null error
 * pointer, a null output pointer and a missing file.
 */
#include "api/http/RestApiHttpConfig.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace {

using quarnel::api::http::loadRestApiHttpListenOptions;
using quarnel::api::http::RestApiHttpListenOptions;

TEST(RestApiHttpConfig, ReadsTheHttpSectionAsTheTableSays)
{
    struct Case {
        const char* name;
        QByteArray file;
        bool present;
        bool enabled;
        QString bind;
        qint32 port;
        // Defaulted so that most rows give only the first six fields.
        QStringList origins = {};
        // "port" as the file writes it, when it is not taken.
        QString portIgnored = {};
        // The values not taken as written, as a serving start's warnings name them, %1 standing for the
        // file's path.
        QStringList notTaken = {};
        // "api" or "api.http" of another type, as the start names it; empty: none.
        QString sectionNotTaken = {};
    };
    // For example, port "9000" as a string falls back to 18080 with portIgnored set to "\"9000\"",
    // quotes included, while 9000.5 is kept as 9000.5 without quotes. Out-of-range whole numbers
    // such as -5 or 70000 are not refused here and reach the options as given.
    const std::vector<Case> cases = {
        {"no api key", R"({"pipeline": {}})", false, false, "", 18080},
        {"api not an object", R"({"api": 3})", false, false, "", 18080, {}, {}, {},
         R"(file= "%1" key= "api" given= 3 (not an object: HTTP disabled))"},
        {"api as a word", R"({"api": "on"})", false, false, "", 18080, {}, {}, {},
         R"(file= "%1" key= "api" given= "on" (not an object: HTTP disabled))"},
        {"empty http object", R"({"api": {"http": {}}})", false, false, "", 18080},
        {"http not an object", R"({"api": {"http": 5}})", false, false, "", 18080, {}, {}, {},
         R"(file= "%1" key= "api.http" given= 5 (not an object: HTTP disabled))"},
        {"http as an array", R"({"api": {"http": []}})", false, false, "", 18080, {}, {}, {},
         R"(file= "%1" key= "api.http" given= [] (not an object: HTTP disabled))"},
        {"smallest enabling section", R"({"api": {"http": {"enabled": true}}})", true, true, "127.0.0.1", 18080},
        {"only a port: present, not enabled", R"({"api": {"http": {"port": 9000}}})", true, false, "127.0.0.1", 9000},
        {"enabled as a string", R"({"api": {"http": {"enabled": "true"}}})", true, false, "127.0.0.1", 18080},
        {"enabled as a number", R"({"api": {"http": {"enabled": 1}}})", true, false, "127.0.0.1", 18080},
        {"bind empty", R"({"api": {"http": {"enabled": true, "bind": ""}}})", true, true, "127.0.0.1", 18080, {}, {},
         {R"(file= "%1" key= "api.http.bind" given= "" used= "127.0.0.1" (empty: the default address))"}},
        // The address parser skips them: the address served is named as it is used.
        {"bind with blanks around it", R"({"api": {"http": {"enabled": true, "bind": "127.0.0.1 "}}})", true, true,
         "127.0.0.1", 18080, {}, {},
         {R"(file= "%1" key= "api.http.bind" given= "127.0.0.1 " used= "127.0.0.1" (blanks around the address dropped))"}},
        {"bind not a string", R"({"api": {"http": {"enabled": true, "bind": 7}}})", true, true, "127.0.0.1", 18080, {}, {},
         {R"(file= "%1" key= "api.http.bind" given= 7 used= "127.0.0.1" (not a text))"}},
        {"bind as an array", R"({"api": {"http": {"enabled": true, "bind": ["::1"]}}})", true, true, "127.0.0.1", 18080, {}, {},
         {R"(file= "%1" key= "api.http.bind" given= ["::1"] used= "127.0.0.1" (not a text))"}},
        {"bind kept as written", R"({"api": {"http": {"bind": "::1", "port": 1}}})", true, false, "::1", 1},
        {"port as digits in a string", R"({"api": {"http": {"port": "9000"}}})", true, false, "127.0.0.1", 18080, {}, R"("9000")"},
        {"port with a fraction", R"({"api": {"http": {"port": 9000.5}}})", true, false, "127.0.0.1", 18080, {}, "9000.5"},
        {"port beyond 32 bits", R"({"api": {"http": {"port": 4294967296}}})", true, false, "127.0.0.1", 18080, {}, "4294967296"},
        {"port 0 and negative ports reach the start unchanged", R"({"api": {"http": {"port": -5}}})", true, false, "127.0.0.1", -5},
        {"port above 65535 reaches the start unchanged", R"({"api": {"http": {"port": 70000}}})", true, false, "127.0.0.1", 70000},
        {"allowed origins: strings only", R"({"api": {"http": {"allowedOrigins": ["http://a:1", 5, "", "https://b"]}}})",
         true, false, "127.0.0.1", 18080, {"http://a:1", "https://b"}, {},
         {R"(file= "%1" key= "api.http.allowedOrigins[1]" given= 5 (not a non-empty text))",
          R"(file= "%1" key= "api.http.allowedOrigins[2]" given= "" (not a non-empty text))"}},
        {"allowed origins as one text", R"({"api": {"http": {"allowedOrigins": "http://panel:8080"}}})", true, false,
         "127.0.0.1", 18080, {}, {},
         {R"(file= "%1" key= "api.http.allowedOrigins" given= "http://panel:8080" used= [] (not an array: no browser )"
          "page may send POST, PATCH or DELETE)"}},
    };
    // One path serves every case; each case rewrites the file before loading, so it sees only its
    // own content.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("daemon_config.json"));
    for (const Case& c : cases) {
        ASSERT_TRUE(quarnel::test::writeFile(path, c.file));
        RestApiHttpListenOptions options;
        // A sentinel value: if it is still there after a successful load, success never wrote to
        // the error string.
        QString error = QStringLiteral("untouched");
        ASSERT_TRUE(loadRestApiHttpListenOptions(path, &options, &error)) << c.name;
        EXPECT_EQ(error, QStringLiteral("untouched")) << c.name;
        EXPECT_EQ(options.sectionPresent, c.present) << c.name;
        EXPECT_EQ(options.enabled, c.enabled) << c.name;
        EXPECT_EQ(options.bindHost, c.bind) << c.name;
        EXPECT_EQ(options.port, c.port) << c.name;
        EXPECT_EQ(options.allowedOrigins, c.origins) << c.name;
        EXPECT_EQ(options.portIgnored, c.portIgnored) << c.name;
        // The warnings carry the file path, which is only known at run time, so %1 is filled in
        // here.
        QStringList expected;
        for (const QString& text : c.notTaken)
            expected.append(text.arg(path));
        QStringList notTaken;
        for (const quarnel::core::files::ReplacedValue& value : options.replacedValues) {
            QString text;
            // QDebug appends a separator after each streamed item, so the text is trimmed before
            // the comparison.
            QDebug(&text) << value;
            notTaken.append(text.trimmed());
        }
        EXPECT_EQ(notTaken, expected) << c.name;
        QString sectionNotTaken;
        // Rendered only when set; otherwise the empty string is compared against QString() for
        // rows with no section warning.
        if (options.sectionReplaced)
            QDebug(&sectionNotTaken) << *options.sectionReplaced;
        // Both sides are empty when the row gives no section text, so a warning that is there but
        // not expected fails this check.
        EXPECT_EQ(sectionNotTaken.trimmed(), c.sectionNotTaken.isEmpty() ? QString() : c.sectionNotTaken.arg(path)) << c.name;
    }
}

// Each failing input is paired with the code it must produce, and the options must come back at
// their defaults.
TEST(RestApiHttpConfig, FailuresGiveTheirCodesAndLeaveTheDefaults)
{
    QTemporaryDir dir;
    const QString arrayFile = dir.filePath(QStringLiteral("array.json"));
    const QString emptyFile = dir.filePath(QStringLiteral("empty.json"));
    const QString brokenFile = dir.filePath(QStringLiteral("broken.json"));
    ASSERT_TRUE(quarnel::test::writeFile(arrayFile, "[1, 2]"));
    ASSERT_TRUE(quarnel::test::writeFile(emptyFile, ""));
    // Braces left unclosed, so the JSON ends early.
    ASSERT_TRUE(quarnel::test::writeFile(brokenFile, R"({"api": {"http": {"enabled": true})"));
    // A directory exists at the path but cannot be read as a file.
    const QString directory = dir.filePath(QStringLiteral("config_dir"));
    ASSERT_TRUE(QDir().mkpath(directory));
    // Neither may block the start or feed it without end.
    const QString fifo = dir.filePath(QStringLiteral("fifo.json"));
    // Special files stand at a .json path; open must fail rather than wait for a writer or read
    // without end.
    ASSERT_TRUE(quarnel::test::makeFifo(fifo));
    const QString zero = dir.filePath(QStringLiteral("zero.json"));
    ASSERT_TRUE(quarnel::test::linkToDevZero(zero));
    // Read as stored: without the carriage return the port would read as 8081.
    const QString carriageReturn = dir.filePath(QStringLiteral("cr.json"));
    // The CR splits the number into two tokens, so the document is invalid rather than parsed as
    // port 8081.
    ASSERT_TRUE(quarnel::test::writeFile(carriageReturn, "{\"api\": {\"http\": {\"enabled\": true, \"port\": 80\r81}}}"));

    struct Case {
        const char* name;
        QString path;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"empty path", QString(), "config_path_empty"},
        {"top level is an array", arrayFile, "config_json_invalid"},
        {"empty file", emptyFile, "config_json_invalid"},
        {"truncated JSON", brokenFile, "config_json_invalid"},
        {"a directory at the path", directory, "config_open_failed"},
        {"a FIFO at the path", fifo, "config_open_failed"},
        {"a link to /dev/zero at the path", zero, "config_open_failed"},
        {"carriage return inside the port", carriageReturn, "config_json_invalid"},
    };
    for (const Case& c : cases) {
        RestApiHttpListenOptions options;
        // Values other than the defaults, so the checks below can see that a failure resets them
        // to disabled and 18080.
        options.enabled = true;
        options.port = 1;
        QString error;
        EXPECT_FALSE(loadRestApiHttpListenOptions(c.path, &options, &error)) << c.name;
        EXPECT_EQ(error, QString::fromLatin1(c.code)) << c.name;
        EXPECT_FALSE(options.enabled) << c.name;
        EXPECT_EQ(options.port, 18080) << c.name;
        // A null error pointer is allowed.
        EXPECT_FALSE(loadRestApiHttpListenOptions(c.path, &options, nullptr)) << c.name;
    }

    QString error;
    // On its own, arrayFile would give config_json_invalid; the code is null_output, so the
    // missing output is reported before the file is read.
    EXPECT_FALSE(loadRestApiHttpListenOptions(arrayFile, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("null_output"));

    RestApiHttpListenOptions options;
    // A missing file counts as success with no section, unlike a directory at the path, which
    // fails with config_open_failed.
    EXPECT_TRUE(loadRestApiHttpListenOptions(dir.filePath(QStringLiteral("missing.json")), &options, &error));
    EXPECT_FALSE(options.sectionPresent);
}

} // namespace
