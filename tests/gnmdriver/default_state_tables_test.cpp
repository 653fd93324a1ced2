// The default state tables: each is made of whole packets ending at its last dword, and applied
// to a register file each sets the registers it should.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/default_state_packets.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;
using AmdGpu::Liverpool;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

// What one walk found. shader_types gets one entry per packet in walk order, so a second pass over
// the same table can pair each entry with its header. A walk that stops early leaves whole false,
// and the other fields then describe just the packets before the stop.
struct Walked {
    size_t packets = 0;
    bool whole = false; // the last packet ends exactly at the table's last dword
    std::vector<uint32_t> shader_types;
    bool predicated = false;
};

// Steps from header to header by packet length, which is the header's count plus two dwords.
// DefaultStatePreamble has the headers 0xC0012800, 0xC0001200 and 0xC0055800 with counts 1, 0 and
// 5, so the walk visits dwords 0, 3 and 5 and ends whole at 12 after 3 packets.
Walked WalkTable(std::span<const uint32_t> table) {
    Walked w;
    size_t at = 0;
    while (at < table.size()) {
        const PM4Type3Header h{table[at]};
        // A dword that is not a type 3 header with a known opcode gives no length to step by, so
        // the walk ends here with whole still false.
        if (h.type() != 3 || !AmdGpu::LookupPM4Opcode(h.opcode())) {
            return w;
        }
        w.shader_types.push_back(h.shader_type());
        w.predicated |= h.predicate() != 0;
        at += h.PacketDwords();
        ++w.packets;
    }
    // A last packet that claims more dwords than remain takes at beyond the size, so nothing but
    // equality counts as whole.
    w.whole = at == table.size();
    return w;
}

// A context-state or compute table as it lies in a buffer of its full size: the stored part,
// then the dwords its closing NOP covers.
std::vector<uint32_t> InFullSize(std::span<const uint32_t> stored, size_t full_size) {
    // full_size must be at least the stored size, since std::copy does not grow the vector. The
    // tail is non-zero filler that the walk must step over by the NOP's length alone:
    // DefaultContextState has its NOP header 0xC0111000 at dword 13, and 13 + 0x11 + 2 = 32.
    std::vector<uint32_t> full(full_size, 0xFFFFFFFF);
    std::copy(stored.begin(), stored.end(), full.begin());
    return full;
}

TEST(DefaultStateTables, EachIsWholePacketsOfItsSize) {
    // The packet count includes the closing NOP of a padded table. Each frame-start row has one
    // packet and two dwords more than its body, as 117 and 39 against 115 and 38, which is the
    // length of the added IT_CLEAR_STATE.
    struct Case {
        const char* name;
        std::vector<uint32_t> table;
        size_t dwords;
        size_t packets;
        bool compute;
    };
    // Copies a table into a vector, so that one Case type holds both the tables stored whole and
    // the padded ones from InFullSize.
    auto v = [](std::span<const uint32_t> s) { return std::vector<uint32_t>(s.begin(), s.end()); };
    const Case cases[] = {
        {"DefaultStatePreamble", v(G::DefaultStatePreamble), 12, 3, false},
        {"DefaultHwStateBody", v(G::DefaultHwStateBody), 115, 38, false},
        {"DefaultHwStateBody175", v(G::DefaultHwStateBody175), 115, 38, false},
        {"DefaultHwStateBody200", v(G::DefaultHwStateBody200), 118, 39, false},
        {"DefaultHwStateBody200Neo", v(G::DefaultHwStateBody200Neo), 131, 43, false},
        {"DefaultHwStateBody350", v(G::DefaultHwStateBody350), 124, 41, false},
        {"DefaultHwStateBody350Neo", v(G::DefaultHwStateBody350Neo), 134, 44, false},
        {"FrameStartDefaultHwState", v(G::FrameStartDefaultHwState), 117, 39, false},
        {"FrameStartDefaultHwState200", v(G::FrameStartDefaultHwState200), 120, 40, false},
        {"FrameStartDefaultHwState200Neo", v(G::FrameStartDefaultHwState200Neo), 133, 44, false},
        {"FrameStartDefaultHwState350", v(G::FrameStartDefaultHwState350), 126, 42, false},
        {"FrameStartDefaultHwState350Neo", v(G::FrameStartDefaultHwState350Neo), 136, 45, false},
        {"DefaultContextState", InFullSize(G::DefaultContextState, 32), 32, 6, false},
        {"DefaultContextStateNeo", InFullSize(G::DefaultContextStateNeo, 32), 32, 7, false},
        {"DefaultContextState400", InFullSize(G::DefaultContextState400, 256), 256, 33, false},
        {"DefaultContextState400Neo", InFullSize(G::DefaultContextState400Neo, 256), 256, 34, false},
        {"DispatchDefaultState", InFullSize(G::DispatchDefaultState, 256), 256, 5, true},
        {"DispatchDefaultStateNeo", InFullSize(G::DispatchDefaultStateNeo, 256), 256, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.table.size(), c.dwords);
        const Walked w = WalkTable(c.table);
        EXPECT_TRUE(w.whole);
        EXPECT_EQ(w.packets, c.packets);
        EXPECT_FALSE(w.predicated);
        // Only the compute state's IT_SET_SH_REG packets carry the compute shader type.
        size_t at = 0;
        // Retraces the offsets of WalkTable. Each entry stands for a header the walk already read,
        // so table[at] stays in range even when the walk stopped early.
        for (const uint32_t shader_type : w.shader_types) {
            const PM4Type3Header h{c.table[at]};
            const bool compute_sh = c.compute && h.Opcode() == PM4ItOpcode::IT_SET_SH_REG;
            EXPECT_EQ(shader_type, compute_sh ? 1u : 0u) << at;
            at += h.PacketDwords();
        }
    }
}

