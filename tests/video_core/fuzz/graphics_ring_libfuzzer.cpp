// Coverage-guided fuzz target for the command processor's interpreters over the harness's arena,
// each once without and once with a recording rasterizer. The input's first byte chooses what the
// rest is: a command buffer for the graphics ring; a DCB and a constant command buffer (split at
// a point the next two bytes give); or a compute ring cut into doorbell pieces at the lengths the
// next eight bytes give, so that packets are carried from one piece to the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"

namespace {

// An exact-size aligned copy: one dword past its end is a reported overflow.
std::unique_ptr<uint32_t[]> ExactCopy(const uint8_t* bytes, size_t dwords) {
    std::unique_ptr<uint32_t[]> copy(new uint32_t[dwords + (dwords == 0 ? 1 : 0)]);
    std::memcpy(copy.get(), bytes, dwords * 4);
    return copy;
}

void RunBoth(auto&& run) {
    run(false);
    run(true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        GraphicsRingFuzz::ResetArena();
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        const size_t dwords = size / 4;
        const auto buffer = ExactCopy(data, dwords);
        RunBoth([&](bool r) { GraphicsRingFuzz::RunGraphics(buffer.get(), dwords, r); });
        return 0;
    }
    if (mode == 1) {
        if (size < 2) {
            return 0;
        }
        const size_t dwords = (size - 2) / 4;
        const size_t split = (data[0] | size_t{data[1]} << 8) % (dwords + 1);
        const auto dcb = ExactCopy(data + 2, split);
        const auto ccb = ExactCopy(data + 2 + 4 * split, dwords - split);
        RunBoth([&](bool r) {
            GraphicsRingFuzz::RunGraphicsWithCcb({dcb.get(), split}, {ccb.get(), dwords - split},
                                                 r);
        });
        return 0;
    }
    if (size < 8) {
        return 0;
    }
    const uint8_t* cuts = data;
    const size_t dwords = (size - 8) / 4;
    std::vector<std::unique_ptr<uint32_t[]>> copies;
    std::vector<std::span<const uint32_t>> pieces;
    for (size_t at = 0, cut = 0; at < dwords; ++cut) {
        const size_t length = std::min<size_t>(dwords - at, 1 + cuts[cut % 8] * 4);
        copies.push_back(ExactCopy(data + 8 + 4 * at, length));
        pieces.emplace_back(copies.back().get(), length);
        at += length;
    }
    RunBoth([&](bool r) { GraphicsRingFuzz::RunComputePieces(pieces, 1024, r); });
    return 0;
}
