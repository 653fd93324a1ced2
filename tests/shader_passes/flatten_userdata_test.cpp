// User-data flattening: which reads get which flat-buffer slots, and the address folding.
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/resource_discover_pass.h"
#include "tests/shader_passes/srt_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// One program and the result the pass must give for it. Slots are numbered from 16, so an expected
// slot of 0 marks a read that was not flattened.
struct SlotCase {
    const char* what;
    // Blocks are chained in a straight line, so a read in block 0 has run before block 1 starts.
    size_t blocks;
    // Builds the program; returns each read with the slot it must end with.
    std::function<std::vector<std::pair<Value, uint16_t>>(BuiltProgram&)> build;
    // Entries in the flat buffer after the pass: 16 when nothing is flattened, plus one for each
    // distinct flattened read.
    uint32_t flat_buffer_size;
};

TEST(FlattenUserData, SlotsFollowThePointerTree) {
    const SlotCase cases[] = {
        {"one read through s2:s3 gets slot 16", 1,
         [](BuiltProgram& p) {
             return std::vector<std::pair<Value, uint16_t>>{{ReadAt(*p.blocks[0], 2, 5), 16}};
         },
         17},
        {"the same read in two blocks shares one slot", 2,
         [](BuiltProgram& p) {
             // Both reads use s2:s3 with offset 5; a slot per instruction would give the second
             // one 17 and a size of 18.
             const Value a = ReadAt(*p.blocks[0], 2, 5);
             const Value b = ReadAt(*p.blocks[1], 2, 5);
             return std::vector<std::pair<Value, uint16_t>>{{a, 16}, {b, 16}};
         },
         17},
        {"a two-level table: first level in offset order, then the second", 1,
         [](BuiltProgram& p) {
             IR::Block& b = *p.blocks[0];
             // These two are emitted first yet get 18 and 19, because offsets 0 and 1 of the same
             // table, emitted last, take 16 and 17. Together they form the pointer to the second
             // level, whose offsets 0 and 2 take 20 and 21: a gap between offsets uses up no slot.
             const Value lo = ReadAt(b, 4, 4);
             const Value hi = ReadAt(b, 4, 5);
             const Value second0 = ReadAt(b, lo, hi, Value{0u});
             const Value second2 = ReadAt(b, lo, hi, Value{2u});
             const Value first1 = ReadAt(b, 4, 1);
             const Value first0 = ReadAt(b, 4, 0);
             return std::vector<std::pair<Value, uint16_t>>{
                 {first0, 16}, {first1, 17}, {lo, 18}, {hi, 19}, {second0, 20}, {second2, 21}};
         },
         22},
        {"immediate offsets ascend before an instruction offset", 1,
         [](BuiltProgram& p) {
             IR::Block& b = *p.blocks[0];
             // s8 + 1 is not known until the shader runs, so the read has no fixed offset to sort
             // by and lands after 2 and 7 although it is emitted before them.
             const Value offset =
                 Op(b, Opcode::IAdd32, {UserData(b, 8), Value{1u}});
             const Value computed = ReadAt(b, UserData(b, 2), UserData(b, 3), offset);
             const Value seven = ReadAt(b, 2, 7);
             const Value two = ReadAt(b, 2, 2);
             return std::vector<std::pair<Value, uint16_t>>{
                 {two, 16}, {seven, 17}, {computed, 18}};
         },
         19},
        {"a ReadFirstLane base is not flattened, nor what is read through it", 1,
         [](BuiltProgram& p) {
             IR::Block& b = *p.blocks[0];
             const Value lo = Op(b, Opcode::ReadFirstLane, {UserData(b, 2)});
             const Value through = ReadAt(b, lo, UserData(b, 3), Value{0u});
             // The high half is one more read through the same base and is not in the expected
             // list; the size covers it, since a slot for it would make 17 instead of 16.
             const Value deeper = ReadAt(b, through, ReadAt(b, lo, UserData(b, 3), Value{1u}),
                                         Value{0u});
             return std::vector<std::pair<Value, uint16_t>>{{through, 0}, {deeper, 0}};
         },
         16},
        {"no user-data root: no walker", 1,
         [](BuiltProgram& p) {
             IR::Block& b = *p.blocks[0];
             const Value fixed = ReadAt(b, Value{0x1000u}, Value{0u}, Value{3u});
             return std::vector<std::pair<Value, uint16_t>>{{fixed, 0}};
         },
         16},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<size_t, size_t>> edges;
        for (size_t i = 1; i < c.blocks; ++i) {
            edges.emplace_back(i - 1, i);
        }
        BuiltProgram p(c.blocks, {});
        for (const auto& [from, to] : edges) {
            p.blocks[from]->AddBranch(p.blocks[to]);
        }
        const auto expected = c.build(p);
        p.Finish();
        Optimization::FlattenExtendedUserdataPass(p.program);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(SlotOf(expected[i].first), expected[i].second) << "read " << i;
        }
        EXPECT_EQ(p.info.flat_buffer_size, c.flat_buffer_size);
        // A walker must exist exactly when at least one read got a slot: size 17 needs one, size
        // 16 must leave the pointer null.
        EXPECT_EQ(p.info.srt_walker != nullptr, c.flat_buffer_size > 16);
        EXPECT_EQ(p.info.flat_buffer.size(), c.flat_buffer_size);
    }
}

