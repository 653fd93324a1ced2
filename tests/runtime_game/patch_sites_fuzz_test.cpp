// Seeded random images and site offsets: the site checks read only inside the image (it ends at
// an inaccessible page), and a check that passes means the bytes really are there.
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_bytes.h"
#include "runtime/game/game_build.h"
#include "runtime/game/patch_sites.h"

namespace {

const std::span<const uint8_t> kPatterns[] = {kScreenMethodStart, kRenderDeviceBytes, kViewSite1Bytes,
                                              kViewSite2Bytes, kAspectSiteBytes};

// Offsets near the end, past it, and wrapping around.
uint64_t RandomOffset(std::mt19937_64& random, uint64_t size) {
    switch (random() % 4) {
    case 0:
        return size == 0 ? 0 : random() % size;
    case 1:
        return size - random() % 9;
    case 2:
        return size + random() % 9;
    default:
        return ~uint64_t{0} - random() % 9;
    }
}

TEST(PatchSitesFuzz, ChecksStayInsideTheImage) {
    std::mt19937_64 random(131);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> bytes(random() % 96);
        for (uint8_t& b : bytes) {
            b = random() % 3 == 0 ? kCallRel32 : static_cast<uint8_t>(random());
        }
        // Plant real sites, some cut off by the end.
        for (int i = 0; i < 3 && !bytes.empty(); ++i) {
            const auto pattern = kPatterns[random() % std::size(kPatterns)];
            const size_t at = random() % bytes.size();
            std::memcpy(bytes.data() + at, pattern.data(), std::min(pattern.size(), bytes.size() - at));
        }
        const GuardedBytes guarded(bytes);
        const PatchImage image{guarded.data(), guarded.size()};
        KnownBuild build{};
        uint64_t* offsets[] = {&build.render_device_site, &build.camera_call_a, &build.camera_call_b,
                               &build.projection_function, &build.aspect_site, &build.view_site_1,
                               &build.view_site_2};
        for (uint64_t* offset : offsets) {
            *offset = RandomOffset(random, image.size);
        }
        for (const auto pattern : kPatterns) {
            const uint64_t at = RandomOffset(random, image.size);
            if (site_holds(image, at, pattern)) {
                ASSERT_LE(at + pattern.size(), image.size);
                ASSERT_EQ(std::memcmp(image.base + at, pattern.data(), pattern.size()), 0);
            }
        }
        if (site_calls(image, build.camera_call_a, build.projection_function)) {
            ASSERT_LE(build.camera_call_a + 5, image.size);
        }
        render_device_site_matches(build, image);
        camera_sites_match(build, image);
    }
}

} // namespace
