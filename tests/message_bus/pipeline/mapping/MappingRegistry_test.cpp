#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include "core/files/StoredLimits.h"
#include "core/logging/LogHandler.h"
#include "core/models/Types.h"
#include "support/TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using quarnel::core::models::ProtocolType;
using quarnel::core::models::makeCompositeKey;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;

// Register 258 of slave 17 on an endpoint whose hash has the top bit set: the key is above 2^63.
const quint64 kHighKey = makeCompositeKey(0x80000001u, ProtocolType::MODBUS_RTU, 17, 258);
const quint64 kLowKey = makeCompositeKey(5, ProtocolType::MODBUS_RTU, 1, 40);

void writeFile(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(quarnel::test::writeFile(path, bytes));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct CapturedWarnings {
    CapturedWarnings()
    {
        quarnel::core::logging::setLogSinkForTesting([this](QtMsgType type, const QString& line) {
            if (type == QtWarningMsg) {
                lines << line;
            }
        });
    }
    ~CapturedWarnings() { quarnel::core::logging::setLogSinkForTesting({}); }
    QStringList lines;
};

// The registry is process-wide; loading an empty file with version 1 brings it back to its
// freshly created state.
class MappingRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        reset();
    }
    void TearDown() override { reset(); }

    void reset()
    {
        const QString path = dir.filePath(QStringLiteral("reset.json"));
        writeFile(path, R"({"catalogVersion": 1, "items": []})");
        ASSERT_TRUE(registry.loadPersistedFile(path));
    }

    static MappingRule rule(quint64 key, const QString& domPath)
    {
        MappingRule r;
        r.compositeKey = key;
        r.domPath = domPath;
        r.updatedAtMs = 1000;
        return r;
    }

    QJsonObject statusOf(qint64 count, qint64 version)
    {
        return QJsonObject{{QStringLiteral("mappingRuleCount"), count},
                           {QStringLiteral("mappingCatalogVersion"), version}};
    }

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    MappingRegistry& registry = MappingRegistry::instance();
};

TEST_F(MappingRegistryTest, UpsertRemoveAndVersionCounting)
{
    EXPECT_EQ(registry.status(), statusOf(0, 1));
    EXPECT_EQ(registry.list(), QJsonArray());

    EXPECT_FALSE(registry.upsert(rule(0, QStringLiteral("a.b"))));
    EXPECT_FALSE(registry.upsert(rule(kLowKey, QString())));
    EXPECT_EQ(registry.status(), statusOf(0, 1));

    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("first"))));
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("second"))));
    EXPECT_EQ(registry.status(), statusOf(1, 3));
    EXPECT_EQ(registry.mappingCatalogVersion(), 3);
    ASSERT_TRUE(registry.find(kLowKey).has_value());
    EXPECT_EQ(registry.find(kLowKey)->domPath, QStringLiteral("second"));
    EXPECT_FALSE(registry.find(kHighKey).has_value());

    EXPECT_FALSE(registry.remove(kHighKey));
    EXPECT_EQ(registry.mappingCatalogVersion(), 3);
    EXPECT_TRUE(registry.remove(kLowKey));
    EXPECT_FALSE(registry.remove(kLowKey));
    EXPECT_EQ(registry.status(), statusOf(0, 4));
}

