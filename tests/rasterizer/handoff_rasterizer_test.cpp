// The rasterizer's draw pipe on lavapipe with a real command processor: in-order operations
// queued or run at once, drains and their categories, an IT_WAIT_REG_MEM answered by a queued
// IT_WRITE_DATA without a drain, filter-only draws run on the draw-record thread with the
// register mirror checked against periodic copies, constant-ring uploads of a stand-in pipeline's
// buffers, the pending writes that exclude them, and the statistics lines.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "tests/support/pm4_writer.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_handoff.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr uint64_t kHandoffMiB = 1024 * 1024;
constexpr uint64_t kHandoffBase = (1ull << 30) - 16 * kHandoffMiB;
constexpr uint64_t kHandoffSize = 32 * kHandoffMiB;
constexpr auto kDeadline = std::chrono::seconds(20);

uint8_t* GuestBytes(uint64_t address) {
    return reinterpret_cast<uint8_t*>(address);
}

// Holds the draw-record thread inside an in-order operation until released.
struct Latch {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    void Hold() {
        entered.store(true);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!open.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
};
Latch* g_latch = nullptr;
void HoldOperation(AmdGpu::RasterizerInterface&, std::span<const uint8_t>) {
    g_latch->Hold();
}

// What the in-order operations saw, in order.
struct OperationLog {
    std::vector<uint8_t> values;
    std::vector<std::string> threads;
    std::vector<bool> record_thread;
};
OperationLog* g_log = nullptr;
void LogOperation(AmdGpu::RasterizerInterface& r, std::span<const uint8_t> args) {
    g_log->values.push_back(args.empty() ? 0 : args[0]);
    g_log->threads.push_back(CurrentThreadName());
    g_log->record_thread.push_back(r.IsDrawRecordThread());
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A pipeline that is only its stage records: the packets' upload lists are read, never recorded.
class StagesOnlyPipeline final : public Vulkan::Pipeline {
public:
    StagesOnlyPipeline(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                       Vulkan::DescriptorHeap& heap, const Shader::Profile& profile,
                       const Shader::Info* compute)
        : Pipeline(instance, scheduler, heap, profile, {}, true) {
        std::array<const Shader::Info*, Vulkan::kPipelineStages> infos{};
        infos[5] = compute;
        RetargetStages(infos);
    }
};

class HandoffTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // Read at construction, or once per process (ctest runs each test in its own).
        setenv("DUSKREND_DRAW_PIPE", "1", 1);
        setenv("DUSKREND_PIPE_VERIFY", "100", 1);
        setenv("DUSKREND_FRAME_STATS", "0", 1);
        void* probe =
            mmap(reinterpret_cast<void*>(kHandoffBase), kHandoffSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe != reinterpret_cast<void*>(kHandoffBase)) {
            GTEST_SKIP() << "host range at " << std::hex << kHandoffBase << " is taken";
        }
        munmap(probe, kHandoffSize);
        VulkanTest::RuntimeTest::SetUpOnLavapipe();
        guest_memory_reset_for_test(kHandoffBase, kHandoffBase + kHandoffSize);
        reset_direct_memory_for_test();
        {
            GuestMemoryExclusive lock;
            uint64_t placed = kHandoffBase;
            ASSERT_EQ(map_guest_range(&placed, kHandoffSize,
                                      kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                                      kMapFixed, 0, RegionKind::Direct, 0, 0),
                      0u);
        }
        for (uint64_t i = 0; i < 4 * kHandoffMiB; i += 4) {
            const uint32_t word = static_cast<uint32_t>(i * 2654435761u);
            std::memcpy(GuestBytes(kHandoffBase + i), &word, 4);
        }
        g_latch = &latch;
        g_log = &log;
        liverpool = std::make_unique<AmdGpu::Liverpool>();
    }
    void TearDownOnLavapipe() override {
        latch.open.store(true);
        set_gpu_disabled_optimizations_mask(0);
        if (rasterizer) {
            rasterizer->Finish();
        }
        liverpool.reset();
        rasterizer.reset();
        pipeline.reset();
        heap.reset();
        Core::MemoryManager::Instance().DetachForTest();
        VulkanTest::RuntimeTest::TearDownOnLavapipe();
        guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    }

