/*
 * Checks the serial capability helpers on tables of cases: the validators against the values they
 * accept, settleLineSettings taking each line setting from a node's params or falling back to its
 * default, replacedSettings naming each given value that settling did not use, and the JSON form
 * and protocol lookup. The params of each case are written as JSON text and parsed with
 * QJsonDocument, so they reach the helpers as the same QJsonObject a parsed node would give. A
 * failing expectation prints the case's JSON text, which names the row at fault.
 */
#include "hardware/drivers/serial/SerialCapabilities.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <vector>

namespace {

namespace caps = quarnel::hardware::drivers::serial::capabilities;

TEST(SerialCapabilities, ValidatorsKnowTheirTables)
{
    // Exactly these five rates pass; 4800 and 230400 lie on either side of the table and still
    // fail, so the check is membership, not a range.
    for (int baud : {9600, 19200, 38400, 57600, 115200})
        EXPECT_TRUE(caps::isValidBaud(baud));
    for (int baud : {0, -9600, 4800, 230400})
        EXPECT_FALSE(caps::isValidBaud(baud));
    EXPECT_TRUE(caps::isValidDataBits(5) && caps::isValidDataBits(8));
    EXPECT_FALSE(caps::isValidDataBits(4) || caps::isValidDataBits(9));
    EXPECT_TRUE(caps::isValidStopBits(1) && caps::isValidStopBits(2));
    EXPECT_FALSE(caps::isValidStopBits(0) || caps::isValidStopBits(3));
    EXPECT_TRUE(caps::isValidParity(QStringLiteral("odd")));
    // Parity is matched exactly: "Even" fails for its capital and "even " for its trailing space,
    // so there is no case folding or trimming.
    EXPECT_FALSE(caps::isValidParity(QStringLiteral("Even")) || caps::isValidParity(QStringLiteral("even ")));
    EXPECT_TRUE(caps::isValidFlowControl(QStringLiteral("software")));
    EXPECT_FALSE(caps::isValidFlowControl(QStringLiteral("xonxoff")));
}

// Each case is the node's "params" as JSON text and the settled settings.
TEST(SerialCapabilities, SettledSettingsTakeDefaultsForWhatIsMissingWrongOrRefused)
{
    struct Case {
        const char* params;
        caps::SerialDefaults expected;
    };
    // A default-constructed SerialDefaults is the expected result whenever every given setting
    // falls back; the dataBits 7.0 row spells those defaults out, showing that each field falls
    // back on its own.
    const caps::SerialDefaults d;
    const std::vector<Case> cases{
        {R"({})", d},
        {R"({"baudRate":115200,"dataBits":7,"parity":"odd","stopBits":2,"flowControl":"hardware"})",
         {115200, 7, "odd", 2, "hardware"}},
        {R"({"baudRate":"19200"})", d},              // a text where a number belongs
        {R"({"baudRate":4800})", d},                 // not accepted
        {R"({"dataBits":8.5})", d},                  // not whole
        {R"({"dataBits":7.0})", {9600, 7, "none", 1, "none"}},
        {R"({"parity":"Even"})", d},                 // case-sensitive
        {R"({"stopBits":3})", d},
        {R"({"flowControl":"xon"})", d},
        {R"({"parity":1,"flowControl":true})", d},
        // Outside a 32-bit signed integer: the default, never a converted value. 4294986496 is
        // 2^32 + 19200, which a wrapping conversion would turn into an accepted rate.
        {R"({"baudRate":4294986496})", d},
        {R"({"baudRate":1e300,"dataBits":-1e300,"stopBits":2147483648})", d},
        {R"({"stopBits":-2147483648})", d},
    };
    for (const Case& c : cases) {
        const QJsonObject params = QJsonDocument::fromJson(c.params).object();
        EXPECT_EQ(caps::settleLineSettings(params), c.expected) << c.params;
    }
}

// Each case is the node's "params" as JSON text and what settling replaces, as "key given used" in
// compact JSON.
TEST(SerialCapabilities, ReplacedSettingsAreTheValuesGivenThatSettlingDoesNotUse)
{
    struct Case {
        const char* params;
        std::vector<const char*> replaced;
    };
    // Each replaced entry is "key given used": the JSON text that was given, then the default that
    // settling put in its place.
    const std::vector<Case> cases{
        {R"({})", {}}, // a missing key takes its default without being given
        {R"({"baudRate":115200,"dataBits":7,"parity":"odd","stopBits":2,"flowControl":"hardware",
             "protocol":"can_raw","assetId":"pump-3"})",
         {}},
        {R"({"baudRate":19200.0,"dataBits":7.0})", {}}, // the numbers used, written otherwise
        {R"({"baudRate":12345})", {R"(baudRate 12345 9600)"}},
        {R"({"baudRate":"19200"})", {R"(baudRate "19200" 9600)"}},
        {R"({"baudRate":4294986496})", {R"(baudRate 4294986496 9600)"}},
        {R"({"dataBits":8.5})", {R"(dataBits 8.5 8)"}},
        {R"({"dataBits":9})", {R"(dataBits 9 8)"}},
        {R"({"parity":"mark"})", {R"(parity "mark" "none")"}},
        {R"({"parity":"Even"})", {R"(parity "Even" "none")"}},
        {R"({"stopBits":3})", {R"(stopBits 3 1)"}},
        {R"({"flowControl":"xon"})", {R"(flowControl "xon" "none")"}},
        {R"({"flowControl":null})", {R"(flowControl null "none")"}},
        {R"({"protocol":5})", {R"(protocol 5 "modbus_rtu")"}},
        // Every key that is replaced, in a fixed order whatever the object's.
        {R"({"protocol":true,"flowControl":"rts","stopBits":0,"parity":1,"dataBits":4,"baudRate":4800})",
         {R"(baudRate 4800 9600)", R"(dataBits 4 8)", R"(parity 1 "none")", R"(stopBits 0 1)",
          R"(flowControl "rts" "none")", R"(protocol true "modbus_rtu")"}},
    };
    // QJsonDocument serializes only an object or an array, so the value is wrapped in a
    // one-element array and the brackets are cut off. For example, the string 19200 becomes
    // ["19200"] and then "19200" with its quotes, which tells a string apart from the number
    // 19200.
    const auto text = [](const QJsonValue& v) {
        const QByteArray array = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    for (const Case& c : cases) {
        const QJsonObject params = QJsonDocument::fromJson(c.params).object();
        // Malformed case text parses to an empty object, which would quietly expect no
        // replacements; only the literal "{}" is allowed to come out empty.
        ASSERT_FALSE(params.isEmpty() && QByteArray(c.params) != "{}") << c.params;
        std::vector<QByteArray> got;
        for (const caps::ReplacedSetting& r : caps::replacedSettings(params))
            got.push_back(r.key.toUtf8() + ' ' + text(r.given) + ' ' + text(r.used));
        EXPECT_EQ(got, std::vector<QByteArray>(c.replaced.begin(), c.replaced.end())) << c.params;
    }
}

TEST(SerialCapabilities, JsonFormAndProtocol)
{
    // QJsonObject keeps its keys sorted, so the compact text lists baudRate, dataBits,
    // flowControl, parity, stopBits in that order, whatever order they were inserted in.
    const QJsonObject json = caps::lineSettingsToJson(caps::SerialDefaults{});
    EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact),
              QByteArray(R"({"baudRate":9600,"dataBits":8,"flowControl":"none","parity":"none","stopBits":1})"));
    EXPECT_EQ(caps::protocolFromParams(QJsonObject{}), QStringLiteral("modbus_rtu"));
    // A protocol that is not a string falls back to "modbus_rtu", just as a missing one does.
    EXPECT_EQ(caps::protocolFromParams(QJsonObject{{"protocol", 3}}), QStringLiteral("modbus_rtu"));
    EXPECT_EQ(caps::protocolFromParams(QJsonObject{{"protocol", "can_raw"}}), QStringLiteral("can_raw"));
}

} // namespace
