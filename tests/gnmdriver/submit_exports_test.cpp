// The submission exports with the real command processor and no rasterizer: the argument checks
// as one precedence table, the frame-start state, the retire wait, and the flip placeholder patch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "core/platform/interrupt_table.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/video_core/command_processor_fixture.h"

namespace submit_exports_test {

namespace G = Libraries::GnmDriver;
using CommandProcessorTesting::CommandProcessorTest;
using CommandProcessorTesting::SpinUntil;
using TestSupport::GpuLogCapture;
using TestSupport::Pm4Writer;

// Returned for every refused argument check in the table below.
constexpr int32_t kBad = static_cast<int32_t>(0x80D11000);
// A type-2 packet, one dword long with no body, so any number of them forms a valid command buffer
// that does nothing.
constexpr uint32_t kFiller = 0x80000000;
// Upper bound for things that must happen; a passing run does not wait this long.
constexpr auto kDeadline = std::chrono::seconds(10);

// One submission as the observer saw it. It keeps the addresses and lengths, not the contents, so
// a test can tell whether the caller's own buffers were passed on.
struct Sent {
    const uint32_t* dcb;
    size_t dcb_words;
    const uint32_t* ccb;
    size_t ccb_words;
};
// Guards g_sent, since some tests submit from a second thread while the test thread reads the
// list.
std::mutex g_sent_mutex;
std::vector<Sent> g_sent;

void RecordSubmission(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb) {
    std::scoped_lock lock{g_sent_mutex};
    g_sent.push_back({dcb.data(), dcb.size(), ccb.data(), ccb.size()});
}
std::vector<Sent> TakeSent() {
    // Empties the list as it reads it, so each call returns what was sent since the one before.
    std::scoped_lock lock{g_sent_mutex};
    return std::exchange(g_sent, {});
}

// VideoOut stand-ins: a port that accepts, one that has no open port, one whose label query fails.
int32_t g_flip_result = 0;
// A positive answer counts as success; PatchStopsOnABrokenRequest sets it to 0 to make the query
// fail.
int32_t g_label_result = 16;
int g_flip_calls = 0;
// The port's label array lies in the arena, where the patched label write lands.
uint64_t g_label_array = 0;
// Counts the calls even when it refuses, so a test can tell that a request was turned down before
// it got to VideoOut.
int32_t FakeEopFlip(uint32_t, uint32_t, uint32_t, int64_t) {
    ++g_flip_calls;
    return g_flip_result;
}
int32_t FakeLabelQuery(uint32_t, uint64_t* label_array) {
    *label_array = g_label_array;
    return g_label_result;
}
constexpr G::VideoOutFlipPort kFakePort{FakeEopFlip, FakeLabelQuery};

// Just its address matters: it names the owner of the GpuIdle handler, so that TearDown removes
// this registration.
const int kIdleOwner = 0;

class GnmSubmitExports : public CommandProcessorTest {
protected:
    // Room for the largest command buffer besides the fixture's arena.
    static constexpr uint64_t kBigOffset = 16 * kMiB;
    // 4 MiB is 4194304 bytes, a little more than the 4194300 and 4194301 used below. Both sizes
    // thus lie in mapped memory, and the size limit alone decides between them.
    static constexpr uint64_t kBigSize = 4 * kMiB;

    void SetUp() override {
        // Must run first, as it sets up the arena and base_, from which the big region and the
        // label array are placed.
        CommandProcessorTest::SetUp();
        big_ = map_fixed(base_ + kBigOffset, kBigSize, kMiB);
        // 0x80808080 is a type-2 filler dword.
        std::memset(reinterpret_cast<void*>(big_), 0x80, kBigSize);
        unsetenv("DUSKREND_WORK_RETIRED");
        G::SetGameSdkVersionForTesting(0x04508001);
        set_neo_mode(false);
        G::command_processor = std::make_unique<AmdGpu::Liverpool>();
        // Without this handler nothing would clear the retire flag, and every WaitRetired would
        // run into its deadline.
        Platform::InterruptTable::Instance().Register(Platform::InterruptId::GpuIdle, G::OnGpuIdle,
                                                      &kIdleOwner);
        G::ResetSubmissionStateForTesting();
        G::SetSubmitObserverForTesting(RecordSubmission);
        G::SetVideoOutFlipPort(&kFakePort);
        g_flip_result = 0;
        g_label_result = 16;
        g_flip_calls = 0;
        g_label_array = At(0x2000);
        // Starts the test with an empty record.
        TakeSent();
    }
    void TearDown() override {
        G::SetVideoOutFlipPort(nullptr);
        G::SetSubmitObserverForTesting(nullptr);
        // Destroys the processor, and with it its thread, while the GpuIdle handler is still
        // registered and the arena is still mapped. The handler goes next and the base class's
        // memory last, so the thread cannot raise an interrupt or read a buffer that is already
        // gone.
        G::ReleaseGpuObjects();
        Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle,
                                                        &kIdleOwner);
        G::ResetSubmissionStateForTesting();
        G::SetGameSdkVersionForTesting(0);
        set_neo_mode(false);
        unsetenv("DUSKREND_WORK_RETIRED");
        CommandProcessorTest::TearDown();
    }

