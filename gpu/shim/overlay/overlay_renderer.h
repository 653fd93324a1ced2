#pragma once
// Records Dear ImGui's draw data into a command buffer the caller submits: one pipeline for the
// colour format (dynamic rendering), one pushed descriptor per texture, vertex and index data
// in host-visible buffers kept per frame in flight, and texture uploads recorded before the
// rendering begins. Nothing here submits; everything a frame used is freed once the GPU has
// passed that frame's tick.
#include <cstdint>
#include <deque>
#include <vector>

#include <vulkan/vulkan.hpp>

struct ImDrawData;
struct VmaAllocator_T;
struct VmaAllocation_T;
using VmaAllocator = VmaAllocator_T*;
using VmaAllocation = VmaAllocation_T*;

namespace Overlay {

struct Picture;

// A sampled RGBA texture; the draw lists name it by pointer (ImTextureID).
struct Texture {
    vk::Image image;
    VmaAllocation allocation = nullptr;
    vk::ImageView view;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pending_pixels;  // uploaded by the next frame
    uint64_t last_use_tick = 0;           // the newest frame that drew or uploaded it
};

class Renderer {
public:
    Renderer(vk::Device device, VmaAllocator allocator, vk::Format color_format);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // False when a Vulkan object could not be made; the renderer is then unusable.
    bool Valid() const { return valid; }

    // A texture of the pixels (RGBA, width x height x 4 bytes); uploaded by the next Record.
    Texture* CreateTexture(uint32_t width, uint32_t height, std::vector<uint8_t> pixels);
    // Frees the texture once the GPU has passed the last frame that used it.
    void ReleaseTexture(Texture* texture);
    // Frees what the GPU has let go of; true while released textures are still held.
    bool Collect(uint64_t gpu_done);
    size_t HeldReleases() const { return releases.size(); }
    uint64_t TexturesFreed() const { return textures_freed; }

    // Uploads pending textures, then renders the draw data over `view` (loaded and stored).
    void Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                const ImDrawData& data, uint64_t frame_tick, uint64_t gpu_done);

private:
    struct HostBuffer {
        vk::Buffer buffer;
        VmaAllocation allocation = nullptr;
        void* mapped = nullptr;
        vk::DeviceSize size = 0;
        uint64_t tick = 0;  // the frame that uses it
    };

    bool MakePipeline();
    // A buffer of at least `size` bytes the GPU is done with, else a new one.
    HostBuffer* TakeBuffer(std::deque<HostBuffer>& pool, vk::DeviceSize size,
                           vk::BufferUsageFlags usage, uint64_t frame_tick, uint64_t gpu_done);
    bool MakeBuffer(HostBuffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage);
    void FreeBuffer(HostBuffer& buffer);
    void FreeTexture(Texture* texture);
    void UploadPending(vk::CommandBuffer cmd, uint64_t frame_tick, uint64_t gpu_done);

    vk::Device device;
    VmaAllocator allocator;
    vk::Format color_format;
    bool valid = false;
    vk::Sampler sampler;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::Pipeline pipeline;
    std::vector<Texture*> textures;  // alive, not released
    std::vector<Texture*> releases;  // released, waiting for their tick
    std::deque<HostBuffer> vertex_buffers, index_buffers, staging_buffers;
    uint64_t textures_freed = 0;
};

} // namespace Overlay
