// Image and sampler resource patching on emitter-built programs whose descriptors come from user
// data: binding identity, mip-level recording, FMask stand-ins, the coordinate forms of each
// view type, storage swizzles, offsets, unnormalised and multisampled sampling, de-gamma.
#include <bit>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/gpu_switches.h"
#include "pass_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/profile.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;

// These codes end up in the top four bits of a T#'s fourth dword, where MakeTsharp shifts them by
// 28.
constexpr uint32_t kType1D = 8, kType2D = 9, kType3D = 10, kTypeCube = 11, kType2DArray = 13,
                   kType2DMsaa = 14;
// Four 3-bit selects, one for each of X, Y, Z and W from the low bits up: 4 to 7 pick X to W, 0
// and 1 the constants. The identity order gives 0xFAC.
constexpr uint32_t kSelectsXYZW = 4 | 5 << 3 | 6 << 6 | 7 << 9;

// A T#: 8_8_8_8 (or `dfmt`) with number format `nfmt`, size, selects and type.
std::array<uint32_t, 8> MakeTsharp(uint32_t type, uint32_t width = 16, uint32_t height = 8,
                                   uint32_t selects = kSelectsXYZW, uint32_t dfmt = 10,
                                   uint32_t nfmt = 0) {
    // Sizes are stored minus one, the width in the low 14 bits and the height from bit 14: 16 by 8
    // becomes 15 | 7 << 14 = 0x1C00F. Neither size may be 0, and a width above 16384 would run
    // into the height.
    return {0x1000, dfmt << 20 | nfmt << 26, (width - 1) | (height - 1) << 14,
            selects | type << 28, 0, 0, 0, 0};
}

// Builds a one-block program, runs the two resource passes over it and lets a test look at the
// result. A test emits through ir, with Handle and Sampler placing the descriptors in user_data,
// then calls Run once, and after that reads info or searches the block with Find. Descriptors have
// to be in place before Run, which copies user_data for the passes.
struct ImageProgram : BuiltProgram {
    ImageProgram() : BuiltProgram(1, {}) {}
    IR::IREmitter ir = At(0);
    // Indexed by scalar register: element n is the value of s[n]. Registers a test reads without
    // setting them, such as s20, hold 0.
    std::array<uint32_t, 32> user_data{};

    // T# at s[first:first+7] and its handle.
    IR::Value Handle(uint32_t first, const std::array<uint32_t, 8>& tsharp) {
        // Nothing checks the range, so first may be at most 24. A second call with the same first
        // overwrites the earlier descriptor: both handles then describe the later T#.
        std::copy(tsharp.begin(), tsharp.end(), user_data.begin() + first);
        // The eight dwords reach the handle as two vectors of four, s[first..first+3] and
        // s[first+4..first+7].
        const auto quad = [&](uint32_t f) {
            return ir.CompositeConstruct(ir.GetUserData(ScalarReg{f}),
                                         ir.GetUserData(ScalarReg{f + 1}),
                                         ir.GetUserData(ScalarReg{f + 2}),
                                         ir.GetUserData(ScalarReg{f + 3}));
        };
        return ir.ImageHandle(quad(first), quad(first + 4));
    }
    // S# at s[first:first+3].
    IR::Value Sampler(uint32_t first, uint32_t dword0 = 0) {
        // Just the first dword can be chosen; the other three keep what user_data holds. Tests put
        // the sampler at s8 or above because a T# at s0 takes s0-s7.
        user_data[first] = dword0;
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg{first}),
                                     ir.GetUserData(ScalarReg{first + 1}),
                                     ir.GetUserData(ScalarReg{first + 2}),
                                     ir.GetUserData(ScalarReg{first + 3}));
    }
    IR::Value F32x4(IR::Value a, IR::Value b, IR::Value c, IR::Value d) {
        return ir.CompositeConstruct(a, b, c, d);
    }
    IR::Value F(float v) {
        return ir.Imm32(v);
    }
    IR::Value U32x4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return ir.CompositeConstruct(ir.Imm32(a), ir.Imm32(b), ir.Imm32(c), ir.Imm32(d));
    }
    // a0 holds the leading address operands in the order the instruction takes them, so what they
    // mean depends on the flags: with kOffsets the packed offset comes first and the coordinates
    // move up by one.
    IR::Value Sample(const IR::Value& handle, const IR::Value& sampler, IR::ImageInstInfo flags,
                     IR::Value a0) {
        // Fills the address operands after the first four, which no test here needs.
        const IR::Value zero = F32x4(F(0), F(0), F(0), F(0));
        const IR::Value result = ir.ImageSampleRaw(handle, sampler, a0, zero, zero, F(0), flags);
        uses.push_back(ir.CompositeExtract(result, 0));
        return result;
    }
    // The order is fixed: the descriptor values are copied first, Finish completes the program,
    // the discovery pass lists the resource uses, and the patching pass works from that list and
    // records the bindings in info.
    void Run(const Profile& profile = {}) {
        info.flat_buffer.assign(user_data.begin(), user_data.end());
        Finish();
        const Optimization::DiscoveredUseList list = Optimization::ResourceDiscoverPass(program);
        Optimization::ResourcePatchingPass(info, list, profile);
    }
    // Returns the matches in block order, empty if there are none. The pointers refer to the
    // program's own instructions, so they show the state after patching when called after Run.
    std::vector<const IR::Inst*> Find(Opcode op) const {
        std::vector<const IR::Inst*> found;
        for (const IR::Inst& inst : *blocks[0]) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }
    // Every opcode name in block order, joined by spaces.
    std::string Names() const {
        std::string out;
        for (const IR::Inst& inst : *blocks[0]) {
            out += fmt::format("{}{}", out.empty() ? "" : " ", IR::NameOf(inst.GetOpcode()));
        }
        return out;
    }
    std::vector<IR::Value> uses;
};

