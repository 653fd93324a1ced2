// Graphics and compute pipelines on lavapipe with the validation layer: pictures drawn through
// pipelines built from keys and modules, checked against a CPU rasteriser; the squaring pass;
// static vertex input with dynamic input forced off; a dispatch; names; the push-descriptor
// limit; generated stages refused or taken from the creation record; modules counted;
// recompiled exports into targets of several formats.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "fill_comp.h"
#include "patch_pass_tesc.h"
#include "patch_quad_tese.h"
#include "position_vert.h"
#include "push_color_frag.h"
#include "triangle_vert.h"

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"
#include "tests/vulkan/color_target.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/default_dynamic_states.h"
#include "tests/vulkan/host_buffer.h"
#include "tests/vulkan/target_readback.h"
#include "video_core/amdgpu/pixel_format.h"
#include "tests/pipeline_cache/key_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_frame_counter.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace PipelineCacheTest {
namespace {

// Width and height in pixels of every target in these tests. With 16 pixels across an NDC range of
// 2, pixel centres lie at odd multiples of 1/16 (pixel 7 at -0.0625, pixel 8 at 0.0625), so no
// centre has a coordinate of 0 or -0.5. The clip-plane test relies on that.
constexpr uint32_t kSize = 16;
using Rgba = std::array<uint8_t, 4>;
using Picture = std::vector<Rgba>;

// Object names and shader-module counts seen through the dispatcher.
std::map<uint64_t, std::string> g_names;
// Successful creations minus destructions of non-null handles. SetUpOnLavapipe does not reset this
// counter, so a test has to take its value first and compare against that, not against zero.
int64_t g_live_modules = 0;
// Grows with each successful creation and is not lowered by a destroy. A module that is made and
// destroyed inside one pipeline build leaves the live count unchanged, so this is the counter that
// shows it existed.
int64_t g_created_modules = 0;
int64_t g_live_layouts = 0; // pipeline layouts and descriptor-set layouts
// The entry points that the hooks below forward to. They are filled when the hooks are installed
// and written back to the dispatcher at tear-down, so a hook must not be reachable before its
// pointer here has been saved.
PFN_vkCreatePipelineLayout g_real_create_layout = nullptr;
PFN_vkDestroyPipelineLayout g_real_destroy_layout = nullptr;
PFN_vkCreateDescriptorSetLayout g_real_create_set_layout = nullptr;
PFN_vkDestroyDescriptorSetLayout g_real_destroy_set_layout = nullptr;
PFN_vkSetDebugUtilsObjectNameEXT g_real_set_name = nullptr;
PFN_vkCreateShaderModule g_real_create_module = nullptr;
PFN_vkDestroyShaderModule g_real_destroy_module = nullptr;

// Stands in for the debug-name call and remembers the latest name given to each raw handle. A
// handle value the driver reuses after a destroy simply takes the newer name, which is why the
// tests look a name up while the object is still alive.
VKAPI_ATTR VkResult VKAPI_CALL SeeName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    g_names[info->objectHandle] = info->pObjectName;
    // With no real entry point loaded the call still reports success, so naming can be tested
    // without the driver's part in it.
    return g_real_set_name ? g_real_set_name(device, info) : VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL CountCreate(VkDevice device, const VkShaderModuleCreateInfo* info,
                                           const VkAllocationCallbacks* allocator,
                                           VkShaderModule* module) {
    const VkResult result = g_real_create_module(device, info, allocator, module);
    // The comparison adds 1 or 0, so a failed creation changes neither counter.
    g_live_modules += result == VK_SUCCESS;
    g_created_modules += result == VK_SUCCESS;
    return result;
}
VKAPI_ATTR void VKAPI_CALL CountDestroy(VkDevice device, VkShaderModule module,
                                        const VkAllocationCallbacks* allocator) {
    // Vulkan allows destroying a null handle and does nothing for it. Counting it would push the
    // live number below the true one.
    g_live_modules -= module != VK_NULL_HANDLE;
    g_real_destroy_module(device, module, allocator);
}

// Pipeline layouts and descriptor-set layouts share one counter: this hook and
// CountCreateSetLayout add to it, and the two destroy hooks take from it. A leak of either kind
// therefore shows up as the same difference.
VKAPI_ATTR VkResult VKAPI_CALL CountCreateLayout(VkDevice device,
                                                 const VkPipelineLayoutCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkPipelineLayout* layout) {
    const VkResult result = g_real_create_layout(device, info, allocator, layout);
    g_live_layouts += result == VK_SUCCESS;
    return result;
}
VKAPI_ATTR void VKAPI_CALL CountDestroyLayout(VkDevice device, VkPipelineLayout layout,
                                              const VkAllocationCallbacks* allocator) {
    g_live_layouts -= layout != VK_NULL_HANDLE;
    g_real_destroy_layout(device, layout, allocator);
}
VKAPI_ATTR VkResult VKAPI_CALL CountCreateSetLayout(VkDevice device,
                                                    const VkDescriptorSetLayoutCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkDescriptorSetLayout* layout) {
    const VkResult result = g_real_create_set_layout(device, info, allocator, layout);
    g_live_layouts += result == VK_SUCCESS;
    return result;
}
// As for modules, a null set layout is passed on to the driver but not subtracted.
VKAPI_ATTR void VKAPI_CALL CountDestroySetLayout(VkDevice device, VkDescriptorSetLayout layout,
                                                 const VkAllocationCallbacks* allocator) {
    g_live_layouts -= layout != VK_NULL_HANDLE;
    g_real_destroy_set_layout(device, layout, allocator);
}

template <typename Handle>
uint64_t RawHandle(Handle handle) {
    // Unwraps the C++ handle to its C type and then to the 64-bit number that Vulkan puts in
    // objectHandle. That makes the result usable as a key into g_names.
    return reinterpret_cast<uint64_t>(static_cast<typename Handle::CType>(handle));
}

// The triangle of triangle.vert in NDC.
constexpr std::array<std::array<float, 2>, 3> kCorners = {{{-0.9f, -0.9f}, {0.95f, -0.8f},
                                                           {-0.7f, 0.85f}}};

// Twice the signed area of the triangle a, b, (x, y). The sign tells the side of the line through
// a and b on which the point lies, and the magnitude is the distance from that line times the
// length of a-b. Callers that need a real distance have to divide by that length.
double Edge(const std::array<float, 2>& a, const std::array<float, 2>& b, double x, double y) {
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
}

// 1 inside, 0 outside, -1 too close to an edge to call.
int Coverage(uint32_t px, uint32_t py) {
    // Maps the pixel centre into NDC: pixel 0 gives 1/16 - 1 = -0.9375 and pixel 15 gives 31/16 -
    // 1 = 0.9375.
    const double x = (2.0 * px + 1.0) / kSize - 1.0;
    const double y = (2.0 * py + 1.0) / kSize - 1.0;
    const double e0 = Edge(kCorners[0], kCorners[1], x, y);
    const double e1 = Edge(kCorners[1], kCorners[2], x, y);
    const double e2 = Edge(kCorners[2], kCorners[0], x, y);
    // The limit applies to the edge functions, not to distances. The edges are about 1.76 to 2.33
    // long, so it leaves out centres within roughly 0.0006 of an edge's line. The line is taken as
    // endless, so a centre well outside the triangle can also come out as -1.
    if (std::min({std::abs(e0), std::abs(e1), std::abs(e2)}) < 1e-3) {
        return -1;
    }
    // Accepts either winding. For pixel (8, 8), at (0.0625, 0.0625), the three values are about
    // 1.68, 0.04 and 1.49, all positive, so it is inside. For pixel (9, 9) the second value is
    // about -0.37 while the first stays positive, so it is outside.
    return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0) ? 1 : 0;
}

uint8_t ToUnorm(float value) {
    // Clamps first, so negative positions become 0, then rounds to nearest with halves going away
    // from zero: 0.25 gives 63.75 and so 64, and 0.5 gives 127.5 and so 128. Tests with a slack of
    // 0 depend on this matching the target's own conversion.
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

// Compares where the reference is certain; returns the number of pixels compared inside.
size_t ExpectPicture(const Picture& seen, const Rgba& inside, const Rgba& outside, int slack) {
    // Counts the reference's inside pixels, not the ones that matched. Callers check it against a
    // minimum so that a comparison which skipped nearly everything cannot pass unnoticed.
    size_t covered = 0;
    std::string art;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            // Each pixel is printed as a pair: what was drawn, then what the reference says. The
            // drawn half needs an exact match, so a pixel that is merely within the slack shows as
            // a question mark although it passes below.
            art += seen[y * kSize + x] == inside ? '#' : seen[y * kSize + x] == outside ? '.' : '?';
            art += Coverage(x, y) == 1 ? '#' : Coverage(x, y) == 0 ? '.' : '?';
            art += ' ';
        }
        art += '\n';
    }
    // Attaches the finished drawing to each failure reported in the rest of this function. It has
    // to be complete before the comparison starts, hence the separate loop above.
    SCOPED_TRACE(art);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const int cover = Coverage(x, y);
            if (cover < 0) {
                continue;
            }
            // Cover is 0 or 1 here because -1 has already been skipped, so it can be summed
            // directly.
            covered += cover;
            const Rgba& want = cover ? inside : outside;
            for (int c = 0; c < 4; ++c) {
                EXPECT_NEAR(seen[y * kSize + x][c], want[c], slack)
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
    return covered;
}

