/*
 * Pins down the default state and copy behaviour of the plain data records that pipeline stages
 * pass along. It covers the order of DOMValue's alternatives and the defaults of DOMMessage,
 * EnrichedMessage, MetadataDef and DataPointMapping. It also checks the order in which appendTrace
 * keeps entries, and that a copy's changes never reach its source.
 */
#include "core/models/DOMMessage.h"
#include "core/models/DeviceDataProfile.h"
#include "core/models/EnrichedMessage.h"
#include "core/models/MetadataDef.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace quarnel::core::models;

// Stages and log writers switch on the alternative index, so the order is fixed.
static_assert(std::is_same_v<std::variant_alternative_t<0, DOMValue>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<1, DOMValue>, std::int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<2, DOMValue>, std::uint32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<3, DOMValue>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, DOMValue>, float>);
static_assert(std::is_same_v<std::variant_alternative_t<5, DOMValue>, double>);
// This fixes the count as well, so an alternative appended at the end is caught too.
static_assert(std::variant_size_v<DOMValue> == 6);

TEST(DataPointRecords, DefaultDomMessageIsBadDoubleZeroWithoutContext)
{
    DOMMessage m;
    // Index 5 is double in the order asserted above, so a default message holds the double 0.0.
    ASSERT_EQ(m.value.index(), 5u);
    EXPECT_EQ(std::get<double>(m.value), 0.0);
    EXPECT_EQ(m.quality, DataQuality::BAD);
    EXPECT_EQ(m.timestamp, 0);
    EXPECT_EQ(m.metaRef, nullptr);
    EXPECT_TRUE(m.messageId.isEmpty());
    EXPECT_TRUE(m.attributes.isEmpty());
    EXPECT_TRUE(m.traceLog.isEmpty());

    // appendTrace adds to the end, so the log reads in the order the stages ran.
    m.appendTrace(QStringLiteral("mapped"));
    m.appendTrace(QStringLiteral("filtered"));
    m.appendTrace(QStringLiteral("transformed"));
    EXPECT_EQ(m.traceLog, (QVector<QString>{QStringLiteral("mapped"), QStringLiteral("filtered"),
                                            QStringLiteral("transformed")}));
}

TEST(DataPointRecords, DefaultEnrichedMessageIsBadDoubleZeroWithoutAlarm)
{
    const EnrichedMessage e;
    ASSERT_EQ(e.engineeringValue.index(), 5u);
    EXPECT_EQ(std::get<double>(e.engineeringValue), 0.0);
    EXPECT_EQ(e.quality, DataQuality::BAD);
    EXPECT_FALSE(e.alarm);
}

TEST(DataPointRecords, DefaultMetadataDefHasUnknownDomainAndActiveStatus)
{
    const MetadataDef d;
    EXPECT_EQ(static_cast<int>(d.domain), 255);
    EXPECT_EQ(d.semanticType, DataType::FLOAT64);
    EXPECT_EQ(d.minValue, 0.0);
    EXPECT_EQ(d.maxValue, 0.0);
    EXPECT_EQ(d.deadband, 0.0);
    EXPECT_FALSE(d.isWriteable);
    EXPECT_EQ(d.recordStatus, QStringLiteral("ACTIVE"));
}

TEST(DataPointRecords, DefaultDataPointMappingHasNoRegisterAddressAndIdentityScaling)
{
    const DataPointMapping m;
    // 4294967295 is the largest quint32 and stands for no register address. The registry lists
    // unset addresses with this same number.
    EXPECT_EQ(m.registerAddress, 4294967295u);
    EXPECT_EQ(m.byteOffset, 0);
    EXPECT_EQ(m.byteLength, 0);
    // -1 is the unset bitOffset, the value an input of 255 reads back as in the registry.
    EXPECT_EQ(m.bitOffset, -1);
    EXPECT_EQ(m.endianness, Endianness::BigEndian);
    EXPECT_EQ(m.rawType, DataType::INT32);
    EXPECT_EQ(m.scaleFactor, 1.0);
    EXPECT_EQ(m.offsetFactor, 0.0);
}

// The stages hand copies of a message on (to the log, to the enrichment); a copy must not alias the
// source's attributes or trace.
TEST(DataPointRecords, CopiesAreIndependentOfTheirSource)
{
    DOMMessage source;
    source.attributes.insert(QStringLiteral("endpoint"), QStringLiteral("/dev/ttyUSB0"));
    source.appendTrace(QStringLiteral("mapped"));

    // Qt containers are implicitly shared: a copy shares data until its first write, which must
    // detach it rather than change the source.
    DOMMessage copy = source;
    copy.attributes.insert(QStringLiteral("endpoint"), QStringLiteral("/dev/ttyUSB1"));
    copy.attributes.insert(QStringLiteral("assetId"), QStringLiteral("pump-1"));
    copy.appendTrace(QStringLiteral("filtered"));

    EXPECT_EQ(source.attributes.size(), 1);
    EXPECT_EQ(source.attributes.value(QStringLiteral("endpoint")).toString(), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(source.traceLog.size(), 1);

    EnrichedMessage enriched;
    enriched.attributes = source.attributes;
    EnrichedMessage enrichedCopy = enriched;
    enrichedCopy.attributes.remove(QStringLiteral("endpoint"));
    EXPECT_TRUE(enriched.attributes.contains(QStringLiteral("endpoint")));

    // The same holds for mappings inside a profile: changing the copy's element leaves the
    // original's pointId empty.
    DeviceDataProfile profile;
    profile.mappings.append(DataPointMapping{});
    DeviceDataProfile profileCopy = profile;
    profileCopy.mappings[0].pointId = QStringLiteral("changed");
    EXPECT_TRUE(profile.mappings[0].pointId.isEmpty());
}
