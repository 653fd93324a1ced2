// Seeded random records: guest descriptors, fragment inputs, ring sizes, strides, patch masks
// and output counts. Each context is built in a child process, which either finishes a module
// that spirv-val accepts or stops with the GPU side's exit code; it never crashes.
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace Shader;
using namespace EmitContextTest;

// Builds one pseudo-random stage record per seed and checks that the emit context either completes
// a module or stops in an orderly way. For each seed the test forks a child, which seeds its own
// generator, draws a stage, fills the fixture through Randomise and builds the module. The child's
// exit code is the only result that comes back: 0 for success, 23 for a deliberate stop, 3 for a
// module the validator rejects. A crash comes back as a negative signal number, so a failing seed
// is reported without ending the test program.
constexpr uint32_t kIterations = 120;
// Seeds 8, 16 and so on up to 120 are validated, 15 modules in all.
constexpr uint32_t kValidateEvery = 8;

// Everything is drawn from one generator, so the order of the draws is part of each case: adding,
// removing or moving one changes the record behind every seed whose path reaches it.
void Randomise(StageFixture& s, std::mt19937& rng) {
    const auto word = [&] { return static_cast<uint32_t>(rng()); };
    // Returns a number from 0 to 2^count - 1, so bits(3) gives 0-7. The count must stay below 32,
    // since a shift by the full width is undefined.
    const auto bits = [&](uint32_t count) { return word() & ((1u << count) - 1); };
    for (auto& byte : s.info.loads) {
        // One chance in eight of setting all four low bits, otherwise none.
        byte = static_cast<uint8_t>(bits(3) == 0 ? 0xF : 0);
    }
    for (auto& byte : s.info.stores) {
        byte = static_cast<uint8_t>(bits(3) == 0 ? 0xF : 0);
    }
    s.info.patch_mask = word();
    s.info.uses_lane_id = bits(1);
    s.info.uses_fp16 = bits(1);
    s.info.uses_fp64 = bits(1);
    s.info.copy_shader.attribute_count = bits(6);
    for (auto& interpolation : s.info.interpolation) {
        // Braced initialisers are evaluated left to right, which keeps the two draws in a fixed
        // order; function arguments would not guarantee that.
        interpolation = {static_cast<uint8_t>(bits(3)), static_cast<uint8_t>(bits(3))};
    }
    s.profile.supports_explicit_vertex_parameter = bits(1);
    s.profile.supports_fragment_barycentric = bits(1);
    if (!s.profile.supports_explicit_vertex_parameter && !s.profile.supports_fragment_barycentric) {
        // The translator records per-vertex inputs only on a device with barycentrics.
        for (auto& interpolation : s.info.interpolation) {
            if (interpolation.kind == 3) {
                interpolation.kind = 4;
            }
        }
    }
    s.profile.supports_stencil_export = bits(1);
    s.profile.is_nvidia = bits(1);
    s.extras.ls_stride = bits(9);

    auto& fs = s.runtime_info.fs_info;
    fs.num_inputs = bits(6);
    // Sample interpolation comes with the stage's sample input enable.
    fs.input_enable = 1;
    for (auto& input : fs.inputs) {
        input = {static_cast<uint8_t>(bits(5)), static_cast<uint8_t>(bits(1)),
                 static_cast<uint8_t>(bits(1)), static_cast<uint8_t>(bits(2))};
    }
    fs.dual_source_blend = bits(2) == 0;
    fs.emulate_clip_distances = bits(1);
    for (auto& buffer : fs.color_buffers) {
        buffer.record_lo = word();
    }
    if (s.info.sw_stage == SwStage::Geometry) {
        s.runtime_info.gs_info.input_primitive = bits(5);
        s.runtime_info.gs_info.ring_item_size_in = bits(8);
        // The added 1 keeps the count in 1-16, never zero; the control point counts and the
        // workgroup size below are kept above zero the same way.
        s.runtime_info.gs_info.max_output_vertices = 1 + bits(4);
        s.runtime_info.gs_info.num_instances = 1;
    } else if (s.info.sw_stage == SwStage::TessellationControl) {
        s.runtime_info.tcs_info.input_cp_stride = bits(9);
        s.runtime_info.tcs_info.output_cp_stride = bits(9);
        s.runtime_info.tcs_info.num_input_cp = 1 + bits(5);
        s.runtime_info.tcs_info.num_output_cp = 1 + bits(5);
        s.runtime_info.tcs_info.output_base = bits(1);
    } else if (s.info.sw_stage == SwStage::TessellationEval) {
        s.runtime_info.tes_info.output_cp_stride = bits(9);
    } else if (s.info.sw_stage == SwStage::Compute) {
        s.runtime_info.cs_info.workgroup_size = {1 + bits(6), 1, 1};
        s.runtime_info.cs_info.shared_memory_size = bits(14);
        s.info.shared_types = static_cast<IR::Type>(bits(3) << 8);
        s.profile.supports_workgroup_explicit_memory_layout = true;
    }

    const uint32_t num_buffers = bits(3);
    for (uint32_t i = 0; i < num_buffers; ++i) {
        BufferBinding buffer;
        buffer.sharp_dwords = {word(), word(), word(), word()};
        // Maps 0-7 onto the kinds 0-6, so kind 0 comes up twice as often as the others.
        buffer.buffer_kind = static_cast<BufferKind>(bits(3) % 7);
        buffer.used_types = static_cast<IR::Type>(bits(4) << 7) | (bits(1) ? IR::Type::F32 : IR::Type::Void);
        buffer.is_written = bits(1);
        s.info.buffers.push_back(buffer);
    }
    const uint32_t num_images = bits(3);
    for (uint32_t i = 0; i < num_images; ++i) {
        ImageBinding image;
        for (auto& dword : image.sharp_dwords) {
            dword = word();
        }
        // Mostly image types, sometimes anything.
        if (bits(2) != 0) {
            // Replaces the top four bits with 8-15 and keeps the other 28 random: a draw of 5 puts
            // 13 there. One image in four skips this and keeps a fully random word.
            image.sharp_dwords[3] = (image.sharp_dwords[3] & 0x0FFFFFFF) | ((8 + bits(3)) << 28);
        }
        image.is_array = bits(1);
        image.is_atomic = bits(2) == 0;
        image.is_written = bits(1);
        image.mip_mode = static_cast<uint16_t>(bits(2));
        s.info.images.push_back(image);
    }
    s.info.samplers.resize(bits(2));
    s.info.uses_image_write = true;
}

