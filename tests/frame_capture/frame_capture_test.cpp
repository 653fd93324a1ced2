// The frame capture driven as the VideoOut flip and the rasterizer's hooks will drive it: arming
// by a trigger entry, the passes a scripted frame makes, the texts of the written file against
// golden files, and the write failures.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace FrameCapture;

// Drives the capture with scripted flips and hook calls, then checks its state, the passes it
// holds and the file it writes. Arm makes the trigger entry and polls it. A pass whose single
// colour slot is a display buffer then starts the recording; a later one ends it and writes the
// file, unless the open graphics pass already draws to that same colour target. Textures and
// buffers are recorded ahead of the draw or dispatch they belong to. The capture's state is
// global, so the fixture resets it before and after each test.
constexpr uint32_t kUnorm = 37;  // R8G8B8A8Unorm
constexpr uint32_t kSrgb = 43;   // R8G8B8A8Srgb
constexpr uint32_t kBgra = 44;   // B8G8R8A8Unorm
constexpr uint32_t kDepth32 = 126;

const ImageDesc kDisplay{0x10000000, kSrgb, 1920, 1080};
const ImageDesc kDisplay2{0x10800000, kSrgb, 1920, 1080};
const ImageDesc kOffscreen{0x20000000, kUnorm, 960, 540};
const ImageDesc kShadow{0x28000000, kUnorm, 512, 512};
const ImageDesc kDepthA{0x30000000, kDepth32, 960, 540};
const ImageDesc kDepthB{0x38000000, kDepth32, 960, 540};

// A file that cannot be opened gives an empty string and no error, so the callers check the list
// of written files first.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class FrameCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side in separate processes
        // out of each other's folders.
        root = fs::temp_directory_path() /
               ("duskrend_capture_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Neither path exists yet: a test makes the trigger when it wants one, and the capture has
        // to create its own output folder.
        trigger = root / "trigger";
        captures = root / "captures";
        setenv("DUSKREND_CAPTURE_TRIGGER", trigger.c_str(), 1);
        setenv("DUSKREND_CAPTURE_DIR", captures.c_str(), 1);
        // The full reset also forgets the registered display buffers, so the two registrations
        // must come after it.
        ResetForTesting(true);
        RegisterDisplayBuffer(kDisplay.address);
        RegisterDisplayBuffer(kDisplay2.address);
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // Failure messages went to the captured output too.
        const std::string rest = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) {
            std::fputs(rest.c_str(), stderr);
        }
        ResetForTesting(true);
        unsetenv("DUSKREND_CAPTURE_TRIGGER");
        unsetenv("DUSKREND_CAPTURE_DIR");
        fs::remove_all(root);
    }
    // Standard output since the last call.
    std::string Output() {
        // Fetching the text ends the capture, so a new one is started at once. TearDown fetches
        // again and needs a capture to be running.
        std::string text = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return text;
    }
    // Makes a one-byte trigger file and polls once, as a flip of that address would. This leaves
    // an "armed" line in the captured output. A failed ASSERT returns from this helper only, and
    // the test goes on after it.
    void Arm(uint64_t flip_address = kDisplay.address) {
        std::ofstream{trigger}.put('x');
        PollTrigger(flip_address);
        ASSERT_EQ(CurrentState(), State::Armed);
    }
    // The braced list becomes the slot array and its length the slot count, so {&a, nullptr} is
    // two slots. The two null arguments mean that no asked or view formats are given. The array
    // lives only until the call returns.
    static void Begin(std::vector<const ImageDesc*> slots, const ImageDesc* depth = nullptr,
                      std::string state = "state samples 1") {
        BeginPass(slots.data(), static_cast<uint32_t>(slots.size()), depth, std::move(state),
                  nullptr, nullptr);
    }
    // A capture folder that was never made counts as no files.
    std::vector<fs::path> Files() const {
        std::vector<fs::path> files;
        if (fs::exists(captures)) {
            for (const auto& entry : fs::directory_iterator(captures)) {
                files.push_back(entry.path());
            }
        }
        // Directory iteration has no fixed order; sorting makes the result repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }
    std::string OnlyFile() const {
        const std::vector<fs::path> files = Files();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string{} : ReadFile(files[0]);
    }

    fs::path root, trigger, captures;
};