// bit_cast compiles only if ImageInstInfo is exactly 32 bits wide and trivially copyable, so a
// change of its size shows up here at build time.
IR::ImageInstInfo Flags(uint32_t raw) {
    return std::bit_cast<IR::ImageInstInfo>(raw);
}
// Bit positions inside ImageInstInfo; they have to follow its field layout, since Flags copies the
// raw bits. kArray | kLod, for example, is 0x210.
constexpr uint32_t kCompare = 1u << 0, kLod = 1u << 4, kOffsets = 1u << 5, kArray = 1u << 9,
                   kUnnormalized = 1u << 10;

// Arguments 0 and 1 are the two source vectors, 2 to 5 the picked components. The picks use the
// same numbers as the T# selects, 4 to 7 for X to W of the second vector, so an expected string
// can be read as a list of selects.
std::string ShuffleOrder(const IR::Inst& shuffle) {
    return fmt::format("{} {} {} {}", shuffle.Arg(2).U32(), shuffle.Arg(3).U32(),
                       shuffle.Arg(4).U32(), shuffle.Arg(5).U32());
}

// Three samples of one image through two S#s give one image binding but three sampler bindings: s8
// with compare, s8 without, and s12 without.
TEST(ImagePatching, BindingsAreSharedByIdentityAndSamplersSplitHandles) {
    ImageProgram p;
    const IR::Value h = p.Handle(0, MakeTsharp(kType2D));
    // A second handle instruction over the same registers: the shared binding must come from the
    // descriptor's identity, not from both samples using one IR value.
    const IR::Value h2 = p.Handle(0, MakeTsharp(kType2D));
    const IR::Value s1 = p.Sampler(8);
    const IR::Value s2 = p.Sampler(12, 0x7);
    const IR::Value coords = p.F32x4(p.F(0.5f), p.F(0.5f), p.F(0), p.F(0));
    // The compare sample has to come first: the image's is_depth is taken from it, and the sampler
    // indices expected below follow the order of the samples.
    p.Sample(h, s1, Flags(kCompare), p.F32x4(p.F(0.5f), p.F(0.5f), p.F(0.25f), p.F(0)));
    p.Sample(h2, s1, Flags(0), coords);
    p.Sample(h, s2, Flags(0), coords);
    p.Run();
    ASSERT_EQ(p.info.images.size(), 1u);
    EXPECT_EQ(p.info.images[0].is_depth, 1) << "taken from the first use";
    EXPECT_EQ(p.info.images[0].location_mask, 0xFF);
    EXPECT_EQ(p.info.images[0].uses_texel_coords, 0);
    ASSERT_EQ(p.info.samplers.size(), 3u) << "is_depth belongs to the sampler's identity";
    const auto dref = p.Find(Opcode::ImageSampleDrefImplicitLod);
    const auto plain = p.Find(Opcode::ImageSampleImplicitLod);
    ASSERT_EQ(dref.size(), 1u);
    ASSERT_EQ(plain.size(), 2u);
    // The patched first argument packs both bindings, the image index in the low half and the
    // sampler index from bit 16. The image is 0 in all three samples, so the values are 0, 1 << 16
    // and 2 << 16.
    EXPECT_EQ(dref[0]->Arg(0).U32(), 0u);
    EXPECT_EQ(plain[0]->Arg(0).U32(), 1u << 16);
    EXPECT_EQ(plain[1]->Arg(0).U32(), 2u << 16);
    EXPECT_TRUE(p.Find(Opcode::ImageSampleRaw).empty());
    EXPECT_TRUE(p.Find(Opcode::ImageQueryDimensions).empty()) << "normalised: no size query";
}

