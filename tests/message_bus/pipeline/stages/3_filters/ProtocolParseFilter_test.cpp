/*
 * Tests the stage-3 parse filter, which looks up each message's metadata id in a JSON dictionary
 * found through QUARNEL_CONFIG_DIR. The filter flags values outside the definition's range as
 * UNCERTAIN, stamps the definition's domain, and builds enriched records from the definition or
 * the message. The fixture points the variable at a temporary directory and restores it
 * afterwards. Tests write the dictionary before the filter is first used, because the load is not
 * retried. Further tests pin down the warnings logged when the dictionary fails to load or is
 * found only under the working directory, and check valueText against QString's 12-digit general
 * format.
 */
#include "message_bus/pipeline/stages/3_filters/ProtocolParseFilter.h"
#include "support/LogRecorder.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using quarnel::core::models::DataQuality;
using quarnel::core::models::DOMMessage;
using quarnel::core::models::DOMValue;
using quarnel::core::models::MetadataDef;
using quarnel::message_bus::pipeline::stages::filters::ProtocolParseFilter;
using quarnel::message_bus::pipeline::stages::filters::valueText;

const char* kDictionary = R"({
  "catalogVersion": "cat-1",
  "metadatas": [
    {"metadataId": "m.pct", "name": "Percent", "unit": "%", "domain": "PROCESS_PARAM",
     "minValue": 0, "maxValue": 100, "entryCatalogVersion": "entry-7"},
    {"metadataId": "m.flag", "name": "Flag", "domain": "MONITOR_DATA", "minValue": 0, "maxValue": 0.5},
    {"metadataId": "m.flat", "name": "Flat", "domain": "CONTROL_CMD", "minValue": 10, "maxValue": 10},
    {"metadataId": "m.nodomain", "name": "Plain"}
  ]
})";

// Points the filter's dictionary lookup at a temporary directory for one test.
class ProtocolParseFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The previous value is saved so TearDown can put it back for later tests.
        m_savedEnv = qgetenv("QUARNEL_CONFIG_DIR");
        qputenv("QUARNEL_CONFIG_DIR", m_dir.path().toUtf8()); // no trailing slash on purpose
    }
    void TearDown() override { qputenv("QUARNEL_CONFIG_DIR", m_savedEnv); }

    void writeDictionary(const char* text)
    {
        ASSERT_TRUE(quarnel::test::writeFile(m_dir.filePath("metadata_dictionary.json"), text));
    }

    // Every message gets id msg-1, which enrich falls back to for logical name and point id.
    static DOMMessage message(const QString& metadataId, DOMValue value, DataQuality quality = DataQuality::GOOD)
    {
        DOMMessage m;
        m.messageId = QStringLiteral("msg-1");
        m.metadataId = metadataId;
        m.value = value;
        m.quality = quality;
        return m;
    }

    QTemporaryDir m_dir;
    QByteArray m_savedEnv;
};

