/*
 * Declares the functions that turn single IR instructions into SPIR-V, one for each opcode, and
 * ends with a macro that lists the same opcodes by bare name. EmitInst picks the function for an
 * instruction's opcode, converts the arguments to the types that function's signature asks for,
 * and calls it. An emitter that yields a value returns its Id, which later instructions receive as
 * an argument; one that only has an effect returns void. The emit context is passed by reference
 * to each emitter, so it holds the state they share while a module is built. A last group of
 * declarations covers opcodes that earlier passes have to remove, and these never return.
 * Declaration, signature and list entry therefore belong together and have to be changed together.
 */
#pragma once
// The per-opcode emitters. Each takes the emit context first, the instruction second when it
// reads the instruction's flags, then one parameter per argument it uses: Id (the argument's
// definition or constant), uint32_t or bool (read from the immediate's payload), the IR's
// attribute, patch and scalar-register types, or const IR::Value& (the argument itself).
// EmitInst derives each opcode's argument conversions from these signatures.
#include <cstdint>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

// Control flow and aliases (beside EmitInst).
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
// Takes no arguments and returns nothing, so an instruction with this opcode leaves behind no Id
// that another instruction could use.
void EmitVoid(EmitContext& ctx);
// The argument comes as the IR value itself and not as an Id, so EmitInst does not resolve it
// beforehand. The Id to return has to be obtained here, from the value and the context.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
// Same shape as EmitConditionRef: the value arrives unresolved and the function itself has to come
// up with the Id for it.
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);

// Special emitters.
void EmitPrologue(EmitContext& ctx);
// Like the prologue it gets nothing but the context, so whatever it emits can depend on the state
// kept there but not on the instruction's flags or arguments.
void EmitEpilogue(EmitContext& ctx);
// Has no condition parameter, so it applies to each invocation that reaches it. A discard that
// depends on a value goes through EmitDiscardCond or through control flow around this one.
void EmitDiscard(EmitContext& ctx);
// The condition is an Id, so its value is not known while the module is built. The test belongs to
// the generated shader, and a C++ branch on the Id would say nothing about the outcome.
void EmitDiscardCond(EmitContext& ctx, Id condition);
// The doubled word is intended by the naming scheme: the first Emit is the prefix that all these
// functions share, and the rest is the opcode, which stands in the list below as EmitVertex.
// Dropping one of them would break the match between list entry and function name.
void EmitEmitVertex(EmitContext& ctx);
// Named by the same rule as EmitEmitVertex: prefix Emit plus opcode EmitPrimitive.
void EmitEmitPrimitive(EmitContext& ctx);
// The format is an Id, not text, so the string must already have an Id in the module when this is
// called. The signature has a fixed four argument slots and no count, so each slot receives an Id
// on every call.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3);
Id EmitMemtime(EmitContext& ctx);
// Undefined values need one function for each type, because a SPIR-V result has an explicit type
// and these opcodes have no argument from which it could be taken. The 8-bit and 16-bit variants
// stand further down, among the opcodes that must not reach the backend.
Id EmitUndefU1(EmitContext& ctx);
Id EmitUndefU32(EmitContext& ctx);
// An undefined vector is one Id of vector type, not a group of scalar Ids, so it can go straight
// to the composite emitters that expect a two-component vector.
Id EmitUndefU32x2(EmitContext& ctx);
// A 64-bit virtual register the second SSA rewrite finds unwritten on a path.
Id EmitUndefU64(EmitContext& ctx);
Id EmitUndefU32x3(EmitContext& ctx);
Id EmitUndefU32x4(EmitContext& ctx);
// Kept apart from the U32 variant although both are 32 bits wide: SPIR-V does not convert between
// integer and float implicitly, so an undefined value of the wrong type would make its user
// invalid.
Id EmitUndefF32(EmitContext& ctx);

// Context access and buffer access.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg);
// Base and offset are both Ids, so both may be computed while the shader runs. It also receives
// the instruction, which gives it access to the flags; EmitReadConstBuffer has no such parameter.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset);
// The handle stays an IR value, so the emitter can look at how it was formed, while the index is
// already an Id and may be a run-time value. Having no instruction parameter, this function cannot
// read flags.
Id EmitReadConstBuffer(EmitContext& ctx, const IR::Value& handle, Id index);
// Component and vertex are plain integers read from immediates, so the IR must have them as
// constants by the time it gets here. A vertex index computed in the shader cannot pass through
// this signature; EmitGetTessGenericAttribute takes Ids for that kind of access.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, uint32_t comp, uint32_t vertex);
// Boolean counterpart of EmitGetAttribute. It has no vertex parameter, so an attribute read this
// way cannot be selected per input vertex.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, uint32_t comp);
// Integer counterpart, again without a vertex. The type sits in the opcode because the returned Id
// does not tell a C++ caller whether it is a float, an integer or a boolean.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, uint32_t comp);
// Parameters are matched to the instruction's arguments by position: argument 0 is the attribute,
// argument 1 the value as an Id, argument 2 the component as an immediate. Moving the value to the
// end would make EmitInst read an immediate from the wrong argument.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, uint32_t comp);
// There is no component parameter, so the IR::Patch value alone has to identify what is read.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch);
// The patch comes first and the value second, the same order as in EmitSetAttribute, and again the
// patch value alone selects the target.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value);
// Vertex, attribute and component are all Ids here, so indices computed by the shader are
// possible. That is the difference from EmitGetAttribute, whose indices are constants. As the
// three have the same C++ type, swapping two of them compiles without complaint.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
// Takes the same three Ids in the same order as EmitGetTessGenericAttribute. The spelling of the
// name is repeated in the opcode list below, and the two have to stay identical for the entry to
// resolve to this function.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp);
// The value comes first here, before attribute and component, whereas EmitSetAttribute and
// EmitSetPatch put it after the target. All three are Ids, so the compiler cannot catch a mix-up.
// There is no vertex parameter: in a tessellation control shader an invocation writes the
// per-vertex outputs of its own vertex.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp);
// The pattern for the buffer loads: the instruction comes second so that EmitInst passes it along,
// the handle stays an IR value the emitter can inspect, and the address is an Id that may be
// computed at run time. The width and type of the access are fixed by the function name, since no
// parameter carries them.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// The element type is unsigned 32-bit, and the vector variants after it repeat that type two,
// three or four times. Choosing between them decides how much one access covers: 4, 8, 12 or 16
// bytes.
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// Returns one Id for the whole vector. Single components are taken from it with the matching
// EmitCompositeExtract function, here the U32x2 one.
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// Three components cover 12 bytes. It is a form of its own, so a caller does not need to load a
// fourth word and drop it.
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// Covers 8 bytes, as U32x2 does, but yields a single 64-bit integer. The two results are not
// interchangeable in SPIR-V; going from one to the other takes a pack or unpack instruction.
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// Reads the same 4 bytes as the U32 form would, but the result is typed as a float. Mixing the two
// up requires a bit cast and not a numeric conversion, which would change the bits.
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// The widest of the float loads, 16 bytes in four 32-bit components, returned as one vector Id.
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address);
// The stores follow the loads with one more argument: handle, address, then the value to write.
// They return void, so nothing can refer to a store's result, and its effect rests on the position
// at which it is emitted.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value);
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value);
// Value and address are both Ids and adjacent, so exchanging them still compiles. The order here
// must stay that of the instruction's arguments: 0 handle, 1 address, 2 value.
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value);
// The value is one Id that stands for a whole two-component vector, so the components must have
// been joined before the store, for instance by EmitCompositeConstructU32x2.
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);
// Expects a 64-bit integer Id. A pair of 32-bit words belongs in the U32x2 form, although both
// write 8 bytes.
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value);
// Expects a float Id; an integer with the same bits would first need EmitBitCastF32U32 or the U32
// store.
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value);
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value);

