/*
 * Reads the serial line settings from a node's params and settles them. Each setting falls back to
 * its default when it is absent, has the wrong JSON type or is not in its allowed table.
 * settleLineSettings produces the settled set, and usedSettings adds the protocol to it.
 * replacedSettings and miscasedSettings compare params against that set to report values the line
 * does not take as written, and keys that differ from a known key only in letter case.
 * acceptedLineSettingValues words each table for messages.
 */
#include "hardware/drivers/serial/SerialCapabilities.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace quarnel::hardware::drivers::serial::capabilities {

namespace {

template <typename Table>
bool inTable(const Table& table, std::int32_t value)
{
    return std::find(table.begin(), table.end(), value) != table.end();
}

template <typename Table>
bool textInTable(const Table& table, const QString& value)
{
    // Compares the whole text exactly and with case kept, without trimming, so a value with a
    // trailing space is not valid.
    return std::any_of(table.begin(), table.end(), [&](const char* t) { return value == QLatin1String(t); });
}

// JSON numbers are doubles: the range is checked before the conversion, since converting a
// double that an int32 cannot hold is undefined.
std::int32_t readWholeNumber(const QJsonObject& params, const char* key, std::int32_t fallback)
{
    const QJsonValue v = params.value(QLatin1String(key));
    // The fallback is used when the key is absent or holds null, a bool, or a string such as
    // "9600".
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    // Example: 9600.0 passes. 9600.5 fails the trunc test, 1e10 fails the range test, and NaN
    // fails isfinite, so each of those gives the fallback.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -2147483648.0 || d > 2147483647.0)
        return fallback;
    return static_cast<std::int32_t>(d);
}

QString readText(const QJsonObject& params, const char* key, const QString& fallback)
{
    const QJsonValue v = params.value(QLatin1String(key));
    return v.isString() ? v.toString() : fallback;
}

// "a, b and c", each value as `shown` writes it.
template <typename Table, typename Show>
QString listed(const Table& table, Show shown)
{
    QString text;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Example with three entries: i=1 adds ", " and i=2 adds " and ", which gives "a, b and
        // c". Two entries give "a and b", and an empty table gives "".
        if (i > 0)
            text += i + 1 == table.size() ? QLatin1String(" and ") : QLatin1String(", ");
        text += shown(table[i]);
    }
    return text;
}

template <typename Table>
QString wholeNumbers(const Table& table)
{
    return QStringLiteral("one of the whole numbers ") + listed(table, [](std::int32_t v) { return QString::number(v); });
}

template <typename Table>
QString texts(const Table& table)
{
    return QStringLiteral("one of the strings ")
        + listed(table, [](const char* t) { return QLatin1Char('"') + QLatin1String(t) + QLatin1Char('"'); });
}

} // namespace

bool isValidBaud(std::int32_t value)
{
    return inTable(kBaudRates, value);
}

bool isValidDataBits(std::int32_t value)
{
    return inTable(kDataBits, value);
}

bool isValidParity(const QString& value)
{
    return textInTable(kParity, value);
}

bool isValidStopBits(std::int32_t value)
{
    return inTable(kStopBits, value);
}

bool isValidFlowControl(const QString& value)
{
    return textInTable(kFlowControl, value);
}

SerialDefaults settleLineSettings(const QJsonObject& params, const SerialDefaults& defaults)
{
    SerialDefaults s;
    s.baudRate = readWholeNumber(params, "baudRate", defaults.baudRate);
    s.dataBits = readWholeNumber(params, "dataBits", defaults.dataBits);
    s.parity = readText(params, "parity", defaults.parity);
    s.stopBits = readWholeNumber(params, "stopBits", defaults.stopBits);
    s.flowControl = readText(params, "flowControl", defaults.flowControl);
    // The value is checked after it is read, so a whole number outside the table, such as a baud
    // rate of 12345, also falls back. The defaults themselves are never checked.
    if (!isValidBaud(s.baudRate))
        s.baudRate = defaults.baudRate;
    if (!isValidDataBits(s.dataBits))
        s.dataBits = defaults.dataBits;
    if (!isValidParity(s.parity))
        s.parity = defaults.parity;
    if (!isValidStopBits(s.stopBits))
        s.stopBits = defaults.stopBits;
    if (!isValidFlowControl(s.flowControl))
        s.flowControl = defaults.flowControl;
    return s;
}

