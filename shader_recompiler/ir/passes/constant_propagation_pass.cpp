// One forward walk in reverse post-order: a fold takes effect in every user at once, so users
// visited later already see the folded immediate. No work list.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include "common/assert.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Gives the instruction behind a value only if it has the wanted opcode. The immediate test comes
// first because an immediate has no instruction to ask.
Inst* InstOf(const Value& value, Opcode op) {
    if (value.IsImmediate() || value.InstPtr()->GetOpcode() != op) {
        return nullptr;
    }
    return value.InstPtr();
}

// The template type picks the immediate's type: bool for the logical operations, uint32_t for the
// integer ones.
template <typename T>
Value Imm(T value) {
    return Value{value};
}


// Shared by the commutative operations; false when the instruction became an immediate.
template <typename T, typename Op>
bool FoldCommutative(Inst& inst, Op op) {
    const auto get = [](const Value& v) -> T {
        if constexpr (std::is_same_v<T, bool>) {
            return v.U1();
        } else {
            return v.U32();
        }
    };
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        // This turns the instruction into Void with empty arguments; returning false tells the
        // caller not to look at them again.
        inst.ReplaceUsesWith(Imm<T>(op(get(lhs), get(rhs))));
        return false;
    }
    const Opcode self = inst.GetOpcode();
    // A lone immediate is moved to position 1, so the callers' identity checks and the nested
    // lookup need to test only that side.
    if (lhs.IsImmediate()) {
        Inst* const nested = InstOf(rhs, self);
        if (nested != nullptr && nested->Arg(1).IsImmediate()) {
            // Merges two constants across a chain: IAdd32(3, IAdd32(x, 4)) becomes IAdd32(x, 7).
            // The nested instruction is not modified, so its other users keep their result.
            const T folded = op(get(lhs), get(nested->Arg(1)));
            inst.SetArg(0, nested->Arg(0));
            inst.SetArg(1, Imm<T>(folded));
        } else {
            // lhs and rhs are copies taken earlier, so overwriting slot 0 does not lose the
            // immediate that goes into slot 1.
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
        return true;
    }
    if (rhs.IsImmediate()) {
        Inst* const nested = InstOf(lhs, self);
        if (nested != nullptr && nested->Arg(1).IsImmediate()) {
            const T folded = op(get(nested->Arg(1)), get(rhs));
            inst.SetArg(0, nested->Arg(0));
            inst.SetArg(1, Imm<T>(folded));
        }
    }
    return true;
}

// Folds only when both operands are known. The lambdas work on uint32_t, so results wrap modulo
// 2^32; signed operations cast inside their own lambda.
template <typename T, typename Fn>
void FoldBinary32(Inst& inst, Fn fn) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    inst.ReplaceUsesWith(Imm<T>(fn(inst.Arg(0).U32(), inst.Arg(1).U32())));
}

template <typename Fn>
void FoldBinary64(Inst& inst, Fn fn) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    inst.ReplaceUsesWith(Value{fn(inst.Arg(0).U64(), inst.Arg(1).U64())});
}