// Barriers and lane operations.
void EmitBarrier(EmitContext& ctx);
// SPIR-V separates a control barrier, at which invocations wait for one another, from a memory
// barrier, which orders memory accesses without making anyone wait. Neither scope nor memory kind
// is a parameter in this group, so the opcode alone has to determine them.
void EmitWorkgroupMemoryBarrier(EmitContext& ctx);
void EmitDeviceMemoryBarrier(EmitContext& ctx);
// A subgroup is a smaller set than the workgroup, so a barrier at this level cannot stand in for
// one that has to synchronize the whole workgroup.
void EmitSubgroupBarrier(EmitContext& ctx);
// Has no operand: the answer differs from lane to lane and is known only to the running shader.
// The returned Id stands for that per-lane value, not for a number available while emitting.
Id EmitLaneId(EmitContext& ctx);
// The index is an Id even when it is constant in the IR. A quad has four lanes, so meaningful
// indices are 0 to 3, and they count within the quad and not within the subgroup.
Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index);
// The index names the source lane directly. It may differ between lanes, which is what sets a
// shuffle apart from a broadcast, where the lanes read from the same source.
Id EmitShuffle(EmitContext& ctx, Id value, Id index);
// In a SPIR-V xor shuffle the source lane is the lane's own number xor the mask. With mask 1, lane
// 4 reads from lane 5 and lane 5 from lane 4, so neighbours swap; with mask 0 each lane gets its
// own value back.
Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask);
// Needs no lane operand, since the first active lane depends on which lanes are running at that
// point. The same instruction can therefore pick different lanes on two sides of a branch, and
// moving it across control flow may change its result.
Id EmitReadFirstLane(EmitContext& ctx, Id value);
// Here the lane is named explicitly by an Id, in contrast to EmitReadFirstLane, where the set of
// active lanes decides.
Id EmitReadLane(EmitContext& ctx, Id value, Id lane);
// The old value is an operand because an SSA result is defined as a whole and cannot be partly
// overwritten. The result is a new Id; old_value still denotes the earlier contents for whoever
// uses it.
Id EmitWriteLane(EmitContext& ctx, Id old_value, Id value, Id lane);
// In SPIR-V a ballot collects one bit per active lane into a vector of four 32-bit words, lane 0
// in bit 0 of the first word. If the predicate holds on lanes 0 and 3, that word is 9. Lanes that
// are not active contribute 0.
Id EmitBallot(EmitContext& ctx, Id predicate);
// Works on a mask of the kind a ballot produces. For a mask of 9 the lowest set bit is 0, for 8 it
// is 3, so the answer is the number of a lane. An empty mask has no such lane.
Id EmitBallotFindLsb(EmitContext& ctx, Id mask);
// The reverse of a ballot: each lane looks up its own bit in the mask and gets a boolean. A mask
// of 9 gives true on lanes 0 and 3 and false on the others.
Id EmitInverseBallot(EmitContext& ctx, Id mask);
// The combined answer is the same on the participating lanes even when the predicate differs
// between them, which makes it suitable for a decision they have to take together.
Id EmitGroupAny(EmitContext& ctx, Id predicate);

