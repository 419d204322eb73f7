/*
 * Checks the D-Bus command dispatcher end to end: raw command text through the receiver's path
 * (executeCommandText), or an action name with params straight through dispatch. Each case checks
 * result codes, messages, answer data, the bytes of the rules and mappings files, the mapping
 * audit log and captured log lines. The rule and mapping registries, the discovery pool and the
 * device bus's configuration path belong to the whole process, so the fixture resets the discovery
 * times before every case. A change given an answer callback is held until its file's save on this
 * thread's SaveQueue ends, which processEvents, a flush or a later immediate dispatch triggers. A
 * restart is copied by resetRuntimeRegistries followed by the two start-up loaders.
 */
#include "api/ipc_dbus/CommandDispatcher.h"

#include "api/ipc_dbus/CommandEnvelope.h"
#include "api/ipc_dbus/CommandPersistence.h"
#include "api/ipc_dbus/SaveQueue.h"
#include "core/files/StoredLimits.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/discovery/DiscoveryPool.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"
#include "support/ConfigDirFixture.h"
#include "support/RoundTripTexts.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

namespace {

using namespace quarnel::api::ipc;
using quarnel::device_bus::DeviceBus;
using quarnel::message_bus::pipeline::DiscoveryPool;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::MappingRule;
using quarnel::message_bus::pipeline::TransformRule;
using quarnel::test::backdate;
using quarnel::test::CapturedLog;
using quarnel::test::FileSizeLimit;
using quarnel::test::readFile;
using quarnel::test::writeFile;
namespace files = quarnel::core::files;

// Parses a literal into an object for params or expected data. A parse error is a non-fatal
// failure naming the text; the case goes on with whatever object the failed document yields.
QJsonObject json(const char* text)
{
    // Filled by fromJson; only its error code is checked.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    // Every literal passed here is expected to be an object, so only object() is taken.
    return document.object();
}

// Compact bytes let whole objects be compared and printed as one string in a failure message; the
// writer orders keys, so {"reason":..} and {"id":..} always come out id first.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The registries' contents in a form that compares whole: rules sorted by id, mappings by key.
struct RegistryContents {
    // Filter rules as a compact JSON array, sorted by id so that snapshot order plays no part in
    // equality.
    QByteArray filters;
    // Transform rules, in the same sorted compact form as the filters.
    QByteArray transforms;
    // Mapping items as list() gives them, sorted by numeric key.
    QByteArray mappings;
    // Part of the comparison, so a reload that restores the items under another catalogue version
    // still counts as unequal.
    qint64 mappingVersion = 0;

    // Takes snapshots of both rule kinds and the mapping list, sorts each, serialises each
    // compactly and records the catalogue version. Two calls give equal values exactly when the
    // registries hold the same rules and mappings in the forms filterRuleToJson,
    // transformRuleToJson and list() produce.
    static RegistryContents take()
    {
        RegistryContents contents;
        // A copy, so sorting it does not touch the registry.
        std::vector<FilterRule> filters = DynamicRuleRegistry::instance().snapshotAllFilterRules();
        // Ids are QStrings here, so the order is QString's comparison order.
        std::sort(filters.begin(), filters.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        QJsonArray filterArray;
        for (const FilterRule& rule : filters)
            filterArray.append(filterRuleToJson(rule));
        std::vector<TransformRule> transforms = DynamicRuleRegistry::instance().snapshotAllTransformRules();
        std::sort(transforms.begin(), transforms.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        QJsonArray transformArray;
        for (const TransformRule& rule : transforms)
            transformArray.append(transformRuleToJson(rule));
        // Each item carries its key as decimal text under "compositeKey".
        QJsonArray items = MappingRegistry::instance().list();
        QList<QJsonValue> sorted(items.begin(), items.end());
        std::sort(sorted.begin(), sorted.end(), [](const QJsonValue& a, const QJsonValue& b) {
            // Compared as numbers, not text: "9" sorts before "10", where a text comparison would
            // put "10" first.
            return a[QStringLiteral("compositeKey")].toString().toULongLong()
                < b[QStringLiteral("compositeKey")].toString().toULongLong();
        });
        QJsonArray mappingArray;
        for (const QJsonValue& item : sorted)
            mappingArray.append(item);
        // Writing the sorted arrays to bytes makes the defaulted == below a plain byte comparison.
        contents.filters = QJsonDocument(filterArray).toJson(QJsonDocument::Compact);
        contents.transforms = QJsonDocument(transformArray).toJson(QJsonDocument::Compact);
        contents.mappings = QJsonDocument(mappingArray).toJson(QJsonDocument::Compact);
        // Read after the list so the pair describes the same moment on this thread.
        contents.mappingVersion = MappingRegistry::instance().mappingCatalogVersion();
        return contents;
    }
    // All four fields must match, so a filter, transform or mapping that differs in any field, or
    // a changed catalogue version, breaks equality.
    bool operator==(const RegistryContents&) const = default;
};

// Each case gets a fresh configuration directory from ConfigDirTest and its own dispatcher. The
// registries are the process's own, and the cases below count on them starting empty.
class CommandDispatcherTest : public quarnel::test::ConfigDirTest {
protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        // The pool is the process's own. A start at time 0 and a stop put its times back where a first
        // start finds them, whatever an earlier case in this process did.
        DiscoveryPool& pool = DiscoveryPool::instance();
        // A clock fixed at 0 makes the start record 0 as its start time.
        pool.setClockForTesting([] { return qint64(0); });
        pool.startSniffing(0);
        // Stopping keeps the recorded start time, so status shows sniffStartedAtMs 0 and sniffing
        // off, as the status case expects.
        pool.stopSniffing();
        // Back to the real clock, so the discovery steps with a ttl get real start and expiry
        // times.
        pool.setClockForTesting(nullptr);
        // Drops any samples an earlier case left, so sampleCount begins at 0.
        pool.clear();
    }

    // One command through the receiver's whole path.
    QJsonObject run(const QByteArray& text) const { return executeCommandText(dispatcher, text); }
    // Skips the envelope: the action name and params object go straight to dispatch. With no
    // callback the answer comes back at once, and per AnAnswerAtOnceSavesWhatWaitsWithIt its file
    // is saved before the call returns.
    DispatchResult dispatch(const char* action, const char* params) const
    {
        // Params go through json(), so a malformed literal shows up as a failed expectation rather
        // than an empty-params dispatch.
        return dispatcher.dispatch(QString::fromLatin1(action), json(params));
    }

    // Filter and transform rules share this one file.
    QString rulesFile() const { return configFile(QStringLiteral("runtime_rules.json")); }
    // Runtime mappings are kept apart from the rules, so the two files succeed or fail on their
    // own.
    QString mappingsFile() const { return configFile(QStringLiteral("runtime_mappings.json")); }
    // One line per stored mapping change; refusals and failed saves add none.
    QString auditFile() const { return configFile(QStringLiteral("mapping_audit.log")); }
    // Splits the audit log into lines. "a\nb\n" splits to ["a", "b", ""]; the empty last piece is
    // checked and dropped, leaving one entry per audit line.
    QStringList auditLines() const
    {
        // Read as UTF-8, as the audit text is compared with QStrings holding non-ASCII paths.
        QStringList lines = QString::fromUtf8(readFile(auditFile())).split(QLatin1Char('\n'));
        // A missing final line feed would leave the last entry in place of the empty piece and
        // shift every count.
        EXPECT_TRUE(lines.last().isEmpty()) << "the audit log ends in a line feed";
        lines.removeLast();
        return lines;
    }

    // Shared by run and dispatch; each case builds a new one with the fixture.
    CommandDispatcher dispatcher;
};

// A refusal before the dispatcher says why in its data: what is wrong with the text, or with the
// action, and which actions there are; an unknown action is named beside them.
TEST_F(CommandDispatcherTest, ReceiversCheckTheEnvelopeBeforeTheDispatcher)
{
    // One envelope case: the raw text, the expected code, the id echoed back and a piece of the
    // reason.
    struct Case {
        const char* name;
        QByteArray text;
        // A protocol result code such as InvalidJson or UnknownAction.
        qint32 code;
        // The id the reply must carry; "" when the text is not parsed, or when the id is not a
        // string, as the numeric-id case shows.
        const char* id;
        const char* reason = ""; // contained in data's "reason"; nothing checked when empty
    };
    // Valid JSON whose blob alone is kMaxCommandTextBytes long, so the whole text is over the
    // limit; only the "more than" part of the reason is checked because the length given depends
    // on the wrapper's size.
    const QByteArray huge = R"({"action": "add_filter", "params": {"id": "big", "condition": {"blob": ")"
        + QByteArray(kMaxCommandTextBytes, 'x') + R"("}}})";
    // Text that cannot be read gives InvalidJson with an empty id; a non-string or missing action
    // gives InvalidAction; a string action that matches no name exactly, letter case and blanks
    // included, gives UnknownAction. Params of the wrong type still reach get_status, which reads
    // none.
    const Case cases[] = {
        {"empty text", "", InvalidJson, "", "the request is empty, not a JSON object"},
        {"array", "[]", InvalidJson, "", "the request is JSON, but an array, not an object"},
        {"string", R"("get_status")", InvalidJson, "", "the request is not JSON: "},
        {"cut object", R"({"id": "a", "action": "get_status")", InvalidJson, "", "the request is not JSON: "},
        {"bytes that are not UTF-8 in a string", "{\"id\": \"a\xff\", \"action\": \"get_status\"}", InvalidJson, "",
         "the request is not JSON: "},
        {"overlong UTF-8", "{\"id\": \"\xc0\xaf\", \"action\": \"get_status\"}", InvalidJson, ""},
        {"UTF-8 of a surrogate", "{\"id\": \"\xed\xa0\x80\", \"action\": \"get_status\"}", InvalidJson, ""},
        {"stray byte outside strings", "{\"action\": \"get_status\"}\xfe", InvalidJson, "", " at offset 24"},
        {"over the size limit, valid otherwise", huge, InvalidJson, "", "bytes, more than 1048576"},
        {"over the size limit, garbage", QByteArray(kMaxCommandTextBytes + 1, '{'), InvalidJson, "",
         "the request is 1048577 bytes, more than 1048576"},
        {"nested past the cap", QByteArray(kMaxCommandNesting + 1, '['), InvalidJson, "",
         "the request is nested deeper than 64 levels"},
        {"numeric id is not echoed", R"({"id": 5, "action": "get_status"})", Ok, ""},
        {"empty action", R"({"id": "a", "action": ""})", InvalidAction, "a",
         R"("action" is "" where the name of an action, matched exactly ("validActions" lists them) is needed)"},
        {"numeric action", R"({"id": "a", "action": 7})", InvalidAction, "a", R"("action" is 7 where)"},
        {"missing action", R"({"id": "a"})", InvalidAction, "a", R"("action" is missing where)"},
        {"params of the wrong type", R"({"id": "b", "action": "get_status", "params": [1]})", Ok, "b"},
        {"letter case differs", R"({"id": "c", "action": "Get_Status"})", UnknownAction, "c",
         R"("action" is "Get_Status" where the name of an action)"},
        {"leading blank", R"({"action": " get_status"})", UnknownAction, "", R"("action" is " get_status")"},
        {"trailing blank", R"({"action": "get_status "})", UnknownAction, ""},
        // Quoted as the log quotes: no control character or line separator reaches a client's log raw.
        {"control characters in the action", R"({"action": "get_status\u007f\u0085\u009b\u2028\u2029\u0000\n"})",
         UnknownAction, "", R"("action" is "get_status\u007F\u0085\u009B\u2028\u2029\u0000\n" where)"},
        {"control characters in an action that is no text", R"({"action": ["\u0085", {"\u2028": "\u007f"}]})",
         InvalidAction, "", R"("action" is ["\u0085",{"\u2028":"\u007F"}] where)"},
    };
    // The exact names and order expected under "validActions"; adding or renaming an action means
    // changing this list.
    const QJsonArray actions{"add_filter",       "remove_filter",       "add_transform_rule", "remove_transform_rule",
                             "list_rules",       "get_status",          "add_mapping_rule",   "remove_mapping_rule",
                             "list_mapping_rules", "discovery_start",   "discovery_stop",     "discovery_clear"};
    // Each case runs through the whole receiver path, so parsing, envelope checks and the answer's
    // shape are all covered.
    for (const Case& c : cases) {
        // Names the failing case in gtest's output.
        SCOPED_TRACE(c.name);
        const QJsonObject reply = run(c.text);
        // Every reply, success or refusal, carries exactly these four keys.
        EXPECT_EQ(reply.keys(), (QStringList{"code", "data", "id", "message"}));
        EXPECT_EQ(reply.value(QStringLiteral("code")).toInt(), c.code);
        // The message is always the code's own text from resultMessage, never the reason.
        EXPECT_EQ(reply.value(QStringLiteral("message")).toString(), resultMessage(c.code));
        // A non-string id comes back as "", so toString() compares against the expected text.
        EXPECT_EQ(reply.value(QStringLiteral("id")).toString(), QString::fromUtf8(c.id));
        // Ok replies carry the status data, which StatusOnAFirstStartAndItsTwoNames checks.
        if (c.code == Ok)
            continue;
        // The refusal's detail lives in data, not in the message.
        const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
        // An empty expected reason is contained in any string, so such a case checks nothing here.
        EXPECT_TRUE(data.value(QStringLiteral("reason")).toString().contains(QString::fromUtf8(c.reason)))
            << compact(data).toStdString();
        // A refused action name is answered with the names there are.
        if (c.code == InvalidAction || c.code == UnknownAction) {
            // Both action refusals add the list of valid names beside the reason.
            EXPECT_EQ(data.value(QStringLiteral("validActions")).toArray(), actions);
        } else {
            // A refusal of the text itself adds nothing beyond "reason".
            EXPECT_EQ(data.keys(), QStringList{"reason"});
        }
    }
    // The whole reply for an unknown action, byte for byte: code 4040, the refused name under
    // "action", the full reason, the valid names, an empty id and the message unknown_action.
    EXPECT_EQ(compact(run(R"({"action": "nope"})")),
              QByteArray(R"({"code":4040,"data":{"action":"nope","reason":"\"action\" is \"nope\" where the name of )"
                         R"(an action, matched exactly (\"validActions\" lists them) is needed","validActions":)")
                  + QJsonDocument(actions).toJson(QJsonDocument::Compact) + R"(},"id":"","message":"unknown_action"})");
    // Nothing refused above changed anything or wrote a file.
    EXPECT_TRUE(DynamicRuleRegistry::instance().snapshotAllFilterRules().empty());
    // No case above created the rules file either, though some held add_filter text.
    EXPECT_FALSE(QFileInfo::exists(rulesFile()));
}

