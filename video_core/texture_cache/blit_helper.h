#pragma once
// Draws that move texels where a transfer command cannot: between images of
// different sample counts, and from a colour image into a (multisampled) depth
// image. Each is one full-screen triangle recorded into the scheduler inside a
// rendering pass of its own. Pipelines are made on first use per destination
// format, sample count and shader.
#include <cstdint>
#include <map>
#include <tuple>

#include <vulkan/vulkan.hpp>

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();
    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Writes every sample of mip 0, layer 0 of dest from source. The caller has
    // put source in SHADER_READ_ONLY_OPTIMAL for fragment-shader reads and dest
    // in COLOR_ATTACHMENT_OPTIMAL, with the barriers recorded.
    void CopyBetweenMsImages(uint32_t width, uint32_t height, uint32_t num_samples,
                             vk::Format format, bool src_msaa, vk::Image source, vk::Image dest);

    // Writes every sample of the depth image dest from the single-sampled
    // colour image source: sample i from channel i, or every sample from the
    // first channel when the source has fewer channels than dest has samples.
    // The caller has put source in SHADER_READ_ONLY_OPTIMAL and dest in
    // DEPTH_STENCIL_ATTACHMENT_OPTIMAL.
    void ReinterpretColorAsMsDepth(uint32_t width, uint32_t height, uint32_t num_samples,
                                   vk::Format src_format, vk::Format dst_format, vk::Image source,
                                   vk::Image dest);

    // Pipelines made so far (each is made once).
    size_t PipelineCount() const { return pipelines.size(); }

    // The Vulkan flag of a sample count of 1, 2, 4, 8 or 16; any other stops.
    static vk::SampleCountFlagBits ToSampleCount(uint32_t count);

private:
    enum class Shader : uint32_t;
    // Destination format, destination sample count, fragment shader.
    using PipelineKey = std::tuple<vk::Format, uint32_t, Shader>;

    vk::Pipeline GetPipeline(vk::Format format, uint32_t samples, Shader shader, bool depth);
    // A view of mip 0, layer 0 for the one usage.
    vk::ImageView MakeView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                           vk::ImageUsageFlags usage);
    // The blit's views go once the GPU has passed the work recorded so far.
    void ReleaseAfterGpu(vk::ImageView source, vk::ImageView dest);
    // Records the draw into the open pass and ends the pass.
    void Draw(vk::Pipeline pipeline, vk::ImageView source_view, uint32_t width, uint32_t height);

    vk::Device device;
    Vulkan::Scheduler& scheduler;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::ShaderModule vertex_module;
    std::map<PipelineKey, vk::Pipeline> pipelines;
};

} // namespace VideoCore
