// The game patches' process-wide state, shared by the patcher, the camera routine and the
// per-flip work.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct GamePatchState {
    uint8_t* image_base = nullptr;          // for the per-flip work
    std::atomic<uint64_t> screen_manager{0};  // written by the screen hooks in guest code
    std::string last_screen;                // the per-flip work's own
    int clock_status = 0;                   // 0 not yet seen, 1 found, -1 not where expected
    uint64_t render_size_key = 0;           // render width | height << 32
    float inverse_aspect_factor = 1.0f;     // 1/x
};

GamePatchState& game_patch_state();
