/*
 * Checks the process-wide profile catalogue end to end. Each test writes a JSON profile file into
 * a temporary directory, loads it through the singleton, and then queries it by register, by
 * device and protocol, or as JSON listings. Register lookups try the device's own profile first
 * and then the "*" profile, and within a profile the first matching mapping wins. Mapping reading
 * is checked field by field: out-of-range, negative and wrongly typed values are either coerced or
 * cause rejection. Listings are checked to read back into the same profiles. Because each load
 * replaces the whole catalogue, each test depends only on what it loaded itself.
 */
#include "core/metadata/ProfileRegistry.h"
#include "support/TestFiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using quarnel::core::metadata::ProfileModbusRegisterHit;
using quarnel::core::metadata::ProfileRegistry;
using quarnel::core::models::DataPointMapping;
using quarnel::core::models::DataType;
using quarnel::core::models::DeviceDataProfile;
using quarnel::core::models::Endianness;

namespace {

// This is the normalised protocol text. Profiles loaded with other case or surrounding blanks are
// stored and returned under it, as the keyed test's find shows.
const QString kModbus = QStringLiteral("modbus_rtu");

// The catalogue is process-wide; every test loads its own file, which replaces whatever was there.
class ProfileRegistryTest : public ::testing::Test {
protected:
    // Asserting here ends the test before its body can load into, or query, a catalogue left over
    // from an earlier test.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Every call writes to the same file name, so a later load in one test overwrites the earlier
    // file. The write is only checked with EXPECT, so a failed write still lets loadFromFile run
    // and report its own failure. The result is false when the file yields no valid entry, and
    // lastError then says why.
    bool load(const QByteArray& contents)
    {
        const QString path = m_dir.filePath(QStringLiteral("device_profiles.json"));
        EXPECT_TRUE(quarnel::test::writeFile(path, contents));
        return registry().loadFromFile(path);
    }

    // This is static, so the fixture, hitPoint and the test bodies all reach the one instance.
    // Nothing resets it between tests except the next load.
    static ProfileRegistry& registry() { return ProfileRegistry::instance(); }

    QTemporaryDir m_dir;
};

// Reduces a register lookup to the matched mapping's pointId, or nullopt when neither the device's
// profile nor "*" maps the register. A table of cases can then compare against plain names.
std::optional<QString> hitPoint(qint32 deviceId, const QString& protocol, quint16 reg)
{
    const auto hit = ProfileRegistry::instance().findModbusRegisterMapping(deviceId, protocol, reg);
    return hit ? std::optional<QString>(hit->pointId) : std::nullopt;
}

} // namespace

