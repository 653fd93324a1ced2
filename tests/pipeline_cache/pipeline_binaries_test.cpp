// Graphics pipelines through the pipeline-binary cache, with a stand-in for a driver that has
// VK_KHR_pipeline_binary (lavapipe has not): restore, compile and capture, the fallbacks, the
// prefixed and foreign files, and the statistics lines.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binaries.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// Copies just the characters of the text. A string_view made from a literal ends at the first zero
// byte, so "\xaa\xbb" gives two bytes and no terminator.
std::vector<uint8_t> Raw(std::string_view text) {
    return {text.begin(), text.end()};
}

// Walks the pNext links and returns the first structure whose sType matches, or null at the end of
// the chain. The cast is unchecked, so T must be the structure that belongs to the given type.
template <typename T>
const T* FindInChain(const void* next, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext) {
        if (s->sType == type) {
            return reinterpret_cast<const T*>(s);
        }
    }
    return nullptr;
}

// Hands out the binaries it was told to, restores pipelines from binaries it handed out, and
// counts every call; each failure can be switched on.
class FakeBinaryDriver final : public PipelineBinaryDriver {
public:
    // Two bytes, which give the file name "aabb.bin" that Canonical() expects. Changing them means
    // changing that name and the keys passed to LoadPipelineBinaries in the tests.
    std::vector<uint8_t> pipeline_key = Raw("\xaa\xbb");
    // Key and data of each binary a capture hands out. The sizes differ, 9 and 300 bytes, so a
    // restore that mixes up order or length shows in restored_data.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> binaries = {
        {Raw("bk0"), Raw("code zero")}, {Raw("bk1"), std::vector<uint8_t>(300, 9)}};
    // All off by default, so assigning a new FakeBinaryDriver clears a failure set by an earlier
    // table row.
    bool fail_key = false, fail_restore_handles = false, fail_restore = false,
         fail_capture_compile = false, fail_capture = false, fail_release = false;
    int plain_creates = 0, capture_creates = 0, restores = 0;
    // Data received by the latest restore, in the order it was passed in.
    std::vector<std::vector<uint8_t>> restored_data;
    // Handles given out and not yet destroyed. Leaks and double destruction are both found through
    // these sets.
    std::set<uint64_t> live_binaries;
    std::set<uint64_t> live_pipelines;

    // Sorts the call by its pNext chain: binaries attached mean a restore, the capture flag alone
    // means a compile to be captured, neither means a plain create. The counter rises before the
    // failure switch is looked at, so refused attempts count too. The plain path has no failure
    // switch, which lets it serve as the last resort in the fallback tests.
    VkResult CreateGraphicsPipeline(VkPipelineCache, const VkGraphicsPipelineCreateInfo& info,
                                    VkPipeline* pipeline) override {
        const auto* binary = FindInChain<VkPipelineBinaryInfoKHR>(
            info.pNext, VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR);
        const auto* flags = FindInChain<VkPipelineCreateFlags2CreateInfoKHR>(
            info.pNext, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR);
        const bool capture = flags && (flags->flags & VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR);
        if (binary) {
            ++restores;
            // Restoring from binaries and asking for capture in the same call is treated as a
            // caller error.
            EXPECT_FALSE(capture);
            if (fail_restore) {
                return VK_ERROR_INITIALIZATION_FAILED;
            }
        } else if (capture) {
            ++capture_creates;
            if (fail_capture_compile) {
                return VK_ERROR_INITIALIZATION_FAILED;
            }
        } else {
            ++plain_creates;
        }
        *pipeline = reinterpret_cast<VkPipeline>(++next_handle);
        live_pipelines.insert(next_handle);
        return VK_SUCCESS;
    }
    // erase returns 1 only for a handle that is still live, so an unknown handle or a second
    // destruction fails the test.
    void DestroyPipeline(VkPipeline pipeline) override {
        EXPECT_EQ(live_pipelines.erase(reinterpret_cast<uint64_t>(pipeline)), 1u);
    }
    // The size and the bytes come from pipeline_key, which has to fit the fixed key array of the
    // Vulkan structure (32 bytes).
    VkResult GetPipelineKey(const VkPipelineCreateInfoKHR* info,
                            VkPipelineBinaryKeyKHR* key) override {
        // A null info would ask Vulkan for the global key. The tests pass that key in themselves,
        // so a query here must name a pipeline.
        EXPECT_NE(info, nullptr);
        if (fail_key) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        key->keySize = static_cast<uint32_t>(pipeline_key.size());
        std::memcpy(key->key, pipeline_key.data(), pipeline_key.size());
        return VK_SUCCESS;
    }
    // Serves two uses. With keys and data it makes handles from stored bytes; without them it
    // captures, where a null handle array asks for the count and a second call fills the array.
    VkResult CreatePipelineBinaries(const VkPipelineBinaryCreateInfoKHR& info,
                                    VkPipelineBinaryHandlesInfoKHR* handles) override {
        if (info.pKeysAndDataInfo) {
            if (fail_restore_handles) {
                return VK_ERROR_INITIALIZATION_FAILED;
            }
            // Emptied first, so that the tests see one restore and not the sum of several.
            restored_data.clear();
            const auto& kd = *info.pKeysAndDataInfo;
            for (uint32_t i = 0; i < kd.binaryCount; ++i) {
                const auto* p = static_cast<const uint8_t*>(kd.pPipelineBinaryData[i].pData);
                restored_data.emplace_back(p, p + kd.pPipelineBinaryData[i].dataSize);
                // SIZE_MAX lies outside the binaries list, so asking for the data of a restored
                // handle makes at() throw instead of returning captured bytes.
                handles->pPipelineBinaries[i] = NewBinary(SIZE_MAX);
            }
            return VK_SUCCESS;
        }
        // Comes before the count query, so a failing capture already fails at its first call.
        if (fail_capture) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (!handles->pPipelineBinaries) {
            handles->pipelineBinaryCount = static_cast<uint32_t>(binaries.size());
            return VK_SUCCESS;
        }
        // Uses the count the caller sends back, and ties handle i to binaries[i] for the later
        // data query.
        for (uint32_t i = 0; i < handles->pipelineBinaryCount; ++i) {
            handles->pPipelineBinaries[i] = NewBinary(i);
        }
        return VK_SUCCESS;
    }
    // Answers both the size query, with null data, and the copy. The key is filled in either way.
    VkResult GetPipelineBinaryData(const VkPipelineBinaryDataInfoKHR& info,
                                   VkPipelineBinaryKeyKHR* key, size_t* size,
                                   void* data) override {
        // Both at() calls throw for a handle that was never handed out or that came from a
        // restore.
        const auto& [k, d] = binaries.at(binary_index.at(reinterpret_cast<uint64_t>(
            info.pipelineBinary)));
        key->keySize = static_cast<uint32_t>(k.size());
        std::memcpy(key->key, k.data(), k.size());
        if (data) {
            // Copies no more than the caller's buffer holds, while the size reported afterwards is
            // the full length.
            std::memcpy(data, d.data(), std::min(*size, d.size()));
        }
        *size = d.size();
        return VK_SUCCESS;
    }
    // The call is counted even when it is told to fail.
    VkResult ReleaseCapturedPipelineData(const VkReleaseCapturedPipelineDataInfoKHR&) override {
        ++releases;
        return fail_release ? VK_ERROR_UNKNOWN : VK_SUCCESS;
    }
    void DestroyPipelineBinary(VkPipelineBinaryKHR binary) override {
        EXPECT_EQ(live_binaries.erase(reinterpret_cast<uint64_t>(binary)), 1u);
    }
    int releases = 0;

