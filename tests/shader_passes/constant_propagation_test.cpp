// Folding: every edge row as input IR -> folded IR, written as the value a sink ends up
// reading. Leaves x, y, z, w (U32), c (U1), f (F32), q (U64) and v2, v4 (vectors) are
// undefined values, so nothing folds them away.
#include <functional>
#include <map>
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Value;

// Each case gets a one-block program to build in, fold and print. The constructor appends the
// undefined leaves, a case's build function appends its expression through Op, and Fold adds a
// sink, runs the pass and hands what the sink now reads to Describe. Instructions only go in at
// the end of block 0, so operands stand before their users. A bench serves one Fold call, since
// that call finishes the program.
struct FoldBench {
    FoldBench() : p(1, {}) {
        x = Leaf("x", Opcode::UndefU32);
        y = Leaf("y", Opcode::UndefU32);
        z = Leaf("z", Opcode::UndefU32);
        w = Leaf("w", Opcode::UndefU32);
        c = Leaf("c", Opcode::UndefU1);
        f = Leaf("f", Opcode::UndefF32);
        q = Leaf("q", Opcode::UndefU64);
        v2 = Leaf("v2", Opcode::UndefU32x2);
        v4 = Leaf("v4", Opcode::UndefU32x4);
    }
    // The name is keyed by the instruction's address, which is how Describe later prints x instead
    // of the undefined opcode behind it. Appending to p and writing to names both work here
    // because members are constructed before the constructor's body runs.
    Value Leaf(const char* name, Opcode op) {
        const Value value = Op(op, {});
        names[value.InstPtr()] = name;
        return value;
    }
    // Nested calls sit in the argument list, so they run before the outer append: for IAdd32(5,
    // IAdd32(x, 3)) the inner add enters the block first. AppendNewInst gives an iterator, and &*
    // turns it into the pointer that a Value holds.
    Value Op(Opcode op, std::initializer_list<Value> args) {
        return Value{&*p.blocks[0]->AppendNewInst(op, args)};
    }
    // Folds the program and gives the text of what the sink of `result` reads.
    std::string Fold(const Value& result) {
        // Without a user there would be no place to see the replacement, because `result` goes on
        // naming the instruction that was built. The register is U32 whatever the type of the
        // result; rows with U1, F32, U64 or vector results use the same sink, which serves only to
        // hold the argument.
        const auto sink = p.blocks[0]->AppendNewInst(
            Opcode::SetVirtualRegister, {Value{IR::VirtualReg{1, IR::Type::U32}}, result});
        // Finish comes after the last append and before the pass is given the block list.
        p.Finish();
        Optimization::ConstantPropagationPass(p.program.post_order_blocks);
        // Argument 0 is the virtual register, so the folded value is argument 1. It is read after
        // the pass, when it may have become an immediate, a leaf or another instruction.
        return Describe(sink->Arg(1));
    }
    // Prints a value as nested text by recursion. Immediates and named instructions end the
    // recursion; anything else prints its opcode and then its arguments in order. The expected
    // strings in the table depend on this exact format, including the comma and space.
    std::string Describe(const Value& value) const {
        // Immediates are dealt with first, so InstPtr below is only asked of values that are
        // instructions.
        if (value.IsImmediate()) {
            switch (value.Type()) {
            case IR::Type::U1:
                return value.U1() ? "true" : "false";
            case IR::Type::U32:
                // U32 has no sign here, so a result of -1 reads 4294967295 and 3 - 5 reads
                // 4294967294.
                return fmt::format("{}", value.U32());
            case IR::Type::U64:
                // The # adds the 0x prefix, which tells 64-bit results from 32-bit ones in the
                // table: 1 << 40 | 1 prints as 0x10000000001.
                return fmt::format("{:#x}", value.U64());
            case IR::Type::F32:
                // fmt writes the shortest text that reads back as the same float, so 2.0 prints as
                // 2f and -2.0 as -2f.
                return fmt::format("{}f", value.F32());
            default:
                // A type without its own format still gives text, so an unexpected result shows up
                // as a mismatch in the row.
                return fmt::format("?{}", value.Type());
            }
        }
        const IR::Inst* inst = value.InstPtr();
        // The lookup comes before the opcode is printed; otherwise a leaf would appear as its
        // undefined opcode with empty brackets.
        if (const auto it = names.find(inst); it != names.end()) {
            return it->second;
        }
        std::string text = fmt::format("{}(", inst->GetOpcode());
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            // The brackets round the conditional are needed, as + binds tighter than ?:. For
            // arguments x and 8 the loop adds "x" and then ", 8".
            text += (i ? ", " : "") + Describe(inst->Arg(i));
        }
        return text + ")";
    }

    // Owns the instructions that the keys of `names` and the leaf values point to, so those are
    // good only while the bench lives.
    BuiltProgram p;
    // Mostly filled by Leaf, but a row may add a name for an instruction of its own to shorten the
    // expected text, as the one with h does.
    std::map<const IR::Inst*, std::string> names;
    Value x, y, z, w, c, f, q, v2, v4;
};

