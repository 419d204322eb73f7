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

namespace quarnel::api::http {

namespace {

void setError(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
}

// A whole JSON number within the 32-bit signed range.
bool isPortNumber(const QJsonValue& value)
{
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

    const QJsonObject api = doc.object().value(QStringLiteral("api")).toObject();
    const QJsonObject section = api.value(QStringLiteral("http")).toObject();
    if (section.isEmpty())
        return true;

    out->sectionPresent = true;
    const QJsonValue enabled = section.value(QStringLiteral("enabled"));
    out->enabled = enabled.isBool() && enabled.toBool();
    if (!enabled.isBool() && !enabled.isUndefined())
        out->enabledNotBoolean = QString::fromUtf8(core::files::jsonText(enabled));
    const QJsonValue bind = section.value(QStringLiteral("bind"));
    out->bindHost = bind.toString();
    if (out->bindHost.isEmpty())
        out->bindHost = QStringLiteral("127.0.0.1");
    if (!bind.isString() && !bind.isUndefined()) {
        out->replacedValues.append({.file = configPath, .key = QStringLiteral("api.http.bind"), .given = bind,
                                    .used = out->bindHost, .why = QStringLiteral("not a text")});
    }
    const QJsonValue port = section.value(QStringLiteral("port"));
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
    const QJsonArray originList = origins.toArray();
    for (qsizetype i = 0; i < originList.size(); ++i) {
        const QJsonValue origin = originList.at(i);
        if (origin.isString() && !origin.toString().isEmpty()) {
            out->allowedOrigins.append(origin.toString());
            continue;
        }
        out->replacedValues.append({.file = configPath, .key = QStringLiteral("api.http.allowedOrigins[%1]").arg(i),
                                    .given = origin, .why = QStringLiteral("not a non-empty text")});
    }
    return true;
}

QStringList restApiHttpSectionKeys()
{
    return {QStringLiteral("enabled"), QStringLiteral("bind"), QStringLiteral("port"),
            QStringLiteral("allowedOrigins")};
}

} // namespace quarnel::api::http