TEST_F(FrameCaptureTest, ArmingByTriggerEntry) {
    // Nothing there: never armed.
    PollTrigger(kDisplay.address);
    EXPECT_EQ(CurrentState(), State::Idle);
    // An empty folder arms and is removed.
    fs::create_directory(trigger);
    PollTrigger(kDisplay.address);
    EXPECT_EQ(CurrentState(), State::Armed);
    EXPECT_FALSE(fs::exists(trigger));
    EXPECT_EQ(Output(), "Frame capture: armed\n");
    // While armed the trigger is not looked at.
    std::ofstream{trigger}.put('x');
    PollTrigger(kDisplay.address);
    EXPECT_TRUE(fs::exists(trigger));
    EXPECT_EQ(Output(), "");
}

// The first poll finds the variable unset, and that answer is kept: neither the variable nor the
// entry made afterwards arms the capture, and the entry is left where it is.
TEST_F(FrameCaptureTest, TriggerVariableReadAtFirstFlipOnly) {
    unsetenv("DUSKREND_CAPTURE_TRIGGER");
    PollTrigger(kDisplay.address);
    setenv("DUSKREND_CAPTURE_TRIGGER", trigger.c_str(), 1);
    std::ofstream{trigger}.put('x');
    PollTrigger(kDisplay.address);
    EXPECT_EQ(CurrentState(), State::Idle);
    EXPECT_TRUE(fs::exists(trigger));
}

TEST_F(FrameCaptureTest, EntryThatCannotBeRemovedArmsAgainAfterTheCapture) {
    // The inner folder makes the trigger a non-empty directory, which a plain remove refuses to
    // delete. The entry therefore outlives the arming and is found again by the first poll after
    // the capture.
    fs::create_directories(trigger / "keep");
    PollTrigger(kDisplay.address);
    ASSERT_EQ(CurrentState(), State::Armed);
    Begin({&kDisplay});
    // Needed between the two display passes: without it the third call would have the same targets
    // as the first and would continue that pass instead of ending the frame.
    Begin({&kOffscreen});
    Begin({&kDisplay});
    EXPECT_EQ(CurrentState(), State::Idle);
    PollTrigger(kDisplay.address);
    EXPECT_EQ(CurrentState(), State::Armed);
}

// Which passes a scripted frame makes, and whether it ends.
struct PassCase {
    const char* name;
    // Runs with the capture freshly armed and no pass recorded.
    std::function<void()> script;
    State state_after;
    // In recording order, true for a compute pass. It is empty where the script ends the frame,
    // because writing the file clears the passes.
    std::vector<bool> compute;  // per recorded pass
};

