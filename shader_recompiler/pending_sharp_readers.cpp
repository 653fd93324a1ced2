/*
 * Serves descriptors that are already complete in their binding and refuses the rest by assertion,
 * while snapshot lookups always come back empty.
 */
#include "shader_recompiler/pending_sharp_readers.h"

#include <atomic>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"

namespace Shader {

std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info&) {
    static std::atomic_flag reported;
    // test_and_set returns the old value, so just the first call on any thread logs; relaxed order
    // is enough because the flag guards no other data.
    if (!reported.test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING("Render.Recompiler",
                    "Stage register snapshots are not built yet: reading the live user data");
    }
    return std::nullopt;
}

std::array<uint32_t, 4> GetBufferSharp(const BufferBinding& binding, const Info& info) {
    // A non-zero mask means some dwords must still come from user data, so sharp_dwords alone
    // would be incomplete.
    ASSERT_MSG(binding.location_mask == 0,
               "Sharp readers are not built yet: shader {:#x} reads a buffer descriptor from "
               "user data (location mask {:#x})",
               info.pgm_hash, binding.location_mask);
    return binding.sharp_dwords;
}

std::array<uint32_t, 8> GetImageSharp(const ImageBinding& binding, const Info& info) {
    ASSERT_MSG(binding.location_mask == 0,
               "Sharp readers are not built yet: shader {:#x} reads an image descriptor from "
               "user data (location mask {:#x})",
               info.pgm_hash, binding.location_mask);
    return binding.sharp_dwords;
}

} // namespace Shader
