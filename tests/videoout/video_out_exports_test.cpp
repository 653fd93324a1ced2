// libSceVideoOut's exports called directly, over the process-wide driver with a recording
// presenter and no vblank thread (the tests tick): registration and NIDs, handle and pointer
// refusals, flips and their index checks, the end-of-pipe handler, output modes, gamma, and the
// events through a real kernel event queue.
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver_command_queue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/interrupt_table.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/support/export_nids.h"
#include "tests/videoout/recording_presenter.h"

namespace {

using namespace VideoOutTest;
using testing::HasSubstr;

// Counts the calls of the hook that SetUp installs. SetUp puts it back to zero before each test,
// so a test may compare it with an exact number of submits.
int g_flip_hook_calls = 0;
void CountFlipHook() {
    ++g_flip_hook_calls;
}

// Replaces the stored game info with one that is zero but for the title and this attribute. The
// store is shared by the whole process and outlives a test, which is why SetUp stores 0 again and
// why GammaOutputModeAndCapability stores its own value before each call that depends on it.
void StoreGameAttribute(uint32_t attribute) {
    duskrend_gpu_start_params params{};
    std::snprintf(params.title_id, sizeof(params.title_id), "TEST00000");
    params.attribute = attribute;
    duskrend_gpu_store_game_info(&params);
}

class VideoOutExportsTest : public testing::Test {
protected:
    // The symbol registry is emptied before RegisterLib so that the first test counts the records
    // of one registration, not those of every test that ran before it in the process.
    void SetUp() override {
        hle_registry_reset_for_testing();
        RegisterLib(nullptr, presenter, nullptr, nullptr);
        SetFlipHookForTesting(CountFlipHook);
        g_flip_hook_calls = 0;
        StoreGameAttribute(0);
    }
    void TearDown() override {
        // Flips still on the driver's queue hold this driver's address, which the next test's
        // driver may take after this one is deleted: they run before the test ends.
        std::promise<void> drained;
        // Works as a fence: the lambda goes onto the same queue as the flips, and the wait blocks
        // until it has run. The promise is captured by reference, so the wait has to stay in this
        // function.
        Libraries::VideoOut::SendOnDriverQueue([&drained] { drained.set_value(); });
        drained.get_future().wait();
        SetFlipHookForTesting(nullptr);
    }

    // Opens the port as handle 1 and puts two buffers into slots 0 and 1, leaving slots 2 to 15
    // free. The result is the group index, 0 on a freshly opened port, and the tests assert on
    // that. Standard output is captured and dropped here; GoogleTest allows one such capture at a
    // time, so a caller must not have its own open around this call.
    int32_t OpenAndRegister() {
        EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
        const uint64_t addresses[2] = {0x100000000, 0x100400000};
        const BufferAttribute attribute = Attribute();
        testing::internal::CaptureStdout();
        const int32_t group = sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attribute);
        testing::internal::GetCapturedStdout();
        return group;
    }
    // Asks the driver again on each call instead of keeping the pointer: after a second
    // RegisterLib, Driver() is another object and an earlier port pointer would belong to the
    // replaced one.
    VideoOutPort* Port() { return Driver()->GetPort(1); }

    // The process-wide driver is never destroyed and may still run a queued flip after the
    // test: its presenter must outlive it too.
    RecordingPresenter& presenter = *new RecordingPresenter;
};

