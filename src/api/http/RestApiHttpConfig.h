#pragma once

#include "core/files/ReplacedValue.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace quarnel::api::http {

// The "api" -> "http" section of the daemon configuration file, as the HTTP server reads it at
// every start.
struct RestApiHttpListenOptions {
    // The file holds an "api" -> "http" object with at least one key.
    bool sectionPresent = false;
    // "api" or "api" -> "http" is there but not an object ("on", []): no section, and the start says
    // so with this value.
    std::optional<core::files::ReplacedValue> sectionReplaced;
    bool enabled = false;
    // "enabled" as the file writes it, when it is there but not a JSON boolean ("\"true\"", "1",
    // "null"); empty otherwise. HTTP stays off then, and the start says why.
    QString enabledNotBoolean;
    // "bind" without the blanks around it; "127.0.0.1" when the section is present and "bind" is
    // missing, not a string or empty.
    QString bindHost;
    // Any whole number in the 32-bit range; only a start checks it against 1 to 65535.
    qint32 port = 18080;
    // "port" as the file writes it, when it is there but not a whole JSON number in the 32-bit range
    // ("\"8080\"", "8080.5", "null"); empty otherwise. The default port stands then, and the start
    // says why.
    QString portIgnored;
    // Browser origins ("scheme://host[:port]", compared exactly) whose pages may send POST, PATCH
    // and DELETE requests. The API has no authentication, so by default no page may change
    // anything; programs that send no Origin header are not affected.
    QStringList allowedOrigins;
    // The values of "bind" and "allowedOrigins" not taken as written (a "bind" that is empty or has
    // blanks around it included); a start that serves warns with each.
    QList<core::files::ReplacedValue> replacedValues;
};

// The keys of the "api" -> "http" section that loadRestApiHttpListenOptions reads.
QStringList restApiHttpSectionKeys();

// Fills `out` from the file at `configPath`. True when the file was read or does not exist (the
// section then counts as absent); false with a code in `error` (when not null): "null_output",
// "config_path_empty", "config_open_failed" or "config_json_invalid". A failed load leaves the
// defaults in `out`.
bool loadRestApiHttpListenOptions(const QString& configPath, RestApiHttpListenOptions* out, QString* error);

} // namespace quarnel::api::http
