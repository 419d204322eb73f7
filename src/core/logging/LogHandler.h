#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace quarnel::core::logging {

// The bare name of a function from the compiler's pretty signature:
// "bool quarnel::device_bus::DeviceBus::initialize(const QJsonObject&)" gives "initialize"; the call
// operator of a lambda gives "operator()", not the function that holds the lambda.
QString bareFunctionName(const char* prettyFunction);

// One log line: "[" base name of the source file "/" bare function name "] " message, with the line
// and paragraph separators (U+2028, U+2029) escaped as "\u2028" and "\u2029", so that a line is one
// line for every reader.
QString formatLogLine(const QMessageLogContext& context, const QString& message);

// The text quoted and escaped as a log line's string values are, for a line put together beforehand
// and for whatever quotes a value for a reader (a refusal's reason): control characters (C0, DEL,
// C1), invisible formats, lone surrogates and the separators U+2028 and U+2029 as "\uXXXX".
QString quotedForLog(const QString& text);

// Routes every Qt log message of the process through formatLogLine to standard error.
void installLogHandler();

// Tests (and only tests) see the finished lines; an empty function restores standard error. Every
// LineBudget is full again, so that what a test sees does not hang on what the tests before it logged.
using LogSink = std::function<void(QtMsgType, const QString& line)>;
void setLogSinkForTesting(LogSink sink);

} // namespace quarnel::core::logging