// What the table's texts take together is kept through upserts, replacements, removals and loads (a
// later item replacing an earlier one of the same key included), so that a change is refused exactly
// when it would take them past their bound.
TEST_F(MappingRegistryTest, AdmissionCountsTheTableTextsThroughEveryChange)
{
    namespace files = quarnel::core::files;
    // Rules whose texts take exactly `bytes`, each text within its own bound.
    const auto sized = [](quint64 key, qint64 bytes) {
        MappingRule r = rule(key, QString(std::min<qint64>(bytes, files::kMaxPathBytes), QLatin1Char('p')));
        r.pointId = QString(std::min<qint64>(bytes - r.domPath.size(), files::kMaxPathBytes), QLatin1Char('q'));
        r.updatedBy = QString(bytes - r.domPath.size() - r.pointId.size(), QLatin1Char('u'));
        return r;
    };
    const qint64 each = 2 * files::kMaxPathBytes;
    const qint64 fitting = files::kMaxMappingTextBytes / each;
    ASSERT_EQ(fitting * each, files::kMaxMappingTextBytes) << "the table fills its bound exactly";
    for (qint64 key = 1; key <= fitting; ++key)
        ASSERT_TRUE(registry.upsert(sized(quint64(key), each)));

    files::StoreRefusal refusal;
    const quint64 newKey = quint64(fitting + 1);
    EXPECT_FALSE(registry.admits(sized(newKey, 1), &refusal));
    EXPECT_EQ(refusal.error, files::kFull);
    EXPECT_EQ(refusal.reason, QStringLiteral("the mappings' texts would take %1 bytes as stored, more than %2")
                                  .arg(files::kMaxMappingTextBytes + 1)
                                  .arg(files::kMaxMappingTextBytes));
    EXPECT_TRUE(registry.admits(sized(1, each), &refusal));
    EXPECT_FALSE(registry.admits(sized(1, each + 1), &refusal));
    ASSERT_TRUE(registry.upsert(sized(1, each - 10)));
    EXPECT_TRUE(registry.admits(sized(newKey, 10), &refusal));
    EXPECT_FALSE(registry.admits(sized(newKey, 11), &refusal));
    ASSERT_TRUE(registry.remove(2));
    EXPECT_TRUE(registry.admits(sized(newKey, each + 10), &refusal));
    EXPECT_FALSE(registry.admits(sized(newKey, each + 11), &refusal));

    // Saved and loaded again, the table counts the same.
    ASSERT_TRUE(registry.savePersistedFile(path("full.json")));
    reset();
    ASSERT_TRUE(registry.loadPersistedFile(path("full.json")));
    EXPECT_TRUE(registry.admits(sized(newKey, each + 10), &refusal));
    EXPECT_FALSE(registry.admits(sized(newKey, each + 11), &refusal));

    // Of two items with one key only the later counts: one byte, with the rest of the table filled
    // again up to 1023 bytes short of the bound.
    writeFile(path("twice.json"), R"({"items": [{"compositeKey": "1", "domPath": ")" + QByteArray(500, 'a')
                                      + R"("}, {"compositeKey": "1", "domPath": "b"}]})");
    ASSERT_TRUE(registry.loadPersistedFile(path("twice.json")));
    for (qint64 key = 2; key <= fitting; ++key)
        ASSERT_TRUE(registry.upsert(sized(quint64(key), each)));
    EXPECT_TRUE(registry.admits(sized(newKey, each - 1), &refusal));
    EXPECT_FALSE(registry.admits(sized(newKey, each), &refusal));
}

TEST_F(MappingRegistryTest, UpsertStampsMissingTimeOnly)
{
    struct Case {
        qint64 given;
        bool stamped;
    };
    const Case cases[] = {{0, true}, {-5, true}, {1, false}, {1700000000000, false}};
    for (const Case& c : cases) {
        MappingRule r = rule(kLowKey, QStringLiteral("p"));
        r.updatedAtMs = c.given;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(registry.upsert(r));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const qint64 stored = registry.find(kLowKey)->updatedAtMs;
        if (c.stamped) {
            EXPECT_GE(stored, before) << c.given;
            EXPECT_LE(stored, after) << c.given;
        } else {
            EXPECT_EQ(stored, c.given);
        }
    }
}

