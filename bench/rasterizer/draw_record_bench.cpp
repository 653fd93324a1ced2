// The recording thread's cost per steady-state draw through Rasterizer::Draw (the same pipeline
// and targets every draw, two vertex streams, two textures, the memos hitting), beside two loops
// on the same lavapipe device in the same run. Each loop re-records a reset command buffer whose
// memory lavapipe already holds (a first fill is mostly page faults, over ten times slower): the
// bare vkCmdBindPipeline + vkCmdDraw pair, and the Vulkan calls of one recorded draw (vertex
// input and buffers, pushed descriptors and constants, pipeline, draw). Each row also counts the
// Vulkan commands it records per draw, once, outside the timing.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "draw_peer_frag.h"
#include "draw_peer_vert.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr uint32_t kDrawsPerPass = 1000;
constexpr uint32_t kSide = 64;
constexpr uint32_t kTextureSide = 16;
constexpr uint32_t kStreams = 2;
constexpr uint32_t kTextures = 2;
// The recompiled stages' push-constant block (Shader::PushData), for every graphics stage.
constexpr uint32_t kPushBytes = 120;
constexpr vk::ShaderStageFlags kPushStages{0x1F};
constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

// The Vulkan commands recorded per draw, counted through the dispatcher (outside the timing):
// what the peer loop of one draw's calls stands beside.
#define DRAW_BENCH_COMMANDS(X)                                                                     \
    X(vkCmdBindPipeline) X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdSetVertexInputEXT)              \
    X(vkCmdBindVertexBuffers) X(vkCmdBindVertexBuffers2) X(vkCmdBindIndexBuffer)                   \
    X(vkCmdPushDescriptorSetKHR) X(vkCmdPushConstants) X(vkCmdBindDescriptorSets)                 \
    X(vkCmdBeginRendering) X(vkCmdEndRendering) X(vkCmdPipelineBarrier) X(vkCmdPipelineBarrier2)  \
    X(vkCmdSetViewportWithCount) X(vkCmdSetScissorWithCount) X(vkCmdSetCullMode)                 \
    X(vkCmdSetFrontFace) X(vkCmdSetDepthCompareOp) X(vkCmdSetStencilOp) X(vkCmdSetDepthBias)      \
    X(vkCmdSetBlendConstants) X(vkCmdSetLineWidth) X(vkCmdSetColorWriteMaskEXT)                  \
    X(vkCmdSetDepthTestEnable) X(vkCmdSetDepthWriteEnable) X(vkCmdSetStencilTestEnable)          \
    X(vkCmdSetDepthBiasEnable) X(vkCmdSetPrimitiveRestartEnable) X(vkCmdSetStencilCompareMask)   \
    X(vkCmdSetStencilWriteMask) X(vkCmdSetStencilReference) X(vkCmdWriteTimestamp2)             \
    X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage) X(vkCmdUpdateBuffer) X(vkCmdFillBuffer)

enum CensusIndex : size_t {
#define DRAW_BENCH_INDEX(name) kCensus_##name,
    DRAW_BENCH_COMMANDS(DRAW_BENCH_INDEX)
#undef DRAW_BENCH_INDEX
    kCensusCount
};

constexpr const char* kCensusNames[] = {
#define DRAW_BENCH_NAME(name) #name,
    DRAW_BENCH_COMMANDS(DRAW_BENCH_NAME)
#undef DRAW_BENCH_NAME
};

std::array<std::atomic<uint64_t>, kCensusCount> census_counts{};

template <typename Fn, size_t I>
struct Counted;
template <typename... Args, size_t I>
struct Counted<void (*)(Args...), I> {
    static inline void (*original)(Args...) = nullptr;
    static void Call(Args... args) {
        census_counts[I].fetch_add(1, std::memory_order_relaxed);
        original(args...);
    }
};

// Counts while it lives.
class CommandCensus {
public:
    CommandCensus() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
#define DRAW_BENCH_HOOK(name)                                                                      \
    if (d.name != nullptr) {                                                                       \
        Counted<PFN_##name, kCensus_##name>::original = d.name;                                   \
        d.name = &Counted<PFN_##name, kCensus_##name>::Call;                                      \
    }
        DRAW_BENCH_COMMANDS(DRAW_BENCH_HOOK)
#undef DRAW_BENCH_HOOK
        for (std::atomic<uint64_t>& count : census_counts) {
            count.store(0);
        }
    }
    ~CommandCensus() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