// Checks status on a fresh start, and that list_rules answers with the same data as get_status.
TEST_F(CommandDispatcherTest, StatusOnAFirstStartAndItsTwoNames)
{
    // The first call of the case, so the pool is as SetUp left it and the registries are empty.
    const DispatchResult status = dispatch("get_status", "{}");
    ASSERT_EQ(status.code, Ok);
    // The start time of sniffing outlives a stop; on a first start it is 0.
    const QJsonObject expected = json(R"({"discovery":{"maxEntries":4096,"minSampleIntervalMs":200,"sampleCount":0,
        "sniffExpiresAtMs":0,"sniffStartedAtMs":0,"sniffingEnabled":false},"filterRuleCount":0,
        "mapping":{"mappingCatalogVersion":1,"mappingRuleCount":0},"transformRuleCount":0})");
    // Whole-object equality: no key may be added to or missing from the status without changing
    // this text.
    EXPECT_EQ(status.data, expected);
    // Compared as compact bytes, so even the key order of the two answers must match.
    EXPECT_EQ(compact(dispatch("list_rules", "{}").data), compact(status.data));
}

// The data of a refusal: the reason, beside what the action's data holds anyway.
QByteArray because(const QString& reason, QJsonObject data = {})
{
    // Inserted last, though the compact writer orders keys anyway: because("r", {{"id", ""}})
    // gives {"id":"","reason":"r"}.
    data.insert(QStringLiteral("reason"), reason);
    // Returned as bytes, to be compared with the compact form of the reply's data.
    return compact(data);
}