// A GCN program of the test corpus as words.
std::vector<uint32_t> ReadPipelineProgram(const char* name) {
    // A file that cannot be opened reads as an empty string and comes back as an empty vector,
    // with no error raised here. Callers that want a clear message check for emptiness themselves.
    std::ifstream file(std::filesystem::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // Integer division drops up to three trailing bytes, so the copy below reads only whole words.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Fixture for all tests here. Set-up builds the instance, scheduler, descriptor heap, three
// host-compiled modules and an RGBA8 target; Build makes a pipeline from a key, and Draw, DrawTo
// and DrawOnce turn it into pixels. `record` links the two halves: a build fills it and a draw
// reads its vertex bindings, so the record has to belong to the pipeline being drawn.
class GraphicsPipelineGpu : public VulkanTest::LavapipeTest {
protected:
    // Recompiles one stage into a module checked by spirv-val; the caller destroys it.
    vk::ShaderModule CompileStage(std::span<const uint32_t> code, Shader::Info& info,
                                  const Shader::RuntimeInfo& runtime,
                                  const Shader::Profile& stage_profile) {
        Shader::RefreshFlatBuf(info);
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, runtime, stage_profile);
        // An EXPECT and not an ASSERT, because gtest's fatal assertions return without a value and
        // so cannot be used in a function that returns one. Work continues after a failure here,
        // and later checks may fail as a consequence. Translation also fills in `info`, which the
        // tests read afterwards for exported targets and buffers.
        EXPECT_FALSE(info.translation_failed);
        // Starts fresh on each call, so the binding numbers of a stage do not continue those of a
        // stage compiled before it. The clip-plane test binds its single buffer at 0 on that
        // basis.
        Shader::Backend::Bindings binding;
        const std::vector<uint32_t> words =
            Shader::Backend::SPIRV::EmitSPIRV(stage_profile, runtime, program, binding);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
        // Vulkan takes the code size in bytes, hence the multiplication by 4 on a count of 32-bit
        // words.
        return instance->GetDevice()
            .createShaderModule({.codeSize = words.size() * 4, .pCode = words.data()})
            .value;
    }

    void SetUpOnLavapipe() override {
        // Whatever creating the instance prints is captured and thrown away. The capture has to be
        // ended by GetCapturedStdout right after, or the output of the whole test would go into
        // it.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        // Needs the scheduler's master semaphore, so the scheduler must exist first. Tear-down
        // releases the two in the opposite order.
        heap = std::make_unique<Vulkan::DescriptorHeap>(
            *instance, scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}}, 4);
        // The hooks go in once the instance exists, because only then does the dispatcher hold the
        // device's entry points to save. They go in before the modules below are compiled, so that
        // tear-down's destroys match creations that were seen.
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        // Raw handle values can come back in a later test's device, so names left from an earlier
        // test could be taken for names of this one.
        g_names.clear();
        g_real_set_name = dispatcher.vkSetDebugUtilsObjectNameEXT;
        g_real_create_module = dispatcher.vkCreateShaderModule;
        g_real_destroy_module = dispatcher.vkDestroyShaderModule;
        dispatcher.vkSetDebugUtilsObjectNameEXT = SeeName;
        dispatcher.vkCreateShaderModule = CountCreate;
        dispatcher.vkDestroyShaderModule = CountDestroy;
        g_real_create_layout = dispatcher.vkCreatePipelineLayout;
        g_real_destroy_layout = dispatcher.vkDestroyPipelineLayout;
        g_real_create_set_layout = dispatcher.vkCreateDescriptorSetLayout;
        g_real_destroy_set_layout = dispatcher.vkDestroyDescriptorSetLayout;
        dispatcher.vkCreatePipelineLayout = CountCreateLayout;
        dispatcher.vkDestroyPipelineLayout = CountDestroyLayout;
        dispatcher.vkCreateDescriptorSetLayout = CountCreateSetLayout;
        dispatcher.vkDestroyDescriptorSetLayout = CountDestroySetLayout;
        // What the device can do, as the pipeline code sees it. Tests copy this struct and switch
        // single members off, then hand the copy to both the build and the draw.
        facts = Vulkan::CollectPipelineHostFacts(*instance);
        const vk::Device device = instance->GetDevice();
        triangle = Vulkan::CompileSPV(triangle_vert, device);
        position = Vulkan::CompileSPV(position_vert, device);
        color = Vulkan::CompileSPV(push_color_frag, device);
        vertex_info.hw_stage = Shader::HwStage::Vertex;
        // This hash and the fragment one below are the same numbers TriangleKey puts in slots 3
        // and 0. GraphicsNamesCarryTheStages expects to find them in the object names, padded to
        // 16 hex digits.
        vertex_info.pgm_hash = 0x1111;
        fragment_info.hw_stage = Shader::HwStage::Pixel;
        fragment_info.pgm_hash = 0x2222;
        // The assertion inside CreateTarget returns from that function alone; set-up does not stop
        // by itself if the target could not be made.
        CreateTarget();
    }
    void TearDownOnLavapipe() override {
        const vk::Device device = instance->GetDevice();
        // Done while the counting hooks are still installed, so the fixture's own three modules
        // leave the live count again.
        for (const vk::ShaderModule module : {triangle, position, color}) {
            device.destroyShaderModule(module);
        }
        device.destroyImageView(view);
        vmaDestroyImage(instance->GetAllocator(), image, image_allocation);
        readback.reset();
        // The heap was constructed from the scheduler's semaphore, so it goes first; both go
        // before the instance that owns the device.
        heap.reset();
        scheduler.reset();
        // Puts the real entry points back before the instance goes. If the hooks stayed, a later
        // set-up could save a hook as the real function, and that hook would then call itself.
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        dispatcher.vkSetDebugUtilsObjectNameEXT = g_real_set_name;
        dispatcher.vkCreateShaderModule = g_real_create_module;
        dispatcher.vkDestroyShaderModule = g_real_destroy_module;
        dispatcher.vkCreatePipelineLayout = g_real_create_layout;
        dispatcher.vkDestroyPipelineLayout = g_real_destroy_layout;
        dispatcher.vkCreateDescriptorSetLayout = g_real_create_set_layout;
        dispatcher.vkDestroyDescriptorSetLayout = g_real_destroy_set_layout;
        instance.reset();
        // Checked after the instance is gone, so messages raised while the device and its objects
        // are destroyed, such as leaks, count as failures of the test as well.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    void CreateTarget() {
        VulkanTest::Rgba8Target made;
        ASSERT_TRUE(VulkanTest::CreateRgba8Target(instance->GetAllocator(), instance->GetDevice(),
                                                  kSize, made));
        image = made.image;
        image_allocation = made.allocation;
        view = made.view;
        // Four bytes a pixel, 1024 in all. The depth test and the unsigned-integer target reuse
        // this buffer because their texels are four bytes too.
        readback = std::make_unique<VulkanTest::HostBuffer>(instance->GetAllocator(),
                                                            kSize * kSize * 4);
    }

    // The smallest key for the fixture's triangle: one RGBA8 target, no depth, one sample. Tests
    // take this and change single fields, so a change here reaches nearly all of them. Slot 0 is
    // the fragment stage and slot 3 the vertex stage, as in the arrays Build fills.
    Vulkan::GraphicsPipelineKey TriangleKey(uint32_t blend = 0) const {
        Vulkan::GraphicsPipelineKey key{};
        key.stage_hashes[0] = 0x2222;
        key.stage_hashes[3] = 0x1111;
        key.color_attachment_count = 1;
        // The data format sits in the low 6 bits and the number format starts at bit 6. For
        // 8_8_8_8 unorm that is 10 | 0 << 6, the same low bits the colour records of the
        // recompiled tests use.
        key.color_targets[0].format =
            static_cast<uint32_t>(AmdGpu::DataFormat::Format8_8_8_8) |
            static_cast<uint32_t>(AmdGpu::NumberFormat::Unorm) << 6;
        key.blend_controls[0] = blend;
        // One bit a channel. The shader mask below packs four such bits for each target one after
        // another, so target 5 would need 0xF << 20 there.
        key.write_masks[0] = 0xF;
        key.cb_shader_mask = 0xF;
        key.logic_op = 0xCC;
        key.max_samples = 1;
        key.raster_word = 4 | 2 << 5; // triangle list, filled
        return key;
    }

    // Builds from the fixture's members, with `color` as the fragment module in each case. The
    // pipeline writes what it derived into `record`; a test that builds more than once and looks
    // at the record has to reset it in between. The false argument marks a normal build, as
    // opposed to the one from stored data that FromDiskBuildsUseTheRecordAndAddNoDiscardStage
    // makes.
    std::unique_ptr<Vulkan::GraphicsPipeline> Build(
        const Vulkan::GraphicsPipelineKey& key, vk::ShaderModule vertex,
        const std::optional<Shader::ParsedFetchShader>& fetch = std::nullopt,
        const Vulkan::PipelineHostFacts* host = nullptr) {
        Vulkan::GraphicsPipeline::StageInfos infos{};
        infos[0] = &fragment_info;
        infos[3] = &vertex_info;
        Vulkan::GraphicsPipeline::StageModules modules{};
        modules[0] = color;
        modules[3] = vertex;
        // Left at its defaults for all stages, since the modules here were compiled ahead of time
        // and do not come from the recompiler.
        Vulkan::GraphicsPipeline::StageRuntimeInfos runtime{};
        return std::make_unique<Vulkan::GraphicsPipeline>(
            *instance, *scheduler, *heap, profile, key, vk::PipelineCache{}, infos, runtime, fetch,
            modules, record, false, host);
    }

    // Clears the target, draws the triangle through each pipeline in turn and reads it back.
    // `handles` are drawn in turn with `owner`'s layout (its own handle when empty).
    Picture Draw(const Vulkan::GraphicsPipeline& owner, std::vector<vk::Pipeline> handles,
                 const Vulkan::PipelineHostFacts& host, std::array<float, 4> clear,
                 std::array<float, 4> colour, vk::Buffer vertices = {},
                 uint32_t vertex_count = 3) {
        // DrawTo ends by waiting for the GPU, so the readback buffer holds the finished picture
        // when it is read in the next lines.
        DrawTo(owner, std::move(handles), host, image, view, readback->buffer, clear, colour,
               vertices, vertex_count);
        Picture picture(kSize * kSize);
        const std::vector<uint32_t> words = readback->Words();
        // 256 words of four bytes fill 256 pixels exactly. Copying bytes keeps the channel order
        // as stored: red first, alpha last.
        std::memcpy(picture.data(), words.data(), words.size() * 4);
        return picture;
    }

    // As Draw, into a target of `format` (`texel_bytes` a texel) cleared to zero bits; returns
    // the target's bytes row by row.
    std::vector<uint8_t> Draw(const Vulkan::GraphicsPipeline& owner,
                              const Vulkan::PipelineHostFacts& host, vk::Format format,
                              uint32_t texel_bytes, vk::Buffer vertices) {
        // Makes its own image, view and host buffer for the one draw, since the fixture's target
        // is RGBA8 only. The byte vector is the result in the target's own encoding; ReadChannel
        // decodes it.
        const vk::Device device = instance->GetDevice();
        const VkImageCreateInfo info = VulkanTest::Image2DInfo(
            format, kSize, kSize,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage raw = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        // A format the device cannot allocate is reported here and comes back as an empty vector.
        // The caller then stops at its check of the byte count and does not index into nothing.
        if (vmaCreateImage(instance->GetAllocator(), &info, &alloc, &raw, &allocation,
                           nullptr) != VK_SUCCESS) {
            ADD_FAILURE() << "no " << vk::to_string(format) << " target";
            return {};
        }
        const vk::Image target = raw;
        const vk::ImageView target_view =
            device
                .createImageView({.image = target,
                                  .viewType = vk::ImageViewType::e2D,
                                  .format = format,
                                  .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                       1}})
                .value;
        VulkanTest::HostBuffer out(instance->GetAllocator(), kSize * kSize * texel_bytes);
        DrawTo(owner, {}, host, target, target_view, out.buffer, {0, 0, 0, 0}, {}, vertices, 3);
        const std::vector<uint32_t> words = out.Words();
        std::vector<uint8_t> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        // The view and image can go at once because DrawTo has already waited for the work that
        // used them. The image must outlive that wait, not just the recording.
        device.destroyImageView(target_view);
        vmaDestroyImage(instance->GetAllocator(), target, allocation);
        return bytes;
    }

    // Opens one render pass, lets DrawOnce add a draw for each handle, closes the pass, copies the
    // target out and waits. The recorded functions capture by value, so they do not depend on this
    // function's locals when they run.
    void DrawTo(const Vulkan::GraphicsPipeline& owner, std::vector<vk::Pipeline> handles,
                const Vulkan::PipelineHostFacts& host, vk::Image target,
                vk::ImageView target_view, vk::Buffer out, std::array<float, 4> clear,
                std::array<float, 4> colour, vk::Buffer vertices, uint32_t vertex_count) {
        scheduler->Record([target, target_view, clear](vk::CommandBuffer cmd) {
            // An undefined old layout throws away the former contents, which is fine because the
            // attachment is cleared on load. No source stage is given: each earlier use of the
            // image ended in a Finish. Read access is included because blending reads the target.
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite |
                                 vk::AccessFlagBits2::eColorAttachmentRead,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = target,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1,
                                  .pImageMemoryBarriers = &to_attachment});
            const vk::RenderingAttachmentInfo attachment{
                .imageView = target_view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearColorValue{clear}},
            };
            cmd.beginRendering({.renderArea = {{0, 0}, {kSize, kSize}},
                                .layerCount = 1,
                                .colorAttachmentCount = 1,
                                .pColorAttachments = &attachment});
        });
        // An empty list means the plain case: the owner's main pipeline, once.
        if (handles.empty()) {
            handles.push_back(owner.Handle());
        }
        // All handles draw inside the same pass with no clear in between, so each blends over what
        // the one before it left. The squaring pass depends on exactly this.
        for (const vk::Pipeline handle : handles) {
            DrawOnce(owner, handle, host, colour, vertices, vertex_count);
        }
        scheduler->Record([target, out](vk::CommandBuffer cmd) {
            cmd.endRendering();
            VulkanTest::RecordColorTargetReadback(cmd, target, out, kSize, kSize);
        });
        scheduler->Finish();
    }

    void DrawOnce(const Vulkan::GraphicsPipeline& pipeline, vk::Pipeline handle,
                  const Vulkan::PipelineHostFacts& host, std::array<float, 4> colour,
                  vk::Buffer vertices, uint32_t vertex_count = 3) {
        // True when the pipeline was built with static vertex input and has at least one binding.
        // It reads the fixture's `record`, so this must still be the record of the pipeline being
        // drawn, and `host` must be the facts it was built with.
        const bool has_binding = !host.vertex_input_dynamic_state && !record.bindings.empty();
        // The same planning function and facts as in the build give the list of states the
        // pipeline leaves open. Vulkan requires each of those to be set before the draw; with
        // other facts, a state could stay unset.
        const Vulkan::DynamicStateList states = Vulkan::PlanDynamicStates(host, has_binding);
        Vulkan::VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
        Vulkan::VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
        Vulkan::VertexInputList<std::array<uint32_t, 4>> guest_buffers;
        // Reads the layout of the vertex data back from the pipeline. With dynamic vertex input
        // the commands below pass it on, so stride and format come from the V# and not from this
        // test code.
        pipeline.GetVertexInputs(attributes, bindings, guest_buffers, 1, 1);
        scheduler->Record([handle, states, attributes, bindings, vertices,
                           has_binding](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            VulkanTest::SetDefaultDynamicStates(
                cmd, states,
                {.width = kSize,
                 .height = kSize,
                 .bindings = {bindings.data(), bindings.size()},
                 .attributes = {attributes.data(), attributes.size()}});
            // Skipped for the stages that make the corners themselves and read no vertex buffer.
            if (vertices) {
                const vk::DeviceSize offset = 0;
                // Two 32-bit floats a vertex.
                const vk::DeviceSize stride = 8;
                // The stride is dynamic state of its own only with static vertex input.
                cmd.bindVertexBuffers2(0, 1, &vertices, &offset, nullptr,
                                       has_binding ? &stride : nullptr);
            }
        });
        // A copy despite its name: normally empty, but the clip-plane test puts its plane buffer
        // in draw_writes. Copying leaves the member as it was for the next handle's draw.
        Vulkan::DescriptorWrites no_writes = draw_writes;
        Shader::PushData push{};
        // The four components travel through push-constant fields in the order red, green, blue,
        // alpha. Drawing with {0.25, 0.5, 0.75, 1} is expected to give the pixel 64, 128, 191,
        // 255. The recompiled shaders compute their own colour, and their tests pass zeros.
        push.xoffset = colour[0];
        push.yoffset = colour[1];
        push.xscale = colour[2];
        push.yscale = colour[3];
        // Uses the pipeline's own layout, also when `handle` is the squaring pipeline. It comes
        // before the draw is recorded, because descriptors and push constants apply to draws that
        // follow.
        pipeline.BindResources(no_writes, push);
        scheduler->Record(
            [vertex_count](vk::CommandBuffer cmd) { cmd.draw(vertex_count, 1, 0, 0); });
    }

    // Draws the triangle into a depth target alone (cleared to 1, depth test always, writes
    // on) and reads the depth back into the readback buffer.
    void DrawDepthOnly(const Vulkan::GraphicsPipeline& pipeline, vk::Image depth,
                       vk::ImageView depth_view, vk::Buffer vertices) {
        // The depth texels are 32-bit floats, so 16 x 16 of them fit the fixture's colour readback
        // buffer exactly.
        const vk::Buffer out = readback->buffer;
        const vk::Pipeline handle = pipeline.Handle();
        // As in DrawOnce, but with the fixture's unmodified `facts`; a pipeline built with altered
        // facts should not be drawn through this function.
        const bool has_binding = !facts.vertex_input_dynamic_state && !record.bindings.empty();
        const Vulkan::DynamicStateList states = Vulkan::PlanDynamicStates(facts, has_binding);
        Vulkan::VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
        Vulkan::VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
        Vulkan::VertexInputList<std::array<uint32_t, 4>> guest_buffers;
        pipeline.GetVertexInputs(attributes, bindings, guest_buffers, 1, 1);
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
        scheduler->Record([=](vk::CommandBuffer cmd) {
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                vk::PipelineStageFlagBits2::eLateFragmentTests,
                .dstAccessMask = vk::AccessFlagBits2::eDepthStencilAttachmentWrite |
                                 vk::AccessFlagBits2::eDepthStencilAttachmentRead,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eDepthAttachmentOptimal,
                .image = depth,
                .subresourceRange = range,
            };
            cmd.pipelineBarrier2(
                {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_attachment});
            // Pixels the pipeline does not touch keep the clear value 1.0. The clip-plane test
            // tells dropped pixels from drawn ones by it, because the triangle lies at 0.5.
            const vk::RenderingAttachmentInfo attachment{
                .imageView = depth_view,
                .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearDepthStencilValue{1.0f, 0}},
            };
            cmd.beginRendering({.renderArea = {{0, 0}, {kSize, kSize}},
                                .layerCount = 1,
                                .pDepthAttachment = &attachment});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            const vk::ColorComponentFlags none{}; // no colour attachment
            VulkanTest::SetDefaultDynamicStates(
                cmd, states,
                {.width = kSize,
                 .height = kSize,
                 .depth_test = true,
                 .colour_masks = {&none, 1},
                 .bindings = {bindings.data(), bindings.size()},
                 .attributes = {attributes.data(), attributes.size()}});
            const vk::DeviceSize offset = 0;
            const vk::DeviceSize stride = 8;
            cmd.bindVertexBuffers2(0, 1, &vertices, &offset, nullptr,
                                   has_binding ? &stride : nullptr);
        });
        // Binding happens between two recordings while the render pass opened above is still
        // active; the next recording draws and then ends the pass.
        Vulkan::DescriptorWrites writes = draw_writes;
        pipeline.BindResources(writes, Shader::PushData{});
        scheduler->Record([=](vk::CommandBuffer cmd) {
            cmd.draw(3, 1, 0, 0);
            cmd.endRendering();
            // The copy must wait for the depth writes and the attachment's store, both of which
            // belong to the late fragment tests. The barrier also moves the image to the layout
            // the copy command names.
            const vk::ImageMemoryBarrier2 to_copy{
                .srcStageMask = vk::PipelineStageFlagBits2::eLateFragmentTests,
                .srcAccessMask = vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
                .oldLayout = vk::ImageLayout::eDepthAttachmentOptimal,
                .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                .image = depth,
                .subresourceRange = range,
            };
            cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
            // Buffer offset and row length stay 0, which means tightly packed: 64 bytes a row,
            // 1024 in total, so the caller can copy the words straight into an array of floats.
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
                .imageExtent = {kSize, kSize, 1},
            };
            cmd.copyImageToBuffer(depth, vk::ImageLayout::eTransferSrcOptimal, out, region);
        });
        scheduler->Finish();
    }

    // Declared before the instance, so it is constructed earlier and destroyed later, and covers
    // the instance's whole life.
    VulkanTest::ValidationWatch watch;
    Vulkan::DescriptorWrites draw_writes; // resources of DrawOnce's draws
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    // Default profile for the host-compiled modules. Tests with recompiled shaders build their own
    // from the device instead.
    Shader::Profile profile{};
    Vulkan::PipelineHostFacts facts{};
    // Written by a build and read by the draws and several checks. It keeps its contents until a
    // test resets it.
    Vulkan::PipelineCreationRecord record;
    Shader::Info vertex_info;
    Shader::Info fragment_info;
    vk::ShaderModule triangle{}, position{}, color{};
    vk::Image image{};
    VmaAllocation image_allocation = nullptr;
    vk::ImageView view{};
    std::unique_ptr<VulkanTest::HostBuffer> readback;
};

