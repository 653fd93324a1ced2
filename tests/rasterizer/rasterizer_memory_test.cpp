// The rasterizer on lavapipe over the runtime's guest memory: construction and its unwinding,
// and the guest-memory operations reaching guest memory, the GDS buffer and the caches.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "tests/rasterizer/fake_binding_services.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/video_core/tile_reference.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_buffers.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// From 16 MiB below 1 GiB to 16 MiB above it, 0x3F000000 to 0x41000000. The refusal test expects
// the end address in its error texts, so the two have to change together.
constexpr uint64_t kGuestBase = (1ull << 30) - 16 * kMiB;
constexpr uint64_t kGuestSize = 32 * kMiB;
// A relative path: the file is made and looked for in the working directory of the test.
constexpr char kTrigger[] = "rasterizer_reload_trigger";

// Prepares guest memory but leaves building the rasterizer to each test through one of the Build
// overloads, because many tests need their own options, environment or command processor. Faults
// are not taken for real here: tests call OnWriteFault, InvalidateMemory and ReadMemory
// themselves.
class RasterizerTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // Read once per process; ctest runs every test in a process of its own.
        setenv("DUSKREND_GPU_LOG", "Render.Vulkan:info Render:warning", 1);
        setenv("DUSKREND_RELOAD_TRIGGER", kTrigger, 1);
        // Reserves the range only if it is free. The comparison below also catches a kernel that
        // ignores MAP_FIXED_NOREPLACE and picks another address.
        void* probe =
            mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kGuestBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kGuestBase << " is taken";
        }
        // Released again, because the guest mapping is placed at this very address.
        munmap(probe, kGuestSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kGuestBase, kGuestBase + kGuestSize);
        reset_direct_memory_for_test();
        {
            // Held only for the mapping call; the scope ends it before guest memory is filled.
            GuestMemoryExclusive lock;
            uint64_t placed = kGuestBase;
            ASSERT_EQ(map_guest_range(&placed, kGuestSize, kProtCpuRead | kProtCpuWrite, kMapFixed,
                                      0, RegionKind::Direct, 0, 0),
                      0u);
        }
        // Gives each word of the first 64 KiB its own value. The multiplier is odd, so different
        // offsets can't give the same 32-bit word, and a copy that is off by a word shows.
        for (uint64_t i = 0; i < 64 * 1024; i += 4) {
            const uint32_t word = static_cast<uint32_t>(i * 2654435761u);
            std::memcpy(Guest(kGuestBase + i), &word, 4);
        }
    }
    void TearDownOnLavapipe() override {
        // Destroyed while the scheduler and runtime of the base fixture still exist. If the test
        // built no rasterizer this does nothing.
        rasterizer.reset();
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    // Two processors keep the draw pipe off unless a test forces it, so that results don't depend
    // on the machine. The tracked range is the first 4 GiB, which contains the whole test window.
    Vulkan::Rasterizer::Options TestOptions() {
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        return options;
    }
    void Build(Vulkan::Rasterizer::Options options) {
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime, nullptr,
                                                          std::move(options));
    }
    void Build() { Build(TestOptions()); }
    // For tests with a command processor. It stays the caller's, who has to detach the rasterizer
    // from it when it lives longer.
    void Build(AmdGpu::Liverpool* liverpool, Vulkan::ProcessorCounts counts) {
        auto options = TestOptions();
        options.processors = counts;
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool, std::move(options));
    }

    static uint8_t* Guest(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
    // Copied out with memcpy so that the address needs no alignment and no object of that type has
    // to live there.
    static uint32_t GuestWord(uint64_t address) {
        uint32_t word;
        std::memcpy(&word, Guest(address), 4);
        return word;
    }
    // Makes the range GPU-written in the buffer cache.
    void GpuWrite(uint64_t address, uint32_t size) {
        // From here on a fill of the range is recorded for the GPU instead of being written to
        // guest memory, which several tests below rely on.
        rasterizer->GetBufferCache().ObtainBuffer(address, size, true);
    }

    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
};

TEST_F(RasterizerTest, ConstructionAttachesAndTeardownLetsGo) {
    setenv("DUSKREND_DRAW_PIPE", "1", 1);
    Build();
    EXPECT_TRUE(rasterizer->Switches().draw_pipe); // 1 on two processors
    EXPECT_EQ(Core::MemoryManager::Instance().rasterizer(), rasterizer.get());
    EXPECT_NE(runtime->barrier_guard, nullptr); // the texture-bind helper's join
    // The memory manager replayed the existing mapping.
    EXPECT_TRUE(rasterizer->IsMapped(kGuestBase, kGuestSize));
    // The test's own thread is not a GPU thread. The mark belongs to the thread that sets it, so
    // it is set on a short-lived one and the test thread stays as it was.
    EXPECT_FALSE(rasterizer->IsGpuThread());
    std::thread([&] {
        Vulkan::Rasterizer::SetGpuWorkThread(true);
        EXPECT_TRUE(rasterizer->IsGpuThread());
    }).join();
    rasterizer.reset();
    // Teardown must take back both attachments made by construction, or the memory manager and the
    // runtime would keep pointers to a destroyed object.
    EXPECT_EQ(Core::MemoryManager::Instance().rasterizer(), nullptr);
    EXPECT_EQ(runtime->barrier_guard, nullptr);
}