// The zero test runs after the merge, so constants that cancel are caught as well: (x + 5) +
// 0xFFFFFFFB first becomes x + 0, then x.
void FoldAdd(Inst& inst) {
    if (FoldCommutative<uint32_t>(inst, std::plus<uint32_t>{})) {
        const Value rhs = inst.Arg(1);
        if (rhs.IsImmediate() && rhs.U32() == 0) {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
    }
}

// With the constant now on the right, x * 1 gives x and x * 0 gives 0 even though x is unknown.
void FoldMul(Inst& inst) {
    if (FoldCommutative<uint32_t>(inst, std::multiplies<uint32_t>{})) {
        const Value rhs = inst.Arg(1);
        if (rhs.IsImmediate() && rhs.U32() == 1) {
            inst.ReplaceUsesWith(inst.Arg(0));
        } else if (rhs.IsImmediate() && rhs.U32() == 0) {
            inst.ReplaceUsesWith(Value{0u});
        }
    }
}

// A constant right side always decides the result: x && true is x, x && false is false.
void FoldLogicalAnd(Inst& inst) {
    if (FoldCommutative<bool>(inst, std::logical_and<bool>{})) {
        const Value rhs = inst.Arg(1);
        if (rhs.IsImmediate()) {
            inst.ReplaceUsesWith(rhs.U1() ? inst.Arg(0) : Value{false});
        }
    }
}

// The mirror of the AND case: x || true is true, x || false is x.
void FoldLogicalOr(Inst& inst) {
    if (FoldCommutative<bool>(inst, std::logical_or<bool>{})) {
        const Value rhs = inst.Arg(1);
        if (rhs.IsImmediate()) {
            inst.ReplaceUsesWith(rhs.U1() ? Value{true} : inst.Arg(0));
        }
    }
}

// Folds only with both operands constant, for example 17 / 5 to 3 and 17 % 5 to 2. A constant zero
// divisor stops at the assertion, because C++ leaves that division undefined.
void FoldDivision(Inst& inst, bool remainder) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const uint32_t a = inst.Arg(0).U32();
    const uint32_t b = inst.Arg(1).U32();
    if (remainder) {
        ASSERT_MSG(b != 0, "Folding UMod32 with modulo 0");
        inst.ReplaceUsesWith(Value{a % b});
    } else {
        ASSERT_MSG(b != 0, "Folding UDiv32 with divisor 0");
        inst.ReplaceUsesWith(Value{a / b});
    }
}

// The hardware cuts the field at bit 31 and gives 0 for an empty field; only an offset past
// the register has no defined result.
void FoldBitFieldExtract(Inst& inst, bool is_signed) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const uint32_t base = inst.Arg(0).U32();
    const uint32_t offset = inst.Arg(1).U32();
    uint32_t count = inst.Arg(2).U32();
    if (offset >= 32) {
        if (is_signed) {
            UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(),
                            static_cast<int32_t>(base), offset, count);
        }
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(), base, offset,
                        count);
    }
    // Cuts the field at the register's end: offset 28 with count 8 leaves 4 bits. The offset is
    // below 32 here, so the subtraction cannot wrap.
    count = std::min(count, 32 - offset);
    // An empty field has to leave here, since the sign test below shifts by count - 1.
    if (count == 0) {
        inst.ReplaceUsesWith(Value{0u});
        return;
    }
    const uint32_t field = base >> offset;
    // A count of 32 is possible only with offset 0 and needs its own case, because shifting a
    // 32-bit value by 32 is undefined.
    const uint32_t mask = count == 32 ? ~0u : (1u << count) - 1;
    uint32_t result = field & mask;
    // Sign extension fills the bits above the field when its top bit is set. For base 0xF0, offset
    // 4, count 4, the field is 0xF, bit 3 is set, and the result is 0xFFFFFFFF.
    if (is_signed && (result >> (count - 1)) & 1) {
        result |= ~mask;
    }
    inst.ReplaceUsesWith(Value{result});
}

// Replaces count bits of the base, starting at offset, with the low bits of the insert value. T
// sets the width used for both the operand reads and the masks.
template <typename T>
void FoldBitFieldInsert(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    constexpr uint32_t kBits = sizeof(T) * 8;
    const T base = sizeof(T) == 8 ? static_cast<T>(inst.Arg(0).U64()) : inst.Arg(0).U32();
    const T insert = sizeof(T) == 8 ? static_cast<T>(inst.Arg(1).U64()) : inst.Arg(1).U32();
    const uint32_t offset = inst.Arg(2).U32();
    const uint32_t count = inst.Arg(3).U32();
    // Keeps both shifts below the width of T, so a count equal to the full width is refused too. A
    // count of 0 passes and yields the base unchanged.
    if (offset >= kBits || count >= kBits) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {}, {})", inst.GetOpcode(), base, insert,
                        offset, count);
    }
    // Base 0x12345678, insert 0xAB, offset 8, count 8: field_mask is 0xFF, mask is 0xFF00, and the
    // result is 0x1234AB78. Where the field runs past the top, the excess bits are shifted out of
    // both the mask and the inserted value.
    const T field_mask = (T{1} << count) - 1;
    const T mask = field_mask << offset;
    inst.ReplaceUsesWith(Value{static_cast<T>((base & ~mask) | ((insert & field_mask) << offset))});
}

