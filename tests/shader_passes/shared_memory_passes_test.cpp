// The shared-memory lowerings over emitter-built compute programs: the width lowering's
// word accesses (folded, so that the addresses and bit offsets read as numbers) and the move
// to a storage buffer, with the cases that leave a program alone.
#include <new>
#include <string>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/passes/shared_memory_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_translate/translate_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;

// One block; `build` fills it, a store of the result keeps loads alive.
struct SharedProgram : BuiltProgram {
    SharedProgram() : BuiltProgram(1, {}) {}
    // Without the Void left where instructions were invalidated or folded.
    std::string Text() {
        // The added separator lets a Void at the very end match like the others; the last two
        // characters go again on return. If nothing but Void was there, the text ends up empty and
        // substr still returns an empty string.
        std::string text = CompactText(*blocks[0]) + "; ";
        for (size_t at = text.find("Void; "); at != std::string::npos; at = text.find("Void; ")) {
            text.erase(at, 6);
        }
        return text.substr(0, text.size() - 2);
    }
    void Fold() {
        Finish();
        Optimization::ConstantPropagationPass(program.post_order_blocks);
    }
};

// A device that cannot mix access widths on shared memory. The size limit matters to the move to
// storage; the width tests leave it at its default.
Profile NoExplicitLayout(uint32_t max_shared = 32768) {
    Profile profile{};
    profile.max_shared_memory_size = max_shared;
    profile.supports_workgroup_explicit_memory_layout = false;
    return profile;
}

// A byte address splits into the word that holds it and a bit offset within that word: address 6
// gives word 6 & ~3 = 4 and offset (6 & 3) * 8 = 16, address 4 gives word 4 and offset 0.
TEST(SharedMemoryWidths, SixteenBitLoadsReadTheirHalfOfTheWord) {
    struct Case {
        uint32_t address;
        std::string ir;
    };
    const Case cases[] = {
        {6, "%0 = LoadSharedU32 #4; %1 = BitFieldUExtract %0, #16, #16; %2 = ConvertU16U32 %1; "
            "%3 = ConvertU32U16 %2; WriteSharedU32 #64, %3"},
        {4, "%0 = LoadSharedU32 #4; %1 = BitFieldUExtract %0, #0, #16; %2 = ConvertU16U32 %1; "
            "%3 = ConvertU32U16 %2; WriteSharedU32 #64, %3"},
    };
    for (const Case& c : cases) {
        SharedProgram p;
        IR::IREmitter ir = p.At(0);
        const IR::Value half = ir.LoadShared(16, false, ir.Imm32(c.address));
        // Widening to 32 bits for the store keeps a second 16-bit access, which would be lowered
        // too, out of the expected text.
        ir.WriteShared(32, ir.UConvert(32, half), ir.Imm32(64u));
        Optimization::LowerSharedMemoryWidths(p.program, NoExplicitLayout());
        p.Fold();
        EXPECT_EQ(p.Text(), c.ir) << c.address;
    }
}

// Only the stored half changes, through two atomics on the word: a plain read, insert and
// write of the word would lose another invocation's store to the other half.
TEST(SharedMemoryWidths, SixteenBitStoresUpdateOnlyTheirHalfAtomically) {
    SharedProgram p;
    IR::IREmitter ir = p.At(0);
    // An attribute is unknown to the folding, so the value's path stays visible in the text.
    const IR::U32 value = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
    ir.WriteShared(16, ir.UConvert(16, value), ir.Imm32(2u));
    Optimization::LowerSharedMemoryWidths(p.program, NoExplicitLayout());
    p.Fold();
    // Address 2 is the upper half of word 0. The And with 65535 = 0x0000FFFF clears that half and
    // keeps the lower one, then the Or puts the value, shifted left by 16, into the cleared bits.
    // The other order would wipe the value just stored.
    EXPECT_EQ(p.Text(),
              "%0 = GetAttributeU32 LocalInvocationIndex, #0; %1 = ConvertU16U32 %0; "
              "%2 = ConvertU32U16 %1; %3 = SharedAtomicAnd32 #0, #65535; "
              "%4 = ShiftLeftLogical32 %2, #16; %5 = SharedAtomicOr32 #0, %4");
    EXPECT_EQ(CountOpcode(p.program, Opcode::WriteSharedU16), 0u);
}

