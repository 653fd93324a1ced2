// Coverage-guided fuzz target for the copy-shader parse: random words, or a generated copy
// shader (scalar moves, shifts and masks, ring loads, exports) with bits flipped or cut short.
// The parse must stop with a message on what it cannot follow (the stops unwind here), never
// read outside its tables or the code, and give the same layout twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shader_recompiler/frontend/copy_shader.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"

namespace {

using Shader::Test::ByteSource;

// A scalar operand code: registers, inline constants, now and then anything.
uint32_t CopyScalarSource(ByteSource& in) {
    switch (in.Below(4)) {
    case 0:
        return in.Below(24);
    case 1:
        return 128 + in.Below(81); // 0, 1-64, -1 to -16
    case 2:
        return 240 + in.Below(9); // float constants
    default:
        return in.Below(256);
    }
}

std::vector<uint32_t> GenerateCopyShader(ByteSource& in) {
    std::vector<uint32_t> code{0xBEEB03FF, in.Word()};
    const uint32_t count = in.Below(48);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t dst = in.Below(24);
        switch (in.Below(8)) {
        case 0: { // s_mov_b32 sD, src (a literal follows code 255)
            const uint32_t src = CopyScalarSource(in);
            code.push_back(0xBE800300u | dst << 16 | src);
            if (src == 255) {
                code.push_back(in.Word());
            }
            break;
        }
        case 1: // s_movk_i32
            code.push_back(0xB0000000u | dst << 16 | in.Below(0x10000));
            break;
        case 2: // s_addk_i32
            code.push_back(0xB7800000u | dst << 16 | in.Below(0x10000));
            break;
        case 3: // s_lshl_b32 / s_bfm_b32 of mostly small constants
            code.push_back((in.Below(2) ? 0x8F000000u : 0x92000000u) | dst << 16 |
                           (in.Below(8) ? 129 + in.Below(64) : CopyScalarSource(in)) << 8 |
                           (in.Below(8) ? 129 + in.Below(64) : CopyScalarSource(in)));
            break;
        case 4:
        case 5: { // buffer_load_dword vN, v0, s[4:7], soffset offen offset:O glc slc
            const uint32_t vdata = in.Below(8) ? in.Below(64) : in.Below(256);
            const uint32_t soffset = in.Below(3) ? 0x80 : CopyScalarSource(in);
            code.push_back(0xE0305000u | in.Below(4096));
            code.push_back(soffset << 24 | 0x410000u | vdata << 8);
            break;
        }
        case 6: { // exp TGT vA, vB, vC, vD
            const uint32_t target = in.Below(4) ? 12 + in.Below(52) : in.Below(64);
            code.push_back(0xF8000000u | target << 4 | in.Below(16));
            code.push_back(in.Below(4) ? in.Below(64) * 0x01010101u : in.Word());
            break;
        }
        default:
            code.push_back(in.Word());
            break;
        }
    }
    code.push_back(0xBF810000u); // s_endpgm
    const uint32_t flips = in.Below(4);
    for (uint32_t i = 0; i < flips; ++i) {
        code[in.Below(static_cast<uint32_t>(code.size()))] ^= 1u << in.Below(32);
    }
    if (in.Below(4) == 0) {
        code.resize(in.Below(static_cast<uint32_t>(code.size())));
    }
    return code;
}

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "copy shader fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in{data, size};
    std::vector<uint32_t> code;
    if (in.Below(4) == 0) {
        size_t rest = 0;
        const uint8_t* raw = in.Rest(&rest);
        code.resize(rest / 4);
        for (size_t i = 0; i < code.size(); ++i) {
            code[i] = raw[4 * i] | raw[4 * i + 1] << 8 | raw[4 * i + 2] << 16 |
                      static_cast<uint32_t>(raw[4 * i + 3]) << 24;
        }
    } else {
        code = GenerateCopyShader(in);
    }
    try {
        const Shader::CopyShaderLayout first = Shader::ParseCopyShader(code);
        const Shader::CopyShaderLayout second = Shader::ParseCopyShader(code);
        Check(first.attribute_map == second.attribute_map &&
                  first.attribute_count == second.attribute_count &&
                  first.attribute_spacing == second.attribute_spacing &&
                  first.dwords_per_vertex == second.dwords_per_vertex,
              "two parses of one code differ");
        Check(first.attribute_count <= 32, "more than 32 parameters");
        Check(first.dwords_per_vertex <= code.size() / 2, "more loads than the code holds");
        for (const auto& [key, slot] : first.attribute_map) {
            Check(slot.second < 4, "a component above w");
            Check(static_cast<uint64_t>(slot.first) < 64, "a target outside the export range");
        }
        Check(first.attribute_spacing == 0 || first.attribute_map.size() >= 2,
              "spacing without two offsets");
    } catch (const ClearStop&) {
        // A stop with its message: the refusal the parse gives.
    }
    return 0;
}
