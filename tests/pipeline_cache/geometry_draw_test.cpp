// A geometry pipeline of recompiled llvm-mc-14 stages on lavapipe with the validation layer: an
// export shader writes a triangle's corners to the ES-to-GS ring, a geometry shader reads them
// back and writes the triangle twice to the GS-to-VS ring (moved left in red, right in green),
// its copy shader in guest memory maps that ring to outputs, and a pixel shader exports the
// colour. Every pixel is checked against the two triangles computed here.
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

namespace GeometryDrawTest {

using RecompiledStagesTest::CorpusWords;
using RecompiledStagesTest::Pixel;
using Corners = std::array<std::array<float, 2>, 3>;

// The export shader's triangle, moved by -0.5 (red) and +0.5 (green) by the geometry shader.
constexpr Corners kLeft = {{{-0.9f, -0.6f}, {-0.5f, 0.8f}, {-0.1f, -0.6f}}};
constexpr Corners kRight = {{{0.1f, -0.6f}, {0.5f, 0.8f}, {0.9f, -0.6f}}};

double EdgeOf(const std::array<float, 2>& a, const std::array<float, 2>& b, double x, double y) {
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
}

// 1 inside, 0 outside, -1 too close to an edge to call.
int Inside(const Corners& t, double x, double y) {
    const double e0 = EdgeOf(t[0], t[1], x, y);
    const double e1 = EdgeOf(t[1], t[2], x, y);
    const double e2 = EdgeOf(t[2], t[0], x, y);
    if (std::min({std::abs(e0), std::abs(e1), std::abs(e2)}) < 1e-2) {
        return -1;
    }
    return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0) ? 1 : 0;
}

using GeometryDrawGpu = RecompiledStagesTest::RecompiledStagesGpu<16>;

TEST_F(GeometryDrawGpu, GeometryShaderEmitsTheTriangleTwiceWithItsOwnColours) {
    PipelineCacheTest::GuestArena guest;
    guest.Map();
    const std::vector<uint32_t> copy = CorpusWords("copy_position_param");
    ASSERT_FALSE(copy.empty());
    std::memcpy(guest.Arena(0), copy.data(), copy.size() * 4);

    const std::vector<uint32_t> es_code = CorpusWords("es_ring_triangle");
    const std::vector<uint32_t> gs_code = CorpusWords("gs_twice");
    const std::vector<uint32_t> ps_code = CorpusWords("ps_param_colour");
    std::array<uint32_t, 16> user_data{};
    Shader::Info es{Shader::HwStage::Export, Shader::SwStage::Vertex,
                    {user_data.data(), es_code, 0x1111}};
    Shader::Info gs{Shader::HwStage::Geometry, Shader::SwStage::Geometry,
                    {user_data.data(), gs_code, 0x3333}};
    Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                    {user_data.data(), ps_code, 0x2222}};
    Shader::RuntimeInfo es_runtime{Shader::SwStage::Vertex, Shader::HwStage::Export};
    es_runtime.program_resources.raw = 16u << 16;
    es_runtime.es_info.ring_item_size = 4;
    Shader::RuntimeInfo gs_runtime{Shader::SwStage::Geometry, Shader::HwStage::Geometry};
    Shader::GeometryRuntimeInfo& g = gs_runtime.gs_info;
    g.num_instances = 1;
    g.max_output_vertices = 6;
    g.ring_item_size_in = 4;
    g.ring_item_size_out = 8;
    g.input_primitive = 4;          // triangle list
    g.output_primitives = {2, 2, 2, 2}; // triangle strips
    g.copy_shader_address = guest.At(0);
    g.copy_shader_words = copy.size();
    Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
    ps_runtime.fs_info.input_addr = 2; // the smooth centre pair in v0-v1
    ps_runtime.fs_info.input_enable = 2;
    ps_runtime.fs_info.num_inputs = 1;
    ps_runtime.fs_info.num_samples = 1;
    ps_runtime.fs_info.color_buffers[0].record_lo = 10 | 9u << 13; // 8_8_8_8 unorm, 32-bit x4

    const vk::ShaderModule es_module = Compile(es_code, es, es_runtime);
    const vk::ShaderModule gs_module = Compile(gs_code, gs, gs_runtime);
    const vk::ShaderModule ps_module = Compile(ps_code, ps, ps_runtime);
    EXPECT_EQ(gs.copy_shader.attribute_count, 1u);
    EXPECT_EQ(gs.copy_shader.dwords_per_vertex, 8u);

    // A triangle list, filled.
    Vulkan::GraphicsPipelineKey key = RecompiledStagesTest::Rgba8TargetKey(4 | 2 << 5);
    key.stage_hashes[0] = 0x2222;
    key.stage_hashes[3] = 0x1111;
    key.stage_hashes[4] = 0x3333;
    Vulkan::GraphicsPipeline::StageInfos infos{};
    infos[0] = &ps;
    infos[3] = &es;
    infos[4] = &gs;
    Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
    runtimes[0] = ps_runtime;
    runtimes[3] = es_runtime;
    runtimes[4] = gs_runtime;
    Vulkan::GraphicsPipeline::StageModules modules{};
    modules[0] = ps_module;
    modules[3] = es_module;
    modules[4] = gs_module;
    std::vector<Pixel> picture;
    {
        const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, profile, key,
                                                vk::PipelineCache{}, infos, runtimes,
                                                std::nullopt, modules, record, false, &facts);
        picture = Draw(pipeline, 3);
    }
    guest.Unmap();

    size_t red = 0, green = 0;
    std::string art;
    for (uint32_t py = 0; py < kTarget; ++py) {
        for (uint32_t px = 0; px < kTarget; ++px) {
            const double x = (2.0 * px + 1.0) / kTarget - 1.0;
            const double y = (2.0 * py + 1.0) / kTarget - 1.0;
            const int left = Inside(kLeft, x, y);
            const int right = Inside(kRight, x, y);
            const Pixel& seen = picture[py * kTarget + px];
            art += seen[0] == 255 ? 'R' : seen[1] == 255 ? 'G' : seen[3] == 0 ? '.' : '?';
            if (left < 0 || right < 0) {
                continue;
            }
            const Pixel want = left ? Pixel{255, 0, 0, 255}
                                    : right ? Pixel{0, 255, 0, 255} : Pixel{0, 0, 0, 0};
            red += left;
            green += right;
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(seen[c], want[c], 1) << "pixel " << px << "," << py << " channel "
                                                  << c;
            }
        }
        art += '\n';
    }
    SCOPED_TRACE(art);
    EXPECT_GT(red, 15u) << art;
    EXPECT_GT(green, 15u) << art;
}

} // namespace GeometryDrawTest