TEST_F(MappingRegistryTest, SaveAndLoadRoundTripWithTopBitKeys)
{
    MappingRule full = rule(kHighKey, QStringLiteral("plant.boiler.temp"));
    full.scale = 0.1;
    full.offset = -40.0;
    full.unit = QStringLiteral("degC");
    full.metadataId = QStringLiteral("meta.temp");
    full.pointId = QStringLiteral("boiler.temp");
    full.catalogVersion = QStringLiteral("v3");
    full.updatedAtMs = 1700000000123;
    full.updatedBy = QStringLiteral("operator");
    ASSERT_TRUE(registry.upsert(full));
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("bare")))); // optional keys empty
    const qint64 version = registry.mappingCatalogVersion();

    const QString file = path("runtime_mappings.json");
    ASSERT_TRUE(registry.savePersistedFile(file));

    // The file form: keys as unsigned decimal text, optional keys only when set, indented.
    const QByteArray bytes = readFile(file);
    EXPECT_TRUE(bytes.contains("\n    "));
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(root.value(QStringLiteral("catalogVersion")), QJsonValue(version));
    const QJsonArray items = root.value(QStringLiteral("items")).toArray();
    ASSERT_EQ(items.size(), 2);
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        ASSERT_TRUE(item.value(QStringLiteral("compositeKey")).isString());
        if (item.value(QStringLiteral("compositeKey")).toString() == QString::number(kHighKey)) {
            EXPECT_EQ(item.value(QStringLiteral("compositeKey")).toString(), QStringLiteral("9223372041167634690"));
            EXPECT_EQ(item.size(), 10);
            EXPECT_TRUE(item.value(QStringLiteral("updatedAtMs")).isDouble());
        } else {
            EXPECT_EQ(QStringList(item.keys()),
                      (QStringList{"compositeKey", "domPath", "offset", "scale", "unit", "updatedAtMs"}));
            EXPECT_EQ(item.value(QStringLiteral("unit")), QJsonValue(QString()));
        }
    }
    EXPECT_EQ(registry.list().size(), 2);

    reset();
    ASSERT_TRUE(registry.loadPersistedFile(file));
    EXPECT_EQ(registry.status(), statusOf(2, version));
    const auto loaded = registry.find(kHighKey);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->domPath, full.domPath);
    EXPECT_EQ(loaded->scale, full.scale);
    EXPECT_EQ(loaded->offset, full.offset);
    EXPECT_EQ(loaded->unit, full.unit);
    EXPECT_EQ(loaded->metadataId, full.metadataId);
    EXPECT_EQ(loaded->pointId, full.pointId);
    EXPECT_EQ(loaded->catalogVersion, full.catalogVersion);
    EXPECT_EQ(loaded->updatedAtMs, full.updatedAtMs);
    EXPECT_EQ(loaded->updatedBy, full.updatedBy);

    const auto keys = registry.snapshotMappedKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.at(kHighKey), QStringLiteral("plant.boiler.temp"));
    EXPECT_EQ(keys.at(kLowKey), QStringLiteral("bare"));
}