TEST_F(VideoOutExportsTest, ThirtyRecordsUnderTheirNids) {
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 30u);
    // The map goes from export name to the NID that the script computes, so the expected values
    // come from outside the C++ tables they check.
    const std::map<std::string, std::string> hashed =
        ScriptExportNids(PYTHON3, EXPORT_NIDS_SCRIPT, VIDEOOUT_EXPORTS_TABLE);
    ASSERT_EQ(hashed.size(), 27u) << "the Python check did not run";
    // Rows whose NID is not the hash of the name: second NIDs of a function, and our names.
    const std::set<std::string> not_hashed = {"8XGijEoThE0", "Ek+VR4lcJQI", "d1AjT2uZJn0",
                                              "U2JJtSqNKZI", "rWUTcKdkUzQ", "Mt4QHHkxkOc",
                                              "-Ozn0F1AFRg", "oNOQn3knW6s", "IOdgHlCGU-k"};
    std::set<std::string> hashed_nids;
    for (const auto& [name, nid] : hashed) {
        hashed_nids.insert(nid);
    }
    for (size_t i = 0; i < duskrend_gpu_hle_symbol_count(); ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        EXPECT_EQ(symbol->library, "libSceVideoOut");
        EXPECT_EQ(symbol->module, "libSceVideoOut");
        // Checked in one direction only: a record's NID must be in one of the two sets, but an
        // entry that no record uses goes unnoticed. The 27 names and 9 exceptions make 36 entries
        // for 30 records, so they cannot match one to one. A new export needs a row in the
        // script's table or an entry in not_hashed, and the two counts above changed.
        EXPECT_NE(hashed_nids.count(symbol->nid) + not_hashed.count(symbol->nid), 0u)
            << symbol->nid;
    }
    // The loop only proves that these NIDs are known. The lookups prove that they lead to the
    // intended functions, by comparing addresses.
    EXPECT_EQ(hle_registry_lookup("8XGijEoThE0"),
              reinterpret_cast<void*>(&sceVideoOutGetResolutionStatus));
    EXPECT_EQ(hle_registry_lookup("Ek+VR4lcJQI"),
              reinterpret_cast<void*>(&sceVideoOutAddVblankEvent));
}

TEST_F(VideoOutExportsTest, HandleTwoAndAClosedPort) {
    // Lambdas without captures convert to plain function pointers, so exports with different
    // parameters fit in one column. The rows that take a pointer for their result or settings pass
    // a valid one, because a null may be refused before the handle is looked at and would hide the
    // code under test.
    const struct {
        const char* name;
        int32_t (*call)(int32_t handle);
        bool needs_open;
    } rows[] = {
        {"RegisterBuffers",
         [](int32_t h) {
             const uint64_t a = 0x100000000;
             const BufferAttribute at = Attribute();
             return sceVideoOutRegisterBuffers(h, 0, &a, 1, &at);
         },
         true},
        {"UnregisterBuffers", [](int32_t h) { return sceVideoOutUnregisterBuffers(h, 0); }, true},
        {"ChangeGroupAttribute",
         [](int32_t h) {
             const BufferAttribute at = Attribute();
             return ChangeGroupAttribute(h, 0, &at);
         },
         true},
        {"GetResolutionStatus",
         [](int32_t h) {
             ResolutionStatus r{};
             return sceVideoOutGetResolutionStatus(h, &r);
         },
         true},
        {"SubmitFlip", [](int32_t h) { return sceVideoOutSubmitFlip(h, -1, 1, 0); }, false},
        {"SubmitEopFlip",
         [](int32_t h) { return sceVideoOutSubmitEopFlip(h, 0xFFFFFFFF, 1, 0, nullptr); },
         false},
        {"GetFlipStatus",
         [](int32_t h) {
             FlipStatus f{};
             return sceVideoOutGetFlipStatus(h, &f);
         },
         false},
        {"GetVblankStatus",
         [](int32_t h) {
             VblankStatus v{};
             return sceVideoOutGetVblankStatus(h, &v);
         },
         false},
        {"GetBufferLabelAddress",
         [](int32_t h) {
             uintptr_t l = 0;
             return sceVideoOutGetBufferLabelAddress(h, &l);
         },
         false},
        {"AddFlipEvent", [](int32_t h) { return sceVideoOutAddFlipEvent(1, h, nullptr); }, false},
        {"AddVblankEvent", [](int32_t h) { return sceVideoOutAddVblankEvent(1, h, nullptr); },
         false},
        {"RemoveFlipEvent", [](int32_t h) { return RemoveFlipEvent(1, h); }, false},
        {"RemoveVblankEvent", [](int32_t h) { return RemoveVblankEvent(1, h); }, false},
        {"ConfigureOutputMode",
         [](int32_t h) {
             uint8_t m[16] = {};
             // The value that the "any" row of GammaOutputModeAndCapability gets accepted, so the
             // mode gives no reason for a refusal here.
             m[6] = 0xFF;
             return sceVideoOutConfigureOutputMode_(h, 0, m, nullptr);
         },
         false},
        {"AdjustColor",
         [](int32_t h) {
             const float g = 1.0f;
             return sceVideoOutAdjustColor_(h, &g);
         },
         false},
    };
    // The rows run in order on one driver whose port is never opened. Each is called with handle 2
    // and then handle 1, so the table makes two plain and two end-of-pipe submits in all. The hook
    // count of 2 at the end is used up by the plain ones, which leaves none for the end-of-pipe
    // submits.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(2), kErrorInvalidHandle);
        // Handle 1 while the port is closed: refused only by those that need it open.
        const int32_t closed = row.call(1);
        // Compares two booleans, so a row fails in either direction: a call that needs an open
        // port but accepts a closed one, or the reverse. Any other error code counts as "not
        // refused for its handle", so a row marked false may still fail for another reason, and
        // the message shows the code in hex.
        EXPECT_EQ(closed == kErrorInvalidHandle, row.needs_open) << std::hex << closed;
    }
    // Kept out of the table because the table also calls its entries with handle 1, and nothing in
    // this test ticks the vblank that such a wait would need.
    EXPECT_EQ(sceVideoOutWaitVblank(2), kErrorInvalidHandle);
    // The accepted end-of-pipe flip's handler waits in the process-wide interrupt table.
    Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
    // The game's per-flip patches ran for both submits, the refused one too.
    EXPECT_EQ(g_flip_hook_calls, 2);
}

