// The libSceAvPlayer exports as the game calls them: their codes, the handle's allocator check
// and file lock, source types by path, the registered NIDs, and movies played through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avplayer_fakes.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_register.h"
#include "player_harness.h"
#include "runtime/game/intro_skip.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/settings/settings_store.h"
#include "core/libraries/videodec/video_utils.h"

namespace {

using namespace avplayer_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Calls the exported functions on two kinds of player. ExportPlayer puts a fake source behind the
// handle, so return codes can be checked without a movie; MovieThroughExports serves a real movie
// from memory and has it decoded. Both pass an init record whose callbacks point into their own
// members, and close the handle in the destructor while those members still exist. Playback runs
// on other threads, so the tests wait for events or poll with a deadline before they check
// results. The source factory, symbol registry, intro-skip settings and rasterizer hooks are
// shared by the process, so tests that change them reset them.
constexpr int32_t kInvalid = static_cast<int32_t>(0x806A0001);
constexpr int32_t kFailed = static_cast<int32_t>(0x806A0002);
constexpr int32_t kNotSupported = static_cast<int32_t>(0x806A0004);
// Event ids as the game's callback receives them; the close-from-callback test also uses 2, for
// StateReady.
constexpr int32_t kStop = 1, kPlay = 3;

TEST(AvPlayerExportsTest, NullHandlesAndRecords) {
    FrameInfo frame{};
    FrameInfoEx frame_ex{};
    StreamInfo info{};
    testing::internal::CaptureStderr();
    // The return type is 64 bits wide, so the negative 32-bit code arrives sign-extended:
    // 0x806A0001 gets an upper half of all ones.
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), 0xFFFFFFFF806A0001ull);
    EXPECT_EQ(sceAvPlayerChangeStream(), 0);
    // The calls run while this array is being built, so whatever they log falls inside the stderr
    // capture started above.
    const std::pair<const char*, int32_t> codes[] = {
        {"AddSource", sceAvPlayerAddSource(nullptr, "/app0/a.mp4")},
        {"AddSourceEx", sceAvPlayerAddSourceEx(nullptr, 0, &info)},
        {"Close", sceAvPlayerClose(nullptr)},
        {"DisableStream", sceAvPlayerDisableStream(nullptr, 0)},
        {"EnableStream", sceAvPlayerEnableStream(nullptr, 0)},
        {"GetStreamInfo", sceAvPlayerGetStreamInfo(nullptr, 0, &info)},
        {"InitEx", sceAvPlayerInitEx(nullptr, nullptr)},
        {"JumpToTime", sceAvPlayerJumpToTime(nullptr, 0)},
        {"Pause", sceAvPlayerPause(nullptr)},
        {"PostInit", sceAvPlayerPostInit(nullptr, &info)},
        {"Resume", sceAvPlayerResume(nullptr)},
        {"SetAvSyncMode", sceAvPlayerSetAvSyncMode(nullptr, 1)},
        {"SetLooping", sceAvPlayerSetLooping(nullptr, true)},
        {"SetTrickSpeed", sceAvPlayerSetTrickSpeed(nullptr, 2)},
        {"Start", sceAvPlayerStart(nullptr)},
        {"Stop", sceAvPlayerStop(nullptr)},
        {"StreamCount", sceAvPlayerStreamCount(nullptr)},
    };
    for (const auto& [name, code] : codes) {
        EXPECT_EQ(code, kInvalid) << name;
    }
    // These return a bool and have no room for an error code, so a null handle simply reads as "no
    // frame" or "not active".
    EXPECT_FALSE(sceAvPlayerGetVideoData(nullptr, &frame));
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(nullptr, &frame_ex));
    EXPECT_FALSE(sceAvPlayerGetAudioData(nullptr, &frame));
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    // The text is dropped, but the call is needed: gtest allows one stderr capture at a time, and
    // the next CaptureStderr would abort if this one were still open.
    testing::internal::GetCapturedStderr();
}

