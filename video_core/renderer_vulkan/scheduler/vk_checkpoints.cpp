/*
 * Numbers checkpoints from one atomic counter and keeps the details of the newest 65536 in a fixed
 * ring. A recording thread sets its own thread-local shader pair first; allocating a number then
 * copies that pair and the source location into the slot the number selects. Printing maps a
 * reported number back to its slot, once it has ruled out numbers whose slot was reused.
 */
#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"

#include <array>
#include <atomic>
#include <cstdio>

namespace Vulkan {
namespace {

struct CheckpointEntry {
    const char* file;
    uint32_t line;
    uint64_t shader_a;
    uint64_t shader_b;
};

std::atomic<uint64_t> g_counter{1};
// Written without a lock: a report read while another thread records may show
// a torn entry, which is acceptable for a post-mortem hint.
std::array<CheckpointEntry, kCheckpointRingSize> g_ring{};

} // namespace

CurrentShaders& ThreadCurrentShaders() {
    thread_local CurrentShaders shaders;
    return shaders;
}

uint64_t AllocateCheckpoint(const std::source_location* where) {
    const uint64_t number = g_counter.fetch_add(1, std::memory_order_relaxed);
    // Number 65537 lands in slot 1 again and replaces checkpoint 1.
    CheckpointEntry& entry = g_ring[number % kCheckpointRingSize];
    entry.file = where ? where->file_name() : "";
    entry.line = where ? where->line() : 0;
    const CurrentShaders& shaders = ThreadCurrentShaders();
    entry.shader_a = shaders.a;
    entry.shader_b = shaders.b;
    return number;
}

void PrintCheckpoint(std::string_view label, uint64_t number) {
    const uint64_t last = g_counter.load(std::memory_order_relaxed) - 1;
    const int label_size = static_cast<int>(label.size());
    // Number 0 wraps to the largest value here and is refused, as is a number not yet given out.
    // With last at 65537, number 1 is 65536 behind and gone, while number 2 is still held.
    if (number - 1 >= last || last - number >= kCheckpointRingSize) {
        std::printf("GPU checkpoint %llu (%.*s): no longer recorded\n",
                    static_cast<unsigned long long>(number), label_size, label.data());
        return;
    }
    const CheckpointEntry& entry = g_ring[number % kCheckpointRingSize];
    std::string_view file = entry.file && entry.file[0] ? entry.file : "?";
    if (const size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    std::printf("GPU checkpoint %llu of %llu (%.*s): %.*s:%u shaders %#llx %#llx\n",
                static_cast<unsigned long long>(number), static_cast<unsigned long long>(last),
                label_size, label.data(), static_cast<int>(file.size()), file.data(), entry.line,
                static_cast<unsigned long long>(entry.shader_a),
                static_cast<unsigned long long>(entry.shader_b));
}

} // namespace Vulkan
