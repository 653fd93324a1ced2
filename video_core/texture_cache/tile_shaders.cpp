/*
 * Emits, one instruction at a time, the SPIR-V module in which each invocation moves one element
 * between a tiled and a linear buffer. The module flattens its invocation id into an element
 * index, walks the mip table to find the mip and the x, y and slice inside it, computes the tiled
 * byte address and copies in the direction a specialisation constant picks. Emitter wraps the raw
 * instructions, Addressing builds the address from them, and TilingModule declares the interface
 * and strings both together. C++ branches here are settled while the module is built; whatever
 * goes through Sel is settled in the shader.
 */
#include "video_core/texture_cache/tile_shaders.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/transfer/compute_spirv.h"

namespace VideoCore::TileShaders {
namespace {

using namespace SpirvBuilder;

// Defaults only matter to tools that read the module unspecialised.
constexpr std::array<u32, kMacroSpecCount> kSpecDefaults{1, 1, 1, 0, 4, 0, 1, 1, 2, 1, 256, 1};

// One bit of a coordinate: (value, bit index); an empty value is a zero bit.
struct BitRef {
    // Id 0 is not a valid SPIR-V id, so a zero value can mean "no operand" here and in OneOf.
    Id value;
    u32 bit;
};

// Unsigned 32-bit arithmetic in the module's code stream; everything the
// address functions need, one emitter call each.
class Emitter {
public:
    explicit Emitter(Module& m_) : m(m_), u32_type(m.TypeUInt(32)), bool_type(m.OpTypeBool()) {}

    Id C(u32 value) { return m.OpConstant(u32_type, value); }
    Id Add(Id a, Id b) { return m.OpIAdd(u32_type, a, b); }
    Id Sub(Id a, Id b) { return m.OpISub(u32_type, a, b); }
    Id Mul(Id a, Id b) { return m.OpIMul(u32_type, a, b); }
    Id Div(Id a, Id b) { return m.OpUDiv(u32_type, a, b); }
    Id Mod(Id a, Id b) { return m.OpUMod(u32_type, a, b); }
    Id And(Id a, Id b) { return m.OpBitwiseAnd(u32_type, a, b); }
    Id Or(Id a, Id b) { return m.OpBitwiseOr(u32_type, a, b); }
    Id Xor(Id a, Id b) { return m.OpBitwiseXor(u32_type, a, b); }
    Id Shl(Id a, Id b) { return m.OpShiftLeftLogical(u32_type, a, b); }
    Id Shr(Id a, Id b) { return m.OpShiftRightLogical(u32_type, a, b); }
    // Takes a host number for b and makes the constant itself, unlike the other comparisons, which
    // take two Ids.
    Id Eq(Id a, u32 b) { return m.OpIEqual(bool_type, a, C(b)); }
    Id Lt(Id a, Id b) { return m.OpULessThan(bool_type, a, b); }
    Id Gt(Id a, Id b) { return m.OpUGreaterThan(bool_type, a, b); }
    Id LOr(Id a, Id b) { return m.OpLogicalOr(bool_type, a, b); }
    Id LAnd(Id a, Id b) { return m.OpLogicalAnd(bool_type, a, b); }
    // Both arms are already computed when the select runs. A division in the arm that loses still
    // executes, so its divisor must be nonzero too.
    Id Sel(Id condition, Id a, Id b) { return m.OpSelect(u32_type, condition, a, b); }
    Id Max(Id a, Id b) { return Sel(Gt(a, b), a, b); }
    Id Bit(Id value, u32 bit) { return And(Shr(value, C(bit)), C(1)); }
    // True when value is one of the listed constants.
    Id OneOf(Id value, std::initializer_list<u32> list) {
        // The first comparison seeds the chain, as there is no Id to OR it with. An empty list
        // would return the empty Id, which no instruction may use.
        Id any{};
        for (const u32 v : list) {
            const Id eq = Eq(value, v);
            any = any.value ? LOr(any, eq) : eq;
        }
        return any;
    }
    // Sum of bit_i << i.
    Id Interleave(std::initializer_list<BitRef> bits) {
        // With the list x0, y0, x1, y1, the point x = 3, y = 1 gives 1 + 2 + 4 + 0 = 7.
        Id result = C(0);
        u32 position = 0;
        for (const BitRef& ref : bits) {
            if (ref.value.value) {
                result = Or(result, Shl(Bit(ref.value, ref.bit), C(position)));
            }
            // Advances for empty entries as well, so the bits after a gap keep their positions.
            ++position;
        }
        return result;
    }

