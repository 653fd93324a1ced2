// Image instructions (MIMG): sampling, gathers, loads, stores, atomics and the two queries. The
// translation is syntactic: the T# and S# go in as raw dwords, sampling addresses as the raw
// registers and the options as the ImageInstInfo word; image patching resolves the rest.
#include <bit>
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// Bit positions within the instruction's control word. DMASK takes four bits, 8 to 11, and each of
// the other fields is one bit.
constexpr uint32_t kMimgDmask = 8;
constexpr uint32_t kMimgUnorm = 12;
constexpr uint32_t kMimgGlc = 13;
constexpr uint32_t kMimgDa = 14;
constexpr uint32_t kMimgR128 = 15;

bool MimgBit(const GcnInstruction& inst, uint32_t bit) {
    return ((inst.control >> bit) & 1) != 0;
}

// One bit per component, x in bit 0 up to w in bit 3. Gathers read it as a component choice and
// not as a write mask.
uint32_t MimgDmask(const GcnInstruction& inst) {
    return static_cast<uint32_t>(inst.control >> kMimgDmask) & 0xF;
}

// The image operation a MIMG opcode is translated by.
enum class ImageForm : uint8_t {
    // Covers both an opcode from another encoding and an image opcode with no translation;
    // EmitVectorImage tells them apart by the encoding.
    Missing,
    Sample,
    Gather,
    Load,
    Store,
    Resinfo,
    GetLod,
    Atomic,
};

// Sorts by operation alone. Variants with offsets, bias, compare or a fixed level share a form,
// since TranslateSampleOrGather takes those differences from the modifier bits.
ImageForm FormOf(GcnOpcode op) {
    using Op = GcnOpcode;
    switch (op) {
    case Op::IMAGE_SAMPLE:
    case Op::IMAGE_SAMPLE_D:
    case Op::IMAGE_SAMPLE_L:
    case Op::IMAGE_SAMPLE_B:
    case Op::IMAGE_SAMPLE_LZ:
    case Op::IMAGE_SAMPLE_C:
    case Op::IMAGE_SAMPLE_C_LZ:
    case Op::IMAGE_SAMPLE_O:
    case Op::IMAGE_SAMPLE_D_O:
    case Op::IMAGE_SAMPLE_L_O:
    case Op::IMAGE_SAMPLE_B_O:
    case Op::IMAGE_SAMPLE_LZ_O:
    case Op::IMAGE_SAMPLE_C_O:
    case Op::IMAGE_SAMPLE_C_LZ_O:
    case Op::IMAGE_SAMPLE_CD:
        return ImageForm::Sample;
    case Op::IMAGE_GATHER4:
    case Op::IMAGE_GATHER4_L:
    case Op::IMAGE_GATHER4_LZ:
    case Op::IMAGE_GATHER4_C:
    case Op::IMAGE_GATHER4_C_LZ:
    case Op::IMAGE_GATHER4_O:
    case Op::IMAGE_GATHER4_LZ_O:
    case Op::IMAGE_GATHER4_C_O:
    case Op::IMAGE_GATHER4_C_LZ_O:
        return ImageForm::Gather;
    case Op::IMAGE_LOAD:
    // The MIP variants share the form of the plain ones and are told apart again by opcode, when
    // the translator sets info.lod.
    case Op::IMAGE_LOAD_MIP:
        return ImageForm::Load;
    case Op::IMAGE_STORE:
    case Op::IMAGE_STORE_MIP:
        return ImageForm::Store;
    case Op::IMAGE_GET_RESINFO:
        return ImageForm::Resinfo;
    case Op::IMAGE_GET_LOD:
        return ImageForm::GetLod;
    case Op::IMAGE_ATOMIC_SWAP:
    case Op::IMAGE_ATOMIC_CMPSWAP:
    case Op::IMAGE_ATOMIC_ADD:
    case Op::IMAGE_ATOMIC_SMIN:
    case Op::IMAGE_ATOMIC_UMIN:
    case Op::IMAGE_ATOMIC_SMAX:
    case Op::IMAGE_ATOMIC_UMAX:
    case Op::IMAGE_ATOMIC_AND:
    case Op::IMAGE_ATOMIC_OR:
    case Op::IMAGE_ATOMIC_XOR:
    case Op::IMAGE_ATOMIC_INC:
    case Op::IMAGE_ATOMIC_DEC:
    case Op::IMAGE_ATOMIC_FMIN:
    case Op::IMAGE_ATOMIC_FMAX:
        return ImageForm::Atomic;
    default:
        return ImageForm::Missing;
    }
}