QJsonObject lineSettingsToJson(const SerialDefaults& settings)
{
    return QJsonObject{{QStringLiteral("baudRate"), settings.baudRate},
                       {QStringLiteral("dataBits"), settings.dataBits},
                       {QStringLiteral("parity"), settings.parity},
                       {QStringLiteral("stopBits"), settings.stopBits},
                       {QStringLiteral("flowControl"), settings.flowControl}};
}

QString protocolFromParams(const QJsonObject& params)
{
    // Any string is taken, with no table check. The protocol is "modbus_rtu" only when the key is
    // absent or its value is not a string.
    return readText(params, "protocol", QStringLiteral("modbus_rtu"));
}

namespace {

// The keys of "params" that a serial line reads, in the order they are reported.
const std::array<QString, 6>& settingKeys()
{
    static const std::array<QString, 6> keys{QStringLiteral("baudRate"), QStringLiteral("dataBits"),
                                             QStringLiteral("parity"),   QStringLiteral("stopBits"),
                                             QStringLiteral("flowControl"), QStringLiteral("protocol")};
    return keys;
}

// What the line takes for each key of settingKeys.
QJsonObject usedSettings(const QJsonObject& params, const SerialDefaults& defaults)
{
    // Built from the settled values, so each key holds what the line really uses and never a
    // rejected value.
    QJsonObject used = lineSettingsToJson(settleLineSettings(params, defaults));
    used.insert(QStringLiteral("protocol"), protocolFromParams(params));
    return used;
}

} // namespace

std::vector<ReplacedSetting> replacedSettings(const QJsonObject& params, const SerialDefaults& defaults)
{
    const QJsonObject used = usedSettings(params, defaults);
    std::vector<ReplacedSetting> replaced;
    for (const QString& key : settingKeys()) {
        // A key that params lack is not reported, even though its default then applies. Values
        // compare as JSON, so a given "9600" string differs from the number 9600 and is reported.
        const auto given = params.constFind(key);
        // The same equality the write-back uses: what it leaves alone is not reported either.
        if (given != params.constEnd() && given.value() != used.value(key))
            replaced.push_back(ReplacedSetting{key, given.value(), used.value(key)});
    }
    return replaced;
}

QString acceptedLineSettingValues(const QString& key)
{
    // "protocol" and any other key give an empty text.
    if (key == QLatin1String("baudRate"))
        return wholeNumbers(kBaudRates);
    if (key == QLatin1String("dataBits"))
        return wholeNumbers(kDataBits);
    if (key == QLatin1String("parity"))
        return texts(kParity);
    if (key == QLatin1String("stopBits"))
        return wholeNumbers(kStopBits);
    if (key == QLatin1String("flowControl"))
        return texts(kFlowControl);
    return QString();
}

QStringList miscasedSettingKeys(const QJsonObject& params)
{
    QStringList keys;
    for (const MiscasedSetting& miscased : miscasedSettings(params))
        keys.append(miscased.key);
    return keys;
}

std::vector<MiscasedSetting> miscasedSettings(const QJsonObject& params, const SerialDefaults& defaults)
{
    std::vector<MiscasedSetting> miscased;
    QJsonObject used;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        for (const QString& key : settingKeys()) {
            // Only keys that equal a known key when case is ignored, but not exactly, get past
            // this check. For example, "BaudRate" matches "baudRate".
            if (it.key() == key || it.key().compare(key, Qt::CaseInsensitive) != 0)
                continue;
            // The settled values are computed once, at the first miscased key, so params with no
            // miscased key skip that work.
            if (used.isEmpty())
                used = usedSettings(params, defaults);
            // The line reads only the exactly cased key, so the value given under the miscased key
            // never takes effect. What the line uses is recorded beside it.
            miscased.push_back(MiscasedSetting{it.key(), key, it.value(), used.value(key)});
        }
    }
    return miscased;
}

} // namespace quarnel::hardware::drivers::serial::capabilities
