// The emit context's resources: the push-data block, storage buffers, images, samplers and
// shared memory, numbered from the pipeline's binding counters.
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_switches.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using AmdGpu::TextureType;

// The types are bit flags, so this is true on any overlap: a set holding U16 and U32 has U32, and
// an empty set has nothing.
bool HasType(IR::Type set, IR::Type type) {
    return (set & type) != IR::Type::Void;
}

bool IsAny(NumberFormat format, std::initializer_list<NumberFormat> formats) {
    return std::ranges::find(formats, format) != formats.end();
}

// A data format's printed name; the pairs that share a layout print as one name.
std::string DataFormatText(DataFormat format) {
    // Runs before the name lookup so that both spellings of a layout end in the same case:
    // Format11_11_10 is replaced here and then prints as Format10_11_11.
    switch (format) {
    case DataFormat::Format11_11_10:
        format = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format5_5_5_1:
        format = DataFormat::Format1_5_5_5;
        break;
    case DataFormat::Format10_10_10_2:
        format = DataFormat::Format2_10_10_10;
        break;
    default:
        break;
    }
    switch (format) {
// The list macro expands to one case for each format it holds, returning the enumerator's own
// spelling.
#define DATA_FORMAT_NAME(value, name, comps, block, elem)                                          \
    case DataFormat::name:                                                                         \
        return #name;
        AMDGPU_DATA_FORMAT_LIST(DATA_FORMAT_NAME)
#undef DATA_FORMAT_NAME
    }
    // Reached when the value matches no entry of the list, as a raw descriptor field may; the
    // number is printed instead.
    return fmt::format("{}", static_cast<uint32_t>(format));
}

std::string NumberFormatText(NumberFormat format) {
    switch (format) {
#define NUMBER_FORMAT_NAME(value, name)                                                            \
    case NumberFormat::name:                                                                       \
        return #name;
        AMDGPU_NUMBER_FORMAT_LIST(NUMBER_FORMAT_NAME)
#undef NUMBER_FORMAT_NAME
    }
    return fmt::format("{}", static_cast<uint32_t>(format));
}

// True for the layouts made only of 32-bit channels. Both format functions below use it to treat
// Unorm on these layouts as Uint.
bool IsRawIntegerData(DataFormat format) {
    return format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
           format == DataFormat::Format32_32_32 || format == DataFormat::Format32_32_32_32;
}

} // namespace

// Picks the scalar class that the shader sees when it reads or writes a texel. Unorm on
// Format8_8_8_8 gives Float, while Unorm on Format32 gives Uint. It has to agree with
// EffectiveNumberFormat, because the class becomes the image's texel type and the effective format
// steers the SPIR-V image format; a change to one needs the same change in the other.
NumberClass ImageNumberClass(NumberFormat format, DataFormat data_format) {
    switch (format) {
    case NumberFormat::Unorm:
        return IsRawIntegerData(data_format) ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Uscaled:
    case NumberFormat::Uint:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
    case NumberFormat::Sint:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        // Float on a lone 8-bit channel is handled as an unsigned integer, here and in
        // EffectiveNumberFormat alike.
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    // The normalized formats not named above, such as Snorm, Ubnorm and Srgb, reach the shader as
    // floats.
    default:
        return NumberFormat::Float;
    }
}

// Folds number formats that have no direct image counterpart into ones that do: the scaled formats
// become plain integers, Ubnorm becomes Unorm and SnormNz becomes Sint. Formats without a case
// pass through unchanged.
NumberFormat EffectiveNumberFormat(NumberFormat format, DataFormat data_format) {
    switch (format) {
    case NumberFormat::Unorm:
        return IsRawIntegerData(data_format) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        // These block-compressed layouts have no sRGB variant, so Srgb falls back to Unorm for
        // them.
        return (data_format == DataFormat::FormatBc4 || data_format == DataFormat::FormatBc5 ||
                data_format == DataFormat::FormatBc6)
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    default:
        return format;
    }
}