#define DRAW_BENCH_UNHOOK(name)                                                                    \
    if (Counted<PFN_##name, kCensus_##name>::original != nullptr) {                               \
        d.name = Counted<PFN_##name, kCensus_##name>::original;                                   \
    }
        DRAW_BENCH_COMMANDS(DRAW_BENCH_UNHOOK)
#undef DRAW_BENCH_UNHOOK
    }
    CommandCensus(const CommandCensus&) = delete;
    CommandCensus& operator=(const CommandCensus&) = delete;

    // "name xN" per command, N per draw over `draws`; and the total per draw.
    static std::string Text(uint64_t draws, double* per_draw) {
        std::string text;
        uint64_t total = 0;
        for (size_t i = 0; i < kCensusCount; ++i) {
            const uint64_t count = census_counts[i].load();
            if (count != 0) {
                text += fmt::format(" {} x{:.3g}", kCensusNames[i],
                                    static_cast<double>(count) / static_cast<double>(draws));
            }
            total += count;
        }
        *per_draw = static_cast<double>(total) / static_cast<double>(draws);
        return text;
    }
};

// Runs one pass of kDrawsPerPass draws under the census; says the commands once per label.
template <typename Pass>
double CountCommands(const char* label, Pass&& pass) {
    static std::set<std::string> said;
    double per_draw = 0;
    std::string text;
    {
        const CommandCensus census;
        pass();
        text = CommandCensus::Text(kDrawsPerPass, &per_draw);
    }
    if (said.insert(label).second) {
        std::fprintf(stderr, "%s: Vulkan commands per draw:%s\n", label, text.c_str());
    }
    return per_draw;
}

struct PeerBuffer {
    PeerBuffer(VmaAllocator allocator_, vk::BufferUsageFlags usage) : allocator{allocator_} {
        const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = 4096,
                                      .usage = static_cast<VkBufferUsageFlags>(usage)};
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(allocator, &info, &alloc, &raw, &allocation, nullptr);
        buffer = raw;
    }
    ~PeerBuffer() { vmaDestroyBuffer(allocator, buffer, allocation); }
    PeerBuffer(const PeerBuffer&) = delete;
    PeerBuffer& operator=(const PeerBuffer&) = delete;

    VmaAllocator allocator;
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
};

struct PeerImage {
    PeerImage(vk::Device device_, VmaAllocator allocator_, uint32_t side, vk::ImageUsageFlags usage)
        : device{device_}, allocator{allocator_} {
        const VkImageCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                     .imageType = VK_IMAGE_TYPE_2D,
                                     .format = static_cast<VkFormat>(kFormat),
                                     .extent = {side, side, 1},
                                     .mipLevels = 1,
                                     .arrayLayers = 1,
                                     .samples = VK_SAMPLE_COUNT_1_BIT,
                                     .tiling = VK_IMAGE_TILING_OPTIMAL,
                                     .usage = static_cast<VkImageUsageFlags>(usage)};
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage raw = VK_NULL_HANDLE;
        vmaCreateImage(allocator, &info, &alloc, &raw, &allocation, nullptr);
        image = raw;
        view = device
                   .createImageView({.image = image,
                                     .viewType = vk::ImageViewType::e2D,
                                     .format = kFormat,
                                     .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1,
                                                          0, 1}})
                   .value;
    }
    ~PeerImage() {
        device.destroyImageView(view);
        vmaDestroyImage(allocator, image, allocation);
    }
    PeerImage(const PeerImage&) = delete;
    PeerImage& operator=(const PeerImage&) = delete;

    vk::Device device;
    VmaAllocator allocator;
    vk::Image image;
    vk::ImageView view;
    VmaAllocation allocation = nullptr;
};

