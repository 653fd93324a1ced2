// Shared, constant and buffer memory and the buffer atomics.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

namespace {

// The result is the entire flags word of a shared-memory instruction: 1 when is_gds is set,
// otherwise 0. Every shared load, store and atomic below passes it, which keeps one opcode usable
// for both cases.
constexpr uint64_t Gds(bool is_gds) {
    return is_gds ? 1 : 0;
}

// Picks the 32- or 64-bit form by the exact data type; Void when neither.
constexpr Opcode Pick(Type type, Opcode op32, Opcode op64) {
    // Void leaves the failure to the caller, as it is also what a floating-point type of the right
    // size gets: F32 is not U32, so it is not accepted.
    return type == Type::U32 ? op32 : type == Type::U64 ? op64 : Opcode::Void;
}

} // namespace

// The result is a plain Value because its type changes with bit_size. The size is an ordinary C++
// argument that picks an opcode now, while the address is an operand and may be computed by the
// shader.
Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& address, bool is_gds) {
    switch (bit_size) {
    case 16:
        return EmitFlags(Opcode::LoadSharedU16, Gds(is_gds), address);
    case 32:
        return EmitFlags(Opcode::LoadSharedU32, Gds(is_gds), address);
    case 64:
        return EmitFlags(Opcode::LoadSharedU64, Gds(is_gds), address);
    default:
        // Sizes other than 16, 32 and 64 have no opcode, 8 included.
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The signature has value before address, but the instruction gets the address first, as in
// LoadShared. Code that reads the operands by index has to follow the order used here.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds) {
    switch (bit_size) {
    case 16:
        EmitFlags<void>(Opcode::WriteSharedU16, Gds(is_gds), address, value);
        break;
    case 32:
        EmitFlags<void>(Opcode::WriteSharedU32, Gds(is_gds), address, value);
        break;
    case 64:
        EmitFlags<void>(Opcode::WriteSharedU64, Gds(is_gds), address, value);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The shared atomics pick their width by the data; a type outside U32/U64
// names the public method in the failure.
#define DUSKREND_SHARED_ATOMIC(op32, op64)                                                         \
    const Opcode op = Pick(data.Type(), Opcode::op32, Opcode::op64);                               \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(data.Type());                                                     \
    }                                                                                              \
    return EmitFlags<U32U64>(op, Gds(is_gds), address, data)

// The macro reads address, data and is_gds by name. Data of type U64 gives SharedAtomicIAdd64. The
// address is a U32 for both widths and has no influence on the choice.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds) {
    DUSKREND_SHARED_ATOMIC(SharedAtomicIAdd32, SharedAtomicIAdd64);
}

U32U64 IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds) {
    DUSKREND_SHARED_ATOMIC(SharedAtomicISub32, SharedAtomicISub64);
}

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // The braces are needed. Each use of the macro is several statements that declare a local
    // called op and end in a return, so without a block of its own the condition would cover only
    // the first statement and the second use would declare op again.
    if (is_signed) {
        DUSKREND_SHARED_ATOMIC(SharedAtomicSMin32, SharedAtomicSMin64);
    }
    // Reached only for unsigned data, since the block above leaves the method on every path that
    // emits. Of 0xFFFFFFFF and 1 this form keeps 1, the signed one 0xFFFFFFFF.
    DUSKREND_SHARED_ATOMIC(SharedAtomicUMin32, SharedAtomicUMin64);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // The same structure as in SharedAtomicIMin, with the block keeping the two uses of the macro
    // apart.
    if (is_signed) {
        DUSKREND_SHARED_ATOMIC(SharedAtomicSMax32, SharedAtomicSMax64);
    }
    DUSKREND_SHARED_ATOMIC(SharedAtomicUMax32, SharedAtomicUMax64);
}

U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds) {
    DUSKREND_SHARED_ATOMIC(SharedAtomicAnd32, SharedAtomicAnd64);
}

U32U64 IREmitter::SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds) {
    DUSKREND_SHARED_ATOMIC(SharedAtomicOr32, SharedAtomicOr64);
}

U32U64 IREmitter::SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds) {
    DUSKREND_SHARED_ATOMIC(SharedAtomicXor32, SharedAtomicXor64);
}

#undef DUSKREND_SHARED_ATOMIC

// Written out because the macro emits only an address and one data operand, and this needs the
// comparison value as a third. The width is taken from data, and compare goes in last.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& compare,
                                      bool is_gds) {
    const Opcode op =
        Pick(data.Type(), Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(data.Type());
    }
    return EmitFlags<U32U64>(op, Gds(is_gds), address, data, compare);
}

