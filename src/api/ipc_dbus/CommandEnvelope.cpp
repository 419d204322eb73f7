/*
 * Turns the raw bytes of one command into a reply envelope. parseCommandObject checks size, then
 * nesting, then emptiness, and only then parses. readCommandRequest builds on it to read id,
 * action and params, refusing with 4000 or 4003. executeCommandText chains reading, logging of
 * envelope keys that nothing reads, dispatch and reply, and adds those keys to the dispatcher's
 * data.
 */
#include "api/ipc_dbus/CommandEnvelope.h"

#include "api/ipc_dbus/ParamReader.h"
#include "core/files/JsonParser.h"
#include "core/files/ReplacedValue.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace quarnel::api::ipc {

namespace {

// Deepest nesting of arrays and objects in the text, counted up to the first level beyond the limit.
// Brackets inside strings do not count. Text that is not JSON is left to the parser.
bool nestingWithin(const QByteArray& text, int limit)
{
    // A stray closer can drive depth below zero; the scan does not stop for it, and the parser
    // refuses such text later.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Inside a string a backslash marks the next character, so the quote in \" does not end
        // the string and brackets after it are still skipped.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // Only openers are checked: with limit 1, "[[1]]" fails at its second '[', where depth
            // reaches 2.
            if (++depth > limit)
                return false;
            break;
        case ']':
        case '}': --depth; break;
        default: break;
        }
    }
    return true;
}

} // namespace

bool parseCommandObject(const QByteArray& utf8, QJsonObject* object, QString* reason)
{
    const auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    // Size comes first, so neither the nesting scan nor the parser runs over more than
    // kMaxCommandTextBytes.
    if (utf8.size() > kMaxCommandTextBytes)
        return refuse(QStringLiteral("%1 bytes, more than %2").arg(utf8.size()).arg(kMaxCommandTextBytes));
    // Deep text is refused before the parser sees it.
    if (!nestingWithin(utf8, kMaxCommandNesting))
        return refuse(QStringLiteral("nested deeper than %1 levels of arrays and objects").arg(kMaxCommandNesting));
    // Text of blanks alone gets its own reason instead of the parser's error.
    if (utf8.trimmed().isEmpty())
        return refuse(QStringLiteral("empty, not a JSON object"));
    // The parser refuses bytes that are not UTF-8, inside strings and out.
    QJsonParseError error;
    const QJsonDocument document = core::files::parseJson(utf8, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    // The parser takes nothing but an object or an array for a document.
    if (!document.isObject())
        return refuse(QStringLiteral("JSON, but an array, not an object"));
    if (object)
        *object = document.object();
    return true;
}

bool readCommandRequest(const QByteArray& utf8, CommandRequest* request, DispatchResult* refusal)
{
    CommandRequest parsed;
    QJsonObject envelope;
    // The partial request is handed out even on refusal, so an id read before a 4003 is echoed; on
    // 4000 it is still empty.
    const auto refuse = [&](qint32 code, QJsonObject data) {
        if (refusal)
            *refusal = DispatchResult{code, resultMessage(code), std::move(data)};
        if (request)
            *request = std::move(parsed);
        return false;
    };
    QString reason;
    if (!parseCommandObject(utf8, &envelope, &reason))
        return refuse(InvalidJson, QJsonObject{{QStringLiteral("reason"), QStringLiteral("the request is ") + reason}});
    // toString gives an empty string for any non-string value, so a numeric id is not echoed and a
    // non-string action falls to the 4003 below.
    parsed.id = envelope.value(QLatin1String("id")).toString();
    parsed.action = envelope.value(QLatin1String("action")).toString();
    // A params value that is not an object becomes an empty object.
    parsed.params = envelope.value(QLatin1String("params")).toObject();
    parsed.ignoredKeys = core::files::unknownKeys(
        envelope, QString(), {QStringLiteral("id"), QStringLiteral("action"), QStringLiteral("params")});
    if (parsed.action.isEmpty()) {
        ParamReader read(envelope);
        read.refuse(QLatin1String("action"), kActionNeeded);
        QJsonObject data{{QStringLiteral("reason"), read.reason()}, {QStringLiteral("validActions"), actionNames()}};
        listIgnoredKeys(&data, parsed.ignoredKeys);
        return refuse(InvalidAction, std::move(data));
    }
    if (request)
        *request = std::move(parsed);
    return true;
}

void logIgnoredEnvelopeKeys(const CommandRequest& request)
{
    logIgnoredKeys(request.ignoredKeys, QStringLiteral("command envelope"));
}

QJsonObject commandReply(const DispatchResult& result, const QString& id)
{
    return QJsonObject{
        {QStringLiteral("code"), result.code},
        {QStringLiteral("data"), result.data},
        {QStringLiteral("id"), id},
        {QStringLiteral("message"), result.message},
    };
}

QJsonObject executeCommandText(const CommandDispatcher& dispatcher, const QByteArray& utf8)
{
    CommandRequest request;
    DispatchResult refusal;
    // Ignored keys are logged before the result is checked, so they are logged once whether or not
    // the command is dispatched.
    const bool read = readCommandRequest(utf8, &request, &refusal);
    logIgnoredEnvelopeKeys(request);
    if (!read)
        return commandReply(refusal, request.id);
    DispatchResult result = dispatcher.dispatch(request.action, request.params);
    // The envelope's ignored keys join those the dispatcher listed for the params.
    listIgnoredKeys(&result.data, request.ignoredKeys);
    return commandReply(result, request.id);
}

} // namespace quarnel::api::ipc
