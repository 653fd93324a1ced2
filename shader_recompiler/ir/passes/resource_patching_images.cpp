// Resource patching, image half: image and sampler bindings, FMask stand-ins, and the rewrite of
// image coordinates, levels and samples; raw sampling becomes the final sample, gather, gradient
// or texel-fetch operation with the format's number conversion and the sampler's de-gamma.
#include <bit>
#include <string_view>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/gpu_switches.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/sharp_readers.h"
#include "video_core/amdgpu/number_conversion.h"
#include "video_core/amdgpu/resource.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Going past one of these limits throws ResourceListFull. Both binding limits fit the 16-bit
// halves of the handle that PatchImageSharp packs.
constexpr size_t kMaxImageBindings = 64;
constexpr size_t kMaxSamplerBindings = 16;
constexpr size_t kMaxFmaskLocations = 8;

// T# types, as the descriptor stores them.
enum ViewType : uint32_t {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

// Serves the error messages: a value outside the enum yields a name instead of a second failure.
std::string_view ViewTypeName(uint32_t type) {
    switch (type) {
    case Invalid:
        return "Invalid";
    case Color1D:
        return "Color1D";
    case Color2D:
        return "Color2D";
    case Color3D:
        return "Color3D";
    case Cube:
        return "Cube";
    case Color1DArray:
        return "Color1DArray";
    case Color2DArray:
        return "Color2DArray";
    case Color2DMsaa:
        return "Color2DMsaa";
    case Color2DMsaaArray:
        return "Color2DMsaaArray";
    default:
        return "Unknown";
    }
}

uint32_t TsharpType(const std::array<uint32_t, 8>& tsharp) {
    return tsharp[3] >> 28;
}
// Six bits from bit 20 of dword 1; the number format is the four bits above them. A dword of
// 0x24A00000 gives data format 10 and number format 9.
uint32_t TsharpDataFormat(const std::array<uint32_t, 8>& tsharp) {
    return (tsharp[1] >> 20) & 0x3F;
}
uint32_t TsharpNumberFormat(const std::array<uint32_t, 8>& tsharp) {
    return (tsharp[1] >> 26) & 0xF;
}

// The type an instruction sees of a T# type under its array flag.
uint32_t ViewTypeOf(uint32_t type, bool array) {
    const bool msaa_off = Common::GuestMsaaOff();
    switch (type) {
    case Cube:
        return array ? Color2DArray : Cube;
    case Color1DArray:
        return array ? Color1DArray : Color1D;
    case Color2DArray:
        return array ? Color2DArray : Color2D;
    case Color2DMsaa:
        return msaa_off ? Color2D : Color2DMsaa;
    case Color2DMsaaArray:
        if (array) {
            return msaa_off ? Color2DArray : Color2DMsaaArray;
        }
        return msaa_off ? Color2D : Color2DMsaa;
    default:
        return type;
    }
}

bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

bool IsFmaskFormat(uint32_t data_format) {
    return data_format >= 44 && data_format <= 56;
}

// The cast carries the number across unchanged, so the two NumberConversion enums must keep the
// same values in the same order.
IR::NumberConversion ConversionOf(const std::array<uint32_t, 8>& tsharp) {
    const AmdGpu::ImageResource image{tsharp};
    return static_cast<IR::NumberConversion>(
        AmdGpu::MapNumberConversion(image.number_format(), image.data_format()));
}

// The T#'s channel selects as shuffle indices (0 zero, 1 one, 4-7 channel X-W), x first.
std::array<uint32_t, 4> StorageChannelSelects(const std::array<uint32_t, 8>& tsharp) {
    const uint32_t packed = AmdGpu::ImageResource{tsharp}.DstSelect();
    return {packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF, packed >> 24};
}

uint16_t LocationOf(const IR::Value& source) {
    return source.IsImmediate() ? kNoSharpLocation : SharpLocationFromSource(*source.InstPtr());
}

// The usage flags is_atomic, is_written and uses_texel_coords are left out because
// FindOrAddImageBinding merges them into the entry it finds. The mip fields are compared, so
// writes to two constant levels of one image get two bindings.
bool SameImageIdentity(const ImageBinding& a, const ImageBinding& b) {
    return a.sharp_dwords == b.sharp_dwords && a.sharp_locations == b.sharp_locations &&
           a.location_mask == b.location_mask && a.is_array == b.is_array &&
           a.mip_level == b.mip_level && a.mip_mode == b.mip_mode &&
           a.address_pattern == b.address_pattern;
}

// Here is_depth is part of the identity: one sampler used with and without comparison takes two
// slots.
bool SameSampler(const SamplerBinding& a, const SamplerBinding& b) {
    return a.sharp_dwords == b.sharp_dwords && a.sharp_locations == b.sharp_locations &&
           a.location_mask == b.location_mask && a.sampler_pattern == b.sampler_pattern &&
           a.pattern_location == b.pattern_location && a.is_depth == b.is_depth;
}

// Returns the index of an equal binding or appends a new one. A match ORs the usage flags in, so
// an entry can become written or atomic through a later instruction. Code that depends on those
// flags, such as PatchImageArgs, therefore needs the uses that share the entry to be registered
// first.
uint32_t FindOrAddImageBinding(Info& info, const ImageBinding& binding) {
    for (size_t i = 0; i < info.images.size(); ++i) {
        ImageBinding& existing = info.images[i];
        if (SameImageIdentity(existing, binding)) {
            existing.is_atomic |= binding.is_atomic;
            existing.is_written |= binding.is_written;
            existing.uses_texel_coords |= binding.uses_texel_coords;
            return static_cast<uint32_t>(i);
        }
    }
    // Checked after the search, so a full list still serves images it already holds; the 65th
    // distinct one throws.
    if (info.images.size() >= kMaxImageBindings) {
        throw ResourceListFull{fmt::format(
            "Shader {:#x} uses more than {} images: the image binding list is full", info.pgm_hash,
            kMaxImageBindings)};
    }
    info.images.push_back(binding);
    return static_cast<uint32_t>(info.images.size() - 1);
}

uint32_t FindOrAddSamplerBinding(Info& info, const SamplerBinding& binding) {
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        if (SameSampler(info.samplers[i], binding)) {
            return static_cast<uint32_t>(i);
        }
    }
    if (info.samplers.size() >= kMaxSamplerBindings) {
        throw ResourceListFull{fmt::format(
            "Shader {:#x} uses more than {} samplers: the sampler binding list is full",
            info.pgm_hash, kMaxSamplerBindings)};
    }
    info.samplers.push_back(binding);
    return static_cast<uint32_t>(info.samplers.size() - 1);
}

