#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace quarnel::core::logging {

// The bare name of a function from the compiler's pretty signature:
// "bool quarnel::device_bus::DeviceBus::initialize(const QJsonObject&)" gives "initialize"; the call
// operator of a lambda gives "operator()", not the function that holds the lambda.
QString bareFunctionName(const char* prettyFunction);

// One log line: "[" base name of the source file "/" bare function name "] " message.
QString formatLogLine(const QMessageLogContext& context, const QString& message);

// The text quoted and escaped as a log line's string values are, for a line put together
// beforehand.
QString quotedForLog(const QString& text);

// Routes every Qt log message of the process through formatLogLine to standard error.
void installLogHandler();

// Tests (and only tests) see the finished lines; an empty function restores standard error.
using LogSink = std::function<void(QtMsgType, const QString& line)>;
void setLogSinkForTesting(LogSink sink);

} // namespace quarnel::core::logging
