// The clip-distance discard shader of pipelines without a pixel shader: which distances it
// tests and where it reads them, as spirv-dis text; every module passes spirv-val.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_discard_shader.h"
#include "tests/shader_backend_spirv/stage_fixture.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace EmitContextTest {
namespace {

using Shader::VertexOutputKind;
using Shader::VertexOutputMap;

// Kinds are built from their numeric values, so the base 15 must match the enum: Clip(2) is 17. A
// renumbered VertexOutputKind would make these tests feed the wrong kinds.
VertexOutputKind Clip(uint8_t k) {
    return static_cast<VertexOutputKind>(15 + k);
}
// Cull kinds sit directly below the clip kinds: Cull(7) is 14 and Clip(0) is 15, so k must stay in
// 0-7 or the result turns into a clip distance.
VertexOutputKind Cull(uint8_t k) {
    return static_cast<VertexOutputKind>(7 + k);
}

// The lines of the text that contain `what`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands one past the
        // size and the loop ends.
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        if (line.find(what) != std::string::npos) {
            // Leading indentation is dropped so that the expected strings can be written without
            // it and compared whole.
            const size_t first = line.find_first_not_of(' ');
            lines.push_back(line.substr(first == std::string::npos ? 0 : first));
        }
        start = end + 1;
    }
    return lines;
}

