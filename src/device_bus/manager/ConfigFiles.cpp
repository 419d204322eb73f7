/*
 * Works out where the rules, mappings, profile and metadata files lie from the configuration path
 * held by DeviceBus, writes a missing one from a default text or a shipped copy, and at start-up
 * reads each existing file into its process-wide registry (DynamicRuleRegistry, MappingRegistry,
 * ProfileRegistry). Every path is recomputed from DeviceBus::instance() on each call, so the
 * configuration path has to be set before seeding or loading, or the files are looked for in the
 * default directory. Rules are read entry by entry through TypedValueReader, whose replaced values
 * and the entries that were skipped go to the log. A rules or mappings file that fails to load is
 * renamed aside, while a profile catalogue that fails to load is only logged.
 */
#include "device_bus/manager/ConfigFiles.h"

#include "core/files/AsideCopies.h"
#include "core/files/ConfigDirectory.h"
#include "core/files/JsonFileReader.h"
#include "core/files/JsonFileWriter.h"
#include "core/files/JsonParser.h"
#include "core/files/ReplacedValue.h"
#include "core/metadata/ProfileRegistry.h"
#include "device_bus/DeviceBus.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringList>
#include <QVariant>

#include <cmath>
#include <limits>

namespace quarnel::device_bus::manager {

using message_bus::pipeline::DynamicRuleRegistry;
using message_bus::pipeline::FilterRule;
using message_bus::pipeline::MappingRegistry;
using message_bus::pipeline::RuleScope;
using message_bus::pipeline::TransformRule;

namespace {

// The rules and mappings paths are derived from the rules path; the two catalogue names are joined
// onto configDirectory.
const QString kRulesFileName = QStringLiteral("runtime_rules.json");
const QString kMappingsFileName = QStringLiteral("runtime_mappings.json");
const QString kProfilesFileName = QStringLiteral("device_profiles.json");
const QString kMetadataFileName = QStringLiteral("metadata_dictionary.json");

// A file that exists but did not load would be replaced by the first rewrite from the registry that
// failed to take its contents. Renaming it keeps the operator's text for repair; a file that is not
// there, or a directory, FIFO or device in its place, is left to the rewrite's own failure.
void moveAsideAfterFailedLoad(const QString& path, const char* what)
{
    // QFileInfo::isFile follows links, so a link to a regular file passes too, and it is then the
    // link that gets renamed.
    if (!QFileInfo(path).isFile())
        return;
    // An unused name built from the path with the "invalid" tag, so an earlier aside copy is never
    // overwritten.
    const QString aside = core::files::freeAsidePath(path, QStringLiteral("invalid"));
    // A failed rename leaves the file where it was; the caller returns either way and loads
    // nothing from it.
    if (QFile::rename(path, aside)) {
        qWarning() << "DeviceBusManager: moved" << what << "that failed to load aside:" << path << "->" << aside;
    } else {
        qWarning() << "DeviceBusManager: failed to move" << what << "that failed to load aside:" << path
                   << "->" << aside;
    }
}

// Nothing at the path, not even a link: a folder in which the files could not be created (HOME unset,
// a read-only folder) leaves them so, and the start then runs without them. A dangling link is
// something: it is loaded, and fails with its reason.
bool isAbsent(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows the link, so a link to a missing target reports false; isSymLink then makes
    // it present, and the loader's read gives the reason it fails.
    return !info.exists() && !info.isSymLink();
}

// parseRuleScope of a rule's "scope", with each value the scope reader leaves at match-anything kept
// for the loader's warnings.
RuleScope readRuleScope(core::files::TypedValueReader& rule)
{
    const QJsonObject scope = rule.take(QStringLiteral("scope"), QJsonValue::Object, QJsonObject()).toObject();
    // Records a replacement only for a key that is present but rejected by its test; for example
    // "deviceId": 3000000000 fails jsonWholeInt32 and is reported with -1. The value passed as
    // used is what the warning shows; the scope itself still comes from parseRuleScope.
    const auto check = [&](const char* key, bool (*taken)(const QJsonValue&), const char* why,
                           const QJsonValue& used) {
        const QJsonValue given = scope.value(QLatin1String(key));
        if (!given.isUndefined() && !taken(given))
            rule.replace(QStringLiteral("scope.") + QLatin1String(key), given, used, QLatin1String(why));
    };
    check("endpointHash", [](const QJsonValue& v) { return jsonWholeNumber(v).has_value(); }, "not a whole number", 0);
    check("deviceId", [](const QJsonValue& v) { return jsonWholeInt32(v).has_value(); },
          "not a whole number in the signed 32-bit range", -1);
    check("stableKey", [](const QJsonValue& v) { return v.isString(); }, "not a text", QString());
    return parseRuleScope(scope);
}

// The keys of the rules file that the loader does not read, as dotted paths with each entry's index
// in its section ("transform[0].scope.endpoint_hash").
QStringList unreadRuleKeys(const QJsonObject& root)
{
    using core::files::unknownKeys;
    // The keys that are read at each level; anything else at that level is reported as unread.
    const QStringList scopeKeys{QStringLiteral("endpointHash"), QStringLiteral("deviceId"),
                                QStringLiteral("stableKey")};
    const QStringList ruleKeys{QStringLiteral("id"), QStringLiteral("scope")};
    struct Section {
        QString name;
        QStringList keys;
    };
    const Section sections[] = {
        {QStringLiteral("filter"), ruleKeys + QStringList{QStringLiteral("condition")}},
        {QStringLiteral("transform"),
         ruleKeys + QStringList{QStringLiteral("scale"), QStringLiteral("offset"), QStringLiteral("unit")}},
    };
    // Root-level keys other than the two sections, with no path prefix.
    QStringList unread = unknownKeys(root, QString(), {sections[0].name, sections[1].name});
    for (const Section& section : sections) {
        // A section that is not an array gives an empty array here, so none of its entries are
        // inspected; an entry that is not an object is checked as an empty object, so it reports
        // no keys.
        const QJsonArray entries = root.value(section.name).toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const QJsonObject entry = entries.at(i).toObject();
            const QString where = QStringLiteral("%1[%2]").arg(section.name).arg(i);
            unread += unknownKeys(entry, where, section.keys);
            unread += unknownKeys(entry.value(QLatin1String("scope")).toObject(), where + QLatin1String(".scope"),
                                  scopeKeys);
        }
    }
    return unread;
}

} // namespace