// T carries both the width and the signedness of the comparison, while cmp is generic. 0xFFFFFFFF
// < 1 is true with int32_t, where it is -1, and false with uint32_t.
template <typename T, typename Cmp>
void FoldCompare(Inst& inst, Cmp cmp) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    T a;
    T b;
    if constexpr (sizeof(T) == 8) {
        a = static_cast<T>(inst.Arg(0).U64());
        b = static_cast<T>(inst.Arg(1).U64());
    } else {
        a = static_cast<T>(inst.Arg(0).U32());
        b = static_cast<T>(inst.Arg(1).U32());
    }
    inst.ReplaceUsesWith(Value{static_cast<bool>(cmp(a, b))});
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    // Only the condition has to be constant; the chosen arm may be any value.
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Choosing true when the condition holds and false otherwise is the condition itself. The
    // inverted form, false then true, is left as it is.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1).IsImmediate() &&
        inst.Arg(2).IsImmediate() && inst.Arg(1).U1() && !inst.Arg(2).U1()) {
        inst.ReplaceUsesWith(cond);
    }
}

// Recognises a vector taken apart and put back together unchanged, and uses the original instead.
// Each position must extract its own index from the same source, so a swizzle such as (v[1], v[0])
// fails at position 0. The extract opcode passed in has the construct's own width, so the source
// has the same number of components.
void FoldConstruct(Inst& inst, Opcode extract) {
    Value vector;
    for (size_t index = 0; index < inst.NumArgs(); ++index) {
        Inst* const element = InstOf(inst.Arg(index), extract);
        if (element == nullptr || !element->Arg(1).IsImmediate() ||
            element->Arg(1).U32() != index) {
            return;
        }
        const Value source = element->Arg(0);
        if (index == 0) {
            vector = source;
        } else if (source.IsImmediate() || source.InstPtr() != vector.InstPtr()) {
            return;
        }
    }
    if (!vector.IsImmediate()) {
        inst.ReplaceUsesWith(vector);
    }
}

// Finds an element by walking back through the inserts that built the vector, whose arguments are
// the older vector, the new element and its index. Extracting 0 from Insert(Insert(v, a, 0), b, 1)
// skips the outer insert and yields a. The walk goes from the latest insert to the oldest, so the
// last write to an index wins.
void FoldExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value index_value = inst.Arg(1);
    if (!index_value.IsImmediate() || inst.Arg(0).IsImmediate()) {
        return;
    }
    const uint32_t index = index_value.U32();
    Inst* vector = inst.Arg(0).InstPtr();
    for (;;) {
        if (vector->GetOpcode() == construct) {
            // An index past the construct's elements has no element to give; leave it alone.
            if (index < vector->NumArgs()) {
                inst.ReplaceUsesWith(vector->Arg(index));
            }
            return;
        }
        // An insert at an unknown index might have overwritten the wanted element, so the walk
        // cannot look behind it. Any opcode other than the two given, a phi included, also ends
        // it.
        if (vector->GetOpcode() != insert || !vector->Arg(2).IsImmediate()) {
            return;
        }
        if (vector->Arg(2).U32() == index) {
            inst.ReplaceUsesWith(vector->Arg(1));
            return;
        }
        // This insert wrote a different element, so the wanted one is whatever the older vector
        // holds.
        const Value next = vector->Arg(0);
        if (next.IsImmediate()) {
            return;
        }
        vector = next.InstPtr();
    }
}

// An operation applied to the result of its inverse gives the inverse's argument.
void FoldInverse(Inst& inst, Opcode inverse) {
    if (Inst* const other = InstOf(inst.Arg(0), inverse)) {
        inst.ReplaceUsesWith(other->Arg(0));
    }
}

void FoldUnpack2x32(Inst& inst, Opcode pack) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        // The raw bits serve both callers, whether the operand is a 64-bit integer or a double.
        // The low word becomes component 0: 0x0000000100000002 gives (2, 1).
        const uint64_t bits = arg.RawPayload();
        // GetParent asserts, so an instruction folded here must already belong to a block.
        IR::Block* const block = inst.GetParent();
        const auto it = block->PrependNewInst(
            block->Instructions().iterator_to(inst), Opcode::CompositeConstructU32x2,
            {Value{static_cast<uint32_t>(bits)}, Value{static_cast<uint32_t>(bits >> 32)}});
        inst.ReplaceUsesWith(Value{&*it});
        return;
    }
    FoldInverse(inst, pack);
}