// Without a 64-bit atomic, an access at address a becomes two 32-bit ones at a and a + 4, low word
// first: 8 and 12, then 24 and 28. With the atomic in the program both stay whole.
TEST(SharedMemoryWidths, SixtyFourBitAccessesSplitUnlessSixtyFourBitAtomicsNeedTheView) {
    for (const bool with_atomic : {false, true}) {
        SharedProgram p;
        IR::IREmitter ir = p.At(0);
        const IR::Value value = ir.LoadShared(64, false, ir.Imm32(8u));
        ir.WriteShared(64, value, ir.Imm32(24u));
        if (with_atomic) {
            // Placed after the load and the store, so the pass has to know of the atomic before it
            // decides on the accesses ahead of it.
            ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(uint64_t{1}), false);
        }
        Optimization::LowerSharedMemoryWidths(p.program, NoExplicitLayout());
        p.Fold();
        if (with_atomic) {
            EXPECT_EQ(p.Text(), "%0 = LoadSharedU64 #8; WriteSharedU64 #24, %0; "
                                "%1 = SharedAtomicIAdd64 #0, #1")
                << "kept with the atomic";
            continue;
        }
        // The folding takes the pack and unpack between them out.
        EXPECT_EQ(p.Text(),
                  "%0 = LoadSharedU32 #8; %1 = LoadSharedU32 #12; "
                  "%2 = CompositeConstructU32x2 %0, %1; %3 = PackUint2x32 %2; "
                  "WriteSharedU32 #24, %0; WriteSharedU32 #28, %1");
    }
}

TEST(SharedMemoryWidths, OtherStagesAndExplicitLayoutDevicesAreLeftAlone) {
    for (const bool fragment : {false, true}) {
        SharedProgram p;
        if (fragment) {
            p.info.hw_stage = HwStage::Pixel;
        }
        IR::IREmitter ir = p.At(0);
        ir.WriteShared(16, ir.UConvert(16, ir.Imm32(7u)), ir.Imm32(2u));
        // Taken without folding, which could change the text by itself and hide whether the pass
        // did.
        const std::string before = p.Text();
        Profile profile = NoExplicitLayout();
        // Each run has exactly one reason to be left alone: the pixel run its stage, the compute
        // run its explicit-layout support.
        profile.supports_workgroup_explicit_memory_layout = !fragment;
        Optimization::LowerSharedMemoryWidths(p.program, profile);
        EXPECT_EQ(p.Text(), before) << fragment;
    }
}

// One row: four inputs and whether the memory should move. The rows follow compute && (shared_size
// > limit || (mixed_widths && !explicit_layout)), so with a limit of 1024 a size of 1024 still
// fits and 1025 does not.
struct StorageCase {
    uint32_t shared_size;
    bool explicit_layout;
    bool mixed_widths;
    bool compute;
    bool moved;
};