struct MipCase {
    const char* name;
    bool lod_support;
    bool constant;
    // In the cases below, 0 means no level is recorded, 1 a level computed at run time and 2 a
    // constant level, which mip_level then holds.
    uint16_t mip_mode;
    uint8_t mip_level;
    // Whether the patched instruction still has a level in argument 2.
    bool keeps_lod;
};

// Without LOD support a constant level moves from the instruction into the binding, while a
// computed one stays on the instruction and the binding notes just its kind. With support the
// level stays on the instruction and nothing is recorded.
TEST(ImagePatching, MipLevelsOfWritesAndStorageReads) {
    const MipCase cases[] = {
        {"constant level, no LOD support", false, true, 2, 3, false},
        {"computed level, no LOD support", false, false, 1, 0, true},
        {"constant level with LOD support", true, true, 0, 0, true},
    };
    for (const MipCase& c : cases) {
        for (const bool write : {true, false}) {
            ImageProgram p;
            const IR::Value h = p.Handle(0, MakeTsharp(kType2D));
            // The level is either the immediate 3, known while patching, or a read of s20, which
            // the pass must treat as computed; mip_level then stays 0.
            const IR::Value level =
                c.constant ? IR::Value{p.ir.Imm32(3u)} : IR::Value{p.ir.GetUserData(ScalarReg{20})};
            // With kLod on a 2D image the level follows x and y as the third component. Patching
            // splits it off, which is why the coordinates are checked to be a two-component vector
            // afterwards.
            const IR::Value coords = p.ir.CompositeConstruct(p.ir.Imm32(1u), p.ir.Imm32(2u),
                                                             level, p.ir.Imm32(0u));
            if (write) {
                p.ir.ImageWrite(h, coords, {}, {}, p.F32x4(p.F(1), p.F(0), p.F(0), p.F(1)),
                                Flags(kLod));
            } else {
                // A storage image: another instruction writes it.
                p.uses.push_back(p.ir.ImageRead(h, coords, {}, {}, Flags(kLod)));
                // This write makes the image a storage image. Without it the read would be a
                // sampled fetch, the case tested after the loop, and no level would be recorded.
                p.ir.ImageWrite(h, p.U32x4(0, 0, 0, 0), {}, {},
                                p.F32x4(p.F(1), p.F(0), p.F(0), p.F(1)), {});
            }
            Profile profile;
            profile.supports_image_load_store_lod = c.lod_support;
            p.Run(profile);
            const std::string name = fmt::format("{} ({})", c.name, write ? "write" : "read");
            const auto ops = p.Find(write ? Opcode::ImageWrite : Opcode::ImageRead);
            const IR::Inst& op = write ? *ops.front() : *ops.back();
            // Looked up through the instruction's own index, because accesses with different level
            // forms can get separate bindings for the same T#, so images[0] need not belong to
            // this one.
            const ImageBinding& binding = p.info.images[op.Arg(0).U32()];
            EXPECT_EQ(binding.mip_mode, c.mip_mode) << name;
            EXPECT_EQ(binding.mip_level, c.mip_level) << name;
            EXPECT_EQ(!op.Arg(2).IsEmpty(), c.keeps_lod) << name;
            EXPECT_EQ(op.Arg(1).InstPtr()->GetOpcode(), Opcode::CompositeConstructU32x2) << name;
        }
    }
    // A read of a level of an image nothing writes is a sampled fetch: nothing is recorded.
    {
        ImageProgram p;
        p.uses.push_back(p.ir.ImageRead(p.Handle(0, MakeTsharp(kType2D)), p.U32x4(1, 2, 1, 0), {},
                                        {}, Flags(kLod)));
        p.Run();
        ASSERT_EQ(p.info.images.size(), 1u);
        EXPECT_EQ(p.info.images[0].mip_mode, 0);
        // The level, 1 here, is still an argument of the fetch even though the binding says
        // nothing of it.
        EXPECT_FALSE(p.Find(Opcode::ImageRead).back()->Arg(2).IsEmpty());
    }
    // The two write forms of one image get two bindings.
    ImageProgram p;
    const IR::Value h = p.Handle(0, MakeTsharp(kType2D));
    const IR::Value value = p.F32x4(p.F(1), p.F(0), p.F(0), p.F(1));
    // The level 3 is constant here and comes from s20 in the next write. These are the first two
    // forms in the table above, with mip modes 2 and 1, and one binding can hold just one mode.
    p.ir.ImageWrite(h, p.U32x4(1, 2, 3, 0), {}, {}, value, Flags(kLod));
    p.ir.ImageWrite(h,
                    p.ir.CompositeConstruct(p.ir.Imm32(1u), p.ir.Imm32(2u),
                                            p.ir.GetUserData(ScalarReg{20}), p.ir.Imm32(0u)),
                    {}, {}, value, Flags(kLod));
    p.Run();
    EXPECT_EQ(p.info.images.size(), 2u);
}