// U, B and Q fix the immediate's type through the parameter type. Q(1) widens the int literal to
// 64 bits before Value is built, where Value{1} would leave the choice to the literal's own type.
Value U(uint32_t v) {
    return Value{v};
}
Value B(bool v) {
    return Value{v};
}
Value Q(uint64_t v) {
    return Value{v};
}

// A 32-bit value as the float a pack's vector carries.
Value Bits(FoldBench& b, const Value& v) {
    // With an immediate the cast itself folds, which is why U(0) appears as 0f in the expected
    // text of the pack rows, while x stays visible as BitCastF32U32(x).
    return b.Op(Opcode::BitCastF32U32, {v});
}

// unpack(pack((lo, hi))), the two components given as 32-bit values.
Value Unpack(FoldBench& b, Opcode unpack, Opcode pack, const Value& lo, const Value& hi) {
    // This vector is what the sink reads when the pair cancels. The casts remain in it, since only
    // the pack and the unpack drop out.
    const Value v = b.Op(Opcode::CompositeConstructF32x2, {Bits(b, lo), Bits(b, hi)});
    return b.Op(unpack, {b.Op(pack, {v})});
}

// One row of the table. The build function makes its expression in the bench it is given and
// returns the outermost value; the two strings are plain text, and nothing parses them.
struct FoldCase {
    // Used only as the label of a failure, so it may describe the case in words.
    const char* input;
    std::function<Value(FoldBench&)> build;
    // Compared as a whole string with the output of Describe.
    const char* folded;
};

