#include "api/ipc_dbus/CommandDispatcher.h"

#include "api/ipc_dbus/CommandPersistence.h"
#include "api/ipc_dbus/ParamReader.h"
#include "api/ipc_dbus/SaveQueue.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace quarnel::api::ipc {

using device_bus::manager::rulesConfigPath;
using device_bus::manager::runtimeMappingsConfigPath;
using message_bus::pipeline::DiscoveryPool;
using message_bus::pipeline::DynamicRuleRegistry;
using message_bus::pipeline::FilterRule;
using message_bus::pipeline::MappingRegistry;
using message_bus::pipeline::MappingRule;
using message_bus::pipeline::TransformRule;

namespace {

DispatchResult result(qint32 code, QJsonObject data = {})
{
    return DispatchResult{code, resultMessage(code), std::move(data)};
}

// A refused addition: the action's own refusal code, with why.
DispatchResult refused(qint32 code, const QString& reason)
{
    return result(code, QJsonObject{{QStringLiteral("reason"), reason}});
}

// A removal's data, and why nothing can have been found when the params could name nothing.
QJsonObject withReason(QJsonObject data, const ParamReader& read)
{
    if (!read.ok())
        data.insert(QStringLiteral("reason"), read.reason());
    return data;
}

// A key text as an audit line carries it. Only leading zeros make a key text longer than its 20
// significant digits: past 64 characters the line keeps the text's head and tail with "..." between,
// so that it stays small whatever the command sent. (Every other field of the line is bounded by what
// the table accepts.)
QString auditKey(const QString& keyText)
{
    constexpr qsizetype kMaxChars = 64;
    constexpr qsizetype kKeep = (kMaxChars - 3) / 2;
    if (keyText.size() <= kMaxChars)
        return keyText;
    return keyText.left(kKeep) + QLatin1String("...") + keyText.right(kKeep);
}

// Plain decimal digits only, leading zeros allowed; 0 for anything else. Blanks, signs and line breaks
// would otherwise pass through the conversion and the key text into the audit log.
quint64 decimalKey(const QString& keyText)
{
    if (keyText.isEmpty())
        return 0;
    quint64 key = 0;
    for (const QChar c : keyText) {
        const char16_t unit = c.unicode();
        if (unit < u'0' || unit > u'9')
            return 0;
        if (__builtin_mul_overflow(key, quint64(10), &key) || __builtin_add_overflow(key, quint64(unit - u'0'), &key))
            return 0;
    }
    return key;
}

QJsonObject idData(const QString& id)
{
    return QJsonObject{{QStringLiteral("id"), id}};
}

QJsonObject keyData(const QString& keyText)
{
    return QJsonObject{{QStringLiteral("compositeKey"), keyText}};
}

QJsonObject statusData()
{
    QJsonObject data = DynamicRuleRegistry::instance().status();
    data.insert(QStringLiteral("discovery"), DiscoveryPool::instance().status());
    data.insert(QStringLiteral("mapping"), MappingRegistry::instance().status());
    return data;
}

// The files that commands rewrite.
enum class File { None, Rules, Mappings };

// What an action gives: its answer, at once, or the file it changed in memory and its answer once a
// save of that file that holds the change has ended (whenSaved, run only when the save succeeded).
struct Outcome {
    Outcome(DispatchResult answer) : now(std::move(answer)) {}
    Outcome(File file, std::function<DispatchResult()> answer) : saves(file), whenSaved(std::move(answer)) {}