    // Must stay the first member: members initialise in declaration order, and the two types below
    // are requested through it.
    Module& m;
    Id u32_type;
    Id bool_type;
};

// The tiling address arithmetic over the specialisation constants.
class Addressing {
public:
    // Keeps references to the emitter and the constant array, so both must outlive this object.
    // The constructor emits nothing; code appears at the point where Address is called.
    Addressing(Emitter& e_, const std::array<Id, kMacroSpecCount>& spec_, Id bank_swizzle_,
               bool macro_)
        : e(e_), spec(spec_), bank_swizzle(bank_swizzle_), macro(macro_) {}

    // Byte address of byte `extra` of element (x, y, slice) of a mip of p x h
    // elements of `bits` bits, from the mip's start.
    Id Address(Id x, Id y, Id slice, Id p, Id h, u32 bits, u32 extra = 0) {
        const Id micro = MicroAddress(x, y, slice, p, h, bits, extra);
        // The micro-tiled family declares only constants 0-3 and leaves the other Ids empty.
        // Leaving here keeps the macro functions, which read ids 4-11, from using them.
        if (!macro) {
            return micro;
        }
        // Mips smaller than one macro tile are laid out micro-tiled.
        const auto [w, hh] = MacroTileSize();
        // Both sides must be nonzero whole multiples of the macro tile. With a 64 x 128 macro tile
        // a 128 x 128 mip qualifies, while 64 x 64 and 96 x 128 take the micro layout.
        const Id fits = e.LAnd(e.LAnd(e.Eq(e.Mod(p, w), 0), e.Eq(e.Mod(h, hh), 0)),
                               e.LAnd(e.m.OpUGreaterThanEqual(e.bool_type, p, w),
                                      e.m.OpUGreaterThanEqual(e.bool_type, h, hh)));
        return e.Sel(fits, MacroAddress(x, y, slice, p, h, bits, extra), micro);
    }

private:
    Id Spec(SpecId id) const { return spec[id]; }

    // Position of an element inside its micro tile, in elements. Only the low three bits of x and
    // y enter, so callers pass whole-surface coordinates. The width picks the bit patterns at
    // build time; the micro tile mode picks among them in the shader: 0 display, 1 and 2 thin,
    // anything else thick. In the 32-bit display order x = 5, y = 1 gives 1 + 4 + 8 = 13.
    Id PixelIndex(Id x, Id y, Id z, u32 bits) {
        const Id mode = Spec(MicroTileMode);
        const Id thin = e.Interleave({{x, 0}, {y, 0}, {x, 1}, {y, 1}, {x, 2}, {y, 2}});
        Id display{};
        Id thick{};
        switch (bits) {
        case 8:
            display = e.Interleave({{x, 0}, {x, 1}, {x, 2}, {y, 1}, {y, 0}, {y, 2}});
            thick = e.Interleave({{x, 0}, {y, 0}, {x, 1}, {y, 1}, {z, 0}, {z, 1}, {x, 2}, {y, 2}});
            break;
        case 16:
            display = e.Interleave({{x, 0}, {x, 1}, {x, 2}, {y, 0}, {y, 1}, {y, 2}});
            thick = e.Interleave({{x, 0}, {y, 0}, {x, 1}, {y, 1}, {z, 0}, {z, 1}, {x, 2}, {y, 2}});
            break;
        case 32:
            display = e.Interleave({{x, 0}, {x, 1}, {y, 0}, {x, 2}, {y, 1}, {y, 2}});
            thick = e.Interleave({{x, 0}, {y, 0}, {x, 1}, {z, 0}, {y, 1}, {z, 1}, {x, 2}, {y, 2}});
            break;
        case 64:
            display = e.Interleave({{x, 0}, {y, 0}, {x, 1}, {x, 2}, {y, 1}, {y, 2}});
            thick = e.Interleave({{x, 0}, {y, 0}, {z, 0}, {x, 1}, {y, 1}, {z, 1}, {x, 2}, {y, 2}});
            break;
        case 128:
            display = e.Interleave({{y, 0}, {x, 0}, {x, 1}, {x, 2}, {y, 1}, {y, 2}});
            thick = e.Interleave({{x, 0}, {y, 0}, {z, 0}, {x, 1}, {y, 1}, {z, 1}, {x, 2}, {y, 2}});
            break;
        // These 96-bit display and thick values reach no buffer: TilingModule uses the 96-bit
        // address only in mode 1, which takes the thin pattern, and addresses the other modes as
        // 32-bit elements.
        default: // 96
            display = e.C(0);
            thick = e.Interleave({{}, {}, {}, {}, {}, {}, {x, 2}, {y, 2}});
            break;
        }
        // Eight slices per tile need a third z bit, placed above the eight bits of the thick
        // pattern. Slice 5 has z0 and z2 set, so z2 adds 256 to the index.
        const Id xthick = e.Or(thick, e.Shl(e.Bit(z, 2), e.C(8)));
        thick = e.Sel(e.Eq(Spec(MicroTileThickness), 8), xthick, thick);
        return e.Sel(e.Eq(mode, 0), display,
                     e.Sel(e.OneOf(mode, {1, 2}), thin, thick));
    }