// Rows marked "stays" pin cases the pass has to leave alone. Shift counts wrap at 32, so 1 shifted
// left by 33 moves by 1 and gives 2. Extracting 0x80000000 signed at offset 28 with count 8 has
// only bits 28 to 31 to read, binary 1000, which is -8 and prints as 4294967288. The unsigned row
// at offset 16 with count 24 likewise keeps 0xFF34, or 65332.
const FoldCase kFoldCases[] = {
    {"IAdd32(5, IAdd32(x, 3))",
     [](FoldBench& b) { return b.Op(Opcode::IAdd32, {U(5), b.Op(Opcode::IAdd32, {b.x, U(3)})}); },
     "IAdd32(x, 8)"},
    {"IAdd32(IAdd32(x, 3), 5)",
     [](FoldBench& b) { return b.Op(Opcode::IAdd32, {b.Op(Opcode::IAdd32, {b.x, U(3)}), U(5)}); },
     "IAdd32(x, 8)"},
    {"IAdd32(0, x)", [](FoldBench& b) { return b.Op(Opcode::IAdd32, {U(0), b.x}); }, "x"},
    {"IAdd32(3, x) swaps", [](FoldBench& b) { return b.Op(Opcode::IAdd32, {U(3), b.x}); },
     "IAdd32(x, 3)"},
    {"IAdd32(x, y) stays", [](FoldBench& b) { return b.Op(Opcode::IAdd32, {b.x, b.y}); },
     "IAdd32(x, y)"},
    {"IAdd32(0xFFFFFFFF, 2) wraps",
     [](FoldBench& b) { return b.Op(Opcode::IAdd32, {U(0xFFFFFFFF), U(2)}); }, "1"},
    {"ISub32(3, 5)", [](FoldBench& b) { return b.Op(Opcode::ISub32, {U(3), U(5)}); },
     "4294967294"},
    {"IMul32(x, 0)", [](FoldBench& b) { return b.Op(Opcode::IMul32, {b.x, U(0)}); }, "0"},
    {"IMul32(x, 1)", [](FoldBench& b) { return b.Op(Opcode::IMul32, {b.x, U(1)}); }, "x"},
    {"IMul32(2, IMul32(x, 3))",
     [](FoldBench& b) { return b.Op(Opcode::IMul32, {U(2), b.Op(Opcode::IMul32, {b.x, U(3)})}); },
     "IMul32(x, 6)"},
    {"UDiv32(7, 2)", [](FoldBench& b) { return b.Op(Opcode::UDiv32, {U(7), U(2)}); }, "3"},
    {"UDiv32(x, 0) stays", [](FoldBench& b) { return b.Op(Opcode::UDiv32, {b.x, U(0)}); },
     "UDiv32(x, 0)"},
    {"UMod32(7, 4)", [](FoldBench& b) { return b.Op(Opcode::UMod32, {U(7), U(4)}); }, "3"},
    {"ShiftLeftLogical32(1, 33)",
     [](FoldBench& b) { return b.Op(Opcode::ShiftLeftLogical32, {U(1), U(33)}); }, "2"},
    {"ShiftRightLogical32(0x80000000, 31)",
     [](FoldBench& b) { return b.Op(Opcode::ShiftRightLogical32, {U(0x80000000), U(31)}); }, "1"},
    {"ShiftRightArithmetic32(0x80000000, 31)",
     [](FoldBench& b) { return b.Op(Opcode::ShiftRightArithmetic32, {U(0x80000000), U(31)}); },
     "4294967295"},
    {"BitwiseAnd32(0xF0, 0x3C)",
     [](FoldBench& b) { return b.Op(Opcode::BitwiseAnd32, {U(0xF0), U(0x3C)}); }, "48"},
    {"BitwiseOr32(0xF0, 0x0F)",
     [](FoldBench& b) { return b.Op(Opcode::BitwiseOr32, {U(0xF0), U(0x0F)}); }, "255"},
    {"BitwiseXor32(0xFF, 0x0F)",
     [](FoldBench& b) { return b.Op(Opcode::BitwiseXor32, {U(0xFF), U(0x0F)}); }, "240"},
    {"BitwiseAnd64", [](FoldBench& b) { return b.Op(Opcode::BitwiseAnd64, {Q(0xFF00000000FFull), Q(0xF0000000000Full)}); },
     "0xf0000000000f"},
    {"BitwiseOr64", [](FoldBench& b) { return b.Op(Opcode::BitwiseOr64, {Q(1ull << 40), Q(1)}); },
     "0x10000000001"},
    {"BitwiseNot32(0)", [](FoldBench& b) { return b.Op(Opcode::BitwiseNot32, {U(0)}); },
     "4294967295"},
    {"BitReverse32(1)", [](FoldBench& b) { return b.Op(Opcode::BitReverse32, {U(1)}); },
     "2147483648"},
    {"BitCount32(0xF0F0)", [](FoldBench& b) { return b.Op(Opcode::BitCount32, {U(0xF0F0)}); },
     "8"},
    {"BitCount64(all ones)", [](FoldBench& b) { return b.Op(Opcode::BitCount64, {Q(~0ull)}); },
     "64"},
    {"UMin32(3, 0xFFFFFFFF)",
     [](FoldBench& b) { return b.Op(Opcode::UMin32, {U(3), U(0xFFFFFFFF)}); }, "3"},
    {"UMax32(3, 0xFFFFFFFF)",
     [](FoldBench& b) { return b.Op(Opcode::UMax32, {U(3), U(0xFFFFFFFF)}); }, "4294967295"},
    {"BitFieldUExtract(0x12345678, 0, 32)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {U(0x12345678), U(0), U(32)}); },
     "305419896"},
    {"BitFieldUExtract(0x12345678, 8, 0)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {U(0x12345678), U(8), U(0)}); },
     "0"},
    {"BitFieldUExtract(x, 8, 0) stays: x is no immediate",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {b.x, U(8), U(0)}); },
     "BitFieldUExtract(x, 8, 0)"},
    // The field is cut at bit 31 as the hardware does.
    {"BitFieldUExtract(0xFF345678, 16, 24)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {U(0xFF345678), U(16), U(24)}); },
     "65332"},
    {"BitFieldUExtract(0xABCD1234, 4, 8)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {U(0xABCD1234), U(4), U(8)}); },
     "35"},
    {"BitFieldSExtract(0xF0, 4, 4)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldSExtract, {U(0xF0), U(4), U(4)}); },
     "4294967295"},
    {"BitFieldSExtract(0x70, 4, 4)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldSExtract, {U(0x70), U(4), U(4)}); }, "7"},
    {"BitFieldSExtract(0xF0, 4, 0) gives 0",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldSExtract, {U(0xF0), U(4), U(0)}); }, "0"},
    {"BitFieldSExtract(0x80000000, 28, 8) takes the sign from bit 31",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldSExtract, {U(0x80000000), U(28), U(8)}); },
     "4294967288"},
    {"BitFieldSExtract(0x80000000, 0, 32)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldSExtract, {U(0x80000000), U(0), U(32)}); },
     "2147483648"},
    {"BitFieldInsert32(0, 0xFF, 4, 4)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldInsert32, {U(0), U(0xFF), U(4), U(4)}); },
     "240"},
    {"BitFieldInsert32(0xFFFFFFFF, 0, 28, 8) keeps bits below 32",
     [](FoldBench& b) {
         // Eight bits from 28 would end at bit 35, so only bits 28 to 31 are replaced by zeros.
         // That leaves 0x0FFFFFFF, which is 268435455.
         return b.Op(Opcode::BitFieldInsert32, {U(0xFFFFFFFF), U(0), U(28), U(8)});
     },
     "268435455"},
    {"BitFieldInsert64(0, 0xFF, 60, 8)",
     [](FoldBench& b) { return b.Op(Opcode::BitFieldInsert64, {Q(0), Q(0xFF), U(60), U(8)}); },
     "0xf000000000000000"},
    {"SLessThan32(-1, 0)",
     [](FoldBench& b) { return b.Op(Opcode::SLessThan32, {U(0xFFFFFFFF), U(0)}); }, "true"},
    {"ULessThan32(-1, 0)",
     [](FoldBench& b) { return b.Op(Opcode::ULessThan32, {U(0xFFFFFFFF), U(0)}); }, "false"},
    {"SLessThan64(-1, 0)", [](FoldBench& b) { return b.Op(Opcode::SLessThan64, {Q(~0ull), Q(0)}); },
     "true"},
    {"ULessThan64(-1, 0)", [](FoldBench& b) { return b.Op(Opcode::ULessThan64, {Q(~0ull), Q(0)}); },
     "false"},
    {"SLessThanEqual32(5, 5)",
     [](FoldBench& b) { return b.Op(Opcode::SLessThanEqual32, {U(5), U(5)}); }, "true"},
    {"ULessThanEqual64(6, 5)",
     [](FoldBench& b) { return b.Op(Opcode::ULessThanEqual64, {Q(6), Q(5)}); }, "false"},
    {"SGreaterThan32(0, -1)",
     [](FoldBench& b) { return b.Op(Opcode::SGreaterThan32, {U(0), U(0xFFFFFFFF)}); }, "true"},
    {"UGreaterThan32(0, -1)",
     [](FoldBench& b) { return b.Op(Opcode::UGreaterThan32, {U(0), U(0xFFFFFFFF)}); }, "false"},
    {"SGreaterThanEqual64(-2, -1)",
     [](FoldBench& b) { return b.Op(Opcode::SGreaterThanEqual64, {Q(~1ull), Q(~0ull)}); },
     "false"},
    {"UGreaterThanEqual32(7, 7)",
     [](FoldBench& b) { return b.Op(Opcode::UGreaterThanEqual32, {U(7), U(7)}); }, "true"},
    {"IEqual64", [](FoldBench& b) { return b.Op(Opcode::IEqual64, {Q(1ull << 33), Q(1ull << 33)}); },
     "true"},
    {"INotEqual32(1, 1)", [](FoldBench& b) { return b.Op(Opcode::INotEqual32, {U(1), U(1)}); },
     "false"},
    {"LogicalAnd(c, true)", [](FoldBench& b) { return b.Op(Opcode::LogicalAnd, {b.c, B(true)}); },
     "c"},
    {"LogicalAnd(false, c)",
     [](FoldBench& b) { return b.Op(Opcode::LogicalAnd, {B(false), b.c}); }, "false"},
    {"LogicalOr(c, true)", [](FoldBench& b) { return b.Op(Opcode::LogicalOr, {b.c, B(true)}); },
     "true"},
    {"LogicalOr(false, c)", [](FoldBench& b) { return b.Op(Opcode::LogicalOr, {B(false), b.c}); },
     "c"},
    {"LogicalNot(true)", [](FoldBench& b) { return b.Op(Opcode::LogicalNot, {B(true)}); },
     "false"},
    {"LogicalNot(LogicalNot(c))",
     [](FoldBench& b) { return b.Op(Opcode::LogicalNot, {b.Op(Opcode::LogicalNot, {b.c})}); },
     "c"},
    {"SelectU32(true, x, y)",
     [](FoldBench& b) { return b.Op(Opcode::SelectU32, {B(true), b.x, b.y}); }, "x"},
    {"SelectF32(false, 1.0, f)",
     [](FoldBench& b) { return b.Op(Opcode::SelectF32, {B(false), Value{1.0f}, b.f}); }, "f"},
    {"SelectU1(c, true, false)",
     [](FoldBench& b) { return b.Op(Opcode::SelectU1, {b.c, B(true), B(false)}); }, "c"},
    {"SelectU1(c, false, true) stays",
     [](FoldBench& b) { return b.Op(Opcode::SelectU1, {b.c, B(false), B(true)}); },
     "SelectU1(c, false, true)"},
    {"CompositeExtractU32x4(CompositeInsertU32x4(CompositeConstructU32x4(x, y, z, w), 5, 1), 2)",
     [](FoldBench& b) {
         const Value v = b.Op(Opcode::CompositeConstructU32x4, {b.x, b.y, b.z, b.w});
         const Value i = b.Op(Opcode::CompositeInsertU32x4, {v, U(5), U(1)});
         // The insert wrote element 1 and this reads element 2, so the fold looks past the insert
         // to the third argument of the construct.
         return b.Op(Opcode::CompositeExtractU32x4, {i, U(2)});
     },
     "z"},
    {"... with index 1",
     [](FoldBench& b) {
         const Value v = b.Op(Opcode::CompositeConstructU32x4, {b.x, b.y, b.z, b.w});
         const Value i = b.Op(Opcode::CompositeInsertU32x4, {v, U(5), U(1)});
         // Here the index read is the index written, so the inserted 5 wins over y.
         return b.Op(Opcode::CompositeExtractU32x4, {i, U(1)});
     },
     "5"},
    {"extract through an insert with a variable index stays",
     [](FoldBench& b) {
         const Value v = b.Op(Opcode::CompositeConstructU32x4, {b.x, b.y, b.z, b.w});
         const Value i = b.Op(Opcode::CompositeInsertU32x4, {v, U(5), b.x});
         // x might be 2 at run time, in which case the answer is 5 and not z. With the insert's
         // index unknown, neither can be chosen.
         return b.Op(Opcode::CompositeExtractU32x4, {i, U(2)});
     },
     "CompositeExtractU32x4(CompositeInsertU32x4(CompositeConstructU32x4(x, y, z, w), 5, x), 2)"},
    {"CompositeExtractF32x2(CompositeConstructF32x2(f, 2.0), 1)",
     [](FoldBench& b) {
         const Value v = b.Op(Opcode::CompositeConstructF32x2, {b.f, Value{2.0f}});
         return b.Op(Opcode::CompositeExtractF32x2, {v, U(1)});
     },
     "2f"},
    {"CompositeConstructU32x2(extract v2 0, extract v2 1)",
     [](FoldBench& b) {
         // The elements come from one source, in order and in full, so the new vector equals v2
         // and the construct is replaced by it.
         return b.Op(Opcode::CompositeConstructU32x2,
                     {b.Op(Opcode::CompositeExtractU32x2, {b.v2, U(0)}),
                      b.Op(Opcode::CompositeExtractU32x2, {b.v2, U(1)})});
     },
     "v2"},
    {"... with the indices swapped stays",
     [](FoldBench& b) {
         // Both elements still come from v2, but the result is its mirror image; a check on the
         // source alone would wrongly give v2.
         return b.Op(Opcode::CompositeConstructU32x2,
                     {b.Op(Opcode::CompositeExtractU32x2, {b.v2, U(1)}),
                      b.Op(Opcode::CompositeExtractU32x2, {b.v2, U(0)})});
     },
     "CompositeConstructU32x2(CompositeExtractU32x2(v2, 1), CompositeExtractU32x2(v2, 0))"},
    {"CompositeConstructU32x4 of the four elements of v4",
     [](FoldBench& b) {
         // Same rule as for two elements, with indices 0 to 3 each in its own place.
         return b.Op(Opcode::CompositeConstructU32x4,
                     {b.Op(Opcode::CompositeExtractU32x4, {b.v4, U(0)}),
                      b.Op(Opcode::CompositeExtractU32x4, {b.v4, U(1)}),
                      b.Op(Opcode::CompositeExtractU32x4, {b.v4, U(2)}),
                      b.Op(Opcode::CompositeExtractU32x4, {b.v4, U(3)})});
     },
     "v4"},
    {"BitCastU32F32(1.0)", [](FoldBench& b) { return b.Op(Opcode::BitCastU32F32, {Value{1.0f}}); },
     "1065353216"},
    {"BitCastU32F32(BitCastF32U32(x))",
     [](FoldBench& b) {
         return b.Op(Opcode::BitCastU32F32, {b.Op(Opcode::BitCastF32U32, {b.x})});
     },
     "x"},
    {"BitCastF32U32(0x40000000)",
     [](FoldBench& b) { return b.Op(Opcode::BitCastF32U32, {U(0x40000000)}); }, "2f"},
    {"PackUint2x32(UnpackUint2x32(q))",
     [](FoldBench& b) {
         return b.Op(Opcode::PackUint2x32, {b.Op(Opcode::UnpackUint2x32, {b.q})});
     },
     "q"},
    {"UnpackUint2x32(PackUint2x32(v2))",
     [](FoldBench& b) {
         return b.Op(Opcode::UnpackUint2x32, {b.Op(Opcode::PackUint2x32, {b.v2})});
     },
     "v2"},
    {"UnpackUint2x32(0x0000000200000001)",
     [](FoldBench& b) { return b.Op(Opcode::UnpackUint2x32, {Q(0x0000000200000001ull)}); },
     "CompositeConstructU32x2(1, 2)"},
    {"PackHalf2x16(UnpackHalf2x16(x))",
     [](FoldBench& b) {
         // Every finite 16-bit half has an exact 32-bit float, so widening and packing again loses
         // nothing. The opposite order rounds, and has a row further down that stays.
         return b.Op(Opcode::PackHalf2x16, {b.Op(Opcode::UnpackHalf2x16, {b.x})});
     },
     "x"},
    {"ConvertF32F16(ConvertF16F32(f)) stays: a 32-bit float made 16-bit is rounded",
     [](FoldBench& b) {
         // Folding this to f would bring back the bits that the step through 16 bits removes.
         return b.Op(Opcode::ConvertF32F16, {b.Op(Opcode::ConvertF16F32, {b.f})});
     },
     "ConvertF32F16(ConvertF16F32(f))"},
    {"ConvertF16F32(ConvertF32F16(h))",
     [](FoldBench& b) {
         // A 16-bit value is needed as the starting point, and no leaf has that type, so one is
         // made from f.
         const Value h = b.Op(Opcode::ConvertF16F32, {b.f});
         // Lets Describe stop at this instruction; otherwise the expected text would be
         // ConvertF16F32(f), which is hard to tell from an outer conversion that was left in
         // place.
         b.names[h.InstPtr()] = "h";
         return b.Op(Opcode::ConvertF16F32, {b.Op(Opcode::ConvertF32F16, {h})});
     },
     "h"},
    {"PackUnorm4x8(UnpackUnorm4x8(x))",
     [](FoldBench& b) {
         // A byte n unpacks to n / 255, and packing multiplies by 255 and rounds, which gives n
         // again for all 256 values.
         return b.Op(Opcode::PackUnorm4x8, {b.Op(Opcode::UnpackUnorm4x8, {b.x})});
     },
     "x"},
    {"PackUnorm4x8(UnpackSnorm4x8(x)) stays: not a pair",
     [](FoldBench& b) {
         // The byte 0xFF shows the difference: as snorm it reads as -1/127, and the unorm pack
         // clamps that to 0.
         return b.Op(Opcode::PackUnorm4x8, {b.Op(Opcode::UnpackSnorm4x8, {b.x})});
     },
     "PackUnorm4x8(UnpackSnorm4x8(x))"},
    // Packing keeps 16 (8, 10, 2) bits of each component: an unpack gives back only components
    // known to fit. The 16-bit integer export of V_CVT_PK_U16_U32 is the first row.
    {"UnpackUint2x16(PackUint2x16(x, y)) stays: x and y may not fit",
     [](FoldBench& b) { return Unpack(b, Opcode::UnpackUint2x16, Opcode::PackUint2x16, b.x, b.y); },
     "UnpackUint2x16(PackUint2x16(CompositeConstructF32x2(BitCastF32U32(x), "
     "BitCastF32U32(y))))"},
    {"UnpackUint2x16(PackUint2x16(16-bit fields))",
     [](FoldBench& b) {
         // Two ways of showing that a component fits: a field of 16 bits and a mask of 0xFFFF are
         // both at most 65535, whatever x and y hold.
         return Unpack(b, Opcode::UnpackUint2x16, Opcode::PackUint2x16,
                       b.Op(Opcode::BitFieldUExtract, {b.x, U(3), U(16)}),
                       b.Op(Opcode::BitwiseAnd32, {b.y, U(0xFFFF)}));
     },
     "CompositeConstructF32x2(BitCastF32U32(BitFieldUExtract(x, 3, 16)), "
     "BitCastF32U32(BitwiseAnd32(y, 65535)))"},
    {"UnpackUint2x16(PackUint2x16(0, a 17-bit field)) stays",
     [](FoldBench& b) {
         // A 17-bit field reaches 131071, above the 65535 that fits. The 0 beside it does fit, so
         // one component that fails is enough to keep the whole chain.
         return Unpack(b, Opcode::UnpackUint2x16, Opcode::PackUint2x16, U(0),
                       b.Op(Opcode::BitFieldUExtract, {b.y, U(0), U(17)}));
     },
     "UnpackUint2x16(PackUint2x16(CompositeConstructF32x2(0f, "
     "BitCastF32U32(BitFieldUExtract(y, 0, 17)))))"},
    {"UnpackSint2x16(PackSint2x16(0, signed 16-bit field))",
     [](FoldBench& b) {
         // Sign extension from 16 bits gives -32768 to 32767, exactly the signed range, and 0 lies
         // inside it.
         return Unpack(b, Opcode::UnpackSint2x16, Opcode::PackSint2x16, U(0),
                       b.Op(Opcode::BitFieldSExtract, {b.x, U(4), U(16)}));
     },
     "CompositeConstructF32x2(0f, BitCastF32U32(BitFieldSExtract(x, 4, 16)))"},
    {"UnpackSint2x16(PackSint2x16(unsigned 16-bit field)) stays: above the signed range",
     [](FoldBench& b) {
         // This field reaches 65535 while a signed 16-bit component ends at 32767, so the width
         // alone does not decide; the signedness of the extract counts too.
         const Value field = b.Op(Opcode::BitFieldUExtract, {b.x, U(0), U(16)});
         return Unpack(b, Opcode::UnpackSint2x16, Opcode::PackSint2x16, field, field);
     },
     "UnpackSint2x16(PackSint2x16(CompositeConstructF32x2(BitCastF32U32(BitFieldUExtract(x, 0, "
     "16)), BitCastF32U32(BitFieldUExtract(x, 0, 16)))))"},
    {"UnpackUint4x8(PackUint4x8(a 9-bit field)) stays",
     [](FoldBench& b) {
         const Value narrow = b.Op(Opcode::BitFieldUExtract, {b.x, U(0), U(8)});
         const Value wide = b.Op(Opcode::BitFieldUExtract, {b.x, U(0), U(9)});
         // Only the third component is too wide, at up to 511 against a limit of 255. A check that
         // looked at just the first or last component would fold this row.
         const Value v = b.Op(Opcode::CompositeConstructF32x4,
                              {Bits(b, narrow), Bits(b, narrow), Bits(b, wide), Bits(b, narrow)});
         // Built by hand because Unpack makes vectors of two components.
         return b.Op(Opcode::UnpackUint4x8, {b.Op(Opcode::PackUint4x8, {v})});
     },
     "UnpackUint4x8(PackUint4x8(CompositeConstructF32x4(BitCastF32U32(BitFieldUExtract(x, 0, "
     "8)), BitCastF32U32(BitFieldUExtract(x, 0, 8)), BitCastF32U32(BitFieldUExtract(x, 0, 9)), "
     "BitCastF32U32(BitFieldUExtract(x, 0, 8)))))"},
    {"UnpackUnorm2x16(PackUnorm2x16(16-bit fields)) stays: unorm rounds",
     [](FoldBench& b) {
         // The field would pass the width check of the integer packs. A unorm pack reads the
         // component as a float instead, and the bits 0xFFFF are then about 9.2e-41, which packs
         // to 0.
         const Value field = b.Op(Opcode::BitFieldUExtract, {b.x, U(0), U(16)});
         return Unpack(b, Opcode::UnpackUnorm2x16, Opcode::PackUnorm2x16, field, field);
     },
     "UnpackUnorm2x16(PackUnorm2x16(CompositeConstructF32x2(BitCastF32U32(BitFieldUExtract(x, "
     "0, 16)), BitCastF32U32(BitFieldUExtract(x, 0, 16)))))"},
    {"UnpackHalf2x16(PackHalf2x16(x, y)) stays: half rounds",
     [](FoldBench& b) { return Unpack(b, Opcode::UnpackHalf2x16, Opcode::PackHalf2x16, b.x, b.y); },
     "UnpackHalf2x16(PackHalf2x16(CompositeConstructF32x2(BitCastF32U32(x), "
     "BitCastF32U32(y))))"},
    {"PackSnorm2x16(UnpackSnorm2x16(x)) stays: 0x8000 reads as -1.0 and packs to 0x8001",
     [](FoldBench& b) {
         // 0x8000 is -32768, and -32768 / 32767 is clamped to -1.0; packing multiplies by 32767
         // and gives -32767, which is 0x8001.
         return b.Op(Opcode::PackSnorm2x16, {b.Op(Opcode::UnpackSnorm2x16, {b.x})});
     },
     "PackSnorm2x16(UnpackSnorm2x16(x))"},
    {"PackSnorm4x8(UnpackSnorm4x8(x)) stays",
     [](FoldBench& b) {
         // The same happens with bytes: 0x80 is -128, reads as -1.0 and packs to -127, which is
         // 0x81.
         return b.Op(Opcode::PackSnorm4x8, {b.Op(Opcode::UnpackSnorm4x8, {b.x})});
     },
     "PackSnorm4x8(UnpackSnorm4x8(x))"},
    {"PackUint2x16(UnpackUint2x16(x))",
     [](FoldBench& b) {
         // No bound on x is needed in this order, since the unpack itself yields components of 16
         // bits.
         return b.Op(Opcode::PackUint2x16, {b.Op(Opcode::UnpackUint2x16, {b.x})});
     },
     "x"},
    {"ConvertF32U32(16777217) rounds to nearest",
     [](FoldBench& b) { return b.Op(Opcode::ConvertF32U32, {U(16777217)}); }, "16777216f"},
    {"FPNeg32(2.0)", [](FoldBench& b) { return b.Op(Opcode::FPNeg32, {Value{2.0f}}); }, "-2f"},
    {"InverseBallot(Ballot(c))",
     [](FoldBench& b) { return b.Op(Opcode::InverseBallot, {b.Op(Opcode::Ballot, {b.c})}); },
     "c"},
    {"InverseBallot(all ones)",
     [](FoldBench& b) { return b.Op(Opcode::InverseBallot, {Q(~0ull)}); }, "true"},
    {"InverseBallot(0)", [](FoldBench& b) { return b.Op(Opcode::InverseBallot, {Q(0)}); },
     "false"},
    {"InverseBallot(0xFFFFFFFF00000000) stays",
     [](FoldBench& b) { return b.Op(Opcode::InverseBallot, {Q(0xFFFFFFFF00000000ull)}); },
     "InverseBallot(0xffffffff00000000)"},
};

