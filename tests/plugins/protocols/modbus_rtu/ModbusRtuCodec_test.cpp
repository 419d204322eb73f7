/*
 * Tests the Modbus RTU CRC helpers and the ADU codec against hex vectors, hand-built records and
 * an external fixture set. The CRC test compares the table-driven crc16 and crc16Update with a
 * bitwise reference over every alignment and split. The decode test holds `decodeModbusRtu` to two
 * rules: it changes the record and the error only on the matching outcome, and its result does not
 * depend on whether an error pointer is passed. The encode test checks the byte-count limits and
 * that `encodeModbusRtu` empties its output on failure. The fixture test then checks that decoding
 * and re-encoding agree.
 */
#include "plugins/protocols/modbus_rtu/ModbusRtuTestSupport.h"

#include "plugins/protocols/modbus_rtu/codec/ModbusRtuCodec.h"
#include "plugins/protocols/modbus_rtu/framer/ModbusRtuFraming.h"

#include <gtest/gtest.h>

namespace {

using namespace quarnel::message_bus::pipeline::protocol;
using quarnel::core::models::BusDirection;
using namespace quarnel::tests::modbus_rtu;
namespace rtu = quarnel::message_bus::pipeline::protocol::modbusrtu;

TEST(ModbusRtuCodec, CrcMatchesTheModbusCheckValueAndReadsItLowByteFirst)
{
    const Bytes check = hex("313233343536373839"); // "123456789"
    EXPECT_EQ(rtu::crc16(check.data(), check.size()), 0x4B37);
    // An empty input returns the initial register value unchanged, and a null pointer is accepted
    // when the length is zero.
    EXPECT_EQ(rtu::crc16(nullptr, 0), 0xFFFF);

    const Bytes request = hex("01030000000AC5CD");
    EXPECT_TRUE(rtu::crcOk(request.data(), request.size()));
    // The same frame with its two CRC bytes exchanged must fail, which shows the check reads the
    // low byte first.
    const Bytes swapped = hex("01030000000ACDC5");
    EXPECT_FALSE(rtu::crcOk(swapped.data(), swapped.size()));
    // A null pointer with a nonzero length is rejected rather than read.
    EXPECT_FALSE(rtu::crcOk(nullptr, 8));
    const Bytes three = hex("0103B0"); // too short whatever the bytes
    EXPECT_FALSE(rtu::crcOk(three.data(), three.size()));
    // Four bytes is the shortest length accepted: two bytes of data followed by their two-byte
    // CRC.
    const Bytes four = hex("01034021"); // 4 bytes check the CRC of the first 2
    EXPECT_TRUE(rtu::crcOk(four.data(), four.size()));
    const Bytes fourBad = hex("01034022");
    EXPECT_FALSE(rtu::crcOk(fourBad.data(), fourBad.size()));
}

// The CRC takes eight bytes at a time where it can: every length, every start and every place where
// a computation is continued must give what the plain bitwise algorithm gives.
TEST(ModbusRtuCodec, CrcOfEveryLengthAndSplitMatchesTheBitwiseAlgorithm)
{
    // Reference CRC: initial value 0xFFFF, reflected polynomial 0xA001, one bit per inner step, so
    // it shares no shortcut with the code under test.
    auto bitwise = [](const std::uint8_t* p, std::size_t n) {
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b)
                crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
        }
        return crc;
    };
    // 80 bytes from a fixed-seed linear congruential generator, keeping bits 16 to 23 of each
    // state, so every run checks the same data.
    Bytes data(80);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    // Start offsets 0 to 7 put the data at every position relative to an eight-byte step.
    for (std::size_t start = 0; start < 8; ++start) {
        // Lengths run from zero up to the end of the buffer, so the tail left after whole
        // eight-byte steps takes every size.
        for (std::size_t n = 0; start + n <= data.size(); ++n) {
            const std::uint8_t* p = data.data() + start;
            const std::uint16_t want = bitwise(p, n);
            ASSERT_EQ(rtu::crc16(p, n), want) << "start " << start << " length " << n;
            // Split 0 continues from the CRC of nothing (0xFFFF). A split equal to n asks
            // crc16Update to return its input for zero bytes.
            for (std::size_t split = 0; split <= n; split += 3)
                ASSERT_EQ(rtu::crc16Update(rtu::crc16(p, split), p + split, n - split), want)
                    << "start " << start << " length " << n << " split " << split;
        }
    }
}