TEST_F(GraphicsPipelineGpu, TriangleFromKeyAndModulesMatchesTheCpuPicture) {
    const auto pipeline = Build(TriangleKey(), triangle);
    // Without the special blend word there must be no second pipeline, or each ordinary draw would
    // need two passes.
    EXPECT_FALSE(pipeline->SquaringPipeline());
    const Picture picture = Draw(*pipeline, {}, facts, {0, 0, 0, 0}, {0.25f, 0.5f, 0.75f, 1.0f});
    const size_t covered =
        ExpectPicture(picture, {ToUnorm(0.25f), ToUnorm(0.5f), ToUnorm(0.75f), 255}, {0, 0, 0, 0},
                      0);
    // The triangle's area is about 1.61 of the 4 units NDC covers, so about 103 of the 256 pixels
    // are inside. The limit of 60 leaves ample room and still catches a reference that covers
    // almost nothing.
    EXPECT_GT(covered, 60u);
}

TEST_F(GraphicsPipelineGpu, SquaringPassSquaresTheMinimumOnUnorm) {
    // MIN with SRC_COLOR and DST_COLOR: min(s*s, d*d), which is min(s, d) squared.
    const uint32_t blend = 2 | 2 << 5 | 8 << 8 | 1u << 30;
    const auto pipeline = Build(TriangleKey(blend), triangle);
    ASSERT_TRUE(pipeline->SquaringPipeline());
    // Chosen as exact 8-bit steps so the clear and the drawn colour survive storage unchanged. The
    // minimum comes from the source in one channel (77 against 230), from the target in two (153
    // and 51), and is equal in the last.
    const std::array<float, 4> dst = {153 / 255.f, 51 / 255.f, 230 / 255.f, 128 / 255.f};
    const std::array<float, 4> src = {204 / 255.f, 102 / 255.f, 77 / 255.f, 128 / 255.f};
    Rgba inside{};
    Rgba outside{};
    for (int c = 0; c < 4; ++c) {
        // The minima are 153, 51, 77 and 128. The product is computed as int, so it does not wrap
        // at 8 bits. Squared and divided by 255 they give 92, 10, 23 and 64, the values expected
        // after the second pass.
        const uint8_t minimum = std::min(ToUnorm(dst[c]), ToUnorm(src[c]));
        inside[c] = static_cast<uint8_t>(std::lround(minimum * minimum / 255.0));
        // Pixels the triangle misses keep the clear colour, unsquared. A squaring pass that
        // covered the whole target would fail here.
        outside[c] = ToUnorm(dst[c]);
    }
    Rgba minimum{};
    for (int c = 0; c < 4; ++c) {
        minimum[c] = std::min(ToUnorm(dst[c]), ToUnorm(src[c]));
    }
    // The first pipeline alone must leave the plain minimum. Checking it separately shows which of
    // the two passes is wrong when the final picture is off. The next Draw clears the target
    // again, so the two checks do not influence each other.
    ExpectPicture(Draw(*pipeline, {}, facts, dst, src), minimum, outside, 1);
    // The rasterizer's squaring pass draws the same geometry again through the second pipeline.
    ExpectPicture(Draw(*pipeline, {pipeline->Handle(), pipeline->SquaringPipeline()}, facts, dst,
                       src),
                  inside, outside, 1);
}

// A vertex stage reading location 0 from a V# in its user data: 32_32 Float, stride 8.
struct FetchedVertexStage {
    std::array<uint32_t, 16> user_data{};
    Shader::ParsedFetchShader fetch;

    // Fills in by hand what parsing a fetch shader would give. All attributes point at offset 0 of
    // the user data and so read the same V#; asking for 33 of them changes only the number of
    // attributes, not the data.
    explicit FetchedVertexStage(Shader::Info& info, size_t attributes = 1) {
        user_data[1] = 8u << 16;
        // The data format goes to bit 15 and the number format to bit 12. With 11 for 32_32 and 7
        // for float this is 0x58000 | 0x7000 = 0x5F000. The stride of 8 is stored from bit 16 of
        // word 1.
        user_data[3] = static_cast<uint32_t>(AmdGpu::DataFormat::Format32_32) << 15 |
                       static_cast<uint32_t>(AmdGpu::NumberFormat::Float) << 12;
        for (size_t i = 0; i < attributes; ++i) {
            // The semantic wraps at 32, so attribute 33 repeats semantic 0 while still counting as
            // a separate entry.
            fetch.attributes.push_back({.semantic = static_cast<uint8_t>(i % 32),
                                        .num_elements = 2,
                                        .sgpr_base = Shader::kFetchSharpInUserData,
                                        .dword_offset = 0});
        }
        info.user_data = user_data;
        info.has_fetch_shader = true;
    }
};

