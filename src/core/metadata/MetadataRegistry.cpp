/*
 * Reads a JSON metadata dictionary into a hash keyed by metadata id, and writes entries back out
 * as JSON objects. loadFromFile clears the previous state, reads the file's bytes and checks that
 * they hold a JSON object, then records the file's catalogVersion. It passes each object in the
 * "metadatas" array through parseOne, which fills missing or mistyped fields with defaults.
 * Entries without an id are dropped, and entries without their own version take the file's.
 * findById, list and the other getters only read the hash that the last load left.
 */
#include "core/metadata/MetadataRegistry.h"

#include "core/files/JsonFileReader.h"
#include "core/files/JsonParser.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace quarnel::core::metadata {

using models::DataDomain;
using models::DataType;
using models::MetadataDef;

namespace {

DataDomain parseDomain(const QString& text)
{
    // Trimmed and upper-cased first, so " monitor_data " gives MONITOR_DATA; empty or unmatched
    // text gives UNKNOWN.
    const QString name = text.trimmed().toUpper();
    if (name == QLatin1String("PROCESS_PARAM"))
        return DataDomain::PROCESS_PARAM;
    if (name == QLatin1String("CONTROL_CMD"))
        return DataDomain::CONTROL_CMD;
    if (name == QLatin1String("MONITOR_DATA"))
        return DataDomain::MONITOR_DATA;
    if (name == QLatin1String("MANAGE_DATA"))
        return DataDomain::MANAGE_DATA;
    return DataDomain::UNKNOWN;
}

// The dictionary's fallback for unknown type text is FLOAT64 (the profile catalogue's is INT32).
DataType parseDataType(const QString& text)
{
    return models::dataTypeFromName(text).value_or(DataType::FLOAT64);
}

QString domainToString(DataDomain domain)
{
    return models::dataDomainToString(domain);
}

QString dataTypeToString(DataType type)
{
    const QString name = models::dataTypeName(type);
    // An empty name from dataTypeName is written as "FLOAT64", the same name parseDataType falls
    // back to.
    return name.isEmpty() ? QStringLiteral("FLOAT64") : name;
}

QString stringOr(const QJsonObject& object, QLatin1String key, const QString& fallback = QString())
{
    // Any non-string value, or a missing key, gives the fallback: {"unit": 5} reads as an empty
    // unit.
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

double numberOr(const QJsonObject& object, QLatin1String key, double fallback)
{
    // Only a JSON number counts; a quoted "3.5" gives the fallback.
    const QJsonValue value = object.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

QJsonObject toJsonObject(const MetadataDef& def)
{
    QJsonObject object{
        {QStringLiteral("metadataId"), def.metadataId},
        {QStringLiteral("name"), def.name},
        {QStringLiteral("description"), def.description},
        {QStringLiteral("domain"), domainToString(def.domain)},
        {QStringLiteral("semanticType"), dataTypeToString(def.semanticType)},
        {QStringLiteral("unit"), def.unit},
        {QStringLiteral("minValue"), def.minValue},
        {QStringLiteral("maxValue"), def.maxValue},
        {QStringLiteral("deadband"), def.deadband},
        {QStringLiteral("isWriteable"), def.isWriteable},
    };
    // The two optional fields are written only when they are non-empty; every other field is
    // always present.
    if (!def.recordStatus.isEmpty())
        object.insert(QStringLiteral("recordStatus"), def.recordStatus);
    if (!def.entryCatalogVersion.isEmpty())
        object.insert(QStringLiteral("entryCatalogVersion"), def.entryCatalogVersion);
    return object;
}

} // namespace

bool MetadataRegistry::loadFromFile(const QString& filePath)
{
    // The previous contents go first: a failed load must leave the catalogue empty, not stale.
    m_lastError.clear();
    m_defsById.clear();
    m_catalogVersion.clear();

    QByteArray bytes;
    QString readError;
    if (!files::readJsonFileBytes(filePath, bytes, &readError)) {
        m_lastError = QStringLiteral("failed to open metadata file: %1 (%2)").arg(filePath, readError);
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = files::parseJson(bytes, &parseError);
    // The kind check runs before the parse-error check, so when otherJsonKind reports something,
    // its message is the one stored.
    if (const QString other = files::otherJsonKind(bytes, document, QJsonValue::Object); !other.isEmpty()) {
        m_lastError = QStringLiteral("metadata file is %1").arg(other);
        return false;
    }
    if (parseError.error != QJsonParseError::NoError) {
        m_lastError = QStringLiteral("invalid metadata json: %1").arg(parseError.errorString());
        return false;
    }

    const QJsonObject root = document.object();
    m_catalogVersion = stringOr(root, QLatin1String("catalogVersion"));

    const QJsonArray entries = root.value(QLatin1String("metadatas")).toArray();
    // Elements that are not objects are skipped without an error.
    for (const QJsonValue& element : entries) {
        if (!element.isObject())
            continue;
        std::optional<MetadataDef> def = parseOne(element.toObject());
        if (!def || def->metadataId.isEmpty())
            continue;
        // An entry's own version wins; otherwise it takes the file's, which is empty when the file
        // has none.
        if (def->entryCatalogVersion.isEmpty())
            def->entryCatalogVersion = m_catalogVersion;
        const QString id = def->metadataId;
        // QHash::insert replaces, so a later entry with the same id overrides the earlier one
        // whole.
        m_defsById.insert(id, std::move(*def));
    }

    // This fails even after a clean parse; m_catalogVersion keeps the file's value on this path.
    if (m_defsById.isEmpty()) {
        m_lastError = QStringLiteral("metadata file contains no valid entries");
        return false;
    }
    return true;
}

const MetadataDef* MetadataRegistry::findById(const QString& metadataId) const
{
    const auto it = m_defsById.constFind(metadataId);
    // Points into the hash's own storage, so it is valid only until the next loadFromFile clears
    // it.
    return it == m_defsById.cend() ? nullptr : &it.value();
}

QJsonArray MetadataRegistry::list() const
{
    QJsonArray array;
    for (const MetadataDef& def : m_defsById)
        array.append(toJsonObject(def));
    return array;
}

const QString& MetadataRegistry::lastError() const
{
    return m_lastError;
}

const QString& MetadataRegistry::catalogVersion() const
{
    return m_catalogVersion;
}

bool MetadataRegistry::empty() const
{
    return m_defsById.isEmpty();
}

std::optional<MetadataDef> MetadataRegistry::parseOne(const QJsonObject& object)
{
    MetadataDef def;
    def.metadataId = stringOr(object, QLatin1String("metadataId"));
    def.name = stringOr(object, QLatin1String("name"));
    def.description = stringOr(object, QLatin1String("description"));
    def.domain = parseDomain(stringOr(object, QLatin1String("domain")));
    def.semanticType = parseDataType(stringOr(object, QLatin1String("semanticType")));
    def.unit = stringOr(object, QLatin1String("unit"));
    // Absent bounds are both 0.0, and no check here makes minValue at most maxValue.
    def.minValue = numberOr(object, QLatin1String("minValue"), 0.0);
    def.maxValue = numberOr(object, QLatin1String("maxValue"), 0.0);
    def.deadband = numberOr(object, QLatin1String("deadband"), 0.0);
    const QJsonValue writeable = object.value(QLatin1String("isWriteable"));
    // Only a JSON true sets the flag; "true" as a string or 1 as a number reads as false.
    def.isWriteable = writeable.isBool() && writeable.toBool();
    // The fallback is the field's own initial value, so an absent or non-string recordStatus keeps
    // MetadataDef's default.
    def.recordStatus = stringOr(object, QLatin1String("recordStatus"), def.recordStatus);
    def.entryCatalogVersion = stringOr(object, QLatin1String("entryCatalogVersion"));
    return def;
}

} // namespace quarnel::core::metadata
