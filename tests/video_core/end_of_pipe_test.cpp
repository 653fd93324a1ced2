// Labels and interrupts: end-of-pipe, end-of-shader and release labels over a mapped guest arena,
// the three ways an end-of-pipe label is written, the DMA packet's rasterizer calls, the flip
// signal and the predicted labels of queued packets.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/video_core/command_processor_fixture.h"
#include "video_core/amdgpu/liverpool_events.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace {

using namespace CommandProcessorTesting;
using Platform::InterruptId;
using Platform::InterruptTable;

// Builds single PM4 packets in a guest arena, runs them through the fence, end-of-shader, DMA and
// graphics-ring entry points, and compares memory, interrupt counts and the fake rasterizer's
// recorded calls with fixed expectations. The fixture swaps in constant clocks and counts
// interrupts through registered handlers, so time-based labels have exact values. Tests either
// signal a fence directly, run an operation from its argument bytes, or let the ring queue
// operations that the fake holds until told to execute them. Inputs that must stop the process run
// inside exit tests, away from the fixture's own process.
constexpr uint64_t kTwoSeconds = 2000000000;
// Wider than 32 bits, so a steady-clock label cut to four bytes would fail the 8-byte comparison.
constexpr uint64_t kSteadyNow = 0x123456789ull;
// No byte of the labels expected through ExpectLabel equals 0xAA, so a byte that was never written
// cannot pass for a written one.
constexpr uint8_t kUntouched = 0xAA;

size_t ErrorLines(const std::string& log) {
    size_t lines = 0;
    // Counts tags rather than line breaks: a message spread over several lines with one tag still
    // counts as one error.
    for (size_t at = log.find("<Error>"); at != std::string::npos; at = log.find("<Error>", at + 1)) {
        ++lines;
    }
    return lines;
}

class EndOfPipeTest : public CommandProcessorTest {
protected:
    void SetUp() override {
        CommandProcessorTest::SetUp();
        // The constant clocks make the timed labels predictable: select 4 gives 2 s x 911 MHz =
        // 1822000000 in Neo mode, select 3 gives kSteadyNow. They replace process-wide state, so
        // TearDown has to restore the real ones.
        AmdGpu::SetFenceClocks({[] { return kTwoSeconds; }, [] { return true; },
                                [] { return kSteadyNow; }});
        for (const InterruptId id : {InterruptId::GfxEop, InterruptId::Compute3RelMem}) {
            // The last argument is the owner key that TearDown passes to Unregister. The handler
            // captures the fixture, so it must be gone before the fixture is destroyed.
            InterruptTable::Instance().Register(
                id, [this](InterruptId signalled) { ++signals[static_cast<uint32_t>(signalled)]; },
                this);
        }
        // The mask outlives a single test, and some tests leave bits set in it; clearing it here
        // and in TearDown keeps one test's choice of writer out of the next.
        set_gpu_disabled_optimizations_mask(0);
    }
    void TearDown() override {
        for (const InterruptId id : {InterruptId::GfxEop, InterruptId::Compute3RelMem}) {
            InterruptTable::Instance().Unregister(id, this);
        }
        AmdGpu::ResetFenceClocks();
        set_gpu_disabled_optimizations_mask(0);
        CommandProcessorTest::TearDown();
    }

    int Signals(InterruptId id) {
        // Reading also clears the count, so each call reports only the interrupts since the
        // previous call for that id. Asking twice in a row for the same signal gives 0 the second
        // time.
        return signals[static_cast<uint32_t>(id)].exchange(0);
    }

    // The in-order argument bytes of the end-of-pipe and end-of-shader operations.
    static std::vector<uint8_t> Args(Liverpool& lp, const Pm4Writer& w) {
        // The layout is the raw Liverpool pointer first, then the packet's dwords with nothing
        // between them. Only the pointer is copied, so the Liverpool must still exist when the
        // operation runs.
        std::vector<uint8_t> args(sizeof(Liverpool*) + w.words.size() * 4);
        Liverpool* self = &lp;
        std::memcpy(args.data(), &self, sizeof(self));
        std::memcpy(args.data() + sizeof(self), w.words.data(), w.words.size() * 4);
        return args;
    }
    // Only the packet, with no Liverpool pointer in front, as RunDmaData takes it. The span
    // borrows the writer's storage, so the writer must outlive it and must not grow meanwhile.
    static std::span<const uint8_t> Bytes(const Pm4Writer& w) {
        return {reinterpret_cast<const uint8_t*>(w.words.data()), w.words.size() * 4};
    }