// Integer, logical, select and conversion emitters.
Id EmitIAdd32(EmitContext& ctx, Id a, Id b);
// Operand width is part of the name throughout the arithmetic emitters. An Id has one C++ type
// whatever it stands for, so handing a 32-bit Id to a 64-bit function compiles and shows up only
// as an invalid module.
Id EmitIAdd64(EmitContext& ctx, Id a, Id b);
// The carry form has two outputs but one returned Id. SPIR-V expresses this as a structure holding
// the wrapped sum and the carry: 0xFFFFFFFF plus 1 gives sum 0 and carry 1, while 1 plus 2 gives 3
// and carry 0. Users have to take the two members apart.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b);
// Operand order matters from here on: the result is a minus b. In two's complement it wraps, so 0
// minus 1 is 0xFFFFFFFF, and the same bits serve signed and unsigned readers.
Id EmitISub32(EmitContext& ctx, Id a, Id b);
Id EmitISub64(EmitContext& ctx, Id a, Id b);
// Yields the low 32 bits of the product, which do not depend on signedness: 0xFFFFFFFF times 2
// gives 0xFFFFFFFE, whether that is read as -2 or as a large unsigned number. That is why one
// opcode is enough here and the high half needs two.
Id EmitIMul32(EmitContext& ctx, Id a, Id b);
Id EmitIMul64(EmitContext& ctx, Id a, Id b);
// The high half of the 64-bit product does depend on signedness. Read as signed, 0xFFFFFFFF times
// 2 is -2, whose upper word is 0xFFFFFFFF.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b);
// For the same inputs as in the signed case, 0xFFFFFFFF times 2 is 0x1FFFFFFFE as unsigned
// numbers, so the upper word is 1.
Id EmitUMulHi(EmitContext& ctx, Id a, Id b);
// Signed division truncates toward zero, so -7 divided by 2 is -3. SPIR-V leaves division by zero
// undefined, so a defined answer for that case must be built around the division.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b);
// Reads the same bits as unsigned: 0xFFFFFFF9, which is -7 when signed, divided by 2 gives
// 0x7FFFFFFC. Exchanging the two divisions goes unnoticed until an operand has its top bit set.
Id EmitUDiv32(EmitContext& ctx, Id a, Id b);
// SPIR-V knows two signed remainders, which differ when the operands have different signs: for -7
// and 2, OpSMod gives 1, with the sign of the divisor, and OpSRem gives -1, with that of the
// dividend. Replacing one with the other alters results for negative inputs.
Id EmitSMod32(EmitContext& ctx, Id a, Id b);
// With unsigned operands there is a single kind of remainder, so 7 and 2 give 1 without any
// question of sign. A zero divisor remains undefined in SPIR-V.
Id EmitUMod32(EmitContext& ctx, Id a, Id b);
// Two's complement negation wraps at one point: 0x80000000 has no positive counterpart in 32 bits
// and maps to itself.
Id EmitINeg32(EmitContext& ctx, Id value);
Id EmitINeg64(EmitContext& ctx, Id value);
Id EmitIAbs32(EmitContext& ctx, Id value);
// SPIR-V leaves a shift undefined when the amount is equal to or greater than the width of the
// base, so amounts of 0 to 31 are valid here. Hardware that masks the amount would turn 33 into 1;
// such behaviour needs an explicit mask before the shift.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift);
// Valid amounts run from 0 to 63 here. A shift by 40 is fine on this function and undefined on the
// 32-bit one.
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift);
// Fills with zeros from the top: 0x80000000 shifted right by 4 gives 0x08000000. This is the shift
// for unsigned values and bit fields.
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift);
// Fills with copies of the sign bit: 0x80000000 shifted right by 4 gives 0xF8000000, so negative
// values stay negative. For values with a clear top bit it agrees with the logical shift.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift);
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift);
// The bitwise group works on integers of a stated width. Booleans are a separate SPIR-V type
// without bits and have to use the logical emitters further down.
Id EmitBitwiseAnd32(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseAnd64(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseOr32(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseOr64(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseXor32(EmitContext& ctx, Id a, Id b);
Id EmitBitwiseXor64(EmitContext& ctx, Id a, Id b);
// Inverts each bit, so 0 becomes 0xFFFFFFFF. Applied to a number used as a truth value this is not
// a negation: 1 becomes 0xFFFFFFFE, which is still nonzero.
Id EmitBitwiseNot32(EmitContext& ctx, Id value);
Id EmitBitwiseNot64(EmitContext& ctx, Id value);
// The low count bits of insert replace the bits of base that start at offset. With base 0xFFFF,
// insert 0, offset 4 and count 8 the result is 0xF00F. In SPIR-V a count of 0 leaves base as it
// was, and offset plus count beyond the width is undefined.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// The field may lie anywhere in 64 bits, so offset 40 with count 8 is valid here, while the same
// pair is out of range for the 32-bit form.
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count);
// Moves the field down to bit 0 and repeats its top bit above it. From 0xF0 with offset 4 and
// count 4 the field is 1111, so the result is 0xFFFFFFFF, or -1.
Id EmitBitFieldSExtract(EmitContext& ctx, Id base, Id offset, Id count);
// Same field selection with zeros above it: 0xF0 with offset 4 and count 4 gives 15. The signed
// and unsigned forms agree as long as the field's top bit is 0.
Id EmitBitFieldUExtract(EmitContext& ctx, Id base, Id offset, Id count);
// Bit 0 and bit 31 change places, and so on inward, so 1 becomes 0x80000000. Combined with a
// search for the lowest set bit it amounts to a search from the top.
Id EmitBitReverse32(EmitContext& ctx, Id value);
Id EmitBitCount32(EmitContext& ctx, Id value);
// The count over 64 bits equals the sum over the two halves: 0x0000000100000003 has one bit in the
// upper word and two in the lower, which makes 3.
Id EmitBitCount64(EmitContext& ctx, Id value);
// In the GLSL.std.450 definition a negative input is searched for its highest 0 bit and not for
// its highest 1. For 0xFFFFFFF0 the answer is therefore 3. Both 0 and -1 have no such bit and give
// -1.
Id EmitFindSMsb32(EmitContext& ctx, Id value);
// The unsigned search looks for the highest 1 bit whatever the sign: 0xFFFFFFF0 gives 31.
// Positions count from bit 0 upward, so turning the result into a count of leading zeros takes 31
// minus it. GLSL.std.450 gives -1 for an input of 0.
Id EmitFindUMsb32(EmitContext& ctx, Id value);
// Counts from the low end: 0x28 has bits 3 and 5 set, so the answer is 3. There is no signed and
// unsigned pair, as the lowest set bit does not depend on the sign.
Id EmitFindILsb32(EmitContext& ctx, Id value);
// Positions run up to 63. Where the search is split into 32-bit halves, a hit in the upper half
// counts from 32, so bit 8 of the upper word is bit 40 of the value, and the upper half has to be
// consulted first.
Id EmitFindUMsb64(EmitContext& ctx, Id value);
// For the lowest bit the priority of the halves is reversed: the upper half matters only when the
// lower word is 0, and its positions again start at 32.
Id EmitFindILsb64(EmitContext& ctx, Id value);
// Signedness decides the order of the operands. Of 0xFFFFFFFF and 1 the signed minimum is
// 0xFFFFFFFF, being -1.
Id EmitSMin32(EmitContext& ctx, Id a, Id b);
// Of 0xFFFFFFFF and 1 the unsigned minimum is 1, the opposite of the signed answer.
Id EmitUMin32(EmitContext& ctx, Id a, Id b);
Id EmitSMax32(EmitContext& ctx, Id a, Id b);
Id EmitUMax32(EmitContext& ctx, Id a, Id b);
// The three-operand minimum equals two nested two-operand ones, min(min(a, b), c). The grouping
// does not matter for integers, so the order of the operands is free.
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
// The median can be formed from two-operand steps as max(min(a, b), min(max(a, b), c)). For 7, 2
// and 5 the inner steps give 2, 7 and 5, and the final maximum gives 5.
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c);
// The steps of the signed median apply with unsigned comparisons. For 0xFFFFFFFF, 0 and 1 the
// median is 1, while the signed order -1, 0, 1 would give 0.
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c);
// Expects min to be no greater than max: 12 clamped to 0 and 10 gives 10. GLSL.std.450 leaves the
// result undefined when the bounds are reversed. A median does not mind the order of its operands,
// so the two are interchangeable only with ordered bounds.
Id EmitSClamp32(EmitContext& ctx, Id value, Id min, Id max);
Id EmitUClamp32(EmitContext& ctx, Id value, Id min, Id max);
// The logical group takes and returns booleans. Both operands are already computed Ids, so there
// is no short circuit as with the C++ operator: whatever the second operand needed has been
// emitted and runs regardless of the first.
Id EmitLogicalOr(EmitContext& ctx, Id a, Id b);
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b);
// On booleans, exclusive or is the same as "not equal": true when exactly one of the two operands
// is true.
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b);
Id EmitLogicalNot(EmitContext& ctx, Id value);
// Both candidates are Ids that exist before the select, so it chooses between finished values and
// does not skip the work behind the other one. An operation that must not run under a false
// condition needs a branch and a phi instead.
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value);
// The true value precedes the false one, and both must have the type named by the function. The
// condition is a boolean, so an integer flag has to be compared with 0 first.
Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value);
Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value);
// Chooses a 64-bit value as one unit, so a value split into two 32-bit words would need two
// selects on the same condition instead.
Id EmitSelectU64(EmitContext& ctx, Id cond, Id true_value, Id false_value);
// Conversion names put the target type first and the source type second, so this one takes a float
// and yields a signed integer. SPIR-V conversion from float drops the fraction: 2.9 gives 2 and
// -2.9 gives -2. Values outside the integer's range are undefined.
Id EmitConvertS32F32(EmitContext& ctx, Id value);
// The unsigned target has no room for negative numbers, so an input such as -3.0 is out of range
// in SPIR-V and needs clamping beforehand if a defined result is wanted.
Id EmitConvertU32F32(EmitContext& ctx, Id value);
Id EmitConvertS32F64(EmitContext& ctx, Id value);
// Narrowing to 16 bits loses precision and range: a half float has 10 stored mantissa bits and a
// largest finite value of 65504.
Id EmitConvertF16F32(EmitContext& ctx, Id value);
// Widening from half to single precision is exact, since each half value has a single-precision
// equivalent.
Id EmitConvertF32F16(EmitContext& ctx, Id value);
// From double to single precision about half of the mantissa is lost, so converting to 32 bits and
// back does not in general restore the input.
Id EmitConvertF32F64(EmitContext& ctx, Id value);
Id EmitConvertF64F32(EmitContext& ctx, Id value);
// A single-precision float holds integers exactly up to 2 to the power 24. Beyond that the result
// is rounded: 16777217 has no exact counterpart.
Id EmitConvertF32S32(EmitContext& ctx, Id value);
// A double has 53 bits of precision, so each 32-bit integer converts exactly, unlike in the F32
// form.
Id EmitConvertF64S32(EmitContext& ctx, Id value);
// Same bits, other value: 0xFFFFFFFF is about 4.29 billion here and -1.0 through the signed
// conversion.
Id EmitConvertF32U32(EmitContext& ctx, Id value);
Id EmitConvertF64U32(EmitContext& ctx, Id value);
Id EmitConvertF32U16(EmitContext& ctx, Id value);
// Narrowing an integer keeps the low bits and drops the rest: 0x12345 becomes 0x2345. There is no
// saturation, so a caller that wants the limit instead has to clamp first.
Id EmitConvertU16U32(EmitContext& ctx, Id value);
Id EmitConvertU8U32(EmitContext& ctx, Id value);
// Unsigned widening fills the upper bits with zeros, so 0xFFFF becomes 65535.
Id EmitConvertU32U16(EmitContext& ctx, Id value);
Id EmitConvertU32U8(EmitContext& ctx, Id value);
// The upper word is zero after the widening. A signed 32-bit value that must keep its sign in 64
// bits needs its upper word filled in by other means.
Id EmitConvertU64U32(EmitContext& ctx, Id value);
// Signed widening copies the sign bit upward: the byte 0x80 becomes 0xFFFFFF80, which is -128,
// where the unsigned form gives 128.
Id EmitConvertS32S8(EmitContext& ctx, Id value);
// With 0xFFFF as input the result is -1, against 65535 from the unsigned widening of the same
// bits.
Id EmitConvertS32S16(EmitContext& ctx, Id value);
// SPIR-V comparisons yield a boolean, which can go straight to the logical emitters, a select or a
// conditional discard, but not to integer arithmetic. Signed order puts 0xFFFFFFFF, as -1, below
// 1, so this comparison holds for that pair.
Id EmitSLessThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitSLessThan64(EmitContext& ctx, Id lhs, Id rhs);
// In unsigned order 0xFFFFFFFF is the largest value, so it is not less than 1. Signed and unsigned
// comparisons agree as long as both operands have a clear top bit.
Id EmitULessThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitULessThan64(EmitContext& ctx, Id lhs, Id rhs);
// Equality compares bits, so it comes without a signed and unsigned pair, in contrast to the
// ordering comparisons around it.
Id EmitIEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitIEqual64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitSLessThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitSLessThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitULessThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitULessThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
// Greater-than is less-than with the operands exchanged, so lhs and rhs must keep their places:
// for 3 and 2 it is true, for 2 and 3 false.
Id EmitSGreaterThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitSGreaterThan64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitUGreaterThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitUGreaterThan64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitINotEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitINotEqual64(EmitContext& ctx, Id lhs, Id rhs);
// Differs from the strict form only when both operands are equal, and is the exact negation of the
// signed less-than for integers. That rewrite does not carry over to floats, where NaN breaks it.
Id EmitSGreaterThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitSGreaterThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitUGreaterThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitUGreaterThanEqual64(EmitContext& ctx, Id lhs, Id rhs);

