// The player's state machine over a stand-in source: the control calls from each state, the
// events the game hears, buffering, the end of the movie, warnings and the choice of streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "player_harness.h"
#include "runtime/game/intro_skip.h"
#include "runtime/settings/settings_store.h"

namespace {

using namespace avplayer_test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The player's warning lines are checked too; the log filter is built at its first use.
const bool kWarningsShown = setenv("DUSKREND_GPU_LOG", "Lib.AvPlayer:warning", 0) == 0;

// The ids as the game's event callback receives them. They are separate from PlaybackState: a
// movie that has run out sends kStop while the state stays EndOfFile.
constexpr int32_t kStop = 1, kReady = 2, kPlay = 3, kPause = 4, kBuffering = 5, kWarning = 32;

// Members are destroyed in reverse order, so the player goes first, while the source control and
// the recorder it was built from are still alive. Keep player declared last.
struct PlayerFixture {
    FakeSourceControl control;
    EventRecorder game;
    std::unique_ptr<AvPlayerState> player;

    // Without the callback, event_replacement stays zeroed from init{}, which is how the player
    // sees a game that registered none.
    explicit PlayerFixture(uint8_t auto_start = 0, const char* language = nullptr,
                           bool with_callback = true) {
        AvPlayerInitData init{};
        if (with_callback) {
            init.event_replacement = game.Record();
        }
        init.auto_start = auto_start;
        init.default_language = language;
        player = std::make_unique<AvPlayerState>(init, control.Factory());
    }

    size_t Heard() { return game.Ids().size(); }