TEST_F(GraphicsPipelineGpu, StaticAndDynamicVertexInputDrawTheSamePicture) {
    FetchedVertexStage stage{vertex_info};
    VulkanTest::HostBuffer vertices(instance->GetAllocator(), sizeof(kCorners),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    std::memcpy(vertices.mapped, kCorners.data(), sizeof(kCorners));
    const Rgba inside{ToUnorm(0.5f), ToUnorm(0.25f), 0, 255};
    struct Case {
        const char* name;
        bool dynamic_input;
        size_t static_bindings;
    };
    // With dynamic input the record must hold no bindings, as they are given at draw time. Forced
    // off, the single attribute yields one binding baked into the pipeline.
    for (const Case c : {Case{"dynamic vertex input", true, 0},
                         Case{"dynamic vertex input forced off", false, 1}}) {
        SCOPED_TRACE(c.name);
        // If the device did not have the feature, the first row would take the same path as the
        // second and the test would compare nothing.
        ASSERT_TRUE(facts.vertex_input_dynamic_state) << "lavapipe has dynamic vertex input";
        Vulkan::PipelineHostFacts host = facts;
        host.vertex_input_dynamic_state = c.dynamic_input;
        // Clears the bindings of the row before. DrawOnce and the checks below read this record
        // and would otherwise see stale entries.
        record = {};
        const auto pipeline = Build(TriangleKey(), position, stage.fetch, &host);
        EXPECT_EQ(record.bindings.size(), c.static_bindings);
        // Divisors are for data that advances by instance; this stage steps by vertex, so none may
        // be recorded.
        EXPECT_TRUE(record.divisors.empty());
        const Picture picture =
            Draw(*pipeline, {}, host, {0, 0, 0, 0}, {0.5f, 0.25f, 0.0f, 1.0f}, vertices.buffer);
        EXPECT_GT(ExpectPicture(picture, inside, {0, 0, 0, 0}, 0), 60u);
    }
}

TEST_F(GraphicsPipelineGpu, ThirtyThirdAttributeThrowsAndLeavesNothingBehind) {
    // One attribute more than the 32 that still fit. Static input is forced so that the pipeline's
    // constructor has to store the list itself.
    FetchedVertexStage stage{vertex_info, 33};
    Vulkan::PipelineHostFacts host = facts;
    host.vertex_input_dynamic_state = false;
    // Taken as a baseline because the counter runs on across tests.
    const int64_t layouts_before = g_live_layouts;
    // A constructor that throws does not get its destructor run, so the layouts it had made by
    // then must be released by its members. Comparing the counter before and after shows whether
    // they were.
    EXPECT_THROW(Build(TriangleKey(), position, stage.fetch, &host), std::bad_alloc);
    EXPECT_EQ(g_live_layouts, layouts_before) << "the layouts made before the throw are gone";
}

TEST_F(GraphicsPipelineGpu, ComputeDispatchWritesTheExpectedWords) {
    const vk::ShaderModule module = Vulkan::CompileSPV(fill_comp, instance->GetDevice());
    Shader::Info info;
    info.hw_stage = Shader::HwStage::Compute;
    info.pgm_hash = 0xC0FFEE;
    // A single default buffer entry is enough to give the layout one storage buffer, at binding 0,
    // which is where the write below goes.
    info.buffers.emplace_back();
    const Vulkan::ComputePipeline pipeline(*instance, *scheduler, *heap, profile,
                                           vk::PipelineCache{}, 0x1234, info, module);
    // Vulkan lets a module be destroyed once the pipeline has been created from it. Doing it here,
    // before the dispatch, shows that the pipeline keeps no use of it.
    instance->GetDevice().destroyShaderModule(module);
    EXPECT_TRUE(pipeline.IsCompute());
    EXPECT_TRUE(pipeline.UsesPushDescriptors());
    EXPECT_EQ(pipeline.GetKey(), 0x1234u);
    VulkanTest::HostBuffer out(instance->GetAllocator(), 16 * 4,
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const vk::DescriptorBufferInfo buffer{out.buffer, 0, VK_WHOLE_SIZE};
    Vulkan::DescriptorWrites writes;
    writes.push_back({.dstBinding = 0,
                      .descriptorCount = 1,
                      .descriptorType = vk::DescriptorType::eStorageBuffer,
                      .pBufferInfo = &buffer});
    Shader::PushData push{};
    // Puts the bits of the integer 7 in a float field; converting the value instead would store
    // the bits of 7.0f. The shader adds it as an integer, as the expected words show.
    push.xoffset = std::bit_cast<float>(7u);
    // Recorded before the pipeline is bound. This works because push constants and descriptors are
    // tied to the pipeline layout and the bind point, not to a bound pipeline.
    pipeline.BindResources(writes, push);
    const vk::Pipeline handle = pipeline.Handle();
    scheduler->Record([handle](vk::CommandBuffer cmd) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        // The two groups together have to write all 16 words, so a dispatch of just one group
        // would leave the end of the buffer wrong.
        cmd.dispatch(2, 1, 1);
    });
    scheduler->Finish();
    std::vector<uint32_t> expected(16);
    for (uint32_t i = 0; i < 16; ++i) {
        // From 7 for the first word up to 3 * 15 + 7 = 52 for the last.
        expected[i] = 3 * i + 7;
    }
    EXPECT_EQ(out.Words(), expected);
    // The hash is printed as 16 hex digits with leading zeros. The map is indexed by raw handle,
    // and an object without a name would compare as an empty string.
    EXPECT_EQ(g_names[RawHandle(pipeline.Handle())], "Compute Pipeline cs_0x0000000000c0ffee");
    EXPECT_EQ(g_names[RawHandle(pipeline.GetLayout())],
              "Compute PipelineLayout cs_0x0000000000c0ffee");
}

TEST_F(GraphicsPipelineGpu, GraphicsNamesCarryTheStages) {
    // The same blend word as in the squaring test, needed so that the second pipeline exists and
    // its name can be checked.
    const uint32_t blend = 2 | 2 << 5 | 8 << 8 | 1u << 30;
    const auto pipeline = Build(TriangleKey(blend), triangle);
    // Fragment stage first, following the slot order of the key: 0 before 3.
    const std::string stages = "fs_0x0000000000002222,vs_0x0000000000001111";
    EXPECT_EQ(g_names[RawHandle(pipeline->Handle())], "Graphics Pipeline " + stages);
    EXPECT_EQ(g_names[RawHandle(pipeline->GetLayout())], "Graphics PipelineLayout " + stages);
    EXPECT_EQ(g_names[RawHandle(pipeline->SquaringPipeline())],
              "Graphics Pipeline " + stages + " squaring pass");
}

TEST_F(GraphicsPipelineGpu, PushDescriptorsOnlyBelowTheDeviceLimit) {
    const uint32_t limit = instance->GetPushDescriptorProperties().maxPushDescriptors;
    // The loop below tests one less than the limit and the limit itself. The check on 32 documents
    // the device this was written for and keeps the number of bindings small.
    ASSERT_EQ(limit, 32u) << "lavapipe's push-descriptor limit";
    const vk::ShaderModule module = Vulkan::CompileSPV(fill_comp, instance->GetDevice());
    for (const uint32_t buffers : {limit - 1, limit}) {
        SCOPED_TRACE(buffers);
        Shader::Info compute;
        compute.hw_stage = Shader::HwStage::Compute;
        for (uint32_t i = 0; i < buffers; ++i) {
            compute.buffers.emplace_back();
        }
        // The module uses only binding 0 while the layout declares 31 or 32 buffers. Vulkan allows
        // a layout to contain more than the shader reads, so the same module serves both rounds.
        const Vulkan::ComputePipeline pipeline(*instance, *scheduler, *heap, profile,
                                               vk::PipelineCache{}, 1, compute, module);
        // Strictly below: 31 buffers use push descriptors and 32 go through descriptor sets.
        EXPECT_EQ(pipeline.UsesPushDescriptors(), buffers < limit);
        // The graphics layout counts across stages: half the buffers in each.
        fragment_info.buffers.clear();
        // These infos are fixture members, so the buffers of the first round would still be in
        // them and add to the second.
        vertex_info.buffers.clear();
        // Even indices go to the vertex stage and odd ones to the fragment stage: 31 buffers split
        // into 16 and 15. Each stage alone is far below the limit, so only a count over both
        // stages gives the expected answer.
        for (uint32_t i = 0; i < buffers; ++i) {
            (i % 2 ? fragment_info : vertex_info).buffers.emplace_back();
        }
        const auto graphics = Build(TriangleKey(), triangle);
        EXPECT_EQ(graphics->UsesPushDescriptors(), buffers < limit);
    }
    instance->GetDevice().destroyShaderModule(module);
}

// Rectangle and quad lists are drawn as patch lists through the generated tessellation stages:
// the rectangle's fourth corner is made from the three given, and the quad's four vertices,
// given in order around it, are reordered onto the quad domain's corners.
TEST_F(GraphicsPipelineGpu, RectangleAndQuadListsFillTheirShapeThroughGeneratedStages) {
    using Point = std::array<float, 2>;
    // `outline` is the reference shape and is not passed to the GPU. For a rectangle it holds the
    // fourth corner that the generated stages must find on their own.
    struct Case {
        const char* name;
        uint32_t primitive;
        std::vector<Point> vertices; // NDC, in the order drawn
        std::vector<Point> outline;  // the filled shape, convex, in order around it
    };
    // In both rectangle rows the right angle is at the second vertex, so the missing corner is v0
    // + v2 - v1. In the first row that is (-0.6 + 0.8 - 0.8, -0.7 + 0.5 + 0.7) = (-0.6, 0.5). The
    // quad is deliberately no parallelogram, so a wrong vertex order or a corner derived from
    // three others gives a different shape.
    const Case cases[] = {
        {"rectangle list, corner first", 0x11,
         {{-0.6f, -0.7f}, {0.8f, -0.7f}, {0.8f, 0.5f}},
         {{-0.6f, -0.7f}, {0.8f, -0.7f}, {0.8f, 0.5f}, {-0.6f, 0.5f}}},
        {"rectangle list, corner in the middle", 0x11,
         {{0.7f, 0.6f}, {-0.5f, 0.6f}, {-0.5f, -0.8f}},
         {{0.7f, 0.6f}, {-0.5f, 0.6f}, {-0.5f, -0.8f}, {0.7f, -0.8f}}},
        {"quad list, a trapezoid", 0x13,
         {{-0.8f, -0.6f}, {0.6f, -0.8f}, {0.7f, 0.7f}, {-0.3f, 0.5f}},
         {{-0.8f, -0.6f}, {0.6f, -0.8f}, {0.7f, 0.7f}, {-0.3f, 0.5f}}},
    };
    FetchedVertexStage stage{vertex_info};
    const Rgba inside{ToUnorm(0.25f), ToUnorm(0.75f), ToUnorm(0.5f), 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanTest::HostBuffer vertices(instance->GetAllocator(), c.vertices.size() * 8,
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        std::memcpy(vertices.mapped, c.vertices.data(), c.vertices.size() * 8);
        Vulkan::GraphicsPipelineKey key = TriangleKey();
        key.raster_word = c.primitive | 2 << 5;
        // Reset so that the two checks after the build prove this build generated the tessellation
        // stages, and not the row before.
        record = {};
        const auto pipeline = Build(key, position, stage.fetch, &facts);
        EXPECT_FALSE(record.tess_control_spirv.empty());
        EXPECT_FALSE(record.tess_eval_spirv.empty());
        // Three vertices for a rectangle and four for a quad, so exactly one patch is drawn.
        const Picture picture = Draw(*pipeline, {}, facts, {0, 0, 0, 0}, {0.25f, 0.75f, 0.5f, 1},
                                     vertices.buffer, static_cast<uint32_t>(c.vertices.size()));
        // An independent reference: inside every edge of the convex outline.
        size_t covered = 0;
        std::string art;
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const double px = (2.0 * x + 1.0) / kSize - 1.0;
                const double py = (2.0 * y + 1.0) / kSize - 1.0;
                double nearest = 1e9;
                // 0 means that no edge has been looked at yet. For a convex outline a point is
                // inside when all edges have it on the same side, whichever way round the outline
                // runs.
                int sign = 0;
                bool in = true;
                for (size_t i = 0; i < c.outline.size(); ++i) {
                    const Point& a = c.outline[i];
                    const Point& b = c.outline[(i + 1) % c.outline.size()];
                    // Dividing by the edge's length turns the edge function into a true distance
                    // in NDC, so the threshold below means the same for long and short edges.
                    const double e = Edge(a, b, px, py) / std::hypot(b[0] - a[0], b[1] - a[1]);
                    nearest = std::min(nearest, std::abs(e));
                    const int s = e > 0 ? 1 : -1;
                    in = in && (sign == 0 || s == sign);
                    // Holds the sign of the latest edge. A point exactly on a line counts as the
                    // negative side, which does not matter since the distance test leaves such
                    // points out.
                    sign = s;
                }
                const Rgba& seen = picture[y * kSize + x];
                art += seen == inside ? '#' : '.';
                // A pixel is 0.125 wide in NDC, so this leaves out centres up to slightly more
                // than half a pixel from an edge.
                if (nearest < 0.07) {
                    continue; // too close to an edge to call
                }
                covered += in;
                const Rgba want = in ? inside : Rgba{0, 0, 0, 0};
                EXPECT_EQ(seen, want) << "pixel " << x << "," << y;
            }
            art += '\n';
        }
        // The drawing shows the picture as rendered, without the reference, and is printed only
        // when too few pixels were inside.
        EXPECT_GT(covered, 60u) << art;
    }
}

TEST_F(GraphicsPipelineGpu, FromDiskBuildsUseTheRecordAndAddNoDiscardStage) {
    // The live count after set-up already includes the fixture's own modules, so later checks
    // compare against it.
    const int64_t modules_before = g_live_modules;
    Vulkan::GraphicsPipeline::StageInfos infos{};
    infos[3] = &vertex_info;
    Vulkan::GraphicsPipeline::StageModules modules{};
    modules[3] = triangle;
    Vulkan::GraphicsPipeline::StageRuntimeInfos runtime{};
    // Whatever the context's fragment information says, a stored pipeline has no words for a
    // discard stage: it is built without a fragment stage.
    runtime[0].fs_info.emulate_clip_distances = 1;
    struct Case {
        const char* name;
        uint32_t primitive;
        int64_t generated_modules;
    };
    // Both rows carry the tessellation words in their record. The triangle list must ignore them
    // and create nothing; the quad list must create one module for each of the two stages.
    for (const Case c : {Case{"triangle list without a fragment stage", 4, 0},
                         Case{"quad list through the stored tessellation words", 0x13, 2}}) {
        SCOPED_TRACE(c.name);
        Vulkan::GraphicsPipelineKey key = TriangleKey();
        key.raster_word = c.primitive | 2 << 5;
        record = {};
        // A build from stored data takes its state from the record, so the record is filled in by
        // hand here where other tests let the build fill it.
        record.multisample.rasterizationSamples = vk::SampleCountFlagBits::e1;
        record.tess_control_spirv.assign(std::begin(patch_pass_tesc), std::end(patch_pass_tesc));
        record.tess_eval_spirv.assign(std::begin(patch_quad_tese), std::end(patch_quad_tese));
        const int64_t created_before = g_created_modules;
        // The last argument, true, selects the build from stored data. The words in the record are
        // then inputs, unlike in Build, which passes false and gets them as results.
        const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, profile, key,
                                                vk::PipelineCache{}, infos, runtime,
                                                std::nullopt, modules, record, true);
        EXPECT_TRUE(pipeline.Handle());
        // Counts creations, because modules made from the stored words are destroyed again within
        // the constructor and do not show in the live count.
        EXPECT_EQ(g_created_modules - created_before, c.generated_modules);
        // The fragment information above asks for clip-distance emulation, which in a normal build
        // without a pixel shader leads to a discard stage. Here none may be added.
        EXPECT_TRUE(record.discard_spirv.empty());
        EXPECT_EQ(g_live_modules, modules_before) << "no module outlives a build";
    }
}

TEST_F(GraphicsPipelineGpu, CapabilitiesForcedOffDrawTheSamePicture) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*force_off)(Vulkan::PipelineHostFacts&);
    };
    const Case cases[] = {
        {"extended dynamic state 3", [](auto& f) {
             // The colour-write mask is one of the states that extended dynamic state 3 brings, so
             // it cannot stay on when the extension is taken away.
             f.extended_dynamic_state3 = false;
             f.color_write_mask = false;
         }},
        {"colour-write mask", [](auto& f) { f.color_write_mask = false; }},
        {"depth-clip enable", [](auto& f) { f.depth_clip_enable = false; }},
        {"depth-clip control", [](auto& f) { f.depth_clip_control = false; }},
        {"provoking vertex", [](auto& f) { f.provoking_vertex = false; }},
        {"logic op", [](auto& f) { f.logic_op = false; }},
        {"dynamic vertex input", [](auto& f) { f.vertex_input_dynamic_state = false; }},
        {"push descriptors", [](auto& f) { f.max_push_descriptors = 0; }},
    };
    // lavapipe has each of these; the build without one must still draw the same triangle.
    EXPECT_TRUE(facts.extended_dynamic_state3 && facts.color_write_mask &&
                facts.depth_clip_enable && facts.depth_clip_control && facts.provoking_vertex &&
                facts.logic_op && facts.vertex_input_dynamic_state);
    // This capability is absent to begin with, so there is no row that switches it off; the
    // depth-target test below covers what follows from that.
    EXPECT_FALSE(facts.depth_bounds);
    EXPECT_FALSE(facts.RequiresSubgroup64()) << "lavapipe's waves are narrower than 64";
    const Rgba inside{ToUnorm(1.0f), ToUnorm(0.5f), ToUnorm(0.25f), 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from the real facts in each row so that exactly one capability differs. The same
        // copy goes to the build and to the draw, which keeps the planned dynamic states equal on
        // both sides.
        Vulkan::PipelineHostFacts host = facts;
        c.force_off(host);
        record = {};
        Vulkan::GraphicsPipelineKey key = TriangleKey();
        // Without these two settings the rows about depth clip would switch off a capability the
        // key does not ask for. The triangle should look the same either way.
        key.depth_word = 8;         // depth clamp asked for
        key.raster_word |= 1u << 9; // with depth clipping
        const auto pipeline = Build(key, triangle, std::nullopt, &host);
        // With the limit at 0 even a layout without any descriptors must not count as using push
        // descriptors.
        EXPECT_EQ(pipeline->UsesPushDescriptors(), host.max_push_descriptors > 0);
        const Picture picture = Draw(*pipeline, {}, host, {0, 0, 0, 0}, {1.0f, 0.5f, 0.25f, 1.0f});
        EXPECT_GT(ExpectPicture(picture, inside, {0, 0, 0, 0}, 0), 60u);
    }
}