TEST(SharedMemoryToStorage, MovesWhenTheDeviceCannotHoldTheSharedMemory) {
    constexpr uint32_t kMax = 1024;
    const StorageCase cases[] = {
        // One width within the limit stays, whatever the explicit-layout support.
        {kMax, false, false, true, false},
        {kMax, true, false, true, false},
        // One byte over the limit moves.
        {kMax + 1, true, false, true, true},
        // Mixed widths without explicit layout move even when the size fits.
        {kMax, false, true, true, true},
        {kMax, true, true, true, false},
        // Other stages never change.
        {kMax + 1, false, true, false, false},
    };
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shared_size << " explicit " << c.explicit_layout
                                        << " mixed " << c.mixed_widths << " compute "
                                        << c.compute);
        SharedProgram p;
        if (!c.compute) {
            p.info.hw_stage = HwStage::Vertex;
        }
        IR::IREmitter ir = p.At(0);
        const IR::Value word = ir.LoadShared(32, false, ir.Imm32(8u));
        ir.WriteShared(32, word, ir.Imm32(12u));
        if (c.mixed_widths) {
            // The 16-bit store beside the 32-bit accesses is what makes the widths mixed.
            ir.WriteShared(16, ir.UConvert(16, word), ir.Imm32(2u));
        }
        // Says Compute even for the vertex row, so what holds the pass back there is the stage in
        // the program's own info.
        RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
        runtime_info.cs_info.shared_memory_size = c.shared_size;
        Profile profile = NoExplicitLayout(kMax);
        profile.supports_workgroup_explicit_memory_layout = c.explicit_layout;
        Optimization::SharedMemoryToStoragePass(p.program, runtime_info, profile);
        EXPECT_EQ(p.info.buffers.size(), c.moved ? 1u : 0u);
        EXPECT_EQ(CountOpcode(p.program, Opcode::LoadSharedU32), c.moved ? 0u : 1u);
        if (!c.moved) {
            continue;
        }
        const BufferBinding& binding = p.info.buffers[0];
        EXPECT_EQ(binding.buffer_kind, BufferKind::SharedMemory);
        EXPECT_EQ(binding.is_written, 1);
        EXPECT_EQ(binding.is_formatted, 0);
        EXPECT_EQ(binding.used_types,
                  c.mixed_widths ? (IR::Type::U16 | IR::Type::U32) : IR::Type::U32);
    }
}

// Each workgroup's slice starts at its index times the shared size; the address becomes an
// element index of the access's width.
TEST(SharedMemoryToStorage, AccessesLandInTheWorkgroupsSlice) {
    SharedProgram p;
    p.info.buffers.push_back(BufferBinding{}); // a guest buffer before it
    IR::IREmitter ir = p.At(0);
    // The five accesses cover three element sizes: the shift is 1 for 16-bit, 2 for 32-bit and 3
    // for 64-bit ones.
    const IR::Value word = ir.LoadShared(32, false, ir.Imm32(8u));
    ir.WriteShared(16, ir.UConvert(16, word), ir.Imm32(6u));
    ir.SharedAtomicIAdd(ir.Imm32(16u), ir.Imm64(uint64_t{2}), false);
    ir.SharedAtomicInc32(ir.Imm32(20u), ir.Imm32(9u), false);
    ir.SharedAtomicCmpSwap(ir.Imm32(24u), ir.Imm32(5u), ir.Imm32(4u), false);
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    runtime_info.cs_info.shared_memory_size = 1024;
    Optimization::SharedMemoryToStoragePass(p.program, runtime_info, NoExplicitLayout(512));
    ASSERT_EQ(p.info.buffers.size(), 2u);
    EXPECT_EQ(p.info.buffers[1].used_types, IR::Type::U16 | IR::Type::U32 | IR::Type::U64);
    // For workgroup 3, the load at 8 reads byte 3 * 1024 + 8 = 3080, element 3080 >> 2 = 770; the
    // 16-bit store at 6 goes to 3078 >> 1 = 1539 and the 64-bit add at 16 to 3088 >> 3 = 386. The
    // first operand #1 is the new binding's index, behind the guest buffer at 0. Each access
    // computes the workgroup offset again.
    EXPECT_EQ(
        p.Text(),
        "%0 = GetAttributeU32 WorkgroupIndex, #0; %1 = IMul32 %0, #1024; %2 = IAdd32 #8, %1; "
        "%3 = ShiftRightLogical32 %2, #2; %4 = LoadBufferU32 #1, %3; %5 = ConvertU16U32 %4; "
        "%6 = GetAttributeU32 WorkgroupIndex, #0; %7 = IMul32 %6, #1024; %8 = IAdd32 #6, %7; "
        "%9 = ShiftRightLogical32 %8, #1; StoreBufferU16 #1, %9, %5; "
        "%10 = GetAttributeU32 WorkgroupIndex, #0; %11 = IMul32 %10, #1024; "
        "%12 = IAdd32 #16, %11; %13 = ShiftRightLogical32 %12, #3; "
        "%14 = BufferAtomicIAdd64 #1, %13, #2; %15 = GetAttributeU32 WorkgroupIndex, #0; "
        "%16 = IMul32 %15, #1024; %17 = IAdd32 #20, %16; %18 = ShiftRightLogical32 %17, #2; "
        "%19 = BufferAtomicInc32 #1, %18, #9; %20 = GetAttributeU32 WorkgroupIndex, #0; "
        "%21 = IMul32 %20, #1024; %22 = IAdd32 #24, %21; %23 = ShiftRightLogical32 %22, #2; "
        "%24 = BufferAtomicCmpSwap32 #1, %23, #5, #4");
}

