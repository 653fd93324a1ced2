// The generated tessellation stages of rectangle and quad lists on lavapipe with the validation
// layer, with an attribute beside the position. A probe evaluation stage puts each control point
// the generated control stage made on a pixel of its own, carrying its position and attribute
// into float targets, so the corner choice, the fourth vertex and the reordering are read back
// exactly. Then both generated stages draw rectangles and a quad whose attribute, affine over the
// shape, must reach every covered pixel as the CPU computes it.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "attribute_frag.h"
#include "corner_probe_frag.h"
#include "corner_probe_tese.h"
#include "push_patch_vert.h"

#include "shader_recompiler/backend/spirv/emit_auxiliary_tessellation.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "tests/vulkan/target_readback.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace AuxiliaryStagesTest {

using Vec4 = std::array<float, 4>;

// Draws single patches through generated tessellation stages into float images and compares the
// pixels with values computed on the CPU. Vertices come from push constants, so a test case is
// just a filled structure passed to the draw helper. Targets must be added before pipelines are
// made, because their number and size shape both the pipeline and the rendering. The draw helper
// clears, draws, copies to host buffers and waits for the GPU before returning the floats. The
// fixture destroys targets and shader modules, while each test destroys its own pipelines.
constexpr vk::Format kFloatTarget = vk::Format::eR32G32B32A32Sfloat;

// The push constants of push_patch.vert.
struct Patch {
    // Four positions then four attribute values, 128 bytes in total, which is the least push
    // constant space a Vulkan implementation has to offer. Patches of three vertices leave the
    // fourth entries unused.
    std::array<Vec4, 4> positions{};
    std::array<Vec4, 4> values{};
};

// Holds raw handles without a destructor; the fixture's teardown releases them.
struct Target {
    vk::Image image{};
    VmaAllocation allocation = nullptr;
    vk::ImageView view{};
    // Host memory the image is copied into, so that the CPU can read the pixels after the draw.
    std::unique_ptr<VulkanTest::HostBuffer> readback;
    uint32_t width = 0, height = 0;
};

