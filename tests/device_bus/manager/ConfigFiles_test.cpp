/*
 * Exercises the device bus manager's configuration-file layer against a temporary directory
 * supplied by the ConfigDirTest fixture. The tests cover how file paths follow the daemon
 * configuration path or HOME, and how the four core files are seeded from built-in defaults or
 * from copies under the working directory's config folder. They also check how the rules, mappings
 * and profile loaders fill DynamicRuleRegistry, MappingRegistry and ProfileRegistry. Most checks
 * read log lines through a CapturedLog, which collects lines only while it is alive, so each test
 * creates one just before the calls whose output it counts.
 */
#include "device_bus/manager/ConfigFiles.h"

#include "core/files/AsideCopies.h"
#include "core/metadata/ProfileRegistry.h"
#include "device_bus/DeviceBus.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/ConfigDirFixture.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace quarnel::device_bus::manager;
using quarnel::core::metadata::ProfileRegistry;
using quarnel::device_bus::DeviceBus;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::RuleScope;
using quarnel::message_bus::pipeline::TransformRule;
using quarnel::test::CapturedLog;
using quarnel::test::FileSizeLimit;
using quarnel::test::readFile;
using quarnel::test::writeFile;

// Expected seed of runtime_rules.json, compared byte for byte, so its four-space indentation and
// trailing newline must be reproduced exactly by defaultRulesText and the seeding code.
const QByteArray kTextR = "{\n    \"filter\": [\n    ],\n    \"transform\": [\n    ]\n}\n";
// Expected seed of runtime_mappings.json; its integer catalogVersion of 1 is what MappingRegistry
// reports after loading a freshly seeded file.
const QByteArray kTextM = "{\n  \"catalogVersion\": 1,\n  \"items\": []\n}\n";
// Expected seed of device_profiles.json, indented by two spaces unlike the rules text; its empty
// profiles array is why loading a fresh seed logs "no valid entries".
const QByteArray kTextP = "{\n  \"catalogVersion\": \"\",\n  \"profiles\": []\n}\n";
// Expected seed of metadata_dictionary.json, the fourth file that first-start seeding writes.
const QByteArray kTextD = "{\n  \"catalogVersion\": \"\",\n  \"metadatas\": []\n}\n";

