// Every tiling module passes spirv-val for the Vulkan version we create, with
// the scalar block layout the device enables (the parameter block is tightly
// packed).
#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/texture_cache/tile_shaders.h"

namespace {

TEST(TileShaders, EveryWidthAndFamilyPassesSpirvVal) {
    for (const uint32_t bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
        for (const bool macro : {false, true}) {
            const std::vector<uint32_t> words = VideoCore::TileShaders::TilingModule(bits, macro);
            EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3", "--scalar-block-layout"))
                << bits << " bits, " << (macro ? "macro" : "micro") << "-tiled";
        }
    }
}

TEST(TileShaders, OnlyTheSixElementWidthsHaveModules) {
    for (uint32_t bits = 0; bits <= 256; ++bits) {
        const bool expected = bits == 8 || bits == 16 || bits == 32 || bits == 64 || bits == 96 ||
                              bits == 128;
        EXPECT_EQ(VideoCore::TileShaders::IsSupportedWidth(bits), expected) << bits;
    }
}

} // namespace
