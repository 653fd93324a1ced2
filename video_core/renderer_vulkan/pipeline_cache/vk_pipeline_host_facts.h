#pragma once
// What graphics and compute pipeline construction reads of the device, gathered once from the
// instance. Tests and benchmarks hand in a record with capabilities forced off.
#include <cstdint>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

class Instance;

struct PipelineHostFacts {
    bool vertex_input_dynamic_state = false;
    bool extended_dynamic_state3 = false;
    bool color_write_mask = false; // extended dynamic state 3's colour-write-mask feature
    bool depth_bounds = false;
    bool logic_op = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool provoking_vertex = false;
    bool mixed_attachment_samples = false; // the NVIDIA or the AMD extension
    bool subgroup_size_control = false;
    uint32_t max_subgroup_size = 0;
    uint32_t max_push_descriptors = 0;
    // Layouts with image or sampler descriptors take built sets, which a draw whose textures
    // repeat binds again, instead of a push every draw (DUSKREND_KEPT_SETS=0 pushes them).
    bool keep_image_sets = false;
    vk::SampleCountFlags color_sample_counts{};
    vk::SampleCountFlags depth_sample_counts{};
    vk::SampleCountFlags stencil_sample_counts{};

    // Every stage asks for waves of 64.
    bool RequiresSubgroup64() const { return subgroup_size_control && max_subgroup_size >= 64; }
    // The comparison is strict: a layout of exactly the limit takes descriptor sets.
    bool PushesDescriptors(uint32_t descriptor_count) const {
        return descriptor_count < max_push_descriptors;
    }
    bool PushesDescriptors(uint32_t descriptor_count, bool has_images) const {
        return PushesDescriptors(descriptor_count) && !(has_images && keep_image_sets);
    }
};

PipelineHostFacts CollectPipelineHostFacts(const Instance& instance);

} // namespace Vulkan