// The 32-bit form takes a wrap operand after the address, while SharedAtomicInc64 has the address
// alone. The two therefore differ in operand count and not just in width, and are separate methods
// instead of one that picks by type.
U32 IREmitter::SharedAtomicInc32(const U32& address, const U32& wrap, bool is_gds) {
    return EmitFlags<U32>(Opcode::SharedAtomicInc32, Gds(is_gds), address, wrap);
}

U64 IREmitter::SharedAtomicInc64(const U32& address, bool is_gds) {
    return EmitFlags<U64>(Opcode::SharedAtomicInc64, Gds(is_gds), address);
}

// Mirrors the increment pair: a wrap operand in the 32-bit form only.
U32 IREmitter::SharedAtomicDec32(const U32& address, const U32& wrap, bool is_gds) {
    return EmitFlags<U32>(Opcode::SharedAtomicDec32, Gds(is_gds), address, wrap);
}

U64 IREmitter::SharedAtomicDec64(const U32& address, bool is_gds) {
    return EmitFlags<U64>(Opcode::SharedAtomicDec64, Gds(is_gds), address);
}

// Goes through Emit without a flags word, whereas ReadConstBuffer carries one.
U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    return Emit<U32>(Opcode::ReadConst, base, offset);
}

// The caller supplies the flags word as a raw number; it does not come from a BufferInstInfo as in
// the buffer methods below.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, uint64_t flags) {
    return EmitFlags<U32>(Opcode::ReadConstBuffer, flags, handle, index);
}

// Each of the next three methods has a fixed width and so returns a typed value. The info
// structure is packed by Raw() into the flags word, and only the handle and the address are
// operands.
U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U8>(Opcode::LoadBufferU8, info.Raw(), handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U16>(Opcode::LoadBufferU16, info.Raw(), handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return EmitFlags<U64>(Opcode::LoadBufferU64, info.Raw(), handle, address);
}

// Returns a plain Value because the result has one to four components, depending on num_dwords.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // The position in the table is the number of dwords minus one, so the entries must stay in
    // rising order.
    static constexpr Opcode kOps[] = {Opcode::LoadBufferU32, Opcode::LoadBufferU32x2,
                                      Opcode::LoadBufferU32x3, Opcode::LoadBufferU32x4};
    // Has to come before the table is indexed: 0 would read the entry before the first one, and 5
    // the entry after the last.
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    // For three dwords the index is 2, which is LoadBufferU32x3.
    return EmitFlags(kOps[num_dwords - 1], info.Raw(), handle, address);
}

// Apart from the opcodes it matches LoadBufferU32. The split lets the IR say whether the loaded
// dwords are floats or integers.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    static constexpr Opcode kOps[] = {Opcode::LoadBufferF32, Opcode::LoadBufferF32x2,
                                      Opcode::LoadBufferF32x3, Opcode::LoadBufferF32x4};
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    return EmitFlags(kOps[num_dwords - 1], info.Raw(), handle, address);
}

// Takes no dword count, unlike LoadBufferF32, so there is a single opcode and nothing to check.
Value IREmitter::LoadBufferFormatF32(const Value& handle, const Value& address,
                                     BufferInstInfo info) {
    return EmitFlags(Opcode::LoadBufferFormatF32, info.Raw(), handle, address);
}

// The stored data is the last operand in each of the store methods, after the handle and the
// address that the loads have too. Stores use the void form of EmitFlags, as there is no result.
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    EmitFlags<void>(Opcode::StoreBufferU8, info.Raw(), handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    EmitFlags<void>(Opcode::StoreBufferU16, info.Raw(), handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    EmitFlags<void>(Opcode::StoreBufferU64, info.Raw(), handle, address, data);
}

// Data is a plain Value because its shape goes with num_dwords, which alone picks the opcode.
// Callers have to keep the two in step.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    static constexpr Opcode kOps[] = {Opcode::StoreBufferU32, Opcode::StoreBufferU32x2,
                                      Opcode::StoreBufferU32x3, Opcode::StoreBufferU32x4};
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    EmitFlags<void>(kOps[num_dwords - 1], info.Raw(), handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    static constexpr Opcode kOps[] = {Opcode::StoreBufferF32, Opcode::StoreBufferF32x2,
                                      Opcode::StoreBufferF32x3, Opcode::StoreBufferF32x4};
    // The same range as for the loads, tested before the lookup for the same reason.
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    EmitFlags<void>(kOps[num_dwords - 1], info.Raw(), handle, address, data);
}