// An FMask gets no image binding: its queries and reads are replaced by constants, and its
// location is noted in fmask_locations.
TEST(ImagePatching, FmaskQueriesAndReadsBecomeConstants) {
    ImageProgram p;
    const auto fmask = MakeTsharp(kType2D, 1920, 1080, kSelectsXYZW, 44);
    const IR::Value h = p.Handle(0, fmask);
    const IR::Value q1 = p.ir.ImageQueryDimensions(h, p.ir.Imm32(0u), p.ir.Imm1(false), {});
    const IR::Value q2 = p.ir.ImageQueryDimensions(h, p.ir.Imm32(0u), p.ir.Imm1(false), {});
    const IR::Value read = p.ir.ImageRead(h, p.U32x4(0, 0, 0, 0), {}, {}, {});
    // The extracts are emitted before Run so that the test has a user of each replaced result:
    // after patching, their first argument leads to the constant vector that took the
    // instruction's place.
    const IR::Value x1 = p.ir.CompositeExtract(q1, 0);
    const IR::Value x2 = p.ir.CompositeExtract(q2, 1);
    const IR::Value r = p.ir.CompositeExtract(read, 1);
    p.Run();
    EXPECT_TRUE(p.info.images.empty());
    // Two queries and a read of the same T# leave a single entry.
    ASSERT_EQ(p.info.fmask_locations.size(), 1u);
    EXPECT_EQ(p.info.fmask_locations[0], 0u);
    const IR::Inst& dims = *x1.InstPtr()->Arg(0).InstPtr();
    // The constants equal the size fields of the T#, which hold the size minus one: 1920 by 1080
    // gives 1919 and 1079.
    EXPECT_EQ(dims.Arg(0).U32(), 1919u);
    EXPECT_EQ(dims.Arg(1).U32(), 1079u);
    EXPECT_EQ(dims.Arg(2).U32(), 1u);
    EXPECT_EQ(dims.Arg(3).U32(), 1u);
    EXPECT_EQ(x2.InstPtr()->Arg(0).InstPtr()->Arg(1).U32(), 1079u);
    const IR::Inst& fragments = *r.InstPtr()->Arg(0).InstPtr();
    // Each hex digit equals its own position, 0 to 7 here and 8 to 15 in the next word, so sample
    // n maps to fragment n. The vector holds floats, so the bits are compared rather than the
    // values.
    EXPECT_EQ(std::bit_cast<uint32_t>(fragments.Arg(0).F32()), 0x76543210u);
    EXPECT_EQ(std::bit_cast<uint32_t>(fragments.Arg(1).F32()), 0xFEDCBA98u);
}

