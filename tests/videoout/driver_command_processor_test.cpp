// The driver with the real command processor: ordinary flips are prepared on its thread, and
// GPU work that waits on a display buffer's label goes on when a flip releases the buffer.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pm4_writer.h"
#include "tests/videoout/recording_presenter.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace VideoOutTest;

TEST(VideoOutDriverThreads, TheCommandProcessorPreparesFlipsAndWaitsOnTheLabels) {
    RecordingPresenter presenter;
    {
        AmdGpu::Liverpool command_processor;
        VideoOutDriver driver(1920, 1080, presenter, nullptr, &command_processor);
        ASSERT_EQ(driver.Open(nullptr), 1);
        VideoOutPort* port = driver.GetPort(1);
        // The label block is what the command processor may read, write and wait on.
        EXPECT_TRUE(command_processor.IsGuestRangeMapped(
            reinterpret_cast<uint64_t>(&port->buffer_labels[0]), 16 * 8));
        const uint64_t addresses[2] = {0x100000000, 0x100400000};
        const BufferAttribute attribute = Attribute();
        testing::internal::CaptureStdout();
        ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
        testing::internal::GetCapturedStdout();
        port->buffer_labels[0] = 1;
        ASSERT_TRUE(driver.SubmitFlip(port, 0, 1, false));
        ASSERT_TRUE(driver.SubmitFlip(port, 1, 2, false));
        ASSERT_TRUE(driver.WaitQueuedRequests(2, std::chrono::seconds(5)));
        // GPU work that waits until buffer 0 is free again, then marks label 15.
        TestSupport::Pm4Writer dcb;
        dcb.WaitMemory(reinterpret_cast<uint64_t>(&port->buffer_labels[0]), 3, 0);
        dcb.WriteData(reinterpret_cast<uint64_t>(&port->buffer_labels[15]), {7, 0});
        command_processor.SubmitGraphics(dcb.words, {});
        driver.VblankStep(false);
        // Buffer 0 is on screen: the work still waits.
        EXPECT_EQ(std::atomic_ref{port->buffer_labels[15]}.load(), 0u);
        driver.VblankStep(false);  // buffer 1 shown: buffer 0's label returns to 0
        const auto marked = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::atomic_ref{port->buffer_labels[15]}.load() != 7 &&
               std::chrono::steady_clock::now() < marked) {
            std::this_thread::yield();
        }
        EXPECT_EQ(std::atomic_ref{port->buffer_labels[15]}.load(), 7u);
    }
    std::scoped_lock lock{presenter.mutex};
    EXPECT_THAT(presenter.calls,
                testing::Contains("prepare 4294967296 on Vexel:GpuCommandProcessor"));
}

} // namespace
