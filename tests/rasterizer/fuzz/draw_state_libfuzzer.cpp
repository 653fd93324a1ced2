// A draw's dynamic state from guest registers under libFuzzer: any register values (and device
// capabilities) derive a state without stopping, with one to sixteen viewports, as many
// scissors, and scissor rectangles Vulkan accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic_state.h"

namespace {

// The registers the derivation reads, then the per-viewport scissor and viewport blocks.
constexpr uint32_t kRegs[] = {0xA000, 0xA003, 0xA008, 0xA009, 0xA00C, 0xA00D, 0xA010, 0xA011,
                              0xA012, 0xA013, 0xA080, 0xA081, 0xA082, 0xA090, 0xA091, 0xA103,
                              0xA105, 0xA106, 0xA107, 0xA108, 0xA10B, 0xA10C, 0xA10D, 0xA200,
                              0xA204, 0xA205, 0xA206, 0xA282, 0xA292, 0xA2A5, 0xA2DF, 0xA2E0,
                              0xA2E1, 0xA2E2, 0xA2E3, 0xC242};

// Aborting makes libFuzzer count the input as a crash and save it. The line on stderr tells which
// check stopped.
void Fail(const char* what) {
    std::fprintf(stderr, "draw state: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    size_t at = 0;
    // Takes up to four bytes and leaves the rest of the word zero, so an input of any length fills
    // all registers. `at` grows by the bytes really copied and so never passes `size`, which keeps
    // `size - at` from wrapping. Once the input is used up, further words are 0.
    const auto word = [&]() -> uint32_t {
        uint32_t value = 0;
        const size_t n = size - at < 4 ? size - at : 4;
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    };
    // One word holds all non-register choices: bit 0 is an indexed draw, bit 1 picks its restart
    // index, bits 2 to 4 and the upper bits are device capabilities, and bit 5 goes straight to
    // the derivation. It is read first, so even a four-byte input varies them.
    const uint32_t switches = word();
    for (const uint32_t reg : kRegs) {
        (*regs)[reg] = word();
    }
    // Two words for each of the sixteen viewports.
    for (uint32_t reg = 0xA094; reg < 0xA094 + 32; ++reg) {
        (*regs)[reg] = word();
    }
    // Six words for each of the sixteen viewports.
    for (uint32_t reg = 0xA10F; reg < 0xA10F + 96; ++reg) {
        (*regs)[reg] = word();
    }
    const bool indexed = switches & 1;
    // Must come after the kRegs loop, which also fills 0xA103 and would overwrite the chosen
    // index.
    if (indexed) {
        // Any other index with restart on is a deliberate stop.
        (*regs)[0xA103] = (switches & 2) ? 0xFFFF : 0xFFFFFFFF;
    }
    Vulkan::DynamicStateCaps caps;
    caps.unrestricted_depth_range = switches & 4;
    caps.list_restart = switches & 8;
    caps.patch_list_restart = switches & 16;
    caps.max_viewport_width = (switches >> 8) & 0xFFFF;
    caps.max_viewport_height = switches >> 16;
    static Vulkan::DynamicState state;
    Vulkan::WriteDrawDynamicState(*regs, caps, {}, switches & 32, indexed, state);
    // The state object outlives one input, so values equal to the last input's might not count as
    // changes. Marking all of it dirty makes the commit hand over viewports and scissors again.
    state.MarkAllDirty();
    uint32_t viewports = 0;
    uint32_t scissors = 0;
    // Called once per command with its own type; the `if constexpr` chain picks the two types of
    // interest and the others pass unchecked.
    state.CommitWith(true, true, true, [&](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Vulkan::DynamicCommands::Viewports>) {
            viewports = command.count;
        } else if constexpr (std::is_same_v<Command, Vulkan::DynamicCommands::Scissors>) {
            scissors = command.count;
            for (uint32_t i = 0; i < command.count; ++i) {
                const vk::Rect2D& r = command.list[i];
                if (r.offset.x < 0 || r.offset.y < 0) {
                    Fail("negative scissor offset");
                }
                // An extent of exactly 0x8000 passes, 0x8001 stops.
                if (r.extent.width > 0x8000 || r.extent.height > 0x8000) {
                    Fail("scissor extent beyond the 16-bit corners");
                }
            }
        }
    });
    // Both counts start at zero, so a commit that hands over no viewport command at all stops here
    // too.
    if (viewports < 1 || viewports > 16 || viewports != scissors) {
        Fail("viewport and scissor counts");
    }
    return 0;
}
