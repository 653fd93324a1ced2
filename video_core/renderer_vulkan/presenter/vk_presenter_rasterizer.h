#pragma once
// The presenter's rasterizer, built on 64-byte aligned storage.
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

OwnedRasterizer MakeAlignedRasterizer(const Instance& instance, Scheduler& scheduler,
                                      Runtime& runtime, AmdGpu::Liverpool* liverpool,
                                      Rasterizer::Options options);

} // namespace Vulkan