// A player on a fake source, closed when it goes out of scope. The destructor body runs before the
// members are destroyed, so the allocators and the event recorder are still there while the close
// uses them.
struct ExportPlayer {
    FakeSourceControl control;
    FakeAllocators allocators;
    EventRecorder game;
    AvPlayerHandle* handle = nullptr;

    ExportPlayer() {
        AvPlayerInitData init{};
        init.memory_replacement = allocators.Record();
        init.event_replacement = game.Record();
        // The factory override is global and is needed only while sceAvPlayerInit builds the
        // handle. Clearing it right afterwards keeps the fake source out of players created by
        // later tests.
        SetSourceFactoryForTest(control.Factory());
        handle = sceAvPlayerInit(&init);
        SetSourceFactoryForTest({});
    }
    ~ExportPlayer() {
        // If init failed there is nothing to close, and closing null would return kInvalid and add
        // a second, misleading failure.
        if (handle != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(handle), 0);
        }
    }
};

// The close is called from inside an event callback, on the player's own thread. If it waited for
// that callback to return, it would wait for itself forever. The handle is built by hand here
// because ExportPlayer's destructor would close it a second time.
TEST(AvPlayerExportsTest, TheGameMayCloseFromItsEventCallback) {
    FakeSourceControl control;
    FakeAllocators allocators;
    EventRecorder game;
    AvPlayerInitData init{};
    init.memory_replacement = allocators.Record();
    init.event_replacement = game.Record();
    SetSourceFactoryForTest(control.Factory());
    AvPlayerHandle* handle = sceAvPlayerInit(&init);
    SetSourceFactoryForTest({});
    // Starts at -1 so that a callback that never closed the player can't be mistaken for a
    // successful close, which stores 0.
    std::atomic<int32_t> closed{-1};
    game.on_event = [&](int32_t id) {
        if (id == 2) { // StateReady, on the controller thread
            closed = sceAvPlayerClose(handle);
        }
    };
    ASSERT_EQ(sceAvPlayerAddSource(handle, "/app0/a.mp4"), 0);
    ASSERT_TRUE(game.WaitFor(1));
    EXPECT_EQ(closed.load(), 0);
}

// Clears one of the four allocator callbacks per pass and expects both init calls to refuse the
// record, then checks that a complete extended record is accepted.
TEST(AvPlayerExportsTest, InitNeedsEveryAllocator) {
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        FakeAllocators allocators;
        AvPlayerInitData init{};
        init.memory_replacement = allocators.Record();
        // Views the four function pointers as plain pointer slots, so that the loop index can pick
        // the one to clear.
        void** slots[] = {reinterpret_cast<void**>(&init.memory_replacement.allocate),
                          reinterpret_cast<void**>(&init.memory_replacement.deallocate),
                          reinterpret_cast<void**>(&init.memory_replacement.allocate_texture),
                          reinterpret_cast<void**>(&init.memory_replacement.deallocate_texture)};
        *slots[missing] = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(sceAvPlayerInit(&init), nullptr);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("All allocators are required for AvPlayer Initialisation."));

        // The extended record is built as raw bytes, with the allocators at offset 8 and the frame
        // buffer count at offset 164. This pins the offsets themselves instead of trusting a
        // struct declaration.
        uint8_t ex[176] = {};
        std::memcpy(ex + 8, &init.memory_replacement, sizeof(GuestAllocators));
        // A marker that is not null, so the check below can tell an output handle left untouched
        // from one that was set to null.
        AvPlayerHandle* handle = reinterpret_cast<AvPlayerHandle*>(0x1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sceAvPlayerInitEx(ex, &handle), kInvalid);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("All allocators are required for AvPlayer Initialisation."));
        EXPECT_EQ(handle, reinterpret_cast<AvPlayerHandle*>(0x1));
    }
    // The extended record is read at its own offsets; no file callbacks is fine.
    FakeAllocators allocators;
    const GuestAllocators record = allocators.Record();
    uint8_t ex[176] = {};
    std::memcpy(ex + 8, &record, sizeof(record));
    const int32_t frame_buffers = 3;
    std::memcpy(ex + 164, &frame_buffers, 4);
    AvPlayerHandle* handle = nullptr;
    ASSERT_EQ(sceAvPlayerInitEx(ex, &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->wrapped_init.num_output_video_framebuffers, 3);
    // Without a game callback the entry stays null here, while a record that does bring file
    // callbacks gets wrapped ones, as the file lock tests below show.
    EXPECT_EQ(handle->wrapped_init.file_replacement.open, nullptr);
    EXPECT_EQ(sceAvPlayerClose(handle), 0);
}

