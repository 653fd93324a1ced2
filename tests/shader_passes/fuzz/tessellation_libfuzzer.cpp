// Coverage-guided fuzz target for the tessellation stages' whole recompile: generated hull and
// domain (VS or ES hardware) programs read random tessellation-constant dwords, build LDS
// addresses from them (bases, strides times the invocation, sums) and read, write, store factors
// and export through them, followed by a random ALU body; the nine constants (strides sometimes
// 0) lie in the stand-in guest memory or not at all, and the stage's domain, topology,
// partitioning and control-point counts are random. A recompiler stop is accepted; a crash, a
// sanitizer report, a hang or a module the validator rejects is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_passes/fuzz/fuzz_guest_memory.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"

namespace {

using Shader::Test::ByteSource;

constexpr uint64_t kConstantsAddress = 0x12340000;
constexpr uint32_t kFirstConstantSgpr = 12; // s12-s20 hold the constants read
constexpr uint32_t kConstantSgprs = 9;

// VGPRs: v0-v3 the stage's inputs, v3 the invocation (hull), v4-v9 addresses, v20-v39 data.
uint32_t AddressVgpr(ByteSource& in) {
    return 4 + in.Below(6);
}
uint32_t DataVgpr(ByteSource& in) {
    return 20 + in.Below(20);
}
uint32_t ConstantSgpr(ByteSource& in) {
    return kFirstConstantSgpr + in.Below(kConstantSgprs);
}
// LDS offsets: mostly dword-aligned and small, sometimes anything.
uint32_t LdsOffset(ByteSource& in) {
    return in.Below(4) ? 4 * in.Below(64) : in.Below(0x10000);
}

enum class Stage { Hull, DomainVertex, DomainExport };

std::vector<uint32_t> GenerateTessProgram(ByteSource& in, Stage stage) {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x7E55u};
    // s_buffer_load_dword s12+i, s[0:3], dword: mostly the nine, now and then beyond.
    // A domain stage reading dword 0 (the input stride) stops: it mostly reads the others.
    const uint32_t first = stage == Stage::Hull || !in.Below(16) ? 0 : 1;
    for (uint32_t i = 0; i < kConstantSgprs; ++i) {
        const uint32_t dword = in.Below(16) ? first + in.Below(9 - first) : in.Below(256);
        code.push_back(0xC2000100u | (kFirstConstantSgpr + i) << 15 | dword);
    }
    code.push_back(0xBF8C007Fu); // s_waitcnt lgkmcnt(0)
    if (stage == Stage::Hull) {
        // v_bfe_u32 v3, v1, 8, 5: the invocation; one time in eight the relative patch id.
        code.push_back(0xD2900003u);
        code.push_back(in.Below(8) ? 0x02151101u : 0x02210101u);
    }
    // Every address register starts from a constant: a region base or a stride.
    for (uint32_t v = 4; v < 10; ++v) {
        code.push_back(0x7E000200u | v << 17 | ConstantSgpr(in));
    }
    const uint32_t count = 1 + in.Below(24);
    for (uint32_t i = 0; i < count; ++i) {
        // Hull stages write LDS and store factors; domain stages export or write their ring.
        // The first access reads LDS: the pass finds the constants from it.
        uint32_t pick = i == 0 ? 3 : in.Below(stage == Stage::Hull ? 7 : 6);
        if (stage == Stage::Hull && pick == 4) {
            pick = 7;
        }
        switch (pick) {
        case 0: // v_mov_b32 vA, sK: a region base or stride as the address
            code.push_back(0x7E000200u | AddressVgpr(in) << 17 | ConstantSgpr(in));
            break;
        case 1: // v_mul_u32_u24 vA, sK, vB: a stride times an index
            code.push_back(0x16000000u | AddressVgpr(in) << 17 |
                           (in.Below(2) ? 3 : AddressVgpr(in)) << 9 | ConstantSgpr(in));
            break;
        case 2: // v_add_i32 vA, vcc, sK, vB
            code.push_back(0x4A000000u | AddressVgpr(in) << 17 | AddressVgpr(in) << 9 |
                           ConstantSgpr(in));
            break;
        case 3: // ds_read_b32 / ds_read_b64
            code.push_back((in.Below(2) ? 0xD8D80000u : 0xD9D80000u) | LdsOffset(in));
            code.push_back(DataVgpr(in) << 24 | AddressVgpr(in));
            break;
        case 4:
            if (stage == Stage::DomainExport) {
                // buffer_store_dword vD, off, s[4:7], 0 offset:O glc slc: the ES ring.
                code.push_back(0xE0704000u | 4 * in.Below(8));
                code.push_back(0x80410000u | DataVgpr(in) << 8);
            } else {
                // exp pos0 (done) or param0-3 of four data registers
                const uint32_t target = in.Below(2) ? 12 : 32 + in.Below(4);
                code.push_back(0xF800000Fu | target << 4 | (target == 12 ? 0x800 : 0));
                const uint32_t v = 20 + in.Below(17);
                code.push_back(v | (v + 1) << 8 | (v + 2) << 16 | (v + 3) << 24);
            }
            break;
        case 5: // v_mov_b32 vD, sK: data from a constant
            code.push_back(0x7E000200u | DataVgpr(in) << 17 | ConstantSgpr(in));
            break;
        case 6: // ds_write_b32 / ds_write_b64
            code.push_back((in.Below(2) ? 0xD8340000u : 0xD9340000u) | LdsOffset(in));
            code.push_back(DataVgpr(in) << 8 | AddressVgpr(in));
            break;
        default: { // buffer_store_dword(x2, x4) vD, off, s[4:7], s8 offset:O: factors
            static constexpr uint32_t kOps[] = {0xE0700000u, 0xE0740000u, 0xE0780000u};
            code.push_back(kOps[in.Below(3)] | 4 * in.Below(8));
            code.push_back(0x08010000u | DataVgpr(in) << 8);
            break;
        }
        }
    }
    // A random ALU body with branches; it ends the program.
    const Shader::Test::Generated body = Shader::Test::Generate(in, true);
    code.insert(code.end(), body.words.begin(), body.words.end());
    return code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in{data, size};
    const Stage stage = static_cast<Stage>(in.Below(3));
    // The constants: strides mostly 16 to 64 (anything below 256, 0 too, now and then), bases
    // anything.
    std::vector<uint8_t> bytes(36);
    for (uint32_t dword = 0; dword < 9; ++dword) {
        const uint32_t value =
            dword <= 1 ? (in.Below(16) ? 16 * (1 + in.Below(4)) : in.Below(256)) : in.Word();
        for (uint32_t b = 0; b < 4; ++b) {
            bytes[4 * dword + b] = static_cast<uint8_t>(value >> (8 * b));
        }
    }
    Shader::Test::SetFuzzGuestMemory(kConstantsAddress, bytes);
    std::array<uint32_t, 16> user_data{};
    // The V# in s[0:3]: the constants' address, one time in sixteen somewhere unmapped.
    const uint64_t address = in.Below(16) ? kConstantsAddress : kConstantsAddress + in.Word();
    user_data[0] = static_cast<uint32_t>(address);
    user_data[1] = static_cast<uint32_t>(address >> 32);
    for (uint32_t i = 2; i < user_data.size(); ++i) {
        user_data[i] = in.Word();
    }

    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    switch (stage) {
    case Stage::Hull: {
        info.hw_stage = Shader::HwStage::Hull;
        info.sw_stage = Shader::SwStage::TessellationControl;
        runtime_info = Shader::RuntimeInfo{info.sw_stage, info.hw_stage};
        Shader::TessControlRuntimeInfo& tcs = runtime_info.tcs_info;
        tcs.num_input_cp = 1 + in.Below(32);
        tcs.num_output_cp = 1 + in.Below(32);
        tcs.tess_type = static_cast<Shader::TessType>(in.Below(3));
        break;
    }
    case Stage::DomainVertex:
    case Stage::DomainExport: {
        info.hw_stage =
            stage == Stage::DomainVertex ? Shader::HwStage::Vertex : Shader::HwStage::Export;
        info.sw_stage = Shader::SwStage::TessellationEval;
        runtime_info = Shader::RuntimeInfo{info.sw_stage, info.hw_stage};
        Shader::TessEvalRuntimeInfo& tes = runtime_info.tes_info;
        tes.tess_type = static_cast<Shader::TessType>(in.Below(3));
        tes.tess_topology = static_cast<Shader::TessTopology>(in.Below(4));
        tes.tess_partitioning = static_cast<Shader::TessPartitioning>(in.Below(4));
        if (stage == Stage::DomainExport) {
            runtime_info.es_info.ring_item_size = 1 + in.Below(16);
        }
        break;
    }
    }
    const std::vector<uint32_t> code = GenerateTessProgram(in, stage);
    info.user_data = user_data;
    Shader::RefreshFlatBuf(info);
    runtime_info.program_resources.raw = 8u << 16; // the user data in s0-s7
    Shader::Profile profile;
    profile.supports_float64 = true;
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
        return 0;
    }
    static spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string message;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&,
                                 const char* text) { message += text; });
    if (!tools.Validate(words)) {
        std::fprintf(stderr, "tessellation fuzz: invalid module: %s\n", message.c_str());
        std::abort();
    }
    return 0;
}