bool IsCompositeConstruct(Opcode op) {
    switch (op) {
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4:
        return true;
    default:
        return false;
    }
}

// Component `index` of a vector operand: the constituent of a composite, else an extract (the
// folding passes turn a composite of a load's components into the load itself).
IR::Value VectorComponent(IR::Inst& inst, size_t operand, size_t index) {
    const IR::Value vector = inst.Arg(operand);
    ASSERT_MSG(!vector.IsImmediate(), "Image operand {} of {} is not a vector", operand,
               inst.GetOpcode());
    const IR::Inst& producer = *vector.InstPtr();
    if (IsCompositeConstruct(producer.GetOpcode())) {
        ASSERT_MSG(index < producer.NumArgs(), "Component {} of a {}-component vector", index,
                   producer.NumArgs());
        return producer.Arg(index);
    }
    IR::IREmitter ir{inst};
    return ir.CompositeExtract(vector, index);
}

// The component of the coordinate operand (operand 1).
IR::Value CoordComponent(IR::Inst& inst, size_t index) {
    return VectorComponent(inst, 1, index);
}

// Records the level of a mip-level write (or storage read) on a device without load and store
// with a level of detail.
void RecordMipLevel(ImageBinding& binding, IR::Inst& inst, uint32_t view) {
    size_t component = 0;
    switch (view) {
    case Color1D:
        component = 1;
        break;
    case Color2D:
    case Color1DArray:
        component = 2;
        break;
    case Color3D:
    case Color2DArray:
    case Cube:
        component = 3;
        break;
    default:
        UNREACHABLE_MSG("Invalid image type {}", ViewTypeName(view));
    }
    const IR::Value level = CoordComponent(inst, component);
    // Mode 2 means the level is a constant kept in mip_level; mode 1 means it is known only when
    // the shader runs, and mip_level stays as it was. PatchImageArgs drops the level operand for
    // mode 2.
    if (level.IsImmediate()) {
        binding.mip_level = static_cast<uint8_t>(level.U32());
        binding.mip_mode = 2;
    } else {
        binding.mip_mode = 1;
    }
}

