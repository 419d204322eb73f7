#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <vector>

namespace quarnel::hardware::drivers::serial::capabilities {

// The five line settings of a serial node, as its "params" object stores them.
struct SerialDefaults {
    std::int32_t baudRate = 9600;
    std::int32_t dataBits = 8;
    QString parity = QStringLiteral("none");
    std::int32_t stopBits = 1;
    QString flowControl = QStringLiteral("none");

    friend bool operator==(const SerialDefaults&, const SerialDefaults&) = default;
};

inline constexpr std::array<std::int32_t, 5> kBaudRates{9600, 19200, 38400, 57600, 115200};
inline constexpr std::array<std::int32_t, 4> kDataBits{5, 6, 7, 8};
inline constexpr std::array<const char*, 3> kParity{"none", "even", "odd"};
inline constexpr std::array<std::int32_t, 2> kStopBits{1, 2};
inline constexpr std::array<const char*, 3> kFlowControl{"none", "hardware", "software"};

bool isValidBaud(std::int32_t value);
bool isValidDataBits(std::int32_t value);
// Texts compare whole and case-sensitively.
bool isValidParity(const QString& value);
bool isValidStopBits(std::int32_t value);
bool isValidFlowControl(const QString& value);

// The settled settings of a node: each key read with its default (a missing key, a value of the
// wrong JSON type, or a number that is not a whole value within 32-bit signed range gives the
// default), then a value its validator refuses replaced by the default.
SerialDefaults settleLineSettings(const QJsonObject& params, const SerialDefaults& defaults = SerialDefaults{});

// The settled settings as the node's "params" stores them: the five keys, numbers as numbers.
QJsonObject lineSettingsToJson(const SerialDefaults& settings);

// The node's "protocol" text, "modbus_rtu" when it is missing or not a text; not validated.
QString protocolFromParams(const QJsonObject& params);

// A value a node gave that settling does not use, and the value used in its place.
struct ReplacedSetting {
    QString key;
    QJsonValue given;
    QJsonValue used;
};

// The keys of `params` whose value settling replaces: the five line settings and "protocol", in
// that order, each only when the node gives it. A missing key is not listed (it simply takes its
// default), nor a number equal to the one used (19200.0 for 19200).
std::vector<ReplacedSetting> replacedSettings(const QJsonObject& params, const SerialDefaults& defaults = SerialDefaults{});

// The keys of `params` that differ from one of the keys replacedSettings names only in letter case
// ("baudrate"): kept as free keys, read by no line. In the object's order.
QStringList miscasedSettingKeys(const QJsonObject& params);

// One of those keys with the setting it was meant for, and what the line takes for that setting
// instead: the setting's own key settled, or its default.
struct MiscasedSetting {
    QString key;
    QString settingKey;
    QJsonValue given;
    QJsonValue used;
};
std::vector<MiscasedSetting> miscasedSettings(const QJsonObject& params, const SerialDefaults& defaults = SerialDefaults{});

// What one of the five line settings must be, from the tables above, for a client whose value was
// refused: "one of the whole numbers 9600, 19200, 38400, 57600 and 115200"; empty for any other key
// ("protocol" among them, which is not validated).
QString acceptedLineSettingValues(const QString& key);

} // namespace quarnel::hardware::drivers::serial::capabilities
