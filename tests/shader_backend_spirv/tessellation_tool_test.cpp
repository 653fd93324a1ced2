// gcn-dis --spirv over the tessellation stages: the domain stage (a tessellation-evaluation shader
// on VS or ES hardware) and the hull stage read their tessellation constants from a guest-memory
// blob whose V# the user data holds; domain, topology, partitioning and control points are
// runtime fields set by name.
#include <array>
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

std::string TessCorpus(const char* name) {
    return std::string(TRANSLATE_CORPUS_DIR) + "/" + name + ".bin";
}

// In a unity build the anonymous namespaces of joined files merge, so a helper like this needs a
// name that the other test files do not use for the same signature. A file that cannot be read
// gives an empty vector, and trailing bytes short of a word are dropped.
std::vector<uint32_t> ReadTessModule(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The constants at 0x300000000, their V# in user data 0-1.
const std::string kConstantsSharp = " --user-data 0=0 --user-data 1=3";

// Each Run rewrites `blob` with its nine constants and maps it at 0x300000000, then lets the tool
// write `out`. Text disassembles whatever the latest Run left there, so it belongs after a
// successful run and before the next one.
struct TessellationTool : testing::Test {
    SpirvTestTools::ToolRun Run(const std::array<uint32_t, 9>& constants,
                                const std::string& arguments) {
        // The blob must be on disk before the tool starts, because the command line passes only
        // its path.
        SpirvTestTools::WriteWords(blob.path(), constants);
        return SpirvTestTools::RunCommand(std::string(GCN_DIS_PATH) + " --spirv " + arguments +
                                          " --memory 0x300000000=" + blob.path().string() +
                                          " -o " + out.path().string() + " 2>&1");
    }
    std::string Text() {
        return SpirvTestTools::RunCommand("spirv-dis " + out.path().string() + " 2>&1").output;
    }
    SpirvTestTools::TempFile out{".spv"};
    SpirvTestTools::TempFile blob{".bin"};
};

TEST_F(TessellationTool, StagesTakeTheirConstantsFromMemoryAndTheirModesByName) {
    struct Case {
        const char* what;
        // Dword 1 is the output control point stride in bytes. Patch constants are placed after
        // the per-vertex vectors, one location per 16 bytes: 32 / 16 gives Location 2 and 48 / 16
        // gives Location 3.
        std::array<uint32_t, 9> constants;
        std::string arguments;
        std::vector<const char*> expected;
        // These are substrings that must not occur anywhere in the text. "patch_in" carries no
        // index, so it rules out every patch input at once.
        std::vector<const char*> absent;
    };
    // The first two cases run the same program, ds_quad_bump, so the change from quads to
    // triangles, and in spacing and winding, can come only from the runtime fields. The hull case
    // uses the same stride of 32 as the first domain case, and its patch_out0 gets the same
    // Location 2 as patch_in0 there: the two stages have to agree on it to be linked.
    const Case cases[] = {
        {"domain on VS hardware, quads, equal spacing, clockwise",
         {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0},
         "--stage ds --runtime program_resources=0x40000 --runtime tes_info.tess_type=2"
         " --runtime tes_info.tess_topology=2 --runtime tes_info.tess_partitioning=0 " +
             TessCorpus("ds_quad_bump"),
         // Two vectors per control point (stride 32): the patch constant follows them.
         {"OpEntryPoint TessellationEvaluation", "OpExecutionMode %main Quads",
          "OpExecutionMode %main SpacingEqual", "OpExecutionMode %main VertexOrderCw",
          "OpDecorate %tess_coord BuiltIn TessCoord", "OpDecorate %patch_in0 Patch",
          "OpDecorate %patch_in0 Location 2", "OpDecorate %out_attr0 Location 0"},
         {}},
        {"domain on VS hardware, triangles, fractional odd, counter-clockwise",
         {32, 48, 0, 0x400, 0, 0x800, 0, 0, 0},
         "--stage ds --runtime program_resources=0x40000 --runtime tes_info.tess_type=1"
         " --runtime tes_info.tess_topology=3 --runtime tes_info.tess_partitioning=2 " +
             TessCorpus("ds_quad_bump"),
         // A 48-byte stride: three vectors per control point.
         {"OpExecutionMode %main Triangles", "OpExecutionMode %main SpacingFractionalOdd",
          "OpExecutionMode %main VertexOrderCcw", "OpDecorate %patch_in0 Location 3"},
         {"OpExecutionMode %main Quads"}},
        {"domain on ES hardware, feeding a geometry stage",
         {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0},
         "--stage ds-es --runtime program_resources=0x40000 --runtime es_info.ring_item_size=4 " +
             TessCorpus("ds_es_corner"),
         {"OpEntryPoint TessellationEvaluation", "OpDecorate %output_position BuiltIn Position",
          "OpDecorate %in_attrs Location 0"},
         {"patch_in", "out_attr0"}},
        {"hull, four control points on quads",
         {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0},
         "--stage hs --runtime program_resources=0x80000 --runtime tcs_info.num_input_cp=4"
         " --runtime tcs_info.num_output_cp=4 --runtime tcs_info.tess_type=2 " +
             TessCorpus("hs_quad_bump"),
         {"OpEntryPoint TessellationControl", "OpExecutionMode %main OutputVertices 4",
          "OpDecorate %output_tess_level_outer BuiltIn TessLevelOuter",
          "OpDecorate %output_tess_level_inner BuiltIn TessLevelInner",
          "OpDecorate %patch_out0 Location 2"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case here finds its constants at the mapped address, so the V# options are added
        // in one place. User data 0 and 1 hold the low and high address dwords, 0 and 3, which
        // give 0x300000000.
        const SpirvTestTools::ToolRun run = Run(c.constants, c.arguments + kConstantsSharp);
        // A failure here leaves the whole test, not just this case, so later cases do not run. The
        // EXPECT checks below let the loop go on.
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(SpirvTestTools::SpirvValid(ReadTessModule(out.path()), "vulkan1.3"));
        const std::string text = Text();
        for (const char* expected : c.expected) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected;
        }
        for (const char* absent : c.absent) {
            EXPECT_EQ(text.find(absent), std::string::npos) << absent;
        }
    }
}

TEST_F(TessellationTool, BadConstantsAndStageNamesAreRefused) {
    // The V# options are left out on purpose of this string, so that each case below can add its
    // own and one of them can point elsewhere.
    const std::string domain =
        "--stage ds --runtime program_resources=0x40000 --runtime tes_info.tess_type=2 " +
        TessCorpus("ds_quad_bump");
    struct Case {
        const char* what;
        std::array<uint32_t, 9> constants;
        std::string arguments;
        int exit_code; // -1: any failure
        const char* message;
    };
    // The first case maps good memory but sets dword 1, the stride, to 0. The second keeps good
    // constants and moves the V#: low dword 0x10000 and high dword 4 make 0x400010000, away from
    // the blob at 0x300000000. The third passes no V# at all, as the stage name is expected to be
    // refused with exit code 2.
    const Case cases[] = {
        {"an output stride of 0", {32, 0, 0, 0x400, 0, 0x800, 0, 0, 0},
         domain + kConstantsSharp, -1,
         "Shader 0x0: the tessellation constants give an output control point stride of 0 "
         "(dword 1)"},
        {"a V# pointing past the blob", {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0},
         domain + " --user-data 0=0x10000 --user-data 1=4", -1,
         "Shader 0x0: the tessellation constants' buffer at 0x400010000 is not in mapped guest "
         "memory"},
        {"an unknown stage name", {32, 32, 0, 0x400, 0, 0x800, 0, 0, 0},
         "--stage xs " + TessCorpus("ds_quad_bump"), 2,
         "unknown stage xs (fs, vs, gs, es, hs, ls, cs, ds, ds-es)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SpirvTestTools::ToolRun run = Run(c.constants, c.arguments);
        // A negative value cannot be compared with the real exit code; it stands for any nonzero
        // result.
        if (c.exit_code < 0) {
            EXPECT_NE(run.exit_code, 0);
        } else {
            EXPECT_EQ(run.exit_code, c.exit_code);
        }
        // Run merges stderr into the output, so the message is found whichever stream the tool
        // used.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A refused run must leave no module bytes, though an empty file is accepted. The exists
        // test has to come first, because this form of file_size throws when the file is missing.
        // All cases share one `out`, so bytes left by one would also fail those after it.
        EXPECT_FALSE(std::filesystem::exists(out.path()) &&
                     std::filesystem::file_size(out.path()) != 0);
    }
}

} // namespace