TEST_F(VideoOutExportsTest, OpenTwiceThenCloseAndOpenAgain) {
    // A non-zero third argument is refused with a code, and the refusal leaves the port closed:
    // the next open succeeds. A non-zero second argument stops the process instead, as
    // EndOfPipeStops shows.
    EXPECT_EQ(sceVideoOutOpen(255, 0, 1, nullptr), kErrorInvalidValue);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    // The port has one owner at a time. The second open gets the busy code until sceVideoOutClose
    // gives the port back, after which the same handle 1 is handed out again.
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), kErrorResourceBusy);
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
}

TEST_F(VideoOutExportsTest, NullPointersAreRefusedOrLeftUnwritten) {
    ASSERT_EQ(OpenAndRegister(), 0);
    const BufferAttribute attribute = Attribute();
    // Checked before the handle.
    EXPECT_EQ(sceVideoOutRegisterBuffers(2, 2, nullptr, 1, &attribute), kErrorInvalidAddress);
    const uint64_t address = 0x100800000;
    // Slot 2 is free and the handle is open, so the null attribute is the only thing wrong with
    // this call.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 2, &address, 1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(ChangeGroupAttribute(1, 0, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo_(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, nullptr, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma_(nullptr, 1.0f), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutAdjustColor_(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetFlipStatus(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetVblankStatus(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, nullptr), kErrorInvalidAddress);
    EXPECT_EQ(VideoOutEventId(nullptr), kErrorInvalidAddress);
    EXPECT_EQ(VideoOutEventCount(nullptr), kErrorInvalidAddress);
    // The filter is the one that the event functions accept (see EventIdsAndFilters), so the
    // refusal below comes from the null output pointer and not from the event.
    GuestEventRecord event{.filter = -13};
    EXPECT_EQ(VideoOutEventData(&event, nullptr), kErrorInvalidAddress);
    // These two return nothing, so there is no code to compare: the check is that they come back
    // without writing through the null.
    sceVideoOutSetBufferAttribute(nullptr, kPixelFormatA8R8G8B8Srgb, 0, 0, 1, 1, 1);
    sceVideoOutModeSetAny_(nullptr, 16);
    // Slot 2 is where both refused registrations above would have started; -1 shows that neither
    // claimed it.
    EXPECT_EQ(Port()->buffer_slots[2].group_index, -1);
}