TEST(ImagePatching, MultisampledSamplingReadsSampleZeroUnlessMultisamplingIsOff) {
    for (const bool msaa_off : {false, true}) {
        // The switch is global to the process and the patching pass depends on it, so it is set
        // before the program is built and run.
        Common::SetGuestMsaaOff(msaa_off);
        ImageProgram p;
        p.Sample(p.Handle(0, MakeTsharp(kType2DMsaa)), p.Sampler(8), Flags(0),
                 p.F32x4(p.F(0.5f), p.F(0.25f), p.F(0), p.F(0)));
        p.Run();
        if (msaa_off) {
            // With multisampling off the access stays an ordinary sample with normalised
            // coordinates, so no size is needed.
            EXPECT_EQ(p.Find(Opcode::ImageSampleImplicitLod).size(), 1u);
            EXPECT_TRUE(p.Find(Opcode::ImageQueryDimensions).empty());
            continue;
        }
        const auto reads = p.Find(Opcode::ImageRead);
        ASSERT_EQ(reads.size(), 1u);
        // Argument 3 is the sample index. Argument 2, the level, must be empty, since a
        // multisampled image has no mip levels.
        EXPECT_EQ(reads[0]->Arg(3).U32(), 0u);
        EXPECT_TRUE(reads[0]->Arg(2).IsEmpty());
        // Normalised coordinates times the size, as integers.
        EXPECT_EQ(reads[0]->Arg(1).InstPtr()->Arg(0).InstPtr()->GetOpcode(),
                  Opcode::ConvertU32F32);
        // One size query serves both axes, with one multiplication for each: on the 16 by 8 image,
        // 0.5 and 0.25 become texel (8, 2).
        EXPECT_EQ(p.Find(Opcode::ImageQueryDimensions).size(), 1u);
        EXPECT_EQ(p.Find(Opcode::FPMul32).size(), 2u);
    }
    // Puts the switch back for the tests that run later in the same process.
    Common::SetGuestMsaaOff(false);
}

// Unnormalised coordinates can be asked for by the instruction's flag or forced by bit 15 of the
// sampler's first dword; both must give the same division. On the 16 by 8 image (3, 5) becomes
// (0.1875, 0.625).
TEST(ImagePatching, UnnormalisedCoordinatesAreDividedByTheSize) {
    for (const bool forced : {false, true}) {
        ImageProgram p;
        p.Sample(p.Handle(0, MakeTsharp(kType2D)), p.Sampler(8, forced ? 1u << 15 : 0u),
                 Flags(forced ? 0 : kUnnormalized),
                 p.F32x4(p.F(3.0f), p.F(5.0f), p.F(0), p.F(0)));
        p.Run();
        EXPECT_EQ(p.Find(Opcode::ImageQueryDimensions).size(), 1u) << forced;
        EXPECT_EQ(p.Find(Opcode::FPDiv32).size(), 2u) << forced;
        const auto sample = p.Find(Opcode::ImageSampleImplicitLod);
        ASSERT_EQ(sample.size(), 1u);
        EXPECT_EQ(sample[0]->Arg(1).InstPtr()->Arg(0).InstPtr()->GetOpcode(), Opcode::FPDiv32);
    }
}

// The third coordinate arrives as slice * 8 + face, but the layers of a cube array are numbered
// slice * 6 + face, so two have to be taken off for each slice.
TEST(ImagePatching, CubeSamplesAddressTheFaceOfTheirSlice) {
    ImageProgram p;
    p.Sample(p.Handle(0, MakeTsharp(kTypeCube)), p.Sampler(8), Flags(kArray),
             p.F32x4(p.F(1.25f), p.F(1.75f), p.F(11.0f), p.F(0)));
    p.Run();
    const auto sample = p.Find(Opcode::ImageSampleImplicitLod);
    ASSERT_EQ(sample.size(), 1u);
    const IR::Inst& coords = *sample[0]->Arg(1).InstPtr();
    ASSERT_EQ(coords.GetOpcode(), Opcode::CompositeConstructF32x3);
    EXPECT_EQ(coords.Arg(0).InstPtr()->GetOpcode(), Opcode::FPSub32);
    const IR::Inst& layer = *coords.Arg(2).InstPtr();
    ASSERT_EQ(layer.GetOpcode(), Opcode::FPFma32);
    // fma(floor(11 / 8), -2, 11) = 9: face 3 of slice 1.
    Optimization::ConstantPropagationPass(p.program.post_order_blocks);
    // The number is compared only if folding got as far as an immediate. The check of the
    // multiplier below covers the formula in either case.
    const IR::Value folded = sample[0]->Arg(1).InstPtr()->Arg(2);
    if (folded.IsImmediate()) {
        EXPECT_EQ(folded.F32(), 9.0f);
    }
    EXPECT_EQ(layer.Arg(1).F32(), -2.0f);
}