    DispatchResult now;
    File saves = File::None;
    std::function<DispatchResult()> whenSaved;
    // The keys of the params that the action did not read, listed in whatever it answers.
    QStringList ignoredKeys;
};

QString pathOf(File file)
{
    return file == File::Rules ? rulesConfigPath() : runtimeMappingsConfigPath();
}

// A removal that found nothing still waits for a save of its file while that file owes one: an
// earlier removal whose save failed, or waits, may be in memory only, and must not come back at the
// next start while this one answers that it is gone.
Outcome removal(bool removed, File file, qint32 notFoundCode, QJsonObject data, std::function<void()> onSaved = {})
{
    DispatchResult answer = result(removed ? Ok : notFoundCode, std::move(data));
    if (!removed && !SaveQueue::ofThisThread().owesSave(pathOf(file)))
        return answer;
    return Outcome(file, [answer = std::move(answer), removed, onSaved = std::move(onSaved)] {
        if (removed && onSaved)
            onSaved();
        return answer;
    });
}

Outcome addFilter(ParamReader& read)
{
    FilterRule rule;
    rule.id = read.nonEmptyText(QLatin1String("id"));
    rule.scope = read.scope();
    rule.condition = read.object(QLatin1String("condition")).value_or(QJsonObject());
    if (!read.ok())
        return refused(InvalidFilterRule, read.reason());
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    core::files::StoreRefusal refusal;
    if (!filterRuleFits(rule, rules, &refusal))
        return refused(InvalidFilterRule, refusal.reason);
    if (!rules.addFilterRule(rule))
        return result(InvalidFilterRule);
    return Outcome(File::Rules, [answer = result(Ok, idData(rule.id))] { return answer; });
}

Outcome addTransform(ParamReader& read)
{
    TransformRule rule;
    rule.id = read.nonEmptyText(QLatin1String("id"));
    rule.scope = read.scope();
    rule.scale = read.number(QLatin1String("scale")).value_or(1.0);
    rule.offset = read.number(QLatin1String("offset")).value_or(0.0);
    rule.unit = read.text(QLatin1String("unit")).value_or(QString());
    if (!read.ok())
        return refused(InvalidTransformRule, read.reason());
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    core::files::StoreRefusal refusal;
    if (!transformRuleFits(rule, rules, &refusal))
        return refused(InvalidTransformRule, refusal.reason);
    if (!rules.addTransformRule(rule))
        return result(InvalidTransformRule);
    return Outcome(File::Rules, [answer = result(Ok, idData(rule.id))] { return answer; });
}

template <typename Remove>
Outcome removeRule(ParamReader& read, Remove remove, qint32 notFoundCode)
{
    const QString id = read.nonEmptyText(QLatin1String("id"));
    const bool removed = (DynamicRuleRegistry::instance().*remove)(id);
    return removal(removed, File::Rules, notFoundCode, withReason(idData(id), read));
}

Outcome addMapping(ParamReader& read)
{
    MappingRule rule;
    QString keyText;
    if (!readMappingRule(read, QString(), &rule, &keyText))
        return refused(InvalidMappingRule, read.reason());
    MappingRegistry& mappings = MappingRegistry::instance();
    core::files::StoreRefusal refusal;
    if (!mappings.admits(rule, &refusal))
        return refused(InvalidMappingRule, refusal.reason);
    if (!mappings.upsert(rule))
        return result(InvalidMappingRule);
    // The version this change made, whatever changes share its save.
    DispatchResult answer = result(Ok, QJsonObject{
                                           {QStringLiteral("compositeKey"), keyText},
                                           {QStringLiteral("mappingCatalogVersion"),
                                            QString::number(mappings.mappingCatalogVersion())},
                                       });
    const QString auditLine = QStringLiteral("upsert compositeKey=%1 domPath=%2 at %3")
                                  .arg(auditKey(keyText), rule.domPath, QString::number(rule.updatedAtMs));
    return Outcome(File::Mappings, [answer = std::move(answer), auditLine] {
        appendMappingAuditLine(auditLine);
        return answer;
    });
}

Outcome removeMapping(ParamReader& read)
{
    QString keyText;
    const quint64 key = read.compositeKey(QLatin1String("compositeKey"), &keyText);
    const bool removed = MappingRegistry::instance().remove(key);
    return removal(removed, File::Mappings, MappingRuleNotFound, withReason(keyData(keyText), read),
                   [auditKeyText = auditKey(keyText)] {
                       appendMappingAuditLine(QStringLiteral("remove compositeKey=%1 at %2")
                                                  .arg(auditKeyText, QString::number(QDateTime::currentMSecsSinceEpoch())));
                   });
}

DispatchResult discoveryStatus()
{
    return result(Ok, DiscoveryPool::instance().status());
}

Outcome discoveryStart(ParamReader& read)
{
    qint64 ttlMs = 0;
    // The action has no refusal of its own; a command it cannot run as asked is an invalid one.
    if (!readDiscoveryTtl(read, &ttlMs)) {
        return result(InvalidAction, QJsonObject{{QStringLiteral("reason"), read.reason()},
                                                 {QStringLiteral("action"), QStringLiteral("discovery_start")}});
    }
    DiscoveryPool::instance().startSniffing(ttlMs);
    return discoveryStatus();
}

Outcome removeFilter(ParamReader& read)
{
    return removeRule(read, &DynamicRuleRegistry::removeFilterRule, FilterNotFound);
}

Outcome removeTransform(ParamReader& read)
{
    return removeRule(read, &DynamicRuleRegistry::removeTransformRule, TransformRuleNotFound);
}

// The mapping table as list_mapping_rules answers it, built once per change of the table however
// many ask: a flood of lists costs one build, as the HTTP mapping list does.
QJsonArray mappingItems()
{
    thread_local quint64 builtAt = 0;
    thread_local QJsonArray items;
    const MappingRegistry& mappings = MappingRegistry::instance();
    // Read before the table: a change between the two leaves a table newer than its generation,
    // built anew at the next ask, never an older one kept as new.
    const quint64 generation = mappings.generation();
    if (builtAt != generation) {
        items = QJsonArray();
        items = mappings.list();
        builtAt = generation;
    }
    return items;
}

struct Action {
    const char* name;
    // Reads what it takes through `read`; whatever it leaves unread is listed in its answer.
    Outcome (*run)(ParamReader& read);
    // It changes nothing and answers from what is in memory.
    bool onlyReads = false;
    // Its answer grows with a table: large, though it only reads.
    bool answersTable = false;
};

// Every action, in the order dispatch tries them; refusals list the names from here.
const Action kActions[] = {
    {"add_filter", addFilter},
    {"remove_filter", removeFilter},
    {"add_transform_rule", addTransform},
    {"remove_transform_rule", removeTransform},
    {"list_rules", [](ParamReader&) { return Outcome(result(Ok, statusData())); }, true},
    {"get_status", [](ParamReader&) { return Outcome(result(Ok, statusData())); }, true},
    {"add_mapping_rule", addMapping},
    {"remove_mapping_rule", removeMapping},
    {"list_mapping_rules",
     [](ParamReader&) { return Outcome(result(Ok, QJsonObject{{QStringLiteral("items"), mappingItems()}})); }, true, true},
    {"discovery_start", discoveryStart},
    {"discovery_stop",
     [](ParamReader&) {
         DiscoveryPool::instance().stopSniffing();
         return Outcome(discoveryStatus());
     }},
    {"discovery_clear",
     [](ParamReader&) {
         DiscoveryPool::instance().clear();
         return Outcome(discoveryStatus());
     }},
};

} // namespace