// The fields every form reads: the T# pair as the image handle, VADDR, VDATA and the info word.
struct ImageOperands {
    IR::Value handle;
    // First of a run of consecutive registers; how far the run is read depends on the form.
    IR::VectorReg vaddr;
    IR::VectorReg vdata;
    // Holds just the array and r128 flags at first. Forms with further options add them before the
    // word is passed to the IR call.
    IR::ImageInstInfo info;
};

ImageOperands ReadImageOperands(Translator& t, const GcnInstruction& inst) {
    IR::ImageInstInfo info{};
    info.array = MimgBit(inst, kMimgDa);
    info.r128 = MimgBit(inst, kMimgR128);
    // The resource field counts in groups of four scalar registers, so a code of 2 means the
    // descriptor starts at s8.
    const IR::ScalarReg srsrc{inst.src[2].code * 4};
    const auto quad = [&](IR::ScalarReg first) {
        return t.ir.CompositeConstruct(t.ir.GetScalarReg(first), t.ir.GetScalarReg(first + 1),
                                       t.ir.GetScalarReg(first + 2), t.ir.GetScalarReg(first + 3));
    };
    const IR::Value low = quad(srsrc);
    // A 128-bit T# ends after four dwords, and the registers behind it may hold something
    // unrelated. They are not read, and an empty value stands for the upper half.
    const IR::Value high = info.r128 ? IR::Value{} : quad(srsrc + 4);
    return {t.ir.ImageHandle(low, high), IR::VectorReg{inst.src[0].code},
            IR::VectorReg{inst.dst[0].code}, info};
}

// Writes the DMASK-selected components of `result` to consecutive registers from VDATA.
void WriteDmask(Translator& t, IR::VectorReg vdata,
                const IR::Value& result, uint32_t mask, bool as_float) {
    // The register index advances apart from the component index, so selected components are
    // packed without gaps. A mask of 1010 binary puts y in VDATA and w in VDATA + 1.
    int next = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (((mask >> i) & 1) == 0) {
            continue;
        }
        const IR::Value component = t.ir.CompositeExtract(result, i);
        // The flag must match the type of the components in the result, as they are wrapped as F32
        // or U32 without a conversion here.
        if (as_float) {
            t.ir.SetVectorReg(vdata + next, IR::F32{component});
        } else {
            t.ir.SetVectorReg(vdata + next, IR::U32{component});
        }
        ++next;
    }
}

// Reads four registers regardless of the image's dimension, which is not looked at during this
// translation.
IR::Value IntegerAddress(Translator& t, IR::VectorReg vaddr) {
    return t.ir.CompositeConstruct(t.ir.GetVectorReg(vaddr), t.ir.GetVectorReg(vaddr + 1),
                                   t.ir.GetVectorReg(vaddr + 2), t.ir.GetVectorReg(vaddr + 3));
}

