// The driver's flips with a recording presenter, its vblank ticks driven by the test: pending
// counts, end-of-pipe counts, labels, Close and Open, the present thread on and off, the
// unregistered slot, and the vblank events read back through a real kernel event queue. Then
// the driver with its own vblank thread.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/driver_command_queue.h"
#include "runtime/settings/settings_store.h"
#include "tests/videoout/recording_presenter.h"

namespace {

using namespace VideoOutTest;

class VideoOutDriverTest : public testing::Test {
protected:
    void SetUp() override { Make(); }
    void Make() { Make(presenter); }
    void Make(FramePresenter& used) {
        driver.reset();
        driver = std::make_unique<VideoOutDriver>(1920, 1080, used, nullptr);
        ASSERT_EQ(driver->Open(nullptr), 1);
        port = driver->GetPort(1);
        const uint64_t addresses[2] = {0x100000000, 0x100400000};
        const BufferAttribute attribute = Attribute();
        testing::internal::CaptureStdout();
        ASSERT_EQ(driver->RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
        testing::internal::GetCapturedStdout();
    }
    // Waits until the command queue has prepared the submitted flips.
    bool WaitRequests(size_t count) {
        return driver->WaitQueuedRequests(count, std::chrono::seconds(5));
    }
    FlipStatus Status() {
        std::scoped_lock lock{port->flip_mutex};
        return port->flip_status;
    }

    RecordingPresenter presenter;
    std::unique_ptr<VideoOutDriver> driver;
    VideoOutPort* port = nullptr;
};

TEST_F(VideoOutDriverTest, RegistrationReachesThePresenter) {
    EXPECT_THAT(presenter.calls,
                testing::ElementsAre("register 4294967296", "register 4299161600"));
    EXPECT_EQ(driver->GetPort(0), nullptr);
    EXPECT_EQ(driver->GetPort(2), nullptr);
    EXPECT_EQ(driver->Open(nullptr), kErrorResourceBusy);
}

TEST_F(VideoOutDriverTest, SeventeenPendingFlipsRefuseABufferButNotABlank) {
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(driver->SubmitFlip(port, i % 2, i, false));
    }
    EXPECT_EQ(Status().flip_pending_num, 16);
    EXPECT_TRUE(driver->SubmitFlip(port, 0, 16, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(driver->SubmitFlip(port, 0, 17, false));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Flip queue is full"));
    EXPECT_EQ(Status().flip_pending_num, 17);
    EXPECT_TRUE(driver->SubmitFlip(port, -1, 18, false));
    EXPECT_EQ(Status().flip_pending_num, 18);
    ASSERT_TRUE(WaitRequests(18));
    // One flip per vblank, in submission order.
    driver->VblankStep(false);
    EXPECT_EQ(Status().flip_arg, 0);
    EXPECT_EQ(Status().flip_pending_num, 17);
    driver->VblankStep(false);
    EXPECT_EQ(Status().flip_arg, 1);
    EXPECT_EQ(Status().current_buffer, 1);
    EXPECT_GE(DriverFlipCounter(), 2u);
}

TEST_F(VideoOutDriverTest, EndOfPipeFlipsCountInTheQueueUntilFlipped) {
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 5, true));
    EXPECT_EQ(Status().gc_queue_num, 1);
    EXPECT_EQ(Status().flip_pending_num, 1);
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 6, false));
    EXPECT_EQ(Status().gc_queue_num, 1);
    EXPECT_EQ(Status().flip_pending_num, 2);
    ASSERT_TRUE(WaitRequests(2));
    driver->VblankStep(false);
    EXPECT_EQ(Status().gc_queue_num, 0);
    EXPECT_EQ(Status().flip_pending_num, 1);
    EXPECT_EQ(Status().count, 1u);
    driver->VblankStep(false);
    EXPECT_EQ(Status().flip_pending_num, 0);
    ASSERT_TRUE(presenter.WaitPresents(2));
    EXPECT_EQ(presenter.presents[0].frame, FakeFrame(0x100400000));
    EXPECT_TRUE(presenter.presents[0].game_picture);
    EXPECT_FALSE(presenter.presents[0].reusing);
}