// Once a rasterizer is up, guest copies of 2 MiB and more run as one parallel loop of the copy
// pool, in more than one unit; smaller ones stay a plain copy that hands the pool nothing. The
// pool is the process's: the test runs in a fresh process.
TEST_F(RasterizerTest, LargeGuestCopiesRunOnTheCopyPool) {
    RunInFreshProcess([&] {
        Build();
        if (!DuskRendCopy::Enabled()) {
            GTEST_SKIP() << "the copy pool has no workers here";
        }
        // Marks the first byte of each 4 KiB page with the low eight bits of its page number, so a
        // unit copied to the wrong place within 1 MiB is noticed.
        for (uint64_t i = 0; i < 4 * kMiB; i += 4096) {
            Guest(kGuestBase + i)[0] = static_cast<uint8_t>(i >> 12);
        }
        // The sizes sit around the limit: 0x1FFFFF is one byte short of 2 MiB and stays a plain
        // copy, 0x200000 is exactly 2 MiB and goes to the pool.
        const std::pair<uint64_t, bool> cases[] = {
            {0x1FFFFF, false}, {0x200000, true}, {4 * kMiB, true}};
        for (const auto& [size, on_pool] : cases) {
            SCOPED_TRACE(size);
            // The counters run for the whole process, so each case compares the values before and
            // after its own copy.
            const DuskRendCopy::ParallelLoopCounts before = DuskRendCopy::GetParallelLoopCounts();
            // Prefilled with 0xEE so that bytes the copy left out differ from the source.
            std::vector<uint8_t> buffer(size, 0xEE);
            Core::MemoryManager::Instance().CopySparseMemory(kGuestBase, buffer.data(), size);
            EXPECT_EQ(std::memcmp(buffer.data(), Guest(kGuestBase), size), 0);
            const DuskRendCopy::ParallelLoopCounts after = DuskRendCopy::GetParallelLoopCounts();
            EXPECT_EQ(after.loops - before.loops, on_pool ? 1u : 0u);
            if (on_pool) {
                // At least two indices show that the loop was split; a single one would be a plain
                // copy done by way of the pool.
                EXPECT_GE(after.indices - before.indices, 2u);
            } else {
                EXPECT_EQ(after.indices, before.indices);
            }
        }
    });
}