TEST(AvPlayerExportsTest, SourceTypeFromPath) {
    // Upper case matches too, and a query or fragment does not count: "index.m3u8?session=4" is
    // judged by m3u8 and "intro.mp4#t=10" by mp4.
    const std::pair<const char*, SourceType> rows[] = {
        {"", SourceType::Unknown},
        {"/app0/movies/INTRO.M4V", SourceType::File},
        {"/app0/movies/intro.mov", SourceType::File},
        {"/app0/movies/intro.m4a", SourceType::File},
        {"/app0/movies/intro.m3d", SourceType::File},
        {"/app0/movies/intro.avi", SourceType::Unknown},
        {"https://cdn.example/live/index.m3u8?session=4", SourceType::Hls},
        {"http://cdn.example/a/intro.mp4#t=10", SourceType::File},
        {"http://cdn.example/?x.mp4", SourceType::Unknown}, // only the query has an extension
        {"/app0/movies.old/intro", SourceType::Unknown},     // the dot is the folder's
        {"/app0/movies.mp4/intro", SourceType::File},        // up to the next '/'
        {"/app0/noextension", SourceType::Unknown},
    };
    for (const auto& [path, type] : rows) {
        EXPECT_EQ(SourceTypeFromPath(path), type) << path;
    }
}

// The calls share one player and their order matters: each expected code depends on the state the
// calls before it left behind.
TEST(AvPlayerExportsTest, AddSourceCodes) {
    ExportPlayer p;
    ASSERT_NE(p.handle, nullptr);
    struct Details {
        const char* uri;
        uint32_t length;
        uint8_t pad[68];
        uint32_t type;
    };
    // An 8-byte pointer, a 4-byte length and 68 bytes of padding put the type at offset 80. The
    // call receives only an untyped pointer, so a shifted field would be misread without any
    // compile error.
    static_assert(offsetof(Details, type) == 80);
    const std::string hls = "https://cdn.example/live/index.m3u8?session=4";
    Details details{hls.c_str(), static_cast<uint32_t>(hls.size()), {}, 0};

    testing::internal::CaptureStderr();
    // A second argument of 1 is refused with a code only; nothing may be logged as an error.
    EXPECT_EQ(sceAvPlayerAddSourceEx(p.handle, 1, &details), kInvalid);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("<Error>")));

    testing::internal::CaptureStderr();
    // With type 0 the path decides, and its .m3u8 extension makes it a live stream. The plain call
    // below reaches the same answer from the path alone.
    EXPECT_EQ(sceAvPlayerAddSourceEx(p.handle, 0, &details), kNotSupported);
    EXPECT_EQ(sceAvPlayerAddSource(p.handle, hls.c_str()), kNotSupported);
    // The path alone would be a playable file, so kNotSupported shows that the type 8 in the
    // record outranks the extension.
    details = {"/app0/a.mp4", 11, {}, 8}; // the game's type wins
    EXPECT_EQ(sceAvPlayerAddSourceEx(p.handle, 0, &details), kNotSupported);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("HTTP Live Streaming is not implemented"));

    // "/app0/a.mp4" is exactly 11 characters long. Reading on to the terminating zero would take
    // in " and more" and spoil the extension.
    details = {"/app0/a.mp4 and more", 11, {}, 0}; // the length bounds the path
    EXPECT_EQ(sceAvPlayerAddSourceEx(p.handle, 0, &details), 0);
    ASSERT_TRUE(p.game.WaitFor(1));
    testing::internal::CaptureStderr();
    // The player already has its source from the call above, so a second one is refused.
    EXPECT_EQ(sceAvPlayerAddSource(p.handle, "/app0/b.mp4"), kFailed);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sceAvPlayerStreamCount(p.handle), 0);
    EXPECT_EQ(sceAvPlayerCurrentTime(p.handle), 1234u);
    EXPECT_EQ(sceAvPlayerStart(p.handle), 0);
    EXPECT_EQ(sceAvPlayerPause(p.handle), 0);
    EXPECT_EQ(sceAvPlayerResume(p.handle), 0);
    // The first resume ended the pause, so there is nothing left to resume. The second stop below
    // fails in the same way.
    EXPECT_EQ(sceAvPlayerResume(p.handle), kFailed);
    EXPECT_EQ(sceAvPlayerSetLooping(p.handle, true), 0);
    EXPECT_EQ(sceAvPlayerJumpToTime(p.handle, 0), 0);
    EXPECT_EQ(sceAvPlayerStop(p.handle), 0);
    EXPECT_EQ(sceAvPlayerStop(p.handle), kFailed);
    // Even after the stop, these two calls still report success.
    EXPECT_EQ(sceAvPlayerDisableStream(p.handle, 0), 0);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(p.handle, 2), 0);
    EXPECT_TRUE(sceAvPlayerIsActive(p.handle) == false);
}