// A presenter without a window presents in place: a flip wakes no present thread, and the
// game's flip still comes at its vblank with its picture shown.
TEST_F(VideoOutDriverTest, APresenterThatPresentsInPlaceWakesNoPresentThreadPerFlip) {
    struct InPlace : RecordingPresenter {
        bool PresentsInPlace() const override { return true; }
    };
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "present thread");
        InPlace in_place_presenter;
        RecordingPresenter& used = in_place ? in_place_presenter : presenter;
        presenter.presents.clear();
        Make(used);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(driver->SubmitFlip(port, frame % 2, frame + 1, true));
            driver->VblankStep(false);
            EXPECT_EQ(Status().count, static_cast<uint64_t>(frame + 1));
        }
        ASSERT_TRUE(used.WaitGamePictures(3));
        EXPECT_EQ(driver->PresentHandOvers(), in_place ? 0u : 3u);
        std::scoped_lock lock{used.mutex};
        EXPECT_EQ(used.presents[2].thread == std::this_thread::get_id(), in_place);
        driver.reset();
    }
}

TEST_F(VideoOutDriverTest, LabelsAreResetByTheNextFlipNotAfterABlank) {
    port->buffer_labels = {};
    port->buffer_labels[0] = port->buffer_labels[1] = 1;
    auto flip = [&](int32_t index) {
        const size_t before = driver->QueuedRequests();
        ASSERT_TRUE(driver->SubmitFlip(port, index, 0, false));
        ASSERT_TRUE(WaitRequests(before + 1));
        driver->VblankStep(false);
    };
    flip(0);
    EXPECT_EQ(port->buffer_labels[0], 1u);
    flip(1);
    EXPECT_EQ(port->buffer_labels[0], 0u);
    EXPECT_EQ(port->buffer_labels[1], 1u);
    flip(-1);
    EXPECT_EQ(port->buffer_labels[1], 0u);
    port->buffer_labels[0] = port->buffer_labels[1] = 1;
    flip(0);
    EXPECT_EQ(port->buffer_labels[0], 1u);
    EXPECT_EQ(port->buffer_labels[1], 1u);
}

// A game that waits for a flip's event and then submits its next flip of the buffer before that
// (its GPU work writes the buffer's label 1 again, and the end-of-pipe flip checks it) acts as
// soon as the event is out. The flip reset the previous buffer's label before that moment, so
// the game's new label stays.
TEST_F(VideoOutDriverTest, APreviousLabelIsResetBeforeTheGameSeesTheFlip) {
    port->buffer_labels[0] = port->buffer_labels[1] = 1;
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1, true));
    driver->VblankStep(false);
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 2, true));
    uint64_t label_when_seen = 99;
    driver->after_flip_events = [&] {
        std::scoped_lock lock{port->label_mutex};
        label_when_seen = port->buffer_labels[0];
        // The game's next frame of buffer 0 is already done.
        port->buffer_labels[0] = 1;
    };
    driver->VblankStep(false);
    driver->after_flip_events = nullptr;
    EXPECT_EQ(label_when_seen, 0u);
    EXPECT_EQ(port->buffer_labels[0], 1u) << "the flip undid the game's label";
    EXPECT_EQ(port->buffer_labels[1], 1u);
}

TEST_F(VideoOutDriverTest, AFlipOfAnUnregisteredSlotBecomesABlankPicture) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(driver->SubmitFlip(port, 5, 9, true));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Flip of unregistered buffer 5 shown as a blank picture"));
    // Unregistered after submission: the same.
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 10, true));
    ASSERT_EQ(driver->UnregisterBuffers(port, 0), 0);
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 11, true));
    driver->VblankStep(false);
    driver->VblankStep(false);
    driver->VblankStep(false);
    EXPECT_EQ(Status().flip_pending_num, 0);
    EXPECT_EQ(Status().gc_queue_num, 0);
    EXPECT_EQ(Status().count, 3u);
    EXPECT_EQ(Status().current_buffer, -1);
    EXPECT_EQ(Status().flip_arg, 11);
}

