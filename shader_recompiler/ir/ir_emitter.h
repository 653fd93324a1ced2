/*
 * Offers one typed method per IR operation, so that code building a shader never assembles operand
 * lists by hand. An emitter is a block pointer plus an insertion point. Immediates are wrapped on
 * the spot without touching either, while emitted operations pack their operands into an array and
 * have the block insert an instruction in front of the point. The point stays where it is, so
 * successive calls come out in call order. The typed wrappers in the signatures let the compiler
 * catch many operand mistakes; where a signature takes a plain Value, the argument order is up to
 * the caller.
 */
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <type_traits>
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/value.h"

namespace AmdGpu {
// Declared with its underlying type, which makes it a complete type that can be passed by value
// without including its definition.
enum class NumberFormat : uint32_t;
}

namespace Shader::IR {

// Stops the process for an operand type outside a method's dispatch table,
// naming the type as its raw number and the method by its source location.
[[noreturn]] void ThrowInvalidType(Type type, std::source_location location = {});

// Writes instructions into one block before an insertion point: at the end of
// a block it appends, at an instruction it inserts in front of it. Every method
// checks its operand types before it creates anything.
class IREmitter {
public:
    // Points at no block until it is assigned one.
    IREmitter() = default;
    // The end position stays valid while the list grows, so one emitter can fill a block from
    // start to finish.
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.end()} {}
    // The iterator must belong to block_, since the block inserts in front of it without any other
    // link between the two.
    IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    // In front of an instruction that already sits in a block.
    explicit IREmitter(Inst& inst)
        : block{inst.GetParent()}, insertion_point{Block::InstructionList::s_iterator_to(inst)} {}

    // Null for a default-constructed emitter. The block is borrowed, so it has to outlive the
    // emitter.
    Block* GetBlock() const {
        return block;
    }
    // Still names the position given at construction after any number of insertions; for an
    // appending emitter that is the block's end.
    Block::iterator InsertionPoint() const {
        return insertion_point;
    }

    // Immediates: no instruction is created.
    U1 Imm1(bool value) const {
        return U1{Value{value}};
    }
    U8 Imm8(uint8_t value) const {
        return U8{Value{value}};
    }
    U16 Imm16(uint16_t value) const {
        return U16{Value{value}};
    }
    U32 Imm32(uint32_t value) const {
        return U32{Value{value}};
    }
    // Stored as the same 32 bits in two's complement, so Imm32(-1) equals Imm32(0xFFFFFFFFu). The
    // IR type itself carries no sign.
    U32 Imm32(int32_t value) const {
        return U32{Value{static_cast<uint32_t>(value)}};
    }
    // Needs a float argument: a double literal such as 1.0 converts equally well to all three
    // overloads, and the call is ambiguous. Write 1.0f.
    F32 Imm32(float value) const {
        return F32{Value{value}};
    }
    U64 Imm64(uint64_t value) const {
        return U64{Value{value}};
    }
    // A plain int literal is ambiguous between the three Imm64 overloads, so cast it to the wanted
    // 64-bit type first. A negative value keeps its two's complement bits.
    U64 Imm64(int64_t value) const {
        return U64{Value{static_cast<uint64_t>(value)}};
    }
    // The only immediate here that is a 64-bit float; an F32 operand needs Imm32 with a float.
    F64 Imm64(double value) const {
        return F64{Value{value}};
    }

    // Selection, casts and one-operand conversions.
    Value Select(const U1& condition, const Value& true_value, const Value& false_value);
    U32 BoolToU32(const U1& value);
    U32 BitCastU32F32(const F32& value);
    // Undoes BitCastU32F32 bit for bit: 0x3F800000 becomes 1.0.
    F32 BitCastF32U32(const U32& value);
    U16 BitCastU16F16(const F16& value);
    F16 BitCastF16U16(const U16& value);
    U1 LogicalNot(const U1& value);
    // True when the mask has the current lane's bit set; Ballot goes the other way, from one
    // boolean per lane to a mask.
    U1 InverseBallot(const U64& value);
    // The vector's first element becomes the low 32 bits, so (1, 2) packs to 0x0000000200000001.
    U64 PackUint2x32(const Value& vector);