    // AddSource, and the controller's StateReady.
    void ReachReady() {
        // WaitFor counts events from the start of the fixture, so waiting for 1 works only on a
        // fresh player. A failed ASSERT in these helpers leaves the helper alone; the test that
        // called it carries on.
        ASSERT_TRUE(player->AddSource("/app0/movie.mp4", SourceType::File));
        ASSERT_TRUE(game.WaitFor(1));
        ASSERT_EQ(game.Ids().back(), kReady);
        ASSERT_EQ(player->state(), PlaybackState::Ready);
    }
    void ReachPlay() {
        ReachReady();
        // Start has already moved the state to Play when it returns, so no wait is needed here,
        // unlike in ReachReady.
        ASSERT_TRUE(player->Start());
        ASSERT_EQ(player->state(), PlaybackState::Play);
    }
    void ReachBuffering() {
        ReachPlay();
        // The count is taken before the packets run out. Taken afterwards, it could already
        // include the controller's kBuffering, and the wait would then be for an event that does
        // not come.
        const size_t before = Heard();
        control.video_packets = 0;
        ASSERT_TRUE(game.WaitFor(before + 1));
        ASSERT_EQ(game.Ids().back(), kBuffering);
        ASSERT_EQ(player->state(), PlaybackState::Buffering);
    }
};

struct ControlCase {
    const char* name;
    // A std::function taking the fixture accepts both a pointer to one of its Reach methods and a
    // lambda, so a row can name a helper or build a state of its own.
    std::function<void(PlayerFixture&)> reach;
    std::function<bool(AvPlayerState&)> act;
    bool result;
    std::vector<int32_t> events; // heard during `act`
    PlaybackState after;
    // Null means that stderr is not checked, not that it has to be empty.
    const char* log_line;      // expected on stderr, or null
};

TEST(AvPlayerStateTest, ControlCallsFromEachState) {
    const auto start = [](AvPlayerState& p) { return p.Start(); };
    const auto pause = [](AvPlayerState& p) { return p.Pause(); };
    const auto resume = [](AvPlayerState& p) { return p.Resume(); };
    const auto stop = [](AvPlayerState& p) { return p.Stop(); };
    // Events and final state are listed separately because they can differ: pausing during
    // buffering and then resuming sends kBuffering, but the state remains Pause since that
    // transition is refused.
    const ControlCase cases[] = {
        {"start while playing", &PlayerFixture::ReachPlay, start, true, {}, PlaybackState::Play,
         nullptr},
        {"start while buffering", &PlayerFixture::ReachBuffering, start, true, {},
         PlaybackState::Buffering, nullptr},
        {"start after an error",
         [](PlayerFixture& f) {
             f.ReachPlay();
             // Error does not block Start. The source is stopped and started again, hence kStop
             // before kPlay in the expected events.
             f.player->NotifyError();
         },
         start, true, {kStop, kPlay}, PlaybackState::Play, nullptr},
        {"start from ready", &PlayerFixture::ReachReady, start, true, {kPlay}, PlaybackState::Play,
         nullptr},
        {"start when the source will not stop",
         [](PlayerFixture& f) {
             f.ReachPlay();
             f.player->NotifyError();
             // Leaving Error begins with a stop, so when the source refuses it, Start fails before
             // any event is sent and the state stays Error.
             f.control.stop_ok = false;
         },
         start, false, {}, PlaybackState::Error, "Could not start playback."},
        {"start when the source will not start",
         [](PlayerFixture& f) {
             f.ReachReady();
             // Here no stop comes first. The failed start itself moves the player from Ready to
             // Error, again without an event.
             f.control.start_ok = false;
         },
         start, false, {}, PlaybackState::Error, "Could not start playback."},
        {"pause at the end of the file",
         [](PlayerFixture& f) {
             f.ReachPlay();
             // The state becomes EndOfFile at once, while the fake source still counts as active.
             // Pause then succeeds without changing the state or sending anything.
             f.player->NotifyEndOfFile();
         },
         pause, true, {}, PlaybackState::EndOfFile, nullptr},
        {"pause in ready", &PlayerFixture::ReachReady, pause, false, {}, PlaybackState::Ready,
         "Could not pause playback."},
        {"pause and resume while playing", &PlayerFixture::ReachPlay,
         [](AvPlayerState& p) { return p.Pause() && p.Resume(); }, true, {kPause, kPlay},
         PlaybackState::Play, nullptr},
        {"pause during buffering, then resume", &PlayerFixture::ReachBuffering,
         [](AvPlayerState& p) { return p.Pause() && p.Resume(); }, true, {kPause, kBuffering},
         PlaybackState::Pause, "Invalid state transition: Pause -> Buffering"},
        {"resume while playing", &PlayerFixture::ReachPlay, resume, false, {}, PlaybackState::Play,
         "Could not resume playback."},
        {"stop while playing", &PlayerFixture::ReachPlay, stop, true, {kStop}, PlaybackState::Stop,
         nullptr},
        {"stop twice", &PlayerFixture::ReachPlay,
         [](AvPlayerState& p) { return p.Stop() && p.Stop(); }, false, {kStop},
         PlaybackState::Stop, nullptr},
        {"stop without a source", [](PlayerFixture&) {}, stop, false, {}, PlaybackState::Initial,
         nullptr},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerFixture f;
        c.reach(f);
        // Marks where the setup events end. After ReachPlay the game has heard kReady and kPlay,
        // so before is 2 and a pause with resume is compared from index 2 onwards.
        const size_t before = f.Heard();
        // Capture covers the call alone, so warnings printed while reaching the state cannot
        // satisfy log_line.
        testing::internal::CaptureStderr();
        const bool result = c.act(*f.player);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // Read without waiting: a row passes only if the control call has delivered its events by
        // the time it returns.
        const std::vector<int32_t> ids = f.game.Ids();
        EXPECT_EQ(std::vector<int32_t>(ids.begin() + static_cast<long>(before), ids.end()),
                  c.events);
        EXPECT_EQ(f.player->state(), c.after);
        if (c.log_line != nullptr) {
            EXPECT_THAT(log, HasSubstr(c.log_line));
        }
    }
}

// Drives SetState directly, with no source added, so no playback interferes with the states the
// rows set up. A refused transition has to return false, keep the old state and log both names.
TEST(AvPlayerStateTest, CheckedTransitionsRefuseAndName) {
    struct Row {
        PlaybackState from, to;
        bool accepted;
    };
    using S = PlaybackState;
    const Row rows[] = {
        {S::Stop, S::Play, false},        {S::Error, S::Play, false},
        {S::Pause, S::Play, true},        {S::Starting, S::Pause, false},
        {S::Play, S::Pause, true},        {S::Pause, S::Buffering, false},
        {S::Play, S::Buffering, true},    {S::TrickMode, S::Jump, false},
        {S::Jump, S::TrickMode, false},   {S::Error, S::Ready, true},
        {S::EndOfFile, S::Stop, true},
    };
    PlayerFixture f;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(PlaybackStateName(r.from)) + " -> " +
                     std::string(PlaybackStateName(r.to)));
        // Every state is reachable from Ready.
        f.player->NotifyError();
        // NotifyError leads out of whatever state the previous row ended in, and Error -> Ready is
        // an accepted transition. One player can therefore serve all rows, including those that
        // end in Stop.
        ASSERT_TRUE(f.player->SetState(S::Ready));
        ASSERT_TRUE(f.player->SetState(r.from));
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.player->SetState(r.to), r.accepted);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.player->state(), r.accepted ? r.to : r.from);
        if (!r.accepted) {
            EXPECT_THAT(log, HasSubstr("Invalid state transition: " +
                                       std::string(PlaybackStateName(r.from)) + " -> " +
                                       std::string(PlaybackStateName(r.to))));
        }
    }
    EXPECT_EQ(PlaybackStateName(static_cast<PlaybackState>(15)), "");
}

