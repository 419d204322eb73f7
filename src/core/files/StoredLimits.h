#pragma once

#include "core/files/JsonFileReader.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <QStringView>
#include <QtGlobal>

// What the command protocol and the HTTP API may store in the files the daemon reads again at its next
// start: runtime_mappings.json, runtime_rules.json and device_tree.json. The start refuses a file past the
// reader's limit (kMaxJsonFileBytes): every mapping or rule in it is out of service, and a device tree
// past it stops the start. These bounds hold each file at its fullest well under that limit. The mappings
// and rules files are also rewritten whole and synced after every change, on the main thread that serves
// D-Bus and HTTP, so their bounds also keep such a rewrite short: a few MiB at most, tens of milliseconds
// of CPU and of writing to a gateway's flash. A change past a bound is refused before anything is
// written.
//
// The numbers come from a plant-scale installation (a few thousand runtime mappings, data-point paths of
// a few hundred bytes) with room to spare: no real installation meets them. The start-up loaders read
// whatever is within the reader's limit; a file written by hand may hold more, and then takes no new
// entry until it holds fewer.
//
// Texts and JSON values are measured as stored (core/files/JsonFileWriter.h): UTF-8 bytes, a character
// the writer escapes (quote, backslash, control character, half a surrogate pair, U+FEFF) counted as its
// escape, and an object with the indentation it gets at its place in the file. So a bound on what is
// measured is a bound on the file.
namespace quarnel::core::files {

// ---- Texts, in bytes as stored ----

// Data-point paths ("domPath", "pointId"), device endpoints and rule scopes' stable keys. A plant's
// paths (site/area/line/device/point) run to a few hundred bytes at most; a by-id device path to about
// 100; a hot-plug stable key (kind, sysfs path and device node) to about 200.
inline constexpr qsizetype kMaxPathBytes = 512;
// Ids: rule ids, node ids in "children", a node's "type" and "driver". A hot-plug node id runs to about
// 140 bytes (a USB serial number with its prefix).
inline constexpr qsizetype kMaxIdBytes = 256;
// Free text for a person: a node's "name", a mapping's "updatedBy".
inline constexpr qsizetype kMaxLabelBytes = 256;
// References into the catalogues: a mapping's "metadataId" and "catalogVersion", a node's
// "capabilitiesRef". Catalogue ids and versions are tens of bytes.
inline constexpr qsizetype kMaxCatalogueReferenceBytes = 128;
// Engineering units ("degC", "m3/h", "kWh") are a few bytes.
inline constexpr qsizetype kMaxUnitBytes = 32;

// ---- JSON values, in bytes as stored and levels of nesting ----

// A filter rule's "condition": a few comparisons in practice, a few hundred bytes.
inline constexpr qsizetype kMaxConditionBytes = 2048;
// A tree node's "params": line settings, what hot-plug records of a device (about 1 KiB) and the
// operator's own keys.
inline constexpr qsizetype kMaxNodeParamsBytes = 16 * 1024;
// Levels of a stored "condition" or "params", the object itself being the first. What is in use nests
// 3 or 4 levels deep.
inline constexpr int kMaxStoredJsonDepth = 16;
// Ids in one node's "children": a group node lists the lines or devices of one area.
inline constexpr qsizetype kMaxNodeChildren = 256;

// ---- Whole files ----

// runtime_mappings.json, rewritten whole and synced after every mapping change. Runtime mappings bind
// what the device profiles do not cover: a few thousand registers on a large plant (the discovery pool
// offers at most 4096 unmapped registers at once), each of about 10 us of CPU in every rewrite.
inline constexpr qsizetype kMaxMappings = 4096;
// The texts of all mappings together: 4096 mappings with paths of 300 bytes and their other texts take
// about 1.6 MiB. The bounds on each text alone would allow three times that, and each MiB of text adds
// about 25 ms of CPU to every rewrite.
inline constexpr qint64 kMaxMappingTextBytes = 2 * 1024 * 1024;
// runtime_rules.json, filter and transform rules each; rewritten whole after every rule change. Rules
// apply by scope (an endpoint, a device, a stable key), so a plant needs tens to hundreds; every data
// point scans the transform rules.
inline constexpr qsizetype kMaxRulesPerKind = 512;
// device_tree.json as a whole, as the device bus writes it at shutdown. Its nodes come from the
// configuration and from hot-plug, which keeps every device it has seen (a few hundred bytes each); an
// edit over HTTP may not grow the file past an eighth of the reader's limit, leaving the rest to
// hot-plug. The tree keeps its stored size as a running figure, so an edit that grows a node measures
// only that node.
inline constexpr qint64 kMaxDeviceTreeBytes = kMaxJsonFileBytes / 8;

// ---- What a full file comes to ----

// An item of runtime_mappings.json besides its texts: key names, quotes, indentation, the composite
// key, two numbers written at their longest and the time stamp.
inline constexpr qint64 kMaxMappingItemFrameBytes = 400;
inline constexpr qint64 kMaxMappingsFileBytes =
    kMaxMappingTextBytes + kMaxMappings * kMaxMappingItemFrameBytes;
// One filter and one transform rule of runtime_rules.json at every bound, keys and indentation included.
inline constexpr qint64 kMaxFilterRuleBytes = kMaxConditionBytes + kMaxIdBytes + kMaxPathBytes + 300;
inline constexpr qint64 kMaxTransformRuleBytes = kMaxIdBytes + kMaxPathBytes + kMaxUnitBytes + 350;
inline constexpr qint64 kMaxRulesFileBytes =
    kMaxRulesPerKind * (kMaxFilterRuleBytes + kMaxTransformRuleBytes);

static_assert(kMaxMappingsFileBytes <= kMaxJsonFileBytes / 16,
              "a full runtime_mappings.json takes at most a sixteenth of the reader's limit");
static_assert(kMaxRulesFileBytes <= kMaxJsonFileBytes / 16,
              "a full runtime_rules.json takes at most a sixteenth of the reader's limit");

// ---- Measures and checks ----

// The bytes the text takes between its quotes in a file the JSON writer wrote.
qsizetype storedTextBytes(QStringView text);
// The bytes the object takes in an indented file where its members are indented by indentLevel + 1
// steps: from its opening brace to its closing one.
qsizetype storedJsonBytes(const QJsonObject& object, int indentLevel);
// Levels of objects and arrays: 0 for any other value, 1 for an object or array of such values.
int jsonDepth(const QJsonValue& value);

// Why a change cannot be stored.
struct StoreRefusal {
    // kTooLarge: the change itself is past a bound (a text, a JSON value or its nesting).
    // kFull: the file already holds the most it may, and the change would add to it.
    QString error;
    // Which bound, in words for the client, e.g. "\"domPath\" is 600 bytes as stored, more than 512".
    QString reason;
};
inline constexpr QLatin1String kTooLarge("too_large");
inline constexpr QLatin1String kFull("full");

// False, with a kTooLarge refusal naming the field, when the text is past maxBytes as stored.
bool textFits(QLatin1String field, QStringView text, qsizetype maxBytes, StoreRefusal* refusal);
// False, with a kTooLarge refusal naming the field, when the object nests deeper than
// kMaxStoredJsonDepth or takes more than maxBytes as stored at indentLevel.
bool jsonObjectFits(QLatin1String field, const QJsonObject& object, int indentLevel, qsizetype maxBytes,
                    StoreRefusal* refusal);
// A kFull refusal: "<count> <what> are stored, the most there may be".
bool refuseFull(qsizetype count, QLatin1String what, StoreRefusal* refusal);

} // namespace quarnel::core::files