class AuxiliaryStagesGpu : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Output printed while the instance is created is swallowed to keep it out of the test
        // log.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        // The stage and size must agree with the push in the draw helper, which sends the whole
        // structure to the vertex stage.
        const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eVertex,
                                         .offset = 0,
                                         .size = sizeof(Patch)};
        layout = instance->GetDevice()
                     .createPipelineLayout({.pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &push})
                     .value;
        // One attribute, at location 0: the generated stages pass it on.
        fragment.num_inputs = 1;
        fragment.inputs[0] = {.param_index = 0, .is_default = 0, .is_flat = 0};
    }
    // The targets vector itself lives until the fixture is destroyed, after the instance has gone.
    // Images and readback buffers are therefore released by hand here, while the allocator still
    // exists.
    void TearDownOnLavapipe() override {
        const vk::Device device = instance->GetDevice();
        for (Target& target : targets) {
            device.destroyImageView(target.view);
            vmaDestroyImage(instance->GetAllocator(), target.image, target.allocation);
            target.readback.reset();
        }
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
        device.destroyPipelineLayout(layout);
        scheduler.reset();
        instance.reset();
        // Checked after everything is destroyed, so that validation messages from the destruction
        // are included.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Keeps the module in a list for teardown, so tests do not destroy modules themselves.
    vk::ShaderModule Module(std::span<const uint32_t> code) {
        modules.push_back(Vulkan::CompileSPV(code, instance->GetDevice()));
        return modules.back();
    }
    // The generated stage of `kind` for this test's fragment information.
    vk::ShaderModule Generated(uint32_t kind) {
        // As used here, kind 0 is the control stage for rectangles, 1 the control stage for quads
        // and 2 the evaluation stage that both share.
        return Module(Shader::Backend::SPIRV::EmitAuxiliaryTessellationSPIRV(kind, fragment));
    }

    // Targets of one test must have the same size, since the viewport, scissor and render area are
    // taken from the first.
    void AddTarget(uint32_t width, uint32_t height) {
        Target& target = targets.emplace_back();
        target.width = width;
        target.height = height;
        // Drawn to as a colour attachment, then the source of the copy to host memory.
        const VkImageCreateInfo info = VulkanTest::Image2DInfo(
            kFloatTarget, width, height,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage raw = VK_NULL_HANDLE;
        ASSERT_EQ(vmaCreateImage(instance->GetAllocator(), &info, &alloc, &raw,
                                 &target.allocation, nullptr),
                  VK_SUCCESS);
        target.image = raw;
        target.view = instance->GetDevice()
                          .createImageView({.image = target.image,
                                            .viewType = vk::ImageViewType::e2D,
                                            .format = kFloatTarget,
                                            .subresourceRange = {vk::ImageAspectFlagBits::eColor,
                                                                 0, 1, 0, 1}})
                          .value;
        // Sixteen bytes a pixel, four floats of four bytes: a 4 by 1 target needs 64 bytes, a 16
        // by 16 one 4096.
        target.readback = std::make_unique<VulkanTest::HostBuffer>(instance->GetAllocator(),
                                                                   width * height * 16);
    }

    // Vertex, control, evaluation and fragment stages drawing patches of `points` vertices into
    // every target.
    vk::Pipeline MakePipeline(std::array<vk::ShaderModule, 4> stage_modules, uint32_t points) {
        // The caller's module array has to follow this order, because modules are matched to
        // stages by index.
        constexpr std::array kStages{vk::ShaderStageFlagBits::eVertex,
                                     vk::ShaderStageFlagBits::eTessellationControl,
                                     vk::ShaderStageFlagBits::eTessellationEvaluation,
                                     vk::ShaderStageFlagBits::eFragment};
        std::array<vk::PipelineShaderStageCreateInfo, 4> stages;
        for (size_t i = 0; i < stages.size(); ++i) {
            stages[i] = {.stage = kStages[i], .module = stage_modules[i], .pName = "main"};
        }
        // Left empty because the vertex stage takes its data from the push constants, so no vertex
        // buffer is bound.
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::ePatchList};
        // This is the number of vertices entering the control stage: three for a rectangle,
        // although four control points come out of it.
        const vk::PipelineTessellationStateCreateInfo tessellation{.patchControlPoints = points};
        const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(targets[0].width),
                                    static_cast<float>(targets[0].height), 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {targets[0].width, targets[0].height}};
        const vk::PipelineViewportStateCreateInfo viewport_state{
            .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1,
            .pScissors = &scissor};
        // Culling is off because the control stage reorders the corners, so the winding should not
        // decide whether a shape appears.
        const vk::PipelineRasterizationStateCreateInfo raster{
            .polygonMode = vk::PolygonMode::eFill,
            .cullMode = vk::CullModeFlagBits::eNone,
            .lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        // One state per target. Blending stays disabled and all four channels are written, so the
        // shader's floats arrive unmixed.
        std::vector<vk::PipelineColorBlendAttachmentState> blends(
            targets.size(), {.colorWriteMask = vk::ColorComponentFlagBits::eR |
                                               vk::ColorComponentFlagBits::eG |
                                               vk::ColorComponentFlagBits::eB |
                                               vk::ColorComponentFlagBits::eA});
        const vk::PipelineColorBlendStateCreateInfo blend{
            .attachmentCount = static_cast<uint32_t>(blends.size()),
            .pAttachments = blends.data()};
        const std::vector<vk::Format> formats(targets.size(), kFloatTarget);
        // Dynamic rendering is used, so the formats are given here instead of a render pass and
        // must match the attachments the draw helper binds.
        const vk::PipelineRenderingCreateInfo rendering{
            .colorAttachmentCount = static_cast<uint32_t>(formats.size()),
            .pColorAttachmentFormats = formats.data()};
        // Zero-initialised, which leaves depth and stencil tests off.
        const vk::PipelineDepthStencilStateCreateInfo depth{};
        const vk::GraphicsPipelineCreateInfo info{
            .pNext = &rendering,
            .stageCount = static_cast<uint32_t>(stages.size()),
            .pStages = stages.data(),
            .pVertexInputState = &vertex_input,
            .pInputAssemblyState = &assembly,
            .pTessellationState = &tessellation,
            .pViewportState = &viewport_state,
            .pRasterizationState = &raster,
            .pMultisampleState = &multisample,
            .pDepthStencilState = &depth,
            .pColorBlendState = &blend,
            .layout = layout};
        // The caller owns the returned pipeline and destroys it.
        auto [result, pipeline] = instance->GetDevice().createGraphicsPipeline({}, info);
        EXPECT_EQ(result, vk::Result::eSuccess);
        return pipeline;
    }

    // Clears every target, draws one patch and reads the targets back, four floats a pixel.
    std::vector<std::vector<float>> Draw(vk::Pipeline pipeline, const Patch& patch,
                                         uint32_t points) {
        std::vector<vk::RenderingAttachmentInfo> attachments;
        for (const Target& target : targets) {
            attachments.push_back({
                .imageView = target.view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{-9.f, -9.f, -9.f,
                                                                            -9.f}}},
            });
        }
        // Pointers into the targets vector, so no target may be added until the recorded commands
        // have run.
        const std::vector<Target*> all = [&] {
            std::vector<Target*> list;
            for (Target& target : targets) {
                list.push_back(&target);
            }
            return list;
        }();
        const vk::PipelineLayout pipeline_layout = layout;
        // The patch, the attachments and the target list are captured by reference; they stay
        // alive because this function does not return before Finish.
        scheduler->Record([&, pipeline_layout](vk::CommandBuffer cmd) {
            for (const Target* target : all) {
                // The undefined old layout discards what the image held. That is fine before a
                // clear, and it lets the same target be drawn again whatever layout the previous
                // readback left it in.
                const vk::ImageMemoryBarrier2 to_attachment{
                    .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                    .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
                    .oldLayout = vk::ImageLayout::eUndefined,
                    .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                    .image = target->image,
                    .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                };
                cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1,
                                      .pImageMemoryBarriers = &to_attachment});
            }
            cmd.beginRendering({.renderArea = {{0, 0}, {all[0]->width, all[0]->height}},
                                .layerCount = 1,
                                .colorAttachmentCount = static_cast<uint32_t>(attachments.size()),
                                .pColorAttachments = attachments.data()});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            cmd.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0,
                              sizeof(Patch), &patch);
            // The count must equal the pipeline's patch size: it then makes exactly one patch,
            // whereas an incomplete patch would be dropped.
            cmd.draw(points, 1, 0, 0);
            cmd.endRendering();
            // The copies are recorded after rendering has ended, since Vulkan does not allow them
            // inside it.
            for (const Target* target : all) {
                VulkanTest::RecordColorTargetReadback(cmd, target->image,
                                                      target->readback->buffer, target->width,
                                                      target->height);
            }
        });
        // Submits and waits, so that the host buffers hold the finished pixels when they are read
        // next.
        scheduler->Finish();
        std::vector<std::vector<float>> pictures;
        for (const Target& target : targets) {
            // The words carry float bits, so they are copied and not converted. Pixel (x, y)
            // starts at element (y * width + x) * 4.
            const std::vector<uint32_t> words = target.readback->Words();
            std::vector<float>& picture = pictures.emplace_back(words.size());
            std::memcpy(picture.data(), words.data(), words.size() * 4);
        }
        return pictures;
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    vk::PipelineLayout layout{};
    Shader::PixelRuntimeInfo fragment{};
    std::vector<Target> targets;
    std::vector<vk::ShaderModule> modules;
};