TEST(AvPlayerExportsTest, RegistersTheTwentySixNids) {
    // The rows stand in registration order, because the loop below compares them with the registry
    // by index. A registration that moves must move here as well.
    const std::pair<const char*, void*> expected[] = {
        {"KMcEa+rHsIo", reinterpret_cast<void*>(&sceAvPlayerAddSource)},
        {"x8uvuFOPZhU", reinterpret_cast<void*>(&sceAvPlayerAddSourceEx)},
        {"buMCiJftcfw", reinterpret_cast<void*>(&sceAvPlayerChangeStream)},
        {"NkJwDzKmIlw", reinterpret_cast<void*>(&sceAvPlayerClose)},
        {"wwM99gjFf1Y", reinterpret_cast<void*>(&sceAvPlayerCurrentTime)},
        {"BOVKAzRmuTQ", reinterpret_cast<void*>(&sceAvPlayerDisableStream)},
        {"ODJK2sn9w4A", reinterpret_cast<void*>(&sceAvPlayerEnableStream)},
        {"Wnp1OVcrZgk", reinterpret_cast<void*>(&sceAvPlayerGetAudioData)},
        {"d8FcbzfAdQw", reinterpret_cast<void*>(&sceAvPlayerGetStreamInfo)},
        {"o3+RWnHViSg", reinterpret_cast<void*>(&sceAvPlayerGetVideoData)},
        {"JdksQu8pNdQ", reinterpret_cast<void*>(&sceAvPlayerGetVideoDataEx)},
        {"aS66RI0gGgo", reinterpret_cast<void*>(&sceAvPlayerInit)},
        {"o9eWRkSL+M4", reinterpret_cast<void*>(&sceAvPlayerInitEx)},
        {"UbQoYawOsfY", reinterpret_cast<void*>(&sceAvPlayerIsActive)},
        {"XC9wM+xULz8", reinterpret_cast<void*>(&sceAvPlayerJumpToTime)},
        {"9y5v+fGN4Wk", reinterpret_cast<void*>(&sceAvPlayerPause)},
        {"HD1YKVU26-M", reinterpret_cast<void*>(&sceAvPlayerPostInit)},
        {"w5moABNwnRY", reinterpret_cast<void*>(&sceAvPlayerResume)},
        {"k-q+xOxdc3E", reinterpret_cast<void*>(&sceAvPlayerSetAvSyncMode)},
        {"eBTreZ84JFY", reinterpret_cast<void*>(&sceAvPlayerSetLogCallback)},
        {"OVths0xGfho", reinterpret_cast<void*>(&sceAvPlayerSetLooping)},
        {"av8Z++94rs0", reinterpret_cast<void*>(&sceAvPlayerSetTrickSpeed)},
        {"ET4Gr-Uu07s", reinterpret_cast<void*>(&sceAvPlayerStart)},
        {"ZC17w3vB5Lo", reinterpret_cast<void*>(&sceAvPlayerStop)},
        {"hdTyRzCXQeQ", reinterpret_cast<void*>(&sceAvPlayerStreamCount)},
        {"yN7Jhuv8g24", reinterpret_cast<void*>(&sceAvPlayerVprintf)},
    };
    // The registry is shared by the process; emptying it first makes the count of 26 cover this
    // library alone.
    hle_registry_reset_for_testing();
    Libraries::AvPlayer::RegisterLib(nullptr);
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 26u);
    for (size_t i = 0; i < std::size(expected); ++i) {
        const HleSymbol* symbol = hle_registry_symbol(i);
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(symbol->nid, expected[i].first);
        EXPECT_EQ(symbol->library, "libSceAvPlayer");
        EXPECT_EQ(symbol->module, "libSceAvPlayer");
        EXPECT_EQ(symbol->function, expected[i].second) << expected[i].first;
    }
    // sceAvPlayerPrintf must stay out of the registry, although sceAvPlayerVprintf is in it.
    for (size_t i = 0; i < 26; ++i) {
        EXPECT_NE(hle_registry_symbol(i)->function, reinterpret_cast<void*>(&sceAvPlayerPrintf));
    }
    hle_registry_reset_for_testing();
}

