// Coverage-guided fuzz target for the whole recompile, over every stage: generated programs with
// branches, scalar memory, buffer, data-share, lane and image instructions (and, for pixel and
// vertex stages, exports; for pixel stages, interpolation; for geometry stages, emit and cut
// messages), whose V#s, T#s and S#s come from random user-data registers (the T#s
// mostly of an image type), go through translation, the pass sequence, SPIR-V emission and the
// SPIR-V tools' validator in this process. A recompiler stop or a full binding list is accepted; a
// crash, a sanitizer report, a hang or a module the validator rejects is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.hpp>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_passes/fuzz/fuzz_guest_memory.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"

namespace {

struct Stage {
    Shader::HwStage hw;
    Shader::SwStage sw;
};

// Compute three times as often as each other stage: its workgroup shapes are the widest choice.
constexpr Stage kStages[] = {
    {Shader::HwStage::Pixel, Shader::SwStage::Fragment},
    {Shader::HwStage::Vertex, Shader::SwStage::Vertex},
    {Shader::HwStage::Export, Shader::SwStage::Vertex},
    {Shader::HwStage::Local, Shader::SwStage::Vertex},
    {Shader::HwStage::Geometry, Shader::SwStage::Geometry},
    {Shader::HwStage::Hull, Shader::SwStage::TessellationControl},
    {Shader::HwStage::Vertex, Shader::SwStage::TessellationEval},
    {Shader::HwStage::Compute, Shader::SwStage::Compute},
    {Shader::HwStage::Compute, Shader::SwStage::Compute},
    {Shader::HwStage::Compute, Shader::SwStage::Compute},
};

// The geometry stages' copy shader: eight ring dwords at 256-byte spacing, the position to POS0
// and a colour to PARAM0 (the test corpus's copy_position_param.s, assembled).
constexpr uint64_t kCopyShaderAddress = 0x7000000000ull;
constexpr uint32_t kCopyShader[] = {
    0xBEEB03FF, 0x00001234, 0xBE820380, 0xE0305000, 0x02410400, 0xE0305100, 0x02410500,
    0xE0305200, 0x02410600, 0xE0305300, 0x02410700, 0xE0305400, 0x02410800, 0xE0305500,
    0x02410900, 0xE0305600, 0x02410A00, 0xE0305700, 0x02410B00, 0xBF8C0F70, 0xF80008CF,
    0x07060504, 0xF800020F, 0x0B0A0908, 0xBF810000};

std::vector<uint8_t> CopyShaderBytes() {
    std::vector<uint8_t> bytes(sizeof(kCopyShader));
    std::memcpy(bytes.data(), kCopyShader, bytes.size());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Shader::Test::ByteSource in{data, size};
    std::array<uint32_t, 16> user_data;
    for (uint32_t& word : user_data) {
        word = in.Word();
    }
    // Dword 3 of each T# the generator places (s0-s7, s4-s11, s8-s15) mostly holds an image type.
    for (const size_t dword3 : {3u, 7u, 11u}) {
        if (in.Byte() % 4 != 0) {
            user_data[dword3] = (user_data[dword3] & 0x0FFFFFFFu) | (8u + in.Byte() % 8) << 28;
        }
    }
    // Every stage: pixel and vertex (VS) stages with exports (pixel ones with interpolation),
    // vertex work on ES and LS hardware, geometry stages with emit and cut messages and a copy
    // shader in guest memory, the tessellation stages, and compute stages of any workgroup and
    // shared-memory size (the barrier and wave64 passes take those and the subgroup size).
    const Stage stage = kStages[in.Below(std::size(kStages))];
    const bool pixel = stage.hw == Shader::HwStage::Pixel;
    const bool exports = pixel || (stage.hw == Shader::HwStage::Vertex);
    const bool geometry = stage.hw == Shader::HwStage::Geometry;
    const std::vector<uint32_t> code =
        Shader::Test::Generate(in, true, true, true, true, exports, pixel, true, geometry).words;

    // Random user data is no table pointer: the walkers follow none (srt_walker_libfuzzer
    // covers them).
    Shader::SetSrtGuestRange(0, 0);
    Shader::Info info;
    info.hw_stage = stage.hw;
    info.sw_stage = stage.sw;
    Shader::RuntimeInfo runtime_info{stage.sw, stage.hw};
    Shader::Profile profile;
    switch (stage.hw) {
    case Shader::HwStage::Pixel: {
        Shader::PixelRuntimeInfo& fs = runtime_info.fs_info;
        fs.input_addr = in.Below(128) | 0x100;
        fs.input_enable = fs.input_addr;
        fs.num_inputs = in.Below(33);
        // Any parameter index: inputs may share one.
        for (uint32_t i = 0; i < fs.inputs.size(); ++i) {
            fs.inputs[i] = {static_cast<uint8_t>(in.Below(32)), static_cast<uint8_t>(in.Below(2)),
                            static_cast<uint8_t>(in.Below(2)), static_cast<uint8_t>(in.Below(4))};
        }
        for (Shader::PixelColorBuffer& buffer : fs.color_buffers) {
            buffer = {in.Word() & 0x1FFFF, in.Word()};
        }
        fs.depth_export_format = in.Below(10);
        fs.export_control = static_cast<uint8_t>(in.Below(16));
        fs.num_samples = 1;
        break;
    }
    case Shader::HwStage::Vertex:
        for (auto& vector : runtime_info.hw_vs_info.outputs) {
            for (Shader::VertexOutputKind& kind : vector) {
                kind = static_cast<Shader::VertexOutputKind>(in.Below(23));
            }
        }
        if (stage.sw == Shader::SwStage::TessellationEval) {
            runtime_info.tes_info.tess_type = static_cast<Shader::TessType>(in.Below(3));
            runtime_info.tes_info.output_cp_stride = 16 * in.Below(9);
        }
        break;
    case Shader::HwStage::Export:
        runtime_info.es_info.ring_item_size = in.Below(33);
        break;
    case Shader::HwStage::Geometry: {
        Shader::GeometryRuntimeInfo& gs = runtime_info.gs_info;
        gs.num_instances = 1 + in.Below(4);
        gs.max_output_vertices = 1 + in.Below(16);
        gs.ring_item_size_in = in.Below(33);
        gs.ring_item_size_out = 1 + in.Below(32);
        gs.input_primitive = in.Below(8);
        gs.output_primitives[0] = in.Below(4);
        gs.copy_shader_address = kCopyShaderAddress;
        gs.copy_shader_words = std::size(kCopyShader);
        Shader::Test::SetFuzzGuestMemory(kCopyShaderAddress, CopyShaderBytes());
        break;
    }
    case Shader::HwStage::Hull:
        runtime_info.tcs_info.num_input_cp = 1 + in.Below(4);
        runtime_info.tcs_info.num_output_cp = 1 + in.Below(4);
        runtime_info.tcs_info.tess_type = static_cast<Shader::TessType>(in.Below(3));
        break;
    default: { // compute
        Shader::ComputeRuntimeInfo& cs = runtime_info.cs_info;
        cs.workgroup_size = {1 + in.Below(128), 1 + in.Below(4), 1 + in.Below(2)};
        cs.shared_memory_size = 4 * in.Below(1025);
        constexpr uint32_t kSubgroups[] = {0, 4, 8, 16, 32, 64};
        profile.subgroup_size = kSubgroups[in.Below(std::size(kSubgroups))];
        profile.needs_workgroup_barriers = in.Below(2) != 0;
        break;
    }
    }
    // Clip planes and clip-distance emulation from the last byte, leaving the generator's
    // stream as it was: bit 1 emulation, bits 2-7 the plane mask, bits 5-6 the extra vectors.
    const uint8_t last = size == 0 ? 0 : data[size - 1];
    const bool emulate_clip_distances = (last & 2) != 0;
    if (info.hw_stage == Shader::HwStage::Pixel) {
        runtime_info.fs_info.emulate_clip_distances = emulate_clip_distances ? 1 : 0;
    } else if (info.hw_stage == Shader::HwStage::Vertex) {
        runtime_info.hw_vs_info.clip_plane_enables = last >> 2;
        runtime_info.hw_vs_info.num_extra_positions = (last >> 5) & 3;
    }
    info.user_data = user_data;
    Shader::RefreshFlatBuf(info);
    runtime_info.program_resources.raw = 16u << 16; // the user data in s0-s15
    // Inputs whose last byte is odd run with the 64-bit float lowering.
    profile.supports_float64 = size == 0 || (data[size - 1] & 1) == 0;
    profile.is_nvidia = emulate_clip_distances; // vertex stages emulate where the cache would
    static Shader::IR::Pools pools;
    std::vector<uint32_t> words;
    try {
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime_info, profile);
        Shader::Backend::Bindings binding;
        words = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, binding);
    } catch (const ClearStop&) {
        return 0; // refused with a logged reason
    } catch (const Shader::Optimization::UnsupportedResourceUse&) {
        return 0; // refused with its reason
    } catch (const Shader::Optimization::ResourceListFull&) {
        return 0; // a full binding list, reported by its error
    } catch (const Shader::Optimization::SrtWalkerError&) {
        return 0; // the walker code buffer is full after very long runs
    }
    static spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string message;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&,
                                 const char* text) { message += text; });
    if (!tools.Validate(words)) {
        std::fprintf(stderr, "recompile fuzz: invalid module: %s\n", message.c_str());
        std::abort();
    }
    return 0;
}
