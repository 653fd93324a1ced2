// The pipeline base on lavapipe with the validation layer: a draw's push constants and
// descriptors through push descriptors (direct and deferred recording) and committed sets, the
// stage masks and bind points, and the debug name.
#include <memory>
#include <numeric>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/pipeline_cache/stand_in_recompiler.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace PipelineCacheTest {
namespace {

// Runs a pipeline's BindResources against a real driver and checks both the commands it records
// and what the shader reads. The fixture swaps three entry points of the default Vulkan dispatcher
// for wrappers that note their arguments in g_seen and then forward to the driver. A test builds a
// scheduler, a descriptor heap and a TestPipeline, binds a list of writes with push data, and
// calls Finish before it looks at g_seen or the buffers. The debug name test records nothing and
// reads just the stage array. Because g_seen outlives each test, it is cleared before every group
// of checks.
constexpr uint32_t kWords = 4; // one workgroup of the doubling module

// What the recorded commands asked of the driver.
struct SeenCommands {
    std::vector<VkShaderStageFlags> push_constant_stages;
    // Holds one entry per call, in step with push_constant_stages, so the two lists can be read
    // side by side.
    std::vector<uint32_t> push_constant_first_word;
    std::vector<VkPipelineBindPoint> push_descriptor_points;
    std::vector<VkPipelineBindPoint> bind_set_points;
    // Grows by the number of sets in each call, while bind_set_points grows by one, so the two
    // match in length as long as each bind passes a single set.
    std::vector<VkDescriptorSet> bound_sets;
};
// Global because the wrappers are plain function pointers and have no object to reach. There is no
// lock, so tests read it after Finish.
SeenCommands g_seen;
PFN_vkCmdPushConstants g_real_push_constants = nullptr;
PFN_vkCmdPushDescriptorSetKHR g_real_push_descriptors = nullptr;
PFN_vkCmdBindDescriptorSets g_real_bind_sets = nullptr;

VKAPI_ATTR void VKAPI_CALL SeePushConstants(VkCommandBuffer cmd, VkPipelineLayout layout,
                                            VkShaderStageFlags stages, uint32_t offset,
                                            uint32_t size, const void* values) {
    g_seen.push_constant_stages.push_back(stages);
    // Reads 32 bits from the start of the caller's data, whatever the offset, so the push must be
    // at least four bytes long.
    g_seen.push_constant_first_word.push_back(*static_cast<const uint32_t*>(values));
    g_real_push_constants(cmd, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL SeePushDescriptors(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                              VkPipelineLayout layout, uint32_t set,
                                              uint32_t count, const VkWriteDescriptorSet* writes) {
    g_seen.push_descriptor_points.push_back(point);
    g_real_push_descriptors(cmd, point, layout, set, count, writes);
}
VKAPI_ATTR void VKAPI_CALL SeeBindSets(VkCommandBuffer cmd, VkPipelineBindPoint point,
                                       VkPipelineLayout layout, uint32_t first, uint32_t count,
                                       const VkDescriptorSet* sets, uint32_t dynamic_count,
                                       const uint32_t* dynamic_offsets) {
    g_seen.bind_set_points.push_back(point);
    // Keeps the handles themselves, so that a test can tell whether two binds used the same set.
    g_seen.bound_sets.insert(g_seen.bound_sets.end(), sets, sets + count);
    g_real_bind_sets(cmd, point, layout, first, count, sets, dynamic_count, dynamic_offsets);
}

// A pipeline over one storage buffer at binding 0: a compute pipeline running the doubling
// module, or a graphics layout without a pipeline (its commands need none).
class TestPipeline final : public Vulkan::Pipeline {
public:
    TestPipeline(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                 Vulkan::DescriptorHeap& heap, const Shader::Profile& profile_, bool compute,
                 bool push, std::array<const Shader::Info*, Vulkan::kPipelineStages> infos = {})
        : Pipeline(instance_, scheduler_, heap, profile_, {}, compute) {
        // The base keeps pointers, so each Info must outlive the pipeline. Tests that don't look
        // at the name leave every entry null.
        stages = infos;
        const vk::Device device = instance.GetDevice();
        // The mask 0x1F joins the vertex (0x1), tessellation control (0x2), tessellation
        // evaluation (0x4), geometry (0x8) and fragment (0x10) bits; compute is 0x20. The binding
        // and the push constant range share it, and Vulkan requires a push to name every stage of
        // the range it touches, so a push with a narrower mask breaks the API's rules.
        const vk::ShaderStageFlags stage_mask =
            compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute}
                    : vk::ShaderStageFlags{0x1F};
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = stage_mask,
        };
        // Vulkan accepts pushed descriptors only for a set layout made with this flag, and such a
        // layout can't be used to allocate a set. The flag and uses_push_descriptors must
        // therefore change together.
        const vk::DescriptorSetLayoutCreateInfo set_info{
            .flags = push ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                          : vk::DescriptorSetLayoutCreateFlags{},
            .bindingCount = 1,
            .pBindings = &binding,
        };
        desc_layout = device.createDescriptorSetLayout(set_info).value;
        uses_push_descriptors = push;
        // The range covers 120 bytes from offset 0, within the 128 bytes that every Vulkan
        // implementation offers.
        const vk::PushConstantRange range{.stageFlags = stage_mask, .offset = 0, .size = 120};
        const vk::PipelineLayoutCreateInfo layout_info{
            .setLayoutCount = 1,
            .pSetLayouts = &desc_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        };
        pipeline_layout = device.createPipelineLayout(layout_info).value;
        // Push constants and descriptors are recorded against a layout, so the graphics kind is
        // complete here. Its pipeline is never created and must not be bound or drawn with.
        if (!compute) {
            return;
        }
        const std::vector<uint32_t> code = BuildDoublingModule();
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        const vk::ComputePipelineCreateInfo info{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                      .module = module,
                      .pName = "main"},
            .layout = pipeline_layout,
        };
        pipeline = device.createComputePipeline({}, info).value;
        // A shader module is needed only while the pipeline is being created, so it can go at
        // once.
        device.destroyShaderModule(module);
    }
};