TEST_F(FrameCaptureTest, PassBoundaries) {
    // The lambda holds copies of the slots and the depth pointer, so the returned function stays
    // valid after this call.
    const auto begin = [](std::vector<const ImageDesc*> slots, const ImageDesc* depth) {
        return [slots, depth] { Begin(slots, depth); };
    };
    const std::vector<PassCase> cases = {
        {"two slots with a display buffer neither start nor end",
         [&] {
             Begin({&kDisplay, &kOffscreen});
             EXPECT_EQ(CurrentState(), State::Armed);
             Begin({&kDisplay});
             Begin({&kDisplay, &kOffscreen});
         },
         State::Capturing, {false, false}},
        {"equal targets continue the pass, even into a display buffer",
         [&] {
             Begin({&kDisplay}, &kDepthA);
             RecordDraw(1, 2, 3, 1, "");
             Begin({&kDisplay}, &kDepthA);
             RecordDraw(1, 2, 3, 1, "");
         },
         State::Capturing, {false}},
        {"another depth target opens a pass without ending the frame",
         [&] {
             Begin({&kDisplay}, &kDepthA);
             Begin({&kDisplay}, &kDepthB);
         },
         State::Capturing, {false, false}},
        {"a dispatch closes the graphics pass: the same targets end the frame",
         [&] {
             Begin({&kDisplay}, &kDepthA);
             RecordDispatch(9, 1, 1, 1);
             Begin({&kDisplay}, &kDepthA);
         },
         State::Idle, {}},
        {"dispatches of one shader are one compute pass",
         [&] {
             // Four passes come out: the graphics pass, one for both dispatches of shader 9, one
             // for shader 10, and one for the dropped dispatch, which does not join the pass
             // before it although its shader is also 10.
             Begin({&kDisplay});
             RecordDispatch(9, 4, 5, 6);
             RecordDispatch(9, 7, 8, 9);
             RecordDispatch(10, 1, 1, 1);
             RecordDroppedDispatch("indirect", 10, 0, 0, 0);
         },
         State::Capturing, {false, true, true, true}},
        {"a pass before the first presented single pass is not recorded",
         [&] {
             // The offscreen pass and its draw come while the capture is only armed, so neither
             // may appear in the result.
             begin({&kOffscreen}, nullptr)();
             RecordDraw(1, 2, 3, 1, "");
             EXPECT_EQ(CurrentState(), State::Armed);
             Begin({&kDisplay2});
         },
         State::Capturing, {false}},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the argument the reset keeps the registered display buffers, which each case
        // needs in order to start a recording.
        ResetForTesting();
        Arm();
        c.script();
        EXPECT_EQ(CurrentState(), c.state_after);
        std::vector<bool> compute;
        for (const Pass& pass : PassesForTesting()) {
            compute.push_back(pass.is_compute);
        }
        EXPECT_EQ(compute, c.compute);
    }
    // No reset follows the last case, so its passes can still be looked at. The one pass must be
    // the display pass, with a work count of 0, because the draw came before it.
    const std::vector<Pass>& passes = PassesForTesting();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].color_targets[0].address, kDisplay2.address);
    EXPECT_EQ(passes[0].work_count, 0u);
}

// The second dispatch joins the first one's pass and raises the count to 2, but the note keeps
// 4x5x6 from the first.
TEST_F(FrameCaptureTest, ComputePassKeepsFirstGroupsAndCounts) {
    Arm();
    Begin({&kDisplay});
    RecordDispatch(9, 4, 5, 6);
    RecordDispatch(9, 7, 8, 9);
    const Pass& pass = PassesForTesting().back();
    EXPECT_EQ(pass.work_count, 2u);
    EXPECT_EQ(pass.note, "groups 4x5x6");
}

// The textures and buffers bound for a dropped draw are not shown with the work after it.
TEST_F(FrameCaptureTest, DroppedDrawTakesItsBoundRecordsAlong) {
    struct Case {
        const char* name;
        std::function<void()> next_work;
    };
    const std::vector<Case> cases = {
        {"a draw", [] { RecordDraw(0x4444, 0x5555, 3, 1, ""); }},
        {"a dispatch", [] { RecordDispatch(0x7777, 1, 1, 1); }},
    };
    // Two different data sets, addresses and textures, so that a record left over from the dropped
    // draw can be told from one made for the next work.
    const float dropped_data[4] = {1, 2, 3, 4};
    const float next_data[4] = {5, 6, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetForTesting();
        Arm();
        Begin({&kDisplay});
        RecordTexture(kShadow, false, 0, 0);
        RecordBuffer(0x1111, 0, 0x50000000, dropped_data, sizeof(dropped_data));
        RecordDroppedDraw("resources not bound", 0x1111, 0x2222, 3);
        // The drop itself must empty both pending lists, before any further work is recorded.
        EXPECT_EQ(PendingTexturesForTesting(), 0u);
        EXPECT_EQ(PendingBufferTextsForTesting(), 0u);
        RecordTexture(kOffscreen, true, 0, 0);
        RecordBuffer(0x4444, 1, 0x60000000, next_data, sizeof(next_data));
        c.next_work();
        // The last pass is the display pass when the next work is a draw, and a new compute pass
        // when it is a dispatch. Either way it may hold the later texture and buffer only.
        const Pass& pass = PassesForTesting().back();
        ASSERT_EQ(pass.textures.size(), 1u);
        EXPECT_EQ(pass.textures[0].address, kOffscreen.address);
        ASSERT_EQ(pass.buffer_texts.size(), 1u);
        EXPECT_THAT(pass.buffer_texts[0], ::testing::HasSubstr("at 0x60000000"));
    }
}