TEST_F(MappingRegistryTest, LoadSkipsInvalidItemsAndReportsThePath)
{
    const QString file = path("items.json");
    writeFile(file, R"({"catalogVersion": 5, "items": [
        {"compositeKey": 4294967298, "domPath": "key.as.number"},
        {"compositeKey": "4294967299"},
        {"compositeKey": "0x10", "domPath": "hex.key"},
        {"compositeKey": "-1", "domPath": "negative.key"},
        {"compositeKey": "abc", "domPath": "text.key"},
        {"compositeKey": "18446744073709551616", "domPath": "key.beyond.64.bits"},
        {"compositeKey": "0", "domPath": "zero.key"},
        {"compositeKey": "4294967300", "domPath": ""},
        "not an object", 12, null,
        {"compositeKey": "4294967301", "domPath": "defaults", "scale": "2", "unit": 5, "updatedAtMs": "soon"},
        {"compositeKey": "4294967302", "domPath": "older"},
        {"compositeKey": "4294967302", "domPath": "later wins", "updatedAtMs": "1234"}
    ]})");

    CapturedWarnings warnings;
    qsizetype skipped = -1;
    ASSERT_TRUE(registry.loadPersistedFile(file, &skipped));
    EXPECT_EQ(registry.status(), statusOf(2, 5));
    // Eight invalid objects, three elements that are no objects, and "older", replaced by a later item.
    EXPECT_EQ(skipped, 12);

    const auto defaults = registry.find(4294967301u);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->scale, 1.0);
    EXPECT_EQ(defaults->offset, 0.0);
    EXPECT_TRUE(defaults->unit.isEmpty());
    EXPECT_EQ(defaults->updatedAtMs, 0);
    EXPECT_EQ(registry.find(4294967302u)->domPath, QStringLiteral("later wins"));
    EXPECT_EQ(registry.find(4294967302u)->updatedAtMs, 1234);

    // One line for the skipped items; the values of "defaults" not taken as written have their own.
    const QStringList skipLines = warnings.lines.filter(QStringLiteral("MappingRegistry: skipped"));
    ASSERT_EQ(skipLines.size(), 1) << warnings.lines.join('\n').toStdString();
    EXPECT_TRUE(skipLines.first().contains(QLatin1Char('"') + file + QLatin1Char('"'))) << skipLines.first().toStdString();
    // Each by its place, what it held and why.
    for (const char* named : {R"(items[0] {"compositeKey":4294967298,"domPath":"key.as.number"} (no "compositeKey" of )"
                              R"(decimal digits from 1); )",
                              R"(items[1] {"compositeKey":"4294967299"} (no "domPath"); )",
                              R"(items[8] "not an object" (not an object); items[9] 12 (not an object); )"
                              R"(items[10] null (not an object); )",
                              R"(items[12] {"compositeKey":"4294967302","domPath":"older"} (replaced by items[13] of )"
                              R"(the same key))"}) {
        EXPECT_TRUE(skipLines.first().contains(QString::fromUtf8(named))) << named << "\n" << skipLines.first().toStdString();
    }

    // A rule loaded without a time is written back without "updatedAtMs".
    for (const QJsonValue& value : registry.list()) {
        const QJsonObject item = value.toObject();
        if (item.value(QStringLiteral("domPath")) == QJsonValue(QStringLiteral("defaults"))) {
            EXPECT_FALSE(item.contains(QStringLiteral("updatedAtMs")));
        }
    }
}

