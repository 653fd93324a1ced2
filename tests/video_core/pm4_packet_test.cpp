// PM4 header fields, the opcode table and the step from packet to packet.
#include <gtest/gtest.h>

#include <vector>

#include "video_core/amdgpu/pm4.h"

namespace {

using AmdGpu::LookupPM4Opcode;
using AmdGpu::NextPacket;
using AmdGpu::PacketSpan;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

// The accessors cut fixed bit fields out of the raw dword whatever the packet type: type in bits
// 30-31, count in 16-29, opcode in 8-15, shader type in bit 1, predicate in bit 0, and base index
// as the whole low half. That is why the type 0 row reports opcode 0xA0, which is merely the upper
// byte of its register 0xA00D.
TEST(PM4Header, FieldsOfEachPacketType) {
    struct Case {
        uint32_t raw;
        uint32_t type, count, opcode, base_index, shader_type, predicate;
        // Body length is count + 1 kept to 14 bits, so count 1 gives 2 and count 0x3FFF gives
        // 0x4000, which wraps to 0.
        uint32_t body_dwords;
    };
    const Case cases[] = {
        // IT_CONTEXT_CONTROL with two body dwords.
        {0xC0012800, 3, 1, 0x28, 0x2800, 0, 0, 2},
        // IT_SET_SH_REG of the compute shader type.
        {0xC0017602, 3, 1, 0x76, 0x7602, 1, 0, 2},
        // Predicated packet.
        {0xC0002F01, 3, 0, 0x2F, 0x2F01, 0, 1, 1},
        // Count 0x3FFF: the body wraps to empty.
        {0xFFFF1000, 3, 0x3FFF, 0x10, 0x1000, 0, 0, 0},
        // Count 0x3FFE: the largest body.
        {0xFFFE1000, 3, 0x3FFE, 0x10, 0x1000, 0, 0, 0x3FFF},
        // Type 2 filler; type 0 register write with its base register; type 1.
        {0x80000000, 2, 0, 0, 0, 0, 0, 1},
        {0x0002A00D, 0, 2, 0xA0, 0xA00D, 0, 1, 3},
        {0x40000000, 1, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.raw);
        const PM4Type3Header h{c.raw};
        EXPECT_EQ(h.type(), c.type);
        EXPECT_EQ(h.count(), c.count);
        EXPECT_EQ(h.opcode(), c.opcode);
        EXPECT_EQ(h.base_index(), c.base_index);
        EXPECT_EQ(h.shader_type(), c.shader_type);
        EXPECT_EQ(h.predicate(), c.predicate);
        EXPECT_EQ(h.BodyDwords(), c.body_dwords);
        // The header adds one dword after the wrap, so even a packet with an empty body has length
        // 1 and a walk over packets moves forward.
        EXPECT_EQ(h.PacketDwords(), c.body_dwords + 1);
    }
}

TEST(PM4Header, MakeGivesTheBodyItWasAskedFor) {
    // Make has to store body - 1 in the 14-bit count, so 0 must become 0x3FFF and 0x3FFF must
    // become 0x3FFE. Both ends of the range are here because that is where the wrap could go
    // wrong.
    const uint32_t bodies[] = {0, 1, 2, 0x7F, 0x3FFE, 0x3FFF};
    for (const uint32_t body : bodies) {
        for (uint32_t shader_type = 0; shader_type < 2; ++shader_type) {
            const PM4Type3Header h = PM4Type3Header::Make(PM4ItOpcode::IT_NOP, body, shader_type);
            EXPECT_EQ(h.type(), 3u);
            EXPECT_EQ(h.BodyDwords(), body);
            EXPECT_EQ(h.Opcode(), PM4ItOpcode::IT_NOP);
            EXPECT_EQ(h.shader_type(), shader_type);
            EXPECT_EQ(h.predicate(), 0u);
        }
    }
    // 128 body dwords are stored as count 0x7F, next to type 3 in the top bits and opcode 0x10 in
    // the second byte. Leaving out the shader type gives 0.
    EXPECT_EQ(PM4Type3Header::Make(PM4ItOpcode::IT_NOP, 128).raw, 0xC07F1000u);
    EXPECT_EQ(PM4Type3Header::Make(PM4ItOpcode::IT_CLEAR_STATE, 1).raw, 0xC0001200u);
    EXPECT_EQ(PM4Type3Header::Make(PM4ItOpcode::IT_ACQUIRE_MEM, 6).raw, 0xC0055800u);
}

TEST(PM4Opcodes, KnownOpcodesCarryTheirEnginesAndUnknownOnesAreNot) {
    using namespace AmdGpu;
    struct Case {
        uint32_t value;
        const char* name;
        uint8_t engines;
        uint32_t body_dwords_read;
    };
    const Case known[] = {
        {0x10, "IT_NOP", PM4EngineGraphics | PM4EngineCompute | PM4EngineConstant, 0},
        {0x12, "IT_CLEAR_STATE", PM4EngineGraphics | PM4EngineApplies, 0},
        {0x27, "IT_DRAW_INDEX_2", PM4EngineGraphics | PM4EngineApplies, 5},
        {0x33, "IT_INDIRECT_BUFFER_CONST", PM4EngineConstant, 3},
        {0x46, "IT_EVENT_WRITE", PM4EngineGraphics | PM4EngineCompute | PM4EngineApplies, 1},
        {0x47, "IT_EVENT_WRITE_EOP", PM4EngineGraphics, 5},
        {0x49, "IT_RELEASE_MEM", PM4EngineCompute, 6},
        {0x50, "IT_DMA_DATA", PM4EngineGraphics | PM4EngineCompute, 6},
        {0x76, "IT_SET_SH_REG", PM4EngineGraphics | PM4EngineCompute | PM4EngineApplies, 0},
        {0x78, "IT_SET_QUEUE_REG", PM4EngineCompute, 1},
        {0x9D, "IT_DRAW_INDEX_INDIRECT_COUNT_MULTI", PM4EngineGraphics, 8},
    };
    for (const Case& c : known) {
        const auto info = LookupPM4Opcode(c.value);
        // ASSERT rather than EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(info->name, c.name);
        EXPECT_EQ(info->engines, c.engines) << c.name;
        EXPECT_EQ(info->body_dwords_read, c.body_dwords_read) << c.name;
    }
    // Includes the neighbours of known opcodes, such as 0x0F below IT_NOP and 0x9E above 0x9D. The
    // last two values do not fit the 8-bit opcode field, yet the lookup takes 32 bits and must
    // still answer no.
    const uint32_t unknown[] = {0x00, 0x0F, 0x14, 0x2B, 0x77, 0x9E, 0xFF, 0x100, 0xFFFFFFFF};
    for (const uint32_t value : unknown) {
        EXPECT_FALSE(LookupPM4Opcode(value).has_value()) << std::hex << value;
    }
    int count = 0;
    for (uint32_t value = 0; value < 256; ++value) {
        count += LookupPM4Opcode(value).has_value();
        // The walks' in-place table says the same.
        const auto info = LookupPM4Opcode(value);
        // The table has an entry for each byte value, with zeros in both fields for unknown
        // opcodes, so an opcode taken from a header can index it without a lookup first.
        EXPECT_EQ(kPM4OpcodeFacts[value].engines, info ? info->engines : 0) << std::hex << value;
        EXPECT_EQ(kPM4OpcodeFacts[value].body_dwords_read, info ? info->body_dwords_read : 0)
            << std::hex << value;
    }
    // Pins the size of the table, so an opcode added or lost outside the short list above still
    // fails here. Change this number together with the table.
    EXPECT_EQ(count, 47);
}

TEST(PM4Registers, BlocksOfTheSetPackets) {
    // Bases are register indexes in dwords, not byte addresses. PA_SC_SCREEN_SCISSOR_BR below is
    // 0x28034 / 4 = 0xA00D, which is 0xD registers into the context block at 0xA000.
    EXPECT_EQ(AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_CONFIG_REG), 0x2000u);
    EXPECT_EQ(AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_SH_REG), 0x2C00u);
    EXPECT_EQ(AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_CONTEXT_REG), 0xA000u);
    EXPECT_EQ(AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_UCONFIG_REG), 0xC000u);
    // This packet has no base in the helper, so callers must handle an empty result and not read
    // it as base 0.
    EXPECT_FALSE(AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_QUEUE_REG).has_value());
    // The published byte address is four times the index.
    EXPECT_EQ(AmdGpu::Reg::PA_SC_SCREEN_SCISSOR_BR * 4, 0x28034u);
}