TEST(AvPlayerStateTest, BufferingFollowsThePacketCount) {
    PlayerFixture f;
    f.ReachPlay();
    // 10 queued packets are not enough to leave buffering; 11 are.
    f.control.video_packets = 0;
    // kReady and kPlay were the first two events, so the third is the controller's answer to the
    // empty queue.
    ASSERT_TRUE(f.game.WaitFor(3));
    EXPECT_EQ(f.game.Ids().back(), kBuffering);
    f.control.video_packets = 10;
    // An event that must not come cannot be waited for. Letting the controller look at the source
    // a few more times gives a wrong change the chance to show.
    ASSERT_TRUE(f.control.WaitForPolls(3));
    EXPECT_EQ(f.player->state(), PlaybackState::Buffering);
    f.control.video_packets = 11;
    ASSERT_TRUE(f.game.WaitFor(4));
    EXPECT_EQ(f.game.Ids().back(), kPlay);
    EXPECT_EQ(f.player->state(), PlaybackState::Play);
    // A demuxer at the end of the file never buffers.
    f.control.demuxer_at_end = true;
    // The order matters: the end flag is set before the count drops, otherwise the controller
    // could look in between, see 0 packets in a running demuxer and start buffering.
    f.control.video_packets = 0;
    ASSERT_TRUE(f.control.WaitForPolls(3));
    EXPECT_EQ(f.player->state(), PlaybackState::Play);
    // The full list also catches a short trip into Buffering and back, which the state check above
    // would miss.
    EXPECT_THAT(f.game.Ids(), ElementsAre(kReady, kPlay, kBuffering, kPlay));
}

// The end comes in two steps: NotifyEndOfFile changes the state straight away, and the controller
// sends kStop later, once the source is no longer active.
TEST(AvPlayerStateTest, EndOfFileStopsOnceTheQueuesAreEmptyOncePerRun) {
    PlayerFixture f;
    f.ReachPlay();
    f.player->NotifyEndOfFile();
    // Frames still queued: no StateStop however often the controller looks.
    ASSERT_TRUE(f.control.WaitForPolls(3));
    EXPECT_THAT(f.game.Ids(), ElementsAre(kReady, kPlay));
    f.control.active = false;
    ASSERT_TRUE(f.game.WaitFor(3));
    // Further polls after the first kStop, so that a second one sent for the same run would appear
    // in the list.
    ASSERT_TRUE(f.control.WaitForPolls(3));
    EXPECT_THAT(f.game.Ids(), ElementsAre(kReady, kPlay, kStop));
    EXPECT_EQ(f.player->state(), PlaybackState::EndOfFile);
    EXPECT_FALSE(f.player->IsActive());

    // A new run reports its own end again.
    f.control.active = true;
    // Start out of EndOfFile stops the source first, as it does out of Error: kStop and kPlay are
    // events four and five, which makes the new run's own end the sixth.
    ASSERT_TRUE(f.player->Start());
    f.player->NotifyEndOfFile();
    f.control.active = false;
    ASSERT_TRUE(f.game.WaitFor(6));
    ASSERT_TRUE(f.control.WaitForPolls(3));
    EXPECT_THAT(f.game.Ids(), ElementsAre(kReady, kPlay, kStop, kStop, kPlay, kStop));
}