// A mapping edited by hand with a value of another type loads as the file's format says (the command
// protocol would refuse the same value), and each such value is named with the file, the item's key
// and what is used instead.
TEST_F(MappingRegistryTest, ValuesNotTakenAsWrittenAreNamedWithTheirItem)
{
    struct Case {
        const char* name;
        const char* item; // completed with "compositeKey": "77", "domPath": "p"
        std::vector<const char*> warnings; // after the file
        std::function<void(const MappingRule&)> check;
    };
    const std::vector<Case> cases = {
        {"scale and offset as texts", R"("scale": "2", "offset": "1")",
         {R"(item= "77" key= "scale" given= "2" used= 1 (not a number))",
          R"(item= "77" key= "offset" given= "1" used= 0 (not a number))"},
         [](const MappingRule& r) {
             EXPECT_EQ(r.scale, 1.0);
             EXPECT_EQ(r.offset, 0.0);
         }},
        {"texts of other types", R"("unit": 5, "metadataId": null, "pointId": ["a"], "catalogVersion": 2, "updatedBy": {})",
         {R"(item= "77" key= "unit" given= 5 used= "" (not a text))",
          R"(item= "77" key= "metadataId" given= null used= "" (not a text))",
          R"(item= "77" key= "pointId" given= ["a"] used= "" (not a text))",
          R"(item= "77" key= "catalogVersion" given= 2 used= "" (not a text))",
          R"(item= "77" key= "updatedBy" given= {} used= "" (not a text))"},
         [](const MappingRule& r) {
             EXPECT_TRUE(r.unit.isEmpty());
             EXPECT_TRUE(r.pointId.isEmpty());
             EXPECT_TRUE(r.catalogVersion.isEmpty());
         }},
        {"a time that is no number", R"("updatedAtMs": "soon")",
         {R"(item= "77" key= "updatedAtMs" given= "soon" used= 0 (not a whole number of milliseconds))"},
         [](const MappingRule& r) { EXPECT_EQ(r.updatedAtMs, 0); }},
        {"a time as numeric text is taken", R"("updatedAtMs": "1234")", {},
         [](const MappingRule& r) { EXPECT_EQ(r.updatedAtMs, 1234); }},
        {"every value as written: no warning",
         R"("scale": 0.1, "offset": -3, "unit": "C", "pointId": "pt", "updatedAtMs": 5, "updatedBy": "op")", {},
         [](const MappingRule& r) {
             EXPECT_EQ(r.scale, 0.1);
             EXPECT_EQ(r.unit, QStringLiteral("C"));
         }},
    };
    const QString file = path("hand.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, QByteArray(R"({"catalogVersion": 3, "items": [{"compositeKey": "77", "domPath": "p", )") + c.item
                            + "}]}");
        CapturedWarnings warnings;
        ASSERT_TRUE(registry.loadPersistedFile(file));
        const auto rule = registry.find(77);
        ASSERT_TRUE(rule.has_value());
        c.check(*rule);
        ASSERT_EQ(warnings.lines.size(), qsizetype(c.warnings.size())) << warnings.lines.join('\n').toStdString();
        for (const char* warning : c.warnings) {
            const QString line = QStringLiteral("[MappingRegistry.cpp/loadPersistedFile] MappingRegistry: mapping value "
                                                "replaced file= \"%1\" %2")
                                     .arg(file, QString::fromUtf8(warning));
            EXPECT_EQ(warnings.lines.filter(line).size(), 1) << line.toStdString();
        }
    }
}

TEST_F(MappingRegistryTest, TopLevelVersionAppliesOnlyWhenAboveZero)
{
    struct Case {
        const char* version; // JSON text of "catalogVersion", or nullptr for none
        qint64 expected;     // registry version after loading, starting from 9
    };
    const Case cases[] = {
        {"0", 9}, {"-3", 9}, {nullptr, 9}, {"\"abc\"", 9}, {"null", 9}, {"1e300", 9}, {"-1e300", 9},
        {"7", 7}, {"\"12\"", 12}, {"9007199254740993", 9007199254740993},
    };
    for (const Case& c : cases) {
        reset();
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("p"))));
        }
        ASSERT_EQ(registry.mappingCatalogVersion(), 9);
        QByteArray json = R"({"items": [{"compositeKey": "4294967298", "domPath": "x"}])";
        if (c.version) {
            json += R"(, "catalogVersion": )" + QByteArray(c.version);
        }
        json += "}";
        const QString file = path("version.json");
        writeFile(file, json);
        ASSERT_TRUE(registry.loadPersistedFile(file)) << json.constData();
        EXPECT_EQ(registry.status(), statusOf(1, c.expected)) << json.constData();
    }
}

