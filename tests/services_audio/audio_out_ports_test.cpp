// AudioOut's open, output, volume, state and close through the natives the binder finds by
// NID, on a fake device and a fake clock.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/audio_out/audio_out_testing.h"
#include "runtime/settings/settings_store.h"
#include "tests/services_audio/audio_test_support.h"

namespace {

using testing::HasSubstr;

// A handle is this base with the port type in bits 16-23 and the slot in the low byte. Type 0 in
// slot 0 is the bare base, and type 1 in slot 8 is 0x20010008.
constexpr int32_t kHandle = 0x20000000;

// Each test starts from a reset AudioOut on the fake device and clock, with the channel setting at
// 0 (auto). SetUp does not call init, because the tests also check what happens before it, so a
// test that needs a port has to call init() itself first.
class AudioOutPortsTest : public testing::Test {
protected:
    void SetUp() override {
        audio_out_reset_for_test(FakeAudioDevice::Get());
        set_audio_clock(FakeAudioClock::Get());
        GetSettingsStore().audio_channels.store(0);
        init = AudioNativeByNid<decltype(sceAudioOutInit)>("sceAudioOutInit", "libSceAudioOut");
        open = AudioNativeByNid<decltype(sceAudioOutOpen)>("sceAudioOutOpen", "libSceAudioOut");
        close = AudioNativeByNid<decltype(sceAudioOutClose)>("sceAudioOutClose", "libSceAudioOut");
        output = AudioNativeByNid<decltype(sceAudioOutOutput)>("sceAudioOutOutput", "libSceAudioOut");
        outputs = AudioNativeByNid<decltype(sceAudioOutOutputs)>("sceAudioOutOutputs", "libSceAudioOut");
        set_volume = AudioNativeByNid<decltype(sceAudioOutSetVolume)>("sceAudioOutSetVolume", "libSceAudioOut");
        port_state = AudioNativeByNid<decltype(sceAudioOutGetPortState)>("sceAudioOutGetPortState",
                                                                         "libSceAudioOut");
        // A fatal failure here makes gtest skip the test body, so no test calls through a null
        // pointer when a native is not found.
        ASSERT_TRUE(init && open && close && output && outputs && set_volume && port_state);
    }
    // The device, the clock and the setting outlive the fixture, so they are put back for whatever
    // test runs next in the same process.
    void TearDown() override {
        audio_out_reset_for_test(nullptr);
        set_audio_clock(nullptr);
        GetSettingsStore().audio_channels.store(0);
    }
    // Opens at 48000 Hz and hands back the raw result, a handle or an error code, without checking
    // it. With the default 256 frames a stereo port takes 512 samples per buffer.
    int32_t Open(int32_t type, uint32_t format, uint32_t frames = 256) {
        return open(1, type, 0, frames, 48000, format);
    }

