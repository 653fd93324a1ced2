// The fault buffer's parser program passes spirv-val for the Vulkan version we create.
#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/buffer_cache/fault_parser_shader.h"

namespace {

TEST(FaultParserShader, PassesSpirvVal) {
    // 16 KiB pages (lavapipe's blocks) and 64 KiB pages over the 1 TiB guest space.
    for (const uint32_t bits : {14u, 16u}) {
        EXPECT_TRUE(SpirvTestTools::SpirvValid(
            VideoCore::FaultParserSpirv(bits, 1024, (1ull << (40 - bits)) / 32), "vulkan1.3"))
            << bits;
    }
}

} // namespace