// A pipeline of the recompiled stages' shape: vertex input from two streams, set at draw time;
// two textures and two samplers pushed as descriptors; the 120-byte push-constant block.
class PeerPipeline {
public:
    explicit PeerPipeline(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        std::array<vk::DescriptorSetLayoutBinding, 2 * kTextures> bindings;
        for (uint32_t i = 0; i < bindings.size(); ++i) {
            bindings[i] = {.binding = i,
                           .descriptorType = i < kTextures ? vk::DescriptorType::eSampledImage
                                                           : vk::DescriptorType::eSampler,
                           .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlagBits::eFragment};
        }
        set_layout = device
                         .createDescriptorSetLayout(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = static_cast<uint32_t>(bindings.size()),
                              .pBindings = bindings.data()})
                         .value;
        const vk::PushConstantRange range{.stageFlags = kPushStages, .size = kPushBytes};
        layout = device
                     .createPipelineLayout({.setLayoutCount = 1,
                                            .pSetLayouts = &set_layout,
                                            .pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &range})
                     .value;
        const vk::ShaderModule vertex =
            device.createShaderModule({.codeSize = sizeof(draw_peer_vert),
                                       .pCode = draw_peer_vert})
                .value;
        const vk::ShaderModule fragment =
            device.createShaderModule({.codeSize = sizeof(draw_peer_frag),
                                       .pCode = draw_peer_frag})
                .value;
        const std::array stages{
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex,
                                              .module = vertex,
                                              .pName = "main"},
            vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                              .module = fragment,
                                              .pName = "main"}};
        const std::array dynamic{vk::DynamicState::eViewport, vk::DynamicState::eScissor,
                                 vk::DynamicState::eVertexInputEXT};
        const vk::PipelineDynamicStateCreateInfo dynamic_info{
            .dynamicStateCount = static_cast<uint32_t>(dynamic.size()),
            .pDynamicStates = dynamic.data()};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::eTriangleStrip};
        const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1,
                                                           .scissorCount = 1};
        const vk::PipelineRasterizationStateCreateInfo raster{.lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        const vk::PipelineColorBlendAttachmentState blend{
            .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                              vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
        const vk::PipelineColorBlendStateCreateInfo blend_info{.attachmentCount = 1,
                                                               .pAttachments = &blend};
        const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                        .pColorAttachmentFormats = &kFormat};
        const vk::GraphicsPipelineCreateInfo info{
            .pNext = &rendering,
            .stageCount = static_cast<uint32_t>(stages.size()),
            .pStages = stages.data(),
            .pInputAssemblyState = &assembly,
            .pViewportState = &viewport,
            .pRasterizationState = &raster,
            .pMultisampleState = &multisample,
            .pColorBlendState = &blend_info,
            .pDynamicState = &dynamic_info,
            .layout = layout};
        pipeline = device.createGraphicsPipeline({}, info).value;
        device.destroyShaderModule(vertex);
        device.destroyShaderModule(fragment);
    }
    ~PeerPipeline() {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
    PeerPipeline(const PeerPipeline&) = delete;
    PeerPipeline& operator=(const PeerPipeline&) = delete;

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

// Everything one steady-state draw binds, and a command buffer of its own to record into.
class PeerScene {
public:
    PeerScene()
        : instance{TheInstance()}, device{instance.GetDevice()},
          target{device, instance.GetAllocator(), kSide,
                 vk::ImageUsageFlagBits::eColorAttachment},
          textures{std::make_unique<PeerImage>(device, instance.GetAllocator(), kTextureSide,
                                               vk::ImageUsageFlagBits::eSampled),
                   std::make_unique<PeerImage>(device, instance.GetAllocator(), kTextureSide,
                                               vk::ImageUsageFlagBits::eSampled)},
          streams{std::make_unique<PeerBuffer>(instance.GetAllocator(),
                                               vk::BufferUsageFlagBits::eVertexBuffer),
                  std::make_unique<PeerBuffer>(instance.GetAllocator(),
                                               vk::BufferUsageFlagBits::eVertexBuffer)},
          pipeline{instance} {
        pool = device
                   .createCommandPool(
                       {.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                        .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        vk::CommandBuffer buffer;
        const vk::CommandBufferAllocateInfo allocate{
            .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary,
            .commandBufferCount = 1};
        (void)device.allocateCommandBuffers(&allocate, &buffer);
        cmd = buffer;
        for (uint32_t i = 0; i < kTextures; ++i) {
            samplers[i] = device.createSampler({.magFilter = vk::Filter::eLinear}).value;
            image_infos[i] = vk::DescriptorImageInfo{.imageView = textures[i]->view,
                              .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
            sampler_infos[i] = vk::DescriptorImageInfo{.sampler = samplers[i]};
            writes[i] = {.dstBinding = i,
                         .descriptorCount = 1,
                         .descriptorType = vk::DescriptorType::eSampledImage,
                         .pImageInfo = &image_infos[i]};
            writes[kTextures + i] = {.dstBinding = kTextures + i,
                                     .descriptorCount = 1,
                                     .descriptorType = vk::DescriptorType::eSampler,
                                     .pImageInfo = &sampler_infos[i]};
        }
        for (uint32_t i = 0; i < kStreams; ++i) {
            bindings[i] = {.binding = i, .stride = 8,
                           .inputRate = vk::VertexInputRate::eVertex, .divisor = 1};
            attributes[i] = {.location = i, .binding = i, .format = vk::Format::eR32G32Sfloat};
            buffers[i] = streams[i]->buffer;
            offsets[i] = 256 * i;
        }
    }
    ~PeerScene() {
        device.destroyCommandPool(pool);
        for (const vk::Sampler sampler : samplers) {
            device.destroySampler(sampler);
        }
    }
    PeerScene(const PeerScene&) = delete;
    PeerScene& operator=(const PeerScene&) = delete;

    // Begins the command buffer and the pass, with every binding a draw needs in place.
    void Begin() {
        (void)cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const vk::RenderingAttachmentInfo colour{
            .imageView = target.view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore};
        cmd.beginRendering({.renderArea = {{0, 0}, {kSide, kSide}},
                            .layerCount = 1,
                            .colorAttachmentCount = 1,
                            .pColorAttachments = &colour});
        const vk::Viewport viewport{0.0f, 0.0f, kSide, kSide, 0.0f, 1.0f};
        cmd.setViewport(0, 1, &viewport);
        const vk::Rect2D scissor{{0, 0}, {kSide, kSide}};
        cmd.setScissor(0, 1, &scissor);
        RecordDrawCalls();
    }

    // Ends the pass and resets the command buffer, keeping its memory for the next pass.
    void EndAndReset() {
        cmd.endRendering();
        (void)cmd.end();
        (void)cmd.reset({});
    }

    void RecordBarePair() {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.pipeline);
        cmd.draw(4, 1, 0, 0);
    }

    void RecordDrawCalls() {
        cmd.setVertexInputEXT(kStreams, bindings.data(), kStreams, attributes.data());
        cmd.bindVertexBuffers(0, kStreams, buffers.data(), offsets.data());
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline.layout, 0,
                                 static_cast<uint32_t>(writes.size()), writes.data());
        cmd.pushConstants(pipeline.layout, kPushStages, 0, kPushBytes, push.data());
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.pipeline);
        cmd.draw(4, 1, 0, 0);
    }

private:
    Vulkan::Instance& instance;
    vk::Device device;
    PeerImage target;
    std::array<std::unique_ptr<PeerImage>, kTextures> textures;
    std::array<std::unique_ptr<PeerBuffer>, kStreams> streams;
    PeerPipeline pipeline;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    std::array<vk::Sampler, kTextures> samplers{};
    std::array<vk::DescriptorImageInfo, kTextures> image_infos{};
    std::array<vk::DescriptorImageInfo, kTextures> sampler_infos{};
    std::array<vk::WriteDescriptorSet, 2 * kTextures> writes{};
    std::array<vk::VertexInputBindingDescription2EXT, kStreams> bindings{};
    std::array<vk::VertexInputAttributeDescription2EXT, kStreams> attributes{};
    std::array<vk::Buffer, kStreams> buffers{};
    std::array<vk::DeviceSize, kStreams> offsets{};
    std::array<uint8_t, kPushBytes> push{};
};

void SetPerDraw(benchmark::State& state) {
    state.counters["per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDrawsPerPass,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <void (PeerScene::*Record)()>
void PeerLoop(benchmark::State& state, const char* label) {
    PeerScene scene;
    // The first fill, outside the timing: lavapipe then holds the memory of a whole pass.
    scene.Begin();
    for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
        (scene.*Record)();
    }
    scene.EndAndReset();
    const double calls_per_draw = CountCommands(label, [&] {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            (scene.*Record)();
        }
        scene.EndAndReset();
    });
    for (auto _ : state) {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            (scene.*Record)();
        }
        scene.EndAndReset();
    }
    SetPerDraw(state);
    state.counters["vk_calls"] = calls_per_draw;
}