void TranslateSampleOrGather(Translator& t, const GcnInstruction& inst, bool gather) {
    const uint32_t modifiers = GcnControl::MimgModifiers(inst.control);
    const uint32_t dmask = MimgDmask(inst);
    const bool compare = (modifiers & GcnControl::MimgCompare) != 0;
    if (gather) {
        // For a gather the mask names the one component to fetch from the texels, so exactly one
        // bit has to be set.
        ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
        // A depth-compare gather must select the first component.
        ASSERT(!compare || (dmask & 1) != 0);
    }
    ImageOperands op = ReadImageOperands(t, inst);
    const IR::ScalarReg ssamp{inst.src[3].code * 4};
    const IR::Value sampler = t.ir.CompositeConstruct(
        t.ir.GetScalarReg(ssamp), t.ir.GetScalarReg(ssamp + 1), t.ir.GetScalarReg(ssamp + 2),
        t.ir.GetScalarReg(ssamp + 3));
    // A reference, so the options set below reach the ImageSampleRaw call through op.info as well.
    IR::ImageInstInfo& info = op.info;
    info.compare = compare;
    info.bias = (modifiers & GcnControl::MimgBias) != 0;
    info.lod_clamp = (modifiers & GcnControl::MimgLodClamp) != 0;
    info.level_zero = (modifiers & GcnControl::MimgLevelZero) != 0;
    info.lod = (modifiers & GcnControl::MimgLod) != 0;
    info.offsets = (modifiers & GcnControl::MimgOffset) != 0;
    // The coarse derivatives of IMAGE_SAMPLE_CD are given as the fine ones of IMAGE_SAMPLE_D.
    const uint32_t derivative_bits =
        GcnControl::MimgDerivative | GcnControl::MimgCoarseDerivative;
    // Gathers have this flag cleared whatever the modifier bits say, which also keeps six
    // derivative words out of the address count below.
    info.derivatives = !gather && (modifiers & derivative_bits) != 0;
    info.unnormalized = MimgBit(inst, kMimgUnorm);
    info.gather = gather;
    if (gather) {
        // The position of the single mask bit is the component number: 0100 binary gives 2, which
        // is z.
        info.gather_component = static_cast<uint32_t>(std::countr_zero(dmask)) & 3;
    }
    // Just the low 16 bits of the program counter are kept, so instructions whose values differ by
    // a multiple of 0x10000 share the same tag.
    info.pc_low = t.pc & 0xFFFF;
    // Four base words, plus one each for offset, compare and bias and six for derivatives. The
    // largest sum is 4 + 3 + 6 = 13, which matches positions 0 to 12 read below. A new address
    // word must be counted here and may need a wider layout.
    const uint32_t count = 4 + info.offsets + info.compare + info.bias + 6 * info.derivatives;
    // Positions past the count give 0.0 and leave the register unread, as it may hold unrelated
    // data. A plain sample has a count of 4, so words 4 to 12 are zeros.
    const auto word = [&](uint32_t position) -> IR::Value {
        if (position >= count) {
            return t.ir.Imm32(0.0f);
        }
        return t.ir.GetVectorReg<IR::F32>(op.vaddr + static_cast<int>(position));
    };
    const auto vec4 = [&](uint32_t first) {
        // Declared one after another so the register reads are emitted from x to w; as call
        // arguments their order would be up to the compiler.
        const IR::Value x = word(first), y = word(first + 1), z = word(first + 2),
                        w = word(first + 3);
        return t.ir.CompositeConstruct(x, y, z, w);
    };
    const IR::Value a0 = vec4(0);
    const IR::Value a1 = vec4(4);
    const IR::Value a2 = vec4(8);
    const IR::Value a3 = word(12);
    const IR::Value result = t.ir.ImageSampleRaw(op.handle, sampler, a0, a1, a2, a3, info);
    if (gather) {
        // All four gathered values are written, because DMASK was already used up as the component
        // choice.
        for (int i = 0; i < 4; ++i) {
            t.ir.SetVectorReg(op.vdata + i, IR::F32{t.ir.CompositeExtract(result, i)});
        }
        return;
    }
    if (!compare) {
        return WriteDmask(t, op.vdata, result, dmask, true);
    }
    // One compared value stands for x, y and z; w reads 1.0.
    const IR::F32 compared{t.ir.CompositeExtract(result, 0)};
    // Packed as in WriteDmask, with w replaced: a mask of 1001 binary writes the compared value to
    // VDATA and 1.0 to VDATA + 1.
    int next = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (((dmask >> i) & 1) == 0) {
            continue;
        }
        t.ir.SetVectorReg(op.vdata + next, i == 3 ? t.ir.Imm32(1.0f) : compared);
        ++next;
    }
}