TEST_F(ProtocolParseFilterTest, RangeCheckAndDomain)
{
    writeDictionary(kDictionary);
    ProtocolParseFilter filter;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        QString metadataId;
        DOMValue value;
        DataQuality quality;
        DataQuality expectedQuality;
        bool flagged;
        QString domain; // empty: no "domain" attribute
    };
    // Cases trace the rule. A numeric value, with bool as 0 or 1, outside [min, max] turns the
    // quality UNCERTAIN from any state and appends one trace line. Bounds are inclusive, NaN never
    // compares outside, and min == max disables the check; e.g. 100.5 > 100 is flagged while 100
    // is not.
    const Case cases[] = {
        {"lower bound is inside", "m.pct", 0.0, DataQuality::GOOD, DataQuality::GOOD, false, "PROCESS_PARAM"},
        {"upper bound is inside", "m.pct", std::int32_t{100}, DataQuality::GOOD, DataQuality::GOOD, false,
         "PROCESS_PARAM"},
        {"just above", "m.pct", 100.5, DataQuality::GOOD, DataQuality::UNCERTAIN, true, "PROCESS_PARAM"},
        {"below, BAD becomes UNCERTAIN", "m.pct", std::int64_t{-1}, DataQuality::BAD, DataQuality::UNCERTAIN,
         true, "PROCESS_PARAM"},
        {"bool true is 1.0", "m.flag", true, DataQuality::GOOD, DataQuality::UNCERTAIN, true, "MONITOR_DATA"},
        {"bool false is 0.0", "m.flag", false, DataQuality::GOOD, DataQuality::GOOD, false, "MONITOR_DATA"},
        {"NaN is never outside", "m.pct", nan, DataQuality::GOOD, DataQuality::GOOD, false, "PROCESS_PARAM"},
        {"min equal to max checks nothing", "m.flat", 99.0, DataQuality::STALE, DataQuality::STALE, false,
         "CONTROL_CMD"},
        {"default range checks nothing", "m.nodomain", -5.0, DataQuality::GOOD, DataQuality::GOOD, false,
         "UNKNOWN"},
        {"unknown id: untouched", "m.none", 1e9, DataQuality::BAD, DataQuality::BAD, false, ""},
        {"no id: untouched", "", 1e9, DataQuality::GOOD, DataQuality::GOOD, false, ""},
    };
    for (const Case& c : cases) {
        DOMMessage m = message(c.metadataId, c.value, c.quality);
        EXPECT_TRUE(filter.process(m)) << c.name;
        EXPECT_EQ(m.quality, c.expectedQuality) << c.name;
        EXPECT_EQ(m.traceLog, c.flagged ? QVector<QString>{"filter:range_check -> uncertain"} : QVector<QString>{})
            << c.name;
        // A known definition always adds a domain, "UNKNOWN" when the entry has none; an unknown
        // or empty id adds nothing.
        EXPECT_EQ(m.attributes.value("domain").toString(), c.domain) << c.name;
        EXPECT_EQ(m.attributes.contains("domain"), !c.domain.isEmpty()) << c.name;
        EXPECT_EQ(m.value.index(), c.value.index()) << c.name; // the value is never changed
    }

    // Again with attributes shared between messages, as the mapper hands them out: the domain added
    // to a shared hash is remembered, and each message must still get its own definition's domain.
    const QHash<QString, QJsonValue> shared{{"slaveId", 1}};
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            DOMMessage m = message(c.metadataId, c.value, c.quality);
            m.attributes = shared;
            filter.process(m);
            EXPECT_EQ(m.attributes.value("domain").toString(), c.domain) << c.name;
            EXPECT_EQ(m.attributes.contains("domain"), !c.domain.isEmpty()) << c.name;
            EXPECT_EQ(m.attributes.value("slaveId"), QJsonValue(1)) << c.name;
        }
    }
    // The outer hash still holds only slaveId, so writing a message's attributes detached its copy
    // rather than changing the shared one.
    EXPECT_EQ(shared.size(), 1);
}

TEST_F(ProtocolParseFilterTest, MetaRefIsUsedAndFillsAnEmptyMetadataId)
{
    writeDictionary(kDictionary);
    ProtocolParseFilter filter;
    MetadataDef def;
    def.metadataId = "m.ref";
    def.name = "From ref";
    def.minValue = 1;
    def.maxValue = 2;
    DOMMessage m = message("", 3.0);
    // metaRef takes the place of the dictionary lookup: its range 1..2 flags 3.0, and its id fills
    // the empty metadataId.
    m.metaRef = &def;
    filter.process(m);
    EXPECT_EQ(m.metadataId, "m.ref");
    EXPECT_EQ(m.quality, DataQuality::UNCERTAIN);
    EXPECT_EQ(m.metaRef, &def);
    EXPECT_EQ(filter.enrich(m).logicalName, "From ref");
}

TEST_F(ProtocolParseFilterTest, EnrichFillsFromTheDefinitionOrFromTheMessage)
{
    writeDictionary(kDictionary);
    ProtocolParseFilter filter;
    struct Case {
        const char* name;
        QString metadataId;
        QString pointId;
        QJsonValue unitAttribute; // undefined: none
        QString logicalName;
        QString unit;
        QString pointIdOut;
        QString catalogVersion;
    };
    // The columns trace the fallbacks. The definition's unit wins over a unit attribute, and an
    // empty point id becomes the message id. Without a definition the logical name is the message
    // id, and a non-string unit attribute yields an empty unit.
    const Case cases[] = {
        {"definition's unit before the rule's", "m.pct", "p/1", "degC", "Percent", "%", "p/1", "entry-7"},
        {"entry version falls back to the file's", "m.flag", "", QJsonValue(QJsonValue::Undefined), "Flag", "",
         "msg-1", "cat-1"},
        {"no definition: unit attribute", "m.none", "", "bar", "msg-1", "bar", "msg-1", "cat-1"},
        {"no definition: non-string unit", "", "", 3, "msg-1", "", "msg-1", "cat-1"},
    };
    for (const Case& c : cases) {
        DOMMessage m = message(c.metadataId, std::int32_t{42}, DataQuality::UNCERTAIN);
        m.pointId = c.pointId;
        if (!c.unitAttribute.isUndefined())
            m.attributes.insert("unit", c.unitAttribute);
        m.appendTrace("t1");
        const auto e = filter.enrich(m);
        EXPECT_EQ(e.sourceMessageId, "msg-1") << c.name;
        EXPECT_EQ(e.logicalName, c.logicalName) << c.name;
        EXPECT_EQ(e.unit, c.unit) << c.name;
        EXPECT_EQ(e.pointId, c.pointIdOut) << c.name;
        EXPECT_EQ(e.metadataId, c.metadataId) << c.name;
        EXPECT_EQ(e.catalogVersion, c.catalogVersion) << c.name;
        EXPECT_EQ(e.engineeringValue, DOMValue(std::int32_t{42})) << c.name;
        EXPECT_EQ(e.quality, DataQuality::UNCERTAIN) << c.name;
        EXPECT_FALSE(e.alarm) << c.name;
        // Attributes and trace log pass through unchanged, including the t1 entry added above.
        EXPECT_EQ(e.attributes, m.attributes) << c.name;
        EXPECT_EQ(e.traceLog, m.traceLog) << c.name;
    }
}