    // Control and barriers.
    U1 ConditionRef(const U1& value);
    void Prologue();
    void Epilogue();
    void Discard();
    // The condition is evaluated where the instruction stands, so this needs no branch around a
    // Discard.
    void DiscardCond(const U1& condition);
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void SubgroupBarrier();

    // User data and registers. The F32 forms read the register's bits as a float.
    U32 GetUserData(ScalarReg reg);
    U32 GetScalarReg(ScalarReg reg);
    U32 GetVectorReg(VectorReg reg);
    // Has no general body. Only the U32 and F32 specialisations declared below the class exist, so
    // another T compiles here but finds no definition when linking.
    template <typename T>
    T GetScalarReg(ScalarReg reg);
    // Follows the same rule as the scalar form: U32 and F32 are the only types to ask for.
    template <typename T>
    T GetVectorReg(VectorReg reg);
    // Accepts either type but stores bits. A float written here and read back with
    // GetScalarReg<F32> keeps its pattern, while the plain GetScalarReg returns that pattern as a
    // U32.
    void SetScalarReg(ScalarReg reg, const U32F32& value);
    void SetVectorReg(VectorReg reg, const U32F32& value);
    // Untyped in both directions: nothing in this interface ties the type read to the type
    // written, so the caller has to keep them consistent.
    Value GetVirtualRegister(VirtualReg reg);
    void SetVirtualRegister(VirtualReg reg, const Value& value);
    // A one-bit variable named by a number and not by a register; it carries a branch decision
    // from where it is set to where it is tested.
    U1 GetGotoVariable(uint32_t index);
    void SetGotoVariable(uint32_t index, const U1& value);
    U1 GetScc();
    U1 GetExec();
    U32 GetVccLo();
    U32 GetVccHi();
    U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    U32 GetPcLo(const U32& value);

    // The value of a branch condition for the current lane.
    U1 Condition(IR::Condition condition);