// Register matching, traced on the file below. A mapping with an explicit registerAddress matches
// only that address. One without an address (absent or -1) matches register byteOffset / 2, but
// only when byteLength is 2 and the offset is even. For device 7 and register 5, "offset10" (10 /
// 2 = 5) comes before "explicit5Later" and wins. For register 10, "offset20Length4" is ruled out
// by its length and "explicit40001" is pinned to 40001, so the "*" profile answers with "any10".
TEST_F(ProfileRegistryTest, LookupPrecedence)
{
    ASSERT_TRUE(load(R"({"catalogVersion": "2024.1", "profiles": [
      {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "explicit40001", "metadataId": "m", "registerAddress": 40001, "byteOffset": 10, "byteLength": 2},
        {"pointId": "offset10", "metadataId": "m", "byteOffset": 10, "byteLength": 2},
        {"pointId": "explicit5Later", "metadataId": "m", "registerAddress": 5, "byteLength": 2},
        {"pointId": "offset20Length4", "metadataId": "m", "byteOffset": 20, "byteLength": 4},
        {"pointId": "minusOneOffset24", "metadataId": "m", "registerAddress": -1, "byteOffset": 24, "byteLength": 2},
        {"pointId": "explicit70000", "metadataId": "m", "registerAddress": 70000, "byteLength": 2},
        {"pointId": "explicit9Length4", "metadataId": "m", "registerAddress": 9, "byteLength": 4}]},
      {"deviceId": "-1", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "ownOfMinusOne", "metadataId": "m", "registerAddress": 5, "byteLength": 2}]},
      {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "anyOddOffset11", "metadataId": "m", "byteOffset": 11, "byteLength": 2},
        {"pointId": "any5", "metadataId": "m", "registerAddress": 5, "byteLength": 2},
        {"pointId": "any10", "metadataId": "m", "registerAddress": 10, "byteLength": 2},
        {"pointId": "any4464", "metadataId": "m", "registerAddress": 4464, "byteLength": 2},
        {"pointId": "anyOffset0", "metadataId": "m", "byteOffset": 0, "byteLength": 2}]}]})"));

    struct Case {
        const char* name;
        qint32 deviceId;
        QString protocol;
        quint16 reg;
        // nullopt means neither profile maps the register.
        std::optional<QString> expected;
    };
    // In the 70000 case, 70000 − 65536 = 4464, so cutting the explicit address to 16 bits would
    // have matched register 4464 in device 7's own profile; instead "*" answers. Likewise 2 ×
    // 32768 = 65536 would wrap to offset 0 and hit "anyOffset0", yet no match is expected. Device
    // -1 has a profile of its own under "-1", which the lookup skips.
    const Case cases[] = {
        {"explicit address matches its register", 7, kModbus, 40001, QStringLiteral("explicit40001")},
        {"explicit address ignores its byte offset; first match wins", 7, kModbus, 5, QStringLiteral("offset10")},
        {"byte length 4 never matches by offset: falls to *", 7, kModbus, 10, QStringLiteral("any10")},
        {"-1 counts as no address", 7, kModbus, 12, QStringLiteral("minusOneOffset24")},
        {"explicit address above 65535 is not truncated", 7, kModbus, 4464, QStringLiteral("any4464")},
        {"explicit address matches whatever the length", 7, kModbus, 9, QStringLiteral("explicit9Length4")},
        {"device without own profile uses *; an odd byte offset is no register", 8, kModbus, 5,
         QStringLiteral("any5")},
        {"negative device id consults only *", -1, kModbus, 5, QStringLiteral("any5")},
        {"register 0 by offset 0", 8, kModbus, 0, QStringLiteral("anyOffset0")},
        {"twice 32768 does not wrap to offset 0", 8, kModbus, 32768, std::nullopt},
        {"no match in either profile", 8, kModbus, 12, std::nullopt},
        {"protocol normalised", 7, QStringLiteral(" MODBUS_rtu\t"), 5, QStringLiteral("offset10")},
        {"empty protocol finds nothing", 8, QString(), 5, std::nullopt},
        {"blank protocol finds nothing", 8, QStringLiteral("  "), 5, std::nullopt},
        {"other protocol finds nothing", 7, QStringLiteral("can_open"), 5, std::nullopt},
    };
    // Every case runs even after one fails, and the trace names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hitPoint(c.deviceId, c.protocol, c.reg), c.expected);
    }
}

// With device -1 only "*" is consulted. The hit copies pointId into both domPath and pointId and
// carries scaleFactor and offsetFactor as scale and offset. Its unit stays empty because the
// mapping has none. The expression is not compared here.
TEST_F(ProfileRegistryTest, HitCarriesTheMappingsPointAndFactors)
{
    ASSERT_TRUE(load(R"({"profiles": [{"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "line1/flow", "metadataId": "flow", "registerAddress": 3, "byteLength": 2,
         "scaleFactor": 0.1, "offsetFactor": -40, "expression": "x*2"}]}]})"));
    const std::optional<ProfileModbusRegisterHit> hit = registry().findModbusRegisterMapping(-1, kModbus, 3);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->domPath, QStringLiteral("line1/flow"));
    EXPECT_EQ(hit->pointId, QStringLiteral("line1/flow"));
    EXPECT_EQ(hit->metadataId, QStringLiteral("flow"));
    EXPECT_EQ(hit->scale, 0.1);
    EXPECT_EQ(hit->offset, -40.0);
    EXPECT_TRUE(hit->unit.isEmpty());
}