TEST(DiscardShader, TestsComponentKOfLocationZeroForEachClipDistanceK) {
    struct Case {
        const char* name;
        // Entry 9, for example, is vector 2, component 1. The order of the pairs doesn't matter,
        // as each is written to its own slot.
        std::vector<std::pair<size_t, VertexOutputKind>> entries; // map entry 4g + c, kind
        // Bit k stands for user clip plane k: 0b000101 gives planes 0 and 2.
        uint32_t planes;
        std::vector<std::string> extracts; // the tested components, in order
    };
    // The expected extracts follow map entry order, not distance order: ClipDist2 at entry 1 comes
    // before ClipDist0 at entry 3. The component extracted is the distance number, whichever entry
    // named it.
    const Case cases[] = {
        {"no clip distance", {}, 0, {}},
        {"ClipDist2 at entry 1, ClipDist0 at entry 3", {{1, Clip(2)}, {3, Clip(0)}}, 0,
         {"%clipdist2 = OpCompositeExtract %float %ccdist0 2",
          "%clipdist0 = OpCompositeExtract %float %ccdist0 0"}},
        {"vectors 0 and 2: still the one output at location 0", {{0, Clip(1)}, {9, Clip(3)}}, 0,
         {"%clipdist1 = OpCompositeExtract %float %ccdist0 1",
          "%clipdist3 = OpCompositeExtract %float %ccdist0 3"}},
        {"all three vectors", {{2, Clip(0)}, {5, Clip(1)}, {11, Clip(2)}}, 0,
         {"%clipdist0 = OpCompositeExtract %float %ccdist0 0",
          "%clipdist1 = OpCompositeExtract %float %ccdist0 1",
          "%clipdist2 = OpCompositeExtract %float %ccdist0 2"}},
        {"a distance named twice is tested once", {{4, Clip(3)}, {8, Clip(3)}}, 0,
         {"%clipdist3 = OpCompositeExtract %float %ccdist0 3"}},
        {"cull distances and other kinds add nothing",
         {{0, Cull(0)}, {1, Cull(7)}, {2, VertexOutputKind::PointSize},
          {3, VertexOutputKind::ViewportIndex}, {4, VertexOutputKind::KillFlag}},
         0b111, // the map has no clip distance: the planes are the distances
         {"%clipdist0 = OpCompositeExtract %float %ccdist0 0",
          "%clipdist1 = OpCompositeExtract %float %ccdist0 1",
          "%clipdist2 = OpCompositeExtract %float %ccdist0 2"}},
        {"user clip planes 0 and 2", {}, 0b000101,
         {"%clipdist0 = OpCompositeExtract %float %ccdist0 0",
          "%clipdist2 = OpCompositeExtract %float %ccdist0 2"}},
        {"the map's own distances win over the planes", {{6, Clip(1)}}, 0b000101,
         {"%clipdist1 = OpCompositeExtract %float %ccdist0 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entries a case doesn't list stay at the zero kind, which must not count as a distance:
        // the first case expects no tests from a wholly zeroed map.
        VertexOutputMap map{};
        for (const auto& [entry, kind] : c.entries) {
            map[entry / 4][entry % 4] = kind;
        }
        const std::vector<uint32_t> words =
            Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(map, c.planes, 0x5EED);
        // A SPIR-V header is five words long. The assert stops the test before words[1] is read
        // from a shorter result.
        ASSERT_GE(words.size(), 5u);
        EXPECT_EQ(words[1], 0x00010500u) << "SPIR-V 1.5";
        EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.2"));
        const std::string text = DisassembleNamed(words);
        EXPECT_TRUE(HasLines(text, {"OpCapability Shader",
                                    "OpCapability DemoteToHelperInvocation",
                                    "OpExtension \"SPV_EXT_demote_to_helper_invocation\"",
                                    "OpMemoryModel Logical GLSL450",
                                    "OpExecutionMode %main OriginUpperLeft"}));
        // Comparing whole vectors checks text, number and order together, so a repeated or extra
        // extract fails as well as a missing one.
        EXPECT_EQ(LinesWith(text, "OpCompositeExtract"), c.extracts);
        const size_t tests = c.extracts.size();
        EXPECT_EQ(LinesWith(text, "OpFOrdLessThan %bool").size(), tests);
        EXPECT_EQ(LinesWith(text, "OpDemoteToHelperInvocation").size(), tests);
        EXPECT_EQ(LinesWith(text, "OpSelectionMerge").size(), tests);
        // One label for the entry block, then two per test: the block that demotes and the merge
        // block after it. Three distances give 7 labels.
        EXPECT_EQ(LinesWith(text, "OpLabel").size(), 1 + 2 * tests);
        EXPECT_TRUE(LinesWith(text, "OpStore").empty()) << "no outputs";
        // With nothing to test, the input must not be declared at all, nor appear in the entry
        // point's interface.
        if (tests == 0) {
            EXPECT_EQ(LinesWith(text, "OpEntryPoint"),
                      std::vector<std::string>{"OpEntryPoint Fragment %main \"main\""});
            EXPECT_TRUE(LinesWith(text, "OpVariable").empty());
        } else {
            EXPECT_EQ(LinesWith(text, "OpEntryPoint"),
                      std::vector<std::string>{"OpEntryPoint Fragment %main \"main\" %ccdist0_in"});
            // Equality with a one-element list also proves that the module carries no other
            // decoration.
            EXPECT_EQ(LinesWith(text, "OpDecorate"),
                      std::vector<std::string>{"OpDecorate %ccdist0_in Location 0"});
            EXPECT_EQ(LinesWith(text, "OpVariable").size(), 1u);
        }
    }
}

// Two separate calls with equal arguments must agree word for word, so the output can't depend on
// state left by the first call.
TEST(DiscardShader, SameMapGivesTheSameWords) {
    VertexOutputMap map{};
    map[0] = {Clip(0), Clip(1), Clip(2), Clip(3)};
    EXPECT_EQ(Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(map, 0, 1),
              Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(map, 0, 1));
}

TEST(DiscardShaderDeathTest, DistancesBeyondThreeStopNamingTheVertexShader) {
    VertexOutputMap map{};
    // Vector 1, component 2 is entry 4 * 1 + 2 = 6, the number the message must print.
    map[1][2] = Clip(4);
    // The expected text is a regular expression, hence the escaped parentheses. The third argument
    // is the hash that the message prints in hex.
    EXPECT_DEATH(Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(map, 0, 0xABC),
                 "Vertex shader 0xabc: clip distance 4 \\(output map entry 6 \\(vector 1, "
                 "component 2\\)\\)");
    // The map is empty so that the planes supply the distances. Bits 4 and 5 are both set, and the
    // message names the lower one.
    EXPECT_DEATH(Shader::Backend::SPIRV::EmitDiscardShaderSPIRV(VertexOutputMap{}, 0b110000, 7),
                 "Vertex shader 0x7: clip distance 4 \\(user clip plane 4\\)");
}

// The vertex side of the pairing: with emulation the distances are one four-component output
// at location 0, zero where the shader leaves a distance unwritten (0.0 keeps the fragment).
TEST(ClipDistanceEmulation, VertexOutputIsZeroInitialisedAtLocationZero) {
    StageFixture s(Shader::HwStage::Vertex, Shader::SwStage::Vertex);
    s.profile.is_nvidia = true;
    // Distances 0 and 2 are written while 1 and 3 are not, so two components depend on the initial
    // value.
    s.info.stores[static_cast<size_t>(Attribute::ClipDistance)] = 0b0101;
    s.Store(Attribute::Position0);
    const std::vector<uint32_t> words = BuildModule(s);
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const std::string text = DisassembleNamed(words);
    EXPECT_TRUE(HasLines(text, {"OpDecorate %cldist_attr0 Location 0",
                                "%cldist_attr0 = OpVariable %_ptr_Output_f32vec4_id Output"}));
    const std::vector<std::string> variable = LinesWith(text, "%cldist_attr0 = OpVariable");
    ASSERT_EQ(variable.size(), 1u);
    // An initializer is an id after the storage class, so "Output %" appears only when there is
    // one. The pointer type's name has an underscore after Output and can't match.
    EXPECT_NE(variable[0].find("Output %"), std::string::npos) << "an initializer";
    EXPECT_TRUE(LacksLines(text, {"BuiltIn ClipDistance"}));
}

TEST(ClipDistanceEmulationDeathTest, DistancesFourToSevenStopNamingTheShader) {
    StageFixture s(Shader::HwStage::Vertex, Shader::SwStage::Vertex);
    s.profile.is_nvidia = true;
    s.info.pgm_hash = 0xFEED;
    // Bits 0 and 4 make 0x11. Distance 0 alone would fit the output; distance 4 is what stops the
    // build, and the message prints the whole mask.
    s.info.stores[static_cast<size_t>(Attribute::ClipDistance)] = 0b010001;
    EXPECT_DEATH(BuildModule(s), "Vertex shader 0xfeed writes clip distances 0x11: with "
                                 "clip-distance emulation only distances 0-3 reach the fragment");
}

} // namespace
} // namespace EmitContextTest