    void Build(std::function<bool(const Vulkan::DrawPipePacketView&)> probe = {}) {
        Vulkan::Rasterizer::Options options;
        options.processors = {2, 2};
        options.page_impl = [] {
            return std::make_unique<page_manager_test::RecordingImpl>(
                VideoCore::TrackedRange{0, 4ull << 30});
        };
        options.packet_probe = std::move(probe);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime,
                                                          liverpool.get(), std::move(options));
        ASSERT_TRUE(rasterizer->HasDrawPipe());
    }
    // Runs `func` on the command-processor thread and waits for it.
    template <typename Func>
    void OnProcessor(Func&& func) {
        liverpool->SendCommand(std::forward<Func>(func), true);
    }
    void Submit(const TestSupport::Pm4Writer& dcb, uint64_t at) {
        const auto words = dcb.span();
        std::memcpy(GuestBytes(at), words.data(), words.size_bytes());
        liverpool->SubmitGraphics({reinterpret_cast<const uint32_t*>(at), words.size()}, {});
    }
    Vulkan::DrawPipe& Pipe() { return *rasterizer->GetDrawPipe(); }
    void Drain() {
        OnProcessor([&] { rasterizer->WaitDrawPipe(261, "test"); });
    }

    Latch latch;
    OperationLog log;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    Shader::Profile profile;
    std::unique_ptr<StagesOnlyPipeline> pipeline;
};