// Fixture adding a directory listing to ConfigDirTest, which provides configDir, workDir and
// configFile() to every test here.
class ConfigFilesTest : public quarnel::test::ConfigDirTest {
protected:
    // Files in the configuration directory whose name starts with the prefix.
    QStringList filesStartingWith(const QString& prefix) const
    {
        // QDir::Hidden is included so a leftover dot-file with the prefix is also counted, not
        // only visible ones.
        return QDir(configDir.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    }
};

TEST_F(ConfigFilesTest, PathsFollowTheConfigurationFileOrTheHomeDirectory)
{
    // With a daemon configuration path set, the rules and mappings files are siblings of that file
    // and the directory is its parent.
    DeviceBus::instance().setConfigPath(QStringLiteral("/etc/q/daemon_config.json"));
    EXPECT_EQ(rulesConfigPath(), QStringLiteral("/etc/q/runtime_rules.json"));
    EXPECT_EQ(runtimeMappingsConfigPath(), QStringLiteral("/etc/q/runtime_mappings.json"));
    EXPECT_EQ(configDirectory(), QStringLiteral("/etc/q"));

    // HOME is saved and put back below because the environment is shared by every test in the
    // process; EXPECT_EQ does not return early, so the restore always runs.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", workDir.path().toUtf8());
    // An empty configuration path makes the paths fall back to $HOME/quarnel/config, checked here
    // with HOME pointed at the scratch directory.
    DeviceBus::instance().setConfigPath(QString());
    EXPECT_EQ(rulesConfigPath(), workDir.path() + QStringLiteral("/quarnel/config/runtime_rules.json"));
    EXPECT_EQ(runtimeMappingsConfigPath(), workDir.path() + QStringLiteral("/quarnel/config/runtime_mappings.json"));
    qputenv("HOME", savedHome);
}

TEST_F(ConfigFilesTest, FirstStartSeedsTheFourFilesByteForByteAndLoadsThem)
{
    // A directory that does not exist yet: seeding creates it.
    const QString nested = configDir.filePath(QStringLiteral("a/b"));
    // The nested a/b folder does not exist yet, so the first seeding must create the whole chain
    // before writing.
    DeviceBus::instance().setConfigPath(nested + QStringLiteral("/daemon_config.json"));

    EXPECT_EQ(defaultRulesText(), kTextR);
    // Started before seeding so the four "initialized" lines are captured; the loader lines below
    // land in the same log.
    CapturedLog log;
    ensureCoreConfigFilesInitialized();
    EXPECT_EQ(readFile(nested + QStringLiteral("/runtime_rules.json")), kTextR);
    EXPECT_EQ(readFile(nested + QStringLiteral("/runtime_mappings.json")), kTextM);
    EXPECT_EQ(readFile(nested + QStringLiteral("/device_profiles.json")), kTextP);
    EXPECT_EQ(readFile(nested + QStringLiteral("/metadata_dictionary.json")), kTextD);
    // Each of the four labels must be logged exactly once, showing every file was written by this
    // call and none twice.
    for (const char* label : {"runtime_rules", "runtime_mappings", "device_profiles", "metadata_dictionary"}) {
        EXPECT_EQ(log.matching({QStringLiteral("DeviceBusManager: initialized %1 file:").arg(QLatin1String(label))}).size(), 1)
            << label;
    }

    loadDynamicRulesFromDedicatedConfig();
    loadRuntimeMappingsFromDedicatedConfig();
    loadProfileCatalogSingleton();
    // A freshly seeded rules file loads with zero filters and zero transforms, and the log line
    // carries both counts.
    EXPECT_EQ(log.matching({"DeviceBusManager: loaded dynamic rules from", "filter= 0", "transform= 0"}).size(), 1);
    EXPECT_EQ(log.matching({"DeviceBusManager: loaded runtime_mappings from"}).size(), 1);
    // The seeded profile catalogue holds no profiles, so its load is reported as a failure rather
    // than as an empty success.
    EXPECT_EQ(log.matching({"DeviceBusManager: profile catalog load failed path=",
                            "err= profile file contains no valid entries"}).size(), 1);
    EXPECT_EQ(DynamicRuleRegistry::instance().status(),
              (QJsonObject{{"filterRuleCount", 0}, {"transformRuleCount", 0}}));
    EXPECT_EQ(MappingRegistry::instance().mappingCatalogVersion(), 1);

    // Seeding never rewrites what exists, whatever it holds.
    writeFile(nested + QStringLiteral("/runtime_rules.json"), "not json");
    QFile::remove(nested + QStringLiteral("/metadata_dictionary.json"));
    CapturedLog again;
    ensureCoreConfigFilesInitialized();
    EXPECT_EQ(readFile(nested + QStringLiteral("/runtime_rules.json")), QByteArray("not json"));
    EXPECT_EQ(readFile(nested + QStringLiteral("/metadata_dictionary.json")), kTextD);
    // Only the removed metadata dictionary is recreated, so exactly one "initialized" line appears
    // on the second call.
    EXPECT_EQ(again.matching({"DeviceBusManager: initialized"}).size(), 1);
}

TEST_F(ConfigFilesTest, CataloguesAreCopiedFromTheWorkingDirectoryOnlyWhenMissing)
{
    // The copy sources are looked up through the relative path config/..., which the test expects
    // to resolve inside workDir, where this folder is made.
    ASSERT_TRUE(QDir(workDir.path()).mkpath(QStringLiteral("config")));
    const QByteArray shippedProfiles = "shipped profiles, not even JSON";
    // The shipped catalogue is copied as raw bytes without being parsed, so even non-JSON content
    // reaches the target unchanged.
    writeFile(QStringLiteral("config/device_profiles.json"), shippedProfiles);
    // An empty source still counts as a source: the copy is an empty file, not the default text.
    writeFile(QStringLiteral("config/metadata_dictionary.json"), QByteArray()); // empty source, empty copy
    const QByteArray existingMetadata = "operator's own";
    // An existing target is never replaced by the shipped copy, whatever either holds.
    writeFile(configFile(QStringLiteral("metadata_dictionary.json")), existingMetadata);

    ensureCoreConfigFilesInitialized();
    EXPECT_EQ(readFile(configFile(QStringLiteral("device_profiles.json"))), shippedProfiles);
    EXPECT_EQ(readFile(configFile(QStringLiteral("metadata_dictionary.json"))), existingMetadata);

    // Once the target is removed, the next call copies again; the result is the empty source,
    // which shows the copy wins over kTextP-style defaults whenever the source exists.
    QFile::remove(configFile(QStringLiteral("metadata_dictionary.json")));
    ensureCoreConfigFilesInitialized();
    EXPECT_TRUE(QFileInfo::exists(configFile(QStringLiteral("metadata_dictionary.json"))));
    EXPECT_EQ(readFile(configFile(QStringLiteral("metadata_dictionary.json"))), QByteArray());
}

TEST_F(ConfigFilesTest, ACopySourceThatIsNoRegularFileGivesTheDefault)
{
    ASSERT_TRUE(QDir(workDir.path()).mkpath(QStringLiteral("config")));
    // A FIFO as copy source: opening it for reading would wait for a writer, so the seeding must
    // refuse it by file type.
    ASSERT_TRUE(quarnel::test::makeFifo(QStringLiteral("config/device_profiles.json")));
    // A symbolic link to /dev/zero is judged by its target, a character device that would yield
    // bytes without end.
    ASSERT_TRUE(quarnel::test::linkToDevZero(QStringLiteral("config/metadata_dictionary.json")));
    CapturedLog log;
    ensureCoreConfigFilesInitialized();
    // A refused source falls back to the built-in default text, and the log names the kind of file
    // that was refused.
    EXPECT_EQ(readFile(configFile(QStringLiteral("device_profiles.json"))), kTextP);
    EXPECT_EQ(readFile(configFile(QStringLiteral("metadata_dictionary.json"))), kTextD);
    EXPECT_EQ(log.matching({"DeviceBusManager: cannot copy device_profiles from", "not a regular file (FIFO)"}).size(), 1)
        << log.lines.join('\n').toStdString();
    EXPECT_EQ(log.matching({"DeviceBusManager: cannot copy metadata_dictionary from",
                            "not a regular file (character device)"}).size(), 1);
}

TEST_F(ConfigFilesTest, SilentSeedingIntoAnotherDirectoryLogsNothing)
{
    const QString base = configDir.filePath(QStringLiteral("api"));
    CapturedLog log;
    // Arguments are the rules path, the mappings path and the folder for the two catalogues; all
    // four files are written into a folder that does not exist yet.
    seedConfigFiles(base + QStringLiteral("/runtime_rules.json"), base + QStringLiteral("/runtime_mappings.json"),
                    base, SeedLogging::Silent);
    EXPECT_EQ(readFile(base + QStringLiteral("/runtime_rules.json")), kTextR);
    EXPECT_EQ(readFile(base + QStringLiteral("/runtime_mappings.json")), kTextM);
    EXPECT_EQ(readFile(base + QStringLiteral("/device_profiles.json")), kTextP);
    EXPECT_EQ(readFile(base + QStringLiteral("/metadata_dictionary.json")), kTextD);

    // A failure is silent too.
    writeFile(configFile(QStringLiteral("plain")), "x");
    // Arguments are the target, the copy source (empty here, so no copy), the default text, the
    // label used in log lines and the logging mode; it fails because the parent path is a regular
    // file.
    EXPECT_FALSE(ensureConfigFileInitialized(configFile(QStringLiteral("plain/f.json")), QString(), "{}", "x",
                                             SeedLogging::Silent));
    // Nothing at all may be logged in Silent mode, neither the four successful seeds nor the
    // failure.
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST_F(ConfigFilesTest, SeedingFailuresLeaveNoFileAndNoCutFile)
{
    // A regular file where the directory should be: even root cannot create the directory.
    writeFile(configFile(QStringLiteral("plain")), "x");
    {
        CapturedLog log;
        // The logging mode is left out here, and the failure is logged, so a logged mode is what
        // the call takes when none is given.
        EXPECT_FALSE(ensureConfigFileInitialized(configFile(QStringLiteral("plain/sub/runtime_rules.json")), QString(),
                                                 kTextR, "runtime_rules"));
        // The message names the nearest path that blocks the folder, "plain", rather than the sub
        // folder that was asked for.
        EXPECT_EQ(log.matching({"DeviceBusManager: cannot create runtime_rules file in its folder:",
                                QStringLiteral("\"%1\" is not a folder").arg(configFile(QStringLiteral("plain")))})
                      .size(),
                  1);
    }
    // The four files of a start share the folder: it is named once, with why, and no file is tried.
    {
        CapturedLog log;
        const QString base = configFile(QStringLiteral("plain/sub"));
        // With a shared folder that cannot be made, seeding stops before trying any file.
        seedConfigFiles(base + QStringLiteral("/runtime_rules.json"), base + QStringLiteral("/runtime_mappings.json"),
                        base, SeedLogging::Logged);
        // One line in total: the folder problem is reported once for all four files, not four
        // times.
        EXPECT_EQ(log.lines.size(), 1) << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.matching({"DeviceBusManager: configuration files not created:",
                                QStringLiteral("\"%1\" is not a folder").arg(configFile(QStringLiteral("plain")))})
                      .size(),
                  1);
    }

    // The copy of a large shipped catalogue meets a full disk (a file-size limit, SIGXFSZ ignored).
    // Buffered, the save would report success and commit a cut file that no later start repairs.
    ASSERT_TRUE(QDir(workDir.path()).mkpath(QStringLiteral("config")));
    // 8000 spaces plus "{}" make 8002 bytes, well above the 1024-byte limit set below, so the
    // write fails partway through.
    const QByteArray shipped = QByteArray(8000, ' ') + "{}";
    writeFile(QStringLiteral("config/device_profiles.json"), shipped);
    const QString target = configFile(QStringLiteral("device_profiles.json"));
    {
        CapturedLog log;
        // The limit lasts for this scope only; leaving the block lifts it for the retry further
        // down.
        FileSizeLimit limit(1024);
        // Without an active limit the failure below could not happen, so the rest of the block
        // would test nothing.
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(ensureConfigFileInitialized(target, QStringLiteral("config/device_profiles.json"), kTextP,
                                                 "device_profiles"));
        EXPECT_EQ(log.matching({"DeviceBusManager: failed to initialize device_profiles file:"}).size(), 1);
    }
    // A failed save leaves neither the target nor a truncated copy of it in place.
    EXPECT_FALSE(QFileInfo::exists(target));
    // No file of any name starting with device_profiles is left, hidden ones included, so no
    // partial write survives under another name.
    EXPECT_TRUE(filesStartingWith(QStringLiteral("device_profiles")).isEmpty());

    // With room on the disk again, the next start writes the whole copy.
    EXPECT_TRUE(ensureConfigFileInitialized(target, QStringLiteral("config/device_profiles.json"), kTextP,
                                            "device_profiles"));
    // The retry copies all 8002 bytes; a cut file left by the failed run would have blocked this
    // copy, since existing files are kept.
    EXPECT_EQ(readFile(target), shipped);
}

TEST_F(ConfigFilesTest, ScopeReaderTakesWholeNumbersInRangeOnly)
{
    // Each case pairs a scope object with the three values the reader must produce; absent or
    // refused keys give 0, -1 and an empty text.
    struct Case {
        const char* scope;
        quint32 endpointHash;
        qint32 deviceId;
        const char* stableKey;
    };
    // endpointHash takes any whole number within signed 64 bits and keeps its low 32 bits: -1
    // gives 0xFFFFFFFF, 2^32 gives 0, 2^32 + 5 written as 4294967301.0 gives 5, 2^63 - 1 gives
    // 0xFFFFFFFF and -2^63 gives 0. deviceId takes only whole numbers within signed 32 bits and
    // does not wrap, so 3000000000 gives -1. -2147483647 - 1 is written this way because
    // 2147483648 does not fit an int before negation.
    const Case cases[] = {
        {R"({})", 0, -1, ""},
        {R"({"endpointHash": 4294967295})", 0xFFFFFFFFu, -1, ""},
        {R"({"endpointHash": -1})", 0xFFFFFFFFu, -1, ""},
        {R"({"endpointHash": 4294967296})", 0, -1, ""},
        {R"({"endpointHash": 4294967301.0})", 5, -1, ""},
        {R"({"endpointHash": 9223372036854775807})", 0xFFFFFFFFu, -1, ""},
        {R"({"endpointHash": -9223372036854775808})", 0, -1, ""},
        // Beyond 64 bits, or not whole: absent (these went through an undefined cast before).
        {R"({"endpointHash": 9223372036854775808})", 0, -1, ""},
        {R"({"endpointHash": 1e300})", 0, -1, ""},
        {R"({"endpointHash": -1e300})", 0, -1, ""},
        {R"({"endpointHash": 1.5})", 0, -1, ""},
        {R"({"endpointHash": "123"})", 0, -1, ""},
        {R"({"endpointHash": true})", 0, -1, ""},
        {R"({"deviceId": 3})", 0, 3, ""},
        {R"({"deviceId": 0})", 0, 0, ""},
        {R"({"deviceId": 2147483647})", 0, 2147483647, ""},
        {R"({"deviceId": -2147483648})", 0, -2147483647 - 1, ""},
        {R"({"deviceId": 2.5})", 0, -1, ""},
        {R"({"deviceId": 3000000000})", 0, -1, ""},
        {R"({"deviceId": 1e300})", 0, -1, ""},
        {R"({"deviceId": -1e300})", 0, -1, ""},
        {R"({"deviceId": "3"})", 0, -1, ""},
        {R"({"stableKey": "slave-1"})", 0, -1, "slave-1"},
        {R"({"stableKey": 5})", 0, -1, ""},
    };
    for (const Case& c : cases) {
        // A scope text that is a JSON object yields its object; every case here is one.
        const RuleScope scope = parseRuleScope(QJsonDocument::fromJson(c.scope).object());
        EXPECT_EQ(scope.endpointHash, c.endpointHash) << c.scope;
        EXPECT_EQ(scope.deviceId, c.deviceId) << c.scope;
        EXPECT_EQ(scope.stableKey, QString::fromUtf8(c.stableKey)) << c.scope;
    }
}

TEST_F(ConfigFilesTest, RulesReaderTakesWhatItCanAndCountsWhatItHandedOver)
{
    // Filter entries 0 to 5 lack a usable id (missing, empty, a number, or not an object at all);
    // entry 6 shares its id with entry 7; entries 8 and 9 load. Transform entry 3 has no id. The
    // unknown top-level key "other" does not stop the load.
    writeFile(configFile(QStringLiteral("runtime_rules.json")), R"({
        "filter": [
            {"scope": {"deviceId": 1}},
            {"id": ""},
            {"id": 7},
            5, "text", [],
            {"id": "dup", "condition": {"a": 1}},
            {"id": "dup", "condition": {"b": [1, 2]}, "scope": {"deviceId": 4, "stableKey": "k"}, "extra": 1},
            {"id": "badScope", "scope": [1], "condition": "no"},
            {"id": "keys", "condition": {"\ue000": 0, "😀": 1, "\ud83d\ude00": 2, "\ue000": 3}}
        ],
        "transform": [
            {"id": "only"},
            {"id": "full", "scale": 0.5, "offset": -2, "unit": "mA", "scope": {"endpointHash": 77}},
            {"id": "typed", "scale": "2", "offset": null, "unit": 3},
            {"scale": 4}
        ],
        "other": true
    })");
    CapturedLog log;
    loadDynamicRulesFromDedicatedConfig();
    // The counts are of entries handed to the registry: four filters (both "dup" entries,
    // "badScope" and "keys") and three transforms, even though only three filters remain once the
    // later "dup" replaces the earlier one.
    EXPECT_EQ(log.matching({"DeviceBusManager: loaded dynamic rules from", "filter= 4", "transform= 3"}).size(), 1)
        << log.lines.join('\n').toStdString();
    // Seven filter entries without a usable id or replaced by a later one of the same id, one transform
    // entry without an id: all gone from the file's next rewrite, so the file is kept aside first.
    const QStringList skippedLine = log.matching({"DeviceBusManager: skipped 8 entries of rules config:"});
    ASSERT_EQ(skippedLine.size(), 1);
    // Each by its place, what it held and why.
    for (const char* named : {R"(filter[0] {"scope":{"deviceId":1}} (no "id" of a non-empty text); )",
                              R"(filter[2] {"id":7} (no "id" of a non-empty text); filter[3] 5 (no "id")",
                              R"(filter[6] {"condition":{"a":1},"id":"dup"} (replaced by filter[7] of the same id); )",
                              R"(transform[3] {"scale":4} (no "id" of a non-empty text))"}) {
        EXPECT_TRUE(skippedLine.first().contains(QString::fromUtf8(named))) << named << "\n"
                                                                             << skippedLine.first().toStdString();
    }
    // Because entries were skipped at load, the file is copied aside before any rewrite, under a
    // ".skipped-" name whose log line repeats the count of 8.
    EXPECT_TRUE(quarnel::core::files::copyAsideBeforeRewrite(configFile(QStringLiteral("runtime_rules.json"))));
    EXPECT_EQ(log.matching({"AsideCopies: copied", "the 8 entries skipped at load"}).size(), 1);
    EXPECT_EQ(filesStartingWith(QStringLiteral("runtime_rules.json.skipped-")).size(), 1);

    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    std::vector<FilterRule> filters = rules.snapshotAllFilterRules();
    // Sorted by id so the checks do not rely on the order in which the registry hands out its
    // rules.
    std::sort(filters.begin(), filters.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(filters.size(), 3u);
    // An array scope and a text condition do not drop the rule; both fall back to empty values.
    EXPECT_EQ(filters[0].id, QStringLiteral("badScope"));
    EXPECT_EQ(filters[0].scope.deviceId, -1);
    EXPECT_TRUE(filters[0].condition.isEmpty());
    // The surviving "dup" is the later entry, with its condition and scope, and its extra key is
    // ignored.
    EXPECT_EQ(filters[1].id, QStringLiteral("dup"));
    EXPECT_EQ(filters[1].condition, QJsonDocument::fromJson(R"({"b": [1, 2]})").object());
    EXPECT_EQ(filters[1].scope.deviceId, 4);
    EXPECT_EQ(filters[1].scope.stableKey, QStringLiteral("k"));
    // A key given raw and escaped holds its last value (Qt 6.4's own reader kept the first here).
    const QJsonObject lastValues{{QString(QChar(0xE000)), 3}, {QStringLiteral("😀"), 2}};
    // The serialized texts are compared so that a failure prints both objects in full.
    EXPECT_EQ(QJsonDocument(filters[2].condition).toJson().toStdString(), QJsonDocument(lastValues).toJson().toStdString());

    std::vector<TransformRule> transforms = rules.snapshotAllTransformRules();
    std::sort(transforms.begin(), transforms.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    ASSERT_EQ(transforms.size(), 3u);
    EXPECT_EQ(transforms[0].id, QStringLiteral("full"));
    EXPECT_EQ(transforms[0].scale, 0.5);
    EXPECT_EQ(transforms[0].offset, -2.0);
    EXPECT_EQ(transforms[0].unit, QStringLiteral("mA"));
    EXPECT_EQ(transforms[0].scope.endpointHash, 77u);
    // "only" has no values and "typed" has a text scale, a null offset and a numeric unit; both
    // end with scale 1, offset 0, no unit and an unbounded scope.
    for (const TransformRule& plain : {transforms[1], transforms[2]}) {
        EXPECT_EQ(plain.scale, 1.0) << plain.id.toStdString();
        EXPECT_EQ(plain.offset, 0.0) << plain.id.toStdString();
        EXPECT_TRUE(plain.unit.isEmpty()) << plain.id.toStdString();
        EXPECT_EQ(plain.scope.endpointHash, 0u);
        EXPECT_EQ(plain.scope.deviceId, -1);
    }
}

// A rule edited by hand with a value of another type loads as the reader says (the command protocol
// would refuse the same value), and each such value is named with the file, the rule and what is used.
TEST_F(ConfigFilesTest, RuleValuesNotTakenAsWrittenAreNamedWithTheirRule)
{
    // Each case gives a rules file, the warnings it must cause (each line's text after the file
    // name) and a check of the rules that loaded.
    struct Case {
        const char* name;
        const char* file;
        std::vector<const char*> warnings; // after the rules file
        std::function<void()> check;
    };
    // Finds a transform by id; a missing rule fails the test and returns a default rule so the
    // checks that follow still run.
    const auto transform = [](const char* id) {
        for (const TransformRule& rule : DynamicRuleRegistry::instance().snapshotAllTransformRules()) {
            if (rule.id == QLatin1String(id))
                return rule;
        }
        ADD_FAILURE() << "no transform rule " << id;
        return TransformRule{};
    };
    const std::vector<Case> cases = {
        {"scale and offset as texts", R"({"transform": [{"id": "f2c", "scale": "2", "offset": "1", "unit": "C"}]})",
         {R"(transform= "f2c" key= "scale" given= "2" used= 1 (not a number))",
          R"(transform= "f2c" key= "offset" given= "1" used= 0 (not a number))"},
         [&] {
             const TransformRule rule = transform("f2c");
             EXPECT_EQ(rule.scale, 1.0);
             EXPECT_EQ(rule.offset, 0.0);
             EXPECT_EQ(rule.unit, QStringLiteral("C"));
         }},
        {"unit and scope values of other types",
         R"({"transform": [{"id": "t", "scale": 2, "unit": 3, "scope": {"endpointHash": "123", "deviceId": 2.5, "stableKey": 5}}]})",
         {R"(transform= "t" key= "unit" given= 3 used= "" (not a text))",
          R"(transform= "t" key= "scope.endpointHash" given= "123" used= 0 (not a whole number))",
          R"(transform= "t" key= "scope.deviceId" given= 2.5 used= -1 (not a whole number in the signed 32-bit range))",
          R"(transform= "t" key= "scope.stableKey" given= 5 used= "" (not a text))"},
         [&] {
             const TransformRule rule = transform("t");
             EXPECT_EQ(rule.scale, 2.0);
             EXPECT_TRUE(rule.unit.isEmpty());
             EXPECT_EQ(rule.scope.endpointHash, 0u);
             EXPECT_EQ(rule.scope.deviceId, -1);
             EXPECT_TRUE(rule.scope.stableKey.isEmpty());
         }},
        {"a filter's scope and condition of other types", R"({"filter": [{"id": "f", "scope": [1], "condition": "no"}]})",
         {R"(filter= "f" key= "scope" given= [1] used= {} (not an object))",
          R"(filter= "f" key= "condition" given= "no" used= {} (not an object))"},
         [] {
             const auto filters = DynamicRuleRegistry::instance().snapshotAllFilterRules();
             ASSERT_EQ(filters.size(), 1u);
             EXPECT_EQ(filters[0].scope.deviceId, -1);
             EXPECT_TRUE(filters[0].condition.isEmpty());
         }},
        {"every value as written: no warning",
         R"({"filter": [{"id": "f", "scope": {"deviceId": 3}, "condition": {}}],
             "transform": [{"id": "t", "scale": 0.5, "offset": -2, "unit": "mA", "scope": {"endpointHash": 7, "stableKey": "k"}}]})",
         {}, [&] { EXPECT_EQ(transform("t").scale, 0.5); }},
    };
    const QString path = configFile(QStringLiteral("runtime_rules.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registries are reset for each case so rules from an earlier case cannot satisfy a later
        // check.
        quarnel::test::resetRuntimeRegistries(workDir.path());
        writeFile(path, c.file);
        CapturedLog log;
        loadDynamicRulesFromDedicatedConfig();
        c.check();
        // The leading "] " matches only lines where the text starts right after the bracketed
        // source tag, so the count is exact.
        EXPECT_EQ(log.matching({"] DeviceBusManager: rule value replaced"}).size(), qsizetype(c.warnings.size()))
            << log.lines.join('\n').toStdString();
        for (const char* warning : c.warnings) {
            // The whole expected line, source tag included, must appear once, so the file, rule,
            // key, given value, used value and reason are all checked together.
            const QString line = QStringLiteral("[ConfigFiles.cpp/loadDynamicRulesFromDedicatedConfig] DeviceBusManager: rule "
                                                "value replaced file= \"%1\" %2")
                                     .arg(path, QString::fromUtf8(warning));
            EXPECT_EQ(log.matching({line}).size(), 1) << line.toStdString();
        }
    }
}

// Keys that the loaders do not read are named at start in one line per file, each with its entry's
// place; the entries load as they would without them.
TEST_F(ConfigFilesTest, KeysTheLoadersDoNotReadAreNamedInOneLinePerFile)
{
    struct Case {
        const char* name;
        const char* file;
        QByteArray content;
        const char* logged; // the line's text after "keys that nothing reads, ignored file= <path> keys= "; empty: none
        // Left empty when a case has nothing to check beyond the log line.
        std::function<void()> check = {};
    };
    const Case cases[] = {
        {"a misspelt scope key leaves the rule matching everywhere", "runtime_rules.json",
         R"({"transform": [{"id": "t", "scale": 2, "scope": {"endpoint_hash": 5, "deviceId": 1}}]})",
         R"("transform[0].scope.endpoint_hash")", [] {
             const auto rules = DynamicRuleRegistry::instance().snapshotAllTransformRules();
             ASSERT_EQ(rules.size(), 1u);
             EXPECT_EQ(rules[0].scope.endpointHash, 0u);
             EXPECT_EQ(rules[0].scope.deviceId, 1);
         }},
        {"every level of the rules file", "runtime_rules.json",
         R"({"filters": [], "filter": [{"id": "f", "conditon": {}}, 3, {"id": "g", "scale": 2}],
             "transform": [{"id": "t", "Scale": 2, "condition": {}}]})",
         R"("filters", "filter[0].conditon", "filter[2].scale", "transform[0].Scale", "transform[0].condition")"},
        {"every key the rules loader reads: no line", "runtime_rules.json",
         R"({"filter": [{"id": "f", "scope": {"endpointHash": 1, "deviceId": 2, "stableKey": "k"}, "condition": {}}],
             "transform": [{"id": "t", "scope": {}, "scale": 2, "offset": 1, "unit": "V"}]})",
         ""},
        {"a misspelt mapping key leaves its default", "runtime_mappings.json",
         R"({"catalogVersion": 3, "items": [{"compositeKey": "5", "domPath": "a", "sclae": 2}], "item": []})",
         R"("item", "items[0].sclae")", [] { EXPECT_EQ(MappingRegistry::instance().find(5)->scale, 1.0); }},
        {"every key the mappings loader reads: no line", "runtime_mappings.json",
         R"({"catalogVersion": 3, "items": [{"compositeKey": "5", "domPath": "a", "scale": 2, "offset": 1, "unit": "V",
             "metadataId": "m", "pointId": "p", "catalogVersion": "c", "updatedAtMs": 1, "updatedBy": "u"}]})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarnel::test::resetRuntimeRegistries(workDir.path());
        const QString path = configFile(QString::fromLatin1(c.file));
        // Both files are removed so only this case's file exists and the other loader finds
        // nothing to read or name.
        QFile::remove(configFile(QStringLiteral("runtime_rules.json")));
        QFile::remove(configFile(QStringLiteral("runtime_mappings.json")));
        writeFile(path, c.content);
        CapturedLog log;
        loadDynamicRulesFromDedicatedConfig();
        loadRuntimeMappingsFromDedicatedConfig();
        const QStringList lines = log.matching({"keys that nothing reads"});
        // A case with no expected text must produce no such line at all.
        if (*c.logged) {
            ASSERT_EQ(lines.size(), 1) << log.lines.join('\n').toStdString();
            // Keys are listed in the order of the file's levels, each quoted, after the file's
            // path.
            EXPECT_TRUE(lines.first().endsWith(
                QStringLiteral("keys that nothing reads, ignored file= \"%1\" keys= %2").arg(path, QString::fromUtf8(c.logged))))
                << lines.first().toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        }
        if (c.check)
            c.check();
    }
}

