/*
 * Keeps what the driver asks of its presenter in logs that a test can read or wait on. Calls to
 * register and prepare go through Note into one list of strings, while Present and SetHdr fill
 * lists of their own; one mutex guards all three lists. Note and Present also notify the condition
 * variable, on which the two Wait methods sleep for at most five seconds before they answer false.
 * Hold makes Present block after it has recorded its call.
 */
#pragma once
// A presenter stand-in for the VideoOut driver's tests: it records each call with the thread
// that made it, hands out fake frames told apart by their addresses, and can hold the present
// thread busy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "core/libraries/videoout/driver.h"

namespace VideoOutTest {

using namespace Libraries::VideoOut;

// Frames are only handed through; their addresses tell them apart.
inline Vulkan::Frame* FakeFrame(uintptr_t n) {
    // Never null, even for 0, which PrepareBlankFrame uses: 0 gives 0x1000 and 1 gives 0x1010. The
    // result must not be dereferenced.
    return reinterpret_cast<Vulkan::Frame*>(0x1000 + n * 0x10);
}

class RecordingPresenter : public FramePresenter {
public:
    void RegisterDisplayBuffer(const BufferAttributeGroup&, uint64_t address) override {
        Note("register " + std::to_string(address));
    }
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, uint64_t address) override {
        Note("prepare " + std::to_string(address) + " on " + CurrentThreadName());
        return FakeFrame(address);
    }
    Vulkan::Frame* PrepareBlankFrame(bool on_present_thread) override {
        Note(on_present_thread ? "blank on present thread" : "blank");
        return FakeFrame(0);
    }
    Vulkan::Frame* PrepareLastFrame() override { return nullptr; }
    void Present(Vulkan::Frame* frame, bool reusing, bool game_picture) override {
        std::unique_lock lock{mutex};
        // Recorded and announced before the wait below, so a test can see that a present has begun
        // while it is still held. The wait releases the mutex, so the other calls go on meanwhile.
        presents.push_back(
            {frame, reusing, game_picture, std::this_thread::get_id(), CurrentThreadName()});
        cv.notify_all();
        // A held presenter keeps the present thread busy.
        cv.wait(lock, [this] { return !held; });
    }
    // Hold(false) wakes a Present that is blocked; without it that thread would stay there for
    // good. Hold(true) stops the next Present, not one that has already returned.
    void Hold(bool on) {
        std::scoped_lock lock{mutex};
        held = on;
        cv.notify_all();
    }
    void SetHdr(bool hdr) override {
        std::scoped_lock lock{mutex};
        hdr_set.push_back(hdr);
    }
    bool HdrSupported() override { return hdr_supported; }
    void SetGamma(float value) override { gamma = value; }

    // Takes the mutex itself, so it must not be called with the mutex held.
    void Note(std::string call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
        cv.notify_all();
    }
    // Counts from the first present recorded, not from this call, and leaves out those without
    // game_picture: for true, false, true the count is 2.
    bool WaitGamePictures(size_t count) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, std::chrono::seconds(5), [&] {
            size_t game = 0;
            for (const auto& present : presents) {
                game += present.game_picture;
            }
            return game >= count;
        });
    }
    bool WaitPresents(size_t count) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, std::chrono::seconds(5),
                           [&] { return presents.size() >= count; });
    }

    // Present fills this by position, so the order of the fields matters.
    struct Shown {
        Vulkan::Frame* frame;
        bool reusing, game_picture;
        std::thread::id thread;
        std::string thread_name;
    };
    bool held = false;
    bool hdr_supported = false;
    float gamma = 1.0f;
    std::vector<bool> hdr_set;  // on the present thread
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<Shown> presents;
};

// The pitch equals the width, so rows have no padding.
inline BufferAttribute Attribute() {
    return BufferAttribute{.pixel_format = kPixelFormatA8B8G8R8Srgb,
                           .tiling_mode = kTilingModeLinear,
                           .width = 64,
                           .height = 36,
                           .pitch_in_pixel = 64};
}

} // namespace VideoOutTest
