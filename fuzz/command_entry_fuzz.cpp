// The command entry as both receivers use it: any bytes in, one reply envelope out. Every accepted
// change rewrites its file under /dev/shm; the registries are emptied whenever they grow past a few
// dozen entries, so that each input costs about the same.
//
// Beyond the sanitizers' findings, the target aborts when a reply breaks the protocol (a code outside
// the table, a message that does not belong to its code, keys other than the four) or when a rules
// file that a command just wrote cannot be read back.
#include "api/ipc_dbus/CommandDispatcher.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "api/ipc_dbus/CommandPersistence.h"
#include "device_bus/DeviceBus.h"
#include "device_bus/manager/ConfigFiles.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"
#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using namespace quarnel::api::ipc;
using quarnel::message_bus::pipeline::DynamicRuleRegistry;
using quarnel::message_bus::pipeline::FilterRule;
using quarnel::message_bus::pipeline::MappingRegistry;
using quarnel::message_bus::pipeline::TransformRule;

constexpr qsizetype kMaxEntries = 48;
constexpr qint64 kMaxAuditBytes = 1 << 20;

QString g_dir;

void removeDirectory()
{
    QDir(g_dir).removeRecursively();
}

void boundRegistries()
{
    DynamicRuleRegistry& rules = DynamicRuleRegistry::instance();
    const QJsonObject ruleStatus = rules.status();
    if (ruleStatus.value(QLatin1String("filterRuleCount")).toInt() + ruleStatus.value(QLatin1String("transformRuleCount")).toInt()
        > kMaxEntries) {
        for (const FilterRule& rule : rules.snapshotAllFilterRules())
            rules.removeFilterRule(rule.id);
        for (const TransformRule& rule : rules.snapshotAllTransformRules())
            rules.removeTransformRule(rule.id);
    }
    MappingRegistry& mappings = MappingRegistry::instance();
    if (mappings.status().value(QLatin1String("mappingRuleCount")).toInt() > kMaxEntries) {
        for (const auto& entry : mappings.snapshotMappedKeys())
            mappings.remove(entry.first);
    }
    if (QFileInfo(mappingAuditLogPath()).size() > kMaxAuditBytes)
        QFile::remove(mappingAuditLogPath());
}

[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "command entry: %s: %s\n", what, detail.constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Log lines of every rewrite would drown the fuzzer's own output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    g_dir = QStringLiteral("/dev/shm/quarnel-fuzz-%1").arg(getpid());
    if (!QDir().mkpath(g_dir))
        fail("cannot create", g_dir.toUtf8());
    std::atexit(removeDirectory);
    quarnel::device_bus::DeviceBus::instance().setConfigPath(g_dir + QStringLiteral("/daemon_config.json"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const CommandDispatcher dispatcher;
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QJsonObject reply = executeCommandText(dispatcher, text);

    const QByteArray replyText = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    if (reply.keys() != QStringList{QStringLiteral("code"), QStringLiteral("data"), QStringLiteral("id"), QStringLiteral("message")})
        fail("reply keys", replyText);
    const qint32 code = reply.value(QLatin1String("code")).toInt(-1);
    if (resultMessage(code).isEmpty() || reply.value(QLatin1String("message")).toString() != resultMessage(code))
        fail("reply code", replyText);

    if (code == Ok) {
        QFile rules(quarnel::device_bus::manager::rulesConfigPath());
        if (rules.exists() && rules.open(QIODevice::ReadOnly)) {
            QJsonParseError error;
            QJsonDocument::fromJson(rules.readAll(), &error);
            if (error.error != QJsonParseError::NoError)
                fail("rules file does not read back", error.errorString().toUtf8());
        }
    }
    boundRegistries();
    return 0;
}