// A rules or mappings file that does not load is renamed before anything can rewrite it from the
// registry that failed to take its contents.
TEST_F(ConfigFilesTest, FilesThatFailToLoadAreMovedAsideWithAWarningNamingBothPaths)
{
    struct Case {
        const char* name;
        const char* file;
        QByteArray content;
        const char* loadWarning; // %1: the file's path, which the line names once
    };
    const Case cases[] = {
        {"rules with a trailing comma", "runtime_rules.json", R"({"filter": [{"id": "f1"},], "transform": []})",
         "DeviceBusManager: invalid rules config json: \"%1\" err= "},
        {"empty rules file", "runtime_rules.json", "", "DeviceBusManager: invalid rules config json: \"%1\" err= illegal value at line 1 column 1"},
        {"rules as an array", "runtime_rules.json", "[]",
         "DeviceBusManager: the rules config \"%1\" is JSON, but an array, not an object"},
        {"rules as null", "runtime_rules.json", "null\n",
         "DeviceBusManager: the rules config \"%1\" is JSON, but null, not an object"},
        {"mappings with a trailing comma", "runtime_mappings.json",
         R"({"catalogVersion": 4, "items": [{"compositeKey": "5", "domPath": "a"},]})",
         "DeviceBusManager: failed to load runtime_mappings from \"%1\""},
        {"mappings as a number", "runtime_mappings.json", "42",
         "MappingRegistry: the mappings file \"%1\" is JSON, but a number, not an object"},
        {"mappings as an array", "runtime_mappings.json", R"([{"compositeKey": "5", "domPath": "a"}])",
         "MappingRegistry: the mappings file \"%1\" is JSON, but an array, not an object"},
        {"mappings as a text", "runtime_mappings.json", R"("items")",
         "MappingRegistry: the mappings file \"%1\" is JSON, but a text, not an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = configFile(QString::fromLatin1(c.file));
        writeFile(path, c.content);
        // A mapping is put into the registry before each load so that a failed load can be seen to
        // leave the registry as it was.
        MappingRule kept;
        kept.compositeKey = 42;
        kept.domPath = QStringLiteral("kept");
        ASSERT_TRUE(MappingRegistry::instance().upsert(kept));
        // Taken after the upsert, so the comparison below shows the failed load neither cleared
        // nor changed what was held.
        const QJsonObject mappingStatus = MappingRegistry::instance().status();
        CapturedLog log;
        // Both loaders run in every case; the one whose file is absent logs only that it is absent
        // and moves nothing.
        loadDynamicRulesFromDedicatedConfig();
        loadRuntimeMappingsFromDedicatedConfig();

        const QStringList warned = log.matching({QString::fromUtf8(c.loadWarning).arg(path)});
        ASSERT_EQ(warned.size(), 1) << log.lines.join('\n').toStdString();
        // The path is named once in the warning, since the move below names it again.
        EXPECT_EQ(warned.first().count(path), 1) << warned.first().toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
        // The original is renamed to a name starting with the file's name followed by ".invalid-";
        // exactly one such file must exist.
        const QStringList aside = QDir(configDir.path()).entryList({QString::fromLatin1(c.file) + ".invalid-*"});
        ASSERT_EQ(aside.size(), 1);
        // The moved file keeps the original bytes, empty content included.
        EXPECT_EQ(readFile(configFile(aside.first())), c.content);
        EXPECT_EQ(log.matching({"DeviceBusManager: moved", "aside:", QStringLiteral("\"%1\"").arg(path),
                                QStringLiteral("\"%1\"").arg(configFile(aside.first()))}).size(), 1)
            << log.lines.join('\n').toStdString();
        // No filter rules are loaded in any case, whichever file was broken.
        EXPECT_EQ(DynamicRuleRegistry::instance().snapshotAllFilterRules().size(), 0u);
        EXPECT_EQ(MappingRegistry::instance().status(), mappingStatus);
        // The aside copy is removed so the next case's listing finds only its own.
        QFile::remove(configFile(aside.first()));
    }

    // A missing file (a folder in which it could not be created) is named as absent, not as loaded; a
    // directory, FIFO or device in its place is refused with the reason. None is moved anywhere, and
    // neither blocks the start nor feeds it without end.
    const QString rules = configFile(QStringLiteral("runtime_rules.json"));
    const QString mappings = configFile(QStringLiteral("runtime_mappings.json"));
    struct Special {
        const char* name;
        std::function<bool()> make;
        QStringList rulesLine;
        QStringList mappingsLine;
    };
    // The line expected whenever the mappings file is simply absent, also used below to tell the
    // absent cases from the refused one.
    const QStringList mappingsAbsent{"DeviceBusManager: no runtime_mappings, none loaded:", '"' + mappings + '"'};
    const Special specials[] = {
        {"both missing", [] { return true; }, {"DeviceBusManager: no rules config, none loaded:", '"' + rules + '"'},
         mappingsAbsent},
        {"rules a directory, mappings missing", [&] { return QDir().mkdir(rules); },
         {"DeviceBusManager: failed to open rules config:", "not a regular file (directory)"}, mappingsAbsent},
        {"rules a FIFO, mappings a link to /dev/zero",
         [&] { return quarnel::test::makeFifo(rules) && quarnel::test::linkToDevZero(mappings); },
         {"DeviceBusManager: failed to open rules config:", "not a regular file (FIFO)"},
         {"MappingRegistry: cannot open", "not a regular file (character device)"}},
    };
    for (const Special& c : specials) {
        SCOPED_TRACE(c.name);
        // Both paths are cleared at the start of each case; rmdir clears the directory left by the
        // previous case, since QFile::remove does not delete directories.
        QFile::remove(rules);
        QFile::remove(mappings);
        QDir().rmdir(rules);
        ASSERT_TRUE(c.make());
        CapturedLog log;
        loadDynamicRulesFromDedicatedConfig();
        loadRuntimeMappingsFromDedicatedConfig();
        EXPECT_EQ(log.matching(c.rulesLine).size(), 1) << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.matching(c.mappingsLine).size(), 1) << log.lines.join('\n').toStdString();
        // Only the case with the /dev/zero link makes the mappings load fail; an absent file is
        // not a failure.
        const bool mappingsFailed = c.mappingsLine != mappingsAbsent;
        EXPECT_EQ(log.matching({"DeviceBusManager: failed to load runtime_mappings from"}).size(), mappingsFailed ? 1 : 0);
        // Neither an absent nor a refused file may be reported as loaded.
        EXPECT_TRUE(log.matching({"loaded runtime_mappings from"}).isEmpty());
        EXPECT_TRUE(log.matching({"loaded dynamic rules from"}).isEmpty());
        // Nothing is moved aside: these files are not regular files, so they are left where they
        // are.
        EXPECT_TRUE(log.matching({"aside"}).isEmpty());
        // QFileInfo::exists follows the link to /dev/zero, and isSymLink checks the link itself;
        // the link must still be in place after the refused load, and nothing may appear where the
        // file was absent.
        EXPECT_EQ(QFileInfo(mappings).exists() || QFileInfo(mappings).isSymLink(), mappingsFailed);
    }
}