    decltype(sceAudioOutInit)* init = nullptr;
    decltype(sceAudioOutOpen)* open = nullptr;
    decltype(sceAudioOutClose)* close = nullptr;
    decltype(sceAudioOutOutput)* output = nullptr;
    decltype(sceAudioOutOutputs)* outputs = nullptr;
    decltype(sceAudioOutSetVolume)* set_volume = nullptr;
    decltype(sceAudioOutGetPortState)* port_state = nullptr;
};

TEST_F(AudioOutPortsTest, InitOnceAndNothingOpensBefore) {
    EXPECT_EQ(Open(0, 1), kAudioOutErrorNotInitialized);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(init(), kAudioOutErrorAlreadyInitialized);
    EXPECT_EQ(init(), kAudioOutErrorAlreadyInitialized);
    // The refused second and third init leave the first one in force: opening still works and
    // gives slot 0.
    EXPECT_EQ(Open(0, 1), kHandle);
}

// Walks the argument checks of open: size first, then rate, then format, then port type. The last
// three cases show the order by mending one argument at a time: with all four bad the answer is
// the size error, and with size and rate good it is the format error even though type 9 is bad
// too.
TEST_F(AudioOutPortsTest, OpenArgumentsCheckedInOrder) {
    ASSERT_EQ(init(), 0);
    struct Case {
        int32_t type;
        uint32_t frames;
        uint32_t rate;
        uint32_t parameter;
        int32_t expected;  // 0: opens
    };
    // The sizes that open are multiples of 256 from 256 to 2048. 384 lies in that range but is no
    // multiple, while 2304 is a multiple but too large. For the format, 0x301 & 0xFF is 1, so it
    // opens like 1, whereas 0xFF is refused.
    const Case cases[] = {
        {0, 256, 48000, 1, 0},     {0, 512, 48000, 0, 0},     {0, 2048, 48000, 7, 0},
        {0, 1792, 48000, 5, 0},    {0, 0, 48000, 1, kAudioOutErrorInvalidSize},
        {0, 1, 48000, 1, kAudioOutErrorInvalidSize},          {0, 255, 48000, 1, kAudioOutErrorInvalidSize},
        {0, 384, 48000, 1, kAudioOutErrorInvalidSize},        {0, 2304, 48000, 1, kAudioOutErrorInvalidSize},
        {0, 4096, 48000, 1, kAudioOutErrorInvalidSize},
        {0, 256, 44100, 1, kAudioOutErrorInvalidRate},        {0, 256, 96000, 1, kAudioOutErrorInvalidRate},
        {0, 256, 48000, 8, kAudioOutErrorInvalidFormat},      {0, 256, 48000, 0xFF, kAudioOutErrorInvalidFormat},
        {0, 256, 48000, 0x301, 0},  // only the low byte is the format
        {5, 256, 48000, 1, kAudioOutErrorInvalidPortType},    {-1, 256, 48000, 1, kAudioOutErrorInvalidPortType},
        {125, 256, 48000, 1, kAudioOutErrorInvalidPortType},  {128, 256, 48000, 1, kAudioOutErrorInvalidPortType},
        // The first failing check answers.
        {9, 100, 44100, 9, kAudioOutErrorInvalidSize},        {9, 256, 44100, 9, kAudioOutErrorInvalidRate},
        {9, 256, 48000, 9, kAudioOutErrorInvalidFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.frames << " frames, " << c.rate
                                        << " Hz, parameter " << c.parameter);
        const int32_t handle = open(1, c.type, 0, c.frames, c.rate, c.parameter);
        if (c.expected != 0) {
            EXPECT_EQ(handle, c.expected);
            continue;
        }
        // The successful cases are all of type 0 and each closes its port again, so slot 0 is free
        // every time and the handle is the bare base.
        EXPECT_EQ(handle, kHandle);
        EXPECT_EQ(close(handle), 0);
    }
}

TEST_F(AudioOutPortsTest, EachTypeHasItsSlotRange) {
    ASSERT_EQ(init(), 0);
    struct Range {
        int32_t type;
        int32_t first;
        int32_t count;
    };
    // Each range begins where the one before it ends, which makes 25 slots, 0 to 24. The first
    // port of type 126 gets slot 21, so its handle is 0x20000000 | 0x7E0000 | 0x15 = 0x207E0015.
    const Range ranges[] = {{0, 0, 8}, {1, 8, 1}, {2, 9, 4}, {3, 13, 4}, {4, 17, 4}, {126, 21, 2}, {127, 23, 2}};
    for (const Range& r : ranges) {
        for (int32_t i = 0; i < r.count; ++i) {
            EXPECT_EQ(Open(r.type, 1), kHandle | (r.type << 16) | (r.first + i)) << r.type;
        }
        // One open more than the range holds fails even while slots of later types are still free:
        // a type does not borrow from another range.
        EXPECT_EQ(Open(r.type, 1), kAudioOutErrorPortFull) << r.type;
    }
    // A closed slot is the next one given out.
    EXPECT_EQ(close(kHandle | 3), 0);
    // Slots 0-7 were all taken before the close, so 3 is the only one type 0 can get. The new port
    // may use another format than the old one.
    EXPECT_EQ(Open(0, 4), kHandle | 3);
}

// Tells two failures apart. A handle whose top byte is not 0x20 or whose slot is above 24 is an
// invalid port, while a well formed one that names an empty slot is not opened. Close, output,
// volume and state must agree on this.
TEST_F(AudioOutPortsTest, MalformedAndFreeHandles) {
    ASSERT_EQ(init(), 0);
    const int32_t handle = Open(1, 1);
    ASSERT_EQ(handle, kHandle | (1 << 16) | 8);
    // Several of these carry slot 8, which is open at this point, so they can only be refused for
    // their upper bits. kHandle | 25 has the right upper bits but is one past the last slot.
    const int32_t malformed[] = {0, -1, 8, 0x10000008, 0x21000008, 0x30010008, kHandle | 25, kHandle | 0xFF};
    int32_t volumes[8] = {};
    AudioOutPortState state{};
    const int16_t samples[512] = {};
    for (const int32_t bad : malformed) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(close(bad), kAudioOutErrorInvalidPort);
        EXPECT_EQ(output(bad, samples), kAudioOutErrorInvalidPort);
        EXPECT_EQ(set_volume(bad, 1, volumes), kAudioOutErrorInvalidPort);
        EXPECT_EQ(port_state(bad, &state), kAudioOutErrorInvalidPort);
    }
    // Well formed, but nothing open there; the type bits are not part of the check.
    for (const int32_t free_handle : {kHandle | 0, kHandle | 24, kHandle | (3 << 16) | 5}) {
        SCOPED_TRACE(free_handle);
        EXPECT_EQ(close(free_handle), kAudioOutErrorNotOpened);
        EXPECT_EQ(output(free_handle, samples), kAudioOutErrorNotOpened);
        EXPECT_EQ(set_volume(free_handle, 1, volumes), kAudioOutErrorNotOpened);
        EXPECT_EQ(port_state(free_handle, &state), kAudioOutErrorNotOpened);
    }
    // The handle has type bits 0, yet it reaches the port opened as type 1, because the slot alone
    // picks the port. The answer is 256 frames × 2 channels = 512.
    EXPECT_EQ(output(kHandle | 8, samples), 512);
    EXPECT_EQ(close(handle), 0);
    EXPECT_EQ(close(handle), kAudioOutErrorNotOpened);
    EXPECT_EQ(output(handle, samples), kAudioOutErrorNotOpened);
    // Null records are refused after the handle check.
    const int32_t again = Open(1, 1);
    EXPECT_EQ(set_volume(again, 1, nullptr), kAudioOutErrorInvalidPointer);
    EXPECT_EQ(port_state(again, nullptr), kAudioOutErrorInvalidPointer);
}