// A position with its z and w: the corner test reads x and y only, so vertices equal there can
// still be told apart.
constexpr Vec4 P(float x, float y, float z = 0.0f, float w = 1.0f) {
    return {x, y, z, w};
}

// Weighted sum of vertices 0 to 2, component by component; the fourth entry is ignored. Positions
// (0, 0), (1, 0), (1, 1) with factors 1, -1, 1 give (0, 1), the missing corner, and w stays 1 - 1
// + 1 = 1.
Vec4 Combine(const std::array<Vec4, 4>& v, const std::array<float, 3>& factors) {
    Vec4 out{};
    for (int c = 0; c < 4; ++c) {
        out[c] = v[0][c] * factors[0] + (v[1][c] * factors[1] + v[2][c] * factors[2]);
    }
    return out;
}

TEST_F(AuxiliaryStagesGpu, ControlStagesOrderTheCornersAndMakeTheFourth) {
    // One pixel for each control point. The order of the two targets matters: index 0 is compared
    // with the positions and index 1 with the attributes.
    AddTarget(4, 1); // positions
    AddTarget(4, 1); // attributes
    const vk::ShaderModule vertex = Module(push_patch_vert);
    const vk::ShaderModule probe = Module(corner_probe_tese);
    const vk::ShaderModule probe_fragment = Module(corner_probe_frag);
    struct Case {
        const char* what;
        uint32_t kind;
        std::array<Vec4, 4> positions;
        std::array<int, 3> order;     // patch vertices at control points 0-2 (and 3 for kind 1)
        std::array<float, 3> factors; // of the fourth control point, kind 0
    };
    // A corner has one horizontal and one vertical edge to the other two vertices. When several
    // qualify, vertex 1 goes before 2 and 2 before 0; the order then continues cyclically from the
    // leader. In the factors a corner counts -1 and another vertex 1, so a patch without corners
    // simply adds up.
    const Case cases[] = {
        {"vertex 1 is the corner", 0, {P(0, 0), P(1, 0), P(1, 1)}, {1, 2, 0}, {1, -1, 1}},
        {"vertex 0 is the corner", 0, {P(0, 0), P(1, 0), P(0, 1)}, {0, 1, 2}, {-1, 1, 1}},
        {"vertex 2 is the corner", 0, {P(1, 0), P(0, 1), P(1, 1)}, {2, 0, 1}, {1, 1, -1}},
        // No edge is both vertical and horizontal: vertex 0 leads, the fourth is the sum.
        {"degenerate patch", 0, {P(0, 0), P(1, 0.5f), P(0.25f, 1)}, {0, 1, 2}, {1, 1, 1}},
        // Vertices 1 and 2 equal in x and y (told apart by z and w): both are corners, vertex 1
        // leads, and both subtract.
        {"vertices 1 and 2 corners: vertex 1 first", 0,
         {P(0, 0), P(1, 0, 0.25f, 1), P(1, 0, 0.5f, 2)}, {1, 2, 0}, {1, -1, -1}},
        // Vertices 0 and 2 equal in x and y: vertex 2 leads over vertex 0.
        {"vertices 0 and 2 corners: vertex 2 first", 0,
         {P(0, 0, 0.25f, 1), P(1, 0), P(0, 0, 0.5f, 2)}, {2, 0, 1}, {-1, 1, -1}},
        {"every vertex a corner: vertex 1 first", 0,
         {P(0.5f, 0.5f, 0.1f, 1), P(0.5f, 0.5f, 0.2f, 2), P(0.5f, 0.5f, 0.3f, 3)},
         {1, 2, 0}, {-1, -1, -1}},
        {"quad list: vertices 1, 2, 0, 3", 1,
         {P(0, 0), P(1, 0), P(1, 1), P(0, 1, 0.5f, 2)}, {1, 2, 0}, {}},
    };
    // Indexed by the kind of a case, and each pipeline's patch size matches its kind.
    std::array<vk::Pipeline, 2> pipelines{
        MakePipeline({vertex, Generated(0), probe, probe_fragment}, 3),
        MakePipeline({vertex, Generated(1), probe, probe_fragment}, 4)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch patch;
        patch.positions = c.positions;
        for (int i = 0; i < 4; ++i) {
            // Attributes unlike the positions: a wrong source shows in both.
            patch.values[i] = {0.5f + i, -2.0f * i, 10.0f * (i + 1), 0.25f * i};
        }
        const uint32_t points = c.kind == 0 ? 3 : 4;
        const auto pictures = Draw(pipelines[c.kind], patch, points);
        for (int t = 0; t < 2; ++t) {
            // The same order and factors apply to both sources, because an attribute has to follow
            // its vertex.
            const std::array<Vec4, 4>& source = t == 0 ? patch.positions : patch.values;
            // A quad passes its own vertex 3 through unchanged. A rectangle has no such vertex, so
            // that entry is replaced below.
            std::array<Vec4, 4> want{source[c.order[0]], source[c.order[1]],
                                     source[c.order[2]], source[3]};
            if (c.kind == 0) {
                // In the case with corners 1 and 2 the position becomes (-2, 0, -0.75, -2): z is 0
                // - 0.25 - 0.5 and w is 1 - 1 - 2.
                want[3] = Combine(source, c.factors);
            }
            for (int point = 0; point < 4; ++point) {
                for (int component = 0; component < 4; ++component) {
                    // The target is one row high, so the control point number is also the pixel's
                    // x.
                    EXPECT_NEAR(pictures[t][point * 4 + component], want[point][component], 1e-5)
                        << (t == 0 ? "position" : "attribute") << " of control point " << point
                        << " component " << component;
                }
            }
        }
    }
    // Teardown does not know about pipelines, so they are destroyed here.
    for (const vk::Pipeline pipeline : pipelines) {
        instance->GetDevice().destroyPipeline(pipeline);
    }
}

