// The overlay's renderer against a CPU rasteriser of the same draw lists: solid, blended,
// gradient and textured triangles in two lists, one of them clipped; and its SPIR-V.
#include <algorithm>
#include <cmath>
#include <map>

#include <imgui.h>

#include "gpu/shim/overlay/overlay_renderer.h"
#include "gpu/shim/overlay/overlay_shaders.h"
#include "tests/overlay/gpu_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace OverlayTest;

TEST(OverlayShaders, PassSpirvVal) {
    EXPECT_TRUE(SpirvTestTools::SpirvValid(Overlay::Shaders::DrawListVertex(), "vulkan1.3"));
    // The fragment shader comes in two variants, chosen by whether the target encodes sRGB, and
    // each is validated.
    for (const bool srgb : {false, true}) {
        EXPECT_TRUE(
            SpirvTestTools::SpirvValid(Overlay::Shaders::DrawListFragment(srgb), "vulkan1.3"))
            << "sRGB target " << srgb;
    }
}

// Pixels are packed row by row without padding, four bytes each, so rgba must hold width x height
// x 4 bytes for the index arithmetic in Sample.
struct CpuTexture {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
};

// Linear filtering with clamped edges, as the renderer's sampler does.
std::array<float, 4> Sample(const CpuTexture& texture, float u, float v) {
    // Texel centres lie at half steps, hence the shift by 0.5. With width 4, u = 0.125 gives x = 0
    // and takes texel 0 alone, while u = 0.25 gives x = 0.5 and mixes texels 0 and 1 equally.
    const float x = u * texture.width - 0.5f;
    const float y = v * texture.height - 0.5f;
    const float fx = x - std::floor(x);
    const float fy = y - std::floor(y);
    // Clamps each neighbour by itself. At u = 0 the pair is -1 and 0, both of which become texel
    // 0, so the edge colour is kept.
    const auto texel = [&](int tx, int ty, int c) {
        tx = std::clamp(tx, 0, static_cast<int>(texture.width) - 1);
        ty = std::clamp(ty, 0, static_cast<int>(texture.height) - 1);
        return texture.rgba[(static_cast<size_t>(ty) * texture.width + tx) * 4 + c] / 255.0f;
    };
    // Floor comes before the cast because a cast rounds towards zero: -0.5 must give -1 to agree
    // with the fraction of 0.5 computed above.
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
        const float top = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
        const float bottom = texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
        out[c] = top * (1 - fy) + bottom * fy;
    }
    return out;
}