// The switches read at construction, with injected processor counts, and the command
// processor's attachment (none with DUSKREND_NULL_GPU).
TEST_F(RasterizerTest, ConstructionSwitchesTable) {
    // A null string leaves the variable unset, while "" sets it to nothing, and a row checks that
    // the pipe then decides by count as well. counts holds the processors in the affinity mask,
    // then the threads of the machine.
    struct Case {
        const char* name;
        const char* draw_pipe; // null: unset
        const char* helper;
        const char* null_gpu;
        Vulkan::ProcessorCounts counts;
        bool pipe_on;
        bool helper_on;
        bool attached;
    };
    // Only "1" turns a switch on: "yes", "true" and "y" leave it off, even with 32 processors.
    // Without a setting the pipe goes by the counts: {12, 12} turns it on and {8, 8} does not, {7,
    // 16} goes by the 7, and {0, 16} falls back on the 16.
    const Case cases[] = {
        {"pipe forced on two processors", "1", nullptr, nullptr, {2, 2}, true, false, true},
        {"pipe 0", "0", nullptr, nullptr, {32, 32}, false, false, true},
        {"pipe yes", "yes", nullptr, nullptr, {32, 32}, false, false, true},
        {"pipe true", "true", nullptr, nullptr, {32, 32}, false, false, true},
        {"pipe empty decides by count", "", nullptr, nullptr, {12, 12}, true, false, true},
        {"eight processors leave the pipe off", nullptr, nullptr, nullptr, {8, 8}, false, false,
         true},
        {"affinity 7 of 16 threads", nullptr, nullptr, nullptr, {7, 16}, false, false, true},
        {"unreadable affinity, 16 threads", nullptr, nullptr, nullptr, {0, 16}, true, false, true},
        {"helper y", nullptr, "y", nullptr, {2, 2}, false, false, true},
        {"helper 1", nullptr, "1", nullptr, {2, 2}, false, true, true},
        {"null gpu", nullptr, nullptr, "1", {2, 2}, false, false, false},
    };
    AmdGpu::Liverpool liverpool;
    // Each row puts all three variables into a known state, unsetting those it does not use, so
    // nothing carries over from the row before.
    const auto put = [](const char* name, const char* value) {
        value ? setenv(name, value, 1) : unsetenv(name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("DUSKREND_DRAW_PIPE", c.draw_pipe);
        put("DUSKREND_TEXTURE_HELPER", c.helper);
        put("DUSKREND_NULL_GPU", c.null_gpu);
        Build(&liverpool, c.counts);
        EXPECT_EQ(rasterizer->Switches().draw_pipe, c.pipe_on);
        EXPECT_EQ(rasterizer->Switches().texture_helper, c.helper_on);
        // In the null GPU row the command processor must have no rasterizer, although it was
        // passed to the constructor.
        EXPECT_EQ(liverpool.GetRasterizer(),
                  c.attached ? static_cast<AmdGpu::RasterizerInterface*>(rasterizer.get())
                             : nullptr);
        bool on_processor_thread = false;
        // The same rasterizer answers true on the command processor's thread and false on the
        // test's. This holds in the null GPU row too, so it does not depend on the attachment.
        liverpool.SendCommand([&] { on_processor_thread = rasterizer->IsGpuThread(); }, true);
        EXPECT_TRUE(on_processor_thread);
        EXPECT_FALSE(rasterizer->IsGpuThread());
        // Its owner's job when it outlives the rasterizer: detached on the command-processor
        // thread, whose pass then ends without it (a draw pipe is drained there).
        liverpool.SendCommand([&] { liverpool.AttachRasterizer(nullptr); }, true);
        // Build creates the new rasterizer before the assignment would destroy the old one, so the
        // old one goes here; otherwise two would be alive at the same time.
        rasterizer.reset();
    }
    for (const char* name :
         {"DUSKREND_DRAW_PIPE", "DUSKREND_TEXTURE_HELPER", "DUSKREND_NULL_GPU"}) {
        unsetenv(name);
    }
}

TEST_F(RasterizerTest, AFailingStepUnwindsTheEarlierOnesInReverse) {
    std::vector<std::string> steps;
    auto options = TestOptions();
    // The probe is called with the name of each build and undo step. Throwing from it stands for a
    // step that fails.
    options.step_probe = [&](std::string_view step) {
        steps.emplace_back(step);
        if (step == "build submit hook") {
            throw std::runtime_error("refused");
        }
    };
    EXPECT_THROW(Build(std::move(options)), std::runtime_error);
    // Nine steps were finished when the tenth, the submit hook, threw. It has no undo of its own,
    // since it was not completed; the nine are undone from the last to the first, because later
    // steps build on earlier ones.
    EXPECT_THAT(steps,
                testing::ElementsAre("build caches", "build pipeline cache", "build switches",
                                     "build draw preparation",
                                     "build command processor", "build memory manager",
                                     "build profiler", "build draw pipe", "build barrier hook",
                                     "build submit hook", "undo barrier hook", "undo draw pipe",
                                     "undo profiler", "undo memory manager",
                                     "undo command processor", "undo draw preparation",
                                     "undo switches",
                                     "undo pipeline cache", "undo caches"));
    // Both attachments were already made when the exception came, so finding them gone shows that
    // the undo steps did their work and did not merely run.
    EXPECT_EQ(Core::MemoryManager::Instance().rasterizer(), nullptr);
    EXPECT_EQ(runtime->barrier_guard, nullptr);
}

TEST_F(RasterizerTest, CpuFillOfAnUnwrittenRangeReachesGuestMemoryAtOnce) {
    Build();
    const uint64_t address = kGuestBase + 0x1000;
    using Kind = Vulkan::RangeTracker::Kind;
    // Taken before the fill so that its effect on the GPU side can be measured as no change at
    // all.
    const size_t writes = runtime->Tracker().Count(Kind::Write);
    const uint32_t epoch = runtime->Epoch();
    rasterizer->FillBuffer(address, 64, 0xDEADBEEF, false);
    // No GPU work: no tracked buffer write, no barrier flush.
    EXPECT_EQ(runtime->Tracker().Count(Kind::Write), writes);
    EXPECT_EQ(runtime->Epoch(), epoch);
    for (uint64_t i = 0; i < 64; i += 4) {
        EXPECT_EQ(GuestWord(address + i), 0xDEADBEEFu);
    }
    // The fill covers 64 bytes and the next word must keep its pattern, which rules out rounding
    // up to a larger unit.
    EXPECT_NE(GuestWord(address + 64), 0xDEADBEEFu);
    EXPECT_FALSE(rasterizer->GetBufferCache().IsRegionGpuModified(address, 64));
}

// A draw's small read of the guest's own bytes is a copy in the stream buffer that only the GPU
// reads: the draw tracks no access of it. A written range and a read of GPU-written bytes are
// the cache's own and are tracked.
TEST_F(RasterizerTest, ReadsCopiedForTheSubmissionAreNotTracked) {
    Build();
    const uint64_t gpu_written = kGuestBase + 0x8000;
    GpuWrite(gpu_written, 0x1000);
    // One shader stage with three guest buffers, in this order: a plain read of guest bytes, a
    // written range, and a read of bytes the GPU wrote. The checks below go by these positions.
    Shader::Info stage;
    stage.pgm_hash = 0x55;
    for (const auto& [address, written] : {std::pair{kGuestBase + 0x100, false},
                                           std::pair{kGuestBase + 0x2000, true},
                                           std::pair{gpu_written, false}}) {
        Shader::BufferBinding& binding = stage.buffers.emplace_back();
        binding.buffer_kind = Shader::BufferKind::Guest;
        // A stride of 16 and 4 records make 64 bytes, the size asked about at the end.
        binding.sharp_dwords = BindingFakes::Sharp(address, 16, 4);
        binding.is_written = written;
    }
    // Zeroed, so that the bindings depend on nothing but the stage above.
    auto regs = std::make_unique<AmdGpu::Liverpool::Regs>();
    regs->reg_array.fill(0);
    Vulkan::DrawBindings& draw = rasterizer->GetDrawBindings();
    Shader::Backend::Bindings bindings{};
    Shader::PushData push{};
    std::array<vk::WriteDescriptorSet, 3> writes{};
    uint32_t write_index = 0;
    // Fills draw with a buffer and offset per binding and notes the accesses, which
    // TrackDrawAccesses passes on to the runtime later.
    ASSERT_TRUE(Vulkan::BindBuffers(stage, {}, {.regs = regs.get()},
                                    instance->GetLimits().minStorageBufferOffsetAlignment,
                                    rasterizer->GetBindingServices(), draw, bindings, push,
                                    writes, write_index));
    const vk::Buffer stream = rasterizer->GetBufferCache().GetStreamBuffer().Handle();
    // Only the first binding may land in the stream buffer. A copy of a written range would lose
    // the shader's writes, and a copy of the guest's bytes would miss what the GPU wrote in the
    // third.
    EXPECT_EQ(draw.buffer_infos[0].buffer, stream);
    EXPECT_NE(draw.buffer_infos[1].buffer, stream);
    EXPECT_NE(draw.buffer_infos[2].buffer, stream);

    // All three accesses are noted, the stream copy among them. It is left out only when they are
    // tracked, so the read count grows by 2 and not by 3.
    ASSERT_EQ(draw.access_count, 3u);
    const Vulkan::TrackedBufferAccess written = draw.accesses[1];
    using Kind = Vulkan::RangeTracker::Kind;
    const size_t reads = runtime->Tracker().Count(Kind::Read);
    Vulkan::TrackDrawAccesses(draw, false, rasterizer->GetBindingServices());
    EXPECT_EQ(runtime->Tracker().Count(Kind::Read), reads + 2); // the written range reads too
    EXPECT_TRUE(runtime->HasPendingBufferAccess(written.buffer, written.offset, 64, false));
    const VideoCore::Buffer* stream_buffer = &rasterizer->GetBufferCache().GetStreamBuffer();
    EXPECT_FALSE(runtime->HasPendingBufferAccess(stream_buffer, draw.buffer_infos[0].offset, 64,
                                                 true));
}

TEST_F(RasterizerTest, FillOfAGpuWrittenRangeGoesThroughTheGpu) {
    Build();
    const uint64_t address = kGuestBase + 0x4000;
    // Without this mark the fill would take the CPU path of the test before last and guest memory
    // would change at once.
    GpuWrite(address, 0x1000);
    ASSERT_TRUE(rasterizer->GetBufferCache().IsRegionGpuModified(address, 0x1000));
    const uint32_t before = GuestWord(address);
    rasterizer->FillBuffer(address, 0x100, 0x5A5A5A5A, false);
    EXPECT_EQ(GuestWord(address), before); // guest memory waits for the readback
    rasterizer->Finish();
    // Finish only completes the GPU's work. It is ReadMemory that brings the bytes into guest
    // memory, so both are needed before the words are compared.
    ASSERT_TRUE(rasterizer->ReadMemory(address, 0x100, false));
    for (uint64_t i = 0; i < 0x100; i += 4) {
        ASSERT_EQ(GuestWord(address + i), 0x5A5A5A5Au) << i;
    }
}

TEST_F(RasterizerTest, FillOfAMetadataAddressClearsEveryLayer) {
    Build();
    const uint64_t cmask = kGuestBase + 0x8000;
    // Six layers are registered, but a clear sets all 32 bits of the mask and not just the lower
    // six.
    rasterizer->RegisterMetadata(cmask, 6);
    EXPECT_EQ(rasterizer->FastClearMask(cmask), 0u);
    // Metadata is recognized by its exact start address. A fill 0x100 bytes into it is an ordinary
    // fill and leaves the mask at 0.
    rasterizer->FillBuffer(cmask + 0x100, 16, 0, false); // inside, not at the address
    EXPECT_EQ(rasterizer->FastClearMask(cmask), 0u);
    rasterizer->FillBuffer(cmask, 16, 0, false);
    EXPECT_EQ(rasterizer->FastClearMask(cmask), ~0u);
}

TEST_F(RasterizerTest, EachFastClearBitIsConsumedByOnePass) {
    Build();
    const uint64_t cmask = kGuestBase + 0x8000;
    EXPECT_FALSE(rasterizer->ConsumeFastClear(cmask, 0)) << "not registered";
    // 40 layers share a 32-bit mask, so a layer's bit is its number modulo 32: layer 33 uses bit
    // 1.
    rasterizer->RegisterMetadata(cmask, 40);
    EXPECT_FALSE(rasterizer->ConsumeFastClear(cmask, 0)) << "registered, no clear yet";
    rasterizer->FillBuffer(cmask, 16, 0, false);
    // Layer 33 shares bit 1 with layer 1.
    EXPECT_TRUE(rasterizer->ConsumeFastClear(cmask, 33));
    // The call for layer 33 has already taken bit 1, so layer 1 finds nothing left.
    EXPECT_FALSE(rasterizer->ConsumeFastClear(cmask, 1));
    // Just the one bit is gone, which leaves 0xFFFFFFFD.
    EXPECT_EQ(rasterizer->FastClearMask(cmask), ~0u & ~2u);
    EXPECT_TRUE(rasterizer->ConsumeFastClear(cmask, 0));
}

TEST_F(RasterizerTest, GdsFillsAndCopiesReadBack) {
    Build();
    // The whole 64 KiB is zeroed first, so that the words around the next fill have a known value.
    rasterizer->FillBuffer(0, 0x10000, 0, true);
    rasterizer->FillBuffer(16, 32, 0x1234, true);
    const uint64_t source = kGuestBase + 0x200;
    // The two flags say whether the target and the source are GDS offsets, in that order: here
    // guest memory goes into GDS at 0x100.
    rasterizer->CopyBuffer(0x100, source, 64, true, false);
    rasterizer->Finish();
    // The fill covers bytes 16 to 47. Offsets 16 and 44 are its first and last word, 12 and 48 the
    // neighbours that must still be 0.
    EXPECT_EQ(rasterizer->ReadDataFromGds(12), 0u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(16), 0x1234u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(44), 0x1234u);
    EXPECT_EQ(rasterizer->ReadDataFromGds(48), 0u);
    for (uint32_t i = 0; i < 64; i += 4) {
        EXPECT_EQ(rasterizer->ReadDataFromGds(0x100 + i), GuestWord(source + i)) << i;
    }
    // GDS into guest memory: GPU-written there until read back.
    const uint64_t target = kGuestBase + 0x20000;
    rasterizer->CopyBuffer(target, 16, 32, false, true);
    rasterizer->Finish();
    // The copy made the target GPU-written, so guest memory gets the bytes only through this read.
    ASSERT_TRUE(rasterizer->ReadMemory(target, 32, false));
    for (uint64_t i = 0; i < 32; i += 4) {
        EXPECT_EQ(GuestWord(target + i), 0x1234u) << i;
    }
}

TEST_F(RasterizerTest, CpuCopiesMoveGuestBytesOverlapIncluded) {
    Build();
    const uint64_t source = kGuestBase + 0x100;
    // Saved before any copy, because the overlapping one below overwrites most of its own source.
    std::vector<uint8_t> expected(Guest(source), Guest(source) + 0x300);
    rasterizer->CopyBuffer(kGuestBase + 0x30000, source, 0x300, false, false);
    EXPECT_EQ(0, std::memcmp(Guest(kGuestBase + 0x30000), expected.data(), expected.size()));
    // Forward overlap: the target starts inside the source.
    rasterizer->CopyBuffer(source + 0x40, source, 0x300, false, false);
    EXPECT_EQ(0, std::memcmp(Guest(source + 0x40), expected.data(), expected.size()));
    // Copy bigger than one CPU step, overlapping backwards.
    const uint64_t big = kGuestBase + 0x100000;
    // 192 KiB, copied to a target 0x10004 bytes higher, so source and target share most of their
    // bytes. Steps taken from the low end would overwrite source bytes that are still to be
    // copied.
    std::vector<uint8_t> pattern(0x30000);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the repetition, so a block
        // moved by a multiple of 256 is noticed: index 0 gives 0, index 256 gives 1.
        pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    std::memcpy(Guest(big), pattern.data(), pattern.size());
    rasterizer->CopyBuffer(big + 0x10004, big, 0x30000, false, false);
    EXPECT_EQ(0, std::memcmp(Guest(big + 0x10004), pattern.data(), pattern.size()));
}

// A copy whose source starts an image the GPU wrote takes the image's bytes, which guest memory
// does not hold yet, whether it copies the whole image or a part of it; the bytes of the target
// past the copy stay as they were.
TEST_F(RasterizerTest, CopiesFromAGpuWrittenImageTakeTheImageBytes) {
    struct Case {
        const char* name;
        AmdGpu::TileMode mode;
        bool whole;
    };
    const Case cases[] = {
        {"linear, whole", AmdGpu::TileMode::DisplayLinearAligned, true},
        {"linear, first part", AmdGpu::TileMode::DisplayLinearAligned, false},
        {"tiled, whole", AmdGpu::TileMode::Thin1DThin, true},
        {"tiled, first part", AmdGpu::TileMode::Thin1DThin, false},
    };
    Build();
    VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
    // Each row takes its own source and target, both moved on by 1 MiB at the end of the loop, so
    // the image of one row is not found by the next.
    uint64_t source = kGuestBase + 0x200000;
    uint64_t target = kGuestBase + 0x800000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::ImageInfo info = TileReference::TiledImageInfo(
            c.mode, vk::Format::eR8G8B8A8Unorm, 32, 64, 64, 1, 1);
        info.guest_address = source;
        if (c.mode == AmdGpu::TileMode::DisplayLinearAligned) {
            // The helper describes a tiled image; for the linear mode the flag has to be taken off
            // again.
            info.flags &= ~VideoCore::Tiled;
        }
        // Either all of the image or its first 4 KiB. The assertion after it makes sure that the
        // part is not larger than the image.
        const uint32_t size =
            c.whole ? static_cast<uint32_t>(info.guest_size) : static_cast<uint32_t>(0x1000);
        ASSERT_GE(info.guest_size, 0x1000u);
        // The image holds the first bytes; the GPU's write leaves guest memory with others.
        std::vector<uint8_t> image_bytes(info.guest_size);
        for (size_t i = 0; i < image_bytes.size(); ++i) {
            image_bytes[i] = static_cast<uint8_t>(i * 13 + i / 509 + 1);
        }
        std::memcpy(Guest(source), image_bytes.data(), image_bytes.size());
        {
            // The cache's lock covers inserting, uploading and marking the image. It ends with the
            // scope, before the rasterizer is asked to do the copy.
            VideoCore::TextureCache::CacheLock lock(textures);
            const VideoCore::ImageId id = textures.InsertImage(info);
            ASSERT_TRUE(id);
            // Uploads the pattern that guest memory holds at this moment; it is what the copy has
            // to deliver later.
            textures.RefreshImage(id);
            textures.TrackImage(id);
            textures.ImageAt(id).flags |= VideoCore::GpuModified; // as a storage write does
        }
        // The upload has to be complete before guest memory is overwritten, or the image might not
        // hold the pattern.
        rasterizer->Finish();
        // Now the image and guest memory disagree: a copy that took its bytes from guest memory
        // would deliver 0xEE.
        std::memset(Guest(source), 0xEE, image_bytes.size());
        std::memset(Guest(target), 0x11, size + 0x100);
        ASSERT_NE(textures.FindImageFromRange(source, size, true),
                  VideoCore::TextureCache::kNoImage);

        rasterizer->CopyBuffer(target, source, size, false, false);
        EXPECT_EQ(Guest(target)[0], 0x11); // through the GPU: guest memory waits
        rasterizer->Finish();
        // Reads 0x100 bytes more than were copied, so that the check of the bytes past the copy
        // covers what the GPU side holds there.
        ASSERT_TRUE(rasterizer->ReadMemory(target, size + 0x100, false));
        EXPECT_EQ(0, std::memcmp(Guest(target), image_bytes.data(), size));
        EXPECT_EQ(std::vector<uint8_t>(Guest(target) + size, Guest(target) + size + 0x100),
                  std::vector<uint8_t>(0x100, 0x11));
        source += 0x100000;
        target += 0x100000;
    }
}