// Each case loads a one-mapping "*" profile. A rejected mapping leaves the file with no valid
// entry, so load returns false exactly when the expected mapping is nullopt. Accepted mappings are
// compared field by field with the case's expectation.
TEST_F(ProfileRegistryTest, ReadsEachMappingFieldWithItsCoercionRule)
{
    struct Case {
        const char* name;
        const char* mapping;
        std::optional<DataPointMapping> expected;  // none: rejected
    };
    // Starts from what a minimal accepted mapping reads as (pointId "p", metadataId "m",
    // byteLength 2, everything else default) and applies the case's edits.
    const auto make = [](auto change) {
        DataPointMapping m;
        m.pointId = QStringLiteral("p");
        m.metadataId = QStringLiteral("m");
        m.byteLength = 2;
        change(m);
        return std::optional<DataPointMapping>(m);
    };
    const auto same = [](DataPointMapping&) {};
    // Worked truncations: byteLength 65538 keeps its low 16 bits, 65538 − 65536 = 2, and
    // byteOffset 65537 becomes 1. bitOffset 300 keeps its low 8 bits, 300 − 256 = 44. bitOffset
    // 255 reads back as -1, the unset default. byteLength 65536 becomes 0 and so rejects the
    // mapping. An unknown rawType leaves INT32 while a recognised endianness is still taken.
    const Case cases[] = {
        {"every field", R"({"pointId": "p", "metadataId": "m", "registerAddress": 40001, "byteOffset": 6,
            "byteLength": 4, "bitOffset": 3, "endianness": " little_endian", "rawType": "Float32",
            "scaleFactor": 0.5, "offsetFactor": 2, "expression": "x"})",
         make([](DataPointMapping& m) {
             // Enumeration texts are read ignoring case and surrounding blanks, so "
             // little_endian" and "Float32" still select their values.
             m.registerAddress = 40001; m.byteOffset = 6; m.byteLength = 4; m.bitOffset = 3;
             m.endianness = Endianness::LittleEndian; m.rawType = DataType::FLOAT32;
             m.scaleFactor = 0.5; m.offsetFactor = 2; m.expression = QStringLiteral("x");
         })},
        {"defaults", R"({"pointId": "p", "metadataId": "m", "byteLength": 2})", make(same)},
        {"byte-swap and unknown type", R"({"pointId": "p", "metadataId": "m", "byteLength": 2,
            "endianness": "BIG_ENDIAN_BYTE_SWAP", "rawType": "float128"})",
         make([](DataPointMapping& m) { m.endianness = Endianness::BigEndianByteSwap; })},
        {"register address -1 is unset", R"({"pointId": "p", "metadataId": "m", "byteLength": 2,
            "registerAddress": -1})", make(same)},
        // Its unsigned pattern would be listed as a huge address that reads back as no address.
        {"other negative address rejects the mapping", R"({"pointId": "p", "metadataId": "m", "byteLength": 2,
            "registerAddress": -2})", std::nullopt},
        {"most negative address rejects the mapping", R"({"pointId": "p", "metadataId": "m", "byteLength": 2,
            "registerAddress": -2147483648})", std::nullopt},
        {"integers outside int32, fractions and strings read as defaults",
         R"({"pointId": "p", "metadataId": "m", "byteLength": 2, "registerAddress": 4294967295,
            "byteOffset": 2.5, "bitOffset": "3", "scaleFactor": "2", "offsetFactor": null, "expression": 1,
            "endianness": 1, "rawType": true})", make(same)},
        {"low bits kept in the field's width", R"({"pointId": "p", "metadataId": "m", "byteLength": 65538,
            "byteOffset": 65537, "bitOffset": 300})",
         make([](DataPointMapping& m) { m.byteOffset = 1; m.bitOffset = 44; })},
        {"bitOffset 255 is -1", R"({"pointId": "p", "metadataId": "m", "byteLength": 2, "bitOffset": 255})",
         make(same)},
        {"no byteLength", R"({"pointId": "p", "metadataId": "m"})", std::nullopt},
        {"byteLength 0", R"({"pointId": "p", "metadataId": "m", "byteLength": 0})", std::nullopt},
        {"byteLength 65536 wraps to 0", R"({"pointId": "p", "metadataId": "m", "byteLength": 65536})",
         std::nullopt},
        {"no pointId", R"({"metadataId": "m", "byteLength": 2})", std::nullopt},
        {"empty metadataId", R"({"pointId": "p", "metadataId": "", "byteLength": 2})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mapping text is spliced into a fixed one-profile file, and each load replaces the
        // previous case's catalogue.
        const bool loaded = load(QByteArray(R"({"profiles": [{"deviceId": "*", "protocol": "modbus_rtu",
            "mappings": [)") + c.mapping + "]}]}");
        // On a mismatch, lastError is printed to show why the load was accepted or refused.
        ASSERT_EQ(loaded, c.expected.has_value()) << registry().lastError().toStdString();
        if (!c.expected)
            continue;
        // The profile is stored under the literal "*" device id and the normalised protocol.
        const auto profile = registry().find(QStringLiteral("*"), kModbus);
        ASSERT_NE(profile, nullptr);
        ASSERT_EQ(profile->mappings.size(), 1);
        const DataPointMapping& m = profile->mappings.front();
        const DataPointMapping& e = *c.expected;
        EXPECT_EQ(m.pointId, e.pointId);
        EXPECT_EQ(m.metadataId, e.metadataId);
        EXPECT_EQ(m.registerAddress, e.registerAddress);
        EXPECT_EQ(m.byteOffset, e.byteOffset);
        EXPECT_EQ(m.byteLength, e.byteLength);
        EXPECT_EQ(m.bitOffset, e.bitOffset);
        EXPECT_EQ(m.endianness, e.endianness);
        EXPECT_EQ(m.rawType, e.rawType);
        EXPECT_EQ(m.scaleFactor, e.scaleFactor);
        EXPECT_EQ(m.offsetFactor, e.offsetFactor);
        EXPECT_EQ(m.expression, e.expression);
    }
}