// A game file object whose callbacks note when two of them run at once. `partner`, when set,
// is another player's file that must be inside its own callback while this one waits.
struct OverlapFile {
    // The number of Read calls running at this moment. The flags below are set by Read and not
    // cleared again, so a test can look at them after its threads have finished.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> entered{false};
    OverlapFile* partner = nullptr;
    std::atomic<bool> partner_seen{false};

    // Counts itself in, stays inside for a while and counts itself out. It reports the full length
    // as read without touching the buffer, since only the timing matters here.
    static int32_t Read(void* object, uint8_t*, uint64_t, uint32_t length) {
        auto* self = static_cast<OverlapFile*>(object);
        // fetch_add returns the count from before this call, so anything but 0 means another
        // thread is already inside.
        if (self->inside.fetch_add(1) != 0) {
            self->overlapped = true;
        }
        self->entered = true;
        if (self->partner != nullptr) {
            // Held until the other player's callback runs too: it must not wait for this one.
            for (int i = 0; i < 2000000 && !self->partner->entered.load(); ++i) {
                std::this_thread::yield();
            }
            // The wait above gives up after 2000000 yields. If both players shared one lock, the
            // partner could not enter, this would store false and the test would fail instead of
            // hanging.
            self->partner_seen = self->partner->entered.load();
        } else {
            // Staying inside for 500 yields gives a second thread time to enter if no lock keeps
            // it out.
            for (int i = 0; i < 500; ++i) {
                std::this_thread::yield();
            }
        }
        self->inside.fetch_sub(1);
        return static_cast<int32_t>(length);
    }
    static uint64_t Size(void*) { return 100; }

    // The two null entries are callbacks the game left out; the next test calls the wrapped open
    // to see how such a gap is answered.
    GuestFileCallbacks Record() { return {this, nullptr, nullptr, &Read, &Size}; }
};