// One table walks every action with parameters of the wrong JSON type, out-of-range numbers and the
// keys that matter, and reaches every result code of the protocol. An addition with a key of the wrong
// type is refused with a reason that names the key, the value given and what is needed; an absent key
// takes its default.
TEST_F(CommandDispatcherTest, EveryActionWithParametersOfEveryKindAndEveryResultCode)
{
    // One step of a single long run. The registries carry over from step to step, so the order
    // matters: the counts of 5 filters, 1 transform and 2 mappings checked near the end come from
    // the additions and removals before them.
    struct Step {
        const char* name;
        QByteArray command;
        qint32 code;
        // Null skips the comparison, for answers whose data holds times or a status.
        QByteArray data = {}; // expected data, compact JSON; not checked when null
        // Runs after the reply, to inspect the registries or the discovery pool directly.
        std::function<void()> check = {};
        // Points the configuration path under the regular file "plain", so no rules or mappings
        // file can be written for that step.
        bool brokenDirectory = false; // configuration directory below a regular file
    };
    // Finds a stored filter by id. A missing id is a non-fatal failure and gives a default rule,
    // so the step's other checks still run.
    const auto filter = [](const char* id) {
        for (const FilterRule& rule : DynamicRuleRegistry::instance().snapshotAllFilterRules())
            if (rule.id == QLatin1String(id))
                return rule;
        ADD_FAILURE() << "no filter " << id;
        return FilterRule{};
    };
    // The transform counterpart of the filter lookup, with the same failure handling.
    const auto transform = [](const char* id) {
        for (const TransformRule& rule : DynamicRuleRegistry::instance().snapshotAllTransformRules())
            if (rule.id == QLatin1String(id))
                return rule;
        ADD_FAILURE() << "no transform " << id;
        return TransformRule{};
    };
    // The pool's status object, read fresh each time so every check sees the state after its own
    // step.
    const auto discovery = [] { return DiscoveryPool::instance().status(); };
    // The expiry the largest ttl saturates to instead of overflowing the start time plus ttl.
    const qint64 maxMs = std::numeric_limits<qint64>::max();
    // The tail of a refused compositeKey's reason: the text must be plain decimal digits from 1 up
    // to the 64-bit maximum.
    const QString keyNeeded = QStringLiteral(" where a string of decimal digits from 1 to 18446744073709551615 is needed");
    // Shared by filter, transform and removal ids, and by a mapping's domPath.
    const QString idNeeded = QStringLiteral(" where a non-empty string is needed");
    const QString hashNeeded = QStringLiteral(" where a whole number within 64 bits is needed");
    // A device id must fit a signed 32-bit integer, so 3000000000 is refused.
    const QString deviceNeeded = QStringLiteral(" where a whole number from -2147483648 to 2147483647 is needed");
    // A ttl must be a whole, non-negative number within 63 bits.
    const QString ttlNeeded = QStringLiteral(" where a whole number from 0 to 9223372036854775807 is needed");

    // Steps run in this order against shared state: f1 to f5 are added, f5 again replaces, f5 is
    // removed, leaving 4; f6 under the broken directory still reaches memory, making 5. Transforms
    // t1 and t2 are added and t1 removed, leaving 1. Mappings 123 and the largest key are added,
    // 0123 removes 123, and 77 under the broken directory stays in memory, making 2.
    const Step steps[] = {
        // The envelope's refusals have a test of their own.
        {"not JSON", "{", InvalidJson, nullptr},
        {"no action", R"({"params": {}})", InvalidAction, nullptr},
        {"unknown action", R"({"action": "add_filters"})", UnknownAction, nullptr},
        {"filter id as a number", R"({"action": "add_filter", "params": {"id": 5}})", InvalidFilterRule,
         because(R"("id" is 5)" + idNeeded)},
        {"filter without id", R"({"action": "add_filter", "params": {}})", InvalidFilterRule,
         because(R"("id" is missing)" + idNeeded)},
        {"filter id empty", R"({"action": "add_filter", "params": {"id": ""}})", InvalidFilterRule,
         because(R"("id" is "")" + idNeeded)},
        {"filter, hash as text", R"({"action": "add_filter", "params": {"id": "f1", "endpointHash": "7"}})",
         InvalidFilterRule, because(R"("endpointHash" is "7")" + hashNeeded)},
        {"filter, hash not whole", R"({"action": "add_filter", "params": {"id": "f1", "endpointHash": 1.5}})",
         InvalidFilterRule, because(R"("endpointHash" is 1.5)" + hashNeeded)},
        // Beyond 64 bits the parser holds a number as a double, which the reason shows as it is written.
        {"filter, hash beyond 64 bits",
         R"({"action": "add_filter", "params": {"id": "f1", "endpointHash": 9223372036854775808}})", InvalidFilterRule,
         because(R"("endpointHash" is 9223372036854776000)" + hashNeeded)},
        {"filter, device id as text", R"({"action": "add_filter", "params": {"id": "f1", "deviceId": "3"}})",
         InvalidFilterRule, because(R"("deviceId" is "3")" + deviceNeeded)},
        {"filter, device id not whole", R"({"action": "add_filter", "params": {"id": "f1", "deviceId": 2.5}})",
         InvalidFilterRule, because(R"("deviceId" is 2.5)" + deviceNeeded)},
        {"filter, device id beyond 32 bits", R"({"action": "add_filter", "params": {"id": "f1", "deviceId": 3000000000}})",
         InvalidFilterRule, because(R"("deviceId" is 3000000000)" + deviceNeeded)},
        {"filter, stable key as a number", R"({"action": "add_filter", "params": {"id": "f1", "stableKey": 9}})",
         InvalidFilterRule, because(R"("stableKey" is 9 where a string is needed)")},
        {"filter, condition as an array", R"({"action": "add_filter", "params": {"id": "f1", "condition": [1]}})",
         InvalidFilterRule, because(R"("condition" is [1] where an object is needed)")},
        {"filter, condition as text, shown cut",
         R"({"action": "add_filter", "params": {"id": "f1", "condition": "a > 1 and b < 2 and c == 3 and d != 4 and e >= 5 and f <= 6 and g > 7"}})",
         InvalidFilterRule,
         because(R"("condition" is "a > 1 and b < 2 and c == 3 and d != 4 and e >= 5 and f <= 6... where an object is needed)")},
        {"filter, a value cut before a character of two UTF-16 units is cut before it whole",
         R"({"action": "add_filter", "params": {"id": "f1", "condition": ")" + QByteArray(58, 'a') + "\xF0\x9F\x98\x80z\"}}",
         InvalidFilterRule, because(QStringLiteral(R"("condition" is ")") + QString(58, 'a') + QStringLiteral("... where an object is needed"))},
        {"filter, the first key of the wrong type is named",
         R"({"action": "add_filter", "params": {"id": "f1", "deviceId": null, "stableKey": 9}})", InvalidFilterRule,
         because(R"("deviceId" is null)" + deviceNeeded), [] {
             // Though stableKey is wrong too, the reason names only deviceId, and nothing is
             // stored.
             EXPECT_TRUE(DynamicRuleRegistry::instance().snapshotAllFilterRules().empty());
         }},
        {"filter, every scope key absent matches anything", R"({"action": "add_filter", "params": {"id": "f1"}})", Ok,
         R"({"id":"f1"})", [&] {
             // With no scope keys the rule takes deviceId -1, endpoint hash 0 and an empty stable
             // key, which the step's name takes as matching anything.
             const FilterRule rule = filter("f1");
             EXPECT_EQ(rule.scope.deviceId, -1);
             EXPECT_EQ(rule.scope.endpointHash, 0u);
             EXPECT_TRUE(rule.scope.stableKey.isEmpty());
             EXPECT_TRUE(rule.condition.isEmpty());
         }},
        {"filter, hash of 64 bits keeps its low 32",
         R"({"action": "add_filter", "params": {"id": "f2", "endpointHash": 4294967298, "deviceId": -2147483648}})", Ok,
         R"({"id":"f2"})", [&] {
             // 4294967298 is 2^32 + 2, so keeping the low 32 bits gives 2.
             EXPECT_EQ(filter("f2").scope.endpointHash, 2u);
             // The smallest 32-bit value is taken as a device id.
             EXPECT_EQ(filter("f2").scope.deviceId, std::numeric_limits<qint32>::min());
         }},
        {"filter, device id at the 32-bit bound",
         R"({"action": "add_filter", "params": {"id": "f3", "deviceId": 2147483647}})", Ok, R"({"id":"f3"})",
         [&] { EXPECT_EQ(filter("f3").scope.deviceId, std::numeric_limits<qint32>::max()); }},
        {"filter, hash wraps and scope at the top level",
         R"({"action": "add_filter", "params": {"id": "f4", "deviceId": 3, "endpointHash": -1, "stableKey": "k",
             "condition": {"gt": 1.5}}})", Ok, R"({"id":"f4"})", [&] {
             // Scope keys are read at the top level of params.
             const FilterRule rule = filter("f4");
             EXPECT_EQ(rule.scope.deviceId, 3);
             // -1 keeps its low 32 bits, all ones, so the hash becomes 0xFFFFFFFF.
             EXPECT_EQ(rule.scope.endpointHash, 0xFFFFFFFFu);
             EXPECT_EQ(rule.scope.stableKey, QStringLiteral("k"));
             // The condition object is stored as given, fractional number included.
             EXPECT_EQ(rule.condition, json(R"({"gt": 1.5})"));
         }},
        {"filter, a nested scope is ignored",
         R"({"action": "add_filter", "params": {"id": "f5", "scope": {"deviceId": 3}}})", Ok,
         R"({"id":"f5","ignoredKeys":["scope"]})",
         [&] { EXPECT_EQ(filter("f5").scope.deviceId, -1); }},
        {"same filter id again replaces",
         R"({"action": "add_filter", "params": {"id": "f5"}})", Ok, R"({"id":"f5"})",
         [] { EXPECT_EQ(DynamicRuleRegistry::instance().status().value("filterRuleCount").toInt(), 5); }},
        {"remove filter, id as a number", R"({"action": "remove_filter", "params": {"id": 7}})", FilterNotFound,
         because(R"("id" is 7)" + idNeeded, {{"id", ""}})},
        {"remove filter, unknown id", R"({"action": "remove_filter", "params": {"id": "nope"}})", FilterNotFound,
         R"({"id":"nope"})"},
        {"remove filter", R"({"action": "remove_filter", "params": {"id": "f5"}})", Ok, R"({"id":"f5"})"},
        {"transform id as an array", R"({"action": "add_transform_rule", "params": {"id": []}})", InvalidTransformRule,
         because(R"("id" is [] where a non-empty string is needed)")},
        {"transform without id", R"({"action": "add_transform_rule", "params": {"scale": 2}})", InvalidTransformRule,
         because(R"("id" is missing)" + idNeeded)},
        {"transform, scale as text", R"({"action": "add_transform_rule", "params": {"id": "t1", "scale": "2"}})",
         InvalidTransformRule, because(R"("scale" is "2" where a number is needed)"),
         [] { EXPECT_TRUE(DynamicRuleRegistry::instance().snapshotAllTransformRules().empty()); }},
        {"transform, offset as text", R"({"action": "add_transform_rule", "params": {"id": "t1", "offset": "1"}})",
         InvalidTransformRule, because(R"("offset" is "1" where a number is needed)")},
        {"transform, unit as a number", R"({"action": "add_transform_rule", "params": {"id": "t1", "unit": 5}})",
         InvalidTransformRule, because(R"("unit" is 5 where a string is needed)")},
        {"transform, device id as a boolean", R"({"action": "add_transform_rule", "params": {"id": "t1", "deviceId": true}})",
         InvalidTransformRule, because(R"("deviceId" is true)" + deviceNeeded)},
        {"transform, absent numbers take the defaults", R"({"action": "add_transform_rule", "params": {"id": "t1"}})", Ok,
         R"({"id":"t1"})", [&] {
             // An id alone gives a transform with scale 1, offset 0, no unit and the default
             // scope.
             const TransformRule rule = transform("t1");
             EXPECT_EQ(rule.scale, 1.0);
             EXPECT_EQ(rule.offset, 0.0);
             EXPECT_TRUE(rule.unit.isEmpty());
             EXPECT_EQ(rule.scope.deviceId, -1);
         }},
        {"transform, zero scale is stored",
         R"({"action": "add_transform_rule", "params": {"id": "t2", "scale": 0, "offset": -1.5, "unit": "mA",
             "endpointHash": 4294967296}})", Ok, R"({"id":"t2"})", [&] {
             // A zero scale is kept rather than replaced by the default of 1.
             const TransformRule rule = transform("t2");
             EXPECT_EQ(rule.scale, 0.0);
             EXPECT_EQ(rule.offset, -1.5);
             EXPECT_EQ(rule.unit, QStringLiteral("mA"));
             // 4294967296 is 2^32, whose low 32 bits are all zero.
             EXPECT_EQ(rule.scope.endpointHash, 0u);
         }},
        {"remove transform, unknown", R"({"action": "remove_transform_rule", "params": {"id": "t9"}})",
         TransformRuleNotFound, R"({"id":"t9"})"},
        {"remove transform, id as an object", R"({"action": "remove_transform_rule", "params": {"id": {}}})",
         TransformRuleNotFound, because(R"("id" is {})" + idNeeded, {{"id", ""}})},
        {"remove transform", R"({"action": "remove_transform_rule", "params": {"id": "t1"}})", Ok, R"({"id":"t1"})"},
        {"mapping key as a number", R"({"action": "add_mapping_rule", "params": {"compositeKey": 123, "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is 123)" + keyNeeded)},
        {"mapping key 0", R"({"action": "add_mapping_rule", "params": {"compositeKey": "0", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "0")" + keyNeeded)},
        {"mapping key with letters", R"({"action": "add_mapping_rule", "params": {"compositeKey": "12a", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "12a")" + keyNeeded)},
        {"mapping key negative", R"({"action": "add_mapping_rule", "params": {"compositeKey": "-5", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "-5")" + keyNeeded)},
        {"mapping key with a blank", R"({"action": "add_mapping_rule", "params": {"compositeKey": " 123", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is " 123")" + keyNeeded)},
        // The reason quotes the text with its escapes: no line break reaches the client's log.
        {"mapping key with a line feed",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123\nupsert compositeKey=9", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "123\nupsert compositeKey=9")" + keyNeeded)},
        {"mapping key with a plus", R"({"action": "add_mapping_rule", "params": {"compositeKey": "+123", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "+123")" + keyNeeded)},
        {"mapping key beyond 64 bits",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "18446744073709551616", "domPath": "a"}})",
         InvalidMappingRule, because(R"("compositeKey" is "18446744073709551616")" + keyNeeded)},
        {"mapping without key", R"({"action": "add_mapping_rule", "params": {"domPath": "a"}})", InvalidMappingRule,
         because(R"("compositeKey" is missing)" + keyNeeded)},
        {"mapping domPath as a number", R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": 5}})",
         InvalidMappingRule, because(R"("domPath" is 5)" + idNeeded)},
        {"mapping without domPath", R"({"action": "add_mapping_rule", "params": {"compositeKey": "123"}})",
         InvalidMappingRule, because(R"("domPath" is missing)" + idNeeded)},
        {"mapping, scale as text", R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "scale": "2"}})",
         InvalidMappingRule, because(R"("scale" is "2" where a number is needed)")},
        {"mapping, offset as a boolean",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "offset": true}})",
         InvalidMappingRule, because(R"("offset" is true where a number is needed)")},
        {"mapping, unit as a number", R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "unit": 1}})",
         InvalidMappingRule, because(R"("unit" is 1 where a string is needed)")},
        {"mapping, metadataId as a number",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "metadataId": 2}})",
         InvalidMappingRule, because(R"("metadataId" is 2 where a string is needed)")},
        {"mapping, pointId as an array",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "pointId": []}})",
         InvalidMappingRule, because(R"("pointId" is [] where a string is needed)")},
        {"mapping, catalogVersion as an object",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "catalogVersion": {}}})",
         InvalidMappingRule, because(R"("catalogVersion" is {} where a string is needed)")},
        {"mapping, updatedBy null",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "123", "domPath": "a", "updatedBy": null}})",
         InvalidMappingRule, because(R"("updatedBy" is null where a string is needed)"),
         [] { EXPECT_FALSE(MappingRegistry::instance().find(123).has_value()); }},
        {"mapping, absent keys take their defaults",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "00123", "domPath": "line.a"}})",
         Ok, R"({"compositeKey":"00123","mappingCatalogVersion":"2"})", [] {
             // The key was sent as "00123"; leading zeros do not change the number it is stored
             // under.
             const auto rule = MappingRegistry::instance().find(123);
             ASSERT_TRUE(rule.has_value());
             EXPECT_EQ(rule->scale, 1.0);
             EXPECT_EQ(rule->offset, 0.0);
             // Text fields left out are stored empty.
             EXPECT_TRUE(rule->unit.isEmpty() && rule->metadataId.isEmpty() && rule->pointId.isEmpty()
                         && rule->catalogVersion.isEmpty() && rule->updatedBy.isEmpty());
             // The dispatcher stamps the change time itself.
             EXPECT_GT(rule->updatedAtMs, 0);
             // The first stored mapping raises the catalogue version from 1 to 2; the answer gives
             // it as the string "2".
             EXPECT_EQ(MappingRegistry::instance().status().value("mappingCatalogVersion").toInteger(), 2);
         }},
        {"mapping with the largest key",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "18446744073709551615", "domPath": "max",
             "scale": 0.25, "offset": 3, "unit": "V", "metadataId": "m", "pointId": "p", "catalogVersion": "c1",
             "updatedBy": "op"}})", Ok, R"({"compositeKey":"18446744073709551615","mappingCatalogVersion":"3"})"},
        {"mapping list shows keys without leading zeros", R"({"action": "list_mapping_rules", "params": 5})", Ok, nullptr, [&] {
             // The list is read separately, since this step's own params are a plain number and
             // its data goes unchecked.
             const QJsonArray items = dispatch("list_mapping_rules", "{}").data.value("items").toArray();
             ASSERT_EQ(items.size(), 2);
             QStringList keys;
             for (const QJsonValue& item : items)
                 keys << item["compositeKey"].toString();
             // Sorted as text for the comparison; list() order is not relied on.
             keys.sort();
             EXPECT_EQ(keys, (QStringList{"123", "18446744073709551615"}));
         }},
        {"remove mapping, key as a number", R"({"action": "remove_mapping_rule", "params": {"compositeKey": 123}})",
         MappingRuleNotFound, because(R"("compositeKey" is 123)" + keyNeeded, {{"compositeKey", ""}})},
        {"remove mapping, unknown key", R"({"action": "remove_mapping_rule", "params": {"compositeKey": "999"}})",
         MappingRuleNotFound, R"({"compositeKey":"999"})"},
        {"remove mapping, key with a blank", R"({"action": "remove_mapping_rule", "params": {"compositeKey": "123 "}})",
         MappingRuleNotFound, because(R"("compositeKey" is "123 ")" + keyNeeded, {{"compositeKey", "123 "}})},
        {"remove mapping with leading zeros", R"({"action": "remove_mapping_rule", "params": {"compositeKey": "0123"}})",
         Ok, R"({"compositeKey":"0123"})"},
        // A ttl that is no whole number of milliseconds from 0 up would start a discovery without an
        // end: refused with the code of an action that cannot run as asked, discovery left off.
        {"discovery, ttl as text", R"({"action": "discovery_start", "params": {"ttlMs": "5000"}})", InvalidAction,
         because(R"("ttlMs" is "5000")" + ttlNeeded, {{"action", "discovery_start"}}),
         [&] { EXPECT_FALSE(discovery().value("sniffingEnabled").toBool()); }},
        {"discovery, negative ttl", R"({"action": "discovery_start", "params": {"ttlMs": -5}})", InvalidAction,
         because(R"("ttlMs" is -5)" + ttlNeeded, {{"action", "discovery_start"}})},
        {"discovery, fractional ttl", R"({"action": "discovery_start", "params": {"ttlMs": 1.5}})", InvalidAction,
         because(R"("ttlMs" is 1.5)" + ttlNeeded, {{"action", "discovery_start"}})},
        {"discovery, ttl beyond 64 bits", R"({"action": "discovery_start", "params": {"ttlMs": 1e300}})", InvalidAction,
         nullptr},
        {"discovery, ttl 2^63", R"({"action": "discovery_start", "params": {"ttlMs": 9223372036854775808}})",
         InvalidAction, nullptr, [&] { EXPECT_FALSE(discovery().value("sniffingEnabled").toBool()); }},
        {"discovery, ttl 0 has no end", R"({"action": "discovery_start", "params": {"ttlMs": 0}})", Ok, nullptr,
         [&] {
             EXPECT_TRUE(discovery().value("sniffingEnabled").toBool());
             EXPECT_EQ(discovery().value("sniffExpiresAtMs").toInteger(), 0);
         }},
        {"discovery, largest ttl saturates", R"({"action": "discovery_start", "params": {"ttlMs": 9223372036854775807}})",
         Ok, nullptr, [&] { EXPECT_EQ(discovery().value("sniffExpiresAtMs").toInteger(), maxMs); }},
        {"discovery with a ttl", R"({"action": "discovery_start", "params": {"ttlMs": 60000}})", Ok, nullptr, [&] {
             // Read once, so both times come from the same status.
             const QJsonObject s = discovery();
             // The expiry is the start time plus the ttl: a start at t with ttlMs 60000 ends at t
             // + 60000.
             EXPECT_EQ(s.value("sniffExpiresAtMs").toInteger(), s.value("sniffStartedAtMs").toInteger() + 60000);
         }},
        {"discovery clear keeps sniffing", R"({"action": "discovery_clear"})", Ok, nullptr, [&] {
             EXPECT_TRUE(discovery().value("sniffingEnabled").toBool());
             EXPECT_EQ(discovery().value("sampleCount").toInt(), 0);
         }},
        {"discovery stop", R"({"action": "discovery_stop", "params": {"ttlMs": 5}})", Ok, nullptr,
         [&] { EXPECT_FALSE(discovery().value("sniffingEnabled").toBool()); }},
        // The reason names the folder and what is wrong with it, as the log line does.
        {"rule change with the directory broken", R"({"action": "add_filter", "params": {"id": "f6"}})",
         PersistRulesFailed, because(QStringLiteral(R"("%1" is not a folder)").arg(configFile(QStringLiteral("plain")))), [] {
             // The rule stays in memory although its file could not be written: 4 before plus f6
             // makes 5.
             EXPECT_EQ(DynamicRuleRegistry::instance().status().value("filterRuleCount").toInt(), 5);
         }, true},
        {"mapping change with the directory broken",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "77", "domPath": "x"}})", PersistMappingsFailed,
         because(QStringLiteral(R"("%1" is not a folder)").arg(configFile(QStringLiteral("plain")))),
         [] { EXPECT_TRUE(MappingRegistry::instance().find(77).has_value()); }, true},
        {"status counts what is in memory", R"({"action": "get_status"})", Ok, nullptr, [&] {
             // A direct dispatch, since the step's own reply data is not checked.
             const DispatchResult s = dispatch("get_status", "{}");
             EXPECT_EQ(s.data.value("filterRuleCount").toInt(), 5);
             EXPECT_EQ(s.data.value("transformRuleCount").toInt(), 1);
             EXPECT_EQ(s.data.value("mapping").toObject().value("mappingRuleCount").toInt(), 2);
         }},
    };

    // Taken before any step changes the path, so each step can put it back.
    const QString goodConfig = DeviceBus::instance().configPath();
    // A regular file named "plain" makes "plain/daemon_config.json" a path whose folder is a file.
    writeFile(configFile(QStringLiteral("plain")), "x");
    // Only steps marked brokenDirectory use this path.
    const QString brokenConfig = configFile(QStringLiteral("plain/daemon_config.json"));
    // Every code any reply carried, to show the table reaches all of them.
    QSet<qint32> reached;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Set just for this step.
        DeviceBus::instance().setConfigPath(step.brokenDirectory ? brokenConfig : goodConfig);
        const QJsonObject reply = run(step.command);
        // Put back at once, so a failing step cannot leave later steps writing under the broken
        // path.
        DeviceBus::instance().setConfigPath(goodConfig);
        // Taken from the reply rather than from a DispatchResult, since run goes through the
        // receiver.
        const qint32 code = reply.value(QStringLiteral("code")).toInt();
        // Inserted before the comparison, so the coverage check reflects what was answered even
        // when a step fails.
        reached.insert(code);
        EXPECT_EQ(code, step.code);
        EXPECT_EQ(reply.value(QStringLiteral("message")).toString(), resultMessage(step.code));
        if (!step.data.isNull()) {
            EXPECT_EQ(compact(reply.value(QStringLiteral("data")).toObject()).toStdString(), step.data.toStdString());
        }
        // Runs even when the code differed, to show what the registries hold.
        if (step.check)
            step.check();
    }
    // Every result code of the protocol; a new code must be reached by some step and added here.
    const QSet<qint32> everyCode{Ok, InvalidJson, InvalidFilterRule, InvalidTransformRule, InvalidAction,
                                 InvalidMappingRule, UnknownAction, FilterNotFound, TransformRuleNotFound,
                                 MappingRuleNotFound, PersistRulesFailed, PersistMappingsFailed};
    // Both sets must be equal: no code left unreached and none unexpected.
    EXPECT_EQ(reached, everyCode);
    for (qint32 code : everyCode)
        EXPECT_FALSE(resultMessage(code).isEmpty()) << code;
    // A code outside the protocol has no message.
    EXPECT_TRUE(resultMessage(4999).isEmpty());
}