// A descriptor dword read from a constant buffer whose descriptor comes from user data is
// flattened like a pointer read; a constant-buffer read used only as data is left alone.
TEST(FlattenUserData, ConstantBufferReadsThatSupplyDescriptorsAreFlattened) {
    BuiltProgram p(1, {});
    IR::Block& b = *p.blocks[0];
    // The first two dwords come from s4 and s5 and the last two are constants, so the pointer part
    // is rooted in user data.
    const Value descriptor = Op(b, Opcode::CompositeConstructU32x4,
                                {UserData(b, 4), UserData(b, 5), Value{64u}, Value{0x27000u}});
    const Value sharp_dword = Op(b, Opcode::ReadConstBuffer, {descriptor, Value{3u}});
    // This flag is what separates the two reads: they use the same descriptor, and only the
    // flagged one may take a slot.
    sharp_dword.InstPtr()->SetFlags(Optimization::kSharpSourceFlag);
    const Value data = Op(b, Opcode::ReadConstBuffer, {descriptor, Value{1u}});
    p.Finish();
    Optimization::FlattenExtendedUserdataPass(p.program);
    EXPECT_EQ(SlotOf(sharp_dword), 16);
    // Giving the read its slot must not clear the mark set before the pass.
    EXPECT_EQ(sharp_dword.InstPtr()->Flags() & Optimization::kSharpSourceFlag,
              Optimization::kSharpSourceFlag);
    EXPECT_EQ(SlotOf(data), 0);
    EXPECT_EQ(p.info.flat_buffer_size, 17u);
}