// Declares the push constant block. Other methods reach its members by fixed index: 8 to 10 hold
// the packed buffer offsets and 11 the windows. Reordering or inserting members therefore means
// changing DefineBufferProperties and LoadBufferWindow as well as the name and offset tables
// below.
void EmitContext::DefinePushDataBlock() {
    std::vector<Id> members{F32[1], F32[1], F32[1], F32[1], U32[4], U32[4],
                            U32[4], U32[4], U32[4], U32[4], U32[2]};
    Id windows_type{};
    if (profile.buffer_windows) {
        // Offset and size of buffers 0-15, behind the 120 bytes every device takes.
        windows_type = OpTypeArray(U32[2], OpConstant(U32[1], kBufferWindows));
        // Each element is a pair of 32-bit words, 8 bytes in all, and SPIR-V wants the stride of
        // an array in a push constant block spelled out.
        OpDecorate(windows_type, spv::DecorationArrayStride, {8u});
        members.push_back(windows_type);
    }
    const Id struct_type = OpTypeStruct(members);
    OpName(struct_type, "AuxData");
    OpDecorate(struct_type, spv::DecorationBlock);
    static constexpr std::array<std::string_view, 12> names = {
        "xoffset",  "yoffset",      "xscale",       "yscale",       "ud_regs0",   "ud_regs1",
        "ud_regs2", "ud_regs3",     "buf_offsets0", "buf_offsets1", "buf_offsets2",
        "buf_windows"};
    // Byte offsets run parallel to the members: four floats fill 0 to 15, six four-word vectors
    // fill 16 to 111, and the two-word vector ends at 120. The windows start at 128.
    static constexpr std::array<uint32_t, 12> offsets = {0,  4,  8,  12, 16,  32,
                                                         48, 64, 80, 96, 112, 128};
    // The loop is bounded by the members, not the tables, so the twelfth name and offset go unused
    // when the windows are absent.
    for (uint32_t i = 0; i < members.size(); ++i) {
        OpMemberName(struct_type, i, names[i]);
        OpMemberDecorate(struct_type, i, spv::DecorationOffset, {offsets[i]});
    }
    push_data_block = AddGlobalVariable(OpTypePointer(spv::StorageClassPushConstant, struct_type),
                                        spv::StorageClassPushConstant);
    OpName(push_data_block, "push_data");
    // From SPIR-V 1.4 an entry point has to list the global variables it uses, not just its inputs
    // and outputs, so each global defined here is added to the interfaces.
    interfaces.push_back(push_data_block);
}

// Tells whether a buffer has an entry in the block's window array. LoadBufferWindow needs this to
// hold first: without the profile flag member 11 is not declared, and an index of kBufferWindows
// or more lies past the array.
bool EmitContext::HasBufferWindow(const BufferDefinition& buffer) const {
    return profile.buffer_windows && buffer.buffer_index < kBufferWindows &&
           (buffer.buffer_type == BufferKind::Guest ||
            buffer.buffer_type == BufferKind::FlatUserData);
}

// Emits a load of one window word: field 0 is the buffer's offset and field 1 its size, both in
// bytes. The result is an instruction in the function being emitted, so it can't be reused from
// another function.
Id EmitContext::LoadBufferWindow(uint32_t buffer_index, uint32_t field) {
    const Id pointer = OpAccessChain(OpTypePointer(spv::StorageClassPushConstant, U32[1]),
                                     push_data_block,
                                     {OpConstant(U32[1], 11u), OpConstant(U32[1], buffer_index),
                                      OpConstant(U32[1], field)});
    return OpLoad(U32[1], pointer);
}

