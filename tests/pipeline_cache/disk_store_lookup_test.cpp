// The pipeline cache with an open disk store on lavapipe: a dispatch's records are written, a
// second cache rebuilds the pipeline from them without compiling, and every damaged or foreign
// record is a miss (one line, the blob removed, the stage compiled again). The profile check
// keeps, clears or rewrites the store.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/serdes.h"
#include "tests/common/temp_folder.h"
#include "tests/pipeline_cache/program_memory_fixture.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/cache_storage/blob_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace PipelineCacheTest {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;
using TestSupport::GpuLogCapture;

constexpr uint64_t kProgramHash = 0xD15C0001;

// Reads a whole program file into words. A file that can't be opened gives an empty vector, which
// the caller has to check, and a tail shorter than a word is dropped: 10 bytes give 2 words.
std::vector<uint32_t> ReadStoreProgram(const char* name) {
    std::ifstream file(fs::path(PIPELINE_PROGRAM_DIR) / (std::string(name) + ".bin"),
                       std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Keeps one store folder for the length of a test while caches come and go on top of it. A test
// plays several runs by calling NewCache() again, and CheckCacheProfile() comes before the stored
// keys are loaded, as a mismatch there clears the store.
class DiskStoreLookup : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        arena.MapBelow40Bits();
        // Swallows what the instance and scheduler print while they are created. The capture must
        // be closed by GetCapturedStdout() below, whose text is dropped.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        testing::internal::GetCapturedStdout();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        OpenStore();
        const std::vector<uint32_t> code = ReadStoreProgram("cs_user_data_sum");
        ASSERT_FALSE(code.empty());
        arena.PlaceProgram(0x1000, code, kProgramHash);
        using namespace Vulkan::PipelineRegs;
        const uint64_t address = arena.At(0x1000);
        // The address is split into bits 8 to 39 here and the bits from 40 up in the next
        // register: 0x1234567800 gives 0x12345678 and 0. The low 8 bits are lost, so the program
        // must start on a 256-byte boundary.
        regs->reg_array[COMPUTE_PGM_LO] = static_cast<uint32_t>(address >> 8);
        regs->reg_array[COMPUTE_PGM_LO + 1] = static_cast<uint32_t>(address >> 40);
        regs->reg_array[COMPUTE_NUM_THREAD_X] = 64;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 1] = 1;
        regs->reg_array[COMPUTE_NUM_THREAD_X + 2] = 1;
    }
    void TearDownOnLavapipe() override {
        // The cache goes first, since it was given the instance, the scheduler and a raw pointer
        // to the store. The validation watch is read last so that messages raised during the
        // teardown count too.
        cache.reset();
        store.reset();
        scheduler.reset();
        instance.reset();
        arena.Unmap();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // Opens the same folder each time, so records written through an earlier store are found again
    // unless the test removed them.
    void OpenStore() {
        store = std::make_unique<Storage::BlobStore>();
        ASSERT_TRUE(store->OpenAt(temp.path() / "cache", "CUSA98765"));
    }
    // A fresh cache on the store, as the next run would make it.
    void NewCache() {
        // Resetting first destroys the old cache before the new one is constructed; the assignment
        // alone would have both alive for a moment.
        cache.reset();
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        cache->SetBlobStore(store.get());
    }
    fs::path Root() const { return temp.path() / "cache" / "CUSA98765"; }
    // The stage hash of permutation 0. It names both the compute key record and the metadata
    // record, while the SPIR-V blob is named from the program hash and permutation.
    uint64_t Key() const { return Vulkan::StageHash(kProgramHash, 0); }

    // The first run: the profile is written, the dispatch compiled and its records saved.
    void FirstRun() {
        NewCache();
        EXPECT_FALSE(cache->CheckCacheProfile()) << "no profile yet";
        ASSERT_NE(cache->GetComputePipeline(), nullptr);
        // The records are written in the background, so the files can be looked for only once the
        // store is idle.
        store->WaitIdle();
        ASSERT_TRUE(fs::exists(Root() / (Vulkan::ComputeKeyBlobName(Key()) + ".key")));
        ASSERT_TRUE(fs::exists(Root() / (Vulkan::MetadataBlobName(Key()) + ".meta")));
        ASSERT_TRUE(fs::exists(Root() / (Vulkan::SpirvBlobName(kProgramHash, 0) + ".spv")));
    }
    // Every stored key record through its loader, as the start-up reads them.
    int LoadStoredKeys() {
        int loaded = 0;
        store->ForEachNamedBlob(BlobType::PipelineKey,
                                [&](const std::string& name, std::vector<uint8_t> bytes) {
                                    // LoadStoredKey's result adds 1 for an accepted record and 0
                                    // for a refused one, so the total counts the accepted ones.
                                    loaded += cache->LoadStoredKey(name, std::move(bytes));
                                });
        return loaded;
    }

    TempFolder temp;
    VulkanTest::ValidationWatch watch;
    GuestArena arena;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    std::unique_ptr<Storage::BlobStore> store;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

TEST_F(DiskStoreLookup, TheNextRunBuildsTheDispatchFromTheStoreWithoutCompiling) {
    FirstRun();
    NewCache();
    ASSERT_TRUE(cache->CheckCacheProfile());
    EXPECT_EQ(LoadStoredKeys(), 1);
    Vulkan::ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->GetKey(), Key());
    // Both counters at zero show that the pipeline was already there when the lookup ran:
    // LoadStoredKey built it, and neither a compile nor a build was left to the lookup.
    EXPECT_EQ(cache->CompiledModules(), 0u);
    EXPECT_EQ(cache->PipelinesCreated(), 0u);
}