// Pixel centres inside each triangle (either winding), colour and coordinate interpolated,
// times the texture, blended source-alpha over the target.
void RasteriseOnCpu(const ImDrawData& data, const std::map<ImTextureID, const CpuTexture*>& textures,
                    uint32_t width, uint32_t height, std::vector<uint8_t>& target) {
    // Blending is done in floats over the whole frame and rounded to bytes once at the end, so
    // overlapping triangles do not add up rounding errors.
    std::vector<float> color(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        color[i] = target[i] / 255.0f;
    }
    // Lists, commands and triangles are taken in their stored order, since blending gives another
    // result when the order changes.
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList* list = data.CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // at() throws for an identifier that is not in the map, so each texture used by the
            // draw lists must be passed in by the caller.
            const CpuTexture& texture = *textures.at(cmd.TextureId);
            for (uint32_t e = 0; e < cmd.ElemCount; e += 3) {
                const ImDrawVert* v[3];
                for (int k = 0; k < 3; ++k) {
                    // Indices count from the command's own vertex offset. Both offsets are needed
                    // once a list holds several commands or more vertices than an index can
                    // address.
                    v[k] = &list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + e + k]];
                }
                // Twice the signed area; its sign tells the winding. Dividing the edge values by
                // it below makes the weights positive inside the triangle for both windings.
                const float area = (v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                                   (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y);
                // A triangle without area covers no pixels and would cause a division by zero in
                // the weights.
                if (area == 0.0f) {
                    continue;
                }
                // The bounding box is cut to the target, which keeps the pixel index in range. For
                // a triangle wholly outside, the minimum ends up above the maximum and the loops
                // do not run.
                const int x_min = std::max(0, static_cast<int>(std::floor(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
                const int x_max = std::min<int>(width - 1, static_cast<int>(std::ceil(std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
                const int y_min = std::max(0, static_cast<int>(std::floor(std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
                const int y_max = std::min<int>(height - 1, static_cast<int>(std::ceil(std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
                for (int y = y_min; y <= y_max; ++y) {
                    for (int x = x_min; x <= x_max; ++x) {
                        const float px = x + 0.5f, py = y + 0.5f;
                        // ClipRect holds the left and top in x and y, the right and bottom in z
                        // and w. The test is on centres: with a left edge of 120, pixel 119
                        // (centre 119.5) is dropped and pixel 120 is kept.
                        if (px < cmd.ClipRect.x || px > cmd.ClipRect.z || py < cmd.ClipRect.y ||
                            py > cmd.ClipRect.w) {
                            continue;
                        }
                        float w[3];
                        for (int k = 0; k < 3; ++k) {
                            const ImVec2 a = v[(k + 1) % 3]->pos, b = v[(k + 2) % 3]->pos;
                            // The weight of corner k comes from the edge opposite to it, and the
                            // three add up to 1. For corners (0,0), (4,0), (0,4) the area value is
                            // 16, and the centre (0.5, 0.5) gets 12/16, 2/16 and 2/16.
                            w[k] = ((b.x - a.x) * (py - a.y) - (px - a.x) * (b.y - a.y)) / area;
                        }
                        // A centre exactly on an edge has a weight of zero and counts as inside,
                        // so two triangles sharing that edge both draw it.
                        if (w[0] < 0 || w[1] < 0 || w[2] < 0) {
                            continue;
                        }
                        float u = 0, t = 0, c[4] = {};
                        for (int k = 0; k < 3; ++k) {
                            u += w[k] * v[k]->uv.x;
                            t += w[k] * v[k]->uv.y;
                            for (int ch = 0; ch < 4; ++ch) {
                                // ImGui's default packing puts red in the lowest byte, so shifting
                                // by 8 per channel yields red, green, blue, alpha.
                                c[ch] += w[k] * ((v[k]->col >> (8 * ch)) & 0xFF) / 255.0f;
                            }
                        }
                        const std::array<float, 4> texel = Sample(texture, u, t);
                        float src[4];
                        for (int ch = 0; ch < 4; ++ch) {
                            src[ch] = c[ch] * texel[ch];
                        }
                        float* dst = &color[(static_cast<size_t>(y) * width + x) * 4];
                        for (int ch = 0; ch < 3; ++ch) {
                            // Half-transparent green (alpha 128) over opaque red leaves about 127
                            // red and 128 green.
                            dst[ch] = src[ch] * src[3] + dst[ch] * (1 - src[3]);
                        }
                        // Alpha is added at full weight, unlike the colours. An opaque target
                        // therefore stays opaque: 0.5 + 1 x 0.5 = 1, where weighting by source
                        // alpha would give 0.75.
                        dst[3] = src[3] + dst[3] * (1 - src[3]);
                    }
                }
            }
        }
    }
    for (size_t i = 0; i < target.size(); ++i) {
        // The cast cuts off the fraction, so adding 0.5 rounds to the nearest byte; the clamp
        // keeps the value within 0 to 255.
        target[i] = static_cast<uint8_t>(std::clamp(color[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    }
}

class OverlayRenderer : public OverlayGpuTest {};

TEST_F(OverlayRenderer, DrawListsMatchTheCpuReference) {
    constexpr uint32_t kWidth = 160, kHeight = 120;
    GpuTarget& target = Target(kWidth, kHeight);
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no file name ImGui neither reads nor writes its settings file, so earlier runs cannot
    // affect the result.
    io.IniFilename = nullptr;
    io.DisplaySize = {kWidth, kHeight};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    unsigned char* atlas_pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->GetTexDataAsRGBA32(&atlas_pixels, &atlas_width, &atlas_height);
    // Copies the atlas pixels, so the GPU upload and the CPU reference work from the same bytes.
    const CpuTexture atlas{static_cast<uint32_t>(atlas_width), static_cast<uint32_t>(atlas_height),
                           {atlas_pixels, atlas_pixels + size_t(atlas_width) * atlas_height * 4}};
    CpuTexture checker{4, 4, {}};
    // Texel 5 becomes (80, 175, 255, 255) and texel 10 (160, 95, 0, 160): each texel differs, and
    // the lower two rows are see-through.
    for (uint32_t i = 0; i < 16; ++i) {
        checker.rgba.insert(checker.rgba.end(), {static_cast<uint8_t>(i * 16),
                                                 static_cast<uint8_t>(255 - i * 16),
                                                 static_cast<uint8_t>((i % 2) * 255),
                                                 static_cast<uint8_t>(i < 8 ? 255 : 160)});
    }
    {
        // The renderer lives in an inner block so that it is destroyed after waitIdle and before
        // the ImGui context.
        Overlay::Renderer renderer(instance->GetDevice(), instance->GetAllocator(),
                                   vk::Format::eR8G8B8A8Unorm);
        ASSERT_TRUE(renderer.Valid());
        Overlay::Texture* font = renderer.CreateTexture(atlas.width, atlas.height, atlas.rgba);
        Overlay::Texture* picture = renderer.CreateTexture(4, 4, checker.rgba);
        // Set before NewFrame because draw commands carry the texture identifier, and
        // RasteriseOnCpu looks the atlas up by it.
        io.Fonts->SetTexID(font);

        ImGui::NewFrame();
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        // The second rectangle overlaps this one from (40,30) to (70,50), which exercises blending
        // over something already drawn.
        back->AddRectFilled({10, 10}, {70, 50}, IM_COL32(255, 0, 0, 255));
        back->AddRectFilled({40, 30}, {100, 80}, IM_COL32(0, 255, 0, 128));
        back->AddTriangleFilled({110, 10}, {150, 20}, {120, 60}, IM_COL32(40, 80, 255, 255));
        back->AddRectFilledMultiColor({10, 70}, {60, 110}, IM_COL32(255, 0, 0, 255),
                                      IM_COL32(0, 255, 0, 255), IM_COL32(0, 0, 255, 200),
                                      IM_COL32(255, 255, 255, 100));
        // The 4 x 4 picture is stretched to 64 x 32, so most of its pixels fall between texel
        // centres and depend on the filtering.
        back->AddImage(picture, {70, 85}, {134, 117}, {0, 0}, {1, 1}, IM_COL32(255, 255, 255, 230));
        ImDrawList* front = ImGui::GetForegroundDrawList();
        // Of the 60 x 60 rectangle drawn next, the clip leaves only 30 x 30 pixels. The pop must
        // come before the circle, which lies outside the clip.
        front->PushClipRect({120, 70}, {150, 100});
        front->AddRectFilled({100, 60}, {160, 120}, IM_COL32(255, 200, 0, 255));
        front->PopClipRect();
        front->AddCircle({30, 30}, 12, IM_COL32(255, 255, 255, 255), 24, 2.0f);
        ImGui::Render();
        const ImDrawData& data = *ImGui::GetDrawData();
        // The background and foreground lists; no window is drawn between them. Background comes
        // first, so the foreground shapes blend over it.
        ASSERT_EQ(data.CmdListsCount, 2);

        const std::vector<uint8_t> gpu = target.Frame(
            [&](vk::CommandBuffer cmd, vk::ImageView view, Overlay::FrameTicks ticks) {
                renderer.Record(cmd, view, {kWidth, kHeight}, data, ticks.frame, ticks.gpu_done);
            },
            0);
        std::vector<uint8_t> cpu;
        // The reference starts from the same background colour as the GPU frame, since
        // semi-transparent shapes let it show through.
        for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
            cpu.insert(cpu.end(), kBackground.begin(), kBackground.end());
        }
        RasteriseOnCpu(data, {{font, &atlas}, {picture, &checker}}, kWidth, kHeight, cpu);
        // Both pictures are written before the comparison, so they are there to look at when it
        // fails.
        VulkanTest::WritePng(std::string{OVERLAY_OUTPUT} + "/renderer_gpu.png", kWidth, kHeight, gpu);
        VulkanTest::WritePng(std::string{OVERLAY_OUTPUT} + "/renderer_cpu.png", kWidth, kHeight, cpu);
        // A pixel counts as different only beyond a tolerance of 3, and 19200 / 200 = 96 such
        // pixels are allowed.
        const VulkanTest::PixelDifference difference =
            VulkanTest::ComparePixels(kWidth, kHeight, gpu, cpu, 3);
        // Pixel centres exactly on a shared edge may go either way.
        EXPECT_LE(difference.over_tolerance, kWidth * kHeight / 200)
            << "first at " << difference.first_x << "," << difference.first_y << ", largest "
            << difference.largest;
        // Clipped away: the yellow rectangle ends at the clip rectangle.
        EXPECT_EQ(PixelAt(gpu, kWidth, 110, 65), kBackground);
        // This point lies inside the clip and just right of the image, which ends at x = 134. The
        // rectangle is opaque, so the colour must match exactly.
        EXPECT_EQ(PixelAt(gpu, kWidth, 135, 85), (std::array<uint8_t, 4>{255, 200, 0, 255}));
        (void)instance->GetDevice().waitIdle();
    }
    ImGui::DestroyContext(context);
}

TEST_F(OverlayRenderer, SrgbTargetKeepsTheColours) {
    constexpr uint32_t kSide = 32;
    GpuTarget& target = Target(kSide, kSide, vk::Format::eR8G8B8A8Srgb);
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {kSide, kSide};
    io.Fonts->AddFontDefault();
    unsigned char* atlas_pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->GetTexDataAsRGBA32(&atlas_pixels, &atlas_width, &atlas_height);
    {
        Overlay::Renderer renderer(instance->GetDevice(), instance->GetAllocator(),
                                   vk::Format::eR8G8B8A8Srgb);
        ASSERT_TRUE(renderer.Valid());
        io.Fonts->SetTexID(renderer.CreateTexture(
            atlas_width, atlas_height,
            {atlas_pixels, atlas_pixels + size_t(atlas_width) * atlas_height * 4}));
        ImGui::NewFrame();
        // An sRGB target encodes what the shader writes, so the shader has to output linear values
        // for these bytes to come back. Encoded twice, 61 would read about 134.
        ImGui::GetBackgroundDrawList()->AddRectFilled({0, 0}, {16, 32}, IM_COL32(176, 2, 2, 255));
        ImGui::GetBackgroundDrawList()->AddRectFilled({16, 0}, {32, 32},
                                                      IM_COL32(61, 124, 217, 255));
        ImGui::Render();
        const std::vector<uint8_t> pixels = target.Frame(
            [&](vk::CommandBuffer cmd, vk::ImageView view, Overlay::FrameTicks ticks) {
                renderer.Record(cmd, view, {kSide, kSide}, *ImGui::GetDrawData(), ticks.frame,
                                ticks.gpu_done);
            },
            0);
        // Going to linear and back may round by one step. The bytes are widened to int before the
        // subtraction, so negative differences work.
        const auto near = [](std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
            for (int c = 0; c < 4; ++c) {
                if (std::abs(a[c] - b[c]) > 1) {
                    return false;
                }
            }
            return true;
        };
        // The probes sit in the middle of each half, well away from the border at x = 16.
        EXPECT_TRUE(near(PixelAt(pixels, kSide, 8, 16), {176, 2, 2, 255}));
        EXPECT_TRUE(near(PixelAt(pixels, kSide, 24, 16), {61, 124, 217, 255}));
        (void)instance->GetDevice().waitIdle();
    }
    ImGui::DestroyContext(context);
}

TEST_F(OverlayRenderer, ReleasedTexturesWaitForTheirLastFrame) {
    GpuTarget& target = Target(32, 32);
    Overlay::Renderer renderer(instance->GetDevice(), instance->GetAllocator(),
                               vk::Format::eR8G8B8A8Unorm);
    ASSERT_TRUE(renderer.Valid());
    Overlay::Texture* texture = renderer.CreateTexture(1, 1, {255, 255, 255, 255});
    // No context: record an empty draw data; the upload alone uses the texture.
    ImDrawData data;
    data.DisplaySize = {32, 32};
    target.Frame(
        [&](vk::CommandBuffer cmd, vk::ImageView view, Overlay::FrameTicks ticks) {
            renderer.Record(cmd, view, {32, 32}, data, ticks.frame, ticks.gpu_done);
        },
        0);
    // The upload in the first frame marks the texture with tick 1, the value the Collect calls
    // below are measured against. The pointer must not be used once the texture is freed.
    ASSERT_EQ(texture->last_use_tick, 1u);
    renderer.ReleaseTexture(texture);
    // True means that something still waits: the GPU has reached tick 0 and the texture was used
    // in tick 1. Collect(1) reaches that tick, frees it and has nothing left.
    EXPECT_TRUE(renderer.Collect(0));
    EXPECT_EQ(renderer.TexturesFreed(), 0u);
    EXPECT_FALSE(renderer.Collect(1));
    EXPECT_EQ(renderer.TexturesFreed(), 1u);
    // 2 x 2 pixels need 16 bytes; with three given, no texture is made.
    EXPECT_EQ(renderer.CreateTexture(2, 2, {1, 2, 3}), nullptr) << "pixels of the wrong size";
}

} // namespace
