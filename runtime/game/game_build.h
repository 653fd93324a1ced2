// Which build of the game's eboot.bin was prepared: known builds carry the image offsets that
// the game patches need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct KnownBuild {
    const char* digest;        // SHA-256 of that build's eboot.bin, 64 lowercase hex digits
    const char* version_label; // "01.03"
    uint64_t screen_manager_a;
    uint64_t screen_manager_b;
    uint64_t clock_pointer;
    uint64_t clock_method_limit;
    uint64_t clock_table_start;
    uint64_t clock_table_end;
    uint64_t render_device_site;
    uint64_t camera_call_a;
    uint64_t camera_call_b;
    uint64_t projection_function;
    uint64_t aspect_site;
    uint64_t view_site_1;
    uint64_t view_site_2;
};

// The builds this runtime knows.
std::span<const KnownBuild> known_game_builds();
// Tests put their own table in place (an empty span restores the real one).
void set_known_game_builds_for_test(std::span<const KnownBuild> builds);

// Reads the eboot digest that the setup program wrote into "analysis.json" beside the boot
// image, selects the matching known build and prints the "Game:" line.
void identify_game_build(const char* title_id, const char* app_version, const char* game_folder,
                         const char* boot_path);

// The selected build, or null (none matched, or it was dropped).
const KnownBuild* selected_game_build();
void drop_selected_game_build();