TEST(DefaultStateTables, PublishedHeaderWords) {
    EXPECT_EQ(G::DefaultStatePreamble[0], 0xC0012800u);
    EXPECT_EQ(G::DefaultStatePreamble[3], 0xC0001200u);
    EXPECT_EQ(G::DefaultStatePreamble[5], 0xC0055800u);
    EXPECT_EQ(G::DefaultStatePreamble[6], 0x2EC47FC0u);
    // From here to the Neo dispatch table, the 0x1000 words are the closing NOP headers. Index
    // plus count plus two must give the padded size: 17 + 0x0D + 2 = 32 for the Neo table, 96 +
    // 0x9E + 2 = 256 for the 400 one.
    EXPECT_EQ(G::DefaultContextState[13], 0xC0111000u);
    EXPECT_EQ(G::DefaultContextStateNeo[17], 0xC00D1000u);
    EXPECT_EQ(G::DefaultContextState400[96], 0xC09E1000u);
    EXPECT_EQ(G::DefaultContextState400Neo[100], 0xC09A1000u);
    // Bit 1 of the header is the compute shader type, hence the low byte 0x02 where the graphics
    // headers have 0x00.
    EXPECT_EQ(G::DispatchDefaultState[0], 0xC0017602u);
    EXPECT_EQ(G::DispatchDefaultState[16], 0xC0EE1000u);
    EXPECT_EQ(G::DispatchDefaultStateNeo[22], 0xC0E81000u);
    // The Neo IA_MULTI_VGT_PARAM write carries 4 in bits 28-31 of its offset dword.
    EXPECT_EQ(G::DefaultHwStateBody200Neo[129], 0x40000258u);
    EXPECT_EQ(G::DefaultHwStateBody200Neo[130], 0x006D007Fu);
}

using RegValues = std::map<uint32_t, uint32_t>;

// The registers a default-state body writes with values that differ from power-on, beside the
// SH registers it writes (the compute SH registers are kept per queue, so the register file
// leaves them alone).
const RegValues kBodyWrites = {
    {0xA2F9, 0x2D},       {0xA282, 8},          {0xA280, 0x00080008}, {0xA281, 0xFFFF0000},
    {0xA204, 0},          {0xA206, 0x43F},      {0xA083, 0xFFFF},     {0xA317, 0x10},
    {0xA2FA, 0x3F800000}, {0xA2FC, 0x3F800000}, {0xA2FB, 0x3F800000}, {0xA2FD, 0x3F800000},
    {0xA202, 0x00CC0010}, {0xA30E, 0xFFFFFFFF}, {0xA30F, 0xFFFFFFFF}, {0xC24D, 1},
    {0x2C07, 0x1FF},      {0x2C46, 0x1FF},      {0x2C87, 0x1FF},      {0x2CC7, 0x1FF},
    {0x2D07, 0},          {0x2D47, 0x1FF},      {0xA1B1, 2},          {0xA101, 0},
    {0xA100, 0xFFFFFFFF}, {0xA103, 0},          {0xA284, 0},          {0xA290, 0},
    {0xA2AE, 0},          {0xA292, 0},          {0xA293, 0x06000000}, {0xA2F8, 0},
    {0xA2DE, 0x1E9},      {0xA295, 0x100},      {0xA296, 0x100},      {0xA297, 4},
    {0xC200, 0xE0000000},
};

// Replaces registers that base already has and adds the others. base is taken by value, so the
// shared constants stay as they are and calls can be nested.
RegValues With(RegValues base, const RegValues& changes) {
    for (const auto& [reg, value] : changes) {
        base[reg] = value;
    }
    return base;
}

// Laid over kBodyWrites: 0x2C47 is a new register, the other seven replace a value, such as 0x2C07
// going from 0x1FF to 0x001701FF.
const RegValues kFrom200 = {{0x2C07, 0x001701FF}, {0x2C46, 0x001701FD}, {0x2C87, 0x001701FF},
                            {0x2CC7, 0x001701FD}, {0x2D07, 0x17},       {0x2D47, 0x001701FD},
                            {0x2C47, 0x1C},       {0xA293, 0x06020000}};
// None of these three is in kBodyWrites, so With only adds them. The last is the write at the end
// of DefaultHwStateBody200Neo, where offset 0x258 from base 0xC000 gives 0xC258.
const RegValues kNeo = {{0xA0EB, 0xFF00FF00}, {0xA0EC, 0x0000FF00}, {0xC258, 0x006D007F}};