// Declares one workgroup array for each integer width that the shader uses on shared memory. With
// a single width it is a plain array; with several, each array is wrapped in a block and marked as
// aliased so that all of them overlay the same bytes.
void EmitContext::DefineSharedMemory() {
    const IR::Type types = info.shared_types & (IR::Type::U16 | IR::Type::U32 | IR::Type::U64);
    if (types == IR::Type::Void) {
        return;
    }
    // Past this point the compute stage's runtime info is read, so a shader of another stage must
    // not get here with shared types set.
    ASSERT(stage == HwStage::Compute);
    const uint32_t size = info.extra_shared_memory + runtime_info.cs_info.shared_memory_size;
    // Counts the set bits, one per width: U32 alone gives 1 and stays unaliased, U16 with U32
    // gives 2.
    const bool aliased = std::popcount(static_cast<uint32_t>(types)) >= 2;
    const auto define = [&](IR::Type type, Id element, uint32_t element_size,
                            std::string_view name, Id& variable, Id& element_pointer,
                            Id& whole_pointer, uint32_t& count) {
        if (!HasType(types, type)) {
            return;
        }
        // Rounds up so that a partial element at the end is still covered: 10 bytes of 4-byte
        // elements give (10 + 3) / 4 = 3.
        count = (size + element_size - 1) / element_size;
        // The array gets one element more than the recorded count, so an index equal to the count
        // still lies inside it.
        const Id array = OpTypeArray(element, OpConstant(U32[1], count + 1));
        Id whole = array;
        if (aliased) {
            whole = OpTypeStruct({array});
            // The block with its explicit offset, and the stride set below, give every view the
            // same byte layout. Aliased workgroup variables need that for byte N to mean the same
            // place in each.
            OpDecorate(whole, spv::DecorationBlock);
            OpMemberDecorate(whole, 0u, spv::DecorationOffset, {0u});
        }
        whole_pointer = OpTypePointer(spv::StorageClassWorkgroup, whole);
        element_pointer = OpTypePointer(spv::StorageClassWorkgroup, element);
        variable = AddGlobalVariable(whole_pointer, spv::StorageClassWorkgroup);
        OpName(variable, name);
        interfaces.push_back(variable);
        if (aliased) {
            // The stride is set only in the aliased case, since a plain workgroup array carries no
            // explicit layout.
            OpDecorate(array, spv::DecorationArrayStride, {element_size});
            OpDecorate(variable, spv::DecorationAliased);
        }
    };
    define(IR::Type::U16, U16, 2, "shared_mem_u16", shared_memory_u16, shared_u16,
           shared_memory_u16_type, num_shared_u16_elements);
    define(IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_memory_u32, shared_u32,
           shared_memory_u32_type, num_shared_u32_elements);
    define(IR::Type::U64, U64, 8, "shared_mem_u64", shared_memory_u64, shared_u64,
           shared_memory_u64_type, num_shared_u64_elements);
}

// Appends one definition per entry of info.buffers, in the same order, so that an index into one
// list also fits the other; the special indices saved here and DefineBufferProperties depend on
// it. An entry that uses none of the types below declares no variable but still consumes its
// binding number.
void EmitContext::DefineBuffers() {
    for (uint32_t i = 0; i < info.buffers.size(); ++i) {
        const BufferBinding& resource = info.buffers[i];
        const AmdGpu::BufferResource sharp{GetBufferSharp(resource, info)};
        switch (resource.buffer_kind) {
        case BufferKind::FlatUserData:
            flatbuf_index = i;
            break;
        case BufferKind::DmaPageTable:
            bda_pagetable_index = i;
            break;
        case BufferKind::DmaFaultBuffer:
            fault_buffer_index = i;
            break;
        default:
            break;
        }
        BufferDefinition& buffer = buffers.emplace_back();
        // This number comes from the running counter, so it can differ from i when the counter
        // does not start at zero. The push data is indexed by this number, while the lists are
        // indexed by i.
        buffer.buffer_index = binding.buffer++;
        buffer.buffer_type = resource.buffer_kind;
        // Matters only for written buffers: DefineBuffer ignores it on read-only ones.
        const bool coherent =
            resource.buffer_kind == BufferKind::SharedMemory || sharp.memory_type() == 3;
        const bool written = resource.is_written != 0;
        const IR::Type used = resource.used_types;
        // Each width used becomes its own variable over the same memory, because a SPIR-V storage
        // buffer variable has a fixed element type.
        if (HasType(used, IR::Type::U64)) {
            DefineBuffer(buffer, buffer.u64_view, U64, 8, written, coherent);
        }
        if (HasType(used, IR::Type::U32)) {
            DefineBuffer(buffer, buffer.u32_view, U32[1], 4, written, coherent);
        }
        if (HasType(used, IR::Type::F32)) {
            DefineBuffer(buffer, buffer.f32_view, F32[1], 4, written, coherent);
        }
        if (HasType(used, IR::Type::U16)) {
            DefineBuffer(buffer, buffer.u16_view, U16, 2, written, coherent);
        }
        if (HasType(used, IR::Type::U8)) {
            DefineBuffer(buffer, buffer.u8_view, U8, 1, written, coherent);
        }
        // Every view of one buffer shares its binding.
        ++binding.unified;
    }
}

