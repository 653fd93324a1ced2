// Coverage-guided fuzz target for the whole recompile: generated programs with branches, buffer,
// data-share, lane and image instructions (and, for pixel and vertex stages, exports; for pixel
// stages, interpolation), whose V#s, T#s and S#s come from random user-data registers (the T#s
// mostly of an image type), go through translation, the pass sequence, SPIR-V emission and the
// SPIR-V tools' validator in this process. A recompiler stop or a full binding list is accepted; a
// crash, a sanitizer report, a hang or a module the validator rejects is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"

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
    // One run in four is a pixel or vertex stage with exports and interpolation.
    const uint32_t stage_pick = in.Below(8);
    const bool stage_io = stage_pick < 2;
    const std::vector<uint32_t> code =
        Shader::Test::Generate(in, true, true, true, true, stage_io, stage_pick == 0).words;

    // Random user data is no table pointer: the walkers follow none (srt_walker_libfuzzer
    // covers them).
    Shader::SetSrtGuestRange(0, 0);
    Shader::Info info;
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    Shader::RuntimeInfo runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute};
    runtime_info.cs_info.workgroup_size = {64, 1, 1};
    if (stage_io) {
        const bool pixel = stage_pick == 0;
        info.hw_stage = pixel ? Shader::HwStage::Pixel : Shader::HwStage::Vertex;
        info.sw_stage = pixel ? Shader::SwStage::Fragment : Shader::SwStage::Vertex;
        runtime_info = Shader::RuntimeInfo{info.sw_stage, info.hw_stage};
        if (pixel) {
            Shader::PixelRuntimeInfo& fs = runtime_info.fs_info;
            fs.input_addr = in.Below(128) | 0x100;
            fs.input_enable = fs.input_addr;
            fs.num_inputs = in.Below(33);
            // Any parameter index: inputs may share one.
            for (uint32_t i = 0; i < fs.inputs.size(); ++i) {
                fs.inputs[i] = {static_cast<uint8_t>(in.Below(32)),
                                static_cast<uint8_t>(in.Below(2)),
                                static_cast<uint8_t>(in.Below(2)),
                                static_cast<uint8_t>(in.Below(4))};
            }
            for (Shader::PixelColorBuffer& buffer : fs.color_buffers) {
                buffer = {in.Word() & 0x1FFFF, in.Word()};
            }
            fs.depth_export_format = in.Below(10);
            fs.export_control = static_cast<uint8_t>(in.Below(16));
            fs.num_samples = 1;
        } else {
            for (auto& vector : runtime_info.hw_vs_info.outputs) {
                for (Shader::VertexOutputKind& kind : vector) {
                    kind = static_cast<Shader::VertexOutputKind>(in.Below(23));
                }
            }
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
    Shader::Profile profile;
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
