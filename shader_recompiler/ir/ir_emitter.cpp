/*
 * Builds the selection, bit-cast, barrier, register, attribute and lane instructions of the
 * emitter. A typical method hands an opcode and its operands to Emit, which inserts one
 * instruction at the emitter's position and returns its result in the type the method promises.
 * Registers, attributes and goto indices travel as immediate operands, so the operand order
 * written here is the order in which the instruction holds them. Some methods are composed of
 * others, such as the float register forms and Condition, and then emit their inputs first.
 */
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

void ThrowInvalidType(Type type, std::source_location location) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", static_cast<uint32_t>(type),
                    location.function_name(), location.line());
}

// The type of the two values picks the opcode and the result has that same type, which is why it
// comes back as a plain Value. Callers that know the type wrap it, as BoolToU32 does with U32.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    const Type type = true_value.Type();
    // Without this check a U32 paired with an F32 would take the opcode of the true value's type
    // and give the other arm a wrong type.
    if (type != false_value.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", type, false_value.Type());
    }
    switch (type) {
    case Type::U1:
        return Emit(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Emit(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return Emit(Opcode::SelectF32, condition, true_value, false_value);
    case Type::U64:
        return Emit(Opcode::SelectU64, condition, true_value, false_value);
    // A type with no case above, F64 for example, stops the process instead of borrowing an opcode
    // of another width.
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

// Both arms are U32 immediates, so this emits a single SelectU32.
U32 IREmitter::BoolToU32(const U1& value) {
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}

// Keeps the bit pattern and converts nothing: 1.0 becomes 0x3F800000, not 1.
U32 IREmitter::BitCastU32F32(const F32& value) {
    return Emit<U32>(Opcode::BitCastU32F32, value);
}

F32 IREmitter::BitCastF32U32(const U32& value) {
    return Emit<F32>(Opcode::BitCastF32U32, value);
}

U16 IREmitter::BitCastU16F16(const F16& value) {
    return Emit<U16>(Opcode::BitCastU16F16, value);
}

F16 IREmitter::BitCastF16U16(const U16& value) {
    return Emit<F16>(Opcode::BitCastF16U16, value);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Emit<U1>(Opcode::LogicalNot, value);
}

U1 IREmitter::InverseBallot(const U64& value) {
    return Emit<U1>(Opcode::InverseBallot, value);
}

U64 IREmitter::PackUint2x32(const Value& vector) {
    return Emit<U64>(Opcode::PackUint2x32, vector);
}

U1 IREmitter::ConditionRef(const U1& value) {
    return Emit<U1>(Opcode::ConditionRef, value);
}

void IREmitter::Prologue() {
    Emit<void>(Opcode::Prologue);
}

void IREmitter::Epilogue() {
    Emit<void>(Opcode::Epilogue);
}

void IREmitter::Discard() {
    Emit<void>(Opcode::Discard);
}

void IREmitter::DiscardCond(const U1& condition) {
    Emit<void>(Opcode::DiscardCond, condition);
}

void IREmitter::Barrier() {
    Emit<void>(Opcode::Barrier);
}

void IREmitter::WorkgroupMemoryBarrier() {
    Emit<void>(Opcode::WorkgroupMemoryBarrier);
}

void IREmitter::DeviceMemoryBarrier() {
    Emit<void>(Opcode::DeviceMemoryBarrier);
}

void IREmitter::SubgroupBarrier() {
    Emit<void>(Opcode::SubgroupBarrier);
}

// Checked against the scalar register count because the argument is a scalar register; it differs
// from GetScalarReg only in the opcode.
U32 IREmitter::GetUserData(ScalarReg reg) {
    ASSERT(static_cast<uint32_t>(reg) < kNumScalarRegs);
    return Emit<U32>(Opcode::GetUserData, Value{reg});
}

U32 IREmitter::GetScalarReg(ScalarReg reg) {
    ASSERT(static_cast<uint32_t>(reg) < kNumScalarRegs);
    return Emit<U32>(Opcode::GetScalarRegister, Value{reg});
}

template <>
U32 IREmitter::GetScalarReg<U32>(ScalarReg reg) {
    // Calls the plain overload and not itself: T cannot be deduced from the argument, so the
    // template is no candidate without explicit template arguments.
    return GetScalarReg(reg);
}

template <>
F32 IREmitter::GetScalarReg<F32>(ScalarReg reg) {
    // Emits two instructions, the read and then the cast, since the register read itself is typed
    // U32.
    return BitCastF32U32(GetScalarReg(reg));
}

U32 IREmitter::GetVectorReg(VectorReg reg) {
    ASSERT(static_cast<uint32_t>(reg) < kNumVectorRegs);
    return Emit<U32>(Opcode::GetVectorRegister, Value{reg});
}

template <>
U32 IREmitter::GetVectorReg<U32>(VectorReg reg) {
    return GetVectorReg(reg);
}

template <>
F32 IREmitter::GetVectorReg<F32>(VectorReg reg) {
    return BitCastF32U32(GetVectorReg(reg));
}

// The register instruction takes U32 bits only. A float is cast first, which costs a second
// instruction in front of the write; a U32 goes in unchanged.
void IREmitter::SetScalarReg(ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<uint32_t>(reg) < kNumScalarRegs);
    const U32 bits = value.Type() == Type::F32 ? BitCastU32F32(F32{value}) : U32{value};
    Emit<void>(Opcode::SetScalarRegister, Value{reg}, bits);
}

void IREmitter::SetVectorReg(VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<uint32_t>(reg) < kNumVectorRegs);
    // The same normalisation as for scalar registers, so a later read gets U32 bits whichever type
    // was written.
    const U32 bits = value.Type() == Type::F32 ? BitCastU32F32(F32{value}) : U32{value};
    Emit<void>(Opcode::SetVectorRegister, Value{reg}, bits);
}

// The register number says nothing about the type, so the result stays an untyped Value that the
// caller has to interpret.
Value IREmitter::GetVirtualRegister(VirtualReg reg) {
    return Emit(Opcode::GetVirtualRegister, Value{reg});
}

void IREmitter::SetVirtualRegister(VirtualReg reg, const Value& value) {
    Emit<void>(Opcode::SetVirtualRegister, Value{reg}, value);
}

// The index is stored as a U32 immediate; reads and writes of one variable match when they carry
// the same index.
U1 IREmitter::GetGotoVariable(uint32_t index) {
    return Emit<U1>(Opcode::GetGotoVariable, Imm32(index));
}

void IREmitter::SetGotoVariable(uint32_t index, const U1& value) {
    Emit<void>(Opcode::SetGotoVariable, Imm32(index), value);
}

U1 IREmitter::GetScc() {
    return Emit<U1>(Opcode::GetScc);
}

U1 IREmitter::GetExec() {
    return Emit<U1>(Opcode::GetExec);
}

U32 IREmitter::GetVccLo() {
    return Emit<U32>(Opcode::GetVccLo);
}

U32 IREmitter::GetVccHi() {
    return Emit<U32>(Opcode::GetVccHi);
}

U32 IREmitter::GetM0() {
    return Emit<U32>(Opcode::GetM0);
}

void IREmitter::SetScc(const U1& value) {
    Emit<void>(Opcode::SetScc, value);
}

void IREmitter::SetExec(const U1& value) {
    Emit<void>(Opcode::SetExec, value);
}

void IREmitter::SetVccLo(const U32& value) {
    Emit<void>(Opcode::SetVccLo, value);
}

void IREmitter::SetVccHi(const U32& value) {
    Emit<void>(Opcode::SetVccHi, value);
}

void IREmitter::SetM0(const U32& value) {
    Emit<void>(Opcode::SetM0, value);
}

U32 IREmitter::GetPcLo(const U32& value) {
    return Emit<U32>(Opcode::GetPcLo, value);
}

// The constant conditions create no instruction. The others read the state at the insertion point,
// so the emitter must stand after the last write of SCC, EXEC or VCC that the branch should see.
// Of each pair the Scc1, Execnz or Vccnz form is the plain read, and its opposite adds a
// LogicalNot.
U1 IREmitter::Condition(IR::Condition condition) {
    switch (condition) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Execnz:
        return GetExec();
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Vccnz:
    case IR::Condition::Vccz: {
        // The lane's bit of the 64-bit VCC mask.
        const U32 lo = GetVccLo();
        // The low word has to be the first element, since it supplies bits 0 to 31 of the packed
        // mask.
        const U32 hi = GetVccHi();
        // InverseBallot picks the current lane's bit out of the mask: lane 33 gets bit 1 of the
        // high word.
        const U1 bit = InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
        return condition == IR::Condition::Vccnz ? bit : LogicalNot(bit);
    }
    }
    // Each enumerator returns above, so only a value cast from outside the enumeration arrives
    // here.
    UNREACHABLE_MSG("");
}

