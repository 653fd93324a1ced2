// Image operations, the cube face, debug print, geometry output and the clock.
// The image methods test no operand types: the passes resolve them later.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

// Joins the image and the sampler into one value. It has no ImageInstInfo, so it goes through Emit
// and carries no flags word.
Value IREmitter::ImageHandle(const Value& image, const Value& sampler) {
    return Emit(Opcode::ImageHandle, image, sampler);
}

// The sampler is a separate operand here, next to the handle, while the other sampling methods
// take only a handle. The four addresses go in as they come, with no meaning given to them at this
// stage. As in the methods below, info travels in the flags word and not as an operand.
Value IREmitter::ImageSampleRaw(const Value& handle, const Value& sampler, const Value& address1,
                                const Value& address2, const Value& address3, const Value& address4,
                                ImageInstInfo info) {
    return EmitFlags(Opcode::ImageSampleRaw, info.Raw(), handle, sampler, address1, address2,
                     address3, address4);
}

// The third operand is a bias. ImageSampleExplicitLod has the level itself in that position, so
// the two opcodes must not be swapped without changing the operand too.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const Value& bias,
                                        const Value& offset, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageSampleImplicitLod, info.Raw(), handle, coords, bias, offset);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const Value& lod,
                                        const Value& offset, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageSampleExplicitLod, info.Raw(), handle, coords, lod, offset);
}

// The depth reference goes between the coordinates and the bias, which moves bias and offset one
// position back compared with ImageSampleImplicitLod. Code that reads operands by index has to
// allow for this.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const Value& dref, const Value& bias,
                                            const Value& offset, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageSampleDrefImplicitLod, info.Raw(), handle, coords, dref, bias,
                     offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const Value& dref, const Value& lod,
                                            const Value& offset, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageSampleDrefExplicitLod, info.Raw(), handle, coords, dref, lod,
                     offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             ImageInstInfo info) {
    return EmitFlags(Opcode::ImageGather, info.Raw(), handle, coords, offset);
}

// Here the depth reference comes last, after the offset, unlike in the two ImageSampleDref
// methods. The first three operands therefore match those of ImageGather.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const Value& dref, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageGatherDref, info.Raw(), handle, coords, offset, dref);
}

// Both lod and skip_mips are operands, so they may be computed by the shader; only info is fixed
// when the instruction is made.
Value IREmitter::ImageQueryDimensions(const Value& handle, const Value& lod, const Value& skip_mips,
                                      ImageInstInfo info) {
    return EmitFlags(Opcode::ImageQueryDimensions, info.Raw(), handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageQueryLod, info.Raw(), handle, coords);
}

// The derivatives go in as two values, x before y, and take the place of a bias or level. The
// level clamp is the last of the six operands.
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const Value& lod_clamp, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageGradient, info.Raw(), handle, coords, derivatives_dx,
                     derivatives_dy, offset, lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const Value& lod,
                           const Value& multisampling, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageRead, info.Raw(), handle, coords, lod, multisampling);
}

// The first four operands are those of ImageRead in the same order, and the colour follows them.
// The void form of EmitFlags is used because a write has no result to hand on.
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const Value& lod,
                           const Value& multisampling, const Value& color, ImageInstInfo info) {
    EmitFlags<void>(Opcode::ImageWrite, info.Raw(), handle, coords, lod, multisampling, color);
}

// One name serves as both the method and the opcode, so a new atomic needs a declaration in
// IREmitter and an enumerator in Opcode that are spelled alike. The macro expands to a complete
// definition, which is why its uses have no semicolon.
#define DUSKREND_IMAGE_ATOMIC(name)                                                                \
    Value IREmitter::name(const Value& handle, const Value& coords, const Value& value,            \
                          ImageInstInfo info) {                                                    \
        return EmitFlags(Opcode::name, info.Raw(), handle, coords, value);                         \
    }

DUSKREND_IMAGE_ATOMIC(ImageAtomicIAdd32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicSMin32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicUMin32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicSMax32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicUMax32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicFMax32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicFMin32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicInc32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicDec32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicAnd32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicOr32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicXor32)
DUSKREND_IMAGE_ATOMIC(ImageAtomicExchange32)

#undef DUSKREND_IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, ImageInstInfo info) {
    // Signedness changes which value is smaller: of 0xFFFFFFFF and 1, the signed form keeps
    // 0xFFFFFFFF, as it is -1, and the unsigned form keeps 1. The choice is made now, so the IR
    // holds only the specific opcode.
    return is_signed ? ImageAtomicSMin32(handle, coords, value, info)
                     : ImageAtomicUMin32(handle, coords, value, info);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, ImageInstInfo info) {
    return is_signed ? ImageAtomicSMax32(handle, coords, value, info)
                     : ImageAtomicUMax32(handle, coords, value, info);
}

// The new value goes before the one to compare with. Both are plain Values, so swapping them would
// still compile.
Value IREmitter::ImageAtomicCmpSwap32(const Value& handle, const Value& coords, const Value& value,
                                      const Value& compare, ImageInstInfo info) {
    return EmitFlags(Opcode::ImageAtomicCmpSwap32, info.Raw(), handle, coords, value, compare);
}

// The coordinates are one Value, and the face comes back as an F32 and not as an integer.
F32 IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Emit<F32>(Opcode::CubeFaceIndex, cube_coords);
}

// Neither this nor EmitPrimitive has an operand or a result; what counts is their place among the
// other instructions.
void IREmitter::EmitVertex() {
    Emit<void>(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Emit<void>(Opcode::EmitPrimitive);
}

U64 IREmitter::Memtime() {
    return Emit<U64>(Opcode::Memtime);
}

// The instruction has a fixed shape: the format and four slots, however many arguments there are.
// With two arguments, slots 0 and 1 hold them, slots 2 and 3 refer to Void instructions, and the
// flags word is 2.
void IREmitter::DebugPrint(const char* format, std::span<const Value> args) {
    constexpr size_t kMaxArgs = 4;
    // The loop below reads at most kMaxArgs arguments, so a fifth one would have no slot.
    ASSERT_MSG(args.size() <= kMaxArgs, "DebugPrint only supports up to {} format args", kMaxArgs);
    // Slots without an argument refer to Void instructions; the flags word
    // tells the backend how many slots are real.
    std::array<Value, kMaxArgs> slots;
    for (size_t slot = 0; slot < kMaxArgs; ++slot) {
        // The size test keeps args from being read past its end. The Void instructions are emitted
        // here, before DebugPrint, so they exist when it refers to them. An empty span gives four
        // of them.
        slots[slot] = slot < args.size() ? args[slot] : Emit(Opcode::Void);
    }
    // The flags word holds the argument count here, not an info structure as in the image methods.
    EmitFlags<void>(Opcode::DebugPrint, args.size(), Value{format}, slots[0], slots[1], slots[2],
                    slots[3]);
}

} // namespace Shader::IR