// A key that no action reads is taken as absent, as before, and the change is made as asked; the
// answer's data lists the keys under "ignoredKeys" (those of the params, then those of the envelope),
// and the log names them, so that a misspelt key does not pass for an absent one.
TEST_F(CommandDispatcherTest, KeysNothingReadsAreListedInTheAnswerAndTheLog)
{
    // One request with keys that nothing reads, and where they must show up.
    struct Case {
        const char* name;
        QByteArray command;
        qint32 code;
        // The expected ignoredKeys in order: those of the params first, then those of the
        // envelope, each group in the byte order shown, as "Unit" before "sclae".
        QStringList ignored;     // empty: the data holds no "ignoredKeys"
        // A piece of the log line naming the ignored keys.
        const char* logged = ""; // a line must hold it; empty: no line names ignored keys
        // Shows the change was still made, with the ignored key taken as absent.
        std::function<void()> check = {};
    };
    // Ignored keys are listed on success and on refusal alike. An unknown action reads no params,
    // and lists none. A key that is read but found absent, like a transform's missing scale, does
    // not count as ignored.
    const Case cases[] = {
        {"a misspelt scope key leaves the rule matching every line",
         R"({"action": "add_transform_rule", "params": {"id": "t1", "scale": 2, "endpoint_hash": 1}})", Ok,
         {"endpoint_hash"}, R"(request keys that nothing reads, ignored action= add_transform_rule keys= "endpoint_hash")",
         [] {
             // The rule was stored: a misspelt key does not refuse the change.
             const auto rules = DynamicRuleRegistry::instance().snapshotAllTransformRules();
             ASSERT_EQ(rules.size(), 1u);
             // With endpoint_hash ignored the hash keeps its default of 0.
             EXPECT_EQ(rules.front().scope.endpointHash, 0u);
             EXPECT_EQ(rules.front().scale, 2.0);
         }},
        {"a misspelt mapping key leaves its default",
         R"({"action": "add_mapping_rule", "params": {"compositeKey": "5", "domPath": "a", "sclae": 2, "Unit": "V"}})",
         Ok, {"Unit", "sclae"}, R"(action= add_mapping_rule keys= "Unit", "sclae")",
         [] { EXPECT_EQ(MappingRegistry::instance().find(5)->scale, 1.0); }},
        {"a discovery without its ttl runs without an end",
         R"({"action": "discovery_start", "params": {"ttl": 5000}})", Ok, {"ttl"}, R"(action= discovery_start keys= "ttl")",
         [] { EXPECT_EQ(DiscoveryPool::instance().status().value("sniffExpiresAtMs").toInteger(), 0); }},
        {"a refusal lists them too", R"({"action": "remove_filter", "params": {"ID": "f"}})", FilterNotFound, {"ID"},
         R"(action= remove_filter keys= "ID")"},
        {"an action without params lists every key given",
         R"({"action": "get_status", "params": {"verbose": true}})", Ok, {"verbose"}, R"(action= get_status keys= "verbose")"},
        {"the envelope's keys after those of the params", R"({"action": "discovery_stop", "param": {}, "params": {"now": 1}})",
         Ok, {"now", "param"}, R"(command envelope keys= "param")"},
        {"a missing action names a misspelt one",
         R"({"id": "x", "acton": "get_status"})", InvalidAction, {"acton"}, R"(command envelope keys= "acton")"},
        {"an unknown action reads nothing and lists nothing", R"({"action": "nope", "params": {"a": 1}})", UnknownAction,
         {}},
        {"every key read: no list, no line",
         R"({"id": "y", "action": "add_filter", "params": {"id": "f", "endpointHash": 1, "deviceId": 2, "stableKey": "k",
             "condition": {}}})", Ok, {}},
        {"a key that is only read as absent still counts as read",
         R"({"action": "add_transform_rule", "params": {"id": "t2", "unit": "V"}})", Ok, {}},
    };
    // Cases share the registries, so the rule of one case is still there in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made per case, so a case sees only the lines its own request wrote.
        CapturedLog log;
        const QJsonObject reply = run(c.command);
        EXPECT_EQ(reply.value(QStringLiteral("code")).toInt(), c.code);
        const QJsonObject data = reply.value(QStringLiteral("data")).toObject();
        // Joined so a single contains() check can find the expected piece on any line.
        const QString logged = log.lines.join(QLatin1Char('\n'));
        if (c.ignored.isEmpty()) {
            // Without ignored keys the data must not even hold an empty list.
            EXPECT_FALSE(data.contains(QStringLiteral("ignoredKeys"))) << compact(data).toStdString();
            // Nor may any line mention keys that nothing reads.
            EXPECT_FALSE(logged.contains(QStringLiteral("nothing reads"))) << logged.toStdString();
        } else {
            EXPECT_EQ(data.value(QStringLiteral("ignoredKeys")).toArray(), QJsonArray::fromStringList(c.ignored));
            EXPECT_TRUE(logged.contains(QString::fromUtf8(c.logged))) << logged.toStdString();
        }
        if (c.check)
            c.check();
    }
}

// An answer given after the save lists the keys as well, whether the save held or failed.
TEST_F(CommandDispatcherTest, AnswersAfterTheSaveListTheKeysToo)
{
    // The misspelt "domPth" is the one key listed in both answers.
    const QJsonArray ignored{"domPth"};
    // Set by the callback once the save ends.
    std::optional<DispatchResult> saved;
    // With a callback the answer waits for the mappings file's save.
    dispatcher.dispatch(QStringLiteral("add_mapping_rule"), json(R"({"compositeKey": "6", "domPath": "a", "domPth": 1})"),
                        [&](DispatchResult answer) { saved = std::move(answer); });
    // Runs the pending save now instead of waiting for the event loop.
    SaveQueue::ofThisThread().flush();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->code, Ok);
    // A deferred answer keeps the ignored keys found at dispatch.
    EXPECT_EQ(saved->data.value(QStringLiteral("ignoredKeys")).toArray(), ignored);

    // Breaks the directory as in the big table, so the next save fails.
    writeFile(configFile(QStringLiteral("plain")), "x");
    DeviceBus::instance().setConfigPath(configFile(QStringLiteral("plain/daemon_config.json")));
    // An answer at once saves there and then; the failure still carries the ignored keys.
    const DispatchResult failed = dispatch("add_mapping_rule", R"({"compositeKey": "7", "domPath": "a", "domPth": 1})");
    EXPECT_EQ(failed.code, PersistMappingsFailed);
    EXPECT_EQ(failed.data.value(QStringLiteral("ignoredKeys")).toArray(), ignored);
}