TEST_F(AudioOutPortsTest, OutputReturnsSamplesPerBufferAndNullReturnsAtOnce) {
    ASSERT_EQ(init(), 0);
    struct Case {
        uint32_t format;
        uint32_t frames;
        int32_t expected;
    };
    // The expected answer is frames × channels, not bytes or frames alone. Format 2 has 8
    // channels, so 256 frames give 2048, and format 7 with 2048 frames gives 16384.
    const Case cases[] = {{0, 256, 256}, {1, 256, 512}, {2, 256, 2048}, {4, 1024, 2048}, {7, 2048, 16384}};
    // Sized for the largest case, 2048 frames of 8 floats, so the smaller formats read from the
    // same buffer without running past its end. Only the returned count matters here, not how the
    // bytes sound.
    std::vector<float> samples(2048 * 8, 0.25f);
    for (const Case& c : cases) {
        const int32_t handle = Open(0, c.format, c.frames);
        EXPECT_EQ(output(handle, samples.data()), c.expected) << c.format;
        // The real output just before has started the port's schedule, so another real buffer
        // would have to wait 5.33 ms or more. An unchanged clock therefore shows that the null
        // call skips the pacing.
        const uint64_t before = FakeAudioClock::now;
        const size_t blocks = FakeAudioDevice::blocks.size();
        EXPECT_EQ(output(handle, nullptr), 0);
        EXPECT_EQ(FakeAudioClock::now, before) << "a null buffer does not wait";
        EXPECT_EQ(FakeAudioDevice::blocks.size(), blocks) << "nor play";
        EXPECT_EQ(close(handle), 0);
    }
    testing::internal::CaptureStdout();
    const int32_t handle = Open(0, 1);
    const std::vector<int16_t> zeros(512);
    output(handle, zeros.data());
    output(handle, nullptr);
    output(handle, nullptr);
    print_audio_out_statistics();
    const std::string text = testing::internal::GetCapturedStdout();
    // Five openings in the loop and this one make 6, with one real buffer each. The null calls are
    // not in that total; they show up as "without data" in the port's own line, which counts just
    // this opening although slot 0 was used before.
    EXPECT_THAT(text, HasSubstr("Runtime: audio ports opened=6, buffers output=6\n"));
    EXPECT_THAT(text, HasSubstr("Runtime:   port 0 (type 0, 2 ch): 1 buffers, 0 audible (above -60 dBFS), "
                                "2 without data, peak 0.000\n"));
}