void BM_PeerBindPipelineAndDraw(benchmark::State& state) {
    PeerLoop<&PeerScene::RecordBarePair>(state, "Peer, bare pair");
}
BENCHMARK(BM_PeerBindPipelineAndDraw)->Unit(benchmark::kMicrosecond);

void BM_PeerDrawCalls(benchmark::State& state) {
    PeerLoop<&PeerScene::RecordDrawCalls>(state, "Peer, one draw's calls");
}
BENCHMARK(BM_PeerDrawCalls)->Unit(benchmark::kMicrosecond);

// ---- The draw itself: GCN stages from llvm-mc-14 in guest memory, two vertex streams, two
// textures with their samplers in a table, one colour target; Draw on the command-processor
// thread.

namespace Regs = Vulkan::PipelineRegs;

std::vector<uint32_t> ReadProgram(const char* name) {
    const std::string path = std::string(DRAW_BENCH_PROGRAM_DIR) + "/" + name + ".bin";
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.empty() || bytes.size() % 4 != 0) {
        std::fprintf(stderr, "draw_record_bench: cannot read %s\n", path.c_str());
        std::abort();
    }
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

constexpr uint32_t FloatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// Guest memory below 1 TiB (programs have 40-bit addresses): one arena of direct memory that
// the CPU and the GPU read and write.
class GuestArena {
public:
    static constexpr uint64_t kSize = 0x100000;
    static constexpr uint64_t kRange = 256 * kMiB;