void FoldInverseBallot(Inst& inst) {
    const Value arg = inst.Arg(0);
    if (!arg.IsImmediate()) {
        FoldInverse(inst, Opcode::Ballot);
        return;
    }
    // Only the two uniform masks give one answer for every invocation. Any other constant depends
    // on which invocation asks, so the instruction stays.
    if (arg.U64() == ~uint64_t{0}) {
        inst.ReplaceUsesWith(Value{true});
    } else if (arg.U64() == 0) {
        inst.ReplaceUsesWith(Value{false});
    }
}

void FoldDiscardCond(Inst& inst) {
    const IR::U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    if (cond.U1()) {
        // ReplaceOpcode keeps a non-phi's arguments, so the condition is cleared by hand before
        // the opcode changes.
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        // A condition that is never true makes the discard a no-op; it stays in the block as Void,
        // so the walk over the block can carry on.
        inst.Invalidate();
    }
}

// Besides a constant, this removes double negation: !(!x) becomes x.
void FoldLogicalNot(Inst& inst) {
    const IR::U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    FoldInverse(inst, Opcode::LogicalNot);
}

// The callback returns a finished Value rather than a number, so the result may have another type
// than the operand, as in the integer to float conversion.
template <typename Fn>
void FoldUnary32(Inst& inst, Fn fn) {
    if (inst.AreAllArgsImmediates()) {
        inst.ReplaceUsesWith(fn(inst.Arg(0).U32()));
    }
}

// A pack keeps only a few bits of each component, so an unpack undoes it only for components
// already in range; the other way round, packing what an unpack gave loses nothing except
// where the unpack is not one to one (snorm's most negative code reads back as -1.0, which
// packs to the next code; a 32-bit float made 16-bit).
enum class PackRange : uint8_t {
    Unsigned, // components kept modulo 2^bits
    Signed,   // components kept as bits-wide two's complement
    Rounded,  // floats converted with rounding: no component is known to survive
};

// Describes one pack and its unpack, with separate conditions for the two directions: range and
// bits decide whether unpack(pack(v)) may become v, pack_of_unpack_exact whether pack(unpack(x))
// may become x.
struct PackPair {
    Opcode pack;
    Opcode unpack;
    PackRange range;
    std::array<uint8_t, 4> bits; // per component; 0 past the last
    // False for the snorm formats: the 16-bit code 0x8000 reads as -1.0, which packs to 0x8001, so
    // the round trip would change the bits.
    bool pack_of_unpack_exact;
};

// The widths are listed from component 0 upwards. In the Rounded rows they are not consulted,
// because PackKeepsAll gives up on that range first.
constexpr PackPair kPackPairs[] = {
    {Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16, PackRange::Rounded, {16, 16}, true},
    {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16, PackRange::Rounded, {16, 16}, false},
    {Opcode::PackUint2x16, Opcode::UnpackUint2x16, PackRange::Unsigned, {16, 16}, true},
    {Opcode::PackSint2x16, Opcode::UnpackSint2x16, PackRange::Signed, {16, 16}, true},
    {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16, PackRange::Rounded, {16, 16}, true},
    {Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8, PackRange::Rounded, {8, 8, 8, 8}, true},
    {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8, PackRange::Rounded, {8, 8, 8, 8}, false},
    {Opcode::PackUint4x8, Opcode::UnpackUint4x8, PackRange::Unsigned, {8, 8, 8, 8}, true},
    {Opcode::PackSint4x8, Opcode::UnpackSint4x8, PackRange::Signed, {8, 8, 8, 8}, true},
    {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11, PackRange::Rounded, {11, 11, 10},
     true},
    {Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10, PackRange::Rounded,
     {10, 10, 10, 2}, true},
    {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10, PackRange::Rounded,
     {10, 10, 10, 2}, false},
    {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10, PackRange::Unsigned,
     {10, 10, 10, 2}, true},
    {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10, PackRange::Signed,
     {10, 10, 10, 2}, true},
    // ConvertF16F32 makes a 16-bit float of a 32-bit one.
    {Opcode::ConvertF16F32, Opcode::ConvertF32F16, PackRange::Rounded, {}, true},
};

