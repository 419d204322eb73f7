#pragma once

#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <optional>

// The configuration files beside the daemon configuration file: where they lie, their default texts,
// seeding a missing file, and the start-up loaders that fill the process-wide rule, mapping and
// profile registries. The device-bus manager, the command dispatcher and the HTTP API all place and
// seed these files through the functions here, so that they always meet the same files.
//
// Every function runs on the main thread; none keeps state of its own.
namespace quarnel::device_bus::manager {

// runtime_rules.json beside DeviceBus::configPath, or under $HOME/quarnel/config/ when that path is
// empty. Evaluated anew on every call.
QString rulesConfigPath();
// runtime_mappings.json in the directory of rulesConfigPath.
QString runtimeMappingsConfigPath();
// The absolute directory of rulesConfigPath, without a trailing slash: where device_profiles.json and
// metadata_dictionary.json lie.
QString configDirectory();

// The default contents of the four seeded files, byte for byte.
QByteArray defaultRulesText();    // {"filter": [], "transform": []} in the JSON writer's indented form
QByteArray defaultMappingsText(); // catalogue version 1, no items
QByteArray defaultProfilesText(); // empty catalogue version, no profiles
QByteArray defaultMetadataText(); // empty catalogue version, no entries

// Where the defaults of the two catalogues are copied from on a first start, relative to the working
// directory: packages may ship their catalogues there.
inline constexpr const char* kProfilesCopySource = "config/device_profiles.json";
inline constexpr const char* kMetadataCopySource = "config/metadata_dictionary.json";

enum class SeedLogging { Logged, Silent };

// Creates the target when nothing exists at its path: from the copy source when that is given and can
// be read (a regular file within the JSON file bound; otherwise a warning), else from the default
// content, through an atomic save. Never touches an existing target.
// True when the target existed or was committed whole; a write that falls short cancels the save, so
// no cut file is ever left at the target. The label appears only in log lines.
bool ensureConfigFileInitialized(const QString& targetPath, const QString& copyFromPath,
                                 const QByteArray& defaultContent, const char* label,
                                 SeedLogging logging = SeedLogging::Logged);

// Seeds the four files: the rules and mappings files at the given paths, the two catalogues in
// baseDirectory (copied from the working directory's "config" folder where present). Each file is
// tried whatever happened to the others.
void seedConfigFiles(const QString& rulesPath, const QString& mappingsPath, const QString& baseDirectory,
                     SeedLogging logging);
// seedConfigFiles on the device bus's paths, with log lines.
void ensureCoreConfigFilesInitialized();

// A JSON number with a whole value in the signed 64-bit range, read exactly (no detour through a
// double for integers the parser kept as such); empty for anything else.
std::optional<qint64> jsonWholeNumber(const QJsonValue& value);
// The same within the signed 32-bit range.
std::optional<qint32> jsonWholeInt32(const QJsonValue& value);

// A rule scope from the object's "endpointHash" (whole number, its low 32 bits), "deviceId" (whole
// number in the signed 32-bit range) and "stableKey" (string); anything else leaves the field at its
// match-anything value.
message_bus::pipeline::RuleScope parseRuleScope(const QJsonObject& object);

// Start-up loaders, called once by the manager before the pipeline engine starts. A rules or mappings
// file that exists but cannot be loaded is moved aside (its name plus ".invalid-<ms>"), so that the
// first rewrite from the emptier registry cannot destroy what the operator wrote. One that loaded but
// had entries skipped is noted for a copy before its first rewrite (core/files/AsideCopies.h). Files
// are read through core/files/JsonFileReader.h: only regular files, as stored, within its bound.
void loadDynamicRulesFromDedicatedConfig();
void loadRuntimeMappingsFromDedicatedConfig();
void loadProfileCatalogSingleton();

} // namespace quarnel::device_bus::manager