TEST_F(VideoOutExportsTest, RecordsTheGameReadsBack) {
    ASSERT_EQ(OpenAndRegister(), 0);
    ResolutionStatus resolution{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), 0);
    EXPECT_GT(resolution.full_width, 0);
    EXPECT_EQ(resolution.refresh_rate, 3u);
    uintptr_t labels = 0;
    // Success returns 16 here, not 0, so a caller cannot test the result against 0. The address is
    // that of the port's own label array, not of a copy, so what is written through it is what the
    // port holds.
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    EXPECT_EQ(labels, reinterpret_cast<uintptr_t>(Port()->buffer_labels.data()));
    BufferAttribute attribute;
    // Filled with a pattern first, so a field that the function fails to write shows up as 0xAB
    // bytes instead of passing as a lucky zero.
    std::memset(&attribute, 0xAB, sizeof(attribute));
    sceVideoOutSetBufferAttribute(&attribute, kPixelFormatA2R10G10B10, 1, 0, 1280, 720, 1344);
    EXPECT_EQ(attribute.pixel_format, kPixelFormatA2R10G10B10);
    EXPECT_EQ(attribute.pitch_in_pixel, 1344u);
    // The OR of the three fields is zero only if each of them is, so one check covers them all.
    EXPECT_EQ(attribute.option | attribute.reserved0 | attribute.reserved1, 0u);
    uint8_t mode[12];
    // The first four bytes take the size and the rest become 0xFF. With 12 bytes that is indexes 4
    // to 11, and both ends of that range are checked below.
    sceVideoOutModeSetAny_(mode, sizeof(mode));
    uint32_t size;
    std::memcpy(&size, mode, 4);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(mode[4], 0xFF);
    EXPECT_EQ(mode[11], 0xFF);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 1), 0);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 1), 0);
    // Two identical calls but one line: setting the rate it already has prints nothing. The line
    // counts vblanks per flip, one more than the rate, so rate 1 reads as 2.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "VideoOut: game set flip rate 1 (a flip every 2 vblank(s))\n");
}

TEST_F(VideoOutExportsTest, FlipIndexesAndTheQueueLimit) {
    ASSERT_EQ(OpenAndRegister(), 0);
    // Three different reasons for the same code: 16 is past the last slot, -2 is below the blank
    // index -1, and 5 is a valid slot in which no buffer was registered. The accepted rows are the
    // blank flip and the two registered slots.
    const struct {
        int32_t index;
        int32_t result;
    } rows[] = {{16, kErrorInvalidIndex}, {-2, kErrorInvalidIndex}, {5, kErrorInvalidIndex},
                {-1, 0},                  {0, 0},                   {1, 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(sceVideoOutSubmitFlip(1, row.index, 1, 0), row.result) << row.index;
    }
    // One call per submit, the three refused ones included, so the hook runs whatever the index
    // check decides.
    EXPECT_EQ(g_flip_hook_calls, 6);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 3);
    // Nothing ticks here, so accepted flips stay pending. Three are waiting already and i = 3 to
    // 16 adds 14, which makes 17, one of them the blank flip. The next flip with a buffer is
    // refused as queue full, while a blank flip is still taken in that same state.
    for (int i = 3; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0);
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 17), kErrorFlipQueueFull);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 18), 0);
}