// With extended dynamic state 3 but no dynamic depth bounds (lavapipe) the depth-stencil state
// cannot be left out: a depth target needs it.
TEST_F(GraphicsPipelineGpu, DepthTargetKeepsItsDepthStencilStateWithoutDynamicDepthBounds) {
    ASSERT_TRUE(facts.extended_dynamic_state3);
    ASSERT_FALSE(facts.depth_bounds);
    Vulkan::GraphicsPipelineKey key = TriangleKey();
    key.depth_word = 3 | 4; // 32-bit float depth with 8-bit stencil
    const auto pipeline = Build(key, triangle);
    // The pipeline is only created, not drawn. A missing depth-stencil state would show up as a
    // validation message, which tear-down turns into a failure.
    EXPECT_TRUE(pipeline->Handle());
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// A draw's stage programs handed out as the host-compiled triangle and colour modules.
struct TriangleStages final : Vulkan::ProgramSource {
    // GetProgram hands out pointers into this array, so the object has to outlive the pipelines
    // and the cache that received them.
    std::array<Shader::Info, 6> infos;
    vk::ShaderModule vertex{};
    vk::ShaderModule fragment{};

    // Answers for any address. Multiplying by an odd number keeps the results distinct for
    // distinct addresses, so two programs are not taken for the same one.
    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 7};
    }
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage hw,
                                         uint32_t, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        // One slot for each hardware stage, overwritten on each request with the hash asked for.
        // No program is recompiled: pixel requests get the fragment module and all others the
        // vertex module.
        Shader::Info& info = infos[static_cast<uint32_t>(hw)];
        info.hw_stage = hw;
        info.pgm_hash = params.hash;
        // A bit mask of colour targets; 1 stands for target 0, the one the fixture's registers
        // describe.
        info.exported_targets = hw == Shader::HwStage::Pixel ? 1 : 0;
        const bool pixel = hw == Shader::HwStage::Pixel;
        return {&info, pixel ? fragment : vertex, std::nullopt, params.hash};
    }
};

TEST_F(GraphicsPipelineGpu, PipelineFromTheAsynchronousLookupDrawsTheCpuPicture) {
    RegsFixture fixture;
    fixture.ColorTarget(0);
    (*fixture.regs)[Vulkan::PipelineRegs::CB_SHADER_MASK] = 0xF;
    (*fixture.regs)[Vulkan::PipelineRegs::VGT_PRIMITIVE_TYPE] = 4; // triangle list
    (*fixture.regs)[Vulkan::PipelineRegs::CB_COLOR_CONTROL] |= 0xCCu << 16; // copy: no logic op
    // Declared before the cache, so it is destroyed after it. The cache is given a pointer to this
    // object below.
    TriangleStages stages;
    stages.vertex = triangle;
    stages.fragment = color;
    Vulkan::PipelineCache cache(*instance, *scheduler, fixture.regs.get(), 12);
    cache.GetKeyContext().programs = &stages;
    // Skipped in the frame its job started; built by a worker and waited for in the next.
    EXPECT_EQ(cache.GetGraphicsPipeline({}, nullptr, false), nullptr);
    // Moves to the next frame. In the frame that started the job the lookup returns null; from the
    // next one on it waits for the worker's result.
    Vulkan::AdvanceFrameCounter();
    // The cache keeps ownership of the returned pipeline, so the pointer is good for as long as
    // `cache` lives.
    Vulkan::GraphicsPipeline* pipeline = cache.GetGraphicsPipeline({}, nullptr, false);
    ASSERT_NE(pipeline, nullptr);
    const Picture picture = Draw(*pipeline, {}, facts, {0, 0, 0, 0}, {0.75f, 0.5f, 0.25f, 1.0f});
    const size_t covered =
        ExpectPicture(picture, {ToUnorm(0.75f), ToUnorm(0.5f), ToUnorm(0.25f), 255}, {0, 0, 0, 0},
                      0);
    EXPECT_GT(covered, 60u);
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// Recompiled GCN stages on the device: llvm-mc-14 vertex shaders call an llvm-mc-14 fetch shader,
// which the parse reads from guest memory, and export the fetched position as the position and
// parameter 0; pixel shaders read the parameter (interpolated, flat or by default) and export a
// colour. Each row checks every pixel against a colour computed here from the pixel's centre.
struct RecompiledDrawCase {
    const char* name;
    // The vertex format: data and number format of the V#, the 8 bytes of one vertex (null:
    // the vertex shader has no fetch shader).
    uint32_t data_format;
    // The two format codes are packed into the last word of the V#. `encode` has to write vertices
    // in precisely that format, or the fetch reads other positions.
    uint32_t number_format;
    void (*encode)(float x, float y, uint8_t* vertex);
    const char* vertex_program;
    const char* pixel_program;
    // Runs after the test has set its defaults, so a row needs to state only what differs.
    void (*pixel_setup)(Shader::RuntimeInfo&);
    // The colour at the pixel centre (x, y) in NDC; alpha 0 for a discarded pixel.
    Rgba (*colour)(float x, float y);
};

void EncodeFloat32(float x, float y, uint8_t* vertex) {
    std::memcpy(vertex, &x, 4);
    std::memcpy(vertex + 4, &y, 4);
}
// Converts by re-biasing the exponent from 127 to 15 and keeping the top 10 of 23 mantissa bits.
// For 0.95 the exponent is 14 and the mantissa 921.6, rounded to 922, which gives 0x3B9A. There is
// no handling of values too large for a half; the corners passed in are all within -1 to 1.
uint16_t ToHalf(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent <= 0) {
        return static_cast<uint16_t>(sign); // only small values reach here: flush to zero
    }
    uint32_t half = sign | static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
    // Adds the highest dropped bit. If the mantissa is all ones the carry runs into the exponent,
    // which is the correct next larger half.
    half += (mantissa >> 12) & 1; // round half up
    return static_cast<uint16_t>(half);
}
void Put16(uint8_t* at, uint32_t value) {
    // Keeps the low 16 bits. Negative integers arrive as two's complement in 32 bits, so the cut
    // gives their 16-bit form.
    const uint16_t half = static_cast<uint16_t>(value);
    std::memcpy(at, &half, 2);
}
void EncodeFloat16(float x, float y, uint8_t* vertex) {
    Put16(vertex, ToHalf(x));
    Put16(vertex + 2, ToHalf(y));
}
void EncodeSnorm16(float x, float y, uint8_t* vertex) {
    // For -0.9 this is -29490, stored as 0x8CCE.
    Put16(vertex, static_cast<uint32_t>(std::lround(x * 32767.0f)));
    Put16(vertex + 2, static_cast<uint32_t>(std::lround(y * 32767.0f)));
}
// SnormNz: v = (2b + 1) / 65535.
void EncodeSnormNz16(float x, float y, uint8_t* vertex) {
    // The inverse of the formula above: b = (65535 v - 1) / 2. For 0.95 that is 31128.6, so 31129,
    // and reading it back gives 62259 / 65535, about 0.95001.
    Put16(vertex, static_cast<uint32_t>(std::lround((x * 65535.0f - 1.0f) / 2.0f)));
    Put16(vertex + 2, static_cast<uint32_t>(std::lround((y * 65535.0f - 1.0f) / 2.0f)));
}
// Integers 1024 times the position, which vs_position_scaled scales back.
void EncodeSscaled32(float x, float y, uint8_t* vertex) {
    // 0.95 becomes 973, which is 0.9502 once scaled back. The error of at most 1/2048 in a corner
    // stays far below the pixel size of 1/8.
    const int32_t xi = static_cast<int32_t>(std::lround(x * 1024.0f));
    const int32_t yi = static_cast<int32_t>(std::lround(y * 1024.0f));
    std::memcpy(vertex, &xi, 4);
    std::memcpy(vertex + 4, &yi, 4);
}

Rgba PositionColour(float x, float y) {
    // Negative coordinates clamp to 0, so the left half of the picture has no red and its upper
    // rows no green. Colour gradients are therefore tested only where a coordinate is positive.
    return {ToUnorm(x), ToUnorm(y), 0, 255};
}
void CentreInputs(Shader::RuntimeInfo& runtime) {
    runtime.fs_info.input_addr = 2; // the smooth centre pair in v0-v1
}

// Codes as they are packed into the V#: this one is a number format, the next two are data
// formats.
constexpr uint32_t kFloat = 7;
constexpr uint32_t k32_32 = 11;
constexpr uint32_t k16_16 = 5;

// The rows up to "32_32 sscaled" vary the vertex format and keep the expected colour; those after
// it keep 32_32 float and vary interpolation, parameter defaults, export format or the shaders. In
// the flat row the first corner provokes: its value (-0.9, -0.9), negated, is expected in each
// covered pixel.
const RecompiledDrawCase kRecompiledDraws[] = {
    {"32_32 float", k32_32, kFloat, EncodeFloat32, "vs_position_param", "ps_position_colour",
     CentreInputs, PositionColour},
    {"16_16 float", k16_16, kFloat, EncodeFloat16, "vs_position_param", "ps_position_colour",
     CentreInputs, PositionColour},
    {"16_16 snorm", k16_16, 1, EncodeSnorm16, "vs_position_param", "ps_position_colour",
     CentreInputs, PositionColour},
    {"16_16 snorm without zero: read as integers, converted in the shader", k16_16, 6,
     EncodeSnormNz16, "vs_position_param", "ps_position_colour", CentreInputs, PositionColour},
    {"32_32 sscaled: read as integers, converted in the shader", k32_32, 3, EncodeSscaled32,
     "vs_position_scaled", "ps_position_colour", CentreInputs, PositionColour},
    {"centroid pair", k32_32, kFloat, EncodeFloat32, "vs_position_param", "ps_position_colour",
     [](Shader::RuntimeInfo& r) { r.fs_info.input_addr = 4; }, PositionColour},
    {"no-perspective pair", k32_32, kFloat, EncodeFloat32, "vs_position_param",
     "ps_position_colour", [](Shader::RuntimeInfo& r) { r.fs_info.input_addr = 0x20; },
     PositionColour},
    {"flat: the provoking vertex's value, negated", k32_32, kFloat, EncodeFloat32,
     "vs_position_param", "ps_flat_negated", CentreInputs,
     [](float, float) { return Rgba{ToUnorm(0.9f), ToUnorm(0.9f), 0, 255}; }},
    {"default value 3 (1, 1, 1, 1) in place of the parameter", k32_32, kFloat, EncodeFloat32,
     "vs_position_param", "ps_position_colour",
     [](Shader::RuntimeInfo& r) {
         CentreInputs(r);
         // The 3 selects the constant (1, 1, 1, 1). Red and green become 255 from it; blue stays
         // 0, which shows that the pixel shader does not take blue from the parameter.
         r.fs_info.inputs[0] = {0, 1, 0, 3};
     },
     [](float, float) { return Rgba{255, 255, 0, 255}; }},
    {"swizzle (y, x, z, w)", k32_32, kFloat, EncodeFloat32, "vs_position_param",
     "ps_position_colour",
     [](Shader::RuntimeInfo& r) {
         CentreInputs(r);
         // Read from the low byte up these are 5, 4, 6, 7, where 4 stands for x and 5 for y. The
         // first two are exchanged against the usual order, so red receives y and green receives
         // x.
         r.fs_info.color_buffers[0].record_hi = 0x07060405;
     },
     [](float x, float y) { return Rgba{ToUnorm(y), ToUnorm(x), 0, 255}; }},
    {"four 16-bit floats, compressed", k32_32, kFloat, EncodeFloat32, "vs_position_param",
     "ps_position_compressed",
     [](Shader::RuntimeInfo& r) {
         CentreInputs(r);
         // The target stays 8_8_8_8 unorm; only the export format in the bits from 13 up changes,
         // from 9 (four 32-bit channels) to 4 (four 16-bit floats).
         r.fs_info.color_buffers[0].record_lo = 10 | 4u << 13;
     },
     PositionColour},
    {"depth export beside the colour", k32_32, kFloat, EncodeFloat32, "vs_position_param",
     "ps_position_depth",
     [](Shader::RuntimeInfo& r) {
         CentreInputs(r);
         // The pipeline has no depth target in this row. What is checked is that an exported depth
         // leaves the colour output as it was.
         r.fs_info.depth_export_format = 1;
         r.fs_info.export_control = 1;
     },
     PositionColour},
    {"valid mask discards where EXEC is clear", k32_32, kFloat, EncodeFloat32,
     "vs_position_param", "ps_discard_right", CentreInputs,
     [](float x, float y) { return x < 0 ? PositionColour(x, y) : Rgba{0, 0, 0, 0}; }},
    {"llc-14 pixel shader", k32_32, kFloat, EncodeFloat32, "vs_position_param",
     "ps_llc_position", CentreInputs,
     [](float x, float y) { return Rgba{ToUnorm(x), ToUnorm(y / 2), 0, 255}; }},
    // No fetch shader: the corners come from the vertex index.
    {"llc-14 vertex and pixel shaders", k32_32, kFloat, nullptr, "vs_llc_corners",
     "ps_llc_position", CentreInputs,
     [](float x, float y) { return Rgba{ToUnorm(x), ToUnorm(y / 2), 0, 255}; }},
    {"two inputs of one parameter read one variable", k32_32, kFloat, EncodeFloat32,
     "vs_position_param", "ps_shared_parameter",
     [](Shader::RuntimeInfo& r) {
         CentreInputs(r);
         r.fs_info.num_inputs = 2;
         // Both inputs now name the same parameter. Two separate variables at one location would
         // not be valid, so the recompiler has to share one; CompileStage's validation and the
         // picture check both sides of that.
         r.fs_info.inputs[1] = r.fs_info.inputs[0];
     },
     PositionColour},
};