QString rulesConfigPath()
{
    // Read from the singleton on every call, so a later setConfigPath moves all four files.
    const QString configPath = DeviceBus::instance().configPath();
    if (configPath.isEmpty())
        return core::files::defaultConfigDirectory() + kRulesFileName;
    // For "/etc/q/daemon.json", path() is "/etc/q", which gives "/etc/q/runtime_rules.json"; for a
    // bare "daemon.json" it is ".", which gives "./runtime_rules.json".
    return QFileInfo(configPath).path() + QLatin1Char('/') + kRulesFileName;
}

QString runtimeMappingsConfigPath()
{
    // path() keeps a relative rules path relative, so both files resolve against the same working
    // directory.
    return QFileInfo(rulesConfigPath()).path() + QLatin1Char('/') + kMappingsFileName;
}

QString configDirectory()
{
    // absolutePath resolves a relative rules path against the current working directory, so
    // "./runtime_rules.json" yields that directory.
    return QFileInfo(rulesConfigPath()).absolutePath();
}

QByteArray defaultRulesText()
{
    const QJsonObject root{
        {QStringLiteral("filter"), QJsonArray()},
        {QStringLiteral("transform"), QJsonArray()},
    };
    // Built through jsonFileBytes rather than written as a literal, so its layout is the JSON
    // writer's.
    return core::files::jsonFileBytes(QJsonDocument(root));
}

QByteArray defaultMappingsText()
{
    return QByteArrayLiteral("{\n  \"catalogVersion\": 1,\n  \"items\": []\n}\n");
}

QByteArray defaultProfilesText()
{
    return QByteArrayLiteral("{\n  \"catalogVersion\": \"\",\n  \"profiles\": []\n}\n");
}

QByteArray defaultMetadataText()
{
    return QByteArrayLiteral("{\n  \"catalogVersion\": \"\",\n  \"metadatas\": []\n}\n");
}