QString resultMessage(qint32 code)
{
    switch (code) {
    case Ok: return QStringLiteral("ok");
    case InvalidJson: return QStringLiteral("invalid_json");
    case InvalidFilterRule: return QStringLiteral("invalid_filter_rule");
    case InvalidTransformRule: return QStringLiteral("invalid_transform_rule");
    case InvalidAction: return QStringLiteral("invalid_action");
    case InvalidMappingRule: return QStringLiteral("invalid_mapping_rule");
    case UnknownAction: return QStringLiteral("unknown_action");
    case FilterNotFound: return QStringLiteral("filter_not_found");
    case TransformRuleNotFound: return QStringLiteral("transform_rule_not_found");
    case MappingRuleNotFound: return QStringLiteral("mapping_rule_not_found");
    case PersistRulesFailed: return QStringLiteral("persist_rules_failed");
    case PersistMappingsFailed: return QStringLiteral("persist_mappings_failed");
    }
    return QString();
}

QJsonArray actionNames()
{
    QJsonArray names;
    for (const Action& action : kActions)
        names.append(QLatin1String(action.name));
    return names;
}

namespace {

const Action* findAction(const QString& action)
{
    const auto found = std::find_if(std::begin(kActions), std::end(kActions),
                                    [&action](const Action& known) { return action == QLatin1String(known.name); });
    return found == std::end(kActions) ? nullptr : found;
}

} // namespace