// Declares one typed view: a block holding a single runtime array, bound at the current unified
// number. The caller advances that number only after the last view, which is what lets the views
// share it.
void EmitContext::DefineBuffer(BufferDefinition& buffer, BufferView& view, Id element_type,
                               uint32_t element_size, bool is_written, bool is_coherent) {
    const Id array = OpTypeRuntimeArray(element_type);
    const Id struct_type = OpTypeStruct({array});
    // Identical types come back as the same id, so a second buffer with U32 elements gets the
    // array and struct of the first. Decorating them again would repeat decorations on one id,
    // hence the list of arrays already done.
    if (std::ranges::find(stride_decorated_arrays, array) == stride_decorated_arrays.end()) {
        OpDecorate(array, spv::DecorationArrayStride, {element_size});
        OpDecorate(struct_type, spv::DecorationBlock);
        OpMemberName(struct_type, 0, "data");
        OpMemberDecorate(struct_type, 0u, spv::DecorationOffset, {0u});
        stride_decorated_arrays.push_back(array);
    }
    const Id struct_pointer = OpTypePointer(spv::StorageClassStorageBuffer, struct_type);
    view.pointer_type = OpTypePointer(spv::StorageClassStorageBuffer, element_type);
    view.id = AddGlobalVariable(struct_pointer, spv::StorageClassStorageBuffer);
    OpDecorate(view.id, spv::DecorationBinding, {binding.unified});
    OpDecorate(view.id, spv::DecorationDescriptorSet, {0u});
    // Writtenness belongs to the whole buffer, so all its views get the same decoration. A store
    // through a view marked as non-writable would make the module invalid.
    if (!is_written) {
        OpDecorate(view.id, spv::DecorationNonWritable);
    } else if (is_coherent) {
        OpDecorate(view.id, spv::DecorationCoherent);
    }
    switch (buffer.buffer_type) {
    case BufferKind::FlatUserData:
        OpName(view.id, "srt_flatbuf");
        break;
    case BufferKind::DmaPageTable:
        OpName(view.id, "bda_pagetable");
        break;
    case BufferKind::DmaFaultBuffer:
        OpName(view.id, "fault_buffer");
        break;
    case BufferKind::GlobalDataShare:
        OpName(view.id, "gds_buffer");
        break;
    case BufferKind::SharedMemory:
        OpName(view.id, "ssbo_shmem");
        break;
    case BufferKind::UserClipPlanes:
        OpName(view.id, "clip_planes");
        break;
    default:
        OpName(view.id, fmt::format("ssbo_{}", binding.buffer));
        break;
    }
    interfaces.push_back(view.id);
}

