// Game patches of the known builds: the screen tracking behind skip_intro, the render size from
// settings.ini, the 16:9 view kept for narrower aspect ratios, and the engine's frame-rate
// target. Every site is checked byte by byte before anything is written; the game files on
// disk are never changed.
#pragma once

#include <cstdint>

// 1 when the chosen aspect width can be served (3840 and wider always; narrower ones need the
// render device and camera sites where the selected build has them), 0 otherwise. Reads only
// inside the `image_size` bytes at `image_base`.
int check_aspect_patch_sites(const uint8_t* image_base, uint64_t image_size, int32_t aspect_width);

// Writes the hooks into the patch page (at most `patch_page_size` bytes) and redirects the
// sites to them; needs a selected build and runs before the image is protected.
void apply_game_patches(uint8_t* image_base, uint64_t image_size, uint8_t* patch_page,
                        uint64_t patch_page_size);

// The image base for the work done at every flip.
void set_game_image_base(uint8_t* image_base);

// At every flip (the submit-and-flip and submit-flip replacements): the engine's frame clock
// and the screen tracking. Calls guest code, so the calling thread must run with guest TLS.
void game_patches_on_flip();

// The camera routine hook A calls: `values` holds {a, b, c, d} of the projection call; a and b
// change when the caller's frame is the main view's (see the render size key).
extern "C" void adjust_camera_projection(float* values, uint64_t frame_pointer);

// The screen-manager object the screen hooks recorded (0 before the first call).
uint64_t game_screen_manager();

// Back to the state at start (tests).
void reset_game_patches_for_test();
