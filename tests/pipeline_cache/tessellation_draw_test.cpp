// A tessellated draw of recompiled llvm-mc-14 stages on lavapipe with the validation layer: a
// local shader writes the four corners of a quad patch (position and colour) to LDS, a hull
// shader copies them to its output control points (in the pass-through layout the host does),
// writes a patch constant and stores the tessellation factors, and a domain shader reads the
// control points and the patch constant back from LDS addresses built from the tessellation
// constants in guest memory, bending the patch's top edge; a pixel shader exports the colour.
// Every pixel is checked against the tessellated outline computed here: with the factors lost,
// the bent edge would be straight.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/pipeline_cache/recompiled_stages_fixture.h"
#include "video_core/amdgpu/pixel_format.h"

namespace TessellationDrawTest {

using RecompiledStagesTest::CorpusWords;
using RecompiledStagesTest::Pixel;
using Point = std::array<double, 2>;

// The local shader's corners, the hull shader's bump height and factor.
constexpr double kLeft = -0.7, kRight = 0.7, kBottom = -0.7, kTop = 0.3;
constexpr double kBump = 1.2;
constexpr int kLevel = 4;

// The covered outline, convex, in order around it: the bottom edge, the right edge, then the
// top edge through the tessellated vertices at u = i / level, where the domain shader puts
// y = top + bump u (1 - u).
std::vector<Point> Outline() {
    std::vector<Point> outline{{kLeft, kBottom}, {kRight, kBottom}};
    for (int i = kLevel; i >= 0; --i) {
        const double u = static_cast<double>(i) / kLevel;
        outline.push_back({kLeft + u * (kRight - kLeft), kTop + kBump * u * (1 - u)});
    }
    return outline;
}

// 1 inside, 0 outside, -1 within `margin` of an edge.
int Inside(const std::vector<Point>& outline, double x, double y, double margin) {
    int sign = 0;
    bool inside = true;
    for (size_t i = 0; i < outline.size(); ++i) {
        const Point& a = outline[i];
        const Point& b = outline[(i + 1) % outline.size()];
        const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
        if (length == 0) {
            continue;
        }
        const double e = ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])) / length;
        // Near the edge's line counts only beside the edge itself.
        const double t = ((x - a[0]) * (b[0] - a[0]) + (y - a[1]) * (b[1] - a[1])) /
                         (length * length);
        if (std::abs(e) < margin && t > -0.1 && t < 1.1) {
            return -1;
        }
        const int s = e > 0 ? 1 : -1;
        inside = inside && (sign == 0 || s == sign);
        sign = s;
    }
    return inside ? 1 : 0;
}

class TessellationDrawGpu : public RecompiledStagesTest::RecompiledStagesGpu<32> {
protected:
    // Draws one patch through ls_quad_corners, `hull`, ds_quad_bump and ps_param_colour with
    // the constants in guest memory, and checks every pixel.
    void DrawAndCheck(const char* hull, const std::array<uint32_t, 9>& constants,
                      uint32_t output_control_points) {
        PipelineCacheTest::GuestArena guest;
        guest.MapBelow40Bits();
        std::memcpy(guest.Arena(0x100), constants.data(), sizeof(constants));
        const uint64_t constants_address = guest.At(0x100);
        std::array<uint32_t, 16> user_data{};
        user_data[0] = static_cast<uint32_t>(constants_address);
        user_data[1] = static_cast<uint32_t>(constants_address >> 32);

        const std::vector<uint32_t> ls_code = CorpusWords("ls_quad_corners");
        const std::vector<uint32_t> hs_code = CorpusWords(hull);
        const std::vector<uint32_t> ds_code = CorpusWords("ds_quad_bump");
        const std::vector<uint32_t> ps_code = CorpusWords("ps_param_colour");
        Shader::Info ls{Shader::HwStage::Local, Shader::SwStage::Vertex,
                        {user_data.data(), ls_code, 0x1111}};
        Shader::Info hs{Shader::HwStage::Hull, Shader::SwStage::TessellationControl,
                        {user_data.data(), hs_code, 0x4444}};
        Shader::Info ds{Shader::HwStage::Vertex, Shader::SwStage::TessellationEval,
                        {user_data.data(), ds_code, 0x5555}};
        Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                        {user_data.data(), ps_code, 0x2222}};
        // The records as the pipeline cache builds them: no strides (the pre-pass reads them), the
        // local stage's output size from the constants' first dword.
        Shader::RuntimeInfo ls_runtime{Shader::SwStage::Vertex, Shader::HwStage::Local};
        ls_runtime.hs_info.tess_constants_word0 = constants[0];
        Shader::RuntimeInfo hs_runtime{Shader::SwStage::TessellationControl, Shader::HwStage::Hull};
        hs_runtime.program_resources.raw = 8u << 16;
        hs_runtime.tcs_info.num_input_cp = 4;
        hs_runtime.tcs_info.num_output_cp = output_control_points;
        hs_runtime.tcs_info.tess_type = Shader::TessType::Quads;
        Shader::RuntimeInfo ds_runtime{Shader::SwStage::TessellationEval, Shader::HwStage::Vertex};
        ds_runtime.program_resources.raw = 4u << 16;
        ds_runtime.tes_info.tess_type = Shader::TessType::Quads;
        ds_runtime.tes_info.tess_topology = Shader::TessTopology::TriangleCw;
        ds_runtime.tes_info.tess_partitioning = Shader::TessPartitioning::Integer;
        Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
        ps_runtime.fs_info.input_addr = 2; // the smooth centre pair in v0-v1
        ps_runtime.fs_info.input_enable = 2;
        ps_runtime.fs_info.num_inputs = 1;
        ps_runtime.fs_info.num_samples = 1;
        ps_runtime.fs_info.color_buffers[0].record_lo = 10 | 9u << 13; // 8_8_8_8 unorm, 32-bit x4