    // `words` filler dwords at an arena offset; its guest address.
    uint64_t Filler(uint64_t offset, size_t words) {
        for (size_t i = 0; i < words; ++i) {
            std::memcpy(Arena(offset + 4 * i), &kFiller, 4);
        }
        return At(offset);
    }
    // A command buffer ending with a flip placeholder of `kind`.
    uint64_t Placeholder(uint64_t offset, uint32_t kind, uint32_t a = 0x00100040,
                         size_t leading = 0) {
        // The placeholder takes the last 64 dwords, 256 bytes, behind `leading` fillers. The size
        // passed to an export must cover both: 8 leading dwords make 4 * (8 + 64) = 288 bytes.
        Filler(offset, leading);
        uint32_t* p = reinterpret_cast<uint32_t*>(Arena(offset + 4 * leading));
        p[0] = G::kFlipPlaceholderHeader;
        p[1] = kind;
        // Dwords 2 to 4 are the label's low address, high address and value; 5 and 6 feed the
        // end-of-pipe event of the interrupt kinds. Kinds without a label or interrupt ignore
        // them.
        p[2] = a;
        p[3] = 0x00AB0002;
        p[4] = 0xC0FFEE;
        p[5] = 0x45;
        p[6] = 0x41;
        for (uint32_t i = 7; i < 64; ++i) {
            p[i] = kFiller;
        }
        return At(offset);
    }
    // Waits until the command processor ran everything queued and raised GpuIdle after it.
    void WaitRetired() {
        ASSERT_TRUE(SpinUntil([] { return G::sceGnmAreSubmitsAllowed() == 1; }, kDeadline));
    }
    void CloseFrame() {
        // Ends the frame, so that the next submission sends the frame-start table again, and
        // waits, so that it does not block on the retire.
        ASSERT_EQ(G::sceGnmSubmitDone(), 0);
        WaitRetired();
    }

    uint64_t big_ = 0;
};

using Arrays = std::array<const void*, 4>;

// One call and its expected outcome. A call may break several rules at once; the row then shows
// which check comes first.
struct CheckCase {
    const char* what;
    bool flip;
    uint32_t count;
    // dcb addresses, dcb sizes, ccb addresses, ccb sizes; each may be null.
    std::vector<uint64_t> dcb_addrs;
    std::vector<uint32_t> dcb_sizes;
    std::vector<uint64_t> ccb_addrs;
    std::vector<uint32_t> ccb_sizes;
    // 1 and 2 drop the DCB addresses and sizes, 4 and 8 those of the CCB. So 12 is a call without
    // any CCB arrays and 3 one without DCB arrays.
    uint32_t null_mask; // bit i: array i passed as null
    // The exact error line of a refusal; no value means the call must be accepted.
    std::optional<std::string> error;
};