    // Attributes and patches.
    F32 GetAttribute(Attribute attribute, uint32_t component = 0, uint32_t index = 0);
    U1 GetAttributeU1(Attribute attribute, uint32_t component = 0);
    U32 GetAttributeU32(Attribute attribute, uint32_t component = 0);
    // The value stands before the component, so that the component can keep its default of 0.
    void SetAttribute(Attribute attribute, const F32& value, uint32_t component = 0);
    F32 GetTessGenericAttribute(const U32& vertex_index, const U32& attribute_index,
                                const U32& component);
    void SetTcsGenericAttribute(const F32& value, const U32& attribute_index, const U32& component);
    F32 ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attribute_index,
                                     const U32& component);
    F32 GetPatch(Patch patch);
    void SetPatch(Patch patch, const F32& value);

    // Shared memory; is_gds becomes the flags word.
    Value LoadShared(int bit_size, bool is_signed, const U32& address, bool is_gds = false);
    void WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds = false);
    // The atomics give is_gds no default, unlike the load and the store above, so each caller must
    // state which memory it means.
    U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds);
    // U32 and U64 carry no sign, so the caller has to say how to compare: for 0xFFFFFFFF and 1 the
    // signed minimum is 0xFFFFFFFF and the unsigned one is 1.
    U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed, bool is_gds);
    U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds);
    U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds);
    // The new value comes before the value to compare with. Both have the same type, so exchanging
    // them compiles.
    U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& compare,
                               bool is_gds);
    // The 32-bit increment and decrement wrap at `wrap` as GCN's INC and DEC do.
    U32 SharedAtomicInc32(const U32& address, const U32& wrap, bool is_gds);
    // Takes no wrap operand, unlike its 32-bit counterpart, so a caller with a wrap limit cannot
    // express it here.
    U64 SharedAtomicInc64(const U32& address, bool is_gds);
    U32 SharedAtomicDec32(const U32& address, const U32& wrap, bool is_gds);
    U64 SharedAtomicDec64(const U32& address, bool is_gds);

    // Constant and buffer memory; the info word becomes the flags word.
    U32 ReadConst(const Value& base, const U32& offset);
    // Takes raw flags and not a BufferInstInfo; a caller that has such a word passes its Raw()
    // value.
    U32 ReadConstBuffer(const Value& handle, const U32& index, uint64_t flags = 0);
    // The info word has no default and its bit-fields have no initialisers. Start from
    // BufferInstInfo{} so that unused bits are zero; the offset field is 12 bits wide and holds at
    // most 4095.
    U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // The result is a plain Value because its shape depends on num_dwords, which the signature
    // cannot express as a type.
    Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                        BufferInstInfo info);
    U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                        BufferInstInfo info);
    Value LoadBufferFormatF32(const Value& handle, const Value& address, BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    // The component count comes first and the data is an untyped Value, so keeping the two in
    // agreement is up to the caller.
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormatF32(const Value& handle, const Value& address, const Value& data,
                              BufferInstInfo info);

    // Buffer atomics.
    Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicISub32(const Value& handle, const Value& address, const Value& value,
                             BufferInstInfo info);
    // The flag sits between the value and the info word and chooses signed or unsigned ordering;
    // the data type cannot tell them apart.
    Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicFMin32(const Value& handle, const Value& address, const Value& value,
                             BufferInstInfo info);
    Value BufferAtomicFMax32(const Value& handle, const Value& address, const Value& value,
                             BufferInstInfo info);
    // Takes the wrap limit as a U32 where the neighbouring atomics take a plain Value, so a float
    // limit has to be bit-cast first.
    Value BufferAtomicInc32(const Value& handle, const Value& address, const U32& wrap,
                            BufferInstInfo info);
    Value BufferAtomicDec32(const Value& handle, const Value& address, const U32& wrap,
                            BufferInstInfo info);
    Value BufferAtomicAnd32(const Value& handle, const Value& address, const Value& value,
                            BufferInstInfo info);
    Value BufferAtomicOr32(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicXor32(const Value& handle, const Value& address, const Value& value,
                            BufferInstInfo info);
    Value BufferAtomicSwap32(const Value& handle, const Value& address, const Value& value,
                             BufferInstInfo info);
    // The replacement comes before the comparand, as in the shared-memory form; both are plain
    // Values and the compiler cannot notice a swap.
    Value BufferAtomicCmpSwap32(const Value& handle, const Value& address, const Value& value,
                                const Value& compare, BufferInstInfo info);
    Value BufferAtomicFCmpSwap32(const Value& handle, const Value& address, const Value& value,
                                 const Value& compare, BufferInstInfo info);

    // Lanes and counters.
    U32 DataAppend(const U32& counter);
    // Takes only the counter; the execution state is read by the method itself at the insertion
    // point.
    U32 DataConsume(const U32& counter);
    U32 LaneId();
    U32 WarpId();
    U32 QuadBroadcast(const U32& value, const U32& id);
    U32 Shuffle(const U32& value, const U32& index);
    U32 ShuffleXor(const U32& value, const U32& mask);
    U32 ReadFirstLane(const U32& value);
    // The lane is a value operand here, whereas ReadFirstLane takes none.
    U32 ReadLane(const U32& value, const U32& lane);
    U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    U64 Ballot(const U1& bit);
    U32 BallotFindLsb(const U64& mask);
    U1 GroupAny(const U1& value);

    // Composites. Element and shuffle indices become U32 immediates.
    Value CompositeConstruct(const Value& e1, const Value& e2);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4);
    // The span is only read during the call, so it may refer to a temporary array.
    Value CompositeConstruct(std::span<const Value> elements);
    // Lets a braced list be passed, which a C++20 span does not accept by itself. The list's
    // storage lasts until the end of the calling expression, long enough for the forwarded call.
    Value CompositeConstruct(std::initializer_list<Value> elements) {
        return CompositeConstruct(std::span<const Value>{elements.begin(), elements.size()});
    }
    Value CompositeExtract(const Value& vector, uint64_t element);
    // The vector operand is const, so the change is visible only in the returned Value; code that
    // goes on using the old one sees the old element.
    Value CompositeInsert(const Value& vector, const Value& object, uint64_t element);
    // Indices count vector1's elements first, then vector2's.
    Value CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                           uint64_t index2);
    // With two-element vectors, indices 1, 2 and 3 take vector1's second element and then both
    // elements of vector2.
    Value CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                           uint64_t index2, uint64_t index3);
    Value CompositeShuffle(const Value& vector1, const Value& vector2, uint64_t index1,
                           uint64_t index2, uint64_t index3, uint64_t index4);

    // Word and number packing.
    Value UnpackUint2x32(const U64& value);
    // The vector holds the two 32-bit halves of the double's bit pattern; no number is converted.
    F64 PackDouble2x32(const Value& vector);
    Value UnpackDouble2x32(const F64& value);
    // The widths in the names are those of the packed fields, and number_format says how each
    // field encodes its number. The unpack with the same format is the matching reverse.
    U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    // The three field widths add up to 32 bits, so the vector has three components.
    U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    // Four fields of 2, 10, 10 and 10 bits, again filling one U32.
    U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating-point arithmetic: F32 picks the 32-bit opcode, F64 the 64-bit one.
    F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // F32F64 admits either width for each operand, so mixing an F32 with an F64 compiles and can
    // only be caught when the method runs.
    F32F64 FPSub(const F32F64& a, const F32F64& b);
    F32F64 FPMul(const F32F64& a, const F32F64& b);
    F32F64 FPDiv(const F32F64& a, const F32F64& b);
    F32F64 FPMax(const F32F64& a, const F32F64& b);
    F32F64 FPMin(const F32F64& a, const F32F64& b);
    // a * b + c
    F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    // The value comes first, then the lower and the upper bound; all three share one type, so a
    // wrong order compiles.
    F32F64 FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value);
    F32F64 FPAbs(const F32F64& value);
    F32F64 FPNeg(const F32F64& value);
    // The source modifiers: abs first, then neg; neither emits nothing.
    F32F64 FPAbsNeg(const F32F64& value, bool abs, bool neg);
    F32F64 FPRecip(const F32F64& value);
    F32F64 FPRecipSqrt(const F32F64& value);
    F32F64 FPSaturate(const F32F64& value);
    F32F64 FPRoundEven(const F32F64& value);
    F32F64 FPFloor(const F32F64& value);
    F32F64 FPCeil(const F32F64& value);
    F32F64 FPTrunc(const F32F64& value);
    F32F64 FPFract(const F32F64& value);
    F32F64 FPFrexpSig(const F32F64& value);
    // Comes back as an integer: significand times two to this power restores the input, so 8.0
    // splits into 0.5 and 4. A negative exponent is a two's complement U32.
    U32 FPFrexpExp(const F32F64& value);
    U1 FPIsNan(const F32F64& value);
    U1 FPIsInf(const F32F64& value);
    // From here the signatures take F32 alone, so a double has to be narrowed with FPConvert
    // first.
    F32 FPSqrt(const F32& value);
    F32 FPSin(const F32& value);
    F32 FPCos(const F32& value);
    F32 FPExp2(const F32& value);
    F32 FPLog2(const F32& value);
    // Scales by a power of two with an integer exponent: 1.5 with exponent 3 gives 12.0.
    F32 FPLdexp(const F32& value, const U32& exponent);
    F32 FPPow(const F32& base, const F32& exponent);
    F32 FPMinTri32(const F32& a, const F32& b, const F32& c);
    F32 FPMaxTri32(const F32& a, const F32& b, const F32& c);
    F32 FPMedTri32(const F32& a, const F32& b, const F32& c);
    // The mask is an operand and not a C++ number, so it can be computed by the shader.
    U1 FPCmpClass32(const F32& value, const U32& class_mask);

    // Float comparisons; ordered is false for the unordered forms.
    U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // With the default a NaN operand makes the result false, unlike != in C++. Pass ordered =
    // false to get true for a NaN.
    U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // Negating a comparison also flips its ordering: not (a < b) with ordered = true equals a >= b
    // with ordered = false, because a NaN makes the former comparison false and the latter true.
    U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // Neither is a NaN / either is a NaN, built from FPIsNan.
    U1 FPOrdered(const F32F64& lhs, const F32F64& rhs);
    U1 FPUnordered(const F32F64& lhs, const F32F64& rhs);

    // Integer arithmetic: U32 picks the 32-bit opcode, U64 the 64-bit one.
    U32U64 IAdd(const U32U64& a, const U32U64& b);
    // The sum and the carry as a U32x2.
    Value IAddCarry(const U32U64& a, const U32U64& b);
    // Two's complement gives the same low bits for signed and unsigned operands, so add, subtract
    // and multiply need no is_signed flag.
    U32U64 ISub(const U32U64& a, const U32U64& b);
    U32U64 IMul(const U32U64& a, const U32U64& b);
    // The upper half does depend on the sign: 0xFFFFFFFF times itself gives 0xFFFFFFFE unsigned,
    // but 0 signed, where it is -1 times -1.
    U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    // Unsigned unless told otherwise: 0xFFFFFFFE divided by 2 is 0x7FFFFFFF, while the signed form
    // reads -2 and gives 0xFFFFFFFF.
    U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    U32U64 INeg(const U32U64& value);
    U32 IAbs32(const U32& value);
    // A shift by the immediate 0 returns the base and emits nothing.
    U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Copies the sign bit into the vacated places: 0x80000000 shifted by 4 gives 0xF8000000, where
    // the logical shift gives 0x08000000.
    U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    U32U64 BitwiseNot(const U32U64& value);
    // Replaces count bits of base from offset upwards with the low bits of insert: 0xAB at offset
    // 8, count 8, turns 0x11223344 into 0x1122AB44.
    U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                          const U32& count);
    // Reads such a field back into the low bits. From 0x1122AB44 at offset 8, count 8, the result
    // is 0xAB, or 0xFFFFFFAB when signed, as the field's top bit is then extended.
    U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                        bool is_signed = false);
    U32 BitReverse32(const U32& value);
    // The count is a U32 for a 64-bit operand too, so it cannot be added to a U64 without a
    // UConvert.
    U32 BitCount(const U32U64& value);
    U32 MaskedBitCount32(const U32& a, const U32& b, bool flag);
    U32 FindSMsb32(const U32& value);
    U32 FindUMsb(const U32U64& value);
    U32 FindILsb(const U32U64& value);
    U32 SMin32(const U32& a, const U32& b);
    U32 UMin32(const U32& a, const U32& b);
    U32 SMax32(const U32& a, const U32& b);
    U32 UMax32(const U32& a, const U32& b);
    // Takes the signedness as an argument with no default, for callers that hold it in a variable
    // and would otherwise branch between SMin32 and UMin32.
    U32 IMin(const U32& a, const U32& b, bool is_signed);
    U32 IMax(const U32& a, const U32& b, bool is_signed);
    U32 SMinTri32(const U32& a, const U32& b, const U32& c);
    U32 UMinTri32(const U32& a, const U32& b, const U32& c);
    U32 SMaxTri32(const U32& a, const U32& b, const U32& c);
    U32 UMaxTri32(const U32& a, const U32& b, const U32& c);
    // The middle one of three values, in any operand order: 5, 1 and 3 give 3.
    U32 SMedTri32(const U32& a, const U32& b, const U32& c);
    U32 UMedTri32(const U32& a, const U32& b, const U32& c);
    U32 IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    U32 IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    U32 IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed);
    U32 SClamp32(const U32& value, const U32& min_value, const U32& max_value);
    U32 UClamp32(const U32& value, const U32& min_value, const U32& max_value);

    // Integer comparisons.
    U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // The flag has no default because the answer depends on it: 0x80000000 is below 1 when signed
    // and above it when unsigned.
    U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    // Equality compares bits, which are the same for signed and unsigned readings, so there is no
    // flag.
    U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    U1 INotEqual(const U32U64& lhs, const U32U64& rhs);

    // Both operands are values that already exist, so nothing is short-circuited; the second is
    // computed even when the first is false.
    U1 LogicalAnd(const U1& a, const U1& b);
    U1 LogicalOr(const U1& a, const U1& b);
    U1 LogicalXor(const U1& a, const U1& b);

    // Conversions: one instruction each; a pairing without its own opcode stops.
    U32U64 ConvertFToS(size_t bitsize, const F32F64& value);
    // bitsize is the width of the integer result; the source width follows from the type of the
    // float.
    U32U64 ConvertFToU(size_t bitsize, const F32F64& value);
    U32U64 ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value);
    // The destination width comes before the source width: 32, 64 turns a 64-bit integer into an
    // F32. Both are plain sizes, so a swap compiles.
    F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    F32F64 ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed, const Value& value);
    // Results typed by the result width: U8, U16, U32 or U64.
    Value UConvert(size_t result_bitsize, const Value& value);
    // Sign-extends a U8 or U16 to U32.
    U32 SConvert(size_t result_bitsize, const Value& value);
    // Results typed by the result width: F16, F32 or F64.
    Value FPConvert(size_t result_bitsize, const Value& value);

    // Images; the info word becomes the flags word. The sampler of ImageHandle
    // may be empty.
    Value ImageHandle(const Value& image, const Value& sampler);
    Value ImageSampleRaw(const Value& handle, const Value& sampler, const Value& address1,
                         const Value& address2, const Value& address3, const Value& address4,
                         ImageInstInfo info);
    Value ImageSampleImplicitLod(const Value& handle, const Value& coords, const Value& bias,
                                 const Value& offset, ImageInstInfo info);
    // The lod stands where the implicit form has its bias; both are plain Values, so calling the
    // wrong one of the two still compiles.
    Value ImageSampleExplicitLod(const Value& handle, const Value& coords, const Value& lod,
                                 const Value& offset, ImageInstInfo info);
    Value ImageSampleDrefImplicitLod(const Value& handle, const Value& coords, const Value& dref,
                                     const Value& bias, const Value& offset, ImageInstInfo info);
    Value ImageSampleDrefExplicitLod(const Value& handle, const Value& coords, const Value& dref,
                                     const Value& lod, const Value& offset, ImageInstInfo info);
    Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                      ImageInstInfo info);
    // The offset comes before dref here, whereas the Dref sampling methods take dref before the
    // offset.
    Value ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                          const Value& dref, ImageInstInfo info);
    Value ImageQueryDimensions(const Value& handle, const Value& lod, const Value& skip_mips,
                               ImageInstInfo info);
    Value ImageQueryLod(const Value& handle, const Value& coords, ImageInstInfo info);
    // The two derivatives come in x, y order, then the offset and the lod clamp ahead of the info
    // word.
    Value ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                        const Value& derivatives_dy, const Value& offset, const Value& lod_clamp,
                        ImageInstInfo info);
    Value ImageRead(const Value& handle, const Value& coords, const Value& lod,
                    const Value& multisampling, ImageInstInfo info);
    // The coordinates, lod and sample stand in the same order as in ImageRead; the color follows
    // them, and there is no result.
    void ImageWrite(const Value& handle, const Value& coords, const Value& lod,
                    const Value& multisampling, const Value& color, ImageInstInfo info);

    // Image atomics: handle, coordinates, value(s), then the info word.
    Value ImageAtomicIAdd32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicSMin32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicUMin32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    // Carries the signedness as a flag, where ImageAtomicSMin32 and ImageAtomicUMin32 fix it by
    // name.
    Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, ImageInstInfo info);
    Value ImageAtomicSMax32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicUMax32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, ImageInstInfo info);
    Value ImageAtomicFMax32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicFMin32(const Value& handle, const Value& coords, const Value& value,
                            ImageInstInfo info);
    Value ImageAtomicInc32(const Value& handle, const Value& coords, const Value& value,
                           ImageInstInfo info);
    Value ImageAtomicDec32(const Value& handle, const Value& coords, const Value& value,
                           ImageInstInfo info);
    Value ImageAtomicAnd32(const Value& handle, const Value& coords, const Value& value,
                           ImageInstInfo info);
    Value ImageAtomicOr32(const Value& handle, const Value& coords, const Value& value,
                          ImageInstInfo info);
    Value ImageAtomicXor32(const Value& handle, const Value& coords, const Value& value,
                           ImageInstInfo info);
    Value ImageAtomicExchange32(const Value& handle, const Value& coords, const Value& value,
                                ImageInstInfo info);
    // The comparand is last before the info word, the same order as in the buffer form.
    Value ImageAtomicCmpSwap32(const Value& handle, const Value& coords, const Value& value,
                               const Value& compare, ImageInstInfo info);

    // Other operations.
    F32 CubeFaceIndex(const Value& cube_coords);
    void EmitVertex();
    void EmitPrimitive();
    U64 Memtime();
    // At most 4 arguments; the text must outlive the program (only its
    // address is kept).
    void DebugPrint(const char* format, std::span<const Value> args);
    // Accepts a braced list, or none at all, in which case the span is empty. The array behind the
    // list ends with the calling expression, so the forwarded call must not keep the span.
    void DebugPrint(const char* format, std::initializer_list<Value> args = {}) {
        DebugPrint(format, std::span<const Value>{args.begin(), args.size()});
    }

