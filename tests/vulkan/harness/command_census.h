#pragma once
// The census of recorded Vulkan commands that the draw-scene tests and the draw-recording
// benchmark take around the work they watch.
#include "video_core/renderer_vulkan/scheduler/vk_command_census.h"

namespace VulkanTest {

using Vulkan::CommandCensus;
using Vulkan::Describe;

} // namespace VulkanTest