private:
    // Pipelines and binaries draw from the same counter, so no number is used for both kinds. It
    // is raised before use: the first handle is 0x1001, and none is null.
    VkPipelineBinaryKHR NewBinary(size_t index) {
        ++next_handle;
        live_binaries.insert(next_handle);
        binary_index[next_handle] = index;
        return reinterpret_cast<VkPipelineBinaryKHR>(next_handle);
    }
    uint64_t next_handle = 0x1000;
    std::map<uint64_t, size_t> binary_index;
};

// Difference of the shared counters since construction. They keep counting from one creation to
// the next, so a test can only check growth: 5 before and 6 now reads as 1.
struct Delta {
    std::map<std::string, uint64_t> before;
    // driver_time is left out on purpose. The test of the plain create expects every counter
    // listed here to stay put, while driver_time must grow.
    static std::map<std::string, uint64_t> Now() {
        const PipelineBinaryStats& s = PipelineBinaryCounters();
        return {{"hits", s.hits}, {"compiled", s.compiled}, {"rejected", s.rejected},
                {"saved", s.saved}, {"cache_errors", s.cache_errors},
                {"compile_count", s.compile_count}, {"restore_count", s.restore_count}};
    }
    Delta() : before(Now()) {}
    // Reads the counters afresh at each use, so a Delta has to be checked before the next
    // creation. A misspelled name throws from at().
    uint64_t operator[](const std::string& name) const { return Now().at(name) - before.at(name); }
};