TEST_F(VideoOutExportsTest, GammaOutputModeAndCapability) {
    // Both ends of the range 0.1 to 2.0 are accepted, and the nearest value tried outside each end
    // is refused.
    const struct {
        float gamma;
        int32_t result;
    } gammas[] = {{0.1f, 0}, {2.0f, 0}, {0.09f, kErrorInvalidValue}, {2.01f, kErrorInvalidValue}};
    for (const auto& row : gammas) {
        // Starts at a value that no accepted gamma can have, so the check below also proves that a
        // refused call leaves the settings alone.
        float settings = -1.0f;
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma_(&settings, row.gamma), row.result)
            << row.gamma;
        EXPECT_EQ(settings, row.result == 0 ? row.gamma : -1.0f);
    }
    const float gamma = 1.5f;
    EXPECT_EQ(sceVideoOutAdjustColor_(1, &gamma), 0);
    // The presenter has the new gamma as soon as the call returns; no flip or vblank is needed to
    // carry it over.
    EXPECT_EQ(presenter.gamma, 1.5f);

    // The order of these rows matters, because hdr_output stays on the port from one row to the
    // next. The first and fifth rows make the same request with the same attribute but end
    // differently: the first starts with HDR off and stays SDR, the fifth finds HDR switched on by
    // the second row and keeps it. The two refused rows between them expect true only because of
    // that second row.
    const struct {
        const char* name;
        uint32_t attribute;
        uint8_t colour_mode;
        uint32_t reserved;
        int32_t result;
        bool hdr;
        const char* line;
    } modes[] = {
        {"HDR asked, game without HDR", 0, 0x0C, 0, 0, false, "SDR"},
        {"HDR", kPsfAttributeHdr, 0x0C, 0, 0, true, "HDR (BT.2020 PQ)"},
        {"another byte keeps HDR", kPsfAttributeHdr, 0x0D, 0, kErrorInvalidValue, true, nullptr},
        {"reserved set", kPsfAttributeHdr, 0xFF, 1, kErrorInvalidValue, true, nullptr},
        {"HDR asked again, game without HDR, keeps it", 0, 0x0C, 0, 0, true,
         "HDR (BT.2020 PQ)"},
        {"any", 0, 0xFF, 0, 0, false, "SDR"},
    };
    for (const auto& row : modes) {
        SCOPED_TRACE(row.name);
        StoreGameAttribute(row.attribute);
        uint8_t mode[16] = {};
        mode[6] = row.colour_mode;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, row.reserved, mode, nullptr), row.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Port()->hdr_output, row.hdr);
        // An accepted call prints its line even when the mode does not change, as in the fifth
        // row; a refused call prints nothing.
        EXPECT_EQ(out, row.line ? "VideoOut: game set output mode " + std::string{row.line} +
                                      "\n"
                                : "");
    }
    // HDR is reported only if the presenter supports it and the game's attribute asks for it; each
    // condition is taken away once.
    const struct {
        bool supported;
        uint32_t attribute;
        uint64_t capability;
    } capabilities[] = {{false, kPsfAttributeHdr, 0},
                        {true, 0, 0},
                        {true, kPsfAttributeHdr, kCapabilityHdr}};
    for (const auto& row : capabilities) {
        presenter.hdr_supported = row.supported;
        StoreGameAttribute(row.attribute);
        // Starts with all bits set, so a 0 in the result must have been written by the call.
        uint64_t capability = ~0ull;
        EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo_(1, &capability), 0);
        EXPECT_EQ(capability, row.capability);
    }
}