TEST_F(GraphicsPipelineGpu, RecompiledFetchExportAndInterpolationDrawTheCpuPicture) {
    GuestArena guest;
    guest.Map();
    const std::vector<uint32_t> fetch_code = ReadPipelineProgram("fetch_position");
    ASSERT_FALSE(fetch_code.empty());
    // The fetch shader has to lie in mapped guest memory, since the parse follows the address the
    // vertex shader gets in its user data.
    std::memcpy(guest.Arena(0), fetch_code.data(), fetch_code.size() * 4);
    const uint64_t fetch_address = guest.At(0);
    const Shader::Profile device_profile =
        Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12);
    const vk::Device device = instance->GetDevice();

    for (const RecompiledDrawCase& c : kRecompiledDraws) {
        SCOPED_TRACE(c.name);
        std::array<uint32_t, 16> vs_user_data{};
        // Low and high half of the fetch shader's address, in the scalar registers from which
        // vs_position_param calls it.
        vs_user_data[2] = static_cast<uint32_t>(fetch_address);
        vs_user_data[3] = static_cast<uint32_t>(fetch_address >> 32);
        // V# in s[8:11]: stride 8, three records, the row's format, selects (x, y, 0, 1).
        vs_user_data[9] = 8u << 16;
        vs_user_data[10] = 3;
        // 0x22C holds four 3-bit selectors from the low end: 4 (x), 5 (y), 0 and 1. Only two
        // components are stored, so z is 0 and w is 1 for each vertex.
        vs_user_data[11] = c.data_format << 15 | c.number_format << 12 | 0x22C;
        std::array<uint32_t, 16> ps_user_data{};
        const std::vector<uint32_t> vs_code = ReadPipelineProgram(c.vertex_program);
        const std::vector<uint32_t> ps_code = ReadPipelineProgram(c.pixel_program);
        Shader::Info vs{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                        {vs_user_data.data(), vs_code, 0x1111}};
        Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                        {ps_user_data.data(), ps_code, 0x2222}};
        Shader::RuntimeInfo vs_runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
        vs_runtime.program_resources.raw = 16u << 16;
        Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
        ps_runtime.fs_info.num_inputs = 1;
        ps_runtime.fs_info.num_samples = 1;
        // 8_8_8_8 unorm, four 32-bit channels.
        ps_runtime.fs_info.color_buffers[0].record_lo = 10 | 9u << 13;
        c.pixel_setup(ps_runtime);
        // Taken from input_addr after the row's setup, so a row that chooses another interpolation
        // pair needs to change one field only.
        ps_runtime.fs_info.input_enable = ps_runtime.fs_info.input_addr;

        // `vs` is completed while the stage is compiled, and the calls after it use the filled-in
        // information.
        const vk::ShaderModule vs_module = CompileStage(vs_code, vs, vs_runtime, device_profile);
        const vk::ShaderModule ps_module = CompileStage(ps_code, ps, ps_runtime, device_profile);
        const std::optional<Shader::ParsedFetchShader> fetch = Shader::ParseFetchShader(vs);
        // A row without an encoder stands for a vertex shader without a fetch shader. If the two
        // disagreed, the draw would read an unfilled buffer or have none bound.
        ASSERT_EQ(fetch.has_value(), c.encode != nullptr);
        ASSERT_EQ(fetch ? fetch->attributes.size() : 1u, 1u);
        Vulkan::GraphicsPipeline::StageInfos infos{};
        infos[0] = &ps;
        infos[3] = &vs;
        Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
        runtimes[0] = ps_runtime;
        runtimes[3] = vs_runtime;
        Vulkan::GraphicsPipeline::StageModules modules{};
        modules[0] = ps_module;
        modules[3] = vs_module;
        // Eight bytes a vertex for each row. The 16-bit formats use the first four and leave the
        // rest, which keeps the V#'s stride the same throughout.
        VulkanTest::HostBuffer vertices(instance->GetAllocator(), kCorners.size() * 8,
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        // The second condition skips the loop when there is no encoder to call.
        for (size_t i = 0; i < kCorners.size() && c.encode; ++i) {
            c.encode(kCorners[i][0], kCorners[i][1],
                     static_cast<uint8_t*>(vertices.mapped) + 8 * i);
        }
        Picture picture;
        {
            // The braces end the pipeline's life before the next row, once Draw has waited for the
            // GPU. Only the picture leaves the block.
            const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, device_profile,
                                                    TriangleKey(), vk::PipelineCache{}, infos,
                                                    runtimes, fetch, modules, record, false,
                                                    &facts);
            picture = Draw(pipeline, {}, facts, {0, 0, 0, 0}, {},
                           fetch ? vertices.buffer : vk::Buffer{});
        }
        device.destroyShaderModule(vs_module);
        device.destroyShaderModule(ps_module);

        size_t covered = 0;
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const int cover = Coverage(x, y);
                if (cover < 0) {
                    continue;
                }
                covered += cover;
                // The reference colour is evaluated at the pixel centre, where perspective or not
                // makes no difference because w is 1 for each vertex. A discarded pixel expects
                // the same zeros as one outside.
                const Rgba want = cover ? c.colour((2.0f * x + 1.0f) / kSize - 1.0f,
                                                   (2.0f * y + 1.0f) / kSize - 1.0f)
                                        : Rgba{0, 0, 0, 0};
                for (int k = 0; k < 4; ++k) {
                    // One step of 255 is allowed for interpolation and rounding.
                    EXPECT_NEAR(picture[y * kSize + x][k], want[k], 1)
                        << "pixel " << x << "," << y << " channel " << k;
                }
            }
        }
        EXPECT_GT(covered, 60u);
    }
    guest.Unmap();
}

// An unsigned-integer target at MRT5 (targets 0-4 unused): the pixel shader's integer export
// arrives unconverted, and every pixel is checked against the integers computed here.
TEST_F(GraphicsPipelineGpu, RecompiledIntegerExportAtMrt5DrawsTheCpuPicture) {
    // Slots 0-4 in front of MRT5 are unused (VK_FORMAT_UNDEFINED in the rendering info, no
    // views, write masks 0), which dynamic rendering allows; this machine's layer (1.3.239)
    // still warns that the fragment shader leaves them unwritten, for this one test's pipeline.
    watch.AllowForThisTest("UNASSIGNED-CoreValidation-Shader-InputNotProduced");
    GuestArena guest;
    guest.Map();
    const std::vector<uint32_t> fetch_code = ReadPipelineProgram("fetch_position");
    std::memcpy(guest.Arena(0), fetch_code.data(), fetch_code.size() * 4);
    const uint64_t fetch_address = guest.At(0);
    std::array<uint32_t, 16> vs_user_data{};
    vs_user_data[2] = static_cast<uint32_t>(fetch_address);
    vs_user_data[3] = static_cast<uint32_t>(fetch_address >> 32);
    vs_user_data[9] = 8u << 16;
    vs_user_data[10] = 3;
    vs_user_data[11] = 11u << 15 | 7u << 12 | 0x22C; // 32_32 float, (x, y, 0, 1)
    std::array<uint32_t, 16> ps_user_data{};
    const std::vector<uint32_t> vs_code = ReadPipelineProgram("vs_position_param");
    const std::vector<uint32_t> ps_code = ReadPipelineProgram("ps_integer_mrt5");
    Shader::Info vs{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                    {vs_user_data.data(), vs_code, 0x1111}};
    Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                    {ps_user_data.data(), ps_code, 0x2222}};
    Shader::RuntimeInfo vs_runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
    vs_runtime.program_resources.raw = 16u << 16;
    Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
    ps_runtime.fs_info.input_addr = 2;
    ps_runtime.fs_info.input_enable = 2;
    ps_runtime.fs_info.num_inputs = 1;
    ps_runtime.fs_info.num_samples = 1;
    // 8_8_8_8 uint, four 32-bit channels.
    ps_runtime.fs_info.color_buffers[5].record_lo = 10 | 4u << 6 | 9u << 13;
    const Shader::Profile device_profile =
        Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12);
    const vk::Device device = instance->GetDevice();
    const vk::ShaderModule vs_module = CompileStage(vs_code, vs, vs_runtime, device_profile);
    const vk::ShaderModule ps_module = CompileStage(ps_code, ps, ps_runtime, device_profile);
    // Bit 5 and no other: the shader must be seen to export to MRT5 alone.
    EXPECT_EQ(ps.exported_targets, 1u << 5);
    const std::optional<Shader::ParsedFetchShader> fetch = Shader::ParseFetchShader(vs);
    ASSERT_TRUE(fetch);

    // The integer target and its read-back.
    constexpr uint32_t kTarget = 5;
    const VkImageCreateInfo image_info = VulkanTest::Image2DInfo(
        vk::Format::eR8G8B8A8Uint, kSize, kSize,
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
    VkImage raw_image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    ASSERT_EQ(vmaCreateImage(instance->GetAllocator(), &image_info, &alloc, &raw_image,
                             &allocation, nullptr),
              VK_SUCCESS);
    const vk::Image uint_image = raw_image;
    const vk::ImageView uint_view =
        device
            .createImageView({.image = uint_image,
                              .viewType = vk::ImageViewType::e2D,
                              .format = vk::Format::eR8G8B8A8Uint,
                              .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
            .value;
    VulkanTest::HostBuffer vertices(instance->GetAllocator(), sizeof(kCorners),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    std::memcpy(vertices.mapped, kCorners.data(), sizeof(kCorners));

    Vulkan::GraphicsPipelineKey key = TriangleKey();
    // The key counts up to the highest target in use, so there are six attachments although five
    // are empty.
    key.color_attachment_count = kTarget + 1;
    // TriangleKey describes target 0, which this test leaves unused, so its format and write mask
    // have to be taken out again.
    key.color_targets[0] = {};
    key.write_masks[0] = 0;
    key.color_targets[kTarget].format =
        static_cast<uint32_t>(AmdGpu::DataFormat::Format8_8_8_8) |
        static_cast<uint32_t>(AmdGpu::NumberFormat::Uint) << 6;
    key.write_masks[kTarget] = 0xF;
    // Four bits a target: the mask for target 5 is 0xF00000.
    key.cb_shader_mask = 0xFu << (4 * kTarget);
    Vulkan::GraphicsPipeline::StageInfos infos{};
    infos[0] = &ps;
    infos[3] = &vs;
    Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
    runtimes[0] = ps_runtime;
    runtimes[3] = vs_runtime;
    Vulkan::GraphicsPipeline::StageModules modules{};
    modules[0] = ps_module;
    modules[3] = vs_module;
    Picture picture(kSize * kSize);
    {
        // This draw does not go through DrawTo, which opens a pass with one colour attachment and
        // a float clear. Here the pass needs six attachments and an integer clear.
        const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, device_profile, key,
                                                vk::PipelineCache{}, infos, runtimes, fetch,
                                                modules, record, false, &facts);
        const vk::Buffer out = readback->buffer;
        const vk::Pipeline handle = pipeline.Handle();
        Vulkan::VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
        Vulkan::VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
        Vulkan::VertexInputList<std::array<uint32_t, 4>> guest_buffers;
        pipeline.GetVertexInputs(attributes, bindings, guest_buffers, 1, 1);
        // False because dynamic vertex input is in use on this device, so no static binding
        // exists.
        const Vulkan::DynamicStateList states = Vulkan::PlanDynamicStates(facts, false);
        const vk::Buffer vertex_buffer = vertices.buffer;
        scheduler->Record([=](vk::CommandBuffer cmd) {
            const vk::ImageMemoryBarrier2 to_attachment{
                .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
                .oldLayout = vk::ImageLayout::eUndefined,
                .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .image = uint_image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
            cmd.pipelineBarrier2(
                {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_attachment});
            // Entries 0 to 4 stay default, with a null view, so anything written to them is
            // dropped. The number of attachments has to equal the number in the pipeline, so they
            // cannot be left off.
            std::array<vk::RenderingAttachmentInfo, kTarget + 1> attachments{};
            attachments[kTarget] = {
                .imageView = uint_view,
                .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue{vk::ClearColorValue{std::array<uint32_t, 4>{}}},
            };
            cmd.beginRendering({.renderArea = {{0, 0}, {kSize, kSize}},
                                .layerCount = 1,
                                .colorAttachmentCount = kTarget + 1,
                                .pColorAttachments = attachments.data()});
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            // One mask for each attachment, in step with the array above; the five unused ones
            // write nothing.
            std::array<vk::ColorComponentFlags, kTarget + 1> masks{};
            masks[kTarget] = vk::ColorComponentFlags{0xF};
            VulkanTest::SetDefaultDynamicStates(
                cmd, states,
                {.width = kSize,
                 .height = kSize,
                 .colour_masks = masks,
                 .bindings = {bindings.data(), bindings.size()},
                 .attributes = {attributes.data(), attributes.size()}});
            const vk::DeviceSize offset = 0;
            // No stride array: with dynamic vertex input the stride comes from the binding
            // descriptions set just before.
            cmd.bindVertexBuffers2(0, 1, &vertex_buffer, &offset, nullptr, nullptr);
        });
        Vulkan::DescriptorWrites no_writes;
        pipeline.BindResources(no_writes, Shader::PushData{});
        scheduler->Record([=](vk::CommandBuffer cmd) {
            cmd.draw(3, 1, 0, 0);
            cmd.endRendering();
            VulkanTest::RecordColorTargetReadback(cmd, uint_image, out, kSize, kSize);
        });
        scheduler->Finish();
        const std::vector<uint32_t> words = readback->Words();
        std::memcpy(picture.data(), words.data(), words.size() * 4);
    }
    device.destroyImageView(uint_view);
    vmaDestroyImage(instance->GetAllocator(), uint_image, allocation);
    device.destroyShaderModule(vs_module);
    device.destroyShaderModule(ps_module);
    guest.Unmap();

    // The 8-bit unsigned target keeps the low 8 bits of each exported integer.
    const auto to_target = [](float value) {
        // Truncates like the shader's conversion to integer, and negatives become 0. At 0.0625 the
        // result is 12; the largest centre, 0.9375, gives 187, so no value computed here passes
        // 255.
        return static_cast<uint8_t>(value <= 0.0f ? 0u : static_cast<uint32_t>(value * 200.0f));
    };
    size_t covered = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const int cover = Coverage(x, y);
            if (cover < 0) {
                continue;
            }
            covered += cover;
            const float fx = (2.0f * x + 1.0f) / kSize - 1.0f;
            const float fy = (2.0f * y + 1.0f) / kSize - 1.0f;
            // Blue 7 and alpha 200 are constants of the shader. They would come out differently if
            // the target or the export applied a float conversion.
            const Rgba want = cover ? Rgba{to_target(fx), to_target(fy), 7, 200} : Rgba{0, 0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(picture[y * kSize + x][k], want[k], 1)
                    << "pixel " << x << "," << y << " channel " << k;
            }
        }
    }
    EXPECT_GT(covered, 60u);
}

// One recompiled pixel shader per export kind (EXP to MRT0, compressed or not) draws into a
// target of the row's format. The colour record holds the target's format word and the export
// format the guest pairs with it; every pixel is checked against the export format's conversion
// done here, in the units the target stores.
enum class TexelChannel { Unorm8, Unorm16, Snorm16, Uint16, Half, Float32, Uint32, Sint32 };

struct ExportFormatCase {
    const char* name;
    // Used twice in a row's run: as the colour record for the recompiler and as the target format
    // in the key. Sharing the word keeps shader and pipeline in agreement.
    uint32_t format_word; // data format, number format << 6, export format << 13
    vk::Format host_format;
    // Tells ReadChannel how to decode the bytes. It has to fit `host_format`, since nothing
    // derives one from the other.
    TexelChannel channel;
    uint32_t channels;
    const char* pixel_program;
    // The target's channels at the pixel centre (x, y) in NDC.
    std::array<double, 4> (*want)(double x, double y);
    double tolerance; // interpolation noise, in the target's units
};

constexpr uint32_t ColourWord(AmdGpu::DataFormat data, AmdGpu::NumberFormat number,
                              uint32_t export_format) {
    // For 8_8_8_8 unorm with export format 9 this is 10 | 0 << 6 | 9 << 13, the word the tests
    // above write out by hand.
    return static_cast<uint32_t>(data) | static_cast<uint32_t>(number) << 6 | export_format << 13;
}

// Export formats as the colour record numbers them.
constexpr uint32_t kExport32R = 1;
constexpr uint32_t kExport32GR = 2;
constexpr uint32_t kExportFp16 = 4;
constexpr uint32_t kExportUnorm16 = 5;
constexpr uint32_t kExportSnorm16 = 6;
constexpr uint32_t kExportUint16 = 7;
constexpr uint32_t kExport32ABGR = 9;

double UnormOf(double value, double steps) {
    // The result is in stored steps, not in 0 to 1: 0.0625 with 255 steps gives 16, and with 65535
    // steps 4096.
    return std::round(std::clamp(value, 0.0, 1.0) * steps);
}
double SnormOf(double value, double steps) {
    // The scale is the same on both sides of zero: -0.9375 with 32767 steps gives -30719.
    return std::round(std::clamp(value, -1.0, 1.0) * steps);
}
// v_cvt_pkrtz_f16_f32: the half next to the value toward zero (only normal halves and 0 here).
double HalfTowardZero(double value) {
    // A float has 23 mantissa bits and a half has 10, so clearing the low 13 leaves a value a half
    // can hold. The sign is a separate bit, so this moves negative values toward zero too.
    // Anything below the smallest normal half, 2^-14, becomes 0.
    const float single = static_cast<float>(value);
    if (std::abs(single) < 0x1p-14f) {
        return 0.0;
    }
    return std::bit_cast<float>(std::bit_cast<uint32_t>(single) & ~0x1FFFu);
}
// ps_position_integer's x: the position times 2^20, truncated.
double IntegerOf(double value) {
    return std::trunc(value * 1048576.0);
}
// ps_position_uint16's x: the position times 10^6, truncated, its bits' low 16 (what
// v_cvt_pk_u16_u32 keeps).
double Low16Of(double value) {
    // The cast goes through int32_t because converting a negative double straight to an unsigned
    // type is undefined. At 0.1875 the integer is 187500 and the low 16 bits are 56428; at -0.0625
    // it is -62500 and they are 3036.
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(std::trunc(value * 1e6)));
    return bits & 0xFFFF;
}