// Packet ranges that pass the GDS buffer or leave mapped guest memory are refused with one
// error line each and change nothing.
TEST_F(RasterizerTest, OutOfRangePacketsAreRefused) {
    Build();
    rasterizer->FillBuffer(0, 0x10000, 7, true);
    rasterizer->Finish();
    // The first address after the window, 0x41000000, as it appears in the expected texts.
    const uint64_t unmapped = kGuestBase + kGuestSize;
    const uint64_t inside = kGuestBase + 0x40;
    // inside serves as source or target in several rows. Its word is kept to show at the end that
    // no refused copy wrote to it.
    const uint32_t inside_word = GuestWord(inside);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // The GDS buffer ends at 0x10000: 0xFFF0 + 0x20 passes it by 16 bytes, and 0x10000 + 4 starts
    // right at the end. In the wrapping rows address plus size overflows 64 bits, as ~0 - 7 plus
    // 16 is 8, so a plain comparison of the end would accept them.
    const Case cases[] = {
        {"gds fill past the end", [&] { rasterizer->FillBuffer(0xFFF0, 32, 1, true); },
         "FillBuffer: GDS range 0xfff0+0x20"},
        {"gds fill of 2 MiB", [&] { rasterizer->FillBuffer(0, 0x200000, 1, true); },
         "FillBuffer: GDS range 0x0+0x200000"},
        {"gds copy target", [&] { rasterizer->CopyBuffer(0x10000, inside, 4, true, false); },
         "CopyBuffer: GDS range 0x10000+0x4"},
        {"gds copy source",
         [&] { rasterizer->CopyBuffer(inside, 0xFFFC, 8, false, true); },
         "CopyBuffer: GDS range 0xfffc+0x8"},
        {"unmapped fill", [&] { rasterizer->FillBuffer(unmapped, 16, 1, false); },
         "FillBuffer: 0x41000000+0x10 is not mapped"},
        {"fill running off the mapping",
         [&] { rasterizer->FillBuffer(unmapped - 8, 16, 1, false); }, "is not mapped"},
        {"wrapping fill", [&] { rasterizer->FillBuffer(~0ull - 7, 16, 1, false); },
         "is not mapped"},
        {"unmapped copy source",
         [&] { rasterizer->CopyBuffer(inside, unmapped, 16, false, false); },
         "CopyBuffer: source 0x41000000+0x10"},
        {"wrapping copy target",
         [&] { rasterizer->CopyBuffer(~0ull - 3, inside, 16, false, false); },
         "CopyBuffer: target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured per row, so that each message is matched with the call that caused it.
        testing::internal::CaptureStderr();
        c.call();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, testing::HasSubstr(c.error));
        EXPECT_THAT(log, testing::HasSubstr("refused"));
    }
    rasterizer->Finish();
    EXPECT_EQ(GuestWord(inside), inside_word);
    // The last word of GDS lies within the fill at 0xFFF0 and that of 2 MiB. It still has its 7,
    // so a refused fill is not cut down to the part that fits.
    EXPECT_EQ(rasterizer->ReadDataFromGds(0xFFFC), 7u);
    testing::internal::CaptureStderr();
    // A read past the end has no other way to report than the log, and returns 0.
    EXPECT_EQ(rasterizer->ReadDataFromGds(0x10000), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("ReadDataFromGds: GDS range 0x10000+0x4"));
}

