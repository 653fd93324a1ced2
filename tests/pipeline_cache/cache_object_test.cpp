// The cache object: worker counts, the device profile as its stored bytes (injected devices
// and lavapipe), the statistics line and the shader dumps it writes.
#include <sched.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/recompiler.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineCacheTest {
namespace {

using Bytes = std::array<uint8_t, 68>;

Bytes BytesOf(const Shader::Profile& profile) {
    Bytes bytes;
    std::memcpy(bytes.data(), &profile, sizeof(profile));
    return bytes;
}

TEST(WorkerCounts, ByCpuCount) {
    struct Case {
        uint32_t cpus, compile, capture;
    };
    const Case cases[] = {{1, 1, 1}, {2, 1, 1},  {4, 2, 1},  {7, 3, 1},  {8, 4, 2},
                          {11, 5, 2}, {12, 6, 2}, {16, 6, 2}, {64, 6, 2}};
    for (const Case& c : cases) {
        const Vulkan::WorkerCounts counts = Vulkan::ComputeWorkerCounts(c.cpus);
        EXPECT_EQ(counts.compile, c.compile) << c.cpus;
        EXPECT_EQ(counts.capture, c.capture) << c.cpus;
    }
}

TEST(WorkerCounts, FollowTheAffinityMask) {
    // A thread pinned to one CPU counts one, as a process started under taskset -c 0 does.
    uint32_t counted = 0;
    std::thread pinned([&counted] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        counted = Vulkan::CountUsableCpus();
    });
    pinned.join();
    EXPECT_EQ(counted, 1u);
}

// Run by ctest under taskset with the CPU count it allows in DUSKREND_EXPECT_CPUS.
TEST(WorkerCounts, ReportedAffinity) {
    const char* expected = std::getenv("DUSKREND_EXPECT_CPUS");
    if (!expected) {
        GTEST_SKIP() << "run under taskset by ctest";
    }
    EXPECT_EQ(Vulkan::CountUsableCpus(), static_cast<uint32_t>(std::atoi(expected)));
    EXPECT_EQ(Vulkan::ComputeWorkerCounts(Vulkan::CountUsableCpus()).compile, 1u);
}