class PipelineBase : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Swallows what creating the instance prints, to keep it out of the test log; the captured
        // text is dropped.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        g_seen = {};
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The driver's pointers must be saved before the wrappers go in. Saved afterwards, each
        // would point to its own wrapper, which would then call itself without end.
        g_real_push_constants = dispatcher.vkCmdPushConstants;
        g_real_push_descriptors = dispatcher.vkCmdPushDescriptorSetKHR;
        g_real_bind_sets = dispatcher.vkCmdBindDescriptorSets;
        dispatcher.vkCmdPushConstants = SeePushConstants;
        dispatcher.vkCmdPushDescriptorSetKHR = SeePushDescriptors;
        dispatcher.vkCmdBindDescriptorSets = SeeBindSets;
    }
    void TearDownOnLavapipe() override {
        // Puts the driver's pointers back while the instance still exists, so that no wrapper
        // stays in the shared dispatcher after the test.
        auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
        dispatcher.vkCmdPushConstants = g_real_push_constants;
        dispatcher.vkCmdPushDescriptorSetKHR = g_real_push_descriptors;
        dispatcher.vkCmdBindDescriptorSets = g_real_bind_sets;
        instance.reset();
        // Checked after the instance is gone, so that messages raised while it is destroyed count
        // as well.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Makes a 16-byte storage buffer of consecutive words: Buffer(10) holds 10, 11, 12, 13. Its
    // memory comes from the instance's allocator, so it must be released before TearDownOnLavapipe
    // resets the instance; the tests hold it in locals for that reason.
    std::unique_ptr<VulkanTest::HostBuffer> Buffer(uint32_t first) {
        auto buffer = std::make_unique<VulkanTest::HostBuffer>(
            instance->GetAllocator(), kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        std::vector<uint32_t> words(kWords);
        std::iota(words.begin(), words.end(), first);
        std::memcpy(buffer->mapped, words.data(), kWords * 4);
        return buffer;
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    Shader::Profile profile{};
};

// The words that Buffer(first) should hold after one dispatch: Doubled(10) is 20, 22, 24, 26.
std::vector<uint32_t> Doubled(uint32_t first) {
    std::vector<uint32_t> words(kWords);
    for (uint32_t i = 0; i < kWords; ++i) {
        words[i] = 2 * (first + i);
    }
    return words;
}

TEST_F(PipelineBase, ShaderReadsTheBuffersTheListNamedAtTheCall) {
    struct Case {
        const char* name;
        bool deferred;
        bool push;
    };
    const Case cases[] = {
        {"push descriptors, deferred recording", true, true},
        {"push descriptors, direct recording", false, true},
        {"descriptor set, deferred recording", true, false},
        {"descriptor set, direct recording", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen = {};
        // The order of these locals matters: the heap takes the scheduler's semaphore and the
        // pipeline refers to both, so they must be destroyed in reverse. The buffers go first,
        // which is fine once Finish has returned.
        Vulkan::Scheduler scheduler(*instance, c.deferred);
        Vulkan::DescriptorHeap heap(*instance, scheduler.GetMasterSemaphore(),
                                    std::array{vk::DescriptorPoolSize{
                                        vk::DescriptorType::eStorageBuffer, 8}},
                                    4);
        TestPipeline pipeline(*instance, scheduler, heap, profile, true, c.push);
        const auto first = Buffer(10);
        const auto second = Buffer(100);
        // The write stores a pointer to this object, which lets the test change the object after
        // the bind and see whether the recorded work still depends on it.
        auto info = std::make_unique<vk::DescriptorBufferInfo>(
            vk::DescriptorBufferInfo{first->buffer, 0, VK_WHOLE_SIZE});
        Vulkan::DescriptorWrites writes;
        writes.push_back({.dstBinding = 0,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = info.get()});
        Shader::PushData push{};
        push.ud_regs[0] = 0x5EED;
        pipeline.BindResources(writes, push);
        // The caller's list is read only: a built set is filled from a copy of it.
        EXPECT_FALSE(writes[0].dstSet);
        // The caller reuses everything at once: another buffer, a cleared list.
        *info = vk::DescriptorBufferInfo{second->buffer, 0, VK_WHOLE_SIZE};
        writes.clear();
        push.ud_regs[0] = 0;
        const vk::Pipeline handle = pipeline.Handle();
        // The handle is captured by value because a deferred recording may run the lambda later.
        // Descriptors and constants were recorded before this pipeline bind, and they stay valid
        // across it because the pipeline was created with the same layout.
        scheduler.Record([handle](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
            cmd.dispatch(1, 1, 1);
        });
        scheduler.Finish();
        // If a recording followed the caller's pointer later, the dispatch would find the second
        // buffer: that one would become 200, 202, 204, 206, and the first would stay at 10 to 13.
        EXPECT_EQ(first->Words(), Doubled(10));
        EXPECT_EQ(second->Words(), std::vector<uint32_t>({100, 101, 102, 103}));
        EXPECT_THAT(g_seen.push_constant_stages, testing::ElementsAre(VK_SHADER_STAGE_COMPUTE_BIT));
        // PushData begins with xoffset, as the next test shows, and not with ud_regs, so the first
        // word is zero here.
        EXPECT_THAT(g_seen.push_constant_first_word, testing::ElementsAre(0u));
        const std::vector<VkPipelineBindPoint> compute{VK_PIPELINE_BIND_POINT_COMPUTE};
        const std::vector<VkPipelineBindPoint> none;
        EXPECT_EQ(g_seen.push_descriptor_points, c.push ? compute : none);
        EXPECT_EQ(g_seen.bind_set_points, c.push ? none : compute);
    }
}

TEST_F(PipelineBase, PushConstantsAndBindPointsByKind) {
    struct Case {
        const char* name;
        bool compute;
        bool push;
        bool empty;
        VkShaderStageFlags stages;
        VkPipelineBindPoint point;
    };
    // The rows with an empty list expect the push constants all the same, but no descriptor
    // command of either kind.
    const Case cases[] = {
        {"compute, pushed", true, true, false, 0x20, VK_PIPELINE_BIND_POINT_COMPUTE},
        {"graphics, pushed", false, true, false, 0x1F, VK_PIPELINE_BIND_POINT_GRAPHICS},
        {"graphics, set", false, false, false, 0x1F, VK_PIPELINE_BIND_POINT_GRAPHICS},
        {"graphics, empty list", false, true, true, 0x1F, VK_PIPELINE_BIND_POINT_GRAPHICS},
        {"compute, empty list", true, false, true, 0x20, VK_PIPELINE_BIND_POINT_COMPUTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen = {};
        Vulkan::Scheduler scheduler(*instance, true);
        Vulkan::DescriptorHeap heap(*instance, scheduler.GetMasterSemaphore(),
                                    std::array{vk::DescriptorPoolSize{
                                        vk::DescriptorType::eStorageBuffer, 8}},
                                    4);
        TestPipeline pipeline(*instance, scheduler, heap, profile, c.compute, c.push);
        const auto buffer = Buffer(1);
        const vk::DescriptorBufferInfo info{buffer->buffer, 0, VK_WHOLE_SIZE};
        Vulkan::DescriptorWrites writes;
        if (!c.empty) {
            writes.push_back({.dstBinding = 0,
                              .descriptorCount = 1,
                              .descriptorType = vk::DescriptorType::eStorageBuffer,
                              .pBufferInfo = &info});
        }
        Shader::PushData push{};
        // xoffset is the first member, so 1.0f arrives as the first word with the float's bit
        // pattern, 0x3F800000.
        push.xoffset = 1.0f;
        pipeline.BindResources(writes, push);
        scheduler.Finish();
        EXPECT_THAT(g_seen.push_constant_stages, testing::ElementsAre(c.stages));
        EXPECT_THAT(g_seen.push_constant_first_word, testing::ElementsAre(0x3F800000u));
        // At most one of the two counts is 1. For "graphics, set" pushed is 0 and bound is 1; for
        // an empty list both are 0, and the loops below check nothing.
        const size_t pushed = c.empty || !c.push ? 0 : 1;
        const size_t bound = c.empty || c.push ? 0 : 1;
        ASSERT_EQ(g_seen.push_descriptor_points.size(), pushed);
        ASSERT_EQ(g_seen.bind_set_points.size(), bound);
        for (const VkPipelineBindPoint point : g_seen.push_descriptor_points) {
            EXPECT_EQ(point, c.point);
        }
        for (const VkPipelineBindPoint point : g_seen.bind_set_points) {
            EXPECT_EQ(point, c.point);
        }
    }
}

// A graphics pipeline that binds built sets builds one per distinct list of descriptors in a
// command buffer and binds it again where the list repeats; the next command buffer builds anew,
// filling a set of the last one again once the GPU is done with it.
TEST_F(PipelineBase, GraphicsSetsThatRepeatInACommandBufferAreBoundAgainNotBuilt) {
    g_seen = {};
    Vulkan::Scheduler scheduler(*instance, true);
    Vulkan::DescriptorHeap heap(*instance, scheduler.GetMasterSemaphore(),
                                std::array{vk::DescriptorPoolSize{
                                    vk::DescriptorType::eStorageBuffer, 16}},
                                16);
    TestPipeline pipeline(*instance, scheduler, heap, profile, false, false);
    const auto a = Buffer(1);
    const auto b = Buffer(2);
    // Every write points to this one variable, so the address is the same for both buffers. A
    // repeated list can be recognised only by the descriptor's contents.
    vk::DescriptorBufferInfo info{};
    const auto bind = [&](const VulkanTest::HostBuffer& buffer) {
        info = vk::DescriptorBufferInfo{buffer.buffer, 0, VK_WHOLE_SIZE};
        Vulkan::DescriptorWrites writes;
        writes.push_back({.dstBinding = 0,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &info});
        pipeline.BindResources(writes, Shader::PushData{});
    };
    bind(*a);
    bind(*b);
    bind(*a);
    bind(*a); // still bound: nothing recorded
    bind(*b);
    scheduler.Finish();
    bind(*a);
    scheduler.Finish();
    // Six binds give five commands, for a, b, a, b and, after Finish, a; the fourth call adds
    // none.
    ASSERT_EQ(g_seen.bound_sets.size(), 5u);
    EXPECT_TRUE(g_seen.push_descriptor_points.empty());
    const std::vector<VkDescriptorSet>& sets = g_seen.bound_sets;
    EXPECT_NE(sets[0], sets[1]);
    EXPECT_EQ(sets[2], sets[0]);
    EXPECT_EQ(sets[3], sets[1]);
    // The next command buffer builds again, into a set the GPU is done with.
    EXPECT_TRUE(sets[4] == sets[0] || sets[4] == sets[1]);
    // Built counts the first a, the first b and the a after Finish. Found counts the third, fourth
    // and fifth calls, so the lookup counts a hit even when the set is still bound and no command
    // follows. Reused counts the last build, which refilled an earlier set.
    EXPECT_EQ(heap.Kept().Counts().built, 3u);
    EXPECT_EQ(heap.Kept().Counts().found, 3u);
    EXPECT_EQ(heap.Kept().Counts().reused, 1u);
}

TEST_F(PipelineBase, DebugNameListsStagesInLogicalOrder) {
    Vulkan::Scheduler scheduler(*instance, false);
    Vulkan::DescriptorHeap heap(*instance, scheduler.GetMasterSemaphore(),
                                std::array{vk::DescriptorPoolSize{
                                    vk::DescriptorType::eStorageBuffer, 8}},
                                4);
    Shader::Info vertex;
    vertex.hw_stage = Shader::HwStage::Vertex;
    vertex.pgm_hash = 0x1234;
    Shader::Info fragment;
    fragment.hw_stage = Shader::HwStage::Pixel;
    fragment.pgm_hash = 0xABCDEF0123456789;
    Shader::Info compute;
    compute.hw_stage = Shader::HwStage::Compute;
    compute.pgm_hash = 0x42;
    struct Case {
        std::array<const Shader::Info*, Vulkan::kPipelineStages> stages;
        const char* name;
    };
    // The position in the array sets the order: fragment is at 0, vertex at 3, compute at 5. Null
    // entries are skipped without leaving a comma, and hashes are padded to 16 lower-case hex
    // digits, so 0x42 becomes 0x0000000000000042.
    const Case cases[] = {
        {{&fragment, nullptr, nullptr, &vertex}, "fs_0xabcdef0123456789,vs_0x0000000000001234"},
        {{nullptr, nullptr, nullptr, &vertex}, "vs_0x0000000000001234"},
        {{nullptr, nullptr, nullptr, nullptr, nullptr, &compute}, "cs_0x0000000000000042"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // Every case uses the graphics layout, even the one with a compute stage, so the name
        // follows the stage array and not the kind of pipeline.
        const TestPipeline pipeline(*instance, scheduler, heap, profile, false, true, c.stages);
        EXPECT_EQ(pipeline.GetDebugName(), c.name);
    }
}

} // namespace
} // namespace PipelineCacheTest
