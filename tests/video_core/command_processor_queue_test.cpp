// The command-processor thread and its queues: submission order across suspensions, sent
// functions between packets, the submit-done flush and GpuIdle, queue counts, the copy stores
// and the exit while a wait is pending.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "tests/video_core/command_processor_fixture.h"
#include "video_core/amdgpu/liverpool_events.h"

namespace CommandProcessorTesting {
namespace {

using QueueTest = IdleWatchingTest<CommandProcessorTest>;

TEST_F(QueueTest, SubmissionsStayInOrderWhileTheFirstWaits) {
    Liverpool& lp = Make();
    // Rounds are counted by the pause after each pass that found every queue stuck, not by round
    // trips to the thread: sent functions that arrive back to back may run in one pass. Counting
    // starts once everything is submitted (the first count may close a pass begun before); after
    // the third the thread holds still in the hook, so what it did can be read.
    Event paused;
    bool counting = false;
    int pauses = 0;
    bool released = false;
    lp.stall_pause_hook = [&](std::chrono::nanoseconds) {
        paused.WaitFor([&] { return counting; }, std::chrono::minutes(5));
        paused.Notify([&] { ++pauses; });
        paused.WaitFor([&] { return released || pauses < 3; }, std::chrono::minutes(5));
    };
    Pm4Writer first;
    first.SemaphoreWait(At(0x100)).WriteData(At(0x200), {1});
    Pm4Writer second;
    second.WriteData(At(0x200), {2}).WriteData(At(0x204), {7});
    lp.SubmitGraphics(Place(first, 0x1000), {});
    lp.SubmitGraphics(Place(second, 0x2000), {});
    // A compute ring whose piece writes a word.
    ASSERT_EQ(lp.MapAscQueue(At(0x4000), At(0x300), 256, 0), 1u);
    Pm4Writer compute;
    compute.WriteData(At(0x208), {9});
    std::memcpy(Arena(0x4000), compute.words.data(), compute.words.size() * 4);
    lp.SubmitAsc(1, {reinterpret_cast<const uint32_t*>(Arena(0x4000)), compute.words.size()});
    paused.Notify([&] { counting = true; });

    // Many rounds pass while the first waits: the second has not started, the compute task ran.
    ASSERT_TRUE(paused.WaitFor([&] { return pauses >= 3; }, std::chrono::minutes(5)));
    EXPECT_EQ(Word(0x200), 0u);
    EXPECT_EQ(Word(0x204), 0u);
    EXPECT_EQ(Word(0x208), 9u);
    EXPECT_EQ(Word(0x300), compute.words.size()); // the ring's read pointer moved past it
    EXPECT_EQ(lp.queued_submissions.load(), 2u);
    EXPECT_EQ(lp.idle.load(), 0);
    paused.Notify([&] { released = true; });

    lp.SendCommand(
        [&] {
            const uint64_t two = 2;
            std::memcpy(Arena(0x100), &two, 8);
        },
        true);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(Word(0x200), 2u); // the second wrote after the first
    EXPECT_EQ(Word(0x204), 7u);
    EXPECT_EQ(Word64(0x100), 1u); // one wait took one count
}

// A wait on a label that only the game changes must not cost a core: between two passes that find
// every wait unchanged the thread pauses, twice as long each time up to 1 ms, and a pass that
// moves on polls at once again. The pause is injected, so no time is measured.
TEST_F(QueueTest, AWaitOnAnUnchangedLabelPausesLongerBetweenPolls) {
    using std::chrono::microseconds;
    Liverpool& lp = Make();
    std::vector<std::chrono::nanoseconds> pauses;
    Event paused;
    lp.stall_pause_hook = [&](std::chrono::nanoseconds pause) {
        paused.Notify([&] {
            pauses.push_back(pause);
            // The game writes the first label after 10 pauses, the second after 2 more.
            if (pauses.size() == 10) {
                Arena(0x100)[0] = 1;
            } else if (pauses.size() == 12) {
                Arena(0x108)[0] = 1;
            }
        });
    };
    Pm4Writer dcb;
    dcb.WaitMemory(At(0x100), 3, 1).WriteData(At(0x104), {5}).WaitMemory(At(0x108), 3, 1);
    dcb.WriteData(At(0x10C), {6});
    lp.SubmitGraphics(Place(dcb, 0x1000), {});
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(Word(0x104), 5u);
    EXPECT_EQ(Word(0x10C), 6u);
    const std::vector<std::chrono::nanoseconds> expected = {
        microseconds(20),  microseconds(40),  microseconds(80),  microseconds(160),
        microseconds(320), microseconds(640), microseconds(1000), microseconds(1000),
        microseconds(1000), microseconds(1000),
        // The walk moved on between the two waits: the pauses start short again.
        microseconds(20), microseconds(40)};
    EXPECT_EQ(pauses, expected);
}

// The end-of-pipe label's steady-clock value: 1 when predicted, 2 when written.
std::atomic<uint64_t> g_steady_reads{0};
uint64_t CountingSteadyClock() {
    return g_steady_reads.fetch_add(1) + 1;
}

// A label that the recorder thread writes after the draw pipe has run the end-of-pipe packet
// ends the paused wait on it at once: the write wakes the pause. The pause is counted as ended by
// a wake or by its time-out, so no time is measured.
TEST_F(QueueTest, ALabelWrittenOffTheThreadWakesAPausedWait) {
    g_steady_reads = 0;
    AmdGpu::SetFenceClocks({[] { return uint64_t{0}; }, [] { return false; }, CountingSteadyClock});
    FakeRasterizer fake;
    fake.pipe = true;
    Liverpool& lp = Make(&fake);
    ASSERT_TRUE(SpinUntil([&] { return lp.std_thread_id.load() != std::thread::id{}; }));
    // The pipe runs on the command-processor thread when it drains; as on the draw-record thread,
    // the end-of-pipe label goes to the recorder, here a function this test holds.
    fake.draw_record_thread = lp.std_thread_id.load();
    std::function<void()> fence;
    fake.defer_signal = [&](std::function<void()> callback) { fence = std::move(callback); };
    int pauses = 0;
    lp.stall_pause_begin_hook = [&] {
        if (pauses++ == 0) {
            ASSERT_TRUE(fence);
            std::thread recorder{fence}; // the recorder thread writes the label
            recorder.join();
        }
    };
    Pm4Writer dcb;
    // Data select 3: the predicted label (1) does not satisfy the wait, the written one (2) does.
    dcb.EventWriteEop(At(0x100), 3, 0).WaitMemory(At(0x100), 3, 2).WriteData(At(0x108), {6});
    lp.SubmitGraphics(Place(dcb, 0x1000), {});
    ASSERT_TRUE(WaitIdle(lp));
    AmdGpu::ResetFenceClocks();
    EXPECT_EQ(Word64(0x100), 2u);
    EXPECT_EQ(Word(0x108), 6u);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(lp.stall_pause_wakes.load(), 1u);
    EXPECT_EQ(lp.stall_pause_timeouts.load(), 0u);
}

TEST_F(QueueTest, SubmitDoneAloneFlushesOnceAndRaisesGpuIdleOnce) {
    for (const bool with_rasterizer : {false, true}) {
        SCOPED_TRACE(with_rasterizer);
        idles = 0;
        FakeRasterizer fake;
        Liverpool& lp = Make(with_rasterizer ? &fake : nullptr);
        lp.NotifySubmitDone();
        ASSERT_TRUE(idle_event.WaitFor([&] { return idles >= 1; }));
        EXPECT_EQ(lp.flush_requested.load(), 0);
        EXPECT_EQ(lp.idle.load(), 1);
        // One more pass: its GpuIdle comes second and it does not flush again.
        Sync(lp);
        ASSERT_TRUE(idle_event.WaitFor([&] { return idles >= 2; }));
        EXPECT_EQ(idles.load(), 2);
        EXPECT_EQ(fake.on_submits.load(), with_rasterizer ? 1u : 0u);
        EXPECT_EQ(fake.flushes.load(), with_rasterizer ? 1u : 0u);
        liverpool_.reset();
    }
}

// A game submits one draw and a submit-done, several times over. Whether the command processor
// keeps pace or falls behind (its first draw held until the game has queued everything), each
// flush follows the submission the submit-done closed: the caches see the same submissions per
// submit, and so the same ages of their images.
TEST_F(QueueTest, SubmitDoneFlushesFollowTheirSubmissionsAtAnyPace) {
    constexpr int kSubmissions = 6;
    std::vector<std::string> runs;
    for (const bool behind : {false, true, false, true}) {
        SCOPED_TRACE(behind ? "command processor behind" : "command processor in step");
        FakeRasterizer fake(false);
        std::mutex log_mutex;
        std::string log;
        Event flushed;
        int flush_count = 0;
        Event gate;
        bool released = !behind;
        fake.on_draw = [&] {
            gate.WaitFor([&] { return released; });
            std::scoped_lock lock{log_mutex};
            log += 'D';
        };
        fake.on_flush = [&] {
            {
                std::scoped_lock lock{log_mutex};
                log += 'F';
            }
            flushed.Notify([&] { ++flush_count; });
        };
        Liverpool& lp = Make(&fake);
        for (int i = 0; i < kSubmissions; ++i) {
            Pm4Writer dcb;
            dcb.DrawIndexAuto(3);
            lp.SubmitGraphics(Place(dcb, 0x1000 + 0x100 * i), {});
            lp.NotifySubmitDone();
            if (!behind) {
                ASSERT_TRUE(flushed.WaitFor([&] { return flush_count == i + 1; }));
            }
        }
        // Once everything is queued, the held draw goes on.
        gate.Notify([&] { released = true; });
        ASSERT_TRUE(flushed.WaitFor([&] { return flush_count >= kSubmissions; }));
        ASSERT_TRUE(WaitIdle(lp));
        liverpool_.reset();
        std::scoped_lock lock{log_mutex};
        runs.push_back(log);
    }
    std::string want;
    for (int i = 0; i < kSubmissions; ++i) {
        want += "DF";
    }
    for (const std::string& run : runs) {
        EXPECT_EQ(run, want);
    }
}

TEST_F(QueueTest, RepeatedSubmitDoneWithoutSubmissionsFlushesOnce) {
    for (const bool wait_between : {false, true}) {
        SCOPED_TRACE(wait_between ? "first flush done" : "both queued at once");
        FakeRasterizer fake(false);
        Event flushed;
        int flush_count = 0;
        fake.on_flush = [&] { flushed.Notify([&] { ++flush_count; }); };
        Liverpool& lp = Make(&fake);
        lp.NotifySubmitDone();
        if (wait_between) {
            ASSERT_TRUE(flushed.WaitFor([&] { return flush_count == 1; }));
        }
        lp.NotifySubmitDone();
        Sync(lp);
        ASSERT_TRUE(WaitIdle(lp));
        Sync(lp);
        EXPECT_TRUE(SpinUntil([&] { return lp.flush_requested.load() == 0; }));
        EXPECT_EQ(fake.flushes.load(), 1u);
        liverpool_.reset();
    }
}

TEST_F(QueueTest, SentFunctionRunsBeforeTheNextPacket) {
    FakeRasterizer fake(false);
    Liverpool& lp = Make(&fake);
    std::vector<uint32_t> seen;
    // Sent from inside the draw, that is while the DCB is being walked.
    fake.on_draw = [&] {
        lp.SendCommand([&] { seen.push_back(lp.regs[Reg::VGT_NUM_INSTANCES]); }, false);
    };
    Pm4Writer dcb;
    dcb.DrawIndexAuto(3).Packet(PM4ItOpcode::IT_NUM_INSTANCES, {5});
    for (int i = 0; i < 200; ++i) {
        dcb.Packet(PM4ItOpcode::IT_NOP, {0});
    }
    lp.SubmitGraphics(Place(dcb, 0x1000), {});
    ASSERT_TRUE(WaitIdle(lp));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(lp.regs[Reg::VGT_NUM_INSTANCES], 5u);
}

TEST_F(QueueTest, WaitingSendOnTheCommandProcessorThreadRunsInPlace) {
    Liverpool& lp = Make();
    std::string name;
    int inner = 0;
    lp.SendCommand(
        [&] {
            name = CurrentThreadName();
            lp.SendCommand([&] { ++inner; }, true); // would never return if queued
            EXPECT_EQ(inner, 1);
        },
        true);
    EXPECT_EQ(inner, 1);
    // The host keeps 15 bytes of a thread name; the runtime's record keeps the whole.
    EXPECT_EQ(name, "Vexel:GpuCommandProcessor");
    EXPECT_NE(AmdGpu::CommandProcessorOsThreadId(), 0u);
    EXPECT_EQ(AmdGpu::CommandProcessorOsThreadId(), lp.os_thread_id.load());
}

TEST_F(QueueTest, WaitingSendOnTheDrawRecordThreadRunsInPlace) {
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    fake.draw_record_thread = std::this_thread::get_id();
    int ran = 0;
    lp.SendCommand([&] { ++ran; }, true);
    EXPECT_EQ(ran, 1);
}

TEST_F(QueueTest, SequencesFollowDrawPreparation) {
    for (const bool preparation : {false, true}) {
        SCOPED_TRACE(preparation);
        FakeRasterizer fake;
        fake.preparation = preparation;
        Liverpool& lp = Make(&fake);
        Pm4Writer dcb;
        dcb.DrawIndexAuto(3);
        const auto span = Place(dcb, 0x1000);
        for (int i = 0; i < 3; ++i) {
            lp.SubmitGraphics(span, {});
        }
        ASSERT_TRUE(WaitIdle(lp));
        std::vector<std::string> expected;
        if (preparation) {
            expected = {"Enqueue 0", "Enqueue 1", "Enqueue 2"};
            for (const char* seq : {"0", "1", "2"}) {
                expected.push_back(std::string("Begin ") + seq);
                expected.push_back(fmt::format("Draw indexed=false offset=0 prepared={}",
                                               seq[0] - '0' + 1));
                expected.push_back("KeepSubmissionAlive");
                expected.push_back("End");
            }
        } else {
            // Sequence -1: no preparation, no prepared record, nothing kept alive.
            expected.assign(3, "Draw indexed=false offset=0 prepared=0");
        }
        std::vector<std::string> calls = fake.Calls();
        // The enqueues happen on this thread; the order between them and the walk is free.
        std::stable_partition(calls.begin(), calls.end(),
                              [](const std::string& c) { return c.rfind("Enqueue", 0) == 0; });
        EXPECT_EQ(calls, expected);
        liverpool_.reset();
    }
}

// The rasterizer is detached (as before its destruction) while a prepared submission still
// waits: the submission ends without it, and the detached one is not called again.
TEST_F(QueueTest, APreparedSubmissionEndsAfterTheRasterizerIsDetached) {
    FakeRasterizer fake;
    fake.preparation = true;
    Liverpool& lp = Make(&fake);
    Pm4Writer dcb;
    dcb.SemaphoreWait(At(0x100)).DrawIndexAuto(3).WriteData(At(0x200), {5});
    lp.SubmitGraphics(Place(dcb, 0x1000), {});
    Sync(lp);
    lp.SendCommand([&] { lp.AttachRasterizer(nullptr); }, true);
    const size_t calls_before = fake.Calls().size();
    lp.SendCommand(
        [&] {
            const uint64_t one = 1;
            std::memcpy(Arena(0x100), &one, 8);
        },
        true);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(Word(0x200), 5u);
    EXPECT_EQ(fake.Calls().size(), calls_before) << "the detached rasterizer was called";
}

TEST_F(QueueTest, ComputeQueuesWidenTheRoundOnly) {
    Liverpool& lp = Make();
    EXPECT_EQ(lp.active_queue_count.load(), 1u);
    lp.SubmitAsc(3, {});
    EXPECT_EQ(lp.active_queue_count.load(), 4u);
    lp.SubmitAsc(2, {});
    EXPECT_EQ(lp.active_queue_count.load(), 4u);
    ASSERT_TRUE(WaitIdle(lp));
}

TEST_F(QueueTest, BadComputeQueueIndexStops) {
    for (const uint32_t vqid : {0u, 57u}) {
        EXPECT_EXIT(
            {
                Liverpool lp;
                lp.SubmitAsc(vqid, {});
            },
            testing::ExitedWithCode(23), "Assertion Failed!\nInvalid virtual ASC queue index");
    }
}

TEST_F(QueueTest, CopyStoresHoldOneFrameAndStartOverAfterSubmitDone) {
    setenv("DUSKREND_COPY_GPU_BUFFERS", "1", 1);
    Liverpool& lp = Make();
    unsetenv("DUSKREND_COPY_GPU_BUFFERS");
    lp.ReserveCopySpace();
    // A quarter of the store of fillers, closed by a write that shows the copy was walked.
    std::vector<uint32_t> big(0x20000, 0x80000000);
    Pm4Writer tail;
    tail.WriteData(At(0x300), {0x51});
    big.insert(big.end(), tail.words.begin(), tail.words.end());
    const uint32_t length = static_cast<uint32_t>(big.size());
    lp.SubmitGraphics(big, {});
    lp.SubmitGraphics(big, {});
    EXPECT_EQ(lp.task_queues[0].dcb_copy_used.load(), 2 * length);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(Word(0x300), 0x51u);

    lp.NotifySubmitDone();
    EXPECT_EQ(lp.task_queues[0].dcb_copy_used.load(), 0u);
    // The next frame starts at the front again: three fit, a fourth does not.
    for (int i = 0; i < 3; ++i) {
        lp.SubmitGraphics(big, {});
    }
    EXPECT_EQ(lp.task_queues[0].dcb_copy_used.load(), 3 * length);
    ASSERT_TRUE(WaitIdle(lp));

    EXPECT_EXIT(
        {
            lp.SubmitGraphics(big, {});
            lp.SubmitGraphics(big, {});
        },
        testing::ExitedWithCode(23), "Assertion Failed!\ndcb copy buffer out of reserved space");
}

TEST_F(QueueTest, ExitEndsAWaitOnVideoOutLabels) {
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release);
        FakeRasterizer fake;
        Liverpool& lp = Make(&fake);
        AmdGpu::VideoOutLabels block;
        block.labels[2] = 1;
        ASSERT_TRUE(lp.RegisterVideoOutLabels(&block));
        EXPECT_FALSE(lp.RegisterVideoOutLabels(&block));
        Pm4Writer dcb;
        dcb.WaitMemory(reinterpret_cast<uint64_t>(&block.labels[2]), 3, 0).WriteData(At(0x40), {9});
        lp.SubmitGraphics(Place(dcb, 0x1000), {});
        // The drain before the blocking wait is the last thing the thread does.
        ASSERT_TRUE(SpinUntil([&] { return fake.last_wait_category.load() == 0x3C; }));
        if (release) {
            // As VideoOut does when a flip releases the buffer.
            {
                std::scoped_lock lock{block.mutex};
                block.labels[2] = 0;
            }
            block.condition.notify_one();
            ASSERT_TRUE(WaitIdle(lp));
            EXPECT_EQ(Word(0x40), 9u);
        }
        liverpool_.reset(); // joins: hangs here if the wait ignores the stop
        std::memset(Arena(0x40), 0, 4);
    }
}

} // namespace
} // namespace CommandProcessorTesting