// Profiles are keyed by the device id text joined to the trimmed, lower-cased protocol with "::".
// A later profile with the same key replaces the earlier one whole. "a::b" with "c" and "a" with
// "b::c" both make "a::b::c", so only "a_bc", loaded later, survives. A mapping that fails to
// read, like "bad" without byteLength, is dropped without dropping its profile.
TEST_F(ProfileRegistryTest, ProfilesAreKeyedByDeviceIdAndNormalisedProtocol)
{
    ASSERT_TRUE(load(R"({"catalogVersion": "v9", "profiles": [
      {"deviceId": 3, "protocol": "modbus_rtu", "mappings": [{"pointId": "numericId", "metadataId": "m", "byteLength": 2}]},
      {"deviceId": "3", "protocol": " Modbus_RTU ", "mappings": [
        {"pointId": "three", "metadataId": "m", "byteLength": 2}, {"pointId": "bad", "metadataId": "m"}]},
      {"deviceId": "*", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "firstStar", "metadataId": "m", "byteLength": 2},
        {"pointId": "firstStarOnly", "metadataId": "m", "byteOffset": 2, "byteLength": 2}]},
      {"deviceId": "*", "protocol": "MODBUS_RTU", "mappings": [{"pointId": "secondStar", "metadataId": "m", "byteLength": 2}]},
      {"deviceId": "a::b", "protocol": "c", "mappings": [{"pointId": "ab_c", "metadataId": "m", "byteLength": 2}]},
      {"deviceId": "a", "protocol": "b::c", "mappings": [{"pointId": "a_bc", "metadataId": "m", "byteLength": 2}]},
      {"deviceId": "Dev", "protocol": "modbus_rtu", "mappings": []}]})"));
    // The version comes from the top-level catalogVersion, and a successful load leaves lastError
    // empty.
    EXPECT_EQ(registry().catalogVersion(), QStringLiteral("v9"));
    EXPECT_TRUE(registry().lastError().isEmpty());
    EXPECT_FALSE(registry().empty());

    // "3" with its mixed-case protocol, one "*" (the later), one for the colliding key "a::b::c".
    EXPECT_EQ(registry().list().size(), 3);

    // find normalises its protocol argument as well, and the stored profile reports the normalised
    // form.
    const auto three = registry().find(QStringLiteral("3"), QStringLiteral("MODBUS_RTU "));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->protocol, kModbus);
    ASSERT_EQ(three->mappings.size(), 1);
    EXPECT_EQ(three->mappings.front().pointId, QStringLiteral("three"));
    // "three" has no explicit address and byteOffset 0, so it answers register 0.
    EXPECT_EQ(hitPoint(3, kModbus, 0), QStringLiteral("three"));

    // The later "*" profile replaced the earlier whole: its mappings are not merged.
    const auto star = registry().find(QStringLiteral("unknown device"), kModbus);
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->deviceId, QStringLiteral("*"));
    ASSERT_EQ(star->mappings.size(), 1);
    EXPECT_EQ(star->mappings.front().pointId, QStringLiteral("secondStar"));
    // "firstStarOnly" would have answered register 1 (offset 2 / 2), but it went with the replaced
    // profile.
    EXPECT_EQ(hitPoint(4, kModbus, 1), std::nullopt);

    const auto collided = registry().find(QStringLiteral("a::b"), QStringLiteral("c"));
    ASSERT_NE(collided, nullptr);
    EXPECT_EQ(collided->mappings.front().pointId, QStringLiteral("a_bc"));
    // No stored profile answers to "dev", so find falls back to "*".
    EXPECT_EQ(registry().find(QStringLiteral("dev"), kModbus)->deviceId, QStringLiteral("*"));
    // For a protocol that has no "*" profile either, find returns null.
    EXPECT_EQ(registry().find(QStringLiteral("3"), QStringLiteral("can_open")), nullptr);
}