// Stand-ins of FMask accesses: every sample maps to its own fragment.
void PatchFmaskInstruction(Info& info, const DiscoveredUse& use,
                           const std::array<uint32_t, 8>& tsharp) {
    IR::Inst& inst = *use.inst;
    const Opcode op = inst.GetOpcode();
    // Checked ahead of the switch, so an FMask write or atomic stops with its own message.
    ASSERT_MSG(op != Opcode::ImageWrite && !IsImageAtomic(op),
               "FMask storage instructions are not supported");
    IR::IREmitter ir{inst};
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // Each hex digit is the fragment of one sample, eight samples per word. Sample 3 reads
        // digit 3 of 0x76543210, which is 3; sample 10 reads digit 2 of 0xFEDCBA98, which is 0xA.
        // The bit casts keep these patterns intact in float results.
        return inst.ReplaceUsesWith(
            ir.CompositeConstruct(ir.Imm32(std::bit_cast<float>(0x76543210u)),
                                  ir.Imm32(std::bit_cast<float>(0xFEDCBA98u))));
    case Opcode::ImageQueryDimensions: {
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(tsharp[2] & 0x3FFF),
                                                   ir.Imm32((tsharp[2] >> 14) & 0x3FFF),
                                                   ir.Imm32(1u), ir.Imm32(1u)));
        // An FMask given as a literal has no place to record.
        if (use.sharp_source_count == 0 || use.sharp_sources[0].IsImmediate()) {
            return;
        }
        const uint16_t location = LocationOf(use.sharp_sources[0]);
        // A known location returns before the limit is tested, so repeated queries of one FMask
        // take one slot.
        for (const uint16_t known : info.fmask_locations) {
            if (known == location) {
                return;
            }
        }
        if (info.fmask_locations.size() >= kMaxFmaskLocations) {
            throw ResourceListFull{fmt::format("Shader {:#x} queries more than {} FMasks",
                                               info.pgm_hash, kMaxFmaskLocations)};
        }
        info.fmask_locations.push_back(location);
        return;
    }
    case Opcode::ImageQueryLod:
        return inst.ReplaceUsesWith(ir.Imm32(1u));
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// Address register i of a raw sample: four per address vector, the last word alone.
IR::F32 ReadAddressRegister(IR::Inst& inst, uint32_t i) {
    if (i < 12) {
        return IR::F32{VectorComponent(inst, 2 + i / 4, i % 4)};
    }
    if (i == 12) {
        return IR::F32{inst.Arg(5)};
    }
    UNREACHABLE();
}

// The curve applies to the three colour channels; alpha is linear and passes through.
IR::Value ApplyDegamma(IR::IREmitter& ir, const IR::Value& value) {
    const auto channel = [&](uint32_t i) {
        return IR::SrgbToLinear(ir, IR::F32{ir.CompositeExtract(value, i)});
    };
    const IR::F32 r = channel(0), g = channel(1), b = channel(2);
    return ir.CompositeConstruct(r, g, b, ir.CompositeExtract(value, 3));
}

IR::Value ApplyWriteNumberConversionVec4(IR::IREmitter& ir, const IR::Value& value,
                                         IR::NumberConversion conversion) {
    // Leaves early so that the common case adds no extract and composite instructions.
    if (conversion == IR::NumberConversion::None) {
        return value;
    }
    std::array<IR::Value, 4> channels;
    for (uint32_t i = 0; i < 4; ++i) {
        channels[i] = IR::ApplyWriteNumberConversion(
            ir, IR::F32{ir.CompositeExtract(value, i)}, conversion);
    }
    return ir.CompositeConstruct(channels[0], channels[1], channels[2], channels[3]);
}