// Floating-point emitters.
Id EmitFPAbs32(EmitContext& ctx, Id value);
Id EmitFPAbs64(EmitContext& ctx, Id value);
Id EmitFPAdd32(EmitContext& ctx, Id a, Id b);
Id EmitFPAdd64(EmitContext& ctx, Id a, Id b);
// The list has no 64-bit counterpart to this subtraction. With the emitters present, a double
// difference is expressed as EmitFPAdd64 of a and the negated b, which is the same value in IEEE
// arithmetic.
Id EmitFPSub32(EmitContext& ctx, Id a, Id b);
Id EmitFPMul32(EmitContext& ctx, Id a, Id b);
Id EmitFPMul64(EmitContext& ctx, Id a, Id b);
Id EmitFPDiv32(EmitContext& ctx, Id a, Id b);
Id EmitFPDiv64(EmitContext& ctx, Id a, Id b);
// Computes a times b plus c. A fused operation rounds once at the end, while a separate multiply
// and add round twice, so replacing one with the other may change the last bit of the result.
Id EmitFPFma32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPFma64(EmitContext& ctx, Id a, Id b, Id c);
// The operand order can matter when one input is NaN: GLSL.std.450 has a form that leaves the
// choice open and one that returns the operand that is a number. For ordinary numbers the two
// agree.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b);
Id EmitFPMax64(EmitContext& ctx, Id a, Id b);
Id EmitFPMin32(EmitContext& ctx, Id a, Id b);
Id EmitFPMin64(EmitContext& ctx, Id a, Id b);
// With no NaN among the operands this equals two nested minimums. With a NaN the outcome depends
// on how the two-operand step treats it, so regrouping is not free as it is for integers.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c);
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c);
// Negation flips the sign bit. It is not the same as subtracting from zero: negating 0.0 gives
// -0.0, while 0.0 minus 0.0 gives 0.0.
Id EmitFPNeg32(EmitContext& ctx, Id value);
Id EmitFPNeg64(EmitContext& ctx, Id value);
// A reciprocal is 1 divided by the value, so 4.0 gives 0.25. Zero is the input to watch, as its
// reciprocal has no finite value.
Id EmitFPRecip32(EmitContext& ctx, Id value);
Id EmitFPRecip64(EmitContext& ctx, Id value);
// One divided by the square root, so 4.0 gives 0.5. Negative inputs have no real result.
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value);
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value);
Id EmitFPSqrt(EmitContext& ctx, Id value);
// The names in this stretch carry no width suffix, so there is a single version of each. The
// GLSL.std.450 sine and cosine take their argument in radians and are not defined for doubles.
Id EmitFPSin(EmitContext& ctx, Id value);
Id EmitFPCos(EmitContext& ctx, Id value);
Id EmitFPExp2(EmitContext& ctx, Id value);
// The logarithm is defined for inputs above zero; 8.0 gives 3.0. It is the inverse of the base-2
// exponential, so a power can be written as exp2(y * log2(x)) for positive x.
Id EmitFPLog2(EmitContext& ctx, Id value);
// The base comes first: x 2.0 and y 3.0 give 8.0. GLSL.std.450 leaves the result undefined for a
// negative base, and for a base of 0 with an exponent of 0 or less.
Id EmitFPPow(EmitContext& ctx, Id x, Id y);
// Scales by a power of two, value times 2 to the exponent: 1.5 with exponent 4 gives 24.0. The
// exponent is an integer in GLSL.std.450, so the two Ids have different SPIR-V types although
// their C++ type is the same.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent);
// Saturation limits a value to the range 0.0 to 1.0, so 1.7 becomes 1.0 and -0.2 becomes 0.0. The
// bounds are implied by the opcode, which is why no Ids for them are passed.
Id EmitFPSaturate32(EmitContext& ctx, Id value);
Id EmitFPSaturate64(EmitContext& ctx, Id value);
// As in the integer clamps the bounds must be in order, min not above max; GLSL.std.450 defines no
// result otherwise.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max);
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max);
// Ties go to the even neighbour, so 2.5 gives 2.0 and 3.5 gives 4.0. Adding 0.5 and taking the
// floor would give 3.0 for the first and is no replacement.
Id EmitFPRoundEven32(EmitContext& ctx, Id value);
Id EmitFPRoundEven64(EmitContext& ctx, Id value);
// Rounds toward negative infinity: -1.5 becomes -2.0. The result is still a float and takes a
// conversion to be used as an integer.
Id EmitFPFloor32(EmitContext& ctx, Id value);
Id EmitFPFloor64(EmitContext& ctx, Id value);
// Rounds toward positive infinity, so -1.5 becomes -1.0 and 1.2 becomes 2.0.
Id EmitFPCeil32(EmitContext& ctx, Id value);
Id EmitFPCeil64(EmitContext& ctx, Id value);
// Rounds toward zero, dropping the fraction: -1.5 becomes -1.0 and 1.5 becomes 1.0. It matches the
// floor for positive values and the ceiling for negative ones.
Id EmitFPTrunc32(EmitContext& ctx, Id value);
Id EmitFPTrunc64(EmitContext& ctx, Id value);
// GLSL.std.450 defines the fraction as the value minus its floor, so it is not negative for
// negative input: -1.25 gives -1.25 minus -2.0, which is 0.75.
Id EmitFPFract32(EmitContext& ctx, Id value);
Id EmitFPFract64(EmitContext& ctx, Id value);
// Splits a number into a fraction and a power of two. In the GLSL.std.450 form the fraction's
// magnitude lies from 0.5 up to but excluding 1.0: 12.0 is 0.75 times 2 to the power 4, so 0.75 is
// the part wanted here.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value);
Id EmitFPFrexpSig64(EmitContext& ctx, Id value);
// Supplies the other half of the split: for 12.0 the exponent is 4. Significand and exponent fit
// back together through EmitFPLdexp, provided both come from the same input.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value);
Id EmitFPFrexpExp64(EmitContext& ctx, Id value);
// Yields a boolean. NaN is the one value that does not equal itself, so comparing a value with
// itself using an unordered not-equal gives the same answer.
Id EmitFPIsNan32(EmitContext& ctx, Id value);
Id EmitFPIsNan64(EmitContext& ctx, Id value);
// Infinity of either sign qualifies, and NaN does not, so a test for "not finite" has to combine
// this one with the NaN test.
Id EmitFPIsInf32(EmitContext& ctx, Id value);
Id EmitFPIsInf64(EmitContext& ctx, Id value);
// Each float comparison comes in two kinds that differ only when an operand is NaN: in SPIR-V the
// ordered one is then false and the unordered one true. Here a NaN compared with itself gives
// false.
Id EmitFPOrdEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdEqual64(EmitContext& ctx, Id lhs, Id rhs);
// True when the operands are equal or when either is NaN. For two ordinary numbers it agrees with
// the ordered form.
Id EmitFPUnordEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordEqual64(EmitContext& ctx, Id lhs, Id rhs);
// Not the negation of the ordered equality: with a NaN operand both are false. The negation is the
// unordered form.
Id EmitFPOrdNotEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdNotEqual64(EmitContext& ctx, Id lhs, Id rhs);
// With a NaN operand this is true, which makes it the exact opposite of the ordered equality and
// the match for the C++ != operator on floats.
Id EmitFPUnordNotEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordNotEqual64(EmitContext& ctx, Id lhs, Id rhs);
// A comparison with NaN is false, so a branch on this result treats NaN like "not less".
Id EmitFPOrdLessThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdLessThan64(EmitContext& ctx, Id lhs, Id rhs);
// The exact negation of the ordered greater-or-equal: for NaN and 1.0 that one is false and this
// one true. Negating a float comparison therefore means changing both the relation and the kind.
Id EmitFPUnordLessThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordLessThan64(EmitContext& ctx, Id lhs, Id rhs);
// Exchanging the operands of an ordered less-than gives the same answer, NaN included, as the kind
// stays the same.
Id EmitFPOrdGreaterThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdGreaterThan64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordGreaterThan32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordGreaterThan64(EmitContext& ctx, Id lhs, Id rhs);
// Its negation is the unordered greater-than. Using the ordered greater-than for that purpose
// gives the wrong answer as soon as one operand is NaN.
Id EmitFPOrdLessThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdLessThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordLessThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordLessThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdGreaterThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPOrdGreaterThanEqual64(EmitContext& ctx, Id lhs, Id rhs);
// True for greater, for equal and for NaN, which makes it the negation of the ordered less-than.
Id EmitFPUnordGreaterThanEqual32(EmitContext& ctx, Id lhs, Id rhs);
Id EmitFPUnordGreaterThanEqual64(EmitContext& ctx, Id lhs, Id rhs);