    // Indexed directly by interrupt id, hence one element more than the highest id. Atomic, so a
    // handler may count on another thread than the one that checks.
    std::atomic<int> signals[Platform::kMaxInterruptId + 1] = {};
};

// What a label row leaves at its address: nothing, or `size` bytes of `value`.
struct Label {
    uint64_t value;
    uint32_t size;
};

void ExpectLabel(const CommandProcessorTest& t, uint64_t offset, std::optional<Label> label) {
    // Twelve bytes cover the longest label, 8 bytes, plus at least four that must stay untouched,
    // so a write that is too wide fails too. The caller must first fill them with kUntouched. For
    // 0x55667788 with size 4 the bytes are 88 77 66 55, then eight times AA; without a label all
    // twelve are AA.
    for (uint32_t i = 0; i < 12; ++i) {
        const bool written = label && i < label->size;
        const uint8_t expected = written ? static_cast<uint8_t>(label->value >> (8 * i)) : kUntouched;
        EXPECT_EQ(t.Arena(offset)[i], expected) << "byte " << i;
    }
}

TEST_F(EndOfPipeTest, EndOfPipeLabelsAndInterrupts) {
    struct Row {
        uint32_t data_sel, int_sel;
        uint64_t data;
        std::optional<Label> label;
        int signals;
    };
    // Data select 1 stores the low 32 bits, 2 all 64, 3 the steady clock, 4 the GPU clock and 0
    // nothing. Interrupt selects 1 and 2 both signal, but 1 appears only with data select 0,
    // because combined with a data write it stops the process (see UnsupportedSelectsStop).
    const Row rows[] = {
        {1, 0, 0x1122334455667788, Label{0x55667788, 4}, 0},
        {1, 2, 0x1122334455667788, Label{0x55667788, 4}, 1},
        {2, 2, 0x1122334455667788, Label{0x1122334455667788, 8}, 1},
        {3, 0, 0, Label{kSteadyNow, 8}, 0},
        // Neo mode 2 s after start: 2 x 911 MHz.
        {4, 2, 0, Label{1822000000, 8}, 1},
        {0, 1, 0x55, std::nullopt, 1},
        {0, 2, 0x55, std::nullopt, 1},
        {0, 0, 0x55, std::nullopt, 0},
    };
    Liverpool& lp = Make();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "data " << row.data_sel << " interrupt " << row.int_sel);
        // Refilled for each row, since a label left by the row before would hide a missing write.
        std::memset(Arena(0x100), kUntouched, 16);
        Pm4Writer w;
        w.EventWriteEop(At(0x100), row.data_sel, row.int_sel, row.data);
        AmdGpu::SignalFence(lp, w.words.data());
        ExpectLabel(*this, 0x100, row.label);
        EXPECT_EQ(Signals(InterruptId::GfxEop), row.signals);
    }
}

TEST_F(EndOfPipeTest, GpuClockKeepsItsPrecisionAtLargeTimes) {
    const std::pair<uint64_t, bool> times[] = {
        {kTwoSeconds, true}, {kTwoSeconds, false}, {999999999, true},
        {1000000000500, true}, {1ull << 62, false}, {UINT64_MAX, true},
    };
    for (const auto& [ns, neo] : times) {
        // The product needs 128 bits: at 911 MHz a 64-bit one overflows after about 20 seconds.
        // The division rounds down, so 999999999 ns in Neo mode gives 910999999. Both frequencies
        // are below 1 GHz, so the result fits 64 bits even for UINT64_MAX.
        const unsigned __int128 exact =
            static_cast<unsigned __int128>(ns) * (neo ? 911000000u : 800000000u) / 1000000000u;
        EXPECT_EQ(AmdGpu::GpuClockAt(ns, neo), static_cast<uint64_t>(exact)) << ns << " " << neo;
    }
}

