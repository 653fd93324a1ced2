// The register file: power-on state, state packets with their change marks and state hash, and
// the walk over a command buffer.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::Liverpool;
using AmdGpu::PacketSpan;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;
namespace Reg = AmdGpu::Reg;

// Multiplier the hash expectation is built from: folding the single dword 1 into a hash of 0 must
// give K ^ (K >> 29). It is repeated here as a literal, so changing the constant on the hashing
// side alone makes FoldStateHash fail.
constexpr uint64_t K = 0x9E3779B97F4A7C15ull;

// The register array covers 0x0000 to 0xCFFF, 0xD000 dwords or 208 KiB, so the object lives on the
// heap instead of the test's stack. Reset is called explicitly, which gives each caller the
// power-on values whatever the constructor leaves behind.
std::unique_ptr<Liverpool::Regs> FreshRegs() {
    auto regs = std::make_unique<Liverpool::Regs>();
    regs->Reset();
    return regs;
}

// One packet: header, then the body.
std::vector<uint32_t> Packet(PM4ItOpcode op, std::vector<uint32_t> body) {
    // The braces build a vector holding one element, the header; parentheses would read the raw
    // header as an element count. Make takes the number of body dwords, while the encoded count
    // field is one less: a four-dword body gives 0xC0036900, with 3 in that field.
    std::vector<uint32_t> p{PM4Type3Header::Make(op, static_cast<uint32_t>(body.size())).raw};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// Collects the indices of the marked blocks so that a failed comparison prints them. It looks only
// at the bitset and not at the separate all flag, so after a CLEAR_STATE it returns an empty set
// although everything counts as changed, and callers have to check all themselves.
std::set<size_t> SetBits(const Liverpool::RegBlockChanges& changes) {
    std::set<size_t> bits;
    for (size_t i = 0; i < changes.blocks.size(); ++i) {
        if (changes.blocks.test(i)) {
            bits.insert(i);
        }
    }
    return bits;
}

TEST(LiverpoolRegs, ResetGivesThePowerOnState) {
    auto regs = std::make_unique<Liverpool::Regs>();
    // Dirty every field first. Starting from a zeroed object, a Reset that forgot to clear
    // something would still pass.
    regs->reg_array.fill(0x55555555);
    regs->color_hints.fill(7);
    regs->depth_hint = 9;
    regs->Reset();

    // Spot checks by absolute register index, chosen at the edges of each run. The sixteen
    // viewports take two registers apiece, so the last bottom-right scissor is 0xA094 + 2 * 15 + 1
    // = 0xA0B3 and the last ZMIN is 0xA0B4 + 2 * 15 = 0xA0D2.
    const std::pair<uint32_t, uint32_t> expected[] = {
        {0xA0D4, 0x2A00161A}, // PA_SC_RASTER_CONFIG, last word of the scissor block
        {0xA083, 0xDEADBEEF}, // PA_SC_CLIPRECT_RULE
        {0xA2FD, 0x3F800000}, // PA_CL_GB_HORZ_DISC_ADJ
        {0xA00D, 0x40004000},
        {0xA080, 0},
        {0xA081, 0x80000000},
        {0xA08A, 0},          // PA_SC_CLIPRECT_3_TL
        {0xA08B, 0x40004000}, // PA_SC_CLIPRECT_3_BR
        {0xA08C, 0xAA99AAAA},
        {0xA08F, 0xDEADBEEF},
        {0xA092, 0},
        {0xA094, 0x80000000}, // VPORT_SCISSOR_0_TL
        {0xA0B3, 0x40004000}, // VPORT_SCISSOR_15_BR
        {0xA0B4, 0},          // VPORT_ZMIN_0
        {0xA0B5, 0x3F800000}, // VPORT_ZMAX_0
        {0xA0D2, 0},          // VPORT_ZMIN_15
        {0xA0D3, 0x3F800000}, // VPORT_ZMAX_15
        {0xA1B6, 2},
        {0xA204, 0x00090000},
        {0xA296, 0x80},
        {0xA2AA, 0x1000},
        {0xA316, 0x0E},
        {0xA317, 0x10},
        // Outside the table, including both ends of the file.
        {0x0000, 0},
        {0xA07F, 0},
        {0xA0D5, 0},
        {0xCFFF, 0},
    };
    for (const auto& [reg, value] : expected) {
        EXPECT_EQ((*regs)[reg], value) << std::hex << reg;
    }
    // The scissor block holds 61 non-zero words and 16 single defaults lie outside it.
    size_t non_zero = 0;
    // The table above samples only some registers. Counting the non-zero words of the whole file
    // also catches a stray default or a leftover of the 0x55555555 fill at an index the table does
    // not name.
    for (const uint32_t v : regs->reg_array) {
        non_zero += v != 0;
    }
    EXPECT_EQ(non_zero, 61u + 16u);
    for (const uint32_t hint : regs->color_hints) {
        EXPECT_EQ(hint, 0u);
    }
    EXPECT_EQ(regs->depth_hint, 0u);
}

TEST(LiverpoolRegs, FoldStateHash) {
    // With a length of zero the seed comes back unchanged and the null pointer is not read.
    EXPECT_EQ(Liverpool::FoldStateHash(0, nullptr, 0), 0u);
    EXPECT_EQ(Liverpool::FoldStateHash(0x1234, nullptr, 0), 0x1234u);
    const uint32_t zero = 0;
    // A zero dword folded into a zero hash stays zero, so leading zero dwords leave no trace when
    // the seed is 0. A packet's header is folded first and is not zero, so this does not hide
    // packets.
    EXPECT_EQ(Liverpool::FoldStateHash(0, &zero, 1), 0u);
    const uint32_t one = 1;
    EXPECT_EQ(Liverpool::FoldStateHash(0, &one, 1), K ^ (K >> 29));

    // Five dwords, header first: folding them one at a time in order gives the same hash, and the
    // order matters.
    const uint32_t packet[] = {0xC0036900, 0x295, 0x100, 0x100, 4};
    // A non-zero seed makes the chained and the one-shot fold both carry an incoming hash, as
    // happens when packets follow one another.
    uint64_t step = 77;
    for (const uint32_t w : packet) {
        step = Liverpool::FoldStateHash(step, &w, 1);
    }
    EXPECT_EQ(Liverpool::FoldStateHash(77, packet, 5), step);
    const uint32_t swapped[] = {0x295, 0xC0036900, 0x100, 0x100, 4};
    EXPECT_NE(Liverpool::FoldStateHash(77, swapped, 5), step);
}

// One packet and its whole effect. Registers missing from writes must keep their starting value,
// bits holds the block indices that must be marked, and hashed tells whether the packet is folded
// into the state hash. The two can differ: a packet whose writes are all dropped may still be
// hashed.
struct ApplyCase {
    const char* what;
    std::vector<uint32_t> packet;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // register, value after the packet
    std::set<size_t> bits;
    bool hashed;
};

TEST(LiverpoolRegs, ApplyStatePacketWritesMarksAndHashes) {
    using enum PM4ItOpcode;
    // A block is 32 registers, so its index is the register divided by 32: 0xA01F falls in 1280
    // and 0xA020 in 1281, which is why that pair marks two blocks. Offsets are relative to the
    // packet's own range: 0x2000 for config, 0x2C00 for SH, 0xA000 for context and 0xC000 for
    // uconfig. Values that would land past 0xCFFF are dropped one by one, while the hash still
    // covers the full packet.
    const ApplyCase cases[] = {
        {"context pair across a block edge",
         Packet(IT_SET_CONTEXT_REG, {0x1F, 11, 22}),
         {{0xA01F, 11}, {0xA020, 22}},
         {1280, 1281},
         true},
        {"first config register", Packet(IT_SET_CONFIG_REG, {0, 5}), {{0x2000, 5}}, {256}, true},
        {"last register of the file, rest clamped",
         Packet(IT_SET_UCONFIG_REG, {0xFFF, 1, 2, 3}),
         {{0xCFFF, 1}},
         {1663},
         true},
        {"context values running past the file",
         Packet(IT_SET_CONTEXT_REG, {0x2FFE, 1, 2, 3, 4, 5}),
         {{0xCFFE, 1}, {0xCFFF, 2}},
         {1663},
         true},
        {"first register just past the file", Packet(IT_SET_UCONFIG_REG, {0x1000, 1}), {}, {}, true},
        {"largest offset", Packet(IT_SET_CONTEXT_REG, {0xFFFF, 1}), {}, {}, true},
        {"offset bits above 15 are not part of it",
         Packet(IT_SET_UCONFIG_REG, {0x40000258, 0x6D007F}),
         {{0xC258, 0x6D007F}},
         {1554},
         true},
        {"no values", Packet(IT_SET_CONTEXT_REG, {0x10}), {}, {}, true},
        {"empty body", Packet(IT_SET_SH_REG, {}), {}, {}, true},
        {"compute SH registers stay per queue", Packet(IT_SET_SH_REG, {0x240, 9}), {}, {}, true},
        {"first compute SH register", Packet(IT_SET_SH_REG, {0x200, 9}), {}, {}, true},
        {"last offset kept per queue", Packet(IT_SET_SH_REG, {0x250, 9}), {}, {}, true},
        {"graphics SH register just before",
         Packet(IT_SET_SH_REG, {0x1FF, 9}),
         {{0x2DFF, 9}},
         {367},
         true},
        {"graphics SH register just after",
         Packet(IT_SET_SH_REG, {0x251, 9}),
         {{0x2E51, 9}},
         {370},
         true},
        {"index buffer size", Packet(IT_INDEX_BUFFER_SIZE, {300}), {{Reg::VGT_NUM_INDICES, 300}},
         {1554}, true},
        {"index base keeps the upper bits of the high word",
         Packet(IT_INDEX_BASE, {0xCAFEF00D, 0x12345678}),
         {{Reg::VGT_DMA_BASE, 0xCAFEF00D}, {Reg::VGT_DMA_BASE_HI, 0xAABBCC78}},
         {1295},
         true},
        {"draw index 2",
         Packet(IT_DRAW_INDEX_2, {100, 0x1000, 0x1FF, 60, 0x2}),
         {{Reg::VGT_DMA_MAX_SIZE, 100},
          {Reg::VGT_DMA_BASE, 0x1000},
          {Reg::VGT_DMA_BASE_HI, 0xAABBCCFF},
          {Reg::VGT_NUM_INDICES, 60},
          {Reg::VGT_DRAW_INITIATOR, 2}},
         {1295, 1300, 1554},
         true},
        {"index type", Packet(IT_INDEX_TYPE, {1}), {{Reg::VGT_DMA_INDEX_TYPE, 1}}, {1300}, true},
        {"draw index auto",
         Packet(IT_DRAW_INDEX_AUTO, {3, 2}),
         {{Reg::VGT_NUM_INDICES, 3}, {Reg::VGT_DRAW_INITIATOR, 2}},
         {1295, 1554},
         true},
        {"num instances", Packet(IT_NUM_INSTANCES, {4}), {{Reg::VGT_NUM_INSTANCES, 4}}, {1554},
         true},
        {"draw index offset 2 does not store the offset",
         Packet(IT_DRAW_INDEX_OFFSET_2, {50, 7, 40, 0x10}),
         {{Reg::VGT_DMA_MAX_SIZE, 50}, {Reg::VGT_NUM_INDICES, 40}, {Reg::VGT_DRAW_INITIATOR, 0x10}},
         {1300, 1295, 1554},
         true},
        {"stream-out flush event", Packet(IT_EVENT_WRITE, {0x1F}), {{Reg::CP_STRMOUT_CNTL, 0x100 | 1}},
         {1537}, true},
        {"stream-out flush with an event index", Packet(IT_EVENT_WRITE, {0x41F}),
         {{Reg::CP_STRMOUT_CNTL, 0x100 | 1}}, {1537}, true},
        {"other event", Packet(IT_EVENT_WRITE, {0x04}), {}, {}, false},
        {"not a state packet", Packet(IT_DRAW_INDIRECT, {0, 0, 0}), {}, {}, false},
        {"nop", Packet(IT_NOP, {0x1F, 1}), {}, {}, false},
        // A body shorter than the fields its opcode reads applies nothing.
        {"short draw index 2", Packet(IT_DRAW_INDEX_2, {1, 2, 3, 4}), {}, {}, false},
        {"short index base", Packet(IT_INDEX_BASE, {1}), {}, {}, false},
        {"empty event write", Packet(IT_EVENT_WRITE, {}), {}, {}, false},
        {"empty num instances", Packet(IT_NUM_INSTANCES, {}), {}, {}, false},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The next two lines preload registers that packets change only in part. The index base
        // replaces just the low eight bits of the high word, so 0xAABBCCDD with 0x1FF becomes
        // 0xAABBCCFF. The flush event ORs 1 into 0x100 and gives 0x101; a plain store would lose
        // the upper bit.
        auto regs = FreshRegs();
        (*regs)[Reg::VGT_DMA_BASE_HI] = 0xAABBCCDD;
        (*regs)[Reg::CP_STRMOUT_CNTL] = 0x100;
        // Copied after the preload, so the comparison covers the whole file and a write to an
        // unlisted register fails the case too.
        auto expected = std::make_unique<Liverpool::Regs>(*regs);
        for (const auto& [reg, value] : c.writes) {
            (*expected)[reg] = value;
        }
        Liverpool::RegBlockChanges changes;
        uint64_t hash = 0x5EED;
        // Refused packets report to stderr, and the text is discarded here to keep the test output
        // readable. GoogleTest allows one stderr capture at a time, so each capture has to be
        // ended by GetCapturedStderr before the next one starts.
        testing::internal::CaptureStderr();
        regs->ApplyStatePacket(c.packet.data(), hash, &changes);
        testing::internal::GetCapturedStderr();

        EXPECT_TRUE(regs->reg_array == expected->reg_array);
        // The array comparison above only says that something differs. This loop names the first
        // differing register with both values, then stops so that one bad packet does not print
        // thousands of lines.
        for (uint32_t reg = 0; reg < Liverpool::NumRegs; ++reg) {
            if ((*regs)[reg] != (*expected)[reg]) {
                ADD_FAILURE() << std::hex << "register " << reg << " is " << (*regs)[reg]
                              << ", expected " << (*expected)[reg];
                break;
            }
        }
        EXPECT_EQ(SetBits(changes), c.bits);
        EXPECT_FALSE(changes.all);
        // The expected hash folds the header and the complete body, including values that were
        // clamped away or belong to the compute registers.
        const uint64_t folded =
            Liverpool::FoldStateHash(0x5EED, c.packet.data(), c.packet.size());
        EXPECT_EQ(hash, c.hashed ? folded : 0x5EEDu);

        // Without a change record the registers and the hash come out the same.
        auto again = FreshRegs();
        (*again)[Reg::VGT_DMA_BASE_HI] = 0xAABBCCDD;
        (*again)[Reg::CP_STRMOUT_CNTL] = 0x100;
        uint64_t hash_again = 0x5EED;
        testing::internal::CaptureStderr();
        again->ApplyStatePacket(c.packet.data(), hash_again, nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(again->reg_array == regs->reg_array);
        EXPECT_EQ(hash_again, hash);
    }
}

// The serial moves on every write a draw's register-derived steps may read, and only there:
// a step that skips re-reading on an unchanged serial would miss a write that did not move it.
TEST(LiverpoolRegs, StateSerialMovesOnEveryWriteButUserDataAndDrawRegisters) {
    using enum PM4ItOpcode;
    // A packet and whether applying it must change the serial.
    struct SerialCase {
        const char* what;
        std::vector<uint32_t> packet;
        bool moves;
    };
    // User data are sixteen SH registers per stage, at 0x0C to 0x1B for the pixel stage and 0x4C
    // to 0x5B for the vertex stage. A single register outside such a range is enough to move the
    // serial: three values from 0x5A reach 0x5C, and two values from 0x0B start one register too
    // early.
    const SerialCase cases[] = {
        {"pixel stage user data", Packet(IT_SET_SH_REG, {0x0C, 1, 2, 3, 4}), false},
        {"vertex stage user data, all sixteen", Packet(IT_SET_SH_REG, {0x4C, 1, 2, 3, 4, 5, 6, 7,
                                                                       8, 9, 10, 11, 12, 13, 14,
                                                                       15, 16}),
         false},
        {"last user data of the last stage", Packet(IT_SET_SH_REG, {0x15B, 1}), false},
        {"user data running past their end", Packet(IT_SET_SH_REG, {0x4A + 0x10, 1, 2, 3}), true},
        {"vertex program address", Packet(IT_SET_SH_REG, {0x48, 0x100, 0}), true},
        {"pixel program resources", Packet(IT_SET_SH_REG, {0x0A, 1}), true},
        {"register before the pixel user data", Packet(IT_SET_SH_REG, {0x0B, 1, 2}), true},
        {"graphics SH register past the stages", Packet(IT_SET_SH_REG, {0x18C, 1}), true},
        {"context register (depth control)", Packet(IT_SET_CONTEXT_REG, {0x200, 0x76}), true},
        {"config register", Packet(IT_SET_CONFIG_REG, {0, 5}), true},
        {"primitive type", Packet(IT_SET_UCONFIG_REG, {0x242, 4}), true},
        {"clear state", Packet(IT_CLEAR_STATE, {0}), true},
        {"stream-out flush event", Packet(IT_EVENT_WRITE, {0x1F}), true},
        {"index buffer size", Packet(IT_INDEX_BUFFER_SIZE, {300}), false},
        {"index base", Packet(IT_INDEX_BASE, {0x1000, 0}), false},
        {"index type", Packet(IT_INDEX_TYPE, {1}), false},
        {"draw index 2", Packet(IT_DRAW_INDEX_2, {100, 0x1000, 0, 60, 0}), false},
        {"draw index auto", Packet(IT_DRAW_INDEX_AUTO, {3, 2}), false},
        {"draw index offset 2", Packet(IT_DRAW_INDEX_OFFSET_2, {50, 7, 40, 0}), false},
        {"num instances", Packet(IT_NUM_INSTANCES, {4}), false},
        {"compute SH registers stay per queue", Packet(IT_SET_SH_REG, {0x240, 9}), false},
        {"other event", Packet(IT_EVENT_WRITE, {0x04}), false},
        {"nop", Packet(IT_NOP, {0x1F, 1}), false},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto regs = FreshRegs();
        // The serial is compared with an earlier value of the same object. Values differ between
        // objects, since even a copy gets its own, so no fixed number can be expected.
        const uint64_t before = regs->serial.value;
        uint64_t hash = 0;
        regs->ApplyStatePacket(c.packet.data(), hash, nullptr);
        EXPECT_EQ(regs->serial.value != before, c.moves);
        // The unhashed path has to follow the same serial rule as the hashed one. It gets its own
        // fresh file so that the first application cannot influence the result.
        auto unhashed = FreshRegs();
        const uint64_t unhashed_before = unhashed->serial.value;
        unhashed->ApplyStatePacketUnhashed(c.packet.data());
        EXPECT_EQ(unhashed->serial.value != unhashed_before, c.moves);
    }

    // A write through the accessor, a reset, and a copy each give a value not seen before.
    auto regs = FreshRegs();
    // insert returns false in second for a value already present, so each check below compares
    // against all earlier serials and not just the previous one.
    std::set<uint64_t> seen{regs->serial.value};
    (*regs)[Reg::VGT_DMA_BASE] = 1;
    // The accessor does not distinguish registers: writing VGT_DMA_BASE through it moves the
    // serial, although an IT_INDEX_BASE packet storing to the same register does not.
    EXPECT_TRUE(seen.insert(regs->serial.value).second);
    regs->Reset();
    EXPECT_TRUE(seen.insert(regs->serial.value).second);
    auto copy = std::make_unique<Liverpool::Regs>(*regs);
    // The copy has identical register contents but must not inherit the source's serial, which is
    // already in the set. The assignment below is held to the same rule.
    EXPECT_TRUE(seen.insert(copy->serial.value).second);
    *copy = *regs;
    EXPECT_TRUE(seen.insert(copy->serial.value).second);
}

TEST(LiverpoolRegs, ShortPacketIsRefusedWithAnError) {
    auto regs = FreshRegs();
    uint64_t hash = 0;
    // IT_DRAW_INDEX_AUTO reads two body dwords, the index count and the draw initiator; this
    // packet carries only the count.
    const auto packet = Packet(PM4ItOpcode::IT_DRAW_INDEX_AUTO, {3});
    testing::internal::CaptureStderr();
    regs->ApplyStatePacket(packet.data(), hash, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("IT_DRAW_INDEX_AUTO packet with a body of 1 dwords is shorter than the 2"),
              std::string::npos)
        << log;
}

// Ties the opcode table to the code that applies packets: for all 256 opcode values, the
// PM4EngineApplies flag must agree with what ApplyStatePacket does. Adding an opcode on one side
// only makes this fail.
TEST(LiverpoolRegs, EveryStateOpcodeOfTheTableAndNoOtherChangesTheFile) {
    // A long body of values that pass every opcode's checks: the event type 0x1F, offsets inside
    // the file outside the compute registers.
    for (uint32_t opcode = 0; opcode < 256; ++opcode) {
        const auto info = AmdGpu::LookupPM4Opcode(opcode);
        const bool applies = info && (info->engines & AmdGpu::PM4EngineApplies) != 0;
        // The first body dword serves both as event type and as register offset. For
        // IT_SET_CONTEXT_REG the eight-dword body means offset 0x1F and seven values, so registers
        // 0xA01F to 0xA025 are written.
        std::vector<uint32_t> packet = {
            PM4Type3Header::Make(static_cast<PM4ItOpcode>(opcode), 8).raw, 0x1F, 0xA, 0xB, 0xC,
            0xD, 0xE, 0xF, 0x10};
        auto regs = FreshRegs();
        (*regs)[0xA000] = 0x77; // CLEAR_STATE resets this
        Liverpool::RegBlockChanges changes;
        uint64_t hash = 1;
        regs->ApplyStatePacket(packet.data(), hash, &changes);
        EXPECT_EQ(hash != 1, applies) << std::hex << opcode;
        // Addition binds tighter than the comparison, so this reads as (marked blocks + all) != 0.
        // The flag is needed in the sum because CLEAR_STATE sets all and leaves no block bits.
        EXPECT_EQ(SetBits(changes).size() + changes.all != 0, applies) << std::hex << opcode;
    }
}

TEST(LiverpoolRegs, ClearStateResetsAndMarksEverything) {
    auto regs = FreshRegs();
    (*regs)[0xA400] = 5;
    regs->color_hints[3] = 2;
    Liverpool::RegBlockChanges changes;
    // Mark the first and the last block beforehand, so that the later none() check shows the bits
    // being cleared and not merely left untouched.
    changes.blocks.set(0);
    changes.blocks.set(1663);
    uint64_t hash = 0;
    const auto packet = Packet(PM4ItOpcode::IT_CLEAR_STATE, {0});
    regs->ApplyStatePacket(packet.data(), hash, &changes);
    // Once all is set the single bits are redundant and get dropped. Code that reads a change
    // record must therefore test all first; an empty bitset alone does not mean that nothing
    // changed.
    EXPECT_TRUE(changes.blocks.none());
    EXPECT_TRUE(changes.all);
    EXPECT_EQ((*regs)[0xA400], 0u);
    EXPECT_EQ(regs->color_hints[3], 0u);
    // The file goes back to its power-on defaults, which are not all zero.
    EXPECT_EQ((*regs)[Reg::PA_SC_RASTER_CONFIG], 0x2A00161Au);
    EXPECT_EQ(hash, Liverpool::FoldStateHash(0, packet.data(), packet.size()));
}

TEST(LiverpoolRegs, ColorBufferIsAViewOfItsFifteenRegisters) {
    auto regs = FreshRegs();
    // All targets are filled before any is read. With a wrong stride or field order, neighbouring
    // targets would overlap or swap values, and the distinct numbers per field and target would
    // show it.
    for (uint32_t target = 0; target < Liverpool::NumColorTargets; ++target) {
        const uint32_t base = 0xA318 + 15 * target;
        (*regs)[base + 0] = 0x100 + target;  // BASE
        (*regs)[base + 4] = 0x200 + target;  // INFO
        (*regs)[base + 7] = 0x300 + target;  // CMASK
        (*regs)[base + 11] = 0x400 + target; // CLEAR_WORD0
        (*regs)[base + 12] = 0x500 + target; // CLEAR_WORD1
    }
    for (uint32_t target = 0; target < Liverpool::NumColorTargets; ++target) {
        // as_const selects the const overload, so the reads go through the read-only view; the
        // write further down uses the mutable one.
        const AmdGpu::ColorBuffer& cb = std::as_const(*regs).color_buffer(target);
        EXPECT_EQ(cb.base, 0x100 + target);
        EXPECT_EQ(cb.info, 0x200 + target);
        EXPECT_EQ(cb.cmask, 0x300 + target);
        EXPECT_EQ(cb.clear_word0, 0x400 + target);
        EXPECT_EQ(cb.clear_word1, 0x500 + target);
    }
    // Writing through the view must reach the register file itself. Pitch is word 1 of a target,
    // so for target 7 it is register 0xA318 + 105 + 1 = 0xA382.
    regs->color_buffer(7).pitch = 99;
    EXPECT_EQ((*regs)[0xA318 + 15 * 7 + 1], 99u);
}

TEST(StatePacketWalk, StopsCleanlyAtEachMalformedPacket) {
    using enum PM4ItOpcode;
    // Valid prefix shared by the cases: four packets in 2 + 1 + 3 + 1 = 7 dwords. The lone
    // 0x80000000 is a one-dword filler and the last packet is a header without a body; both count
    // as packets.
    std::vector<uint32_t> good;
    for (const auto& p : {Packet(IT_NUM_INSTANCES, {2}), std::vector<uint32_t>{0x80000000},
                          Packet(IT_SET_CONTEXT_REG, {0x100, 7}), Packet(IT_NOP, {})}) {
        good.insert(good.end(), p.begin(), p.end());
    }
    // The tail is appended to the valid prefix, and the two extra fields say how far the walk gets
    // beyond it before stopping.
    struct Case {
        const char* what;
        std::vector<uint32_t> tail;
        AmdGpu::StateWalkStop stop;
        size_t extra_packets;
        size_t extra_offset;
    };
    // The packet type is in the top two bits of the header. The first truncated tail announces
    // three body dwords but holds two. 0xFFFE6900 has a count field of 0x3FFE, so it announces
    // 0x3FFF body dwords with none following. In the last case the filler is accepted, so the walk
    // stops after five packets at offset 8.
    const Case cases[] = {
        {"whole buffer", {}, AmdGpu::StateWalkStop::End, 0, 0},
        {"packet longer than the rest", {PM4Type3Header::Make(IT_SET_CONTEXT_REG, 3).raw, 0x101, 1},
         AmdGpu::StateWalkStop::Truncated, 0, 0},
        {"largest count with one dword left", {0xFFFE6900}, AmdGpu::StateWalkStop::Truncated, 0, 0},
        {"type-0 header", {0x0000A101, 5}, AmdGpu::StateWalkStop::UnknownType, 0, 0},
        {"type-1 header after a filler", {0x80000000, 0x40000000}, AmdGpu::StateWalkStop::UnknownType,
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> buffer = good;
        buffer.insert(buffer.end(), c.tail.begin(), c.tail.end());
        auto regs = FreshRegs();
        uint64_t hash = 0;
        testing::internal::CaptureStderr();
        const auto result =
            AmdGpu::ApplyStatePackets(*regs, PacketSpan{buffer.data(), buffer.size()}, hash, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.stop, c.stop);
        EXPECT_EQ(result.packets, 4 + c.extra_packets);
        // The offset points at the header of the packet that stopped the walk, or at the end of
        // the buffer when everything was consumed.
        EXPECT_EQ(result.stop_offset, good.size() + c.extra_offset);
        EXPECT_EQ((*regs)[Reg::VGT_NUM_INSTANCES], 2u);
        EXPECT_EQ((*regs)[0xA100], 7u);
        // The truncated context packet would store 1 in this register. Its zero shows that an
        // incomplete packet is not applied in part, while the packets before it keep their effect.
        EXPECT_EQ((*regs)[0xA101], 0u);
        // Every early stop must be logged, and a complete walk must stay silent.
        EXPECT_EQ(log.empty(), c.stop == AmdGpu::StateWalkStop::End) << log;
    }
    auto regs = FreshRegs();
    uint64_t hash = 3;
    // A default span holds no dwords. That counts as a normal end, with the incoming hash left as
    // it was.
    const auto empty = AmdGpu::ApplyStatePackets(*regs, PacketSpan{}, hash, nullptr);
    EXPECT_EQ(empty.packets, 0u);
    EXPECT_EQ(empty.stop, AmdGpu::StateWalkStop::End);
    EXPECT_EQ(hash, 3u);
}

} // namespace
