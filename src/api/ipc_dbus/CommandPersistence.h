#pragma once

#include "core/files/StoredLimits.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QJsonObject>
#include <QString>

// What the command dispatcher writes after an accepted change: runtime_rules.json from the rule
// registry, runtime_mappings.json from the mapping table, and one line of mapping_audit.log per mapping
// change. The files lie where the start-up loaders read them (device_bus/manager/ConfigFiles.h).
//
// One thread at a time, like the dispatcher, whose SaveQueue runs the rewrites.
namespace quarnel::api::ipc {

// mapping_audit.log in the directory of the mappings file.
QString mappingAuditLogPath();

// The stored forms of the rules file; a scope field at its match-anything value is left out.
QJsonObject scopeToJson(const message_bus::pipeline::RuleScope& scope);
QJsonObject filterRuleToJson(const message_bus::pipeline::FilterRule& rule);
QJsonObject transformRuleToJson(const message_bus::pipeline::TransformRule& rule);

// Whether the rule may be stored in runtime_rules.json within the bounds of core/files/StoredLimits.h,
// so that the file loads again at the next start: false, with the refusal, when its id, scope stable
// key, unit or condition is past its bound (kTooLarge), or when it adds an id while its kind holds
// kMaxRulesPerKind rules or more (kFull). A rule the registry refuses anyway (empty id) passes.
bool filterRuleFits(const message_bus::pipeline::FilterRule& rule,
                    const message_bus::pipeline::DynamicRuleRegistry& registry, core::files::StoreRefusal* refusal);
bool transformRuleFits(const message_bus::pipeline::TransformRule& rule,
                       const message_bus::pipeline::DynamicRuleRegistry& registry, core::files::StoreRefusal* refusal);

// Rewrite the whole file from the registry through an atomic save, making its folder when missing;
// true once committed. A file whose load skipped entries is first copied aside
// (core/files/AsideCopies.h), and not rewritten when that copy fails. On false the previous file is
// untouched, and one critical line and `reason` name the file or folder and the system's cause. The
// dispatcher runs them through the SaveQueue, which remembers a failure until a rewrite of that file
// succeeds.
bool persistRulesToDedicatedConfig(const message_bus::pipeline::DynamicRuleRegistry& registry,
                                   QString* reason = nullptr);
bool persistMappingsToDedicatedConfig(const message_bus::pipeline::MappingRegistry& registry,
                                      QString* reason = nullptr);

// Appends the line and a line feed to mapping_audit.log. Control characters (C0, DEL, C1), U+2028,
// U+2029, U+FEFF, unpaired surrogates and the backslash are escaped, so one call always adds exactly one
// line and every text reads back as it was stored; a write that falls short is cut back, so the next
// line starts on a line of its own. Failures are silent.
void appendMappingAuditLine(const QString& line);

// The escaping of appendMappingAuditLine: "\\", "\n", "\r", "\t", else "\uXXXX".
QString escapeAuditText(const QString& text);

} // namespace quarnel::api::ipc