// Runs the case in a child: 0 when the module was built (and, when asked, validated), the
// child's exit code otherwise, or -signal when it crashed.
int RunCase(uint32_t seed, bool validate) {
    const pid_t child = fork();
    if (child == 0) {
        std::mt19937 rng(seed);
        static constexpr std::pair<HwStage, SwStage> stages[] = {
            {HwStage::Pixel, SwStage::Fragment},         {HwStage::Vertex, SwStage::Vertex},
            {HwStage::Local, SwStage::Vertex},           {HwStage::Export, SwStage::Vertex},
            {HwStage::Hull, SwStage::TessellationControl},
            {HwStage::Vertex, SwStage::TessellationEval}, {HwStage::Geometry, SwStage::Geometry},
            {HwStage::Compute, SwStage::Compute},
        };
        const auto [hw, sw] = stages[rng() % std::size(stages)];
        StageFixture s(hw, sw);
        Randomise(s, rng);
        const auto words = BuildModule(s);
        if (validate) {
            const auto valid = SpirvTestTools::SpirvValid(words, "vulkan1.3");
            if (!valid) {
                std::fprintf(stderr, "seed %u: %s\n", seed, valid.message());
                _exit(3);
            }
        }
        // Leaves without running exit handlers or returning into the test framework, which the
        // child inherited from its parent.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        // The minus sign keeps signals apart from exit codes: a segmentation fault, signal 11,
        // becomes -11.
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

TEST(EmitContextFuzz, RandomRecordsBuildOrStopCleanly) {
    uint32_t built = 0;
    for (uint32_t seed = 1; seed <= kIterations; ++seed) {
        const int result = RunCase(seed, seed % kValidateEvery == 0);
        // The assertion ends the loop at the first bad seed and prints it, and that seed alone is
        // enough to rebuild the case.
        ASSERT_TRUE(result == 0 || result == 23) << "seed " << seed << " ended with " << result;
        built += result == 0;
    }
    // The stops must not swallow every case: most records are usable.
    EXPECT_GT(built, kIterations / 4);
}

} // namespace