class PipelineBinariesTest : public ::testing::Test {
protected:
    // The mask is reset here as well because a failed ASSERT leaves a test before its own reset,
    // and bit 61 would then reach the next one.
    void SetUp() override {
        set_gpu_disabled_optimizations_mask(0);
        // The size must not be zero: an empty global key turns the binary path off.
        global.keySize = 4;
        std::memcpy(global.key, "drv1", 4);
    }
    // The create info and the driver's key are the same each time, so each call asks for the same
    // pipeline. A second call thus plays the part of a later run that finds the first one's files.
    std::pair<vk::Result, vk::Pipeline> Create() {
        const vk::GraphicsPipelineCreateInfo info{};
        return CreateGraphicsPipelineWithBinaries(driver, {}, info, global, Folder());
    }
    // Not created here, so tests can check that a path which stores nothing leaves no folder
    // behind.
    fs::path Folder() const { return temp.path() / "pipeline-binaries"; }
    fs::path Canonical() const { return Folder() / "aabb.bin"; }
    // Applies to captured and restored handles alike: each must be destroyed by the end of the
    // test.
    void TearDown() override {
        EXPECT_TRUE(driver.live_binaries.empty()) << "binary handles leaked";
    }
    TempFolder temp;
    FakeBinaryDriver driver;
    vk::PipelineBinaryKeyKHR global{};
};

TEST_F(PipelineBinariesTest, ACompiledPipelineIsStoredAndTheNextRunRestoresIt) {
    Delta first;
    const auto [result, pipeline] = Create();
    EXPECT_EQ(result, vk::Result::eSuccess);
    EXPECT_TRUE(pipeline);
    EXPECT_EQ(first["compiled"], 1u);
    EXPECT_EQ(first["saved"], 1u);
    EXPECT_EQ(driver.capture_creates, 1);
    EXPECT_EQ(driver.releases, 1);
    EXPECT_TRUE(fs::exists(Canonical()));

    // A new snapshot, so that the compile above does not count against the restoring call.
    Delta second;
    EXPECT_EQ(Create().first, vk::Result::eSuccess);
    EXPECT_EQ(second["hits"], 1u);
    EXPECT_EQ(second["compiled"], 0u);
    EXPECT_EQ(driver.restores, 1);
    ASSERT_EQ(driver.restored_data.size(), 2u);
    EXPECT_EQ(driver.restored_data[0], Raw("code zero"));
    EXPECT_EQ(driver.restored_data[1], std::vector<uint8_t>(300, 9));
}

TEST_F(PipelineBinariesTest, WithoutAGlobalKeyOrFolderOnlyThePlainCreateRuns) {
    // Variant 0 passes a key of size zero, variant 1 an empty folder path. Either one alone is
    // enough to skip the cache.
    for (int variant = 0; variant < 2; ++variant) {
        vk::PipelineBinaryKeyKHR empty{};
        Delta delta;
        const uint64_t driver_time = PipelineBinaryCounters().driver_time;
        const vk::GraphicsPipelineCreateInfo info{};
        const auto [result, pipeline] =
            variant == 0 ? CreateGraphicsPipelineWithBinaries(driver, {}, info, empty, Folder())
                         : CreateGraphicsPipelineWithBinaries(driver, {}, info, global, {});
        EXPECT_EQ(result, vk::Result::eSuccess);
        for (const auto& [name, value] : Delta::Now()) {
            EXPECT_EQ(delta[name], 0u) << name;
        }
        // The plain create is still timed, although it moves none of the cache counters.
        EXPECT_GT(PipelineBinaryCounters().driver_time, driver_time);
    }
    EXPECT_EQ(driver.plain_creates, 2);
    EXPECT_FALSE(fs::exists(Folder()));
}

