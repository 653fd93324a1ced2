/*
 * Builds the plain Vulkan objects one textured draw needs and records passes of such draws into a
 * single command buffer. The PeerScene constructor creates everything once and then fills member
 * arrays with the handles, descriptor writes and vertex layouts, so recording a draw only passes
 * ready-made data to Vulkan. A pass runs from Begin, through the header's record methods, to
 * EndAndReset, and the next Begin must come after that reset. No method submits the command
 * buffer, so the buffers and images are created but neither filled nor moved between layouts.
 */
#include "draw_record_bench_peer.h"

#include <vk_mem_alloc.h>

#include "draw_peer_frag.h"
#include "draw_peer_vert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace DrawRecordBench {

// Not in an anonymous namespace: the owner struct below holds these types.

constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;

// Owns one 4096-byte buffer together with its memory. Copying is deleted because two owners would
// destroy the same handle twice.
struct PeerBuffer {
    PeerBuffer(VmaAllocator allocator_, vk::BufferUsageFlags usage) : allocator{allocator_} {
        const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = 4096,
                                      .usage = static_cast<VkBufferUsageFlags>(usage)};
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
        // The allocator's C interface writes a plain VkBuffer, so the handle lands in a local
        // first and is then assigned to the vk::Buffer member.
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(allocator, &info, &alloc, &raw, &allocation, nullptr);
        buffer = raw;
    }
    // One call releases both the buffer and its memory, which is why the allocator and the
    // allocation are kept beside the handle.
    ~PeerBuffer() { vmaDestroyBuffer(allocator, buffer, allocation); }
    PeerBuffer(const PeerBuffer&) = delete;
    PeerBuffer& operator=(const PeerBuffer&) = delete;

    VmaAllocator allocator;
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
};