// Loads the offsets, and for some buffers the sizes, that buffer accesses reuse. It emits
// instructions, so it has to run inside a function body, after the push data block and the buffers
// are defined.
void EmitContext::DefineBufferProperties() {
    if (!profile.needs_buffer_offsets && !profile.buffer_windows) {
        return;
    }
    const Id push_u32 = OpTypePointer(spv::StorageClassPushConstant, U32[1]);
    for (uint32_t b = 0; b < buffers.size(); ++b) {
        BufferDefinition& buffer = buffers[b];
        // The flat buffer is read in helper functions too: each read loads its own offset.
        if (buffer.buffer_type != BufferKind::Guest) {
            continue;
        }
        // From here on n selects the push data entry and b the list entry.
        const uint32_t n = buffer.buffer_index;
        const IR::Type used = info.buffers[b].used_types;
        const bool window = HasBufferWindow(buffer);
        if (window) {
            buffer.offset = LoadBufferWindow(n, 0);
        } else if (profile.needs_buffer_offsets) {
            // Offsets are packed one byte per buffer, 16 to a vector, from member 8 on. For buffer
            // 22: member 22 / 16 + 8 = 9, component (22 / 4) % 4 = 1, and bits 16 to 23 of that
            // word. Members 8 to 10 have room for buffers 0 to 39.
            const Id pointer = OpAccessChain(push_u32, push_data_block,
                                             {OpConstant(U32[1], n / 16 + 8),
                                              OpConstant(U32[1], (n / 4) % 4)});
            const Id word = OpLoad(U32[1], pointer);
            buffer.offset = OpBitFieldUExtract(U32[1], word, OpConstant(U32[1], 8 * (n % 4)),
                                               OpConstant(U32[1], 8u));
        } else {
            // The profile has windows only and this buffer lies past them, so its offset and size
            // fields keep their initial values.
            continue;
        }
        OpName(buffer.offset, fmt::format("buf{}_off", n));
        // Turns bytes into element units. A byte offset of 64 gives 32 words, 16 dwords or 8
        // qwords; bits below the element size are dropped.
        const auto shifted = [&](Id value, uint32_t shift, std::string_view name) {
            const Id result = OpShiftRightLogical(U32[1], value, OpConstant(U32[1], shift));
            OpName(result, fmt::format("buf{}_{}", n, name));
            return result;
        };
        if (HasType(used, IR::Type::U16)) {
            buffer.offset_words = shifted(buffer.offset, 1, "word_off");
        }
        // The U32 and F32 views both have 4-byte elements and share one shifted value.
        if (HasType(used, IR::Type::U32) || HasType(used, IR::Type::F32)) {
            buffer.offset_dwords = shifted(buffer.offset, 2, "dword_off");
        }
        if (HasType(used, IR::Type::U64)) {
            buffer.offset_qwords = shifted(buffer.offset, 3, "qword_off");
        }
        // The host binds only read-only buffers past their own range (a written one keeps a
        // binding of its own size, which bounds its stores and atomics as before).
        if (!window || info.buffers[b].is_written != 0) {
            continue;
        }
        buffer.size = LoadBufferWindow(n, 1);
        OpName(buffer.size, fmt::format("buf{}_size", n));
        if (HasType(used, IR::Type::U16)) {
            buffer.size_words = shifted(buffer.size, 1, "word_size");
        }
        // Shifting rounds a size down, so a partial element at the end is not counted: 10 bytes
        // give 2 dwords.
        if (HasType(used, IR::Type::U32) || HasType(used, IR::Type::F32)) {
            buffer.size_dwords = shifted(buffer.size, 2, "dword_size");
        }
        if (HasType(used, IR::Type::U64)) {
            buffer.size_qwords = shifted(buffer.size, 3, "qword_size");
        }
    }
}

