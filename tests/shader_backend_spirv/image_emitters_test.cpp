// Image emitters on hand-built one-block programs: offsets, implicit levels of detail outside
// fragment stages (derivative groups or level 0), depth compares on integer images, gathers,
// multisampled fetches, size queries, per-mip storage and the dropped sample operand. Every
// module passes spirv-val.
#include <string>
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_backend_spirv/program_builder.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::TextureType;
using Shader::HwStage;
using Shader::SwStage;
using Shader::IR::ImageInstInfo;
using Shader::IR::Opcode;

// Checks the SPIR-V that image instructions turn into by searching its disassembly; nothing runs
// on a device. Each test sets up an ImageModule, pushes the image bindings and any samplers into
// its stage info, calls Begin for an emitter, emits a few IR instructions and calls Finish. Finish
// closes the block, gathers the shader info, emits and validates the module and returns its text.
// Handle 0 in the instructions refers to the first binding pushed, so the bindings must be in
// place before Finish. The death tests instead expect Finish to end the process with code 23 and a
// message.
Shader::ImageBinding EmitterImage(TextureType type, bool array = false, bool written = false,
                                  NumberFormat nf = NumberFormat::Float,
                                  DataFormat df = DataFormat::Format32_32_32_32) {
    Shader::ImageBinding image;
    const auto sharp = ImageSharp(type, df, nf, 0, 3);
    std::copy(sharp.begin(), sharp.end(), image.sharp_dwords.begin());
    // Not derived from the type: a caller that names an arrayed texture type has to pass array as
    // well.
    image.is_array = array;
    image.is_written = written;
    return image;
}

// One stage, one block built by `body` through an emitter; returns the named disassembly of a
// module that passed spirv-val.
struct ImageModule {
    ImageModule(HwStage hw, SwStage sw) : s{hw, sw}, p{s.info} {
        // Set for each stage to keep the constructor simple. 64 invocations also satisfy linear
        // derivative groups, which need a multiple of four.
        s.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    }
    // Call it once, before Finish: it creates the program's single block, and the emitter returned
    // appends to that block.
    IR::IREmitter Begin() {
        block = p.Block();
        return IR::IREmitter{*block};
    }
    std::string Finish() {
        // The order matters: the block needs its terminator, the post-order list must be filled in
        // before the program is processed, and the info pass has to see the finished instructions
        // before EmitSPIRV uses what it collected.
        p.Return();
        p.program.post_order_blocks = p.program.blocks;
        Shader::Optimization::CollectShaderInfoPass(p.program);
        const auto words = Shader::Backend::SPIRV::EmitSPIRV(s.profile, s.runtime_info,
                                                             p.program, s.binding, s.extras);
        // Disassembled before validation so that a rejected module can be printed. The check is an
        // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
        const std::string text = DisassembleNamed(words);
        const auto valid = SpirvTestTools::SpirvValid(words, "vulkan1.3");
        EXPECT_TRUE(valid) << valid.message() << "\n" << text;
        return text;
    }

    // Declared before p, which is constructed from s.info; members are initialised in declaration
    // order.
    StageFixture s;
    ProgramBuilder p;
    IR::Block* block = nullptr;
};

// A plain substring search over the whole module, so spaces in the needle count: " Offset %" does
// not match "ConstOffset %", while "Offset %" does.
bool Has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

IR::Value Coords2(IR::IREmitter& ir) {
    return ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.25f));
}

// A value the module computes (an undefined one), so no operand is a constant.
IR::U32 Computed(IR::IREmitter& ir) {
    // Appended at the end of the emitter's own block, so calling this before the operation that
    // takes the value keeps the definition ahead of its use.
    return IR::U32{IR::Value{&*ir.GetBlock()->AppendNewInst(Opcode::UndefU32)}};
}

