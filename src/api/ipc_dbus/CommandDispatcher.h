#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace quarnel::message_bus::pipeline {
struct MappingRule;
}

namespace quarnel::api::ipc {

class ParamReader;

// Every code of the JSON command protocol; no other code exists. The receivers produce InvalidJson and
// InvalidAction before the dispatcher is called, the dispatcher all others.
enum ResultCode : qint32 {
    Ok = 0,
    InvalidJson = 4000,
    InvalidFilterRule = 4001,
    InvalidTransformRule = 4002,
    InvalidAction = 4003,
    InvalidMappingRule = 4004,
    UnknownAction = 4040,
    FilterNotFound = 4041,
    TransformRuleNotFound = 4042,
    MappingRuleNotFound = 4043,
    PersistRulesFailed = 5001,
    PersistMappingsFailed = 5002,
};

// The snake-case word that travels with a code ("ok", "invalid_json", ...); empty for a code that does
// not exist.
QString resultMessage(qint32 code);

// A composite key from its text: plain decimal digits (leading zeros allowed) within 64 bits; 0 for
// anything else, blanks and signs included. The HTTP mapping routes read keys the same way.
quint64 parseDecimalKey(const QString& keyText);

// The mapping that an "add_mapping_rule" command asks for, or an HTTP bind, which reads the same keys,
// through `read`: false, with the reason for the client in the reader, when a key has another JSON
// type than its field takes, the composite key is none, or "domPath" is empty. An absent "updatedBy"
// gives updatedByAbsent; keyText receives the key's string as given. The rule is stamped with the time.
bool readMappingRule(ParamReader& read, const QString& updatedByAbsent, message_bus::pipeline::MappingRule* rule,
                     QString* keyText);

// The "ttlMs" of a discovery start ("discovery_start", or the HTTP start's body), through `read`: a
// whole number of milliseconds; absent or 0, the pool's own time-to-live (none by default). False,
// with the reason for the client in the reader, for a value of another type, a fraction or a negative
// number, which would otherwise start a discovery that never ends.
bool readDiscoveryTtl(ParamReader& read, qint64* ttlMs);

// The names of every action, in the order the dispatcher tries them: refusals of an action that is
// missing or unknown list them under "validActions".
QJsonArray actionNames();
// The action is one of actionNames(), matched exactly.
bool actionKnown(const QString& action);
// The action changes nothing, stored or in memory, and answers from what is in memory (get_status,
// list_rules, list_mapping_rules): its command is no change. What it costs is what it answers:
// list_mapping_rules answers the whole mapping table, megabytes for a large one.
bool actionOnlyReads(const QString& action);
// The action answers a status, a name or a refusal, whatever the tables hold: every action but
// list_mapping_rules. With actionOnlyReads, its command is cheap work, as a health check is.
bool actionAnswersSmall(const QString& action);
// What a refusal of the action's name says is needed.
inline constexpr const char* kActionNeeded = "the name of an action, matched exactly (\"validActions\" lists them)";

struct DispatchResult {
    qint32 code = Ok;
    QString message = QStringLiteral("ok");
    QJsonObject data;
};

// Runs one command action on the process-wide rule registry, mapping table and discovery pool, and
// rewrites runtime_rules.json or runtime_mappings.json (plus one line of mapping_audit.log) after every
// accepted change. The changes of one turn of the event loop share one rewrite of their file
// (SaveQueue); each is answered once that rewrite has ended. Holds no state: receivers may each keep
// their own instance.
//
// One thread, whose event loop runs the rewrites: the change of a registry and the rewrite of its file
// must not interleave with another command. The registries carry their own locks for the pipeline
// threads.
class CommandDispatcher {
public:
    using Answer = std::function<void(DispatchResult)>;

    // The action is matched exactly; one that matches none is refused with 4040 and data naming it
    // beside the valid ones. An addition whose params hold a key of the wrong JSON type is refused
    // with the action's code and a "reason" in the data; an absent key takes its default. A discovery
    // start with a "ttlMs" it cannot run with is refused with 4003, the action having no code of its
    // own.
    //
    // Keys of the params that the action does not read are taken as absent, as the protocol has it,
    // and listed in the answer's data under "ignoredKeys" (and in the log), so that a misspelt key
    // does not pass unseen; an unknown action lists none.
    //
    // A change is applied at once and answered once the save of its file that holds it has ended
    // (5001 or 5002 when it failed; the change stays in memory); everything else is answered before
    // this returns.
    void dispatch(const QString& action, const QJsonObject& params, Answer answer) const;

    // The same, answered at once: a change's file, and whatever waits to be saved with it, is saved
    // before this returns.
    DispatchResult dispatch(const QString& action, const QJsonObject& params) const;
};

} // namespace quarnel::api::ipc