    // Bytes into the micro tile (sample 0).
    Id ElementOffset(Id index, u32 bits) {
        // In mode 2 the samples of an element lie side by side, so the step grows with the sample
        // count; in the other modes sample 0 fills the start of the tile. Index 5 at 32 bits and 4
        // samples gives 5 x 32 x 4 / 8 = 80 bytes in mode 2 and 20 otherwise.
        const Id scaled = e.Mul(index, e.C(bits));
        const Id depth = e.Div(e.Mul(scaled, Spec(NumSamples)), e.C(8));
        return e.Sel(e.Eq(Spec(MicroTileMode), 2), depth, e.Div(scaled, e.C(8)));
    }

    // Bytes of one 8x8 micro tile over its thickness and samples.
    Id MicroTileBytes(u32 bits) {
        // 64 elements of bits / 8 bytes are 8 x bits bytes: 256 for a 32-bit, single-sample tile
        // of thickness 1.
        return e.Mul(e.Mul(e.C(8 * bits), Spec(MicroTileThickness)), Spec(NumSamples));
    }

    Id MicroAddress(Id x, Id y, Id slice, Id p, Id h, u32 bits, u32 extra) {
        const Id thickness = Spec(MicroTileThickness);
        const Id offset = e.Add(ElementOffset(PixelIndex(x, y, slice, bits), bits), e.C(extra));
        // bits x samples is a multiple of 8: p x h x T x (B x S / 8) stays in range.
        const Id bytes_per_element = e.Div(e.Mul(e.C(bits), Spec(NumSamples)), e.C(8));
        // Covers a layer of `thickness` slices, which is why the slice is divided by the thickness
        // before it multiplies this. The z position inside the layer is already part of the pixel
        // index.
        const Id slice_bytes = e.Mul(e.Mul(e.Mul(p, h), thickness), bytes_per_element);
        // Micro tiles run row by row, so the pitch has to be a multiple of 8. For a pitch of 16,
        // 32-bit thin elements and one sample, x = 9, y = 0 is in tile 1 at index 1: 256 + 4 =
        // byte 260.
        const Id tile_index = e.Add(e.Mul(e.Div(y, e.C(8)), e.Div(p, e.C(8))), e.Div(x, e.C(8)));
        return e.Add(e.Add(e.Mul(e.Div(slice, thickness), slice_bytes),
                           e.Mul(tile_index, MicroTileBytes(bits))),
                     offset);
    }

    // Has to agree with pipe_bits in MacroAddress: 2 pipes take 1 address bit, 8 take 3.
    Id Pipes() { return e.Sel(e.Eq(Spec(PipeConfig), 0), e.C(2), e.C(8)); }

    std::pair<Id, Id> MacroTileSize() {
        // The aspect widens the tile and lowers it by the same factor. With bank width 1, bank
        // height 2, 8 pipes, 16 banks and aspect 2 the tile is 8 x 1 x 8 x 2 = 128 wide and 8 x 2
        // x 16 / 2 = 128 high.
        const Id pipes = Pipes();
        const Id w = e.Mul(e.Mul(e.Mul(e.C(8), Spec(BankWidth)), pipes), Spec(MacroTileAspect));
        const Id h = e.Div(e.Mul(e.Mul(e.C(8), Spec(BankHeight)), Spec(NumBanks)),
                           Spec(MacroTileAspect));
        return {w, h};
    }