    GuestArena() {
        for (uint64_t hint = uint64_t{0x40} << 30; hint < (uint64_t{1} << 40);
             hint += uint64_t{0x40} << 30) {
            void* at = mmap(reinterpret_cast<void*>(hint), kRange + kMiB, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                            -1, 0);
            if (at == MAP_FAILED) {
                continue;
            }
            munmap(at, kRange + kMiB);
            if (reinterpret_cast<uint64_t>(at) == hint) {
                base = hint;
                break;
            }
        }
        if (base == 0) {
            std::fprintf(stderr, "draw_record_bench: no free guest range below 1 TiB\n");
            std::abort();
        }
        guest_memory_reset_for_test(base, base + kRange);
        reset_direct_memory_for_test();
        arena = base + kMiB;
        GuestMemoryExclusive lock;
        uint64_t placed = arena;
        if (map_guest_range(&placed, kSize,
                            kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                            kMapFixed, 0, RegionKind::Direct, 0, 0) != 0 ||
            placed != arena) {
            std::fprintf(stderr, "draw_record_bench: the guest arena was not mapped\n");
            std::abort();
        }
        std::memset(Words(0), 0, kSize);
    }
    ~GuestArena() {
        reset_direct_memory_for_test();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    uint32_t* Words(uint64_t offset) const { return reinterpret_cast<uint32_t*>(arena + offset); }
    uint64_t At(uint64_t offset) const { return arena + offset; }

    // The code, then its binary-information record ("OrbShdr", version, length word, hash).
    uint64_t PlaceProgram(uint64_t offset, std::span<const uint32_t> code, uint64_t hash) {
        std::memcpy(Words(offset), code.data(), code.size_bytes());
        uint32_t* record = Words(offset + code.size_bytes());
        std::memcpy(record, "OrbShdr", 7);
        reinterpret_cast<uint8_t*>(record)[7] = 7;
        record[2] = static_cast<uint32_t>(code.size()) << 10 | 0x3FF;
        record[3] = 0;
        std::memcpy(record + 4, &hash, sizeof(hash));
        return At(offset);
    }

private:
    uint64_t base = 0;
    uint64_t arena = 0;
};

// No host protection: the benchmark writes guest memory only before the first draw.
class UnprotectedPages final : public VideoCore::PageManager::Impl {
public:
    explicit UnprotectedPages(VideoCore::TrackedRange range) : Impl(range) {}
    void Protect(uint64_t, uint64_t, int) override {}
};

// The arena's layout.
constexpr uint64_t kVsAt = 0x0000;
constexpr uint64_t kFetchAt = 0x0400;
constexpr uint64_t kPsAt = 0x0800;
constexpr uint64_t kTableAt = 0x1000;
constexpr uint64_t kStreamAt[kStreams] = {0x2000, 0x2100};
constexpr uint64_t kTargetAt = 0x10000;
constexpr uint64_t kTextureAt[kTextures] = {0x20000, 0x22000};
constexpr uint32_t kTexturePitch = 64; // linear aligned rows of 256 bytes

std::array<uint32_t, 4> VertexSharp(uint64_t address) {
    // 32_32 float, stride 8, four records; x, y, z, w selects.
    return {static_cast<uint32_t>(address),
            static_cast<uint32_t>(address >> 32) | 8u << 16, 4,
            4u | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 11u << 15};
}

std::array<uint32_t, 8> TextureSharp(uint64_t address) {
    // 2D, 8_8_8_8 unorm, 16x16 with a 64-texel pitch, linear aligned, one level.
    return {static_cast<uint32_t>(address >> 8),
            static_cast<uint32_t>(address >> 40) | 10u << 20,
            (kTextureSide - 1) | (kTextureSide - 1) << 14,
            4u | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28,
            (kTexturePitch - 1) << 13,
            0,
            0,
            0};
}

// Wrapping, bilinear, levels 0 to 15.
constexpr std::array<uint32_t, 4> kSamplerSharp{0, 0xF00u << 12, 1u << 20 | 1u << 22, 0};

class DrawScene {
public:
    explicit DrawScene(bool use_recorder)
        : instance{TheInstance()}, scheduler{instance, use_recorder},
          runtime{instance, scheduler} {
        PlaceGuestData();
        liverpool = std::make_unique<AmdGpu::Liverpool>();
        SetRegisters(liverpool->regs);
        Vulkan::Rasterizer::Options options;
        options.page_impl = [] {
            return std::make_unique<UnprotectedPages>(
                VideoCore::TrackedRange{0, uint64_t{1} << 40});
        };
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime,
                                                          liverpool.get(), std::move(options));
    }
    ~DrawScene() {
        scheduler.Finish();
        rasterizer.reset();
        liverpool->AttachRasterizer(nullptr);
        liverpool.reset();
        Core::MemoryManager::Instance().DetachForTest();
    }
    DrawScene(const DrawScene&) = delete;
    DrawScene& operator=(const DrawScene&) = delete;

