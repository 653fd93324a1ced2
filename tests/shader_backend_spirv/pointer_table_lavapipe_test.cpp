// A compute shader whose V#s sit in a two-level pointer table in guest memory: flattened into
// the flat buffer by the generated walker, patched from it, run on lavapipe with the validation
// layer on. Without the tables (nothing mapped at the pointer) the descriptors read as zero and
// the shader still compiles and runs. The same code through gcn-dis --spirv, with the tables
// given as guest-memory blobs and without them.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/sharp_readers.h"
#include "tests/shader_backend_spirv/compute_runner.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace ShaderRunTest {
namespace {

constexpr uint32_t kTableLanes = 64;
constexpr uint64_t kTablePage = 4096;
constexpr uint64_t kTables = 0x3A00000000ull; // below 2^40, where guest memory lies
constexpr uint32_t kPlainDword3 = 0x27FAC;   // 32-bit data, float format, X/Y/Z/W

std::vector<uint32_t> ReadTableProgram() {
    std::ifstream file(std::string(TRANSLATE_CORPUS_DIR) + "/buffer_pointer_table.bin",
                       std::ios::binary);
    EXPECT_TRUE(file);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Table 1 (page 0): dwords 4-5 point at table 2 (page 1): the input and output V#s, base 0 (the
// runner binds the buffers), 4-byte records.
std::vector<uint32_t> TableOne() {
    std::vector<uint32_t> words(8, 0);
    words[4] = static_cast<uint32_t>(kTables + kTablePage);
    words[5] = static_cast<uint32_t>((kTables + kTablePage) >> 32);
    return words;
}
std::vector<uint32_t> TableTwo() {
    return {0, 4u << 16, kTableLanes, kPlainDword3, 0, 4u << 16, kTableLanes, kPlainDword3};
}

class PointerTableTest : public ComputeRunTest {
protected:
    void SetUpOnLavapipe() override {
        ComputeRunTest::SetUpOnLavapipe();
        memory = mmap(reinterpret_cast<void*>(kTables), 2 * kTablePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(memory, reinterpret_cast<void*>(kTables));
        Shader::SetSrtGuestRange(kTables, kTables + 2 * kTablePage);
    }
    void TearDownOnLavapipe() override {
        munmap(memory, 2 * kTablePage);
        ComputeRunTest::TearDownOnLavapipe();
    }

    void* memory = nullptr;
};

TEST_F(PointerTableTest, SharpsThroughATwoLevelTableLoadAndStore) {
    for (const bool tables : {true, false}) {
        SCOPED_TRACE(tables ? "tables in guest memory" : "no tables at the pointer");
        std::memset(memory, 0, 2 * kTablePage);
        if (tables) {
            const std::vector<uint32_t> one = TableOne();
            const std::vector<uint32_t> two = TableTwo();
            std::memcpy(memory, one.data(), one.size() * 4);
            std::memcpy(static_cast<uint8_t*>(memory) + kTablePage, two.data(), two.size() * 4);
        }
        std::array<uint32_t, 16> user_data{};
        // Without tables the pointer names a page nobody mapped.
        const uint64_t table = tables ? kTables : kTables + 16 * kTablePage;
        user_data[2] = static_cast<uint32_t>(table);
        user_data[3] = static_cast<uint32_t>(table >> 32);

        const std::vector<uint32_t> code = ReadTableProgram();
        ComputeStage stage;
        stage.info.user_data = user_data;
        stage.runtime_info.program_resources.raw = 16u << 16; // 16 user SGPRs
        Shader::IR::Pools pools;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, stage.info, stage.runtime_info, profile);
        ASSERT_FALSE(stage.info.translation_failed);
        ASSERT_NE(stage.info.srt_walker, nullptr);
        std::vector<const Shader::BufferBinding*> guest_buffers;
        for (const Shader::BufferBinding& binding : stage.info.buffers) {
            if (binding.buffer_kind == Shader::BufferKind::Guest) {
                guest_buffers.push_back(&binding);
            }
        }
        ASSERT_EQ(guest_buffers.size(), 2u);
        for (const Shader::BufferBinding* binding : guest_buffers) {
            const std::array<uint32_t, 4> sharp = Shader::GetBufferSharp(*binding, stage.info);
            EXPECT_EQ(sharp, tables ? (std::array<uint32_t, 4>{0, 4u << 16, kTableLanes,
                                                               kPlainDword3})
                                    : (std::array<uint32_t, 4>{0, 0, 0, 0}));
        }
        const std::vector<uint32_t> words = Shader::Backend::SPIRV::EmitSPIRV(
            profile, stage.runtime_info, program, stage.binding);
        ASSERT_TRUE(SpirvTestTools::SpirvValid(words, "vulkan1.3"));
        std::vector<uint32_t> input(kTableLanes);
        for (uint32_t i = 0; i < kTableLanes; ++i) {
            input[i] = 0x01010101u * i;
        }
        std::vector<std::vector<uint32_t>> guest{input, std::vector<uint32_t>(kTableLanes, 7)};
        const Shader::PushData push = PushDataFor(stage.info);
        const auto out = Run(words, stage, guest, 1, &push);
        if (tables) {
            size_t output = 0;
            for (size_t i = 0; i < stage.info.buffers.size(); ++i) {
                output = stage.info.buffers[i].is_written ? i : output;
            }
            for (uint32_t i = 0; i < kTableLanes; ++i) {
                EXPECT_EQ(out[output][i], input[i] + 0x1000) << i;
            }
        }
    }
}

SpirvTestTools::ToolRun RunGcnDis(const std::string& arguments) {
    return SpirvTestTools::RunCommand(std::string(GCN_DIS_PATH) + " " + arguments + " 2>&1");
}

// The tool maps its blobs at their addresses and walks them; with no blob at the pointer the
// reads compile to zero descriptors instead of a crash.
TEST(GcnDisPointerTable, BlobsAreTheTablesAndMissingOnesReadAsZero) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("gcn_dis_tables_{}", getpid());
    std::filesystem::create_directories(folder);
    const auto write = [&](const char* name, const std::vector<uint32_t>& words) {
        std::ofstream{folder / name, std::ios::binary}.write(
            reinterpret_cast<const char*>(words.data()),
            static_cast<std::streamsize>(words.size() * 4));
        return (folder / name).string();
    };
    const std::string one = write("one.bin", TableOne());
    const std::string two = write("two.bin", TableTwo());
    const std::string out = (folder / "out.spv").string();
    const std::string program = std::string(TRANSLATE_CORPUS_DIR) + "/buffer_pointer_table.bin";
    const std::string user_data = fmt::format("--user-data 2={:#x} --user-data 3={:#x} ",
                                              kTables & 0xFFFFFFFF, kTables >> 32);
    const std::string with_blobs = fmt::format("--memory {:#x}={} --memory {:#x}={} ", kTables, one,
                                               kTables + kTablePage, two);
    for (const std::string& blobs : {with_blobs, std::string{}}) {
        std::filesystem::remove(out);
        const SpirvTestTools::ToolRun run =
            RunGcnDis("--spirv --stage cs " + user_data + blobs + program + " -o " + out);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(std::filesystem::exists(out)) << blobs;
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace ShaderRunTest