TEST(ConstantPropagation, EdgeRowsFoldAsTheTableSays) {
    for (const FoldCase& c : kFoldCases) {
        // A new bench for each row keeps instructions and names of one row out of the next, and
        // lets Fold finish its program just once.
        FoldBench bench;
        const Value result = c.build(bench);
        // EXPECT rather than ASSERT, so a row that fails does not hide the rows after it.
        EXPECT_EQ(bench.Fold(result), c.folded) << c.input;
    }
}

TEST(ConstantPropagation, FoldIsSeenByUsersLaterInTheWalk) {
    // Two blocks: the fold in the entry reaches the add in the successor.
    BuiltProgram p(2, {{0, 1}});
    const Value sum{&*p.blocks[0]->AppendNewInst(Opcode::IAdd32, {U(2), U(3)})};
    // This can fold only after `sum` has been replaced by 5. If the walk reached this block before
    // the entry, it would still see an IAdd32 here; in the right order it sees 5 * 4.
    const Value mul{&*p.blocks[1]->AppendNewInst(Opcode::IMul32, {sum, U(4)})};
    const auto sink = p.blocks[1]->AppendNewInst(
        Opcode::SetVirtualRegister, {Value{IR::VirtualReg{1, IR::Type::U32}}, mul});
    p.Finish();
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    // Compares the value directly with an immediate, so both the type U32 and the number 20 have
    // to match.
    EXPECT_EQ(sink->Arg(1), U(20));
}