TEST(AvPlayerStateTest, JumpToTimeWarnsFromTheController) {
    // Checks that the log filter was set at startup; without it the missing warning lines below
    // would look like a fault in the player.
    ASSERT_TRUE(kWarningsShown);
    PlayerFixture f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.player->JumpToTime(0));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Could not jump to 0 ms. No source."));
    f.ReachReady();
    testing::internal::CaptureStderr();
    // The call only reports that the jump was accepted. The warning event follows from the
    // controller's thread, so the test has to wait for it.
    EXPECT_TRUE(f.player->JumpToTime(0));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("Jump to")));
    ASSERT_TRUE(f.game.WaitFor(2));
    {
        // The events are read in place here rather than through Ids(), and the controller may be
        // adding to them, so the recorder's mutex must be held.
        std::lock_guard lock(f.game.mutex);
        const HeardEvent& heard = f.game.events.back();
        EXPECT_EQ(heard.id, kWarning);
        EXPECT_EQ(heard.warning, 0x806A00A3u);
        // The whole name, though the host keeps only 15 bytes of it.
        EXPECT_EQ(heard.thread, "Vexel:AvController");
    }
    testing::internal::CaptureStderr();
    // Only a jump away from 0 logs that nothing is seeked; the event to the game is sent in both
    // cases, and the state stays Ready.
    EXPECT_TRUE(f.player->JumpToTime(5000));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Jump to 5000 ms is not seeked; playback stays where it is."));
    ASSERT_TRUE(f.game.WaitFor(3));
    EXPECT_EQ(f.player->state(), PlaybackState::Ready);
}

TEST(AvPlayerStateTest, SourceFailures) {
    {
        SCOPED_TRACE("open fails, a second source may try again");
        PlayerFixture f;
        f.control.init_ok = false;
        EXPECT_FALSE(f.player->AddSource("/app0/a.mp4", SourceType::File));
        EXPECT_EQ(f.player->state(), PlaybackState::Error);
        f.control.init_ok = true;
        // A source that failed to open is not kept, so this call is not refused as a second
        // source, and the player gets from Error to Ready.
        EXPECT_TRUE(f.player->AddSource("/app0/a.mp4", SourceType::File));
        ASSERT_TRUE(f.game.WaitFor(1));
        EXPECT_EQ(f.game.Ids().back(), kReady);
    }
    {
        SCOPED_TRACE("stream information fails");
        PlayerFixture f;
        f.control.load_ok = false;
        // Opening succeeds, so AddSource returns true. The stream information is loaded
        // afterwards, and its failure reaches the game as a warning event instead of a return
        // value.
        EXPECT_TRUE(f.player->AddSource("/app0/a.mp4", SourceType::File));
        ASSERT_TRUE(f.game.WaitFor(1));
        // Declared after the fixture, so the lock is released before the player is torn down.
        // Holding it longer could block a callback that teardown waits for.
        std::lock_guard lock(f.game.mutex);
        EXPECT_EQ(f.game.events[0].id, kWarning);
        EXPECT_EQ(f.game.events[0].warning, 0x806A0004u);
    }
    {
        SCOPED_TRACE("one source only; an empty path");
        PlayerFixture f;
        f.ReachReady();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.player->AddSource("/app0/b.mp4", SourceType::File));
        EXPECT_FALSE(f.player->AddSource("", SourceType::File));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("Only one source is supported."));
        EXPECT_THAT(log, HasSubstr("File path is empty."));
    }
    {
        SCOPED_TRACE("queries without a source");
        PlayerFixture f;
        StreamInfo info{};
        testing::internal::CaptureStderr();
        // Without a source each query has its own failure value: -1 for the count, 0 for the time
        // and false for the rest.
        EXPECT_EQ(f.player->GetStreamCount(), -1);
        EXPECT_FALSE(f.player->GetStreamInfo(1, info));
        EXPECT_EQ(f.player->CurrentTime(), 0u);
        EXPECT_FALSE(f.player->SetLooping(true));
        EXPECT_FALSE(f.player->EnableStream(0));
        EXPECT_FALSE(f.player->IsActive());
        const std::string log = testing::internal::GetCapturedStderr();
        for (const char* line :
             {"Could not get stream count. No source.", "Could not get stream 1 info. No source.",
              "Could not get current time. No source.", "Could not set loop flag. No source."}) {
            EXPECT_THAT(log, HasSubstr(line));
        }
    }
}

