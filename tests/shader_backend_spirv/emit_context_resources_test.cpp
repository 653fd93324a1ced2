// The emit context's resources: the push-data block, storage-buffer views with their shared
// binding, images of every GCN type, per-mip storage images, samplers and shared memory.
#include <string>

#include <gtest/gtest.h>

#include "common/gpu_switches.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;
using namespace EmitContextTest;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::TextureType;
using SpirvBuilder::Id;

// Builds stage records with chosen buffers, images, samplers and shared memory, then compares the
// emitted module with the expected SPIR-V. A typical test fills a StageFixture, constructs the
// context, which declares the resources and advances the fixture's binding counters, and searches
// the disassembly for exact lines. Some tests keep the context and write its ids into the expected
// text through this helper; others let DisassembleNamed supply readable names. Many modules also
// go through the validator. Records that cannot be declared are built in a child process, which
// must exit with code 23.
std::string Ref(Id id) {
    return "%" + std::to_string(id.value);
}

// The first two descriptor arguments are the same for every buffer, so the cases differ only in
// kind, element types, written flag and memory type.
BufferBinding Buffer(BufferKind kind, IR::Type types, bool written, uint32_t memory_type = 0) {
    BufferBinding b;
    b.sharp_dwords = BufferSharp(4, 4, memory_type);
    b.buffer_kind = kind;
    b.used_types = types;
    b.is_written = written;
    return b;
}

// Holds the same five types as the table of views in the test below; a type added to one needs its
// counterpart in the other.
constexpr IR::Type kAllBufferTypes =
    IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::F32 | IR::Type::U64;

// The name may be null only for a buffer with no element types: the check loop appends it to a
// string, but skips unused views before it gets there.
struct BufferCase {
    const char* what;
    BufferBinding binding;
    const char* name;       // the variable's debug name
    const char* decoration; // NonWritable, Coherent or none
};

