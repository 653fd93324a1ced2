/*
 * Turns text settings and byte blobs into the records and guest memory that a full recompile to
 * SPIR-V reads. DefaultSettings fills the records for a stage, and SetRuntimeField and
 * SetProfileField then overwrite single fields by name through tables of offsets and sizes.
 * PlaceCopyShader appends to the blob list, so it has to come after the other blobs are added and
 * before MapGuestMemory maps the list. RecompileToSpirv does not map anything itself: the caller
 * maps settings.memory first, and the recompile then finds the bytes at their guest addresses.
 */
#include "tools/gcn_dis/gcn_spirv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <sys/mman.h>

#include "platform/exceptions.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "shader_recompiler/recompiler.h"
#include "tools/gcn_dis/gcn_ir_listing.h"

namespace Shader::Disassembler {

namespace {

// Element size and count of a member, arrays of arrays flattened.
template <typename T>
struct Shape {
    static constexpr size_t element = sizeof(T);
    static constexpr size_t count = 1;
};
// Recurses until the element is no longer a std::array: for an array of 2 arrays of 4 uint32_t,
// element is 4 and count is 2 * 4 = 8. Such a member is addressed by one flat index, so its
// element [1][2] is index 6.
template <typename T, size_t N>
struct Shape<std::array<T, N>> {
    static constexpr size_t element = Shape<T>::element;
    static constexpr size_t count = N * Shape<T>::count;
};

// Describes where the elements of one settable member lie inside its record, so that SetField can
// write any of them with a plain byte copy and needs no code per type.
struct Field {
    std::string_view name;
    size_t offset;
    size_t size;   // bytes of one element: 1, 2, 4 or 8
    size_t count;  // elements; 1 for a scalar
    // Equal to size for plain members and arrays; larger than size when the elements are members
    // of consecutive structs.
    size_t stride; // bytes between elements
};

// The field list is included twice, each time with other macro definitions, so one list feeds both
// tables. The member's type is taken through decltype and declval, which are not evaluated, so no
// RuntimeInfo is built.
#define RUNTIME_FIELD(name, member)                                                                \
    Field{#name, offsetof(RuntimeInfo, member),                                                    \
          Shape<decltype(std::declval<RuntimeInfo&>().member)>::element,                           \
          Shape<decltype(std::declval<RuntimeInfo&>().member)>::count,                             \
          Shape<decltype(std::declval<RuntimeInfo&>().member)>::element},
// A member inside an array of structs: the index picks the struct, so the stride is the whole
// struct. With the array at offset 100, the member at 4 and structs of 16 bytes, index 2 lands at
// 104 + 2 * 16 = 136.
#define RUNTIME_ELEMENT_FIELD(name, array, type, member)                                           \
    Field{#name, offsetof(RuntimeInfo, array) + offsetof(type, member),                            \
          sizeof(std::declval<type&>().member),                                                    \
          Shape<decltype(std::declval<RuntimeInfo&>().array)>::count, sizeof(type)},
// Empty, so that the profile entries of the shared list add nothing to the runtime table.
#define PROFILE_FIELD(name)
constexpr Field kRuntimeFields[] = {
#include "tools/gcn_dis/gcn_spirv_fields.inc"
};
#undef RUNTIME_FIELD
#undef RUNTIME_ELEMENT_FIELD
#undef PROFILE_FIELD

// The reverse of the first pass: the runtime entries vanish and the profile entries produce the
// table.
#define RUNTIME_FIELD(name, member)
#define RUNTIME_ELEMENT_FIELD(name, array, type, member)
// The count is fixed at 1, so a profile field is treated as a scalar.
#define PROFILE_FIELD(name)                                                                        \
    Field{#name, offsetof(Profile, name), sizeof(Profile::name), 1, sizeof(Profile::name)},
constexpr Field kProfileFields[] = {
#include "tools/gcn_dis/gcn_spirv_fields.inc"
};
#undef RUNTIME_FIELD
#undef RUNTIME_ELEMENT_FIELD
#undef PROFILE_FIELD

// One past the highest guest address a blob may occupy: 2^40.
constexpr uint64_t kGuestAddressLimit = uint64_t{1} << 40;

// Looks the name up in the table, checks index and value, and only then writes, so the record is
// unchanged whenever an error comes back. The record must be of the type that the table's offsets
// were taken from; the void pointer hides a mismatch from the compiler.
std::string SetField(std::span<const Field> fields, void* record, std::string_view name,
                     std::string_view text, std::string_view kind) {
    size_t index = 0;
    bool indexed = false;
    if (name.ends_with(']')) {
        const size_t open = name.rfind('[');
        if (open == std::string_view::npos) {
            return fmt::format("malformed {} field {}", kind, name);
        }
        uint64_t parsed = 0;
        // The text between the brackets: for "size[2]", open is 4 and the length 7, so one
        // character from position 5 is taken, "2". Empty brackets fail in ParseNumber.
        if (!ParseNumber(name.substr(open + 1, name.size() - open - 2), &parsed)) {
            return fmt::format("malformed index in {} field {}", kind, name);
        }
        index = parsed;
        indexed = true;
        // From here on the name is without its index, both for the lookup and in the messages.
        name = name.substr(0, open);
    }
    for (const Field& field : fields) {
        if (field.name != name) {
            continue;
        }
        if (field.count > 1 && !indexed) {
            return fmt::format("{} field {} is an array of {}: give an index", kind, name,
                               field.count);
        }
        // An explicit [0] on a scalar is accepted; other indexes are refused.
        if (field.count == 1 && indexed && index != 0) {
            return fmt::format("{} field {} is not an array", kind, name);
        }
        // Keeps the copy below inside the member, since the write address is computed from this
        // index.
        if (index >= field.count) {
            return fmt::format("index {} outside {} field {} of {} elements", index, kind, name,
                               field.count);
        }
        uint64_t value = 0;
        // The words true and false are taken for any field, not only for bool ones, as 1 and 0.
        if (text == "true") {
            value = 1;
        } else if (text == "false") {
            value = 0;
        } else if (!ParseNumber(text, &value)) {
            return fmt::format("malformed value {} for {} field {}", text, kind, name);
        }
        // What is left above the field's bits must be zero: for a one-byte field 255 passes, while
        // 256 >> 8 is 1 and is refused. Eight-byte fields skip the test, because shifting a 64-bit
        // value by 64 is undefined.
        if (field.size < 8 && value >> (8 * field.size) != 0) {
            return fmt::format("value {} does not fit {} field {} ({} bytes)", text, kind, name,
                               field.size);
        }
        // Little-endian host: the low bytes of the value are the field.
        std::memcpy(static_cast<uint8_t*>(record) + field.offset + index * field.stride, &value,
                    field.size);
        return {};
    }
    return fmt::format("unknown {} field {}", kind, name);
}

} // namespace

// The whole text must be the number: "0x1F" gives 31, while "12x", "0x" and "-1" are refused. The
// output may already be overwritten when false is returned, as with "12x", so callers use it only
// on success.
bool ParseNumber(std::string_view text, uint64_t* value) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not accept the 0x prefix itself, even in base 16.
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    // The first test catches text without digits and values over 64 bits, the second catches
    // characters left after the digits.
    return ec == std::errc{} && end == text.data() + text.size();
}

SpirvSettings DefaultSettings(ToolStage stage) {
    SpirvSettings settings;
    settings.stage = stage.hw;
    RuntimeInfo& rt = settings.runtime_info;
    // This assignment replaces the whole record, so it has to come before the single fields are
    // set.
    rt = RuntimeInfo{stage.sw, stage.hw};
    // Tested on the software stage, because a domain shader may run on VS or on ES hardware and
    // the switch on the hardware stage below cannot tell it from a vertex shader.
    if (stage.sw == SwStage::TessellationEval) {
        rt.tes_info.tess_type = TessType::Triangles;
        rt.tes_info.tess_topology = TessTopology::TriangleCw;
        rt.tes_info.tess_partitioning = TessPartitioning::Integer;
    }
    switch (stage.hw) {
    case HwStage::Compute:
        rt.cs_info.workgroup_size = {64, 1, 1};
        rt.cs_info.tgid_enable = {1, 1, 1};
        break;
    case HwStage::Pixel:
        rt.fs_info.num_samples = 1;
        break;
    case HwStage::Geometry:
        rt.gs_info.num_instances = 1;
        rt.gs_info.max_output_vertices = 3;
        rt.gs_info.input_primitive = 4;
        rt.gs_info.output_primitives = {2, 2, 2, 2};
        break;
    case HwStage::Hull:
        // Three control points in and out, to match the triangle patches chosen below.
        rt.tcs_info.num_input_cp = 3;
        rt.tcs_info.num_output_cp = 3;
        rt.tcs_info.tess_type = TessType::Triangles;
        break;
    default:
        break;
    }
    Profile& p = settings.profile;
    p.max_viewport_width = 16384;
    p.max_viewport_height = 16384;
    p.max_shared_memory_size = 65536;
    p.subgroup_size = 64;
    p.max_geometry_total_output_components = 1024;
    p.supports_int8 = p.supports_int16 = p.supports_int64 = true;
    p.supports_float16 = p.supports_float64 = true;
    return settings;
}

std::string SetRuntimeField(RuntimeInfo& info, std::string_view name, std::string_view value) {
    return SetField(kRuntimeFields, &info, name, value, "runtime");
}

std::string SetProfileField(Profile& profile, std::string_view name, std::string_view value) {
    return SetField(kProfileFields, &profile, name, value, "profile");
}

// Uses only the blobs already in the list to find a place, so a blob added later is not kept clear
// of the copy shader.
std::string PlaceCopyShader(SpirvSettings& settings, std::vector<uint8_t> code) {
    if (code.empty() || code.size() % 4 != 0) {
        return fmt::format("copy shader: size {} is not a whole, non-zero number of 32-bit words",
                           code.size());
    }
    constexpr uint64_t kPage = 0x4000;
    constexpr uint64_t kFirstAddress = 0x200000000; // where no other blob lies
    uint64_t address = kFirstAddress;
    for (const GuestBlob& blob : settings.memory) {
        // Rounds the blob's end up to a page and keeps the highest result. A blob of 0x10 bytes at
        // 0x200000000 moves the address to 0x200004000; one that ends below the first address
        // changes nothing.
        address = std::max(address, (blob.address + blob.bytes.size() + kPage - 1) & ~(kPage - 1));
    }
    if (address + code.size() > kGuestAddressLimit) {
        return "copy shader: no room below 2^40 after the other memory blobs";
    }
    settings.runtime_info.gs_info.copy_shader_address = address;
    // Counted before the vector is moved into the blob list, which takes its contents away.
    settings.runtime_info.gs_info.copy_shader_words = code.size() / 4;
    settings.memory.push_back({address, std::move(code)});
    return {};
}

namespace {

Platform::ExceptionDisposition ForwardWalkerFaults(Platform::ExceptionRecord* record,
                                                   Platform::ThreadContext* context) {
    // The parameter count is tested first, since parameters[1] is read as the fault address. The
    // walkers' handler decides whether the fault is its own, and only then does execution
    // continue.
    if (record->code == Platform::kExceptionAccessViolation && record->parameter_count >= 2 &&
        SrtWalkerSignalHandler(context, record->parameters[1])) {
        return Platform::ExceptionDisposition::ContinueExecution;
    }
    // Other faults go on to whichever handler comes next, so a real crash is not swallowed here.
    return Platform::ExceptionDisposition::ContinueSearch;
}

// The blobs are the tool's guest memory: the SRT walkers follow table pointers only into their
// span, the gaps between them are reserved inaccessible, and a walker load there reads as 0
// through the walkers' fault handler. Without blobs every pointer read gives 0.
void ConfineWalkersToBlobs(const std::vector<GuestBlob>& blobs, uint64_t page) {
    if (blobs.empty()) {
        SetSrtGuestRange(0, 0);
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const GuestBlob& blob : blobs) {
        // Widened to whole pages, because protection applies to pages. Two blobs in one page give
        // the same span twice, which leaves no gap between them.
        spans.emplace_back(blob.address & ~(page - 1),
                           (blob.address + blob.bytes.size() + page - 1) & ~(page - 1));
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        // After sorting, a gap lies only between neighbours. Spans 0x4000 to 0x8000 and 0x10000 to
        // 0x14000 give a reservation of 0x8000 bytes at 0x8000.
        if (spans[i].first > spans[i - 1].second) {
            // Nothing else may be there; when something is, the reservation fails and stays so.
            mmap(reinterpret_cast<void*>(spans[i - 1].second), spans[i].first - spans[i - 1].second,
                 PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1,
                 0);
        }
    }
    // The last span also has the highest end, because MapGuestMemory has already refused blobs
    // that overlap.
    SetSrtGuestRange(spans.front().first, spans.back().second);
    Platform::InstallExceptionHandlers(ForwardWalkerFaults, nullptr);
}

} // namespace

// Checks and sorts the blobs, maps the page runs that cover them, copies the bytes in and last
// confines the walkers. The blob checks all finish before anything is mapped.
std::string MapGuestMemory(const std::vector<GuestBlob>& blobs) {
    // The blobs go into the runtime's guest memory, so the recompiler's guest reads (which ask
    // the runtime what is mapped) see them; blobs may share pages but not bytes.
    constexpr uint64_t kGuestPage = 0x4000;
    std::vector<const GuestBlob*> sorted;
    for (const GuestBlob& blob : blobs) {
        const uint64_t end = blob.address + blob.bytes.size();
        // An end below the start means that the sum wrapped past 2^64, which the limit test alone
        // would miss.
        if (blob.bytes.empty() || end < blob.address || end > kGuestAddressLimit) {
            return fmt::format("memory at {:#x}: {} bytes do not fit below 2^40", blob.address,
                               blob.bytes.size());
        }
        // Points into the caller's vector, so sorting does not copy the bytes.
        sorted.push_back(&blob);
    }
    if (sorted.empty()) {
        return {};
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const GuestBlob* x, const GuestBlob* y) { return x->address < y->address; });
    // Page runs covering the blobs, merged where they touch.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const GuestBlob& blob = *sorted[i];
        // With the blobs in address order and each earlier pair already checked, comparing with
        // the direct predecessor is enough to find any overlap.
        if (i > 0 && sorted[i - 1]->address + sorted[i - 1]->bytes.size() > blob.address) {
            return fmt::format("memory at {:#x}: the range cannot be mapped (taken, or overlaps "
                               "another blob)",
                               blob.address);
        }
        const uint64_t first = blob.address & ~(kGuestPage - 1);
        const uint64_t end = blob.address + blob.bytes.size();
        const uint64_t last = (end + kGuestPage - 1) & ~(kGuestPage - 1);
        // Merging keeps a shared page from being mapped twice. Blobs at 0x4010 to 0x4020 and
        // 0x7ff0 to 0x8010 first give the run 0x4000 to 0x8000, which the second extends to
        // 0xC000.
        if (!runs.empty() && runs.back().second >= first) {
            runs.back().second = std::max(runs.back().second, last);
        } else {
            runs.emplace_back(first, last);
        }
    }
    guest_memory_reset_for_test(runs.front().first, runs.back().second);
    uint64_t section_offset = 0;
    for (const auto& [first, last] : runs) {
        // Passed by pointer and compared afterwards: a mapping at another address would be
        // useless, since the shader's pointers name the exact one.
        uint64_t placed = first;
        uint32_t error = 0;
        {
            GuestMemoryExclusive lock;
            error = map_guest_range(&placed, last - first, kProtCpuRead | kProtCpuWrite, kMapFixed,
                                    0, RegionKind::Direct, 0, section_offset);
        }
        if (error != 0 || placed != first) {
            return fmt::format("memory at {:#x}: the range cannot be mapped (taken, or overlaps "
                               "another blob)",
                               first);
        }
        // Gives each run its own part of the backing section: runs of 0x4000 and 0x8000 bytes take
        // offsets 0 and 0x4000, and a third would start at 0xC000.
        section_offset += last - first;
    }
    for (const GuestBlob* blob : sorted) {
        if (!write_guest_memory(blob->address, blob->bytes.data(), blob->bytes.size())) {
            return fmt::format("memory at {:#x}: the bytes cannot be written", blob->address);
        }
    }
    // Uses the same page size as the runs, so the reserved gaps begin and end exactly at their
    // edges.
    ConfineWalkersToBlobs(blobs, kGuestPage);
    return {};
}

// Takes both stages from the runtime record, not from settings.stage. The parameters refer to the
// user data inside settings, so settings must stay alive during the call.
std::vector<uint32_t> RecompileToSpirv(std::span<const uint32_t> code,
                                       const SpirvSettings& settings) {
    const RuntimeInfo& rt = settings.runtime_info;
    const ShaderParams params{.user_data = settings.user_data.data(), .code = code, .hash = 0};
    Info info{rt.hw_stage, rt.sw_stage, params};
    // Comes before the translation, which receives the same Info.
    RefreshFlatBuf(info);
    IR::Pools pools;
    const IR::Program program = TranslateProgram(code, pools, info, rt, settings.profile);
    Backend::Bindings binding;
    return Backend::SPIRV::EmitSPIRV(settings.profile, rt, program, binding, settings.extras);
}

} // namespace Shader::Disassembler
