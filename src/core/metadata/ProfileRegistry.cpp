#include "core/metadata/ProfileRegistry.h"

#include "core/files/JsonFileReader.h"
#include "core/files/JsonParser.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringView>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quarnel::core::metadata {

using models::DataPointMapping;
using models::DataType;
using models::DeviceDataProfile;
using models::Endianness;

namespace {

const QString kAnyDevice = QStringLiteral("*");

// Already-normal text (the pipeline always passes "modbus_rtu") comes back shared, without a copy:
// Qt's trimmed() and toLower() return their source when there is nothing to change.
QString normalizedProtocol(const QString& protocol)
{
    return protocol.trimmed().toLower();
}

QString dataTypeToString(DataType type)
{
    const QString name = models::dataTypeName(type);
    return name.isEmpty() ? QStringLiteral("INT32") : name;
}

QString endiannessToString(Endianness order)
{
    switch (order) {
    case Endianness::LittleEndian:
    case Endianness::BigEndianByteSwap: return models::endiannessName(order);
    case Endianness::BigEndian: break;
    }
    return QStringLiteral("BIG_ENDIAN");
}

QString stringOr(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// A whole number within the signed 32-bit range; fractions, larger numbers and non-numbers are absent.
std::optional<qint32> wholeInt32(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!(number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max())
        || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<qint32>(number);
}

QJsonObject mappingToJsonObject(const DataPointMapping& mapping)
{
    return QJsonObject{
        {QStringLiteral("pointId"), mapping.pointId},
        {QStringLiteral("metadataId"), mapping.metadataId},
        // As an unsigned value: an unset address is written 4294967295, which reads back as unset.
        {QStringLiteral("registerAddress"), static_cast<qint64>(mapping.registerAddress)},
        {QStringLiteral("byteOffset"), static_cast<int>(mapping.byteOffset)},
        {QStringLiteral("byteLength"), static_cast<int>(mapping.byteLength)},
        {QStringLiteral("bitOffset"), static_cast<int>(mapping.bitOffset)},
        {QStringLiteral("endianness"), endiannessToString(mapping.endianness)},
        {QStringLiteral("rawType"), dataTypeToString(mapping.rawType)},
        {QStringLiteral("scaleFactor"), mapping.scaleFactor},
        {QStringLiteral("offsetFactor"), mapping.offsetFactor},
        {QStringLiteral("expression"), mapping.expression},
    };
}

QJsonObject profileToJsonObject(const DeviceDataProfile& profile)
{
    QJsonArray mappings;
    for (const DataPointMapping& mapping : profile.mappings)
        mappings.append(mappingToJsonObject(mapping));
    return QJsonObject{
        {QStringLiteral("deviceId"), profile.deviceId},
        {QStringLiteral("protocol"), profile.protocol},
        {QStringLiteral("mappings"), mappings},
    };
}

// The text of makeKey, built in place so that a lookup costs no heap allocation: lookups run once for
// every unmapped register of every frame. Longer keys than the buffer holds fall back to the heap.
class LookupKey {
public:
    LookupKey(QStringView deviceId, QStringView protocol)
    {
        const qsizetype length = deviceId.size() + 2 + protocol.size();
        if (length > kCapacity) {
            m_key = deviceId.toString() + QLatin1String("::") + protocol.toString();
            return;
        }
        char16_t* out = m_buffer;
        out = std::copy(deviceId.utf16(), deviceId.utf16() + deviceId.size(), out);
        *out++ = u':';
        *out++ = u':';
        std::copy(protocol.utf16(), protocol.utf16() + protocol.size(), out);
        m_key = QString::fromRawData(reinterpret_cast<const QChar*>(m_buffer), length);
    }

    LookupKey(const LookupKey&) = delete;
    LookupKey& operator=(const LookupKey&) = delete;

    // Valid only while this object lives: it may point into m_buffer.
    const QString& text() const { return m_key; }

private:
    static constexpr qsizetype kCapacity = 64;
    char16_t m_buffer[kCapacity];
    QString m_key;
};

// Decimal text of a non-negative device id, in caller storage.
QStringView decimalText(qint32 value, char16_t (&buffer)[12])
{
    char16_t* end = buffer + 12;
    char16_t* begin = end;
    quint32 rest = static_cast<quint32>(value);
    do {
        *--begin = static_cast<char16_t>(u'0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    return QStringView(begin, end - begin);
}

} // namespace

ProfileRegistry::ProfileRegistry()
    : m_snapshot(std::make_shared<const Snapshot>())
{
}

ProfileRegistry& ProfileRegistry::instance()
{
    static ProfileRegistry registry;
    return registry;
}

std::shared_ptr<const ProfileRegistry::Snapshot> ProfileRegistry::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    return m_snapshot;
}

void ProfileRegistry::publish(std::shared_ptr<const Snapshot> next)
{
    std::shared_ptr<const Snapshot> previous;
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        previous = std::exchange(m_snapshot, std::move(next));
    }
    m_generation.fetch_add(1, std::memory_order_release);
    // The old contents are freed here, outside the lock, unless a reader still holds them.
}

std::shared_ptr<ProfileRegistry::Snapshot> ProfileRegistry::buildFromFile(const QString& filePath)
{
    auto next = std::make_shared<Snapshot>();
    const auto fail = [&](QString error) {
        next->profilesByKey.clear();
        next->lastError = std::move(error);
        return next;
    };

    QByteArray bytes;
    QString readError;
    if (!files::readJsonFileBytes(filePath, bytes, &readError))
        return fail(QStringLiteral("failed to open profile file: %1 (%2)").arg(filePath, readError));

    QJsonParseError parseError;
    const QJsonDocument document = files::parseJson(bytes, &parseError);
    if (const QString other = files::otherJsonKind(bytes, document, QJsonValue::Object); !other.isEmpty())
        return fail(QStringLiteral("profile file is %1").arg(other));
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("invalid profile json: %1").arg(parseError.errorString()));