TEST(EmitContextResources, StorageBufferViewsShareTheirBufferBinding) {
    const BufferCase cases[] = {
        {"read-only guest buffer of every element type",
         Buffer(BufferKind::Guest, kAllBufferTypes, false), "ssbo_6", "NonWritable"},
        {"written guest buffer", Buffer(BufferKind::Guest, IR::Type::U32 | IR::Type::F32, true),
         "ssbo_7", nullptr},
        {"written buffer of memory type 3", Buffer(BufferKind::Guest, IR::Type::U16, true, 3),
         "ssbo_8", "Coherent"},
        {"buffer used as nothing", Buffer(BufferKind::Guest, IR::Type::Void, false), nullptr,
         nullptr},
        {"flat user data", Buffer(BufferKind::FlatUserData, IR::Type::U32, false), "srt_flatbuf",
         "NonWritable"},
        {"page table", Buffer(BufferKind::DmaPageTable, IR::Type::U64, false), "bda_pagetable",
         "NonWritable"},
        {"fault buffer", Buffer(BufferKind::DmaFaultBuffer, IR::Type::U8, true), "fault_buffer",
         nullptr},
        {"global data share", Buffer(BufferKind::GlobalDataShare, IR::Type::U32, true),
         "gds_buffer", nullptr},
        {"shared memory buffer", Buffer(BufferKind::SharedMemory, IR::Type::U32, true),
         "ssbo_shmem", "Coherent"},
        {"clip planes", Buffer(BufferKind::UserClipPlanes, IR::Type::F32, false), "clip_planes",
         "NonWritable"},
    };
    StageFixture s(HwStage::Compute, SwStage::Compute);
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    // The starting values differ so that mixing up the two counters would show: the buffer at
    // position i must get binding 3 + i and buffer index 5 + i.
    s.binding.unified = 3; // earlier stages of the pipeline took 0-2
    s.binding.buffer = 5;
    for (const auto& c : cases) {
        s.info.buffers.push_back(c.binding);
    }
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    ASSERT_EQ(ctx.buffers.size(), std::size(cases));
    // The context advances the caller's counters, so the next stage can continue from them. Ten
    // buffers move them from 3 to 13 and from 5 to 15. The buffer used as nothing is counted too,
    // although it declares no variable.
    EXPECT_EQ(s.binding.unified, 3 + std::size(cases));
    EXPECT_EQ(s.binding.buffer, 5 + std::size(cases));
    // These are positions in the context's buffer list, not binding numbers: flat user data is the
    // fifth entry, hence 4, while its binding is 7.
    EXPECT_EQ(ctx.flatbuf_index, 4u);
    EXPECT_EQ(ctx.bda_pagetable_index, 5u);
    EXPECT_EQ(ctx.fault_buffer_index, 6u);
    const auto words = EmitWithBody(ctx);
    const std::string text = SpirvTestTools::Disassemble(words);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));

    // Pairs each element type with its SPIR-V type, its size in bytes and a pointer to the
    // matching member of BufferDefinition, so that one loop can check all the views of a buffer.
    const struct {
        IR::Type type;
        Id element;
        uint32_t stride;
        Backend::SPIRV::BufferView Backend::SPIRV::BufferDefinition::*view;
    } views[] = {
        {IR::Type::U64, ctx.U64, 8, &Backend::SPIRV::BufferDefinition::u64_view},
        {IR::Type::U32, ctx.U32[1], 4, &Backend::SPIRV::BufferDefinition::u32_view},
        {IR::Type::F32, ctx.F32[1], 4, &Backend::SPIRV::BufferDefinition::f32_view},
        {IR::Type::U16, ctx.U16, 2, &Backend::SPIRV::BufferDefinition::u16_view},
        {IR::Type::U8, ctx.U8, 1, &Backend::SPIRV::BufferDefinition::u8_view},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const BufferCase& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto& buffer = ctx.buffers[i];
        // The debug names of guest buffers run one above this index: the first has index 5 and the
        // name ssbo_6.
        EXPECT_EQ(buffer.buffer_index, 5 + i);
        EXPECT_EQ(buffer.buffer_type, c.binding.buffer_kind);
        for (const auto& v : views) {
            const Backend::SPIRV::BufferView& view = buffer.*(v.view);
            // The used types form a bit mask, so a single buffer can need several views. Each bit
            // must produce a variable, and each missing bit must leave the view's id empty.
            const bool used = (c.binding.used_types & v.type) != IR::Type::Void;
            ASSERT_EQ(static_cast<bool>(view.id), used) << IR::NameOf(v.type);
            if (!used) {
                continue;
            }
            // The binding depends on the buffer and not on the view, so the five variables of the
            // first case all carry binding 3.
            const std::string binding = std::to_string(3 + i);
            EXPECT_TRUE(HasLines(text, {
                                           "OpDecorate " + Ref(view.id) + " Binding " + binding,
                                           "OpDecorate " + Ref(view.id) + " DescriptorSet 0",
                                           "OpName " + Ref(view.id) + " \"" + c.name + "\"",
                                           Ref(view.pointer_type) +
                                               " = OpTypePointer StorageBuffer " +
                                               Ref(v.element),
                                           "OpDecorate " + Ref(ctx.OpTypeRuntimeArray(v.element)) +
                                               " ArrayStride " + std::to_string(v.stride),
                                       }));
            if (c.decoration) {
                EXPECT_TRUE(HasLines(text, {"OpDecorate " + Ref(view.id) + " " + c.decoration}));
            } else {
                // A null decoration means that neither of the two may appear, not that the case
                // goes unchecked.
                EXPECT_TRUE(LacksLines(text, {"OpDecorate " + Ref(view.id) + " NonWritable",
                                              "OpDecorate " + Ref(view.id) + " Coherent"}));
            }
        }
    }
    // A runtime array shared by several buffers is decorated once.
    const std::string stride = "OpDecorate " + Ref(ctx.OpTypeRuntimeArray(ctx.U32[1])) +
                               " ArrayStride 4";
    // Equal first and last positions mean a single occurrence. They would also be equal if the
    // text were absent, but the loop above has already required this line for the U32 views.
    EXPECT_EQ(text.find(stride), text.rfind(stride));
}

