/*
 * Checks the static opcode table: the name, result type and argument types recorded for each
 * opcode. One test walks all opcodes for structural rules, one compares chosen signatures and
 * numbers with literal values, and one pairs 32-bit opcodes with their 64-bit counterparts by
 * name. The walks cast 0 up to kNumOpcodes - 1 to Opcode, so they need the numbering to be dense.
 */
#include <bit>
#include <set>
#include <string>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

// Types are bit flags, and a table entry must name exactly one or none. Bits 0b100 pass and 0b110
// fails; zero needs its own test because has_single_bit(0) is false.
bool IsSingleFlagOrVoid(Type type) {
    const uint32_t bits = static_cast<uint32_t>(type);
    return bits == 0 || std::has_single_bit(bits);
}

TEST(IrOpcodeTable, Consistency) {
    // Pins the size along with the first and last numbers: 416 opcodes run from 0 to 415. Adding
    // or removing one means updating these values.
    ASSERT_EQ(kNumOpcodes, 416u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::Phi), 0u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::Memtime), 415u);

    // Holds views rather than copies, so the text returned by NameOf must outlive the loop.
    std::set<std::string_view> names;
    std::set<Opcode> six_args;
    std::set<Opcode> opaque_results;
    for (uint32_t index = 0; index < kNumOpcodes; ++index) {
        const Opcode op = static_cast<Opcode>(index);
        const std::string_view name = NameOf(op);
        EXPECT_FALSE(name.empty()) << index;
        EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;

        EXPECT_TRUE(IsSingleFlagOrVoid(TypeOf(op))) << name;
        const size_t count = NumArgsOf(op);
        EXPECT_LE(count, kMaxOpcodeArgs) << name;
        // Runs past the opcode's own count up to the maximum, so ArgTypeOf must answer Void for
        // unused positions. For GetPatch, with one argument, position 0 must have a type and
        // position 1 must not.
        for (size_t arg = 0; arg < kMaxOpcodeArgs; ++arg) {
            const Type type = ArgTypeOf(op, arg);
            EXPECT_TRUE(IsSingleFlagOrVoid(type)) << name << " arg " << arg;
            // Used positions first, then only Void: no gap.
            EXPECT_EQ(arg < count, type != Type::Void) << name << " arg " << arg;
        }
        if (count == 6) {
            six_args.insert(op);
        }
        if (TypeOf(op) == Type::Opaque) {
            opaque_results.insert(op);
        }
    }
    EXPECT_EQ(six_args, (std::set<Opcode>{Opcode::CompositeShuffleU32x4, Opcode::CompositeShuffleF32x4,
                                          Opcode::ImageSampleRaw, Opcode::ImageGradient}));
    // These are the opcodes whose result type the table cannot give; a new one needs another
    // source for its type, as phis take theirs from flags.
    EXPECT_EQ(opaque_results,
              (std::set<Opcode>{Opcode::Phi, Opcode::GetVirtualRegister, Opcode::ImageHandle}));
}

