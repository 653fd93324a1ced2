/*
 * Keeps the display-buffer table of a port. A registration takes a free group and a run of slots
 * that point back to it by index, an attribute change replaces the description held by the group,
 * and a removal frees the group together with its slots. The entry points finish their checks
 * before the first write, so a returned error code leaves the port as it was. Groups and slots are
 * written under flip_mutex and labels under label_mutex, and neither lock is held while the other
 * is taken.
 */
#include "core/libraries/videoout/video_out_port.h"

#include <cstdio>

#include "common/assert.h"

namespace Libraries::VideoOut {

namespace {

// The attribute checks of registration and of an attribute change, in the game's order.
int32_t CheckAttribute(const BufferAttribute& attribute) {
    // The first failing test decides the code: with an aspect ratio of 1 and a pitch below the
    // width, the caller gets kErrorInvalidAspectRatio, not kErrorInvalidPitch.
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR("Lib.VideoOut", "Invalid reserved members");
        return kErrorInvalidValue;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR("Lib.VideoOut", "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return kErrorInvalidAspectRatio;
    }
    // A pitch equal to the width passes: 1920 for a width of 1920 is accepted, 1919 is refused.
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR("Lib.VideoOut", "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitch_in_pixel);
        return kErrorInvalidPitch;
    }
    if (attribute.tiling_mode >= 2) {
        LOG_ERROR("Lib.VideoOut", "Invalid tilingMode = {}", attribute.tiling_mode);
        return kErrorInvalidTilingMode;
    }
    return 0;
}

} // namespace

// The views refer to string literals, so a caller may keep them for as long as it likes.
std::string_view GetPixelFormatString(uint32_t pixel_format) {
    switch (pixel_format) {
    case kPixelFormatA8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case kPixelFormatA8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case kPixelFormatA2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case kPixelFormatA2R10G10B10:
        return "A2R10G10B10";
    case kPixelFormatA2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case kPixelFormatA16R16G16B16Float:
        return "A16R16G16B16Float";
    default:
        UNREACHABLE_MSG("Unknown pixel format {}", pixel_format);
    }
}

int32_t RegisterBuffers(VideoOutPort& port, int32_t start_index, const uint64_t* addresses,
                        int32_t buffer_num, const BufferAttribute& attribute,
                        const DisplayBufferHook& hook) {
    // Takes the lowest free group, so a freed index is handed out again. This search comes first:
    // with all groups taken the answer is kErrorNoEmptySlot even if the range or the attribute is
    // wrong too.
    int32_t group_index = -1;
    for (int32_t i = 0; i < kMaxDisplayBufferGroups; ++i) {
        if (!port.groups[i].occupied) {
            group_index = i;
            break;
        }
    }
    if (group_index < 0) {
        return kErrorNoEmptySlot;
    }
    // A negative argument turns into a huge unsigned value, -1 into 4294967295, so the upper-bound
    // tests below refuse it as well.
    const auto start = static_cast<uint32_t>(start_index);
    const auto count = static_cast<uint32_t>(buffer_num);
    // Each value is tested alone before the sum, which could otherwise wrap: start 1 with count
    // 0xFFFFFFFF would add up to 0. Start 14 with count 2 gives 16 and passes, count 3 gives 17
    // and fails.
    if (count > kMaxDisplayBuffers || start > kMaxDisplayBuffers ||
        start + count > kMaxDisplayBuffers) {
        LOG_ERROR("Lib.VideoOut",
                  "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                  start_index, buffer_num);
        return kErrorInvalidValue;
    }
    // The whole range is looked at before anything is written, so one taken slot in the middle
    // cannot leave half a registration behind.
    for (uint32_t i = start; i < start + count; ++i) {
        if (port.buffer_slots[i].group_index != -1) {
            return kErrorSlotOccupied;
        }
    }
    if (const int32_t error = CheckAttribute(attribute); error != 0) {
        return error;
    }
    const std::string_view format = GetPixelFormatString(attribute.pixel_format);
    LOG_INFO("Lib.VideoOut",
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
             "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             start_index, buffer_num, format, attribute.aspect_ratio, attribute.tiling_mode,
             attribute.width, attribute.height, attribute.pitch_in_pixel, attribute.option);
    // The name is a string_view, so its length is passed along with the pointer rather than
    // relying on a terminator.
    std::printf("VideoOut: game registered %d display buffer(s) of %ux%u (%.*s)\n", buffer_num,
                attribute.width, attribute.height, static_cast<int>(format.size()),
                format.data());
    std::fflush(stdout);
    // Under the lock that a flip's preparation copies the group and slot under.
    BufferAttributeGroup group{};
    {
        std::scoped_lock lock{port.flip_mutex};
        port.groups[group_index].attrib = attribute;
        port.groups[group_index].occupied = true;
        group = port.groups[group_index];
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = start + i;
        {
            // Locked anew for each slot, so that neither mutex is held when the hook runs; a hook
            // that takes flip_mutex itself would deadlock otherwise.
            std::scoped_lock lock{port.flip_mutex};
            port.buffer_slots[slot] = {group_index, addresses[i], 0};
        }
        {
            // The label is cleared under the mutex that belongs to the condition, so a waiter
            // cannot miss the change between its test and its sleep.
            std::scoped_lock lock{port.label_mutex};
            port.buffer_labels[slot] = 0;
            port.label_cv.notify_one();
        }
        // The hook may be empty, and calling an empty std::function throws.
        if (hook) {
            hook(group, addresses[i]);
        }
        LOG_INFO("Lib.VideoOut", "buffers[{}] = {:#x}", slot, addresses[i]);
    }
    return group_index;
}

int32_t UnregisterBuffers(VideoOutPort& port, int32_t group_index) {
    if (group_index < 0 || group_index >= kMaxDisplayBufferGroups ||
        !port.groups[group_index].occupied) {
        LOG_ERROR("Lib.VideoOut", "Invalid attribute index {}", group_index);
        return kErrorInvalidValue;
    }
    std::scoped_lock lock{port.flip_mutex};
    port.groups[group_index].occupied = false;
    // A group does not record which slots it covers, so the whole table is searched. The value -1
    // is what RegisterBuffers takes as a free slot.
    for (BufferSlot& slot : port.buffer_slots) {
        if (slot.group_index == group_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

int32_t ChangeBufferAttribute(VideoOutPort& port, int32_t group_index,
                              const BufferAttribute& attribute) {
    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and fails it before
    // groups is indexed.
    if (static_cast<uint32_t>(group_index) >= kMaxDisplayBufferGroups ||
        !port.groups[group_index].occupied) {
        LOG_ERROR("Lib.VideoOut", "Invalid attribute index {}", group_index);
        return kErrorInvalidValue;
    }
    if (const int32_t error = CheckAttribute(attribute); error != 0) {
        return error;
    }
    LOG_INFO("Lib.VideoOut",
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, "
             "width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             group_index, GetPixelFormatString(attribute.pixel_format), attribute.aspect_ratio,
             attribute.tiling_mode, attribute.width, attribute.height, attribute.pitch_in_pixel,
             attribute.option);
    std::scoped_lock lock{port.flip_mutex};
    // Slots name their group by index, so this one write applies to all buffers of the group. No
    // hook is called for the change.
    port.groups[group_index].attrib = attribute;
    return 0;
}

} // namespace Libraries::VideoOut