TEST(ImagePatching, StorageSwizzlesReadAndWriteThroughTheSelects) {
    // Swapping X and Z is its own inverse, so the read and the write expect the same order.
    const uint32_t zyxw = 6 | 5 << 3 | 4 << 6 | 7 << 9;
    const uint32_t x_one_zero_zero = 4 | 1 << 3 | 0 << 6 | 0 << 9;
    struct SwizzleCase {
        uint32_t selects;
        const char* read;
        const char* write;
    };
    // A write applies the inverse of the read's selects: stored component i comes from the
    // position whose select names i, or is 0 if none does. With X 1 0 0 just X is named, so a
    // write stores the shader's X and zeros.
    const SwizzleCase cases[] = {{zyxw, "6 5 4 7", "6 5 4 7"},
                                 {x_one_zero_zero, "4 1 0 0", "4 0 0 0"}};
    for (const SwizzleCase& c : cases) {
        ImageProgram p;
        const IR::Value h = p.Handle(0, MakeTsharp(kType2D, 16, 8, c.selects));
        p.uses.push_back(p.ir.ImageRead(h, p.U32x4(1, 2, 0, 0), {}, {}, {}));
        p.ir.ImageWrite(h, p.U32x4(1, 2, 0, 0), {}, {}, p.F32x4(p.F(1), p.F(2), p.F(3), p.F(4)),
                        {});
        p.Run();
        const auto shuffles = p.Find(Opcode::CompositeShuffleF32x4);
        ASSERT_EQ(shuffles.size(), 2u);
        // The read is emitted first, so its shuffle comes first in the block.
        EXPECT_EQ(ShuffleOrder(*shuffles[0]), c.read);
        EXPECT_EQ(ShuffleOrder(*shuffles[1]), c.write);
        // Argument 4 is the stored value: the write must take the shuffled vector, not the one the
        // shader built.
        EXPECT_EQ(p.Find(Opcode::ImageWrite)[0]->Arg(4).InstPtr(), shuffles[1]);
    }
}

// A storage image's selects are first arranged for the packing of its data format, as the image
// view reads them: one-channel formats read W as X, the reversed packings turn around.
TEST(ImagePatching, StorageSwizzlesFollowTheDataFormatPacking) {
    const auto selects = [](uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        return x | y << 3 | z << 6 | w << 9;
    };
    struct FormatCase {
        const char* name;
        uint32_t dfmt;
        uint32_t selects;
        const char* read;
        const char* write;
    };
    // The packing changes the read selects, and the write then inverts the result. For 1_5_5_5, Y
    // X 1 W turns its first three around into 1 X Y W, "1 4 5 7". Its inverse takes X from
    // position 1, Y from position 2, nothing for Z and W from position 3, "5 6 0 7". If a
    // component is named more than once, as in the first two rows, the first position wins.
    const FormatCase cases[] = {
        {"16, selects X X X W", 2, selects(4, 4, 4, 7), "4 4 4 4", "4 0 0 0"},
        {"32, selects W ONE ZERO W", 4, selects(7, 1, 0, 7), "4 1 0 4", "4 0 0 0"},
        {"11_11_10", 7, kSelectsXYZW, "6 5 4 7", "6 5 4 7"},
        {"5_6_5, selects X Y Z ONE", 16, selects(4, 5, 6, 1), "6 5 4 1", "6 5 4 0"},
        {"1_5_5_5, selects Y X ONE W", 17, selects(5, 4, 1, 7), "1 4 5 7", "5 6 0 7"},
        {"10_10_10_2", 8, kSelectsXYZW, "7 6 5 4", "7 6 5 4"},
        {"4_4_4_4", 19, kSelectsXYZW, "5 6 7 4", "7 4 5 6"},
        {"8_8_8_8 keeps the selects", 10, selects(5, 4, 7, 6), "5 4 7 6", "5 4 7 6"},
    };
    for (const FormatCase& c : cases) {
        ImageProgram p;
        // Float: no number conversion between the swizzle and the access.
        const IR::Value h = p.Handle(0, MakeTsharp(kType2D, 16, 8, c.selects, c.dfmt, 7));
        p.uses.push_back(p.ir.ImageRead(h, p.U32x4(1, 2, 0, 0), {}, {}, {}));
        p.ir.ImageWrite(h, p.U32x4(1, 2, 0, 0), {}, {}, p.F32x4(p.F(1), p.F(2), p.F(3), p.F(4)),
                        {});
        p.Run();
        const auto shuffles = p.Find(Opcode::CompositeShuffleF32x4);
        ASSERT_EQ(shuffles.size(), 2u) << c.name;
        EXPECT_EQ(ShuffleOrder(*shuffles[0]), c.read) << c.name;
        EXPECT_EQ(ShuffleOrder(*shuffles[1]), c.write) << c.name;
    }
}