// The golden frame: passes of both kinds, draws, drops, notes, textures, buffers and formats.
TEST_F(FrameCaptureTest, WrittenFrameMatchesGolden) {
    Arm(0);  // a blank flip: the presented buffer prints as 0
    // Takes the "armed" line out of the captured output, so the comparison further down sees only
    // the messages of the write.
    Output();
    // The asked format, 44, differs from the image's own 43, which makes the target's text carry
    // the asked and view suffix.
    const uint32_t asked[] = {kBgra};
    const uint32_t view[] = {kSrgb};
    const ImageDesc* display[] = {&kDisplay};
    BeginPass(display, 1, &kDepthA, "state samples 1 first", asked, view);
    RecordTexture(kShadow, false, 0, 0);
    RecordTexture(kShadow, false, 0, 0);  // an equal record is listed once
    RecordTexture(ImageDesc{0x40000000, 999, 64, 64}, true, 0, kUnorm);
    const float values[] = {1.0f, -2.5f, 0.125f};
    RecordBuffer(0xabc, 0, 0x50000000, values, 6);   // one whole value
    RecordBuffer(0xabc, 1, 0, values, 2);            // heading only, address 0x0
    RecordBuffer(0xabc, 2, 0x60000000, nullptr, 16); // no data: nothing
    RecordDraw(0x1111, 0x2222, 36, 0, " | blend 1 z 11 cull 2 mask ff");
    AppendNote("\n  blend ps 00002222 idx 36: src 4 dst 5 func 0 z 11");
    RecordDroppedDraw("resources not bound", 0x1111, 0, 6);
    RecordDraw(0x3333, 0, 3, 2, "");
    const ImageDesc* two[] = {&kOffscreen, nullptr};
    BeginPass(two, 2, nullptr, "state samples 4", nullptr, nullptr);
    RecordDraw(0x4444, 0x5555, 6, 1, "");
    RecordDispatch(0x7777, 8, 4, 1);
    RecordDispatch(0x7777, 1, 1, 1);
    RecordDroppedDispatch("emulated as an image copy or clear, or a metadata clear", 0x8888, 2,
                          2, 1);
    // Ends the frame and is not recorded itself. The 4 passes are the display pass, the two-slot
    // pass, the one for both 0x7777 dispatches, and the one for the dropped 0x8888.
    Begin({&kDisplay});
    EXPECT_EQ(CurrentState(), State::Idle);
    const std::vector<fs::path> files = Files();
    ASSERT_EQ(files.size(), 1u);
    // Date and time change from run to run, so they are matched by shape; the number at the end is
    // the file counter, 1 for the first capture.
    EXPECT_THAT(files[0].filename().string(),
                ::testing::MatchesRegex("frame_[0-9]{8}-[0-9]{6}_1\\.txt"));
    EXPECT_EQ(ReadFile(files[0]), ReadFile(fs::path(FRAME_CAPTURE_GOLDEN_DIR) / "frame.txt"));
    EXPECT_EQ(Output(), "Frame capture: 4 passes written to " + files[0].string() +
                            "\nFrame capture: Frame captured (4 passes): " + files[0].string() +
                            "\n");
    // Writing must leave nothing behind that the next capture could pick up.
    EXPECT_EQ(PassesForTesting().size(), 0u);
    EXPECT_EQ(PendingTexturesForTesting(), 0u);
}

