// Ajm contexts and codecs, Audio3d ports, objects and paced pushes, and the camera that is
// never attached, through the natives the binder finds by NID.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/binder/library_table.h"
#include "runtime/services/ajm/ajm.h"
#include "runtime/services/audio_out/audio_out.h"
#include "runtime/services/camera_audio3d/camera_audio3d_lookup.h"
#include "runtime/services/camera_audio3d/audio3d.h"
#include "runtime/services/camera_audio3d/camera.h"
#include "tests/services_audio/audio_test_support.h"

namespace {

// F is a function type such as decltype(sceAjmInitialize), so the result is a typed pointer and
// calls through it are checked by the compiler. Going through the NID tests the table row as well
// as the function. With void as F, two symbols can be compared by address alone.
template <typename F>
F* Ajm(const char* symbol) {
    return AudioNativeByNid<F>(symbol, "libSceAjm");
}
template <typename F>
F* Audio3d(const char* symbol) {
    return AudioNativeByNid<F>(symbol, "libSceAudio3d");
}
// The Camera and Audio3d symbols are rows of one shared table, so the library name given here has
// to match the part of the table a symbol belongs to.
template <typename F>
F* Camera(const char* symbol) {
    return AudioNativeByNid<F>(symbol, "libSceCamera");
}

TEST(AjmTest, ContextsCodecsAndBatches) {
    // The ids expected below start at 1, so contexts left by another test have to be dropped
    // first.
    ajm_reset_for_test();
    const auto initialize = Ajm<decltype(sceAjmInitialize)>("sceAjmInitialize");
    const auto finalize = Ajm<decltype(sceAjmFinalize)>("sceAjmFinalize");
    const auto reg = Ajm<decltype(sceAjmModuleRegister)>("sceAjmModuleRegister");
    const auto unreg = Ajm<decltype(sceAjmModuleUnregister)>("sceAjmModuleUnregister");
    const auto start = Ajm<decltype(sceAjmBatchStartBuffer)>("sceAjmBatchStartBuffer");
    const auto wait = Ajm<decltype(sceAjmBatchWait)>("sceAjmBatchWait");
    // Stops the test if a lookup failed, since the lines below call through these pointers.
    ASSERT_TRUE(initialize && finalize && reg && unreg && start && wait);
    EXPECT_EQ(Ajm<decltype(sceAjmInstanceDestroy)>("sceAjmInstanceDestroy")(), kAjmErrorInvalidInstance);
    EXPECT_EQ(Ajm<decltype(sceAjmBatchErrorDump)>("sceAjmBatchErrorDump")(), 0);
    // Both symbols are served by one function.
    EXPECT_EQ(Ajm<void>("sceAjmBatchJobControlBufferRa"), Ajm<void>("sceAjmBatchJobRunSplitBufferRa"));

    uint32_t context = 0;
    EXPECT_EQ(initialize(1, &context), kAjmErrorInvalidParameter);
    EXPECT_EQ(initialize(0, nullptr), kAjmErrorInvalidParameter);
    testing::internal::CaptureStdout();
    // There is room for eight contexts, numbered from 1.
    for (uint32_t expected = 1; expected <= 8; ++expected) {
        ASSERT_EQ(initialize(0, &context), 0);
        EXPECT_EQ(context, expected);
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    // Position 0 means that the line is the very first output of the eight calls.
    EXPECT_EQ(lines.find("Runtime: Ajm context initialized (no decoders: DuskRend's audio is Wwise ADPCM and "
                         "Vorbis)\n"),
              0u);
    // A value that is no context id, to show that a refused call leaves the caller's variable
    // alone.
    context = 77;
    EXPECT_EQ(initialize(0, &context), kAjmErrorOutOfResources);
    EXPECT_EQ(context, 77u);
    // Gives back a context in the middle. Finalizing it again fails like 0 and 9, which lie
    // outside 1 to 8, and the next initialize hands out 3 again because it is the only free id.
    EXPECT_EQ(finalize(3), 0);
    EXPECT_EQ(finalize(3), kAjmErrorInvalidContext);
    EXPECT_EQ(finalize(0), kAjmErrorInvalidContext);
    EXPECT_EQ(finalize(9), kAjmErrorInvalidContext);
    testing::internal::CaptureStdout();
    ASSERT_EQ(initialize(0, &context), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(context, 3u);

    struct RegisterCase {
        uint32_t context;
        uint32_t codec;
        uint64_t reserved;
        int32_t expected;
    };
    // Context 5 is now a number in range that is not live, which the rows below need to tell a
    // finalized context from a live one.
    ASSERT_EQ(finalize(5), 0);
    // The rows run in order and build on each other: the second fails only because the first
    // registered codec 0 in context 1. Codecs 0 to 23 are accepted and 24 is the first refused. A
    // reserved value other than 0 is refused too.
    const RegisterCase registers[] = {
        {1, 0, 0, 0},
        {1, 0, 0, kAjmErrorCodecAlreadyRegistered},
        {1, 23, 0, 0},
        {2, 0, 0, 0},  // codecs are per context
        {1, 24, 0, kAjmErrorInvalidParameter},
        {99, 24, 0, kAjmErrorInvalidParameter},  // the codec is checked before the context
        {5, 24, 0, kAjmErrorInvalidParameter},
        {1, 2, 1, kAjmErrorInvalidParameter},
        {5, 2, 0, kAjmErrorInvalidContext},
        {0, 2, 0, kAjmErrorInvalidContext},
    };
    for (const RegisterCase& c : registers) {
        EXPECT_EQ(reg(c.context, c.codec, c.reserved), c.expected)
            << "context " << c.context << ", codec " << c.codec;
    }
    // Unregistering checks the context first.
    EXPECT_EQ(unreg(5, 99), kAjmErrorInvalidContext);
    EXPECT_EQ(unreg(1, 24), kAjmErrorInvalidParameter);
    // Codec 5 is a valid number that was never registered, so it gets a different error from 24,
    // which is out of range.
    EXPECT_EQ(unreg(1, 5), kAjmErrorCodecNotRegistered);
    EXPECT_EQ(unreg(1, 0), 0);
    EXPECT_EQ(unreg(1, 0), kAjmErrorCodecNotRegistered);
    EXPECT_EQ(reg(1, 0, 0), 0);
    // A finalize forgets the context's codecs.
    EXPECT_EQ(finalize(1), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(initialize(0, &context), 0);
    testing::internal::GetCapturedStdout();
    // Context 5 is free as well, so getting 1 shows that the lowest free id is taken.
    ASSERT_EQ(context, 1u);
    // Codec 23 was registered in context 1 before the finalize. Succeeding here, where a leftover
    // would answer "already registered", proves that the codecs were forgotten.
    EXPECT_EQ(reg(1, 23, 0), 0);

    // No decoder instance or batch can be named, so a live context fails on the instance or the
    // batch, while a context that is not live is reported first.
    EXPECT_EQ(start(1), kAjmErrorInvalidInstance);
    EXPECT_EQ(start(5), kAjmErrorInvalidContext);
    EXPECT_EQ(wait(1), kAjmErrorInvalidBatch);
    EXPECT_EQ(wait(9), kAjmErrorInvalidContext);
    ajm_reset_for_test();
}

TEST(AjmDeathTest, DecoderInstanceStopsTheProcess) {
    const auto create = Ajm<decltype(sceAjmInstanceCreate)>("sceAjmInstanceCreate");
    ASSERT_NE(create, nullptr);
    uint32_t instance = 0;
    // The call runs in a child process that must exit with code 21. The parentheses are escaped
    // because the expected text is a regular expression.
    EXPECT_EXIT(create(1, 1, 0x4008, &instance), testing::ExitedWithCode(21),
                "STOP: Ajm decoder instance for codec 1 \\(flags 0x4008; 0=MP3, 1=ATRAC9, 2=AAC\\) is not "
                "implemented\n");
}

// Fixture that starts each test with the Audio3d state reset and a fake clock installed, so paced
// pushes can be checked to the nanosecond without real waiting. It also looks up the four
// functions that the tests share.
class Audio3dTest : public testing::Test {
protected:
    void SetUp() override {
        audio3d_reset_for_test();
        set_audio_clock(FakeAudioClock::Get());
        initialize = Audio3d<decltype(sceAudio3dInitialize)>("sceAudio3dInitialize");
        open = Audio3d<decltype(sceAudio3dPortOpen)>("sceAudio3dPortOpen");
        close = Audio3d<decltype(sceAudio3dPortClose)>("sceAudio3dPortClose");
        defaults = Audio3d<decltype(sceAudio3dGetDefaultOpenParameters)>("sceAudio3dGetDefaultOpenParameters");
        ASSERT_TRUE(initialize && open && close && defaults);
    }
    void TearDown() override {
        audio3d_reset_for_test();
        set_audio_clock(nullptr);
    }
    // Fills the record with 0xCC before asking for the defaults, so a field the call does not
    // write stays recognizable.
    Audio3dOpenParameters Defaults() {
        Audio3dOpenParameters p;
        std::memset(&p, 0xCC, sizeof(p));
        defaults(&p);
        return p;
    }
    decltype(sceAudio3dInitialize)* initialize = nullptr;
    decltype(sceAudio3dPortOpen)* open = nullptr;
    decltype(sceAudio3dPortClose)* close = nullptr;
    decltype(sceAudio3dGetDefaultOpenParameters)* defaults = nullptr;
};

TEST_F(Audio3dTest, InitializeTerminateAndDefaults) {
    const auto terminate = Audio3d<decltype(sceAudio3dTerminate)>("sceAudio3dTerminate");
    // Terminating before the first initialize and initializing twice give the same "not ready"
    // error.
    EXPECT_EQ(terminate(), kAudio3dErrorNotReady);
    EXPECT_EQ(initialize(1), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(initialize(0), 0);
    EXPECT_EQ(initialize(0), kAudio3dErrorNotReady);
    const Audio3dOpenParameters p = Defaults();
    EXPECT_EQ(p.size, 32u);
    EXPECT_EQ(p.granularity, 256u);
    EXPECT_EQ(p.rate, 0u);
    EXPECT_EQ(p.max_objects, 512u);
    EXPECT_EQ(p.queue_depth, 2u);
    EXPECT_EQ(p.buffer_mode, 2u);
    EXPECT_EQ(p.bed_count, 0xCCCCCCCCu);  // beyond the 32 bytes
    // A null record must simply be tolerated; there is no result to check.
    defaults(nullptr);
    uint32_t port = 0;
    ASSERT_EQ(open(255, &p, &port), 0);
    EXPECT_EQ(terminate(), 0);  // closes the ports too
    // After a terminate, closing the old port reports an invalid port, while opening reports "not
    // ready". A failed open also overwrites the port with 0xFFFFFFFF.
    EXPECT_EQ(close(port), kAudio3dErrorInvalidPort);
    EXPECT_EQ(open(255, &p, &port), kAudio3dErrorNotReady);
    EXPECT_EQ(port, 0xFFFFFFFFu);
}

TEST_F(Audio3dTest, OpenParameterSizesAndLimits) {
    ASSERT_EQ(initialize(0), 0);
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t granularity;
        uint32_t rate;
        uint32_t max_objects;
        uint32_t depth;
        uint32_t mode;
        uint32_t beds;
        int32_t expected;
    };
    const int32_t bad = kAudio3dErrorInvalidParameter;
    // The size decides which fields count, after rounding down to a multiple of 8: 23 acts as 16
    // and 47 as 40, while 8 and 48 are refused. Size 24 adds objects and depth, 32 the mode, 40
    // the beds. The depth limit shrinks as the granularity grows: 64 at 256, 31 at 512, 20 at 768
    // and 15 from 1024 on.
    const Case cases[] = {
        {"defaults", 32, 256, 0, 512, 2, 2, 0, 0},
        // Size 16 takes its own maximum objects, depth and mode: garbage beyond is not read.
        {"size 16", 16, 512, 0, 0, 999, 77, 0, 0},
        {"size 16 rounded down", 23, 256, 0, 0, 0, 9, 0, 0},
        {"size 24 reads objects and depth", 24, 256, 0, 0, 2, 9, 0, bad},
        {"size 24", 24, 256, 0, 3, 64, 9, 0, 0},
        {"size 32 reads the mode", 32, 256, 0, 3, 2, 3, 0, bad},
        {"size 40 with two beds", 40, 256, 0, 3, 2, 1, 2, 0},
        {"size 40 with three beds", 47, 256, 0, 3, 2, 1, 3, 0},
        {"size 40 with one bed", 40, 256, 0, 3, 2, 1, 1, bad},
        {"size 8", 8, 256, 0, 3, 2, 1, 2, bad},
        {"size 48", 48, 256, 0, 3, 2, 1, 2, bad},
        {"a rate", 32, 256, 1, 3, 2, 1, 0, bad},
        {"granularity 128", 32, 128, 0, 3, 2, 1, 0, bad},
        {"granularity 300", 32, 300, 0, 3, 2, 1, 0, bad},
        {"no objects", 32, 256, 0, 0, 2, 1, 0, bad},
        {"no depth", 32, 256, 0, 3, 0, 1, 0, bad},
        {"depth 64 at 256", 32, 256, 0, 3, 64, 1, 0, 0},
        {"depth 65 at 256", 32, 256, 0, 3, 65, 1, 0, bad},
        {"depth 31 at 512", 32, 512, 0, 3, 31, 1, 0, 0},
        {"depth 32 at 512", 32, 512, 0, 3, 32, 1, 0, bad},
        {"depth 20 at 768", 32, 768, 0, 3, 20, 1, 0, 0},
        {"depth 21 at 768", 32, 768, 0, 3, 21, 1, 0, bad},
        {"depth 15 at 1024", 32, 1024, 0, 3, 15, 1, 0, 0},
        {"depth 16 at 1024", 32, 1024, 0, 3, 16, 1, 0, bad},
        {"depth 15 at 4096", 32, 4096, 0, 3, 15, 1, 0, 0},
        {"depth 16 at 2048", 32, 2048, 0, 3, 16, 1, 0, bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Audio3dOpenParameters p{c.size, c.granularity, c.rate, c.max_objects, c.depth, c.mode, 0, c.beds, 0};
        // Neither a valid port nor the failure value, so both outcomes have to overwrite it.
        uint32_t port = 1234;
        EXPECT_EQ(open(255, &p, &port), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(port, 0u);
            // Closing at once keeps port 0 free for the next row; otherwise the numbers would
            // climb and the limit of four open ports would be reached.
            EXPECT_EQ(close(port), 0);
        } else {
            EXPECT_EQ(port, 0xFFFFFFFFu);
        }
    }
    // The bed count in this record is still the 0xCC fill. The opens below succeed all the same,
    // because a record of 32 bytes ends before that field.
    const Audio3dOpenParameters p = Defaults();
    uint32_t port = 0;
    EXPECT_EQ(open(255, &p, nullptr), bad);
    EXPECT_EQ(open(1, &p, &port), bad);
    EXPECT_EQ(open(255, nullptr, &port), bad);
    // Four ports can be open at a time, numbered 0 to 3. A fifth is refused, and once port 2 is
    // closed the next open takes that number.
    for (uint32_t expected = 0; expected < 4; ++expected) {
        ASSERT_EQ(open(255, &p, &port), 0);
        EXPECT_EQ(port, expected);
    }
    EXPECT_EQ(open(255, &p, &port), kAudio3dErrorOutOfResources);
    EXPECT_EQ(close(2), 0);
    EXPECT_EQ(open(255, &p, &port), 0);
    EXPECT_EQ(port, 2u);
}

TEST_F(Audio3dTest, ObjectsAttributesBedsAndQueueLevel) {
    ASSERT_EQ(initialize(0), 0);
    const auto reserve = Audio3d<decltype(sceAudio3dObjectReserve)>("sceAudio3dObjectReserve");
    const auto unreserve = Audio3d<decltype(sceAudio3dObjectUnreserve)>("sceAudio3dObjectUnreserve");
    const auto attributes = Audio3d<decltype(sceAudio3dObjectSetAttributes)>("sceAudio3dObjectSetAttributes");
    const auto attribute = Audio3d<decltype(sceAudio3dPortSetAttribute)>("sceAudio3dPortSetAttribute");
    const auto bed = Audio3d<decltype(sceAudio3dBedWrite)>("sceAudio3dBedWrite");
    const auto level = Audio3d<decltype(sceAudio3dPortGetQueueLevel)>("sceAudio3dPortGetQueueLevel");
    const auto flush = Audio3d<decltype(sceAudio3dPortFlush)>("sceAudio3dPortFlush");
    const auto advance = Audio3d<decltype(sceAudio3dPortAdvance)>("sceAudio3dPortAdvance");
    // Size 24 makes the object limit 2 and the depth 5 count; the mode behind them is not read.
    // Both numbers return below, as the third reserve that fails and as the free queue space.
    const Audio3dOpenParameters p{24, 256, 0, 2, 5, 0, 0, 0, 0};
    uint32_t port = 0;
    ASSERT_EQ(open(255, &p, &port), 0);

    uint32_t object = 0;
    EXPECT_EQ(reserve(port, nullptr), kAudio3dErrorInvalidParameter);
    // Port 3 was never opened. The object is set to 0xFFFFFFFF on this failure, just as when the
    // port has no room left.
    EXPECT_EQ(reserve(3, &object), kAudio3dErrorInvalidPort);
    EXPECT_EQ(object, 0xFFFFFFFFu);
    ASSERT_EQ(reserve(port, &object), 0);
    EXPECT_EQ(object, 1u);
    ASSERT_EQ(reserve(port, &object), 0);
    EXPECT_EQ(object, 2u);
    EXPECT_EQ(reserve(port, &object), kAudio3dErrorOutOfResources);
    EXPECT_EQ(object, 0xFFFFFFFFu);
    // Ids start at 1 and only two were handed out, so 0 and 3 are both refused at this point.
    EXPECT_EQ(unreserve(port, 0), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(unreserve(port, 3), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(unreserve(7, 1), kAudio3dErrorInvalidPort);
    // Makes room under the limit of 2 without freeing the id itself.
    EXPECT_EQ(unreserve(port, 1), 0);
    ASSERT_EQ(reserve(port, &object), 0);
    EXPECT_EQ(object, 3u);  // ids are not reused
    EXPECT_EQ(unreserve(port, 3), 0);
    EXPECT_EQ(unreserve(port, 2), 0);
    EXPECT_EQ(unreserve(port, 2), kAudio3dErrorInvalidParameter);  // none reserved

    const uint8_t data[64] = {};
    // Object 1 was given back above and the call still succeeds, so attributes are not checked
    // against the reserved objects. A count of 0 and a null array are refused.
    EXPECT_EQ(attributes(port, 1, 1, data), 0);
    EXPECT_EQ(attributes(port, 1, 0, data), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(attributes(port, 1, 1, nullptr), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(attributes(4, 1, 1, data), kAudio3dErrorInvalidPort);
    EXPECT_EQ(attribute(port, 7, data, 4), 0);
    EXPECT_EQ(attribute(port, 7, nullptr, 4), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(attribute(port, 7, data, 0), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(attribute(1, 7, data, 4), kAudio3dErrorInvalidPort);
    EXPECT_EQ(bed(port, 2, 0, data, 8), 0);
    EXPECT_EQ(bed(port, 0, 0, data, 8), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(bed(port, 2, 0, nullptr, 8), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(bed(port, 2, 0, data, 0), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(bed(2, 2, 0, data, 8), kAudio3dErrorInvalidPort);
    // Flushing and advancing succeed on an open port but queue nothing, as the level of 0 further
    // down shows.
    EXPECT_EQ(flush(port), 0);
    EXPECT_EQ(advance(port), 0);
    EXPECT_EQ(flush(1), kAudio3dErrorInvalidPort);
    EXPECT_EQ(advance(0xFFFFFFFF), kAudio3dErrorInvalidPort);

    uint32_t queued = 9;
    uint32_t available = 9;
    // At least one of the two results must be asked for; either may be null on its own.
    EXPECT_EQ(level(port, nullptr, nullptr), kAudio3dErrorInvalidParameter);
    EXPECT_EQ(level(3, nullptr, nullptr), kAudio3dErrorInvalidParameter);  // before the port
    EXPECT_EQ(level(3, &queued, nullptr), kAudio3dErrorInvalidPort);
    EXPECT_EQ(level(port, &queued, &available), 0);
    EXPECT_EQ(queued, 0u);
    // With nothing queued, the available space is the full depth the port was opened with.
    EXPECT_EQ(available, 5u);
    available = 9;
    EXPECT_EQ(level(port, nullptr, &available), 0);
    EXPECT_EQ(available, 5u);
}

TEST_F(Audio3dTest, PushesArePacedAtTheGranularity) {
    ASSERT_EQ(initialize(0), 0);
    const auto push = Audio3d<decltype(sceAudio3dPortPush)>("sceAudio3dPortPush");
    EXPECT_EQ(push(0, 1), kAudio3dErrorInvalidPort);
    const Audio3dOpenParameters p = Defaults();  // 256 frames, depth 2
    uint32_t port = 0;
    ASSERT_EQ(open(255, &p, &port), 0);
    const uint64_t t0 = FakeAudioClock::now;
    for (uint64_t i = 0; i < 50; ++i) {
        // A period is 256 frames at 48 kHz, or 5,333,333 ns. The first push returns at once and
        // starts the schedule; push i then returns exactly i periods after t0, so the waits add up
        // without drift.
        ASSERT_EQ(push(port, 1), 0);
        ASSERT_EQ(FakeAudioClock::now, t0 + i * 5'333'333) << i;
    }
    // A non-blocking push never sleeps, but keeps the schedule.
    const uint64_t before = FakeAudioClock::now;
    ASSERT_EQ(push(port, 0), 0);
    ASSERT_EQ(push(port, 0), 0);
    EXPECT_EQ(FakeAudioClock::now, before);
    ASSERT_EQ(push(port, 1), 0);
    EXPECT_EQ(FakeAudioClock::now, before + 3 * 5'333'333);
    // Later than the queue depth: starts over from now.
    FakeAudioClock::now += 10 * 5'333'333;
    const uint64_t resumed = FakeAudioClock::now;
    ASSERT_EQ(push(port, 1), 0);
    EXPECT_EQ(FakeAudioClock::now, resumed);
}

TEST(CameraTest, NoCameraIsEverAttached) {
    camera_reset_for_test();
    const auto open = Camera<decltype(sceCameraOpen)>("sceCameraOpen");
    const auto close = Camera<decltype(sceCameraClose)>("sceCameraClose");
    const auto config = Camera<decltype(sceCameraSetConfig)>("sceCameraSetConfig");
    const auto start = Camera<decltype(sceCameraStart)>("sceCameraStart");
    const auto sync = Camera<decltype(sceCameraSetVideoSync)>("sceCameraSetVideoSync");
    const auto frame = Camera<decltype(sceCameraGetFrameData)>("sceCameraGetFrameData");
    const auto stop = Camera<decltype(sceCameraStop)>("sceCameraStop");
    ASSERT_TRUE(open && close && config && start && sync && frame && stop);

    // Both records begin with their own size in bytes, 24 and 16, and the calls check it.
    uint32_t options[6] = {24, 1, 0, 0, 0, 0};
    uint32_t video_sync[4] = {16, 1, 0, 0};
    const uint8_t configuration[32] = {};
    // A byte buffer with room for the whole frame record. Its first bytes hold a size, low byte
    // first; 100 is one that the call accepts.
    std::vector<uint8_t> frame_data(600, 0);
    frame_data[0] = 100;
    // Nothing open yet.
    EXPECT_EQ(close(1), kCameraErrorNotOpen);
    EXPECT_EQ(config(1, configuration), kCameraErrorNotOpen);
    EXPECT_EQ(start(1, options), kCameraErrorNotOpen);
    EXPECT_EQ(sync(1, video_sync), kCameraErrorNotOpen);
    EXPECT_EQ(frame(1, frame_data.data()), kCameraErrorNotOpen);
    EXPECT_EQ(stop(1), kCameraErrorNotOpen);

    EXPECT_EQ(open(1, 0, 0, nullptr), kCameraErrorParameter);
    EXPECT_EQ(open(255, 1, 0, nullptr), kCameraErrorParameter);
    EXPECT_EQ(open(255, 0, 1, nullptr), kCameraErrorParameter);
    // The handle counts up with each successful open, and the refused opens before it did not use
    // up a number.
    EXPECT_EQ(open(255, 0, 0, nullptr), 1);
    EXPECT_EQ(open(255, 0, 0, nullptr), 2);

    struct StartCase {
        uint32_t size;
        uint32_t first;
        uint32_t second;
        int32_t expected;
    };
    // With the size right, the two formats may each be 0 to 15 but not both 0. A valid request
    // still ends in "not connected", because there is no camera; start never succeeds in this
    // test.
    const StartCase starts[] = {
        {24, 1, 0, kCameraErrorNotConnected}, {24, 15, 15, kCameraErrorNotConnected},
        {24, 0, 3, kCameraErrorNotConnected}, {24, 16, 0, kCameraErrorFormat},
        {24, 0, 16, kCameraErrorFormat},      {24, 0, 0, kCameraErrorFormat},
        {16, 1, 0, kCameraErrorParameter},    {25, 1, 0, kCameraErrorParameter},
    };
    for (const StartCase& c : starts) {
        options[0] = c.size;
        options[1] = c.first;
        options[2] = c.second;
        EXPECT_EQ(start(1, options), c.expected) << c.size << " " << c.first << " " << c.second;
    }
    // The last row left a wrong size behind, so it is put back; the two calls below must fail for
    // the handle and the null pointer alone.
    options[0] = 24;
    EXPECT_EQ(start(0, options), kCameraErrorParameter);
    EXPECT_EQ(start(1, nullptr), kCameraErrorParameter);

    EXPECT_EQ(config(2, configuration), kCameraErrorNotConnected);
    EXPECT_EQ(config(0, configuration), kCameraErrorParameter);
    EXPECT_EQ(config(2, nullptr), kCameraErrorParameter);
    EXPECT_EQ(stop(7), kCameraErrorNotConnected);  // any handle of 1 or more
    EXPECT_EQ(stop(-3), kCameraErrorParameter);

    // Setting the video sync succeeds without a camera. The changes below break one field at a
    // time, restoring the previous one first, so that each refusal has a single cause.
    EXPECT_EQ(sync(1, video_sync), 0);
    video_sync[1] = 2;
    EXPECT_EQ(sync(1, video_sync), kCameraErrorParameter);
    video_sync[1] = 0;
    video_sync[3] = 1;  // the u64 at offset 8
    EXPECT_EQ(sync(1, video_sync), kCameraErrorParameter);
    video_sync[3] = 0;
    video_sync[0] = 24;
    EXPECT_EQ(sync(1, video_sync), kCameraErrorParameter);
    EXPECT_EQ(sync(1, nullptr), kCameraErrorParameter);

    EXPECT_EQ(frame(1, nullptr), kCameraErrorParameter);
    EXPECT_EQ(frame(1, frame_data.data()), kCameraErrorNotConnected);
    uint64_t status = 0;
    // The eight bytes at offset 232 are copied out because the buffer is plain bytes. They are all
    // ones after a call that found no camera.
    std::memcpy(&status, frame_data.data() + 232, 8);
    EXPECT_EQ(status, ~uint64_t{0});
    // Cleared so that the all-ones status checked below must come from the next call and not from
    // the one before.
    std::fill(frame_data.begin(), frame_data.end(), 0);
    // 585 is 0x0249, stored low byte first as 49 02. This size is refused, unlike the 100 used
    // above.
    frame_data[0] = 0x49;  // 585
    frame_data[1] = 0x02;
    EXPECT_EQ(frame(1, frame_data.data()), kCameraErrorParameter);
    std::memcpy(&status, frame_data.data() + 232, 8);
    EXPECT_EQ(status, ~uint64_t{0});  // written before the checks
    EXPECT_EQ(frame(0, frame_data.data() + 8), kCameraErrorParameter);

    EXPECT_EQ(close(0), kCameraErrorParameter);
    // Two opens were made, so two closes succeed, even though both name handle 2. Only the third
    // finds nothing open, and the next open starts at 1 again.
    EXPECT_EQ(close(2), 0);
    EXPECT_EQ(close(2), 0);
    EXPECT_EQ(close(2), kCameraErrorNotOpen);
    EXPECT_EQ(open(255, 0, 0, nullptr), 1);
    camera_reset_for_test();
}

TEST(AudioNativeTables, EveryRowFoundThroughItsNid) {
    // Describes one native table and the libraries its rows belong to, so that tables with one
    // library and the shared one go through the same loop.
    struct Table {
        // Returns the first row and writes the number of rows through its argument.
        const LibraryTableRow* (*rows)(size_t*);
        size_t count;
        const char* library;
        size_t library_split;  // rows before it use `library`, from it on `second`
        const char* second;
    };
    // The counts are fixed on purpose: adding or removing a native means changing them here. In
    // the shared table rows 0 to 6 belong to libSceCamera and rows 7 to 20 to libSceAudio3d, so a
    // new camera row moves the split as well.
    const Table tables[] = {
        {audio_out_native_table, 7, "libSceAudioOut", 7, nullptr},
        {ajm_native_table, 11, "libSceAjm", 11, nullptr},
        {camera_audio3d_native_table, 21, "libSceCamera", 7, "libSceAudio3d"},
    };
    for (const Table& t : tables) {
        size_t count = 0;
        const LibraryTableRow* rows = t.rows(&count);
        // Stops before the loop on a mismatch, because the split would then assign rows to the
        // wrong library.
        ASSERT_EQ(count, t.count) << t.library;
        for (size_t i = 0; i < count; ++i) {
            const char* library = i < t.library_split ? t.library : t.second;
            // The NID lookup must return the very function the row holds, so a row that cannot be
            // found, or that is hidden by another, fails under its own symbol name.
            EXPECT_EQ(AudioNativeByNid<void>(rows[i].symbol, library), rows[i].function) << rows[i].symbol;
        }
    }
}

} // namespace