// Two threads read through the handle's wrapped callbacks at once, and the file underneath notes
// whether two of its reads ever ran together.
TEST(AvPlayerExportsTest, FileCallbacksOfOnePlayerNeverOverlap) {
    FakeAllocators allocators;
    OverlapFile file;
    AvPlayerInitData init{};
    init.memory_replacement = allocators.Record();
    init.file_replacement = file.Record();
    AvPlayerHandle* handle = CreateHandle(init, FakeSourceControl().Factory());
    const GuestFileCallbacks& wrapped = handle->wrapped_init.file_replacement;
    // The wrapped record carries the handle as its object, not the game's file, so a call reaches
    // the handle first and can be serialised there before it goes on to the game.
    ASSERT_EQ(wrapped.object, handle);
    auto reader = [&] {
        uint8_t byte = 0;
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(wrapped.read_offset(wrapped.object, &byte, 0, 1), 1);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_FALSE(file.overlapped.load());
    // A callback the game left out answers as a failure.
    EXPECT_EQ(wrapped.open(wrapped.object, "/app0/a.mp4"), -1);
    EXPECT_EQ(wrapped.size(wrapped.object), 100u);
    DestroyHandle(handle);
}

// Holds one player inside its read callback and then reads through another. The second read must
// get through while the first is still held.
TEST(AvPlayerExportsTest, TwoPlayersDoNotShareTheFileLock) {
    FakeAllocators allocators;
    OverlapFile first, second;
    // Only the first file waits for a partner; the second has none, so its read ends by itself
    // after a short stay.
    first.partner = &second;
    AvPlayerInitData init{};
    init.memory_replacement = allocators.Record();
    init.file_replacement = first.Record();
    FakeSourceControl control;
    AvPlayerHandle* one = CreateHandle(init, control.Factory());
    init.file_replacement = second.Record();
    AvPlayerHandle* two = CreateHandle(init, control.Factory());
    uint8_t byte = 0;
    std::thread a([&] {
        one->wrapped_init.file_replacement.read_offset(one, &byte, 0, 1);
    });
    // The second read may start only once the first is known to be inside its callback. Otherwise
    // the two could run one after the other and prove nothing about the lock.
    while (!first.entered.load()) {
        std::this_thread::yield();
    }
    uint8_t other = 0;
    two->wrapped_init.file_replacement.read_offset(two, &other, 0, 1);
    a.join();
    EXPECT_TRUE(first.partner_seen.load());
    DestroyHandle(one);
    DestroyHandle(two);
}

// Movies through the exports with the game's allocators and memory-backed file callbacks.
struct MovieThroughExports {
    FakeAllocators allocators;
    MemoryFile file;
    EventRecorder game;
    AvPlayerHandle* handle = nullptr;

    // A `memory` record without an allocate callback, which is the default, selects the fixture's
    // own allocators. A caller passing its own must keep them alive until this object has closed
    // the player.
    MovieThroughExports(const std::string& movie, uint8_t auto_start, const char* language,
                        GuestAllocators memory = {}) {
        file.bytes = ReadMovie(movie);
        AvPlayerInitData init{};
        init.memory_replacement = memory.allocate != nullptr ? memory : allocators.Record();
        init.file_replacement = file.Record();
        init.event_replacement = game.Record();
        init.num_output_video_framebuffers = 4;
        init.auto_start = auto_start;
        init.default_language = language;
        handle = sceAvPlayerInit(&init);
    }
    // Closes the player before the allocators, file bytes and event recorder it calls into are
    // destroyed.
    ~MovieThroughExports() {
        if (handle != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(handle), 0);
        }
    }
};

// Starts the same movie with two default languages and tells which audio stream was picked by the
// sample rate of the first audio frame.
TEST(AvPlayerExportsTest, AutoStartChoosesTheAudioStreamByLanguage) {
    const std::pair<const char*, uint32_t> rows[] = {
        {"deu", 48000}, // no match: the first stream
        {"fra", 32000}, // two matches: the later one
    };
    for (const auto& [language, rate] : rows) {
        SCOPED_TRACE(language);
        MovieThroughExports m("languages.m4a", 1, language);
        ASSERT_NE(m.handle, nullptr);
        ASSERT_EQ(sceAvPlayerAddSource(m.handle, "/app0/movies/languages.m4a"), 0);
        ASSERT_TRUE(m.game.WaitFor(1));
        EXPECT_EQ(m.game.Ids().front(), kPlay); // no StateReady
        ASSERT_EQ(sceAvPlayerStreamCount(m.handle), 3);
        FrameInfo audio{};
        // The call returns false until a frame is decoded, so it is polled. After 10 seconds the
        // loop gives up, the record still holds zeros and the rate check fails instead of the test
        // hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!sceAvPlayerGetAudioData(m.handle, &audio) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(audio.details.audio.sample_rate, rate);
    }
}