// Lines that each request writes: a client that sends such requests without end writes a few
// lines a second of each kind, and a later line counts those left out; every request is still done.
TEST_F(CommandDispatcherTest, AFloodOfRequestsWritesAFewLinesASecondOfEachKindAndCountsTheRest)
{
    // A kind of log line and a request that writes one every time.
    struct Case {
        const char* kind;    // the kind as the count names it
        const char* line;    // what its lines hold
        // Formatted with the request's index so each filter gets its own id.
        QByteArray command;  // the i-th request: "%1" is i
        int requests;
    };
    // The first kind comes from get_status with an ignored key; the second from add_filter, whose
    // each addition rewrites the rules file and logs it.
    const Case cases[] = {
        {"request keys that nothing reads", "request keys that nothing reads, ignored action= get_status",
         R"({"action": "get_status", "params": {"verbose": %1}})", 1000},
        {"CommandDispatcher: rules persisted", "CommandDispatcher: rules persisted to",
         R"({"action": "add_filter", "params": {"id": "f%1", "deviceId": 1}})", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A fresh capture per kind, so the two kinds' counts stay apart.
        CapturedLog log;
        QElapsedTimer elapsed;
        elapsed.start();
        // Every request is still carried out; only its log lines are thinned.
        for (int i = 0; i < c.requests; ++i) {
            const QJsonObject reply = run(QString::fromUtf8(c.command).arg(i).toUtf8());
            // ASSERT ends the case on the first failure rather than repeating it a thousand times.
            ASSERT_EQ(reply.value(QStringLiteral("code")).toInt(), Ok);
        }
        // Rounded up: a run of 2300 ms counts as 3 s, allowing 20 + 5 × 3 = 35 lines at most.
        const qint64 seconds = elapsed.elapsed() / 1000 + 1;
        // Lines of this kind actually written.
        const qsizetype written = log.matching({QString::fromUtf8(c.line)}).size();
        EXPECT_GE(written, 1);
        // The burst, then five a second: however slow the machine was.
        EXPECT_LE(written, 20 + 5 * seconds);

        // The count comes without another request, a second after the first line left out.
        const QRegularExpression count(QStringLiteral(R"(log lines left out: (\d+) of "%1)").arg(QString::fromUtf8(c.kind)));
        qint64 counted = 0;
        // The count comes from a timer, so events must be processed until it arrives or 20 s pass.
        QDeadlineTimer deadline(20000);
        while (counted + written < c.requests && !deadline.hasExpired()) {
            // Lets the timer that writes the count line run.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // Summed anew on each pass, as lines arrive over time.
            counted = 0;
            for (const QString& line : log.lines) {
                const QRegularExpressionMatch match = count.match(line);
                if (match.hasMatch())
                    counted += match.captured(1).toLongLong();
            }
        }
        // Every request is either written or counted, none twice and none lost.
        EXPECT_EQ(counted + written, c.requests) << "the lines left out, counted within 20 s";
    }
}

// The rules file must have the writer's exact layout. Keys are sorted and indented by four spaces,
// an empty object is split over two lines, and a scope holds only keys that differ from their
// defaults: deviceId 3 appears and the transform's scope is empty.
TEST_F(CommandDispatcherTest, RulesFileHasTheWritersFormByteForByte)
{
    // Scope keys for filters are read at the top level, so deviceId 3 lands in "scope".
    ASSERT_EQ(dispatch("add_filter", R"({"id": "f1", "deviceId": 3})").code, Ok);
    // Offset 0 and scale 0.5 are written even though 0 is the offset's default.
    ASSERT_EQ(dispatch("add_transform_rule", R"({"id": "t1", "scale": 0.5, "offset": 0, "unit": "mA"})").code, Ok);
    EXPECT_EQ(readFile(rulesFile()), QByteArray(R"({
    "filter": [
        {
            "condition": {
            },
            "id": "f1",
            "scope": {
                "deviceId": 3
            }
        }
    ],
    "transform": [
        {
            "id": "t1",
            "offset": 0,
            "scale": 0.5,
            "scope": {
            },
            "unit": "mA"
        }
    ]
}
)"));

    // A high endpoint hash is written as a positive integer; device id 0 and a stable key are kept.
    ASSERT_EQ(dispatch("add_transform_rule", R"({"id": "t1", "endpointHash": 4294967295, "deviceId": 0,
        "stableKey": "s"})").code, Ok);
    // Parsed back, so the check is about values and not layout.
    const QJsonObject scope = QJsonDocument::fromJson(readFile(rulesFile()))["transform"][0]["scope"].toObject();
    // Device id 0 is written, not dropped as the default of -1 would be.
    EXPECT_EQ(scope, json(R"({"deviceId": 0, "endpointHash": 4294967295, "stableKey": "s"})"));
    // The raw text shows the hash as a plain positive integer, not as a signed value or in
    // exponent form.
    EXPECT_TRUE(readFile(rulesFile()).contains("\"endpointHash\": 4294967295"));

    // Emptied, the file is the seeded default again.
    ASSERT_EQ(dispatch("remove_filter", R"({"id": "f1"})").code, Ok);
    ASSERT_EQ(dispatch("remove_transform_rule", R"({"id": "t1"})").code, Ok);
    // With no rules left the file holds defaultRulesText(), not an empty document.
    EXPECT_EQ(readFile(rulesFile()), quarnel::device_bus::manager::defaultRulesText());

    // A removal that finds nothing leaves the file alone.
    const QDateTime stamp = backdate(rulesFile());
    // A not-found removal answers without rewriting.
    ASSERT_EQ(dispatch("remove_filter", R"({"id": "f1"})").code, FilterNotFound);
    // The stamp backdate returned is still the file's, so no rewrite happened.
    EXPECT_EQ(QFileInfo(rulesFile()).lastModified(), stamp);
}

// What the dispatcher writes, the start-up loaders read back into equal registries.
TEST_F(CommandDispatcherTest, WhatTheDispatcherWritesTheStartUpLoadersReadBackEqual)
{
    // A condition at the stored nesting bound, the condition object itself being the first level.
    QByteArray deep = "1";
    // Wraps "1" in kMaxStoredJsonDepth - 1 levels, objects at even steps and arrays at odd ones:
    // level 0 gives {"k": 1}, level 1 gives [{"k": 1}]; the {"d": ...} condition around it makes
    // the bound exactly.
    for (int level = 0; level < quarnel::core::files::kMaxStoredJsonDepth - 1; ++level)
        deep = (level % 2 ? "[" : "{\"k\": ") + deep + (level % 2 ? "]" : "}");
    // The deep condition is stored under filter id "deep".
    const QByteArray atCap = R"({"action": "add_filter", "params": {"id": "deep", "condition": {"d": )" + deep + "}}}";
    ASSERT_EQ(run(atCap).value("code").toInt(), Ok);

    // Values at the edges of what the files hold: the largest int64, 0.1, U+2028 and NUL in a
    // string, an id with non-ASCII and quotes, extreme doubles, the largest key, a key with
    // leading zeros, a path with a line feed, and items added then removed that must not come
    // back.
    const char* commands[] = {
        R"({"action": "add_filter", "params": {"id": "plain"}})",
        R"({"action": "add_filter", "params": {"id": "scoped", "deviceId": 0, "endpointHash": 3000000000,
            "stableKey": "ep_3000000000", "condition": {"big": 9223372036854775807, "f": 0.1, "s": "\u2028\u0000",
            "n": null, "b": false, "a": [1, {"x": []}]}}})",
        R"({"action": "add_filter", "params": {"id": "ünïcødé \"quoted\"", "deviceId": 2147483647}})",
        R"({"action": "add_transform_rule", "params": {"id": "t-min", "scale": -1e-300, "offset": 1.7976931348623157e308}})",
        R"({"action": "add_transform_rule", "params": {"id": "t-plain"}})",
        R"({"action": "add_transform_rule", "params": {"id": "t-unit", "scale": 0.1, "offset": -0.30000000000000004,
            "unit": "°C", "endpointHash": -2, "deviceId": 12}})",
        R"({"action": "add_mapping_rule", "params": {"compositeKey": "18446744073709551615", "domPath": "a/b",
            "scale": 0.001, "offset": -273.15, "unit": "K", "metadataId": "m", "pointId": "p", "catalogVersion": "v",
            "updatedBy": "me"}})",
        R"({"action": "add_mapping_rule", "params": {"compositeKey": "000042", "domPath": "x\ny"}})",
        R"({"action": "add_mapping_rule", "params": {"compositeKey": "7", "domPath": "gone"}})",
        R"({"action": "remove_mapping_rule", "params": {"compositeKey": "7"}})",
        R"({"action": "add_filter", "params": {"id": "gone"}})",
        R"({"action": "remove_filter", "params": {"id": "gone"}})",
    };
    // Every command must succeed for the read-back to mean anything.
    for (const char* command : commands)
        ASSERT_EQ(run(command).value("code").toInt(), Ok) << command;
    // What memory holds after the commands, compared with what loading the files gives.
    const RegistryContents written = RegistryContents::take();
    // The deep condition made it into memory, not only past the parser.
    EXPECT_NE(written.filters.indexOf("deep"), -1);

    // Empties the registries as a fresh process would have them.
    quarnel::test::resetRuntimeRegistries(workDir.path());
    // Without this, an empty reset that loaded nothing could still pass the final equality.
    ASSERT_NE(RegistryContents::take(), written);
    CapturedLog log;
    // Loads the rules file as at start-up.
    quarnel::device_bus::manager::loadDynamicRulesFromDedicatedConfig();
    quarnel::device_bus::manager::loadRuntimeMappingsFromDedicatedConfig();
    // One line for the load, with 4 filters (plain, scoped, the unicode id, deep) and 3
    // transforms; "gone" was removed before the save.
    EXPECT_EQ(log.matching({"loaded dynamic rules from", "filter= 4", "transform= 3"}).size(), 1)
        << log.lines.join('\n').toStdString();
    // The reloaded registries match what was written, field for field.
    EXPECT_EQ(RegistryContents::take(), written);
}

// An audit line's text with its escapes undone.
QString unescapedAuditText(const QString& escaped)
{
    QString text;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        const QChar c = escaped.at(i);
        // A backslash as the last character has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == escaped.size()) {
            text += c;
            continue;
        }
        const QChar next = escaped.at(++i);
        if (next == u'u') {
            text += QChar(char16_t(escaped.mid(i + 1, 4).toUShort(nullptr, 16)));
            // Skips the four hex digits; the loop's own increment then passes the last of them.
            i += 4;
        } else {
            // Any character other than n, r or t after a backslash is taken literally.
            text += next == u'n' ? QChar(u'\n') : next == u'r' ? QChar(u'\r') : next == u't' ? QChar(u'\t') : next;
        }
    }
    return text;
}

// Every text a command stores reads back the same at the next start, however the file writes it:
// rules whose ids differ by a U+FEFF stay two, a mapping whose path is a U+FEFF alone stays, and the
// audit line gives back the path it was written for. Each text stands in every text field of a
// mapping, a filter rule (its condition's key and value too) and a transform rule; a last mapping and
// rule hold the longest escapes up to each field's bound.
TEST_F(CommandDispatcherTest, EveryTextReadsBackTheSameAfterARestart)
{
    // The six text fields of a mapping, each paired with its byte bound below.
    const char* const mappingFields[] = {"domPath", "pointId", "unit", "metadataId", "catalogVersion", "updatedBy"};
    // Stores one mapping under key n and one filter and one transform under a shared id, putting
    // the text function's result in every text field. The function gets the field's name and byte
    // bound, so the last round can fill each field to its bound.
    const auto store = [&](qsizetype n, const std::function<QString(const char* field, qsizetype bound)>& text) {
        QJsonObject mapping{{"compositeKey", QString::number(n)}};
        // In the order of mappingFields: paths, unit, two catalogue references, label.
        const qsizetype mappingBounds[] = {files::kMaxPathBytes, files::kMaxPathBytes, files::kMaxUnitBytes,
                                           files::kMaxCatalogueReferenceBytes, files::kMaxCatalogueReferenceBytes,
                                           files::kMaxLabelBytes};
        for (int i = 0; i < 6; ++i)
            mapping.insert(QLatin1String(mappingFields[i]), text(mappingFields[i], mappingBounds[i]));
        // The filter and the transform share id and stable key, as the two kinds keep separate
        // lists.
        const QString id = text("id", files::kMaxIdBytes), stableKey = text("stableKey", files::kMaxPathBytes);
        const QJsonObject filter{{"id", id},
                                 {"stableKey", stableKey},
                                 {"condition", QJsonObject{{text("key", files::kMaxIdBytes), text("value", files::kMaxPathBytes)}}}};
        const QJsonObject transform{{"id", id}, {"stableKey", stableKey}, {"unit", text("unit", files::kMaxUnitBytes)}};
        // Dispatched without a callback, so each change is saved before the next.
        EXPECT_EQ(dispatcher.dispatch("add_mapping_rule", mapping).code, Ok);
        EXPECT_EQ(dispatcher.dispatch("add_filter", filter).code, Ok);
        EXPECT_EQ(dispatcher.dispatch("add_transform_rule", transform).code, Ok);
    };
    // Each entry has a text and a description for the failure trace.
    const std::vector<quarnel::test::RoundTripText> texts = quarnel::test::roundTripTexts();
    for (qsizetype n = 0; n < qsizetype(texts.size()); ++n) {
        SCOPED_TRACE(texts[n].what);
        // Keys start at 1, since a key of 0 is refused.
        store(n + 1, [&](const char*, qsizetype) { return texts[n].text; });
    }
    // A last round holds the longest escapes each field's bound allows.
    store(qsizetype(texts.size()) + 1, [](const char*, qsizetype bound) { return quarnel::test::longestEscapes(bound); });
    const RegistryContents written = RegistryContents::take();
    // One rule per text, plus the last round: texts that differ only by an invisible character,
    // such as a U+FEFF, must stay distinct rules.
    ASSERT_EQ(DynamicRuleRegistry::instance().snapshotAllFilterRules().size(), texts.size() + 1);
    ASSERT_EQ(DynamicRuleRegistry::instance().snapshotAllTransformRules().size(), texts.size() + 1);

    quarnel::test::resetRuntimeRegistries(workDir.path());
    quarnel::device_bus::manager::loadDynamicRulesFromDedicatedConfig();
    quarnel::device_bus::manager::loadRuntimeMappingsFromDedicatedConfig();
    // After a simulated restart every stored text must read back unchanged.
    EXPECT_EQ(RegistryContents::take(), written);

    const QStringList lines = auditLines();
    // One audit line per stored mapping.
    ASSERT_EQ(lines.size(), qsizetype(texts.size()) + 1);
    for (qsizetype n = 0; n < qsizetype(texts.size()); ++n) {
        const QString& line = lines.at(n);
        // 9 is the length of " domPath="; the path runs to the last " at ", since the path itself
        // may hold " at ".
        const qsizetype from = line.indexOf(QLatin1String(" domPath=")) + 9;
        // Only the texts' own lines are checked; the line of the longest escapes is not.
        EXPECT_EQ(unescapedAuditText(line.mid(from, line.lastIndexOf(QLatin1String(" at ")) - from)), texts[n].text)
            << texts[n].what << ": " << line.toStdString();
    }
}