TEST_F(EndOfPipeTest, LabelsOutsideGuestMemoryAreDroppedWithOneLine) {
    Liverpool& lp = Make();
    Pm4Writer eop;
    eop.EventWriteEop(Unmapped(), 2, 2, 0x77);
    Pm4Writer release;
    release.ReleaseMem(Unmapped(), 1, 0, 0x77);
    Pm4Writer straddling; // the last four bytes of the arena hold half of an 8-byte label
    straddling.EventWriteEop(At(kArenaSize - 4), 2, 0, 0x77);
    for (const Pm4Writer* w : {&eop, &release, &straddling}) {
        testing::internal::CaptureStderr();
        // Release packets use the call that names the interrupt to raise; the call without an id
        // raises GfxEop.
        if (w == &release) {
            AmdGpu::SignalFence(lp, w->words.data(), InterruptId::Compute3RelMem);
        } else {
            AmdGpu::SignalFence(lp, w->words.data());
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ErrorLines(log), 1u) << log;
        EXPECT_NE(log.find("write dropped"), std::string::npos) << log;
    }
    // The half that would have fitted is not written either: a label is stored whole or dropped
    // whole. Of the three packets only the first asks for an interrupt, which gives the single
    // signal checked below.
    EXPECT_EQ(Word(kArenaSize - 4), 0u);
    // The interrupt still tells the game the work is done.
    EXPECT_EQ(Signals(InterruptId::GfxEop), 1);
}

TEST_F(EndOfPipeTest, VideoOutLabelBlockTakesLabels) {
    Liverpool& lp = Make();
    AmdGpu::VideoOutLabels block;
    // The block lives on the test's stack, outside the arena, so registering it is what makes its
    // addresses acceptable for labels. The value written needs 40 bits, so a 4-byte store would
    // show.
    ASSERT_TRUE(lp.RegisterVideoOutLabels(&block));
    Pm4Writer w;
    w.EventWriteEop(reinterpret_cast<uint64_t>(&block.labels[3]), 2, 0, 0xABCDEF0123);
    AmdGpu::SignalFence(lp, w.words.data());
    EXPECT_EQ(block.labels[3], 0xABCDEF0123u);
}