// Checks the layout of the push-data block and how a buffer's offset is unpacked from it. Offsets
// are stored one byte per buffer, 16 to a four-word member, and are then shifted into units of the
// element types in use.
TEST(EmitContextResources, PushDataBlockAndBufferOffsets) {
    StageFixture s(HwStage::Compute, SwStage::Compute);
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    s.profile.needs_buffer_offsets = true;
    // Buffer 17 is the second byte of the second offset member: 17 - 16 = 1, so it sits in bits
    // 8-15 of that member's first word.
    s.binding.buffer = 17;
    // U16 and U32 call for the offset in words and in dwords, shifted right by 1 and 2. Without
    // U64 there must be no qword offset, and the flat user data buffer that follows, number 18,
    // gets no offset at all.
    s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U16 | IR::Type::U32, true));
    s.info.buffers.push_back(Buffer(BufferKind::FlatUserData, IR::Type::U32, false));
    const std::string text = DisassembleNamed(
        BuildModule(s, [](EmitContext& ctx) { ctx.DefineBufferProperties(); }));
    // Member 10 starts at byte 112 because four floats take 16 bytes and the six four-word vectors
    // after them take 96.
    EXPECT_TRUE(HasLines(
        text, {"OpDecorate %AuxData Block", "OpMemberName %AuxData 9 \"buf_offsets1\"",
               "OpMemberDecorate %AuxData 10 Offset 112",
               "%AuxData = OpTypeStruct %f32_id %f32_id %f32_id %f32_id %u32vec4_id %u32vec4_id "
               "%u32vec4_id %u32vec4_id %u32vec4_id %u32vec4_id %u32vec2_id",
               "%push_data = OpVariable %_ptr_PushConstant_AuxData PushConstant",
               // Buffer 17: component 0 of member 9, bits 8-15.
               "OpAccessChain %_ptr_PushConstant_u32_id %push_data %u32_id_9 %u32_id_0",
               "%buf17_off = OpBitFieldUExtract %u32_id", "%u32_id_8 %u32_id_8",
               "%buf17_word_off = OpShiftRightLogical %u32_id %buf17_off %u32_id_1",
               "%buf17_dword_off = OpShiftRightLogical %u32_id %buf17_off %u32_id_2"}));
    EXPECT_TRUE(LacksLines(text, {"buf17_qword_off", "buf18_off"}));

    s.profile.needs_buffer_offsets = false;
    // The first build advanced the counters in this fixture, so they are reset before it is used
    // again.
    s.binding = {};
    const std::string plain = DisassembleNamed(
        BuildModule(s, [](EmitContext& ctx) { ctx.DefineBufferProperties(); }));
    // With the switch off, the same two buffers must produce neither offset names nor bit-field
    // extraction.
    EXPECT_TRUE(LacksLines(plain, {"_off ", "OpBitFieldUExtract"}));
}

// With buffer windows the block grows by 16 (offset, size) pairs at byte 128. Buffers below 16
// take their offset from there, read-only ones their size too; buffer 16 keeps its offset byte.
TEST(EmitContextResources, BufferWindowsBehindTheOffsetBytes) {
    StageFixture s(HwStage::Compute, SwStage::Compute);
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    s.profile.needs_buffer_offsets = true;
    s.profile.buffer_windows = true;
    // Starting at 14 puts one buffer in each situation: 14 is read-only with a window, 15 is
    // written with a window, and 16 is the first one past the windows.
    s.binding.buffer = 14;
    s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, false));
    s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, true));
    s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, false));
    const std::string text = DisassembleNamed(
        BuildModule(s, [](EmitContext& ctx) { ctx.DefineBufferProperties(); }));
    // The last two indices of a window access are the buffer number and then 0 for the offset or 1
    // for the size. Sixteen pairs of 8 bytes from byte 128 end the block at 256. Buffer 16 falls
    // back to byte 0 of the second offset member, as 16 - 16 = 0.
    EXPECT_TRUE(HasLines(
        text, {"OpMemberName %AuxData 11 \"buf_windows\"",
               "OpMemberDecorate %AuxData 11 Offset 128", "ArrayStride 8",
               "OpAccessChain %_ptr_PushConstant_u32_id %push_data %u32_id_11 %u32_id_14 %u32_id_0",
               "OpAccessChain %_ptr_PushConstant_u32_id %push_data %u32_id_11 %u32_id_14 %u32_id_1",
               "%buf14_size = OpLoad", "%buf14_dword_size = OpShiftRightLogical",
               "OpAccessChain %_ptr_PushConstant_u32_id %push_data %u32_id_11 %u32_id_15 %u32_id_0",
               // Buffer 16: component 0 of member 9, bits 0-7.
               "OpAccessChain %_ptr_PushConstant_u32_id %push_data %u32_id_9 %u32_id_0"}));
    // The written buffer keeps a binding of its own size: no size test.
    EXPECT_TRUE(LacksLines(text, {"buf15_size", "buf16_size"}));
}