    // `count` draws on the command-processor thread.
    void Draws(uint32_t count) {
        liverpool->SendCommand(
            [this, count] {
                for (uint32_t i = 0; i < count; ++i) {
                    rasterizer->Draw(false, 0, nullptr);
                }
            },
            true);
    }
    void Finish() { scheduler.Finish(); }
    const Vulkan::DrawEntryState& Entry() const { return rasterizer->GetDrawEntryState(); }

private:
    void PlaceGuestData() {
        const std::vector<uint32_t> vs = ReadProgram("draw_bench_vs");
        const std::vector<uint32_t> fetch = ReadProgram("draw_bench_fetch");
        const std::vector<uint32_t> ps = ReadProgram("draw_bench_ps");
        vs_address = arena.PlaceProgram(kVsAt, vs, 0x5EED0001);
        fetch_address = arena.PlaceProgram(kFetchAt, fetch, 0x5EED0002);
        ps_address = arena.PlaceProgram(kPsAt, ps, 0x5EED0003);
        // A strip over the whole target, and texture coordinates over the whole texture.
        const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        for (uint32_t v = 0; v < 4; ++v) {
            float* position = reinterpret_cast<float*>(arena.Words(kStreamAt[0] + 8 * v));
            float* coord = reinterpret_cast<float*>(arena.Words(kStreamAt[1] + 8 * v));
            position[0] = corners[v][0];
            position[1] = corners[v][1];
            coord[0] = (corners[v][0] + 1) / 2;
            coord[1] = (corners[v][1] + 1) / 2;
        }
        uint32_t* table = arena.Words(kTableAt);
        for (uint32_t i = 0; i < kTextures; ++i) {
            const std::array<uint32_t, 8> sharp = TextureSharp(arena.At(kTextureAt[i]));
            std::memcpy(table + 8 * i, sharp.data(), sizeof(sharp));
            std::memcpy(table + 16 + 4 * i, kSamplerSharp.data(), sizeof(kSamplerSharp));
            uint32_t* texels = arena.Words(kTextureAt[i]);
            for (uint32_t t = 0; t < kTexturePitch * kTextureSide; ++t) {
                texels[t] = 0xFF000000u | (i == 0 ? t * 0x010203u : ~t & 0xFFFFFFu);
            }
        }
    }

