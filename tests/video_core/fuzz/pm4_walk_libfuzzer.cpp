// Coverage-guided fuzz target for the packet walk: the input's bytes are a command buffer, walked
// from the power-on register state. AddressSanitizer reports any read past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video_core/amdgpu/liverpool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* regs = new AmdGpu::Liverpool::Regs;
    const size_t dwords = size / 4;
    // An exact-size aligned copy: one dword past its end is a reported overflow.
    const std::unique_ptr<uint32_t[]> buffer(new uint32_t[dwords + (dwords == 0 ? 1 : 0)]);
    std::memcpy(buffer.get(), data, dwords * 4);
    regs->Reset();
    AmdGpu::Liverpool::RegBlockChanges changes;
    uint64_t hash = 0;
    const auto result = AmdGpu::ApplyStatePackets(*regs, {buffer.get(), dwords}, hash, &changes);
    if (result.stop_offset > dwords ||
        (result.stop == AmdGpu::StateWalkStop::End && result.stop_offset != dwords)) {
        std::abort();
    }
    return 0;
}