TEST_F(MappingRegistryTest, BadFilesLeaveTableAndVersionAndNameThePath)
{
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("kept"))));
    const QJsonObject before = registry.status();

    const QString dirPath = path("a_directory");
    ASSERT_TRUE(QDir().mkpath(dirPath));
    struct Case {
        const char* name;
        QString path;
        QByteArray content; // written unless empty
    };
    const Case cases[] = {
        {"broken JSON", path("broken.json"), R"({"items": [)"},
        {"binary garbage", path("garbage.json"), QByteArray("\x00\xff\xfe{", 4)},
        {"top level is an array", path("array.json"), R"([{"compositeKey": "4294967298", "domPath": "x"}])"},
        {"top level is a number", path("number.json"), "42"},
        {"path is a directory", dirPath, QByteArray()},
    };
    for (const Case& c : cases) {
        if (!c.content.isEmpty()) {
            writeFile(c.path, c.content);
        }
        CapturedWarnings warnings;
        EXPECT_FALSE(registry.loadPersistedFile(c.path)) << c.name;
        EXPECT_EQ(registry.status(), before) << c.name;
        EXPECT_EQ(registry.find(kLowKey)->domPath, QStringLiteral("kept")) << c.name;
        ASSERT_EQ(warnings.lines.size(), 1) << c.name;
        EXPECT_TRUE(warnings.lines.first().contains(QLatin1Char('"') + c.path + QLatin1Char('"'))) << c.name;
    }

    // A missing file is success and changes nothing; an object without "items" empties the table, and
    // "items" of another type does too, counted as one skipped entry.
    EXPECT_TRUE(registry.loadPersistedFile(path("missing.json")));
    EXPECT_EQ(registry.status(), before);
    const QString noItems = path("no_items.json");
    for (const QByteArray& json : {QByteArray(R"({"catalogVersion": 0})"), QByteArray(R"({"items": {"a": 1}})")}) {
        ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("kept"))));
        const qint64 version = registry.mappingCatalogVersion();
        writeFile(noItems, json);
        qsizetype skipped = -1;
        EXPECT_TRUE(registry.loadPersistedFile(noItems, &skipped)) << json.constData();
        EXPECT_EQ(registry.status(), statusOf(0, version)) << json.constData();
        EXPECT_EQ(skipped, json.contains("items") ? 1 : 0) << json.constData();
    }
}

// Read as stored and only when a regular file: a FIFO or a device in the file's place would block the
// start or feed it without end, and a carriage return dropped inside a number would change the number.
TEST_F(MappingRegistryTest, OnlyRegularFilesAreReadAndTheyAreReadAsStored)
{
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("kept"))));
    const QJsonObject before = registry.status();
    struct Case {
        const char* name;
        std::function<bool(const QString&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", quarnel::test::makeFifo, "not a regular file (FIFO)"},
        {"link to /dev/zero", quarnel::test::linkToDevZero, "not a regular file (character device)"},
        {"carriage return inside the version",
         [](const QString& p) { return quarnel::test::writeFile(p, "{\"catalogVersion\": 1\r2, \"items\": []}"); },
         "cannot parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path("special.json");
        QFile::remove(file);
        ASSERT_TRUE(c.make(file));
        CapturedWarnings warnings;
        EXPECT_FALSE(registry.loadPersistedFile(file));
        EXPECT_EQ(registry.status(), before);
        ASSERT_EQ(warnings.lines.size(), 1);
        EXPECT_TRUE(warnings.lines.first().contains(QLatin1String(c.reason))) << warnings.lines.first().toStdString();
    }
}

// A hand-edited file may carry the highest version there is: changes leave it there instead of wrapping
// it to the most negative value, which the next start would ignore.
TEST_F(MappingRegistryTest, VersionAtTheTopStaysThere)
{
    constexpr qint64 top = std::numeric_limits<qint64>::max();
    const QString file = path("top.json");
    writeFile(file, R"({"catalogVersion": 9223372036854775807, "items": []})");
    ASSERT_TRUE(registry.loadPersistedFile(file));
    ASSERT_EQ(registry.mappingCatalogVersion(), top);
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("p"))));
    EXPECT_EQ(registry.mappingCatalogVersion(), top);
    ASSERT_TRUE(registry.remove(kLowKey));
    EXPECT_EQ(registry.status(), statusOf(0, top));

    ASSERT_TRUE(registry.savePersistedFile(file));
    reset();
    ASSERT_TRUE(registry.loadPersistedFile(file));
    EXPECT_EQ(registry.mappingCatalogVersion(), top);
}