// First operand of the channel shuffles: index 0 picks 0.0 and index 1 picks 1.0, matching the
// zero and one selects of a T#. Indices 4-7 pick from the second operand; the last two slots are
// filler.
IR::Value ZeroOneConstants(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
}

// The signed 6-bit offset at `bit` of an immediate offset register.
uint32_t ImmediateOffset(uint32_t bits, uint32_t bit) {
    return static_cast<uint32_t>(static_cast<int32_t>((bits >> bit) << 26) >> 26);
}

// Turns a raw sample into its final operation. The address registers are packed with no gaps, and
// r is the cursor over them: offset, bias, reference, derivatives, coordinates, level, level
// clamp. A missing item takes no register, so the blocks below must keep this order and advance r
// by exactly what they read; otherwise later items come from the wrong register.
void PatchImageSampleArgs(IR::Inst& inst, Info& info, const ImageBinding& binding,
                          const std::array<uint32_t, 8>& tsharp) {
    // The handle must already be the one PatchImageSharp packed: image index in the low half,
    // sampler index in the high half.
    const uint32_t handle = inst.Arg(0).U32();
    // The sampler's contents are read while the shader is translated. Its bits 15 and 20 choose
    // which instructions are emitted, so the generated code fits only samplers that agree in them.
    const std::array<uint32_t, 4> ssharp = GetSamplerSharp(info.samplers[handle >> 16], info);
    const auto flags = inst.Flags<IR::ImageInstInfo>();
    const uint32_t view = ViewTypeOf(TsharpType(tsharp), binding.is_array != 0);
    IR::IREmitter ir{inst};
    uint32_t r = 0;
    IR::Value offset;
    if (flags.offsets) {
        const IR::Value reg = ReadAddressRegister(inst, r++);
        std::array<uint32_t, 3> fields{};
        size_t count = 0;
        // One packed register holds the offsets, one byte apart, in x, y, z order. An array layer
        // has no offset, so the array views use the same fields as the plain ones.
        switch (view) {
        case Color1D:
        case Color1DArray:
            fields = {0};
            count = 1;
            break;
        case Color2D:
        case Color2DArray:
        case Color2DMsaa:
            fields = {0, 8};
            count = 2;
            break;
        case Color3D:
            fields = {0, 8, 16};
            count = 3;
            break;
        default:
            UNREACHABLE();
        }
        std::array<IR::Value, 3> offsets;
        for (size_t i = 0; i < count; ++i) {
            if (reg.IsImmediate()) {
                // An immediate register may be typed as a float although it holds packed integers,
                // so its bits are reinterpreted, not converted.
                const uint32_t bits = reg.Type() == IR::Type::F32
                                          ? std::bit_cast<uint32_t>(reg.F32())
                                          : reg.U32();
                offsets[i] = ir.Imm32(ImmediateOffset(bits, fields[i]));
            } else {
                // A register computed at run time must be a bit cast from an integer; the packed
                // bits are taken from below the cast. The extract is signed, as in
                // ImmediateOffset.
                ASSERT(reg.InstPtr()->GetOpcode() == Opcode::BitCastF32U32);
                const IR::U32 bits{reg.InstPtr()->Arg(0)};
                offsets[i] = ir.BitFieldExtract(bits, ir.Imm32(fields[i]), ir.Imm32(6u), true);
            }
        }
        // A one-dimensional offset is passed as a scalar, not as a vector of one.
        offset = count == 1 ? offsets[0]
                            : ir.CompositeConstruct(std::span<const IR::Value>{offsets.data(),
                                                                               count});
    }
    IR::Value bias;
    if (flags.bias) {
        bias = ReadAddressRegister(inst, r++);
    }
    IR::Value dref;
    if (flags.compare) {
        dref = ReadAddressRegister(inst, r++);
    }
    IR::Value dx;
    IR::Value dy;
    if (flags.derivatives) {
        const auto regs = [&](uint32_t first, uint32_t count) -> IR::Value {
            if (count == 1) {
                return ReadAddressRegister(inst, first);
            }
            std::array<IR::Value, 3> parts;
            for (uint32_t i = 0; i < count; ++i) {
                parts[i] = ReadAddressRegister(inst, first + i);
            }
            return ir.CompositeConstruct(std::span<const IR::Value>{parts.data(), count});
        };
        // Number of derivatives per direction. Array layers have none, so the array views count
        // like the plain ones.
        uint32_t n = 0;
        switch (view) {
        case Color1D:
        case Color1DArray:
            n = 1;
            break;
        case Color2D:
        case Color2DArray:
        case Color2DMsaa:
            n = 2;
            break;
        case Color3D:
            n = 3;
            break;
        default:
            UNREACHABLE();
        }
        // All x derivatives come first, then all y derivatives. For a 2D view starting at register
        // 1, dx is registers 1-2, dy is registers 3-4, and the coordinates start at 5.
        dx = regs(r, n);
        dy = regs(r + n, n);
        r += 2 * n;
    }
    const bool msaa = view == Color2DMsaa || view == Color2DMsaaArray;
    const bool force_unnormalized = ((ssharp[0] >> 15) & 1) != 0;
    const bool unnormalized = force_unnormalized || flags.unnormalized;
    IR::Value dimensions;
    if (unnormalized != msaa) {
        dimensions = ir.ImageQueryDimensions(ir.Imm32(handle & 0xFFFF), ir.Imm32(0u),
                                             ir.Imm1(false), flags);
    }
    const auto convert = [&](const IR::F32& reg, uint32_t k) -> IR::Value {
        if (!msaa && !unnormalized) {
            return reg;
        }
        const IR::F32 size{ir.ConvertUToF(32, 32, ir.CompositeExtract(dimensions, k))};
        if (msaa) {
            // A texel fetch takes integer coordinates: a normalized 0.5 on a 256-wide image
            // becomes texel 128.
            return ir.ConvertFToU(32, unnormalized ? reg : IR::F32{ir.FPMul(reg, size)});
        }
        // The opposite direction for filtered images: texel position 128 on a 256-wide image
        // becomes 0.5.
        return ir.FPDiv(reg, size);
    };
    // Cubes reach this as Color2DArray views, so a cube sample must carry the array flag; a plain
    // Cube view stops in the switch below. The test looks at the T#'s own type, because a real 2D
    // array has the same view and must pass unchanged.
    const auto cube_coords = [&](const IR::Value& x, const IR::Value& y, const IR::F32& z) {
        if (TsharpType(tsharp) != Cube) {
            return ir.CompositeConstruct(x, y, z);
        }
        const IR::F32 one = ir.Imm32(1.0f);
        // The third register holds 8 * cube + face, while the array has six layers per cube.
        // Subtracting 2 * floor(z / 8) closes the gap: z = 10 is cube 1, face 2, and gives 10 - 2
        // = 8, which is 1 * 6 + 2.
        const IR::F32 layer =
            ir.FPFma(ir.FPFloor(ir.FPMul(z, ir.Imm32(0.125f))), ir.Imm32(-2.0f), z);
        return ir.CompositeConstruct(ir.FPSub(IR::F32{x}, one), ir.FPSub(IR::F32{y}, one), layer);
    };
    IR::Value coords;
    switch (view) {
    case Color1D:
        coords = convert(ReadAddressRegister(inst, r), 0);
        r += 1;
        break;
    case Color3D:
        coords = ir.CompositeConstruct(convert(ReadAddressRegister(inst, r), 0),
                                       convert(ReadAddressRegister(inst, r + 1), 1),
                                       convert(ReadAddressRegister(inst, r + 2), 2));
        r += 3;
        break;
    // The layer of a 1D array is an index: it is not scaled.
    case Color1DArray:
        coords = ir.CompositeConstruct(convert(ReadAddressRegister(inst, r), 0),
                                       ReadAddressRegister(inst, r + 1));
        r += 2;
        break;
    case Color2D:
    case Color2DMsaa:
        coords = ir.CompositeConstruct(convert(ReadAddressRegister(inst, r), 0),
                                       convert(ReadAddressRegister(inst, r + 1), 1));
        r += 2;
        break;
    // The layer or face number goes in unscaled, as for a 1D array.
    case Color2DArray:
        coords = cube_coords(convert(ReadAddressRegister(inst, r), 0),
                             convert(ReadAddressRegister(inst, r + 1), 1),
                             ReadAddressRegister(inst, r + 2));
        r += 3;
        break;
    default:
        UNREACHABLE();
    }
    IR::Value lod;
    // An explicit level uses up a register, while level_zero supplies a constant and leaves the
    // cursor alone.
    if (flags.lod) {
        ASSERT(!flags.lod_clamp);
        lod = ReadAddressRegister(inst, r++);
    } else if (flags.level_zero) {
        lod = ir.Imm32(0.0f);
    }
    const bool explicit_lod = flags.lod || flags.level_zero;
    IR::Value lod_clamp;
    if (flags.lod_clamp) {
        lod_clamp = ReadAddressRegister(inst, r++);
    }
    const IR::Value h{handle};
    IR::Value result;
    // The order of these tests matters. Multisampled images come first, because they cannot be
    // filtered through a sampler: they become a fetch of sample 0. Gather comes next, and the
    // plain samples are what is left.
    if (msaa) {
        result = ir.ImageRead(h, coords, {}, ir.Imm32(0u), flags);
    } else if (flags.gather) {
        result = flags.compare ? ir.ImageGatherDref(h, coords, offset, dref, flags)
                               : ir.ImageGather(h, coords, offset, flags);
    } else if (flags.derivatives) {
        result = ir.ImageGradient(h, coords, dx, dy, offset, lod_clamp, flags);
    } else if (flags.compare) {
        result = explicit_lod ? ir.ImageSampleDrefExplicitLod(h, coords, dref, lod, offset, flags)
                              : ir.ImageSampleDrefImplicitLod(h, coords, dref, bias, offset, flags);
    } else if (explicit_lod) {
        result = ir.ImageSampleExplicitLod(h, coords, lod, offset, flags);
    } else {
        result = ir.ImageSampleImplicitLod(h, coords, bias, offset, flags);
    }
    result = IR::ApplyReadNumberConversionVec4(ir, result, ConversionOf(tsharp));
    const bool force_degamma = ((ssharp[0] >> 20) & 1) != 0;
    const uint32_t data_format = TsharpDataFormat(tsharp);
    // Applied on top of the number conversion. The sampler's bit asks for it, but number format 9
    // is skipped unless the data format is 38 to 40.
    if (force_degamma && (TsharpNumberFormat(tsharp) != 9 ||
                          (data_format >= 38 && data_format <= 40))) {
        result = ApplyDegamma(ir, result);
    }
    inst.ReplaceUsesWith(result);
}

} // namespace

