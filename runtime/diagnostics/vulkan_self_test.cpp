/*
 * Exercises the Vulkan path end to end: it opens the loader, creates an instance and a device on
 * the first physical device, has the GPU fill a small buffer with a known word, and compares the
 * mapped memory on the CPU. One dispatcher carries the function pointers and is filled in stages,
 * from the loader, the instance and then the device, so each stage must precede the calls that use
 * it. Missing devices or queues return 1 after clean-up; failing calls exit the process directly.
 */
#include "runtime/diagnostics/vulkan_self_test.h"

// The loader is opened at run time; nothing here may reach a statically linked entry point.
#define VK_NO_PROTOTYPES 1
// Makes Vulkan-Hpp call through the dispatcher passed as the last argument instead of through
// linked functions.
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr vk::DeviceSize kBufferBytes = 4096;
constexpr uint32_t kFillValue = 0xB100DB0E;

using Dispatch = vk::detail::DispatchLoaderDynamic;

[[noreturn]] void fail_call(const char* call, int result) {
    std::fprintf(stderr, "Vulkan: %s returned %d\n", call, result);
    std::exit(1);
}

void check(const char* call, vk::Result result) {
    // Negative results are errors in Vulkan; zero and positive ones, such as VK_INCOMPLETE (5),
    // are forms of success and pass.
    if (static_cast<int>(result) < 0) {
        fail_call(call, static_cast<int>(result));
    }
}

// The calls whose only form in Vulkan-Hpp's enhanced mode throws on an error.
template <typename Call>
void check_throwing(const char* call, Call&& run) {
    // The exception's code holds the VkResult, so a thrown error ends in the same message and exit
    // code as a returned one.
    try {
        run();
    } catch (const vk::SystemError& error) {
        fail_call(call, error.code().value());
    }
}

[[noreturn]] void fail(const char* message) {
    std::fputs(message, stderr);
    std::exit(1);
}

