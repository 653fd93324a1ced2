// Draw threads ask IsDisplayBuffer without a lock while the game's thread registers buffers:
// a buffer once seen stays seen, and every registered buffer is eventually seen, below and
// beyond the 16 lock-free slots.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"

namespace {

TEST(FrameCaptureRegistryRace, ReadersSeeRegistrationsAsTheyComplete) {
    for (const uint64_t count : {16u, 40u}) {
        SCOPED_TRACE(count);
        FrameCapture::ResetForTesting(true);
        std::atomic<bool> failed{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                uint64_t seen = 0;  // buffers 1..seen are known to be registered
                while (seen < count && std::chrono::steady_clock::now() < deadline) {
                    for (uint64_t i = 1; i <= seen; ++i) {
                        if (!FrameCapture::IsDisplayBuffer(i * 0x100000)) {
                            failed = true;
                        }
                    }
                    if (FrameCapture::IsDisplayBuffer((seen + 1) * 0x100000)) {
                        ++seen;
                    }
                    if (FrameCapture::IsDisplayBuffer(0xdead0000)) {
                        failed = true;
                    }
                }
                if (seen < count) {
                    failed = true;
                }
            });
        }
        for (uint64_t i = 1; i <= count; ++i) {
            FrameCapture::RegisterDisplayBuffer(i * 0x100000);
            std::this_thread::yield();
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        EXPECT_FALSE(failed.load());
    }
}

} // namespace