bool actionKnown(const QString& action)
{
    return findAction(action) != nullptr;
}

bool actionOnlyReads(const QString& action)
{
    const Action* known = findAction(action);
    return known && known->onlyReads;
}

bool actionAnswersSmall(const QString& action)
{
    const Action* known = findAction(action);
    return known && !known->answersTable;
}

bool readDiscoveryTtl(ParamReader& read, qint64* ttlMs)
{
    *ttlMs = read.nonNegativeWholeNumber(QLatin1String("ttlMs")).value_or(0);
    return read.ok();
}

namespace {

// The action's outcome; an unknown action reads nothing and lists nothing as ignored.
Outcome run(const QString& action, const QJsonObject& params)
{
    for (const Action& known : kActions) {
        if (action != QLatin1String(known.name))
            continue;
        ParamReader read(params);
        Outcome outcome = known.run(read);
        outcome.ignoredKeys = read.ignoredKeys();
        logIgnoredKeys(outcome.ignoredKeys, QStringLiteral("action= ") + action);
        return outcome;
    }
    ParamReader read(QJsonObject{{QStringLiteral("action"), action}});
    read.refuse(QLatin1String("action"), kActionNeeded);
    return result(UnknownAction, QJsonObject{{QStringLiteral("reason"), read.reason()},
                                             {QStringLiteral("action"), action},
                                             {QStringLiteral("validActions"), actionNames()}});
}

} // namespace

void CommandDispatcher::dispatch(const QString& action, const QJsonObject& params, Answer answer) const
{
    Outcome outcome = run(action, params);
    if (!outcome.ignoredKeys.isEmpty()) {
        answer = [answer = std::move(answer), ignored = outcome.ignoredKeys](DispatchResult result) {
            listIgnoredKeys(&result.data, ignored);
            answer(std::move(result));
        };
    }
    if (outcome.saves == File::None) {
        answer(std::move(outcome.now));
        return;
    }
    const bool rules = outcome.saves == File::Rules;
    const SaveQueue::Save save = [rules](QString* reason) {
        return rules ? persistRulesToDedicatedConfig(DynamicRuleRegistry::instance(), reason)
                     : persistMappingsToDedicatedConfig(MappingRegistry::instance(), reason);
    };
    SaveQueue::ofThisThread().afterSave(
        pathOf(outcome.saves), save,
        [answer = std::move(answer), whenSaved = std::move(outcome.whenSaved),
         failure = rules ? PersistRulesFailed : PersistMappingsFailed](bool saved, const QString& reason) {
            // The change stays in memory either way; a later save of its file carries it.
            answer(saved ? whenSaved() : refused(failure, reason));
        });
}

DispatchResult CommandDispatcher::dispatch(const QString& action, const QJsonObject& params) const
{
    std::optional<DispatchResult> answered;
    dispatch(action, params, [&answered](DispatchResult answer) { answered = std::move(answer); });
    if (!answered)
        SaveQueue::ofThisThread().flush();
    return std::move(*answered);
}

quint64 parseDecimalKey(const QString& keyText)
{
    return decimalKey(keyText);
}

bool readMappingRule(ParamReader& read, const QString& updatedByAbsent, MappingRule* rule, QString* keyText)
{
    rule->compositeKey = read.compositeKey(QLatin1String("compositeKey"), keyText);
    rule->domPath = read.nonEmptyText(QLatin1String("domPath"));
    rule->scale = read.number(QLatin1String("scale")).value_or(1.0);
    rule->offset = read.number(QLatin1String("offset")).value_or(0.0);
    const auto text = [&read](const char* key) { return read.text(QLatin1String(key)).value_or(QString()); };
    rule->unit = text("unit");
    rule->metadataId = text("metadataId");
    rule->pointId = text("pointId");
    rule->catalogVersion = text("catalogVersion");
    rule->updatedBy = read.text(QLatin1String("updatedBy")).value_or(updatedByAbsent);
    rule->updatedAtMs = QDateTime::currentMSecsSinceEpoch();
    return read.ok();
}

} // namespace quarnel::api::ipc
