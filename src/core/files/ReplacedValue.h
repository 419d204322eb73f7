#pragma once

#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

// How the readers of the daemon's files name, in a warning at load, a value they did not take as
// written. The reader keeps its own rule for what it does instead (stored files and peers rely on it);
// the warning lets a deployer see what the file asked for and what runs.
namespace quarnel::core::files {

// Readers fill it by designated initializers, naming only what applies.
struct ReplacedValue {
    QString file = {};      // the file's path; empty: not named
    QString entryKind = {}; // the entry the key belongs to ("node", "transform", "item"); empty: none
    QString entryId = {};
    QString key = {};       // within the entry, or dotted from the file's top ("pipeline.parseWorkerCount")
    QJsonValue given = {};
    QJsonValue used = QJsonValue::Undefined; // undefined: nothing takes its place (the value is left out)
    QString why = {};       // what is wrong with the given value: "not a JSON boolean", "above 64"
};

// The items of one warning line, after the caller's message, so that the line names the caller's
// function: file= <path> [<entryKind>= <entryId>] key= <key> given= <JSON> [used= <JSON>] (<why>).
// Texts are quoted as Qt quotes them; the values are compact JSON (jsonTextForLog).
QDebug operator<<(QDebug debug, const ReplacedValue& value);

// Takes the values of one object of a file by their JSON type. A value of another type gives the
// reader's fallback and is kept, with the file, the entry and the key, for one warning each; a missing
// key gives the fallback silently, as the file's format says.
class TypedValueReader {
public:
    // place: the file and the entry the object stands for; keyPrefix goes before every key
    // ("pipeline." for a section read from the file's top). The object must outlive the reader.
    explicit TypedValueReader(const QJsonObject& object, ReplacedValue place = {}, QString keyPrefix = {});

    // The value under key when it is of `type`, else `fallback`.
    QJsonValue take(const QString& key, QJsonValue::Type type, const QJsonValue& fallback);
    // Keeps a value that the reader replaces by a rule of its own (a bound, a whole number); an
    // undefined `used` says that the value is left out.
    void replace(const QString& key, const QJsonValue& given, const QJsonValue& used, const QString& why);

    const QList<ReplacedValue>& replaced() const { return m_replaced; }

private:
    const QJsonObject& m_object;
    ReplacedValue m_place;
    QString m_keyPrefix;
    QList<ReplacedValue> m_replaced;
};

// The value as compact JSON, so that the text "1" reads apart from the number 1, with its texts quoted
// as the log quotes them (core/logging/LogHandler.h), so that nothing in it breaks the line or hides
// in it; cut after maxCharacters with "...", so that a whole object in the wrong place does not flood
// the log or an answer. A refusal's reason quotes what was sent with it.
QString jsonTextForLog(const QJsonValue& value, qsizetype maxCharacters = 120);

// The keys of an object beyond `known`, each as "<where>.<key>" (the bare key where `where` is empty),
// in the object's order: for the one warning that lists every key of a file that no reader looks at.
QStringList unknownKeys(const QJsonObject& object, const QString& where, const QStringList& known);

// The items of the one warning that names a file's keys that nothing reads, after the caller's
// message ("keys that nothing reads, ignored"): file= <path> keys= <each quoted, comma-separated>.
struct UnreadKeys {
    QString file;
    QStringList keys;
};
QDebug operator<<(QDebug debug, const UnreadKeys& unread);

} // namespace quarnel::core::files
