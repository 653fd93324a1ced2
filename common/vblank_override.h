#pragma once
// DUSKREND_VBLANK_HZ as read by the emulated display's pacing and by the overlay's note on it.
#include <cstdint>
#include <string>

// The override rates that are taken; a number outside them is refused.
inline constexpr int64_t kMinVblankOverrideHz = 1;
inline constexpr int64_t kMaxVblankOverrideHz = 1000;

// Empty text and garbage parse as 0 (the frame rate decides the rate) but still count as
// present. A number outside the range above is refused: it counts as absent, and the pacing
// says so once.
struct VblankOverride {
    int32_t hz = -1;  // -1 when absent
    bool absent = true;
    bool refused = false;
    std::string text; // the value as given
};
VblankOverride ReadVblankOverride(const char* value);

// Whether the variable's rate replaces the frame rate's.
inline bool VblankOverrideInForce(const VblankOverride& value) {
    return !value.absent && value.hz >= kMinVblankOverrideHz;
}