TEST_F(AudioOutPortsTest, ClosedPortsKeepTheirCountsForTheExitStatistics) {
    ASSERT_EQ(init(), 0);
    const int32_t stereo = Open(0, 1);
    const int32_t pad = Open(4, 0);
    // 16384 / 32768 gives the peak of 0.500 below. The stereo port reads all 512 samples, the mono
    // pad port only the first 256.
    std::vector<int16_t> samples(512, 16384);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(output(stereo, samples.data()), 512);
    }
    ASSERT_EQ(output(pad, samples.data()), 256);
    ASSERT_EQ(close(stereo), 0);
    // Capturing starts after the opens, so their lines stay out of the text, which is compared as
    // a whole. One port is closed and the other still open by now, and both must be listed in the
    // same form, in slot order.
    testing::internal::CaptureStdout();
    print_audio_out_statistics();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "Runtime: audio ports opened=2, buffers output=4\n"
                    "Runtime:   port 0 (type 0, 2 ch): 3 buffers, 3 audible (above -60 dBFS), 0 without data, "
                    "peak 0.500\n"
                    "Runtime:   port 17 (type 4, 1 ch): 1 buffers, 1 audible (above -60 dBFS), 0 without data, "
                    "peak 0.500\n");
    // The pad speaker plays at its own gain: 0.17783 of full volume.
    EXPECT_EQ(FakeAudioDevice::blocks.back().bytes.size(), 512u);
    // 16384 × 0.17783 is 2913.57, which rounds to 2914. The statistics above still say 0.500 for
    // this port, so the peak is taken from the game's samples before the gain. The block is 256
    // frames × 1 channel × 2 bytes = 512 bytes.
    int16_t first = 0;
    std::memcpy(&first, FakeAudioDevice::blocks.back().bytes.data(), 2);
    EXPECT_EQ(first, static_cast<int16_t>(std::lround(16384 * 0.17783)));
}