// The command processor drains the pipe at the end of each pass, so each test queues, looks
// and drains within one function run on its thread.
TEST_F(HandoffTest, InOrderOperationsRunOnTheDrawRecordThreadAfterEverythingQueuedBefore) {
    Build();
    const std::array<uint8_t, 1> first{1};
    const std::array<uint8_t, 1> second{2};
    bool queued_hold = false;
    bool queued_first = false;
    bool queued_second = false;
    bool held = false;
    bool holding_back = false;
    uint64_t waits_off_thread = 1;
    OnProcessor([&] {
        queued_hold = rasterizer->RunInOrder(HoldOperation, {}, AmdGpu::kInOrderMemoryBit);
        queued_first = rasterizer->RunInOrder(LogOperation, first, AmdGpu::kInOrderMemoryBit);
        queued_second = rasterizer->RunInOrder(LogOperation, second, AmdGpu::kInOrderEventBit);
        held = WaitFor([&] { return latch.entered.load(); });
        holding_back = log.values.empty() &&
                       rasterizer->DrawPipeExecutedPosition() < rasterizer->DrawPipeWritePosition();
        // Off the command-processor thread a drain does nothing.
        std::thread([&] { rasterizer->WaitDrawPipe(261, "test"); }).join();
        waits_off_thread = Pipe().Stats().total_waits.load();
        std::thread release([&] {
            WaitFor([&] { return Pipe().Stats().total_waits.load() == 1; });
            latch.open.store(true);
        });
        rasterizer->WaitDrawPipe(300, "test");
        release.join();
    });
    EXPECT_TRUE(queued_hold && queued_first && queued_second);
    EXPECT_TRUE(held);
    EXPECT_TRUE(holding_back);
    EXPECT_EQ(waits_off_thread, 0u);
    EXPECT_EQ(Pipe().Stats().wait_counts[261].load(), 1u) << "reason 300 counts as 261";
    EXPECT_EQ(rasterizer->DrawPipeExecutedPosition(), rasterizer->DrawPipeWritePosition());
    EXPECT_EQ(log.values, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(log.threads, (std::vector<std::string>{"duskrend:DrawRec", "duskrend:DrawRec"}));
    EXPECT_EQ(log.record_thread, (std::vector<bool>{true, true}));
}

// The operation runs at once, after a drain, and the caller is told so.
TEST_F(HandoffTest, RunInOrderRunsAtOnceWhenTheMaskKeepsItOffThePipe) {
    Build();
    const struct {
        const char* name;
        uint64_t mask;
        uint64_t bits;
        bool queued;
    } rows[] = {
        {"queued", 0, AmdGpu::kInOrderMemoryBit, true},
        {"its own bit", AmdGpu::kInOrderMemoryBit, AmdGpu::kInOrderMemoryBit, false},
        {"another operation's bit", AmdGpu::kInOrderEventBit, AmdGpu::kInOrderMemoryBit, true},
        {"the pipe's bit 37", 1ull << 37, AmdGpu::kInOrderMemoryBit, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log = {};
        set_gpu_disabled_optimizations_mask(row.mask);
        bool queued = !row.queued;
        OnProcessor([&] {
            queued = rasterizer->RunInOrder(LogOperation, std::array<uint8_t, 1>{7}, row.bits);
        });
        EXPECT_EQ(queued, row.queued);
        Drain();
        ASSERT_EQ(log.threads.size(), 1u);
        EXPECT_EQ(log.threads[0],
                  row.queued ? "duskrend:DrawRec" : "Vexel:GpuCommandProcessor");
    }
    set_gpu_disabled_optimizations_mask(0);
}

// The marker switch is read once per process: the test runs in a fresh one.
TEST_F(HandoffTest, MarkersOnRunInOrderOperationsAtOnce) {
    RunInFreshProcess([&] {
        setenv("DUSKREND_VK_MARKERS", "1", 1);
        Build();
        ASSERT_TRUE(rasterizer->Switches().markers);
        EXPECT_FALSE(rasterizer->DrawPipeUsable());
        bool queued = true;
        OnProcessor([&] { queued = rasterizer->RunInOrder(LogOperation, {}, 0); });
        EXPECT_FALSE(queued);
        EXPECT_EQ(log.threads, std::vector<std::string>{"Vexel:GpuCommandProcessor"});
        EXPECT_EQ(rasterizer->DrawPipeWritePosition(), 0u);
    });
}

// The command processor answers the wait from the value the queued write will leave; with the
// pending-write lookup switched off it must drain the pipe instead.
TEST_F(HandoffTest, WaitRegMemOnAQueuedWriteDataSucceedsWithoutDraining) {
    // The submission's first draw (no primitive: a filter-only packet) holds the pipe.
    Build([&](const Vulkan::DrawPipePacketView&) {
        latch.Hold();
        return true;
    });
    for (const bool lookup : {true, false}) {
        SCOPED_TRACE(lookup ? "lookup" : "no lookup");
        set_gpu_disabled_optimizations_mask(lookup ? 0 : AmdGpu::kNoPendingWriteLookupBit);
        latch.entered = false;
        latch.open = false;
        const uint64_t flag = kHandoffBase + 0x200000 + (lookup ? 0 : 0x100);
        const uint64_t after = flag + 0x40;
        std::memset(GuestBytes(flag), 0, 0x80);
        const uint64_t waits = Pipe().Stats().wait_counts[0x3C].load();
        const uint64_t before = rasterizer->DrawPipeWritePosition();
        TestSupport::Pm4Writer dcb;
        dcb.Set(AmdGpu::PM4ItOpcode::IT_SET_UCONFIG_REG, 0xC242, {0}).DrawIndexAuto(3);
        dcb.WriteData(flag, {0x5A}).WaitMemory(flag, 3, 0x5A).WriteData(after, {1});
        Submit(dcb, kHandoffBase + 0x300000 + (lookup ? 0 : 0x1000));
        if (lookup) {
            // Both writes queued behind the held draw: the wait passed without a drain.
            EXPECT_TRUE(WaitFor([&] {
                return rasterizer->DrawPipeWritePosition() >= before + 3 * 64;
            }));
            EXPECT_EQ(Pipe().Stats().wait_counts[0x3C].load(), waits);
            EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(GuestBytes(flag)), 0u);
        } else {
            EXPECT_TRUE(WaitFor([&] { return Pipe().Stats().wait_counts[0x3C].load() > waits; }));
        }
        latch.open.store(true);
        Drain();
        EXPECT_TRUE(WaitFor([&] {
            return *reinterpret_cast<volatile uint32_t*>(GuestBytes(after)) == 1;
        }));
        EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(GuestBytes(flag)), 0x5Au);
    }
}