TEST_F(VideoOutExportsTest, EventsThroughARealQueue) {
    ASSERT_EQ(OpenAndRegister(), 0);
    auto queue = Libraries::Kernel::CreateEventQueue("videoout exports");
    const int64_t handle = queue->Handle();
    // A handle far from the one just created stands for a queue that does not exist. The video
    // handle is valid, so the code must come from the queue lookup.
    EXPECT_EQ(sceVideoOutAddFlipEvent(handle + 1000, 1, nullptr), kErrorInvalidEventQueue);
    // The same queue twice: one event in the queue, two entries, two triggers per flip.
    ASSERT_EQ(sceVideoOutAddFlipEvent(handle, 1, nullptr), 0);
    // The queue keeps one event per ident and filter, so this second call replaces the user data:
    // the event read back carries 0x55, not the null of the first call.
    ASSERT_EQ(sceVideoOutAddFlipEvent(handle, 1, reinterpret_cast<void*>(0x55)), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(handle, 1, nullptr), 0);
    EXPECT_EQ(Port()->flip_events.size(), 2u);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0x1234), 0);
    // A submit only puts the flip on the driver's queue. Without this wait, the ticks could run
    // before the flip has reached the state they act on, and no flip event would be triggered.
    ASSERT_TRUE(Driver()->WaitQueuedRequests(1, std::chrono::seconds(5)));
    Driver()->VblankStep(false);
    Driver()->VblankStep(false);
    Libraries::Kernel::GuestEventRecord events[4]{};
    // There is room for four records but two are expected: the two flip entries share one event,
    // and the vblank event is the other.
    ASSERT_EQ(queue->WaitForEvents(events, 4, 0), 2);
    // Sorted by id, so the checks do not depend on the order in which the queue hands out the two
    // events.
    std::map<int32_t, int64_t> data_by_id;
    for (int i = 0; i < 2; ++i) {
        int64_t data = -1;
        ASSERT_EQ(VideoOutEventData(&events[i], &data), 0);
        data_by_id[VideoOutEventId(&events[i])] = data;
        EXPECT_EQ(VideoOutEventCount(&events[i]), 0);
        if (VideoOutEventId(&events[i]) == 0) {
            EXPECT_EQ(events[i].udata, 0x55u);
            // Bits 12 to 15 of the raw data count the triggers: one flip with two entries gives 2.
            // VideoOutEventCount still returns 0 for the same record, so the raw bits are read
            // here. The cast makes the shift work on an unsigned value.
            EXPECT_EQ((uint64_t(events[i].data) >> 12) & 0xF, 2u) << "triggered twice";
        }
    }
    EXPECT_EQ(data_by_id[0], 0x1234);  // the flip argument
    EXPECT_EQ(data_by_id[1], 1);       // the vblank count before the second tick
    EXPECT_EQ(RemoveFlipEvent(handle, 1), 0);
    // One removal takes away one of the two entries, yet the event they share is already gone from
    // the queue. The list on the port and the event in the queue are therefore not in step after a
    // double add.
    EXPECT_EQ(Port()->flip_events.size(), 1u);
    EXPECT_FALSE(queue->HasEvent(6, -13));
    EXPECT_EQ(RemoveVblankEvent(handle, 1), 0);
    EXPECT_TRUE(Port()->vblank_events.empty());
    Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(handle));
}

TEST_F(VideoOutExportsTest, CloseRemovesTheEventsFromTheirQueues) {
    ASSERT_EQ(OpenAndRegister(), 0);
    auto queue = Libraries::Kernel::CreateEventQueue("videoout close");
    const int64_t handle = queue->Handle();
    ASSERT_EQ(sceVideoOutAddFlipEvent(handle, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(handle, 1, nullptr), 0);
    // Asserted before the close, so that its absence afterwards is the work of the close and not
    // of an add that never took effect.
    ASSERT_TRUE(queue->HasEvent(6, -13));
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_FALSE(queue->HasEvent(6, -13));
    EXPECT_FALSE(queue->HasEvent(7, -13));
    EXPECT_TRUE(Port()->flip_events.empty());
    EXPECT_TRUE(Port()->vblank_events.empty());
    // Open again: the same port, without buffers.
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    // Index 0 had a buffer before the close, so this refusal shows that closing dropped the
    // registration as well as the events.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), kErrorInvalidIndex);
    Libraries::Kernel::DeleteEventQueueHandle(static_cast<int32_t>(handle));
}

TEST_F(VideoOutExportsTest, EventIdsAndFilters) {
    // Several idents may share an id: 7, 0x63 and 0x10007 all give 1. The last two rows fail for
    // different reasons, 8 for its ident and 7 for its filter.
    const struct {
        uint64_t ident;
        int16_t filter;
        int32_t id;
    } rows[] = {{6, -13, 0},    {7, -13, 1},    {0x51, -13, 8},  {0x58, -13, 12},
                {0x59, -13, 2}, {0x63, -13, 1}, {0x10007, -13, 1}, {8, -13, kErrorInvalidEvent},
                {7, -1, kErrorInvalidEvent}};
    for (const auto& row : rows) {
        const GuestEventRecord event{.ident = row.ident, .filter = row.filter, .data = 5 << 16};
        EXPECT_EQ(VideoOutEventId(&event), row.id) << row.ident << " " << row.filter;
        int64_t data = 0;
        // Reading the data depends on the filter alone. Ident 8 has no id, yet its data can still
        // be read because its filter is -13.
        EXPECT_EQ(VideoOutEventData(&event, &data), row.filter == -13 ? 0 : kErrorInvalidEvent);
    }
}

TEST_F(VideoOutExportsTest, EndOfPipeFlipsRunWhenTheInterruptArrives) {
    ASSERT_EQ(OpenAndRegister(), 0);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 16, 1, 1, nullptr), kErrorInvalidIndex);
    // The index is unsigned here but is judged as a signed one: 0xFFFFFFFE is -2 and refused,
    // while 0xFFFFFFFF further down is -1, the blank flip. Both refusals come at the submit, not
    // at the interrupt.
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 0xFFFFFFFE, 1, 1, nullptr), kErrorInvalidIndex);
    // The label of the buffer must be set by the time the interrupt arrives; with a zero label the
    // handler stops the process (see EndOfPipeStops).
    Port()->buffer_labels[1] = 1;
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 1, 1, 7, nullptr), 0);
    // Still 0: an end-of-pipe flip does not count as pending until its interrupt has been
    // signalled, which the next two lines show.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);
    Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 1);
    // A blank flip reads no label.
    Port()->buffer_labels = {};
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0xFFFFFFFF, 1, 8, nullptr), 0);
    Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 2);
    // Two flips are pending, so two ticks are made. The status then describes the later one:
    // argument 8 and buffer -1.
    Driver()->VblankStep(false);
    Driver()->VblankStep(false);
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    EXPECT_EQ(status.flip_arg, 8);
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(status.gc_queue_num, 0);
}

