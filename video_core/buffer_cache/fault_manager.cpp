/*
 * Finds guest pages that shaders touched without their being in the buffer cache, and makes the
 * cache obtain them. Shaders set one bit per page in a device-local bitmap; ProcessFaultBuffer
 * records a compute pass that turns the bits into a list of addresses in one slot of a
 * host-readable buffer. Once the GPU has reached that pass's tick, the deferred Parse reads the
 * slot and requests the ranges, so a page arrives after the access that missed it. Slots are used
 * in rotation, and a nonzero entry in download_ticks marks one whose list has not been parsed.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <cstring>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_parser_shader.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VideoCore {

// The bitmap has one bit per page, hence page_count >> 3 bytes: 2^26 pages take 8 MiB. The
// download buffer holds all slots back to back.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, uint32_t caching_page_bits,
                           uint64_t page_count_)
    : scheduler(scheduler_), buffer_cache(buffer_cache_),
      caching_page_size(1ull << caching_page_bits), page_count(page_count_),
      fault_buffer_size(page_count_ >> 3),
      fault_buffer(instance, 0, page_count_ >> 3, MemoryUsage::DeviceLocal),
      download_buffer(instance, 0, kSlots * kSlotSize, MemoryUsage::HostCached),
      device(instance.GetDevice()) {
    Vulkan::SetObjectName(device, fault_buffer.Handle(), "Fault Buffer");
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    // Push descriptors need no pool or allocated sets: ProcessFaultBuffer puts the two buffers
    // into the command buffer with each dispatch, which also lets the slot change every time.
    auto [layout_result, layout] = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<uint32_t>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(layout_result));
    set_layout = layout;
    // Page size, entry limit and bitmap length in 32-bit words are built into the generated
    // shader, so they have to agree with the buffer sizes above and with ParseSlot.
    const std::vector<uint32_t> words =
        FaultParserSpirv(caching_page_bits, kMaxPageFaults, page_count >> 5);
    const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");
    auto [pl_result, pl] = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
    });
    ASSERT_MSG(pl_result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(pl_result));
    pipeline_layout = pl;
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = pipeline_layout,
    };
    auto [p_result, p] = device.createComputePipeline({}, info);
    ASSERT_MSG(p_result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(p_result));
    pipeline = p;
    Vulkan::SetObjectName(device, pipeline, "Fault Buffer Parser Pipeline");
    // The module is needed just for creating the pipeline and can go once that exists.
    device.destroyShaderModule(module);
}

FaultManager::~FaultManager() {
    // A parse step still queued would run on a destroyed manager: finish those passes first.
    for (const uint64_t tick : download_ticks) {
        if (tick != 0) {
            scheduler.WaitTick(tick);
        }
    }
    // Runs the Parse steps that have become due while the members they use still exist. They call
    // into buffer_cache, so the cache's side must still be usable at this point.
    scheduler.PopPendingOperations();
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyPipeline(pipeline);
    device.destroyDescriptorSetLayout(set_layout);
}

// A slot starts with a 32-bit count; the 64-bit addresses follow from byte 8, entry i at byte 8 *
// i. A zeroed slot gives an empty set.
boost::icl::interval_set<uint64_t> FaultManager::ParseSlot(const uint8_t* slot,
                                                           uint64_t page_size) {
    boost::icl::interval_set<uint64_t> ranges;
    uint32_t count;
    std::memcpy(&count, slot, 4);
    // The count is clamped so that the loop stays within the entries of the slot; index 0 is the
    // count's own place, which leaves kMaxPageFaults - 1 addresses.
    const uint32_t n = std::min(count, kMaxPageFaults - 1);
    for (uint32_t i = 1; i <= n; ++i) {
        uint64_t address;
        std::memcpy(&address, slot + 8 * i, 8);
        // The set joins touching pages and absorbs duplicates: 0x4000 and 0x8000 with 16 KiB pages
        // become the single range [0x4000, 0xC000), so the cache gets one request instead of two.
        ranges.add(boost::icl::interval<uint64_t>::right_open(address, address + page_size));
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    return ranges;
}

void FaultManager::Parse(const uint8_t* slot_data, uint32_t slot) {
    // The slot is host-cached memory written by the GPU, so the CPU's view has to be refreshed
    // before ParseSlot reads it.
    download_buffer.Invalidate(slot * kSlotSize, kSlotSize);
    fault_ranges = ParseSlot(slot_data, caching_page_size);
    for (const auto& range : fault_ranges) {
        const uint64_t size = range.upper() - range.lower();
        // Joined pages can form a range longer than one page, and the size is narrowed to 32 bits
        // for the call below.
        ASSERT_MSG(size <= 0xFFFFFFFFull, "Buffer size is too large");
        buffer_cache.ObtainFaultedRange(range.lower(), static_cast<uint32_t>(size));
    }
    // Frees the slot: ProcessFaultBuffer skips its wait when it finds 0 here.
    download_ticks[slot] = 0;
}

// Records one parse pass and returns without waiting for it, unless the slot whose turn it is
// still belongs to an earlier pass.
void FaultManager::ProcessFaultBuffer() {
    const uint32_t slot = current_download_slot;
    // The rotation has come back to a slot that has not been parsed. After the wait its Parse is
    // run from the pending operations, because the clearing below would otherwise wipe the list
    // unread.
    if (download_ticks[slot] != 0) {
        scheduler.WaitTick(download_ticks[slot]);
        scheduler.PopPendingOperations();
    }
    uint8_t* slot_data = download_buffer.MappedData().data() + slot * kSlotSize;
    // Clears the count and addresses of the slot's previous use. The flush then makes the zeros
    // visible to the GPU, as the memory need not be coherent.
    std::memset(slot_data, 0, kSlotSize);
    download_buffer.Flush(slot * kSlotSize, kSlotSize);
    // A compute dispatch is not allowed while rendering is active.
    scheduler.EndRendering();
    // Recorded straight into the command buffer: every deferred command before it (the shaders
    // that set the bits, the bitmap's first zero fill) must be in the buffer first.
    scheduler.WaitRecorderIdle();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Shaders of every stage may have set bits, so their writes must be finished and visible
    // before the pass reads the bitmap.
    const vk::BufferMemoryBarrier2 before{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        .buffer = fault_buffer.Handle(),
        .offset = 0,
        .size = fault_buffer_size,
    };
    cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                             .bufferMemoryBarrierCount = 1,
                             .pBufferMemoryBarriers = &before});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    const vk::DescriptorBufferInfo faults{fault_buffer.Handle(), 0, fault_buffer_size};
    // Bound at the slot's offset, so the shader sees its slot from byte 0 and needs no slot
    // number.
    const vk::DescriptorBufferInfo download{download_buffer.Handle(), slot * kSlotSize, kSlotSize};
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &faults},
        {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &download},
    }};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
    cmdbuf.dispatch(DispatchGroups(page_count), 1, 1);
    // Shaders write the bitmap again only after the pass; the host reads the slot once the
    // tick is reached, which needs the host-read barrier too.
    const std::array<vk::BufferMemoryBarrier2, 2> after{{
        {.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
         .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
         .dstAccessMask = vk::AccessFlagBits2::eShaderWrite,
         .buffer = fault_buffer.Handle(),
         .offset = 0,
         .size = fault_buffer_size},
        {.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
         .dstAccessMask = vk::AccessFlagBits2::eHostRead,
         .buffer = download_buffer.Handle(),
         .offset = slot * kSlotSize,
         .size = kSlotSize},
    }};
    cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                             .bufferMemoryBarrierCount = static_cast<uint32_t>(after.size()),
                             .pBufferMemoryBarriers = after.data()});
    // Slot and pointer are captured by value, since current_download_slot has moved on by the time
    // this runs.
    scheduler.DeferOperation([this, slot_data, slot] { Parse(slot_data, slot); });
    // Taken before anything is submitted, so this is the tick of the command buffer holding the
    // pass; a later call or the destructor waits on it.
    download_ticks[slot] = scheduler.CurrentTick();
    current_download_slot = (slot + 1) % kSlots;
}

} // namespace VideoCore
