#pragma once

#include "message_bus/pipeline/rules/DynamicRuleRegistry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace quarnel::api::ipc {

// Reads the keys of a command's params, or of an HTTP body that carries keys of its own, each by the
// JSON type it must have. An absent key gives nothing, so that the caller's default applies. A key
// given with a value of another type gives nothing either, and is a fault: taking the default in its
// place would report a change as made that was not. The first fault is kept as a reason for the client
// that names the key, the value given and what is needed ("\"scale\" is \"2\" where a number is
// needed"); the caller refuses the request with its own error code and this reason beside it.
//
// Every key asked for counts as read, present or not; the keys of the object that nothing asked for
// are the request's ignored keys (ignoredKeys), which answers list so that a misspelt key does not
// pass for an absent one.
class ParamReader {
public:
    explicit ParamReader(const QJsonObject& params);

    std::optional<QString> text(QLatin1String key);
    std::optional<double> number(QLatin1String key);
    std::optional<bool> boolean(QLatin1String key);
    std::optional<QJsonArray> array(QLatin1String key);
    std::optional<QJsonObject> object(QLatin1String key);

    // A whole number from 0 to 2^63 - 1: time spans, where a negative number or a fraction would be
    // taken as none.
    std::optional<qint64> nonNegativeWholeNumber(QLatin1String key);
    // A string that is not empty: ids and data-point paths, which have no default, so that their
    // absence is a fault too.
    QString nonEmptyText(QLatin1String key);
    // A composite key, plain decimal digits of a value from 1 to 2^64 - 1 (parseDecimalKey); 0, and a
    // fault, for anything else, absence included. keyText receives the string as given (empty for
    // another type), which answers and audit lines echo.
    quint64 compositeKey(QLatin1String key, QString* keyText);
    // A rule's scope from the top level: "endpointHash" a whole number within 64 bits (its low 32 bits
    // are the hash), "deviceId" a whole number within 32 bits, "stableKey" a string; each one absent
    // matches anything.
    message_bus::pipeline::RuleScope scope();

    // Records a fault for a value that has the right type but is refused, unless one was recorded.
    void refuse(QLatin1String key, const char* needed);
    void refuse(const QString& key, const QString& needed);

    // Counts a key that the caller looks at by other means as read.
    void markRead(QLatin1String key);
    // The keys of the object that nothing asked for, in the object's order.
    QStringList ignoredKeys() const;

    bool ok() const { return m_reason.isEmpty(); }
    // Empty while there is no fault.
    const QString& reason() const { return m_reason; }

private:
    // True when the key is present and `takes` its value; a fault when it is present and does not.
    bool given(QLatin1String key, bool (*takes)(const QJsonValue&), const char* needed);

    QJsonObject m_params;
    QString m_reason;
    QStringList m_read;
};

// Lists the keys in the answer under "ignoredKeys", after any it lists already; no keys, no change.
void listIgnoredKeys(QJsonObject* answer, const QStringList& keys);
inline QJsonObject withIgnoredKeys(QJsonObject answer, const QStringList& keys)
{
    listIgnoredKeys(&answer, keys);
    return answer;
}
// Names them in the log beside `request` (what was asked, as the log shows it:
// "action= add_transform_rule"); no keys, no line. Called once per request, by whoever serves it:
// a look at the request that does not serve it (the listener's weighing) logs nothing. The line
// names the first kIgnoredKeysLogged keys, each cut as clientTextForLog cuts it, and how many more
// there were; past a few lines a second such lines are left out and counted (LineBudget).
inline constexpr qsizetype kIgnoredKeysLogged = 8;
void logIgnoredKeys(const QStringList& keys, const QString& request);

} // namespace quarnel::api::ipc