    const QJsonObject root = document.object();
    next->catalogVersion = stringOr(root, QLatin1String("catalogVersion"));

    const QJsonArray profiles = root.value(QLatin1String("profiles")).toArray();
    for (const QJsonValue& element : profiles) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        DeviceDataProfile profile;
        profile.deviceId = stringOr(object, QLatin1String("deviceId"));
        profile.protocol = normalizedProtocol(stringOr(object, QLatin1String("protocol")));
        const QJsonArray mappings = object.value(QLatin1String("mappings")).toArray();
        for (const QJsonValue& mappingValue : mappings) {
            if (!mappingValue.isObject())
                continue;
            if (std::optional<DataPointMapping> mapping = parseMapping(mappingValue.toObject()))
                profile.mappings.append(std::move(*mapping));
        }
        if (profile.deviceId.isEmpty() || profile.protocol.isEmpty() || profile.mappings.isEmpty())
            continue;
        // A later profile with the same key replaces the earlier one whole; mappings are not merged.
        StoredProfile stored;
        stored.matchRegisters.reserve(profile.mappings.size());
        for (const DataPointMapping& mapping : profile.mappings)
            stored.matchRegisters.push_back(matchedModbusRegister(mapping));
        const QString key = makeKey(profile.deviceId, profile.protocol);
        stored.profile = std::move(profile);
        next->profilesByKey.insert(key, std::move(stored));
    }

    if (next->profilesByKey.isEmpty())
        return fail(QStringLiteral("profile file contains no valid entries"));
    return next;
}

bool ProfileRegistry::loadFromFile(const QString& filePath)
{
    std::lock_guard<std::mutex> loadLock(m_loadMutex);
    // Built aside and published whole: readers keep the previous snapshot until then, and a failed load
    // publishes an empty one rather than leaving stale profiles behind.
    std::shared_ptr<Snapshot> next = buildFromFile(filePath);
    const bool loaded = next->lastError.isEmpty();
    publish(std::move(next));
    return loaded;
}