TEST_F(ProtocolParseFilterTest, WithoutADictionaryNothingIsCheckedAndTheLoadIsNotRetried)
{
    ProtocolParseFilter filter; // no file in the directory, none under ./config
    MetadataDef def;
    def.metadataId = "m.ref";
    def.maxValue = 1;
    DOMMessage m = message("", 5.0);
    m.metaRef = &def;
    // Without a dictionary even metaRef is ignored: no domain is added, quality stays GOOD despite
    // 5 > 1, and the id is not filled in.
    filter.process(m);
    EXPECT_TRUE(m.attributes.isEmpty());
    EXPECT_EQ(m.quality, DataQuality::GOOD);
    EXPECT_TRUE(m.metadataId.isEmpty());

    writeDictionary(kDictionary); // too late: the one load has run
    DOMMessage later = message("m.pct", 500.0);
    // 500 is outside m.pct's 0..100, yet quality stays GOOD because a dictionary written after the
    // first use is never read.
    filter.process(later);
    EXPECT_EQ(later.quality, DataQuality::GOOD);
    const auto e = filter.enrich(later);
    EXPECT_EQ(e.logicalName, "msg-1");
    EXPECT_TRUE(e.catalogVersion.isEmpty());
}

// A dictionary that does not load takes the data points' names, units and ranges away: that is
// warned about with the file and the reason, once, although the pipeline holds two filters that
// each read it. A file that loads says nothing.
TEST_F(ProtocolParseFilterTest, ADictionaryThatDoesNotLoadIsWarnedAboutOnceWithItsReason)
{
    struct Case {
        const char* name;
        std::function<bool(const QString& path)> make;
        QString reason; // empty: the file loads
    };
    // Each broken form must put its own reason text in the single warning; the loading form must
    // log no warning and give, through both filters, the UNCERTAIN flag and the % unit.
    const Case cases[] = {
        {"a directory in its place", [](const QString& path) { return QDir().mkpath(path); },
         "(not a regular file (directory))"},
        {"not JSON", [](const QString& path) { return quarnel::test::writeFile(path, "{ not json"); },
         "invalid metadata json: "},
        {"no entry with an id", [](const QString& path) { return quarnel::test::writeFile(path, R"({"metadatas": [{}]})"); },
         "metadata file contains no valid entries"},
        {"a dictionary that loads", [](const QString& path) { return quarnel::test::writeFile(path, kDictionary); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // Not restored per case; the fixture's TearDown puts back the saved value.
        qputenv("QUARNEL_CONFIG_DIR", dir.path().toUtf8());
        const QString path = dir.filePath("metadata_dictionary.json");
        ASSERT_TRUE(c.make(path));
        quarnel::test::LogRecorder log;
        ProtocolParseFilter stage3;
        ProtocolParseFilter enrichment;
        // Three messages through each of two filters must still give one warning, so the warning
        // is not repeated per filter or per message.
        for (int i = 0; i < 3; ++i) {
            DOMMessage m = message("m.pct", 500.0);
            stage3.process(m);
            EXPECT_EQ(m.quality, c.reason.isEmpty() ? DataQuality::UNCERTAIN : DataQuality::GOOD);
            EXPECT_EQ(enrichment.enrich(m).unit, c.reason.isEmpty() ? "%" : "");
        }
        const std::vector<QString> lines = log.matching("PipelineEngine: metadata dictionary load failed");
        if (c.reason.isEmpty()) {
            EXPECT_TRUE(lines.empty()) << lines.front().toStdString();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines.front().contains("path= \"" + path + "\" err=")) << lines.front().toStdString();
        EXPECT_TRUE(lines.front().contains(c.reason)) << lines.front().toStdString();
    }
}

// When the folder QUARNEL_CONFIG_DIR names has no dictionary, the working directory's config/ is read
// instead; one line (for both filters) names both places, so that a mistyped folder shows.
TEST_F(ProtocolParseFilterTest, AFallBackToTheWorkingDirectoryNamesBothPlaces)
{
    struct Case {
        const char* name;
        bool inNamedFolder;
        bool inWorkingDirectory;
        bool loads;
        bool fallBack;
    };
    // A dictionary in the named folder wins and logs nothing. Otherwise the working directory's
    // config/ is tried with one "not found" line, and a failure there adds one load-failed line.
    const Case cases[] = {
        {"in the named folder: no fall back", true, true, true, false},
        {"only in the working directory", false, true, true, true},
        {"in neither", false, false, false, true},
    };
    const QString savedCwd = QDir::currentPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir named;
        QTemporaryDir work;
        ASSERT_TRUE(named.isValid() && work.isValid());
        qputenv("QUARNEL_CONFIG_DIR", named.path().toUtf8());
        if (c.inNamedFolder) {
            ASSERT_TRUE(quarnel::test::writeFile(named.filePath("metadata_dictionary.json"), kDictionary));
        }
        if (c.inWorkingDirectory) {
            ASSERT_TRUE(QDir(work.path()).mkpath("config"));
            ASSERT_TRUE(quarnel::test::writeFile(work.filePath("config/metadata_dictionary.json"), kDictionary));
        }
        // The working directory is restored right after the two loads, so later cases and tests
        // run from the original directory.
        ASSERT_TRUE(QDir::setCurrent(work.path()));
        quarnel::test::LogRecorder log;
        ProtocolParseFilter stage3;
        ProtocolParseFilter enrichment;
        EXPECT_EQ(stage3.ensureLoaded(), c.loads);
        EXPECT_EQ(enrichment.ensureLoaded(), c.loads);
        QDir::setCurrent(savedCwd);

        const QString line = QStringLiteral("PipelineEngine: metadata dictionary not found at \"%1/metadata_dictionary.json\" "
                                            "(named by QUARNEL_CONFIG_DIR), reading \"%2/config/metadata_dictionary.json\" instead")
                                 .arg(named.path(), QDir(work.path()).canonicalPath());
        EXPECT_EQ(log.count(QStringLiteral("metadata dictionary not found")), c.fallBack ? 1 : 0);
        if (c.fallBack) {
            EXPECT_EQ(log.count(line), 1) << line.toStdString();
        }
        EXPECT_EQ(log.count(QStringLiteral("metadata dictionary load failed")), c.loads ? 0 : 1);
    }
}

TEST(ValueTextTest, TwelveSignificantDigits)
{
    struct Case {
        DOMValue value;
        const char* text;
    };
    // Twelve significant digits hide the binary error of 0.1 + 0.2, large values such as 1e15
    // switch to exponent form, and integers and bools print plainly.
    const Case cases[] = {
        {std::int32_t{25}, "25"},  {25.0, "25"},       {0.1 + 0.2, "0.3"},
        {1e15, "1e+15"},           {1e20, "1e+20"},    {true, "1"},
        {1.0 / 3.0, "0.333333333333"}, {std::uint32_t{4294967295u}, "4294967295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueText(c.value), c.text);
}

// valueText takes a faster road than QString::number; across magnitudes, signs, fractions and the
// special values the text must be the same.
TEST(ValueTextTest, MatchesQtsGeneralFormat)
{
    // The list covers signed zeros, the 12-digit boundary around 1e12, ties at the 13th
    // significant digit, the smallest subnormal, the largest double, infinities and NaNs.
    const double specials[] = {0.0, -0.0, 1e12, -1e12, 999999999999.0, 1e12 - 0.5, 1e-5, 1e-4, 0.0001234,
                               123456789012.5, 12345678901250.0, 1234567890125.0, -1234567890125.0, 0.0001234567890125,
                               1e300, -1e-300, 5e-324, 1.7976931348623157e308,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    for (double v : specials)
        EXPECT_EQ(valueText(v), QString::number(v, 'g', 12)) << v;

    std::uint64_t state = 0x9E3779B97F4A7C15ull; // fixed seed: a failure reproduces
    for (int i = 0; i < 20000; ++i) {
        // One 64-bit xorshift step per value.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The mantissa spans -1000.000 to 1000.000 in steps of 0.001 and the exponent -20 to 19,
        // so values cover roughly forty decades.
        const double mantissa = static_cast<double>(state % 2000001) / 1000.0 - 1000.0;
        const int exponent = static_cast<int>((state >> 32) % 40) - 20;
        double v = mantissa * std::pow(10.0, exponent);
        // Every third value is made whole and every third a half-way case; the rest stay
        // fractional.
        if (i % 3 == 0)
            v = std::round(v);
        if (i % 3 == 1) // halfway cases
            v = std::round(v) + 0.5;
        // ASSERT stops at the first mismatch, so one bad formatting path does not flood the log
        // with thousands of failures.
        ASSERT_EQ(valueText(v), QString::number(v, 'g', 12)) << v;
    }
}

} // namespace