// Deallocators that poison a block and keep it: a read after free shows as the poison.
struct PoisoningAllocators {
    FakeAllocators inner;
    std::mutex mutex;
    // The size of each block, kept because a deallocator is handed only the pointer and Free must
    // know how much to overwrite.
    std::map<void*, uint32_t> sizes;
    // Blocks waiting for their real release, each with a flag that says whether it came from the
    // texture allocator.
    std::vector<std::pair<void*, bool>> freed;

    // Takes the block from the inner allocators and notes its size. `texture` selects which of the
    // two allocators is used; the lock guards only the size map.
    static void* Allocate(void* o, uint32_t alignment, uint32_t size, bool texture) {
        auto* self = static_cast<PoisoningAllocators*>(o);
        const GuestAllocators r = self->inner.Record();
        void* p = texture ? r.allocate_texture(r.object, alignment, size)
                          : r.allocate(r.object, alignment, size);
        std::lock_guard lock(self->mutex);
        self->sizes[p] = size;
        return p;
    }
    // Overwrites the block with 0xDD but does not release it. The memory stays valid, so a late
    // read through an old pointer sees the poison instead of causing undefined behaviour.
    static void Free(void* o, void* p, bool texture) {
        auto* self = static_cast<PoisoningAllocators*>(o);
        std::lock_guard lock(self->mutex);
        std::memset(p, 0xDD, self->sizes[p]);
        self->freed.emplace_back(p, texture);
    }
    // The lambdas capture nothing, so they convert to plain function pointers; the instance
    // travels in the object field and comes back as the first argument.
    GuestAllocators Record() {
        return {this, [](void* o, uint32_t a, uint32_t s) { return Allocate(o, a, s, false); },
                [](void* o, void* p) { Free(o, p, false); },
                [](void* o, uint32_t a, uint32_t s) { return Allocate(o, a, s, true); },
                [](void* o, void* p) { Free(o, p, true); }};
    }
    // Only now do the blocks go back, each to the deallocator of its own kind. Any player using
    // these allocators must be closed by then.
    ~PoisoningAllocators() {
        const GuestAllocators r = inner.Record();
        for (auto [p, texture] : freed) {
            (texture ? r.deallocate_texture : r.deallocate)(r.object, p);
        }
    }
};