TEST_F(FrameCaptureTest, LargePassKeepsItsLimits) {
    Arm();
    Begin({&kDisplay});
    const float data[1024] = {};
    // 500 draws of 3 indices give 1500. The totals go on counting after the lists have reached
    // their limits of 400 lines and 12 buffer texts.
    for (uint32_t i = 0; i < 500; ++i) {
        // 16 bytes are 4 floats, which fit in one row, so each dump is a heading and a row: two
        // lines.
        RecordBuffer(1, 0, 0x1000, data, 16);
        RecordDraw(1 + i % 10, 0, 3, 1, "");
    }
    // A 4096-byte buffer shows 1024 bytes: 256 values in 32 rows, with the full size.
    RecordBuffer(7, 3, 0x2000, data, 4096);
    {
        // The block ends the use of this reference before the dispatch below adds a pass, as a
        // growing vector may move its elements.
        const Pass& pass = PassesForTesting()[0];
        EXPECT_EQ(pass.work_count, 500u);
        EXPECT_EQ(pass.index_total, 1500u);
        EXPECT_EQ(pass.lines.size(), 400u);
        EXPECT_EQ(pass.buffer_texts.size(), 12u);
        // At most 8 hashes; a missing pixel shader is the hash 0.
        EXPECT_EQ(pass.shader_hashes, (std::vector<uint64_t>{1, 0, 2, 3, 4, 5, 6, 7}));
    }
    // The 4096-byte buffer was recorded after the last draw and is still pending, so it goes to
    // this compute pass and not to the graphics pass, whose list is already full.
    RecordDispatch(5, 1, 1, 1);
    const std::string dump = PassesForTesting().back().buffer_texts.at(0);
    EXPECT_THAT(dump, ::testing::StartsWith("  buffer stage 0000000000000007 slot 3 at 0x2000 "
                                            "size 4096:\n    [  0]            0"));
    // A heading and 32 rows are 33 lines with 32 breaks between them, as the text has no break at
    // its end. With 8 values to a row, the last row starts at 31 x 8 = 248.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 32);
    EXPECT_THAT(dump, ::testing::HasSubstr("\n    [248]"));
    // The same target as the first pass, yet this ends the frame, because the dispatch has closed
    // that pass.
    Begin({&kDisplay});
    const std::string file = OnlyFile();
    EXPECT_THAT(file, ::testing::HasSubstr("\n#0 PASS draws 500 (indices 1500), vs/ps "
                                           "0000000000000001 0000000000000000 0000000000000002"));
    // The presented line; the graphics pass: gap, header, colour, depth, state, 400 lines and
    // 12 two-line dumps; the compute pass: gap, header, note and the 33-line dump.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1 + (5 + 400 + 24) + (3 + 33));
}