TEST_F(VideoOutDriverTest, CloseThenOpenKeepsTheResolutionAndTheHdrChoice) {
    port->hdr_output = true;
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 3, true));
    driver->VblankStep(false);
    port->flip_events.push_back(12345);
    driver->Close(1);
    EXPECT_FALSE(port->is_open);
    EXPECT_EQ(driver->Open(nullptr), 1);
    EXPECT_EQ(port->resolution.full_width, 1920);
    EXPECT_EQ(port->resolution.refresh_rate, 3u);
    EXPECT_FLOAT_EQ(port->resolution.screen_size_in_inch, 50.0f);
    EXPECT_TRUE(port->hdr_output);
    EXPECT_EQ(Status().flip_arg, -1);
    EXPECT_EQ(Status().current_buffer, -1);
    EXPECT_EQ(Status().count, 0u);
    EXPECT_EQ(port->buffer_slots[0].group_index, -1);
    EXPECT_EQ(port->buffer_slots[0].address_left, 0u);
    EXPECT_FALSE(port->groups[0].occupied);
    EXPECT_TRUE(port->flip_events.empty());
}

TEST_F(VideoOutDriverTest, AFlipQueuedBeforeCloseLeavesTheNewCountsAtZero) {
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 4, true));
    driver->Close(1);
    ASSERT_EQ(driver->Open(nullptr), 1);
    // Queued requests stay queued through Close; the status they counted in was reset.
    driver->VblankStep(false);
    EXPECT_EQ(Status().count, 1u);
    EXPECT_EQ(Status().flip_pending_num, 0);
    EXPECT_EQ(Status().gc_queue_num, 0);
}

// A presenter whose preparation waits until the test lets it go on: Close runs meanwhile.
class SlowPreparation : public RecordingPresenter {
public:
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, uint64_t address) override {
        {
            std::unique_lock lock{gate};
            entered = true;
            gate_cv.notify_all();
            gate_cv.wait(lock, [this] { return released; });
        }
        // What the real presenter reads after its slow part: the format decides the view.
        seen = group;
        return RecordingPresenter::PrepareFrame(group, address);
    }
    bool WaitEntered() {
        std::unique_lock lock{gate};
        return gate_cv.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
    }
    void Release() {
        std::scoped_lock lock{gate};
        released = true;
        gate_cv.notify_all();
    }
    BufferAttributeGroup seen{};

private:
    std::mutex gate;
    std::condition_variable gate_cv;
    bool entered = false;
    bool released = false;
};

// The game closes the port while a flip of its buffer is still being prepared (ordinary flips on
// the command queue, end-of-pipe flips on the interrupt's thread): the preparation keeps the
// group it started with, and the flip completes.
TEST(VideoOutDriverClose, CloseDuringAFlipsPreparationLeavesItsGroupIntact) {
    for (const bool eop : {false, true}) {
        SCOPED_TRACE(eop ? "end-of-pipe flip" : "ordinary flip");
        SlowPreparation presenter;
        VideoOutDriver driver(1920, 1080, presenter, nullptr);
        ASSERT_EQ(driver.Open(nullptr), 1);
        VideoOutPort* port = driver.GetPort(1);
        const uint64_t addresses[1] = {0x100000000};
        const BufferAttribute attribute = Attribute();
        testing::internal::CaptureStdout();
        ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 1, &attribute), 0);
        testing::internal::GetCapturedStdout();
        std::thread submitter([&] { EXPECT_TRUE(driver.SubmitFlip(port, 0, 7, eop)); });
        ASSERT_TRUE(presenter.WaitEntered());
        driver.Close(1);
        presenter.Release();
        submitter.join();
        ASSERT_TRUE(driver.WaitQueuedRequests(1, std::chrono::seconds(5)));
        ASSERT_EQ(driver.QueuedRequests(), 1u);
        EXPECT_TRUE(presenter.seen.occupied);
        EXPECT_EQ(presenter.seen.attrib.pixel_format, kPixelFormatA8B8G8R8Srgb);
        EXPECT_EQ(presenter.seen.attrib.width, 64u);
        driver.VblankStep(false);
        ASSERT_TRUE(presenter.WaitGamePictures(1));
        std::scoped_lock lock{port->flip_mutex};
        EXPECT_EQ(port->flip_status.count, 1u);
        EXPECT_EQ(port->flip_status.flip_arg, 7);
    }
}