TEST_F(VideoOutExportsTest, AnEndOfPipeFlipLandsOnTheDriverOfItsInterrupt) {
    ASSERT_EQ(OpenAndRegister(), 0);
    Port()->buffer_labels[1] = 1;
    // The handler now waits in the interrupt table, which belongs to the process and not to the
    // driver, so it is still there after the driver is replaced.
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 1, 1, 9, nullptr), 0);
    // A second registration replaces the driver before the GPU is done.
    RegisterLib(nullptr, presenter, nullptr, nullptr);
    ASSERT_EQ(OpenAndRegister(), 0);
    // Port() now returns the new driver's port, whose labels the assignment above did not touch.
    Port()->buffer_labels[1] = 1;
    Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
    // The flip was submitted to the first driver but is pending on the second: the handler takes
    // the driver that is current when the interrupt arrives, not the one it was submitted to.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 1);
}

using VideoOutExportsDeathTest = VideoOutExportsTest;

TEST_F(VideoOutExportsDeathTest, EndOfPipeStops) {
    // This style starts the test binary again for each death check instead of only forking. A fork
    // carries over just the calling thread, and these statements run in a process with other
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(OpenAndRegister(), 0);
    // OpenAndRegister leaves the label of buffer 0 at zero, which is what makes the interrupt
    // count as out of order.
    EXPECT_DEATH(
        {
            sceVideoOutSubmitEopFlip(1, 0, 1, 1, nullptr);
            Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
        },
        "Out of order flip IRQ");
    EXPECT_DEATH(
        {
            for (int i = 0; i < 17; ++i) {
                // Seventeen flips fill the queue, as in FlipIndexesAndTheQueueLimit. The label is
                // then set so that the handler gets past the order check and fails on the full
                // queue instead.
                sceVideoOutSubmitFlip(1, 0, 1, i);
            }
            Port()->buffer_labels[0] = 1;
            sceVideoOutSubmitEopFlip(1, 0, 1, 1, nullptr);
            Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
        },
        "EOP flip submission failed");
    // These two stop the process rather than return a code: an open with a non-zero second
    // argument, and reading attributes from a game info that was never filled in.
    EXPECT_DEATH(sceVideoOutOpen(255, 1, 0, nullptr), "Assertion Failed!");
    EXPECT_DEATH(GetPSFAttributes(GpuGameInfo{}), "Assertion Failed!");
}

} // namespace