F32 IREmitter::GetAttribute(Attribute attribute, uint32_t component, uint32_t index) {
    return Emit<F32>(Opcode::GetAttribute, Value{attribute}, Imm32(component), Imm32(index));
}

U1 IREmitter::GetAttributeU1(Attribute attribute, uint32_t component) {
    return Emit<U1>(Opcode::GetAttributeU1, Value{attribute}, Imm32(component));
}

U32 IREmitter::GetAttributeU32(Attribute attribute, uint32_t component) {
    return Emit<U32>(Opcode::GetAttributeU32, Value{attribute}, Imm32(component));
}

// The value sits between the attribute and the component, so the component is operand 2 here but
// operand 1 in the reads.
void IREmitter::SetAttribute(Attribute attribute, const F32& value, uint32_t component) {
    Emit<void>(Opcode::SetAttribute, Value{attribute}, value, Imm32(component));
}

F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attribute_index,
                                       const U32& component) {
    return Emit<F32>(Opcode::GetTessGenericAttribute, vertex_index, attribute_index, component);
}

// The value comes first and there is no vertex index, unlike the two reads around it, which begin
// with the vertex.
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attribute_index,
                                       const U32& component) {
    Emit<void>(Opcode::SetTcsGenericAttribute, value, attribute_index, component);
}