// Wraps a descriptor from ImageSharp in a binding. The array flag is what the shader asks for and
// is independent of the descriptor's type, so the two can disagree, which the next test uses.
ImageBinding Image(TextureType type, bool array = false, bool written = false,
                   DataFormat df = DataFormat::Format8_8_8_8, NumberFormat nf = NumberFormat::Unorm) {
    ImageBinding image;
    const auto sharp = ImageSharp(type, df, nf);
    std::copy(sharp.begin(), sharp.end(), image.sharp_dwords.begin());
    image.is_array = array;
    image.is_written = written;
    return image;
}

// The first three fields are the input; the other two are the expected OpTypeImage operands and
// the view type that the context must report.
struct ImageCase {
    TextureType type;
    bool array;
    bool msaa_off;
    const char* image; // dimension, depth, arrayed, multisampled
    TextureType view;
};

// An image is declared arrayed only if the descriptor is an array type and the shader asks for
// one: Color2D with the flag stays plain, and Color2DArray without it becomes plain. Cube is the
// exception, always a 2D array. Switching guest multisampling off turns both multisampled types
// into their single-sample counterparts.
TEST(EmitContextResources, ImagesOfEveryGcnType) {
    const ImageCase cases[] = {
        {TextureType::Color1D, true, false, "1D 0 0 0", TextureType::Color1D},
        {TextureType::Color2D, true, false, "2D 0 0 0", TextureType::Color2D},
        {TextureType::Color3D, false, false, "3D 0 0 0", TextureType::Color3D},
        {TextureType::Cube, false, false, "2D 0 1 0", TextureType::Color2DArray},
        {TextureType::Color1DArray, false, false, "1D 0 0 0", TextureType::Color1D},
        {TextureType::Color1DArray, true, false, "1D 0 1 0", TextureType::Color1DArray},
        {TextureType::Color2DArray, false, false, "2D 0 0 0", TextureType::Color2D},
        {TextureType::Color2DArray, true, false, "2D 0 1 0", TextureType::Color2DArray},
        {TextureType::Color2DMsaa, false, false, "2D 0 0 1", TextureType::Color2DMsaa},
        {TextureType::Color2DMsaa, false, true, "2D 0 0 0", TextureType::Color2D},
        {TextureType::Color2DMsaaArray, false, false, "2D 0 0 1", TextureType::Color2DMsaa},
        {TextureType::Color2DMsaaArray, true, true, "2D 0 1 0", TextureType::Color2DArray},
        {TextureType::Color2DMsaaArray, false, true, "2D 0 0 0", TextureType::Color2D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} array {} msaa off {}", c.type, c.array, c.msaa_off));
        // The switch is global and has to be set before the context is constructed, since the
        // image types are declared there.
        Common::SetGuestMsaaOff(c.msaa_off);
        StageFixture s(HwStage::Pixel, SwStage::Fragment);
        s.binding.unified = 2;
        s.info.images.push_back(Image(c.type, c.array));
        s.info.samplers.resize(1);
        EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
        // Reset before the first ASSERT, which would return from the test and leave the switch on
        // for the tests that follow.
        Common::SetGuestMsaaOff(false);
        ASSERT_EQ(ctx.images.size(), 1u);
        const auto& image = ctx.images[0];
        EXPECT_EQ(image.view_type, c.view);
        EXPECT_FALSE(image.is_storage || image.is_integer);
        // Asking for a type that exists returns its id, so equality shows that the sampled type
        // was built on this image type.
        EXPECT_EQ(image.sampled_type, ctx.OpTypeSampledImage(image.image_type));
        const auto words = EmitWithBody(ctx);
        const std::string text = SpirvTestTools::Disassemble(words);
        // The 1 after the image operands marks an image that is read through a sampler; storage
        // images carry a 2 there. The image takes binding 2 and the sampler the next one, 3, which
        // leaves the counter at 4.
        EXPECT_TRUE(HasLines(text, {Ref(image.image_type) + " = OpTypeImage " + Ref(ctx.F32[1]) +
                                        " " + c.image + " 1 Unknown",
                                    "OpDecorate " + Ref(image.id) + " Binding 2",
                                    "OpName " + Ref(image.id) + " \"fs_img0\"",
                                    "OpDecorate " + Ref(ctx.samplers[0]) + " Binding 3",
                                    "OpName " + Ref(ctx.samplers[0]) + " \"fs_samp0\"",
                                    Ref(ctx.sampler_type) + " = OpTypeSampler"}));
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
        EXPECT_EQ(s.binding.unified, 4u);
    }
}

