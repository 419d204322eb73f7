#pragma once

#include "api/ipc_dbus/CommandDispatcher.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The request and reply envelopes of the command protocol and the checks that both receivers (the
// D-Bus method and the HTTP command route) run before a command reaches the dispatcher.
namespace quarnel::api::ipc {

// Limits on a command text. A deeper text could still be parsed (Qt's parser takes 1024 levels), but
// the rules file wraps a stored condition in three more levels, and a file that cannot be read back
// loses every rule at the next start. Every text accepted within these limits round-trips.
inline constexpr qsizetype kMaxCommandTextBytes = 1024 * 1024;
inline constexpr int kMaxCommandNesting = 64;

// A JSON object from UTF-8 text within the two limits above; false for anything else (not JSON, not
// UTF-8, not an object, too large, nested too deeply), with why in `reason` when given, a phrase that
// reads after "the request is" or "the body is" ("not JSON: illegal value at offset 3"). Also for
// bodies that routes hand to the dispatcher as params.
bool parseCommandObject(const QByteArray& utf8, QJsonObject* object, QString* reason = nullptr);

struct CommandRequest {
    QString id;     // "id" when it is a string
    QString action; // "action" when it is a string
    QJsonObject params;
    // Keys of the envelope beside these three; the reply lists them with the params' own
    // (listIgnoredKeys on the dispatcher's data).
    QStringList ignoredKeys;
};

// The receivers' checks: false with the refusal (4000 "invalid_json", or 4003 "invalid_action" for a
// missing, non-string or empty action; each with a "reason" in its data, 4003 also with the
// "validActions") when the command must not reach the dispatcher. The request's
// id is filled whenever the text was an object, so a 4003 reply still echoes it. Keys of the envelope
// that nothing reads are listed under "ignoredKeys" in a 4003 refusal's data. Nothing is logged: the
// listener reads a command to weigh it, and once more for each time it is weighed again, before the
// route serves it.
bool readCommandRequest(const QByteArray& utf8, CommandRequest* request, DispatchResult* refusal);

// The envelope's keys that nothing reads, logged (logIgnoredKeys): by the receiver that serves the
// request, once, whether the command reaches the dispatcher or not.
void logIgnoredEnvelopeKeys(const CommandRequest& request);

// {"code", "data", "id", "message"}
QJsonObject commandReply(const DispatchResult& result, const QString& id);

// A receiver's whole path: checks, dispatch, reply envelope.
QJsonObject executeCommandText(const CommandDispatcher& dispatcher, const QByteArray& utf8);

} // namespace quarnel::api::ipc
