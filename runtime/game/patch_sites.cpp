/*
 * Compares the image with the instructions a build should have at its offsets, by plain bytes or
 * by where a call leads, and joins these tests into one answer per group of patches. The answers
 * hold only before patching, since a redirected site no longer matches.
 */
#include "runtime/game/patch_sites.h"

#include <cstring>

#include "runtime/game/game_build.h"

bool site_holds(PatchImage image, uint64_t offset, std::span<const uint8_t> bytes) {
    // Testing the offset first keeps the subtraction from wrapping. With size 100 and offset 98,
    // six bytes fail because 2 are left.
    return offset <= image.size && bytes.size() <= image.size - offset &&
           std::memcmp(image.base + offset, bytes.data(), bytes.size()) == 0;
}

bool site_calls(PatchImage image, uint64_t offset, uint64_t target) {
    constexpr uint64_t kCallLength = 5;
    if (offset > image.size || image.size - offset < kCallLength || image.base[offset] != kCallRel32) {
        return false;
    }
    int32_t displacement = 0;
    std::memcpy(&displacement, image.base + offset + 1, sizeof(displacement));
    // The displacement counts from the call's end: 0x1000 + 5 - 0x105 reaches 0xF00.
    return offset + kCallLength + static_cast<uint64_t>(static_cast<int64_t>(displacement)) == target;
}

bool render_device_site_matches(const KnownBuild& build, PatchImage image) {
    return site_holds(image, build.render_device_site, kRenderDeviceBytes);
}

bool camera_sites_match(const KnownBuild& build, PatchImage image) {
    // A zero view site 1 rules the camera patches out for that build.
    return build.view_site_1 != 0 && site_holds(image, build.view_site_1, kViewSite1Bytes) &&
           site_holds(image, build.view_site_2, kViewSite2Bytes) &&
           site_holds(image, build.aspect_site, kAspectSiteBytes) &&
           site_calls(image, build.camera_call_a, build.projection_function) &&
           site_calls(image, build.camera_call_b, build.projection_function);
}