// listByDeviceId returns only stored profiles with exactly that device id. Each is written with
// every mapping field in full: an unset address as 4294967295, enumerations in upper case and the
// protocol normalised. Loading a listing wrapped in {"profiles": ...} must reproduce the same
// profiles.
TEST_F(ProfileRegistryTest, ListingsWriteTheJsonFormThatReadsBack)
{
    const QByteArray profiles = R"({"profiles": [
      {"deviceId": "*", "protocol": "Modbus_RTU", "mappings": [
        {"pointId": "p1", "metadataId": "m1", "byteOffset": 4, "byteLength": 2},
        {"pointId": "p2", "metadataId": "m2", "registerAddress": 17, "byteLength": 4, "bitOffset": 2,
         "endianness": "little_endian", "rawType": "uint32", "scaleFactor": 0.5, "offsetFactor": 1.5,
         "expression": "x+1"}]},
      {"deviceId": "7", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "p3", "metadataId": "m3", "registerAddress": -5, "byteLength": 2},
        {"pointId": "p4", "metadataId": "m4", "registerAddress": 65535, "byteLength": 2}]}]})";
    ASSERT_TRUE(load(profiles));

    const QJsonArray star = registry().listByDeviceId(QStringLiteral("*"));
    ASSERT_EQ(star.size(), 1);
    // For p1 the listing fills in every default: no address, byteOffset as given, bitOffset -1,
    // BIG_ENDIAN, INT32, scale 1, offset 0 and an empty expression. p2's lower-case enumeration
    // texts come back in upper case.
    const QJsonObject expectedStar = QJsonDocument::fromJson(R"({"deviceId": "*", "protocol": "modbus_rtu",
      "mappings": [
        {"pointId": "p1", "metadataId": "m1", "registerAddress": 4294967295, "byteOffset": 4, "byteLength": 2,
         "bitOffset": -1, "endianness": "BIG_ENDIAN", "rawType": "INT32", "scaleFactor": 1, "offsetFactor": 0,
         "expression": ""},
        {"pointId": "p2", "metadataId": "m2", "registerAddress": 17, "byteOffset": 0, "byteLength": 4,
         "bitOffset": 2, "endianness": "LITTLE_ENDIAN", "rawType": "UINT32", "scaleFactor": 0.5,
         "offsetFactor": 1.5, "expression": "x+1"}]})").object();
    EXPECT_EQ(star.first().toObject(), expectedStar);

    EXPECT_EQ(registry().listByDeviceId(QStringLiteral("7")).size(), 1);
    EXPECT_TRUE(registry().listByDeviceId(QStringLiteral("8")).isEmpty());  // no "*" fallback in listings
    EXPECT_EQ(registry().list().size(), 2);

    // A negative explicit address other than -1 was refused with its mapping: listed, it would show a
    // huge address that reads back as none, and the listing would mean something else than the file.
    const auto seven = registry().find(QStringLiteral("7"), kModbus);
    ASSERT_NE(seven, nullptr);
    ASSERT_EQ(seven->mappings.size(), 1);
    EXPECT_EQ(seven->mappings.front().pointId, QStringLiteral("p4"));

    // Written back and read again, every profile is unchanged.
    const QJsonArray listed = registry().list();
    // Reloading replaces the catalogue with exactly what was just listed.
    ASSERT_TRUE(load(QJsonDocument(QJsonObject{{QStringLiteral("profiles"), listed}}).toJson()));
    EXPECT_EQ(registry().listByDeviceId(QStringLiteral("*")).first().toObject(), expectedStar);
    // list() promises no order, so the expected element is whichever of the two has deviceId "7".
    EXPECT_EQ(registry().listByDeviceId(QStringLiteral("7")), QJsonArray{listed.at(
        listed.at(0).toObject().value(QStringLiteral("deviceId")) == QStringLiteral("7") ? 0 : 1)});
    // 65535, the largest 16-bit address, survives the round trip unchanged.
    EXPECT_EQ(registry().find(QStringLiteral("7"), kModbus)->mappings.front().registerAddress, 65535u);

    // A file whose only mapping has such an address holds no valid entry.
    EXPECT_FALSE(load(R"({"profiles": [{"deviceId": "7", "protocol": "modbus_rtu", "mappings": [
        {"pointId": "p3", "metadataId": "m3", "registerAddress": -5, "byteLength": 2}]}]})"));
    // The error text is compared exactly, so changing that message changes this expectation.
    EXPECT_EQ(registry().lastError(), QStringLiteral("profile file contains no valid entries"));
}