// Composites, bit casts and packing.
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
// Each component is a parameter of its own, so the count is fixed by the signature. The
// instruction is passed as well, which the extract, insert and shuffle emitters after this group
// do without.
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4);
// Takes two Ids where the x4 form takes four: the operands are already pairs. SPIR-V lets a vector
// be built from smaller ones, laid end to end, so (a, b) and (c, d) become (a, b, c, d).
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3);
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4);
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2);
// The index is a plain integer because OpCompositeExtract has it as a literal in the instruction.
// The IR must therefore supply an immediate, here 0 or 1; a position computed at run time cannot
// be expressed this way.
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id vector, uint32_t index);
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id vector, uint32_t index);
// Same rule with four components: the literal index may be 0 to 3.
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id vector, uint32_t index);
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id vector, uint32_t index);
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id vector, uint32_t index);
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id vector, uint32_t index);
// Gives back a new vector and leaves the old Id as it was, so users of the old vector see no
// change. The vector comes before the object here, while OpCompositeInsert has the object first;
// passing the operands through in the same order would swap them.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id vector, Id object, uint32_t index);
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id vector, Id object, uint32_t index);
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id vector, Id object, uint32_t index);
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id vector, Id object, uint32_t index);
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id vector, Id object, uint32_t index);
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id vector, Id object, uint32_t index);
// Indices count through a and then on through b. With two-component operands 0 and 1 lie in a, 2
// and 3 in b, so i0 = 1 and i1 = 2 give the second component of a and the first of b. The indices
// are literals in SPIR-V and hence immediates.
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1);
// The number of indices sets the size of the result, and the size of a sets where b begins: if a
// has three components, index 3 is the first one of b.
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2);
// With a four-component a, index 4 is the first component of b, so the same index number can mean
// different components in the x3 and x4 forms.
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2,
                             uint32_t i3);
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1);
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2);
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2,
                             uint32_t i3);
// A bit cast keeps the bits and changes the type: the half float 1.0 becomes 0x3C00. Source and
// target must have the same width.
Id EmitBitCastU16F16(EmitContext& ctx, Id value);
// Turns 1.0 into 0x3F800000, whereas EmitConvertU32F32 turns it into 1. Mixing the two up gives a
// valid module with wrong numbers.
Id EmitBitCastU32F32(EmitContext& ctx, Id value);
Id EmitBitCastF16U16(EmitContext& ctx, Id value);
// The way back from the integer: 0x3F800000 becomes 1.0 again, and a round trip through both casts
// changes no type or width.
Id EmitBitCastF32U32(EmitContext& ctx, Id value);
// The packing emitters take one Id, a vector with the parts, and not one parameter per part. In a
// SPIR-V bit cast component 0 supplies the low bits, so (1, 2) becomes 0x0000000200000001.
Id EmitPackUint2x32(EmitContext& ctx, Id value);
// The reverse direction: one 64-bit Id in, one two-component vector out, low word in component 0.
Id EmitUnpackUint2x32(EmitContext& ctx, Id value);
// Follows the same word order with a double as the result: (0, 0x3FF00000) is 1.0. The upper word
// holds sign and exponent, so swapping the words yields an unrelated number and not a small error.
Id EmitPackDouble2x32(EmitContext& ctx, Id value);
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value);
// An unsigned normalized component is clamped to 0.0 to 1.0, scaled by 65535 and rounded. With
// component 0 in the low half, (1.0, 0.0) becomes 0x0000FFFF.
Id EmitPackUnorm2x16(EmitContext& ctx, Id value);
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value);
// The signed form clamps to -1.0 to 1.0 and scales by 32767, so -1.0 becomes 0x8001 and the
// pattern 0x8000 is not produced.
Id EmitPackSnorm2x16(EmitContext& ctx, Id value);
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value);
// Each component becomes a half float, component 0 in the low half: 1.0 is 0x3C00 and -2.0 is
// 0xC000, so the pair packs to 0xC0003C00.
Id EmitPackHalf2x16(EmitContext& ctx, Id value);
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value);
// Four components at 8 bits each, scaled by 255: (1.0, 0.0, 0.0, 1.0) becomes 0xFF0000FF,
// component 0 in the lowest byte.
Id EmitPackUnorm4x8(EmitContext& ctx, Id value);
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value);
// With 8 signed bits the scale is 127, so -1.0 is the byte 0x81.
Id EmitPackSnorm4x8(EmitContext& ctx, Id value);
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value);
// Plain integers are not scaled. A component has 16 bits of room, so a value of 65536 or more does
// not fit.
Id EmitPackUint2x16(EmitContext& ctx, Id value);
// A negative component has ones above bit 15, and these must not reach the neighbouring field: -1
// contributes 0xFFFF to its half and nothing to the other.
Id EmitPackSint2x16(EmitContext& ctx, Id value);
Id EmitUnpackUint2x16(EmitContext& ctx, Id value);
// Has to extend the sign when it takes a field out: a half of 0xFFFF is -1 here and 65535 in the
// unsigned form. The packed word does not say which was meant, so pack and unpack must be of the
// same kind.
Id EmitUnpackSint2x16(EmitContext& ctx, Id value);
// Four fields of 8 bits, so a component holds 0 to 255 in this unsigned form and -128 to 127 in
// the signed one.
Id EmitPackUint4x8(EmitContext& ctx, Id value);
Id EmitPackSint4x8(EmitContext& ctx, Id value);
Id EmitUnpackUint4x8(EmitContext& ctx, Id value);
Id EmitUnpackSint4x8(EmitContext& ctx, Id value);
// Three floats share 32 bits, two with 11 bits and one with 10. These small formats have no sign
// bit, so negative inputs cannot be represented.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value);
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value);
// Three fields of 10 bits and one of 2 fill the 32 bits. As the widths differ, a maximum of 1023
// applies to three components and 3 to the remaining one.
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value);
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value);
// Sign extension starts from a different bit depending on the field: bit 9 of a 10-bit field, bit
// 1 of the 2-bit field, whose range is just -2 to 1.
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value);
// The scale follows the field width: 1023 for the 10-bit components and 3 for the 2-bit one, so
// the latter can hold only 0, one third, two thirds and 1.
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value);
// Signed normalized scales are 511 and 1, which leaves -1.0, 0.0 and 1.0 for the 2-bit component.
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value);
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value);

