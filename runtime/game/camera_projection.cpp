// The camera routine: narrower than 16:9, the main view keeps 16:9's width and gains height.
#include <cmath>
#include <cstring>

#include "runtime/game/game_patch_state.h"
#include "runtime/game/game_patches.h"

namespace {

constexpr uint64_t kViewKeyBelowFrame = 0x48;
// Just under pi, so that half the angle stays below pi/2, where the tangent is positive and
// finite.
constexpr float kMaxFieldOfView = 3.1f;

} // namespace

extern "C" void adjust_camera_projection(float* values, uint64_t frame_pointer) {
    const GamePatchState& state = game_patch_state();
    uint64_t key = 0;
    std::memcpy(&key, reinterpret_cast<const void*>(frame_pointer - kViewKeyBelowFrame), sizeof(key));
    const float a = values[0];
    const float b = values[1];
    // The negated range tests also turn away NaN, which fails every comparison.
    if (key != state.render_size_key || !(a > 0.0f && a < kMaxFieldOfView) || !(b > 0.0f)) {
        return;
    }
    const float k = state.inverse_aspect_factor;
    const float b_new = b / k;
    // With k at 1 nothing changes: b_new equals b, the square roots cancel and atan undoes tan.
    values[0] = 2.0f * std::atan(std::tan(a / 2.0f) / std::sqrt(1.0f + b) * k * std::sqrt(1.0f + b_new));
    values[1] = b_new;
}