TEST(EmitContextResources, StorageImagesPerMipLevelAndAtomics) {
    StageFixture s(HwStage::Compute, SwStage::Compute);
    s.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    s.info.uses_image_write = true;
    ImageBinding mips = Image(TextureType::Color2D, false, true);
    // Bits 12-15 hold the first level and bits 16-19 the last, both inclusive, so 2 to 4 makes
    // three levels.
    mips.sharp_dwords[3] |= (2u << 12) | (4u << 16); // levels 2 to 4
    // Mode 1 asks for a separate storage image for each level, declared as one array variable that
    // uses up a binding per level.
    mips.mip_mode = 1;
    s.info.images.push_back(mips);
    ImageBinding atomic = Image(TextureType::Color2D, false, true, DataFormat::Format32,
                                NumberFormat::Sint);
    atomic.is_atomic = 1;
    s.info.images.push_back(atomic);
    ImageBinding constant_level = mips;
    constant_level.mip_mode = 2; // a single level: one image
    s.info.images.push_back(constant_level);
    EmitContext ctx(s.profile, s.runtime_info, s.info, s.binding, s.extras);
    // Three bindings for the mip array (0-2), one for the atomic image (3) and one for the
    // constant level (4).
    EXPECT_EQ(s.binding.unified, 5u);
    EXPECT_TRUE(ctx.images[0].is_mip_storage && ctx.images[0].is_storage);
    EXPECT_FALSE(ctx.images[2].is_mip_storage);
    EXPECT_EQ(ctx.images[0].sampled_type, ctx.F32[1]);
    // The component type follows the number format: Sint gives a signed integer image, Unorm a
    // float one.
    EXPECT_EQ(ctx.images[1].sampled_type, ctx.S32[1]);
    EXPECT_TRUE(ctx.images[1].is_integer);
    EXPECT_TRUE(ctx.image_u32_pointer && ctx.image_f32_pointer);
    EXPECT_TRUE(ctx.samplers.empty());
    // A shader without samplers must not declare the sampler type either.
    EXPECT_FALSE(ctx.sampler_type);
    const auto words = EmitWithBody(ctx);
    const std::string text = SpirvTestTools::Disassemble(words);
    // The array length of three levels. It is looked up after the words have been taken, so the
    // lookup cannot add the missing constant to the module under test.
    const Id levels = ctx.OpConstant(ctx.U32[1], 3u);
    // The atomic image names its exact format, R32i, while the other storage image leaves it
    // Unknown. Its binding is 3 because the array before it occupies 0-2.
    EXPECT_TRUE(HasLines(text, {Ref(ctx.images[0].image_type) + " = OpTypeImage " +
                                    Ref(ctx.F32[1]) + " 2D 0 0 0 2 Unknown",
                                " = OpTypeArray " + Ref(ctx.images[0].image_type) + " " +
                                    Ref(levels),
                                "OpDecorate " + Ref(ctx.images[0].id) + " Binding 0",
                                "OpDecorate " + Ref(ctx.images[1].id) + " Binding 3",
                                Ref(ctx.images[1].image_type) + " = OpTypeImage " +
                                    Ref(ctx.S32[1]) + " 2D 0 0 0 2 R32i",
                                "OpDecorate " + Ref(ctx.images[2].id) + " Binding 4",
                                Ref(ctx.image_u32_pointer) + " = OpTypePointer Image " +
                                    Ref(ctx.U32[1])}));
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
}

// The expected value is the number of a SPIR-V image format, kept as a plain integer for the
// comparison.
struct FormatCase {
    DataFormat data_format;
    NumberFormat number_format;
    uint32_t expected;
};