// Volumes run from 0 to 32768, which is full. Channels are handled in ascending order and stored
// one by one, so an error leaves the earlier channels changed. The samples played afterwards show
// what was really stored.
TEST_F(AudioOutPortsTest, VolumeAboveFullStopsAfterStoringTheEarlierChannels) {
    ASSERT_EQ(init(), 0);
    const int32_t handle = Open(0, 1);
    // With mask 0x3, channel 0 is stored as 16384, then 40000 is refused and channel 1 keeps its
    // old value. The negative value that follows is refused as well and leaves channel 0 at half.
    int32_t volumes[8] = {16384, 40000, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(set_volume(handle, 0x3, volumes), kAudioOutErrorInvalidVolume);
    const int32_t negative[8] = {-1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(set_volume(handle, 0x1, negative), kAudioOutErrorInvalidVolume);
    // Bits outside 0-7 and channels outside the mask are not read.
    const int32_t ignored[8] = {99999, 99999, 0, 0, 0, 0, 0, 0};
    // The low eight bits of this mask are 0, so no channel is selected and the call succeeds in
    // spite of the 99999 entries.
    EXPECT_EQ(set_volume(handle, 0xFFFFFF00u, ignored), 0);
    std::vector<int16_t> samples(512);
    for (size_t i = 0; i < samples.size(); i += 2) {
        samples[i] = 20000;
        samples[i + 1] = -20000;
    }
    ASSERT_EQ(output(handle, samples.data()), 512);
    ASSERT_FALSE(FakeAudioDevice::blocks.empty());
    // The last block is the buffer itself, as silence can be queued ahead of it. It holds 256
    // frames × 2 channels × 2 bytes = 1024 bytes, and its left sample is 20000 × 16384 / 32768 =
    // 10000.
    const std::vector<uint8_t>& played = FakeAudioDevice::blocks.back().bytes;
    ASSERT_EQ(played.size(), 1024u);
    int16_t first[2];
    std::memcpy(first, played.data(), sizeof(first));
    EXPECT_EQ(first[0], 10000);   // half volume stored
    EXPECT_EQ(first[1], -20000);  // 40000 refused, left at full
    // Exactly 32768 is still accepted: the limit itself belongs to the range.
    volumes[1] = 32768;
    EXPECT_EQ(set_volume(handle, 0x3, volumes), 0);
}

// Checks the state record by type, format and channel setting. Mono and stereo main ports report
// their own channel count, while 8-channel ones report what the setting makes of them: 1 gives 2,
// 2 gives 6, 3 gives 8, and 0 follows the device. Types 2, 3 and 4 report one channel even for
// format 7, and only type 4 has a volume of 127.
TEST_F(AudioOutPortsTest, PortStatePerType) {
    ASSERT_EQ(init(), 0);
    struct Case {
        int32_t type;
        uint32_t format;
        int32_t setting;
        uint16_t output;
        uint8_t channels;
        int16_t volume;
    };
    const Case cases[] = {
        {0, 0, 0, 0x01, 1, 0},    {0, 1, 0, 0x01, 2, 0},   {1, 4, 0, 0x01, 2, 0},
        {0, 2, 1, 0x01, 2, 0},    // 8 channels reported as the output channels
        {0, 5, 2, 0x01, 6, 0},    {0, 7, 3, 0x01, 8, 0},   {0, 6, 0, 0x01, 2, 0},  // auto on the 2-ch device
        {2, 1, 0, 0x40, 1, 0},    {3, 7, 0, 0x40, 1, 0},   {4, 0, 0, 0x04, 1, 127},
        {126, 1, 0, 0x01, 2, 0},  {127, 2, 3, 0x01, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", format " << c.format);
        GetSettingsStore().audio_channels.store(c.setting);
        const int32_t handle = Open(c.type, c.format);
        ASSERT_GT(handle, 0);
        AudioOutPortState state;
        // Filled with a nonzero pattern first, so a reserved byte that the call left alone would
        // read 0x5A and fail the zero checks below.
        std::memset(&state, 0x5A, sizeof(state));
        testing::internal::CaptureStdout();
        ASSERT_EQ(port_state(handle, &state), 0);
        // The second query must fill the record again but print nothing more.
        ASSERT_EQ(port_state(handle, &state), 0);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(state.output, c.output);
        EXPECT_EQ(state.channels, c.channels);
        EXPECT_EQ(state.volume, c.volume);
        EXPECT_EQ(state.reserved0, 0);
        EXPECT_EQ(std::vector<uint8_t>(state.reserved1, state.reserved1 + 26), std::vector<uint8_t>(26, 0));
        // Most cases reuse slot 0 after a close and each expects this line anew, so the "already
        // printed" state belongs to one opening, not to the slot.
        const std::string line = "Runtime: audio port " + std::to_string(handle & 0xFF) +
                                 " state queried by the game (reports " + std::to_string(c.channels) + " ch)\n";
        EXPECT_EQ(text, line);  // once per port
        EXPECT_EQ(close(handle), 0);
    }
}

TEST_F(AudioOutPortsTest, OutputsFeedsSeveralPortsAndPacesOnTheFirst) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(outputs(nullptr, 1), kAudioOutErrorInvalidPointer);
    // 25 slots exist, so a list of 26 is one too long. The entries are still zero, and handle 0
    // would be an invalid port, so the count is checked before any entry is looked at.
    AudioOutOutputParam params[26] = {};
    EXPECT_EQ(outputs(params, 0), kAudioOutErrorPortFull);
    EXPECT_EQ(outputs(params, 26), kAudioOutErrorPortFull);

    const int32_t stereo = Open(0, 1);
    const int32_t surround = Open(0, 7);
    std::vector<int16_t> two(512, 1000);
    std::vector<float> eight(2048, 0.5f);
    params[0] = {stereo, 0, reinterpret_cast<uint64_t>(two.data())};
    params[1] = {surround, 0, reinterpret_cast<uint64_t>(eight.data())};
    const uint64_t start = FakeAudioClock::now;
    for (int i = 0; i < 10; ++i) {
        // 256 frames × 8 channels from the surround port; the stereo entry alone would answer 512.
        // Both ports are fed in one call, yet the clock check below allows just one wait per call.
        EXPECT_EQ(outputs(params, 2), 2048);  // the last entry's answer
    }
    // Ten buffers of 256 frames: nine waits of 5.333 ms.
    EXPECT_EQ(FakeAudioClock::now - start, 9 * 5'333'333ull);
    // A bad entry stops the list; what came before it was played.
    const size_t blocks = FakeAudioDevice::blocks.size();
    // Slot 20 is a valid slot with nothing open in it, so the list fails at its second entry with
    // the not-opened error.
    params[1].handle = kHandle | 20;
    // A good entry placed after the bad one. If the list went on past the error, this buffer would
    // raise the block count beyond the two that are expected.
    params[2] = {stereo, 0, reinterpret_cast<uint64_t>(two.data())};
    EXPECT_EQ(outputs(params, 3), kAudioOutErrorNotOpened);
    EXPECT_EQ(FakeAudioDevice::blocks.size(), blocks + 2);  // silence ahead of the one buffer
}

TEST_F(AudioOutPortsTest, OpenLinesNameTheSpeakerLayout) {
    ASSERT_EQ(init(), 0);
    struct Case {
        int32_t setting;
        int32_t device;
        uint32_t format;
        const char* line;
        int32_t stream_channels;
    };
    // With setting 0 the layout follows the device, and a device that reports 0 channels gets all
    // 8. Settings 1 and 3 override it: 1 gives stereo on an 8-channel device, 3 sends 8 channels
    // to a 2-channel one. Mono and stereo formats are not laid out, so their line closes right
    // after the frame count; the newline in the expected text proves it.
    const Case cases[] = {
        {0, 2, 2, "(type 0, 8 ch, s16, 256 frames, downmixed to stereo (device 2 ch))", 2},
        {0, 6, 5, "(type 0, 8 ch, float, 256 frames, downmixed to 5.1 (device 6 ch))", 6},
        {0, 0, 7, "(type 0, 8 ch, float, 256 frames, sent to 7.1 (device 0 ch))", 8},
        {1, 8, 6, "(type 0, 8 ch, s16, 256 frames, downmixed to stereo (device 8 ch))", 2},
        {3, 2, 2, "(type 0, 8 ch, s16, 256 frames, sent to 7.1 (device 2 ch))", 8},
        {3, 2, 1, "(type 0, 2 ch, s16, 256 frames)\n", 2},
        {2, 2, 3, "(type 0, 1 ch, float, 256 frames)\n", 1},
    };
    for (const Case& c : cases) {
        GetSettingsStore().audio_channels.store(c.setting);
        // Changed between openings without a reset, so each open has to ask the device for its
        // channel count afresh.
        FakeAudioDevice::channels = c.device;
        testing::internal::CaptureStdout();
        const int32_t handle = Open(0, c.format);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_THAT(text, HasSubstr(std::string("Runtime: audio port 0 opened ") + c.line)) << c.line;
        // Checks the stream as well as the text: the device must be opened with the channel count
        // after the downmix, not with that of the format.
        EXPECT_EQ(FakeAudioDevice::opened_channels.back(), c.stream_channels) << c.line;
        EXPECT_EQ(close(handle), 0);
    }
}

// A stream that cannot be opened does not fail the port: open still returns a normal handle, and
// only that port falls back to the timer. The second port gets its stream, so the error text names
// port 0 alone.
TEST_F(AudioOutPortsTest, BackendDecidedOnceAndFailedStreamsFallBackToTheTimer) {
    ASSERT_EQ(init(), 0);
    FakeAudioDevice::fail_opens = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t first = Open(0, 1);
    const int32_t second = Open(0, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, kHandle);
    EXPECT_EQ(second, kHandle | 1);
    EXPECT_EQ(out.find("Runtime: audio backend fake\n"), 0u);
    // The first "audio backend" starts at index 9, after "Runtime: ". Searching from 10 skips it,
    // so a hit would mean the line was printed again for the second port.
    EXPECT_EQ(out.find("audio backend", 10), std::string::npos);
    EXPECT_EQ(err, "Runtime: SDL audio stream failed (no such device); port 0 uses the timer sink\n");
    // The timer sink paces without a device.
    const int16_t samples[512] = {};
    const uint64_t start = FakeAudioClock::now;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(output(first, samples), 512);
    }
    // Four calls make three waits, since the first buffer starts at once. That is 15,999,999 ns,
    // the same pace a device port keeps.
    EXPECT_EQ(FakeAudioClock::now - start, 3 * 5'333'333ull);
    EXPECT_TRUE(FakeAudioDevice::blocks.empty());
    EXPECT_EQ(audio_out_queued_bytes_for_test(first), 0u);
}

