// The host passes' embedded programs are valid for Vulkan 1.3 and keep the interface the
// passes bind: set 0 binding 0, locations 0, and the push-constant offsets.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/renderer_vulkan/presenter/host_passes/host_shaders.h"

namespace {

using namespace Vulkan::HostPasses;

// spirv-dis with friendly names, so the lines name the program's own variables.
std::string Disassemble(std::span<const uint32_t> words) {
    SpirvTestTools::TempFile file(".spv");
    SpirvTestTools::WriteWords(file.path(), words);
    const auto run = SpirvTestTools::RunCommand("spirv-dis " + file.path().string());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

TEST(HostShaders, ValidModulesWithTheBoundInterface) {
    const struct {
        const char* name;
        std::span<const uint32_t> words;
        std::vector<std::string> lines;
    } cases[] = {
        {"fs_tri.vert",
         FullscreenTriangleVert(),
         {"OpEntryPoint Vertex %main \"main\"", "OpDecorate %gl_VertexIndex BuiltIn VertexIndex",
          "OpDecorate %uv Location 0"}},
        {"post_process.frag",
         PostProcessFrag(),
         {"OpEntryPoint Fragment %main \"main\"", "OpDecorate %texSampler DescriptorSet 0",
          "OpDecorate %texSampler Binding 0", "OpDecorate %uv Location 0",
          "OpDecorate %color Location 0", "OpMemberDecorate %settings 0 Offset 0",
          "OpMemberDecorate %settings 1 Offset 4", "OpMemberDecorate %settings 2 Offset 8",
          "OpDecorate %settings Block"}},
        {"rcas.frag",
         RcasFrag(),
         {"OpEntryPoint Fragment %main \"main\"", "OpDecorate %texSampler DescriptorSet 0",
          "OpDecorate %texSampler Binding 0", "OpDecorate %color Location 0",
          "OpMemberDecorate %settings 0 Offset 0", "OpDecorate %settings Block"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SpirvTestTools::SpirvValid(c.words, "vulkan1.3"));
        const std::string text = Disassemble(c.words);
        for (const std::string& line : c.lines) {
            EXPECT_THAT(text, testing::HasSubstr(line));
        }
    }
    // The post-processing block ends at 12 bytes, the sharpening one at 4: no fourth or
    // second member.
    EXPECT_THAT(Disassemble(PostProcessFrag()),
                testing::Not(testing::HasSubstr("OpMemberDecorate %settings 3")));
    EXPECT_THAT(Disassemble(RcasFrag()),
                testing::Not(testing::HasSubstr("OpMemberDecorate %settings 1")));
}

} // namespace
