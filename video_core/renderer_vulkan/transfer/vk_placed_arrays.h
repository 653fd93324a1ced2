#pragma once
// An array a recorded command refers to is copied into the record chunk beside the command,
// and one chunk holds only so many elements: a longer array is recorded as several commands,
// each over a piece that fits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// Elements of T that one placed array holds with room left for the command after it.
template <typename T>
inline constexpr size_t kMaxPlacedElements =
    (RecordChunk::kStorageSize - ChunkRecorder::kReserveSlack - 8) / sizeof(T);

// Calls record(placed elements, count) for each piece of the array, in order; the caller
// records its command over the piece at once.
template <typename T, typename F>
void RecordInPieces(Scheduler& scheduler, std::span<const T> array, F&& record) {
    for (size_t at = 0; at < array.size(); at += kMaxPlacedElements<T>) {
        const std::span<const T> piece =
            array.subspan(at, std::min(kMaxPlacedElements<T>, array.size() - at));
        const T* placed = scheduler.PlaceArray(piece);
        record(placed, static_cast<uint32_t>(piece.size()));
    }
}

} // namespace Vulkan
