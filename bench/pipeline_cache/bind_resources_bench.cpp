// One draw's bindings per call (push constants and four pushed storage buffers) through
// Vulkan::Pipeline::BindResources with deferred recording, replayed by the recorder thread,
// beside the same two Vulkan commands called directly. Runs on lavapipe.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <vk_mem_alloc.h>

#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

// Per submission: lavapipe faults executing 100,000 pushed sets in one command buffer.
constexpr int kBinds = 10'000;
// Sizes the set layout, the buffer infos and the direct push alike; these must agree, or a push
// would name bindings that the layout lacks.
constexpr uint32_t kBuffers = 4;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        // The Vulkan loader reads this variable when it looks for drivers, so it must be set
        // before the Instance is constructed. The final 1 overrides a value already in the
        // environment, which keeps the run on lavapipe.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

// A graphics layout of four pushed storage buffers; the commands need no pipeline.
class LayoutOnlyPipeline final : public Vulkan::Pipeline {
public:
    // Creates just the two layouts that the bind commands refer to and stores them in members
    // inherited from Pipeline. The set layout comes first because the pipeline layout is built
    // from it.
    LayoutOnlyPipeline(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                       Vulkan::DescriptorHeap& heap, const Shader::Profile& profile_)
        : Pipeline(instance_, scheduler_, heap, profile_, {}, false) {
        const vk::Device device = instance.GetDevice();
        std::array<vk::DescriptorSetLayoutBinding, kBuffers> bindings;
        for (uint32_t i = 0; i < kBuffers; ++i) {
            bindings[i] = {.binding = i,
                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                           .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlags{0x1F}};
        }
        // The push flag is what allows descriptors of this set to be written straight into the
        // command buffer; vkCmdPushDescriptorSetKHR requires a layout created with it.
        desc_layout = device
                          .createDescriptorSetLayout(
                              {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                               .bindingCount = kBuffers,
                               .pBindings = bindings.data()})
                          .value;
        uses_push_descriptors = true;
        // The stage mask and the 120 bytes must match the direct pushConstants call below, since
        // Vulkan requires a push to lie within a declared range and to name its stages. The offset
        // is left at 0. The size stays under the 128 bytes that every Vulkan device supports.
        const vk::PushConstantRange range{.stageFlags = vk::ShaderStageFlags{0x1F}, .size = 120};
        pipeline_layout = device
                              .createPipelineLayout({.setLayoutCount = 1,
                                                     .pSetLayouts = &desc_layout,
                                                     .pushConstantRangeCount = 1,
                                                     .pPushConstantRanges = &range})
                              .value;
    }
};

struct BenchBuffer {
    explicit BenchBuffer(VmaAllocator allocator_) : allocator{allocator_} {
        const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = 256,
                                      .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        // VMA writes a plain C handle, so the buffer is received in a VkBuffer and then stored in
        // the C++ wrapper type.
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(allocator, &info, &alloc, &raw, &allocation, nullptr);
        buffer = raw;
    }
    ~BenchBuffer() { vmaDestroyBuffer(allocator, buffer, allocation); }
    VmaAllocator allocator;
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
};

// Holds the descriptor writes for one draw. Each write points into infos, so the object must stay
// in place and alive while its writes are being used.
struct DrawBindings {
    BenchBuffer buffer{TheInstance().GetAllocator()};
    std::array<vk::DescriptorBufferInfo, kBuffers> infos;
    Vulkan::DescriptorWrites writes;

    // Rebuilds the four writes from scratch; without the clear, a second call would leave eight.
    // All four bindings refer to the same 256-byte buffer. Both benchmarks call this inside their
    // timed loops, so its cost is in both figures and cancels out when they are compared.
    void Fill() {
        writes.clear();
        for (uint32_t i = 0; i < kBuffers; ++i) {
            infos[i] = vk::DescriptorBufferInfo{buffer.buffer, 0, VK_WHOLE_SIZE};
            writes.push_back({.dstBinding = i,
                              .descriptorCount = 1,
                              .descriptorType = vk::DescriptorType::eStorageBuffer,
                              .pBufferInfo = &infos[i]});
        }
    }
};

// Each iteration binds kBinds draws through the deferred scheduler, waits for the recorder thread,
// then submits with the clock stopped. Construction order matters: the heap takes the scheduler's
// semaphore, and the pipeline takes both.
void BM_BindResourcesDeferred(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::DescriptorHeap heap(instance, scheduler.GetMasterSemaphore(),
                                std::array{vk::DescriptorPoolSize{
                                    vk::DescriptorType::eStorageBuffer, 8}},
                                4);
    const Shader::Profile profile{};
    const LayoutOnlyPipeline pipeline(instance, scheduler, heap, profile);
    DrawBindings draw;
    const Shader::PushData push{};
    for (auto _ : state) {
        for (int i = 0; i < kBinds; ++i) {
            draw.Fill();
            pipeline.BindResources(draw.writes, push);
            // Called after each bind, so the cost of dispatching is counted per draw.
            scheduler.DispatchChunks(false);
        }
        // Waiting inside the timed part counts the recorder's replay as well; without it the
        // figure would cover little more than queueing the work.
        scheduler.WaitRecorderIdle();
        // Submission and lavapipe's execution are not what is being compared, so they run untimed.
        // Finishing on every pass also limits each submission to 10,000 binds.
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    // kIsRate divides the draw count by the elapsed seconds and kInvert takes the reciprocal,
    // giving seconds per draw. With 5 iterations there are 50,000 draws; if they took 0.05 s, the
    // rate is 1,000,000 per second and the counter is 0.000001 s, or 1,000 ns.
    state.counters["ns/draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBinds,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is needed because the recorder works on another thread, whose CPU time would not be
// charged to this one.
BENCHMARK(BM_BindResourcesDeferred)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The reference: the same two commands straight into the command buffer.
void BM_DirectPushCommands(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, false);
    Vulkan::DescriptorHeap heap(instance, scheduler.GetMasterSemaphore(),
                                std::array{vk::DescriptorPoolSize{
                                    vk::DescriptorType::eStorageBuffer, 8}},
                                4);
    const Shader::Profile profile{};
    const LayoutOnlyPipeline pipeline(instance, scheduler, heap, profile);
    DrawBindings draw;
    const Shader::PushData push{};
    for (auto _ : state) {
        // Fetched again on each pass, because the Finish of the previous pass has submitted the
        // earlier commands.
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        for (int i = 0; i < kBinds; ++i) {
            draw.Fill();
            cmd.pushConstants(pipeline.GetLayout(), vk::ShaderStageFlags{0x1F}, 0, 120, &push);
            // The writes name no destination set, which push descriptors ignore; the set number 0
            // passed here selects the layout's only set.
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline.GetLayout(), 0,
                                     kBuffers, draw.writes.data());
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.counters["ns/draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBinds,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectPushCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