void TranslateLoad(Translator& t, const GcnInstruction& inst) {
    ImageOperands op = ReadImageOperands(t, inst);
    // The flag marks that the address includes a mip level. The address registers are read in the
    // same way in both cases.
    op.info.lod = inst.opcode == GcnOpcode::IMAGE_LOAD_MIP;
    const IR::Value address = IntegerAddress(t, op.vaddr);
    const IR::Value result = t.ir.ImageRead(op.handle, address, {}, {}, op.info);
    WriteDmask(t, op.vdata, result, MimgDmask(inst), true);
}

void TranslateStore(Translator& t, const GcnInstruction& inst) {
    ImageOperands op = ReadImageOperands(t, inst);
    op.info.lod = inst.opcode == GcnOpcode::IMAGE_STORE_MIP;
    const IR::Value address = IntegerAddress(t, op.vaddr);
    const uint32_t dmask = MimgDmask(inst);
    // The reverse of WriteDmask: packed registers are spread out to their component slots.
    std::array<IR::Value, 4> components;
    int next = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (((dmask >> i) & 1) != 0) {
            // The register index moves on for selected components alone. A mask of 0101 binary
            // takes x from VDATA and z from VDATA + 1, while y and w become 0.0.
            components[i] = t.ir.GetVectorReg<IR::F32>(op.vdata + next++);
        } else {
            components[i] = t.ir.Imm32(0.0f);
        }
    }
    const IR::Value data =
        t.ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    t.ir.ImageWrite(op.handle, address, {}, {}, data, op.info);
}

void TranslateResinfo(Translator& t, const GcnInstruction& inst) {
    const ImageOperands op = ReadImageOperands(t, inst);
    // The first address register holds the mip level to query, as an integer.
    const IR::U32 level = t.ir.GetVectorReg(op.vaddr);
    const uint32_t dmask = MimgDmask(inst);
    const IR::Value result =
        t.ir.ImageQueryDimensions(op.handle, level, t.ir.Imm1((dmask >> 3) & 1), op.info);
    // Sizes and level counts are integers, hence the unsigned write.
    WriteDmask(t, op.vdata, result, dmask, false);
}

void TranslateGetLod(Translator& t, const GcnInstruction& inst) {
    const ImageOperands op = ReadImageOperands(t, inst);
    const IR::Value address = t.ir.CompositeConstruct(
        t.ir.GetVectorReg<IR::F32>(op.vaddr), t.ir.GetVectorReg<IR::F32>(op.vaddr + 1),
        t.ir.GetVectorReg<IR::F32>(op.vaddr + 2), t.ir.GetVectorReg<IR::F32>(op.vaddr + 3));
    const IR::Value result = t.ir.ImageQueryLod(op.handle, address, op.info);
    // Cuts the mask to x and y, so bits 2 and 3 write no register even when they are set.
    WriteDmask(t, op.vdata, result, MimgDmask(inst) & 3, true);
}