TEST(ImageEmitters, ConstantAndRuntimeOffsets) {
    struct OffsetCase {
        const char* name;
        bool gather;
        bool computed;
        const char* expected;
    };
    // In Vulkan 1.3 an offset known only at run time is allowed on gathers alone. A constant pair
    // becomes ConstOffset, a computed pair on a gather becomes Offset, and a computed pair on a
    // sample is left out.
    for (const OffsetCase& c : {OffsetCase{"constant pair", false, false, "ConstOffset"},
                                OffsetCase{"computed on a sample", false, true, "Lod %"},
                                OffsetCase{"computed on a gather", true, true, " Offset %"}}) {
        ImageModule m{HwStage::Pixel, SwStage::Fragment};
        m.s.info.images.push_back(EmitterImage(TextureType::Color2D));
        m.s.info.samplers.resize(1);
        IR::IREmitter ir = m.Begin();
        // Offsets are signed, so the immediate 0xFFFFFFFF has to come out as the i32 constant -1,
        // which the check on the constant composite below looks for.
        const IR::Value offset =
            c.computed ? ir.CompositeConstruct(Computed(ir), Computed(ir))
                       : ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(0xFFFFFFFFu));
        if (c.gather) {
            ir.ImageGather(ir.Imm32(0u), Coords2(ir), offset, {});
        } else {
            ir.ImageSampleExplicitLod(ir.Imm32(0u), Coords2(ir), ir.Imm32(0.0f), offset, {});
        }
        const std::string text = m.Finish();
        EXPECT_TRUE(Has(text, c.expected)) << c.name << "\n" << text;
        if (!c.computed) {
            EXPECT_TRUE(Has(text, "OpConstantComposite %i32vec2_id %i32_id_1 %i32_id_n1")) << text;
        }
        if (c.computed && !c.gather) {
            // This needle also covers ConstOffset and a mask such as Lod|Offset, whose operands
            // follow a space and a percent sign.
            EXPECT_FALSE(Has(text, "Offset %")) << "the runtime offset is dropped\n" << text;
            EXPECT_FALSE(Has(text, "|ConstOffset")) << text;
        }
    }
    // A single immediate offset on a 1D image.
    ImageModule m{HwStage::Pixel, SwStage::Fragment};
    // On a 1D image both the coordinate and the offset are scalars, so the operand is the constant
    // 3 itself and not a composite.
    m.s.info.images.push_back(EmitterImage(TextureType::Color1D));
    m.s.info.samplers.resize(1);
    IR::IREmitter ir = m.Begin();
    ir.ImageSampleImplicitLod(ir.Imm32(0u), ir.Imm32(0.5f), {}, ir.Imm32(3u), {});
    const std::string text = m.Finish();
    EXPECT_TRUE(Has(text, "ConstOffset %i32_id_3")) << text;
}

