#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

// The one JSON reader of the daemon: its files, request bodies and command texts all go through it.
namespace quarnel::core::files {

// QJsonDocument::fromJson, except that every object holds each of its keys once, with the last value
// the text gives it, and finds each key that it lists.
//
// Qt 6.4's reader keeps a key that holds an escape as UTF-16 and one without as UTF-8, orders an
// object's keys by comparing the two, and looks keys up by UTF-16 unit. Between a character above
// U+FFFF and one in U+E000-U+FFFF those orders differ: a lookup misses a key that keys() lists, an
// insert adds that key a second time (and a writer stores both), and of a key the text holds twice the
// first value may be the one kept. So each key with a character beyond ASCII reaches Qt's reader with
// those characters escaped, which keeps every key as UTF-16.
//
// It also keeps a string without escapes as UTF-8 and makes the text of it dropping a U+FEFF at its
// start, taken for a byte-order mark; a string that holds an escape keeps every character. So a value
// that opens with U+FEFF reaches Qt's reader with that character escaped. Other strings that are
// values stay as they are.
//
// A text that does not parse gets the reader's error for the text as given, its offset included.
QJsonDocument parseJson(const QByteArray& text, QJsonParseError* error);

// The reader's message for a text that did not parse, with where the reader stopped: "<message> at line
// L column C (offset O)". Lines and columns count from 1, a column in characters; the offset is the
// reader's, in bytes. A text that parsed (into a document of the wrong shape) has no place to name: the
// reader's message alone.
QString parseErrorText(const QByteArray& text, const QJsonParseError& error);

// What a file's text holds when it is JSON, but not the one kind of value the file must hold (wanted:
// QJsonValue::Object or QJsonValue::Array), as the start names it after the path: "JSON, but an array,
// not an object"; "a number", "a text", "a boolean" or "null" for a single value of another kind. Empty
// when the text holds the kind wanted, or is no JSON (parseErrorText then says where it broke).
// document: parseJson's result for the text.
//
// Qt's reader takes only an object or an array as a whole text and refuses any other value as if it
// were no JSON ("illegal value" at its first character), so a text that did not parse is read once more
// as the one element of an array.
QString otherJsonKind(const QByteArray& text, const QJsonDocument& document, QJsonValue::Type wanted);

} // namespace quarnel::core::files
