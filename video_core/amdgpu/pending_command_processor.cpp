/*
 * Accepts compute-ring and constant-engine command buffers without reading them: each coroutine
 * counts the call under its own name and finishes. PendingSeamReaches reads those counters back.
 */
#include "video_core/amdgpu/pending_command_processor.h"

#include <array>
#include <atomic>

#include "common/gpu_log.h"

namespace AmdGpu {
namespace {

struct Seam {
    std::string_view name;
    std::atomic<uint64_t> reaches{0};
};

// The names are the lookup keys, so they must match the strings passed to Reached exactly.
std::array<Seam, 3> g_seams{{
    {"ProcessCompute"},
    {"ProcessCeUpdate"},
    {"unknown"},
}};

// Counts the reach; the first one of each seam says what is missing.
void Reached(std::string_view name, std::string_view what) {
    for (Seam& seam : g_seams) {
        if (seam.name == name) {
            // fetch_add returns the old value, so only one caller sees 0 and logs, even when
            // threads race.
            if (seam.reaches.fetch_add(1, std::memory_order_relaxed) == 0) {
                LOG_ERROR("Render", "{} is not built yet: {} (reported once)", name, what);
            }
            return;
        }
    }
}

} // namespace

uint64_t PendingSeamReaches(std::string_view name) {
    for (const Seam& seam : g_seams) {
        if (seam.name == name) {
            return seam.reaches.load(std::memory_order_relaxed);
        }
    }
    // An unlisted name looks the same as a seam that was not reached yet.
    return 0;
}

Liverpool::Task ProcessCompute(Liverpool&, std::span<const uint32_t>, uint32_t) {
    Reached("ProcessCompute", "compute-ring packets are dropped");
    co_return;
}

Liverpool::Task ProcessCeUpdate(Liverpool&, std::span<const uint32_t>) {
    Reached("ProcessCeUpdate", "constant command buffers are dropped");
    co_return;
}

} // namespace AmdGpu