TEST_F(VideoOutDriverTest, BlankPicturesOnlyWhileThePortIsClosed) {
    driver->VblankStep(true);
    driver->Close(1);
    driver->VblankStep(true);
    ASSERT_TRUE(presenter.WaitPresents(1));
    driver->VblankStep(false);
    {
        std::scoped_lock lock{presenter.mutex};
        EXPECT_EQ(presenter.presents.size(), 1u);
        EXPECT_FALSE(presenter.presents[0].game_picture);
    }
}

// At 30 frames per second a tick that may not flip shows nothing new: with the port closed and
// flips still queued, no blank picture comes before or between them. (In the presenter such a
// blank would wait on the present thread for a frame that only the queued flips give back.)
TEST_F(VideoOutDriverTest, AtThirtyFramesPerSecondNoBlankComesBetweenAClosedPortsFlips) {
    GetSettingsStore().frame_rate = 30;
    driver->Close(1);
    driver->VblankStep(false);  // nothing queued yet: the next tick is an odd one
    // End-of-pipe flips that still come after Close: their slots are free, so blank frames.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1, true));
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 2, true));
    testing::internal::GetCapturedStderr();
    for (int tick = 0; tick < 4; ++tick) {
        driver->VblankStep(true);
    }
    GetSettingsStore().frame_rate = 60;
    ASSERT_TRUE(presenter.WaitGamePictures(2));
    std::scoped_lock lock{presenter.mutex};
    ASSERT_GE(presenter.presents.size(), 2u);
    EXPECT_TRUE(presenter.presents[0].game_picture) << "a blank before the queued flips";
    EXPECT_TRUE(presenter.presents[1].game_picture) << "a blank between the queued flips";
}

// Without the present thread a flip is reported only once its picture is presented. A present
// that takes long (here held) must not stop the vblank ticks and their events meanwhile, nor let
// a second flip overtake the first.
TEST_F(VideoOutDriverTest, WithoutThePresentThreadASlowPresentHoldsTheFlipNotTheVblanks) {
    setenv("DUSKREND_PRESENT_THREAD", "0", 1);
    Make();
    unsetenv("DUSKREND_PRESENT_THREAD");
    EXPECT_FALSE(driver->PresentThreadEnabled());
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1, true));
    ASSERT_TRUE(driver->SubmitFlip(port, 1, 2, true));
    presenter.Hold(true);
    std::thread vblanks([&] {
        for (int tick = 0; tick < 4; ++tick) {
            driver->VblankStep(false);
        }
    });
    bool ticked = false;
    {
        std::unique_lock lock{port->label_mutex};
        ticked = port->vblank_cv.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return port->vblank_status.count >= 4; });
    }
    EXPECT_TRUE(ticked) << "a slow present stopped the vblanks";
    EXPECT_TRUE(presenter.WaitPresents(1));
    EXPECT_EQ(Status().count, 0u) << "reported before its picture was presented";
    EXPECT_EQ(driver->QueuedRequests(), 1u) << "the second flip overtook the first";
    presenter.Hold(false);
    vblanks.join();
    ASSERT_TRUE(presenter.WaitGamePictures(1));
    ASSERT_TRUE(driver->WaitFlipCount(1, std::chrono::seconds(5)));
    EXPECT_EQ(Status().count, 1u);
    EXPECT_EQ(Status().flip_arg, 1);
    driver->VblankStep(false);
    ASSERT_TRUE(presenter.WaitGamePictures(2));
}

TEST_F(VideoOutDriverTest, VblankEventsCarryTheCountThroughARealEventQueue) {
    auto queue = Libraries::Kernel::CreateEventQueue("vblank test");
    Libraries::Kernel::KernelEvent event;
    event.record.ident = 7;
    event.record.filter = -13;
    event.record.flags = Libraries::Kernel::EV_CLEAR;
    ASSERT_TRUE(queue->AddEvent(std::move(event)));
    port->vblank_events.push_back(static_cast<uint64_t>(queue->Handle()));
    // The driver hands 7, then 0x10007 (the count before the tick above the ident); the queue
    // keeps the bits above 16 and packs its own trigger count and time-stamp bits below.
    for (const uint64_t count : {0u, 1u}) {
        driver->VblankStep(false);
        Libraries::Kernel::GuestEventRecord out{};
        ASSERT_EQ(queue->WaitForEvents(&out, 1, 0), 1);
        EXPECT_EQ(uint64_t(out.data) >> 16, count);
        EXPECT_GE((uint64_t(out.data) >> 12) & 0xF, 1u);
    }
    EXPECT_EQ(port->vblank_status.count, 2u);
    Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(queue->Handle()));
}