TEST_F(RasterizerTest, MisalignedFillStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Build();
    // The address is off by 2 while the size is a valid 16, so the address alone is enough to stop
    // the process. The exit code is checked together with the message.
    EXPECT_EXIT(rasterizer->FillBuffer(kGuestBase + 2, 16, 0, false), testing::ExitedWithCode(23),
                "FillBuffer address and size must be a multiple of 4 bytes");
}

TEST_F(RasterizerTest, MappedRangesFollowMapsAndUnmaps) {
    Build();
    EXPECT_FALSE(rasterizer->IsMapped(kGuestBase, 0)); // zero length, mapped address
    EXPECT_FALSE(rasterizer->IsMapped(~0ull - 3, 8));  // wraps
    // The first four bytes are mapped and the last four are not; a range counts only if all of it
    // is mapped.
    EXPECT_FALSE(rasterizer->IsMapped(kGuestBase + kGuestSize - 4, 8));
    // 64 GiB, far outside the test window. Only the rasterizer's list of ranges knows this address
    // and no memory lies behind it, so nothing here may touch its bytes.
    const uint64_t extra = 1ull << 36;
    rasterizer->MapMemory(extra, 0x10000);
    rasterizer->MapMemory(extra + 0x10000, 0x10000);
    EXPECT_TRUE(rasterizer->IsMapped(extra + 0x8000, 0x10000)); // across the two maps
    // Cuts a hole from 0x4000 to 0x5000. A range across it is no longer mapped, while the rest up
    // to 0x20000 still is: 0x5000 + 0x1B000 reaches exactly that end.
    rasterizer->UnmapMemory(extra + 0x4000, 0x1000);
    EXPECT_FALSE(rasterizer->IsMapped(extra, 0x8000));
    EXPECT_TRUE(rasterizer->IsMapped(extra + 0x5000, 0x1B000));
    // Unmapped ranges report false and do nothing else.
    EXPECT_FALSE(rasterizer->InvalidateMemory(extra + 0x4000, 0x100, false));
    EXPECT_FALSE(rasterizer->OnWriteFault(extra + 0x4000, false));
    EXPECT_FALSE(rasterizer->ReadMemory(extra + 0x4000, 0x100, false));
}