// For 8 bits the signed range is -128 to 127 and the unsigned range 0 to 255. The signed branch
// needs bits between 1 and 31, as its shift and negation would not hold outside that; the table's
// signed rows use 2 to 16.
bool FitsBits(uint32_t value, uint32_t bits, bool is_signed) {
    if (is_signed) {
        const int32_t v = static_cast<int32_t>(value);
        return v >= -(int32_t{1} << (bits - 1)) && v < (int32_t{1} << (bits - 1));
    }
    return bits >= 32 || value < (uint32_t{1} << bits);
}

// Whether a packed component (its 32 bits, carried as a float) is known to lie in range.
bool ComponentFits(Value value, uint32_t bits, bool is_signed) {
    // Integer components reach a pack as floats holding integer bits, so the cast is skipped to
    // see the instruction that produced them.
    if (!value.IsImmediate() && value.InstPtr()->GetOpcode() == Opcode::BitCastF32U32) {
        value = value.InstPtr()->Arg(0);
    }
    if (value.IsImmediate()) {
        return FitsBits(static_cast<uint32_t>(value.RawPayload()), bits, is_signed);
    }
    const Inst& inst = *value.InstPtr();
    // Writes its output only on success, so n is compared only after imm has returned true.
    const auto imm = [&](size_t i, uint32_t* out) {
        if (!inst.Arg(i).IsImmediate()) {
            return false;
        }
        *out = inst.Arg(i).U32();
        return true;
    };
    uint32_t n = 0;
    switch (inst.GetOpcode()) {
    case Opcode::BitFieldUExtract:
        // An unsigned extract of n bits stays below 2^n. For a signed component it must be one bit
        // narrower, so that the sign bit stays clear: an 8-bit extract can give 200, which is
        // outside -128 to 127.
        return !is_signed ? imm(2, &n) && n <= bits : imm(2, &n) && n < bits;
    case Opcode::BitFieldSExtract:
        // A sign-extended field may be negative, so it is accepted for signed components only.
        return is_signed && imm(2, &n) && n >= 1 && n <= bits;
    case Opcode::BitwiseAnd32:
        // A masked value cannot exceed its mask, so testing the mask is enough. For 8 bits, 0xFF
        // is accepted when unsigned, but signed allows at most 0x7F.
        return imm(1, &n) && FitsBits(n, is_signed ? bits - 1 : bits, false);
    case Opcode::ShiftRightLogical32:
        // A logical right shift by s leaves 32 - s bits. A 16-bit component therefore needs a
        // shift of at least 16 when unsigned and 17 when signed; the count is taken modulo 32, as
        // in the shift fold.
        return imm(1, &n) && (n & 31) >= 32 - (is_signed ? bits - 1 : bits);
    default:
        return false;
    }
}

// Unpack(Pack(v)) gives v back when every component of v is in the pack's range.
bool PackKeepsAll(const PackPair& pair, const Inst& pack) {
    if (pair.range == PackRange::Rounded) {
        return false;
    }
    const Value vector = pack.Arg(0);
    if (vector.IsImmediate()) {
        return false;
    }
    const Inst& construct = *vector.InstPtr();
    // The components can be judged one by one only when the vector is built right here from
    // separate values.
    switch (construct.GetOpcode()) {
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4:
        break;
    default:
        return false;
    }
    for (size_t i = 0; i < construct.NumArgs(); ++i) {
        // The size test guards the array access after it. A width of 0 means the format has no
        // such component, so its value would be lost.
        if (i >= pair.bits.size() || pair.bits[i] == 0 ||
            !ComponentFits(construct.Arg(i), pair.bits[i], pair.range == PackRange::Signed)) {
            return false;
        }
    }
    return true;
}