// Each row pairs a target format with an export format and the pixel program that exports in it.
// `want` lists four values, but only the first `channels` are compared, so the zeros after them
// are padding.
const ExportFormatCase kExportFormats[] = {
    {"8_8_8_8 unorm, four 32-bit channels: clamped to [0, 1], 255 steps",
     ColourWord(AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, kExport32ABGR),
     vk::Format::eR8G8B8A8Unorm, TexelChannel::Unorm8, 4, "ps_position_colour",
     [](double x, double y) {
         return std::array{UnormOf(x, 255), UnormOf(y, 255), 0.0, 255.0};
     },
     1},
    {"16_16_16_16 float, four 16-bit floats, compressed: negatives kept",
     ColourWord(AmdGpu::DataFormat::Format16_16_16_16, AmdGpu::NumberFormat::Float,
                kExportFp16),
     vk::Format::eR16G16B16A16Sfloat, TexelChannel::Half, 4, "ps_position_compressed",
     [](double x, double y) {
         // Negative positions stay negative, unlike in the unorm rows. Halves just below 1 are
         // 2^-11 apart, so the tolerance given below allows about two steps.
         return std::array{HalfTowardZero(x), HalfTowardZero(y), 0.0, 1.0};
     },
     1e-3},
    {"32_32_32_32 float, four 32-bit channels",
     ColourWord(AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float,
                kExport32ABGR),
     vk::Format::eR32G32B32A32Sfloat, TexelChannel::Float32, 4, "ps_position_colour",
     [](double x, double y) { return std::array{x, y, 0.0, 1.0}; }, 1e-5},
    {"32_32 float, two 32-bit channels (x, y)",
     ColourWord(AmdGpu::DataFormat::Format32_32, AmdGpu::NumberFormat::Float, kExport32GR),
     vk::Format::eR32G32Sfloat, TexelChannel::Float32, 2, "ps_position_colour",
     [](double x, double y) { return std::array{x, y, 0.0, 0.0}; }, 1e-5},
    {"16_16 unorm, four 16-bit unorm, compressed: 65535 steps",
     ColourWord(AmdGpu::DataFormat::Format16_16, AmdGpu::NumberFormat::Unorm, kExportUnorm16),
     vk::Format::eR16G16Unorm, TexelChannel::Unorm16, 2, "ps_position_unorm16",
     [](double x, double y) {
         return std::array{UnormOf(x, 65535), UnormOf(y, 65535), 0.0, 0.0};
     },
     1},
    {"16_16 snorm, four 16-bit snorm, compressed: 32767 steps each side",
     ColourWord(AmdGpu::DataFormat::Format16_16, AmdGpu::NumberFormat::Snorm, kExportSnorm16),
     vk::Format::eR16G16Snorm, TexelChannel::Snorm16, 2, "ps_position_snorm16",
     [](double x, double y) {
         return std::array{SnormOf(x, 32767), SnormOf(y, 32767), 0.0, 0.0};
     },
     1},
    {"16_16 uint, two 16-bit uint pairs, compressed: values past 0xFFFF keep their low 16 bits",
     ColourWord(AmdGpu::DataFormat::Format16_16, AmdGpu::NumberFormat::Uint, kExportUint16),
     vk::Format::eR16G16Uint, TexelChannel::Uint16, 2, "ps_position_uint16",
     [](double x, double y) { return std::array{Low16Of(x), Low16Of(y), 0.0, 0.0}; }, 1},
    {"32 sint, one 32-bit channel: the integer unconverted, sign and high bits kept",
     ColourWord(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Sint, kExport32R),
     vk::Format::eR32Sint, TexelChannel::Sint32, 1, "ps_position_integer",
     [](double x, double) { return std::array{IntegerOf(x), 0.0, 0.0, 0.0}; }, 1},
    {"32 uint, one 32-bit channel: the integer's bits unconverted",
     ColourWord(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint, kExport32R),
     vk::Format::eR32Uint, TexelChannel::Uint32, 1, "ps_position_integer",
     [](double x, double) {
         // The same integer as in the signed row, read as unsigned: at x = -0.0625 it is -65536,
         // which becomes 4294901760. A double holds each 32-bit integer exactly, so the comparison
         // loses nothing.
         const auto bits = static_cast<uint32_t>(static_cast<int32_t>(IntegerOf(x)));
         return std::array{static_cast<double>(bits), 0.0, 0.0, 0.0};
     },
     1},
};

uint32_t ChannelBytes(TexelChannel channel) {
    // Bytes of one stored channel. Multiplied by the channel count this gives the texel size, for
    // instance 2 * 4 = 8 for the half-float row; the 32-bit kinds fall to the default.
    switch (channel) {
    case TexelChannel::Unorm8: return 1;
    case TexelChannel::Unorm16:
    case TexelChannel::Snorm16:
    case TexelChannel::Uint16:
    case TexelChannel::Half: return 2;
    default: return 4;
    }
}

double HalfToDouble(uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const double mantissa = half & 0x3FF;
    // Exponent 0 marks zero and the subnormals, whose unit is 2^-24. Otherwise the hidden bit adds
    // 1024: for 0x3B80 the exponent is 14 and the mantissa 896, so 1920 * 2^-11 = 0.9375.
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                           : std::ldexp(1024.0 + mantissa, exponent - 25);
    return half & 0x8000 ? -magnitude : magnitude;
}

// One stored channel in the units the rows give.
double ReadChannel(TexelChannel channel, const uint8_t* at) {
    // Copies the bytes out instead of casting the pointer, so the address needs no particular
    // alignment.
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    if (ChannelBytes(channel) == 2) {
        std::memcpy(&u16, at, 2);
    } else if (ChannelBytes(channel) == 4) {
        std::memcpy(&u32, at, 4);
    }
    switch (channel) {
    case TexelChannel::Unorm8: return *at;
    case TexelChannel::Unorm16:
    case TexelChannel::Uint16: return u16;
    // The cast back to signed restores negative steps before widening to double; without it -1
    // would read as 65535.
    case TexelChannel::Snorm16: return static_cast<int16_t>(u16);
    case TexelChannel::Half: return HalfToDouble(u16);
    case TexelChannel::Float32: return std::bit_cast<float>(u32);
    case TexelChannel::Uint32: return u32;
    case TexelChannel::Sint32: return static_cast<int32_t>(u32);
    }
    return 0;
}