// The switch is read once per process: the check runs in a fresh one.
TEST_F(PipelineBinariesTest, ThePipelineCacheSwitchOffRunsOnlyThePlainCreate) {
    // The threadsafe style starts the test program again for the child, so the switch has not been
    // read there yet. A plain fork would inherit the value already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Checks made in the child do not reach the parent's results, so they are folded into the exit
    // code: 0 when the pipeline was made and the cache stayed idle.
    EXPECT_EXIT(
        {
            setenv("DUSKREND_PIPELINE_CACHE", "0", 1);
            Delta delta;
            const bool made = Create().first == vk::Result::eSuccess;
            const bool quiet = delta["compiled"] == 0 && delta["hits"] == 0 &&
                               delta["cache_errors"] == 0 && driver.plain_creates == 1 &&
                               !fs::exists(Folder());
            std::_Exit(made && quiet ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Refusals by the driver and the file system each end in a compiled pipeline.
TEST_F(PipelineBinariesTest, EveryFailureFallsBackToACompiledPipeline) {
    struct Row {
        const char* what;
        bool FakeBinaryDriver::*flag;
        bool stored_first; // a stored file exists before the call
        uint64_t rejected, cache_errors, saved;
    };
    // A refused restore counts as rejected, and the compile after it saves the file again. The key
    // and capture failures count as cache errors and save nothing. A failed release counts as an
    // error, yet the binaries are still saved, hence 1 and 1.
    const Row rows[] = {
        {"key query fails", &FakeBinaryDriver::fail_key, false, 0, 1, 0},
        {"restore handles refused", &FakeBinaryDriver::fail_restore_handles, true, 1, 0, 1},
        {"restored pipeline refused", &FakeBinaryDriver::fail_restore, true, 1, 0, 1},
        {"capture compile fails", &FakeBinaryDriver::fail_capture_compile, false, 0, 1, 0},
        {"capture fails", &FakeBinaryDriver::fail_capture, false, 0, 1, 0},
        {"release fails", &FakeBinaryDriver::fail_release, false, 0, 1, 1},
    };
    for (const Row& row : rows) {
        // Without this, a file left by the previous row would be restored and the compile would
        // not happen.
        fs::remove_all(Folder());
        driver = FakeBinaryDriver{};
        if (row.stored_first) {
            ASSERT_EQ(Create().first, vk::Result::eSuccess);
        }
        // Set after the optional first creation, which needs a working driver to store its file.
        driver.*row.flag = true;
        Delta delta;
        const auto [result, pipeline] = Create();
        EXPECT_EQ(result, vk::Result::eSuccess) << row.what;
        EXPECT_TRUE(pipeline) << row.what;
        EXPECT_EQ(delta["hits"], 0u) << row.what;
        EXPECT_EQ(delta["compiled"], 1u) << row.what;
        EXPECT_EQ(delta["rejected"], row.rejected) << row.what;
        EXPECT_EQ(delta["cache_errors"], row.cache_errors) << row.what;
        EXPECT_EQ(delta["saved"], row.saved) << row.what;
        // Checked in each row because the next row replaces the driver, and its record of live
        // handles with it.
        EXPECT_TRUE(driver.live_binaries.empty()) << row.what;
    }
}

TEST_F(PipelineBinariesTest, AFileOfAnotherDriverIsIgnoredAndReplaced) {
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    vk::PipelineBinaryKeyKHR other = global;
    // Turns "drv1" into "drv2". The pipeline key and so the file name stay the same, which makes
    // both drivers compete for one file.
    other.key[3] = '2';
    Delta delta;
    EXPECT_EQ(CreateGraphicsPipelineWithBinaries(driver, {}, {}, other, Folder()).first,
              vk::Result::eSuccess);
    EXPECT_EQ(delta["hits"], 0u);
    EXPECT_EQ(delta["compiled"], 1u);
    // The new driver's file has taken the place of the old one, so it now loads with "drv2" and no
    // longer with "drv1".
    EXPECT_TRUE(LoadPipelineBinaries(Canonical(), Raw("drv2"), Raw("\xaa\xbb"), 0));
    EXPECT_FALSE(LoadPipelineBinaries(Canonical(), Raw("drv1"), Raw("\xaa\xbb"), 0));
}

TEST_F(PipelineBinariesTest, ADeletedSharedFileIsWrittenAgainAfterTheCompile) {
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    // Removes the binaries but leaves aabb.bin, which only refers to them. The next creation finds
    // the file, cannot load it and has to compile.
    for (const auto& entry : fs::directory_iterator(Folder() / "shared")) {
        fs::remove(entry.path());
    }
    Delta delta;
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    EXPECT_EQ(delta["compiled"], 1u);
    EXPECT_EQ(delta["saved"], 1u);
    Delta again;
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    EXPECT_EQ(again["hits"], 1u);
}

TEST_F(PipelineBinariesTest, APrefixedFileIsUsedAndStoredUnderTheCanonicalName) {
    // With this bit set the save embeds the data, so the prefixed file needs no shared files to be
    // readable.
    set_gpu_disabled_optimizations_mask(1ull << 61);
    std::vector<PipelineBinaryEntry> entries;
    for (const auto& [key, data] : driver.binaries) {
        entries.push_back({key, data, 0});
    }
    // The name carries the prefix as 16 hexadecimal digits, and the same value 0x42 goes into the
    // file below, since loading compares the two.
    const fs::path prefixed = Folder() / "0000000000000042_aabb.bin";
    ASSERT_TRUE(SavePipelineBinaries(prefixed, Raw("drv1"), Raw("\xaa\xbb"), 0x42, entries));
    set_gpu_disabled_optimizations_mask(0);
    Delta delta;
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    EXPECT_EQ(delta["hits"], 1u);
    // Loading with prefix 0 shows that the hit wrote a new file with its own prefix field, and not
    // a renamed copy of the 0x42 one.
    EXPECT_TRUE(LoadPipelineBinaries(Canonical(), Raw("drv1"), Raw("\xaa\xbb"), 0));
}

TEST_F(PipelineBinariesTest, TheToggleBitStoresAnEmbeddedFile) {
    set_gpu_disabled_optimizations_mask(1ull << 61);
    ASSERT_EQ(Create().first, vk::Result::eSuccess);
    set_gpu_disabled_optimizations_mask(0);
    // Kind 1 holds the data itself, kind 2 only refers to it.
    EXPECT_EQ(ParsePipelineBinaryFile(*ReadWholeFile(Canonical())).kind, 1u);
    EXPECT_FALSE(fs::exists(Folder() / "shared"));
}

// The two lines come after the 256th and the 512th pipeline of the cache's path, not before.
TEST_F(PipelineBinariesTest, StatisticsArePrintedEvery256Pipelines) {
    driver.fail_key = true; // compiled, nothing stored: the cheapest counted creation
    const PipelineBinaryStats& s = PipelineBinaryCounters();
    // The sum that decides when to print. With the key query failing, each creation adds one to
    // compiled.
    const auto made = [&] { return s.hits.load() + s.compiled.load(); };
    // Earlier tests may have left any total, so this runs up to one short of a multiple of 256.
    // From 300, for example, it makes 211 more and stops at 511.
    while (made() % 256 != 255) {
        Create();
    }
    for (int print = 0; print < 2; ++print) {
        ::testing::internal::CaptureStdout();
        Create();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Pipeline binary cache: "), 0u) << out;
        EXPECT_NE(out.find("\nPipeline binaries: "), std::string::npos) << out;
        ::testing::internal::CaptureStdout();
        // These 255 must stay silent. They bring the total back to one short of the next multiple,
        // ready for the second round.
        for (int i = 0; i < 255; ++i) {
            Create();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
}

} // namespace