TEST_F(RasterizerTest, CpuWritesAndFaultsReachTheBufferCache) {
    Build();
    VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
    const uint64_t address = kGuestBase + 0x40000;
    GpuWrite(address, 0x1000);
    // The range is GPU-written, so the value goes to the cache's buffer and guest memory keeps its
    // old bytes until the fault.
    rasterizer->FillBuffer(address, 0x1000, 0xC0FFEE00, false);
    rasterizer->Finish();
    // A write fault reads the GPU's bytes back before the CPU write lands.
    EXPECT_TRUE(rasterizer->OnWriteFault(address + 0x10, false));
    EXPECT_EQ(GuestWord(address + 0x10), 0xC0FFEE00u);
    EXPECT_FALSE(buffers.IsRegionGpuModified(address, 0x1000));
    // A CPU write notice makes the next GPU use upload the guest bytes.
    GpuWrite(address + 0x2000, 0x100);
    rasterizer->Finish();
    EXPECT_TRUE(rasterizer->InvalidateMemory(address + 0x2000, 0x100, false));
    EXPECT_FALSE(buffers.IsRegionGpuModified(address + 0x2000, 0x100));
}

// Run on the command-processor thread, each operation drains first (MapMemory does not) and then
// reaches the caches and the runtime in a fixed order; off that thread nothing drains.
TEST_F(RasterizerTest, MemoryOperationsReachTheCachesInOrder) {
    AmdGpu::Liverpool liverpool;
    // The probe runs on whichever thread makes the call, the command processor's among them, while
    // the test thread compares the list.
    std::mutex mutex;
    std::vector<std::string> calls;
    auto options = TestOptions();
    options.call_probe = [&](std::string_view call) {
        std::scoped_lock lock{mutex};
        calls.emplace_back(call);
    };
    // Built directly, because no Build overload takes both a command processor and options with a
    // probe.
    rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime, &liverpool,
                                                      std::move(options));
    const uint64_t written = kGuestBase + 0x50000;
    const uint64_t extra = 1ull << 36;
    // Two GPU-written ranges: the invalidation and the write fault use up the first, and the read
    // needs one that is still GPU-written.
    GpuWrite(written, 0x1000);
    GpuWrite(written + 0x4000, 0x1000);
    rasterizer->Finish();
    // Evaluated inside each call, so it gives true when the row runs on the command-processor
    // thread.
    const auto gpu = [&] { return rasterizer->IsGpuThread(); };
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void()> call;
        List expected;
    };
    const List invalidate = {"texture ResolveReadbacks cpu-write", "buffer InvalidateMemory",
                             "texture InvalidateMemory"};
    const auto with = [](List head, const List& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The rows depend on their order. The read of extra comes before the row that maps it, so it
    // ends after the drain, and the unmap follows the map.
    const Case cases[] = {
        {"invalidate", [&] { rasterizer->InvalidateMemory(written, 16, gpu()); },
         with({"drain InvalidateMemory"}, invalidate)},
        {"write fault", [&] { rasterizer->OnWriteFault(written + 0x100, gpu()); },
         {"drain OnWriteFault", "texture ResolveReadbacks cpu-write",
          "buffer InvalidateForWriteFault", "texture InvalidateMemory",
          "buffer ApplyFaultWindow"}},
        {"read of GPU-written bytes", [&] { rasterizer->ReadMemory(written + 0x4000, 64, gpu()); },
         {"drain ReadMemory", "texture ResolveReadbacks cpu-read", "buffer ReadMemory"}},
        {"read of unmapped bytes", [&] { rasterizer->ReadMemory(extra, 64, gpu()); },
         {"drain ReadMemory"}},
        {"map", [&] { rasterizer->MapMemory(extra, 0x1000); }, {}},
        {"unmap", [&] { rasterizer->UnmapMemory(extra, 0x1000); },
         {"drain UnmapMemory", "buffer InvalidateMemory", "buffer UnmapMemory",
          "texture UnmapMemory"}},
        {"submit", [&] { rasterizer->OnSubmit(); },
         {"drain OnSubmit", "texture ProcessDownloadImages", "texture OnSubmit",
          "runtime TickStagingPool"}},
        {"submit after a fault-buffer use",
         [&] {
             // The note adds one step, ahead of the texture work. The row before it shows the same
             // submission without that step.
             rasterizer->NoteFaultBufferUse();
             rasterizer->OnSubmit();
         },
         {"drain OnSubmit", "buffer ProcessFaultBuffer", "texture ProcessDownloadImages",
          "texture OnSubmit", "runtime TickStagingPool"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the setup or the row before has logged, so the comparison can be exact.
        calls.clear();
        liverpool.SendCommand([&] { c.call(); }, true);
        std::scoped_lock lock{mutex};
        EXPECT_EQ(calls, c.expected);
    }
    calls.clear();
    // The same invalidation as in the first row, with the same steps but for the drain.
    rasterizer->InvalidateMemory(written, 16, false); // off the command-processor thread
    EXPECT_EQ(calls, invalidate);
    rasterizer->Finish();
    rasterizer.reset();
    liverpool.AttachRasterizer(nullptr);
}

// The trigger's path is read once per process, at the first submission of any rasterizer: the
// test runs in a fresh process. The rasterizer's clock is the test's, so the 250 ms between looks
// is checked without waiting for it.
TEST_F(RasterizerTest, ReloadTriggerFileReloadsFromGuest) {
    RunInFreshProcess([&] {
        // The clock stands still unless the test moves it. The lambda below captures it by
        // reference, so each change is seen at the next submission.
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        auto options = TestOptions();
        options.clock = [&] { return now; };
        Build(std::move(options));
        // Runs one submission and returns what it printed. An empty result means that no reload
        // was reported.
        const auto submit = [&] {
            testing::internal::CaptureStdout();
            rasterizer->OnSubmit();
            return testing::internal::GetCapturedStdout();
        };
        // The text ends in 0 textures because this rasterizer has not been given an image. The
        // message is logged at info level, which the fixture turns on.
        const std::string reload = "Reload: buffer pages and 0 textures the GPU did not write "
                                   "reload from guest memory\n";
        // A file left by an interrupted run would trigger a reload at the first submission.
        std::filesystem::remove(kTrigger);
        EXPECT_EQ(submit(), ""); // no file: nothing, and the next look is 250 ms away
        { std::ofstream{kTrigger} << "x"; }
        now += std::chrono::milliseconds(249);
        EXPECT_EQ(submit(), "");
        EXPECT_TRUE(std::filesystem::exists(kTrigger)) << "looked again before 250 ms";
        // 249 + 1 ms since the first look: at exactly 250 ms the next look is due, so the limit is
        // inclusive.
        now += std::chrono::milliseconds(1);
        EXPECT_EQ(submit(), reload);
        // The reload removes its trigger, so one file causes one reload.
        EXPECT_FALSE(std::filesystem::exists(kTrigger));
        // A trigger made right after a reload waits for the next look as well.
        { std::ofstream{kTrigger} << "x"; }
        EXPECT_EQ(submit(), "");
        // The clock had not moved since the reload, so the full 250 ms count from that look.
        now += std::chrono::milliseconds(250);
        EXPECT_EQ(submit(), reload);
        EXPECT_FALSE(std::filesystem::exists(kTrigger));
    });
}

} // namespace
