/*
 * Replaces one known guest compute program, which copies buffer ranges from a command list, with
 * host copies. The commands are read from guest memory and turned into byte ranges, those that
 * leave mapped memory are dropped, and neighbours are merged into groups that share one
 * buffer-cache lookup per side. Each group is then recorded either as plain buffer copies or as
 * one dispatch of a copy shader fed with a region list. Offsets change base on the way: first
 * relative to the guest buffers, then to the host buffers, and for the shader to the bound ranges,
 * in dwords.
 */
#include "video_core/renderer_vulkan/transfer/vk_copy_shader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"

namespace Vulkan {

namespace {

// Read from the buffer cache's statistics: the obtains of this replacement.
constexpr uint64_t kCopyShaderWriteTag = 3;
// Spans stay within what one buffer-cache lookup takes.
constexpr uint64_t kMaxMergeBytes = 1ull << 31;
// Commands read from guest memory at a time.
constexpr uint32_t kCommandChunk = 1024;

// The two fields of a V# the replacement reads.
struct CopySharp {
    uint64_t base;
    uint32_t stride;
};
// The base is 40 bits, word 0 plus the low 8 bits of word 1; the stride is the 14 bits from bit 16
// of word 1. Words 0x1000 and 0x000C0002 give base 0x200001000 and stride 12.
CopySharp ReadCopySharp(const std::array<uint32_t, 4>& sharp) {
    return {.base = (sharp[0] | (uint64_t{sharp[1]} << 32)) & ((uint64_t{1} << 40) - 1),
            .stride = (sharp[1] >> 16) & 0x3FFF};
}

// One entry of the list the copy shader reads. Offsets and length count dwords from the start of
// the bound ranges, and the zero word pads the entry to 16 bytes.
struct CopyRegion {
    uint32_t source;
    uint32_t target;
    uint32_t dwords;
    uint32_t zero;
};
static_assert(sizeof(CopyRegion) == 16);

} // namespace

// Takes a count of KiB and answers bytes. Parsing stops at the first non-digit, so "64k" reads as
// 64; text without leading digits, or a number too large for 64 bits, falls back to the default.
uint64_t CopyMergeLimitFrom(const char* value) {
    if (value == nullptr) {
        return kDefaultCopyMergeBytes;
    }
    uint64_t kib = 0;
    const char* end = value + std::strlen(value);
    const auto [rest, error] = std::from_chars(value, end, kib);
    if (error != std::errc{} || rest == value) {
        LOG_WARNING("Render.Vulkan", "DUSKREND_COPY_MERGE_KB={} is not a number; using {} KiB",
                    value, kDefaultCopyMergeBytes / 1024);
        return kDefaultCopyMergeBytes;
    }
    // Clamped while still in KiB, so the multiplication cannot overflow.
    return std::min(kib, kMaxMergeBytes / 1024) * 1024;
}

uint64_t CopyMergeLimit() {
    // Read at the first call; later changes to the environment have no effect.
    static const uint64_t limit = CopyMergeLimitFrom(std::getenv("DUSKREND_COPY_MERGE_KB"));
    return limit;
}

// Greedy and in order: a copy joins the last group if both widened spans, gaps included, stay
// within the limit, and otherwise starts a new one. With a limit of 100 and equal offsets on both
// sides, copies at 0..40 and 50..90 share a group, while one at 200..240 would widen it to 240 and
// starts the next. A single copy larger than the limit still gets a group of its own.
void GroupCopies(std::span<const vk::BufferCopy> copies, uint64_t limit,
                 std::vector<CopyGroup>& groups) {
    groups.clear();
    for (uint32_t i = 0; i < copies.size(); ++i) {
        const vk::BufferCopy& copy = copies[i];
        const uint64_t source_end = copy.srcOffset + copy.size;
        const uint64_t target_end = copy.dstOffset + copy.size;
        if (!groups.empty()) {
            CopyGroup& open = groups.back();
            const uint64_t sb = std::min(open.source_begin, copy.srcOffset);
            const uint64_t se = std::max(open.source_end, source_end);
            const uint64_t tb = std::min(open.target_begin, copy.dstOffset);
            const uint64_t te = std::max(open.target_end, target_end);
            if (se - sb <= limit && te - tb <= limit) {
                // Groups cover consecutive copies, so first and count are enough to find their
                // members again.
                open = {open.first, open.count + 1, sb, se, tb, te};
                continue;
            }
        }
        groups.push_back({i, 1, copy.srcOffset, source_end, copy.dstOffset, target_end});
    }
}

// Appends to copies without clearing it, and returns how many commands could not be read.
// Zero-sized commands are skipped but count as read.
uint64_t ReadCopyCommands(BindingServices& services, uint64_t address, uint32_t count,
                          uint32_t element, std::vector<vk::BufferCopy>& copies) {
    const uint64_t bytes = uint64_t{count} * kCopyCommandBytes;
    const uint64_t readable = address == 0 ? 0 : services.ClampToMapped(address, bytes);
    // Rounds down, so a command cut off by the end of mapped memory is dropped whole.
    const uint64_t whole = readable / kCopyCommandBytes;
    std::array<uint32_t, kCommandChunk * 3> chunk;
    uint64_t read = 0;
    while (read < whole) {
        const uint64_t n = std::min<uint64_t>(kCommandChunk, whole - read);
        if (!services.ReadGuest(address + read * kCopyCommandBytes, chunk.data(),
                                n * kCopyCommandBytes)) {
            // A failed read gives up this chunk and all later ones; the copies already gathered
            // stay.
            break;
        }
        for (uint64_t i = 0; i < n; ++i) {
            // The words are target element, source element and element count minus one. With
            // 4-byte elements, {10, 2, 7} copies 32 bytes from offset 8 to offset 40.
            const uint32_t* command = &chunk[i * 3];
            // The hardware's 32-bit products; an element count of 2^32 wraps to nothing.
            const uint32_t size = element * (command[2] + 1);
            if (size == 0) {
                continue;
            }
            copies.push_back({.srcOffset = uint32_t{element * command[1]},
                              .dstOffset = uint32_t{element * command[0]},
                              .size = size});
        }
        read += n;
    }
    if (read < count) {
        LOG_ERROR("Render.Vulkan",
                  "Copy shader: {} of {} copy commands at {:#x} lie past mapped guest memory "
                  "and are dropped",
                  count - read, count, address);
    }
    return count - read;
}

void DropUnmappedCopies(BindingServices& services, uint64_t source, uint64_t target,
                        std::vector<vk::BufferCopy>& copies) {
    // A flood of bad commands says its first few and counts the rest.
    constexpr uint32_t kMaxLines = 8;
    uint32_t dropped = 0;
    // Keeps the order of the surviving copies, which the grouping afterwards depends on.
    std::erase_if(copies, [&](const vk::BufferCopy& copy) {
        const auto mapped = [&](uint64_t base, uint64_t offset) {
            const uint64_t address = base + offset;
            // The first test rejects an address that wrapped past 64 bits; the second needs the
            // full size to be mapped, not just its beginning.
            return address >= base && services.ClampToMapped(address, copy.size) == copy.size;
        };
        if (mapped(source, copy.srcOffset) && mapped(target, copy.dstOffset)) {
            return false;
        }
        // Counts past the limit too, so 11 dropped copies give 8 lines and a summary of 3 more.
        if (dropped++ < kMaxLines) {
            LOG_ERROR("Render.Vulkan",
                      "Copy shader: the copy of {:#x} bytes from {:#x} to {:#x} leaves mapped "
                      "guest memory and is dropped",
                      copy.size, source + copy.srcOffset, target + copy.dstOffset);
        }
        return true;
    });
    if (dropped > kMaxLines) {
        LOG_ERROR("Render.Vulkan",
                  "Copy shader: {} more copies leave mapped guest memory and are dropped",
                  dropped - kMaxLines);
    }
}

// Expects at least one copy, with offsets already relative to the host buffers. The shader moves
// whole dwords, so one unaligned copy sends the whole list through CopyBuffer instead.
void MultiCopy(BindingServices& services, CopyShaderRecorder& recorder, const BoundBuffer& source,
               const BoundBuffer& target, std::span<const vk::BufferCopy> copies) {
    const bool aligned = std::ranges::all_of(copies, [](const vk::BufferCopy& copy) {
        return ((copy.srcOffset | copy.dstOffset | copy.size) & 3) == 0;
    });
    if (!aligned) {
        recorder.CopyBuffer(source, target, copies);
        return;
    }
    uint64_t source_low = UINT64_MAX, source_high = 0, target_low = UINT64_MAX, target_high = 0;
    for (const vk::BufferCopy& copy : copies) {
        source_low = std::min(source_low, copy.srcOffset);
        source_high = std::max(source_high, copy.srcOffset + copy.size);
        target_low = std::min(target_low, copy.dstOffset);
        target_high = std::max(target_high, copy.dstOffset + copy.size);
    }
    const uint64_t alignment = recorder.StorageAlignment();
    // Storage bindings must start at a multiple of the device's alignment, so the start is rounded
    // down and the region offsets make up the difference. With alignment 64 and a lowest offset of
    // 100, the binding starts at 64 and that copy begins at dword 9.
    const uint64_t source_start = source_low / alignment * alignment;
    const uint64_t target_start = target_low / alignment * alignment;

    static thread_local std::vector<CopyRegion> regions;
    regions.clear();
    for (const vk::BufferCopy& copy : copies) {
        regions.push_back({static_cast<uint32_t>((copy.srcOffset - source_start) / 4),
                           static_cast<uint32_t>((copy.dstOffset - target_start) / 4),
                           static_cast<uint32_t>(copy.size / 4), 0});
    }
    const uint64_t region_bytes = regions.size() * sizeof(CopyRegion);
    const BoundBuffer stream = services.StreamBytes(regions.data(), region_bytes, alignment);

    recorder.BeforeMultiCopy();
    const uint64_t source_range = source_high - source_start;
    const uint64_t target_range = target_high - target_start;
    // Checked before the dispatch is recorded, so that barriers for earlier accesses to either
    // range come ahead of it.
    if (services.HasPendingBufferAccess(source.buffer, source_start, source_range, false) ||
        services.HasPendingBufferAccess(target.buffer, target_start, target_range, true)) {
        recorder.FlushBarriers();
    }
    recorder.RecordMultiCopy({
        .source = source.handle,
        .target = target.handle,
        .regions = stream.handle,
        .source_offset = source_start,
        .source_range = source_range,
        .target_offset = target_start,
        .target_range = target_range,
        .regions_offset = stream.offset,
        .regions_range = region_bytes,
        .region_count = static_cast<uint32_t>(regions.size()),
        .full_barriers = false,
    });
    // Tracked after recording, so the check above does not meet this dispatch's own accesses but
    // later users of the ranges do.
    services.TrackBufferAccess(source.buffer, source_start, source_range,
                               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT);
    services.TrackBufferAccess(target.buffer, target_start, target_range,
                               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_WRITE_BIT);
}

// True means the dispatch is dealt with, even if no copy survived; false leaves the caller to
// dispatch the program itself.
bool ExecuteCopyShaderHLE(const Shader::Info& info, uint32_t group_count_x,
                          BindingServices& services, CopyShaderRecorder& recorder,
                          uint64_t disabled_mask) {
    if (info.pgm_hash != kCopyShaderProgramHash) {
        return false;
    }
    if (info.buffers.size() < 3) {
        LOG_ERROR("Render.Vulkan",
                  "Copy shader: the program has {} buffer resources, not 3; dispatched as it is",
                  info.buffers.size());
        return false;
    }
    const CopySharp commands = ReadCopySharp(services.ReadBufferSharp(info.buffers[0], info));
    const CopySharp source = ReadCopySharp(services.ReadBufferSharp(info.buffers[1], info));
    const CopySharp target = ReadCopySharp(services.ReadBufferSharp(info.buffers[2], info));
    // One element size scales both source and target offsets, so the two strides have to agree.
    ASSERT(source.stride == target.stride && commands.stride == kCopyCommandBytes);

    // Used by the recording thread only; its storage is kept from call to call.
    static std::vector<vk::BufferCopy> copy_list;
    static std::vector<CopyGroup> groups;
    static std::vector<vk::BufferCopy> group_copies;
    copy_list.clear();
    ReadCopyCommands(services, commands.base, group_count_x, source.stride, copy_list);
    DropUnmappedCopies(services, source.base, target.base, copy_list);
    if (copy_list.empty()) {
        return true;
    }
    GroupCopies(copy_list, CopyMergeLimit(), groups);
    for (const CopyGroup& group : groups) {
        const uint64_t source_span = group.source_end - group.source_begin;
        const uint64_t target_span = group.target_end - group.target_begin;
        // The span fits 32 bits for a lone copy, whose size is a 32-bit product, and for merged
        // ones under a limit from the environment, which is capped at 2^31.
        const BoundBuffer from = services.ObtainBuffer(source.base + group.source_begin,
                                                       static_cast<uint32_t>(source_span),
                                                       false, false);
        // Set between the two lookups, so the statistics attribute the written target to this
        // replacement.
        services.SetBufferWriteTag(kCopyShaderWriteTag);
        const BoundBuffer to = services.ObtainBuffer(target.base + group.target_begin,
                                                     static_cast<uint32_t>(target_span), true,
                                                     false);
        group_copies.clear();
        for (uint32_t i = group.first; i < group.first + group.count; ++i) {
            const vk::BufferCopy& copy = copy_list[i];
            // Moves the offset from the guest buffer to the host one: with a group beginning at
            // 0x100 and a range at 0x1000 in the host buffer, a copy at 0x140 lands at 0x1040.
            group_copies.push_back({.srcOffset = copy.srcOffset - group.source_begin + from.offset,
                                    .dstOffset = copy.dstOffset - group.target_begin + to.offset,
                                    .size = copy.size});
        }
        LOG_TRACE("Render.Vulkan", "HLE buffer copy: src_size = {}, dst_size = {}", source_span,
                  target_span);
        // Small groups take the plain path, as do all groups while the mask switches the copy
        // shader off.
        if (group.count < kMinShaderCopies || (disabled_mask & kDisableCopyShader) != 0) {
            recorder.CopyBuffer(from, to, group_copies);
        } else {
            MultiCopy(services, recorder, from, to, group_copies);
        }
    }
    return true;
}

} // namespace Vulkan