// Draws with no primitive type are special passes: each is queued as a filter-only packet and
// consumed on the draw-record thread. Every hundredth packet carries the register file, which
// the mirror matches over the whole scene; a register changed without its change record is
// reported at the next such packet.
TEST_F(HandoffTest, FilterOnlyDrawsKeepTheMirrorEqualToTheLiveFile) {
    std::atomic<uint32_t> packets{0};
    std::atomic<uint32_t> verified{0};
    std::atomic<uint32_t> filter_only{0};
    Build([&](const Vulkan::DrawPipePacketView& packet) {
        const uint32_t index = packets.fetch_add(1);
        if (packet.head.verify != 0) {
            EXPECT_EQ(index % 100, 0u) << index;
            verified.fetch_add(1);
        }
        if (packet.head.kind == static_cast<uint32_t>(Vulkan::DrawPipePacketKind::FilterOnly)) {
            filter_only.fetch_add(1);
        }
        return true;
    });
    constexpr uint32_t kDraws = 1000;
    constexpr uint32_t kPerSubmission = 50;
    testing::internal::CaptureStdout();
    for (uint32_t s = 0; s < kDraws / kPerSubmission; ++s) {
        TestSupport::Pm4Writer dcb;
        // VGT_PRIMITIVE_TYPE 0: no primitive, a special pass.
        dcb.Set(AmdGpu::PM4ItOpcode::IT_SET_UCONFIG_REG, 0xC242, {0});
        for (uint32_t d = 0; d < kPerSubmission; ++d) {
            const uint32_t n = s * kPerSubmission + d;
            // Context, shader and blend registers of several blocks change between draws.
            dcb.Set(AmdGpu::PM4ItOpcode::IT_SET_CONTEXT_REG, 0xA000 + n % 64, {n});
            dcb.Set(AmdGpu::PM4ItOpcode::IT_SET_SH_REG, 0x2C0C + n % 16, {~n});
            dcb.DrawIndexAuto(3);
        }
        Submit(dcb, kHandoffBase + 0x400000 + 0x10000 * s);
    }
    ASSERT_TRUE(WaitFor([&] { return packets.load() == kDraws; }));
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet.find("register copy differs"), std::string::npos) << quiet;
    EXPECT_EQ(verified.load(), kDraws / 100);
    EXPECT_EQ(filter_only.load(), kDraws);
    Drain();
    EXPECT_EQ(rasterizer->GetDrawEntryState().filtered, kDraws);

    // 0xA3FF in block 0x51F: changed behind the change record.
    testing::internal::CaptureStdout();
    OnProcessor([&] { liverpool->regs.reg_array[0xA3FF] ^= 0x10; });
    TestSupport::Pm4Writer tail;
    for (uint32_t d = 0; d < 100; ++d) {
        tail.DrawIndexAuto(3);
    }
    Submit(tail, kHandoffBase + 0x800000);
    ASSERT_TRUE(WaitFor([&] { return packets.load() == kDraws + 100; }));
    Drain();
    const std::string reported = testing::internal::GetCapturedStdout();
    EXPECT_NE(reported.find("Draw pipe: register copy differs at word 0xa3ff"), std::string::npos)
        << reported;
}