        Vulkan::GraphicsPipeline::StageModules modules_by_stage{};
        modules_by_stage[0] = Compile(ps_code, ps, ps_runtime);
        modules_by_stage[1] = Compile(hs_code, hs, hs_runtime);
        modules_by_stage[2] = Compile(ds_code, ds, ds_runtime);
        modules_by_stage[3] = Compile(ls_code, ls, ls_runtime);
        EXPECT_EQ(hs.tess_constants_location, 0);
        EXPECT_EQ(ds.tess_constants_location, 0);

        // A patch list, filled.
        Vulkan::GraphicsPipelineKey key = RecompiledStagesTest::Rgba8TargetKey(9 | 2 << 5);
        key.stage_hashes[0] = 0x2222;
        key.stage_hashes[1] = 0x4444;
        key.stage_hashes[2] = 0x5555;
        key.stage_hashes[3] = 0x1111;
        key.patch_control_points = 4;
        Vulkan::GraphicsPipeline::StageInfos infos{};
        infos[0] = &ps;
        infos[1] = &hs;
        infos[2] = &ds;
        infos[3] = &ls;
        Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
        runtimes[0] = ps_runtime;
        runtimes[1] = hs_runtime;
        runtimes[2] = ds_runtime;
        runtimes[3] = ls_runtime;
        std::vector<Pixel> picture;
        record = {};
        {
            const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, profile, key,
                                                    vk::PipelineCache{}, infos, runtimes,
                                                    std::nullopt, modules_by_stage, record, false,
                                                    &facts);
            picture = Draw(pipeline, 4);
        }
        guest.Unmap();

        const std::vector<Point> outline = Outline();
        const Pixel colour{64, 191, 128, 255};
        size_t covered = 0, bent = 0;
        std::string art;
        for (uint32_t py = 0; py < kTarget; ++py) {
            for (uint32_t px = 0; px < kTarget; ++px) {
                const double x = (2.0 * px + 1.0) / kTarget - 1.0;
                const double y = (2.0 * py + 1.0) / kTarget - 1.0;
                const Pixel& seen = picture[py * kTarget + px];
                art += seen == colour ? '#' : seen[3] == 0 ? '.' : '?';
                const int inside = Inside(outline, x, y, 0.04);
                if (inside < 0) {
                    continue;
                }
                covered += inside;
                bent += inside && y > kTop;
                const Pixel want = inside ? colour : Pixel{0, 0, 0, 0};
                for (int c = 0; c < 4; ++c) {
                    EXPECT_NEAR(seen[c], want[c], 1)
                        << "pixel " << px << "," << py << " channel " << c;
                }
            }
            art += '\n';
        }
        SCOPED_TRACE(art);
        EXPECT_GT(covered, 200u) << art;
        // The bent edge: pixels a straight top edge would leave empty.
        EXPECT_GT(bent, 20u) << art;
    }
};

TEST_F(TessellationDrawGpu, LocalHullAndDomainShadersDrawTheBentPatch) {
    struct Case {
        const char* what;
        const char* hull;
        // Input and output strides, output base, patch-constant base: the bases are the
        // console's LDS layout and must fold away.
        std::array<uint32_t, 9> constants;
        uint32_t output_control_points;
    };
    const Case cases[] = {
        {"a hull writing its four output control points", "hs_quad_bump",
         {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0}, 4},
        // Output base 0, equal strides, one output control point: the host copies the inputs.
        {"a pass-through hull", "hs_pass_bump", {32, 32, 0, 0, 0, 0x800, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DrawAndCheck(c.hull, c.constants, c.output_control_points);
    }
}

} // namespace TessellationDrawTest