// Entries: "D" a small mapped DCB, "B" the 4 MiB region, "P" a DCB ending with a placeholder.
TEST_F(GnmSubmitExports, ArgumentChecksInTheirOrder) {
    const uint64_t d = Filler(0, 16);
    const uint64_t c = Filler(0x100, 16);
    const uint64_t p = Placeholder(0x1000, static_cast<uint32_t>(G::FlipPlaceholderKind::FlipOnly));
    const uint64_t unmapped = Unmapped();
    // 1048575 dwords, or 2^20 - 1, the largest count that fits in 20 bits. One byte more is
    // refused, so the check works on bytes and does not round down to dwords first.
    constexpr uint32_t kMax = 4194300;
    constexpr uint32_t kOver = 4194301;
    // The plain exports are called below, yet the errors carry the names of the ForWorkload forms.
    const std::string plain_name = "sceGnmSubmitCommandBuffersForWorkload";
    const std::string flip_name = "sceGnmSubmitAndFlipCommandBuffersForWorkload";
    const std::vector<CheckCase> cases = {
        {"null DCB addresses", false, 1, {d}, {64}, {}, {}, 1, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"null DCB sizes", false, 1, {d}, {64}, {}, {}, 2, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"null arrays with count 0", false, 0, {}, {}, {}, {}, 3, "dcbGpuAddrs and dcbSizesInBytes must not be NULL"},
        {"CCB sizes without CCB addresses", false, 1, {d}, {64}, {}, {64}, 4,
         "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL"},
        {"second DCB empty", false, 2, {d, d}, {64, 0}, {}, {}, 12, "Submitting a null DCB 1"},
        {"DCB of 4194301 bytes", false, 1, {big_}, {kOver}, {}, {}, 12,
         "dcbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"DCB of 4194300 bytes", false, 1, {big_}, {kMax}, {}, {}, 12, std::nullopt},
        {"CCB of 4194301 bytes", false, 1, {d}, {64}, {big_}, {kOver}, 0,
         "ccbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"CCB addresses without sizes: no size to check", false, 1, {d}, {64}, {c}, {}, 8,
         std::nullopt},
        {"empty DCB before an oversized CCB", false, 1, {d}, {0}, {c}, {kOver}, 0,
         "Submitting a null DCB 0"},
        {"unmapped DCB", false, 1, {unmapped}, {64}, {}, {}, 12,
         "dcbGpuAddrs[0] (" + fmt::format("{:#x}", unmapped) + ") is not in mapped memory"},
        {"null DCB with a size", false, 2, {d, 0}, {64, 64}, {}, {}, 12,
         "dcbGpuAddrs[1] (0x0) is not in mapped memory"},
        {"DCB running past the mapping", false, 1, {At(kArenaSize - 8)}, {16}, {}, {}, 12,
         "dcbGpuAddrs[0] (" + fmt::format("{:#x}", At(kArenaSize - 8)) +
             ") is not in mapped memory"},
        {"unmapped CCB", false, 1, {d}, {64}, {unmapped}, {64}, 0,
         "ccbGpuAddrs[0] (" + fmt::format("{:#x}", unmapped) + ") is not in mapped memory"},
        {"null CCB of size 0", false, 1, {d}, {64}, {0}, {0}, 0, std::nullopt},
        {"count 0", false, 0, {d}, {64}, {c}, {64}, 0, std::nullopt},
        {"flip: null DCB addresses", true, 1, {p}, {256}, {}, {}, 1, "dcbGpuAddrs must not be NULL"},
        {"flip: null DCB sizes", true, 1, {p}, {256}, {}, {}, 2, "dcbSizesInBytes must not be NULL"},
        {"flip: CCB sizes without addresses", true, 1, {p}, {256}, {}, {64}, 4,
         "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL"},
        {"flip: DCB of 4194301 bytes", true, 1, {big_}, {kOver}, {}, {}, 12,
         "dcbSizesInBytes[0] (4194301) is limited to (2*20)-1 DWORDS"},
        {"flip: unmapped DCB", true, 1, {unmapped}, {256}, {}, {}, 12,
         "dcbGpuAddrs[0] (" + fmt::format("{:#x}", unmapped) + ") is not in mapped memory"},
        {"flip: count 0", true, 0, {p}, {256}, {}, {}, 12, "Submitting a flip without a DCB"},
        {"flip: last DCB shorter than the placeholder", true, 2, {p, p}, {256, 252}, {}, {}, 12,
         "dcbSizesInBytes[1] (252) cannot hold the flip placeholder"},
        {"flip: accepted", true, 2, {d, p}, {64, 256}, {}, {}, 12, std::nullopt},
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.what);
        // The row keeps its values even where an array is withheld, so the mask alone decides what
        // the export sees as null.
        auto pick = [&](auto& v, int bit) { return (row.null_mask >> bit & 1) ? nullptr : v.data(); };
        const uint64_t* dcb_addrs = pick(row.dcb_addrs, 0);
        const uint32_t* dcb_sizes = pick(row.dcb_sizes, 1);
        const uint64_t* ccb_addrs = pick(row.ccb_addrs, 2);
        const uint32_t* ccb_sizes = pick(row.ccb_sizes, 3);
        // A placeholder is rewritten by an accepted flip: lay it out again.
        Placeholder(0x1000, static_cast<uint32_t>(G::FlipPlaceholderKind::FlipOnly));
        auto call = [&] {
            return row.flip ? G::sceGnmSubmitAndFlipCommandBuffers(
                                  row.count, dcb_addrs, dcb_sizes, ccb_addrs, ccb_sizes, 1, 0, 1, 0)
                            : G::sceGnmSubmitCommandBuffers(row.count, dcb_addrs, dcb_sizes,
                                                            ccb_addrs, ccb_sizes);
        };
        GpuLogCapture capture("error");
        if (row.error) {
            // Refused before any lock: it returns while another thread holds the submission lock.
            std::unique_lock held{G::submission_mutex};
            // On another thread because this one holds the submission lock: if the check took the
            // lock, the call could not return and the wait below would time out.
            auto result = std::async(std::launch::async, call);
            ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
            held.unlock();
            EXPECT_EQ(result.get(), kBad);
            const auto lines = GpuLogCapture::Take();
            // The first failing check reports and ends the call. A row that breaks two rules, such
            // as the empty DCB with an oversized CCB, gives one line.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].message, *row.error);
            EXPECT_EQ(lines[0].function, row.flip ? flip_name : plain_name);
            EXPECT_EQ(lines[0].level, GpuLogLevel::Error);
            EXPECT_TRUE(TakeSent().empty());
            EXPECT_EQ(g_flip_calls, 0);
            continue;
        }
        EXPECT_EQ(call(), 0);
        EXPECT_TRUE(GpuLogCapture::Take().empty());
        const std::vector<Sent> sent = TakeSent();
        // Each accepted row opens a new frame, because the one before closed its own. With count 0
        // the table is the sole entry.
        ASSERT_EQ(sent.size(), row.count + 1) << "the frame-start table, then each pair";
        for (uint32_t i = 0; i < row.count; ++i) {
            EXPECT_EQ(reinterpret_cast<uint64_t>(sent[i + 1].dcb), row.dcb_addrs[i]);
            EXPECT_EQ(sent[i + 1].dcb_words, row.dcb_sizes[i] / 4);
            // A CCB address given without sizes is still passed on, with a length of 0 dwords.
            EXPECT_EQ(sent[i + 1].ccb, ccb_addrs ? reinterpret_cast<const uint32_t*>(ccb_addrs[i])
                                                 : nullptr);
            EXPECT_EQ(sent[i + 1].ccb_words, ccb_sizes ? ccb_sizes[i] / 4 : 0);
        }
        // Refused rows expect 0 calls, so the count of an accepted flip must not carry over.
        g_flip_calls = 0;
        CloseFrame();
    }
}