// Emits a read of one dword of the flat user data buffer; the offset counts dwords. It goes
// through the 32-bit view, so the buffer's used types must include U32, and DefineBuffers must
// have run to set the index.
Id EmitContext::EmitFlatbufferLoad(Id offset) {
    ASSERT(flatbuf_index < buffers.size() &&
           buffers[flatbuf_index].buffer_type == BufferKind::FlatUserData);
    const BufferDefinition& flat = buffers[flatbuf_index];
    if (HasBufferWindow(flat)) {
        // The window offset is in bytes, so it is shifted before being added: 256 bytes move the
        // index by 64.
        offset = OpIAdd(U32[1], offset,
                        OpShiftRightLogical(U32[1], LoadBufferWindow(flat.buffer_index, 0),
                                            OpConstant(U32[1], 2u)));
    }
    const BufferView& view = flat.u32_view;
    // The first index picks the block's only member, the runtime array, and the second the element
    // in it.
    const Id pointer = OpAccessChain(view.pointer_type, view.id, {u32_zero, offset});
    return OpLoad(U32[1], pointer);
}

// Emits code that works out a buffer's size in bytes from its descriptor in the flat buffer, where
// dword_offset is the descriptor's first dword. Stride is bits 16 to 29 of the second dword and
// the record count is the third dword.
Id EmitContext::GetBufferSize(Id dword_offset) {
    const Id stride_word = EmitFlatbufferLoad(OpIAdd(U32[1], dword_offset, u32_one));
    const Id stride = OpBitFieldUExtract(U32[1], stride_word, OpConstant(U32[1], 16u),
                                         OpConstant(U32[1], 14u));
    const Id records =
        EmitFlatbufferLoad(OpIAdd(U32[1], dword_offset, OpConstant(U32[1], 2u)));
    const Id no_stride = OpIEqual(U1[1], stride, u32_zero);
    // With a stride of 0 the record count is already the byte size. Stride 16 with 100 records
    // gives 1600; stride 0 with 4096 records gives 4096.
    return OpSelect(U32[1], no_stride, records, OpIMul(U32[1], records, stride));
}

// Builds the SPIR-V image type from the guest descriptor and the way the shader uses the image. It
// also reports through view_type which kind of view fits that declaration, since it can differ
// from the descriptor's type.
Id EmitContext::ImageType(const ImageBinding& image, Id sampled_type, TextureType* view_type) {
    const AmdGpu::ImageResource sharp{GetImageSharp(image, info)};
    // Only atomics name a concrete format. Other images are declared with an unknown one, so the
    // format comes from the view bound at run time.
    const uint32_t format =
        image.is_atomic ? GetFormat(sharp) : static_cast<uint32_t>(spv::ImageFormatUnknown);
    // Vulkan has image atomics only on single 32-bit channels.
    if (image.is_atomic && format != spv::ImageFormatR32ui && format != spv::ImageFormatR32i &&
        format != spv::ImageFormatR32f) {
        UNREACHABLE_MSG("Image atomic on a {} {} image", DataFormatText(sharp.data_format()),
                        NumberFormatText(sharp.number_format()));
    }
    // SPIR-V's Sampled operand: 2 means a storage image, 1 an image used with a sampler.
    const uint32_t sampled = image.is_written ? 2 : 1;
    const bool is_array = image.is_array != 0;
    TextureType type = sharp.type();
    // Done before the switch so that the declared type and the reported view type both become
    // single-sampled.
    if (Common::GuestMsaaOff()) {
        if (type == TextureType::Color2DMsaa) {
            type = TextureType::Color2D;
        } else if (type == TextureType::Color2DMsaaArray) {
            type = TextureType::Color2DArray;
        }
    }
    uint32_t dim = spv::Dim2D;
    bool arrayed = false;
    bool multisampled = false;
    TextureType bound = type;
    switch (type) {
    case TextureType::Color1D:
        dim = spv::Dim1D;
        break;
    case TextureType::Color2D:
        break;
    case TextureType::Color3D:
        dim = spv::Dim3D;
        break;
    case TextureType::Cube:
        // Cube maps are bound as arrays of their six faces.
        arrayed = true;
        bound = TextureType::Color2DArray;
        break;
    // The descriptor may describe an array while the shader addresses a single layer. The image is
    // then declared without layers and the view type drops to the plain form to match; the other
    // array cases do the same.
    case TextureType::Color1DArray:
        dim = spv::Dim1D;
        arrayed = is_array;
        bound = is_array ? type : TextureType::Color1D;
        break;
    case TextureType::Color2DArray:
        arrayed = is_array;
        bound = is_array ? type : TextureType::Color2D;
        break;
    case TextureType::Color2DMsaa:
        multisampled = true;
        break;
    case TextureType::Color2DMsaaArray:
        multisampled = true;
        arrayed = is_array;
        bound = is_array ? type : TextureType::Color2DMsaa;
        break;
    default:
        UNREACHABLE_MSG("Invalid texture type {}", type);
    }
    if (view_type) {
        *view_type = bound;
    }
    // The 0 after the dimension marks the image as not being a depth image.
    return OpTypeImage(sampled_type, dim, 0, arrayed, multisampled, sampled, format);
}

