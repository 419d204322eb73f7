#include "api/ipc_dbus/CommandPersistence.h"

#include "core/files/AsideCopies.h"
#include "core/files/ConfigDirectory.h"
#include "core/files/JsonFileWriter.h"
#include "core/logging/LineBudget.h"
#include "device_bus/manager/ConfigFiles.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace quarnel::api::ipc {

using device_bus::manager::rulesConfigPath;
using device_bus::manager::runtimeMappingsConfigPath;
using message_bus::pipeline::DynamicRuleRegistry;
using message_bus::pipeline::FilterRule;
using message_bus::pipeline::MappingRegistry;
using message_bus::pipeline::RuleScope;
using message_bus::pipeline::TransformRule;

namespace {

// Each rule a client adds or removes is saved, so the lines of a save come at the rate of the
// client's requests: a failed save on a full disk on each, the save itself on each.
core::logging::LineBudget& notSaved()
{
    static core::logging::LineBudget budget(QStringLiteral("CommandDispatcher: not saved"));
    return budget;
}

// The folder of a file the dispatcher rewrites, made when missing. False, logged with the reason and
// given in `reason`, when the file cannot be created there.
bool prepareFolderOf(const QString& path, const char* what, QString* reason)
{
    QString why;
    if (core::files::prepareDirectory(QFileInfo(path).absolutePath(), &why))
        return true;
    if (notSaved().take())
        qCritical().noquote() << "CommandDispatcher:" << what << "not saved:" << why;
    if (reason)
        *reason = why;
    return false;
}

bool writeRulesFile(const QString& path, const QJsonObject& root, QString* reason)
{
    if (!prepareFolderOf(path, "rules config", reason))
        return false;
    // The copy's failure is logged where it is made.
    if (!core::files::copyAsideBeforeRewrite(path, reason))
        return false;
    QString why;
    if (!core::files::replaceFileAtomically(path, core::files::jsonFileBytes(QJsonDocument(root)), &why)) {
        if (notSaved().take())
            qCritical().noquote() << "CommandDispatcher: rules config not saved:" << why;
        if (reason)
            *reason = why;
        return false;
    }
    static core::logging::LineBudget persisted(QStringLiteral("CommandDispatcher: rules persisted"));
    if (persisted.take())
        qInfo() << "CommandDispatcher: rules persisted to" << path;
    return true;
}

namespace files = core::files;

// A condition's members are four steps into runtime_rules.json: the top-level object, the "filter"
// array, the rule, the condition.
constexpr int kConditionIndentLevel = 3;

bool idAndScopeFit(const QString& id, const RuleScope& scope, files::StoreRefusal* refusal)
{
    return files::textFits(QLatin1String("id"), id, files::kMaxIdBytes, refusal)
        && files::textFits(QLatin1String("stableKey"), scope.stableKey, files::kMaxPathBytes, refusal);
}

bool countFits(const QString& id, qsizetype countWith, QLatin1String what, files::StoreRefusal* refusal)
{
    if (id.isEmpty() || countWith <= files::kMaxRulesPerKind)
        return true;
    return files::refuseFull(countWith - 1, what, refusal);
}

QString hex4(char16_t unit)
{
    return QLatin1String("\\u") + QString::number(static_cast<uint>(unit), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

} // namespace

QString mappingAuditLogPath()
{
    return QFileInfo(runtimeMappingsConfigPath()).path() + QStringLiteral("/mapping_audit.log");
}

QJsonObject scopeToJson(const RuleScope& scope)
{
    QJsonObject object;
    if (scope.deviceId >= 0)
        object.insert(QStringLiteral("deviceId"), scope.deviceId);
    if (scope.endpointHash != 0)
        object.insert(QStringLiteral("endpointHash"), static_cast<qint64>(scope.endpointHash));
    if (!scope.stableKey.isEmpty())
        object.insert(QStringLiteral("stableKey"), scope.stableKey);
    return object;
}

QJsonObject filterRuleToJson(const FilterRule& rule)
{
    return QJsonObject{
        {QStringLiteral("condition"), rule.condition},
        {QStringLiteral("id"), rule.id},
        {QStringLiteral("scope"), scopeToJson(rule.scope)},
    };
}

QJsonObject transformRuleToJson(const TransformRule& rule)
{
    QJsonObject object{
        {QStringLiteral("id"), rule.id},
        {QStringLiteral("offset"), rule.offset},
        {QStringLiteral("scale"), rule.scale},
        {QStringLiteral("scope"), scopeToJson(rule.scope)},
    };
    if (!rule.unit.isEmpty())
        object.insert(QStringLiteral("unit"), rule.unit);
    return object;
}

bool filterRuleFits(const FilterRule& rule, const DynamicRuleRegistry& registry, files::StoreRefusal* refusal)
{
    return idAndScopeFit(rule.id, rule.scope, refusal)
        && files::jsonObjectFits(QLatin1String("condition"), rule.condition, kConditionIndentLevel,
                                 files::kMaxConditionBytes, refusal)
        && countFits(rule.id, registry.filterRuleCountWith(rule.id), QLatin1String("filter rules"), refusal);
}

bool transformRuleFits(const TransformRule& rule, const DynamicRuleRegistry& registry, files::StoreRefusal* refusal)
{
    return idAndScopeFit(rule.id, rule.scope, refusal)
        && files::textFits(QLatin1String("unit"), rule.unit, files::kMaxUnitBytes, refusal)
        && countFits(rule.id, registry.transformRuleCountWith(rule.id), QLatin1String("transform rules"), refusal);
}

bool persistRulesToDedicatedConfig(const DynamicRuleRegistry& registry, QString* reason)
{
    const QString path = rulesConfigPath();
    QJsonArray filters;
    for (const FilterRule& rule : registry.snapshotAllFilterRules())
        filters.append(filterRuleToJson(rule));
    QJsonArray transforms;
    for (const TransformRule& rule : registry.snapshotAllTransformRules())
        transforms.append(transformRuleToJson(rule));
    const QJsonObject root{
        {QStringLiteral("filter"), filters},
        {QStringLiteral("transform"), transforms},
    };
    return writeRulesFile(path, root, reason);
}

bool persistMappingsToDedicatedConfig(const MappingRegistry& registry, QString* reason)
{
    const QString path = runtimeMappingsConfigPath();
    return prepareFolderOf(path, "mappings file", reason) && registry.savePersistedFile(path, reason);
}

QString escapeAuditText(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t unit = c.unicode();
        // A surrogate pair is one character and stays as it is; half of one has no UTF-8 form (the
        // encoder writes "?"), so two different paths would give one audit line.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            escaped += c;
            escaped += text.at(++i);
            continue;
        }
        if (c.isSurrogate()) {
            escaped += hex4(unit);
            continue;
        }
        switch (unit) {
        case u'\\': escaped += QLatin1String("\\\\"); continue;
        case u'\n': escaped += QLatin1String("\\n"); continue;
        case u'\r': escaped += QLatin1String("\\r"); continue;
        case u'\t': escaped += QLatin1String("\\t"); continue;
        default: break;
        }
        // U+FEFF shows as nothing, and readers that take it for a byte-order mark drop it: raw, the
        // line of "\ufeffdup" would read as one of "dup".
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 || unit == 0xFEFF)
            escaped += hex4(unit);
        else
            escaped += c;
    }
    return escaped;
}

void appendMappingAuditLine(const QString& line)
{
    // All of the line or none of it (a cut line without its line feed would glue the next change
    // onto it), in the folder the daemon locked.
    core::files::appendToFile(mappingAuditLogPath(), escapeAuditText(line).toUtf8() + '\n', nullptr);
}

} // namespace quarnel::api::ipc