TEST_F(AudioOutPortsTest, NoBackendWithAudioNoneOrAFailedStart) {
    for (const bool none : {true, false}) {
        // The backend choice and the init state last until a reset. Without one here, the second
        // init would be refused and the second round would keep the backend of the first.
        audio_out_reset_for_test(FakeAudioDevice::Get());
        if (none) {
            setenv("DUSKREND_AUDIO", "none", 1);
        } else {
            FakeAudioDevice::start_ok = false;
        }
        ASSERT_EQ(init(), 0);
        testing::internal::CaptureStdout();
        const int32_t handle = Open(0, 2);
        const std::string out = testing::internal::GetCapturedStdout();
        // The variable belongs to the whole process. Dropping it once the port is open leaves the
        // second round to fail through start_ok alone and keeps later tests on the fake device.
        unsetenv("DUSKREND_AUDIO");
        EXPECT_THAT(out, HasSubstr("Runtime: audio backend timer (silent)\n"));
        // No device to ask: auto sends all 8 channels.
        EXPECT_THAT(out, HasSubstr("sent to 7.1 (device 0 ch)"));
        EXPECT_TRUE(FakeAudioDevice::opened_channels.empty());
        EXPECT_EQ(close(handle), 0);
    }
}

TEST_F(AudioOutPortsTest, DumpsLevelsAndStatisticsWhenAsked) {
    ASSERT_EQ(init(), 0);
    // The process id keeps test runs at the same time from writing to one file.
    const std::string prefix = testing::TempDir() + "audio_dump_" + std::to_string(getpid());
    // The variables are needed only until the port is open: they are removed right after Open, and
    // the port goes on dumping and counting without them.
    setenv("DUSKREND_AUDIO_DUMP", prefix.c_str(), 1);
    setenv("DUSKREND_AUDIO_STATS", "", 1);
    GetSettingsStore().audio_channels.store(1);
    testing::internal::CaptureStdout();
    const int32_t handle = Open(0, 5);
    unsetenv("DUSKREND_AUDIO_DUMP");
    unsetenv("DUSKREND_AUDIO_STATS");
    std::vector<float> samples(2048, 0.0f);
    // One frame is 8 floats, so the loop touches L and SL of each frame and leaves the other
    // channels at 0.
    for (size_t i = 0; i < samples.size(); i += 8) {
        samples[i] = 0.5f;      // L
        samples[i + 4] = -0.25f;  // SL
    }
    // A converted buffer is 256 frames × 2 channels × 4 bytes = 2048 bytes. At this depth no
    // silence is added and no correction is made, so the gaps stay at an even 5.33 ms and the
    // starved count at 0.
    FakeAudioDevice::queued = 6144;  // three buffers: neither starving nor steered
    for (int i = 0; i < 1000; ++i) {  // 5.33 s of buffers
        ASSERT_EQ(output(handle, samples.data()), 2048);
    }
    ASSERT_EQ(close(handle), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected count is 5 s × 48000 / 256 = 937.5, cut to 937.
    EXPECT_THAT(out, HasSubstr("Audio stats port 0: 940 buffers/5s (expected 937), max gap 5.33 ms, "
                               "min queued 6144 bytes, starved 0\n"));
    // The dump holds the converted stereo buffers: L = 0.5 + 0.707 × -0.25, R = 0.
    const std::string path = prefix + ".port0.2ch.f32";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr) << path;
    // Room for one float more than expected. A file that is too long then gives a count above
    // 512000, where an exact buffer would stop reading there and hide the surplus.
    std::vector<float> dumped(1000 * 512 + 1);
    const size_t count = std::fread(dumped.data(), 4, dumped.size(), file);
    std::fclose(file);
    // Removed before the checks on its content, so a failing one does not leave the file behind.
    std::remove(path.c_str());
    ASSERT_EQ(count, 1000u * 512);
    // 0.5 - 0.17678 = 0.32322. SL is mixed into the left side only, so R stays exactly 0.
    EXPECT_FLOAT_EQ(dumped[0], 0.5f + 0.70710677f * -0.25f);
    EXPECT_EQ(dumped[1], 0.0f);
    // The entry before the last is L of the final frame, so the conversion is the same at both
    // ends of the dump.
    EXPECT_FLOAT_EQ(dumped[count - 2], dumped[0]);
}