// A key already loaded (two blobs holding one key) is refused, not an assertion.
TEST_F(DiskStoreLookup, AKeyLoadedTwiceIsRefused) {
    FirstRun();
    NewCache();
    ASSERT_TRUE(cache->CheckCacheProfile());
    ASSERT_EQ(LoadStoredKeys(), 1);
    GpuLogCapture log("warning");
    // The record is freshly built and intact, so the only ground for refusing it is that its key
    // was loaded a moment ago.
    EXPECT_FALSE(cache->LoadStoredKey(Vulkan::ComputeKeyBlobName(Key()),
                                      Vulkan::BuildComputeKeyRecord(Key())));
    const std::vector<TestSupport::GpuLogLine> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, testing::HasSubstr("key already loaded"));
}

// Each damage is a miss: a line, the blob gone, and the dispatch compiled again.
TEST_F(DiskStoreLookup, DamagedRecordsAreMissesAndCompiledAgain) {
    struct Row {
        const char* what;
        std::string file; // below the root
        size_t offset;    // byte to flip; SIZE_MAX: cut the file in half
        bool removed;
        bool reseal = false; // restore the metadata record's own hash after the edit
    };
    const std::string meta = Vulkan::MetadataBlobName(Key()) + ".meta";
    const std::string spv = Vulkan::SpirvBlobName(kProgramHash, 0) + ".spv";
    const std::string key = Vulkan::ComputeKeyBlobName(Key()) + ".key";
    const Row rows[] = {
        {"a SPIR-V word flipped", spv, 40, true},
        {"the SPIR-V header damaged", spv, 0, true},
        {"a metadata byte flipped", meta, 2000, true},
        {"the metadata record cut in half", meta, SIZE_MAX, true},
        {"the key record cut in half", key, SIZE_MAX, true},
        {"a key byte flipped", key, 9, true},
        // Variant 13 becomes 45: written by a run with the AMD shader extensions off.
        {"metadata of another shader variant", meta, 4, true, true},
    };
    for (const Row& row : rows) {
        // The order matters: the cache holds a raw pointer to the store, and the store must finish
        // its writes before the folder is deleted, or a late write could put a file back.
        cache.reset();
        store.reset(); // its I/O thread has written everything
        fs::remove_all(Root());
        OpenStore();
        FirstRun();
        const fs::path file = Root() / row.file;
        std::string bytes = TempFolder::Read(file);
        if (row.offset == SIZE_MAX) {
            bytes.resize(bytes.size() / 2);
        } else {
            // Flips a single bit, so the byte is sure to change whatever it held: 13 becomes 45,
            // and 45 would become 13.
            bytes[row.offset] ^= 0x20;
        }
        // The record's last 8 bytes are the hash of all bytes before them; in a 100-byte record it
        // covers bytes 0 to 91. With the hash renewed the record is intact again, so the refusal
        // has to come from the variant and not from the checksum.
        if (row.reseal) {
            const uint64_t sum = XXH3_64bits(bytes.data(), bytes.size() - 8);
            std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
        }
        // The temporary stream closes at the end of this statement, so the edited file is complete
        // before the next cache reads it. Truncating matters for the halved records, whose old
        // tail would otherwise remain.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        NewCache();
        ASSERT_TRUE(cache->CheckCacheProfile());
        GpuLogCapture log("Render.Vulkan:warning");
        EXPECT_EQ(LoadStoredKeys(), 0) << row.what;
        // Damaged SPIR-V is expected to log two warnings, and damage to the metadata or the key
        // record one.
        EXPECT_EQ(log.Take().size(), row.removed && row.file == spv ? 2u : 1u) << row.what;
        EXPECT_EQ(!fs::exists(file), row.removed) << row.what;
        ASSERT_NE(cache->GetComputePipeline(), nullptr) << row.what;
        // A fresh cache starts from zero, so exactly one module means that the lookup fell back to
        // compiling the program.
        EXPECT_EQ(cache->CompiledModules(), 1u) << row.what;
    }
}