TEST(IrOpcodeTable, Signatures) {
    struct Case {
        Opcode op;
        Type result;
        std::vector<Type> args;
    };
    using enum Type;
    // Expected values are written out by hand, so an edit to the table that stays well formed but
    // changes a signature still fails here.
    const Case cases[] = {
        {Opcode::Phi, Opaque, {}},
        {Opcode::Void, Void, {}},
        {Opcode::Prologue, Void, {}},
        {Opcode::GetScc, U1, {}},
        {Opcode::Memtime, U64, {}},
        {Opcode::DebugPrint, Void, {StringLiteral, Opaque, Opaque, Opaque, Opaque}},
        {Opcode::ImageSampleRaw, F32x4, {Opaque, Opaque, F32x4, F32x4, F32x4, F32}},
        {Opcode::StoreBufferU32x4, Void, {Opaque, Opaque, U32x4}},
        {Opcode::SelectU1, U1, {U1, U1, U1}},
        {Opcode::SelectU32, U32, {U1, U32, U32}},
        {Opcode::SelectF32, F32, {U1, F32, F32}},
        {Opcode::SelectU64, U64, {U1, U64, U64}},
        {Opcode::GetUserData, U32, {ScalarReg}},
        {Opcode::GetScalarRegister, U32, {ScalarReg}},
        {Opcode::GetVectorRegister, U32, {VectorReg}},
        {Opcode::GetAttribute, F32, {Attribute, U32, U32}},
        {Opcode::GetPatch, F32, {Patch}},
        {Opcode::SetVirtualRegister, Void, {VirtualReg, Opaque}},
        {Opcode::IAddCarry32, U32x2, {U32, U32}},
        {Opcode::ShiftLeftLogical64, U64, {U64, U32}},
        {Opcode::BitFieldInsert64, U64, {U64, U64, U32, U32}},
        {Opcode::ImageWrite, Void, {Opaque, Opaque, U32, U32, F32x4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeOf(c.op), c.result) << NameOf(c.op);
        // Stops the test on a mismatch, because the loop below uses the expected length to index
        // the table's arguments.
        ASSERT_EQ(NumArgsOf(c.op), c.args.size()) << NameOf(c.op);
        for (size_t arg = 0; arg < c.args.size(); ++arg) {
            EXPECT_EQ(ArgTypeOf(c.op, arg), c.args[arg]) << NameOf(c.op) << " arg " << arg;
        }
    }
    // Numbers that other code switches over.
    EXPECT_EQ(static_cast<uint32_t>(Opcode::SelectU1), 157u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::SelectU64), 160u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::StoreBufferU8), 98u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::BufferAtomicFCmpSwap32), 130u);
    EXPECT_EQ(static_cast<uint32_t>(Opcode::ImageAtomicIAdd32), 386u);
    EXPECT_EQ(NameOf(Opcode::Phi), "Phi");
    EXPECT_EQ(NameOf(Opcode::Memtime), "Memtime");
    // The formatter must print the opcode's name, not its number.
    EXPECT_EQ(fmt::format("{}", Opcode::FPAdd32), "FPAdd32");
}

// Width families: the 64-bit member has U64/F64 where the 32-bit one has U32/F32.
TEST(IrOpcodeTable, WidthFamiliesAgree) {
    int families = 0;
    for (uint32_t index = 0; index < kNumOpcodes; ++index) {
        const Opcode op32 = static_cast<Opcode>(index);
        const std::string_view name = NameOf(op32);
        if (!name.ends_with("32")) {
            continue;
        }
        // Swaps the suffix to find the partner: "SelectU32" becomes "SelectU64". Names without a
        // partner simply match nothing in the inner loop.
        const std::string name64 = std::string(name.substr(0, name.size() - 2)) + "64";
        for (uint32_t other = 0; other < kNumOpcodes; ++other) {
            const Opcode op64 = static_cast<Opcode>(other);
            // Conversions and the shared and buffer atomics are exempt from the type rule even
            // when a partner name exists.
            if (NameOf(op64) != name64 || name.starts_with("Convert") ||
                name.starts_with("SharedAtomic") || name.starts_with("BufferAtomic")) {
                continue;
            }
            ++families;
            // Only the scalar types U32 and F32 change; U1, vectors and the rest pass through as
            // they are.
            const auto widen = [](Type type) {
                return type == Type::U32 ? Type::U64 : type == Type::F32 ? Type::F64 : type;
            };
            ASSERT_EQ(NumArgsOf(op32), NumArgsOf(op64)) << name;
            // Widening both sides also accepts a 64-bit member whose result stays 32 bits wide.
            EXPECT_EQ(widen(TypeOf(op32)), widen(TypeOf(op64))) << name;
            for (size_t arg = 0; arg < NumArgsOf(op32); ++arg) {
                // An argument may widen or stay the same. In ShiftLeftLogical64 the value is U64
                // but the shift amount remains U32, which the second comparison admits.
                EXPECT_TRUE(widen(ArgTypeOf(op32, arg)) == ArgTypeOf(op64, arg) ||
                            ArgTypeOf(op32, arg) == ArgTypeOf(op64, arg))
                    << name << " arg " << arg;
            }
        }
    }
    // Guards against an empty pass: if renaming broke the suffix match, the loops would check
    // nothing and still succeed.
    EXPECT_GT(families, 40);
}

} // namespace
} // namespace Shader::IR
