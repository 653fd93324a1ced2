#pragma once
// Recompiled compute stages that use images and samplers, run on lavapipe: beside the stage's
// buffers (bound as the compute runner binds them) the runner makes the images and samplers the
// test describes, binds them after the buffers in the record's order, and reads storage images
// back after the dispatch. A storage image with a computed mip level (no load and store with a
// level on the device) is bound as one view per level, as the module declares it.
#include <cstdint>
#include <optional>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "tests/shader_backend_spirv/compute_runner.h"

namespace ShaderRunTest {

// One image of the test: its Vulkan shape and its texels, level by level, layer by layer, rows
// from the top. A multisampled image is cleared to `clear` instead.
struct TestImage {
    vk::Format format = vk::Format::eR32G32B32A32Sfloat;
    vk::ImageViewType view = vk::ImageViewType::e2D;
    uint32_t width = 4;
    uint32_t height = 4;
    uint32_t depth = 1;
    uint32_t layers = 1;
    uint32_t levels = 1;
    vk::SampleCountFlagBits samples = vk::SampleCountFlagBits::e1;
    bool storage = false;
    std::vector<uint32_t> texels;
    std::array<float, 4> clear{};
};

struct TestSampler {
    vk::Filter filter = vk::Filter::eNearest;
    std::optional<vk::CompareOp> compare;
};

struct ImageRunResult {
    std::vector<std::vector<uint32_t>> buffers;
    // Level 0 of every storage image (all layers), as copied out; empty for the others.
    std::vector<std::vector<uint32_t>> images;
};

class ImageRunTest : public ComputeRunTest {
protected:
    ImageRunResult RunWithImages(std::span<const uint32_t> spirv, const ComputeStage& stage,
                                 const std::vector<std::vector<uint32_t>>& guest,
                                 const std::vector<TestImage>& images,
                                 const std::vector<TestSampler>& samplers,
                                 const Shader::PushData* push = nullptr);
};

// Bytes of one texel of the formats the tests use.
uint32_t TexelBytes(vk::Format format);

} // namespace ShaderRunTest
