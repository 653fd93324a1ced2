/*
 * Turns Vulkan commands into lines of text, so that a test can check what was recorded without a
 * device. The dispatch table holds functions that format their arguments and append one line to a
 * single list, in the order of the calls. The command buffer is ignored, so commands for different
 * ones end up in the same list. Nothing here empties that list or locks it: a test has to clear it
 * before it starts and record from one thread at a time.
 */
#include "tests/rasterizer/command_log.h"

#include <fmt/format.h>

namespace CommandLog {

namespace {

void Say(std::string text) {
    Calls().push_back(std::move(text));
}

// Shows a handle as its number, so a test can make up handles from small integers and find them in
// the text. Passing Vulkan's buffer and pipeline handles here relies on a 64-bit build, where they
// are pointers.
uint64_t Id(const void* handle) {
    return reinterpret_cast<uint64_t>(handle);
}

// The entries are plain function pointers, so the lambdas can capture nothing and must reach the
// list through Say. A command that is not set here keeps a null pointer, and calling it would
// crash: code that records a new command needs an entry added first.
vk::detail::DispatchLoaderDynamic MakeDispatcher() {
    vk::detail::DispatchLoaderDynamic d;
    // The count comes first, then one group per viewport in the order x, y, width, height, minimum
    // and maximum depth.
    d.vkCmdSetViewportWithCount = [](VkCommandBuffer, uint32_t count, const VkViewport* v) {
        std::string text = fmt::format("viewports {}", count);
        for (uint32_t i = 0; i < count; ++i) {
            text += fmt::format(" ({} {} {} {} {} {})", v[i].x, v[i].y, v[i].width, v[i].height,
                                v[i].minDepth, v[i].maxDepth);
        }
        Say(text);
    };
    // One scissor at the origin of 640 by 480 gives "scissors 1 (0 0 640 480)".
    d.vkCmdSetScissorWithCount = [](VkCommandBuffer, uint32_t count, const VkRect2D* r) {
        std::string text = fmt::format("scissors {}", count);
        for (uint32_t i = 0; i < count; ++i) {
            text += fmt::format(" ({} {} {} {})", r[i].offset.x, r[i].offset.y, r[i].extent.width,
                                r[i].extent.height);
        }
        Say(text);
    };
    // VkBool32 is an unsigned integer, so this and the other switches print 0 or 1 and not false
    // or true.
    d.vkCmdSetDepthTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("depth test {}", on));
    };
    d.vkCmdSetDepthWriteEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("depth write {}", on));
    };
    // Enums are cast to int and appear as their Vulkan numbers: VK_COMPARE_OP_LESS gives "depth
    // compare 1".
    d.vkCmdSetDepthCompareOp = [](VkCommandBuffer, VkCompareOp op) {
        Say(fmt::format("depth compare {}", static_cast<int>(op)));
    };
    d.vkCmdSetDepthBoundsTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("depth bounds test {}", on));
    };
    d.vkCmdSetDepthBounds = [](VkCommandBuffer, float min, float max) {
        Say(fmt::format("depth bounds {} {}", min, max));
    };
    d.vkCmdSetDepthBiasEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("depth bias enable {}", on));
    };
    // The clamp stands between the constant and the slope factor, as in the Vulkan call; expected
    // text has to keep that order.
    d.vkCmdSetDepthBias = [](VkCommandBuffer, float constant, float clamp, float slope) {
        Say(fmt::format("depth bias {} {} {}", constant, clamp, slope));
    };
    d.vkCmdSetStencilTestEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("stencil test {}", on));
    };
    // The face is a bit mask, 1 for front, 2 for back and 3 for both. The operations follow in the
    // order fail, pass, depth fail, compare.
    d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags face, VkStencilOp fail,
                             VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare) {
        Say(fmt::format("stencil ops {} {} {} {} {}", face, static_cast<int>(fail),
                        static_cast<int>(pass), static_cast<int>(depth_fail),
                        static_cast<int>(compare)));
    };
    d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        Say(fmt::format("stencil reference {} {}", face, value));
    };
    d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        Say(fmt::format("stencil write mask {} {}", face, value));
    };
    d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        Say(fmt::format("stencil compare mask {} {}", face, value));
    };
    d.vkCmdSetPrimitiveRestartEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("primitive restart {}", on));
    };
    d.vkCmdSetRasterizerDiscardEnable = [](VkCommandBuffer, VkBool32 on) {
        Say(fmt::format("rasterizer discard {}", on));
    };
    d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags mode) {
        Say(fmt::format("cull {}", mode));
    };
    d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace face) {
        Say(fmt::format("front face {}", static_cast<int>(face)));
    };
    d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float c[4]) {
        Say(fmt::format("blend {} {} {} {}", c[0], c[1], c[2], c[3]));
    };
    // Prints one mask for each attachment, starting at the first index: two attachments with all
    // four channels on give "color write masks 0 2 15 15".
    d.vkCmdSetColorWriteMaskEXT = [](VkCommandBuffer, uint32_t first, uint32_t count,
                                     const VkColorComponentFlags* masks) {
        std::string text = fmt::format("color write masks {} {}", first, count);
        for (uint32_t i = 0; i < count; ++i) {
            text += fmt::format(" {}", masks[i]);
        }
        Say(text);
    };
    d.vkCmdSetLineWidth = [](VkCommandBuffer, float width) {
        Say(fmt::format("line width {}", width));
    };
    d.vkCmdSetAttachmentFeedbackLoopEnableEXT = [](VkCommandBuffer, VkImageAspectFlags aspects) {
        Say(fmt::format("feedback loop {}", aspects));
    };
    // Only the fact and the place of a barrier are kept. Its stages, accesses and images are not
    // in the text, so a test cannot check them here.
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer, const VkDependencyInfo*) { Say("barrier"); };
    // Any bind point other than compute is written as "graphics".
    d.vkCmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint point, VkPipeline pipeline) {
        const bool compute = point == VK_PIPELINE_BIND_POINT_COMPUTE;
        Say(fmt::format("bind {} {}", compute ? "compute" : "graphics", Id(pipeline)));
    };
    d.vkCmdDraw = [](VkCommandBuffer, uint32_t vertices, uint32_t instances, uint32_t first,
                     uint32_t first_instance) {
        Say(fmt::format("draw {} {} {} {}", vertices, instances, first, first_instance));
    };
    // The vertex offset is the one signed argument, so a negative one prints with its minus sign.
    d.vkCmdDrawIndexed = [](VkCommandBuffer, uint32_t indices, uint32_t instances,
                            uint32_t first_index, int32_t vertex_offset, uint32_t first_instance) {
        Say(fmt::format("draw indexed {} {} {} {} {}", indices, instances, first_index,
                        vertex_offset, first_instance));
    };
    d.vkCmdDrawIndirect = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset, uint32_t count,
                             uint32_t stride) {
        Say(fmt::format("draw indirect {} {} {} {}", Id(buffer), offset, count, stride));
    };
    d.vkCmdDrawIndexedIndirect = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                    uint32_t count, uint32_t stride) {
        Say(fmt::format("draw indexed indirect {} {} {} {}", Id(buffer), offset, count, stride));
    };
    // Two buffers appear, each followed by its offset: first the one with the draw arguments, then
    // the one with the count.
    d.vkCmdDrawIndirectCount = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                  VkBuffer count_buffer, VkDeviceSize count_offset,
                                  uint32_t max_count, uint32_t stride) {
        Say(fmt::format("draw indirect count {} {} {} {} {} {}", Id(buffer), offset,
                        Id(count_buffer), count_offset, max_count, stride));
    };
    d.vkCmdDrawIndexedIndirectCount = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                         VkBuffer count_buffer, VkDeviceSize count_offset,
                                         uint32_t max_count, uint32_t stride) {
        Say(fmt::format("draw indexed indirect count {} {} {} {} {} {}", Id(buffer), offset,
                        Id(count_buffer), count_offset, max_count, stride));
    };
    d.vkCmdDispatch = [](VkCommandBuffer, uint32_t x, uint32_t y, uint32_t z) {
        Say(fmt::format("dispatch {} {} {}", x, y, z));
    };
    d.vkCmdDispatchIndirect = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset) {
        Say(fmt::format("dispatch indirect {} {}", Id(buffer), offset));
    };
    // Both counts come first, then binding:stride pairs marked b and location:offset pairs marked
    // a, as in "vertex input 1 2 b0:16 a0:0 a1:12". Formats, input rates, divisors and the binding
    // of each attribute are left out, so a change in those does not show.
    d.vkCmdSetVertexInputEXT = [](VkCommandBuffer, uint32_t binding_count,
                                  const VkVertexInputBindingDescription2EXT* bindings,
                                  uint32_t attribute_count,
                                  const VkVertexInputAttributeDescription2EXT* attributes) {
        std::string text = fmt::format("vertex input {} {}", binding_count, attribute_count);
        for (uint32_t i = 0; i < binding_count; ++i) {
            text += fmt::format(" b{}:{}", bindings[i].binding, bindings[i].stride);
        }
        for (uint32_t i = 0; i < attribute_count; ++i) {
            text += fmt::format(" a{}:{}", attributes[i].location, attributes[i].offset);
        }
        Say(text);
    };
    d.vkCmdBindVertexBuffers = [](VkCommandBuffer, uint32_t first, uint32_t count,
                                  const VkBuffer* buffers, const VkDeviceSize* offsets) {
        std::string text = fmt::format("vertex buffers {} {}", first, count);
        for (uint32_t i = 0; i < count; ++i) {
            text += fmt::format(" {}+{}", Id(buffers[i]), offsets[i]);
        }
        Say(text);
    };
    // Named "buffers2" to tell it from the call above. Sizes and strides are read for every
    // buffer, so both arrays must be given and hold count entries.
    d.vkCmdBindVertexBuffers2 = [](VkCommandBuffer, uint32_t first, uint32_t count,
                                   const VkBuffer* buffers, const VkDeviceSize* offsets,
                                   const VkDeviceSize* sizes, const VkDeviceSize* strides) {
        std::string text = fmt::format("vertex buffers2 {} {}", first, count);
        for (uint32_t i = 0; i < count; ++i) {
            text += fmt::format(" {}+{}:{}/{}", Id(buffers[i]), offsets[i], sizes[i], strides[i]);
        }
        Say(text);
    };
    // The type is its Vulkan number: 0 for 16-bit and 1 for 32-bit indices.
    d.vkCmdBindIndexBuffer = [](VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                VkIndexType type) {
        Say(fmt::format("index buffer {} {} {}", Id(buffer), offset, static_cast<int>(type)));
    };
    // The structure type is printed as well, so a label whose sType was not filled in shows up.
    // Quotes around the name make spaces at its ends visible.
    d.vkCmdInsertDebugUtilsLabelEXT = [](VkCommandBuffer, const VkDebugUtilsLabelEXT* label) {
        Say(fmt::format("label {} \"{}\" {} {} {} {}", static_cast<int>(label->sType),
                        label->pLabelName, label->color[0], label->color[1], label->color[2],
                        label->color[3]));
    };
    return d;
}

} // namespace

// The list is created at the first call and lives until the program ends, so the reference stays
// valid. Being writable, it also lets a test clear the lines of an earlier one.
std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// Built once at the first call and shared from then on, so callers may keep the reference.
const vk::detail::DispatchLoaderDynamic& Dispatcher() {
    static const vk::detail::DispatchLoaderDynamic dispatcher = MakeDispatcher();
    return dispatcher;
}

} // namespace CommandLog