F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attribute_index,
                                            const U32& component) {
    return Emit<F32>(Opcode::ReadTcsGenericOuputAttribute, vertex_index, attribute_index,
                     component);
}

F32 IREmitter::GetPatch(Patch patch) {
    return Emit<F32>(Opcode::GetPatch, Value{patch});
}

void IREmitter::SetPatch(Patch patch, const F32& value) {
    Emit<void>(Opcode::SetPatch, Value{patch}, value);
}

// The execution state is read just before the append and passed as an operand, so the instruction
// itself records whether its lane takes part.
U32 IREmitter::DataAppend(const U32& counter) {
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataAppend, counter, exec);
}

U32 IREmitter::DataConsume(const U32& counter) {
    // Emitted as its own instruction ahead of the consume, because an operand must exist before
    // its user.
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataConsume, counter, exec);
}

U32 IREmitter::LaneId() {
    return Emit<U32>(Opcode::LaneId);
}

U32 IREmitter::WarpId() {
    return Emit<U32>(Opcode::WarpId);
}

U32 IREmitter::QuadBroadcast(const U32& value, const U32& id) {
    return Emit<U32>(Opcode::QuadBroadcast, value, id);
}

U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Emit<U32>(Opcode::Shuffle, value, index);
}

U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Emit<U32>(Opcode::ShuffleXor, value, mask);
}

U32 IREmitter::ReadFirstLane(const U32& value) {
    return Emit<U32>(Opcode::ReadFirstLane, value);
}

U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Emit<U32>(Opcode::ReadLane, value, lane);
}

// The first operand is the value to be changed, the second the replacement for one lane; both are
// U32, so swapping them compiles.
U32 IREmitter::WriteLane(const U32& value, const U32& write_value, const U32& lane) {
    return Emit<U32>(Opcode::WriteLane, value, write_value, lane);
}

// The counterpart of InverseBallot: one bit per lane is gathered into a 64-bit mask.
U64 IREmitter::Ballot(const U1& bit) {
    return Emit<U64>(Opcode::Ballot, bit);
}

U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Emit<U32>(Opcode::BallotFindLsb, mask);
}

U1 IREmitter::GroupAny(const U1& value) {
    return Emit<U1>(Opcode::GroupAny, value);
}

} // namespace Shader::IR