// A discard has no result for a sink to read, so Fold does not apply: the programs are finished
// and folded by hand, and the opcodes are checked instead.
TEST(ConstantPropagation, DiscardCondOnAnImmediate) {
    BuiltProgram p(1, {});
    const auto always = p.blocks[0]->AppendNewInst(Opcode::DiscardCond, {B(true)});
    const auto never = p.blocks[0]->AppendNewInst(Opcode::DiscardCond, {B(false)});
    // Only the bench has an undefined U1 to use as a condition that cannot be known.
    FoldBench bench;
    const auto kept = bench.p.blocks[0]->AppendNewInst(Opcode::DiscardCond, {bench.c});
    p.Finish();
    bench.p.Finish();
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    Optimization::ConstantPropagationPass(bench.p.program.post_order_blocks);
    // The iterators taken before the pass are still used here, because the expected change is made
    // to the instruction itself: it turns into Discard when the condition is true and into Void
    // when it is false.
    EXPECT_EQ(always->GetOpcode(), Opcode::Discard);
    EXPECT_EQ(never->GetOpcode(), Opcode::Void);
    EXPECT_EQ(kept->GetOpcode(), Opcode::DiscardCond);
}

struct StopCase {
    const char* input;
    std::function<Value(FoldBench&)> build;
    // A regular expression searched for in the child's error output, not a plain string like
    // `folded`; that is why brackets in the messages are escaped.
    const char* message;
};