// Both generated stages draw the shape; the attribute is affine over it (the quad is a
// parallelogram, its fourth value the affine one), so every covered pixel's value is the affine
// function at the pixel centre whichever diagonal splits the quad.
TEST_F(AuxiliaryStagesGpu, AttributesReachEveryPixelThroughTheGeneratedStages) {
    constexpr uint32_t kSize = 16;
    AddTarget(kSize, kSize);
    const vk::ShaderModule vertex = Module(push_patch_vert);
    const vk::ShaderModule colour = Module(attribute_frag);
    // The generated evaluation stage replaces the probe, so the control points now span a real
    // surface.
    const vk::ShaderModule evaluation = Generated(2);
    struct Case {
        const char* what;
        uint32_t kind;
        std::array<Vec4, 4> positions; // the given vertices; a quad's in order around it
    };
    // The rectangles give three vertices, with the corner at index 1 and then at 2. In the quad,
    // opposite vertices add up to the same point, (0, 0.1), which makes it a parallelogram.
    const Case cases[] = {
        {"rectangle list, corner first", 0,
         {P(-0.6f, -0.7f), P(0.8f, -0.7f), P(0.8f, 0.5f)}},
        {"rectangle list, corner last", 0, {P(0.7f, -0.8f), P(-0.5f, 0.6f), P(0.7f, 0.6f)}},
        {"quad list, a parallelogram", 1,
         {P(-0.8f, -0.6f), P(0.4f, -0.8f), P(0.8f, 0.7f), P(-0.4f, 0.9f)}},
    };
    std::array<vk::Pipeline, 2> pipelines{
        MakePipeline({vertex, Generated(0), evaluation, colour}, 3),
        MakePipeline({vertex, Generated(1), evaluation, colour}, 4)};
    // The value at (x, y): affine, from (0.1, 0.2, 0.3, 0.4) at the origin.
    const auto affine = [](double x, double y) {
        // At (0.8, 0.5) this gives (0.34, 0, 0.71, 0.45).
        return std::array<double, 4>{0.1 + 0.3 * x, 0.2 - 0.4 * y, 0.3 + 0.2 * x + 0.5 * y,
                                     0.4 + 0.1 * y};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch patch;
        patch.positions = c.positions;
        // For a rectangle the fourth entry is computed from a zero position, but three points are
        // drawn, so it goes unused.
        for (int i = 0; i < 4; ++i) {
            const auto v = affine(c.positions[i][0], c.positions[i][1]);
            patch.values[i] = {static_cast<float>(v[0]), static_cast<float>(v[1]),
                               static_cast<float>(v[2]), static_cast<float>(v[3])};
        }
        // The covered shape: the quad's four vertices, or the rectangle's box.
        double min_x = 9, max_x = -9, min_y = 9, max_y = -9;
        // Limited to the given vertices, as the unused fourth position of a rectangle is zero and
        // must not widen the box. The starting values lie outside clip space, so the first vertex
        // replaces them.
        for (uint32_t i = 0; i < (c.kind == 0 ? 3u : 4u); ++i) {
            min_x = std::min<double>(min_x, c.positions[i][0]);
            max_x = std::max<double>(max_x, c.positions[i][0]);
            min_y = std::min<double>(min_y, c.positions[i][1]);
            max_y = std::max<double>(max_y, c.positions[i][1]);
        }
        const auto inside = [&](double x, double y) {
            if (c.kind == 0) {
                // Pixel centres are 0.125 apart, so half a pixel is 0.0625. The margin of 0.07 is
                // slightly more, which keeps pixels on the border, where coverage rules decide,
                // out of the comparison.
                return x > min_x + 0.07 && x < max_x - 0.07 && y > min_y + 0.07 &&
                       y < max_y - 0.07;
            }
            for (int i = 0; i < 4; ++i) {
                const Vec4& a = c.positions[i];
                const Vec4& b = c.positions[(i + 1) % 4];
                // Signed distance from the edge a-b, by cross product over edge length. It is
                // positive inside for the direction in which the case lists its vertices; listed
                // the other way round, the quad would reject its own interior.
                const double e = ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0])) /
                                 std::hypot(b[0] - a[0], b[1] - a[1]);
                if (e < 0.07) {
                    return false;
                }
            }
            return true;
        };
        const auto pictures = Draw(pipelines[c.kind], patch, c.kind == 0 ? 3 : 4);
        size_t covered = 0;
        for (uint32_t py = 0; py < kSize; ++py) {
            for (uint32_t px = 0; px < kSize; ++px) {
                // Pixel centre in clip space: column 0 is at -0.9375 and column 15 at 0.9375. Rows
                // use the same formula because y = -1 is the top row in Vulkan.
                const double x = (2.0 * px + 1.0) / kSize - 1.0;
                const double y = (2.0 * py + 1.0) / kSize - 1.0;
                if (!inside(x, y)) {
                    continue;
                }
                ++covered;
                // The expected value comes straight from the function, not from interpolating
                // vertices, so it does not depend on how the shape was split into triangles.
                const auto want = affine(x, y);
                for (int component = 0; component < 4; ++component) {
                    // Targets are read row by row, four floats a pixel. The tolerance leaves room
                    // for interpolation in single precision.
                    EXPECT_NEAR(pictures[0][(py * kSize + px) * 4 + component], want[component],
                                1e-3)
                        << "pixel " << px << "," << py << " component " << component;
                }
            }
        }
        // Guards against a test that passes because it compared nothing. The first rectangle, for
        // example, has 10 columns and 8 rows within the margin, so 80 pixels.
        EXPECT_GT(covered, 40u);
    }
    for (const vk::Pipeline pipeline : pipelines) {
        instance->GetDevice().destroyPipeline(pipeline);
    }
}

} // namespace AuxiliaryStagesTest