TEST_F(GnmSubmitExports, FrameStartTableOncePerFrame) {
    const uint64_t d = Filler(0, 8);
    const uint32_t size = 32;
    // Count 0 sends only the due table.
    ASSERT_EQ(G::sceGnmSubmitCommandBuffers(0, &d, &size, nullptr, nullptr), 0);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // 126 dwords is the table for SetUp's SDK version 0x04508001 with Neo mode off.
    EXPECT_EQ(sent[0].dcb_words, 126u);
    EXPECT_EQ(sent[0].ccb_words, 0u);
    // The rest of the frame sends none.
    ASSERT_EQ(G::sceGnmSubmitCommandBuffers(1, &d, &size, nullptr, nullptr), 0);
    // Count 0 in a frame whose table has gone out sends nothing, so the record below holds just
    // the one DCB.
    ASSERT_EQ(G::sceGnmSubmitCommandBuffers(0, &d, &size, nullptr, nullptr), 0);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(sent[0].dcb), d);
    CloseFrame();
    ASSERT_EQ(G::sceGnmSubmitCommandBuffers(1, &d, &size, nullptr, nullptr), 0);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dcb_words, 126u);
    CloseFrame();
}

TEST_F(GnmSubmitExports, FrameStartTableBySdkVersionAndNeoMode) {
    // The rows sit on the edges of three version ranges. Below 0x02000000 the length is 117 and
    // Neo mode makes no difference; from there it is 120, or 133 with Neo; from 0x04000000 it is
    // 126, or 136 with Neo.
    const struct {
        uint32_t sdk;
        bool neo;
        size_t words;
    } cases[] = {
        {0, false, 117},          {0x01FFFFFF, true, 117},  {0x02000000, false, 120},
        {0x03FFFFFF, false, 120}, {0x02000000, true, 133},  {0x04000000, false, 126},
        {0x04000000, true, 136},  {0xFFFFFFFF, true, 136},
    };
    const uint64_t d = Filler(0, 8);
    const uint32_t size = 32;
    for (const auto& row : cases) {
        SCOPED_TRACE(fmt::format("SDK {:#x} Neo {}", row.sdk, row.neo));
        G::SetGameSdkVersionForTesting(row.sdk);
        set_neo_mode(row.neo);
        ASSERT_EQ(G::sceGnmSubmitCommandBuffers(1, &d, &size, nullptr, nullptr), 0);
        const std::vector<Sent> sent = TakeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].dcb_words, row.words);
        EXPECT_EQ(sent[0].dcb[0], 0xC0001200u) << "IT_CLEAR_STATE first";
        // Without this the next row would still be in the same frame and would get no table.
        CloseFrame();
    }
}