// The result says whether the opcode belongs to a pair in the table, not whether anything was
// folded. The search ends at the first row that matches.
bool FoldInversePair(Inst& inst) {
    for (const PackPair& pair : kPackPairs) {
        if (inst.GetOpcode() == pair.pack) {
            if (pair.pack_of_unpack_exact) {
                FoldInverse(inst, pair.unpack);
            }
            return true;
        }
        if (inst.GetOpcode() == pair.unpack) {
            if (Inst* const pack = InstOf(inst.Arg(0), pair.pack); pack && PackKeepsAll(pair, *pack)) {
                inst.ReplaceUsesWith(pack->Arg(0));
            }
            return true;
        }
    }
    return false;
}

// Applies the one rule that fits the opcode the instruction has on entry. A successful fold
// usually leaves it Void, so nothing may read its arguments after the helper returns.
void FoldInst(Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::ISub32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a - b; });
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::UDiv32:
        return FoldDivision(inst, false);
    case Opcode::UMod32:
        return FoldDivision(inst, true);
    case Opcode::ShiftLeftLogical32:
        // The count is masked to five bits, so a shift by 33 acts as a shift by 1; it also avoids
        // C++ shifts of 32 or more, which are undefined.
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a << (b & 31); });
    case Opcode::ShiftRightLogical32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a >> (b & 31); });
    case Opcode::ShiftRightArithmetic32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) {
            // The cast to a signed type makes the shift copy the sign bit: 0x80000000 shifted by 4
            // gives 0xF8000000.
            return static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31));
        });
    case Opcode::BitwiseAnd32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a & b; });
    case Opcode::BitwiseOr32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a | b; });
    case Opcode::BitwiseXor32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return a ^ b; });
    case Opcode::BitwiseAnd64:
        return FoldBinary64(inst, [](uint64_t a, uint64_t b) { return a & b; });
    case Opcode::BitwiseOr64:
        return FoldBinary64(inst, [](uint64_t a, uint64_t b) { return a | b; });
    case Opcode::BitwiseNot32:
        return FoldUnary32(inst, [](uint32_t a) { return Value{~a}; });
    case Opcode::BitReverse32:
        return FoldUnary32(inst, [](uint32_t a) {
            uint32_t reversed = 0;
            for (int bit = 0; bit < 32; ++bit) {
                // Bit 0 moves to bit 31, bit 1 to bit 30 and so on, so 1 becomes 0x80000000.
                reversed |= ((a >> bit) & 1u) << (31 - bit);
            }
            return Value{reversed};
        });
    case Opcode::BitCount32:
        return FoldUnary32(inst, [](uint32_t a) { return Value{static_cast<uint32_t>(std::popcount(a))}; });
    case Opcode::BitCount64:
        // Written out because the operand is 64 bits wide while the result is 32, and FoldUnary32
        // reads only a 32-bit operand.
        if (inst.AreAllArgsImmediates()) {
            inst.ReplaceUsesWith(Value{static_cast<uint32_t>(std::popcount(inst.Arg(0).U64()))});
        }
        return;
    case Opcode::UMin32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return std::min(a, b); });
    case Opcode::UMax32:
        return FoldBinary32<uint32_t>(inst, [](uint32_t a, uint32_t b) { return std::max(a, b); });
    case Opcode::BitFieldUExtract:
        return FoldBitFieldExtract(inst, false);
    case Opcode::BitFieldSExtract:
        return FoldBitFieldExtract(inst, true);
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert<uint32_t>(inst);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert<uint64_t>(inst);
    case Opcode::SLessThan32:
        return FoldCompare<int32_t>(inst, std::less<>{});
    case Opcode::SLessThan64:
        return FoldCompare<int64_t>(inst, std::less<>{});
    case Opcode::ULessThan32:
        return FoldCompare<uint32_t>(inst, std::less<>{});
    case Opcode::ULessThan64:
        return FoldCompare<uint64_t>(inst, std::less<>{});
    case Opcode::SLessThanEqual32:
        return FoldCompare<int32_t>(inst, std::less_equal<>{});
    case Opcode::SLessThanEqual64:
        return FoldCompare<int64_t>(inst, std::less_equal<>{});
    case Opcode::ULessThanEqual32:
        return FoldCompare<uint32_t>(inst, std::less_equal<>{});
    case Opcode::ULessThanEqual64:
        return FoldCompare<uint64_t>(inst, std::less_equal<>{});
    case Opcode::SGreaterThan32:
        return FoldCompare<int32_t>(inst, std::greater<>{});
    case Opcode::SGreaterThan64:
        return FoldCompare<int64_t>(inst, std::greater<>{});
    case Opcode::UGreaterThan32:
        return FoldCompare<uint32_t>(inst, std::greater<>{});
    case Opcode::UGreaterThan64:
        return FoldCompare<uint64_t>(inst, std::greater<>{});
    case Opcode::SGreaterThanEqual32:
        return FoldCompare<int32_t>(inst, std::greater_equal<>{});
    case Opcode::SGreaterThanEqual64:
        return FoldCompare<int64_t>(inst, std::greater_equal<>{});
    case Opcode::UGreaterThanEqual32:
        return FoldCompare<uint32_t>(inst, std::greater_equal<>{});
    case Opcode::UGreaterThanEqual64:
        return FoldCompare<uint64_t>(inst, std::greater_equal<>{});
    case Opcode::IEqual32:
        // Equality depends on the bits alone, so one unsigned instantiation per width covers
        // signed operands as well.
        return FoldCompare<uint32_t>(inst, std::equal_to<>{});
    case Opcode::IEqual64:
        return FoldCompare<uint64_t>(inst, std::equal_to<>{});
    case Opcode::INotEqual32:
        return FoldCompare<uint32_t>(inst, std::not_equal_to<>{});
    case Opcode::INotEqual64:
        return FoldCompare<uint64_t>(inst, std::not_equal_to<>{});
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldExtract(inst, Opcode::CompositeConstructU32x2, Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldExtract(inst, Opcode::CompositeConstructU32x3, Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldExtract(inst, Opcode::CompositeConstructU32x4, Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldExtract(inst, Opcode::CompositeConstructF32x2, Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldExtract(inst, Opcode::CompositeConstructF32x3, Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldExtract(inst, Opcode::CompositeConstructF32x4, Opcode::CompositeInsertF32x4);
    case Opcode::BitCastU32F32:
        if (inst.Arg(0).IsImmediate()) {
            inst.ReplaceUsesWith(Value{inst.Arg(0).U32()});
        } else {
            FoldInverse(inst, Opcode::BitCastF32U32);
        }
        return;
    case Opcode::BitCastF32U32:
        if (inst.Arg(0).IsImmediate()) {
            // Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0f.
            inst.ReplaceUsesWith(Value{std::bit_cast<float>(inst.Arg(0).U32())});
        } else {
            FoldInverse(inst, Opcode::BitCastU32F32);
        }
        return;
    // Splitting 64 bits into two words and joining them loses nothing, so these pairs need no
    // range test, unlike those in kPackPairs.
    case Opcode::PackUint2x32:
        return FoldInverse(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverse(inst, Opcode::UnpackDouble2x32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack2x32(inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack2x32(inst, Opcode::PackDouble2x32);
    case Opcode::ConvertF32U32:
        // Converts the number, rounding where a float cannot hold it: 16777217 becomes
        // 16777216.0f.
        return FoldUnary32(inst, [](uint32_t a) { return Value{static_cast<float>(a)}; });
    case Opcode::FPNeg32:
        // Flipping the sign bit negates zero and NaN as well: 0.0 becomes -0.0, which subtracting
        // from zero would not give.
        return FoldUnary32(inst, [](uint32_t a) { return Value{std::bit_cast<float>(a ^ 0x80000000u)}; });
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        // The remaining pack and unpack opcodes are looked up in the table; an opcode found in
        // neither place is left untouched.
        FoldInversePair(inst);
        return;
    }
}

} // namespace

void ConstantPropagationPass(IR::BlockList& post_order) {
    // Walking the post-order list backwards reaches a definition before its users, except for
    // values that return to a phi over a loop's back edge.
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        // Folding the current instruction is compatible with this iteration because it becomes
        // Void in place and stays linked in the block.
        for (Inst& inst : (*it)->Instructions()) {
            FoldInst(inst);
        }
    }
}

} // namespace Shader::Optimization
