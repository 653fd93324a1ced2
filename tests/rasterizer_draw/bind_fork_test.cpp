// BindResources' fork on lavapipe: with the texture-bind helper running, a textured quad whose
// vertex stage also samples a texture binds serially while its textures are new to the helper,
// in parallel once they are remembered, partly when only the vertex stage's texture is new, and
// serially when the mask keeps the helper out; the forked and the serial draw give the same
// descriptor writes, every draw the same pixels, and the counters and their line say how each
// was bound.
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_record.h"

namespace DrawScenes {
namespace {

constexpr uint64_t kForkTexture = kTextureArea;
constexpr uint64_t kForkVertexTextures[2] = {kTextureArea + 0x10000, kTextureArea + 0x20000};
constexpr uint64_t kForkVertices = kBufferArea;
constexpr uint32_t kForkTexWidth = 64;
constexpr uint32_t kForkTexHeight = 8;
// Bit 30 of the disabled-optimisations mask keeps texture binding off the helper.
constexpr uint64_t kNoHelperBit = 1ull << 30;

Pixel ForkTexel(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32), 200, 255};
}

// One descriptor write with what it points at, comparable across draws.
struct WrittenDescriptor {
    uint32_t binding;
    uint32_t count;
    vk::DescriptorType type;
    std::vector<vk::DescriptorBufferInfo> buffers;
    std::vector<vk::DescriptorImageInfo> images;
    bool operator==(const WrittenDescriptor&) const = default;
};

class BindForkTest : public DrawSceneTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_TEXTURE_HELPER", "1", 1);
        DrawSceneTest::SetUpOnLavapipe();
        unsetenv("DUSKREND_TEXTURE_HELPER");
    }
    void TearDownOnLavapipe() override {
        set_gpu_disabled_optimizations_mask(0);
        DrawSceneTest::TearDownOnLavapipe();
    }

    // The quad over the whole target with the pixel stage's texture, the vertex stage sampling
    // vertex texture `vertex_texture`.
    void DrawTexturedQuad(uint32_t vertex_texture) {
        SceneState state;
        const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_texture"), 0x5EED0031);
        const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0032);
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 16));
        SetPsShader(dcb, PsBlock(ps, 12, 1));
        std::array<uint32_t, 16> vs_user{};
        const std::array<uint32_t, 4> vsharp = PositionSharp(kForkVertices, 6);
        const std::array<uint32_t, 8> vertex_tsharp =
            TextureSharp(kForkVertexTextures[vertex_texture], kForkTexWidth, kForkTexHeight);
        std::copy(vsharp.begin(), vsharp.end(), vs_user.begin());
        std::copy(vertex_tsharp.begin(), vertex_tsharp.end(), vs_user.begin() + 4);
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), vs_user.begin() + 12);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
        std::array<uint32_t, 12> ps_user{};
        const std::array<uint32_t, 8> tsharp =
            TextureSharp(kForkTexture, kForkTexWidth, kForkTexHeight);
        std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
        std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
        DrawAuto(dcb, 6);
        Run(dcb);
    }

    // The last draw's descriptor writes, read on the command-processor thread after the pipe
    // (when there is one) has run it.
    std::vector<WrittenDescriptor> LastWrites() {
        std::vector<WrittenDescriptor> out;
        liverpool->SendCommand(
            [&] {
                for (const vk::WriteDescriptorSet& write :
                     rasterizer->GetDrawRecordState().Writes()) {
                    WrittenDescriptor d{write.dstBinding, write.descriptorCount,
                                        write.descriptorType, {}, {}};
                    for (uint32_t i = 0; i < write.descriptorCount; ++i) {
                        if (write.pBufferInfo != nullptr) {
                            d.buffers.push_back(write.pBufferInfo[i]);
                        }
                        if (write.pImageInfo != nullptr) {
                            d.images.push_back(write.pImageInfo[i]);
                        }
                    }
                    out.push_back(std::move(d));
                }
            },
            true);
        return out;
    }
    Vulkan::TextureBindCounts Counts() {
        Vulkan::TextureBindCounts counts;
        liverpool->SendCommand([&] { counts = rasterizer->GetDrawRecordState().bind_counts; },
                               true);
        return counts;
    }
};