TEST(ImagePatching, OffsetsFromImmediatesAndComputedRegisters) {
    // Bits 0-5 hold 1, bits 8-13 and 16-21 are all ones.
    const float immediate = std::bit_cast<float>(0x003F3F01u);
    struct OffsetCase {
        uint32_t type;
        const char* expected;
    };
    // The same packed word serves both types; the number of offsets follows the view's dimensions,
    // so the 2D case ignores the field at bits 16-21.
    for (const OffsetCase& c : {OffsetCase{kType3D, "1 -1 -1"}, OffsetCase{kType2D, "1 -1"}}) {
        ImageProgram p;
        // The packed offset is the first address operand, ahead of the coordinates.
        p.Sample(p.Handle(0, MakeTsharp(c.type)), p.Sampler(8), Flags(kOffsets),
                 p.F32x4(p.F(immediate), p.F(0.5f), p.F(0.5f), p.F(0.5f)));
        p.Run();
        const IR::Inst& sample = *p.Find(Opcode::ImageSampleImplicitLod).at(0);
        const IR::Inst& offsets = *sample.Arg(3).InstPtr();
        std::string text;
        for (size_t i = 0; i < offsets.NumArgs(); ++i) {
            // The offsets are held as unsigned words, so the cast is needed to print the
            // sign-extended 0x3F as -1.
            text += fmt::format("{}{}", i ? " " : "", static_cast<int32_t>(offsets.Arg(i).U32()));
        }
        EXPECT_EQ(text, c.expected);
    }
    ImageProgram p;
    // A register's value is not known while patching, so the pass has to emit the unpacking
    // instead of folding it to constants.
    const IR::Value reg = p.ir.BitCastF32U32(p.ir.GetUserData(ScalarReg{20}));
    p.Sample(p.Handle(0, MakeTsharp(kType3D)), p.Sampler(8), Flags(kOffsets),
             p.F32x4(reg, p.F(0.5f), p.F(0.5f), p.F(0.5f)));
    p.Run();
    const auto extracts = p.Find(Opcode::BitFieldSExtract);
    ASSERT_EQ(extracts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // One signed 6-bit field starts at each byte: bits 0, 8 and 16 for x, y and z.
        EXPECT_EQ(extracts[i]->Arg(1).U32(), 8 * i);
        EXPECT_EQ(extracts[i]->Arg(2).U32(), 6u);
    }
}

// Bit 20 of the sampler's first dword forces the sRGB-to-linear conversion. An sRGB format (number
// format 9) already converts on reading, so a second conversion would darken the result.
TEST(ImagePatching, ForcedDegammaSkipsSrgbFormats) {
    struct DegammaCase {
        uint32_t dfmt;
        uint32_t nfmt;
        bool degamma;
    };
    // Number format 9 alone does not decide it: with data format 38 the conversion is still
    // emitted.
    for (const DegammaCase& c : {DegammaCase{10, 0, true}, DegammaCase{10, 9, false},
                                 DegammaCase{38, 9, true}}) {
        ImageProgram p;
        p.Sample(p.Handle(0, MakeTsharp(kType2D, 16, 8, kSelectsXYZW, c.dfmt, c.nfmt)),
                 p.Sampler(8, 1u << 20), Flags(0), p.F32x4(p.F(0.5f), p.F(0.5f), p.F(0), p.F(0)));
        p.Run();
        const std::string names = p.Names();
        // sRGB to linear raises to the power 2.4 on its upper branch.
        EXPECT_EQ(names.find("FPPow") != std::string::npos, c.degamma)
            << c.dfmt << "/" << c.nfmt << ": " << names;
    }
}