private:
    // Inserts op with the operands in order and returns its result as T
    // (checked when T is a typed value; nothing when T is void).
    template <typename T = Value, typename... Args>
    T EmitFlags(Opcode op, uint64_t flags, const Args&... args) {
        // Strips the typed wrappers so that operands of different types fit one array. Its size is
        // the number of arguments; with none it is an empty array and the span is empty too.
        const std::array<Value, sizeof...(Args)> list{Value{args}...};
        // The block returns an iterator, and &* turns it into the instruction's address. The
        // insertion point is not updated, so after A and B are emitted in front of X the block
        // reads A, B, X.
        Inst* const inst =
            &*block->PrependNewInst(insertion_point, op, std::span<const Value>{list}, flags);
        // For void the branch is discarded at compile time, so no wrapper is formed; otherwise the
        // instruction becomes a Value and then a T.
        if constexpr (!std::is_void_v<T>) {
            return T{Value{inst}};
        }
    }
    template <typename T = Value, typename... Args>
    T Emit(Opcode op, const Args&... args) {
        // Operations without an option word store zero flags.
        return EmitFlags<T>(op, 0, args...);
    }

    // EmitFlags dereferences this unchecked, so assign a real emitter before emitting; the
    // immediates work even while it is null.
    Block* block{};
    // Remains usable while the instruction it names stays in the list; removing that instruction
    // leaves the emitter without a valid position.
    Block::iterator insertion_point{};
};

// These declarations have to be seen before the first use, otherwise a call would implicitly
// instantiate the general template, which has no body.
template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg);
template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg);
template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg);
// The definitions sit in one source file; being full specialisations, they are ordinary functions
// and would be defined repeatedly if their bodies were put here without inline.
template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg);

} // namespace Shader::IR
