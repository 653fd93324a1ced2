// Brings the Vulkan device layer up without a window and reports what it chose:
// a quick check of a user's GPU set-up, and the tests' probe.
#include <cinttypes>
#include <cstdio>

#include "common/env.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

int main() {
    // Read as the presenter reads them.
    const int32_t gpu_id = EnvInt("DUSKREND_GPU_ID", -1);
    const bool validation = EnvFlag("DUSKREND_VK_VALIDATION", false);
    const Vulkan::Instance instance(gpu_id, validation);
    const vk::PhysicalDeviceProperties& properties = instance.GetProperties();
    std::printf("Probe: Vulkan %u.%u.%u, usable memory %" PRIu64 " MiB, validation %s\n",
                VK_API_VERSION_MAJOR(properties.apiVersion),
                VK_API_VERSION_MINOR(properties.apiVersion),
                VK_API_VERSION_PATCH(properties.apiVersion), instance.GetUsableMemory() >> 20,
                instance.HasDebugMessenger() ? "on" : "off");
    return 0;
}