TEST_F(CommandDispatcherTest, CommandsNestedBeyondTheLimitAreRefusedWhole)
{
    // Builds an add_filter command whose whole text nests exactly `levels` deep, the envelope,
    // params and the unread "note" object being three of them.
    const auto nested = [](int levels) {
        // The envelope and "params" are two levels; an object under a key the action does not read a
        // third (a stored condition has a nesting bound of its own).
        QByteArray inner = "0";
        // Each bracket pair adds one level; "0" itself adds none.
        for (int level = 0; level < levels - 3; ++level)
            inner = "[" + inner + "]";
        // "note" is a key add_filter does not read, so only the command's nesting bound applies,
        // not the condition's.
        return R"({"action": "add_filter", "params": {"id": "n", "note": {"a": )" + inner + "}}}";
    };
    // One level past kMaxCommandNesting is refused as unreadable JSON.
    EXPECT_EQ(run(nested(kMaxCommandNesting + 1)).value("code").toInt(), InvalidJson);
    // Refused whole: no rule is stored.
    EXPECT_TRUE(DynamicRuleRegistry::instance().snapshotAllFilterRules().empty());
    // Nor is the rules file created.
    EXPECT_FALSE(QFileInfo::exists(rulesFile()));
    // Brackets inside strings do not count.
    const QByteArray brackets = R"({"action": "add_filter", "params": {"id": ")" + QByteArray(200, '[') + R"(\"{"}})";
    // The 200 brackets, the escaped quote and the brace sit inside the id string and add no
    // nesting.
    EXPECT_EQ(run(brackets).value("code").toInt(), Ok);

    // Exactly at the limit the command is carried out.
    ASSERT_EQ(run(nested(kMaxCommandNesting)).value("code").toInt(), Ok);
    // parseCommandObject draws the line at the same depth as the whole receiver.
    EXPECT_TRUE(parseCommandObject(nested(kMaxCommandNesting), nullptr));
    EXPECT_FALSE(parseCommandObject(nested(kMaxCommandNesting + 1), nullptr));
}

TEST_F(CommandDispatcherTest, AuditLogHasOneLinePerChangeWhateverTheDomPathHolds)
{
    // A domPath given as JSON string text, and how the audit line must write it.
    struct Case {
        const char* domPathJson; // JSON string text
        // Written with C++ escapes: "\\n" stands for a backslash and an n in the file.
        const char* written;
    };
    // Controls, line and paragraph separators, backslashes, lone or swapped surrogate halves and
    // U+FEFF are written as escapes, so a path can never start a new line or look like another
    // path. Plain non-ASCII and the noncharacters U+FFFE and U+FFFF are written as they are.
    const Case cases[] = {
        {R"("plain/path")", "plain/path"},
        {R"("a\nupsert compositeKey=1 domPath=forged at 1")", "a\\nupsert compositeKey=1 domPath=forged at 1"},
        {R"("cr\rtab\tnul\u0000end")", "cr\\rtab\\tnul\\u0000end"},
        {R"("del\u007fc1\u0085\u009fls\u2028ps\u2029")", "del\\u007Fc1\\u0085\\u009Fls\\u2028ps\\u2029"},
        {R"("back\\slash\\n")", "back\\\\slash\\\\n"},
        {R"("üñí ok")", "üñí ok"},
        // Half a surrogate pair has no UTF-8 form: escaped, so that two paths never share a line.
        {R"("lone\ud800high")", "lone\\uD800high"},
        {R"("lone\udc00low")", "lone\\uDC00low"},
        {R"("swapped\udc00\ud800")", "swapped\\uDC00\\uD800"},
        {R"("pair\ud83d\ude00ok")", "pair\U0001F600ok"},
        // Invisible, and dropped by readers that take it for a byte-order mark.
        {R"("\ufeffdup")", "\\uFEFFdup"},
        {R"("d\ufeffup\ufeff")", "d\\uFEFFup\\uFEFF"},
        // The noncharacters read back as they are.
        {R"("\ufffe\uffff")", "\uFFFE\uFFFF"},
    };
    // The audit lines expected, one per case, in order.
    QStringList expected;
    // Keys 10 and up, sent with two leading zeros that the audit line keeps.
    int key = 10;
    for (const Case& c : cases) {
        // The domPath text is pasted into the command unchanged, so each case's JSON escapes are
        // parsed by the receiver.
        const QByteArray command = R"({"action": "add_mapping_rule", "params": {"compositeKey": "00)"
            + QByteArray::number(key) + R"(", "domPath": )" + c.domPathJson + "}}";
        ASSERT_EQ(run(command).value("code").toInt(), Ok) << command.constData();
        // The time in the line is the mapping's own update time.
        const qint64 at = MappingRegistry::instance().find(static_cast<quint64>(key))->updatedAtMs;
        expected << QStringLiteral("upsert compositeKey=00%1 domPath=%2 at %3")
                        .arg(key).arg(QString::fromUtf8(c.written)).arg(at);
        // One key per case, so each case adds a mapping instead of replacing one.
        ++key;
    }
    // "010" finds key 10; its line keeps this text.
    ASSERT_EQ(run(R"({"action": "remove_mapping_rule", "params": {"compositeKey": "010"}})").value("code").toInt(), Ok);
    // Nothing removed, nothing refused: no line.
    ASSERT_EQ(run(R"({"action": "remove_mapping_rule", "params": {"compositeKey": "10"}})").value("code").toInt(),
              MappingRuleNotFound);
    // No domPath, so refused: no line.
    ASSERT_EQ(run(R"({"action": "add_mapping_rule", "params": {"compositeKey": "5"}})").value("code").toInt(),
              InvalidMappingRule);

    const QStringList lines = auditLines();
    // The cases' lines plus the one removal line; the two requests after it added none.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    // A removal line has no domPath.
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("remove compositeKey=010 at "))) << lines.last().toStdString();
    // Set by toLongLong when the text after "at " is a whole number.
    bool digits = false;
    lines.last().mid(QStringLiteral("remove compositeKey=010 at ").size()).toLongLong(&digits);
    EXPECT_TRUE(digits);
}

// The texts a client can store must be at most `bytes` long as stored. Each text ends in a character that
// takes more than one byte in the file, so that a count of characters would let the longer one through.
QString storedText(qsizetype bytes, const QString& tail)
{
    // Pads with 'a' so the whole text takes exactly `bytes` as stored, the tail included; if
    // storedTextBytes gives 2 for "é", storedText(10, "é") is eight 'a' then "é". A quote or a
    // control character may take more as stored, which is why the tail's stored size is measured
    // and not its length.
    return QString(bytes - files::storedTextBytes(tail), QLatin1Char('a')) + tail;
}

// A condition whose object takes exactly `bytes` in the rules file.
QJsonObject conditionOf(qsizetype bytes)
{
    // The stored size of the condition with an empty value, measured at the depth the rules file
    // gives a condition, three levels in; the rest of the bound is filled with 'c'.
    const qsizetype frame = files::storedJsonBytes(QJsonObject{{"s", ""}}, 3);
    // One string value that takes all bytes beyond the frame.
    return QJsonObject{{"s", QString(bytes - frame, QLatin1Char('c'))}};
}

// A condition object `levels` deep, the object itself being the first.
QJsonObject conditionNested(int levels)
{
    // The innermost value adds no level.
    QJsonValue inner = 1;
    // Each step wraps once, arrays at odd steps: for levels 3 this gives [1], then {"k":[1]}, and
    // the return wraps that once more.
    for (int level = 1; level < levels; ++level)
        inner = level % 2 ? QJsonValue(QJsonArray{inner}) : QJsonValue(QJsonObject{{"k", inner}});
    // The condition object itself is the first level.
    return QJsonObject{{"k", inner}};
}

// Every text and object a command stores, at its bound and one byte past it: at the bound it is
// stored; past it the action answers its refusal code with the reason, and the registries, the two
// files and the audit log stay as they were.
TEST_F(CommandDispatcherTest, StoredFieldsAtTheirBoundAreTakenAndPastItRefusedWithTheReason)
{
    // A stored text field and its byte bound.
    struct Case {
        const char* action;
        const char* field;
        qsizetype bound;
        // The code the action answers past the bound.
        qint32 refusal;
        // A character that takes more than one byte as stored, so counting characters would pass
        // one byte too many.
        QString tail; // the text's last character
    };
    // Each tail differs: "é" and the euro sign take several bytes, a quote or a control character
    // is escaped when stored.
    const QString e = QStringLiteral("é"), quote = QStringLiteral("\""), control = QString(QChar(0x01)),
                  euro = QString(QChar(0x20AC));
    // Every text field a command stores, through each action that stores it.
    const Case cases[] = {
        {"add_mapping_rule", "domPath", files::kMaxPathBytes, InvalidMappingRule, e},
        {"add_mapping_rule", "pointId", files::kMaxPathBytes, InvalidMappingRule, quote},
        {"add_mapping_rule", "unit", files::kMaxUnitBytes, InvalidMappingRule, euro},
        {"add_mapping_rule", "metadataId", files::kMaxCatalogueReferenceBytes, InvalidMappingRule, control},
        {"add_mapping_rule", "catalogVersion", files::kMaxCatalogueReferenceBytes, InvalidMappingRule, e},
        {"add_mapping_rule", "updatedBy", files::kMaxLabelBytes, InvalidMappingRule, e},
        {"add_filter", "id", files::kMaxIdBytes, InvalidFilterRule, e},
        {"add_filter", "stableKey", files::kMaxPathBytes, InvalidFilterRule, quote},
        {"add_transform_rule", "id", files::kMaxIdBytes, InvalidTransformRule, euro},
        {"add_transform_rule", "stableKey", files::kMaxPathBytes, InvalidTransformRule, control},
        {"add_transform_rule", "unit", files::kMaxUnitBytes, InvalidTransformRule, e},
    };
    // Runs an attempt and checks it changed neither the registries, nor the rules and mappings
    // files, nor the audit log.
    const auto unchanged = [this](const char* what, const auto& attempt) {
        // Taken before the attempt, to compare with afterwards.
        const RegistryContents registries = RegistryContents::take();
        const QByteArray rules = readFile(rulesFile()), mappings = readFile(mappingsFile()), audit = readFile(auditFile());
        // Only refused attempts go through here.
        attempt();
        EXPECT_EQ(RegistryContents::take(), registries) << what;
        EXPECT_EQ(readFile(rulesFile()), rules) << what;
        EXPECT_EQ(readFile(mappingsFile()), mappings) << what;
        EXPECT_EQ(readFile(auditFile()), audit) << what;
    };
    // Gives each case its own key or id, so the cases do not replace one another.
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const QString what = QStringLiteral("%1 \"%2\"").arg(QLatin1String(c.action), QLatin1String(c.field));
        SCOPED_TRACE(what.toStdString());
        // A mapping needs a key and a path to reach its field checks; a rule needs only an id.
        QJsonObject params = c.refusal == InvalidMappingRule
            ? QJsonObject{{"compositeKey", QString::number(n)}, {"domPath", "p"}}
            : QJsonObject{{"id", QStringLiteral("r%1").arg(n)}};
        // Exactly at the bound: stored.
        params.insert(QLatin1String(c.field), storedText(c.bound, c.tail));
        // Dispatched with no callback, so the change is saved before the next attempt.
        EXPECT_EQ(dispatcher.dispatch(QLatin1String(c.action), params).code, Ok);

        // The same key or id one byte past the bound; a refusal must also leave the entry stored
        // at the bound untouched.
        params.insert(QLatin1String(c.field), storedText(c.bound + 1, c.tail));
        unchanged(c.field, [&] {
            const DispatchResult refused = dispatcher.dispatch(QLatin1String(c.action), params);
            EXPECT_EQ(refused.code, c.refusal);
            EXPECT_EQ(refused.message, resultMessage(c.refusal));
            // The exact reason: the field, the stored size and the bound.
            EXPECT_EQ(refused.data, (QJsonObject{{"reason", QStringLiteral("\"%1\" is %2 bytes as stored, more than %3")
                                                                 .arg(QLatin1String(c.field))
                                                                 .arg(c.bound + 1)
                                                                 .arg(c.bound)}}));
        });
    }

    // A condition is measured as it stands in the rules file, indentation included, and nested as deep
    // as it may be.
    const QJsonObject atBound = conditionOf(files::kMaxConditionBytes);
    // Stored as the bound allows.
    ASSERT_EQ(dispatcher.dispatch("add_filter", {{"id", "c"}, {"condition", atBound}}).code, Ok);
    const QByteArray file = readFile(rulesFile());
    // The condition's opening brace: the last '{' before its "s" value.
    const qsizetype start = file.lastIndexOf('{', file.indexOf("\"s\": \"ccc"));
    // Fails if the condition's text is not in the file.
    ASSERT_GT(start, 0);
    // The condition spans from that brace to its closing one, indentation included, and takes
    // exactly the bound.
    EXPECT_EQ(file.indexOf('}', start) + 1 - start, files::kMaxConditionBytes);
    // A condition exactly at the depth bound is stored.
    ASSERT_EQ(dispatcher.dispatch("add_filter", {{"id", "d"}, {"condition", conditionNested(files::kMaxStoredJsonDepth)}}).code,
              Ok);
    // One byte too many, and one level too deep.
    const struct {
        QJsonObject condition;
        QString reason;
    } conditions[] = {
        {conditionOf(files::kMaxConditionBytes + 1),
         QStringLiteral("\"condition\" is %1 bytes as stored, more than %2").arg(files::kMaxConditionBytes + 1).arg(files::kMaxConditionBytes)},
        {conditionNested(files::kMaxStoredJsonDepth + 1),
         QStringLiteral("\"condition\" nests %1 levels deep, more than %2").arg(files::kMaxStoredJsonDepth + 1).arg(files::kMaxStoredJsonDepth)},
    };
    // Each must be refused without any change.
    for (const auto& c : conditions) {
        unchanged("condition", [&] {
            // A new id, so a refusal cannot be a replacement.
            const DispatchResult refused = dispatcher.dispatch("add_filter", {{"id", "e"}, {"condition", c.condition}});
            EXPECT_EQ(refused.code, InvalidFilterRule);
            EXPECT_EQ(refused.data, (QJsonObject{{"reason", c.reason}}));
        });
    }

    // All that was taken loads again at the next start.
    const RegistryContents written = RegistryContents::take();
    quarnel::test::resetRuntimeRegistries(workDir.path());
    quarnel::device_bus::manager::loadDynamicRulesFromDedicatedConfig();
    quarnel::device_bus::manager::loadRuntimeMappingsFromDedicatedConfig();
    // Taken entries, at their bounds, load at the next start.
    EXPECT_EQ(RegistryContents::take(), written);
}