TEST_F(MappingRegistryTest, FailedSavesReturnFalseAndLeaveTheOldFileWhole)
{
    ASSERT_TRUE(registry.upsert(rule(kLowKey, QStringLiteral("p"))));

    // No directory: nothing is created.
    const QString missingDir = path("no_such_dir");
    EXPECT_FALSE(registry.savePersistedFile(missingDir + QStringLiteral("/runtime_mappings.json")));
    EXPECT_FALSE(QFileInfo::exists(missingDir));

    // A parent that is a regular file: even root cannot create a file below it.
    const QString plainFile = path("plain");
    writeFile(plainFile, "x");
    EXPECT_FALSE(registry.savePersistedFile(plainFile + QStringLiteral("/runtime_mappings.json")));
    EXPECT_EQ(readFile(plainFile), QByteArray("x"));

    // A write that the kernel cuts short (file size limit, which binds root too): the commit must
    // not happen and the old file stays byte for byte.
    const QString target = path("runtime_mappings.json");
    const QByteArray old = R"({"catalogVersion": 1, "items": []})";
    writeFile(target, old);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(registry.upsert(rule(kHighKey + static_cast<quint64>(i), QStringLiteral("a.longer.path.%1").arg(i))));
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved64 = registry.savePersistedFile(target);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved64);
    EXPECT_EQ(readFile(target), old);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).filter(QStringLiteral("runtime_mappings")),
              QStringList{QStringLiteral("runtime_mappings.json")}); // no temporary file left behind

    // A directory without write permission (only meaningful when not running as root).
    if (geteuid() != 0) {
        const QString locked = path("locked");
        ASSERT_TRUE(QDir().mkpath(locked));
        const QString lockedFile = locked + QStringLiteral("/runtime_mappings.json");
        writeFile(lockedFile, old);
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        EXPECT_FALSE(registry.savePersistedFile(lockedFile));
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        EXPECT_EQ(readFile(lockedFile), old);
    }

    // And with nothing in the way, the save succeeds.
    EXPECT_TRUE(registry.savePersistedFile(target));
    EXPECT_NE(readFile(target), old);
}

} // namespace

// Integers the registry writes come back exactly, also where the nearest double is 2^63 (which a
// check through a double took for out of range, reading the version as 0 and the time as unset).
TEST_F(MappingRegistryTest, WrittenIntegersReadBackExactly)
{
    struct Case {
        qint64 version;
        qint64 updatedAtMs;
    };
    const Case cases[] = {
        {9223372036854775296, 9223372036854775807},
        {std::numeric_limits<qint64>::max(), 9223372036854775296},
        {9007199254740993, 1700000000123},
    };
    for (const Case& c : cases) {
        reset();
        const QString file = path("exact.json");
        writeFile(file, QByteArray(R"({"catalogVersion": )") + QByteArray::number(c.version)
                            + R"(, "items": [{"compositeKey": "4294967298", "domPath": "x", "updatedAtMs": )"
                            + QByteArray::number(c.updatedAtMs) + "}]}");
        ASSERT_TRUE(registry.loadPersistedFile(file));
        EXPECT_EQ(registry.mappingCatalogVersion(), c.version);
        ASSERT_TRUE(registry.find(4294967298u).has_value());
        EXPECT_EQ(registry.find(4294967298u)->updatedAtMs, c.updatedAtMs);

        // Saved and loaded into a registry that has moved on: the same numbers again.
        const QString saved = path("saved.json");
        ASSERT_TRUE(registry.savePersistedFile(saved));
        reset();
        ASSERT_TRUE(registry.loadPersistedFile(saved));
        EXPECT_EQ(registry.mappingCatalogVersion(), c.version);
        ASSERT_TRUE(registry.find(4294967298u).has_value());
        EXPECT_EQ(registry.find(4294967298u)->updatedAtMs, c.updatedAtMs);
        EXPECT_TRUE(readFile(saved).contains(QByteArray::number(c.updatedAtMs)));
    }
}