TEST_F(EndOfPipeTest, ReleaseLabelsAndInterrupts) {
    struct Row {
        uint32_t data_sel, int_sel;
        std::optional<Label> label;
        int signals;
    };
    // Unlike end-of-pipe, interrupt select 3 is accepted here and signals just as 2 does. Select 5
    // leaves the arena untouched because the fake only records the copy, yet its interrupt is
    // still raised.
    const Row rows[] = {
        {1, 2, Label{0x55667788, 4}, 1},
        {2, 3, Label{0x1122334455667788, 8}, 1},
        {3, 0, Label{kSteadyNow, 8}, 0},
        {4, 0, Label{1822000000, 8}, 0},
        {5, 2, std::nullopt, 1}, // copied by the rasterizer
    };
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "data " << row.data_sel << " interrupt " << row.int_sel);
        std::memset(Arena(0x200), kUntouched, 16);
        fake.ClearCalls();
        Pm4Writer w;
        // Select 5: GDS offset 0x10, four dwords.
        w.ReleaseMem(At(0x200), row.data_sel, row.int_sel,
                     row.data_sel == 5 ? 0x00040010 : 0x1122334455667788);
        AmdGpu::SignalFence(lp, w.words.data(), InterruptId::Compute3RelMem);
        ExpectLabel(*this, 0x200, row.label);
        EXPECT_EQ(Signals(InterruptId::Compute3RelMem), row.signals);
        // The signal must go to the id passed in and not to the graphics one as well.
        EXPECT_EQ(Signals(InterruptId::GfxEop), 0);
        if (row.data_sel == 5) {
            EXPECT_EQ(fake.Calls(), (std::vector<std::string>{fmt::format(
                                        "CopyBuffer {:#x} <- 0x10 16 gds=false,true", At(0x200))}));
        } else {
            EXPECT_TRUE(fake.Calls().empty());
        }
    }
    // A GDS range past the 64 KiB: nothing copied.
    fake.ClearCalls();
    Pm4Writer past;
    // Low half 0xFFF0 is the offset and high half 8 the dword count: 0xFFF0 + 32 bytes ends at
    // 0x10010, 16 bytes past the GDS.
    past.ReleaseMem(At(0x200), 5, 0, 0x0008FFF0);
    testing::internal::CaptureStderr();
    AmdGpu::SignalFence(lp, past.words.data(), InterruptId::Compute3RelMem);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ErrorLines(log), 1u) << log;
    EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(EndOfPipeTest, UnsupportedSelectsStop) {
    const auto eop = [this](uint32_t data_sel, uint32_t int_sel) {
        Liverpool& lp = Make();
        Pm4Writer w;
        w.EventWriteEop(At(0x100), data_sel, int_sel, 1);
        AmdGpu::SignalFence(lp, w.words.data());
    };
    const auto release = [this](uint32_t data_sel, uint32_t int_sel) {
        Liverpool& lp = Make();
        Pm4Writer w;
        w.ReleaseMem(At(0x100), data_sel, int_sel, 1);
        AmdGpu::SignalFence(lp, w.words.data(), InterruptId::Compute3RelMem);
    };
    // Each case runs in a child process that must exit with code 23, so a select that is quietly
    // accepted fails the test. Interrupt select 1 is refused here only for its pairing with data;
    // 3 and data select 5 are valid for release packets but not for end-of-pipe ones.
    EXPECT_EXIT(eop(1, 1), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(eop(1, 3), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(eop(5, 0), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(release(0, 2), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(release(6, 0), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(release(1, 1), testing::ExitedWithCode(23), "Unreachable code!");
}

TEST_F(EndOfPipeTest, EndOfPipeOperationChoosesItsWriter) {
    struct Row {
        const char* name;
        bool on_draw_record_thread;
        uint64_t mask;
        // True: the label is handed to SignalAfterHostCopies. False: the operation itself waits
        // for the host copies and writes at once. Exactly one of the two must happen in each row.
        bool after_host_copies;
    };
    const Row rows[] = {
        {"elsewhere: at once", false, 0, false},
        {"draw-record thread: after the host copies", true, 0, true},
        {"draw-record thread with bit 41: at once", true, AmdGpu::kNoHostCopySignalBit, false},
        {"bit 18 alone changes nothing without async fences", true, AmdGpu::kNoAsyncFenceBit, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeRasterizer fake;
        Liverpool& lp = Make(&fake);
        if (row.on_draw_record_thread) {
            // Naming the current thread as the draw-record thread makes the direct call below
            // count as coming from it.
            fake.draw_record_thread = std::this_thread::get_id();
        }
        set_gpu_disabled_optimizations_mask(row.mask);
        std::memset(Arena(0x100), 0, 8);
        Pm4Writer w;
        w.EventWriteEop(At(0x100), 1, 2, 0x99);
        AmdGpu::RunEventWriteEop(fake, Args(lp, w));
        EXPECT_EQ(Word(0x100), 0x99u);
        EXPECT_EQ(Signals(InterruptId::GfxEop), 1);
        const auto calls = fake.Calls();
        ASSERT_FALSE(calls.empty());
        // Downloads come before the label, since the guest may read the results as soon as it sees
        // the label.
        EXPECT_EQ(calls.front(), "ProcessDownloadImages");
        const bool signalled = std::find(calls.begin(), calls.end(), "SignalAfterHostCopies") !=
                               calls.end();
        EXPECT_EQ(signalled, row.after_host_copies);
        EXPECT_EQ(fake.host_copy_waits > 0, !row.after_host_copies);
        // The fake lasts for one pass of the loop, so the Liverpool made over it is dropped first.
        liverpool_.reset();
    }
}

TEST_F(EndOfPipeTest, AsyncFencesGoThroughTheCopyPool) {
    // The switch is read once per process: each case runs in a fresh one.
    const auto run = [this](uint64_t mask) {
        setenv("DUSKREND_ASYNC_FENCES", "1", 1);
        FakeRasterizer fake;
        Liverpool& lp = Make(&fake);
        fake.draw_record_thread = std::this_thread::get_id();
        set_gpu_disabled_optimizations_mask(mask);
        Pm4Writer w;
        w.EventWriteEop(At(0x100), 1, 0, 0x42);
        AmdGpu::RunEventWriteEop(fake, Args(lp, w));
        // The pool may write the label from another thread; without this wait the check of the
        // word below could run too early.
        DuskRendCopy::WaitIdle();
        const auto calls = fake.Calls();
        const bool signalled = std::find(calls.begin(), calls.end(), "SignalAfterHostCopies") !=
                               calls.end();
        const bool waited = fake.host_copy_waits > 0;
        // The exit code carries the outcome out of the child process: 3 the label is missing, 2
        // the scheduler signalled it, 1 the operation waited for host copies, 0 neither. The first
        // that applies wins.
        std::exit(Word(0x100) != 0x42 ? 3 : signalled ? 2 : waited ? 1 : 0);
    };
    // Through the pool: neither the scheduler's signal nor the host-copy wait.
    EXPECT_EXIT(run(0), testing::ExitedWithCode(0), "");
    // Bit 18 keeps the label off the pool: the draw-record thread's signal again.
    EXPECT_EXIT(run(AmdGpu::kNoAsyncFenceBit), testing::ExitedWithCode(2), "");
}

TEST_F(EndOfPipeTest, EndOfShaderCommands) {
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    fake.gds[0x40 / 4] = 0xFEEDF00D;
    Pm4Writer data;
    data.EventWriteEos(At(0x300), 2, 0x600DCAFE);
    AmdGpu::RunEventWriteEos(fake, Args(lp, data));
    EXPECT_EQ(Word(0x300), 0x600DCAFEu);

    fake.ClearCalls();
    Pm4Writer gds;
    // Command 1 copies from the GDS: the low half of the dword is a byte offset, the high half the
    // number of dwords, which must be 1. Offset 0x40 is word 16, the one filled above.
    gds.EventWriteEos(At(0x304), 1, 1u << 16 | 0x40);
    AmdGpu::RunEventWriteEos(fake, Args(lp, gds));
    EXPECT_EQ(Word(0x304), 0xFEEDF00Du);
    // Finish has to precede the read, so that GPU work still writing the GDS is complete when the
    // word is fetched.
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::string>{"ProcessDownloadImages", "Finish", "ReadDataFromGds 0x40"}));
    EXPECT_EQ(fake.host_copy_waits, 2u); // one per packet
    EXPECT_EQ(Signals(InterruptId::GfxEop), 0);

    // The last GDS word is readable; one byte further is not, nor an unmapped label.
    fake.gds.back() = 0x1234;
    Pm4Writer last;
    last.EventWriteEos(At(0x308), 1, 1u << 16 | 0xFFFC);
    AmdGpu::RunEventWriteEos(fake, Args(lp, last));
    EXPECT_EQ(Word(0x308), 0x1234u);
    // 0xFFFD + 4 bytes ends at 0x10001, one past the GDS. The second pair has a valid offset, so
    // only its address can be the reason for the refusal.
    for (const auto& [address, index] : {std::pair{At(0x30C), 0xFFFDu}, std::pair{Unmapped(), 0x40u}}) {
        fake.ClearCalls();
        Pm4Writer refused;
        refused.EventWriteEos(address, 1, 1u << 16 | index);
        testing::internal::CaptureStderr();
        AmdGpu::RunEventWriteEos(fake, Args(lp, refused));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ErrorLines(log), 1u) << log;
        const auto calls = fake.Calls();
        // The refusal comes before the wait for the GPU, so a label that cannot be written costs
        // no stall.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Finish"), 0);
    }
    EXPECT_EQ(Word(0x30C), 0u);

    const auto stop = [this](uint32_t command, uint32_t dword4) {
        FakeRasterizer f;
        Liverpool& l = Make(&f);
        Pm4Writer w;
        w.EventWriteEos(At(0x300), command, dword4);
        AmdGpu::RunEventWriteEos(f, Args(l, w));
    };
    EXPECT_EXIT(stop(1, 2u << 16), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(stop(3, 0), testing::ExitedWithCode(23), "Unreachable code!\nUnknown command 3");
}

TEST_F(EndOfPipeTest, DmaDataSelects) {
    struct Row {
        uint32_t src_sel, dst_sel;
        uint64_t source, target;
        uint32_t count;
        const char* call; // none: refused with an error line
    };
    // Sources 0 and 3 are both guest memory, 1 is the GDS and 2 an immediate value; targets 0 and
    // 3 are memory and 1 the GDS. In the recorded copies the first gds flag belongs to the target,
    // the second to the source. The refused rows end at 0x10004, 0x10004 and 0x10001, against a
    // GDS size of 0x10000.
    const Row rows[] = {
        {2, 1, 0xCAFE, 0x100, 64, "FillBuffer 0x100 64 0xcafe gds=true"},
        {0, 1, 0x500001000, 0x80, 32, "CopyBuffer 0x80 <- 0x500001000 32 gds=true,false"},
        {3, 1, 0x500001000, 0x80, 32, "CopyBuffer 0x80 <- 0x500001000 32 gds=true,false"},
        {1, 0, 0x20, 0x600002000, 16, "CopyBuffer 0x600002000 <- 0x20 16 gds=false,true"},
        {1, 3, 0x20, 0x600002000, 16, "CopyBuffer 0x600002000 <- 0x20 16 gds=false,true"},
        {2, 0, 0x1234, 0x600002000, 64, "FillBuffer 0x600002000 64 0x1234 gds=false"},
        {0, 0, 0x500001000, 0x600002000, 0x1FFFFF,
         "CopyBuffer 0x600002000 <- 0x500001000 2097151 gds=false,false"},
        {3, 3, 0x500001000, 0x600002000, 4,
         "CopyBuffer 0x600002000 <- 0x500001000 4 gds=false,false"},
        // Past the end of the GDS.
        {2, 1, 0, 0xFFFC, 8, nullptr},
        {1, 0, 0x10000, 0x600002000, 4, nullptr},
        {0, 1, 0x500001000, 0x8000, 0x8001, nullptr},
    };
    FakeRasterizer fake;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.src_sel << " -> " << row.dst_sel);
        fake.ClearCalls();
        Pm4Writer w;
        w.DmaData(row.src_sel, row.dst_sel, row.source, row.target, row.count);
        testing::internal::CaptureStderr();
        AmdGpu::RunDmaData(fake, Bytes(w));
        const std::string log = testing::internal::GetCapturedStderr();
        if (row.call) {
            EXPECT_EQ(fake.Calls(), std::vector<std::string>{row.call});
            EXPECT_TRUE(log.empty()) << log;
        } else {
            EXPECT_TRUE(fake.Calls().empty());
            EXPECT_EQ(ErrorLines(log), 1u) << log;
        }
    }
    const auto stop = [](uint32_t src_sel, uint32_t dst_sel, uint32_t count) {
        FakeRasterizer f;
        Pm4Writer w;
        w.DmaData(src_sel, dst_sel, 0, 0, count);
        AmdGpu::RunDmaData(f, Bytes(w));
    };
    // Memory to memory is accepted in the rows above, so bit 27, set beside the count of 4, is
    // what must trigger the assertion.
    EXPECT_EXIT(stop(0, 0, 4 | 1u << 27), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(stop(1, 1, 4), testing::ExitedWithCode(23),
                "Unreachable code!\nWriteData src_sel = 1, dst_sel = 1");
    EXPECT_EXIT(stop(0, 2, 4), testing::ExitedWithCode(23),
                "Unreachable code!\nWriteData src_sel = 0, dst_sel = 2");
}

TEST_F(EndOfPipeTest, TwoFlipRequestsRunTwoOneShotHandlersOldestFirst) {
    FakeRasterizer fake;
    fake.pipe = true;
    Liverpool& lp = Make(&fake);
    std::vector<int> ran;
    // One signal uses up one handler, so each flip request must run exactly one. Both have run
    // before the test ends, which matters because they refer to a local vector.
    InterruptTable::Instance().RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { ran.push_back(1); });
    InterruptTable::Instance().RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { ran.push_back(2); });
    Pm4Writer w;
    w.Packet(PM4ItOpcode::IT_NOP, {0x68750776, 0, 0}).Packet(PM4ItOpcode::IT_NOP, {0x68750776, 0, 0});
    Liverpool::Task task = Liverpool::ProcessGraphics(lp, Place(w, 0x8000), {}, -1);
    task.Resume();
    EXPECT_TRUE(ran.empty()); // queued behind earlier work
    // With pipe set, the fake holds queued operations until told to run them; releasing one at a
    // time shows that each request is an operation of its own.
    fake.ExecuteHeld(1);
    EXPECT_EQ(ran, std::vector<int>{1});
    fake.ExecuteHeld(1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(fake.host_copy_waits, 2u);
}

TEST_F(EndOfPipeTest, QueuedLabelsArePredictedAndPruned) {
    FakeRasterizer fake;
    fake.pipe = true;
    Liverpool& lp = Make(&fake);
    Pm4Writer first;
    first.EventWriteEop(At(0x400), 1, 2, 7)
        .EventWriteEos(At(0x408), 2, 9)
        .EventWriteEos(At(0x40C), 1, 1u << 16) // GDS: nothing predicted
        .EventWriteEop(At(0x410), 4, 0)
        .EventWriteEop(At(0x418), 0, 2);        // no data: nothing predicted
    Liverpool::Task task = Liverpool::ProcessGraphics(lp, Place(first, 0x8000), {}, -1);
    task.Resume();
    ASSERT_TRUE(task.Finished());
    struct Expected {
        uint64_t address, value;
        uint32_t size;
        uint64_t position;
    };
    // The position counts every queued operation, predicted or not: the GDS label takes position 3
    // without an entry, so the clock label gets 4. Its value can be foretold exactly only because
    // the fixture's clock stands still.
    const std::vector<Expected> expected = {
        {At(0x400), 7, 4, 1}, {At(0x408), 9, 4, 2}, {At(0x410), 1822000000, 8, 4}};
    ASSERT_EQ(lp.pending_writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lp.pending_writes[i].address, expected[i].address) << i;
        EXPECT_EQ(lp.pending_writes[i].value, expected[i].value) << i;
        EXPECT_EQ(lp.pending_writes[i].size, expected[i].size) << i;
        EXPECT_EQ(lp.pending_writes[i].pipe_position, expected[i].position) << i;
    }
    std::vector<std::string> notes;
    for (const auto& call : fake.Calls()) {
        if (call.rfind("NotePendingGpuWrite", 0) == 0) {
            notes.push_back(call);
        }
    }
    EXPECT_EQ(notes, (std::vector<std::string>{fmt::format("NotePendingGpuWrite {:#x} 4", At(0x400)),
                                               fmt::format("NotePendingGpuWrite {:#x} 4", At(0x408)),
                                               fmt::format("NotePendingGpuWrite {:#x} 8", At(0x410))}));
    // Nothing written or signalled until the pipe runs the operations.
    EXPECT_EQ(Word(0x400), 0u);
    EXPECT_EQ(Signals(InterruptId::GfxEop), 0);

    // Two executed: the next recorder prunes exactly those.
    fake.ExecuteHeld(2);
    EXPECT_EQ(Word(0x400), 7u);
    EXPECT_EQ(Word(0x408), 9u);
    EXPECT_EQ(Signals(InterruptId::GfxEop), 1);
    Pm4Writer second;
    second.EventWriteEop(At(0x420), 0, 0);
    // Recording this packet does the pruning: positions 1 and 2 have been executed and go,
    // position 4 stays. The packet has neither data nor interrupt, so it adds no prediction of its
    // own.
    Liverpool::Task next = Liverpool::ProcessGraphics(lp, Place(second, 0x9000), {}, -1);
    next.Resume();
    ASSERT_EQ(lp.pending_writes.size(), 1u);
    EXPECT_EQ(lp.pending_writes.front().address, At(0x410));

    fake.ExecuteHeld(SIZE_MAX);
    EXPECT_EQ(Word64(0x410), 1822000000u);
    EXPECT_EQ(Word(0x40C), 0u); // the GDS word 0 the fake holds
    // This signal comes from the packet without data at 0x418; the one from the first label was
    // already taken by the check above.
    EXPECT_EQ(Signals(InterruptId::GfxEop), 1);
}

} // namespace