// Owns a square colour image, its memory and a view of it. The scene uses it for the render target
// and for the sampled textures, which differ only in side and usage.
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
        // The view covers mip level 0 and array layer 0, which is the whole image, since it is
        // created with one of each.
        view = device
                   .createImageView({.image = image,
                                     .viewType = vk::ImageViewType::e2D,
                                     .format = kFormat,
                                     .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1,
                                                          0, 1}})
                   .value;
    }
    ~PeerImage() {
        // The view refers to the image, so it goes first.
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
        // Textures take the low binding numbers and samplers follow: with kTextures at 2, bindings
        // 0 and 1 are sampled images and 2 and 3 are samplers. The descriptor writes in the
        // PeerScene constructor use the same numbering, so the two must change together.
        std::array<vk::DescriptorSetLayoutBinding, 2 * kTextures> bindings;
        for (uint32_t i = 0; i < bindings.size(); ++i) {
            bindings[i] = {.binding = i,
                           .descriptorType = i < kTextures ? vk::DescriptorType::eSampledImage
                                                           : vk::DescriptorType::eSampler,
                           .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlagBits::eFragment};
        }
        // The push-descriptor flag is what lets pushDescriptorSetKHR write the bindings straight
        // into the command buffer; no descriptor pool or set is allocated anywhere in the scene.
        set_layout = device
                         .createDescriptorSetLayout(
                             {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              .bindingCount = static_cast<uint32_t>(bindings.size()),
                              .pBindings = bindings.data()})
                         .value;
        // The stages and size here must agree with the pushConstants call in RecordDrawCalls,
        // which uses the same two constants. Vulkan requires such a call to name every stage whose
        // range covers the bytes it writes.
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
        // Vertex input is dynamic, so the pipeline info below carries no vertex input state, and
        // setVertexInputEXT has to be recorded before a draw. Viewport and scissor are dynamic
        // too: the pipeline fixes only their count, one each, and Begin sets the values.
        const std::array dynamic{vk::DynamicState::eViewport, vk::DynamicState::eScissor,
                                 vk::DynamicState::eVertexInputEXT};
        const vk::PipelineDynamicStateCreateInfo dynamic_info{
            .dynamicStateCount = static_cast<uint32_t>(dynamic.size()),
            .pDynamicStates = dynamic.data()};
        // A strip of four vertices makes two triangles, which fits the four-vertex draws of the
        // record methods.
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            .topology = vk::PrimitiveTopology::eTriangleStrip};
        const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1,
                                                           .scissorCount = 1};
        const vk::PipelineRasterizationStateCreateInfo raster{.lineWidth = 1.0f};
        const vk::PipelineMultisampleStateCreateInfo multisample{
            .rasterizationSamples = vk::SampleCountFlagBits::e1};
        // Blending stays disabled because its flag is left at zero; the write mask has to be
        // given, as a zero mask would write no channel.
        const vk::PipelineColorBlendAttachmentState blend{
            .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                              vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
        const vk::PipelineColorBlendStateCreateInfo blend_info{.attachmentCount = 1,
                                                               .pAttachments = &blend};
        // With dynamic rendering there is no render pass object, so the attachment format is
        // chained to the pipeline here. It has to match the view Begin renders to, and both take
        // it from kFormat.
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
        // A finished pipeline no longer needs its shader modules, so they live only as long as
        // this constructor.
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


// Owns what the handles in PeerScene point to. Teardown runs the destructor body first, for the
// pool and samplers, then the members in reverse order of declaration: pipeline, streams,
// textures, target.
struct PeerScene::Objects {
    explicit Objects(Vulkan::Instance& instance)
        : device{instance.GetDevice()},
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
        // The reset flag allows a command buffer to be reset by itself, which EndAndReset does
        // after each pass.
        pool = device
                   .createCommandPool(
                       {.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                        .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        for (vk::Sampler& sampler : samplers) {
            sampler = device.createSampler({.magFilter = vk::Filter::eLinear}).value;
        }
    }
    ~Objects() {
        // Destroying the pool also frees the command buffer allocated from it, so PeerScene never
        // frees its own.
        device.destroyCommandPool(pool);
        for (const vk::Sampler sampler : samplers) {
            device.destroySampler(sampler);
        }
    }
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;

    // Declared first because the initialisers of the target and the textures read it, and members
    // are initialised in declaration order.
    vk::Device device;
    PeerImage target;
    std::array<std::unique_ptr<PeerImage>, kTextures> textures;
    std::array<std::unique_ptr<PeerBuffer>, kStreams> streams;
    PeerPipeline pipeline;
    vk::CommandPool pool;
    std::array<vk::Sampler, kTextures> samplers{};
};

// Copies the handles out of Objects into plain members, because the header only declares that type
// and the inline record methods there cannot look inside it.
PeerScene::PeerScene() : objects{std::make_unique<Objects>(TheInstance())} {
    const vk::CommandBufferAllocateInfo allocate{.commandPool = objects->pool,
                                                 .level = vk::CommandBufferLevel::ePrimary,
                                                 .commandBufferCount = 1};
    (void)objects->device.allocateCommandBuffers(&allocate, &cmd);
    pipeline = objects->pipeline.pipeline;
    layout = objects->pipeline.layout;
    for (uint32_t i = 0; i < kTextures; ++i) {
        image_infos[i] =
            vk::DescriptorImageInfo{.imageView = objects->textures[i]->view,
                                    .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        sampler_infos[i] = vk::DescriptorImageInfo{.sampler = objects->samplers[i]};
        // Each write keeps a pointer into image_infos or sampler_infos of this same PeerScene, so
        // those arrays must stay in place as long as the writes are used. The deleted copy
        // operations keep the pointers from ending up in another object.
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
        // The stride of 8 bytes is one attribute of two 32-bit floats, so vertices are tightly
        // packed. Stream i feeds shader location i.
        bindings[i] = {.binding = i,
                       .stride = 8,
                       .inputRate = vk::VertexInputRate::eVertex,
                       .divisor = 1};
        attributes[i] = {.location = i, .binding = i, .format = vk::Format::eR32G32Sfloat};
        buffers[i] = objects->streams[i]->buffer;
        // Gives each stream its own offset: 0 for the first and 256 for the second. Four vertices
        // of 8 bytes read 32 bytes, so the second stream ends at byte 288, well inside the
        // 4096-byte buffer.
        offsets[i] = 256 * i;
    }
}

// Defined here, where Objects is a complete type, since the unique_ptr needs its full definition
// to delete it.
PeerScene::~PeerScene() = default;

// Must be called on a command buffer in its initial state, either fresh or after EndAndReset.
// Resetting discards all bound state, so everything is set again for each pass.
void PeerScene::Begin() {
    (void)cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    const vk::RenderingAttachmentInfo colour{.imageView = objects->target.view,
                                             .imageLayout =
                                                 vk::ImageLayout::eColorAttachmentOptimal,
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
    // Records one full draw so that RecordBarePair, which binds only the pipeline, finds its
    // vertex input, buffers, descriptors and push constants already set. A pass therefore holds
    // one draw more than its caller adds: 1000 added draws make 1001.
    RecordDrawCalls();
}

void PeerScene::EndAndReset() {
    // Rendering has to end before the command buffer does. The reset can follow at once because
    // the commands were never submitted, so there is no GPU work to wait for.
    cmd.endRendering();
    (void)cmd.end();
    (void)cmd.reset({});
}

} // namespace DrawRecordBench
