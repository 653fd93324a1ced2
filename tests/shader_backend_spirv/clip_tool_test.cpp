// gcn-dis --spirv takes the clip-plane mask and the clip-distance emulation flag as runtime-record
// fields by name: the vertex stage gets the plane buffer and its clip distances, the pixel stage
// the clip-distance input and its discards.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/spirv_builder/spirv_tools.h"

namespace ClipToolTest {

// The test runs the gcn-dis executable as a user would, with the settings passed as command-line
// text, and searches the disassembly of the module it writes. VertexArguments writes a descriptor
// table and returns the command line for the vertex cases; the pixel case spells out its own. Run
// executes the tool, validates the output file through ReadSpirvFile and returns the spirv-dis
// text. Each case then lists strings that must or must not occur in that text.
std::vector<uint32_t> ReadSpirvFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string TranslateCorpusFile(const char* name) {
    return std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin";
}

// The temporary files belong to the fixture, so they last for the whole test. Every Run writes to
// the same output path, and its text must be taken before the next call.
struct ClipTool : testing::Test {
    // Runs the tool and returns the spirv-dis text of its module (empty when it failed).
    std::string Run(const std::string& arguments) {
        const SpirvTestTools::ToolRun run = SpirvTestTools::RunCommand(
            std::string(GCN_DIS_PATH) + " --spirv " + arguments + " -o " + out.path().string() +
            " 2>&1");
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Without a successful run the output may be absent or left from the previous case, so it
        // is not examined.
        if (run.exit_code != 0) {
            return {};
        }
        EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadSpirvFile(out.path()), "vulkan1.3"));
        return SpirvTestTools::RunCommand("spirv-dis " + out.path().string() + " 2>&1").output;
    }
    std::string VertexArguments(const std::string& extra) {
        // Two V#s of 64 records: four 32-bit floats with stride 16, then two with stride 8. The
        // second one's selects, 0x22C, make z read 0 and w read 1.
        const std::vector<uint32_t> sharps{0, 16u << 16, 64, 0x77FAC, 0, 8u << 16, 64, 0x5F22C};
        SpirvTestTools::WriteWords(table.path(), sharps);
        // User data registers 2 and 3 form the address 0x300000100, where the table is mapped, and
        // 4 and 5 form 0x300000000, that of the fetch program. These values must change together
        // with the --memory addresses.
        return "--stage vs --memory 0x300000000=" + TranslateCorpusFile("fetch_two_attributes") +
               " --memory 0x300000100=" + table.path().string() +
               " --user-data 2=0x100 --user-data 3=3 --user-data 4=0 --user-data 5=3"
               " --runtime program_resources=0x80000 " +
               extra + " " + TranslateCorpusFile("vs_fetch_export");
    }
    SpirvTestTools::TempFile out{".spv"};
    SpirvTestTools::TempFile table{".bin"};
};

bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST_F(ClipTool, ClipPlaneMaskAndEmulationFlagAreSetByName) {
    struct Case {
        const char* name;
        std::string arguments;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The mask 5 is binary 101, which enables planes 0 and 2. Under emulation location 0 belongs
    // to the clip distances, so the first ordinary attribute is expected at location 1 in both
    // stages.
    const Case cases[] = {
        {"vertex stage without planes: the plane buffer, no distances",
         VertexArguments(""),
         {"OpName %clip_planes \"clip_planes\""},
         {"BuiltIn ClipDistance", "cldist_attr0"}},
        {"vertex stage, planes 0 and 2: host clip distances",
         VertexArguments("--runtime hw_vs_info.clip_plane_enables=5"),
         {"OpDecorate %clip_distances BuiltIn ClipDistance", "OpName %clip_planes \"clip_planes\""},
         {"cldist_attr0"}},
        {"vertex stage, planes 0 and 2, emulating device: the location-0 output",
         VertexArguments("--runtime hw_vs_info.clip_plane_enables=5 --profile is_nvidia=1"),
         {"OpDecorate %cldist_attr0 Location 0", "OpDecorate %out_attr0 Location 1"},
         {"BuiltIn ClipDistance"}},
        {"pixel stage with emulation: the clip input after its own, and discards",
         "--stage fs --runtime fs_info.input_addr=2 --runtime fs_info.input_enable=2"
         " --runtime fs_info.num_inputs=1 --runtime fs_info.emulate_clip_distances=1"
         " --runtime fs_info.color_buffers.record_lo[0]=0x1200A "
         "--profile supports_fragment_barycentric=0 " +
             TranslateCorpusFile("ps_interp_export"),
         {"OpDecorate %cldist_attr0 Location 0", "OpDecorate %fs_in_attr0 Location 1",
          "OpFOrdLessThan"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = Run(c.arguments);
        for (const std::string& line : c.present) {
            EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
        }
        // Empty text would pass these checks, but Run has then already recorded the tool's
        // failure.
        for (const std::string& line : c.absent) {
            EXPECT_FALSE(Has(text, line)) << line;
        }
    }
}

} // namespace ClipToolTest