// A DCB that holds the ring until the test writes 1 to its label.
TEST_F(GnmSubmitExports, SubmittersWaitForTheRetireUntilGpuIdle) {
    Pm4Writer held;
    held.WaitMemory(At(0x800), 3, 1);
    const std::span<const uint32_t> dcb = Place(held, 0);
    const uint64_t address = reinterpret_cast<uint64_t>(dcb.data());
    const uint32_t size = static_cast<uint32_t>(dcb.size() * 4);
    ASSERT_EQ(G::sceGnmSubmitCommandBuffers(1, &address, &size, nullptr, nullptr), 0);
    // Arms the retire flag. The held DCB keeps the ring busy, so GpuIdle cannot clear the flag
    // before the next line reads it.
    ASSERT_EQ(G::sceGnmSubmitDone(), 0);
    EXPECT_EQ(G::sceGnmAreSubmitsAllowed(), 0) << "submissions were still queued";

    const uint64_t d = Filler(0x100, 8);
    const uint32_t d_size = 32;
    // Needs its own thread, because the submit has to block until the label is written.
    auto next = std::async(std::launch::async, [&] {
        return G::sceGnmSubmitCommandBuffers(1, &d, &d_size, nullptr, nullptr);
    });
    // The timeout is the expected result here: the submitter must still be waiting after 100 ms.
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(TakeSent().size() == 2u) << "only the first frame's pairs";

    const uint32_t one = 1;
    // Sets off the whole chain: the ring's wait ends, the processor runs out of work and raises
    // GpuIdle, the handler clears the flag, and the blocked submitter goes on.
    std::memcpy(Arena(0x800), &one, 4);
    ASSERT_EQ(next.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(G::sceGnmAreSubmitsAllowed(), 1);
    EXPECT_EQ(TakeSent().size(), 2u) << "the new frame's table and pair";
    CloseFrame();
}

TEST_F(GnmSubmitExports, WorkRetiredSwitchArmsTheWait) {
    Pm4Writer held;
    held.WaitMemory(At(0x800), 3, 1);
    const std::span<const uint32_t> dcb = Place(held, 0);
    const uint64_t address = reinterpret_cast<uint64_t>(dcb.data());
    const uint32_t size = static_cast<uint32_t>(dcb.size() * 4);
    // A queued submission arms the wait whatever the variable says. With none queued, "0" and "0x"
    // leave it unarmed, while "1", "no" and an unset variable arm it.
    const struct {
        const char* env; // null: unset
        bool queued;     // a submission still queued
        bool armed;
    } cases[] = {
        {nullptr, true, true}, {nullptr, false, true}, {"1", false, true}, {"no", false, true},
        {"0", true, true},     {"0", false, false},    {"0x", false, false},
    };
    std::atomic<bool> release{false};
    std::atomic<int> held_passes{0};
    int expected_held_passes = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(fmt::format("{} queued {}", row.env ? row.env : "unset", row.queued));
        if (row.env) {
            setenv("DUSKREND_WORK_RETIRED", row.env, 1);
        } else {
            unsetenv("DUSKREND_WORK_RETIRED");
        }
        G::ResetSubmissionStateForTesting();
        AmdGpu::Liverpool& processor = *G::command_processor;
        // Clears the label that the previous row set to 1, or the DCB would run straight through
        // and nothing would stay queued.
        std::memset(Arena(0x800), 0, 4);
        release.store(false);
        if (row.queued) {
            ASSERT_EQ(G::sceGnmSubmitCommandBuffers(1, &address, &size, nullptr, nullptr), 0);
        } else {
            // Idle, but no loop pass with nothing queued since the last submission. The last
            // frame's flush pass must be over first, or it would mark the processor idle again;
            // a sent function then holds the next pass, so its GpuIdle cannot clear the flag
            // before it is read.
            ASSERT_TRUE(SpinUntil(
                [&] { return processor.flush_requested.load() == 0 && processor.idle.load() == 1; },
                kDeadline));
            processor.SendCommand(
                [&] {
                    // Returns at once if the release has already happened, so it does not matter
                    // which thread gets there first. The counter tells the test that the function
                    // is past its wait.
                    release.wait(false);
                    held_passes.fetch_add(1);
                },
                false);
            ++expected_held_passes;
            // Makes the processor look as if it had not gone idle since its last work, which the
            // SpinUntil above had just waited for it to do.
            processor.idle.store(0);
        }
        ASSERT_EQ(G::sceGnmSubmitDone(), 0);
        EXPECT_EQ(G::sceGnmAreSubmitsAllowed(), row.armed ? 0 : 1);
        const uint32_t one = 1;
        // Both ways of holding the processor are undone in every row: the label frees the DCB, the
        // atomic frees the sent function.
        std::memcpy(Arena(0x800), &one, 4);
        release.store(true);
        release.notify_all();
        WaitRetired();
        // In the unarmed rows WaitRetired returns immediately, perhaps before the sent function
        // has woken. Starting the next row then would set `release` back to false and could leave
        // the function waiting, so its pass has to be counted first.
        ASSERT_TRUE(SpinUntil([&] { return held_passes.load() == expected_held_passes; }, kDeadline));
        TakeSent();
    }
}

