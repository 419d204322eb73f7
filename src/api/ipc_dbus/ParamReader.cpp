/*
 * Each typed getter goes through given(), which marks the key read, gives nothing for an absent
 * key and records a refusal for a present value of the wrong type; the getter then reads the value
 * again from the stored params. Only the first refusal is kept. ignoredKeys compares the params
 * with the keys marked read. The free functions report those keys in an answer and, within a line
 * budget, in the log.
 */
#include "api/ipc_dbus/ParamReader.h"

#include "api/ipc_dbus/CommandDispatcher.h"
#include "core/files/JsonFileWriter.h"
#include "core/files/ReplacedValue.h"
#include "core/logging/LineBudget.h"
#include "device_bus/manager/ConfigFiles.h"

#include <QDebug>

#include <algorithm>

namespace quarnel::api::ipc {

namespace {

// A value as the client sent it: compact JSON, so that the text "2" reads apart from the number 2,
// with control characters escaped as the log escapes them. Past 60 characters only its head is
// shown, so that a reason stays one short line whatever was sent.
QString givenValue(const QJsonValue& value)
{
    // An absent key reads "missing", as in "\"id\" is missing where a non-empty string is needed",
    // which nonEmptyText and compositeKey produce because they refuse absence too.
    if (value.isUndefined())
        return QStringLiteral("missing");
    return core::files::jsonTextForLog(value, 60);
}

} // namespace

ParamReader::ParamReader(const QJsonObject& params)
    : m_params(params)
{
}

void ParamReader::refuse(QLatin1String key, const char* needed)
{
    refuse(QString(key), QString::fromUtf8(needed));
}

void ParamReader::refuse(const QString& key, const QString& needed)
{
    // Keeps the first fault: a request with two bad keys reports only the one checked first.
    if (!m_reason.isEmpty())
        return;
    m_reason = QStringLiteral("\"%1\" is %2 where %3 is needed").arg(key, givenValue(m_params.value(key)), needed);
}

void ParamReader::markRead(QLatin1String key)
{
    if (!m_read.contains(key))
        m_read.append(key);
}

QStringList ParamReader::ignoredKeys() const
{
    return core::files::unknownKeys(m_params, QString(), m_read);
}

bool ParamReader::given(QLatin1String key, bool (*takes)(const QJsonValue&), const char* needed)
{
    // Marked before the checks, so a present value of the wrong type is refused but not also
    // listed as ignored.
    markRead(key);
    const QJsonValue value = m_params.value(key);
    if (value.isUndefined())
        return false;
    if (takes(value))
        return true;
    refuse(key, needed);
    return false;
}

std::optional<QString> ParamReader::text(QLatin1String key)
{
    if (!given(key, [](const QJsonValue& v) { return v.isString(); }, "a string"))
        return std::nullopt;
    return m_params.value(key).toString();
}

std::optional<double> ParamReader::number(QLatin1String key)
{
    if (!given(key, [](const QJsonValue& v) { return v.isDouble(); }, "a number"))
        return std::nullopt;
    return m_params.value(key).toDouble();
}

std::optional<bool> ParamReader::boolean(QLatin1String key)
{
    if (!given(key, [](const QJsonValue& v) { return v.isBool(); }, "a boolean"))
        return std::nullopt;
    return m_params.value(key).toBool();
}

std::optional<QJsonArray> ParamReader::array(QLatin1String key)
{
    if (!given(key, [](const QJsonValue& v) { return v.isArray(); }, "an array"))
        return std::nullopt;
    return m_params.value(key).toArray();
}

std::optional<QJsonObject> ParamReader::object(QLatin1String key)
{
    if (!given(key, [](const QJsonValue& v) { return v.isObject(); }, "an object"))
        return std::nullopt;
    return m_params.value(key).toObject();
}

std::optional<qint64> ParamReader::nonNegativeWholeNumber(QLatin1String key)
{
    using device_bus::manager::jsonWholeNumber;
    // value_or(-1) makes a value that jsonWholeNumber cannot read fail the same test as a negative
    // one.
    if (!given(key, [](const QJsonValue& v) { return jsonWholeNumber(v).value_or(-1) >= 0; },
               "a whole number from 0 to 9223372036854775807"))
        return std::nullopt;
    return jsonWholeNumber(m_params.value(key));
}

QString ParamReader::nonEmptyText(QLatin1String key)
{
    markRead(key);
    // toString gives an empty string for any non-string, so a number such as 7 is refused too, and
    // the reason shows the 7 as given.
    const QString value = m_params.value(key).toString();
    if (value.isEmpty())
        refuse(key, "a non-empty string");
    return value;
}

quint64 ParamReader::compositeKey(QLatin1String key, QString* keyText)
{
    markRead(key);
    *keyText = m_params.value(key).toString();
    const quint64 parsed = parseDecimalKey(*keyText);
    // A result of 0 covers every refused text, the key "0" included; keyText still keeps what was
    // sent so that it can be echoed.
    if (parsed == 0)
        refuse(key, "a string of decimal digits from 1 to 18446744073709551615");
    return parsed;
}

message_bus::pipeline::RuleScope ParamReader::scope()
{
    using device_bus::manager::jsonWholeInt32;
    using device_bus::manager::jsonWholeNumber;
    // These calls only check types and mark the keys read; their results are dropped.
    // parseRuleScope reads the scope from the params itself, so a value of the wrong type leaves a
    // reason while a scope is still returned.
    given(QLatin1String("endpointHash"), [](const QJsonValue& v) { return jsonWholeNumber(v).has_value(); },
          "a whole number within 64 bits");
    given(QLatin1String("deviceId"), [](const QJsonValue& v) { return jsonWholeInt32(v).has_value(); },
          "a whole number from -2147483648 to 2147483647");
    text(QLatin1String("stableKey"));
    return device_bus::manager::parseRuleScope(m_params);
}

void listIgnoredKeys(QJsonObject* answer, const QStringList& keys)
{
    if (keys.isEmpty())
        return;
    // Appends to any list the answer already holds, so the keys from several readers of one
    // request accumulate.
    QJsonArray listed = answer->value(QLatin1String("ignoredKeys")).toArray();
    for (const QString& key : keys)
        listed.append(key);
    answer->insert(QStringLiteral("ignoredKeys"), listed);
}

void logIgnoredKeys(const QStringList& keys, const QString& request)
{
    if (keys.isEmpty())
        return;
    // Every request can carry such keys, as many and as long as its body allows: the lines are
    // bounded in number, and each in length (the answer lists the keys whole).
    static core::logging::LineBudget budget(QStringLiteral("request keys that nothing reads, ignored"));
    // The budget is a static local, so it is shared by every caller; once it is spent, the line is
    // skipped.
    if (!budget.take())
        return;
    QStringList quoted;
    // With 11 keys, the first 8 are quoted and "and 3 more" follows.
    for (const QString& key : keys.first(std::min<qsizetype>(keys.size(), kIgnoredKeysLogged)))
        quoted.append(core::logging::clientTextForLog(key));
    if (keys.size() > kIgnoredKeysLogged)
        quoted.append(QStringLiteral("and %1 more").arg(keys.size() - kIgnoredKeysLogged));
    qWarning().noquote() << "request keys that nothing reads, ignored" << request
                         << "keys=" << quoted.join(QStringLiteral(", "));
}

} // namespace quarnel::api::ipc