// lo = IAdd32(base_lo, off), hi = IAdd32(base_hi, SelectU32(c, 1, 0)): the byte offset moves
// into the dword offsets of every read through the address, which then names the table.
TEST(FlattenUserData, PointerPlusByteOffsetFoldsIntoTheReads) {
    for (const bool immediate : {true, false}) {
        SCOPED_TRACE(immediate ? "immediate byte offset" : "computed byte offset");
        BuiltProgram p(1, {});
        IR::Block& b = *p.blocks[0];
        const Value base_lo = UserData(b, 2);
        const Value base_hi = UserData(b, 3);
        const Value off = immediate ? Value{0x20u} : UserData(b, 9);
        const Value lo = Op(b, Opcode::IAdd32, {base_lo, off});
        const Value carry = Op(b, Opcode::SelectU32, {Op(b, Opcode::GetScc, {}), Value{1u},
                                                      Value{0u}});
        const Value hi = Op(b, Opcode::IAdd32, {base_hi, carry});
        const Value address = Op(b, Opcode::CompositeConstructU32x2, {lo, hi});
        // Both reads share one address instruction. Rewriting it moves both of them, so each
        // read's offset has to be adjusted; a read left out would be 8 dwords off in the immediate
        // form.
        const Value first = Op(b, Opcode::ReadConst, {address, Value{3u}});
        const Value second = Op(b, Opcode::ReadConst, {address, Value{4u}});
        p.Finish();
        Optimization::FlattenExtendedUserdataPass(p.program);
        EXPECT_EQ(address.InstPtr()->Arg(0), base_lo);
        EXPECT_EQ(address.InstPtr()->Arg(1), base_hi);
        for (const auto& [read, dword] : {std::pair{first, 3u}, std::pair{second, 4u}}) {
            const Value offset = read.InstPtr()->Arg(1);
            if (immediate) {
                ASSERT_TRUE(offset.IsImmediate());
                // 0x20 bytes are 8 dwords, so offsets 3 and 4 become 11 and 12.
                EXPECT_EQ(offset.U32(), dword + 8);
            } else {
                ASSERT_FALSE(offset.IsImmediate());
                // The expected shape is dword + (off >> 2): the shift turns bytes into dwords, and
                // the read's own offset stays as the first operand.
                const IR::Inst& add = *offset.InstPtr();
                ASSERT_EQ(add.GetOpcode(), Opcode::IAdd32);
                EXPECT_EQ(add.Arg(0), Value{dword});
                const IR::Inst& shift = *add.Arg(1).InstPtr();
                ASSERT_EQ(shift.GetOpcode(), Opcode::ShiftRightLogical32);
                EXPECT_EQ(shift.Arg(0), off);
                EXPECT_EQ(shift.Arg(1), Value{2u});
                // Emitted right before the read.
                EXPECT_EQ(&*std::prev(IR::Block::InstructionList::s_iterator_to(*read.InstPtr())),
                          &add);
            }
        }
        // Folding must leave reads that can still be flattened; a non-zero slot shows that, and
        // the exact numbers are not fixed here.
        EXPECT_EQ(SlotOf(first) != 0, true);
        EXPECT_EQ(SlotOf(second) != 0, true);
    }
}

// An address that also feeds something other than a constant read keeps its sum: folding would
// change that other use.
TEST(FlattenUserData, SharedPointerSumIsNotFolded) {
    BuiltProgram p(1, {});
    IR::Block& b = *p.blocks[0];
    const Value lo = Op(b, Opcode::IAdd32, {UserData(b, 2), Value{0x20u}});
    const Value carry =
        Op(b, Opcode::SelectU32, {Op(b, Opcode::GetScc, {}), Value{1u}, Value{0u}});
    const Value hi = Op(b, Opcode::IAdd32, {UserData(b, 3), carry});
    const Value address = Op(b, Opcode::CompositeConstructU32x2, {lo, hi});
    const Value read = Op(b, Opcode::ReadConst, {address, Value{3u}});
    // The second use of the address. Taking 0x20 out of the sum would make this packed value 0x20
    // too low, even though the read alone would stay correct with offset 11.
    Op(b, Opcode::PackUint2x32, {address});
    p.Finish();
    Optimization::FlattenExtendedUserdataPass(p.program);
    EXPECT_EQ(address.InstPtr()->Arg(0), lo);
    EXPECT_EQ(read.InstPtr()->Arg(1), Value{3u});
}

// More reads than a 16-bit slot can number fail the compilation with a clear error.
TEST(FlattenUserData, MoreThan65519ReadsFailTheCompilation) {
    BuiltProgram p(1, {});
    IR::Block& b = *p.blocks[0];
    const Value address = Op(b, Opcode::CompositeConstructU32x2, {UserData(b, 2), UserData(b, 3)});
    // Each offset is distinct, so no two reads can share a slot. Counting from 16, 65519 reads
    // would fill slots 16 to 65534 and give a size of 65535, the largest 16-bit value; this loop
    // emits one more.
    for (uint32_t i = 0; i < 65520; ++i) {
        Op(b, Opcode::ReadConst, {address, Value{i}});
    }
    p.Finish();
    try {
        Optimization::FlattenExtendedUserdataPass(p.program);
        ADD_FAILURE() << "no error";
    } catch (const Optimization::SrtWalkerError& error) {
        EXPECT_NE(std::string{error.what()}.find("65519"), std::string::npos) << error.what();
    }
    // The failed pass must leave no walker behind.
    EXPECT_EQ(p.info.srt_walker, nullptr);
}

} // namespace
} // namespace Shader::Test
