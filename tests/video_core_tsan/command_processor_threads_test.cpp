// The command processor's queues under load from several threads at once: game threads submit
// and close frames while other threads send functions, waiting and not. Every submission runs
// once and every sent function runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/interrupt_table.h"
#include "tests/support/pm4_writer.h"
#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using GraphicsRingFuzz::kArenaBase;

constexpr int kSubmitters = 3;
constexpr int kSubmissions = 150;
constexpr int kCommands = 150;

uint64_t ArenaWord64(uint64_t offset) {
    return std::atomic_ref<uint64_t>{*reinterpret_cast<uint64_t*>(kArenaBase + offset)}.load();
}

TEST(CommandProcessorThreads, SubmissionsAndSentFunctionsFromManyThreads) {
    GraphicsRingFuzz::ResetArena();
    std::mutex mutex;
    std::condition_variable cv;
    int idles = 0;
    int owner = 0;
    Platform::InterruptTable::Instance().Register(
        Platform::InterruptId::GpuIdle,
        [&](Platform::InterruptId) {
            std::scoped_lock lock{mutex};
            ++idles;
            cv.notify_all();
        },
        &owner);
    {
        AmdGpu::Liverpool lp;
        // Each submitter's buffer counts its runs in a semaphore of its own.
        std::vector<TestSupport::Pm4Writer> dcbs(kSubmitters);
        for (int s = 0; s < kSubmitters; ++s) {
            dcbs[s].SemaphoreSignal(kArenaBase + 0x8000 + 8 * s);
            dcbs[s].Packet(AmdGpu::PM4ItOpcode::IT_NUM_INSTANCES, {static_cast<uint32_t>(s)});
            dcbs[s].Filler();
        }
        std::atomic<int> waited_runs{0};
        int plain_runs = 0; // only the command-processor thread touches it
        std::vector<std::thread> threads;
        for (int s = 0; s < kSubmitters; ++s) {
            threads.emplace_back([&, s] {
                for (int i = 0; i < kSubmissions; ++i) {
                    lp.SubmitGraphics(dcbs[s].span(), {});
                    if (i % 50 == 49) {
                        lp.NotifySubmitDone();
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kCommands; ++i) {
                lp.SendCommand([&] { waited_runs.fetch_add(1); }, true);
                lp.SendCommand([&] { ++plain_runs; }, false);
            }
        });
        for (std::thread& t : threads) {
            t.join();
        }
        // One more waiting send runs after every plain one queued before it.
        lp.SendCommand([] {}, true);
        std::unique_lock lock{mutex};
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] {
            return lp.queued_submissions.load() == 0 && lp.idle.load() == 1;
        }));
        lock.unlock();
        for (int s = 0; s < kSubmitters; ++s) {
            EXPECT_EQ(ArenaWord64(0x8000 + 8 * s), static_cast<uint64_t>(kSubmissions)) << s;
        }
        EXPECT_EQ(waited_runs.load(), kCommands);
        lp.SendCommand([&] { EXPECT_EQ(plain_runs, kCommands); }, true);
    }
    Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle, &owner);
}

} // namespace