void TranslateAtomic(Translator& t, const GcnInstruction& inst) {
    using Op = GcnOpcode;
    ImageOperands op = ReadImageOperands(t, inst);
    if (inst.opcode == Op::IMAGE_ATOMIC_SWAP) {
        op.info = {};
    }
    // The float forms read VDATA and write the result back as F32; the other atomics use U32 for
    // both.
    const bool is_float =
        inst.opcode == Op::IMAGE_ATOMIC_FMIN || inst.opcode == Op::IMAGE_ATOMIC_FMAX;
    const IR::Value value = is_float ? IR::Value{t.ir.GetVectorReg<IR::F32>(op.vdata)}
                                     : IR::Value{t.ir.GetVectorReg(op.vdata)};
    const IR::Value address = IntegerAddress(t, op.vaddr);
    const IR::Value& h = op.handle;
    const IR::ImageInstInfo info = op.info;
    IR::Value result;
    switch (inst.opcode) {
    case Op::IMAGE_ATOMIC_SWAP:
        result = t.ir.ImageAtomicExchange32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_CMPSWAP:
        // Compare-and-swap takes two data registers: the new value in VDATA and the value to
        // compare with in VDATA + 1.
        result = t.ir.ImageAtomicCmpSwap32(h, address, value, t.ir.GetVectorReg(op.vdata + 1),
                                           info);
        break;
    case Op::IMAGE_ATOMIC_ADD:
        result = t.ir.ImageAtomicIAdd32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_SMIN:
    case Op::IMAGE_ATOMIC_UMIN:
        // The flag tells the signed from the unsigned form, which order values such as 0xFFFFFFFF
        // and 1 differently. The maximum below does the same.
        result = t.ir.ImageAtomicIMin(h, address, value, inst.opcode == Op::IMAGE_ATOMIC_SMIN,
                                      info);
        break;
    case Op::IMAGE_ATOMIC_SMAX:
    case Op::IMAGE_ATOMIC_UMAX:
        result = t.ir.ImageAtomicIMax(h, address, value, inst.opcode == Op::IMAGE_ATOMIC_SMAX,
                                      info);
        break;
    case Op::IMAGE_ATOMIC_AND:
        result = t.ir.ImageAtomicAnd32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_OR:
        result = t.ir.ImageAtomicOr32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_XOR:
        result = t.ir.ImageAtomicXor32(h, address, value, info);
        break;
    // The wrap value in VDATA travels with the operation.
    case Op::IMAGE_ATOMIC_INC:
        result = t.ir.ImageAtomicInc32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_DEC:
        result = t.ir.ImageAtomicDec32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_FMIN:
        result = t.ir.ImageAtomicFMin32(h, address, value, info);
        break;
    case Op::IMAGE_ATOMIC_FMAX:
        result = t.ir.ImageAtomicFMax32(h, address, value, info);
        break;
    // The opcodes handled here match the Atomic group in FormOf. One added there without a case in
    // this switch ends up here.
    default:
        UNREACHABLE();
    }
    // The previous memory value is returned only when GLC is set. Without it VDATA must keep its
    // contents, as the shader may still use them.
    if (!MimgBit(inst, kMimgGlc)) {
        return;
    }
    if (is_float) {
        return t.ir.SetVectorReg(op.vdata, IR::F32{result});
    }
    t.ir.SetVectorReg(op.vdata, IR::U32{result});
}

} // namespace

// Picks the translator by form. False means that the instruction is not an image one and was left
// untouched.
bool Translator::EmitVectorImage(const GcnInstruction& inst) {
    switch (FormOf(inst.opcode)) {
    case ImageForm::Missing:
        if (inst.encoding != GcnEncoding::MIMG) {
            return false;
        }
        // An image opcode without a form is logged and still reported as handled, with no image
        // operation emitted for it here.
        LogMissingOpcode(inst);
        return true;
    case ImageForm::Sample:
        TranslateSampleOrGather(*this, inst, false);
        return true;
    case ImageForm::Gather:
        TranslateSampleOrGather(*this, inst, true);
        return true;
    case ImageForm::Load:
        TranslateLoad(*this, inst);
        return true;
    case ImageForm::Store:
        TranslateStore(*this, inst);
        return true;
    case ImageForm::Resinfo:
        TranslateResinfo(*this, inst);
        return true;
    case ImageForm::GetLod:
        TranslateGetLod(*this, inst);
        return true;
    case ImageForm::Atomic:
        TranslateAtomic(*this, inst);
        return true;
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return false;
}

} // namespace Shader