void IREmitter::StoreBufferFormatF32(const Value& handle, const Value& address, const Value& data,
                                     BufferInstInfo info) {
    EmitFlags<void>(Opcode::StoreBufferFormatF32, info.Raw(), handle, address, data);
}

// The value is an untyped Value here, not a U32U64 as in the shared atomics, so the signature does
// not limit its type and the test for Void does. An F32 value, for example, ends in the failure.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    const Opcode op = Pick(value.Type(), Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicIAdd64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
    return EmitFlags(op, info.Raw(), handle, address, value);
}

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    // Signedness is settled first and the width second, giving four possible opcodes. Both
    // branches return Void for the same types, so a single test afterwards is enough.
    const Opcode op =
        is_signed ? Pick(value.Type(), Opcode::BufferAtomicSMin32, Opcode::BufferAtomicSMin64)
                  : Pick(value.Type(), Opcode::BufferAtomicUMin32, Opcode::BufferAtomicUMin64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
    return EmitFlags(op, info.Raw(), handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    // Signedness decides which value is larger: of 0xFFFFFFFF and 1, the signed form keeps 1 and
    // the unsigned one 0xFFFFFFFF.
    const Opcode op =
        is_signed ? Pick(value.Type(), Opcode::BufferAtomicSMax32, Opcode::BufferAtomicSMax64)
                  : Pick(value.Type(), Opcode::BufferAtomicUMax32, Opcode::BufferAtomicUMax64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
    return EmitFlags(op, info.Raw(), handle, address, value);
}

// From here on the atomics have a single 32-bit opcode each, so the type of the value is not
// looked at. A 64-bit variant would need the choice by type that BufferAtomicIAdd makes.
Value IREmitter::BufferAtomicISub32(const Value& handle, const Value& address, const Value& value,
                                    BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicISub32, info.Raw(), handle, address, value);
}

// A method of its own, because Pick in BufferAtomicIMin knows only the integer types.
Value IREmitter::BufferAtomicFMin32(const Value& handle, const Value& address, const Value& value,
                                    BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFMin32, info.Raw(), handle, address, value);
}

Value IREmitter::BufferAtomicFMax32(const Value& handle, const Value& address, const Value& value,
                                    BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFMax32, info.Raw(), handle, address, value);
}

// The wrap operand is a typed U32, in the position where the other atomics have their value.
Value IREmitter::BufferAtomicInc32(const Value& handle, const Value& address, const U32& wrap,
                                   BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicInc32, info.Raw(), handle, address, wrap);
}

Value IREmitter::BufferAtomicDec32(const Value& handle, const Value& address, const U32& wrap,
                                   BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicDec32, info.Raw(), handle, address, wrap);
}

Value IREmitter::BufferAtomicAnd32(const Value& handle, const Value& address, const Value& value,
                                   BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicAnd32, info.Raw(), handle, address, value);
}

Value IREmitter::BufferAtomicOr32(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicOr32, info.Raw(), handle, address, value);
}

Value IREmitter::BufferAtomicXor32(const Value& handle, const Value& address, const Value& value,
                                   BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicXor32, info.Raw(), handle, address, value);
}

// Replaces the stored dword without a condition; the two CmpSwap methods below take a comparison
// value as well.
Value IREmitter::BufferAtomicSwap32(const Value& handle, const Value& address, const Value& value,
                                    BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicSwap32, info.Raw(), handle, address, value);
}

// The new value goes before the comparison value, the same order as in SharedAtomicCmpSwap and
// ImageAtomicCmpSwap32. Both are plain Values, so swapping them would go unnoticed by the
// compiler.
Value IREmitter::BufferAtomicCmpSwap32(const Value& handle, const Value& address,
                                       const Value& value, const Value& compare,
                                       BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicCmpSwap32, info.Raw(), handle, address, value, compare);
}

// Same operands as the integer form. Only the opcode says that the comparison is between floats,
// so the caller has to choose the right method.
Value IREmitter::BufferAtomicFCmpSwap32(const Value& handle, const Value& address,
                                        const Value& value, const Value& compare,
                                        BufferInstInfo info) {
    return EmitFlags(Opcode::BufferAtomicFCmpSwap32, info.Raw(), handle, address, value, compare);
}

} // namespace Shader::IR