TEST_F(GraphicsPipelineGpu, RecompiledExportsDrawEachTargetFormatAsItsExportFormatConverts) {
    GuestArena guest;
    guest.Map();
    const std::vector<uint32_t> fetch_code = ReadPipelineProgram("fetch_position");
    ASSERT_FALSE(fetch_code.empty());
    std::memcpy(guest.Arena(0), fetch_code.data(), fetch_code.size() * 4);
    const uint64_t fetch_address = guest.At(0);
    const Shader::Profile device_profile =
        Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12);
    const vk::Device device = instance->GetDevice();
    // One buffer for all rows, since the vertex format does not change in this test.
    VulkanTest::HostBuffer vertices(instance->GetAllocator(), sizeof(kCorners),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    std::memcpy(vertices.mapped, kCorners.data(), sizeof(kCorners));

    for (const ExportFormatCase& c : kExportFormats) {
        SCOPED_TRACE(c.name);
        std::array<uint32_t, 16> vs_user_data{};
        vs_user_data[2] = static_cast<uint32_t>(fetch_address);
        vs_user_data[3] = static_cast<uint32_t>(fetch_address >> 32);
        vs_user_data[9] = 8u << 16;
        vs_user_data[10] = 3;
        vs_user_data[11] = 11u << 15 | 7u << 12 | 0x22C; // 32_32 float, (x, y, 0, 1)
        std::array<uint32_t, 16> ps_user_data{};
        const std::vector<uint32_t> vs_code = ReadPipelineProgram("vs_position_param");
        const std::vector<uint32_t> ps_code = ReadPipelineProgram(c.pixel_program);
        ASSERT_FALSE(ps_code.empty());
        Shader::Info vs{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                        {vs_user_data.data(), vs_code, 0x1111}};
        Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                        {ps_user_data.data(), ps_code, 0x2222}};
        Shader::RuntimeInfo vs_runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
        vs_runtime.program_resources.raw = 16u << 16;
        Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
        ps_runtime.fs_info.input_addr = 2; // the smooth centre pair in v0-v1
        ps_runtime.fs_info.input_enable = 2;
        ps_runtime.fs_info.num_inputs = 1;
        ps_runtime.fs_info.num_samples = 1;
        ps_runtime.fs_info.color_buffers[0].record_lo = c.format_word;
        const vk::ShaderModule vs_module = CompileStage(vs_code, vs, vs_runtime, device_profile);
        const vk::ShaderModule ps_module = CompileStage(ps_code, ps, ps_runtime, device_profile);
        // The mask for MRT0 alone, the target each of these pixel programs exports to.
        EXPECT_EQ(ps.exported_targets, 1u);
        const std::optional<Shader::ParsedFetchShader> fetch = Shader::ParseFetchShader(vs);
        ASSERT_TRUE(fetch);

        Vulkan::GraphicsPipelineKey key = TriangleKey();
        // Must be the same word as in the colour record above: the shader converts for it and the
        // pipeline creates its attachment format from it.
        key.color_targets[0].format = c.format_word;
        Vulkan::GraphicsPipeline::StageInfos infos{};
        infos[0] = &ps;
        infos[3] = &vs;
        Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
        runtimes[0] = ps_runtime;
        runtimes[3] = vs_runtime;
        Vulkan::GraphicsPipeline::StageModules modules{};
        modules[0] = ps_module;
        modules[3] = vs_module;
        const uint32_t texel_bytes = ChannelBytes(c.channel) * c.channels;
        std::vector<uint8_t> bytes;
        {
            const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, device_profile,
                                                    key, vk::PipelineCache{}, infos, runtimes,
                                                    fetch, modules, record, false, &facts);
            bytes = Draw(pipeline, facts, c.host_format, texel_bytes, vertices.buffer);
        }
        device.destroyShaderModule(vs_module);
        device.destroyShaderModule(ps_module);
        // Stops the test when the target could not be created and the vector is empty, before the
        // loops below index into it.
        ASSERT_EQ(bytes.size(), size_t{kSize} * kSize * texel_bytes);

        size_t covered = 0;
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const int cover = Coverage(x, y);
                if (cover < 0) {
                    continue;
                }
                covered += cover;
                // Outside the triangle all channels are expected to be zero, because this Draw
                // clears the target to zero bits in each format.
                const std::array<double, 4> want =
                    cover ? c.want((2.0 * x + 1.0) / kSize - 1.0, (2.0 * y + 1.0) / kSize - 1.0)
                          : std::array<double, 4>{};
                // Rows are packed without padding, so the offset is just the pixel number times
                // the texel size.
                const uint8_t* texel = bytes.data() + (y * kSize + x) * texel_bytes;
                for (uint32_t k = 0; k < c.channels; ++k) {
                    EXPECT_NEAR(ReadChannel(c.channel, texel + k * ChannelBytes(c.channel)),
                                want[k], c.tolerance)
                        << "pixel " << x << "," << y << " channel " << k;
                }
            }
        }
        EXPECT_GT(covered, 60u);
    }
    guest.Unmap();
}

} // namespace
} // namespace PipelineCacheTest

namespace PipelineCacheTest {
namespace {

// User clip planes on lavapipe: the recompiled vertex shader reads the planes from the plane
// buffer and either hands the distances to the host's clipping or, with clip-distance
// emulation, passes them to the fragment stage, where the game's pixel shader (with the
// injected discards) or the generated discard shader drops what a negative distance clips.
// Plane 0 keeps x >= 0; plane 2 keeps y >= -0.5 on the host, and is NaN under emulation,
// which must keep everything.
struct ClipPlaneCase {
    const char* name;
    // Decides two things that must agree: whether the vertex stage passes the distances on, and
    // whether the fragment side is told to discard by them.
    bool emulate;
    bool pixel_shader; // else the generated discard shader, and depth is what is read back
    // Plane (a, b, c, d) keeps points where a x + b y + c z + d w is not negative. {0, 1, 0, 0.5}
    // with w = 1 gives y + 0.5. A NaN distance is not less than zero, so emulation keeps all
    // points.
    std::array<float, 4> plane2;
    bool (*kept)(float x, float y);
};

const ClipPlaneCase kClipPlaneDraws[] = {
    {"host clip distances", false, true, {0, 1, 0, 0.5f},
     [](float x, float y) { return x > 0 && y > -0.5f; }},
    {"emulated: the game's pixel shader discards", true, true,
     {std::nanf(""), 0, 0, 0}, [](float x, float) { return x > 0; }},
    {"emulated: the generated discard shader, depth only", true, false,
     {std::nanf(""), 0, 0, 0}, [](float x, float) { return x > 0; }},
};

TEST_F(GraphicsPipelineGpu, UserClipPlanesClipHalfTheTriangle) {
    GuestArena guest;
    guest.Map();
    const std::vector<uint32_t> fetch_code = ReadPipelineProgram("fetch_position");
    std::memcpy(guest.Arena(0), fetch_code.data(), fetch_code.size() * 4);
    const uint64_t fetch_address = guest.At(0);
    const Shader::Profile device_profile =
        Shader::MakeProfile(Vulkan::CollectHostDeviceFacts(*instance), 12);
    const vk::Device device = instance->GetDevice();
    std::array<uint32_t, 16> vs_user_data{};
    vs_user_data[2] = static_cast<uint32_t>(fetch_address);
    vs_user_data[3] = static_cast<uint32_t>(fetch_address >> 32);
    vs_user_data[9] = 8u << 16;
    vs_user_data[10] = 3;
    vs_user_data[11] = 11u << 15 | 7u << 12 | 0x22C; // 32_32 float, (x, y, 0, 1)
    std::array<uint32_t, 16> ps_user_data{};
    const std::vector<uint32_t> vs_code = ReadPipelineProgram("vs_position_param");
    const std::vector<uint32_t> ps_code = ReadPipelineProgram("ps_position_colour");
    VulkanTest::HostBuffer vertices(instance->GetAllocator(), sizeof(kCorners),
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    std::memcpy(vertices.mapped, kCorners.data(), sizeof(kCorners));
    // Room for six planes of four floats, 96 bytes, filled anew for each row.
    VulkanTest::HostBuffer planes(instance->GetAllocator(), 6 * 16,
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

    // The depth target of the pipelines without a pixel shader.
    const VkImageCreateInfo depth_info = VulkanTest::Image2DInfo(
        vk::Format::eD32Sfloat, kSize, kSize,
        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
    VkImage raw_depth = VK_NULL_HANDLE;
    VmaAllocation depth_allocation = nullptr;
    ASSERT_EQ(vmaCreateImage(instance->GetAllocator(), &depth_info, &alloc, &raw_depth,
                             &depth_allocation, nullptr),
              VK_SUCCESS);
    const vk::Image depth_image = raw_depth;
    const vk::ImageView depth_view =
        device
            .createImageView({.image = depth_image,
                              .viewType = vk::ImageViewType::e2D,
                              .format = vk::Format::eD32Sfloat,
                              .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}})
            .value;

    for (const ClipPlaneCase& c : kClipPlaneDraws) {
        SCOPED_TRACE(c.name);
        // Planes 1 and 3 are not enabled and hold values that would cut away most of the triangle:
        // their distance is -1 - x - y, negative wherever x + y is above -1. If the shader applied
        // planes regardless of the enable bits, the picture would show it.
        const std::array<std::array<float, 4>, 6> plane_values = {
            {{1, 0, 0, 0}, {-1, -1, -1, -1}, c.plane2, {-1, -1, -1, -1}, {}, {}}};
        std::memcpy(planes.mapped, plane_values.data(), sizeof(plane_values));
        Shader::Info vs{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                        {vs_user_data.data(), vs_code, 0x1111}};
        Shader::Info ps{Shader::HwStage::Pixel, Shader::SwStage::Fragment,
                        {ps_user_data.data(), ps_code, 0x2222}};
        Shader::RuntimeInfo vs_runtime{Shader::SwStage::Vertex, Shader::HwStage::Vertex};
        vs_runtime.program_resources.raw = 16u << 16;
        // Bits 0 and 2 switch on planes 0 and 2.
        vs_runtime.hw_vs_info.clip_plane_enables = 0b000101;
        Shader::RuntimeInfo ps_runtime{Shader::SwStage::Fragment, Shader::HwStage::Pixel};
        ps_runtime.fs_info.input_addr = 2;
        ps_runtime.fs_info.input_enable = 2;
        ps_runtime.fs_info.num_inputs = 1;
        ps_runtime.fs_info.num_samples = 1;
        ps_runtime.fs_info.color_buffers[0].record_lo = 10 | 9u << 13;
        ps_runtime.fs_info.emulate_clip_distances = c.emulate ? 1 : 0;
        // The vertex stage emulates on the devices the pipeline cache emulates for.
        Shader::Profile vs_profile = device_profile;
        // This flag on the vertex side and emulate_clip_distances on the fragment side are two
        // halves of one choice. With just one of them set, distances would be passed on unused or
        // expected and not supplied.
        vs_profile.is_nvidia = c.emulate;
        const vk::ShaderModule vs_module = CompileStage(vs_code, vs, vs_runtime, vs_profile);
        const vk::ShaderModule ps_module =
            c.pixel_shader ? CompileStage(ps_code, ps, ps_runtime, device_profile)
                           : vk::ShaderModule{};
        // The plane buffer must be the stage's only buffer, since the test binds a single
        // descriptor at 0. The assertion also guards the access to the first element in the next
        // check.
        ASSERT_EQ(vs.buffers.size(), 1u);
        EXPECT_EQ(vs.buffers[0].buffer_kind, Shader::BufferKind::UserClipPlanes);
        const std::optional<Shader::ParsedFetchShader> fetch = Shader::ParseFetchShader(vs);
        ASSERT_TRUE(fetch);

        Vulkan::GraphicsPipeline::StageInfos infos{};
        infos[0] = c.pixel_shader ? &ps : nullptr;
        infos[3] = &vs;
        Vulkan::GraphicsPipeline::StageRuntimeInfos runtimes{};
        // Set even when the row has no pixel shader, because the emulation flag in it is what asks
        // the pipeline for a generated discard stage.
        runtimes[0] = ps_runtime;
        runtimes[3] = vs_runtime;
        Vulkan::GraphicsPipeline::StageModules modules{};
        modules[0] = ps_module;
        modules[3] = vs_module;
        Vulkan::GraphicsPipelineKey key = TriangleKey();
        // Turns the key into a depth-only one. All traces of the colour target and the fragment
        // hash have to go, so that the pipeline matches a pass without colour attachments.
        if (!c.pixel_shader) {
            key.stage_hashes[0] = 0;
            key.color_attachment_count = 0;
            key.color_targets[0] = {};
            key.write_masks[0] = 0;
            key.cb_shader_mask = 0;
            key.depth_word = 3; // 32-bit float depth
        }
        const vk::DescriptorBufferInfo plane_buffer{planes.buffer, 0, VK_WHOLE_SIZE};
        draw_writes.clear();
        // Holds a pointer to the local `plane_buffer`, so the list must be emptied before this
        // iteration ends. DrawOnce and DrawDepthOnly both bind from it.
        draw_writes.push_back({.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &plane_buffer});
        // Without the reset, discard words left by one row could satisfy or break the check in
        // another.
        record = {};
        Picture picture;
        std::vector<float> depth(kSize * kSize);
        {
            const Vulkan::GraphicsPipeline pipeline(*instance, *scheduler, *heap, device_profile,
                                                    key, vk::PipelineCache{}, infos, runtimes,
                                                    fetch, modules, record, false, &facts);
            // A discard stage is generated exactly for the row without a pixel shader; in the
            // others the game's own shader does the discarding or the host clips.
            EXPECT_EQ(record.discard_spirv.empty(), c.pixel_shader);
            if (c.pixel_shader) {
                picture = Draw(pipeline, {}, facts, {0, 0, 0, 0}, {}, vertices.buffer);
            } else {
                // The picture stays empty in this branch. The result is 256 floats in the readback
                // buffer, copied into `depth` below.
                DrawDepthOnly(pipeline, depth_image, depth_view, vertices.buffer);
                const std::vector<uint32_t> words = readback->Words();
                std::memcpy(depth.data(), words.data(), depth.size() * 4);
            }
        }
        draw_writes.clear();
        device.destroyShaderModule(vs_module);
        if (ps_module) {
            device.destroyShaderModule(ps_module);
        }

        // Kept pixels carry the colour of their centre (or the triangle's depth); the
        // others the clear values. No pixel centre lies on a plane.
        size_t kept = 0, dropped = 0;
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const int cover = Coverage(x, y);
                if (cover < 0) {
                    continue;
                }
                const float fx = (2.0f * x + 1.0f) / kSize - 1.0f;
                const float fy = (2.0f * y + 1.0f) / kSize - 1.0f;
                // A pixel must be covered by the triangle and pass the row's planes. Uncovered
                // pixels also expect the clear value but count as neither kept nor dropped.
                const bool keep = cover == 1 && c.kept(fx, fy);
                kept += keep;
                dropped += cover == 1 && !keep;
                if (c.pixel_shader) {
                    const Rgba want = keep ? PositionColour(fx, fy) : Rgba{0, 0, 0, 0};
                    for (int k = 0; k < 4; ++k) {
                        EXPECT_NEAR(picture[y * kSize + x][k], want[k], 1)
                            << "pixel " << x << "," << y << " channel " << k;
                    }
                } else {
                    // z 0 in a -w..w clip space lands at 0.5.
                    EXPECT_EQ(depth[y * kSize + x], keep ? 0.5f : 1.0f)
                        << "pixel " << x << "," << y;
                }
            }
        }
        // Both counts need a minimum: a test in which nothing was clipped, or everything was,
        // would otherwise pass without showing that the planes work.
        EXPECT_GT(kept, 10u);
        EXPECT_GT(dropped, 20u);
    }
    // Shared by the rows, so released after the loop; each draw into it has been waited for by
    // then.
    device.destroyImageView(depth_view);
    vmaDestroyImage(instance->GetAllocator(), depth_image, depth_allocation);
    guest.Unmap();
}

} // namespace
} // namespace PipelineCacheTest
