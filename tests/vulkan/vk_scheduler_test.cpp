/*
 * Runs Vulkan::Scheduler on a real device from the Lavapipe harness and checks what reaches the
 * driver, the host and the recorder thread. The fixture builds an instance, then swaps entries of
 * the global Vulkan dispatch table for wrappers that count or log a call before passing it on;
 * teardown puts the table back. A test records commands or host work, hands it over with Flush,
 * Finish, WaitTick or WaitRecorder, and then looks at mapped memory, thread ids, order lists or
 * call counts. Those reads must come after the matching wait, because a deferred scheduler runs
 * the recorded lambdas on another thread. The wrappers are plain functions without captures, so
 * their state lives in globals that the fixture or the test resets.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using namespace std::chrono_literals;

// Counts what reaches the driver, and can make a submission fail.
std::atomic<int> g_submits{0};
std::atomic<int> g_begin_rendering{0};
std::atomic<int> g_end_rendering{0};
// Any value other than VK_SUCCESS makes CountingSubmit return it without calling the driver.
VkResult g_submit_result = VK_SUCCESS;
// The wrappers call through these pointers, so each must be filled from the dispatch table before
// its wrapper is installed there.
PFN_vkQueueSubmit g_real_submit = nullptr;
PFN_vkCmdBeginRendering g_real_begin_rendering = nullptr;
PFN_vkCmdEndRendering g_real_end_rendering = nullptr;

// A refused submission is counted too, but it returns before the driver is called, so nothing gets
// queued and its semaphores are never signalled.
VKAPI_ATTR VkResult VKAPI_CALL CountingSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                              VkFence fence) {
    g_submits.fetch_add(1);
    if (g_submit_result != VK_SUCCESS) {
        return g_submit_result;
    }
    return g_real_submit(queue, count, submits, fence);
}
VKAPI_ATTR void VKAPI_CALL CountingBeginRendering(VkCommandBuffer cmd, const VkRenderingInfo* info) {
    g_begin_rendering.fetch_add(1);
    g_real_begin_rendering(cmd, info);
}
VKAPI_ATTR void VKAPI_CALL CountingEndRendering(VkCommandBuffer cmd) {
    g_end_rendering.fetch_add(1);
    g_real_end_rendering(cmd);
}

// Fill, then make the writes visible to the host.
auto FillCommand(vk::Buffer buffer, vk::DeviceSize size, uint32_t pattern) {
    // Captures by value because a deferred scheduler runs the lambda after FillCommand has
    // returned, possibly when the caller's variables have changed.
    return [=](vk::CommandBuffer cmd) {
        cmd.fillBuffer(buffer, 0, size, pattern);
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        // Waiting for the tick proves that the fill has executed, but not that its writes can be
        // read through the mapping; the transfer-to-host dependency covers that.
        cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    };
}

class SchedulerTest : public VulkanTest::LavapipeTest {
protected:
    // Order matters here: the table is copied once the instance exists and before vkQueueSubmit is
    // replaced, so the copy holds the real entry point.
    void SetUpOnLavapipe() override {
        // Whatever creating the instance prints is captured and dropped, which keeps it out of the
        // test log.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        // A copy of the whole table, so a test may replace further entries and the single
        // assignment at teardown undoes them all.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_submits = 0;
        g_submit_result = VK_SUCCESS;
        g_real_submit = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit = CountingSubmit;
    }
    // The real entry points return before the instance is destroyed. The mask is cleared here as
    // well, so a test that stops early at an ASSERT does not leak its bits into the next one.
    void TearDownOnLavapipe() override {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        set_gpu_disabled_optimizations_mask(0);
        instance.reset();
        // Checked after the instance is gone, so messages raised while destroying it count as
        // well.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // A timeline semaphore the host signals: a submission that waits on it
    // stays incomplete until the test lets it go.
    vk::Semaphore MakeGate() {
        // No initial value is given, so the counter starts at 0 and a wait for value 1 blocks
        // until Open signals it.
        const vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline};
        const auto [result, gate] = instance->GetDevice().createSemaphore({.pNext = &type});
        EXPECT_EQ(result, vk::Result::eSuccess);
        return gate;
    }
    void Open(vk::Semaphore gate) {
        EXPECT_EQ(instance->GetDevice().signalSemaphore({.semaphore = gate, .value = 1}),
                  vk::Result::eSuccess);
    }

    // Declared before the instance, so it is constructed first and outlives it.
    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    vk::detail::DispatchLoaderDynamic saved;
};

TEST_F(SchedulerTest, FillThroughTheRecorderThreadReachesTheHostAndTicksCount) {
    Vulkan::Scheduler scheduler(*instance, true);
    ASSERT_TRUE(scheduler.IsDeferred());
    VulkanTest::HostBuffer target(instance->GetAllocator(), 4096);
    // Cleared so that leftover memory contents cannot pass for the pattern.
    std::memset(target.mapped, 0, target.size);

    std::thread::id recorded_on;
    scheduler.Record([&recorded_on](vk::CommandBuffer) { recorded_on = std::this_thread::get_id(); });
    scheduler.Record(FillCommand(target.buffer, target.size, 0xA5C3'0F1Eu));
    // Recording does not advance the tick: the two commands above belong to tick 1, which is still
    // unsubmitted.
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    Vulkan::SubmitInfo info{};
    scheduler.Flush(info);
    // Flush writes the scheduler's own signal into the caller's SubmitInfo; with no signals added
    // by the caller it lands at index 0.
    EXPECT_EQ(info.num_signal_semas, 1u);
    EXPECT_EQ(info.signal_ticks[0], 1u) << "the first submission signals 1";
    // Needed before reading either recorded_on or the buffer: the first is written by the recorder
    // thread, the second by the device.
    scheduler.WaitTick(1);
    EXPECT_GE(scheduler.GetMasterSemaphore()->KnownGpuTick(), 1u);
    EXPECT_NE(recorded_on, std::this_thread::get_id());
    EXPECT_THAT(target.Words(), testing::Each(0xA5C3'0F1Eu));

    // A different pattern, so the result of the first fill cannot satisfy the second check.
    scheduler.Record(FillCommand(target.buffer, target.size, 0x0000'7777u));
    Vulkan::SubmitInfo second{};
    scheduler.Flush(second);
    EXPECT_EQ(second.signal_ticks[0], 2u);
    scheduler.WaitTick(2);
    EXPECT_THAT(target.Words(), testing::Each(0x0000'7777u));
    // Two flushes make two submissions; the waits add none, since both ticks had already been
    // submitted.
    EXPECT_EQ(g_submits.load(), 2);
}

TEST_F(SchedulerTest, TheRecorderThreadBeginsAndSoResetsTheNextCommandBuffer) {
    Vulkan::Scheduler scheduler(*instance, true);
    ASSERT_TRUE(scheduler.IsDeferred());
    struct Begins {
        std::mutex mutex;
        std::vector<std::string> threads;
    } begins;
    // The hook is a plain function pointer with a context pointer, so the lambda cannot capture
    // and reaches the list through the context. The lock is needed because the hook runs on the
    // recorder thread.
    scheduler.SetCommandBufferBeginHook(
        [](void* context) {
            auto& seen = *static_cast<Begins*>(context);
            std::scoped_lock lock{seen.mutex};
            seen.threads.push_back(CurrentThreadName());
        },
        &begins);
    VulkanTest::HostBuffer target(instance->GetAllocator(), 4096);
    // The pool's buffers come round again: later begins reset a buffer that was executed.
    for (uint32_t round = 1; round <= 6; ++round) {
        // The round number doubles as the fill pattern, so a stale or skipped command buffer shows
        // up as the previous round's value.
        scheduler.Record(FillCommand(target.buffer, target.size, round));
        Vulkan::SubmitInfo info{};
        scheduler.Flush(info);
        scheduler.WaitTick(info.signal_ticks[0]);
        EXPECT_THAT(target.Words(), testing::Each(round)) << "round " << round;
    }
    // Direct recording after a submission finds its buffer begun.
    EXPECT_EQ(scheduler.CommandBuffer().end(), vk::Result::eSuccess);
    std::scoped_lock lock{begins.mutex};
    // One begin for each of the six flushes. A begin that happened before the hook was installed
    // is not in the list.
    EXPECT_THAT(begins.threads, testing::SizeIs(6));
    EXPECT_THAT(begins.threads, testing::Each(std::string("duskrend:VkRecorder")));
}

TEST_F(SchedulerTest, DirectSchedulerRunsCommandsOnTheCallingThread) {
    Vulkan::Scheduler scheduler(*instance, false);
    EXPECT_FALSE(scheduler.IsDeferred());
    VulkanTest::HostBuffer target(instance->GetAllocator(), 256);
    std::thread::id recorded_on;
    // With the recorder off, Record runs the lambda before it returns, so recorded_on can be read
    // on the next line without a wait.
    scheduler.Record([&recorded_on](vk::CommandBuffer) { recorded_on = std::this_thread::get_id(); });
    EXPECT_EQ(recorded_on, std::this_thread::get_id());
    scheduler.Record(FillCommand(target.buffer, target.size, 42));
    // Direct recording only fills the command buffer; the fill itself still has to be submitted
    // and waited for before the host reads the result.
    scheduler.Finish();
    EXPECT_THAT(target.Words(), testing::Each(42u));
}

TEST_F(SchedulerTest, WaitTickSubmitsOnlyWhatIsNotSubmittedYet) {
    struct Case {
        const char* name;
        bool submit_before;
        int submits;
    };
    const Case cases[] = {
        {"current tick: submits first", false, 1},
        {"submitted tick: waits only", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Scheduler scheduler(*instance, true);
        // Reset for each case, so the count covers this scheduler alone.
        g_submits = 0;
        const uint64_t tick = scheduler.CurrentTick();
        if (c.submit_before) {
            Vulkan::SubmitInfo info{};
            scheduler.Flush(info);
        }
        // If the tick is still the current one, nothing would ever signal it, so WaitTick has to
        // submit first. After the Flush above the submission exists and the count stays at 1.
        scheduler.WaitTick(tick);
        EXPECT_EQ(g_submits.load(), c.submits);
        EXPECT_GE(scheduler.GetMasterSemaphore()->KnownGpuTick(), tick);
        scheduler.WaitTick(tick);
        EXPECT_EQ(g_submits.load(), c.submits) << "a complete tick needs no submission";
    }
}

TEST_F(SchedulerTest, FinishWithNothingRecordedStillSignalsTheNextTick) {
    Vulkan::Scheduler scheduler(*instance, true);
    scheduler.Finish();
    scheduler.Finish();
    EXPECT_EQ(g_submits.load(), 2);
    // Two empty Finish calls signal ticks 1 and 2, which leaves 3 as the current one. The exact
    // match without a further wait shows that Finish itself waits for its tick.
    EXPECT_EQ(scheduler.GetMasterSemaphore()->KnownGpuTick(), 2u);
    EXPECT_EQ(scheduler.CurrentTick(), 3u);
}

TEST_F(SchedulerTest, CallerWaitAndSignalKeepTheirPlaceBesideTheTick) {
    Vulkan::Scheduler scheduler(*instance, true);
    const vk::Semaphore gate = MakeGate();
    // Needed just as a timeline semaphore that starts at 0; the submission, not the host, raises
    // this one to 5.
    const vk::Semaphore done = MakeGate();
    Vulkan::SubmitInfo info{};
    info.AddWait(gate, 1);
    info.AddSignal(done, 5);
    scheduler.Flush(info);
    // The caller's signal keeps index 0 and the scheduler's tick is appended at index 1. Code that
    // reads signal_ticks[0] as the tick therefore holds only when the caller added no signal.
    ASSERT_EQ(info.num_signal_semas, 2u);
    EXPECT_EQ(info.signal_semas[0], done);
    EXPECT_EQ(info.signal_semas[1], scheduler.GetMasterSemaphore()->Handle());
    EXPECT_EQ(info.signal_ticks[1], 1u);
    // Must come before WaitTick: the submission waits for the gate to reach 1, so tick 1 could not
    // complete otherwise.
    Open(gate);
    scheduler.WaitTick(1);
    const auto [result, value] = instance->GetDevice().getSemaphoreCounterValue(done);
    EXPECT_EQ(value, 5u);
    // Tick 1 has completed by now, so the submission no longer uses either semaphore.
    instance->GetDevice().destroySemaphore(gate);
    instance->GetDevice().destroySemaphore(done);
}

TEST_F(SchedulerTest, DeferredOperationsWaitForTheirTick) {
    Vulkan::Scheduler scheduler(*instance, true);
    // Every poll reads the device: only the tick decides, not the poll count.
    set_gpu_disabled_optimizations_mask(Vulkan::kPollDeferredEveryTime);
    const vk::Semaphore gate = MakeGate();
    std::vector<int> ran;
    // Stamped with the tick current at this moment, 1, so it may run once the first submission
    // completes.
    scheduler.DeferOperation([&] {
        ran.push_back(1);
        // Deferred from inside a deferred operation: stamped with tick 2.
        scheduler.DeferOperation([&] { ran.push_back(3); });
    });
    // Priority operations run on another thread without being polled for; the promise brings back
    // that thread's id and gives the test something to wait on.
    std::promise<std::thread::id> priority_ran;
    auto priority_done = priority_ran.get_future();
    scheduler.DeferPriorityOperation([&] { priority_ran.set_value(std::this_thread::get_id()); });

    Vulkan::SubmitInfo info{};
    info.AddWait(gate, 1);
    scheduler.Flush(info); // tick 1, held back by the gate
    // Polls while the gate still holds tick 1 back, so neither the ordinary operation nor the
    // priority one may have run.
    scheduler.PopPendingOperations();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(priority_done.wait_for(50ms), std::future_status::timeout);

    Open(gate);
    scheduler.WaitTick(1);
    scheduler.PopPendingOperations();
    // Operation 1 has just run and deferred the nested one while the current tick was 2, so 3 must
    // not appear yet, even though it was queued during this very poll.
    EXPECT_EQ(ran, std::vector<int>{1});
    // The ten seconds are a ceiling against a hang; the wait ends as soon as the operation has
    // run.
    ASSERT_EQ(priority_done.wait_for(10s), std::future_status::ready);
    EXPECT_NE(priority_done.get(), std::this_thread::get_id());

    scheduler.Finish(); // tick 2; the submission polls the queue itself
    // Polling again is harmless: an operation that has run leaves the queue, so 3 appears once
    // whichever poll picked it up.
    scheduler.PopPendingOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    instance->GetDevice().destroySemaphore(gate);
}

TEST_F(SchedulerTest, UnreachedPriorityOperationIsDroppedAtTeardown) {
    auto scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
    bool ran = false;
    // Stamped with tick 1, which no call in this test submits, so its condition can never be met.
    scheduler->DeferPriorityOperation([&ran] { ran = true; });
    // Tick 1 is never submitted: teardown must not wait for it.
    auto destroyed = std::async(std::launch::async, [&] { scheduler.reset(); });
    // Teardown runs on its own thread so that a wait for tick 1 would show up as a timeout here. A
    // ready future also means that thread is finished, so ran can be read without a lock.
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ran);
}

TEST_F(SchedulerTest, HostCopiesRunBetweenTheCommandsRecordedAroundThem) {
    Vulkan::Scheduler scheduler(*instance, true);
    std::mutex mutex;
    std::vector<std::string> order;
    // Called from the recorder thread while the test thread may be reading the list, hence the
    // lock.
    const auto note = [&](const char* what) {
        std::scoped_lock lock{mutex};
        order.emplace_back(what);
    };
    VulkanTest::HostBuffer target(instance->GetAllocator(), 64);
    scheduler.Record([&](vk::CommandBuffer) { note("gpu 1"); });
    scheduler.RecordHostCopy([&] { note("copy 1"); });
    scheduler.Record(FillCommand(target.buffer, target.size, 9));
    scheduler.Record([&](vk::CommandBuffer) { note("gpu 2"); });
    scheduler.RecordHostCopy([&] { note("copy 2"); });
    scheduler.Record([&](vk::CommandBuffer) { note("gpu 3"); });
    {
        // The commands still sit in the open chunk, so the recorder has not seen any of them.
        std::scoped_lock lock{mutex};
        EXPECT_TRUE(order.empty()) << "nothing is handed over yet";
    }
    // Returns once every host copy recorded so far has run.
    scheduler.WaitRecorder();
    {
        std::scoped_lock lock{mutex};
        // "gpu 3" was recorded after the last host copy, so WaitRecorder does not promise that it
        // has run. There may be four or five entries, and only the first four are compared.
        ASSERT_GE(order.size(), 4u);
        EXPECT_THAT(std::vector(order.begin(), order.begin() + 4),
                    testing::ElementsAre("gpu 1", "copy 1", "gpu 2", "copy 2"));
    }
    scheduler.Finish();
    EXPECT_THAT(order, testing::ElementsAre("gpu 1", "copy 1", "gpu 2", "copy 2", "gpu 3"));
}

// The guest copies' run function of the batch tests: notes each item's number (its size).
std::mutex g_guest_copy_mutex;
std::vector<std::string> g_guest_copy_order;
// Each call adds one entry, so the text shows how the copies were grouped: items 1, 2 and 3 in one
// call give "copies 1 2 3", in three calls three entries.
void NoteGuestCopies(const DuskRendCopy::Item* items, size_t count) {
    std::scoped_lock lock{g_guest_copy_mutex};
    std::string batch = "copies";
    for (size_t i = 0; i < count; ++i) {
        batch += " " + std::to_string(items[i].size);
    }
    g_guest_copy_order.push_back(batch);
}

// Guest copies recorded while no chunk is handed over share one command at the first one's
// place, even with commands recorded between them; a hand-over, a host copy of another kind or
// the switch-off bit start a new one, and a waiter returns only once every copy has run.
TEST_F(SchedulerTest, GuestCopiesShareACommandUntilAHandOver) {
    // order is the full sequence expected after Finish; batches is how many commands the six
    // copies end up in.
    struct Case {
        const char* name;
        uint64_t mask;
        std::vector<std::string> order;
        uint64_t batches;
    };
    const Case cases[] = {
        {"batched", 0,
         {"gpu 1", "copies 1 2 3", "gpu 2", "gpu 3", "host copy", "copies 4 5", "gpu 4",
          "copies 6", "gpu 5"},
         3},
        {"one command each", Vulkan::kOneCommandPerGuestCopy,
         {"gpu 1", "copies 1", "gpu 2", "copies 2", "copies 3", "gpu 3", "host copy", "copies 4",
          "copies 5", "gpu 4", "copies 6", "gpu 5"},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_gpu_disabled_optimizations_mask(c.mask);
        Vulkan::Scheduler scheduler(*instance, true);
        g_guest_copy_order.clear();
        const auto note = [](const char* what) {
            std::scoped_lock lock{g_guest_copy_mutex};
            g_guest_copy_order.emplace_back(what);
        };
        // The number travels in the size field, and NoteGuestCopies only prints it. No memory is
        // copied, so the item needs nothing else filled in.
        const auto copy = [&scheduler](uint64_t number) {
            DuskRendCopy::Item item{};
            item.size = number;
            scheduler.RecordGuestCopy(item, &NoteGuestCopies);
        };
        scheduler.Record([&](vk::CommandBuffer) { note("gpu 1"); });
        // Opens a batch at this place, after "gpu 1". Copies 2 and 3 join it, which is why the
        // batched order shows them ahead of "gpu 2" although they were recorded after it.
        copy(1);
        scheduler.Record([&](vk::CommandBuffer) { note("gpu 2"); });
        copy(2);
        copy(3);
        scheduler.Record([&](vk::CommandBuffer) { note("gpu 3"); });
        // Closes the open batch, so copies 4 and 5 form a second one behind it instead of moving
        // ahead of the host copy.
        scheduler.RecordHostCopy([&] { note("host copy"); });
        copy(4);
        copy(5);
        scheduler.Record([&](vk::CommandBuffer) { note("gpu 4"); });
        // Once handed over the recorder may run the batch at any time: it takes no more.
        scheduler.DispatchChunks(true);
        // Recorded after the hand-over, so it starts the third batch even though no other kind of
        // host copy came in between.
        copy(6);
        scheduler.Record([&](vk::CommandBuffer) { note("gpu 5"); });
        scheduler.WaitRecorder();
        {
            std::scoped_lock lock{g_guest_copy_mutex};
            // The second to last expected entry is "copies 6" in both cases. The last one, "gpu
            // 5", follows every copy and may still be pending when WaitRecorder returns.
            EXPECT_TRUE(std::find(g_guest_copy_order.begin(), g_guest_copy_order.end(),
                                  c.order[c.order.size() - 2]) != g_guest_copy_order.end())
                << "the waiter returned before the last copy ran";
        }
        scheduler.Finish();
        EXPECT_EQ(g_guest_copy_order, c.order);
        EXPECT_EQ(scheduler.GuestCopiesRecorded(), 6u);
        // Batched, the groups 1-3, 4-5 and 6 make 3; with the switch-off bit each copy is its own
        // command, which makes 6.
        EXPECT_EQ(scheduler.GuestCopyBatches(), c.batches);
        set_gpu_disabled_optimizations_mask(0);
    }
}

// Recording directly, each guest copy runs at once.
TEST_F(SchedulerTest, GuestCopiesRunAtOnceWithoutTheRecorder) {
    Vulkan::Scheduler scheduler(*instance, false);
    g_guest_copy_order.clear();
    for (uint64_t number : {1, 2}) {
        DuskRendCopy::Item item{};
        item.size = number;
        scheduler.RecordGuestCopy(item, &NoteGuestCopies);
        // Checked inside the loop: after the call for number n there must already be n entries, so
        // nothing was held back to be batched.
        EXPECT_EQ(g_guest_copy_order.size(), number);
    }
    EXPECT_EQ(g_guest_copy_order, (std::vector<std::string>{"copies 1", "copies 2"}));
    scheduler.Finish();
}

TEST_F(SchedulerTest, SignalsAfterHostCopiesRunOnceTheCopiesHave) {
    struct Case {
        const char* name;
        bool use_recorder;
        bool runs_before_return;
    };
    const Case cases[] = {
        {"deferred", true, false},
        {"direct", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::Scheduler scheduler(*instance, c.use_recorder);
        std::atomic<int> copies{0};
        // -1 means the signal has not run. A signal that overtook the copy would store 0, one in
        // the right order stores 1.
        std::atomic<int> copies_seen_by_signal{-1};
        scheduler.RecordHostCopy([&] { copies.fetch_add(1); });
        scheduler.SignalAfterHostCopies([&] { copies_seen_by_signal = copies.load(); });
        if (c.runs_before_return) {
            EXPECT_EQ(copies_seen_by_signal.load(), 1);
        }
        // In the deferred case this wait has to cover the signal as well as the copy, since the
        // result is read straight after it.
        scheduler.WaitIssuedHostCopies();
        EXPECT_EQ(copies_seen_by_signal.load(), 1);
        scheduler.Finish();
    }
}

TEST_F(SchedulerTest, RenderingPassesAreSharedAndEndedBeforeSubmission) {
    // The real pointers are saved before the table entries are replaced, otherwise the wrappers
    // would call themselves. The fixture's teardown restores the table.
    g_real_begin_rendering = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering;
    g_real_end_rendering = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering = CountingBeginRendering;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering = CountingEndRendering;
    g_begin_rendering = 0;
    g_end_rendering = 0;
    Vulkan::Scheduler scheduler(*instance, true);
    Vulkan::RenderState state{};
    state.width = 64;
    state.height = 32;
    state.layers = 1;
    scheduler.EndRendering(); // nothing open: nothing recorded
    scheduler.BeginRendering(state);
    // Same state as the open pass, so it carries on without a new begin. The narrower state below
    // cannot share it: the first pass ends and a second begins.
    scheduler.BeginRendering(state);
    Vulkan::RenderState other = state;
    other.width = 32;
    scheduler.BeginRendering(other);
    EXPECT_TRUE(scheduler.IsRendering());
    scheduler.Finish();
    EXPECT_FALSE(scheduler.IsRendering());
    // Begins: one for the 64-wide state, one for the 32-wide one. Ends: one at the change of
    // state, one from Finish. The counts are read after Finish because the recorder thread makes
    // the calls.
    EXPECT_EQ(g_begin_rendering.load(), 2);
    EXPECT_EQ(g_end_rendering.load(), 2);
    // The state survives the submission, the pass does not.
    scheduler.BeginRendering(other);
    scheduler.Finish();
    // The state equals the last one used, yet a third begin is expected, because Finish ended that
    // pass and started a new command buffer.
    EXPECT_EQ(g_begin_rendering.load(), 3);
    EXPECT_EQ(g_end_rendering.load(), 3);
}

TEST_F(SchedulerTest, DynamicStateCommitIsRecordedAndEveryNewCommandBufferMarksItAllDirty) {
    Vulkan::Scheduler scheduler(*instance, true);
    Vulkan::DynamicState& state = scheduler.GetDynamicState();
    EXPECT_EQ(state.DirtyBits(), Vulkan::DynamicState::kAllDirty);
    const vk::Viewport viewport{.width = 64, .height = 64, .maxDepth = 1};
    const vk::Rect2D scissor{.extent = {64, 64}};
    state.SetViewports(std::span(&viewport, 1));
    state.SetScissors(std::span(&scissor, 1));
    // The same bits stay dirty as for a commit issued at once: what cannot apply yet.
    Vulkan::DynamicState expected = state;
    // Commits a copy, so the scheduler's own state keeps its dirty bits for CommitDynamicState
    // below and the two results can be compared.
    expected.Commit(vk::CommandBuffer{}, {});
    scheduler.CommitDynamicState();
    EXPECT_NE(state.DirtyBits(), 0u);
    EXPECT_FALSE(state.IsDirty(Vulkan::DynamicState::Viewports));
    EXPECT_TRUE(state.IsDirty(Vulkan::DynamicState::DepthCompareOp)) << "depth test is off";
    // A one-way check: any bit still dirty after the recorded commit must also be dirty after the
    // immediate one.
    EXPECT_EQ(state.DirtyBits() & ~expected.DirtyBits(), 0u);
    scheduler.Finish(); // the recorded calls reach the driver; validation watches them
    // Finish moves on to a new command buffer, which inherits no dynamic state, so everything has
    // to be set again.
    EXPECT_EQ(state.DirtyBits(), Vulkan::DynamicState::kAllDirty);
}

// What each push-constant call reaching the driver covered, with the bytes it carried.
struct SeenPush {
    uint32_t offset;
    uint32_t size;
    std::vector<uint8_t> bytes;
    // Lets the test compare whole lists of pushes with EXPECT_EQ, offsets, sizes and contents
    // together.
    bool operator==(const SeenPush&) const = default;
    // GoogleTest finds this by argument-dependent lookup when a comparison fails. Bytes are
    // widened to unsigned so that they print as numbers and not as characters.
    friend void PrintTo(const SeenPush& push, std::ostream* out) {
        *out << "{" << push.offset << ", " << push.size << ", bytes";
        for (const uint8_t byte : push.bytes) {
            *out << ' ' << unsigned{byte};
        }
        *out << "}";
    }
};
// Has no lock: the test reads it after the scheduler is destroyed, when nothing can be recording
// any more.
std::vector<SeenPush> g_pushes;
PFN_vkCmdPushConstants g_real_push_constants = nullptr;

VKAPI_ATTR void VKAPI_CALL SeePush(VkCommandBuffer cmd, VkPipelineLayout layout,
                                   VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                   const void* values) {
    const auto* bytes = static_cast<const uint8_t*>(values);
    // The bytes are copied because the pointer is only good for the duration of the call.
    g_pushes.push_back({offset, size, std::vector<uint8_t>(bytes, bytes + size)});
    g_real_push_constants(cmd, layout, stages, offset, size, values);
}

// A draw's push block reaches the driver as the words that changed since the last push of the
// command buffer on the same layout; a new command buffer, another layout or an ended pass
// push it whole. The bytes are the caller's at the time of the call, not later.
TEST_F(SchedulerTest, DrawConstantsPushOnlyWhatTheCommandBufferDoesNotHold) {
    g_pushes.clear();
    g_real_push_constants = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants = SeePush;
    const vk::Device device = instance->GetDevice();
    const vk::ShaderStageFlags stages{0x1F};
    const vk::PushConstantRange range{.stageFlags = stages, .offset = 0, .size = 256};
    // Both layouts have the same range, so a full push after switching between them can only come
    // from the change of layout.
    vk::PipelineLayout layouts[2];
    for (vk::PipelineLayout& layout : layouts) {
        layout = device
                     .createPipelineLayout(
                         {.pushConstantRangeCount = 1, .pPushConstantRanges = &range})
                     .value;
    }
    std::array<uint8_t, 256> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    // Copies the bytes as they are when it is called, so each expectation must be added before the
    // next change to the array. The same holds for words.
    const auto whole = [&] { return SeenPush{0, 256, {bytes.begin(), bytes.end()}}; };
    const auto words = [&](uint32_t offset, uint32_t size) {
        return SeenPush{offset, size, {bytes.begin() + offset, bytes.begin() + offset + size}};
    };
    std::vector<SeenPush> expected;
    {
        Vulkan::Scheduler scheduler(*instance, true);
        const auto push = [&](vk::PipelineLayout layout) {
            scheduler.PushDrawConstants(layout, stages, bytes);
        };
        push(layouts[0]);
        expected.push_back(whole());
        // Nothing has changed since the push before, so no driver call is expected and nothing is
        // added to the list.
        push(layouts[0]);
        bytes[137] = 0xEE; // a buffer window's offset
        push(layouts[0]);
        // Pushes work in words of 4 bytes: byte 137 lies in the word that covers 136 to 139, hence
        // offset 136 and size 4.
        expected.push_back(words(136, 4));
        bytes[2] = 0xAA; // the viewport's first word and another window
        bytes[250] = 0xBB;
        push(layouts[0]);
        // Byte 2 is in the word at 0 and byte 250 in the word at 248, which ends at 252. One call
        // spans both, unchanged words in between included, so the size is 252.
        expected.push_back(words(0, 252));
        bytes[137] = 0x11;
        push(layouts[1]);
        // Only byte 137 differs, but what was pushed with the other layout does not count for this
        // one.
        expected.push_back(whole());
        Vulkan::SubmitInfo submit{};
        // Starts a new command buffer, which holds no constants, so the unchanged bytes are pushed
        // whole.
        scheduler.Flush(submit);
        push(layouts[1]);
        expected.push_back(whole());
        bytes[64] = 0x42;
        push(layouts[1]);
        expected.push_back(words(64, 4));
        // Forgets what was pushed even though no pass is open here, so the next push is whole
        // again.
        scheduler.EndRendering();
        push(layouts[1]);
        expected.push_back(whole());
        bytes[64] = 0x43;
        scheduler.Finish();
        push(layouts[1]);
        expected.push_back(whole());
        // Changed after the call: the recorded push keeps what it was given.
        bytes[64] = 0x44;
        // The expectation above was taken while byte 64 was 0x43. If the recorded command referred
        // to the caller's array and did not copy it, the driver could see 0x44.
        scheduler.Finish();
    }
    // Outside the scheduler's scope on purpose: its destruction ends the recording, and the
    // layouts below are destroyed with no scheduler left to use them.
    EXPECT_EQ(g_pushes, expected);
    for (const vk::PipelineLayout layout : layouts) {
        device.destroyPipelineLayout(layout);
    }
}

TEST_F(SchedulerTest, ReportHangWhenEverythingIsCompletePrintsNoSuffix) {
    Vulkan::Scheduler scheduler(*instance, true);
    scheduler.Finish();
    testing::internal::CaptureStdout();
    scheduler.ReportHang("rasterizer");
    // One Finish gives one submitted and completed tick, hence "1 of 1". The exact comparison,
    // newline included, leaves no room for extra text after "submitted".
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Hang: rasterizer GPU timeline reached 1 of 1 submitted\n");
}

TEST_F(SchedulerTest, FailedSubmissionStopsWithTheResultName) {
    // The block runs in a child process, so the failing result set there never reaches the other
    // tests. CountingSubmit hands it back without calling the driver, and the scheduler must end
    // the process with code 23 and name the result on stderr.
    EXPECT_EXIT(
        {
            Vulkan::Scheduler scheduler(*instance, true);
            g_submit_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            scheduler.Finish();
        },
        testing::ExitedWithCode(23), "Submit failed: ErrorOutOfDeviceMemory");
}

TEST_F(SchedulerTest, RecordThreadSwitchBeginningWithZeroRecordsDirectly) {
    struct Case {
        const char* value;
        bool deferred;
    };
    // The first character decides, not the numeric value or the whole word: "0x" turns the
    // recorder thread off, while "yes" leaves it on.
    const Case cases[] = {{"0x", false}, {"", true}, {"yes", true}};
    for (const Case& c : cases) {
        // The child reports through its exit code, 0 when IsDeferred matches the case. The inner
        // scope destroys the scheduler before _Exit, which would skip its destructor.
        SCOPED_TRACE(c.value);
        // The switch is read once per process: each value in a fresh child.
        EXPECT_EXIT(
            {
                setenv("DUSKREND_VK_RECORD_THREAD", c.value, 1);
                bool deferred;
                {
                    Vulkan::Scheduler scheduler(*instance, true);
                    deferred = scheduler.IsDeferred();
                }
                std::_Exit(deferred == c.deferred ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