TEST_F(BindForkTest, ForkedAndSerialBindsGiveTheSameWritesAndPixels) {
    ASSERT_TRUE(rasterizer->TextureHelper().Enabled());
    for (const uint64_t texture : {kForkTexture, kForkVertexTextures[0], kForkVertexTextures[1]}) {
        for (uint32_t y = 0; y < kForkTexHeight; ++y) {
            for (uint32_t x = 0; x < kForkTexWidth; ++x) {
                const Pixel p = ForkTexel(x, y);
                std::memcpy(Guest(texture + (uint64_t{y} * kForkTexWidth + x) * 4), p.data(), 4);
            }
        }
    }
    PutPositions(kForkVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    const auto expected = [&](uint32_t x, uint32_t y) { return ForkTexel(2 * x + 1, y / 4); };
    const SceneState state;
    const auto draw = [&](uint32_t vertex_texture) {
        DrawTexturedQuad(vertex_texture);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
        return Counts();
    };
    struct Row {
        const char* name;
        uint32_t vertex_texture;
        uint64_t mask;
        uint64_t parallel, partly, serial;
    };
    // Slot order puts the pixel stage first: the helper stops at the first stage it may not
    // bind. Textures are remembered with the cache generation of their draw, which a draw's new
    // images move on: the draw after new images binds serially once more.
    const Row rows[] = {
        {"new textures", 0, 0, 0, 0, 1},
        {"remembered under an older generation", 0, 0, 0, 0, 2},
        {"remembered", 0, 0, 1, 0, 2},
        {"the helper masked off", 0, kNoHelperBit, 1, 0, 3},
        {"a new vertex texture", 1, 0, 1, 1, 3},
    };
    std::vector<std::vector<WrittenDescriptor>> writes;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_gpu_disabled_optimizations_mask(row.mask);
        const Vulkan::TextureBindCounts counts = draw(row.vertex_texture);
        EXPECT_EQ(counts.parallel, row.parallel);
        EXPECT_EQ(counts.partly, row.partly);
        EXPECT_EQ(counts.serial, row.serial);
        writes.push_back(LastWrites());
    }
    // The forked draw and the serial one of the same inputs: the same writes at the same
    // bindings with the same handles, per stage its buffers before its textures. Through the
    // draw pipe the constant copies lie at a new ring offset for each draw.
    std::vector<WrittenDescriptor> forked = writes[2];
    std::vector<WrittenDescriptor> serial = writes[3];
    if (rasterizer->HasDrawPipe()) {
        for (auto* list : {&forked, &serial}) {
            for (WrittenDescriptor& d : *list) {
                for (vk::DescriptorBufferInfo& info : d.buffers) {
                    info.offset = 0;
                }
            }
        }
    }
    ASSERT_GE(forked.size(), 4u);
    EXPECT_EQ(forked, serial);
    const std::vector<vk::DescriptorType> types = [&] {
        std::vector<vk::DescriptorType> out;
        for (const WrittenDescriptor& d : forked) {
            out.push_back(d.type);
        }
        return out;
    }();
    EXPECT_EQ(std::count(types.begin(), types.end(), vk::DescriptorType::eSampledImage), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), vk::DescriptorType::eSampler), 2);
    if (rasterizer->HasDrawPipe()) {
        // Each draw and its label went through the pipe.
        EXPECT_GE(rasterizer->GetDrawPipe()->Stats().queued_entries.load(), 2 * std::size(rows));
    }
    Vulkan::TextureBindCounts counts = Counts();
    EXPECT_EQ(Vulkan::TextureBindStatistics::Line(counts, 0, 0),
              "Texture helper: 1 binds in parallel, 1 partly, 3 serial; per fork 0 cycles helper "
              "task, 0 cycles GPU thread wait\n");
}

// Without DUSKREND_TEXTURE_HELPER every draw binds serially.
TEST_F(DrawSceneTest, WithoutTheHelperEveryDrawBindsSerially) {
    if (rasterizer->TextureHelper().Enabled()) {
        GTEST_SKIP() << "this run starts the helper";
    }
    SceneState state;
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    AppendBuilt(dcb, Gnm::kVsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedVsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, Gnm::kPsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedPsShader(cmd, size, 0);
    });
    for (int i = 0; i < 3; ++i) {
        AppendBuilt(dcb, 7, [](uint32_t* cmd, uint32_t size) {
            return Gnm::sceGnmDrawIndexAuto(cmd, size, 4, 0);
        });
    }
    Run(dcb);
    Vulkan::TextureBindCounts counts;
    liverpool->SendCommand([&] { counts = rasterizer->GetDrawRecordState().bind_counts; }, true);
    EXPECT_EQ(counts.serial, 3u);
    EXPECT_EQ(counts.parallel + counts.partly, 0u);
}

} // namespace
} // namespace DrawScenes