    Id Pipe(Id x, Id y, Id slice) {
        const Id tx = e.Div(x, e.C(8));
        const Id ty = e.Div(y, e.C(8));
        // Bits are numbered as in the element coordinate: tx has already lost three bits, so xb(3)
        // is its bit 0. An index below 3 would wrap around.
        const auto xb = [&](u32 i) { return e.Bit(tx, i - 3); };
        const auto yb = [&](u32 i) { return e.Bit(ty, i - 3); };
        const Id p2 = e.Xor(xb(3), yb(3));
        // Each pipe bit is an XOR of coordinate bits. At x = 8, y = 0 only xb(3) is set, which
        // gives pipe 2 with config 10 and pipe 1 with config 12.
        const Id p10 = e.Or(e.Or(e.Xor(e.Xor(xb(4), yb(3)), xb(5)),
                                 e.Shl(e.Xor(xb(3), yb(4)), e.C(1))),
                            e.Shl(e.Xor(xb(5), yb(5)), e.C(2)));
        const Id p12 = e.Or(e.Or(e.Xor(e.Xor(xb(3), yb(3)), xb(4)),
                                 e.Shl(e.Xor(xb(4), yb(4)), e.C(1))),
                            e.Shl(e.Xor(xb(5), yb(5)), e.C(2)));
        const Id config = Spec(PipeConfig);
        Id pipe = e.Sel(e.Eq(config, 0), p2,
                        e.Sel(e.Eq(config, 10), p10, e.Sel(e.Eq(config, 12), p12, e.C(0))));
        const Id pipes = Pipes();
        // Shifts the pipe from one tile layer to the next, by 3 with 8 pipes. Max keeps the step
        // at 1 with 2 pipes, where pipes / 2 - 1 is zero. The mask relies on a power-of-two pipe
        // count.
        const Id rotation =
            e.And(e.Mul(e.Max(e.C(1), e.Sub(e.Div(pipes, e.C(2)), e.C(1))),
                        e.Div(slice, Spec(MicroTileThickness))),
                  e.Sub(pipes, e.C(1)));
        pipe = e.Sel(e.OneOf(Spec(ArrayMode), {12, 13, 14}), e.Xor(pipe, rotation), pipe);
        return pipe;
    }

    Id Bank(Id x, Id y, Id slice, Id split_slice) {
        const Id pipes = Pipes();
        const Id banks = Spec(NumBanks);
        // One step of tx spans BankWidth x pipes micro tiles and one step of ty spans BankHeight,
        // so neighbours inside that block share a bank. The bit numbering again starts at 3 for
        // bit 0.
        const Id tx = e.Div(e.Div(x, e.C(8)), e.Mul(Spec(BankWidth), pipes));
        const Id ty = e.Div(e.Div(y, e.C(8)), Spec(BankHeight));
        const auto xb = [&](u32 i) { return e.Bit(tx, i - 3); };
        const auto yb = [&](u32 i) { return e.Bit(ty, i - 3); };
        const auto bits = [&](Id b0, Id b1, Id b2, Id b3) {
            return e.Or(e.Or(b0, e.Shl(b1, e.C(1))), e.Or(e.Shl(b2, e.C(2)), e.Shl(b3, e.C(3))));
        };
        const Id zero = e.C(0);
        // With 16 banks tx = 1, ty = 1 sets the lowest and the highest bit: bank 9.
        const Id b16 = bits(e.Xor(xb(3), yb(6)), e.Xor(e.Xor(xb(4), yb(5)), yb(6)),
                            e.Xor(xb(5), yb(4)), e.Xor(xb(6), yb(3)));
        const Id b8 = bits(e.Xor(xb(3), yb(5)), e.Xor(e.Xor(xb(4), yb(4)), yb(5)),
                           e.Xor(xb(5), yb(3)), zero);
        const Id b4 = bits(e.Xor(xb(3), yb(4)), e.Xor(xb(4), yb(3)), zero, zero);
        const Id b2 = e.Xor(xb(3), yb(3));
        Id bank = e.Sel(e.Eq(banks, 16), b16,
                        e.Sel(e.Eq(banks, 8), b8, e.Sel(e.Eq(banks, 4), b4, b2)));
        const Id array_mode = Spec(ArrayMode);
        const Id tile_slice = e.Div(slice, Spec(MicroTileThickness));
        const Id rotation_2d = e.Mul(e.Sub(e.Div(banks, e.C(2)), e.C(1)), tile_slice);
        // The part of the pipe rotation that does not fit into the pipe bits: Pipe keeps the
        // product modulo the pipe count, the bank takes the quotient. With 8 pipes, layer 3 gives
        // 9, so 1 for the pipe and 1 for the bank.
        const Id rotation_3d = e.Div(
            e.Mul(e.Max(e.C(1), e.Sub(e.Div(pipes, e.C(2)), e.C(1))), tile_slice), pipes);
        const Id slice_rotation =
            e.Sel(e.OneOf(array_mode, {4, 7, 8}), rotation_2d,
                  e.Sel(e.OneOf(array_mode, {12, 13, 14}), rotation_3d, zero));
        const Id split_rotation =
            e.Sel(e.OneOf(array_mode, {4, 6, 11, 12}),
                  e.Mul(e.Add(e.Div(banks, e.C(2)), e.C(1)), split_slice), zero);
        // The swizzle and slice rotation are summed before the XOR, so carries between them count.
        // Results may exceed the bank range until the final mask, which needs a power-of-two bank
        // count.
        bank = e.Xor(bank, e.Add(bank_swizzle, slice_rotation));
        bank = e.Xor(bank, split_rotation);
        return e.And(bank, e.Sub(banks, e.C(1)));
    }