bool ensureConfigFileInitialized(const QString& targetPath, const QString& copyFromPath,
                                 const QByteArray& defaultContent, const char* label, SeedLogging logging)
{
    const bool logged = logging == SeedLogging::Logged;
    const QFileInfo target(targetPath);
    // A dangling symbolic link counts as something: the save would write through it.
    if (target.exists() || target.isSymLink())
        return true;

    const QString directory = target.absolutePath();
    QString reason;
    // When the folder cannot be made or used, nothing is written and the caller learns it from the
    // false result.
    if (!core::files::prepareDirectory(directory, &reason)) {
        if (logged)
            qWarning().noquote() << "DeviceBusManager: cannot create" << label << "file in its folder:" << reason;
        return false;
    }

    QByteArray bytes = defaultContent;
    // A copy source that does not exist falls back to the default silently; one that exists but
    // cannot be read falls back with a warning. Copied bytes are used as read.
    if (!copyFromPath.isEmpty() && QFileInfo::exists(copyFromPath)) {
        QByteArray copied;
        QString error;
        if (core::files::readJsonFileBytes(copyFromPath, copied, &error))
            bytes = copied;
        else if (logged)
            qWarning() << "DeviceBusManager: cannot copy" << label << "from" << copyFromPath << "err=" << error;
    }

    // On failure the target path is left empty, so the next start tries the seed again.
    if (!core::files::replaceFileAtomically(targetPath, bytes, &reason)) {
        if (logged)
            qWarning().noquote() << "DeviceBusManager: failed to initialize" << label << "file:" << reason;
        return false;
    }
    if (logged)
        qInfo() << "DeviceBusManager: initialized" << label << "file:" << targetPath;
    return true;
}

void seedConfigFiles(const QString& rulesPath, const QString& mappingsPath, const QString& baseDirectory,
                     SeedLogging logging)
{
    const QDir base(baseDirectory);
    struct Seed {
        QString path;
        QString copyFrom;
        QByteArray text;
        const char* label;
    };
    // Only the two catalogues have a copy source; the rules and mappings files always start from
    // their defaults.
    const Seed seeds[] = {
        {rulesPath, QString(), defaultRulesText(), "runtime_rules"},
        {mappingsPath, QString(), defaultMappingsText(), "runtime_mappings"},
        {base.filePath(kProfilesFileName), QString::fromLatin1(kProfilesCopySource), defaultProfilesText(),
         "device_profiles"},
        {base.filePath(kMetadataFileName), QString::fromLatin1(kMetadataCopySource), defaultMetadataText(),
         "metadata_dictionary"},
    };
    // The files share a folder: one that cannot be made or written into is named once, with why,
    // rather than once for each file it cannot hold.
    QStringList refusedFolders;
    for (const Seed& seed : seeds) {
        const QFileInfo target(seed.path);
        // The same existence test as in ensureConfigFileInitialized, repeated here so that a
        // folder is never prepared for a file that already exists.
        if (target.exists() || target.isSymLink())
            continue;
        const QString folder = target.absolutePath();
        // When all four files go to one read-only folder, the first seed logs the refusal and the
        // other three are skipped without a message.
        if (refusedFolders.contains(folder))
            continue;
        QString reason;
        if (!core::files::prepareDirectory(folder, &reason)) {
            refusedFolders << folder;
            if (logging == SeedLogging::Logged)
                qWarning().noquote() << "DeviceBusManager: configuration files not created:" << reason;
            continue;
        }
        // The result is not used: the function logs its own failures, and each seed is tried
        // regardless.
        ensureConfigFileInitialized(seed.path, seed.copyFrom, seed.text, seed.label, logging);
    }
}

void ensureCoreConfigFilesInitialized()
{
    // Uses the paths derived from the current configuration path, so that path is set before this
    // is called.
    seedConfigFiles(rulesConfigPath(), runtimeMappingsConfigPath(), configDirectory(), SeedLogging::Logged);
}

