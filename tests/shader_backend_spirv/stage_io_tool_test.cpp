// gcn-dis --spirv over vertex and pixel stages: the vertex stage's fetch shader and its V# table
// come in as guest-memory blobs, and both stages take their runtime-record fields by name.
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

// Only whole 32-bit words are kept: the byte count is divided by 4, so 10 bytes give two words. A
// file that cannot be opened gives an empty vector and no error, which is why the tests assert the
// tool's exit code before they read its module.
std::vector<uint32_t> ReadModule(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string CorpusFile(const char* name) {
    return std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin";
}

// spirv-dis text with friendly names.
std::string FriendlyText(const std::filesystem::path& path) {
    return SpirvTestTools::RunCommand("spirv-dis " + path.string() + " 2>&1").output;
}

// Google Test builds a new fixture for each test, so the temporary files are not shared between
// tests. Within one test every Run writes to the same `out` path, so a module has to be checked
// before the next call. The redirect at the end of the command merges stderr into the output,
// where the tests look for error messages.
struct StageIoTool : testing::Test {
    SpirvTestTools::ToolRun Run(const std::string& arguments) {
        return SpirvTestTools::RunCommand(std::string(GCN_DIS_PATH) + " --spirv " + arguments +
                                          " -o " + out.path().string() + " 2>&1");
    }
    SpirvTestTools::TempFile out{".spv"};
    SpirvTestTools::TempFile table{".bin"};
};

TEST_F(StageIoTool, VertexStageReadsItsFetchShaderAndTableFromGuestMemory) {
    // Two V#s: float 32_32_32_32 with selects (x, y, z, w), float 32_32 with (x, y, 0, 1).
    const std::vector<uint32_t> sharps{0, 16u << 16, 64, 0x77FAC, 0, 8u << 16, 64, 0x5F22C};
    SpirvTestTools::WriteWords(table.path(), sharps);
    // User data holds 64-bit addresses as low and high dwords. Slots 2 and 3 give 0x300000100, the
    // V# table, and slots 4 and 5 give 0x300000000, the fetch shader. These must agree with the
    // two --memory addresses, which leave 0x100 bytes for the fetch shader before the table
    // begins.
    const std::string vertex =
        "--stage vs --memory 0x300000000=" + CorpusFile("fetch_two_attributes") +
        " --memory 0x300000100=" + table.path().string() +
        " --user-data 2=0x100 --user-data 3=3 --user-data 4=0 --user-data 5=3"
        " --runtime program_resources=0x80000 --runtime vs_info.base_vertex_reg_offset=0x52"
        " --runtime vs_info.step_rate_0=2 --runtime hw_vs_info.num_extra_positions=1"
        " --runtime hw_vs_info.outputs[0]=15 --runtime hw_vs_info.outputs[1]=16"
        " --runtime hw_vs_info.outputs[2]=7 --runtime hw_vs_info.outputs[3]=8 " +
        CorpusFile("vs_fetch_export");
    const SpirvTestTools::ToolRun run = Run(vertex);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<uint32_t> words = ReadModule(out.path());
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const std::string text = FriendlyText(out.path());
    for (const char* expected :
         {"OpDecorate %vs_in_attr0 Location 0", "OpDecorate %vs_in_attr1 Location 1",
          "OpDecorate %clip_distances BuiltIn ClipDistance",
          "OpDecorate %cull_distances BuiltIn CullDistance", "OpDecorate %out_attr0 Location 0"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }

    // The fetch shader outside mapped memory: the translation stops and names the address.
    const std::string unmapped = "--stage vs --user-data 4=0 --user-data 5=4 "
                                 "--runtime program_resources=0x80000 " +
                                 CorpusFile("vs_fetch_export");
    // Slots 4 and 5 now give 0x400000000, and no --memory option is passed, so nothing backs that
    // address. The message checked below must show the same number.
    const SpirvTestTools::ToolRun stopped = Run(unmapped);
    EXPECT_NE(stopped.exit_code, 0);
    EXPECT_NE(stopped.output.find("Fetch shader at 0x400000000: it is not in mapped guest memory"),
              std::string::npos)
        << stopped.output;
}

TEST_F(StageIoTool, PixelStageTakesInputsColourRecordsAndDepthExportByName) {
    // The [1] entries describe the second pixel input, and the colour records fill slots 0, 1 and
    // 5, leaving a gap between them. A field set here by name has to show up in the decorations
    // checked below.
    const std::string pixel =
        "--stage fs --runtime fs_info.input_addr=2 --runtime fs_info.input_enable=2"
        " --runtime fs_info.num_inputs=2 --runtime fs_info.inputs.param_index[1]=1"
        " --runtime fs_info.inputs.is_flat[1]=1"
        " --runtime fs_info.color_buffers.record_lo[0]=0x1200A"
        " --runtime fs_info.color_buffers.record_hi[0]=0x07040506"
        " --runtime fs_info.color_buffers.record_lo[1]=0x81CC"
        " --runtime fs_info.color_buffers.record_lo[5]=0x2104"
        " --runtime fs_info.depth_export_format=1 --runtime fs_info.export_control=1 "
        "--profile supports_fragment_barycentric=0 " +
        CorpusFile("ps_interp_export");
    const SpirvTestTools::ToolRun run = Run(pixel);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<uint32_t> words = ReadModule(out.path());
    EXPECT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
    const std::string text = FriendlyText(out.path());
    // Colour outputs keep their slot number as their location: record 5 becomes Location 5
    // although only three slots are filled.
    for (const char* expected :
         {"OpDecorate %frag_color5 Location 5", "OpDecorate %frag_color1 Location 1",
          "OpDecorate %frag_depth BuiltIn FragDepth", "OpDecorate %fs_in_attr1 Flat",
          // The integer target at MRT5 takes the raw bits of the exported float.
          "OpAccessChain %output_u32 %frag_color5"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // is_flat was set for input 1 alone, so input 0 must stay without the decoration. The list
    // above could not catch a Flat that had spread to both inputs.
    EXPECT_EQ(text.find("OpDecorate %fs_in_attr0 Flat"), std::string::npos);
}

} // namespace

namespace {

// Per-vertex inputs need barycentric extensions that lavapipe lacks: the modules are checked by
// spirv-val only.
TEST_F(StageIoTool, PerVertexInputsGiveValidModules) {
    // The trailing space matters, since profile options or a file name are appended directly to
    // this string.
    const std::string common = "--stage fs --runtime fs_info.input_addr=2 "
                               "--runtime fs_info.input_enable=2 --runtime fs_info.num_inputs=1 "
                               "--runtime fs_info.color_buffers.record_lo[0]=0x1200A ";
    // The first two cases differ only in barycentric_on_nvidia and expect the same declaration, so
    // that flag has to keep the module valid without changing the decoration.
    const struct {
        const char* profile;
        const char* declaration; // what the parameter's input becomes
    } cases[] = {
        {"--profile supports_fragment_barycentric=1 ", "PerVertexKHR"},
        {"--profile supports_fragment_barycentric=1 --profile barycentric_on_nvidia=1 ",
         "PerVertexKHR"},
        {"--profile supports_explicit_vertex_parameter=1 ", "ExplicitInterpAMD"},
    };
    for (const auto& c : cases) {
        const std::string arguments =
            common + c.profile + CorpusFile("ps_per_vertex");
        const SpirvTestTools::ToolRun run = Run(arguments);
        // A failed run ends the whole test here, so the checks below never look at a module that
        // an earlier case left in `out`.
        ASSERT_EQ(run.exit_code, 0) << arguments << "\n" << run.output;
        EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadModule(out.path()), "vulkan1.3")) << arguments;
        const std::string text = FriendlyText(out.path());
        EXPECT_NE(text.find(c.declaration), std::string::npos) << arguments << "\n" << text;
    }
    // Without either extension the P10 and P20 moves of a smooth parameter cannot be read.
    const SpirvTestTools::ToolRun refused = Run(common + CorpusFile("ps_per_vertex"));
    // This run passes no --profile option, so it depends on both supports_ flags being off by
    // default. The exit code alone would also accept an unrelated failure, hence the check for the
    // assertion text.
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.output.find("Assertion Failed!"), std::string::npos) << refused.output;
}

} // namespace