// Every register the table changes from power-on, as the register file sees it.
RegValues Applied(std::span<const uint32_t> table, uint64_t* hash_out = nullptr) {
    auto before = std::make_unique<Liverpool::Regs>();
    before->Reset();
    auto regs = std::make_unique<Liverpool::Regs>(*before);
    uint64_t hash = 0;
    // The walk must reach the table's end, or the comparison below would cover only the packets
    // before the stop.
    const auto result = AmdGpu::ApplyStatePackets(*regs, {table.data(), table.size()}, hash, nullptr);
    EXPECT_EQ(result.stop, AmdGpu::StateWalkStop::End);
    EXPECT_EQ(result.stop_offset, table.size());
    if (hash_out) {
        *hash_out = hash;
    }
    RegValues changed;
    for (uint32_t reg = 0; reg < Liverpool::NumRegs; ++reg) {
        // A register written with its power-on value looks the same as one never written, which is
        // why expected values go through Changes before they are compared.
        if ((*regs)[reg] != (*before)[reg]) {
            changed[reg] = (*regs)[reg];
        }
    }
    return changed;
}

// The writes of `expected` whose values differ from power-on.
RegValues Changes(const RegValues& expected) {
    // Uses the same Reset state as Applied, so both sides of a comparison drop the same no-change
    // writes.
    auto regs = std::make_unique<Liverpool::Regs>();
    regs->Reset();
    RegValues out;
    for (const auto& [reg, value] : expected) {
        if ((*regs)[reg] != value) {
            out[reg] = value;
        }
    }
    return out;
}

TEST(DefaultStateTables, FrameStartTablesSetTheirRegisters) {
    struct Case {
        const char* name;
        std::span<const uint32_t> table;
        RegValues expected;
    };
    const RegValues body200 = With(kBodyWrites, kFrom200);
    // The 350 body adds two registers to the 200 body, in line with its two more packets (41
    // against 39). The 350Neo body has one more than 200Neo (44 against 43), and its row adds
    // 0xA102 without 0xA2AA.
    const RegValues body350 = With(body200, {{0xA102, 0}, {0xA2AA, 0xFF}});
    const Case cases[] = {
        {"DefaultHwStateBody", G::FrameStartDefaultHwState, kBodyWrites},
        {"DefaultHwStateBody200", G::FrameStartDefaultHwState200, body200},
        {"DefaultHwStateBody200Neo", G::FrameStartDefaultHwState200Neo, With(body200, kNeo)},
        {"DefaultHwStateBody350", G::FrameStartDefaultHwState350, body350},
        {"DefaultHwStateBody350Neo", G::FrameStartDefaultHwState350Neo,
         With(With(body200, kNeo), {{0xA102, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Applied(c.table), Changes(c.expected));
    }
    // Without the frame-start IT_CLEAR_STATE the 175 body differs from the first only in
    // PA_SC_MODE_CNTL_1.
    EXPECT_EQ(Applied(G::DefaultHwStateBody175), Changes(With(kBodyWrites, {{0xA293, 0x06020000}})));
}

TEST(DefaultStateTables, ContextStateTablesSetContextRegistersOnly) {
    const RegValues context = {{0xC24D, 1}, {0xA102, 0}, {0xA202, 0x00CC0010}};
    // Whole maps are compared, so a register changed beyond the expected ones fails as surely as a
    // missing one.
    EXPECT_EQ(Applied(InFullSize(G::DefaultContextState, 32)), Changes(context));
    EXPECT_EQ(Applied(InFullSize(G::DefaultContextStateNeo, 32)),
              Changes(With(context, {{0xA0EB, 0xFF00FF00}, {0xA0EC, 0x0000FF00}})));

    // The 400 tables: the 350 bodies without SH registers and GRBM_GFX_INDEX.
    RegValues no_sh;
    for (const auto& [reg, value] : With(kBodyWrites, kFrom200)) {
        // The SH registers of these maps lie at 0x2C07 to 0x2D47, below 0xA000, and 0xC200 is
        // GRBM_GFX_INDEX. 0xC24D is kept although it lies outside the 0xA000 block.
        if (reg >= 0xA000 && reg != 0xC200) {
            no_sh[reg] = value;
        }
    }
    EXPECT_EQ(Applied(InFullSize(G::DefaultContextState400, 256)),
              Changes(With(no_sh, {{0xA102, 0}, {0xA2AA, 0xFF}})));
    EXPECT_EQ(Applied(InFullSize(G::DefaultContextState400Neo, 256)),
              Changes(With(With(no_sh, kNeo), {{0xA102, 0}})));
}

TEST(DefaultStateTables, ComputeRegistersAreHashedButNotWritten) {
    uint64_t hash = 0;
    // An empty map alone could also mean that the packets were passed over. The hash starts at 0,
    // so a non-zero value shows that the walk took them in.
    EXPECT_TRUE(Applied(InFullSize(G::DispatchDefaultStateNeo, 256), &hash).empty());
    EXPECT_NE(hash, 0u);
}

} // namespace
