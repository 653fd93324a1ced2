// Wave statistics with injected driver answers (lavapipe has neither pipeline executable
// properties nor AMD shader information): dump files, their names and count per key, and when
// the summary line prints.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_wave_stats.h"

namespace PipelineCacheTest {
namespace {

using vk::ShaderStageFlagBits;
using Vulkan::WaveExecutable;

// Every answer is a plain public field, so a test sets up a driver by assigning to them before it
// calls Report. Left untouched, the fake has no executables and no statistics but claims shader
// information.
class FakeQueries final : public Vulkan::WaveStatsQueries {
public:
    // An empty optional plays the failed executable query, which is different from a driver that
    // answers with a list.
    std::optional<std::vector<WaveExecutable>> executables;
    bool shader_info = true;
    std::optional<Vulkan::WaveShaderStats> stats;
    std::string disassembly = "v_mov_b32 v0, 1\n";
    // Filled by Statistics alone, in call order, so an empty list proves that no statistics were
    // asked for.
    std::vector<ShaderStageFlagBits> queried;

    std::optional<std::vector<WaveExecutable>> Executables() override { return executables; }
    bool HasShaderInfo() const override { return shader_info; }
    std::optional<Vulkan::WaveShaderStats> Statistics(ShaderStageFlagBits stage) override {
        queried.push_back(stage);
        return stats;
    }
    std::vector<uint8_t> Disassembly(ShaderStageFlagBits) override {
        return {disassembly.begin(), disassembly.end()};
    }
};

// The 128 physical VGPRs are what puts "/vgpr128" into the key and "vgpr128" into the file name.
// The register and LDS numbers all differ, so two swapped fields would show in the dump's text.
Vulkan::WaveShaderStats Stats128() {
    Vulkan::WaveShaderStats stats;
    stats.physical_vgprs = 128;
    stats.available_vgprs = 256;
    stats.used_vgprs = 40;
    stats.physical_sgprs = 104;
    stats.used_sgprs = 30;
    stats.lds_bytes = 2048;
    stats.workgroup[0] = 64;
    stats.workgroup[1] = 1;
    stats.workgroup[2] = 1;
    return stats;
}

class WaveStats : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/wave_stats_XXXXXX";
        root = mkdtemp(pattern);
        // Only the path is set here. The folder itself appears once a report writes a dump.
        folder = root / "wave_dumps";
        // The stream is open for both writing and reading, which lets Lines read back what Report
        // printed. Its file vanishes when TearDown closes it.
        out = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(out);
        std::filesystem::remove_all(root);
    }
    // Calls within one test share the book, so pipeline counts and dump ordinals carry on from one
    // call to the next.
    void Report(FakeQueries& queries, bool is_compute = false) {
        Vulkan::ReportWaveStats(book, queries, is_compute, folder, out);
    }
    std::vector<std::string> Lines() {
        std::fflush(out);
        // A stream open for update needs a flush or reposition between writing and reading; this
        // one also goes back to the first line.
        std::rewind(out);
        std::vector<std::string> lines;
        char line[4096];
        while (std::fgets(line, sizeof(line), out)) {
            // fgets keeps the newline, which is why the expected lines end in one.
            lines.emplace_back(line);
        }
        return lines;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        // Iterating a folder that does not exist would throw, so a missing one counts as holding
        // no files.
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory order is unspecified; sorting makes the lists comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path root;
    std::filesystem::path folder;
    std::FILE* out = nullptr;
    Vulkan::WaveStatsBook book;
};

TEST(WaveDumpFileName, Table) {
    struct Case {
        const char* key;
        uint32_t ordinal;
        uint32_t subgroup;
        std::optional<uint32_t> vgprs;
        const char* name;
    };
    // The stage names are joined by underscores, followed by the VGPR count or "NA", the ordinal
    // and the subgroup size: ordinal 3, subgroup 32 and 64 VGPRs end in "vgpr64_3_32". An empty
    // stage set leaves nothing before the first underscore.
    const Case cases[] = {
        {"{ Fragment }/vgpr128", 1, 64, 128, "Fragment_vgpr128_1_64.txt"},
        {"{ Vertex | Fragment }/vgpr64", 3, 32, 64, "Vertex_Fragment_vgpr64_3_32.txt"},
        {"{ Compute }", 2, 64, std::nullopt, "Compute_vgprNA_2_64.txt"},
        {"{}", 1, 8, std::nullopt, "_vgprNA_1_8.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::WaveDumpFileName(c.key, c.ordinal, c.subgroup, c.vgprs), c.name)
            << c.key;
    }
}

TEST_F(WaveStats, FragmentDumpAndItsContents) {
    FakeQueries queries;
    queries.executables = std::vector<WaveExecutable>{{ShaderStageFlagBits::eFragment, 64}};
    queries.stats = Stats128();
    Report(queries);
    ASSERT_EQ(Files(), std::vector<std::string>{"Fragment_vgpr128_1_64.txt"});
    std::ifstream file(folder / "Fragment_vgpr128_1_64.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // Three parts in order: the key, the statistics on one line, then the disassembly bytes
    // unchanged.
    EXPECT_EQ(text, "key { Fragment }/vgpr128\n"
                    "physical vgprs 128, available 256, used 40; physical sgprs 104, used 30; "
                    "lds 2048; workgroup 64x1x1\n"
                    "v_mov_b32 v0, 1\n");
    // One pipeline is enough for a summary because its key and subgroup size form a pair not seen
    // before.
    EXPECT_EQ(Lines(),
              std::vector<std::string>{
                  "GPU: wave sizes after 1 pipelines: { Fragment }/vgpr128@64 x1\n"});
}

TEST_F(WaveStats, QueriedStageAndUnavailableStatistics) {
    struct Case {
        const char* name;
        vk::ShaderStageFlags stages;
        bool is_compute;
        std::optional<ShaderStageFlagBits> queried;
    };
    // One stage at most is queried, even when the mask names two. The last two rows have the same
    // empty mask and differ only in is_compute, so the flag alone leads to the compute query.
    const Case cases[] = {
        {"vertex and fragment: the fragment shader",
         ShaderStageFlagBits::eVertex | ShaderStageFlagBits::eFragment, false,
         ShaderStageFlagBits::eFragment},
        {"vertex and geometry", ShaderStageFlagBits::eVertex | ShaderStageFlagBits::eGeometry,
         false, ShaderStageFlagBits::eGeometry},
        {"compute pipeline", {}, true, ShaderStageFlagBits::eCompute},
        {"no stage bit", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeQueries queries;
        queries.executables = std::vector<WaveExecutable>{{c.stages, 32}};
        Report(queries, c.is_compute);
        if (c.queried) {
            EXPECT_EQ(queries.queried, std::vector<ShaderStageFlagBits>{*c.queried}) << c.name;
        } else {
            EXPECT_TRUE(queries.queried.empty()) << c.name;
        }
    }
    // Statistics unavailable: the dump still carries the key and "NA" in its name.
    EXPECT_TRUE(std::filesystem::exists(folder / "Vertex_Fragment_vgprNA_1_32.txt"));
    // A compute pipeline queries the compute shader whatever the executable's mask says.
    EXPECT_TRUE(std::filesystem::exists(folder / "_vgprNA_1_32.txt"));
}

TEST_F(WaveStats, AtMostThreeDumpsPerKey) {
    FakeQueries queries;
    queries.executables = std::vector<WaveExecutable>{{ShaderStageFlagBits::eFragment, 64}};
    queries.stats = Stats128();
    // The fourth report has the same key as the first three, so it must add neither a file nor a
    // count.
    for (int pipeline = 0; pipeline < 4; ++pipeline) {
        Report(queries);
    }
    EXPECT_EQ(Files(), (std::vector<std::string>{"Fragment_vgpr128_1_64.txt",
                                                 "Fragment_vgpr128_2_64.txt",
                                                 "Fragment_vgpr128_3_64.txt"}));
    EXPECT_EQ(book.dumps_per_key["{ Fragment }/vgpr128"], 3u);
    // Without AMD shader information nothing is dumped at all.
    FakeQueries plain;
    plain.shader_info = false;
    // A vertex key has no dumps yet, so the limit of three cannot be what keeps this one from
    // being written.
    plain.executables = std::vector<WaveExecutable>{{ShaderStageFlagBits::eVertex, 64}};
    Report(plain);
    EXPECT_EQ(Files().size(), 3u);
    EXPECT_TRUE(plain.queried.empty());
}

TEST_F(WaveStats, SummaryEvery256PipelinesAndOnNewPairs) {
    FakeQueries queries;
    queries.shader_info = false;
    queries.executables = std::vector<WaveExecutable>{{ShaderStageFlagBits::eCompute, 64}};
    // The copy takes over shader_info = false, so the two fakes differ only in subgroup size.
    FakeQueries wide = queries;
    wide.executables = std::vector<WaveExecutable>{{ShaderStageFlagBits::eCompute, 32}};
    // Summaries are due at 1 (new pair), 256, 300 (the first subgroup of 32) and 512. The one at
    // 300 does not restart the interval, and the eight pipelines after 512 print nothing.
    for (uint32_t pipeline = 1; pipeline <= 520; ++pipeline) {
        Report(pipeline == 300 ? wide : queries, true);
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "GPU: wave sizes after 1 pipelines: { Compute }@64 x1\n");
    EXPECT_EQ(lines[1], "GPU: wave sizes after 256 pipelines: { Compute }@64 x256\n");
    // The pair with 32 comes first although it was seen later, and the counts add up to the total:
    // 1 + 299 = 300.
    EXPECT_EQ(lines[2],
              "GPU: wave sizes after 300 pipelines: { Compute }@32 x1, { Compute }@64 x299\n");
    EXPECT_EQ(lines[3],
              "GPU: wave sizes after 512 pipelines: { Compute }@32 x1, { Compute }@64 x511\n");
    // A failed executable query reports nothing and counts no pipeline.
    FakeQueries failing;
    // Its executables were never set, so the count must stay at the 520 reached by the loop.
    Report(failing, true);
    EXPECT_EQ(book.pipelines, 520u);
}

} // namespace
} // namespace PipelineCacheTest
