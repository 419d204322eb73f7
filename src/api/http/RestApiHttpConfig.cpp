/*
 * Reads the "api" -> "http" section of the daemon configuration file into
 * RestApiHttpListenOptions, starting from the struct's defaults on each call. A missing file or an
 * empty section succeeds and keeps those defaults. Only a null output, an empty path, an
 * unreadable file or text that is not a JSON object fails, with a code in `error`. A wrongly typed
 * value is recorded in the options for the caller to report and its default stands; a section that
 * is not an object ends reading there.
 */
#include "api/http/RestApiHttpConfig.h"

#include "core/files/JsonFileReader.h"
#include "core/files/JsonFileWriter.h"
#include "core/files/JsonParser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>
#include <utility>

namespace quarnel::api::http {

namespace {

// `error` may be null, in which case the code is dropped.
void setError(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
}

// A whole JSON number within the 32-bit signed range.
bool isPortNumber(const QJsonValue& value)
{
    // 8080 passes; 8080.5 fails the trunc test, 1e10 fails the range, and NaN or infinity fail
    // isfinite. No 1 to 65535 check is made here.
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return std::isfinite(d) && std::trunc(d) == d && d >= double(std::numeric_limits<qint32>::min())
        && d <= double(std::numeric_limits<qint32>::max());
}

} // namespace

bool loadRestApiHttpListenOptions(const QString& configPath, RestApiHttpListenOptions* out, QString* error)
{
    if (!out) {
        setError(error, "null_output");
        return false;
    }
    *out = RestApiHttpListenOptions{};
    if (configPath.isEmpty()) {
        setError(error, "config_path_empty");
        return false;
    }
    // A missing file is success, with sectionPresent still false.
    if (!QFile::exists(configPath))
        return true;

    QByteArray text;
    if (!core::files::readJsonFileBytes(configPath, text, nullptr)) {
        setError(error, "config_open_failed");
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument doc = core::files::parseJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        setError(error, "config_json_invalid");
        return false;
    }

    // A section of another type holds no setting: HTTP stays off, and the start names what was there.
    const QJsonValue apiValue = doc.object().value(QStringLiteral("api"));
    // toObject of a missing or non-object "api" gives an empty object, so httpValue is then
    // undefined.
    const QJsonValue httpValue = apiValue.toObject().value(QStringLiteral("http"));
    // "api" is checked first, so a bad "api" is named itself rather than its child.
    for (const auto& [key, value] : {std::pair{QStringLiteral("api"), apiValue}, std::pair{QStringLiteral("api.http"), httpValue}}) {
        if (!value.isObject() && !value.isUndefined()) {
            out->sectionReplaced = core::files::ReplacedValue{
                .file = configPath, .key = key, .given = value, .why = QStringLiteral("not an object: HTTP disabled")};
            return true;
        }
    }
    const QJsonObject section = httpValue.toObject();
    // An "http" object with no keys counts as absent, like `{}`.
    if (section.isEmpty())
        return true;

    out->sectionPresent = true;
    const QJsonValue enabled = section.value(QStringLiteral("enabled"));
    // Only a JSON true enables; "true" or 1 leave HTTP off and are recorded below.
    out->enabled = enabled.isBool() && enabled.toBool();
    if (!enabled.isBool() && !enabled.isUndefined())
        out->enabledNotBoolean = QString::fromUtf8(core::files::jsonText(enabled));
    const QJsonValue bind = section.value(QStringLiteral("bind"));
    // The address parser skips blanks around an address, so the address served is the trimmed text:
    // the start names that one.
    out->bindHost = bind.toString().trimmed();
    // A non-string "bind" gives an empty toString, so it also falls back to the default address
    // here.
    if (out->bindHost.isEmpty())
        out->bindHost = QStringLiteral("127.0.0.1");
    QString bindWhy;
    if (!bind.isString() && !bind.isUndefined())
        bindWhy = QStringLiteral("not a text");
    else if (bind.isString() && bind.toString().trimmed().isEmpty())
        bindWhy = QStringLiteral("empty: the default address");
    else if (bind.isString() && bind.toString() != out->bindHost)
        bindWhy = QStringLiteral("blanks around the address dropped");
    if (!bindWhy.isEmpty()) {
        out->replacedValues.append({.file = configPath, .key = QStringLiteral("api.http.bind"), .given = bind,
                                    .used = out->bindHost, .why = bindWhy});
    }
    const QJsonValue port = section.value(QStringLiteral("port"));
    // 70000 is taken here as written.
    if (isPortNumber(port))
        out->port = static_cast<qint32>(port.toDouble());
    else if (!port.isUndefined())
        out->portIgnored = QString::fromUtf8(core::files::jsonText(port));
    const QJsonValue origins = section.value(QStringLiteral("allowedOrigins"));
    if (!origins.isArray() && !origins.isUndefined()) {
        // One origin written without its brackets is the likely slip; a browser on it would get 403.
        const QString why = QStringLiteral("not an array: no browser page may send POST, PATCH or DELETE");
        out->replacedValues.append({.file = configPath, .key = QStringLiteral("api.http.allowedOrigins"),
                                    .given = origins, .used = QJsonArray(), .why = why});
    }
    // toArray of a non-array is empty, so the loop below then reads nothing.
    const QJsonArray originList = origins.toArray();
    for (qsizetype i = 0; i < originList.size(); ++i) {
        const QJsonValue origin = originList.at(i);
        if (origin.isString() && !origin.toString().isEmpty()) {
            out->allowedOrigins.append(origin.toString());
            continue;
        }
        // A bad entry is left out under its index, such as allowedOrigins[2], and the entries
        // after it are still read.
        out->replacedValues.append({.file = configPath, .key = QStringLiteral("api.http.allowedOrigins[%1]").arg(i),
                                    .given = origin, .why = QStringLiteral("not a non-empty text")});
    }
    return true;
}

QStringList restApiHttpSectionKeys()
{
    // The same four keys the loader looks up in the section.
    return {QStringLiteral("enabled"), QStringLiteral("bind"), QStringLiteral("port"),
            QStringLiteral("allowedOrigins")};
}

} // namespace quarnel::api::http