TEST_F(ConfigFilesTest, ProfileCatalogueLoadsFromTheConfigurationDirectory)
{
    // A single profile with a wildcard deviceId and one mapping is enough for the catalogue to
    // load and report its version "v2".
    writeFile(configFile(QStringLiteral("device_profiles.json")), R"({"catalogVersion": "v2", "profiles": [
        {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
            {"pointId": "p", "metadataId": "m", "registerAddress": 3, "byteLength": 2}]}]})");
    CapturedLog log;
    loadProfileCatalogSingleton();
    EXPECT_EQ(log.matching({"DeviceBusManager: loaded device_profiles from",
                            QStringLiteral("\"%1\"").arg(configFile(QStringLiteral("device_profiles.json")))}).size(), 1);
    EXPECT_EQ(ProfileRegistry::instance().catalogVersion(), QStringLiteral("v2"));

    // A truncated file replaces the good one; the failed load empties the registry instead of
    // keeping the catalogue loaded before.
    writeFile(configFile(QStringLiteral("device_profiles.json")), "{");
    loadProfileCatalogSingleton();
    // The same CapturedLog is still collecting, and each expected line differs from the others, so
    // a count of one holds for each.
    EXPECT_EQ(log.matching({"DeviceBusManager: profile catalog load failed path=", "err= invalid profile json:"}).size(), 1);
    EXPECT_TRUE(ProfileRegistry::instance().empty());

    // Absent (a folder in which it could not be created): named as such, and nothing is loaded.
    QFile::remove(configFile(QStringLiteral("device_profiles.json")));
    // With no file present, the load is reported as absent rather than as a failed parse, and the
    // registry stays empty.
    loadProfileCatalogSingleton();
    EXPECT_EQ(log.matching({"DeviceBusManager: no device_profiles, none loaded:",
                            QStringLiteral("\"%1\"").arg(configFile(QStringLiteral("device_profiles.json")))}).size(), 1);
    EXPECT_TRUE(ProfileRegistry::instance().empty());
}

} // namespace