TEST(EmitContextResources, AtomicImageFormats) {
    using DF = DataFormat;
    using NF = NumberFormat;
    // Where SPIR-V has no normalised format of a given width, an integer one stands in: 32-bit
    // Unorm maps to R32ui and SnormNz to R32i. Uscaled maps to the unsigned integer formats, and
    // both orders of the 11-11-10 layout share one format.
    const FormatCase cases[] = {
        {DF::Format16, NF::Uint, spv::ImageFormatR16ui},
        {DF::Format16, NF::Float, spv::ImageFormatR16f},
        {DF::Format8_8, NF::Ubnorm, spv::ImageFormatRg8},
        {DF::Format32, NF::Unorm, spv::ImageFormatR32ui},
        {DF::Format32, NF::SnormNz, spv::ImageFormatR32i},
        {DF::Format32, NF::Float, spv::ImageFormatR32f},
        {DF::Format16_16, NF::Snorm, spv::ImageFormatRg16Snorm},
        {DF::Format16_16, NF::Float, spv::ImageFormatRg16f},
        {DF::Format32_32, NF::Float, spv::ImageFormatRg32f},
        {DF::Format32_32, NF::Uscaled, spv::ImageFormatRg32ui},
        {DF::Format16_16_16_16, NF::Float, spv::ImageFormatRgba16f},
        {DF::Format16_16_16_16, NF::Ubnorm, spv::ImageFormatRgba16},
        {DF::Format32_32_32_32, NF::Uint, spv::ImageFormatRgba32ui},
        {DF::Format32_32_32_32, NF::Float, spv::ImageFormatRgba32f},
        {DF::Format8, NF::Unorm, spv::ImageFormatR8},
        {DF::Format8_8_8_8, NF::Unorm, spv::ImageFormatRgba8},
        {DF::Format8_8_8_8, NF::Uscaled, spv::ImageFormatRgba8ui},
        {DF::Format11_11_10, NF::Float, spv::ImageFormatR11fG11fB10f},
        {DF::Format10_11_11, NF::Float, spv::ImageFormatR11fG11fB10f},
    };
    for (const auto& c : cases) {
        const AmdGpu::ImageResource image{ImageSharp(TextureType::Color2D, c.data_format,
                                                     c.number_format)};
        // GetFormat works from the descriptor alone, so no context has to be built for these
        // cases.
        EXPECT_EQ(EmitContext::GetFormat(image), c.expected)
            << AmdGpu::NameOf(c.data_format) << " " << AmdGpu::NameOf(c.number_format);
    }
}