// With bit 37 of the mask the pipe is not used for draws: a draw is filtered and recorded on
// the command-processor thread, after a drain (reason 260) of what the pipe still holds.
TEST_F(HandoffTest, ADrawOffThePipeDrainsItFirst) {
    Build();
    uint64_t filtered_while_held = 1;
    OnProcessor([&] {
        liverpool->regs.reg_array[0xC242] = 0; // no primitive: a special pass
        rasterizer->RunInOrder(HoldOperation, {}, 0);
        WaitFor([&] { return latch.entered.load(); });
        set_gpu_disabled_optimizations_mask(1ull << 37);
        filtered_while_held = rasterizer->GetDrawEntryState().filtered;
        std::thread release([&] {
            WaitFor([&] { return Pipe().Stats().wait_counts[260].load() == 1; });
            latch.open.store(true);
        });
        rasterizer->Draw(false, 0, nullptr);
        release.join();
        set_gpu_disabled_optimizations_mask(0);
    });
    EXPECT_EQ(filtered_while_held, 0u);
    EXPECT_EQ(Pipe().Stats().wait_counts[260].load(), 1u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().filtered, 1u);
    EXPECT_EQ(Pipe().Stats().queued_entries.load(), 1u) << "only the held operation was queued";
}

// The statistics: any value of DUSKREND_FRAME_STATS (here 0) prints them, every 1024 queued
// entries once 5 seconds have passed since the baseline.
TEST_F(HandoffTest, StatisticsLinesPrintWithFrameStatsZero) {
    Build();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rasterizer->DrawPipeStatsText(start, 1000)) << "the first call is the baseline";
    OnProcessor([&] {
        rasterizer->RunInOrder(HoldOperation, {}, 0);
        for (int i = 0; i < 1023; ++i) {
            rasterizer->RunInOrder(LogOperation, {}, 0);
        }
        std::thread release([&] {
            WaitFor([&] { return Pipe().Stats().total_waits.load() == 1; });
            latch.open.store(true);
        });
        rasterizer->WaitDrawPipe(0x3C, "ProcessGraphics");
        release.join();
    });
    EXPECT_FALSE(rasterizer->DrawPipeStatsText(start + std::chrono::seconds(4), 2000))
        << "less than 5 seconds";
    const uint64_t waited = Pipe().Stats().total_wait_cycles.load();
    const auto text = rasterizer->DrawPipeStatsText(start + std::chrono::seconds(8),
                                                    1000 + 2 * waited);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("Draw pipe: 128 draws/s pipelined, 0 drains/s that waited, stage A "
                          "waited 50.0%, stage B busy ",
                          0),
              0u)
        << *text;
    EXPECT_NE(text->find("\n  drains by reason/s: WaitRegMem=0 (50.0%)\n"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("\n  stage A waits over 0.5%: ProcessGraphics 50.0%\n"),
              std::string::npos)
        << *text;
}

// A compute stand-in whose buffers are uploaded when its dispatch is queued; the record is
// skipped, the packet's upload list is what is checked.
class HandoffUploadTest : public HandoffTest {
protected:
    struct Seen {
        uint32_t index;
        uint32_t length;
        uint64_t guest;
        std::vector<uint8_t> bytes;
        uint64_t ring_offset;
    };

