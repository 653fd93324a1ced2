// gcn-dis --spirv over the export and geometry stages: the geometry stage's copy shader comes in
// as a file that the geometry record's copy-shader fields then describe, and the output vertex
// count, ring item sizes, primitive types, instance count and the ES vertex size are runtime
// fields set by name.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"

namespace {

std::string GeometryCorpus(const char* name) {
    return std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin";
}

std::vector<uint32_t> ReadGeometryModule(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

struct GeometryTool : testing::Test {
    SpirvTestTools::ToolRun Run(const std::string& arguments) {
        return SpirvTestTools::RunCommand(std::string(GCN_DIS_PATH) + " --spirv " + arguments +
                                          " -o " + out.path().string() + " 2>&1");
    }
    std::string Text() {
        return SpirvTestTools::RunCommand("spirv-dis " + out.path().string() + " 2>&1").output;
    }
    SpirvTestTools::TempFile out{".spv"};
    SpirvTestTools::TempFile odd{".bin"};
};

const std::string kGeometryFields =
    " --runtime gs_info.max_output_vertices=6 --runtime gs_info.ring_item_size_in=4"
    " --runtime gs_info.ring_item_size_out=8 --runtime gs_info.input_primitive=4"
    " --runtime gs_info.output_primitives[0]=2 --runtime gs_info.num_instances=2 ";

TEST_F(GeometryTool, GeometryStageTakesItsCopyShaderFromAFile) {
    const SpirvTestTools::ToolRun run =
        Run("--stage gs --copy-shader " + GeometryCorpus("copy_position_param") +
            kGeometryFields + GeometryCorpus("gs_twice"));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadGeometryModule(out.path()), "vulkan1.3"));
    const std::string text = Text();
    for (const char* expected :
         {"OpExecutionMode %main Triangles", "OpExecutionMode %main OutputTriangleStrip",
          "OpExecutionMode %main OutputVertices 6", "OpExecutionMode %main Invocations 2",
          "OpDecorate %out_attr0 Location 0", "OpEmitVertex", "OpEndPrimitive"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    // One parameter: no second output attribute.
    EXPECT_EQ(text.find("%out_attr1"), std::string::npos);
}

TEST_F(GeometryTool, ExportStageWritesItsRingItemAsOutputs) {
    const SpirvTestTools::ToolRun run =
        Run("--stage es --runtime es_info.ring_item_size=4 " + GeometryCorpus("es_ring_triangle"));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadGeometryModule(out.path()), "vulkan1.3"));
    EXPECT_NE(Text().find("BuiltIn Position"), std::string::npos);

    // A ring item of 2 dwords cannot hold the stores at 8 and 12.
    const SpirvTestTools::ToolRun small =
        Run("--stage es --runtime es_info.ring_item_size=2 " + GeometryCorpus("es_ring_triangle"));
    EXPECT_NE(small.exit_code, 0);
    EXPECT_NE(small.output.find("Assertion Failed!"), std::string::npos) << small.output;
}

TEST_F(GeometryTool, MissingOrMalformedCopyShadersAreRefused) {
    // No copy shader: the parse finds no first instruction.
    const SpirvTestTools::ToolRun none = Run("--stage gs" + kGeometryFields +
                                             GeometryCorpus("gs_twice"));
    EXPECT_NE(none.exit_code, 0);
    EXPECT_NE(none.output.find("First instruction is not s_mov_b32 vcc_hi, #imm"),
              std::string::npos)
        << none.output;
    EXPECT_FALSE(std::filesystem::exists(out.path()) && std::filesystem::file_size(out.path()));

    // A record pointing at unmapped memory: the read is refused, naming shader and address.
    const SpirvTestTools::ToolRun unmapped =
        Run("--stage gs --runtime gs_info.copy_shader_address=0x500000000"
            " --runtime gs_info.copy_shader_words=4" +
            kGeometryFields + GeometryCorpus("gs_twice"));
    EXPECT_NE(unmapped.exit_code, 0);
    EXPECT_NE(unmapped.output.find("Geometry shader 0x0: its copy shader at 0x500000000 (4 words) "
                                   "is not in mapped guest memory"),
              std::string::npos)
        << unmapped.output;

    // Not a whole number of words.
    std::ofstream(odd.path(), std::ios::binary) << "abcdef";
    const SpirvTestTools::ToolRun bad = Run("--stage gs --copy-shader " + odd.path().string() +
                                            kGeometryFields + GeometryCorpus("gs_twice"));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.output.find("copy shader: size 6 is not a whole, non-zero number of 32-bit "
                              "words"),
              std::string::npos)
        << bad.output;

    // A geometry shader whose output vertex count is 0 stops naming itself (hash 0 here).
    const SpirvTestTools::ToolRun zero = Run(
        "--stage gs --copy-shader " + GeometryCorpus("copy_position_param") + kGeometryFields +
        "--runtime gs_info.max_output_vertices=0 " + GeometryCorpus("gs_twice"));
    EXPECT_NE(zero.exit_code, 0);
    EXPECT_NE(zero.output.find("Geometry shader 0x0: the runtime record gives 0 output vertices "
                               "of 8 dwords"),
              std::string::npos)
        << zero.output;
}

} // namespace