    Id MacroAddress(Id x, Id y, Id slice, Id p, Id h, u32 bits, u32 extra) {
        const Id thickness = Spec(MicroTileThickness);
        const Id split_bytes = Spec(TileSplitBytes);
        Id element = e.Add(ElementOffset(PixelIndex(x, y, slice, bits), bits), e.C(extra));
        Id tile_bytes = MicroTileBytes(bits);
        // A thin tile larger than the split size is cut into pieces stored as additional slices. A
        // 2048-byte tile with a 1024-byte split has two; byte 1500 falls in piece 1 at offset 476.
        // The piece count and number must be taken before element and tile_bytes are replaced
        // below.
        const Id split = e.LAnd(e.Gt(tile_bytes, split_bytes), e.Eq(thickness, 1));
        const Id slices_per_tile = e.Sel(split, e.Div(tile_bytes, split_bytes), e.C(1));
        const Id split_slice = e.Sel(split, e.Div(element, split_bytes), e.C(0));
        element = e.Sel(split, e.Mod(element, split_bytes), element);
        tile_bytes = e.Sel(split, split_bytes, tile_bytes);

        const Id pipes = Pipes();
        const Id pipe_bits = e.Sel(e.Eq(Spec(PipeConfig), 0), e.C(1), e.C(3));
        const auto [w, hh] = MacroTileSize();
        const Id banks = Spec(NumBanks);
        // The share of a macro tile held by one pipe and bank. All offsets up to `total` count
        // bytes inside that single channel; the pipe and bank are inserted at the end.
        const Id macro_tile_bytes =
            e.Div(e.Mul(e.Mul(tile_bytes, e.Div(w, e.C(8))), e.Div(hh, e.C(8))),
                  e.Mul(pipes, banks));
        const Id tiles_per_row = e.Div(p, w);
        const Id macro_offset =
            e.Mul(e.Add(e.Mul(e.Div(y, hh), tiles_per_row), e.Div(x, w)), macro_tile_bytes);
        const Id slice_bytes = e.Mul(e.Mul(tiles_per_row, e.Div(h, hh)), macro_tile_bytes);
        const Id slice_offset = e.Mul(
            slice_bytes, e.Add(split_slice, e.Mul(slices_per_tile, e.Div(slice, thickness))));
        // Place of the micro tile within its bank's BankWidth x BankHeight block, row by row. The
        // pipe count is divided out of x because adjacent tiles are spread over the pipes.
        const Id tile_offset =
            e.Mul(e.Add(e.Mul(e.Mod(e.Div(y, e.C(8)), Spec(BankHeight)), Spec(BankWidth)),
                        e.Mod(e.Div(e.Div(x, e.C(8)), pipes), Spec(BankWidth))),
                  tile_bytes);
        const Id total = e.Add(e.Add(slice_offset, macro_offset), e.Add(element, tile_offset));

        // In these array modes the coordinates wrap at the macro tile, so the pipe and bank
        // pattern is the same in every macro tile of a slice.
        const Id prt = e.OneOf(Spec(ArrayMode), {5, 6, 9, 10, 11, 15});
        const Id px = e.Sel(prt, e.Mod(x, w), x);
        const Id py = e.Sel(prt, e.Mod(y, hh), y);
        const Id pipe = Pipe(px, py, slice);
        const Id bank = Bank(px, py, slice, split_slice);
        const Id eight = e.C(8);
        // Pipe and bank bits go in above the low 8 bits of the offset and push the rest up. With 3
        // pipe bits and 4 bank bits, total 784 (3 x 256 + 16), pipe 2 and bank 5 give 16 + 512 +
        // 10240 + 98304 = 109072. The fields stay apart only if NumBankBits matches NumBanks.
        return e.Or(e.Or(e.And(total, e.C(255)), e.Shl(pipe, eight)),
                    e.Or(e.Shl(bank, e.Add(eight, pipe_bits)),
                         e.Shl(e.Shr(total, eight),
                               e.Add(e.Add(eight, pipe_bits), Spec(NumBankBits)))));
    }

