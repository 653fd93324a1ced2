// Every shader the blit helper can make passes spirv-val for the Vulkan version we create.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"
#include "video_core/texture_cache/blit_shaders.h"

namespace {

using namespace VideoCore::BlitShaders;

struct ShaderCase {
    std::string name;
    std::vector<uint32_t> words;
};

// One vertex shader plus eight fragment shaders for each texel class: two colour copies, then
// three depth encodings with and without the per-sample flag, so 1 + 3 * (2 + 3 * 2) = 25 cases. A
// new class or encoding must be added to these tables by hand, as nothing here notices one that is
// left out.
std::vector<ShaderCase> AllShaders() {
    std::vector<ShaderCase> cases{{"Vertex", FullscreenTriangleVertex()}};
    const std::pair<const char*, TexelClass> classes[] = {
        {"Float", TexelClass::Float}, {"Uint", TexelClass::Uint}, {"Sint", TexelClass::Sint}};
    const std::pair<const char*, DepthEncoding> encodings[] = {{"Float", DepthEncoding::Float},
                                                               {"Unorm16", DepthEncoding::Unorm16},
                                                               {"Unorm24", DepthEncoding::Unorm24}};
    for (const auto& [class_name, texel] : classes) {
        cases.push_back({std::string{"Color"} + class_name, ColorCopyFragment(texel, false)});
        cases.push_back({std::string{"MsColor"} + class_name, ColorCopyFragment(texel, true)});
        for (const auto& [encoding_name, encoding] : encodings) {
            cases.push_back({std::string{"Depth"} + encoding_name + "From" + class_name,
                             DepthFromColorFragment(texel, encoding)});
            // The prefix keeps this name apart from the case above: PerSampleDepthUnorm16FromUint
            // against DepthUnorm16FromUint.
            cases.push_back({std::string{"PerSampleDepth"} + encoding_name + "From" + class_name,
                             DepthFromColorFragment(texel, encoding, true)});
        }
    }
    return cases;
}

TEST(BlitShaders, EveryVariantPassesSpirvVal) {
    for (const ShaderCase& shader : AllShaders()) {
        // EXPECT lets the loop go on after a failure, and the name in the message tells which
        // variant it was.
        EXPECT_TRUE(SpirvTestTools::SpirvValid(shader.words, "vulkan1.3")) << shader.name;
    }
}

} // namespace