    static void SetProgram(AmdGpu::Liverpool::Regs& regs, Shader::HwStage stage,
                           uint64_t address, uint32_t user_sgprs) {
        const Regs::StageRegs& at = Regs::RegsOf(stage);
        regs[at.pgm_lo] = static_cast<uint32_t>(address >> 8);
        regs[at.pgm_lo + 1] = static_cast<uint32_t>(address >> 40);
        regs[at.rsrc1] = 0x3 | 0x3 << 6;         // 16 VGPRs, 32 SGPRs
        regs[at.rsrc1 + 1] = user_sgprs << 1;     // RSRC2: USER_SGPR
    }

    void SetRegisters(AmdGpu::Liverpool::Regs& regs) {
        SetProgram(regs, Shader::HwStage::Vertex, vs_address, 16);
        const uint32_t vs_user = Regs::RegsOf(Shader::HwStage::Vertex).user_data;
        regs[vs_user + 2] = static_cast<uint32_t>(fetch_address);
        regs[vs_user + 3] = static_cast<uint32_t>(fetch_address >> 32);
        for (uint32_t i = 0; i < kStreams; ++i) {
            const std::array<uint32_t, 4> sharp = VertexSharp(arena.At(kStreamAt[i]));
            for (uint32_t w = 0; w < 4; ++w) {
                regs[vs_user + 8 + 4 * i + w] = sharp[w];
            }
        }
        SetProgram(regs, Shader::HwStage::Pixel, ps_address, 2);
        const uint32_t ps_user = Regs::RegsOf(Shader::HwStage::Pixel).user_data;
        regs[ps_user] = static_cast<uint32_t>(arena.At(kTableAt));
        regs[ps_user + 1] = static_cast<uint32_t>(arena.At(kTableAt) >> 32);

        constexpr uint32_t SPI_VS_OUT_CONFIG = 0xA1B1;
        constexpr uint32_t SPI_SHADER_POS_FORMAT = 0xA1C3;
        regs[SPI_VS_OUT_CONFIG] = 0;     // one parameter
        regs[SPI_SHADER_POS_FORMAT] = 4; // position 0: four components
        regs[Regs::SPI_PS_INPUT_CNTL_0] = 0;
        regs[Regs::SPI_PS_INPUT_ENA] = 2; // the perspective centre pair
        regs[Regs::SPI_PS_INPUT_ADDR] = 2;
        regs[Regs::SPI_PS_IN_CONTROL] = 1;
        regs[Regs::SPI_SHADER_COL_FORMAT] = 9; // MRT0: 32-bit ABGR
        regs[Regs::CB_SHADER_MASK] = 0xF;
        regs[Regs::CB_TARGET_MASK] = 0xF;
        regs[Regs::CB_COLOR_CONTROL] = 0x00CC0010; // normal mode, copy
        regs[Regs::VGT_PRIMITIVE_TYPE] = 6;        // triangle strip
        constexpr uint32_t VGT_NUM_INDICES = 0xC24C;
        constexpr uint32_t VGT_NUM_INSTANCES = 0xC24D;
        regs[VGT_NUM_INDICES] = 4;
        regs[VGT_NUM_INSTANCES] = 1;

        // Colour target 0: 64x64 8_8_8_8 unorm, linear aligned.
        const uint32_t color0[6] = {static_cast<uint32_t>(arena.At(kTargetAt) >> 8),
                                    kSide / 8 - 1, kSide * kSide / 64 - 1, 0, 10u << 2, 8};
        for (uint32_t i = 0; i < 6; ++i) {
            regs[Regs::CB_COLOR0_BASE + i] = color0[i];
        }
        // Scissors and the viewport over the whole target.
        const uint32_t full = kSide << 16 | kSide;
        regs[0xA00C] = 0; // PA_SC_SCREEN_SCISSOR_TL
        regs[0xA00D] = full;
        regs[0xA080] = 0; // PA_SC_WINDOW_OFFSET
        regs[0xA081] = 0x80000000u;
        regs[0xA082] = full;
        regs[0xA090] = 0x80000000u; // PA_SC_GENERIC_SCISSOR_TL
        regs[0xA091] = full;
        regs[0xA094] = 0; // PA_SC_VPORT_SCISSOR_0_TL
        regs[0xA095] = full;
        regs[0xA0B4] = 0; // PA_SC_VPORT_ZMIN_0
        regs[0xA0B5] = FloatBits(1.0f);
        const float half = kSide / 2.0f;
        const uint32_t viewport[6] = {FloatBits(half), FloatBits(half), FloatBits(half),
                                      FloatBits(half), FloatBits(0.5f), FloatBits(0.5f)};
        for (uint32_t i = 0; i < 6; ++i) {
            regs[0xA10F + i] = viewport[i]; // PA_CL_VPORT_XSCALE ...
        }
        regs[0xA206] = 0x43F; // PA_CL_VTE_CNTL: every scale and offset
    }