// The level switch is read once per process: the check runs in a fresh child.
TEST(AudioOutLevelsDeathTest, LevelLineEvery562BuffersWhenAsked) {
    // The threadsafe style runs the test program again for the child. A plain fork would inherit a
    // level switch that earlier tests had already caused to be read. The child reports through its
    // exit code: 0 if the text matches, 1 if not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DUSKREND_AUDIO_LEVELS", "1", 1);
            audio_out_reset_for_test(FakeAudioDevice::Get());
            set_audio_clock(FakeAudioClock::Get());
            sceAudioOutInit();
            const int32_t handle = sceAudioOutOpen(1, 0, 0, 256, 48000, 2);
            std::vector<int16_t> samples(2048, 0);
            for (size_t i = 0; i < samples.size(); i += 8) {
                // 16384 / 32768 is the 0.50 shown for SL. The levels are taken from the 8 channels
                // as the game sent them, so SL and BR still have their own values.
                samples[i + 4] = 16384;   // SL in the console's order
                // A peak is a magnitude: -8192 / 32768 shows as 0.25, without the sign.
                samples[i + 7] = -8192;   // BR
            }
            testing::internal::CaptureStdout();
            for (int i = 0; i < 562 * 2 - 1; ++i) {
                // 1123 calls in all. The first line comes with call 562 and the second would need
                // call 1124, so an interval that is one buffer too short prints two lines and
                // fails the comparison.
                sceAudioOutOutput(handle, samples.data());
            }
            const std::string text = testing::internal::GetCapturedStdout();
            const std::string line = "Runtime: audio levels port 0 (the game's mix, peak per channel): L 0.00 R 0.00 "
                                     "C 0.00 LFE 0.00 SL 0.50 SR 0.00 BL 0.00 BR 0.25\n";
            // One line after 562 buffers, none yet for the next 561.
            std::exit(text == line ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