TEST(NextPacket, AdvancesWithinTheSpanAndEndsTheWalkPastIt) {
    const std::vector<uint32_t> buffer = {1, 2, 3};
    const PacketSpan span{buffer.data(), buffer.size()};

    // The error is logged to stderr, so an empty capture shows that a normal step stays quiet.
    // Only one capture can be active at a time; reading it ends it, which has to happen before the
    // next one starts.
    testing::internal::CaptureStderr();
    const PacketSpan two = NextPacket(span, 2);
    // A length equal to what remains lands exactly on the end. That is the regular finish of a
    // walk and logs nothing.
    const PacketSpan three = NextPacket(span, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(two.data, buffer.data() + 2);
    EXPECT_EQ(two.remaining, 1u);
    EXPECT_TRUE(three.empty());

    testing::internal::CaptureStderr();
    // One dword too many: the result is an empty span with a null pointer, so a loop that runs
    // until the span is empty ends instead of reading past the buffer.
    const PacketSpan four = NextPacket(span, 4);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(four.empty());
    EXPECT_EQ(four.data, nullptr);
    EXPECT_NE(log.find("GPU [Lib.GnmDriver] <Error>"), std::string::npos) << log;
    EXPECT_NE(log.find(": packet length exceeds remaining submission size. Packet dword "
                       "count=4, remaining submission dwords=3"),
              std::string::npos)
        << log;
}

} // namespace