// Images: sampling, gathers, gradients, queries, fetches and storage reads and writes.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                              Id bias, const IR::Value& offset);
// Explicit-lod sampling gets its level as an Id. Implicit-lod sampling relies on derivatives
// between neighbouring invocations and takes a bias in the same position, so the two are easily
// confused: a bias is added to a computed level, while a lod replaces it.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                              Id lod, const IR::Value& offset);
// The depth-comparison form inserts the reference value after the coordinates and before the bias.
// SPIR-V returns one scalar from such a sample and not a four-component texel.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                                  Id dref, Id bias, const IR::Value& offset);
// Has the reference and the lod side by side as Ids. Their order is that of the instruction's
// arguments, and nothing in the C++ types guards it.
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                                  Id dref, Id lod, const IR::Value& offset);
// A gather collects one component from each of the four texels that a filtered lookup would blend.
// No lod, bias or component appears as a parameter, so what varies beyond coordinates and offset
// has to come from the instruction or the handle.
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                   const IR::Value& offset);
// Here the offset precedes the reference value, the reverse of the Dref sampling functions, where
// the reference comes first. The types differ, IR value and Id, so a swapped declaration would
// convert the arguments wrongly.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                       const IR::Value& offset, Id dref);
// The derivatives are given explicitly, so this does not depend on neighbouring invocations.
// Offset and lod clamp stay IR values, which lets the emitter look at what they are before it
// decides on the image operands.
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords, Id dx, Id dy,
                     const IR::Value& offset, const IR::Value& lod_clamp);
// The mips flag is a C++ bool read from an immediate, so whether the level count is included is
// settled while the module is built. The lod is an Id and may vary at run time.
Id EmitImageQueryDimensions(EmitContext& ctx, uint32_t handle, Id lod, bool mips);
// Takes no lod, as the level is what is being asked for. It depends on how the coordinates change
// between neighbouring invocations, just like implicit-lod sampling.
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords);
// Lod and sample are both present in the signature although an image in SPIR-V is not both
// mipmapped and multisampled, so for a given image at most one of them can be of use.
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords, Id lod, Id sample);
// Adds the color after the arguments of EmitImageRead and returns nothing. The first four
// arguments keep the same positions in both: handle, coordinates, lod, sample.
void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords, Id lod,
                    Id sample, Id color);
// Works from the coordinates alone, without an image handle, so it selects a face by direction and
// touches no texture.
Id EmitCubeFaceIndex(EmitContext& ctx, Id coords);

// Opcodes that must be gone before a program reaches the backend: each stops with its message.
[[noreturn]] Id EmitUndefU8(EmitContext& ctx);
// As for the other functions marked noreturn, the compiler may drop whatever follows the call, so
// a body that came back to its caller would be undefined behaviour. An Id return type is kept to
// match an opcode that yields a value, though none is ever returned.
[[noreturn]] Id EmitUndefU16(EmitContext& ctx);
// The register reads list no arguments after the context. EmitInst takes its conversions from the
// signature, so nothing is resolved for an instruction that is about to stop the program anyway.
[[noreturn]] Id EmitGetScc(EmitContext& ctx);
[[noreturn]] Id EmitGetExec(EmitContext& ctx);
[[noreturn]] Id EmitGetVcc(EmitContext& ctx);
[[noreturn]] Id EmitGetVccLo(EmitContext& ctx);
[[noreturn]] Id EmitGetVccHi(EmitContext& ctx);
[[noreturn]] Id EmitGetM0(EmitContext& ctx);
// The value that would be written is missing from the signature for the same reason: it is never
// used. The return type is void, as a write defines no value.
[[noreturn]] void EmitSetScc(EmitContext& ctx);
[[noreturn]] void EmitSetExec(EmitContext& ctx);
[[noreturn]] void EmitSetVcc(EmitContext& ctx);
[[noreturn]] void EmitSetVccLo(EmitContext& ctx);
[[noreturn]] void EmitSetVccHi(EmitContext& ctx);
[[noreturn]] void EmitSetM0(EmitContext& ctx);
// Reading a register has no meaning in SPIR-V, whose values are in SSA form. By this point a read
// must have been replaced by the value that reaches it, with phis where several paths meet.
[[noreturn]] Id EmitGetScalarRegister(EmitContext& ctx);
[[noreturn]] void EmitSetScalarRegister(EmitContext& ctx);
[[noreturn]] Id EmitGetVectorRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVectorRegister(EmitContext& ctx);
// Virtual registers obey the same rule. A 64-bit one that is unwritten on some path turns into the
// undefined value of EmitUndefU64, so that emitter works while this one stops.
[[noreturn]] Id EmitGetVirtualRegister(EmitContext& ctx);
[[noreturn]] void EmitSetVirtualRegister(EmitContext& ctx);
// Goto variables carry control-flow decisions between blocks and, like the registers, must have
// become ordinary values and phis before emission.
[[noreturn]] Id EmitGetGotoVariable(EmitContext& ctx);
[[noreturn]] void EmitSetGotoVariable(EmitContext& ctx);
// This function and the ones after it that name operands do have them converted before the call,
// unlike the register accessors. The arguments therefore have to match the declared types even
// though the call ends in a stop.
[[noreturn]] Id EmitMaskedBitCount32(EmitContext& ctx, Id value, Id mask, bool is_signed);
// The image emitters above take their handle as an integer from an immediate, so the pair of
// descriptor words seen here must have been replaced by such a number earlier.
[[noreturn]] Id EmitImageHandle(EmitContext& ctx, Id sharp_lo, Id sharp_hi);
// Its sixth argument is never read.
[[noreturn]] Id EmitImageSampleRaw(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                   Id address1, Id address2, Id address3, Id address4);
// The handle is an integer here, while the typed buffer loads that do emit code take it as an IR
// value. Reusing this signature for one of them would change how EmitInst converts the argument.
[[noreturn]] Id EmitLoadBufferFormatF32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                        Id address);
// The formatted store keeps the argument order of the other stores, handle, address, value, and
// differs from them in the integer handle and in ending with a stop.
[[noreturn]] void EmitStoreBufferFormatF32(EmitContext& ctx, IR::Inst* inst, uint32_t handle,
                                           Id address, Id value);
// Declares an Id result although it does not return, since the opcode stands for an operation that
// yields a value. Uses of that value must be gone together with the instruction.
[[noreturn]] Id EmitDataAppend(EmitContext& ctx, Id counter, Id size);
[[noreturn]] Id EmitDataConsume(EmitContext& ctx, Id counter, Id size);
// Takes no operands at all. The class test has to be rewritten into operations that have emitters,
// such as the NaN and infinity tests.
[[noreturn]] Id EmitFPCmpClass32(EmitContext& ctx);
// Stops, in contrast to EmitLaneId, which is available to the backend.
[[noreturn]] Id EmitWarpId(EmitContext& ctx);