// A full table or rule kind takes a replacement of an entry it holds, and no new entry until one goes.
TEST_F(CommandDispatcherTest, FullTablesTakeReplacementsButNoNewEntries)
{
    // Filled through the registry itself, not commands, so no file or audit line is written.
    MappingRegistry& mappings = MappingRegistry::instance();
    // Keys 1 to kMaxMappings fill the table.
    for (qsizetype i = 1; i <= files::kMaxMappings; ++i) {
        MappingRule rule;
        rule.compositeKey = quint64(i);
        rule.domPath = QStringLiteral("p%1").arg(i);
        // Each must fit until the table is full.
        ASSERT_TRUE(mappings.upsert(rule));
    }
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    for (qsizetype i = 1; i <= files::kMaxRulesPerKind; ++i) {
        // Each rule kind is filled to kMaxRulesPerKind as well.
        ASSERT_TRUE(rules.addFilterRule(FilterRule{QStringLiteral("f%1").arg(i), {}, {}}));
        ASSERT_TRUE(rules.addTransformRule(TransformRule{QStringLiteral("t%1").arg(i), {}, 1.0, 0.0, {}}));
    }
    // The reasons of refusals at a full table.
    const QString fullMappings = QStringLiteral("%1 mappings are stored, the most there may be").arg(files::kMaxMappings);
    const QString fullFilters = QStringLiteral("%1 filter rules are stored, the most there may be").arg(files::kMaxRulesPerKind);
    const QString fullTransforms =
        QStringLiteral("%1 transform rules are stored, the most there may be").arg(files::kMaxRulesPerKind);
    // A command and its expected answer at a full table.
    struct Step {
        const char* action;
        QJsonObject params;
        qint32 code;
        // Only checked for refusals.
        QString reason; // of a refusal
    };
    // A key no filled entry holds.
    const QString newKey = QString::number(files::kMaxMappings + 1);
    // At full tables a new entry is refused and a replacement allowed; after a removal one new
    // entry fits, and re-adding the removed key is refused once the new one took the slot.
    const Step steps[] = {
        {"add_mapping_rule", {{"compositeKey", newKey}, {"domPath", "new"}}, InvalidMappingRule, fullMappings},
        {"add_filter", {{"id", "new"}}, InvalidFilterRule, fullFilters},
        {"add_transform_rule", {{"id", "new"}}, InvalidTransformRule, fullTransforms},
        // Refused before anything was written: no file exists yet.
        {"add_mapping_rule", {{"compositeKey", "1"}, {"domPath", "replaced"}}, Ok, {}},
        {"add_filter", {{"id", "f1"}, {"condition", QJsonObject{{"gt", 1}}}}, Ok, {}},
        {"add_transform_rule", {{"id", "t1"}, {"scale", 2}}, Ok, {}},
        {"remove_mapping_rule", {{"compositeKey", "2"}}, Ok, {}},
        {"add_mapping_rule", {{"compositeKey", newKey}, {"domPath", "new"}}, Ok, {}},
        {"add_mapping_rule", {{"compositeKey", "2"}, {"domPath", "back"}}, InvalidMappingRule, fullMappings},
        {"remove_filter", {{"id", "f2"}}, Ok, {}},
        {"add_filter", {{"id", "new"}}, Ok, {}},
        {"remove_transform_rule", {{"id", "t2"}}, Ok, {}},
        {"add_transform_rule", {{"id", "new"}}, Ok, {}},
    };
    // Steps run in order, since each depends on the last.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // The step's index, for gtest's output.
        SCOPED_TRACE(i);
        // After the three refusals, before the first change.
        if (i == 3) {
            EXPECT_FALSE(QFileInfo::exists(mappingsFile()));
            EXPECT_FALSE(QFileInfo::exists(rulesFile()));
            EXPECT_FALSE(QFileInfo::exists(auditFile()));
        }
        // Params are passed as objects, not text.
        const DispatchResult answer = dispatcher.dispatch(QLatin1String(steps[i].action), steps[i].params);
        EXPECT_EQ(answer.code, steps[i].code);
        if (steps[i].code != Ok) {
            // A refusal's data is the reason alone.
            EXPECT_EQ(answer.data, (QJsonObject{{"reason", steps[i].reason}}));
        }
    }
    // The replacement took.
    EXPECT_EQ(mappings.find(1)->domPath, "replaced");
    // Key 2 stayed out after its slot was taken.
    EXPECT_FALSE(mappings.find(2).has_value());
    // Three mapping changes made it: the replacement, the removal and the new key.
    EXPECT_EQ(auditLines().size(), 3);
}

// The key text goes into the audit line as the command sent it, leading zeros included; a text that
// only a long run of zeros makes long keeps its head and its significant tail.
TEST_F(CommandDispatcherTest, AuditLinesStaySmallWhateverTheKeyTextHolds)
{
    // 500 000 zeros then "12": the key is 12.
    const QString keyText = QString(500000, QLatin1Char('0')) + QStringLiteral("12");
    // The first 30 characters, "...", then the last 30 (28 zeros and "12").
    const QString inLine = QString(30, QLatin1Char('0')) + QStringLiteral("...") + QString(28, QLatin1Char('0')) + QStringLiteral("12");
    const DispatchResult added = dispatcher.dispatch("add_mapping_rule", {{"compositeKey", keyText}, {"domPath", "p"}});
    ASSERT_EQ(added.code, Ok);
    // The answer echoes the key text whole; only the audit line shortens it.
    EXPECT_EQ(added.data.value("compositeKey").toString(), keyText);
    // The key's value is 12, whatever its leading zeros.
    const qint64 at = MappingRegistry::instance().find(12)->updatedAtMs;
    // The same long text finds and removes the key.
    ASSERT_EQ(dispatcher.dispatch("remove_mapping_rule", {{"compositeKey", keyText}}).code, Ok);
    const QStringList lines = auditLines();
    // One line for the addition and one for the removal.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.at(0), QStringLiteral("upsert compositeKey=%1 domPath=p at %2").arg(inLine).arg(at));
    // The removal line shortens the key in the same way.
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("remove compositeKey=%1 at ").arg(inLine))) << lines.at(1).toStdString();
    // Up to 64 characters a key text is written whole.
    const QString longest = QString(62, QLatin1Char('0')) + QStringLiteral("13");
    ASSERT_EQ(dispatcher.dispatch("add_mapping_rule", {{"compositeKey", longest}, {"domPath", "p"}}).code, Ok);
    EXPECT_TRUE(auditLines().last().startsWith(QStringLiteral("upsert compositeKey=%1 domPath=p at ").arg(longest)));
}

TEST_F(CommandDispatcherTest, AuditLineThatFallsShortIsCutBack)
{
    // A first line for the log.
    ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "1", "domPath": "first"})").code, Ok);
    // Fill the log to just below the limit, so that the next line is cut by the kernel while the
    // small mapping file still fits.
    const QByteArray before = readFile(auditFile()) + QByteArray(2000 - readFile(auditFile()).size() - 1, '#') + '\n';
    // The log now ends with the padding line.
    writeFile(auditFile(), before);
    {
        // A file may grow to 2020 bytes: the mappings file still fits, the audit line does not.
        FileSizeLimit limit(2020);
        // Where the limit cannot be set, the case stops here.
        ASSERT_TRUE(limit.active());
        // The change is answered as stored though its audit line could not be written whole.
        ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "2", "domPath": "second is too long to fit"})").code, Ok);
    }
    // The cut line is taken back out; the file is as before.
    EXPECT_EQ(readFile(auditFile()), before);
    // With the limit lifted the next line is written whole.
    ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "3", "domPath": "third"})").code, Ok);
    const QStringList lines = auditLines();
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("upsert compositeKey=3 domPath=third at "))) << lines.last().toStdString();
    // The first line, the padding line and the third; nothing of the second.
    EXPECT_EQ(lines.size(), 3);
}

TEST_F(CommandDispatcherTest, RulesRewriteThatFallsShortIsCancelled)
{
    // Creates the rules file.
    ASSERT_EQ(dispatch("add_filter", R"({"id": "small"})").code, Ok);
    // The file's bytes before the failed rewrite.
    const QByteArray old = readFile(rulesFile());
    // Below the 16 KiB buffer of a buffered save, which would commit a cut file and report success.
    const QByteArray condition = R"({"id": "big", "condition": {"text": ")" + QByteArray(1500, 'x') + "\"}}";
    // Assigned inside the block, read after it.
    DispatchResult refused;
    {
        CapturedLog log;
        // Only this block is limited.
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.active());
        // Answered at once, so the save runs and fails here.
        refused = dispatcher.dispatch(QStringLiteral("add_filter"), json(condition.constData()));
        // One log line names the file and the write failure.
        EXPECT_EQ(log.matching({"CommandDispatcher: rules config not saved: cannot write \"" + rulesFile() + "\": "}).size(), 1);
    }
    // A rewrite that falls short fails the change.
    EXPECT_EQ(refused.code, PersistRulesFailed);
    EXPECT_EQ(refused.message, QStringLiteral("persist_rules_failed"));
    // The reason begins as the log line does.
    EXPECT_TRUE(refused.data.value("reason").toString().startsWith("cannot write \"" + rulesFile() + "\": "))
        << compact(refused.data).toStdString();
    // The old file stays whole.
    EXPECT_EQ(readFile(rulesFile()), old);
    // No temporary save file is left beside it, hidden ones included.
    EXPECT_EQ(QDir(configDir.path()).entryList({"runtime_rules*"}, QDir::Files | QDir::Hidden),
              QStringList{"runtime_rules.json"});
    // The change stays in memory and reaches the file with the next rewrite.
    EXPECT_EQ(dispatch("get_status", "{}").data.value("filterRuleCount").toInt(), 2);
    // The next rewrite is not limited.
    ASSERT_EQ(dispatch("add_filter", R"({"id": "next"})").code, Ok);
    // It carries the earlier big condition to the file.
    EXPECT_NE(readFile(rulesFile()).indexOf(QByteArray(1500, 'x')), -1);
}