TEST_F(VideoOutDriverTest, AtThirtyFramesPerSecondFlipsTakeOnlyEvenVblanks) {
    GetSettingsStore().frame_rate = 30;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(driver->SubmitFlip(port, i % 2, i, true));
    }
    std::vector<uint64_t> counts;
    for (int tick = 0; tick < 6; ++tick) {
        const uint64_t vblank = port->vblank_status.count;
        const uint64_t before = Status().count;
        driver->VblankStep(false);
        if (Status().count != before) {
            counts.push_back(vblank);
        }
    }
    GetSettingsStore().frame_rate = 60;
    EXPECT_THAT(counts, testing::ElementsAre(0u, 2u, 4u));
}

TEST_F(VideoOutDriverTest, ABusyPresentThreadDropsFillersButNeverAGameFlip) {
    ASSERT_TRUE(driver->PresentThreadEnabled());
    driver->Close(1);
    presenter.Hold(true);
    driver->DrawBlankFrame();
    ASSERT_TRUE(presenter.WaitPresents(1));
    driver->DrawBlankFrame();
    driver->DrawLastFrame();
    ASSERT_EQ(driver->Open(nullptr), 1);
    const uint64_t addresses[1] = {0x100000000};
    const BufferAttribute attribute = Attribute();
    testing::internal::CaptureStdout();
    ASSERT_EQ(driver->RegisterBuffers(port, 0, addresses, 1, &attribute), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 1, true));
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 2, true));
    driver->VblankStep(false);
    driver->VblankStep(false);
    presenter.Hold(false);
    ASSERT_TRUE(presenter.WaitPresents(3));
    std::scoped_lock lock{presenter.mutex};
    ASSERT_EQ(presenter.presents.size(), 3u);
    EXPECT_FALSE(presenter.presents[0].game_picture);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(presenter.presents[i].thread_name, "duskrend:Present");
        EXPECT_EQ(presenter.presents[i].game_picture, i > 0);
    }
}

// The driver's own vblank thread at 1000 Hz, paced by the timer.
const VblankSources& FastVblank() {
    static const VblankSources sources{.vblank_hz = ReadVblankOverride("1000"),
                                       .frame_rate = [] { return 60; },
                                       .vsync = [] { return false; },
                                       .wait_display_vblank = [] { return false; }};
    return sources;
}

TEST(VideoOutDriverThreads, TheVblankThreadFlipsAndPresentsOnTheRightThreads) {
    const struct {
        const char* present_thread_env;
        const char* present_thread;
    } rows[] = {
        {nullptr, "duskrend:Present"},
        // Without it the flips are reported after their presents, which still run there: a
        // present on the vblank thread would stop the ticks while it blocks.
        {"0", "duskrend:Present"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.present_thread);
        if (row.present_thread_env) {
            setenv("DUSKREND_PRESENT_THREAD", row.present_thread_env, 1);
        }
        RecordingPresenter presenter;
        testing::internal::CaptureStdout();
        {
            VideoOutDriver driver(1920, 1080, presenter, &FastVblank());
            unsetenv("DUSKREND_PRESENT_THREAD");
            ASSERT_EQ(driver.Open(nullptr), 1);
            VideoOutPort* port = driver.GetPort(1);
            const uint64_t addresses[2] = {0x100000000, 0x100400000};
            const BufferAttribute attribute = Attribute();
            ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
            for (int i = 0; i < 6; ++i) {
                ASSERT_TRUE(driver.SubmitFlip(port, i % 2, i, false));
            }
            ASSERT_TRUE(presenter.WaitGamePictures(6));
            std::unique_lock lock{port->label_mutex};
            const uint64_t seen = port->vblank_status.count;
            ASSERT_TRUE(port->vblank_cv.wait_for(lock, std::chrono::seconds(5), [&] {
                return port->vblank_status.count > seen;
            }));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, testing::HasSubstr("VideoOut: vblank 1000.000 Hz"));
        EXPECT_THAT(out, testing::HasSubstr("WARNING: DUSKREND_VBLANK_HZ=1000 overrides"));
        std::scoped_lock lock{presenter.mutex};
        // One picture per flip, in order; a filler may come only before the port opened.
        std::vector<Vulkan::Frame*> shown;
        for (const auto& present : presenter.presents) {
            EXPECT_EQ(present.thread_name, row.present_thread);
            if (present.game_picture) {
                shown.push_back(present.frame);
            } else {
                EXPECT_TRUE(shown.empty());
            }
        }
        ASSERT_EQ(shown.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(shown[i], FakeFrame(i % 2 ? 0x100400000 : 0x100000000));
        }
    }
}