TEST(ImageEmitters, ImplicitLevelsOfDetailByStageAndDevice) {
    // derivatives says whether the device offers compute derivative groups; implicit is the
    // expected outcome, whether implicit-lod instructions appear.
    struct LodCase {
        const char* name;
        HwStage hw;
        SwStage sw;
        bool derivatives;
        bool implicit;
    };
    // The vertex case has derivatives switched on and still expects explicit levels, as derivative
    // groups serve compute stages only.
    const LodCase cases[] = {
        {"fragment", HwStage::Pixel, SwStage::Fragment, false, true},
        {"compute without derivatives", HwStage::Compute, SwStage::Compute, false, false},
        {"compute with derivative groups", HwStage::Compute, SwStage::Compute, true, true},
        {"vertex", HwStage::Vertex, SwStage::Vertex, true, false},
    };
    for (const LodCase& c : cases) {
        ImageModule m{c.hw, c.sw};
        m.s.extras.compute_derivatives = c.derivatives;
        m.s.info.images.push_back(EmitterImage(TextureType::Color2D));
        m.s.info.samplers.resize(1);
        IR::IREmitter ir = m.Begin();
        // Three kinds of instruction that depend on derivatives go into one module: a sample with
        // a bias, a depth compare and a level query. Each must be replaced when the stage has no
        // derivatives.
        const IR::Value sample =
            ir.ImageSampleImplicitLod(ir.Imm32(0u), Coords2(ir), ir.Imm32(1.0f), {}, {});
        const IR::Value dref = ir.ImageSampleDrefImplicitLod(ir.Imm32(0u), Coords2(ir),
                                                             ir.Imm32(0.5f), {}, {}, {});
        const IR::Value lod = ir.ImageQueryLod(ir.Imm32(0u), Coords2(ir), {});
        (void)sample, (void)dref, (void)lod;
        const std::string text = m.Finish();
        // Comparing with c.implicit checks both directions: the instruction must be there when
        // expected and absent otherwise, since an implicit level has no meaning in a stage without
        // derivatives.
        EXPECT_EQ(Has(text, "OpImageSampleImplicitLod"), c.implicit) << c.name << "\n" << text;
        EXPECT_EQ(Has(text, "OpImageQueryLod"), c.implicit) << c.name;
        // The execution mode belongs to compute alone. A fragment stage has derivatives without
        // it, so declaring it there would be wrong.
        EXPECT_EQ(Has(text, "DerivativeGroupLinearNV"), c.implicit && c.sw == SwStage::Compute)
            << c.name;
        if (!c.implicit) {
            EXPECT_TRUE(Has(text, "OpImageSampleExplicitLod")) << c.name;
            EXPECT_TRUE(Has(text, "OpImageSampleDrefExplicitLod")) << c.name;
        }
    }
    // A level query that reaches the backend without a recorded sampler (IMAGE_GET_LOD's S# is
    // not carried yet) reads level 0 where it could query, instead of stopping.
    for (const auto& [hw, sw] : {std::pair{HwStage::Pixel, SwStage::Fragment},
                                 std::pair{HwStage::Compute, SwStage::Compute}}) {
        ImageModule m{hw, sw};
        // Derivatives are on for both stages, which leaves the missing sampler as the one reason
        // for not querying. No sampler is pushed below, so there is nothing to combine into a
        // sampled image either.
        m.s.extras.compute_derivatives = true;
        m.s.info.images.push_back(EmitterImage(TextureType::Color2D));
        IR::IREmitter ir = m.Begin();
        (void)ir.ImageQueryLod(ir.Imm32(0u), Coords2(ir), {});
        const std::string text = m.Finish();
        EXPECT_FALSE(Has(text, "OpImageQueryLod")) << text;
        EXPECT_FALSE(Has(text, "OpSampledImage")) << text;
    }
}

TEST(ImageEmitters, DepthCompareOnAnIntegerImageAndGatherComponent) {
    ImageModule m{HwStage::Pixel, SwStage::Fragment};
    // A sampling result must have the component type of the image, here u32, while the shader
    // expects a float from the depth compare. The module is therefore expected to sample as u32
    // and bitcast the result to f32.
    m.s.info.images.push_back(
        EmitterImage(TextureType::Color2D, false, false, NumberFormat::Uint, DataFormat::Format32));
    m.s.info.samplers.resize(1);
    IR::IREmitter ir = m.Begin();
    ir.ImageSampleDrefExplicitLod(ir.Imm32(0u), Coords2(ir), ir.Imm32(0.5f), ir.Imm32(0.0f), {},
                                  {});
    ir.ImageGather(ir.Imm32(0u), Coords2(ir), {}, std::bit_cast<ImageInstInfo>(0x80u));
    const std::string text = m.Finish();
    // The trailing space ends the type name, so that longer names beginning with u32_id do not
    // match.
    EXPECT_TRUE(Has(text, "OpImageSampleDrefExplicitLod %u32_id ")) << text;
    EXPECT_TRUE(Has(text, "OpBitcast %f32_id ")) << text;
    EXPECT_TRUE(Has(text, "OpCompositeConstruct %f32vec4_id")) << text;
    EXPECT_TRUE(Has(text, "OpImageGather %u32vec4_id")) << text;
    EXPECT_TRUE(Has(text, "%u32_id_2")) << text;
}