TEST(AvPlayerExportsTest, IntroSkipKeepsTheFirstPictureWhileTheGameReadsIt) {
    // Declared before the movie so that it is destroyed after it: closing the player still frees
    // blocks through these allocators.
    PoisoningAllocators memory;
    reset_intro_skip_for_test();
    set_intro_skip_available(true);
    GetSettingsStore().skip_intro = true;
    MovieThroughExports m("h264_aac.mp4", 1, nullptr, memory.Record());
    ASSERT_EQ(sceAvPlayerAddSource(m.handle, "/app0/movies/h264_aac.mp4"), 0);
    // The skip is decided while the source is being added, so the shared settings can be switched
    // back at once, before playback is checked.
    set_intro_skip_available(false);
    GetSettingsStore().skip_intro = false;
    ASSERT_TRUE(m.game.WaitFor(1));
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(m.handle, 1), 0);
    FrameInfoEx frame{};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sceAvPlayerGetVideoDataEx(m.handle, &frame) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_NE(frame.data, nullptr);
    // One byte per luma sample, padding at the end of each row included. The copy is made now, to
    // be compared with the same memory after the player has stopped.
    const size_t bytes = static_cast<size_t>(frame.pitch) * frame.height;
    const std::vector<uint8_t> luma(static_cast<uint8_t*>(frame.data),
                                    static_cast<uint8_t*>(frame.data) + bytes);
    EXPECT_FALSE(sceAvPlayerIsActive(m.handle));
    ASSERT_TRUE(m.game.WaitForId(kStop));
    // Buffering may come and go before the first picture; StateStop is last, and once.
    const std::vector<int32_t> ids = m.game.Ids();
    EXPECT_EQ(ids.front(), kPlay);
    EXPECT_EQ(ids.back(), kStop);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kStop), 1);
    // The source has stopped playing, yet the picture is still there, not poisoned.
    EXPECT_EQ(std::memcmp(frame.data, luma.data(), bytes), 0);
    // Had the block been freed before the copy was made, both sides would hold poison and the
    // comparison above would pass. This check rules that out.
    EXPECT_NE(luma[0], 0xDD);
    // A skipped intro yields a single picture, so a further request gets nothing.
    FrameInfoEx next{};
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(m.handle, &next));
    reset_intro_skip_for_test();
}

// The rasterizer hooks hear every movie picture written into the game's memory.
std::mutex g_invalidated_mutex;
// Maps the start address of each reported range to its latest size. It is global because the hook
// lambdas capture nothing, and guarded by the mutex because a hook may run on a playback thread.
std::map<uint64_t, uint64_t> g_invalidated;

TEST(AvPlayerExportsTest, PicturesAreInvalidatedForTheGpuSide) {
    Core::RasterizerHooks hooks{};
    hooks.invalidate_memory = [](Vulkan::Rasterizer*, uint64_t address, uint64_t size, int) {
        std::lock_guard lock(g_invalidated_mutex);
        g_invalidated[address] = size;
        return true;
    };
    // The remaining hooks do nothing; they are filled in so that the memory manager has something
    // to call.
    hooks.map_memory = [](Vulkan::Rasterizer*, uint64_t, uint64_t) {};
    hooks.notify_page_manager_map = [](Vulkan::Rasterizer*, uint64_t, uint64_t) {};
    hooks.unmap_memory = [](Vulkan::Rasterizer*, uint64_t, uint64_t) {};
    hooks.queue_host_write = [](Vulkan::Rasterizer*, uint64_t, uint64_t) {};
    // The rasterizer pointer is only a marker that is not null; none of the hooks above looks at
    // it.
    Core::MemoryManager::Instance().AttachRasterizer(reinterpret_cast<Vulkan::Rasterizer*>(0x10),
                                                     hooks);
    {
        // The inner scope closes the player before the hooks are detached below, so no picture is
        // written while they are being removed.
        MovieThroughExports m("h264_aac.mp4", 1, nullptr);
        ASSERT_EQ(sceAvPlayerAddSource(m.handle, "/app0/movies/h264_aac.mp4"), 0);
        ASSERT_TRUE(m.game.WaitFor(1));
        ASSERT_EQ(sceAvPlayerSetAvSyncMode(m.handle, 1), 0);
        FrameInfo frame{};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!sceAvPlayerGetVideoData(m.handle, &frame) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_NE(frame.data, nullptr);
        // The lock is declared after the movie, so it is released before the movie's destructor
        // closes the player, and a hook running during the close can still take the mutex.
        std::lock_guard lock(g_invalidated_mutex);
        const auto it = g_invalidated.find(reinterpret_cast<uint64_t>(frame.data));
        ASSERT_NE(it, g_invalidated.end());
        // The reported range has to cover the whole NV12 picture of 320 by 180, chroma included,
        // and not just its luma plane.
        EXPECT_EQ(it->second, Libraries::Videodec::Nv12LayoutFor(320, 180).total_size);
    }
    Core::MemoryManager::Instance().DetachForTest();
}

} // namespace