namespace {

// Whether another use of the same descriptor writes the image: then it is a storage image.
bool WrittenByAnyUse(const DiscoveredUse& use, const DiscoveredUseList& uses) {
    for (const DiscoveredUse& other : uses) {
        const Opcode op = other.inst->GetOpcode();
        if ((op == Opcode::ImageWrite || IsImageAtomic(op)) &&
            other.sharp_source_count == use.sharp_source_count &&
            other.sharp_sources == use.sharp_sources) {
            return true;
        }
    }
    return false;
}

} // namespace

// Registers the descriptors of one image use and writes the resulting handle into operand 0. It
// gathers the T# dwords, reads the actual T#, settles the mip handling, diverts FMasks, and only
// then adds bindings. The coordinates are left for PatchImageArgs, which needs this handle.
void PatchImageSharp(Info& info, const DiscoveredUse& use, const Profile& profile,
                     const DiscoveredUseList& uses) {
    IR::Inst& inst = *use.inst;
    const Opcode op = inst.GetOpcode();
    const auto flags = inst.Flags<IR::ImageInstInfo>();
    ImageBinding binding{};
    // A shorter descriptor leaves the remaining dwords at their initial values.
    const uint32_t count = use.sharp_source_count < 8 ? use.sharp_source_count : 8;
    for (uint32_t i = 0; i < count; ++i) {
        const IR::Value& source = use.sharp_sources[i];
        if (source.IsImmediate()) {
            binding.sharp_dwords[i] = source.U32();
        } else {
            binding.sharp_locations[i] = SharpLocationFromSource(*source.InstPtr());
            // Bit i tells a dword read from a location from a literal one. With dwords 0 and 1
            // located and the rest literal, the mask is 0x03.
            binding.location_mask |= static_cast<uint8_t>(1u << i);
        }
    }
    const bool atomic = IsImageAtomic(op);
    binding.is_depth = flags.compare;
    binding.is_array = flags.array;
    binding.is_r128 = flags.r128;
    binding.is_atomic = atomic;
    binding.is_written = atomic || op == Opcode::ImageWrite;
    const bool sampling = op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod;
    // Reads, writes, atomics and size queries count as texel users outright; a sample or level
    // query does so when it has offsets or unnormalized coordinates.
    binding.uses_texel_coords = !sampling || flags.offsets || flags.unnormalized;
    binding.address_pattern = use.address_pattern;
    const std::array<uint32_t, 8> tsharp = GetImageSharp(binding, info);
    const uint32_t type = TsharpType(tsharp);
    ASSERT(type != Invalid);
    // Storage reads of a level are recorded too: they need the per-mip image as writes do.
    const bool mip_access = op == Opcode::ImageWrite || atomic ||
                            (op == Opcode::ImageRead && WrittenByAnyUse(use, uses));
    // Must precede FindOrAddImageBinding, because the mip fields are part of the identity compared
    // there.
    if (mip_access && flags.lod && !profile.supports_image_load_store_lod) {
        RecordMipLevel(binding, inst, ViewTypeOf(type, flags.array));
    }
    // An FMask use ends here: its results are replaced by constants and it takes no image slot.
    if (IsFmaskFormat(TsharpDataFormat(tsharp))) {
        return PatchFmaskInstruction(info, use, tsharp);
    }
    const uint32_t image = FindOrAddImageBinding(info, binding);
    if (op != Opcode::ImageSampleRaw) {
        // Without a sampler the handle is the bare image index, so its upper half is zero.
        return inst.SetArg(0, IR::Value{image});
    }
    SamplerBinding sampler{};
    const uint32_t sampler_count = use.sampler_source_count < 4 ? use.sampler_source_count : 4;
    for (uint32_t i = 0; i < sampler_count; ++i) {
        const IR::Value& source = use.sampler_sources[i];
        if (source.IsImmediate()) {
            sampler.sharp_dwords[i] = source.U32();
        } else {
            sampler.sharp_locations[i] = SharpLocationFromSource(*source.InstPtr());
            sampler.location_mask |= static_cast<uint8_t>(1u << i);
        }
    }
    sampler.sampler_pattern = use.sampler_pattern;
    // The tested value is recorded for sampler pattern 4 alone; for other samplers the location
    // stays kNoSharpLocation.
    sampler.pattern_location =
        use.pattern_source.IsEmpty() ? kNoSharpLocation : LocationOf(use.pattern_source);
    sampler.is_depth = flags.compare;
    const uint32_t sampler_index = FindOrAddSamplerBinding(info, sampler);
    // Image 5 with sampler 2 gives 0x00020005.
    inst.SetArg(0, IR::Value{image | sampler_index << 16});
}