// The opcodes whose emitters exist: every opcode of the IR's list (EmitInst checks at compile
// time); an opcode added to the list adds its emitter here.
#define SPIRV_BUILT_EMITTERS(X)                                                                    \
    X(Phi)                                                                                         \
    X(Void)                                                                                        \
    X(ConditionRef)                                                                                \
    X(GetPcLo)                                                                                     \
    X(Prologue)                                                                                    \
    X(Epilogue)                                                                                    \
    X(Discard)                                                                                     \
    X(DiscardCond)                                                                                 \
    X(EmitVertex)                                                                                  \
    X(EmitPrimitive)                                                                               \
    X(DebugPrint)                                                                                  \
    X(Memtime)                                                                                     \
    X(UndefU1)                                                                                     \
    X(UndefU32)                                                                                    \
    X(UndefU32x2)                                                                                  \
    X(UndefU32x3)                                                                                  \
    X(UndefU32x4)                                                                                  \
    X(UndefF32)                                                                                    \
    X(UndefU8)                                                                                     \
    X(UndefU16)                                                                                    \
    X(UndefU64)                                                                                    \
    X(GetScc)                                                                                      \
    X(GetExec)                                                                                     \
    X(GetVcc)                                                                                      \
    X(GetVccLo)                                                                                    \
    X(GetVccHi)                                                                                    \
    X(GetM0)                                                                                       \
    X(SetScc)                                                                                      \
    X(SetExec)                                                                                     \
    X(SetVcc)                                                                                      \
    X(SetVccLo)                                                                                    \
    X(SetVccHi)                                                                                    \
    X(SetM0)                                                                                       \
    X(GetScalarRegister)                                                                           \
    X(SetScalarRegister)                                                                           \
    X(GetVectorRegister)                                                                           \
    X(SetVectorRegister)                                                                           \
    X(GetVirtualRegister)                                                                          \
    X(SetVirtualRegister)                                                                          \
    X(GetGotoVariable)                                                                             \
    X(SetGotoVariable)                                                                             \
    X(MaskedBitCount32)                                                                            \
    X(ImageHandle)                                                                                 \
    X(ImageSampleRaw)                                                                              \
    X(LoadBufferFormatF32)                                                                         \
    X(StoreBufferFormatF32)                                                                        \
    X(DataAppend)                                                                                  \
    X(DataConsume)                                                                                 \
    X(FPCmpClass32)                                                                                \
    X(WarpId)                                                                                      \
    X(ImageSampleImplicitLod)                                                                      \
    X(ImageSampleExplicitLod)                                                                      \
    X(ImageSampleDrefImplicitLod)                                                                  \
    X(ImageSampleDrefExplicitLod)                                                                  \
    X(ImageGather)                                                                                 \
    X(ImageGatherDref)                                                                             \
    X(ImageGradient)                                                                               \
    X(ImageQueryDimensions)                                                                        \
    X(ImageQueryLod)                                                                               \
    X(ImageRead)                                                                                   \
    X(ImageWrite)                                                                                  \
    X(CubeFaceIndex)                                                                               \
    X(GetUserData)                                                                                 \
    X(ReadConst)                                                                                   \
    X(ReadConstBuffer)                                                                             \
    X(GetAttribute)                                                                                \
    X(GetAttributeU1)                                                                              \
    X(GetAttributeU32)                                                                             \
    X(SetAttribute)                                                                                \
    X(GetPatch)                                                                                    \
    X(SetPatch)                                                                                    \
    X(GetTessGenericAttribute)                                                                     \
    X(ReadTcsGenericOuputAttribute)                                                                \
    X(SetTcsGenericAttribute)                                                                      \
    X(LoadBufferU8)                                                                                \
    X(LoadBufferU16)                                                                               \
    X(LoadBufferU32)                                                                               \
    X(LoadBufferU32x2)                                                                             \
    X(LoadBufferU32x3)                                                                             \
    X(LoadBufferU32x4)                                                                             \
    X(LoadBufferU64)                                                                               \
    X(LoadBufferF32)                                                                               \
    X(LoadBufferF32x2)                                                                             \
    X(LoadBufferF32x3)                                                                             \
    X(LoadBufferF32x4)                                                                             \
    X(StoreBufferU8)                                                                               \
    X(StoreBufferU16)                                                                              \
    X(StoreBufferU32)                                                                              \
    X(StoreBufferU32x2)                                                                            \
    X(StoreBufferU32x3)                                                                            \
    X(StoreBufferU32x4)                                                                            \
    X(StoreBufferU64)                                                                              \
    X(StoreBufferF32)                                                                              \
    X(StoreBufferF32x2)                                                                            \
    X(StoreBufferF32x3)                                                                            \
    X(StoreBufferF32x4)                                                                            \
    X(Barrier)                                                                                     \
    X(WorkgroupMemoryBarrier)                                                                      \
    X(DeviceMemoryBarrier)                                                                         \
    X(SubgroupBarrier)                                                                             \
    X(LaneId)                                                                                      \
    X(QuadBroadcast)                                                                               \
    X(Shuffle)                                                                                     \
    X(ShuffleXor)                                                                                  \
    X(ReadFirstLane)                                                                               \
    X(ReadLane)                                                                                    \
    X(WriteLane)                                                                                   \
    X(Ballot)                                                                                      \
    X(BallotFindLsb)                                                                               \
    X(InverseBallot)                                                                               \
    X(GroupAny)                                                                                    \
    X(IAdd32)                                                                                      \
    X(IAdd64)                                                                                      \
    X(IAddCarry32)                                                                                 \
    X(ISub32)                                                                                      \
    X(ISub64)                                                                                      \
    X(IMul32)                                                                                      \
    X(IMul64)                                                                                      \
    X(SMulHi)                                                                                      \
    X(UMulHi)                                                                                      \
    X(SDiv32)                                                                                      \
    X(UDiv32)                                                                                      \
    X(SMod32)                                                                                      \
    X(UMod32)                                                                                      \
    X(INeg32)                                                                                      \
    X(INeg64)                                                                                      \
    X(IAbs32)                                                                                      \
    X(ShiftLeftLogical32)                                                                          \
    X(ShiftLeftLogical64)                                                                          \
    X(ShiftRightLogical32)                                                                         \
    X(ShiftRightLogical64)                                                                         \
    X(ShiftRightArithmetic32)                                                                      \
    X(ShiftRightArithmetic64)                                                                      \
    X(BitwiseAnd32)                                                                                \
    X(BitwiseAnd64)                                                                                \
    X(BitwiseOr32)                                                                                 \
    X(BitwiseOr64)                                                                                 \
    X(BitwiseXor32)                                                                                \
    X(BitwiseXor64)                                                                                \
    X(BitwiseNot32)                                                                                \
    X(BitwiseNot64)                                                                                \
    X(BitFieldInsert32)                                                                            \
    X(BitFieldInsert64)                                                                            \
    X(BitFieldSExtract)                                                                            \
    X(BitFieldUExtract)                                                                            \
    X(BitReverse32)                                                                                \
    X(BitCount32)                                                                                  \
    X(BitCount64)                                                                                  \
    X(FindSMsb32)                                                                                  \
    X(FindUMsb32)                                                                                  \
    X(FindILsb32)                                                                                  \
    X(FindUMsb64)                                                                                  \
    X(FindILsb64)                                                                                  \
    X(SMin32)                                                                                      \
    X(UMin32)                                                                                      \
    X(SMax32)                                                                                      \
    X(UMax32)                                                                                      \
    X(SMinTri32)                                                                                   \
    X(UMinTri32)                                                                                   \
    X(SMaxTri32)                                                                                   \
    X(UMaxTri32)                                                                                   \
    X(SMedTri32)                                                                                   \
    X(UMedTri32)                                                                                   \
    X(SClamp32)                                                                                    \
    X(UClamp32)                                                                                    \
    X(LogicalOr)                                                                                   \
    X(LogicalAnd)                                                                                  \
    X(LogicalXor)                                                                                  \
    X(LogicalNot)                                                                                  \
    X(SelectU1)                                                                                    \
    X(SelectU32)                                                                                   \
    X(SelectF32)                                                                                   \
    X(SelectU64)                                                                                   \
    X(ConvertS32F32)                                                                               \
    X(ConvertU32F32)                                                                               \
    X(ConvertS32F64)                                                                               \
    X(ConvertF16F32)                                                                               \
    X(ConvertF32F16)                                                                               \
    X(ConvertF32F64)                                                                               \
    X(ConvertF64F32)                                                                               \
    X(ConvertF32S32)                                                                               \
    X(ConvertF64S32)                                                                               \
    X(ConvertF32U32)                                                                               \
    X(ConvertF64U32)                                                                               \
    X(ConvertF32U16)                                                                               \
    X(ConvertU16U32)                                                                               \
    X(ConvertU8U32)                                                                                \
    X(ConvertU32U16)                                                                               \
    X(ConvertU32U8)                                                                                \
    X(ConvertU64U32)                                                                               \
    X(ConvertS32S8)                                                                                \
    X(ConvertS32S16)                                                                               \
    X(SLessThan32)                                                                                 \
    X(SLessThan64)                                                                                 \
    X(ULessThan32)                                                                                 \
    X(ULessThan64)                                                                                 \
    X(IEqual32)                                                                                    \
    X(IEqual64)                                                                                    \
    X(SLessThanEqual32)                                                                            \
    X(SLessThanEqual64)                                                                            \
    X(ULessThanEqual32)                                                                            \
    X(ULessThanEqual64)                                                                            \
    X(SGreaterThan32)                                                                              \
    X(SGreaterThan64)                                                                              \
    X(UGreaterThan32)                                                                              \
    X(UGreaterThan64)                                                                              \
    X(INotEqual32)                                                                                 \
    X(INotEqual64)                                                                                 \
    X(SGreaterThanEqual32)                                                                         \
    X(SGreaterThanEqual64)                                                                         \
    X(UGreaterThanEqual32)                                                                         \
    X(UGreaterThanEqual64)                                                                         \
    X(CompositeConstructU32x2)                                                                     \
    X(CompositeConstructU32x3)                                                                     \
    X(CompositeConstructU32x4)                                                                     \
    X(CompositeConstructU32x2x2)                                                                   \
    X(CompositeConstructF32x2)                                                                     \
    X(CompositeConstructF32x3)                                                                     \
    X(CompositeConstructF32x4)                                                                     \
    X(CompositeConstructF32x2x2)                                                                   \
    X(CompositeExtractU32x2)                                                                       \
    X(CompositeExtractU32x3)                                                                       \
    X(CompositeExtractU32x4)                                                                       \
    X(CompositeExtractF32x2)                                                                       \
    X(CompositeExtractF32x3)                                                                       \
    X(CompositeExtractF32x4)                                                                       \
    X(CompositeInsertU32x2)                                                                        \
    X(CompositeInsertU32x3)                                                                        \
    X(CompositeInsertU32x4)                                                                        \
    X(CompositeInsertF32x2)                                                                        \
    X(CompositeInsertF32x3)                                                                        \
    X(CompositeInsertF32x4)                                                                        \
    X(CompositeShuffleU32x2)                                                                       \
    X(CompositeShuffleU32x3)                                                                       \
    X(CompositeShuffleU32x4)                                                                       \
    X(CompositeShuffleF32x2)                                                                       \
    X(CompositeShuffleF32x3)                                                                       \
    X(CompositeShuffleF32x4)                                                                       \
    X(BitCastU16F16)                                                                               \
    X(BitCastU32F32)                                                                               \
    X(BitCastF16U16)                                                                               \
    X(BitCastF32U32)                                                                               \
    X(PackUint2x32)                                                                                \
    X(UnpackUint2x32)                                                                              \
    X(PackDouble2x32)                                                                              \
    X(UnpackDouble2x32)                                                                            \
    X(PackUnorm2x16)                                                                               \
    X(UnpackUnorm2x16)                                                                             \
    X(PackSnorm2x16)                                                                               \
    X(UnpackSnorm2x16)                                                                             \
    X(PackHalf2x16)                                                                                \
    X(UnpackHalf2x16)                                                                              \
    X(PackUnorm4x8)                                                                                \
    X(UnpackUnorm4x8)                                                                              \
    X(PackSnorm4x8)                                                                                \
    X(UnpackSnorm4x8)                                                                              \
    X(PackUint2x16)                                                                                \
    X(PackSint2x16)                                                                                \
    X(UnpackUint2x16)                                                                              \
    X(UnpackSint2x16)                                                                              \
    X(PackUint4x8)                                                                                 \
    X(PackSint4x8)                                                                                 \
    X(UnpackUint4x8)                                                                               \
    X(UnpackSint4x8)                                                                               \
    X(PackUfloat10_11_11)                                                                          \
    X(UnpackUfloat10_11_11)                                                                        \
    X(PackUint2_10_10_10)                                                                          \
    X(PackSint2_10_10_10)                                                                          \
    X(UnpackUint2_10_10_10)                                                                        \
    X(UnpackSint2_10_10_10)                                                                        \
    X(PackUnorm2_10_10_10)                                                                         \
    X(PackSnorm2_10_10_10)                                                                         \
    X(UnpackUnorm2_10_10_10)                                                                       \
    X(UnpackSnorm2_10_10_10)                                                                       \
    X(FPAbs32)                                                                                     \
    X(FPAbs64)                                                                                     \
    X(FPAdd32)                                                                                     \
    X(FPAdd64)                                                                                     \
    X(FPSub32)                                                                                     \
    X(FPMul32)                                                                                     \
    X(FPMul64)                                                                                     \
    X(FPDiv32)                                                                                     \
    X(FPDiv64)                                                                                     \
    X(FPFma32)                                                                                     \
    X(FPFma64)                                                                                     \
    X(FPMax32)                                                                                     \
    X(FPMax64)                                                                                     \
    X(FPMin32)                                                                                     \
    X(FPMin64)                                                                                     \
    X(FPMinTri32)                                                                                  \
    X(FPMaxTri32)                                                                                  \
    X(FPMedTri32)                                                                                  \
    X(FPNeg32)                                                                                     \
    X(FPNeg64)                                                                                     \
    X(FPRecip32)                                                                                   \
    X(FPRecip64)                                                                                   \
    X(FPRecipSqrt32)                                                                               \
    X(FPRecipSqrt64)                                                                               \
    X(FPSqrt)                                                                                      \
    X(FPSin)                                                                                       \
    X(FPCos)                                                                                       \
    X(FPExp2)                                                                                      \
    X(FPLog2)                                                                                      \
    X(FPPow)                                                                                       \
    X(FPLdexp)                                                                                     \
    X(FPSaturate32)                                                                                \
    X(FPSaturate64)                                                                                \
    X(FPClamp32)                                                                                   \
    X(FPClamp64)                                                                                   \
    X(FPRoundEven32)                                                                               \
    X(FPRoundEven64)                                                                               \
    X(FPFloor32)                                                                                   \
    X(FPFloor64)                                                                                   \
    X(FPCeil32)                                                                                    \
    X(FPCeil64)                                                                                    \
    X(FPTrunc32)                                                                                   \
    X(FPTrunc64)                                                                                   \
    X(FPFract32)                                                                                   \
    X(FPFract64)                                                                                   \
    X(FPFrexpSig32)                                                                                \
    X(FPFrexpSig64)                                                                                \
    X(FPFrexpExp32)                                                                                \
    X(FPFrexpExp64)                                                                                \
    X(FPIsNan32)                                                                                   \
    X(FPIsNan64)                                                                                   \
    X(FPIsInf32)                                                                                   \
    X(FPIsInf64)                                                                                   \
    X(FPOrdEqual32)                                                                                \
    X(FPOrdEqual64)                                                                                \
    X(FPUnordEqual32)                                                                              \
    X(FPUnordEqual64)                                                                              \
    X(FPOrdNotEqual32)                                                                             \
    X(FPOrdNotEqual64)                                                                             \
    X(FPUnordNotEqual32)                                                                           \
    X(FPUnordNotEqual64)                                                                           \
    X(FPOrdLessThan32)                                                                             \
    X(FPOrdLessThan64)                                                                             \
    X(FPUnordLessThan32)                                                                           \
    X(FPUnordLessThan64)                                                                           \
    X(FPOrdGreaterThan32)                                                                          \
    X(FPOrdGreaterThan64)                                                                          \
    X(FPUnordGreaterThan32)                                                                        \
    X(FPUnordGreaterThan64)                                                                        \
    X(FPOrdLessThanEqual32)                                                                        \
    X(FPOrdLessThanEqual64)                                                                        \
    X(FPUnordLessThanEqual32)                                                                      \
    X(FPUnordLessThanEqual64)                                                                      \
    X(FPOrdGreaterThanEqual32)                                                                     \
    X(FPOrdGreaterThanEqual64)                                                                     \
    X(FPUnordGreaterThanEqual32)                                                                   \
    X(FPUnordGreaterThanEqual64)

} // namespace Shader::Backend::SPIRV