TEST(SharedMemoryToStorage, OperationsWithoutABufferFormStop) {
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
    // Above the limit of 1024 used below, so the pass has to move the accesses and cannot simply
    // return.
    runtime_info.cs_info.shared_memory_size = 4096;
    {
        SharedProgram p;
        IR::IREmitter ir = p.At(0);
        ir.SharedAtomicCmpSwap(ir.Imm32(8u), ir.Imm64(uint64_t{5}), ir.Imm64(uint64_t{4}), false);
        // The pass ends the process here, so it runs in a child; the test checks the exit code and
        // the message on standard error and then goes on.
        EXPECT_EXIT(Optimization::SharedMemoryToStoragePass(p.program, runtime_info,
                                                            NoExplicitLayout(1024)),
                    ::testing::ExitedWithCode(23), "no buffer form of SharedAtomicCmpSwap64");
    }
    {
        SharedProgram p;
        IR::IREmitter ir = p.At(0);
        // The 64-bit increment is stopped as well, but with a different message from the
        // compare-and-swap.
        ir.SharedAtomicInc64(ir.Imm32(8u), false);
        EXPECT_EXIT(Optimization::SharedMemoryToStoragePass(p.program, runtime_info,
                                                            NoExplicitLayout(1024)),
                    ::testing::ExitedWithCode(23), "Unreachable code!");
    }
    // A full buffer list raises the fixed-capacity error.
    SharedProgram p;
    // Leaves no room for the binding the pass has to add.
    p.info.buffers.resize(p.info.buffers.capacity());
    IR::IREmitter ir = p.At(0);
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    // This error is an exception rather than an exit, so no child process is needed.
    EXPECT_THROW(Optimization::SharedMemoryToStoragePass(p.program, runtime_info,
                                                         NoExplicitLayout(1024)),
                 std::bad_alloc);
}

// DS_APPEND's counter: M0's high half plus the offset, in dwords. With M0 = 0x00100000 and
// offset 8 the folded program appends to counter (16 + 8) >> 2 = 6.
TEST(DataShareCounters, AppendCounterIndexFoldsFromM0) {
    const std::vector<uint32_t> code{
        0xBEFC03FFu, 0x00100000u, // s_mov_b32 m0, 0x00100000
        0xD8F80008u, 0x04000000u, // ds_append v4 offset:8
        0xBF810000u,              // s_endpgm
    };
    RegisterProgram p{code};
    // Has to come before the propagation: it replaces register reads by the values written to
    // them, which links the constant in M0 to the append.
    Optimization::SsaRewritePass(p.program);
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    std::string text;
    for (const IR::Block* block : p.program.blocks) {
        text += CompactText(*block);
    }
    EXPECT_NE(text.find("DataAppend #6, "), std::string::npos) << text;
}

} // namespace
} // namespace Shader::Test