bool ProfileRegistry::reloadFromFile(const QString& filePath, QString* error)
{
    std::lock_guard<std::mutex> loadLock(m_loadMutex);
    std::shared_ptr<Snapshot> next = buildFromFile(filePath);
    if (!next->lastError.isEmpty()) {
        if (error)
            *error = next->lastError;
        return false;
    }
    publish(std::move(next));
    return true;
}

std::shared_ptr<const DeviceDataProfile> ProfileRegistry::find(const QString& deviceId,
                                                               const QString& protocol) const
{
    std::shared_ptr<const Snapshot> current = snapshot();
    const StoredProfile* stored = findIn(*current, deviceId, normalizedProtocol(protocol));
    if (!stored)
        return nullptr;
    // Shares ownership of the whole snapshot, so the profile outlives a reload for as long as it is held.
    return std::shared_ptr<const DeviceDataProfile>(std::move(current), &stored->profile);
}

const ProfileRegistry::StoredProfile* ProfileRegistry::findIn(const Snapshot& snapshot, const QString& deviceId,
                                                 const QString& normalizedProtocol)
{
    const auto& profiles = snapshot.profilesByKey;
    auto it = profiles.constFind(LookupKey(deviceId, normalizedProtocol).text());
    if (it == profiles.cend())
        it = profiles.constFind(LookupKey(kAnyDevice, normalizedProtocol).text());
    return it == profiles.cend() ? nullptr : &it.value();
}

QJsonArray ProfileRegistry::list() const
{
    const std::shared_ptr<const Snapshot> current = snapshot();
    QJsonArray array;
    for (const StoredProfile& stored : current->profilesByKey)
        array.append(profileToJsonObject(stored.profile));
    return array;
}

QJsonArray ProfileRegistry::listByDeviceId(const QString& deviceId) const
{
    const std::shared_ptr<const Snapshot> current = snapshot();
    QJsonArray array;
    for (const StoredProfile& stored : current->profilesByKey) {
        if (stored.profile.deviceId == deviceId)
            array.append(profileToJsonObject(stored.profile));
    }
    return array;
}

QString ProfileRegistry::lastError() const
{
    return snapshot()->lastError;
}

QString ProfileRegistry::catalogVersion() const
{
    return snapshot()->catalogVersion;
}

bool ProfileRegistry::empty() const
{
    return snapshot()->profilesByKey.isEmpty();
}

std::optional<ProfileModbusRegisterHit> ProfileRegistry::findModbusRegisterMapping(
    qint32 runtimeDeviceId, const QString& protocol, quint16 registerAddress) const
{
    if (protocol.isEmpty())
        return std::nullopt;

    // One lock per call: everything below reads this one immutable snapshot.
    const std::shared_ptr<const Snapshot> current = snapshot();
    const auto& profiles = current->profilesByKey;
    if (profiles.isEmpty())
        return std::nullopt;
    const QString normalized = normalizedProtocol(protocol);

    const auto firstHit = [registerAddress](const StoredProfile& stored)
        -> std::optional<ProfileModbusRegisterHit> {
        const std::vector<quint32>& registers = stored.matchRegisters;
        const auto match = std::find(registers.cbegin(), registers.cend(), quint32(registerAddress));
        if (match == registers.cend())
            return std::nullopt;
        const DataPointMapping& mapping = stored.profile.mappings.at(match - registers.cbegin());
        ProfileModbusRegisterHit hit;
        hit.domPath = mapping.pointId;
        hit.scale = mapping.scaleFactor;
        hit.offset = mapping.offsetFactor;
        hit.metadataId = mapping.metadataId;
        hit.pointId = mapping.pointId;
        return hit;
    };

    // The device's own profile first. When it has none, find's "*" fallback would scan the "*" profile
    // here and again below with the same outcome, so only the exact key is tried.
    if (runtimeDeviceId >= 0) {
        char16_t digits[12];
        const auto own = profiles.constFind(LookupKey(decimalText(runtimeDeviceId, digits), normalized).text());
        if (own != profiles.cend()) {
            if (std::optional<ProfileModbusRegisterHit> hit = firstHit(own.value()))
                return hit;
        }
    }

    const auto any = profiles.constFind(LookupKey(kAnyDevice, normalized).text());
    if (any == profiles.cend())
        return std::nullopt;
    return firstHit(any.value());
}