// Rewrites the operands of a use that already has its handle. Size queries leave early since they
// have no coordinates to rewrite, and raw samples go to PatchImageSampleArgs. For the rest,
// operand 1 packs the coordinates, then a level or sample number, and is split up here.
void PatchImageArgs(IR::Inst& inst, Info& info) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::ImageQueryDimensions) {
        return;
    }
    const uint32_t handle = inst.Arg(0).U32();
    const ImageBinding& binding = info.images[handle & 0xFFFF];
    // A written image is bound as a storage image, which Vulkan does not sample.
    if ((op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod) && binding.is_written) {
        throw UnsupportedResourceUse{fmt::format(
            "Shader {:#x} samples an image it also writes: a storage image cannot be sampled",
            info.pgm_hash)};
    }
    const std::array<uint32_t, 8> tsharp = GetImageSharp(binding, info);
    if (op == Opcode::ImageSampleRaw) {
        return PatchImageSampleArgs(inst, info, binding, tsharp);
    }
    auto flags = inst.Flags<IR::ImageInstInfo>();
    const uint32_t view = ViewTypeOf(TsharpType(tsharp), binding.is_array != 0);
    IR::IREmitter ir{inst};
    const auto c = [&](size_t i) { return CoordComponent(inst, i); };
    IR::Value coords;
    IR::Value level;
    IR::Value sample;
    // The component after the coordinates is taken even when the instruction has no level, so a
    // composite coordinate vector must include it: four components for Color3D.
    switch (view) {
    case Color1D:
        coords = c(0);
        level = c(1);
        break;
    case Color2D:
    case Color1DArray:
        coords = ir.CompositeConstruct(c(0), c(1));
        level = c(2);
        break;
    case Color3D:
    case Color2DArray:
    case Cube:
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        level = c(3);
        break;
    case Color2DMsaaArray:
        ASSERT(!flags.lod);
        coords = ir.CompositeConstruct(c(0), c(1), c(2));
        sample = c(3);
        break;
    case Color2DMsaa:
        coords = ir.CompositeConstruct(c(0), c(1));
        sample = c(2);
        // With the level flag set, the level sits in component 2 and pushes the sample number to
        // component 3. Only a constant zero level is accepted. The flag is then cleared on the
        // instruction as well, so no level operand is passed on.
        if (flags.lod) {
            const IR::Value mip = c(2);
            if (!mip.IsImmediate() || mip.U32() != 0) {
                UNREACHABLE_MSG(
                    "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
            }
            LOG_WARNING("Render.Recompiler",
                        "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                        "skipping LoD");
            sample = c(3);
            flags.lod = 0;
            inst.SetFlags(flags.Raw());
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown image type {}", ViewTypeName(view));
    }
    // In mode 2 the binding itself names the level, so the instruction must not carry it a second
    // time.
    const IR::Value lod = flags.lod && binding.mip_mode != 2 ? level : IR::Value{};
    if (op == Opcode::ImageRead) {
        IR::Value result = ir.ImageRead(inst.Arg(0), coords, lod, sample, flags);
        // Vulkan requires an identity swizzle on storage image views, so the T#'s channel selects
        // are applied in the shader. Selects 6, 5, 4, 7 exchange x and z.
        if (binding.is_written) {
            const std::array<uint32_t, 4> s = StorageChannelSelects(tsharp);
            result = ir.CompositeShuffle(ZeroOneConstants(ir), result, s[0], s[1], s[2], s[3]);
        }
        result = IR::ApplyReadNumberConversionVec4(ir, result, ConversionOf(tsharp));
        return inst.ReplaceUsesWith(result);
    }
    if (op == Opcode::ImageWrite) {
        // Operand 1 can be overwritten now because the coordinates, level and sample were all
        // taken from it above.
        inst.SetArg(1, coords);
        inst.SetArg(2, lod);
        inst.SetArg(3, sample);
        IR::Value value = inst.Arg(4);
        if (binding.is_written) {
            const std::array<uint32_t, 4> s = StorageChannelSelects(tsharp);
            std::array<uint32_t, 4> order{0, 0, 0, 0};
            // Inverts the selects: stored channel k receives the component i that reads back from
            // it. Selects 5, 6, 7, 4 give the order 7, 4, 5, 6. If two components select the same
            // channel, the first wins; a channel nobody selects keeps index 0 and is written as
            // 0.0. Selects 4, 4, 4, 1 therefore give 4, 0, 0, 0.
            for (uint32_t k = 0; k < 4; ++k) {
                for (uint32_t i = 0; i < 4; ++i) {
                    if (s[i] == 4 + k) {
                        order[k] = 4 + i;
                        break;
                    }
                }
            }
            value = ir.CompositeShuffle(ZeroOneConstants(ir), value, order[0], order[1],
                                        order[2], order[3]);
        }
        inst.SetArg(4, ApplyWriteNumberConversionVec4(ir, value, ConversionOf(tsharp)));
        return;
    }
    // Level-of-detail queries and atomics take the coordinates only.
    inst.SetArg(1, coords);
}

} // namespace Shader::Optimization