TEST_F(DiskStoreLookup, AStoredWalkerRunsOnlyWhenItIsWalkerCode) {
    FirstRun();
    // The intact records are read into memory before the loop, because a refused row removes the
    // metadata blob and the next row still needs a good one to start from.
    std::vector<uint8_t> bytes;
    store->Load(BlobType::Metadata, Vulkan::MetadataBlobName(Key()), bytes);
    std::vector<uint32_t> spirv;
    store->Load(BlobType::Spirv, Vulkan::SpirvBlobName(kProgramHash, 0), spirv);
    struct Row {
        const char* what;
        std::vector<uint8_t> code;
        bool taken;
    };
    // x86-64 machine code: 49 89 D3 is mov r11, rdx, C3 is ret and FF D0 is call rax. The third
    // row has the right start and end, so only the call in the middle can rule it out.
    const Row rows[] = {
        {"mov r11, rdx; ret: the smallest walker", {0x49, 0x89, 0xD3, 0xC3}, true},
        {"a bare ret does not start as a walker", {0xC3}, false},
        {"a call is never walker code", {0x49, 0x89, 0xD3, 0xFF, 0xD0, 0xC3}, false},
    };
    for (const Row& row : rows) {
        Serialization::Archive ar(bytes);
        Shader::Info info;
        Vulkan::StageMetadata meta;
        ASSERT_TRUE(Vulkan::ReadStageMetadata(ar, Vulkan::CurrentShaderVariant(), info, meta));
        // Points at the row's bytes in ordinary heap memory. They serve as data for the record to
        // be built from and are not meant to be called through this pointer.
        info.srt_walker = reinterpret_cast<Shader::SrtWalker>(
            reinterpret_cast<uintptr_t>(row.code.data()));
        info.srt_walker_size = row.code.size();
        meta.spec.info = &info;
        // Saved under the old name, so the key record from FirstRun() now leads to this metadata.
        // The record is built anew rather than patched, which keeps everything but the walker
        // valid.
        store->Save(BlobType::Metadata, Vulkan::MetadataBlobName(Key()),
                    Vulkan::BuildMetadataRecord(info, meta.spec, Key(), 0, spirv,
                                                Vulkan::CurrentShaderVariant()));
        store->WaitIdle();
        // Each row needs a fresh cache, since one that had already loaded this key would refuse it
        // as a duplicate.
        NewCache();
        ASSERT_TRUE(cache->CheckCacheProfile());
        GpuLogCapture log("Render.Vulkan:warning");
        EXPECT_EQ(LoadStoredKeys(), row.taken ? 1 : 0) << row.what;
        EXPECT_EQ(log.Take().empty(), row.taken) << row.what;
        // A refused walker costs the metadata blob. The key record has to survive, as the
        // following row loads through it again.
        EXPECT_EQ(fs::exists(Root() / (Vulkan::MetadataBlobName(Key()) + ".meta")), row.taken)
            << row.what;
    }
}

TEST_F(DiskStoreLookup, TheProfileKeepsClearsOrRewritesTheStore) {
    NewCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    store->WaitIdle();
    const std::string profile = TempFolder::Read(Root() / "profile.bin");
    ASSERT_EQ(profile.size(), 68u);
    // The file is the plain memory image of the profile, 68 bytes with nothing before or after it.
    EXPECT_EQ(std::memcmp(profile.data(), &cache->GetProfile(), 68), 0);

    // Only the last byte differs: compatible.
    std::string last = profile;
    last[67] = 1;
    temp.Write("cache/CUSA98765/profile.bin", last);
    EXPECT_TRUE(cache->CheckCacheProfile());

    struct Row {
        const char* what;
        std::string stored;
        size_t warnings;
    };
    std::string other = profile;
    other[0] ^= 1;
    // The short profile logs one line more than the foreign one, because its size is reported
    // before the incompatibility.
    const Row rows[] = {
        {"64 bytes", profile.substr(0, 64), 3},
        {"another device", other, 2},
    };
    for (const Row& row : rows) {
        temp.Write("cache/CUSA98765/profile.bin", row.stored);
        // A planted blob: its disappearance shows that the whole store was cleared and not just
        // the profile replaced.
        temp.Write("cache/CUSA98765/0x0000000000000001.meta", "old");
        GpuLogCapture log("Render:warning");
        EXPECT_FALSE(cache->CheckCacheProfile()) << row.what;
        store->WaitIdle();
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), row.warnings) << row.what;
        if (row.warnings == 3) {
            EXPECT_EQ(lines[0].message, "Pipeline cache profile has unexpected size (64 != 68)");
        }
        // The second line from the end in both cases: index 1 of 3 for the short profile, index 0
        // of 2 for the other device.
        EXPECT_EQ(lines[row.warnings - 2].message,
                  "Pipeline cache isn't compatible with current system: rebuilding it");
        EXPECT_FALSE(fs::exists(Root() / "0x0000000000000001.meta")) << row.what;
        EXPECT_EQ(TempFolder::Read(Root() / "profile.bin"), profile) << row.what;
    }
}

} // namespace
} // namespace PipelineCacheTest