TEST_F(GnmSubmitExports, BeginWorkload) {
    uint64_t workload = 77;
    // A null output pointer has its own result, 3. With a valid pointer 15 is accepted and yields
    // workload 1, while 16 returns 1 and sets the output to 0, replacing what the call before
    // stored.
    EXPECT_EQ(G::sceGnmBeginWorkload(0, nullptr), 3);
    EXPECT_EQ(G::sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(G::sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
}

using Layout = std::vector<uint32_t>;

// The placeholder before the patch, as Placeholder() writes it.
Layout Unpatched(uint32_t kind, uint32_t a) {
    Layout words(64, kFiller);
    words[0] = G::kFlipPlaceholderHeader;
    words[1] = kind;
    words[2] = a;
    words[3] = 0x00AB0002;
    words[4] = 0xC0FFEE;
    words[5] = 0x45;
    words[6] = 0x41;
    return words;
}

TEST_F(GnmSubmitExports, PatchedPlaceholderLayouts) {
    using K = G::FlipPlaceholderKind;
    constexpr uint32_t kMarker = G::PatchedFlipMarker;
    // Label of display buffer 2: the array + 16.
    const uint32_t head[] = {0xC0033700, 0x500, static_cast<uint32_t>(g_label_array + 16),
                            static_cast<uint32_t>((g_label_array + 16) >> 32), 1};
    // In the known kinds a NOP fills the gap between the label write and the closing packet, so
    // that all 64 dwords stay whole packets. Its total is its count plus 2: 0x39 gives 59 and 5 +
    // 59 = 64; 0x34 gives 54, leaving 5 for the game's label write; 0x33 gives 53, leaving 6 for
    // the end-of-pipe event.
    const struct {
        const char* what;
        uint32_t kind;
        uint32_t a;
        // For the interrupt kinds, 0x1505 is 5 | 5 << 8 | 1 << 12, where the outer 5 and the 1 are
        // 0x45 and 0x41 without bit 6. With a label, the address 0x00100043 loses its low two bits
        // and the high word 0x00AB0002 keeps its low 16, giving 0x22000002.
        std::vector<std::pair<uint32_t, uint32_t>> changed; // beyond dwords 0-4
        bool whole_packets;
    } cases[] = {
        {"flip only", static_cast<uint32_t>(K::FlipOnly), 0x00100040,
         {{5, 0xC0391000}, {6, kMarker}}, true},
        {"flip with label", static_cast<uint32_t>(K::FlipWithLabel), 0x00100040,
         {{5, 0xC0341000}, {6, kMarker}, {59, 0xC0033700}, {60, 0x500}, {61, 0x00100040},
          {62, 0x00AB0002}, {63, 0xC0FFEE}},
         true},
        {"flip with interrupt", static_cast<uint32_t>(K::FlipWithInterrupt), 0x00100043,
         {{5, 0xC0331000}, {6, kMarker}, {58, 0xC0044700}, {59, 0x1505}, {60, 0},
          {61, 0x01000000}, {62, 0}, {63, 0}},
         true},
        {"flip with interrupt and label", static_cast<uint32_t>(K::FlipWithInterruptLabel),
         0x00100043,
         {{5, 0xC0331000}, {6, kMarker}, {58, 0xC0044700}, {59, 0x1505}, {60, 0x00100040},
          {61, 0x22000002}, {62, 0xC0FFEE}, {63, 0}},
         true},
        {"another kind: only the label write", 0x12345678, 0x00100041, {}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Six fillers ahead of the placeholder show that the patch is located from the end of the
        // buffer and leaves earlier dwords alone.
        Layout buffer(70, kFiller);
        const Layout before = Unpatched(row.kind, row.a);
        std::copy(before.begin(), before.end(), buffer.begin() + 6);
        ASSERT_EQ(G::PatchFlipRequest({buffer.data(), 70}, 1, 2, 1, 0), 0);
        Layout expected = before;
        std::copy(std::begin(head), std::end(head), expected.begin());
        for (const auto& [dword, value] : row.changed) {
            expected[dword] = value;
        }
        EXPECT_EQ(Layout(buffer.begin() + 6, buffer.end()), expected);
        EXPECT_EQ(Layout(buffer.begin(), buffer.begin() + 6), Layout(6, kFiller));
        if (row.whole_packets) {
            // Walks from the placeholder's start; a wrong NOP length would step over the end or
            // land on a dword that is no header.
            size_t at = 6;
            while (at < buffer.size()) {
                at += AmdGpu::PM4Type3Header{buffer[at]}.PacketDwords();
            }
            EXPECT_EQ(at, buffer.size()) << "the patch spans exactly 64 dwords";
        }
    }
}

TEST_F(GnmSubmitExports, PatchStopsOnABrokenRequest) {
    // This style runs the test anew in a fresh process instead of just forking, which matters here
    // because the fixture has already started the processor's thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t label_kind = static_cast<uint32_t>(G::FlipPlaceholderKind::FlipWithLabel);
    const uint32_t only_kind = static_cast<uint32_t>(G::FlipPlaceholderKind::FlipOnly);
    const struct {
        const char* what;
        Layout placeholder;
        uint32_t index;
        int32_t label_result;
        const char* message;
    } cases[] = {
        {"no placeholder", Layout(64, kFiller), 0, 16, "Can't find `prepareFlip` packet"},
        {"misaligned label", Unpatched(label_kind, 0x00100042), 0, 16, "Invalid flip packet"},
        {"buffer index 0xFFFFFFFF", Unpatched(only_kind, 0), 0xFFFFFFFF, 16,
         "Invalid VO buffer index"},
        {"label query answers 0", Unpatched(only_kind, 0), 0, 0,
         "sceVideoOutGetBufferLabelAddress call failed"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Layout buffer = row.placeholder;
        g_label_result = row.label_result;
        // A broken request ends the process with code 23 and a message on stderr, so each row runs
        // in a child process and leaves the test's own process alive.
        EXPECT_EXIT(G::PatchFlipRequest({buffer.data(), buffer.size()}, 1, row.index, 1, 0),
                    testing::ExitedWithCode(23), row.message);
    }
}

// Through the command processor: the patched placeholder sets the display buffer's label, raises
// GfxFlip, then writes the game's label and raises the end-of-pipe interrupt.
TEST_F(GnmSubmitExports, AcceptedFlipReachesTheGpu) {
    const uint32_t kind = static_cast<uint32_t>(G::FlipPlaceholderKind::FlipWithInterruptLabel);
    const uint64_t game_label = At(0x3000);
    // Eight fillers come first, so the placeholder's dword n is at p[8 + n] in the lines below.
    const uint64_t p = Placeholder(0x1000, kind, static_cast<uint32_t>(game_label), 8);
    // B: the label's high bits; D: the end-of-pipe event type.
    reinterpret_cast<uint32_t*>(p)[8 + 3] = static_cast<uint32_t>(game_label >> 32);
    reinterpret_cast<uint32_t*>(p)[8 + 5] = 0x14;
    const uint32_t size = 4 * (8 + 64);
    CommandProcessorTesting::Event raised;
    std::atomic<int> flips{0};
    std::atomic<int> eops{0};
    auto& table = Platform::InterruptTable::Instance();
    // Registered for a single delivery, so unlike GfxEop it has no matching Unregister. The
    // handlers run on the processor's thread and use this test's locals, hence the wait for both
    // before the function ends.
    table.RegisterOnce(Platform::InterruptId::GfxFlip,
                       [&](Platform::InterruptId) { raised.Notify([&] { ++flips; }); });
    table.Register(
        Platform::InterruptId::GfxEop,
        [&](Platform::InterruptId) { raised.Notify([&] { ++eops; }); }, &flips);
    ASSERT_EQ(G::sceGnmSubmitAndFlipCommandBuffers(1, &p, &size, nullptr, nullptr, 1, 3, 1, 7),
              0);
    EXPECT_EQ(g_flip_calls, 1);
    EXPECT_TRUE(raised.WaitFor([&] { return flips.load() == 1 && eops.load() == 1; }));
    table.Unregister(Platform::InterruptId::GfxEop, &flips);
    // Port label 3 is at 0x2000 + 3 * 8 = 0x2018, in the array that FakeLabelQuery handed out. The
    // game's label below gets the value that Placeholder stored in dword 4.
    EXPECT_EQ(Word64(0x2000 + 3 * 8), 1u) << "display buffer 3's label";
    EXPECT_EQ(Word(0x3000), 0xC0FFEEu) << "the game's label";
    CloseFrame();
}

// With no open port the flip is refused with VideoOut's code: the DCB is untouched, nothing is
// submitted, and the retire state is unchanged.
TEST_F(GnmSubmitExports, RefusedFlipSubmitsNothing) {
    const uint32_t kind = static_cast<uint32_t>(G::FlipPlaceholderKind::FlipWithInterruptLabel);
    const uint64_t p = Placeholder(0x1000, kind, 0x00100040, 4);
    const uint32_t size = 4 * 68;
    // A copy taken before the calls, since the patch would rewrite the buffer in place.
    const Layout before(reinterpret_cast<const uint32_t*>(p),
                        reinterpret_cast<const uint32_t*>(p) + 68);
    // Having no VideoOut at all and having one that refuses must look the same to the caller, down
    // to the return code.
    for (const G::VideoOutFlipPort* port : {static_cast<const G::VideoOutFlipPort*>(nullptr),
                                            &kFakePort}) {
        SCOPED_TRACE(port ? "a port that refuses" : "the missing VideoOut");
        G::SetVideoOutFlipPort(port);
        g_flip_result = static_cast<int32_t>(0x8029000B);
        GpuLogCapture capture("error");
        EXPECT_EQ(G::sceGnmSubmitAndFlipCommandBuffers(1, &p, &size, nullptr, nullptr, 1, 0, 1, 0),
                  static_cast<int32_t>(0x8029000B));
        EXPECT_EQ(Layout(reinterpret_cast<const uint32_t*>(p),
                         reinterpret_cast<const uint32_t*>(p) + 68),
                  before);
        // Not even the frame-start table goes out, so the flip request is settled before anything
        // is sent to the processor.
        EXPECT_TRUE(TakeSent().empty());
        EXPECT_EQ(G::sceGnmAreSubmitsAllowed(), 1);
        const auto lines = GpuLogCapture::Take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().message, "Flip request failed");
        EXPECT_EQ(lines.back().function, "PatchFlipRequest");
    }
}

} // namespace submit_exports_test