// The stored profile of injected device records, byte for byte: a change of the layout shows
// here and must come with a new profile record version.
TEST(ProfileBytes, InjectedDevices) {
    Shader::HostDeviceFacts base;
    base.max_viewport_dimensions[0] = 0x4000;
    base.max_viewport_dimensions[1] = 0x2000;
    base.max_compute_shared_memory_size = 0x8000;
    base.subgroup_size = 8;
    base.max_geometry_total_output_components = 1024;
    base.shader_int16 = true;
    base.shader_float64 = true;
    base.denorm_preserve[1] = true;
    base.gcn_shader = true;
    base.stencil_export = true;
    base.min_storage_buffer_offset_alignment = 4;

    const Bytes header = {0x00, 0x40, 0, 0, 0x00, 0x20, 0, 0, 0x00, 0x80, 0, 0,
                          0x00, 0x06, 1, 0, 8,    0,    0, 0, 12,   0,    0, 0,
                          0x00, 0x04, 0, 0};
    struct Case {
        const char* what;
        uint32_t driver_id;
        uint64_t alignment;
        const char* env;
        uint8_t b60, b61, b62, b63, b65;
    };
    const Case cases[] = {
        {"alignment 4", 3, 4, nullptr, 0, 0, 0, 0, 0},
        {"alignment 16", 3, 16, nullptr, 0, 0, 0, 1, 0},
        {"NVIDIA, fix unset", 4, 16, nullptr, 0, 1, 1, 1, 1},
        {"NVIDIA, fix \"0\"", 4, 16, "0", 0, 0, 1, 1, 1},
        {"NVIDIA, fix \"1\"", 4, 16, "1", 0, 1, 1, 1, 1},
        {"NVIDIA, fix empty", 4, 16, "", 0, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shader::HostDeviceFacts facts = base;
        facts.driver_id = c.driver_id;
        facts.min_storage_buffer_offset_alignment = c.alignment;
        Bytes expected{};
        std::copy_n(header.begin(), 28, expected.begin());
        expected[29] = 1; // 16-bit integers
        expected[32] = 1; // 64-bit floats
        expected[38] = 1; // 32-bit denormal preserve
        expected[48] = 1; // GCN shader extension
        expected[60] = c.b60;
        expected[61] = c.b61;
        expected[62] = c.b62;
        expected[63] = c.b63;
        expected[65] = c.b65;
        expected[66] = 1; // stencil export
        EXPECT_THAT(BytesOf(Shader::MakeProfile(facts, 12, c.env)), testing::ElementsAreArray(expected));
    }
}

constexpr Bytes kLavapipeProfile = {
    0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00,
    0x00, 0x06, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00,
    0x00, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
};

class CacheObject : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        unsetenv("DUSKREND_INTERP_INT_FIX");
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
    }
    void TearDownOnLavapipe() override {
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

TEST_F(CacheObject, LavapipeProfileAndEmptyStatistics) {
    AmdGpu::Liverpool::Regs regs{};
    Vulkan::PipelineCache cache(*instance, *scheduler, &regs, 12);
    EXPECT_TRUE(cache.GetVkPipelineCache());
    EXPECT_EQ(cache.GetKeyContext().regs, &regs);
    const Vulkan::WorkerCounts counts = Vulkan::ComputeWorkerCounts(Vulkan::CountUsableCpus());
    EXPECT_EQ(cache.GetWorkerCounts().compile, counts.compile);
    EXPECT_EQ(cache.GetWorkerCounts().capture, counts.capture);

    const Bytes bytes = BytesOf(cache.GetProfile());
    testing::internal::CaptureStdout();
    cache.PrintCompilerStats();
    cache.PrintCompilerStats();
    // A fresh cache has its worker pools and nothing queued, waited or reused.
    const std::string quiet = "Compiler stats: capture queue 0, compile queue 0; queue waits: "
                              "capture 0.0 ms, compile 0.0 ms; pools retained 0, reused 0\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), quiet + quiet);
    // The facts lavapipe reports that the profile is made of.
    const vk::PhysicalDeviceLimits& limits = instance->GetLimits();
    Bytes expected = bytes;
    const uint32_t words[7] = {limits.maxViewportDimensions[0], limits.maxViewportDimensions[1],
                               limits.maxComputeSharedMemorySize, 0x10600,
                               instance->GetVulkan11Properties().subgroupSize, 12,
                               limits.maxGeometryTotalOutputComponents};
    std::memcpy(expected.data(), words, sizeof(words));
    EXPECT_THAT(bytes, testing::ElementsAreArray(expected));
    EXPECT_EQ(bytes[58], limits.maxPushConstantsSize >= 256); // buffer windows
    EXPECT_EQ(bytes[59], 0);
    EXPECT_EQ(bytes[62], 0); // not NVIDIA
    EXPECT_EQ(bytes[65], 0);
    EXPECT_EQ(bytes[61], 0); // no workaround on a non-NVIDIA driver
    EXPECT_EQ(bytes[63], limits.minStorageBufferOffsetAlignment > 4);
    EXPECT_EQ(bytes[67], 0);
    // lavapipe's own answers (Debian 12's Mesa), pinned so that a change of the driver or of
    // the stored layout is seen: subgroup size 8, page shift 12, offsets aligned to 16, 256
    // bytes of push constants.
    EXPECT_THAT(bytes, testing::ElementsAreArray(kLavapipeProfile));
    // lavapipe has linear compute derivative groups: every stage is emitted knowing it, and
    // only the choices that vary by device leave their defaults.
    const Shader::StageExtras& extras = cache.GetStageExtras();
    EXPECT_TRUE(instance->GetCapabilities().compute_shader_derivatives);
    EXPECT_TRUE(extras.compute_derivatives);
    EXPECT_EQ(extras.ls_stride, 0u);
    EXPECT_FALSE(extras.lower_left_origin_mode);
    EXPECT_FALSE(extras.needs_manual_clamp);
}

// Permutation 2 of pixel shader 0xABCDEF: its code and SPIR-V under the user shader folder's
// dumps, only with dumps on. Runs in a child process (the switch is read once); the exit code
// tells what it found.
int DumpPermutationAndCheck(bool on) {
    char pattern[] = "/tmp/pipeline_dumps_XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    setenv("DUSKREND_GPU_USER_DIR", root.c_str(), 1);
    if (on) {
        setenv("DUSKREND_DUMP_SHADERS", "1", 1);
    } else {
        unsetenv("DUSKREND_DUMP_SHADERS");
    }
    const uint32_t code[] = {0xBF810000, 1};
    const uint32_t spirv[] = {0x07230203, 0x00010600, 0};
    Shader::DumpShader(code, 0xABCDEF, Shader::HwStage::Pixel, 2, "bin");
    Shader::DumpShader(spirv, 0xABCDEF, Shader::HwStage::Pixel, 2, "spv");
    const auto dumps = root / "shader" / "dumps";
    std::error_code error;
    const bool bin = std::filesystem::file_size(dumps / "fs_0x0000000000abcdef_2.bin", error) == 8;
    const bool spv = std::filesystem::file_size(dumps / "fs_0x0000000000abcdef_2.spv", error) == 12;
    const bool untouched = std::filesystem::is_empty(root);
    std::filesystem::remove_all(root);
    return on ? (bin && spv ? 0 : 1) : (untouched ? 0 : 2);
}

TEST(ShaderDumps, CodeAndSpirvOfAPermutation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(DumpPermutationAndCheck(true)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(DumpPermutationAndCheck(false)), ::testing::ExitedWithCode(0), "");
}

TEST(ShaderName, WithAndWithoutPermutation) {
    EXPECT_EQ(Vulkan::GetShaderName(Shader::HwStage::Geometry, 0xABC), "gs_0x0000000000000abc");
    EXPECT_EQ(Vulkan::GetShaderName(Shader::HwStage::Compute, 0xABC, 4), "cs_0x0000000000000abc_4");
}

} // namespace
} // namespace PipelineCacheTest