// Format names and the asked/view suffix.
TEST(FrameCaptureTargetText, Table) {
    struct Case {
        TargetRecord record;
        const char* text;
    };
    // The last two numbers of a record are the asked and the view format, with 0 for none. The
    // suffix appears when one that is given differs from the image's format, and it then prints
    // both, a 0 as Undefined. A number without a format name is printed in hex: 999 is 3e7. An
    // empty record is a dash.
    const Case cases[] = {
        {{}, "-"},
        {{0x1000, kUnorm, 64, 32, 0, 0}, "0x1000 R8G8B8A8Unorm 64x32"},
        {{0x1000, kUnorm, 64, 32, kUnorm, 0}, "0x1000 R8G8B8A8Unorm 64x32"},
        {{0x1000, kUnorm, 64, 32, kBgra, 0},
         "0x1000 R8G8B8A8Unorm 64x32 (asked B8G8R8A8Unorm, view Undefined)"},
        {{0x1000, kUnorm, 64, 32, 0, kSrgb},
         "0x1000 R8G8B8A8Unorm 64x32 (asked Undefined, view R8G8B8A8Srgb)"},
        {{0x2000, 130, 8, 8, 0, 0}, "0x2000 D32SfloatS8Uint 8x8"},
        {{0x2000, 1000054000, 8, 8, 0, 0}, "0x2000 Pvrtc12BppUnormBlockIMG 8x8"},
        {{0x2000, 999, 8, 8, 0, 0}, "0x2000 invalid ( 3e7 ) 8x8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeTarget(c.record), c.text);
    }
}

TEST_F(FrameCaptureTest, UnwritableFolderAdvancesTheCounter) {
    // A regular file where the folder should be: neither the folder nor the file can be made.
    std::ofstream{root / "blocker"}.put('x');
    setenv("DUSKREND_CAPTURE_DIR", (root / "blocker" / "sub").c_str(), 1);
    Arm();
    Begin({&kDisplay});
    // The second display buffer is a different colour target, so this ends the frame at once, with
    // no other pass needed in between.
    Begin({&kDisplay2});
    EXPECT_EQ(CurrentState(), State::Idle);
    // The counter moves on although no file was written, so the next capture takes number 2 and
    // does not use 1 again.
    EXPECT_EQ(FileCounterForTesting(), 1u);
    const std::string output = Output();
    EXPECT_THAT(output, ::testing::MatchesRegex(
                            "Frame capture: armed\nFrame capture: cannot write .*/blocker/sub/"
                            "frame_.*_1\\.txt\nFrame capture: Capture failed: cannot write "
                            ".*/blocker/sub/frame_.*_1\\.txt\n"));
    // The folder variable takes effect at the next capture without a reset, unlike the trigger
    // variable, which is read once.
    setenv("DUSKREND_CAPTURE_DIR", captures.c_str(), 1);
    Arm();
    Begin({&kDisplay});
    Begin({&kDisplay2});
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_THAT(Files()[0].filename().string(), ::testing::EndsWith("_2.txt"));
}

// A write that fails (here beyond the file-size limit) reports failure, not success.
TEST_F(FrameCaptureTest, FailedWriteIsReported) {
    // EXPECT_EXIT runs this in a child process, so the redirected output, the ignored signal and
    // the size limit do not reach the other tests.
    const auto capture_over_limit = [&] {
        // Standard output to a pipe, which the file-size limit does not cover (the parent's
        // capture file stays untouched).
        std::fflush(stdout);
        int out[2];
        if (pipe(out) != 0 || dup2(out[1], STDOUT_FILENO) < 0) {
            // A different exit code from the 0 below, so a failed setup is not taken for a
            // finished run.
            std::exit(2);
        }
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write return an error, which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};  // the capture file needs about 18 kB
        setrlimit(RLIMIT_FSIZE, &limit);
        Arm();
        Begin({&kDisplay});
        for (int i = 0; i < 200; ++i) {
            RecordDraw(1, 2, 3, 1, "");
        }
        Begin({&kDisplay2});
        // Pushes the messages from the stdio buffer into the pipe. Otherwise the read could wait
        // without end, since this process itself holds the write end open.
        std::fflush(stdout);
        char text[4096];
        const ssize_t size = read(out[0], text, sizeof(text));
        // EXPECT_EXIT matches its pattern against standard error, so the text is copied there. A
        // failed read gives -1 and is treated as no text.
        std::fwrite(text, 1, size > 0 ? static_cast<size_t>(size) : 0, stderr);
        std::exit(0);
    };
    EXPECT_EXIT(capture_over_limit(), ::testing::ExitedWithCode(0),
                "Frame capture: cannot write .*frame_.*_1\\.txt\nFrame capture: Capture failed");
}

// Registers 40 addresses, 0x1000 to 0x28000, and asks for the first, the sixteenth and the last,
// then for one past the end. There is no fixture here, so the test does its own full reset before
// and after.
TEST(FrameCaptureRegistry, LookupsBeyondTheLockFreeSlots) {
    ResetForTesting(true);
    for (uint64_t i = 1; i <= 40; ++i) {
        RegisterDisplayBuffer(i * 0x1000);
        RegisterDisplayBuffer(i * 0x1000);  // registered once
    }
    EXPECT_TRUE(IsDisplayBuffer(0x1000));
    EXPECT_TRUE(IsDisplayBuffer(16 * 0x1000));
    EXPECT_TRUE(IsDisplayBuffer(40 * 0x1000));
    EXPECT_FALSE(IsDisplayBuffer(41 * 0x1000));
    EXPECT_FALSE(IsDisplayBuffer(0));
    ResetForTesting(true);
    EXPECT_FALSE(IsDisplayBuffer(0x1000));
}

} // namespace
