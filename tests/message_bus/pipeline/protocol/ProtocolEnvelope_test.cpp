/*
 * Pins the layout of the protocol envelope types at compile time. It fixes the order and count of
 * the Modbus RTU record alternatives, the three envelope payload slots, a one-byte family tag, and
 * trivial copyability for records that hold no register list. The two runtime tests check that a
 * value-initialised envelope is empty. They also check that copying an envelope deep-copies its
 * register list, and that moving keeps the family, the unit id and the registers.
 */
#include "message_bus/pipeline/protocol/ProtocolEnvelope.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

using namespace quarnel::message_bus::pipeline::protocol;

// Consumers and producers name records by their alternative index, so the order is fixed.
template <std::size_t I, typename T>
constexpr bool at = std::is_same_v<std::variant_alternative_t<I, ModbusRtuPdu>, T>;
// Adding or removing any alternative changes this count of 18 and fails the build, so the index
// checks below must be revisited with it.
static_assert(std::variant_size_v<ModbusRtuPdu> == 18);
static_assert(at<0, ModbusExceptionPdu> && at<1, ReadCoilsRequest> && at<2, ReadCoilsResponse>);
static_assert(at<3, ReadDiscreteInputsRequest> && at<4, ReadDiscreteInputsResponse>);
static_assert(at<5, ReadHoldingRegistersRequest> && at<6, ReadHoldingRegistersResponse>);
static_assert(at<7, ReadInputRegistersRequest> && at<8, ReadInputRegistersResponse>);
static_assert(at<9, WriteSingleCoilRequest> && at<10, WriteSingleCoilResponse>);
static_assert(at<11, WriteSingleRegisterRequest> && at<12, WriteSingleRegisterResponse>);
static_assert(at<13, WriteMultipleCoilsRequest> && at<14, WriteMultipleCoilsResponse>);
static_assert(at<15, WriteMultipleRegistersRequest> && at<16, WriteMultipleRegistersResponse>);
static_assert(at<17, ModbusRtuUnsupportedPdu>);

// Index 0 is std::monostate, which lets a default envelope carry no PDU; index 1 holds the whole
// Modbus variant and index 2 the CANopen placeholder.
static_assert(std::is_same_v<std::variant_alternative_t<0, ProtocolEnvelopePdu>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ProtocolEnvelopePdu>, ModbusRtuPdu>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ProtocolEnvelopePdu>, CanOpenPduPlaceholder>);
static_assert(sizeof(ProtocolFamily) == 1);

// Records without a list stay cheap to copy through the stages.
static_assert(std::is_trivially_copyable_v<ModbusExceptionPdu> &&
              std::is_trivially_copyable_v<ReadHoldingRegistersRequest> &&
              std::is_trivially_copyable_v<WriteSingleCoilRequest> &&
              std::is_trivially_copyable_v<WriteSingleRegisterResponse> &&
              std::is_trivially_copyable_v<ModbusRtuUnsupportedPdu> &&
              std::is_trivially_copyable_v<CanOpenPduPlaceholder>);

TEST(ProtocolEnvelope, ValueInitialisedHoldsNoFamilyAndNoPdu)
{
    const ProtocolEnvelope envelope{};
    EXPECT_EQ(envelope.family, ProtocolFamily::None);
    // Index 0 is the std::monostate slot, so no PDU is held.
    EXPECT_EQ(envelope.pdu.index(), 0u);
}

TEST(ProtocolEnvelope, CopiesAndMovesKeepRegistersInOrderAndIndependent)
{
    ProtocolEnvelope source;
    source.family = ProtocolFamily::ModbusRtu;
    source.pdu = ModbusRtuPdu{ReadHoldingRegistersResponse{17, {0x0102, 0x0304}}};

    auto registersOf = [](const ProtocolEnvelope& e) {
        return std::get<ReadHoldingRegistersResponse>(std::get<ModbusRtuPdu>(e.pdu)).registers;
    };

    ProtocolEnvelope copy = source;
    // Writing through the copy must leave the source's first register at 0x0102, which shows the
    // list is not shared between the two envelopes.
    std::get<ReadHoldingRegistersResponse>(std::get<ModbusRtuPdu>(copy.pdu)).registers[0] = 0xFFFF;
    EXPECT_EQ(registersOf(source), (QVector<std::uint16_t>{0x0102, 0x0304}));
    EXPECT_EQ(registersOf(copy), (QVector<std::uint16_t>{0xFFFF, 0x0304}));

    // The source is not read after the move, so its moved-from state is not asserted.
    ProtocolEnvelope moved = std::move(source);
    EXPECT_EQ(moved.family, ProtocolFamily::ModbusRtu);
    EXPECT_EQ(std::get<ReadHoldingRegistersResponse>(std::get<ModbusRtuPdu>(moved.pdu)).unitId, 17);
    EXPECT_EQ(registersOf(moved), (QVector<std::uint16_t>{0x0102, 0x0304}));
}