    void BuildUploads(std::function<void(uint32_t)> on_packet = {}) {
        Build([this, on_packet](const Vulkan::DrawPipePacketView& packet) {
            std::vector<Seen> seen;
            if (packet.head.stage_count == 1) {
                const auto* view = rasterizer->PacketRingView();
                const uint8_t* mapped = view != nullptr ? view->mapped : nullptr;
                for (const Vulkan::ConstantUpload& u : packet.stages[0].uploads) {
                    const uint8_t* at = mapped + u.ring_offset;
                    seen.push_back({u.index, u.length, u.guest_address, {at, at + u.length},
                                    u.ring_offset});
                }
            }
            const uint32_t index = static_cast<uint32_t>(uploads.size());
            uploads.push_back(std::move(seen));
            if (on_packet) {
                on_packet(index);
            }
            return false;
        });
        const std::array<vk::DescriptorPoolSize, 1> sizes{
            vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8}};
        heap = std::make_unique<Vulkan::DescriptorHeap>(*instance, scheduler->GetMasterSemaphore(),
                                                        sizes, 4);
        info = std::make_unique<Shader::Info>();
        info->hw_stage = Shader::HwStage::Compute;
        pipeline = std::make_unique<StagesOnlyPipeline>(*instance, *scheduler, *heap, profile,
                                                        info.get());
    }
    // A read-only or written V# of `size` bytes at `address`, literal in the binding.
    void AddBuffer(uint64_t address, uint32_t size, bool written = false) {
        Shader::BufferBinding binding;
        binding.sharp_dwords = {static_cast<uint32_t>(address),
                                static_cast<uint32_t>(address >> 32) & 0xFF, size, 0};
        binding.buffer_kind = Shader::BufferKind::Guest;
        binding.is_written = written ? 1 : 0;
        info->buffers.push_back(binding);
    }
    // Command-processor thread only.
    void QueueDispatch() {
        const std::array<uint8_t, Vulkan::kPipeDispatchBlockBytes> block{};
        rasterizer->QueueDrawToPipe(pipeline.get(), nullptr, false, 0, block.data(), nullptr);
    }
    void Dispatch() {
        OnProcessor([&] { QueueDispatch(); });
    }
    std::vector<uint8_t> Guest(uint64_t address, uint64_t size) {
        return {GuestBytes(address), GuestBytes(address) + size};
    }

    std::unique_ptr<Shader::Info> info;
    std::vector<std::vector<Seen>> uploads;
};

TEST_F(HandoffUploadTest, SmallReadOnlyBuffersAndTheFlatUserDataAreCopied) {
    BuildUploads();
    const uint64_t a = kHandoffBase + 0x10000;
    AddBuffer(a, 16384);
    AddBuffer(a + 0x8000, 16385);
    AddBuffer(kHandoffBase + kHandoffSize - 0x100, 0x400); // three quarters unmapped
    AddBuffer(0, 64);                                      // base 0: skipped
    AddBuffer(a + 0x20000, 256, true);                     // written: never copied
    Shader::BufferBinding flat;
    flat.buffer_kind = Shader::BufferKind::FlatUserData;
    info->buffers.push_back(flat);
    info->flat_buffer = {11, 22, 33};
    Dispatch();
    Drain();
    ASSERT_EQ(uploads.size(), 1u);
    const std::vector<Seen>& seen = uploads[0];
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].index, 0u);
    EXPECT_EQ(seen[0].length, 16384u);
    EXPECT_EQ(seen[0].guest, a);
    EXPECT_EQ(seen[0].bytes, Guest(a, 16384));
    EXPECT_EQ(seen[1].index, 2u);
    EXPECT_EQ(seen[1].length, 0x100u) << "copied over its mapped part only";
    EXPECT_EQ(seen[1].bytes, Guest(kHandoffBase + kHandoffSize - 0x100, 0x100));
    EXPECT_EQ(seen[2].index, 5u);
    EXPECT_EQ(seen[2].guest, 0u);
    EXPECT_EQ(seen[2].bytes, (std::vector<uint8_t>{11, 0, 0, 0, 22, 0, 0, 0, 33, 0, 0, 0}));
}

