// GPU events under ThreadSanitizer: end-of-pipe and compute interrupts signalled from a stand-in
// for the command-processor thread and from the copy pool's callbacks, while game threads add and
// delete GPU events and create and delete their queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/interrupt_table.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"

namespace {

namespace G = Libraries::GnmDriver;
namespace K = Libraries::Kernel;
using Platform::InterruptId;

TEST(GnmEventQueueThreads, SignalsMeetAddsDeletesAndQueueDeletion) {
    constexpr int kGameThreads = 3;
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> signals{0};

    std::thread command_processor([&] {
        while (!done.load()) {
            Platform::InterruptTable::Instance().Signal(InterruptId::GfxEop);
            Platform::InterruptTable::Instance().Signal(InterruptId::Compute2RelMem);
            signals.fetch_add(1);
        }
    });
    std::thread copy_pool_feeder([&] {
        while (!done.load()) {
            DuskRendCopy::RunAfterPendingCopies([&signals] {
                Platform::InterruptTable::Instance().Signal(InterruptId::GfxEop);
                signals.fetch_add(1);
            });
        }
        DuskRendCopy::WaitIdle();
    });

    std::atomic<uint64_t> delivered{0};
    std::vector<std::thread> game;
    for (int t = 0; t < kGameThreads; ++t) {
        game.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const auto queue = K::CreateEventQueue("gnm tsan");
                const int64_t handle = queue->Handle();
                EXPECT_EQ(G::sceGnmAddEqEvent(handle, 64, reinterpret_cast<void*>(uintptr_t(t))), 0);
                EXPECT_EQ(G::sceGnmAddEqEvent(handle, 2, nullptr), 0);
                K::GuestEventRecord events[4];
                const int32_t count = queue->WaitForEvents(events, 4, 0);
                for (int32_t i = 0; i < count; ++i) {
                    delivered.fetch_add(G::sceGnmGetEqEventType(&events[i]) != 0);
                }
                // Half the queues go with their registrations still in place.
                if (round % 2 == 0) {
                    EXPECT_EQ(G::sceGnmDeleteEqEvent(handle, 64), 0);
                    EXPECT_EQ(G::sceGnmDeleteEqEvent(handle, 2), 0);
                }
                EXPECT_TRUE(K::DeleteEventQueueHandle(static_cast<int32_t>(handle)));
            }
        });
    }
    for (std::thread& thread : game) {
        thread.join();
    }
    done.store(true);
    command_processor.join();
    copy_pool_feeder.join();
    EXPECT_GT(signals.load(), 0u);
    // After every queue is gone a signal touches none of them.
    Platform::InterruptTable::Instance().Signal(InterruptId::GfxEop);
}

} // namespace