// With one element type, shared memory is a plain Workgroup array. With two, each type gets its
// own block over the same memory, and both must be marked Aliased and carry an explicit stride.
TEST(EmitContextResources, SharedMemoryPlainOrAliased) {
    StageFixture single(HwStage::Compute, SwStage::Compute);
    single.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    single.runtime_info.cs_info.shared_memory_size = 1024;
    single.info.shared_types = IR::Type::U32;
    std::string text = DisassembleNamed(BuildModule(single));
    // 1024 bytes are 256 dwords, and the declared array has one element more, 257.
    EXPECT_TRUE(HasLines(text, {"%shared_mem_u32 = OpVariable %_ptr_Workgroup__arr_u32_id_u32_id_257 "
                                "Workgroup"}));
    EXPECT_TRUE(LacksLines(text, {"Aliased", "ArrayStride", "shared_mem_u16", "shared_mem_u64"}));

    StageFixture both(HwStage::Compute, SwStage::Compute);
    both.runtime_info.cs_info.workgroup_size = {1, 1, 1};
    both.runtime_info.cs_info.shared_memory_size = 1024;
    // The extra bytes bring the size to 1030, which is not a multiple of four and so tests the
    // rounding.
    both.info.extra_shared_memory = 6;
    both.profile.supports_workgroup_explicit_memory_layout = true;
    both.info.shared_types = IR::Type::U16 | IR::Type::U32;
    EmitContext ctx(both.profile, both.runtime_info, both.info, both.binding, both.extras);
    // 1030 / 2 is 515 exactly, while 1030 / 4 is 257.5 and rounds up to 258. The declared arrays
    // again have one element more, 516 and 259.
    EXPECT_EQ(ctx.num_shared_u16_elements, 515u);
    EXPECT_EQ(ctx.num_shared_u32_elements, 258u);
    EXPECT_FALSE(ctx.shared_memory_u64);
    const auto words = EmitWithBody(ctx);
    text = DisassembleNamed(words);
    EXPECT_TRUE(HasLines(text, {"OpDecorate %shared_mem_u16 Aliased",
                                "OpDecorate %shared_mem_u32 Aliased",
                                "OpDecorate %_arr_u16_id_u32_id_516 ArrayStride 2",
                                "OpDecorate %_arr_u32_id_u32_id_259 ArrayStride 4"}));
    // AuxData and the two shared-memory structs.
    size_t blocks = 0;
    // The pattern includes the line break, so it counts only lines that end in the Block
    // decoration and not names that contain the word.
    for (size_t at = text.find(" Block\n"); at != std::string::npos; at = text.find(" Block\n", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 3u);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
}

// --- Fatal combinations ---

using EmitContextResourcesDeathTest = testing::Test;

// The message is matched as a regular expression somewhere in the child's error output, so it need
// not be the complete text.
struct FatalImageCase {
    const char* what;
    ImageBinding image;
    bool msaa_off;
    const char* message;
};

TEST_F(EmitContextResourcesDeathTest, ImpossibleImagesStopWithTheirMessage) {
    // The format matters only because the image is atomic; other storage images are declared with
    // an Unknown format. The message names Format10_11_11, although the descriptor is built from
    // Format11_11_10.
    ImageBinding unknown_format = Image(TextureType::Color2D, false, true,
                                        DataFormat::Format11_11_10, NumberFormat::Uint);
    unknown_format.is_atomic = 1;
    ImageBinding reversed_mips = Image(TextureType::Color2D, false, true);
    // First level 4 and last level 2 would give 2 - 4 + 1 = -1 levels, which cannot be an array
    // length. Mode 1 is needed to reach this, because mode 2 declares a single image whatever the
    // range.
    reversed_mips.sharp_dwords[3] |= (4u << 12) | (2u << 16);
    reversed_mips.mip_mode = 1;
    const FatalImageCase cases[] = {
        {"atomic image of an unusable format", unknown_format, false,
         "Unknown storage format data_format=Format10_11_11, num_format=Uint"},
        {"reversed mip range", reversed_mips, false, "Assertion Failed!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageFixture s(HwStage::Pixel, SwStage::Fragment);
        s.info.images.push_back(c.image);
        // Requires the exit code of a deliberate stop, 23, so a crash with a signal fails the test
        // even if the message was printed. The build runs in a child process and leaves this
        // fixture unchanged.
        EXPECT_EXIT(BuildModule(s), testing::ExitedWithCode(23), c.message);
    }
}

// A descriptor that is no image, or whose dwords the flat buffer does not hold, is read as the
// null image: the module binds a 2D image.
TEST(EmitContextResources, DescriptorsThatAreNoImageBindTheNullImage) {
    // The descriptor itself is a valid 2D image; only the location mask makes the context look for
    // it in user data, and this stage has no flat buffer to read it from.
    ImageBinding from_user_data = Image(TextureType::Color2D);
    from_user_data.location_mask = 1;
    const struct {
        const char* what;
        ImageBinding image;
    } cases[] = {
        {"no image", Image(TextureType::Invalid)},
        {"reserved type", Image(static_cast<TextureType>(3))},
        {"descriptor in user data the flat buffer lacks", from_user_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StageFixture s(HwStage::Pixel, SwStage::Fragment);
        s.info.images.push_back(c.image);
        // Built in the test's own process, unlike the fatal cases: a stop here would end the whole
        // test program, so reaching the validator already shows that the descriptor was accepted.
        const std::vector<uint32_t> words = BuildModule(s);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    }
}

// Both helpers read from the flat user data buffer and must stop when the shader has none. The
// calls run in the function body, after the context has been constructed without complaint.
TEST_F(EmitContextResourcesDeathTest, FlatBufferReadsNeedTheFlatBuffer) {
    StageFixture s(HwStage::Compute, SwStage::Compute);
    EXPECT_EXIT(BuildModule(s, [](EmitContext& ctx) { ctx.EmitFlatbufferLoad(ctx.u32_zero); }),
                testing::ExitedWithCode(23), "Assertion Failed!");
    // A guest buffer now exists for the size query to refer to, but it is not of the flat user
    // data kind, so the query must still stop.
    s.info.buffers.push_back(Buffer(BufferKind::Guest, IR::Type::U32, false));
    EXPECT_EXIT(BuildModule(s, [](EmitContext& ctx) { ctx.GetBufferSize(ctx.u32_zero); }),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