    Emitter& e;
    const std::array<Id, kMacroSpecCount>& spec;
    Id bank_swizzle;
    bool macro;
};

} // namespace

// TilingModule stops outside this set, which lets PixelIndex treat its default case as 96 bits and
// keeps bits / 32 whole for the wide elements.
bool IsSupportedWidth(uint32_t bits_per_block) {
    switch (bits_per_block) {
    case 8:
    case 16:
    case 32:
    case 64:
    case 96:
    case 128:
        return true;
    default:
        return false;
    }
}

std::vector<uint32_t> TilingModule(uint32_t bits_per_block, bool macro_tiled) {
    ASSERT_MSG(IsSupportedWidth(bits_per_block), "No tiling module for {} bits", bits_per_block);
    const u32 bits = bits_per_block;
    // 8- and 16-bit elements are stored as such; wider ones as 32-bit words.
    const bool small = bits < 32;
    const u32 words = small ? 1 : bits / 32;

    Vulkan::ComputeSpirv program;
    Module& m = program.m;
    // Only the capability the module needs is declared, so the wider modules do not depend on the
    // device's small-storage features.
    if (bits == 8) {
        m.AddCapability(spv::CapabilityStorageBuffer8BitAccess);
    } else if (bits == 16) {
        m.AddCapability(spv::CapabilityStorageBuffer16BitAccess);
    }
    Emitter e{m};
    const Id u32_type = e.u32_type;
    const Id uvec3 = program.uvec3;

    // Bindings 0 and 1: runtime arrays of elements (InputBuf.tiled_data, OutputBuf.linear_data).
    const Id element_type = small ? m.TypeUInt(bits) : u32_type;
    const Id data_block = program.RuntimeArrayBlock(element_type, small ? bits / 8 : 4u);
    const Id element_pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, element_type);
    const Id tiled_buffer = program.StorageBuffer(data_block, 0, "InputBuf");
    const Id linear_buffer = program.StorageBuffer(data_block, 1, "OutputBuf");