TEST(ImageEmitters, FetchesAndSizeQueries) {
    // storage selects the instructions as well as the binding: a size query and a write when set,
    // a read with sample 5 when not. All strings in expected must appear and none of those in
    // absent.
    struct FetchCase {
        const char* name;
        TextureType type;
        bool array;
        bool storage;
        std::vector<const char*> expected;
        std::vector<const char*> absent;
    };
    // The sample index is wrapped by the image's sample count, so on a four-sample image sample 5
    // would read 5 mod 4 = 1. Arrayed sizes have three components, the third being the layers.
    // Vulkan permits level queries on sampled images only, hence no OpImageQueryLevels for the
    // storage array.
    const FetchCase cases[] = {
        {"multisampled fetch wraps the sample", TextureType::Color2DMsaa, false, false,
         {"OpImageQuerySamples", "OpUMod", "Sample %"}, {}},
        {"non-multisampled fetch drops the sample", TextureType::Color2D, false, false,
         {"OpImageFetch"}, {"Sample %"}},
        {"multisampled array size with its layers", TextureType::Color2DMsaaArray, true, true,
         {"OpImageQuerySize %u32vec3_id"}, {}},
        {"storage 2D array size", TextureType::Color2DArray, true, true,
         {"OpImageQuerySize %u32vec3_id"}, {"OpImageQueryLevels"}},
    };
    for (const FetchCase& c : cases) {
        ImageModule m{HwStage::Compute, SwStage::Compute};
        m.s.info.images.push_back(EmitterImage(c.type, c.array, c.storage));
        IR::IREmitter ir = m.Begin();
        const bool layered = c.array;
        // Arrayed images take the layer, here 0, as a third coordinate.
        const IR::Value coords =
            layered ? ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), ir.Imm32(0u))
                    : ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
        if (c.storage) {
            ir.ImageQueryDimensions(ir.Imm32(0u), ir.Imm32(0u), ir.Imm1(false), {});
            // A sample operand is passed for the multisampled array only; the other storage image
            // gets an empty value.
            ir.ImageWrite(ir.Imm32(0u), coords, {}, c.type == TextureType::Color2DMsaaArray
                                                          ? IR::Value{ir.Imm32(1u)}
                                                          : IR::Value{},
                          ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                ir.Imm32(1.0f)),
                          {});
        } else {
            // Sample 5 is given to both fetch cases. The multisampled image must wrap it and the
            // ordinary one must drop it.
            ir.ImageRead(ir.Imm32(0u), coords, {}, ir.Imm32(5u), {});
        }
        const std::string text = m.Finish();
        for (const char* line : c.expected) {
            EXPECT_TRUE(Has(text, line)) << c.name << ": " << line << "\n" << text;
        }
        for (const char* line : c.absent) {
            EXPECT_FALSE(Has(text, line)) << c.name << ": " << line << "\n" << text;
        }
    }
}

TEST(ImageEmitters, PerMipStorageWithoutLodSupport) {
    for (const bool write : {true, false}) {
        ImageModule m{HwStage::Compute, SwStage::Compute};
        Shader::ImageBinding image = EmitterImage(TextureType::Color2D, false, true);
        // Stands for a storage image bound as one descriptor per mip level. Core SPIR-V for Vulkan
        // has no Lod operand on storage reads and writes, so the level has to choose the
        // descriptor instead.
        image.mip_mode = 1;
        m.s.info.images.push_back(image);
        IR::IREmitter ir = m.Begin();
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
        // A computed level makes the descriptor index a run-time value, so the choice cannot be
        // settled while emitting.
        const IR::U32 level = Computed(ir);
        if (write) {
            ir.ImageWrite(ir.Imm32(0u), coords, level, {},
                          ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                ir.Imm32(1.0f)),
                          {});
        } else {
            ir.ImageRead(ir.Imm32(0u), coords, level, {}, {});
        }
        const std::string text = m.Finish();
        // The access chain is the step that picks the level's descriptor. With the level used
        // there, no Lod operand may remain on the access itself.
        EXPECT_TRUE(Has(text, "OpAccessChain")) << write << "\n" << text;
        EXPECT_FALSE(Has(text, "Lod %")) << write << "\n" << text;
    }
}

