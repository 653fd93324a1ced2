// Coverage-guided fuzz target for the whole shader front end: decode, control-flow graph,
// translation and the pass sequence with its structured list. The input drives either raw code words or a generated
// program of scalar instructions with branches to instruction starts, optionally truncated or
// with one word corrupted. Every run must end with a sound SSA program or a clear stop; a
// crash, a sanitizer report, a hang or an unsound program is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/recompiler.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"
#include "tests/shader_passes/ssa_invariants.h"
#include "tests/shader_passes/structure_invariants.h"

namespace {

using Shader::Test::ByteSource;
using Shader::Test::Generate;

void Check(bool holds, const char* what, const std::string& detail = {}) {
    if (!holds) {
        std::fprintf(stderr, "shader front end fuzz: %s %s\n", what, detail.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSource in{data, size};
    std::vector<uint32_t> code;
    const uint32_t mode = in.Byte() % 4;
    if (mode == 0) {
        // Raw words: whatever the bytes decode to.
        size_t rest = 0;
        const uint8_t* bytes = in.Rest(&rest);
        code.resize(rest / 4);
        if (!code.empty()) {
            std::memcpy(code.data(), bytes, code.size() * 4);
        }
    } else {
        code = Generate(in).words;
        if (mode == 2) { // truncated
            code.resize(1 + in.Below(static_cast<uint32_t>(code.size())));
        } else if (mode == 3) { // one word corrupted
            code[in.Below(static_cast<uint32_t>(code.size()))] ^= in.Word() | 1u;
        }
    }
    if (code.empty()) {
        return 0;
    }

    Shader::Info info;
    info.hw_stage = Shader::HwStage::Compute;
    info.sw_stage = Shader::SwStage::Compute;
    const Shader::RuntimeInfo runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute};
    // Reused from run to run as a compiling thread reuses them: TranslateProgram releases what
    // an earlier run, stopped or not, left in them.
    static Shader::IR::Pools pools;
    try {
        Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime_info, Shader::Profile{});
        Check(!program.blocks.empty(), "a program without blocks");
        Check(program.post_order_blocks.size() == program.blocks.size(),
              "blocks the entry does not reach");
        Check(program.post_order_blocks.back() == program.blocks.front() &&
                  program.blocks.front()->ImmPredecessors().empty(),
              "an entry with predecessors");
        for (const std::string& fault : Shader::Test::CheckStructure(program)) {
            Check(false, "an unsound structured list:", fault);
        }
        for (const std::string& fault : Shader::Test::CheckSsaInvariants(program, false)) {
            // Folding may give a phi equal operands (two paths computing the same constant);
            // that is still sound, and the phi passes not built yet would remove it.
            if (fault.find("fewer than two distinct values") == std::string::npos) {
                Check(false, "an unsound program:", fault);
            }
        }
    } catch (const ClearStop&) {
        // Refused with a logged reason.
    }
    return 0;
}
