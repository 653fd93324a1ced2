/*
 * Draws a synthetic scene of quads into an offscreen Vulkan image and measures the CPU time spent
 * recording each frame and resetting its command buffer, along with the wall time of the run. The
 * constructor builds the device, buffers, textures, descriptor layout and pipelines in that order,
 * as each stage uses handles made by the one before. Draw then repeats one cycle for each frame:
 * fill the mapped ring, record, submit and wait, reset. Since each submission is waited for, a
 * single command buffer, fence and ring serve the whole run. The form chooses how a draw finds its
 * data, by pushed descriptors or by indices into one bound set. The first failure is kept as text
 * and stops later drawing.
 */
#include "game_frame_peer.h"

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <vulkan/vulkan.h>

#include "game_frame_scene.h"
#include "gf_peer_push_form_frag.h"
#include "gf_peer_push_form_vert.h"
#include "gf_peer_ring_form_frag.h"
#include "gf_peer_ring_form_vert.h"

namespace GameFrameBench {

namespace {

// Used for both the colour target and the textures. It takes four bytes a texel, which is where
// the factor 4 in kPixelBytes and kTextureBytes comes from, so a change of format has to change
// those too.
constexpr VkFormat kColourFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;
constexpr uint32_t kRingRecords = GF_DRAWS;
// Holds one record for each draw of a single frame. Frames can reuse the same bytes because Submit
// waits for the GPU before Draw writes the next frame's records. The braces widen the count to 64
// bits before the multiplication.
constexpr VkDeviceSize kRingBytes = VkDeviceSize{kRingRecords} * GF_RECORD_BYTES;
constexpr VkDeviceSize kPixelBytes = VkDeviceSize{GF_SIDE} * GF_SIDE * 4;
constexpr VkDeviceSize kTextureBytes = VkDeviceSize{GF_TEXTURE_SIDE} * GF_TEXTURE_SIDE * 4;

// Reads the CPU clock of the calling thread, so time spent blocked or descheduled is not counted.
// Both readings of an interval must come from the same thread. A reading of 2 s and 5 ns becomes
// 2000000005.
double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Wall time from a clock that does not jump backwards. Unlike ThreadCpuNs it includes the time
// spent waiting on the fence, and only differences between two readings mean anything.
double SteadyNs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

} // namespace

// Owns the Vulkan objects of one program. Handles start as null and are filled in as setup
// advances, so the destructor can run after a setup that stopped at any stage.
struct PeerProgram::State {
    PeerForm form;
    PeerReset reset = PeerReset::Pool;
    // Empty while things go well. Once set it is not cleared, and Draw refuses to start while it
    // holds text.
    std::string error;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The queue and the command pool must use the same family, because a command buffer may be
    // submitted only to a queue of its pool's family.
    uint32_t family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    // Fetched from the device in MakeDevice, since this is an extension function, and called only
    // when the form is PushDescriptors.
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;

    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // Stays valid from MakeBuffer until the memory is freed, so callers write and read through
        // it without mapping again.
        void* mapped = nullptr;
    };
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
    };
    Buffer ring, vertices, indices, readback, staging;
    Image colour, depth;
    std::array<Image, GF_TEXTURES> textures;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    // The pool and the set stay null in the push form, which writes its descriptors straight into
    // the command buffer.
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // [pair][blend]
    std::array<std::array<VkPipeline, 2>, GF_PAIRS> pipelines{};
    VkCommandPool commands = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // Unsignalled between calls to Submit, which is the state vkQueueSubmit requires of it.
    VkFence fence = VK_NULL_HANDLE;

    // Returns true on success despite the name, so calls can be chained with && and stop at the
    // first one that goes wrong. Only the first failure's text is kept, as later ones tend to
    // follow from it.
    bool Fail(const char* what, VkResult result) {
        if (result != VK_SUCCESS && error.empty()) {
            error = std::string(what) + " failed (" + std::to_string(result) + ")";
        }
        return result == VK_SUCCESS;
    }

    // Bit i of bits says that memory type i is allowed for the resource, and the type must also
    // carry each requested flag. With bits 0b110, type 0 is skipped; if type 1 lacks a flag and
    // type 2 has them, the result is 2. The first match wins, which follows Vulkan's ordering of
    // the types.
    uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return 0;
    }

    // Creates a buffer in memory the CPU can see and leaves it mapped. Coherent memory needs no
    // flush after a write and no invalidate before a read. Handles go directly into out, so
    // whatever was made before a failure is still released by the destructor.
    bool MakeBuffer(Buffer& out, VkDeviceSize size, VkBufferUsageFlags usage) {
        const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = size,
                                      .usage = usage};
        if (!Fail("vkCreateBuffer", vkCreateBuffer(device, &info, nullptr, &out.buffer))) {
            return false;
        }
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(device, out.buffer, &needs);
        // The driver may ask for more than the buffer's own size, for alignment or padding, so the
        // allocation follows needs.size.
        const VkMemoryAllocateInfo alloc{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .allocationSize = needs.size,
            .memoryTypeIndex = MemoryType(needs.memoryTypeBits,
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                              VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
        return Fail("vkAllocateMemory", vkAllocateMemory(device, &alloc, nullptr, &out.memory)) &&
               Fail("vkBindBufferMemory", vkBindBufferMemory(device, out.buffer, out.memory, 0)) &&
               Fail("vkMapMemory", vkMapMemory(device, out.memory, 0, VK_WHOLE_SIZE, 0,
                                               &out.mapped));
    }

    // Makes a square image with one mip level and one layer in device-local memory, plus a view of
    // it. The image starts in the undefined layout, so a Barrier must move it to a usable layout
    // before its first use.
    bool MakeImage(Image& out, VkFormat format, uint32_t side, VkImageUsageFlags usage,
                   VkImageAspectFlags aspect) {
        const VkImageCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                     .imageType = VK_IMAGE_TYPE_2D,
                                     .format = format,
                                     .extent = {side, side, 1},
                                     .mipLevels = 1,
                                     .arrayLayers = 1,
                                     .samples = VK_SAMPLE_COUNT_1_BIT,
                                     .tiling = VK_IMAGE_TILING_OPTIMAL,
                                     .usage = usage};
        if (!Fail("vkCreateImage", vkCreateImage(device, &info, nullptr, &out.image))) {
            return false;
        }
        VkMemoryRequirements needs;
        vkGetImageMemoryRequirements(device, out.image, &needs);
        const VkMemoryAllocateInfo alloc{
            .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            .allocationSize = needs.size,
            .memoryTypeIndex =
                MemoryType(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
        // Memory has to be bound before the view is created, because a view may not be made on an
        // image without memory.
        if (!Fail("vkAllocateMemory", vkAllocateMemory(device, &alloc, nullptr, &out.memory)) ||
            !Fail("vkBindImageMemory", vkBindImageMemory(device, out.image, out.memory, 0))) {
            return false;
        }
        const VkImageViewCreateInfo view{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                         .image = out.image,
                                         .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                         .format = format,
                                         .subresourceRange = {aspect, 0, 1, 0, 1}};
        return Fail("vkCreateImageView", vkCreateImageView(device, &view, nullptr, &out.view));
    }

    // Records a layout change and its dependency into cmd, so it may be called only between begin
    // and end. Work in the source stage finishes, and its writes become visible, before the
    // destination stage starts. The range covers the single mip level and layer that MakeImage
    // creates.
    void Barrier(VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
                 VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                 VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
        const VkImageMemoryBarrier2 barrier{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                            .srcStageMask = src_stage,
                                            .srcAccessMask = src_access,
                                            .dstStageMask = dst_stage,
                                            .dstAccessMask = dst_access,
                                            .oldLayout = from,
                                            .newLayout = to,
                                            .image = image,
                                            .subresourceRange = {aspect, 0, 1, 0, 1}};
        const VkDependencyInfo info{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                    .imageMemoryBarrierCount = 1,
                                    .pImageMemoryBarriers = &barrier};
        vkCmdPipelineBarrier2(cmd, &info);
    }

    // Runs cmd and blocks until the GPU has finished with it. On return the command buffer, the
    // ring and the readback buffer are free for the CPU to touch again, which the rest of the code
    // relies on.
    bool Submit() {
        const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                  .commandBufferCount = 1,
                                  .pCommandBuffers = &cmd};
        // The order matters: the fence is reset only after the wait has succeeded, as resetting
        // one that is still in use by the queue is not allowed.
        return Fail("vkQueueSubmit", vkQueueSubmit(queue, 1, &submit, fence)) &&
               Fail("vkWaitForFences", vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX)) &&
               Fail("vkResetFences", vkResetFences(device, 1, &fence));
    }

    // The spent buffer made ready for the next frame; its CPU time, wherever it runs. A reset by
    // begin is timed as the begin of a used buffer.
    double Reset() {
        VkResult result = VK_SUCCESS;
        double cpu_ns = 0;
        // Takes both clock readings on whichever thread runs the lambda. In the other-thread case
        // the figure is therefore that thread's own CPU time around the reset, without the cost of
        // creating or joining the thread.
        const auto reset_pool = [&](VkCommandPoolResetFlags flags) {
            const double before = ThreadCpuNs();
            result = vkResetCommandPool(device, commands, flags);
            cpu_ns = ThreadCpuNs() - before;
        };
        switch (reset) {
        case PeerReset::Pool:
            // Without the release flag the pool may keep its memory, so the next recording can
            // reuse it.
            reset_pool(0);
            break;
        case PeerReset::PoolReleasingResources:
            // Hands the pool's memory back to the system, so the next recording has to obtain it
            // again. That later cost shows up in the recording time, not here.
            reset_pool(VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
            break;
        case PeerReset::PoolOnOtherThread:
            // The join comes before result and cpu_ns are read, and before anyone else uses the
            // pool. Vulkan requires that a command pool is not used from two threads at once.
            std::thread([&] { reset_pool(0); }).join();
            break;
        // Beginning a buffer that has already been used resets it implicitly, which needs the pool
        // flag that MakeDevice sets for this mode.
        case PeerReset::ByBegin: {
            const VkCommandBufferBeginInfo begin{
                .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
            const double before = ThreadCpuNs();
            result = vkBeginCommandBuffer(cmd, &begin);
            cpu_ns = ThreadCpuNs() - before;
            if (result == VK_SUCCESS) {
                // Closes the empty recording, outside the timed span, so that Record can begin the
                // buffer again. That second begin then has an empty buffer to reset, and the cost
                // of clearing the full frame stays in this measurement.
                result = vkEndCommandBuffer(cmd);
            }
            break;
        }
        }
        Fail("resetting the command buffer", result);
        return cpu_ns;
    }

    // Creates the instance, device, queue, command pool, command buffer and fence. MakeResources
    // needs them at once, because it uploads the textures through Submit.
    bool MakeDevice() {
        // Version 1.3 makes synchronization2 and dynamic rendering part of core, which is why
        // their commands are called directly while the push-descriptor command is looked up.
        const VkApplicationInfo app{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                    .pApplicationName = "game_frame_peer",
                                    .apiVersion = VK_API_VERSION_1_3};
        const VkInstanceCreateInfo instance_info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                                 .pApplicationInfo = &app};
        if (!Fail("vkCreateInstance", vkCreateInstance(&instance_info, nullptr, &instance))) {
            return false;
        }
        // Asks for a single device, so the first one listed is used. VK_INCOMPLETE then just means
        // that there were more, and counts as success.
        uint32_t count = 1;
        const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
        if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
            error = "no Vulkan device";
            return false;
        }
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(physical, &properties);
        // In the push form each draw binds the ring at d * GF_RECORD_BYTES, and that offset must
        // be a multiple of the device's alignment. An alignment of 256 would be refused for
        // 128-byte records, since draw 1 would start at byte 128. The check is made for both
        // forms.
        if (properties.limits.minUniformBufferOffsetAlignment > GF_RECORD_BYTES) {
            error = "the device's uniform-buffer offsets are coarser than a record";
            return false;
        }
        const float priority = 1.0f;
        const VkDeviceQueueCreateInfo queue_info{
            .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
            .queueFamilyIndex = family,
            .queueCount = 1,
            .pQueuePriorities = &priority};
        // Barrier and Record depend on these two features: the first for vkCmdPipelineBarrier2,
        // the second for rendering without render pass objects. Both must be enabled at device
        // creation even though they are core.
        VkPhysicalDeviceVulkan13Features features13{
            .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
            .synchronization2 = VK_TRUE,
            .dynamicRendering = VK_TRUE};
        // Requested whichever form is chosen, so a device without the extension fails in
        // vkCreateDevice for the ring form as well.
        const char* const extensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
        const VkDeviceCreateInfo device_info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                             .pNext = &features13,
                                             .queueCreateInfoCount = 1,
                                             .pQueueCreateInfos = &queue_info,
                                             .enabledExtensionCount = 1,
                                             .ppEnabledExtensionNames = extensions};
        if (!Fail("vkCreateDevice", vkCreateDevice(physical, &device_info, nullptr, &device))) {
            return false;
        }
        vkGetDeviceQueue(device, family, 0, &queue);
        push_descriptors = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
        // The individual-reset flag is what permits begin to reset a used buffer. The other modes
        // reset the whole pool and leave it out, so the pool is not set up for something they do
        // not use.
        const VkCommandPoolCreateFlags pool_flags =
            reset == PeerReset::ByBegin ? VK_COMMAND_POOL_CREATE_TRANSIENT_BIT |
                                              VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT
                                        : 0;
        const VkCommandPoolCreateInfo pool_info{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                                .flags = pool_flags,
                                                .queueFamilyIndex = family};
        if (!Fail("vkCreateCommandPool",
                  vkCreateCommandPool(device, &pool_info, nullptr, &commands))) {
            return false;
        }
        const VkCommandBufferAllocateInfo alloc{.sType =
                                                    VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                .commandPool = commands,
                                                .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                .commandBufferCount = 1};
        const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        return Fail("vkAllocateCommandBuffers", vkAllocateCommandBuffers(device, &alloc, &cmd)) &&
               Fail("vkCreateFence", vkCreateFence(device, &fence_info, nullptr, &fence));
    }

    // Creates the buffers and images, fills the static ones and uploads the textures with one
    // submission. It must run before MakeLayout, which writes the ring, the sampler and the
    // texture views into the descriptor set.
    bool MakeResources() {
        // The push form reads a record as a uniform buffer and the ring form indexes the whole
        // ring as a storage buffer. The usage has to match the descriptor type chosen in
        // MakeLayout.
        if (!MakeBuffer(ring, kRingBytes,
                        form == PeerForm::PushDescriptors ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                          : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) ||
            !MakeBuffer(vertices, 64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
            !MakeBuffer(indices, 16, VK_BUFFER_USAGE_INDEX_BUFFER_BIT) ||
            !MakeBuffer(readback, kPixelBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT) ||
            !MakeBuffer(staging, kTextureBytes * GF_TEXTURES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT) ||
            !MakeImage(colour, kColourFormat, GF_SIDE,
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT) ||
            !MakeImage(depth, kDepthFormat, GF_SIDE, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT)) {
            return false;
        }
        // Four corners of a unit square, four floats each, with the second pair repeating the
        // first: the third vertex is 1, 1, 1, 1. That makes 64 bytes, the size given to the vertex
        // buffer.
        static constexpr float kQuad[16] = {0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 1};
        std::memcpy(vertices.mapped, kQuad, sizeof(kQuad));
        // Two triangles, 0-1-2 and 0-2-3, share the diagonal from corner 0 to corner 2. Six 16-bit
        // indices take 12 of the buffer's 16 bytes.
        static constexpr uint16_t kIndices[6] = {0, 1, 2, 0, 2, 3};
        std::memcpy(indices.mapped, kIndices, sizeof(kIndices));
        for (uint32_t t = 0; t < GF_TEXTURES; ++t) {
            if (!MakeImage(textures[t], kColourFormat, GF_TEXTURE_SIDE,
                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT)) {
                return false;
            }
            // The pointer counts 32-bit texels, so texture t starts t * kTextureBytes bytes into
            // the staging buffer. The copy below uses the same offset, and the two must stay in
            // step.
            auto* texels = static_cast<uint32_t*>(staging.mapped) + t * GF_TEXTURE_SIDE *
                                                                        GF_TEXTURE_SIDE;
            for (uint32_t y = 0; y < GF_TEXTURE_SIDE; ++y) {
                for (uint32_t x = 0; x < GF_TEXTURE_SIDE; ++x) {
                    texels[y * GF_TEXTURE_SIDE + x] = gf_texel(t, x, y);
                }
            }
        }
        const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                             .flags =
                                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
        vkBeginCommandBuffer(cmd, &begin);
        for (uint32_t t = 0; t < GF_TEXTURES; ++t) {
            // Nothing has used the image yet, so there is no earlier stage to wait for, and
            // starting from the undefined layout is fine because the copy overwrites the whole
            // image.
            Barrier(textures[t].image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            const VkBufferImageCopy copy{.bufferOffset = t * kTextureBytes,
                                         .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                         .imageExtent = {GF_TEXTURE_SIDE, GF_TEXTURE_SIDE, 1}};
            vkCmdCopyBufferToImage(cmd, staging.buffer, textures[t].image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // Leaves the texture in the layout that the descriptors name, and makes the copied
            // texels visible to fragment shaders. The textures are not written again, so the
            // frames need no further barrier for them.
            Barrier(textures[t].image, VK_IMAGE_ASPECT_COLOR_BIT,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        }
        vkEndCommandBuffer(cmd);
        if (!Submit()) {
            return false;
        }
        // The upload used the same command buffer as the frames will, so it has to be made ready
        // for the first Record. The returned time is dropped, which keeps setup out of the
        // measurements.
        Reset();
        // Nearest filtering returns one stored texel without mixing neighbours, and clamping keeps
        // coordinates outside 0 to 1 on the edge texels.
        const VkSamplerCreateInfo sampler_info{
            .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
            .magFilter = VK_FILTER_NEAREST,
            .minFilter = VK_FILTER_NEAREST,
            .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
            .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
            .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
        return Fail("vkCreateSampler", vkCreateSampler(device, &sampler_info, nullptr, &sampler));
    }

    // Describes what the shaders can reach. Binding 0 is the record data and binding 1 the
    // textures: one texture at a time in the push form, the whole array in the ring form. The ring
    // form also gets its descriptor set allocated and written here.
    bool MakeLayout() {
        const bool push = form == PeerForm::PushDescriptors;
        const std::array<VkDescriptorSetLayoutBinding, 2> bindings{{
            {.binding = 0,
             .descriptorType = push ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                    : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
             .descriptorCount = 1,
             .stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT},
            {.binding = 1,
             .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
             .descriptorCount = push ? 1u : GF_TEXTURES,
             .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT},
        }};
        const VkDescriptorSetLayoutCreateInfo set_info{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
            .flags = push ? VkDescriptorSetLayoutCreateFlags{
                                VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR}
                          : 0u,
            .bindingCount = 2,
            .pBindings = bindings.data()};
        if (!Fail("vkCreateDescriptorSetLayout",
                  vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout))) {
            return false;
        }
        // Room for two 32-bit values, the draw index and the texture index that Record pushes in
        // the ring form. The push form declares a range count of 0, so the pointer is ignored
        // there.
        const VkPushConstantRange range{
            .stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
            .size = 8};
        const VkPipelineLayoutCreateInfo layout_info{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
            .setLayoutCount = 1,
            .pSetLayouts = &set_layout,
            .pushConstantRangeCount = push ? 0u : 1u,
            .pPushConstantRanges = &range};
        if (!Fail("vkCreatePipelineLayout",
                  vkCreatePipelineLayout(device, &layout_info, nullptr, &layout))) {
            return false;
        }
        if (push) {
            return true;
        }
        // The ring form's one set: the whole ring and the 64 textures.
        const std::array<VkDescriptorPoolSize, 2> sizes{{
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, GF_TEXTURES},
        }};
        const VkDescriptorPoolCreateInfo pool_info{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
            .maxSets = 1,
            .poolSizeCount = 2,
            .pPoolSizes = sizes.data()};
        if (!Fail("vkCreateDescriptorPool",
                  vkCreateDescriptorPool(device, &pool_info, nullptr, &pool))) {
            return false;
        }
        const VkDescriptorSetAllocateInfo alloc{.sType =
                                                    VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                                .descriptorPool = pool,
                                                .descriptorSetCount = 1,
                                                .pSetLayouts = &set_layout};
        if (!Fail("vkAllocateDescriptorSets", vkAllocateDescriptorSets(device, &alloc, &set))) {
            return false;
        }
        const VkDescriptorBufferInfo ring_info{ring.buffer, 0, kRingBytes};
        std::array<VkDescriptorImageInfo, GF_TEXTURES> images{};
        for (uint32_t t = 0; t < GF_TEXTURES; ++t) {
            // The layout named here must be the one the image is in when it is sampled, which is
            // where the upload in MakeResources left it.
            images[t] = {sampler, textures[t].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        }
        const std::array<VkWriteDescriptorSet, 2> writes{{
            {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
             .dstSet = set,
             .dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
             .pBufferInfo = &ring_info},
            {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
             .dstSet = set,
             .dstBinding = 1,
             .descriptorCount = GF_TEXTURES,
             .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
             .pImageInfo = images.data()},
        }};
        // Written once, before any frame is recorded. The set points at the ring buffer itself, so
        // new records reach the shaders without another update.
        vkUpdateDescriptorSets(device, 2, writes.data(), 0, nullptr);
        return true;
    }

    // Builds one pipeline for each pair and blend setting up front, so that Record only has to
    // bind them and no compilation falls into the timed part.
    bool MakePipelines() {
        const bool push = form == PeerForm::PushDescriptors;
        const VkShaderModuleCreateInfo vert_info{
            .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
            .codeSize = push ? sizeof(gf_peer_push_form_vert) : sizeof(gf_peer_ring_form_vert),
            .pCode = push ? gf_peer_push_form_vert : gf_peer_ring_form_vert};
        const VkShaderModuleCreateInfo frag_info{
            .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
            .codeSize = push ? sizeof(gf_peer_push_form_frag) : sizeof(gf_peer_ring_form_frag),
            .pCode = push ? gf_peer_push_form_frag : gf_peer_ring_form_frag};
        VkShaderModule vert = VK_NULL_HANDLE;
        VkShaderModule frag = VK_NULL_HANDLE;
        if (!Fail("vkCreateShaderModule",
                  vkCreateShaderModule(device, &vert_info, nullptr, &vert)) ||
            !Fail("vkCreateShaderModule",
                  vkCreateShaderModule(device, &frag_info, nullptr, &frag))) {
            return false;
        }
        // A vertex is 16 bytes and reaches the shader as one four-component vector at location 0,
        // matching the layout of kQuad.
        const VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
        const VkPipelineVertexInputStateCreateInfo input{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
            .vertexBindingDescriptionCount = 1,
            .pVertexBindingDescriptions = &binding,
            .vertexAttributeDescriptionCount = 1,
            .pVertexAttributeDescriptions = &attribute};
        const VkPipelineInputAssemblyStateCreateInfo assembly{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
            .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
        // Only the counts are fixed here, because the viewport and scissor themselves are dynamic
        // and set in Record.
        const VkPipelineViewportStateCreateInfo viewport{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
            .viewportCount = 1,
            .scissorCount = 1};
        const VkPipelineRasterizationStateCreateInfo raster{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
            .cullMode = VK_CULL_MODE_NONE,
            .lineWidth = 1.0f};
        const VkPipelineMultisampleStateCreateInfo multisample{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
            .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
        const VkPipelineDepthStencilStateCreateInfo depth_state{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        // The depth settings are dynamic so that Record can switch them between draws without
        // binding another pipeline. Each state listed here must be set in the command buffer
        // before the first draw, as the pipeline supplies no value for it.
        const std::array dynamic{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                 VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
                                 VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
                                 VK_DYNAMIC_STATE_DEPTH_COMPARE_OP};
        const VkPipelineDynamicStateCreateInfo dynamic_info{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
            .dynamicStateCount = static_cast<uint32_t>(dynamic.size()),
            .pDynamicStates = dynamic.data()};
        // Takes the place of a render pass object. The formats must agree with the attachments
        // that Record passes to vkCmdBeginRendering.
        const VkPipelineRenderingCreateInfo rendering{
            .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
            .colorAttachmentCount = 1,
            .pColorAttachmentFormats = &kColourFormat,
            .depthAttachmentFormat = kDepthFormat};
        // Constant 0 is read from bytes 0 to 3 and constant 1 from bytes 4 to 7, so the order and
        // size of the fields in values below must not change on their own.
        const std::array<VkSpecializationMapEntry, 2> entries{{{0, 0, 4}, {1, 4, 4}}};
        for (uint32_t pair = 0; pair < GF_PAIRS; ++pair) {
            // The pair number becomes a shader constant, and odd pairs are the textured ones: pair
            // 3 gives 3.0 and true, pair 2 gives 2.0 and false. Each pair therefore has its own
            // specialised shaders built from the same two modules.
            const struct {
                float variant;
                VkBool32 textured;
            } values{static_cast<float>(pair), (pair & 1u) ? VK_TRUE : VK_FALSE};
            const VkSpecializationInfo specialization{2, entries.data(), sizeof(values), &values};
            const std::array<VkPipelineShaderStageCreateInfo, 2> stages{{
                {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 .stage = VK_SHADER_STAGE_VERTEX_BIT,
                 .module = vert,
                 .pName = "main",
                 .pSpecializationInfo = &specialization},
                {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
                 .module = frag,
                 .pName = "main",
                 .pSpecializationInfo = &specialization},
            }};
            for (uint32_t blend = 0; blend < 2; ++blend) {
                // Ordinary alpha blending, whose factors are ignored when blending is off. The
                // alpha channel uses the same factors as the colour, so a source alpha of 0.5 over
                // a target alpha of 1 leaves 0.5 * 0.5 + 1 * 0.5 = 0.75.
                const VkPipelineColorBlendAttachmentState attachment{
                    .blendEnable = blend ? VK_TRUE : VK_FALSE,
                    .srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA,
                    .dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                    .colorBlendOp = VK_BLEND_OP_ADD,
                    .srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA,
                    .dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                    .alphaBlendOp = VK_BLEND_OP_ADD,
                    .colorWriteMask = 0xF};
                const VkPipelineColorBlendStateCreateInfo blend_info{
                    .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
                    .attachmentCount = 1,
                    .pAttachments = &attachment};
                const VkGraphicsPipelineCreateInfo info{
                    .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                    .pNext = &rendering,
                    .stageCount = 2,
                    .pStages = stages.data(),
                    .pVertexInputState = &input,
                    .pInputAssemblyState = &assembly,
                    .pViewportState = &viewport,
                    .pRasterizationState = &raster,
                    .pMultisampleState = &multisample,
                    .pDepthStencilState = &depth_state,
                    .pColorBlendState = &blend_info,
                    .pDynamicState = &dynamic_info,
                    .layout = layout};
                if (!Fail("vkCreateGraphicsPipelines",
                          vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                                    &pipelines[pair][blend]))) {
                    return false;
                }
            }
        }
        // Pipelines keep what they need from the modules, so these can go once the last pipeline
        // exists.
        vkDestroyShaderModule(device, vert, nullptr);
        vkDestroyShaderModule(device, frag, nullptr);
        return true;
    }

    // Records one frame: the pass cleared to the background, the 2,000 draws; the last frame
    // also copies the target out.
    void Record(bool read_back) {
        const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                             .flags =
                                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
        vkBeginCommandBuffer(cmd, &begin);
        // The undefined old layout discards the previous contents, which the clear replaces
        // anyway. It also spares the code from tracking whether the image was last a colour
        // attachment or, after a read-back, a copy source.
        Barrier(colour.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                VK_ACCESS_2_MEMORY_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
        // The depth image is shared by successive frames, so this orders the new clear and tests
        // after the depth writes of the last one. Its old contents are dropped in the same way.
        Barrier(depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
        // The clear colour is given as floats from 0 to 1 and stored in 8 bits, hence the division
        // by 255: a component of 51 becomes 0.2 and is stored as 51 again.
        const VkRenderingAttachmentInfo colour_attachment{
            .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
            .imageView = colour.view,
            .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
            .clearValue = {.color = {{GF_BACKGROUND_R / 255.0f, GF_BACKGROUND_G / 255.0f,
                                      GF_BACKGROUND_B / 255.0f, GF_BACKGROUND_A / 255.0f}}}};
        // Depth is cleared to 1.0, the far end, so with the LESS comparison the first fragment
        // nearer than that passes. Nothing reads the depth after the pass, so it need not be
        // stored.
        const VkRenderingAttachmentInfo depth_attachment{
            .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
            .imageView = depth.view,
            .imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
            .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
            .storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
            .clearValue = {.depthStencil = {1.0f, 0}}};
        const VkRenderingInfo rendering{.sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
                                        .renderArea = {{0, 0}, {GF_SIDE, GF_SIDE}},
                                        .layerCount = 1,
                                        .colorAttachmentCount = 1,
                                        .pColorAttachments = &colour_attachment,
                                        .pDepthAttachment = &depth_attachment};
        vkCmdBeginRendering(cmd, &rendering);
        const VkViewport viewport{0.0f, 0.0f, GF_SIDE, GF_SIDE, 0.0f, 1.0f};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        const VkRect2D scissor{{0, 0}, {GF_SIDE, GF_SIDE}};
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &zero);
        vkCmdBindIndexBuffer(cmd, indices.buffer, 0, VK_INDEX_TYPE_UINT16);
        // Set once for the frame, as the loop below only turns the test and the writes on and off.
        vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_LESS);
        const bool push = form == PeerForm::PushDescriptors;
        if (!push) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0,
                                    nullptr);
        }
        VkDescriptorBufferInfo record{ring.buffer, 0, GF_RECORD_BYTES};
        VkDescriptorImageInfo image{sampler, VK_NULL_HANDLE,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        // The writes point at record and image, not at copies, so changing those two variables is
        // enough to change what the next push sends. No destination set is given because
        // vkCmdPushDescriptorSetKHR ignores it.
        const std::array<VkWriteDescriptorSet, 2> writes{{
            {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
             .dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
             .pBufferInfo = &record},
            {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
             .dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
             .pImageInfo = &image},
        }};
        if (push) {
            // Both bindings hold a descriptor from the start; a draw then pushes what it uses.
            image.imageView = textures[0].view;
            push_descriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, writes.data());
        }
        for (uint32_t d = 0; d < GF_DRAWS; ++d) {
            const GfDraw q = gf_draw(0, d); // the state does not depend on the frame
            // Binds a pipeline where a new pair starts and where the blend setting may flip, not
            // for each draw. This relies on gf_draw changing pair and blend at no other draw,
            // since a change elsewhere would go on using the old pipeline.
            if (d % GF_DRAWS_PER_PAIR == 0 || d % GF_TOGGLE == 0) {
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipelines[q.pair][q.blend]);
            }
            // Depth changes half a period away from the blend changes, after being set once at
            // draw 0. If GF_TOGGLE were 10, the blend boundaries would be 0, 10, 20 and the depth
            // ones 5, 15, 25.
            if (d == 0 || (d + GF_TOGGLE / 2) % GF_TOGGLE == 0) {
                vkCmdSetDepthTestEnable(cmd, q.depth ? VK_TRUE : VK_FALSE);
                vkCmdSetDepthWriteEnable(cmd, q.depth ? VK_TRUE : VK_FALSE);
            }
            if (push) {
                // Must be the place where Draw wrote record d. The range stays one record long
                // while the offset moves.
                record.offset = VkDeviceSize{d} * GF_RECORD_BYTES;
                image.imageView = textures[q.texture].view;
                push_descriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                 q.textured ? 2u : 1u, writes.data());
            } else {
                // The bound set covers the whole ring and the texture array, so these two indices
                // are what differs between draws. Their 8 bytes match the push-constant range in
                // MakeLayout.
                const uint32_t index[2] = {d, q.texture};
                vkCmdPushConstants(cmd, layout,
                                   VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                   sizeof(index), index);
            }
            // Draws the same six indices each time, with first instance 0. What sets one quad
            // apart comes from its record, not from the vertex data.
            vkCmdDrawIndexed(cmd, 6, 1, 0, 0, 0);
        }
        vkCmdEndRendering(cmd);
        if (read_back) {
            // A copy is not allowed inside a rendering pass, so this follows vkCmdEndRendering.
            // The barrier makes the colour writes finish before the copy reads them.
            Barrier(colour.image, VK_IMAGE_ASPECT_COLOR_BIT,
                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
            // The zero row length and image height left in this struct mean tightly packed rows,
            // which gives the kPixelBytes that Draw later copies out.
            const VkBufferImageCopy copy{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                         .imageExtent = {GF_SIDE, GF_SIDE, 1}};
            vkCmdCopyImageToBuffer(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   readback.buffer, 1, &copy);
            // Waiting on the fence does not by itself make GPU writes visible to the CPU. This
            // barrier does that for the readback buffer, even though its memory is coherent.
            const VkMemoryBarrier2 host{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
                                        .srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT,
                                        .srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                        .dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT,
                                        .dstAccessMask = VK_ACCESS_2_HOST_READ_BIT};
            const VkDependencyInfo info{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                        .memoryBarrierCount = 1,
                                        .pMemoryBarriers = &host};
            vkCmdPipelineBarrier2(cmd, &info);
        }
        vkEndCommandBuffer(cmd);
    }

    // Releases whatever setup managed to create. Vulkan's destroy and free calls ignore null
    // handles, so no check for each object is needed once there is a device.
    ~State() {
        if (device != VK_NULL_HANDLE) {
            // Objects may not be destroyed while the GPU still uses them, for example after a
            // failed wait in Submit.
            vkDeviceWaitIdle(device);
            for (auto& by_blend : pipelines) {
                for (VkPipeline pipeline : by_blend) {
                    vkDestroyPipeline(device, pipeline, nullptr);
                }
            }
            // Destroying the pool also frees the descriptor set, just as destroying the command
            // pool below frees cmd, so neither is released separately.
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroySampler(device, sampler, nullptr);
            for (Image* image : {&colour, &depth}) {
                DestroyImage(*image);
            }
            for (Image& image : textures) {
                DestroyImage(image);
            }
            for (Buffer* buffer : {&ring, &vertices, &indices, &readback, &staging}) {
                vkDestroyBuffer(device, buffer->buffer, nullptr);
                // Freeing the memory also ends its mapping, so no unmap call is needed.
                vkFreeMemory(device, buffer->memory, nullptr);
            }
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, commands, nullptr);
            // The device goes after the objects made from it, and the instance after the device.
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    // The view goes before its image, and the memory last, once nothing is bound to it.
    void DestroyImage(Image& image) {
        vkDestroyImageView(device, image.view, nullptr);
        vkDestroyImage(device, image.image, nullptr);
        vkFreeMemory(device, image.memory, nullptr);
    }
};

// The form and reset mode are stored first, because the setup steps read them to choose usages,
// flags and shaders. The chain stops at the first step that fails and the object still exists, so
// callers learn of the failure from Error.
PeerProgram::PeerProgram(PeerForm form, PeerReset reset) : state{std::make_unique<State>()} {
    state->form = form;
    state->reset = reset;
    if (state->MakeDevice() && state->MakeResources() && state->MakeLayout()) {
        state->MakePipelines();
    }
}

// Defined here because destroying the unique_ptr needs the complete State type, which this file
// defines.
PeerProgram::~PeerProgram() = default;

const std::string& PeerProgram::Error() const {
    return state->error;
}

// Renders count frames numbered from first and adds up their CPU times. A failure partway returns
// early with the sums and the number of frames completed so far, while wall_ns and pixels keep
// their initial values.
PeerFrames PeerProgram::Draw(uint32_t first, uint32_t count) {
    PeerFrames out;
    if (!state->error.empty()) {
        return out;
    }
    const double start = SteadyNs();
    for (uint32_t frame = first; frame < first + count; ++frame) {
        auto* records = static_cast<float*>(state->ring.mapped);
        for (uint32_t d = 0; d < GF_DRAWS; ++d) {
            // The pointer counts floats, so dividing the record size by 4 puts record d at byte d
            // * GF_RECORD_BYTES, where the shaders look for it. Writing the records comes before
            // the clock reading and is not part of recording_ns.
            gf_record(frame, d, records + d * (GF_RECORD_BYTES / 4));
        }
        const double before = ThreadCpuNs();
        // Only the last frame copies its pixels out. For first 10 and count 3 the frames are 10,
        // 11 and 12, and 12 + 1 == 13 selects the last; its recording time includes the few extra
        // commands.
        state->Record(frame + 1 == first + count);
        out.recording_ns += ThreadCpuNs() - before;
        // This also waits for the GPU, which has to be done with the ring before the next pass of
        // the loop overwrites it.
        if (!state->Submit()) {
            return out;
        }
        out.reset_ns += state->Reset();
        // Reset returns a time rather than a result, so its failure is noticed through the error
        // text. The frame is then left out of the count although its times were added.
        if (!state->error.empty()) {
            return out;
        }
        ++out.frames;
    }
    // Taken before the pixels are copied, so the copy is not in the wall time, while record
    // filling, GPU waits and resets are.
    out.wall_ns = SteadyNs() - start;
    out.pixels.resize(GF_SIDE * GF_SIDE);
    std::memcpy(out.pixels.data(), state->readback.mapped, kPixelBytes);
    return out;
}

} // namespace GameFrameBench