// Atomics reach a texel in the image's own texel type: an exchange moves the bits of a float
// texel, and an integer atomic on a float image (which Vulkan lacks) stops, naming the image.
TEST(ImageEmitters, AnExchangeOnAFloatImageMovesItsBits) {
    ImageModule m{HwStage::Compute, SwStage::Compute};
    Shader::ImageBinding image = EmitterImage(TextureType::Color2D, false, true,
                                              NumberFormat::Float, DataFormat::Format32);
    // The image is marked both written and atomic, and has one 32-bit channel, the only shape
    // Vulkan accepts for this atomic.
    image.is_atomic = 1;
    m.s.info.images.push_back(image);
    IR::IREmitter ir = m.Begin();
    const IR::Value texel = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
    (void)ir.ImageAtomicExchange32(ir.Imm32(0u), texel, ir.Imm32(7u), {});
    const std::string text = m.Finish();
    // The result type shows that the exchange works on f32 texels: the integer 7 is carried across
    // as bits, not converted to 7.0.
    EXPECT_TRUE(Has(text, "OpAtomicExchange %f32_id")) << text;
}

// Found by the recompile fuzz run: Vulkan has image atomics only on single 32-bit channels,
// and integer ones only on integer texels.
TEST(ImageEmittersDeathTest, AtomicsVulkanLacksStopNamingTheImage) {
    // In this style the child process runs the test binary afresh up to the death test instead of
    // continuing from a fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // stop is a regular expression matched against the child's error output, hence the .* around
    // format names. The last two cases share one profile without float atomics yet expect
    // different messages, so the texel type has to be tested before the device's support.
    const struct {
        NumberFormat nf;
        DataFormat df;
        bool float_max; // a float max (the profile has no float image atomics) instead of INC
        const char* stop;
    } cases[] = {
        {NumberFormat::Float, DataFormat::Format32, false,
         "Integer image atomic on image 0, whose texels are floats"},
        {NumberFormat::Uint, DataFormat::Format8_8_8_8, false,
         "Image atomic on a .*8_8_8_8.* image"},
        {NumberFormat::Uint, DataFormat::Format32_32, false, "Image atomic on a .*32_32.* image"},
        {NumberFormat::Float, DataFormat::Format32, true,
         "Float image atomic min or max on image 0, without the device's float atomics"},
        {NumberFormat::Sint, DataFormat::Format32, true,
         "Float image atomic min or max on image 0, without float texels"},
    };
    for (const auto& c : cases) {
        ImageModule m{HwStage::Compute, SwStage::Compute};
        Shader::ImageBinding image = EmitterImage(TextureType::Color2D, false, true, c.nf, c.df);
        image.is_atomic = 1;
        m.s.info.images.push_back(image);
        IR::IREmitter ir = m.Begin();
        const IR::Value texel = ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u));
        if (c.float_max) {
            (void)ir.ImageAtomicFMax32(ir.Imm32(0u), texel, ir.Imm32(1.0f), {});
        } else {
            (void)ir.ImageAtomicInc32(ir.Imm32(0u), texel, ir.Imm32(4u), {});
        }
        // Finish runs inside the macro, so the exit ends the child process and the loop goes on to
        // the next case. Both the exit code and the message must match.
        EXPECT_EXIT(m.Finish(), testing::ExitedWithCode(23), c.stop) << c.stop;
    }
}

TEST(ImageEmittersDeathTest, CubeFaceIndexNeedsTheAmdInstruction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImageModule m{HwStage::Compute, SwStage::Compute};
    IR::IREmitter ir = m.Begin();
    // No image is bound and the profile stays as the fixture sets it up. The result is unused but
    // still reaches the emitter, since Finish runs just the info pass before emitting.
    ir.CubeFaceIndex(ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)));
    EXPECT_EXIT(m.Finish(), testing::ExitedWithCode(23), "SPIR-V Instruction");
}

} // namespace
} // namespace EmitContextTest