// Maps a guest format pair to a SPIR-V image format. Some cases test the raw number format and
// others the effective one, so an added format has to be checked against both. ImageType calls it
// for atomic images and then accepts only the three R32 results.
uint32_t EmitContext::GetFormat(const AmdGpu::ImageResource& image) {
    const DataFormat df = image.data_format();
    const NumberFormat nf = image.number_format();
    const NumberFormat effective = EffectiveNumberFormat(nf, df);
    using NF = NumberFormat;
    switch (df) {
    case DataFormat::Format16:
        if (IsAny(nf, {NF::Uscaled, NF::Uint})) {
            return spv::ImageFormatR16ui;
        }
        if (nf == NF::Float) {
            return spv::ImageFormatR16f;
        }
        break;
    case DataFormat::Format8_8:
        if (IsAny(nf, {NF::Unorm, NF::Ubnorm})) {
            return spv::ImageFormatRg8;
        }
        break;
    case DataFormat::Format32:
        // Unorm is listed with the integers because ImageNumberClass gives this layout an unsigned
        // texel type for it; a float format here would contradict that type.
        if (IsAny(nf, {NF::Unorm, NF::Uscaled, NF::Uint})) {
            return spv::ImageFormatR32ui;
        }
        if (IsAny(nf, {NF::Sscaled, NF::Sint, NF::SnormNz})) {
            return spv::ImageFormatR32i;
        }
        if (nf == NF::Float) {
            return spv::ImageFormatR32f;
        }
        break;
    case DataFormat::Format16_16:
        if (nf == NF::Snorm) {
            return spv::ImageFormatRg16Snorm;
        }
        if (nf == NF::Float) {
            return spv::ImageFormatRg16f;
        }
        break;
    case DataFormat::Format32_32:
        if (nf == NF::Float) {
            return spv::ImageFormatRg32f;
        }
        if (IsAny(nf, {NF::Unorm, NF::Uscaled, NF::Uint})) {
            return spv::ImageFormatRg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (nf == NF::Float) {
            return spv::ImageFormatRgba16f;
        }
        if (effective == NF::Unorm) {
            return spv::ImageFormatRgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (IsAny(nf, {NF::Unorm, NF::Uscaled, NF::Uint})) {
            return spv::ImageFormatRgba32ui;
        }
        if (effective == NF::Float) {
            return spv::ImageFormatRgba32f;
        }
        break;
    case DataFormat::Format8:
        if (effective == NF::Unorm) {
            return spv::ImageFormatR8;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (effective == NF::Unorm) {
            return spv::ImageFormatRgba8;
        }
        if (effective == NF::Uint) {
            return spv::ImageFormatRgba8ui;
        }
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (effective == NF::Float) {
            return spv::ImageFormatR11fG11fB10f;
        }
        break;
    default:
        break;
    }
    // Every case that breaks ends here. The message shows the effective number format, so a
    // Uscaled image is reported as Uint.
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}", DataFormatText(df),
                    NumberFormatText(effective));
}

// Declares the images and then the samplers, taking binding numbers from where the unified counter
// stands. The order of both lists therefore decides the bindings.
void EmitContext::DefineImagesAndSamplers() {
    bool any_atomic = false;
    for (const ImageBinding& image : info.images) {
        const AmdGpu::ImageResource sharp{GetImageSharp(image, info)};
        const NumberClass number_class =
            ImageNumberClass(sharp.number_format(), sharp.data_format());
        ImageDefinition definition;
        // Stores a pointer to the context's type table rather than a copy; element 1 of a table is
        // the scalar type.
        definition.data_types = number_class == NumberClass::Uint   ? &U32
                                : number_class == NumberClass::Sint ? &S32
                                                                    : &F32;
        definition.is_integer = number_class != NumberClass::Float;
        definition.is_storage = image.is_written != 0;
        // A written image with a computed mip level and no LOD support: one view per level.
        definition.is_mip_storage = image.mip_mode == 1;
        const Id texel_type = (*definition.data_types)[1];
        definition.image_type = ImageType(image, texel_type, &definition.view_type);
        uint32_t levels = 1;
        Id variable_type = definition.image_type;
        if (definition.is_mip_storage) {
            // Guest descriptor fields: a reversed mip range would make a huge array.
            ASSERT_MSG(sharp.last_level() >= sharp.base_level(), "Mip levels {} to {}",
                       sharp.base_level(), sharp.last_level());
            // Both ends are included: levels 2 to 5 give 5 - 2 + 1 = 4.
            levels = sharp.last_level() - sharp.base_level() + 1;
            variable_type = OpTypeArray(definition.image_type, OpConstant(U32[1], levels));
        }
        definition.id = AddGlobalVariable(
            OpTypePointer(spv::StorageClassUniformConstant, variable_type),
            spv::StorageClassUniformConstant);
        OpDecorate(definition.id, spv::DecorationBinding, {binding.unified});
        OpDecorate(definition.id, spv::DecorationDescriptorSet, {0u});
        // The variable is decorated with the first number only, but one number is reserved per
        // level: an array of 4 levels at binding 10 leaves the next resource at 14.
        binding.unified += levels;
        // The definition is not yet in the list, so the current size is the index it is about to
        // get.
        OpName(definition.id, fmt::format("{}_img{}", NameOf(stage), images.size()));
        // A storage image is accessed directly and keeps its texel type here. Any other image gets
        // the type that results from joining it with a sampler.
        definition.sampled_type =
            definition.is_storage ? texel_type : OpTypeSampledImage(definition.image_type);
        images.push_back(definition);
        interfaces.push_back(definition.id);
        any_atomic |= image.is_atomic != 0;
    }
    // Image atomics work through a texel pointer in the Image storage class. These pointer types
    // stay unset when no image is atomic.
    if (any_atomic) {
        image_u32_pointer = OpTypePointer(spv::StorageClassImage, U32[1]);
        image_s32_pointer = OpTypePointer(spv::StorageClassImage, S32[1]);
        image_f32_pointer = OpTypePointer(spv::StorageClassImage, F32[1]);
    }
    // Without samplers the sampler types are not declared either, so both ids keep their initial
    // values.
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = OpTypeSampler();
    sampler_pointer_type = OpTypePointer(spv::StorageClassUniformConstant, sampler_type);
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        const Id id = AddGlobalVariable(sampler_pointer_type, spv::StorageClassUniformConstant);
        // Samplers are separate variables with one binding each, numbered after the last image.
        OpDecorate(id, spv::DecorationBinding, {binding.unified++});
        OpDecorate(id, spv::DecorationDescriptorSet, {0u});
        OpName(id, fmt::format("{}_samp{}", NameOf(stage), samplers.size()));
        samplers.push_back(id);
        interfaces.push_back(id);
    }
}

} // namespace Shader::Backend::SPIRV
