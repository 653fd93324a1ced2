// The fetch-shader call of a vertex-like stage: the vertex-buffer loads of the fetch shader
// become reads of the host's vertex input attributes, converted and reordered as the V# says.
#include <array>
#include <filesystem>
#include <system_error>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env.h"
#include "common/gpu_log.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/guest_memory.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "video_core/amdgpu/number_conversion.h"

namespace Shader {

namespace {

// Writes the raw bytes of the fetch shader to the dump folder when the environment flag is on. It
// is a debugging aid: a failure returns early and leaves the translation running.
void DumpFetchShader(const Info& info, uint32_t size) {
    // The flag is read once, on the first call, so a later change of the environment has no
    // effect.
    static const bool enabled = EnvFlag("DUSKREND_DUMP_SHADERS", false);
    // The address takes two user data words, so the register after the first must exist too.
    if (!enabled || info.fetch_shader_register + 1 >= info.user_data.size()) {
        return;
    }
    const uint64_t address = info.user_data[info.fetch_shader_register] |
                             (uint64_t{info.user_data[info.fetch_shader_register + 1]} << 32);
    // The whole range must be mapped before it is read, since the address comes from guest data.
    if (GuestMappedBytes(address, size) < size) {
        return;
    }
    std::vector<uint8_t> bytes(size);
    ReadGuestBytes(address, bytes.data(), size);
    std::filesystem::path folder;
    try {
        folder = UserPathFor(UserPathKind::Shader) / "dumps";
    } catch (const std::exception& e) {
        LOG_ERROR("Render.Recompiler", "No shader dump folder: {}", e.what());
        return;
    }
    std::error_code error;
    // The error code form does not throw; if the folder is not there, the open below fails and
    // returns.
    std::filesystem::create_directories(folder, error);
    HostFile file;
    if (file.Open(folder / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash),
                  HostFileAccessMode::Create) != 0) {
        return;
    }
    file.WriteSpan(bytes);
}

} // namespace

// Replaces the call with the work of the fetch shader, one attribute at a time.
void Translator::EmitFetch(const GcnInstruction& inst) {
    info.has_fetch_shader = true;
    // The register must be stored before parsing, because the parser receives only info.
    info.fetch_shader_register = inst.src[0].code;
    fetch_shader = ParseFetchShader(info);
    ASSERT(fetch_shader.has_value());
    DumpFetchShader(info, fetch_shader->size);
    for (const FetchAttribute& attribute : fetch_shader->attributes) {
        const IR::Attribute attr = IR::Attribute::Param0 + attribute.semantic;
        const std::array<uint32_t, 4> sharp = GetSharp(attribute, info);
        std::array<IR::Value, 4> read;
        for (uint32_t c = 0; c < 4; ++c) {
            read[c] = ir.GetAttribute(attr, c);
        }
        IR::Value v = ir.CompositeConstruct(read[0], read[1], read[2], read[3]);
        // Word 3 of the V# holds the number format in bits 12-14 and the data format in bits
        // 15-18.
        const auto number = static_cast<AmdGpu::NumberFormat>((sharp[3] >> 12) & 7);
        const auto data = static_cast<AmdGpu::DataFormat>((sharp[3] >> 15) & 0xF);
        v = IR::ApplyReadNumberConversionVec4(
            ir, v, static_cast<IR::NumberConversion>(AmdGpu::MapNumberConversion(number, data)));
        // Select 0 reads 0.0 and 1 reads 1.0 from the constants; 4-7 read v's components.
        const std::array<uint32_t, 4> s = FetchDestinationSelects(sharp[3]);
        // Four constants are needed so that v's components start at index 4; the last two are
        // filler. Selects 4, 5, 6, 1 give x, y, z and 1.0.
        const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                          ir.Imm32(0.0f), ir.Imm32(0.0f));
        // The shuffle follows the conversion, so the constants 0.0 and 1.0 are never converted.
        v = ir.CompositeShuffle(constants, v, s[0], s[1], s[2], s[3]);
        for (uint32_t i = 0; i < 4; ++i) {
            ir.SetVectorReg(IR::VectorReg{attribute.dest_vgpr} + static_cast<int>(i),
                            IR::F32{ir.CompositeExtract(v, i)});
        }
    }
}

} // namespace Shader
