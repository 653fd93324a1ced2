#include "shader_recompiler/info.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "shader_recompiler/sharp_readers.h"

namespace Shader {

Info::Info(HwStage hw, SwStage sw, const ShaderParams& params) {
    hw_stage = hw;
    sw_stage = sw;
    pgm_hash = params.hash;
    pgm_base = reinterpret_cast<uintptr_t>(params.code.data());
    user_data = {params.user_data, params.user_data ? kMaxUserData : 0};
}

uint32_t RefreshFlatBuf(Info& info) {
    ASSERT_MSG(info.user_data.size() <= kMaxUserData, "{} user-data words", info.user_data.size());
    // The walker writes after the user data: a buffer shorter than it would be overrun.
    ASSERT_MSG(info.flat_buffer_size >= info.user_data.size(),
               "flat buffer of {} words for {} user-data words", info.flat_buffer_size,
               info.user_data.size());
    info.flat_buffer.resize(info.flat_buffer_size);
    if (info.user_data.size() == kMaxUserData) {
        // A stage's whole register run, every draw: a copy of known size is inlined.
        std::memcpy(info.flat_buffer.data(), info.user_data.data(),
                    kMaxUserData * sizeof(uint32_t));
    } else {
        std::copy(info.user_data.begin(), info.user_data.end(), info.flat_buffer.begin());
    }
    if (!info.srt_walker) {
        return 0;
    }
    ASSERT_MSG(info.flat_buffer_size >= kMaxUserData, "walker with a flat buffer of {} words",
               info.flat_buffer_size);
    // The walker reads the user data from the buffer's own copy: always 16 words, whatever
    // span the owner points at.
    const SrtWalkerResult result = RunSrtWalker(info.srt_walker, info.flat_buffer.data());
    // Refreshes run before draws: a lasting bad pointer is reported a limited number of times.
    static std::atomic<uint32_t> reports{0};
    if (result.unread_words != 0 && reports.fetch_add(1, std::memory_order_relaxed) < 64) {
        LOG_WARNING("Render.Recompiler",
                    "Shader {:#x}: {} table words outside mapped guest memory read as 0 "
                    "(last at {:#x})",
                    info.pgm_hash, result.unread_words, result.unread_address);
    }
    return result.unread_words;
}

} // namespace Shader