// A removal whose rewrite failed stays remembered: the retry rewrites the file instead of answering
// "not found" over a file that still holds the item.
TEST_F(CommandDispatcherTest, FailedRemovalRewritesAreRetriedByTheNextCommandOfTheirFile)
{
    // One filter, one transform and one mapping, all saved.
    ASSERT_EQ(dispatch("add_filter", R"({"id": "f1"})").code, Ok);
    ASSERT_EQ(dispatch("add_transform_rule", R"({"id": "t1"})").code, Ok);
    ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "5", "domPath": "p"})").code, Ok);
    // The audit log before the failures.
    const QStringList auditBefore = auditLines();

    // A directory at each file's path: the atomic save cannot replace it.
    const auto block = [&](const QString& path) {
        const QByteArray keep = readFile(path);
        // Removed first, so the directory can be made.
        QFile::remove(path);
        EXPECT_TRUE(QDir().mkdir(path));
        return keep;
    };
    // Removes the directory and writes the bytes back.
    const auto unblock = [&](const QString& path, const QByteArray& content) {
        EXPECT_TRUE(QDir().rmdir(path));
        writeFile(path, content);
    };
    // Both files blocked, so every save fails.
    const QByteArray rules = block(rulesFile());
    const QByteArray mappings = block(mappingsFile());

    // The removal reaches memory but the rewrite fails.
    EXPECT_EQ(dispatch("remove_filter", R"({"id": "f1"})").code, PersistRulesFailed);
    // The same removal again: f1 is gone from memory, but the rewrite is still owed, so the answer
    // is the failure, not "not found".
    EXPECT_EQ(dispatch("remove_filter", R"({"id": "f1"})").code, PersistRulesFailed);
    // Any rules-file command retries the owed rewrite, even one whose own change finds nothing.
    EXPECT_EQ(dispatch("remove_transform_rule", R"({"id": "nothing"})").code, PersistRulesFailed);
    // The mappings file behaves the same.
    EXPECT_EQ(dispatch("remove_mapping_rule", R"({"compositeKey": "5"})").code, PersistMappingsFailed);
    EXPECT_EQ(dispatch("remove_mapping_rule", R"({"compositeKey": "5"})").code, PersistMappingsFailed);
    // Refused additions change nothing and answer as ever.
    EXPECT_EQ(dispatch("add_filter", R"({})").code, InvalidFilterRule);
    // These refusals do not try the owed save.
    EXPECT_EQ(dispatch("add_mapping_rule", R"({})").code, InvalidMappingRule);

    unblock(rulesFile(), rules);
    unblock(mappingsFile(), mappings);
    // The file still holds f1, unblocked.
    EXPECT_TRUE(readFile(rulesFile()).contains("\"f1\""));
    // This time the owed rewrite succeeds.
    const DispatchResult retried = dispatch("remove_filter", R"({"id": "f1"})");
    // f1 is gone, so not found; the file is rewritten all the same.
    EXPECT_EQ(retried.code, FilterNotFound);
    EXPECT_EQ(retried.data, json(R"({"id": "f1"})"));
    // f1 is out of the file.
    EXPECT_FALSE(readFile(rulesFile()).contains("\"f1\""));
    // t1 is still there.
    EXPECT_TRUE(readFile(rulesFile()).contains("\"t1\""));
    // The mapping's owed removal is saved the same way.
    EXPECT_EQ(dispatch("remove_mapping_rule", R"({"compositeKey": "5"})").code, MappingRuleNotFound);
    EXPECT_FALSE(readFile(mappingsFile()).contains("\"5\""));
    // No line was written for the removal of 5, since no command reporting it succeeded.
    EXPECT_EQ(auditLines(), auditBefore); // no change went through a command that answered success

    // Once written, a not-found removal leaves the file alone again.
    const QDateTime stamp = backdate(rulesFile());
    EXPECT_EQ(dispatch("remove_filter", R"({"id": "f1"})").code, FilterNotFound);
    // Nothing owed now, so not found leaves the file.
    EXPECT_EQ(QFileInfo(rulesFile()).lastModified(), stamp);

    // Loaded at the next start, neither removed item comes back.
    quarnel::test::resetRuntimeRegistries(workDir.path());
    quarnel::device_bus::manager::loadDynamicRulesFromDedicatedConfig();
    quarnel::device_bus::manager::loadRuntimeMappingsFromDedicatedConfig();
    // f1 does not come back.
    EXPECT_EQ(DynamicRuleRegistry::instance().snapshotAllFilterRules().size(), 0u);
    EXPECT_EQ(DynamicRuleRegistry::instance().snapshotAllTransformRules().size(), 1u);
    // Nor mapping 5.
    EXPECT_FALSE(MappingRegistry::instance().find(5).has_value());
}

// Answered later, a change is answered once the save of its file that holds it has ended, one save
// for each file whatever the number of changes of the turn, each with what its own change made; what
// changes no file is answered at once.
TEST_F(CommandDispatcherTest, ChangesAnsweredLaterShareTheSaveOfTheirTurn)
{
    // Items for the removals below, saved at once.
    ASSERT_EQ(dispatch("add_filter", R"({"id": "gone"})").code, Ok);
    ASSERT_EQ(dispatch("add_transform_rule", R"({"id": "gone"})").code, Ok);
    ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "50", "domPath": "gone"})").code, Ok);
    // The catalogue version before the batch.
    const qint64 version = MappingRegistry::instance().mappingCatalogVersion();
    // The audit before the batch.
    const QStringList auditBefore = auditLines();
    // A dispatch with a callback, whether it waits for a save, and its code.
    struct Case {
        const char* action;
        const char* params;
        bool waitsForTheSave;
        qint32 code;
    };
    // Changes to the rules file and the mappings file, each answered when its file is saved. A
    // not-found on a file with nothing owed answers at once; a not-found on a file that owes a
    // save waits too. Refusals, status, lists, discovery and an unknown action answer at once.
    const Case cases[] = {
        // Nothing of its file waits and the file holds all: nothing to save.
        {"remove_filter", R"({"id": "never"})", false, FilterNotFound},
        {"add_filter", R"({"id": "f"})", true, Ok},
        {"remove_filter", R"({"id": "gone"})", true, Ok},
        {"add_transform_rule", R"({"id": "t"})", true, Ok},
        {"remove_transform_rule", R"({"id": "gone"})", true, Ok},
        {"add_mapping_rule", R"({"compositeKey": "51", "domPath": "a"})", true, Ok},
        {"remove_mapping_rule", R"({"compositeKey": "50"})", true, Ok},
        {"add_mapping_rule", R"({"compositeKey": "52", "domPath": "b"})", true, Ok},
        // Its file owes the save of the changes before it: "not found" only once they are stored.
        {"remove_mapping_rule", R"({"compositeKey": "99"})", true, MappingRuleNotFound},
        {"add_filter", R"({})", false, InvalidFilterRule},
        {"add_mapping_rule", R"({"compositeKey": "0", "domPath": "x"})", false, InvalidMappingRule},
        {"get_status", "{}", false, Ok},
        {"list_mapping_rules", "{}", false, Ok},
        {"discovery_clear", "{}", false, Ok},
        {"no_such_action", "{}", false, UnknownAction},
    };
    // The save queue of this thread.
    SaveQueue& queue = SaveQueue::ofThisThread();
    // The save count before the batch.
    const quint64 savesBefore = queue.savesMade();
    // One slot per case, set by its callback.
    std::vector<std::optional<DispatchResult>> answers(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each callback writes its own slot.
        dispatcher.dispatch(QString::fromLatin1(cases[i].action), json(cases[i].params),
                            [&answers, i](DispatchResult answer) { answers[i] = std::move(answer); });
        // A case waiting for its save has no answer yet.
        EXPECT_EQ(answers[i].has_value(), !cases[i].waitsForTheSave) << cases[i].action << " " << cases[i].params;
    }
    // The mapping changes are not audited until stored.
    EXPECT_EQ(auditLines(), auditBefore) << "audited before it was stored";
    // Nor written yet.
    EXPECT_FALSE(readFile(mappingsFile()).contains("\"51\""));

    // Runs the queued saves.
    QCoreApplication::processEvents();
    // Two saves: one for the rules file and one for the mappings file.
    EXPECT_EQ(queue.savesMade() - savesBefore, 2u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Every case is answered by now.
        ASSERT_TRUE(answers[i].has_value()) << cases[i].action << " " << cases[i].params;
        EXPECT_EQ(answers[i]->code, cases[i].code) << cases[i].action << " " << cases[i].params;
    }
    // answers[5] adds 51: one change after the start.
    EXPECT_EQ(answers[5]->data.value("mappingCatalogVersion").toString(), QString::number(version + 1));
    // answers[7] adds 52: after adding 51 and removing 50, the third change.
    EXPECT_EQ(answers[7]->data.value("mappingCatalogVersion").toString(), QString::number(version + 3));
    const QStringList audit = auditLines();
    // Three mapping changes, audited in order.
    ASSERT_EQ(audit.size(), auditBefore.size() + 3);
    EXPECT_TRUE(audit[audit.size() - 3].startsWith("upsert compositeKey=51 domPath=a at "));
    EXPECT_TRUE(audit[audit.size() - 2].startsWith("remove compositeKey=50 at "));
    EXPECT_TRUE(audit[audit.size() - 1].startsWith("upsert compositeKey=52 domPath=b at "));
    const QByteArray rules = readFile(rulesFile());
    // The rules file holds both new rules, and the removed "gone" is out.
    EXPECT_TRUE(rules.contains("\"f\"") && rules.contains("\"t\"") && !rules.contains("\"gone\"")) << rules.toStdString();
    const QByteArray mappings = readFile(mappingsFile());
    // 51 and 52 stored, 50 removed.
    EXPECT_TRUE(mappings.contains("\"51\"") && mappings.contains("\"52\"") && !mappings.contains("\"50\""));
}

// A failed save answers every change it held with the failure, a removal that found nothing
// included, and audits none of them; the changes stay in memory for the next save.
TEST_F(CommandDispatcherTest, AFailedSaveAnswersEveryChangeItHeldWithTheFailure)
{
    // A mapping saved, to be removed below.
    ASSERT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "5", "domPath": "p"})").code, Ok);
    const QStringList auditBefore = auditLines();
    // Kept to restore the file.
    const QByteArray stored = readFile(mappingsFile());
    ASSERT_TRUE(QFile::remove(mappingsFile()));
    // A directory at the file's path makes the save fail.
    ASSERT_TRUE(QDir().mkdir(mappingsFile()));

    std::vector<DispatchResult> answers;
    // Add 6, remove 5 and remove 77, which is not stored.
    for (const char* params : {R"({"compositeKey": "6", "domPath": "q"})", R"({"compositeKey": "5"})", R"({"compositeKey": "77"})"}) {
        const QString action = QString::fromLatin1(QByteArray(params).contains("domPath") ? "add_mapping_rule" : "remove_mapping_rule");
        // Each answer waits for the save.
        dispatcher.dispatch(action, json(params), [&answers](DispatchResult answer) { answers.push_back(std::move(answer)); });
    }
    // None answered yet.
    EXPECT_TRUE(answers.empty());
    // Runs the failing save.
    QCoreApplication::processEvents();
    // The one failed save answers all three.
    ASSERT_EQ(answers.size(), 3u);
    for (const DispatchResult& answer : answers) {
        // Even the removal of 77, which found nothing, gets the failure.
        EXPECT_EQ(answer.code, PersistMappingsFailed);
        EXPECT_EQ(answer.message, QStringLiteral("persist_mappings_failed"));
        // The exact reason, with the error "Is a directory".
        EXPECT_EQ(answer.data, (QJsonObject{{"reason", QStringLiteral("cannot open \"%1\" for writing: Is a directory")
                                                           .arg(mappingsFile())}}));
    }
    // Nothing was audited.
    EXPECT_EQ(auditLines(), auditBefore);

    // The directory is replaced by the file's old bytes.
    ASSERT_TRUE(QDir().rmdir(mappingsFile()));
    writeFile(mappingsFile(), stored);
    // Owed since the failure: saved, though it finds nothing.
    EXPECT_EQ(dispatch("remove_mapping_rule", R"({"compositeKey": "77"})").code, MappingRuleNotFound);
    const QByteArray mappings = readFile(mappingsFile());
    // Holds 6 and not 5.
    EXPECT_TRUE(mappings.contains("\"6\"") && !mappings.contains("\"5\"")) << mappings.toStdString();
}

// An answer at once (D-Bus) saves its file there and then, with every change that waits for it.
TEST_F(CommandDispatcherTest, AnAnswerAtOnceSavesWhatWaitsWithIt)
{
    // The save queue of this thread.
    SaveQueue& queue = SaveQueue::ofThisThread();
    // The save count before.
    const quint64 savesBefore = queue.savesMade();
    std::optional<DispatchResult> later;
    // Waits for the mappings file's save.
    dispatcher.dispatch(QStringLiteral("add_mapping_rule"), json(R"({"compositeKey": "1", "domPath": "later"})"),
                        [&later](DispatchResult answer) { later = std::move(answer); });
    // Not answered yet.
    ASSERT_FALSE(later.has_value());
    // An answer at once saves the file now.
    EXPECT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "2", "domPath": "now"})").code, Ok);
    // The waiting change is answered with it.
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->code, Ok);
    // One save for both.
    EXPECT_EQ(queue.savesMade() - savesBefore, 1u);
    const QByteArray mappings = readFile(mappingsFile());
    // Both changes are in the file.
    EXPECT_TRUE(mappings.contains("\"later\"") && mappings.contains("\"now\""));
    // Both are audited.
    EXPECT_EQ(auditLines().size(), 2);
}

TEST_F(CommandDispatcherTest, WithoutAConfigurationPathTheFilesGoUnderHome)
{
    // Kept, to put back afterwards.
    const QByteArray savedHome = qgetenv("HOME");
    // With no configuration path, files go under $HOME/quarnel/config/.
    qputenv("HOME", workDir.path().toUtf8());
    // An empty path makes the dispatcher fall back to HOME.
    DeviceBus::instance().setConfigPath(QString());
    // The folder the files must land in.
    const QString base = workDir.path() + QStringLiteral("/quarnel/config/");
    EXPECT_EQ(dispatch("add_filter", R"({"id": "f"})").code, Ok);
    EXPECT_EQ(dispatch("add_mapping_rule", R"({"compositeKey": "9", "domPath": "d"})").code, Ok);
    // Put back before the checks, so other cases see the real HOME.
    qputenv("HOME", savedHome);
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("runtime_rules.json")));
    EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral("runtime_mappings.json")));
    // The audit log lands in the same folder.
    EXPECT_TRUE(readFile(base + QStringLiteral("mapping_audit.log")).startsWith("upsert compositeKey=9 domPath=d at "));
}

} // namespace
