#pragma once
// The one display port a game can open: the records the game reads back (sizes as the library
// lays them out), its display-buffer slots and groups, and their registration.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/libraries/videoout/buffer.h"
#include "video_core/amdgpu/video_out_labels.h"

namespace Libraries::VideoOut {

inline constexpr int32_t kErrorInvalidValue = static_cast<int32_t>(0x80290001);
inline constexpr int32_t kErrorInvalidAddress = static_cast<int32_t>(0x80290002);
inline constexpr int32_t kErrorInvalidPitch = static_cast<int32_t>(0x80290004);
inline constexpr int32_t kErrorInvalidTilingMode = static_cast<int32_t>(0x80290007);
inline constexpr int32_t kErrorInvalidAspectRatio = static_cast<int32_t>(0x80290008);
inline constexpr int32_t kErrorResourceBusy = static_cast<int32_t>(0x80290009);
inline constexpr int32_t kErrorInvalidIndex = static_cast<int32_t>(0x8029000A);
inline constexpr int32_t kErrorInvalidHandle = static_cast<int32_t>(0x8029000B);
inline constexpr int32_t kErrorInvalidEventQueue = static_cast<int32_t>(0x8029000C);
inline constexpr int32_t kErrorInvalidEvent = static_cast<int32_t>(0x8029000D);
inline constexpr int32_t kErrorNoEmptySlot = static_cast<int32_t>(0x8029000F);
inline constexpr int32_t kErrorSlotOccupied = static_cast<int32_t>(0x80290010);
inline constexpr int32_t kErrorFlipQueueFull = static_cast<int32_t>(0x80290012);

inline constexpr int32_t kMaxDisplayBuffers = 16;
inline constexpr int32_t kMaxDisplayBufferGroups = 4;

#pragma pack(push, 4)
struct ResolutionStatus {
    int32_t full_width;
    int32_t full_height;
    int32_t pane_width;
    int32_t pane_height;
    uint64_t refresh_rate;
    float screen_size_in_inch;
    uint16_t flags;
    uint16_t reserved0;
    uint32_t reserved1[3];
};
#pragma pack(pop)
static_assert(sizeof(ResolutionStatus) == 44);

struct BufferSlot {
    int32_t group_index = -1;
    uint64_t address_left = 0;
    uint64_t address_right = 0;
};
static_assert(sizeof(BufferSlot) == 24);

struct FlipStatus {
    uint64_t count = 0;
    uint64_t process_time = 0;
    uint64_t tsc = 0;
    int64_t flip_arg = -1;
    uint64_t submit_tsc = 0;
    uint64_t reserved0 = 0;
    int32_t gc_queue_num = 0;
    int32_t flip_pending_num = 0;
    int32_t current_buffer = -1;
    uint32_t reserved1 = 0;
};
static_assert(sizeof(FlipStatus) == 64);

struct VblankStatus {
    uint64_t count = 0;
    uint64_t process_time = 0;
    uint64_t tsc = 0;
    uint64_t reserved = 0;
    uint8_t flags = 0;
    uint8_t pad[7] = {};
};
static_assert(sizeof(VblankStatus) == 40);

struct VideoOutPort {
    ResolutionStatus resolution{};
    std::array<BufferSlot, kMaxDisplayBuffers> buffer_slots{};
    // The labels with their lock and condition, in the block the command processor waits on.
    AmdGpu::VideoOutLabels label_block;
    std::array<uint64_t, kMaxDisplayBuffers>& buffer_labels = label_block.labels;
    std::array<BufferAttributeGroup, kMaxDisplayBufferGroups> groups{};
    FlipStatus flip_status{};
    VblankStatus vblank_status{};
    std::vector<uint64_t> flip_events;    // under flip_mutex
    std::vector<uint64_t> vblank_events;  // under label_mutex
    std::mutex& label_mutex = label_block.mutex;
    std::mutex flip_mutex;
    std::condition_variable_any& label_cv = label_block.condition;
    std::condition_variable vblank_cv;
    int32_t flip_rate = 0;
    std::atomic<int32_t> prev_index{-1};  // the vblank thread flips, Close resets
    std::atomic<bool> is_open{false};  // read by the vblank thread
    bool hdr_output = false;
};
static_assert(AmdGpu::VideoOutLabels::NumLabels == kMaxDisplayBuffers);

// The name of a pixel format code; stops on a code outside the table.
std::string_view GetPixelFormatString(uint32_t pixel_format);

// Where each registered buffer is announced: the presenter's display-buffer registration and
// the frame capture's set of display buffers.
using DisplayBufferHook = std::function<void(const BufferAttributeGroup& group, uint64_t address)>;

// The group index 0-3, or a result code; nothing changes when a check fails.
int32_t RegisterBuffers(VideoOutPort& port, int32_t start_index, const uint64_t* addresses,
                        int32_t buffer_num, const BufferAttribute& attribute,
                        const DisplayBufferHook& hook);
// 0, or kErrorInvalidValue for an index that names no registered group. The slots' addresses
// and labels stay.
int32_t UnregisterBuffers(VideoOutPort& port, int32_t group_index);
int32_t ChangeBufferAttribute(VideoOutPort& port, int32_t group_index,
                              const BufferAttribute& attribute);

} // namespace Libraries::VideoOut