int run_self_test(Dispatch& d) {
    vk::ApplicationInfo app{};
    app.pApplicationName = "DuskRend runner";
    app.apiVersion = VK_API_VERSION_1_0;
    vk::InstanceCreateInfo ici{};
    ici.pApplicationInfo = &app;
    vk::Instance instance;
    check("vkCreateInstance(&ici, NULL, &instance)", vk::createInstance(&ici, nullptr, &instance, d));
    // Loads the instance-level functions; the enumeration below needs them.
    d.init(instance);

    uint32_t count = 0;
    // The usual two-step query: a null array asks for the count, and the second call fills storage
    // of that size.
    check("vkEnumeratePhysicalDevices(instance, &count, NULL)",
          instance.enumeratePhysicalDevices(&count, nullptr, d));
    if (count == 0) {
        std::fputs("Vulkan: no physical devices\n", stderr);
        // No device exists yet, so the instance is all there is to destroy.
        instance.destroy(nullptr, d);
        return 1;
    }
    std::vector<vk::PhysicalDevice> devices(count);
    check("vkEnumeratePhysicalDevices(instance, &count, devices)",
          instance.enumeratePhysicalDevices(&count, devices.data(), d));
    // Only the first device listed is tested, even when there are several.
    const vk::PhysicalDevice physical = devices[0];

    vk::PhysicalDeviceProperties properties;
    physical.getProperties(&properties, d);
    uint32_t family_count = 0;
    physical.getQueueFamilyProperties(&family_count, nullptr, d);
    std::vector<vk::QueueFamilyProperties> families(family_count);
    physical.getQueueFamilyProperties(&family_count, families.data(), d);
    uint32_t family = 0;
    // Stops at the first family with at least one queue and graphics support. Such a family also
    // supports transfer operations, which the fill needs. The index test comes first, so families
    // is not read past its end.
    while (family < family_count && !(families[family].queueCount > 0 &&
                                      (families[family].queueFlags & vk::QueueFlagBits::eGraphics))) {
        ++family;
    }
    if (family == family_count) {
        std::fputs("Vulkan: no graphics queue\n", stderr);
        instance.destroy(nullptr, d);
        return 1;
    }

    // The create info keeps only a pointer to this value, so it must live until createDevice
    // returns.
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queue_info{};
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    vk::DeviceCreateInfo dci{};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &queue_info;
    vk::Device device;
    check("vkCreateDevice(physical, &dci, NULL, &device)",
          physical.createDevice(&dci, nullptr, &device, d));
    // Reloads the device-level functions for this device, so later calls go straight to its
    // driver.
    d.init(device);
    vk::Queue queue;
    device.getQueue(family, 0, &queue, d);

    vk::BufferCreateInfo bci{};
    bci.size = kBufferBytes;
    // A buffer can be the target of fillBuffer only with transfer-destination usage.
    bci.usage = vk::BufferUsageFlagBits::eTransferDst;
    bci.sharingMode = vk::SharingMode::eExclusive;
    vk::Buffer buffer;
    check("vkCreateBuffer(device, &bci, NULL, &buffer)", device.createBuffer(&bci, nullptr, &buffer, d));
    vk::MemoryRequirements requirements;
    device.getBufferMemoryRequirements(buffer, &requirements, d);
    vk::PhysicalDeviceMemoryProperties memory;
    physical.getMemoryProperties(&memory, d);
    // Host-visible memory can be mapped; host-coherent memory needs no explicit invalidate before
    // the CPU reads it.
    const vk::MemoryPropertyFlags wanted =
        vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
    uint32_t type = 0;
    // The type must be allowed for this buffer and have both wanted properties. With
    // memoryTypeBits 0b0110, type 0 is refused, while type 1 gives 0b0110 >> 1 & 1 = 1 and goes on
    // to the property test.
    while (type < memory.memoryTypeCount &&
           !((requirements.memoryTypeBits >> type & 1) != 0 &&
             (memory.memoryTypes[type].propertyFlags & wanted) == wanted)) {
        ++type;
    }
    if (type == memory.memoryTypeCount) {
        fail("Vulkan: no coherent host memory\n");
    }

    vk::MemoryAllocateInfo mai{};
    // The driver's size, not kBufferBytes: alignment or padding can make it larger than the
    // buffer.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = type;
    vk::DeviceMemory allocation;
    check("vkAllocateMemory(device, &mai, NULL, &allocation)",
          device.allocateMemory(&mai, nullptr, &allocation, d));
    check_throwing("vkBindBufferMemory(device, buffer, allocation, 0)",
                   [&] { device.bindBufferMemory(buffer, allocation, 0, d); });

    vk::CommandPoolCreateInfo pci{};
    // Command buffers from this pool can be submitted only to queues of this family, so it must
    // match the queue fetched above.
    pci.queueFamilyIndex = family;
    vk::CommandPool pool;
    check("vkCreateCommandPool(device, &pci, NULL, &pool)",
          device.createCommandPool(&pci, nullptr, &pool, d));
    vk::CommandBufferAllocateInfo cai{};
    cai.commandPool = pool;
    cai.level = vk::CommandBufferLevel::ePrimary;
    cai.commandBufferCount = 1;
    vk::CommandBuffer command;
    check("vkAllocateCommandBuffers(device, &cai, &command)",
          device.allocateCommandBuffers(&cai, &command, d));
    const vk::CommandBufferBeginInfo begin{};
    check("vkBeginCommandBuffer(command, &begin)", command.begin(&begin, d));
    // The offset and size must be multiples of 4, as the fill writes whole 32-bit words.
    command.fillBuffer(buffer, 0, kBufferBytes, kFillValue, d);
    // Makes the transfer's writes available to host reads. Waiting for the queue alone orders
    // execution but does not give this memory dependency.
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead};
    command.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost,
                            {}, 1, &barrier, 0, nullptr, 0, nullptr, d);
    check_throwing("vkEndCommandBuffer(command)", [&] { command.end(d); });

    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    check("vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE)", queue.submit(1, &submit, {}, d));
    // Stands in for a fence: once the queue is idle the fill has finished, so the memory may be
    // read and the objects destroyed.
    check_throwing("vkQueueWaitIdle(queue)", [&] { queue.waitIdle(d); });

    void* pixels = nullptr;
    check("vkMapMemory(device, allocation, 0, 4096, 0, (void **)&pixels)",
          device.mapMemory(allocation, 0, kBufferBytes, {}, &pixels, d));
    const auto* words = static_cast<const uint32_t*>(pixels);
    bool pass = true;
    // Compares 4096 / 4 = 1024 words; one mismatch turns pass false for good.
    for (size_t i = 0; i < kBufferBytes / sizeof(uint32_t); ++i) {
        pass = pass && words[i] == kFillValue;
    }
    device.unmapMemory(allocation, d);
    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n",
                properties.deviceName.data(), pass ? "PASS" : "FAIL");

    // Destroys children before parents: the pool takes its command buffer with it, the buffer goes
    // before the memory bound to it, and the device before the instance.
    device.destroyCommandPool(pool, nullptr, d);
    device.destroyBuffer(buffer, nullptr, d);
    device.freeMemory(allocation, nullptr, d);
    device.destroy(nullptr, d);
    instance.destroy(nullptr, d);
    return pass ? 0 : 1;
}

} // namespace

int run_vulkan_self_test() {
    // An optional lets construction sit inside the try block while the library stays open, outside
    // it, for as long as the dispatcher's pointers are used.
    std::optional<vk::detail::DynamicLoader> loader;
    try {
        loader.emplace();
    } catch (const std::runtime_error&) {
        std::fputs("Vulkan: the Vulkan loader (libvulkan.so.1) cannot be loaded\n", stderr);
        return 1;
    }
    try {
        Dispatch d(loader->getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
        return run_self_test(d);
    } catch (const std::bad_alloc&) {
        // Does not return, so every path out of the function yields a value or ends the process.
        fail("Vulkan: out of memory\n");
    }
}