    GuestArena arena;
    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    uint64_t vs_address = 0;
    uint64_t fetch_address = 0;
    uint64_t ps_address = 0;
};

void DrawLoop(benchmark::State& state, bool use_recorder) {
    DrawScene scene(use_recorder);
    // The first pass builds the pipeline, the images and the memos; the second fills the
    // command buffers' memory once more, as the peers' first fill does.
    for (int warm = 0; warm < 2; ++warm) {
        scene.Draws(kDrawsPerPass);
        scene.Finish();
    }
    const double calls_per_draw =
        CountCommands(use_recorder ? "Draw, recorder thread" : "Draw, direct", [&] {
            scene.Draws(kDrawsPerPass);
            scene.Finish();
        });
    const uint64_t recorded = scene.Entry().recorded;
    const uint64_t target_hits = scene.Entry().target_memo.Stats().last_key_hits;
    const uint64_t state_hits = scene.Entry().render_state_memo.Hits();
    for (auto _ : state) {
        scene.Draws(kDrawsPerPass);
        state.PauseTiming();
        scene.Finish();
        state.ResumeTiming();
    }
    SetPerDraw(state);
    state.counters["vk_calls"] = calls_per_draw;
    // Per draw: each should be 1 (every draw recorded, the target's last key and the render
    // state memo hitting).
    const double draws = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["recorded"] = static_cast<double>(scene.Entry().recorded - recorded) / draws;
    state.counters["target_hits"] =
        static_cast<double>(scene.Entry().target_memo.Stats().last_key_hits - target_hits) / draws;
    state.counters["state_hits"] =
        static_cast<double>(scene.Entry().render_state_memo.Hits() - state_hits) / draws;
}

// The command-processor thread's cost with the scheduler's recorder thread making the Vulkan
// calls, as the game runs.
void BM_DrawThroughRasterizer(benchmark::State& state) {
    DrawLoop(state, true);
}
BENCHMARK(BM_DrawThroughRasterizer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the Vulkan calls made on the recording thread itself, as the peers make them.
void BM_DrawThroughRasterizerDirect(benchmark::State& state) {
    DrawLoop(state, false);
}
BENCHMARK(BM_DrawThroughRasterizerDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
