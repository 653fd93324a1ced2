// The cost of recording one steady-state draw, beside two loops on the same lavapipe device in
// the same run. Each loop re-records a reset command buffer whose memory lavapipe already holds
// (a first fill is mostly page faults, over ten times slower): the bare vkCmdBindPipeline +
// vkCmdDraw pair, and the Vulkan calls of one recorded draw (vertex input and buffers, pushed
// descriptors and constants, pipeline, draw).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <vk_mem_alloc.h>

#include "draw_peer_frag.h"
#include "draw_peer_vert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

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
void PeerLoop(benchmark::State& state) {
    PeerScene scene;
    // The first fill, outside the timing: lavapipe then holds the memory of a whole pass.
    scene.Begin();
    for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
        (scene.*Record)();
    }
    scene.EndAndReset();
    for (auto _ : state) {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            (scene.*Record)();
        }
        scene.EndAndReset();
    }
    SetPerDraw(state);
}

void BM_PeerBindPipelineAndDraw(benchmark::State& state) {
    PeerLoop<&PeerScene::RecordBarePair>(state);
}
BENCHMARK(BM_PeerBindPipelineAndDraw)->Unit(benchmark::kMicrosecond);

void BM_PeerDrawCalls(benchmark::State& state) {
    PeerLoop<&PeerScene::RecordDrawCalls>(state);
}
BENCHMARK(BM_PeerDrawCalls)->Unit(benchmark::kMicrosecond);

} // namespace