QString ProfileRegistry::makeKey(const QString& deviceId, const QString& protocol)
{
    return deviceId + QLatin1String("::") + protocol;
}

std::optional<DataPointMapping> ProfileRegistry::parseMapping(const QJsonObject& object)
{
    DataPointMapping mapping;
    mapping.pointId = stringOr(object, QLatin1String("pointId"));
    mapping.metadataId = stringOr(object, QLatin1String("metadataId"));
    // Integers keep their low bits in the field's width: a registerAddress of -1 is the unset pattern,
    // a byteLength of 65536 is 0. Any other negative address is refused with the mapping: its unsigned
    // pattern would be listed as an address above 2^31 that reads back as no address at all.
    if (const auto value = wholeInt32(object, QLatin1String("registerAddress"))) {
        if (*value < -1)
            return std::nullopt;
        mapping.registerAddress = static_cast<quint32>(*value);
    }
    if (const auto value = wholeInt32(object, QLatin1String("byteOffset")))
        mapping.byteOffset = static_cast<quint16>(static_cast<quint32>(*value) & 0xFFFFu);
    if (const auto value = wholeInt32(object, QLatin1String("byteLength")))
        mapping.byteLength = static_cast<quint16>(static_cast<quint32>(*value) & 0xFFFFu);
    if (const auto value = wholeInt32(object, QLatin1String("bitOffset")))
        mapping.bitOffset = static_cast<qint8>(static_cast<quint8>(static_cast<quint32>(*value) & 0xFFu));
    mapping.endianness = parseEndianness(stringOr(object, QLatin1String("endianness")));
    mapping.rawType = parseDataType(stringOr(object, QLatin1String("rawType")));
    const QJsonValue scale = object.value(QLatin1String("scaleFactor"));
    if (scale.isDouble())
        mapping.scaleFactor = scale.toDouble();
    const QJsonValue offset = object.value(QLatin1String("offsetFactor"));
    if (offset.isDouble())
        mapping.offsetFactor = offset.toDouble();
    mapping.expression = stringOr(object, QLatin1String("expression"));

    if (mapping.pointId.isEmpty() || mapping.metadataId.isEmpty() || mapping.byteLength == 0)
        return std::nullopt;
    return mapping;
}

DataType ProfileRegistry::parseDataType(const QString& text)
{
    return models::dataTypeFromName(text).value_or(DataType::INT32);
}

Endianness ProfileRegistry::parseEndianness(const QString& text)
{
    // "BIG_ENDIAN" needs no match of its own: every unmatched text reads as big-endian.
    const QString name = text.trimmed().toUpper();
    if (name == QLatin1String("LITTLE_ENDIAN"))
        return Endianness::LittleEndian;
    if (name == QLatin1String("BIG_ENDIAN_BYTE_SWAP"))
        return Endianness::BigEndianByteSwap;
    return Endianness::BigEndian;
}

quint32 ProfileRegistry::matchedModbusRegister(const DataPointMapping& mapping)
{
    // An explicit address is compared on 32 bits, so one above 65535 stays in the table and never
    // matches a 16-bit register.
    if (mapping.registerAddress != kUnset)
        return mapping.registerAddress;
    // A two-byte value at byte offset 2R is register R of an image that starts at register 0. The
    // offset is at most 65535, so registers from 32768 on match only by explicit address.
    if (mapping.byteLength != 2 || mapping.byteOffset % 2 != 0)
        return kUnset;
    return mapping.byteOffset / 2u;
}

} // namespace quarnel::core::metadata