// A record two buffers of the packet read is copied once, and all of the packet's guest ranges
// are copied under one hold of the guest-memory lock.
TEST_F(HandoffUploadTest, ARangeReadTwiceIsCopiedOnceAndAllUnderOneLock) {
    BuildUploads();
    const uint64_t record = kHandoffBase + 0x70000;
    const uint64_t other = kHandoffBase + 0x71000;
    AddBuffer(record, 64);
    AddBuffer(other, 128);
    AddBuffer(record, 64);
    uint64_t locks = 0;
    OnProcessor([&] {
        // The first queue learns the mapping; the second is the one counted.
        QueueDispatch();
        const uint64_t before = guest_memory_lock_takes();
        QueueDispatch();
        locks = guest_memory_lock_takes() - before;
        rasterizer->WaitDrawPipe(261, "test");
    });
    EXPECT_EQ(locks, 1u);
    ASSERT_EQ(uploads.size(), 2u);
    const std::vector<Seen>& seen = uploads[1];
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].index, 0u);
    EXPECT_EQ(seen[2].index, 2u);
    EXPECT_EQ(seen[0].ring_offset, seen[2].ring_offset) << "the record was copied twice";
    EXPECT_NE(seen[0].ring_offset, seen[1].ring_offset);
    EXPECT_EQ(seen[0].bytes, Guest(record, 64));
    EXPECT_EQ(seen[2].bytes, Guest(record, 64));
    EXPECT_EQ(seen[1].bytes, Guest(other, 128));
}

// A DMA queued on the pipe writes the buffer: no copy until the pipe ran that packet, whether
// the note was pruned by then or not.
TEST_F(HandoffUploadTest, ABufferAQueuedDmaWritesIsCopiedOnlyOnceThePipeRanIt) {
    BuildUploads();
    const uint64_t a = kHandoffBase + 0x40000;
    AddBuffer(a, 256);
    bool pending = false;
    OnProcessor([&] {
        rasterizer->RunInOrder(HoldOperation, {}, 0);
        rasterizer->NotePendingGpuWrite(a + 0x80, 4);
        QueueDispatch();
        pending = rasterizer->IsPendingGpuWrite(a, 256);
        latch.open.store(true);
        rasterizer->WaitDrawPipe(261, "test");
        QueueDispatch();
        rasterizer->WaitDrawPipe(261, "test");
    });
    EXPECT_TRUE(pending);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[0].empty());
    ASSERT_EQ(uploads[1].size(), 1u);
    EXPECT_EQ(uploads[1][0].guest, a);
}

// A buffer the queued dispatch itself writes stays excluded until that dispatch's packet has run,
// even while the packets before it have all executed: a later dispatch reading it binds guest
// memory instead of copying the bytes the first has not written yet.
TEST_F(HandoffUploadTest, ABufferTheQueuedDispatchWritesStaysExcludedUntilItRan) {
    std::atomic<int> held_packet{-1};
    BuildUploads([&](uint32_t index) {
        if (static_cast<int>(index) == held_packet.load()) {
            latch.Hold();
        }
    });
    const uint64_t a = kHandoffBase + 0x60000;
    AddBuffer(a, 128, true);
    held_packet = 0;
    bool entered = false;
    bool pending_while_held = false;
    bool pending_after = true;
    OnProcessor([&] {
        QueueDispatch();
        entered = WaitFor([&] { return latch.entered.load(); });
        // Everything before the first dispatch's packet has executed.
        pending_while_held = rasterizer->IsPendingGpuWrite(a, 128);
        info->buffers[0].is_written = 0;
        QueueDispatch();
        latch.open.store(true);
        rasterizer->WaitDrawPipe(261, "test");
        pending_after = rasterizer->IsPendingGpuWrite(a, 128);
    });
    EXPECT_TRUE(entered);
    EXPECT_TRUE(pending_while_held);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[1].empty()) << "copied while the writing dispatch still waited";
    EXPECT_FALSE(pending_after);
}

// With the GPU behind, the ring runs out after 32 MiB of copies: the next buffer gets no copy and
// is bound from guest memory.
TEST_F(HandoffUploadTest, AFullRingLeavesTheBufferToGuestMemory) {
    BuildUploads();
    AddBuffer(kHandoffBase, 16384);
    constexpr uint32_t kFits = Vulkan::ConstantRing::kSize / 16384;
    for (uint32_t i = 0; i < kFits + 1; ++i) {
        Dispatch();
    }
    Drain();
    ASSERT_EQ(uploads.size(), kFits + 1);
    EXPECT_EQ(uploads[kFits - 1].size(), 1u);
    EXPECT_TRUE(uploads[kFits].empty());
}

} // namespace