TEST(VideoOutDriverThreads, CloseAndOpenWhileTheVblankThreadFlipsAndTicks) {
    RecordingPresenter presenter;
    auto queue = Libraries::Kernel::CreateEventQueue("close test");
    const auto handle = static_cast<uint64_t>(queue->Handle());
    testing::internal::CaptureStdout();
    {
        VideoOutDriver driver(1920, 1080, presenter, &FastVblank());
        VideoOutPort* port = driver.GetPort(1);
        const uint64_t addresses[2] = {0x100000000, 0x100400000};
        const BufferAttribute attribute = Attribute();
        for (int round = 0; round < 20; ++round) {
            ASSERT_EQ(driver.Open(nullptr), 1);
            for (const auto& [ident, events, mutex] :
                 {std::tuple{6, &port->flip_events, &port->flip_mutex},
                  std::tuple{7, &port->vblank_events, &port->label_mutex}}) {
                Libraries::Kernel::KernelEvent event;
                event.record.ident = static_cast<uint64_t>(ident);
                event.record.filter = -13;
                event.record.flags = Libraries::Kernel::EV_CLEAR;
                queue->AddEvent(std::move(event));
                std::scoped_lock lock{*mutex};
                events->push_back(handle);
            }
            ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(driver.SubmitFlip(port, i % 2, i, true));
            }
            // As a game does, it closes once its flips are done (slots are not locked); the
            // vblank thread goes on ticking and signalling meanwhile.
            ASSERT_TRUE(driver.WaitFlipCount(3, std::chrono::seconds(5)));
            driver.Close(1);
        }
        std::scoped_lock lock{port->flip_mutex};
        EXPECT_TRUE(port->flip_events.empty());
    }
    testing::internal::GetCapturedStdout();
    Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(handle));
}

} // namespace

// A flip waits on the command queue behind other work while the game's driver is destroyed: it
// must not be prepared by a driver that no longer exists.
TEST(VideoOutDriverLifetime, AFlipStillQueuedWhenTheDriverGoesDoesNothing) {
    RecordingPresenter presenter;
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    bool drained = false;
    // Holds the queue thread until the driver is gone.
    SendOnDriverQueue([&] {
        std::unique_lock lock{mutex};
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return holding; });
    }
    {
        auto driver = std::make_unique<VideoOutDriver>(1920, 1080, presenter, nullptr);
        ASSERT_EQ(driver->Open(nullptr), 1);
        VideoOutPort* port = driver->GetPort(1);
        const uint64_t addresses[1] = {0x100000000};
        const BufferAttribute attribute = Attribute();
        testing::internal::CaptureStdout();
        ASSERT_EQ(driver->RegisterBuffers(port, 0, addresses, 1, &attribute), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(driver->SubmitFlip(port, 0, 7, false));
        ASSERT_TRUE(driver->SubmitFlip(port, -1, 8, false));
    }
    const auto presenter_calls = [&] {
        std::scoped_lock calls_lock{presenter.mutex};
        return presenter.calls.size();
    };
    const size_t calls_at_destruction = presenter_calls();
    {
        std::scoped_lock lock{mutex};
        release = true;
    }
    cv.notify_all();
    SendOnDriverQueue([&] {
        std::scoped_lock lock{mutex};
        drained = true;
        cv.notify_all();
    });
    std::unique_lock lock{mutex};
    cv.wait(lock, [&] { return drained; });
    lock.unlock();
    EXPECT_EQ(presenter_calls(), calls_at_destruction);
}