    // Binding 2: TilingInfo {bank_swizzle, num_slices, num_mips, MipInfo mips[16]}.
    const Id mip_info = m.OpTypeStruct({u32_type, u32_type, u32_type, u32_type});
    for (u32 member = 0; member < 4; ++member) {
        m.OpMemberDecorate(mip_info, member, spv::DecorationOffset, {member * 4});
    }
    const Id mip_array = m.OpTypeArray(mip_info, e.C(16));
    m.OpDecorate(mip_array, spv::DecorationArrayStride, {16u});
    const Id tiling_info = m.OpTypeStruct({u32_type, u32_type, u32_type, mip_array});
    m.OpDecorate(tiling_info, spv::DecorationBlock);
    // The array starts at byte 12, straight after the three words, as in the C++ struct: 12 + 16 x
    // 16 = 268 bytes. Default uniform block rules would want it on a 16-byte boundary, so the
    // device needs a relaxed block layout feature enabled.
    for (u32 member = 0; member < 4; ++member) {
        m.OpMemberDecorate(tiling_info, member, spv::DecorationOffset, {member * 4});
    }
    m.OpName(tiling_info, "TilingInfo");
    const Id info =
        m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassUniform, tiling_info),
                            spv::StorageClassUniform);
    m.OpDecorate(info, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(info, spv::DecorationBinding, {2u});
    m.OpName(info, "info");
    const Id uniform_u32 = m.OpTypePointer(spv::StorageClassUniform, u32_type);

    const Id invocation_id = program.InputBuiltIn(spv::BuiltInGlobalInvocationId);
    const Id group_count = program.InputBuiltIn(spv::BuiltInNumWorkgroups);

    std::array<Id, kMacroSpecCount> spec{};
    const u32 spec_count = macro_tiled ? kMacroSpecCount : kMicroSpecCount;
    for (u32 id = 0; id < spec_count; ++id) {
        spec[id] = m.OpSpecConstant(u32_type, kSpecDefaults[id]);
        m.OpDecorate(spec[id], spv::DecorationSpecId, {id});
    }

    const Id main = program.BeginMain();
    const auto load_info = [&](std::initializer_list<Id> chain) {
        return m.OpLoad(u32_type, m.OpAccessChain(uniform_u32, info, chain));
    };

    // Invocations beyond one row of groups continue in the next (the host splits
    // large dispatches into rows within the device's group-count limit).
    const Id gid = m.OpLoad(uvec3, invocation_id);
    const Id groups = m.OpLoad(uvec3, group_count);
    // With 1000 groups in a row the row is 64000 invocations long, and invocation (5, 2) becomes
    // index 128005.
    const Id row_length = e.Mul(m.OpCompositeExtract(u32_type, groups, {0u}), e.C(kWorkgroupSize));
    const Id index = e.Add(m.OpCompositeExtract(u32_type, gid, {0u}),
                           e.Mul(m.OpCompositeExtract(u32_type, gid, {1u}), row_length));

    // The mip of the element, and the element's index inside it.
    const u32 element_bytes = bits / 8;
    const Id num_mips = load_info({e.C(2)});
    Id remaining = index;
    Id mip = e.C(0);
    Id local = e.C(0);
    Id found = m.OpConstantFalse(e.bool_type);
    // Looks at all 16 entries without branching and keeps the first that holds the index. With
    // mips of 100 and 25 elements, index 110 misses mip 0, leaves 10 and is found in mip 1 as
    // local element 10. An index past the last mip leaves found false.
    for (u32 i = 0; i < 16; ++i) {
        const Id mip_elements = e.Div(load_info({e.C(3), e.C(i), e.C(0)}), e.C(element_bytes));
        const Id here = e.LAnd(m.OpLogicalNot(e.bool_type, found),
                               e.LAnd(e.Lt(remaining, mip_elements), e.Lt(e.C(i), num_mips)));
        mip = e.Sel(here, e.C(i), mip);
        local = e.Sel(here, remaining, local);
        // The subtraction can wrap only once i has reached num_mips, and from there on no entry
        // can match any more.
        remaining = e.Sel(e.LOr(found, here), remaining, e.Sub(remaining, mip_elements));
        found = e.LOr(found, here);
    }
    const Id pitch = load_info({e.C(3), mip, e.C(1)});
    const Id height = load_info({e.C(3), mip, e.C(2)});
    const Id mip_offset = load_info({e.C(3), mip, e.C(3)});
    // A zero pitch or height marks a mip without elements; nothing to divide.
    const Id valid = e.LAnd(found, e.LAnd(m.OpINotEqual(e.bool_type, pitch, e.C(0)),
                                          m.OpINotEqual(e.bool_type, height, e.C(0))));
    // The divisions below run in every invocation, matched or not, so an invalid one gets divisors
    // of 1 here and is dropped later by the bounds test.
    const Id p = e.Sel(valid, pitch, e.C(1));
    const Id h = e.Sel(valid, height, e.C(1));
    // With a pitch of 16 and a height of 8, local element 150 is x = 6, y = 1, slice 1.
    const Id x = e.Mod(local, p);
    const Id y = e.Mod(e.Div(local, p), h);
    const Id slice = e.Div(local, e.Mul(p, h));

    Addressing addressing{e, spec, load_info({e.C(0)}), macro_tiled};
    // Per word (or small element): its index in the tiled and the linear array.
    std::vector<std::pair<Id, Id>> targets;
    // The linear side uses the running index, so linear mips lie back to back; the tiled side
    // starts from the mip's own offset.
    if (small) {
        const Id address = e.Add(mip_offset, addressing.Address(x, y, slice, p, h, bits));
        targets.emplace_back(e.Div(address, e.C(element_bytes)), index);
    } else if (bits == 96) {
        // Twelve-byte elements cross 256-byte and tile-split boundaries: each
        // word is placed on its own.
        const Id expanded = m.OpINotEqual(e.bool_type, spec[MicroTileMode], e.C(1));
        for (u32 word = 0; word < words; ++word) {
            // Passing the word's byte offset as `extra` applies the tile split and the pipe and
            // bank bits to each word. An element at byte 252 of a tile has its second word at 256,
            // beyond the 8 bits that stay in place.
            const Id own = addressing.Address(x, y, slice, p, h, bits, word * 4);
            // Word 1 of element x = 2 becomes column 7 of a surface whose pitch is three times as
            // large.
            const Id wide_x = e.Add(e.Mul(x, e.C(3)), e.C(word));
            const Id wide = addressing.Address(wide_x, y, slice, e.Mul(p, e.C(3)), h, 32);
            const Id address = e.Add(mip_offset, e.Sel(expanded, wide, own));
            targets.emplace_back(e.Div(address, e.C(4)),
                                 e.Add(e.Mul(index, e.C(words)), e.C(word)));
        }
    } else {
        // Elements of 4, 8 or 16 bytes start at multiples of their size and cannot cross a
        // 256-byte boundary, so one address serves all their words.
        const Id base = e.Div(e.Add(mip_offset, addressing.Address(x, y, slice, p, h, bits)),
                              e.C(4));
        for (u32 word = 0; word < words; ++word) {
            targets.emplace_back(e.Add(base, e.C(word)),
                                 e.Add(e.Mul(index, e.C(words)), e.C(word)));
        }
    }

    // Lengths are counted in array elements, the same unit as the target indices: bytes, 16-bit
    // values or 32-bit words.
    const Id tiled_length = m.OpArrayLength(u32_type, tiled_buffer, 0);
    const Id linear_length = m.OpArrayLength(u32_type, linear_buffer, 0);
    // Comes from a specialisation constant, so the direction is fixed when the pipeline is
    // created.
    const Id is_tiler = m.OpINotEqual(e.bool_type, spec[IsTiler], e.C(0));
    const Id zero = e.C(0);
    for (const auto& [tiled, linear] : targets) {
        // Tested separately for each word, since the words of a 96-bit element can have unrelated
        // addresses.
        const Id in_bounds =
            e.LAnd(valid, e.LAnd(e.Lt(tiled, tiled_length), e.Lt(linear, linear_length)));
        // The branches name their target blocks before those blocks are emitted, so the ids are
        // reserved first. Each merge instruction must directly precede its conditional branch.
        const Id copy = m.ReserveId();
        const Id tile = m.ReserveId();
        const Id detile = m.ReserveId();
        const Id direction_done = m.ReserveId();
        const Id done = m.ReserveId();
        m.OpSelectionMerge(done, spv::SelectionControlMaskNone);
        m.OpBranchConditional(in_bounds, copy, done);
        m.AddLabel(copy);
        const Id tiled_pointer = m.OpAccessChain(element_pointer, tiled_buffer, {zero, tiled});
        const Id linear_pointer = m.OpAccessChain(element_pointer, linear_buffer, {zero, linear});
        m.OpSelectionMerge(direction_done, spv::SelectionControlMaskNone);
        m.OpBranchConditional(is_tiler, tile, detile);
        m.AddLabel(tile);
        // Tiling reads binding 1 and writes binding 0. The bindings keep their layouts in both
        // directions; only the written side changes.
        m.OpStore(tiled_pointer, m.OpLoad(element_type, linear_pointer));
        m.OpBranch(direction_done);
        m.AddLabel(detile);
        m.OpStore(linear_pointer, m.OpLoad(element_type, tiled_pointer));
        m.OpBranch(direction_done);
        m.AddLabel(direction_done);
        m.OpBranch(done);
        m.AddLabel(done);
    }
    program.EndMain();
    // From SPIR-V 1.4 on, the entry point has to list every global variable it uses, buffers and
    // uniforms included, so a new binding must be added here too.
    return program.Finish(main, {tiled_buffer, linear_buffer, info, invocation_id, group_count},
                          kWorkgroupSize);
}

} // namespace VideoCore::TileShaders