TEST(ConstantPropagationDeathTest, UndefinedFoldsStop) {
    const StopCase kStops[] = {
        {"UDiv32(7, 0)", [](FoldBench& b) { return b.Op(Opcode::UDiv32, {U(7), U(0)}); },
         "Assertion Failed!\nFolding UDiv32 with divisor 0"},
        {"UMod32(7, 0)", [](FoldBench& b) { return b.Op(Opcode::UMod32, {U(7), U(0)}); },
         "Assertion Failed!\nFolding UMod32 with modulo 0"},
        {"BitFieldUExtract offset 32",
         [](FoldBench& b) { return b.Op(Opcode::BitFieldUExtract, {U(5), U(32), U(1)}); },
         "Unreachable code!\nUndefined result in BitFieldUExtract\\(5, 32, 1\\)"},
        {"BitFieldSExtract offset 40, signed base",
         [](FoldBench& b) {
             // The base is written 0xFFFFFFFF but the expected message shows -1, as the signed
             // extract reports its base as a signed number.
             return b.Op(Opcode::BitFieldSExtract, {U(0xFFFFFFFF), U(40), U(1)});
         },
         "Unreachable code!\nUndefined result in BitFieldSExtract\\(-1, 40, 1\\)"},
        {"BitFieldInsert32 count 32",
         [](FoldBench& b) {
             // Offset 0 with count 32 stops for an insert, although both extracts fold the same
             // pair in the table above.
             return b.Op(Opcode::BitFieldInsert32, {U(0), U(1), U(0), U(32)});
         },
         "Unreachable code!\nUndefined result in BitFieldInsert32\\(0, 1, 0, 32\\)"},
        {"BitFieldInsert64 offset 64",
         [](FoldBench& b) { return b.Op(Opcode::BitFieldInsert64, {Q(0), Q(1), U(64), U(1)}); },
         "Unreachable code!\nUndefined result in BitFieldInsert64\\(0, 1, 64, 1\\)"},
    };
    for (const StopCase& c : kStops) {
        // The statement runs in a child process, so its exit with code 23 does not end the loop.
        // The bench is made inside it and shares nothing with other rows.
        EXPECT_EXIT(
            {
                FoldBench bench;
                bench.Fold(c.build(bench));
            },
            ::testing::ExitedWithCode(23), c.message)
            << c.input;
    }
}

} // namespace
} // namespace Shader::Test
