// Coverage-guided fuzz target for the graphics ring interpreter: the input's bytes are a command
// buffer, interpreted once without and once with a recording rasterizer over the harness's arena.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        GraphicsRingFuzz::ResetArena();
        return true;
    }();
    (void)ready;
    const size_t dwords = size / 4;
    // An exact-size aligned copy: one dword past its end is a reported overflow.
    const std::unique_ptr<uint32_t[]> buffer(new uint32_t[dwords + (dwords == 0 ? 1 : 0)]);
    std::memcpy(buffer.get(), data, dwords * 4);
    GraphicsRingFuzz::RunGraphics(buffer.get(), dwords, false);
    GraphicsRingFuzz::RunGraphics(buffer.get(), dwords, true);
    return 0;
}