TEST(ImagePatching, OneDimensionalAndArrayCoordinates) {
    struct CoordCase {
        uint32_t type;
        uint32_t flags;
        Opcode coords;
        bool has_level;
    };
    // The components 1, 2, 3, 4 show which one lands where. The level follows the last coordinate
    // the view uses, so it is the second component for 1D and the fourth for an array; without
    // kArray an array view takes just x and y.
    const CoordCase cases[] = {
        {kType1D, kLod, Opcode::Void, true},
        {kType2DArray, 0, Opcode::CompositeConstructU32x2, false},
        {kType2DArray, kArray | kLod, Opcode::CompositeConstructU32x3, true},
        {kType3D, 0, Opcode::CompositeConstructU32x3, false},
    };
    for (const CoordCase& c : cases) {
        ImageProgram p;
        p.uses.push_back(p.ir.ImageRead(p.Handle(0, MakeTsharp(c.type)), p.U32x4(1, 2, 3, 4), {},
                                        {}, Flags(c.flags)));
        Profile profile;
        profile.supports_image_load_store_lod = true;
        p.Run(profile);
        const IR::Inst& read = *p.Find(Opcode::ImageRead).back();
        // Void marks the case with a single coordinate: it is passed as a plain immediate, so
        // there is no vector instruction whose opcode could be checked.
        if (c.coords == Opcode::Void) {
            EXPECT_EQ(read.Arg(1).U32(), 1u);
            EXPECT_EQ(read.Arg(2).U32(), 2u);
            continue;
        }
        EXPECT_EQ(read.Arg(1).InstPtr()->GetOpcode(), c.coords) << c.type;
        EXPECT_EQ(!read.Arg(2).IsEmpty(), c.has_level) << c.type;
    }
}

// Folding turns a composite of a load's four components into the load: the components are then
// extracted from it.
TEST(ImagePatching, FoldedCoordinateVectorsAreExtracted) {
    ImageProgram p;
    // The buffer descriptor is made of immediates, so s0-s7 stay free for the T#.
    const IR::Value sharp = p.ir.CompositeConstruct(p.ir.Imm32(0u), p.ir.Imm32(16u << 16),
                                                    p.ir.Imm32(64u), p.ir.Imm32(0x27FACu));
    const IR::Value address =
        p.ir.CompositeConstruct(p.ir.Imm32(0u), p.ir.Imm32(0u), p.ir.Imm32(0u));
    // The load itself returns four components, the form folding leaves behind: there is no
    // composite whose arguments could be taken as x, y and so on.
    const IR::Value loaded = p.ir.LoadBufferU32(4, sharp, address, {});
    p.uses.push_back(p.ir.ImageRead(p.Handle(0, MakeTsharp(kType1D)), loaded, {}, {}, {}));
    p.Run();
    const IR::Inst& read = *p.Find(Opcode::ImageRead).back();
    const IR::Inst& x = *read.Arg(1).InstPtr();
    // A 1D image needs one coordinate, so component 0 is extracted from the original load, which
    // is compared by pointer to show it was not replaced.
    EXPECT_EQ(x.GetOpcode(), Opcode::CompositeExtractU32x4);
    EXPECT_EQ(x.Arg(0).InstPtr(), loaded.InstPtr());
    EXPECT_EQ(x.Arg(1).U32(), 0u);
}

TEST(ImagePatchingDeathTest, UnpatchableImageAccessesStop) {
    // This style runs the test binary again for each death check instead of continuing in a forked
    // copy, which matters once the process has more than one thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A multisampled image has no mip level to record.
    EXPECT_EXIT(
        {
            ImageProgram p;
            p.ir.ImageWrite(p.Handle(0, MakeTsharp(kType2DMsaa)), p.U32x4(0, 0, 0, 0), {}, {},
                            p.F32x4(p.F(0), p.F(0), p.F(0), p.F(0)), Flags(kLod));
            p.Run();
        },
        testing::ExitedWithCode(23), "Invalid image type Color2DMsaa");
    // Reads of an FMask can be answered with constants, but a write has no such replacement, so it
    // stops. Data format 50 counts as an FMask just as 44 does in the test above.
    EXPECT_EXIT(
        {
            ImageProgram p;
            p.ir.ImageWrite(p.Handle(0, MakeTsharp(kType2D, 16, 8, kSelectsXYZW, 50)),
                            p.U32x4(0, 0, 0, 0), {}, {}, p.F32x4(p.F(0), p.F(0), p.F(0), p.F(0)),
                            {});
            p.Run();
        },
        testing::ExitedWithCode(23), "FMask storage instructions are not supported");
    // With LOD support there is no level to record, so the first stop does not apply. Here the
    // level itself is the reason: the third component is 1, and a multisampled image has just
    // level 0.
    EXPECT_EXIT(
        {
            ImageProgram p;
            p.ir.ImageWrite(p.Handle(0, MakeTsharp(kType2DMsaa)), p.U32x4(0, 0, 1, 0), {}, {},
                            p.F32x4(p.F(0), p.F(0), p.F(0), p.F(0)), Flags(kLod));
            Profile profile;
            profile.supports_image_load_store_lod = true;
            p.Run(profile);
        },
        testing::ExitedWithCode(23), "mipid is non-zero");
}

} // namespace
} // namespace Shader::Test