std::optional<qint64> jsonWholeNumber(const QJsonValue& value)
{
    // Strings such as "5", booleans and null give no value.
    if (!value.isDouble())
        return std::nullopt;
    // The parser keeps integers that fit 64 bits as integers; only those may skip the double, which
    // cannot hold every 64-bit value.
    const QVariant variant = value.toVariant();
    // A LongLong variant means the parser kept the integer, so a value such as 9007199254740993 is
    // returned exactly instead of being rounded through a double.
    if (variant.typeId() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = value.toDouble();
    // 2^63 is exact as a double; the upper bound is excluded because 2^63 itself overflows qint64,
    // while -2^63 fits and is included.
    constexpr double limit = 9223372036854775808.0; // 2^63
    // A NaN fails both comparisons and is rejected; 2.5 truncates to 2, which differs from 2.5, so
    // it is rejected, while 3.0 gives 3.
    if (!(number >= -limit && number < limit) || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<qint32> jsonWholeInt32(const QJsonValue& value)
{
    const std::optional<qint64> number = jsonWholeNumber(value);
    // For example, 2147483648 is a whole 64-bit number but lies above the 32-bit maximum, so it
    // gives no value.
    if (!number || *number < std::numeric_limits<qint32>::min() || *number > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(*number);
}

RuleScope parseRuleScope(const QJsonObject& object)
{
    RuleScope scope;
    if (const auto hash = jsonWholeNumber(object.value(QLatin1String("endpointHash"))))
        scope.endpointHash = static_cast<quint32>(static_cast<quint64>(*hash) & 0xFFFFFFFFu);
    if (const auto deviceId = jsonWholeInt32(object.value(QLatin1String("deviceId"))))
        scope.deviceId = *deviceId;
    const QJsonValue stableKey = object.value(QLatin1String("stableKey"));
    // A stableKey that is not a string leaves the field at its default.
    if (stableKey.isString())
        scope.stableKey = stableKey.toString();
    return scope;
}

void loadDynamicRulesFromDedicatedConfig()
{
    const QString path = rulesConfigPath();
    // A missing file leaves the registry as it is and is not created here.
    if (isAbsent(path)) {
        qInfo() << "DeviceBusManager: no rules config, none loaded:" << path;
        return;
    }
    QByteArray bytes;
    QString readError;
    // A file that cannot be read is renamed aside, like one that is not a JSON object or does not
    // parse; each of these cases returns before anything reaches the registry.
    if (!core::files::readJsonFileBytes(path, bytes, &readError)) {
        qWarning() << "DeviceBusManager: failed to open rules config:" << path << readError;
        moveAsideAfterFailedLoad(path, "rules config");
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = core::files::parseJson(bytes, &parseError);
    // A non-empty description means the top-level value is not an object.
    if (const QString other = core::files::otherJsonKind(bytes, document, QJsonValue::Object); !other.isEmpty()) {
        qWarning() << "DeviceBusManager: the rules config" << path << "is" << qUtf8Printable(other);
        moveAsideAfterFailedLoad(path, "rules config");
        return;
    }
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "DeviceBusManager: invalid rules config json:" << path << "err="
                   << qUtf8Printable(core::files::parseErrorText(bytes, parseError));
        moveAsideAfterFailedLoad(path, "rules config");
        return;
    }

    DynamicRuleRegistry& registry = DynamicRuleRegistry::instance();
    const QJsonObject root = document.object();
    // Unread keys only produce a warning; the entries around them still load.
    if (const QStringList unread = unreadRuleKeys(root); !unread.isEmpty())
        qWarning() << "DeviceBusManager: keys that nothing reads, ignored" << core::files::UnreadKeys{path, unread};
    // Entries the registry does not end up holding: without an id, of the wrong type, or replaced by a
    // later entry with the same id. The file's next rewrite comes from the registry. Each is named by
    // its place and what it held, so that it can be found in the file.
    QStringList skippedEntries;
    // Each entry is logged as "place value (reason)", for example "filter[2] {...} (no "id" of a
    // non-empty text)".
    const auto skip = [&skippedEntries](const QString& where, const QJsonValue& given, const QString& why) {
        skippedEntries.append(QStringLiteral("%1 %2 (%3)").arg(where, core::files::jsonTextForLog(given), why));
    };
    // The entries of a section that carry an id, with it. A section of another type than an array is one
    // skipped entry.
    const auto entriesOf = [&skip, &root](const char* name) {
        const QString section = QString::fromLatin1(name);
        const QJsonValue value = root.value(section);
        // A missing or null section counts as empty without a report; any other non-array value is
        // one skipped entry and then gives an empty array.
        if (!value.isArray() && !value.isUndefined() && !value.isNull())
            skip(section, value, QStringLiteral("not an array"));
        const QJsonArray entries = value.toArray();
        QList<std::pair<QJsonObject, QString>> withId;
        QHash<QString, qsizetype> indexById;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const QString where = QStringLiteral("%1[%2]").arg(section).arg(i);
            // A non-object entry becomes an empty object and is skipped for lacking an id, as is
            // an entry whose id is a number, since toString gives an empty text for it.
            const QJsonObject object = entries.at(i).toObject();
            const QString id = object.value(QLatin1String("id")).toString();
            if (id.isEmpty()) {
                skip(where, entries.at(i), QStringLiteral("no \"id\" of a non-empty text"));
                continue;
            }
            // With filter[0] and filter[3] both having id "a", filter[0] is reported as replaced
            // by filter[3]. Both are still returned in file order, so the later one reaches the
            // registry last and the count includes both.
            if (const auto earlier = indexById.constFind(id); earlier != indexById.constEnd()) {
                skip(QStringLiteral("%1[%2]").arg(section).arg(*earlier), entries.at(*earlier),
                     QStringLiteral("replaced by %1 of the same id").arg(where));
            }
            indexById.insert(id, i);
            withId.append({object, id});
        }
        return withId;
    };
    int filterCount = 0;
    for (const auto& [object, id] : entriesOf("filter")) {
        FilterRule rule;
        rule.id = id;
        core::files::TypedValueReader read(object,
                                           {.file = path, .entryKind = QStringLiteral("filter"), .entryId = id});
        rule.scope = readRuleScope(read);
        // A condition that is not an object is replaced by an empty object, and the replacement is
        // logged below.
        rule.condition = read.take(QStringLiteral("condition"), QJsonValue::Object, QJsonObject()).toObject();
        for (const core::files::ReplacedValue& value : read.replaced())
            qWarning() << "DeviceBusManager: rule value replaced" << value;
        registry.addFilterRule(rule);
        ++filterCount;
    }
    int transformCount = 0;
    for (const auto& [object, id] : entriesOf("transform")) {
        TransformRule rule;
        rule.id = id;
        core::files::TypedValueReader read(object,
                                           {.file = path, .entryKind = QStringLiteral("transform"), .entryId = id});
        rule.scope = readRuleScope(read);
        // Scale and offset fall back to the values a new TransformRule starts with.
        rule.scale = read.take(QStringLiteral("scale"), QJsonValue::Double, rule.scale).toDouble();
        rule.offset = read.take(QStringLiteral("offset"), QJsonValue::Double, rule.offset).toDouble();
        rule.unit = read.take(QStringLiteral("unit"), QJsonValue::String, QString()).toString();
        for (const core::files::ReplacedValue& value : read.replaced())
            qWarning() << "DeviceBusManager: rule value replaced" << value;
        registry.addTransformRule(rule);
        ++transformCount;
    }
    // The count includes sections that are not arrays, entries without an id, and entries replaced
    // by a later duplicate.
    const qsizetype skipped = skippedEntries.size();
    qInfo() << "DeviceBusManager: loaded dynamic rules from" << path << "filter=" << filterCount
            << "transform=" << transformCount;
    if (skipped > 0) {
        qWarning() << "DeviceBusManager: skipped" << skipped << "entries of rules config:" << path << ":"
                   << qUtf8Printable(skippedEntries.join(QStringLiteral("; ")));
    }
    core::files::noteSkippedEntries(path, skipped);
}

void loadRuntimeMappingsFromDedicatedConfig()
{
    const QString path = runtimeMappingsConfigPath();
    if (isAbsent(path)) {
        qInfo() << "DeviceBusManager: no runtime_mappings, none loaded:" << path;
        return;
    }
    qsizetype skipped = 0;
    // The registry reports the entries it skipped through the pointer; a failed load renames the
    // file aside so that a later rewrite does not overwrite it.
    if (!MappingRegistry::instance().loadPersistedFile(path, &skipped)) {
        qWarning() << "DeviceBusManager: failed to load runtime_mappings from" << path;
        moveAsideAfterFailedLoad(path, "runtime_mappings");
        return;
    }
    qInfo() << "DeviceBusManager: loaded runtime_mappings from" << path;
    core::files::noteSkippedEntries(path, skipped);
}

void loadProfileCatalogSingleton()
{
    // configDirectory is absolute, so this path does not depend on the working directory.
    const QString path = QDir(configDirectory()).filePath(kProfilesFileName);
    if (isAbsent(path)) {
        qInfo() << "DeviceBusManager: no device_profiles, none loaded:" << path;
        return;
    }
    core::metadata::ProfileRegistry& profiles = core::metadata::ProfileRegistry::instance();
    // Unlike the rules and mappings files, a catalogue that fails to load stays where it is; only
    // the registry's error is logged.
    if (!profiles.loadFromFile(path)) {
        qWarning() << "DeviceBusManager: profile catalog load failed path=" << path << "err="
                   << qUtf8Printable(profiles.lastError());
        return;
    }
    qInfo() << "DeviceBusManager: loaded device_profiles from" << path;
}

} // namespace quarnel::device_bus::manager
