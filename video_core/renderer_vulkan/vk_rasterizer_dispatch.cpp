// The compute dispatch entries and their recording, and the decisions they share with the
// indirect draw entry.
#include "video_core/renderer_vulkan/vk_rasterizer_dispatch.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/vk_binding_services.h"
#include "video_core/renderer_vulkan/vk_rasterizer_draw_filter.h"

namespace Vulkan {

namespace {

// Relaxed atomics are enough because this is a plain tally: no other data is published through it,
// so a reader may see a slightly stale count.
std::atomic<uint64_t> dispatch_counter{0};

constexpr uint32_t kDispatchVgtPrimitiveType = 0xC242;
// s_mov_b32 vcc_hi with a literal: the header instruction that points at the block.
constexpr uint32_t kBinaryInfoHeader = 0xBEEB03FF;
constexpr std::array<char, 7> kBinaryInfoMagic{'O', 'r', 'b', 'S', 'h', 'd', 'r'};
constexpr uint64_t kBinaryInfoScan = 0x10000;
constexpr uint64_t kBinaryInfoHashOffset = 16;

// The block's hash when the block at `address` starts with the magic and is readable.
std::optional<uint64_t> ReadBinaryInfo(uint64_t address, BindingServices& services) {
    // 24 bytes, just enough to reach the end of the 8-byte hash at offset 16.
    std::array<uint8_t, kBinaryInfoHashOffset + 8> block;
    if (!services.ReadGuest(address, block.data(), block.size()) ||
        std::memcmp(block.data(), kBinaryInfoMagic.data(), kBinaryInfoMagic.size()) != 0) {
        return std::nullopt;
    }
    uint64_t hash;
    // Copied rather than cast, since the byte array has no 64-bit alignment guarantee.
    std::memcpy(&hash, block.data() + kBinaryInfoHashOffset, sizeof(hash));
    return hash;
}

} // namespace

// The mode is bits 4-6 of the colour control register. Modes 2, 3 and 5 are refused outright,
// while mode 0 is refused only when the registers call for a depth-stencil copy. Any bit shared
// with kNoQueuedIndirect also refuses.
bool MayQueueDrawIndirect(const AmdGpu::Liverpool::Regs& regs, bool pipe_usable, uint64_t mask) {
    const uint32_t mode = (regs[AmdGpu::Reg::CB_COLOR_CONTROL] >> 4) & 7;
    return pipe_usable && mode != 2 && mode != 3 && mode != 5 &&
           regs[kDispatchVgtPrimitiveType] != 0 && !(mode == 0 && DepthStencilCopyNeeded(regs)) &&
           (mask & kNoQueuedIndirect) == 0;
}

uint64_t DispatchCount() {
    return dispatch_counter.load(std::memory_order_relaxed);
}

void CountDispatch() {
    dispatch_counter.fetch_add(1, std::memory_order_relaxed);
}

bool SyncDispatchEnabled() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect.
    static const bool on = SyncDispatchFrom(std::getenv("DUSKREND_SYNC_DISPATCH"));
    return on;
}

// Tries the block the header points at, then falls back to a scan. A result of 0 means either no
// program is bound or nothing was found; only the second is logged.
uint64_t SearchBinaryInfo(const AmdGpu::Liverpool::Regs& regs, bool vertex_stage,
                          BindingServices& services) {
    const uint32_t lo = vertex_stage ? AmdGpu::Reg::SPI_SHADER_PGM_LO_VS
                                     : AmdGpu::Reg::SPI_SHADER_PGM_LO_PS;
    const uint64_t pair = regs[lo] | (uint64_t{regs[lo + 1]} << 32);
    // The register pair holds the address in 256-byte units, of which 40 bits count: 0x1000
    // becomes 0x100000.
    const uint64_t program = (pair & ((uint64_t{1} << 40) - 1)) * 256;
    if (program == 0) {
        return 0;
    }
    std::array<uint32_t, 2> header{};
    if (services.ReadGuest(program, header.data(), sizeof(header)) &&
        header[0] == kBinaryInfoHeader) {
        // The literal counts word pairs, less one: 10 gives (10 * 2 + 2) * 4 = 88 bytes past the
        // program start. A block there without the magic leads to the scan.
        if (const auto hash = ReadBinaryInfo(program + (uint64_t{header[1]} * 2 + 2) * 4,
                                             services)) {
            return *hash;
        }
    }
    // The scan reads only what is mapped from the program on.
    const uint64_t readable =
        services.ClampToMapped(program, kBinaryInfoScan + kBinaryInfoHashOffset + 4);
    std::vector<uint8_t> bytes(readable);
    if (readable != 0 && services.ReadGuest(program, bytes.data(), readable)) {
        // The last offset tried is 0xFFFC, whose hash ends at 0x10014, exactly the size requested
        // above. A shorter mapped range ends the loop earlier, keeping the hash copy inside the
        // buffer.
        for (uint64_t offset = 0; offset < kBinaryInfoScan &&
                                  offset + kBinaryInfoHashOffset + 8 <= readable;
             offset += 4) {
            if (std::memcmp(bytes.data() + offset, kBinaryInfoMagic.data(),
                            kBinaryInfoMagic.size()) == 0) {
                uint64_t hash;
                std::memcpy(&hash, bytes.data() + offset + kBinaryInfoHashOffset, sizeof(hash));
                return hash;
            }
        }
    }
    LOG_ERROR("Render.Vulkan", "Shader binary info not found for the {} program at {:#x}",
              vertex_stage ? "vertex" : "pixel", program);
    return 0;
}

} // namespace Vulkan