TEST(ModbusRtuCodec, DecodesEveryShapeFromHexVectors)
{
    struct Case {
        const char* behaviour;
        BusDirection dir;
        const char* adu;
        const char* expected; // describe() of the record, or the error code
    };
    // Direction decides only between same-length shapes. An eight-byte write single coil reads as
    // a response upstream and as a request otherwise, while eight-byte function 3 and function 16
    // frames take one shape whatever the direction.
    const Case cases[] = {
        {"exception response", BusDirection::Upstream, "018302C0F1",
         "ModbusExceptionPdu unitId=1 function=131 exceptionCode=2"},
        {"exception with its CRC bytes swapped", BusDirection::Upstream, "018302F1C0", "exception_crc"},
        {"three bytes", BusDirection::Upstream, "010300", "adu_too_short"},
        {"four-byte exception", BusDirection::Upstream, "01830200", "exception_incomplete"},
        {"exception followed by two bytes: only the first five count", BusDirection::Upstream,
         "018302C0F1AABB", "ModbusExceptionPdu unitId=1 function=131 exceptionCode=2"},
        {"read holding request, whatever the direction", BusDirection::Upstream, "01030000000AC5CD",
         "ReadHoldingRegistersRequest unitId=1 startAddress=0 quantity=10"},
        {"read response of byte count 3 is 8 bytes long and reads as a request", BusDirection::Upstream,
         "010303010203552F", "ReadHoldingRegistersRequest unitId=1 startAddress=769 quantity=515"},
        {"write single coil on, upstream", BusDirection::Upstream, "0105000AFF00AC38",
         "WriteSingleCoilResponse unitId=1 address=10 value=1"},
        {"write single coil on, downstream", BusDirection::Downstream, "0105000AFF00AC38",
         "WriteSingleCoilRequest unitId=1 address=10 value=1"},
        {"write single coil on, direction unknown", BusDirection::Unknown, "0105000AFF00AC38",
         "WriteSingleCoilRequest unitId=1 address=10 value=1"},
        {"write single coil 0x0000", BusDirection::Upstream, "0105000A0000EDC8",
         "WriteSingleCoilResponse unitId=1 address=10 value=0"},
        {"write single coil 0x1234 is off", BusDirection::Upstream, "0105000A1234E0BF",
         "WriteSingleCoilResponse unitId=1 address=10 value=0"},
        {"write single register, downstream", BusDirection::Downstream, "1106000100039A9B",
         "WriteSingleRegisterRequest unitId=17 address=1 value=3"},
        {"write single register, upstream", BusDirection::Upstream, "0106000A1234A4BF",
         "WriteSingleRegisterResponse unitId=1 address=10 value=4660"},
        {"8-byte write multiple registers is the response", BusDirection::Downstream, "011000640003C1D7",
         "WriteMultipleRegistersResponse unitId=1 startAddress=100 quantity=3 values="},
        {"write multiple registers request", BusDirection::Downstream, "01100064000204000100022475",
         "WriteMultipleRegistersRequest unitId=1 startAddress=100 quantity=2 values=1,2"},
        {"write multiple request needs exactly byte count + 9 bytes", BusDirection::Downstream,
         "0110006400020400010002247500", "ModbusRtuUnsupportedPdu unitId=1 functionCode=16"},
        {"write multiple coils request keeps the packed bytes", BusDirection::Downstream,
         "010F0013000A02CD0172CB",
         "WriteMultipleCoilsRequest unitId=1 startAddress=19 quantity=10 values=205,1"},
        {"read holding response of two registers", BusDirection::Upstream, "010304000100022A32",
         "ReadHoldingRegistersResponse unitId=1 registers=1,2"},
        {"odd byte count drops the last data byte", BusDirection::Upstream, "0103050001000203F20F",
         "ReadHoldingRegistersResponse unitId=1 registers=1,2"},
        {"byte count 0 gives no registers", BusDirection::Upstream, "01030020F0",
         "ReadHoldingRegistersResponse unitId=1 registers="},
        {"bytes after a read response's CRC are ignored", BusDirection::Upstream, "010304000100022A32FFFF",
         "ReadHoldingRegistersResponse unitId=1 registers=1,2"},
        {"read coils response", BusDirection::Upstream, "010102CD012CAC", "ReadCoilsResponse unitId=1 coils=205,1"},
        {"read discrete inputs response", BusDirection::Upstream, "0102010A218F",
         "ReadDiscreteInputsResponse unitId=1 discreteInputs=10"},
        {"read input registers response", BusDirection::Upstream, "010404000700084B83",
         "ReadInputRegistersResponse unitId=1 inputRegisters=7,8"},
        {"read holding response with a wrong CRC", BusDirection::Upstream, "010304000100022A33",
         "ModbusRtuUnsupportedPdu unitId=1 functionCode=3"},
        {"function 22", BusDirection::Downstream, "011600040012003A27D0",
         "ModbusRtuUnsupportedPdu unitId=1 functionCode=22"},
        {"function 43", BusDirection::Downstream, "012B0E01007077", "ModbusRtuUnsupportedPdu unitId=1 functionCode=43"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const Bytes adu = hex(c.adu);
        // A distinctive record that no case decodes to, so a failed decode can be shown to leave
        // `out` as it was.
        const ModbusRtuPdu before = ReadCoilsRequest{99, 1, 1};
        ModbusRtuPdu out = before;
        // Preset so that a successful decode can be shown not to write the error.
        QString err = QStringLiteral("untouched");
        const bool ok = decodeModbusRtu(c.dir, adu.data(), adu.size(), out, &err);
        if (ok) {
            EXPECT_EQ(describe(out), QString::fromLatin1(c.expected));
            EXPECT_EQ(err, QStringLiteral("untouched"));
        } else {
            EXPECT_EQ(err, QString::fromLatin1(c.expected));
            EXPECT_EQ(describe(out), describe(before)); // unchanged on failure
        }
        // A null error pointer changes nothing but the missing code.
        ModbusRtuPdu again;
        EXPECT_EQ(decodeModbusRtu(c.dir, adu.data(), adu.size(), again, nullptr), ok);
    }
    ModbusRtuPdu out;
    QString err;
    // A null buffer with a nonzero length fails with the same code as a short buffer.
    EXPECT_FALSE(decodeModbusRtu(BusDirection::Upstream, nullptr, 8, out, &err));
    EXPECT_EQ(err, QStringLiteral("adu_too_short"));
}

TEST(ModbusRtuCodec, EncodesExceptionAndReadRecordsWithinTheirLimits)
{
    struct Case {
        const char* behaviour;
        ModbusRtuPdu pdu;
        const char* expected; // hex ADU, or the error code
    };
    // 127 registers make 254 data bytes, which fit the one-byte count; 128 would need 256.
    const QVector<std::uint16_t> regs127(127, 0x0102);
    const QVector<std::uint16_t> regs128(128, 0x0102);
    const QVector<std::uint8_t> bytes255(255, 0x55);
    const QVector<std::uint8_t> bytes256(256, 0x55);
    const Case cases[] = {
        {"read holding request", ReadHoldingRegistersRequest{1, 0, 10}, "01030000000AC5CD"},
        {"exception keeps the function byte as given", ModbusExceptionPdu{1, 0x83, 2}, "018302C0F1"},
        {"read holding response", ReadHoldingRegistersResponse{1, {1, 2}}, "010304000100022A32"},
        {"read input response", ReadInputRegistersResponse{1, {7, 8}}, "010404000700084B83"},
        {"read coils response", ReadCoilsResponse{1, {0xCD, 0x01}}, "010102CD012CAC"},
        {"read discrete inputs response", ReadDiscreteInputsResponse{1, {0x0A}}, "0102010A218F"},
        {"128 registers", ReadHoldingRegistersResponse{1, regs128}, "too_many_registers"},
        {"256 coil bytes", ReadCoilsResponse{1, bytes256}, "too_many_bytes"},
        {"a write record", WriteSingleCoilRequest{1, 10, 1}, "unsupported_encode"},
        {"the unsupported record", ModbusRtuUnsupportedPdu{1, 22}, "unsupported_encode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Preset so that success must replace the content and failure must leave it empty.
        QByteArray out("stale");
        QString err;
        if (encodeModbusRtu(c.pdu, out, &err)) {
            EXPECT_EQ(QString::fromLatin1(out.toHex().toUpper()), QString::fromLatin1(c.expected));
            EXPECT_TRUE(err.isEmpty());
        } else {
            EXPECT_EQ(err, QString::fromLatin1(c.expected));
            EXPECT_TRUE(out.isEmpty());
        }
    }

    QByteArray out;
    ASSERT_TRUE(encodeModbusRtu(ReadHoldingRegistersResponse{1, regs127}, out, nullptr));
    // 259 = unit id + function + byte count + 254 data bytes + 2 CRC bytes.
    EXPECT_EQ(out.size(), 259);
    EXPECT_EQ(std::uint8_t(out[2]), 254);
    ASSERT_TRUE(encodeModbusRtu(ReadCoilsResponse{1, bytes255}, out, nullptr));
    // 260 = 3 header bytes + 255 coil bytes + 2 CRC bytes, the largest count one byte holds.
    EXPECT_EQ(out.size(), 260);
    // Encoding a write record fails here too, and it clears the output left by the successful call
    // before it.
    EXPECT_FALSE(encodeModbusRtu(WriteMultipleRegistersResponse{}, out, nullptr));
    EXPECT_TRUE(out.isEmpty());
}

// The fixtures come from an independent implementation; every frame must decode to the record it
// names, and every record the codec can encode must give the same bytes back.
TEST(ModbusRtuCodec, AgreesWithTheIndependentFixtures)
{
    const auto frames = loadFixtureFrames();
    // The macro is a string literal joined to the message, so a failure shows where the fixtures
    // were looked for.
    ASSERT_FALSE(frames.empty()) << "fixtures missing: " QUARNEL_MODBUS_RTU_FIXTURES;
    for (const FixtureFrame& f : frames) {
        SCOPED_TRACE(f.name.toStdString());
        ModbusRtuPdu pdu;
        // Every fixture must decode; a failure stops this frame before its record is compared.
        ASSERT_TRUE(decodeModbusRtu(f.direction, f.bytes.data(), f.bytes.size(), pdu, nullptr));
        EXPECT_EQ(describe(pdu), f.expected);

        QByteArray encoded;
        // Only records the encoder supports are compared, and those must give back the exact
        // fixture bytes.
        if (encodeModbusRtu(pdu, encoded, nullptr)) {
            EXPECT_EQ(QString::fromLatin1(encoded.toHex().toUpper()), toHex(f.bytes));
        }
    }
}

} // namespace