TEST(AvPlayerStateTest, AutoStartChoosesStreamsByLanguage) {
    struct Row {
        const char* name;
        std::vector<StreamInfo> streams;
        const char* language;
        std::vector<uint32_t> enabled;
    };
    // In the jpn row the video has no match and falls back to stream 0, audio takes 3 and text
    // takes 2. The expected list is in the order of the enable calls, not sorted by index.
    const Row rows[] = {
        {"no match takes the first", {AudioStream("eng"), AudioStream("fra")}, "deu", {0}},
        {"two matches take the later",
         {AudioStream("fra"), AudioStream("eng"), AudioStream("fra")}, "fra", {2}},
        {"one per type, video then audio then text",
         {VideoStream("und"), AudioStream("eng"), TextStream("jpn"), AudioStream("jpn")}, "jpn",
         {0, 3, 2}},
        {"no default language matches nothing", {AudioStream(""), AudioStream("eng")}, nullptr,
         {0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PlayerFixture f(1, r.language);
        // Set before AddSource, because the controller may read the stream list as soon as the
        // source is added.
        f.control.streams = r.streams;
        ASSERT_TRUE(f.player->AddSource("/app0/a.mp4", SourceType::File));
        ASSERT_TRUE(f.game.WaitFor(1));
        // The game never hears StateReady: the player starts by itself.
        EXPECT_THAT(f.game.Ids(), ElementsAre(kPlay));
        std::lock_guard lock(f.control.mutex);
        EXPECT_EQ(f.control.enabled, r.enabled);
    }
    {
        SCOPED_TRACE("no game callback starts by itself too");
        PlayerFixture f(0, nullptr, false);
        f.control.streams = {AudioStream("eng")};
        ASSERT_TRUE(f.player->AddSource("/app0/a.mp4", SourceType::File));
        // With no callback there is no event to wait for, so the state is checked after each
        // controller poll. The limit of 500 keeps a player that never starts from hanging the
        // test.
        for (int i = 0; i < 500 && f.player->state() != PlaybackState::Play; ++i) {
            ASSERT_TRUE(f.control.WaitForPolls(1));
        }
        EXPECT_EQ(f.player->state(), PlaybackState::Play);
    }
}

TEST(AvPlayerStateTest, IntroSkipStopsAfterTheFirstPictureAndKeepsIt) {
    // The intro skip state and the settings are shared by the whole process, so the test starts
    // from a reset and puts both back for the tests that follow.
    reset_intro_skip_for_test();
    set_intro_skip_available(true);
    GetSettingsStore().skip_intro = true;
    PlayerFixture f;
    f.ReachPlay();
    // Both switches go off before the first picture is fetched, yet the player still stops after
    // it: the decision to skip was taken no later than ReachPlay.
    set_intro_skip_available(false);
    GetSettingsStore().skip_intro = false;
    f.control.frames = 3;
    FrameInfo frame{};
    ASSERT_TRUE(f.player->GetVideoData(frame));
    ASSERT_TRUE(f.game.WaitFor(3));
    EXPECT_THAT(f.game.Ids(), ElementsAre(kReady, kPlay, kStop));
    // Inactive although the fake source was given 3 frames: after the first picture the rest are
    // not offered.
    EXPECT_FALSE(f.player->IsActive());
    {
        // The picture the game holds stays until it asks for the next.
        std::lock_guard lock(f.control.mutex);
        EXPECT_EQ(f.control.stops, 0);
    }
    FrameInfoEx next{};
    // This request brings no picture, but it is what finally stops the source: the stop count goes
    // from 0 to 1.
    EXPECT_FALSE(f.player->GetVideoData(next));
    std::lock_guard lock(f.control.mutex);
    EXPECT_EQ(f.control.stops, 1);
    reset_intro_skip_for_test();
}

} // namespace
